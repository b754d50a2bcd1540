/*
 * Serves network-management commands sent to either half of a router. ProcessRtrCommand finds the
 * instance and side of the receiving device and picks a helper by command code; a helper returns 1
 * with the packet untouched, or 0 once it has taken charge of it. Table and algorithm changes are
 * made in the instance's EEPROM or RAM copy and followed by a sync call. A far-side escape
 * outlives its handler: the received packet stays held until RtrFarSideEscapeCb releases it. Port
 * masks take a separate path through ProcessRouterMgmtRequest.
 */
#include "firmware/routing/router_nm.h"

#include <cstdio>
#include <cstring>

#include "firmware/routing/router_cfg.h"
#include "firmware/routing/router_core.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodemgm.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"

namespace {

constexpr uint8_t kQueryId = 0x61;
constexpr uint8_t kRespondToQuery = 0x62;
constexpr uint8_t kSetNodeMode = 0x6C;
constexpr uint8_t kReadMemory = 0x6D;
constexpr uint8_t kWriteMemory = 0x6E;
// The codes from here to kRouterStatus must stay contiguous, because ProcessRtrCommand tests them
// as one range.
constexpr uint8_t kRouterMode = 0x74;
constexpr uint8_t kClearTable = 0x75;
constexpr uint8_t kDownloadTable = 0x76;
constexpr uint8_t kGroupForward = 0x77;
constexpr uint8_t kSubnetForward = 0x78;
constexpr uint8_t kGroupNoForward = 0x79;
constexpr uint8_t kSubnetNoForward = 0x7A;
constexpr uint8_t kTableReport = 0x7B;
constexpr uint8_t kRouterStatus = 0x7C;
constexpr uint8_t kFarSideEscape = 0x7E;

// The memory location the tool keeps a router's algorithm at.
constexpr uint8_t kAlgLocation[4] = {2, 0x00, 0x37, 1};

// The reply keeps the low five bits of the command and sets 0x20 for success: 0x6D is answered
// with 0x2D, or with 0x0D by fail_code.
uint8_t ok_code(uint8_t code) { return uint8_t((code & 0x1F) | 0x20); }
uint8_t fail_code(uint8_t code) { return uint8_t(code & 0x1F); }

// Answers a request (when respond) and releases the packet: 0.
int finish(TavroMsgIn* r, int respond, uint8_t code, const uint8_t* data = nullptr, uint32_t length = 0) {
  // A response is built only for the request service and only if none exists yet; a plain message
  // is just released. When the allocation fails the packet is still confirmed, so it is not held
  // forever.
  if (respond && r->service == TAVRO_SVC_REQUEST && r->response == nullptr) {
    TavroRespOut* resp = TavroAllocRespOut(r, int32_t(length), code);
    if (resp != nullptr && length != 0) std::memcpy(resp->data, data, length);
  }
  TavroConfirmPacket(r);
  return 0;
}

int consume(TavroMsgIn* r) {
  TavroConfirmPacket(r);
  return 0;
}

// Bit 6 of the control byte picks the table variant. Callers pass the group choice separately,
// because the single-entry commands take it from the command code and the quarter commands from
// bit 7.
uint8_t* table_of(RtrInstance* in, int32_t side, bool eeprom, uint32_t group, uint8_t control) {
  RtrTables& t = eeprom ? in->eeprom : in->ram;
  return t.t + rtr_table(uint32_t(side), group, uint32_t(control >> 6 & 1));
}

// A table has 256 one-byte entries, handled in quarters of 64. Control 0x82 gives group 1 (bit 7),
// variant 0 (bit 6) and quarter 2, so the pointer starts at entry 128.
uint8_t* quarter_of(RtrInstance* in, int32_t side, bool eeprom, uint8_t control) {
  return table_of(in, side, eeprom, uint32_t(control >> 7), control) + (control & 3) * 64;
}

int query_id(TavroMsgIn* r, RtrInstance* in) {
  const uint8_t* d = r->data;
  // The layout is a selector byte, the four location bytes and the algorithm value to compare. Any
  // other query returns 1 and is left to the stack.
  if (r->length != 6 || std::memcmp(d + 1, kAlgLocation, 4) != 0 || !in->active) return 1;
  // A well-formed query that names another algorithm is taken without an answer, just like one
  // whose selector does not match below.
  if (d[5] != in->eeprom_alg) return consume(r);
  const int32_t i = int32_t(in - rtrCtx->instances);
  const bool online = RtrOnline(i);
  const bool selected = r->dev->node.flags.respond_to_query == 1;
  bool answer = false;
  switch (d[0]) {
    case 0:
      answer = !online;
      break;
    case 1:
      answer = selected;
      break;
    case 2:
      answer = !online && selected;
      break;
    default:
      return 1;
  }
  if (!answer) return consume(r);
  uint8_t out[14];
  // The 14-byte answer joins the first 6 bytes of the read-only memory and the 8 bytes from offset
  // 13.
  std::memcpy(out, r->dev->node.mem.ro, 6);
  std::memcpy(out + 6, r->dev->node.mem.ro + 13, 8);
  return finish(r, 1, ok_code(kQueryId), out, sizeof out);
}

int set_node_mode(TavroMsgIn* r, RtrInstance* in, int32_t side, int respond) {
  // Sent to everyone: not the router halves' business.
  if ((r->addr_byte & 0x1C) == 0) return consume(r);
  // Modes other than 0, 1 and 3 are left to the stack, and neither half is touched.
  if (r->length < 1 || (r->data[0] != 0 && r->data[0] != 1 && r->data[0] != 3)) return 1;
  if (!in->active) return finish(r, respond, fail_code(kSetNodeMode));
  if (NmAuthRefused(r)) return 1;
  // Both codes start at 0, so a half that writes no code cannot pass the test against 0x2C, which
  // is ok_code(0x6C).
  uint8_t far_code = 0, own_code = 0;
  // The far half is set first, without a packet, and the receiving half second, with the request
  // itself. Both calls are made even if the first fails, and the RAM sync follows either way.
  const int far = NmSetNodeMode(in->side[1 - side].dev, r->data, r->length, &far_code, nullptr);
  const int own = NmSetNodeMode(r->dev, r->data, r->length, &own_code, r);
  RouterSyncRAM(int32_t(in - rtrCtx->instances));
  // Both halves changed, or the command failed: a half that did not
  // answer is a failure too.
  const bool both = far == 1 && own == 1 && far_code == 0x2C && own_code == 0x2C;
  return finish(r, respond, both ? ok_code(kSetNodeMode) : fail_code(kSetNodeMode));
}

int memory(TavroMsgIn* r, RtrInstance* in, int respond) {
  const int32_t i = int32_t(in - rtrCtx->instances);
  if (r->code == kReadMemory) {
    // Only a read of exactly the algorithm location is answered here; reads of other memory return
    // 1 so that the stack serves them.
    if (r->length != 4 || std::memcmp(r->data, kAlgLocation, 4) != 0) return 1;
    if (!in->active) return finish(r, respond, fail_code(kReadMemory));
    if (NmAuthRefused(r)) return 1;
    const uint8_t alg = uint8_t(in->eeprom_alg);
    return finish(r, respond, ok_code(kReadMemory), &alg, 1);
  }
  if (r->length != 6 || std::memcmp(r->data, kAlgLocation, 4) != 0) return 1;
  if (!in->active) return finish(r, respond, fail_code(kWriteMemory));
  if (NmAuthRefused(r)) return 1;
  const uint8_t value = r->data[5];
  // The range test must come first, since the value then indexes the locked array.
  if (value >= 4 || in->locked[value]) return finish(r, respond, fail_code(kWriteMemory));
  // The stored algorithm changes first, because the calls after it work from the instance as it
  // now stands.
  in->eeprom_alg = value;
  RouterSyncEEPROM(i, 0);
  RouterCopyRtrAlgorithm(i);
  RouterSyncRAM(i);
  return finish(r, respond, ok_code(kWriteMemory));
}

// 0x74 .. 0x7C.
int table_command(TavroMsgIn* r, RtrInstance* in, int32_t side, int respond) {
  const int32_t i = int32_t(in - rtrCtx->instances);
  const uint8_t code = r->code;
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  const uint8_t fail = fail_code(code), ok = ok_code(code);
  // From here on a bad length or an inactive instance gets the failure code, where the memory
  // commands return 1 for a bad length.
  if (!in->active) return finish(r, respond, fail);
  switch (code) {
    case kRouterMode:
      if (n != 1 || d[0] > 2) return finish(r, respond, fail);
      if (d[0] == 0) RouterCopyRtrAlgorithm(i);
      if (d[0] == 1) RouterCopyRtrTable(i);
      // Mode 2 changes only the working algorithm; eeprom_alg keeps its value, and kRouterStatus
      // goes on reporting it.
      if (d[0] == 2) in->ram_alg = TAVRO_RTR_BRIDGE;
      RouterSyncRAM(i);
      in->mode = d[0];
      return finish(r, respond, ok);
    case kClearTable:
      if (n != 1) return finish(r, respond, fail);
      // Clear and download write the EEPROM table only; the RAM table is not changed by these
      // commands.
      std::memset(quarter_of(in, side, true, d[0]), 0, 64);
      RouterSyncEEPROM(i, 0);
      return finish(r, respond, ok);
    case kDownloadTable: {
      if (n != 9) return finish(r, respond, fail);
      uint8_t* q = quarter_of(in, side, true, d[0]);
      // The wire carries one bit per entry, lowest bit first, while the table holds one byte per
      // entry. With control 0x01 and a first data byte of 0x05, entries 64 and 66 become 1 and
      // entries 65 and 67 to 71 become 0.
      for (uint32_t b = 0; b < 8; ++b) {
        for (uint32_t j = 0; j < 8; ++j) q[8 * b + j] = uint8_t(d[1 + b] >> j & 1);
      }
      RouterSyncEEPROM(i, 0);
      return finish(r, respond, ok);
    }
    case kGroupForward:
    case kSubnetForward:
    case kGroupNoForward:
    case kSubnetNoForward: {
      if (n != 2) return finish(r, respond, fail);
      const uint32_t group = code == kGroupForward || code == kGroupNoForward ? 1 : 0;
      const uint8_t value = code == kGroupForward || code == kSubnetForward ? 1 : 0;
      // The RAM entry is always changed, the EEPROM entry only when bit 0 of the control byte is
      // set. The index is a full byte, so it cannot leave the 256-entry table.
      table_of(in, side, false, group, d[0])[d[1]] = value;
      if (d[0] & 1) table_of(in, side, true, group, d[0])[d[1]] = value;
      RouterSyncEEPROM(i, 0);
      RouterSyncRAM(i);
      return finish(r, respond, ok);
    }
    case kTableReport: {
      if (n != 1) return finish(r, respond, fail);
      // Bit 5 of the control byte selects the EEPROM table, otherwise the RAM table is reported.
      const uint8_t* q = quarter_of(in, side, (d[0] & 0x20) != 0, d[0]);
      uint8_t out[8] = {};
      for (uint32_t b = 0; b < 8; ++b) {
        for (uint32_t j = 0; j < 8; ++j) {
          // This is the reverse of the download packing: nonzero entries 0 and 2 of the quarter
          // give a first byte of 0x05.
          if (q[8 * b + j]) out[b] = uint8_t(out[b] | 1u << j);
        }
      }
      return finish(r, respond, ok, out, 8);
    }
    case kRouterStatus: {
      if (n != 0) return finish(r, respond, fail);
      const uint8_t out[2] = {uint8_t(in->eeprom_alg), uint8_t(in->mode)};
      return finish(r, respond, ok, out, 2);
    }
    default:
      return 1;
  }
}

int far_side_escape(TavroMsgIn* r, RtrInstance* in, int32_t side, int respond) {
  const uint8_t fail = fail_code(kFarSideEscape);
  // The first data byte is the command to pass on and the rest is its data. An escape inside an
  // escape is refused.
  if (!in->active || r->length < 1 || r->data[0] == kFarSideEscape) return finish(r, respond, fail);
  const uint8_t code = r->data[0];
  // Only what any node answers unauthenticated passes without the test.
  if (code != kQueryId && code != kRespondToQuery && NmAuthRefused(r)) return finish(r, respond, fail);
  const KdiHandle far = in->side[1 - side].handle;
  const int32_t length = int32_t(r->length) - 1;
  // A request goes out as a request so that its response can come back; any other service is kept
  // as it was received.
  TavroMsgOut* m = r->service == TAVRO_SVC_REQUEST
                       ? TavroInitReqOut(far, nullptr, length, -1, 0, r->authenticated, code)
                       : TavroInitMsgOut(far, nullptr, length, -1, 0, r->authenticated, code, r->service);
  if (m == nullptr) return finish(r, respond, fail);
  std::memset(m->dest, 0, sizeof m->dest);
  m->dest[0] = TAVRO_AT_TURNAROUND;
  m->dest[1] = 1;
  if (length > 0) std::memcpy(m->start, r->data + 1, size_t(length));
  m->completion = RtrFarSideEscapeCb;
  // The held packet travels as the completion's user value. From a successful send on,
  // RtrFarSideEscapeCb is responsible for answering and confirming it.
  m->completion_user = reinterpret_cast<uintptr_t>(r);
  if (TavroSendPacket(m) != 0) {
    // After a failed send the outgoing packet is freed here, and the escape is answered at once
    // instead of being held.
    TavroFree(m);
    return finish(r, respond, fail);
  }
  TavroFlushPackets();
  return 0;  // held until the far side's packet completes
}

bool handler_listed(EscHandler fn) {
  for (EscHandlerNode* n = pUserReqList; n != nullptr; n = n->next) {
    if (n->fn == fn && n->id == ESC_HANDLERS_ONLY) return true;
  }
  return false;
}

void answer_0x8f(TavroMsgIn* r, const uint8_t* data, uint32_t length) {
  TavroRespOut* resp = TavroAllocRespOut(r, int32_t(length), ESC_OK);
  if (resp == nullptr) return;
  if (length != 0) std::memcpy(resp->data, data, length);
  TavroConfirmPacket(r);
}

}  // namespace

int ProcessRtrCommand(TavroMsgIn* r, int respond) {
  if (rtrCtx == nullptr || r == nullptr || r->dev == nullptr) return 1;
  const uint8_t code = r->code;
  // Table commands are authenticated before the instance lookup; the other helpers do their own
  // test after checking the format, except query_id, which makes none.
  if (code >= kRouterMode && code <= kRouterStatus && NmAuthRefused(r)) return 1;
  const int32_t i = Ctx2Instance(r->dev);
  // A device that belongs to no router instance leaves its packet to the stack.
  if (i < 0) return 1;
  RtrInstance* in = &rtrCtx->instances[i];
  const int32_t side = Ctx2Side(i, r->dev);
  switch (code) {
    case kQueryId:
      return query_id(r, in);
    case kSetNodeMode:
      return set_node_mode(r, in, side, respond);
    case kReadMemory:
    case kWriteMemory:
      return memory(r, in, respond);
    case kFarSideEscape:
      return far_side_escape(r, in, side, respond);
    default:
      if (code >= kRouterMode && code <= kRouterStatus) return table_command(r, in, side, respond);
      return 1;
  }
}

int ProcessRtrMgmtMessage(TavroMsgIn* r) { return ProcessRtrCommand(r, 0); }
int ProcessRtrMgmtRequest(TavroMsgIn* r) { return ProcessRtrCommand(r, 1); }
int ProcessRouterMgmtMessage(TavroMsgIn*) { return 1; }

int ProcessRouterMgmtRequest(TavroMsgIn* r) {
  // The lengths tested below count one byte more than is read here: setting the enable mask takes
  // 7, for module, command, four mask bytes and a final byte.
  if (r->code != ESC_CODE || !ChecksumOk(r) || !ESCCheckAuth(r) || r->length < 2 || r->data[0] != RTR_MGMT_MODULE) {
    return 1;
  }
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  switch (d[1]) {
    case 1: {
      if (n != 3) return 1;
      uint32_t mask = 0;
      RouterGetPortEnableMask(&mask);
      // The mask travels with its highest byte first, so 0x00000102 is sent as 00 00 01 02;
      // command 2 reads it back in the same order.
      const uint8_t out[4] = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
      answer_0x8f(r, out, 4);
      return 0;
    }
    case 2:
      if (n != 7) return 1;
      RouterSetPortEnableMask(uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | d[5]);
      answer_0x8f(r, nullptr, 0);
      return 0;
    case 3: {
      if (n != 3) return 1;
      uint8_t out[2] = {};
      RouterGetPortFloodMask(&out[0], &out[1]);
      answer_0x8f(r, out, 2);
      return 0;
    }
    case 4:
      if (n != 5) return 1;
      RouterSetPortFloodMask(d[2], d[3]);
      answer_0x8f(r, nullptr, 0);
      return 0;
    default:
      std::printf("Code was %02X, failed\n", d[1]);
      return 1;
  }
}

// Runs with a response when the far side answers, and without one when the transaction ends. The
// first case keeps the outgoing packet, the second frees it.
int RtrFarSideEscapeCb(TavroMsgOut* m, TavroMsgIn* response, uintptr_t user) {
  auto* esc = reinterpret_cast<TavroMsgIn*>(user);
  if (response != nullptr) {
    if (esc != nullptr) {
      if (esc->response == nullptr) {
        TavroRespOut* resp = TavroAllocRespOut(esc, response->length, response->code);
        if (resp != nullptr && response->length != 0) std::memcpy(resp->data, response->data, response->length);
      }
      if (TavroConfirmPacket(esc) != 0) RouterError(-1, 4);
      // Answered: the end of the transaction has nothing left to do.
      m->completion_user = 0;
      // This flag tells the final call that the missing user value is expected, so it does not
      // report error 4.
      m->app[0] = 1;
    }
    TavroConfirmPacket(response);
    return 0;
  }
  if (esc == nullptr) {
    if (m->app[0] == 0) RouterError(-1, 4);
  } else {
    // A request that ended unanswered gets the failure code 0x1E; an escaped message is just
    // released.
    if (m->head.kind == TAVRO_PK_REQ_OUT && esc->response == nullptr) {
      TavroAllocRespOut(esc, 0, fail_code(kFarSideEscape));
    }
    if (TavroConfirmPacket(esc) != 0) RouterError(-1, 4);
  }
  m->completion_user = 0;
  TavroFree(m);
  return 1;
}

int RegisterRouterMgmtExModuleEx(KdiHandle device) {
  return ESCRegisterNmModuleEx(RTR_MGMT_MODULE, 2, ProcessRouterMgmtMessage, ProcessRouterMgmtRequest, device);
}

int DeregisterRouterMgmtExModuleEx(KdiHandle device) {
  return ESCDeregisterNmModuleEx(RTR_MGMT_MODULE, ProcessRouterMgmtMessage, ProcessRouterMgmtRequest, device);
}

bool RouterRegisterMgmt(int32_t instance) {
  RtrInstance& in = rtrCtx->instances[instance];
  // The handler-only module serves every device from one entry: it is
  // listed once, whatever number of instances becomes active.
  for (const RtrSide& s : in.side) {
    if (!handler_listed(ProcessRtrMgmtRequest) &&
        !ESCRegisterNmModuleEx(ESC_HANDLERS_ONLY, 0, ProcessRtrMgmtMessage, ProcessRtrMgmtRequest, s.handle)) {
      return false;
    }
  }
  if (!RegisterRouterMgmtExModuleEx(in.side[0].handle)) return false;
  if (!RegisterRouterMgmtExModuleEx(in.side[1].handle)) {
    // If the second side fails, the first side's registration is undone so that module 0x8F is not
    // left on one half.
    DeregisterRouterMgmtExModuleEx(in.side[0].handle);
    return false;
  }
  return true;
}

void RouterDeregisterMgmt(int32_t instance) {
  RtrInstance& in = rtrCtx->instances[instance];
  for (const RtrSide& s : in.side) {
    ESCDeregisterNmModuleEx(ESC_HANDLERS_ONLY, ProcessRtrMgmtMessage, ProcessRtrMgmtRequest, s.handle);
    DeregisterRouterMgmtExModuleEx(s.handle);
  }
}
