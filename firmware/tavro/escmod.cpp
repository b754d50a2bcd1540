/*
 * Answers management requests of code ESC_CODE and lets other code add modules of its own.
 * pModuleList holds each module with a bit mask of the devices it serves; the handlers stand in
 * two lists, for messages and for requests, which offer walks until one returns 0.
 * ESCInitModuleList starts the lists with own_modules, which checks a request, lets stack_command
 * or chip_command fill an Answer and sends it. A proxied request is the exception: it stays open
 * until ESCTavroNmNdProxyResp answers it.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/escmod.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/nmshared.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tcs.h"
#include "firmware/tavro/unitmem.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

EscModule* pModuleList;
uint32_t iModuleCount;
EscHandlerNode* pUserMgmtList;
EscHandlerNode* pUserReqList;
uint8_t TavroSerial[ESC_SERIAL];

namespace {

constexpr uint8_t kStackVersion = 8;
constexpr uint8_t kChipVersion = 2;
constexpr uint8_t kSelfTest = 1;  // module id 1: answered without the sum check
// The 20 words that counter gathers and 6 of stats.words, four bytes each: 104 bytes in all.
constexpr uint32_t kCounters = 26;
constexpr uint32_t kTransferForm = TAVRO_TRANSFER_FORM;
constexpr uint32_t kLastRegister = 157;
constexpr uint32_t kChipRam = 2048;
constexpr uint32_t kProxyWarning = 0x00070006;
constexpr uint32_t kNameBytes = 31;
constexpr uint32_t kMaxAnswer = 256;

// Drops the lists without freeing them, unlike ESCCleanupModuleList, so it belongs to startup,
// before anything is registered.
void reset_escmod() {
  pModuleList = nullptr;
  iModuleCount = 0;
  pUserMgmtList = pUserReqList = nullptr;
  std::memset(TavroSerial, 0, sizeof TavroSerial);
}


EscModule* find_module(uint8_t id) {
  for (EscModule* m = pModuleList; m != nullptr; m = m->next) {
    if (m->id == id) return m;
  }
  return nullptr;
}

EscHandlerNode* find_handler(EscHandlerNode* list, uint8_t id) {
  for (EscHandlerNode* n = list; n != nullptr; n = n->next) {
    if (n->id == id) return n;
  }
  return nullptr;
}

// Appends at the end, so handlers are offered a request in the order of their registration. The
// zeroed node already ends the list.
bool append_handler(EscHandlerNode** list, EscHandler fn, uint8_t id) {
  auto* n = static_cast<EscHandlerNode*>(std::calloc(1, sizeof(EscHandlerNode)));
  if (n == nullptr) return false;
  n->fn = fn;
  n->id = id;
  while (*list != nullptr) list = &(*list)->next;
  *list = n;
  return true;
}

void remove_handler(EscHandlerNode** list, EscHandler fn, uint8_t id) {
  // Walks the links rather than the nodes, so the head needs no special case. One call removes one
  // node, the first that matches both function and id.
  for (; *list != nullptr; list = &(*list)->next) {
    if ((*list)->fn == fn && (*list)->id == id) {
      EscHandlerNode* n = *list;
      *list = n->next;
      std::free(n);
      return;
    }
  }
}

void free_list(EscHandlerNode** list) {
  while (*list != nullptr) {
    EscHandlerNode* n = *list;
    *list = n->next;
    std::free(n);
  }
}

// The device bit of a handle: 0 for a handle that is no opened device;
// all ones without one.
uint32_t mask_of(KdiHandle h) {
  if (h == 0) return 0xFFFFFFFFu;
  int32_t i = GetQnIndexFromHandler(h);
  // Bit masks have room for 32 devices; 0 makes the callers refuse the handle.
  return i < 0 || i >= 32 ? 0 : 1u << i;
}

// A handler is skipped unless its module is registered for the receiving device: mask 5 serves
// devices 0 and 2. Handlers under ESC_HANDLERS_ONLY have no module entry and see everything.
bool serves(uint8_t id, const TavroMsgIn* r) {
  if (id == ESC_HANDLERS_ONLY) return true;
  const EscModule* m = find_module(id);
  return m != nullptr && (m->mask >> (r->dev_index & 31) & 1) != 0;
}

// Returns 0 as soon as a handler takes the packet, and 1 when none did.
int offer(EscHandlerNode* list, TavroMsgIn* r) {
  for (EscHandlerNode* n = list; n != nullptr; n = n->next) {
    if (serves(n->id, r) && n->fn(r) == 0) return 0;
  }
  return 1;
}

// ---- answers ----------------------------------------------------------------------------------

struct Answer {
  // Two values are not sent but steer own_modules: 0xFF leaves the request to the next handler,
  // and 0 means that the answer follows later.
  uint8_t code = ESC_OK;
  uint32_t length = 0;
  uint8_t data[kMaxAnswer];
  void put(uint8_t b) {
    // Bytes beyond the buffer are dropped, so a long answer is cut and not refused.
    if (length < kMaxAnswer) data[length++] = b;
  }
  void put32(uint32_t v) {
    // Highest byte first.
    for (int s = 24; s >= 0; s -= 8) put(uint8_t(v >> s));
  }
  void fail() {
    // Data collected so far is discarded; a failure goes out with its code alone.
    code = ESC_FAILED;
    length = 0;
  }
};

// Sends the answer when the request is confirmed.
void send_answer(TavroMsgIn* r, const Answer& a) {
  TavroRespOut* resp = TavroAllocRespOut(r, int32_t(a.length), a.code);
  if (resp == nullptr) {
    _ErrorFunctionLong(kProxyWarning, "Could not allocate response packet!");
  } else if (a.length != 0) {
    std::memcpy(resp->data, a.data, a.length);
  }
  // Also done when no response could be allocated, so that the request does not stay open.
  TavroConfirmPacket(r);
}

// The index comes from a single request byte, so the cast cannot make it negative.
bool device_ok(uint32_t index) { return unitCtx != nullptr && int32_t(index) < iNumQnRequested; }

uint32_t counter(TavroUnitCtx* dev, uint32_t k) {
  const TavroSvcCounters& c = dev->svc;
  // The order is the numbering the tool sees: counters 0 to 19 are these words, 20 to 25 come from
  // stats.words.
  const uint32_t words[20] = {dev->stats.held_out, dev->stats.held_in, c.trans_hwm, c.trans,      c.recs_taken,
                              c.recs_recycled,     c.no_record,        c.rcv_errors, c.xmt_errors, c.slow_made,
                              c.active,            c.active_hwm,       c.waiting,   c.waiting_hwm, c.pending,
                              c.pending_hwm,       c.slow,             c.slow_hwm,  c.auth_failures, c.challenges};
  return k < 20 ? words[k] : dev->stats.words[k - 20];
}

// Module 0x80, command 7: the request goes to another device's node, as
// the node itself would send it.
void proxy(TavroMsgIn* r, Answer* a) {
  const uint8_t* d = r->data;
  const uint32_t len = r->length;
  // The device, the code and the sum byte at least.
  if (len < 5) return a->fail();
  const uint32_t index = d[2];
  if (!device_ok(index) || unitCtx[index].state == TAVRO_DEV_CLOSED) return a->fail();
  TavroUnitCtx* target = &unitCtx[index];
  // Module, command, device, code and sum byte are taken off: a request of 8 bytes carries 3 bytes
  // of data, from d[4] to d[6].
  const uint32_t n = len - 5;
  // The proxied request carries only what the tool's request earned: its
  // authentication, and only where the target's domain has the key that
  // the tool proved.
  uint8_t auth = 0;
  if (r->authenticated) {
    if (target == r->dev) {
      // A negative table size is raised to 0 first, as the conversion to unsigned would turn it
      // into a huge limit.
      auth = 1;
    } else if (!FlexDomainBit(r) && DomainBit(r) < uint32_t(std::max(0, r->dev->params.w[0])) &&
               r->dev->node.domains != nullptr && target->node.domains != nullptr) {
      const TavroDomainEntry& mine = r->dev->node.domains[DomainBit(r)];
      for (int32_t i = 0; i < target->params.w[0]; ++i) {
        const TavroDomainEntry& t = target->node.domains[i];
        // Length, id and key must all agree; the same domain with another key does not carry the
        // authentication over.
        if (t.length == mine.length && std::memcmp(t.id, mine.id, 6) == 0 && std::memcmp(t.key, mine.key, 6) == 0) {
          auth = 1;
        }
      }
    }
  }
  TavroMsgOut* m = TavroInitReqOut(target->handle, nullptr, int32_t(n), -1, 0, auth, d[3]);
  if (m == nullptr) {
    _ErrorFunctionLong(kProxyWarning, "Could not initialize request packet!");
    return a->fail();
  }
  std::memset(m->dest, 0, sizeof m->dest);
  m->dest[0] = TAVRO_AT_TURNAROUND;
  m->dest[1] = 1;
  if (n != 0) std::memcpy(m->start, d + 4, n);
  m->completion = ESCTavroNmNdProxyResp;
  // Keeps the tool's request with the message, so that the completion routine knows whom to
  // answer.
  m->originator = r;
  if (TavroSendPacket(m) != 0) {
    _ErrorFunctionLong(kProxyWarning, "Could not send request packet!");
    TavroFree(m);
    return a->fail();
  }
  TavroFlushPackets();
  a->code = 0;  // answered by the completion routine
}

void stack_command(TavroMsgIn* r, Answer* a) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  const uint32_t len = r->length;
  const uint8_t cmd = d[1];
  // Whole data lengths, with module, command and sum byte counted. Command 2 has 7: those three,
  // the device, two offset bytes and the count. Command 7 varies and is checked in proxy.
  static constexpr uint8_t kLength[14] = {0, 3, 7, 5, 3, 3, 3, 0, 3, 3, 4, 4, 4, 3};
  if (cmd == 0 || cmd > 13 || (cmd != 7 && len != kLength[cmd])) {
    a->code = 0xFF;  // not this module's
    return;
  }
  switch (cmd) {
    case 1:
      a->put(4);
      a->put(0);
      a->put(0);
      a->put(0);
      return;
    case 2: {
      const uint32_t index = d[2], offset = NmBe16(d + 3), count = d[5];
      // The range check also keeps the counter number at 25 or below, the last one that counter
      // can serve.
      if (!device_ok(index) || offset + count > 4 * kCounters) return a->fail();
      for (int32_t i = 0; i < iNumQnRequested; ++i) {
        if (unitCtx[i].state != TAVRO_DEV_CLOSED) UpdateNodeStatistics(&unitCtx[i]);
      }
      TavroUnitCtx* target = &unitCtx[index];
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t at = offset + k;
        // Picks single bytes out of the big-endian counters: offset 5 is byte 1 of counter 1, so
        // the word is shifted right by 16.
        a->put(uint8_t(counter(target, at / 4) >> (24 - 8 * (at % 4))));
      }
      return;
    }
    case 3: {
      const uint32_t index = NmBe16(d + 2);
      ErrorLogEntry e{};
      // ReadErrorLogEntry wraps larger indexes round the ring, so they are refused here; 0xFFFF
      // passes because it asks for the slot written next.
      if ((index != 0xFFFF && index >= GetErrorLogSize()) || ReadErrorLogEntry(index, &e) != 0) return a->fail();
      a->put32(e.time);
      a->put32(e.code);
      return;
    }
    case 4:
      ClearErrorLog();
      return;
    case 5:
      // The count, then a pair of id and version for each module: with only the two built-in
      // modules, 5 bytes.
      a->put(uint8_t(iModuleCount));
      for (EscModule* m = pModuleList; m != nullptr; m = m->next) {
        a->put(m->id);
        a->put(m->version);
      }
      return;
    case 6:
      a->put(r->dev_index);
      a->put(uint8_t(iNumQnRequested));
      a->put(0);
      a->put(0);
      return;
    case 7:
      return proxy(r, a);
    case 8:
      for (uint8_t b : TavroSerial) a->put(b);
      return;
    case 9:
      a->put32(TavroTicks() / time_ticks_per_second());
      return;
    case 10:
      if (d[2] == 0) {
        // Answered first, then the board resets.
        TavroRespOut* resp = TavroAllocRespOut(r, 0, ESC_OK);
        // Sent directly, because the usual way through send_answer comes only after this function
        // returns.
        if (resp != nullptr) SndResponseWithCode(resp);
        OssiReset();
      }
      if (d[2] == 1) {
        ResetStack(dev, r);
        return;
      }
      return a->fail();
    case 11: {
      const uint32_t index = d[2];
      uint8_t b0 = 0;
      const char* name = "";
      // An index out of range is no failure here: it gives zero flags and an empty name.
      if (device_ok(index)) {
        if (unitCtx[index].handle != 0) b0 |= 1;
        if (unitCtx[index].state == TAVRO_DEV_RUNNING) b0 |= 2;
        if (GlbMem.names != nullptr) name = GlbMem.names[index].name;
      }
      a->put(b0);
      const size_t n = strnlen(name, kNameBytes);
      // The name field is a fixed 32 bytes filled up with zeros; as at most 31 are copied, the
      // last is zero.
      for (uint32_t i = 0; i < kNameBytes + 1; ++i) a->put(i < n ? uint8_t(name[i]) : 0);
      return;
    }
    case 12: {
      const EscModule* m = find_module(d[2]);
      if (m == nullptr) return a->fail();
      // All ones for a module that was registered without a device.
      a->put32(m->mask);
      return;
    }
    case 13:
      a->put32(uiApplTypeCode);
      for (char c : cApplDisplayName) a->put(uint8_t(c));
      return;
    default:
      a->code = 0xFF;
      return;
  }
}

void chip_command(TavroMsgIn* r, Answer* a) {
  const uint8_t* d = r->data;
  const uint32_t len = r->length;
  const uint8_t cmd = d[1];
  static constexpr uint8_t kLength[7] = {0, 4, 7, 0, 4, 8, 9};
  // Command 3 has a variable length; 6 bytes are the least that let its offset and count be read.
  if (cmd == 0 || cmd > 6 || (cmd == 3 ? len < 6 : len != kLength[cmd])) {
    a->code = 0xFF;
    return;
  }
  const uint32_t index = d[2];
  if (!device_ok(index)) return a->fail();
  TavroUnitCtx* dev = &unitCtx[index];
  const bool running = dev->state == TAVRO_DEV_RUNNING;
  switch (cmd) {
    case 1: {
      KdiStatus st{};
      st.type = KDI_STATUS_IDENT;
      if (dev->handle == 0 || KdiGetStatus(dev->handle, &st) != KDI_OK) return a->fail();
      a->put(st.data[6]);
      a->put(st.data[7]);
      a->put(st.data[10]);
      return;
    }
    case 2: {
      const uint32_t offset = NmBe16(d + 3), count = d[5];
      if (!running || offset + count > kTransferForm) return a->fail();
      uint8_t form[kTransferForm];
      KdiConfigToMem(&dev->node.kdi.cfg, form);
      for (uint32_t i = 0; i < count; ++i) a->put(form[offset + i]);
      return;
    }
    case 3: {
      const uint32_t offset = NmBe16(d + 3), count = d[5];
      // The bytes it names, and the sum byte.
      if (len < 7 + count || !running || offset + count > kTransferForm) return a->fail();
      uint8_t form[kTransferForm];
      // The change is made on the packed form: the whole configuration is packed, the named bytes
      // are replaced, and all of it is unpacked again. This changes the configuration in memory;
      // command 4 writes it out.
      KdiConfigToMem(&dev->node.kdi.cfg, form);
      std::memcpy(form + offset, d + 6, count);
      MemToKdiConfig(form, &dev->node.kdi.cfg);
      // Packed once more so that the answer shows what the configuration now holds, not what was
      // sent.
      KdiConfigToMem(&dev->node.kdi.cfg, form);
      for (uint32_t i = 0; i < count; ++i) a->put(form[offset + i]);
      return;
    }
    case 4:
      if (!running) return a->fail();
      // The code is of class 0, so a failed write is logged and printed while the tool still gets
      // ESC_OK.
      if (WriteKdiCfgRecSync(dev) < 0) _ErrorFunctionLong(0x00070004, "Could not sync configuration data");
      return;
    case 5: {
      const uint32_t reg = NmBe32(d + 3);
      // Leaves registers 0 to 113 and 136 to 157 readable.
      if (reg > kLastRegister || (reg >= 114 && reg <= 135) || dev->handle == 0) return a->fail();
      uint8_t v = 0;
      if (KdiReadRegister(dev->handle, reg, &v, 1) != KDI_OK) return a->fail();
      a->put(v);
      return;
    }
    case 6: {
      const uint32_t address = NmBe32(d + 3), count = d[7];
      // Added in 64 bits, since an address near 2^32 plus the count would wrap in 32 bits and pass
      // the check.
      if (uint64_t(address) + count >= kChipRam || dev->handle == 0) return a->fail();
      uint8_t buf[256];
      uint32_t done = 0;
      // A short read counts as failed, so the tool gets either all the bytes or none.
      if (KdiReadRam(dev->handle, buf, address, count, &done) != KDI_OK || done != count) return a->fail();
      for (uint32_t i = 0; i < count; ++i) a->put(buf[i]);
      return;
    }
    default:
      a->code = 0xFF;
      return;
  }
}

// The request handler of modules 0x80 and 0x81.
int own_modules(TavroMsgIn* r) {
  // Both bytes read below, module and command, must be there. Returning 1 passes the request on to
  // the next handler.
  if (r->code != ESC_CODE || r->length < 2) return 1;
  const uint8_t id = r->data[0];
  Answer a;
  if (id == kSelfTest) {
    if (r->data[1] != 1 || !ESCCheckAuth(r)) return 1;
    for (uint8_t b : {uint8_t(0x80), uint8_t(0), uint8_t(1), uint8_t(0), uint8_t(0), uint8_t(0)}) a.put(b);
    send_answer(r, a);
    return 0;
  }
  // A request with a wrong sum or without the needed authentication is not answered here but
  // passed on as if it were unknown.
  if ((id != ESC_STACK_MODULE && id != ESC_CHIP_MODULE) || !ChecksumOk(r) || !ESCCheckAuth(r)) return 1;
  if (id == ESC_STACK_MODULE) {
    stack_command(r, &a);
  } else {
    chip_command(r, &a);
  }
  if (a.code == 0xFF) return 1;  // left to the next handler
  if (a.code != 0) send_answer(r, a);
  return 0;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_escmod, "escmod", 60, nullptr, reset_escmod);

int ESCRegisterNmModuleEx(uint8_t id, uint8_t version, EscHandler msg, EscHandler req, KdiHandle handle) {
  const uint32_t mask = mask_of(handle);
  // A handle that belongs to no opened device would give a module that serves nobody.
  if (mask == 0) return 0;
  if (id != ESC_HANDLERS_ONLY) {
    if (EscModule* m = find_module(id)) {
      // The same module again (another device): its handlers must be the
      // ones it has.
      EscHandlerNode* hm = find_handler(pUserMgmtList, id);
      EscHandlerNode* hr = find_handler(pUserReqList, id);
      // Both directions count: a different handler is refused, and so is leaving out one that the
      // module has. A module therefore behaves alike on all its devices.
      if ((msg != nullptr && (hm == nullptr || hm->fn != msg)) || (req != nullptr && (hr == nullptr || hr->fn != req)) ||
          (msg == nullptr && hm != nullptr) || (req == nullptr && hr != nullptr)) {
        return 0;
      }
      // Only the mask grows; the handlers are in their lists already, and a second node would
      // offer them each request twice.
      m->mask |= mask;
      return 1;
    }
    auto* m = static_cast<EscModule*>(std::calloc(1, sizeof(EscModule)));
    if (m == nullptr) return 0;
    m->id = id;
    m->version = version;
    m->mask = mask;
    EscModule** at = &pModuleList;
    while (*at != nullptr) at = &(*at)->next;
    *at = m;
    ++iModuleCount;
  }
  if (msg != nullptr && !append_handler(&pUserMgmtList, msg, id)) return 0;
  if (req != nullptr && !append_handler(&pUserReqList, req, id)) return 0;
  return 1;
}

int ESCRegisterNmModule(uint8_t id, uint8_t version, EscHandler msg, EscHandler req) {
  return ESCRegisterNmModuleEx(id, version, msg, req, 0);
}

int ESCDeregisterNmModuleEx(uint8_t id, EscHandler msg, EscHandler req, KdiHandle handle) {
  const uint32_t mask = mask_of(handle);
  if (mask == 0) return 0;
  if (id == ESC_HANDLERS_ONLY) return 1;
  for (EscModule** at = &pModuleList; *at != nullptr; at = &(*at)->next) {
    EscModule* m = *at;
    if (m->id != id) continue;
    // With handle 0 the mask is all ones, which removes the module from all devices at once.
    m->mask &= ~mask;
    // The handlers stay as long as another device uses the module: mask 5 without device 0 leaves
    // 4, and only removing device 2 as well frees everything. An id that is not registered counts
    // as success.
    if (m->mask == 0) {
      *at = m->next;
      std::free(m);
      --iModuleCount;
      if (msg != nullptr) remove_handler(&pUserMgmtList, msg, id);
      if (req != nullptr) remove_handler(&pUserReqList, req, id);
    }
    return 1;
  }
  return 1;
}

int ESCDeregisterNmModule(uint8_t id, EscHandler msg, EscHandler req) {
  return ESCDeregisterNmModuleEx(id, msg, req, 0);
}

int ESCProcessUserManagementMessage(TavroMsgIn* r) { return offer(pUserMgmtList, r); }
int ESCProcessUserManagementRequest(TavroMsgIn* r) { return offer(pUserReqList, r); }

int ESCCheckAuth(TavroMsgIn* r) { return NmAuthRefused(r) ? 0 : 1; }

// The last byte is chosen so that all bytes add up to a multiple of 256: 0x80, 0x08 and 0x78 make
// 0x100 and pass.
int ChecksumOk(const TavroMsgIn* r) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < r->length; ++i) sum += r->data[i];
  return (sum & 0xFF) == 0 ? 1 : 0;
}

int ESCSetSerial(const uint8_t* serial) {
  if (serial == nullptr) return 0;
  // The caller must supply ESC_SERIAL bytes; no length is passed.
  std::memcpy(TavroSerial, serial, ESC_SERIAL);
  return 1;
}

void ESCInitModuleList() {
  // Emptying the lists first lets this be called again without doubling the built-in handlers, and
  // puts them ahead of those registered later.
  ESCCleanupModuleList();
  ESCRegisterNmModule(ESC_STACK_MODULE, kStackVersion, nullptr, own_modules);
  ESCRegisterNmModule(ESC_CHIP_MODULE, kChipVersion, nullptr, own_modules);
}

void ESCCleanupModuleList() {
  while (pModuleList != nullptr) {
    EscModule* m = pModuleList;
    pModuleList = m->next;
    std::free(m);
  }
  iModuleCount = 0;
  free_list(&pUserMgmtList);
  free_list(&pUserReqList);
}

int ESCTavroNmNdProxyResp(TavroMsgOut* m, TavroMsgIn* response, uintptr_t) {
  TavroMsgIn* tool = m->originator;
  // The message is not freed in this branch; that is left to a call without a response.
  if (response != nullptr) {
    if (tool != nullptr) {
      // The answer: the proxied response's code, then its data.
      Answer a;
      // The node's own code travels as the first data byte, since the code of the outer answer
      // only says that the proxying worked.
      a.put(response->code);
      for (uint32_t i = 0; i < response->length; ++i) a.put(response->data[i]);
      send_answer(tool, a);
      // Marks the tool as answered, so that a later call without a response does not send it a
      // failure too.
      m->originator = nullptr;
    }
    TavroConfirmPacket(response);
    return 0;
  }
  // Failed, or done without a response: nothing to relay.
  if (tool != nullptr) {
    Answer a;
    a.fail();
    send_answer(tool, a);
  }
  m->originator = nullptr;
  TavroFree(m);
  return 1;
}
