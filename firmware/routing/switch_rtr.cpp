// The switch-router commands: each switch port's node answers network
// management as one half of a router (algorithm REPEATER) whose other half
// is the port's far side.  Table commands are accepted and change nothing.
#include "firmware/routing/switch_rtr.h"

#include <cstring>

#include "firmware/routing/switch_core.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodemgm.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"

namespace {

constexpr uint8_t kRepeater = 3;
constexpr uint8_t kAddrBroadcast = 0;  // address format of a broadcast

// The memory form these commands know: the router's algorithm byte.
constexpr uint8_t kAlgForm[4] = {2, 0x00, 0x37, 1};

// Answers a request (respond 1) and releases the packet: consumed.
int answer(TavroMsgIn* r, int respond, uint8_t code, const uint8_t* data, uint32_t length) {
  if (respond && r->service == TAVRO_SVC_REQUEST) {
    TavroRespOut* resp = TavroAllocRespOut(r, int32_t(length), code);
    if (resp != nullptr && length != 0) std::memcpy(resp->data, data, length);
  }
  TavroConfirmPacket(r);
  return 0;
}
int answer(TavroMsgIn* r, int respond, uint8_t code) { return answer(r, respond, code, nullptr, 0); }

// Consumed without an answer.
int swallow(TavroMsgIn* r) {
  TavroConfirmPacket(r);
  return 0;
}

// Bits 2 and 3 of the address byte, so 0x0C gives 3 and 0x03 gives 0, the broadcast format.
uint8_t address_format(const TavroMsgIn* r) { return uint8_t((r->addr_byte >> 2) & 3); }

int query_id(TavroMsgIn* r, int respond, int32_t slot) {
  const uint8_t* d = r->data;
  // The request is a selector byte, the four form bytes and the wanted algorithm. Returning 1
  // happens before any confirm, so the stack can still handle the packet.
  if (r->length != 6 || std::memcmp(d + 1, kAlgForm, 4) != 0 || !SwRtrActive(slot)) return 1;
  // A query names what it looks for, so a node that does not match stays silent instead of
  // answering with a failure.
  if (d[5] != kRepeater) return swallow(r);
  const bool offline = !SwRtrOnline(slot);
  const bool selected = r->dev->node.flags.respond_to_query == 1;
  bool ok = false;
  switch (d[0]) {
    // Selector 0 asks for offline halves, 1 for nodes with respond_to_query set, 2 for nodes that
    // are both.
    case 0:
      ok = offline;
      break;
    case 1:
      ok = selected;
      break;
    case 2:
      ok = offline && selected;
      break;
    default:
      return 1;
  }
  if (!ok) return swallow(r);
  uint8_t out[14];
  // The 14 answer bytes are two pieces of the read-only memory: 6 bytes from its start and 8 from
  // offset 13.
  std::memcpy(out, r->dev->node.mem.ro, 6);
  std::memcpy(out + 6, r->dev->node.mem.ro + 13, 8);
  return answer(r, respond, 0x21, out, sizeof out);
}

int set_node_mode(TavroMsgIn* r, int respond, int32_t slot) {
  // Tested ahead of the mode byte, so a broadcast changes neither half, whatever mode it carries.
  if (address_format(r) == kAddrBroadcast) return swallow(r);
  if (r->length == 0 || (r->data[0] != 0 && r->data[0] != 1 && r->data[0] != 3)) return 1;
  if (!SwRtrActive(slot)) return answer(r, respond, 0x0C);
  if (!ESCCheckAuth(r)) return answer(r, respond, 0x0C);
  TavroUnitCtx* far = SwFarCtx(slot, r->dev);
  uint8_t far_code = 0, own_code = 0;
  // The far half gets no packet, only the data; the request itself goes with the own half's call.
  // Each call returns whether it produced an answer code.
  const int far_answered = far != nullptr ? NmSetNodeMode(far, r->data, r->length, &far_code, nullptr) : 0;
  const int own_answered = NmSetNodeMode(r->dev, r->data, r->length, &own_code, r);
  // Success needs 0x2C from both halves. With no far context far_answered stays 0, so an own 0x2C
  // still leads to 0x0C below.
  if (far_answered && own_answered && far_code == 0x2C && own_code == 0x2C) return answer(r, respond, 0x2C);
  // One half refused: the tool learns that the command failed.
  if (own_answered || far_answered) return answer(r, respond, 0x0C);
  return swallow(r);
}

int far_side_escape(TavroMsgIn* r, int respond, int32_t slot);

}  // namespace

// Success codes are 0x20 plus the low five bits of the command and failures are those five bits
// alone: 0x6D gives 0x2D or 0x0D, 0x74 gives 0x34 or 0x14. Returning 1 leaves the packet
// unconfirmed.
int ProcessSwitchRtrCommand(TavroMsgIn* r, int respond) {
  if (sw == nullptr || r == nullptr || r->dev == nullptr) return 1;
  const uint8_t code = r->code;
  // For this range a failed check returns 1, whereas 0x6D and 0x6E answer their failure code.
  if (code >= 0x74 && code <= 0x7C && !ESCCheckAuth(r)) return 1;
  const int32_t slot = SwCtx2Instance(r->dev);
  if (slot < 0) return 1;
  const uint32_t len = r->length;
  const uint8_t* d = r->data;
  const bool active = SwRtrActive(slot) != 0;
  switch (code) {
    case 0x61:
      return query_id(r, respond, slot);
    case 0x6C:
      return set_node_mode(r, respond, slot);
    case 0x6D: {
      if (len != 4 || std::memcmp(d, kAlgForm, 4) != 0) return 1;
      if (!active || !ESCCheckAuth(r)) return answer(r, respond, 0x0D);
      const uint8_t alg = kRepeater;
      return answer(r, respond, 0x2D, &alg, 1);
    }
    case 0x6E:
      if (len != 6 || std::memcmp(d, kAlgForm, 4) != 0) return 1;
      if (!active || !ESCCheckAuth(r)) return answer(r, respond, 0x0E);
      // Nothing is stored: setting the algorithm succeeds when it names the one already in force
      // and is refused otherwise.
      return answer(r, respond, d[5] == kRepeater ? 0x2E : 0x0E);
    case 0x74:
      // The length test comes first, so d[0] is not read from an empty request.
      if (len != 1 || !active || d[0] > 1) return answer(r, respond, 0x14);
      sw->rtr_mode[slot] = d[0];
      return answer(r, respond, 0x34);
    case 0x75:
    case 0x76:
    case 0x77:
    case 0x78:
    case 0x79:
    case 0x7A: {
      // The expected length is 1 byte for 0x75, 9 for 0x76 and 2 for the other four.
      const uint32_t want = code == 0x75 ? 1 : code == 0x76 ? 9 : 2;
      const uint8_t low = code & 0x0F;
      // For example 0x78 with two bytes on an active slot answers 0x38, and with any other length
      // 0x18.
      return answer(r, respond, uint8_t(len == want && active ? 0x30 | low : 0x10 | low));
    }
    case 0x7B: {
      if (len != 1 || !active) return answer(r, respond, 0x1B);
      // The reported table is constant, all bits set, and does not depend on table commands
      // accepted earlier.
      uint8_t all[8];
      std::memset(all, 0xFF, sizeof all);
      return answer(r, respond, 0x3B, all, sizeof all);
    }
    case 0x7C: {
      if (len != 0 || !active) return answer(r, respond, 0x1C);
      const uint8_t st[2] = {kRepeater, uint8_t(sw->rtr_mode[slot])};
      return answer(r, respond, 0x3C, st, sizeof st);
    }
    case 0x7E:
      return far_side_escape(r, respond, slot);
    default:
      return 1;
  }
}

namespace {

// Finishes what far_side_escape began. A response is copied to the tool's request with its code
// unchanged; a null response means that none came, and then the outgoing message is freed here.
int SwitchRtrFarSideEscapeCb(TavroMsgOut* m, TavroMsgIn* response, uintptr_t) {
  TavroMsgIn* tool = m->originator;
  if (response != nullptr) {
    if (tool != nullptr) {
      TavroRespOut* resp = TavroAllocRespOut(tool, int32_t(response->length), response->code);
      if (resp != nullptr && response->length != 0) std::memcpy(resp->data, response->data, response->length);
      if (TavroConfirmPacket(tool) != 0) SwitchError(-1, 2);
      // Clearing the originator keeps a later call from confirming the same packet again.
      m->originator = nullptr;
    }
    TavroConfirmPacket(response);
    return 0;
  }
  if (tool == nullptr) {
    SwitchError(-1, 2);
  } else {
    // Only a far message sent as a request gets the failure answer; the sender of a plain message
    // expects none, so its packet is just confirmed.
    if (m->head.kind == TAVRO_PK_REQ_OUT) TavroAllocRespOut(tool, 0, 0x1E);
    if (TavroConfirmPacket(tool) != 0) SwitchError(-1, 2);
  }
  m->originator = nullptr;
  TavroFree(m);
  return 0;
}

// Unwraps a command, first byte the code and the rest its data, and sends it to the far side. On
// success the packet stays unconfirmed until the callback; each failure answers 0x1E at once.
int far_side_escape(TavroMsgIn* r, int respond, int32_t slot) {
  const bool request = r->service == TAVRO_SVC_REQUEST;
  // A wrapped 0x7E is refused, so one request crosses to the far side only once.
  if (!SwRtrActive(slot) || r->length == 0 || r->data[0] == 0x7E) return answer(r, respond, 0x1E);
  const uint8_t code = r->data[0];
  // Only Query ID and Respond to Query pass without authentication.
  if (code != 0x61 && code != 0x62 && !ESCCheckAuth(r)) return answer(r, respond, 0x1E);
  const KdiHandle far = SwFarQn(slot, r->dev);
  if (far == 0) return answer(r, respond, 0x1E);
  // The code byte travels in the message header, so a 3-byte request carries 2 data bytes.
  const int32_t n = int32_t(r->length) - 1;
  TavroMsgOut* m = request ? TavroInitReqOut(far, nullptr, n, -1, 0, r->authenticated, code)
                           : TavroInitMsgOut(far, nullptr, n, -1, 0, r->authenticated, code, TAVRO_SVC_ACKD);
  if (m == nullptr) return answer(r, respond, 0x1E);
  std::memset(m->dest, 0, sizeof m->dest);
  m->dest[0] = TAVRO_AT_TURNAROUND;
  m->dest[1] = 1;
  if (n > 0) std::memcpy(m->start, r->data + 1, size_t(n));
  m->completion = SwitchRtrFarSideEscapeCb;
  // From here the message refers to the tool's packet, which must stay unconfirmed until the
  // callback has copied the response into its answer.
  m->originator = r;
  if (TavroSendPacket(m) != 0) {
    // The send failed, so the packet is detached before the message is freed and is then answered
    // and confirmed here.
    m->originator = nullptr;
    TavroFree(m);
    return answer(r, respond, 0x1E);
  }
  TavroFlushPackets();
  return 0;
}

// A message runs the same commands as a request, but with respond 0 answer() merely confirms it.
int ProcessSwitchRtrMgmtMessage(TavroMsgIn* r) { return ProcessSwitchRtrCommand(r, 0); }
int ProcessSwitchRtrMgmtRequest(TavroMsgIn* r) { return ProcessSwitchRtrCommand(r, 1); }

}  // namespace

int RegisterSwitchRtrMgmtModuleEx(KdiHandle handle) {
  return ESCRegisterNmModuleEx(ESC_HANDLERS_ONLY, 0, ProcessSwitchRtrMgmtMessage, ProcessSwitchRtrMgmtRequest, handle);
}

int DeregisterSwitchRtrMgmtModuleEx(KdiHandle handle) {
  // The handler pair must be the one given at registration.
  return ESCDeregisterNmModuleEx(ESC_HANDLERS_ONLY, ProcessSwitchRtrMgmtMessage, ProcessSwitchRtrMgmtRequest, handle);
}
