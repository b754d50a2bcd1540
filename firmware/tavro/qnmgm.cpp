/*
 * Keeps each stack unit and its KDI chip in step. The handle in a unit's slot is the link: OpenQN
 * fills it, arms the event callback and counts the device, and CloseQN empties it again. The
 * callback only raises scheduler rows, and iQnErrorUnit carries the failing unit from it to
 * QnFailsafeTriggered. Going configured loads groups and domains first and switches the receive
 * filter last. The timing conversions run in both directions over the same clock tables, so a
 * changed constant or rounding in one needs its counterpart changed in the other.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/qnmgm.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_sched.h"

// Written in the chip interrupt and read on the stack task, hence volatile.
volatile int32_t iQnErrorUnit;

namespace {

void reset_qnmgm() { iQnErrorUnit = 0; }

// CEA-709.1 comm types of the interface kinds of mode 0; kind 7 has none
// of its own and counts as the plain one.
constexpr uint8_t EiaCommType[8] = {0, 1, 0, 0, 0, 5, 2, 0};

void report(uint32_t code, const char* text) { _ErrorFunctionLong(code, text); }

bool present(TavroUnitCtx* dev) {
  if (dev->handle != 0) return true;
  report(0x00010003, "QN not present!");
  return false;
}

// Posts the mode change, then sets the filter value the handlers left.
void set_filter(TavroUnitCtx* dev, uint32_t value) {
  // The handlers get a pointer to the local value, so whatever they store there is what
  // KdiSetFilter receives below.
  TavroExtModeChange change{dev->handle, &value};
  TavroExtModulePostEventDevice(dev->index, TAVRO_EXT_MODE_CHANGE, &change, 1);
  if (KdiSetFilter(dev->handle, value) != KDI_OK) {
    report(0x0001000B, "Could not configure filter!");
    return;
  }
  // Reached only when the new filter was accepted; it sets the service-pin bit again from the
  // unit's parameter.
  SetSPMsgFilter(dev);
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The clock tables K(c) and P(c); false for a code outside 4-7.
bool clock_tables(uint32_t code, uint32_t shift, bool sp, int64_t* k, int64_t* p) {
  // From one code to the next K doubles and P halves, so at shift 0 their product stays 750000000
  // and both mappings get u = 75000. In the sp case codes 6 and 7 keep P at 600 instead.
  static constexpr int64_t kK[4] = {625000, 1250000, 2500000, 5000000};
  static constexpr int64_t kP[4] = {1200, 600, 300, 150};
  if (code < 4 || code > 7) {
    *k = 1;
    *p = 1;
    return false;
  }
  *k = shift < 63 ? kK[code - 4] >> shift : 0;
  *p = sp && code >= 6 ? 600 : kP[code - 4];
  return true;
}

// Codes a delay above base in two ranges: steps of 41 up to 127, then steps of 145 counted from
// 128. The added 20 and 72 are half steps, for rounding. A difference of 410 gives 430 / 41 = 10;
// 5800 gives 141 in the fine range, which is too large, so it becomes 5872 / 145 + 128 = 168.
// MapEIAConfigToQnConfig holds the inverse.
int64_t interpacket(int64_t t, int64_t base) {
  int64_t diff = t - base;
  if (diff < 0) return 0;
  int64_t r = (diff + 20) / 41;
  if (r > 127) r = (diff + 72) / 145 + 128;
  return clamp(r, 0, 255);
}

// Whole megahertz, rounded down; a clock below 1 MHz gives 0, which both conversions reject.
int64_t mhz_of(const TavroUnitCtx* dev) { return int64_t(uint32_t(dev->params.w[12])) / 1000000; }
uint32_t code_of(const TavroUnitCtx* dev) { return uint32_t(dev->params.w[13]); }
// True for mode 0 with interface kind 6, exactly the case that EiaCommType turns into comm type 2.
// The way back can therefore test ct == 2 instead.
bool sp_mode(const KdiConfig* cfg) { return (cfg->b[0] & 0xE6) == 0xC0; }

// The bytes of the 110-byte form, bit by bit: the record's bit at each
// place from bit 7 down.
constexpr int8_t kForm[6][8] = {
    {0, 2, 1, 3, 4, 7, 6, 5},   // B0
    {0, 6, 5, 4, 3, 2, 1, 7},   // B1
    {1, 0, 5, 4, 3, 2, 6, 7},   // B2
    {0, 1, 2, 5, 4, 3, 6, 7},   // B3
    {0, 1, 2, 3, 4, 7, 6, 5},   // B4
    {-1, 4, 3, 2, 1, 7, 6, 5},  // B5: bit 7 is 0, record bit 0 is not carried
};

}  // namespace

BSP_STARTUP_ENTRY(tavro_qnmgm, "qnmgm", 60, nullptr, reset_qnmgm);

// ---- events ---------------------------------------------------------------------

void QnCallBackFunction(KdiHandle, uint32_t events, KdiUser user) {
  uint32_t i = uint32_t(user);
  // One call may carry several events, so each bit is tested on its own.
  if (events & KDI_EVENT_RECEIVE) TavroSchedSignal(tavro_row_receive(i));
  if (events & KDI_EVENT_SERVICE_PIN) TavroSchedSignal(tavro_row_service_pin(i));
  if (events & KDI_EVENT_CHIP_ERROR) {
    // The unit must be stored before the row is signalled, because the row reads it to find the
    // chip.
    iQnErrorUnit = int32_t(i);
    TavroSchedSignal(TAVRO_ROW_FAILSAFE);
  }
}

// The unit index travels as the user value, which QnCallBackFunction casts back to choose the
// rows.
void RegisterKdiEvents(TavroUnitCtx* dev) {
  if (KdiWaitForEvent(dev->handle, TAVRO_KDI_EVENTS, nullptr, QnCallBackFunction, KdiUser(dev->index), 0) != KDI_OK) {
    report(0x0301000F, "Could not register Events!");
  }
}

void RegisterAllKdiEvents() {
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    if (unitCtx[i].state == TAVRO_DEV_RUNNING) RegisterKdiEvents(&unitCtx[i]);
  }
}

// ---- open and close ----------------------------------------------------------------

namespace {

KdiHandle open_into(int32_t slot, const char* name, bool record_name) {
  TavroUnitCtx* dev = &unitCtx[slot];
  KdiHandle h = KdiOpen(name);
  // A failed open leaves the slot, the count and the name table untouched, so the caller may try
  // another slot.
  if (h == 0) return 0;
  dev->handle = h;
  ++iNumQnPresent;
  if (record_name && GlbMem.names != nullptr) {
    TavroDevName& e = GlbMem.names[slot];
    std::memset(e.name, 0, sizeof e.name);
    std::strncpy(e.name, name, GLOBMEM_NAME_SIZE - 1);
    // The sync is tried only after the record was written. A failure of either is reported, but
    // the device stays open.
    if (WriteDevNameRec(-1, &e, uint32_t(slot)) != 0 || GlobMemFileSync() != 0) {
      report(0x00070004, "Could not sync nv names data");
    }
  }
  RegisterKdiEvents(dev);
  return h;
}

}  // namespace

// Chooses the slot by one of two policies. With the slot policy set, the first free slot wins.
// Otherwise a recorded name leads back to its old slot, so a device keeps its index whatever the
// order of opening, and an unknown name gets a slot that is both free and unnamed.
KdiHandle OpenQN(const char* name) {
  if (unitCtx == nullptr || name == nullptr || iNumQnPresent >= iNumQnRequested) return 0;
  if (stackInitGlobals.w[TAVRO_IP_SLOT_POLICY] != 0) {
    // The next free slot in the order of opening.
    for (int32_t i = 0; i < iNumQnRequested; ++i) {
      if (unitCtx[i].handle == 0) return open_into(i, name, true);
    }
    return 0;
  }
  if (qnDevNamesLoaded && GlbMem.names != nullptr) {
    for (int32_t i = 0; i < iNumQnRequested; ++i) {
      // Compares only as many characters as open_into stores, so a longer name still matches its
      // shortened record.
      if (std::strncmp(GlbMem.names[i].name, name, GLOBMEM_NAME_SIZE - 1) != 0) continue;
      // The slot recorded for this name; a slot in use is never opened twice.
      if (unitCtx[i].handle != 0) return 0;
      return open_into(i, name, false);
    }
  }
  for (int32_t i = 0; i < iNumQnRequested; ++i) {
    // A free slot that carries a name stays reserved for that device, even while it is closed.
    if (unitCtx[i].handle != 0 || (GlbMem.names != nullptr && GlbMem.names[i].name[0] != '\0')) continue;
    KdiHandle h = open_into(i, name, true);
    if (h != 0) return h;
  }
  return 0;
}

// Closing a closed unit succeeds. When KDI refuses, handle and count stay as they were, so the
// call can be repeated.
int CloseQN(TavroUnitCtx* dev) {
  if (dev->handle == 0) return 0;
  if (KdiClose(dev->handle) != KDI_OK) return -1;
  dev->handle = 0;
  if (iNumQnPresent > 0) --iNumQnPresent;
  return 0;
}

// ---- identity, LED, groups, domains --------------------------------------------------

int ConfigureNodeId(TavroUnitCtx* dev) {
  KdiStatus st{};
  st.type = KDI_STATUS_IDENT;
  uint32_t r = KdiGetStatus(dev->handle, &st);
  uint32_t unit = uint32_t(dev->index) << 24;
  if (r == KDI_ERROR_NO_NODE_ID) {
    // A chip without an id (all 0xFF): the node must not run with it.
    report(0x00010007, "Could not read from Status Register ID!");
    return -1;
  }
  if (r != KDI_OK) {
    report(unit + 0x05010007, "Could not read from Status Register ID!");
    return -1;
  }
  const uint8_t* id = st.data;
  // An id of all 0xFF is also refused when the status call itself succeeded.
  bool all_ff = true;
  for (int i = 0; i < 6; ++i) all_ff = all_ff && id[i] == 0xFF;
  if (all_ff) {
    report(0x00010007, "Could not read from Status Register ID!");
    return -1;
  }
  uint8_t* ro = dev->node.mem.ro;
  // Sets the low nibble of ro[7] so that all sixteen nibbles of ro[0] to ro[7] XOR to 0; ro[6] and
  // the high nibble of ro[7] are kept. With id 01 02 03 04 05 06, ro[6] = 0x12 and high nibble 3,
  // x is 0x15, which folds to 4, and 4 ^ 3 = 7 gives ro[7] = 0x37.
  uint8_t x = ro[6];
  for (int i = 0; i < 6; ++i) x = uint8_t(x ^ id[i]);
  uint8_t high = uint8_t(ro[7] >> 4);
  ro[7] = uint8_t(high << 4 | ((((x ^ (x >> 4)) & 0x0F) ^ high) & 0x0F));
  if (KdiSetNodeId(dev->handle, id) != KDI_OK) report(unit + 0x05010007, "Could not write ID!");
  std::memcpy(ro, id, 6);
  return 0;
}

void SetServiceLedQn(TavroUnitCtx* dev) {
  // The application-less state is tested first and wins over the configured one.
  uint32_t led = NodeApplLess(dev) ? TAVRO_LED_APPLLESS : NodeConfigured(dev) ? TAVRO_LED_CONFIGURED
                                                                              : TAVRO_LED_UNCONFIGURED;
  if (KdiSetNodeLed(dev->handle, led) != KDI_OK) report(0x00010009, "Could not change state of Service Led");
}

void EnableGroupInQn(TavroUnitCtx* dev, uint32_t group, uint32_t domain) {
  if (KdiSetGroup(dev->handle, domain, group, 1) != KDI_OK) report(0x00010003, "Could not write Group Entry");
}

void DisableGroupInQn(TavroUnitCtx* dev, uint32_t group, uint32_t domain) {
  if (KdiSetGroup(dev->handle, domain, group, 0) != KDI_OK) report(0x00010003, "Could not write Group Entry");
}

int SetDomainEntryInQn(TavroUnitCtx* dev, const uint8_t* req) {
  uint8_t e[12] = {};
  uint8_t node = uint8_t(req[3] & 0x7F);
  uint8_t length = req[4];
  // Byte 0 stays 0 for length 0xFF or node 0; otherwise the length sits above a set low bit, so
  // length 6 gives 13. Node 5 with ordinary bit 1 gives 11 in bytes 1 and 2.
  if (length != 0xFF && node != 0) e[0] = uint8_t(length << 1 | 1);
  e[1] = e[2] = uint8_t(node << 1 | (req[2] & 1));
  std::memcpy(e + 3, req + 5, 6);
  e[9] = e[10] = req[1];
  if (KdiSetDomainTE(dev->handle, req[0], e) != KDI_OK) {
    report(0x00010003, "Could not write domain table data!");
    return 1;
  }
  return 0;
}

void GoConfiguredQn(TavroUnitCtx* dev) {
  present(dev);
  uint32_t domains = uint32_t(std::max(0, dev->params.w[0]));
  for (uint32_t d = 0; dev->group_index != nullptr && d < domains; ++d) {
    for (uint32_t g = 0; g < 256; ++g) {
      // group_index holds 256 entries per domain, and TAVRO_NONE16 marks a group the node is not
      // in.
      if (dev->group_index[256 * d + g] != TAVRO_NONE16) EnableGroupInQn(dev, g, d);
    }
  }
  for (uint32_t d = 0; dev->node.domains != nullptr && d < domains; ++d) {
    const TavroDomainEntry& e = dev->node.domains[d];
    if ((e.node >> 1) == 0) continue;
    // Splits the packed node byte into ordinary bit and node number, the form SetDomainEntryInQn
    // expects and packs again.
    uint8_t req[11] = {uint8_t(d), e.subnet, uint8_t(e.node & 1), uint8_t(e.node >> 1), e.length};
    std::memcpy(req + 5, e.id, 6);
    SetDomainEntryInQn(dev, req);
  }
  // Comes last, so that the groups and domains have been written before the configured filter
  // takes effect.
  set_filter(dev, TAVRO_FILTER_CONFIGURED);
}

void GoUnconfiguredQn(TavroUnitCtx* dev) {
  if (!present(dev)) return;
  if (KdiClearRefData(dev->handle) != KDI_OK) report(0x00010003, "Could not write reference structure!");
  set_filter(dev, TAVRO_FILTER_UNCONFIGURED);
}

void DisableNetwork(TavroUnitCtx* dev, uint32_t filter) {
  present(dev);
  set_filter(dev, filter);
}

// Reads register 96, changes one bit and writes it back, which preserves the other bits. A failed
// read returns before anything is written.
uint32_t SetSPMsgFilter(TavroUnitCtx* dev) {
  uint8_t r96 = 0;
  uint32_t r = KdiReadRegister(dev->handle, 96, &r96, 1);
  if (r != KDI_OK) return r;
  if (dev->params.w[19] != 0) {
    r96 |= TAVRO_SP_FILTER_BIT;
  } else {
    r96 = uint8_t(r96 & ~TAVRO_SP_FILTER_BIT);
  }
  return KdiWriteRegister(dev->handle, 96, &r96, 1);
}

int32_t QnFailsafeTriggered(uint32_t) {
  // One copy of the volatile value serves both the handle and the error code, so they name the
  // same unit.
  int32_t unit = iQnErrorUnit;
  KdiHandle h = GetHandlerFromQnIndex(unit);
  // Stays 0 if KDI stores nothing, and the general text is then chosen unless 0 is one of the two
  // named codes.
  uint32_t last = 0;
  KdiGetLastError(h, &last);
  const char* text = last == KDI_LAST_ERROR_XMT_BUFFER   ? "Quenel xmit buffer error occurred, resetting node!"
                     : last == KDI_LAST_ERROR_RCV_BUFFER ? "Quenel receive buffer error occurred, resetting node!"
                                                         : "Quenel error occurred, resetting node!";
  _ErrorFunctionLong((uint32_t(unit) << 24) + 0x05010012, text);
  return 1;
}

// ---- timing conversions ----------------------------------------------------------------

int QnConfigConvertible(const TavroUnitCtx* dev, const KdiConfig* cfg) {
  int64_t k = 0, p = 0;
  uint32_t d = (cfg->b[2] >> 2) & 0x0F;
  bool sp = sp_mode(cfg);
  if (!clock_tables(code_of(dev), d, sp, &k, &p)) return 0;
  int64_t u = (p * k + 5000) / 10000;
  int64_t big_u = (mhz_of(dev) * p * (sp ? 1794 : 1675) + 500) / 1000;
  // These three are the divisors in MapQnConfigToEIAConfig, which relies on this check to avoid
  // dividing by zero.
  return cfg->W(7) != 0 && u != 0 && big_u != 0 ? 1 : 0;
}

// Rejects an unusable configuration before the first store, and writes the structure only after
// every value has been computed.
int MapQnConfigToEIAConfig(TavroUnitCtx* dev, const KdiConfig* cfg) {
  if (!QnConfigConvertible(dev, cfg)) return -1;
  const uint8_t* b = cfg->b;
  const bool sp = sp_mode(cfg);
  const uint32_t c = code_of(dev);
  const uint32_t d = (b[2] >> 2) & 0x0F;
  int64_t k = 0, p = 0;
  clock_tables(c, d, sp, &k, &p);
  const int64_t u = (p * k + 5000) / 10000;
  const int64_t w2 = cfg->W(2), w3 = cfg->W(3), w4 = cfg->W(4), w5 = cfg->W(5), w6 = cfg->W(6), w7 = cfg->W(7);
  // Codes 6 and 7 share P = 600 with code 5 in the sp case, so they are recorded as 5 and the
  // shift drops by the same amount. Code 7 with shift 2 becomes code 5 with shift 0; K is 1250000
  // either way.
  uint32_t ic = sp ? std::min<uint32_t>(c, 5) : c;
  uint32_t cc = (d + ic - c) & 0x1F;
  uint32_t mode = (b[0] >> 1) & 3;
  uint32_t ct = mode == 1 ? (b[0] >> 4) & 1 : mode == 2 ? (b[0] >> 3) & 1 : mode == 0 ? EiaCommType[(b[0] >> 5) & 7] : 7;
  uint32_t pin = ct == 1 ? 14 : ct == 2 ? 23 : ct == 5 ? 12 : 0;
  int64_t pl = 0;
  if (!sp) {
    // Undoes pl * 32 + 219; 203 is 219 less half a step of 32. With u = 75000, W(2) = 259 gives v
    // = 347 and pl = 4, and pl = 4 gives 259 again on the way back.
    int64_t v = (w2 * 100000 + 100000 + u / 2) / u;
    pl = v < 203 ? 1 : clamp((v - 203) / 32, 1, 253);
  }
  int64_t big_u = (mhz_of(dev) * p * (sp ? 1794 : 1675) + 500) / 1000;
  int64_t pc = std::min<int64_t>((w3 * 8192 + big_u / 2) / big_u, 255);
  int64_t b2c = clamp((w7 * 100000 + 80 * u) / (160 * u) - 2, 0, 255);
  // A W(5) of 3 is the mark for cp = 0, and the 3 added here matches the 3 that the way back
  // subtracts from W(4).
  int64_t x = w4 + (int64_t(b[6]) + 1) / 2 + (w5 == 3 ? 3 : 0) - w7;
  int64_t t = (x * 100000 + 100000 + 4 * u) / (8 * u);
  int64_t xi = interpacket(t, sp ? 624 : 583);
  int64_t ri = interpacket(t, sp ? 602 : 565);
  // Bit 0 of b[4] means np = 0. Otherwise W(6) is np - 1 slots plus 3: with W(7) = 480, 1443 gives
  // 4. W(5) then counts the slots beyond np - 1, so 2880 gives cp = 6 + 3 = 9.
  int64_t np = (b[4] & 1) ? 0 : clamp((w6 - 3 + w7 / 2) / w7 + 1, 0, 255);
  int64_t cp = 0;
  if (w5 != 3) cp = clamp((w5 + w7 / 2) / w7 + ((b[4] & 1) == 0 ? np - 1 : 0), 0, 255);
  TavroCfgByte(dev, 8) = uint8_t((cc & 0x1F) | (ic & 7) << 5);
  TavroCfgByte(dev, 9) = uint8_t((ct & 7) | (pin & 0x1F) << 3);
  TavroCfgByte(dev, 10) = uint8_t(pl);
  TavroCfgByte(dev, 11) = uint8_t(pc);
  TavroCfgByte(dev, 12) = uint8_t(b2c);
  TavroCfgByte(dev, 13) = uint8_t(xi);
  TavroCfgByte(dev, 14) = uint8_t(ri);
  TavroCfgByte(dev, 15) = uint8_t(np);
  TavroCfgByte(dev, 16) = uint8_t(cp);
  TavroCfgByte(dev, 24) = uint8_t(TavroCfgByte(dev, 24) & 0x1F);  // no preemption timeout
  if (ct == 2) {
    for (uint32_t i = 0; i < 7; ++i) MapConfigStructNetToInternal(dev, 17 + i, cfg->p7[i]);
  } else {
    uint32_t cd = b[3] & 1;
    // The chip's three bits must fit two, so values above 3 become 3.
    uint32_t bst = std::min<uint32_t>((b[3] >> 3) & 7, 3);
    uint32_t hyst = (b[5] >> 5) & 7;
    TavroCfgByte(dev, 17) = uint8_t(cd | bst << 1 | hyst << 5);
    TavroCfgByte(dev, 18) = 0;
  }
  return 0;
}

// Updates cfg in place. The caller must have filled b[0] and b[6] beforehand: b[0] is not set
// here, and b[6] enters W(4). The delay comes from byte 13 alone; byte 14 is not read.
int MapEIAConfigToQnConfig(TavroUnitCtx* dev, KdiConfig* cfg) {
  const uint8_t h8 = TavroCfgByte(dev, 8), h9 = TavroCfgByte(dev, 9);
  const uint32_t ic = (h8 >> 5) & 7, cc = h8 & 0x1F, ct = h9 & 7;
  const bool sp = ct == 2;
  int64_t k = 0, p = 0;
  if (!clock_tables(ic, cc, sp, &k, &p)) return -1;
  const int64_t u = (p * k + 5000) / 10000;
  const int64_t f = sp ? 1794 : 1675;
  // The five-bit shift can reduce K to 0, and u with it, so this is checked before cfg is touched.
  if (u == 0 || mhz_of(dev) == 0) return -1;
  const int64_t pl = TavroCfgByte(dev, 10), pc = TavroCfgByte(dev, 11), b2c = TavroCfgByte(dev, 12);
  const int64_t xi = TavroCfgByte(dev, 13), np = TavroCfgByte(dev, 15), cp = TavroCfgByte(dev, 16);
  const uint32_t c = code_of(dev);
  // The floor of 4 also keeps W(7) nonzero, as QnConfigConvertible demands.
  int64_t slot = std::max<int64_t>(((b2c * 160 + 320) * u + 50000) / 100000, 4);
  uint8_t* b = cfg->b;
  // Moves the shift from the structure's clock code to the device's own, the reverse of the cc
  // step in the other mapping.
  b[2] = uint8_t((b[2] & ~0x3C) | ((cc + c - ic) & 0x0F) << 2);
  cfg->W(2) = sp ? 0 : uint32_t(std::max<int64_t>(((pl * 32 + 219) * u + 50000) / 100000 - 1, 0));
  cfg->W(3) = uint32_t(std::max<int64_t>((pc * mhz_of(dev) * p * f + 5000000) / 8192000, 1));
  cfg->W(7) = uint32_t(slot);
  int64_t delta = xi < 128 ? 41 * xi : 145 * (xi - 128);
  int64_t a = ((delta + (sp ? 624 : 583)) * 8 * u + 50000) / 100000;
  // With u = 75000, xi = 10, slot = 480, b[6] = 0, cp nonzero and the plain base 583, a is 5958
  // and W(4) is 5957 + 480 = 6437, which maps back to xi = 10.
  int64_t w4 = a - 1 + slot - (int64_t(b[6]) + 1) / 2 - (cp == 0 ? 3 : 0);
  cfg->W(4) = uint32_t(clamp(w4, 0, 0x3FFFFF));
  int64_t n = np == 0 ? cp : cp - np + 1;
  // The lower limit of 3 yields the mark for cp = 0, since n is then 0 or negative.
  cfg->W(5) = uint32_t(clamp(n * slot, 3, 0x3FFFFF));
  b[4] = uint8_t((b[4] & ~1) | (np == 0 ? 1 : 0));
  int64_t w6 = np == 0 ? 3 : slot * (np - 1) + 3;
  cfg->W(6) = uint32_t(w6 > 0x1FFF ? 0x2000 : w6);
  if (sp) {
    for (uint32_t i = 0; i < 7; ++i) cfg->p7[i] = MapConfigStructInternalToNet(dev, 17 + i);
  } else {
    uint8_t h17 = TavroCfgByte(dev, 17);
    b[5] = uint8_t((b[5] & 0x1F) | ((h17 >> 5) & 7) << 5);
    b[3] = uint8_t((b[3] & ~0x39) | ((h17 >> 1) & 3) << 3 | (h17 & 1));
  }
  return 0;
}

// ---- the transfer form -------------------------------------------------------------------

void KdiConfigToMem(const KdiConfig* cfg, uint8_t* form) {
  std::memset(form, 0, TAVRO_TRANSFER_FORM);
  for (int i = 0; i < 6; ++i) {
    uint8_t v = 0;
    for (int place = 0; place < 8; ++place) {
      // The table gives the record bit for each place, so b[0] = 0x04 becomes 0x40 in the form. An
      // entry of -1 leaves its place 0.
      int bit = kForm[i][place];
      if (bit >= 0 && (cfg->b[i] >> bit) & 1) v = uint8_t(v | 0x80 >> place);
    }
    form[i] = v;
  }
  form[6] = cfg->b[6];
  for (unsigned n = 1; n <= 19; ++n) {
    uint32_t v = cfg->W(n);
    // The words go out high byte first, whatever the processor's own byte order, and fill bytes 7
    // to 82.
    uint8_t* p = form + 7 + 4 * (n - 1);
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  }
  std::memcpy(form + 83, cfg->enables, 4);
  std::memcpy(form + 87, cfg->p7, 7);
  std::memcpy(form + 94, cfg->e, 16);
}

// Uses the same table in reverse, so kForm alone defines both directions. Bit 0 of b[5] has no
// place in the form and comes back as 0.
void MemToKdiConfig(const uint8_t* form, KdiConfig* cfg) {
  for (int i = 0; i < 6; ++i) {
    uint8_t v = 0;
    for (int place = 0; place < 8; ++place) {
      int bit = kForm[i][place];
      if (bit >= 0 && (form[i] & (0x80 >> place))) v = uint8_t(v | 1 << bit);
    }
    cfg->b[i] = v;
  }
  cfg->b[6] = form[6];
  for (unsigned n = 1; n <= 19; ++n) {
    const uint8_t* p = form + 7 + 4 * (n - 1);
    cfg->W(n) = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  std::memcpy(cfg->enables, form + 83, 4);
  std::memcpy(cfg->p7, form + 87, 7);
  std::memcpy(cfg->e, form + 94, 16);
}
