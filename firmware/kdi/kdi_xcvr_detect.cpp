/*
 * Finds out which transceiver a device has, and turns a transceiver id into chip configuration and
 * setup information. DetectXcvr answers from its cache, from a fixed type, from the sub-port's
 * channel or from the port's tag, and as a last resort has probe read the module's pins.
 * KdiSelectConfig and KdiSelectSetupInfo work from the constant tables alone; their KdiSys
 * counterparts then fit the result to the running clock for some device indexes. Probing itself
 * loads a configuration through this same path, under the id KDI_XCVR_DETECT. KdiXcvrFamily and
 * KdiXcvrDefaultId translate between ids and detected types.
 */
#include "firmware/kdi/kdi_xcvr_detect.h"

#include <cstring>
#include <initializer_list>

#include "firmware/board/qn7k_hw.h"
#include "firmware/kdi/kdi_cfg.h"
#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_io.h"
#include "firmware/kdi/kdi_stat.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/util/timeh.h"

// Type 0 doubles as "not yet detected", so the port entry means something only beside a nonzero
// type.
uint32_t XcvrType[KDI_DEVICE_COUNT];
uint32_t XcvrPort[KDI_DEVICE_COUNT];

namespace {

bool g_detect_ready = false;

// ---- the transceiver table ---------------------------------------------------------
constexpr int8_t kNoPort = -1;

// One transceiver as shown to the user. The rows form a chain through next, which has to name an
// id of the table or 0, because KdiSysSelectSetupInfo walks it until an id is not found.
struct Xcvr {
  uint32_t id;
  const char* short_name;
  const char* description;
  // The rate that is compared with what the clock can carry.
  uint32_t rate;
  uint32_t rate2;
  uint32_t figure1;
  uint32_t figure2;
  int8_t port;  // the transceiver port it is usable on
  uint8_t search;
  uint32_t next;
};

// The chain starts at KDI_XCVR_DETECT, goes to 3, runs up through the ids and ends with the 0 of
// id 3001. A new row needs its predecessor's next changed, a row in kCfgs, and a place in
// KdiXcvrFamily.
constexpr Xcvr kXcvrs[] = {
    {KDI_XCVR_DETECT, "Detect", "Detecting available transceivers", 610, 0, 0, 0, kNoPort, 0, 3},
    {3, "RS-485-0.6", "RS-485-0.6 Transceiver", 610, 610, 47, 15, 1, 1, 4},
    {4, "RS-485-1.2", "RS-485-1.2 Transceiver", 1221, 1221, 47, 15, 1, 1, 5},
    {5, "RS-485-2.4", "RS-485-2.4 Transceiver", 2441, 2441, 47, 15, 1, 1, 6},
    {6, "RS-485-4.9", "RS-485-4.9 Transceiver", 4883, 4883, 47, 15, 1, 1, 7},
    {7, "RS-485-9.8", "RS-485-9.8 Transceiver", 9766, 9766, 51, 18, 1, 1, 8},
    {8, "RS-485-19.5", "RS-485-19.5 Transceiver", 19531, 19531, 63, 25, 1, 1, 9},
    {9, "RS-485-39.1", "RS-485-39.1 Transceiver", 39063, 39063, 76, 39, 1, 1, 10},
    {10, "RS-485-78.1", "RS-485-78.1 Transceiver", 78125, 78125, 128, 71, 1, 1, 11},
    {11, "RS-485-156.3", "RS-485-156.3 Transceiver", 156250, 156250, 206, 131, 1, 1, 12},
    {12, "RS-485-312.5", "RS-485-312.5 Transceiver", 312500, 312500, 412, 262, 1, 1, 13},
    {13, "RS-485-625", "RS-485-625 Transceiver", 625000, 625000, 824, 524, 1, 1, 14},
    {14, "RS-485-1250", "RS-485-1250 Transceiver", 1250000, 1250000, 828, 528, 1, 1, 15},
    {15, "RS-485-2500", "RS-485-2500 Transceiver", 2500000, 2500000, 828, 528, 1, 1, 110},
    {110, "XF-78", "XF-78 Transceiver", 78125, 78125, 128, 71, 0, 0, 114},
    {114, "XF-1250", "XF-1250 Transceiver", 1250000, 1250000, 1188, 709, 1, 0, 115},
    {115, "XF-2500", "XF-2500 Transceiver", 2500000, 2500000, 1188, 709, 1, 0, 154},
    {154, "XF-RT-1250", "XF-1250 Transceiver Real Time", 1250000, 1250000, 125, 125, 1, 0, 201},
    {201, "FT-10", "Free Topology FT-10", 78125, 78125, 225, 93, 1, 0, 210},
    {210, "FT-10", "Free Topology FT", 78125, 78125, 225, 93, 1, 0, 1105},
    {1105, "PL-20C-1250", "PLT-22 Transceiver (CENELEC)", 1250000, 3987, 183, 64, 0, 0, 1106},
    {1106, "PL-20N-1250", "PLT-22 Transceiver", 1250000, 3987, 183, 64, 0, 0, 1214},
    {1214, "FO-1250", "FO-1250 Transceiver", 1250000, 1250000, 625, 225, 0, 0, 1215},
    {1215, "FO-2500", "FO-2500 Transceiver", 2500000, 2500000, 1250, 450, 0, 0, 2001},
    {2001, "IP-10L", "CNIP 10 MBit Ethernet Local Area", 1250000, 10000000, 1188, 709, 0, 0, 2002},
    {2002, "IP-10W", "CNIP 10 MBit Ethernet Wide Area", 1250000, 10000000, 1188, 709, 0, 0, 3001},
    {3001, "VBACKPLANE", "Virtual Backplane", 1250000, 1250000, 1188, 709, 0, 0, 0},
};

// Chip configuration per id (port 0); -1 keeps the common value.
struct XcvrCfg {
  uint32_t id;
  uint8_t b0, b1, b2, b3, b4, b6;
  uint32_t w2, w3, w4, w5, w7, w10, w11;
  // Signed and wider than the values they hold, so that -1 can stand apart from a real 0. Id 154,
  // for example, sets w17 and e6 to 0 in place of the common 260 and 2.
  int32_t w15 = -1, w16 = -1, w17 = -1;
  int16_t e5 = -1, e6 = -1, e7 = -1, e9 = -1, e10 = -1;
  const uint8_t* p7 = nullptr;
};

constexpr uint8_t kP7_1105[7] = {0x4A, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
constexpr uint8_t kP7_1106[7] = {0x0E, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00};

// Rows may stop early; the fields left out keep their defaults and so the common values. The
// lookup is by id, so the order of rows is free.
constexpr XcvrCfg kCfgs[] = {
    {KDI_XCVR_DETECT, 0x00, 0x80, 0xB4, 0xC0, 0xF9, 0, 8, 1, 16, 3, 4, 19, 0},
    {3, 0x10, 0x00, 0xB0, 0xC0, 0xFD, 0, 8, 2004, 73, 100, 25, 224, 0},
    {4, 0x10, 0x00, 0xAC, 0xC0, 0xFD, 0, 8, 1002, 73, 100, 25, 224, 0},
    {5, 0x10, 0x00, 0xA8, 0xC0, 0xFD, 0, 8, 501, 73, 100, 25, 224, 0},
    {6, 0x10, 0x00, 0xA4, 0xC0, 0xFD, 0, 8, 252, 73, 100, 25, 224, 0},
    {7, 0x10, 0x00, 0xA0, 0xC0, 0xFD, 0, 8, 132, 87, 108, 27, 224, 0},
    {8, 0x10, 0x00, 0x9C, 0xC0, 0xFD, 0, 8, 75, 141, 120, 30, 224, 0},
    {9, 0x10, 0x00, 0x98, 0xC0, 0xFD, 0, 8, 36, 249, 120, 30, 224, 0},
    {10, 0x10, 0x00, 0x94, 0xD8, 0xFD, 0, 19, 30, 481, 180, 45, 224, 0},
    {11, 0x10, 0x00, 0x90, 0xE0, 0xFD, 0, 41, 30, 930, 240, 60, 224, 0},
    {12, 0x10, 0x00, 0x8C, 0xE0, 0xFD, 0, 83, 30, 1858, 480, 120, 224, 0},
    {13, 0x10, 0x00, 0x88, 0xE0, 0xFD, 0, 178, 30, 3714, 960, 240, 224, 0},
    {14, 0x10, 0x00, 0x84, 0xE0, 0xFD, 0, 184, 30, 3758, 960, 240, 224, 0},
    {15, 0x10, 0x00, 0x80, 0xE0, 0xFD, 0, 184, 15, 3758, 960, 240, 224, 0},
    {110, 0xA0, 0x00, 0x94, 0xD8, 0xFD, 0, 19, 30, 481, 180, 45, 31, 0},
    {114, 0x10, 0x00, 0x84, 0xE0, 0xFD, 0, 184, 30, 3758, 3840, 240, 224, 0, -1, -1, -1, -1, -1, -1, 1, 4},
    {115, 0x10, 0x00, 0x80, 0xE0, 0xFD, 0, 184, 15, 3758, 3840, 240, 224, 0, -1, -1, -1, -1, -1, -1, 1, 2},
    {154, 0x10, 0x00, 0x84, 0xC0, 0xFC, 0, 11, 30, 199, 1600, 200, 224, 0, 402, 402, 0, -1, 0, 15, 1, 5},
    {201, 0x10, 0x80, 0x94, 0xC0, 0xFD, 21, 21, 37, 532, 420, 105, 224, 0, -1, -1, -1, -1, -1, 28},
    {210, 0x10, 0x00, 0x94, 0xC0, 0xFD, 7, 23, 37, 530, 420, 105, 224, 0, -1, -1, -1, -1, -1, 28, 11, 84},
    {1105, 0xC0, 0xFF, 0x84, 0x02, 0xF9, 0, 1, 465, 49109, 160000, 20000, 19, 64, -1, -1, -1, 20, -1, -1, -1, -1,
     kP7_1105},
    {1106, 0xC0, 0xFF, 0x84, 0x02, 0xF9, 0, 1, 465, 49109, 160000, 20000, 19, 64, -1, -1, -1, 20, -1, -1, -1, -1,
     kP7_1106},
    {1214, 0xE0, 0x00, 0x84, 0xC0, 0xF9, 0, 11, 30, 199, 3200, 200, 31, 0},
    {1215, 0xE0, 0x00, 0x80, 0xC0, 0xF9, 0, 11, 15, 399, 6400, 400, 31, 0},
    {2001, 0xA0, 0x00, 0x84, 0xE0, 0xF9, 0, 188, 30, 3740, 3840, 240, 31, 0},
    {2002, 0xA0, 0x00, 0x84, 0xE0, 0xF9, 0, 188, 30, 3740, 3840, 240, 31, 0},
    {3001, 0xA0, 0x00, 0x84, 0xE0, 0xF9, 0, 188, 30, 3740, 3840, 240, 31, 0},
};
// The unknown id: the common values with these.
constexpr XcvrCfg kUnknownCfg = {0, 0x00, 0x00, 0xB4, 0xC0, 0xF9, 0, 1, 0, 3, 3, 4, 0, 0};

// Null for an id outside the table, which includes the 0 that ends the chain.
const Xcvr* find_xcvr(uint32_t id) {
  for (const Xcvr& x : kXcvrs) {
    if (x.id == id) return &x;
  }
  return nullptr;
}

const XcvrCfg* find_cfg(uint32_t id) {
  for (const XcvrCfg& c : kCfgs) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

void copy_text(char* dst, const char* src) {
  std::strncpy(dst, src, KDI_TEXT - 1);
  dst[KDI_TEXT - 1] = '\0';
}

// The indexes whose figures are fitted to the running clock: 0, 1 and 7 to 10. Index 5, say, keeps
// the nominal 60 MHz figures.
bool on_chip_or_sub(uint32_t index) { return index == 0 || index == 1 || (index >= 7 && index <= 10); }

// Blocks the calling task, so detection by probe needs task context.
void sleep_ms(uint32_t ms) { rtems_task_wake_after(rtems_interval(time_ms_to_ticks(ms))); }

void delay_1us() {
  // Takes four loops off the calibrated count, so 60 becomes 56. Up to 5 it uses a single loop,
  // which also keeps the unsigned subtraction from wrapping.
  uint32_t n = qn7k_delay_loops_per_us;
  qn7k_clk_delay_raw(n > 5 ? n - 4 : 1);
}

// Probing the transceiver module through the comm-port pins.
uint32_t probe(KdiDevice* d, uint32_t* type, uint32_t* port) {
  // The chip's present configuration is replaced by the detection one before the pins are used,
  // and it is not put back here.
  KdiConfig cfg{};
  KdiSysSelectConfig(KdiIndexOf(d), KDI_XCVR_DETECT, 0, &cfg);
  uint32_t r = KdiDrvSetConfig(d, &cfg, nullptr);
  if (r == KDI_ERROR_NO_CHIP) return 1;
  if (r != KDI_OK) return KDI_ERROR_OUT_OF_RANGE;
  // Starts from the present output value so that the changes below touch only bits 0x40, 0x04 and
  // 0x08.
  uint32_t out = 0;
  KdiDrvGetCommPortOut(d, &out);
  out |= 0x40;
  KdiDrvSetCommPortOut(d, out);
  sleep_ms(100);
  // Drives bit 0x04 low, high and low again, with about a microsecond at each level, before the
  // first code is read.
  out &= ~0x04u;
  KdiDrvSetCommPortOut(d, out);
  delay_1us();
  out |= 0x04;
  KdiDrvSetCommPortOut(d, out);
  delay_1us();
  out &= ~0x04u;
  KdiDrvSetCommPortOut(d, out);
  delay_1us();
  // Puts k (0 to 3) on output bits 2 and 3 and returns the input pins. It works from out without
  // changing it, so bit 0x40 stays set in each step: k = 3 turns 0x40 into 0x4C.
  auto step = [&](uint32_t k) {
    KdiDrvSetCommPortOut(d, (out & ~0x0Cu) | k << 2);
    uint32_t in = 0;
    KdiDrvGetCommPortIn(d, &in);
    return in;
  };
  uint32_t m = 0;
  uint32_t last_in = 0;
  // Collects two input bits per step, step 0 lowest. Answers 0, 1, 2, 3 give 0 + 4 + 32 + 192 =
  // 0xE4. The whole input of step 3 is kept, since its bit 0x10 later separates type 3 from type
  // 5.
  for (uint32_t k = 0; k < 4; ++k) {
    last_in = step(k);
    m |= (last_in & 3) << (2 * k);
  }
  // The mask keeps the upper bit of each pair; 0x88 means it was set in steps 1 and 3 and clear in
  // steps 0 and 2.
  if ((m & 0xAA) == 0x88) {
    // A fibre module answers steps 1 and 0 alike; a module that never does
    // is none (the RS-485 code 0xCC also has this pattern).
    for (int i = 0; i < 10; ++i) {
      uint32_t a = step(1);
      uint32_t b = step(0);
      // One match in ten tries is enough. Without any, control falls through to the switch, where
      // 0xCC is taken as RS-485 and other codes with this pattern are refused.
      if ((a & 1) == (b & 1)) {
        if (a & 0x10) return 8;
        *type = 7;
        *port = 0;
        return KDI_OK;
      }
    }
  }
  // The code must match exactly; a pattern such as 0x00 or 0xFF gives 8 and leaves type and port
  // as they were.
  switch (m) {
    case 0xA0:
      *type = 10;
      *port = 0;
      return KDI_OK;
    case 0xCC:
      *type = 1;
      *port = 1;
      return KDI_OK;
    case 0xE4:
      *type = (last_in & 0x10) ? 3 : 5;
      *port = 1;
      return KDI_OK;
    case 0xF0:
      *type = 4;
      *port = 1;
      return KDI_OK;
    default:
      return 8;
  }
}

}  // namespace

// DetectXcvr calls this each time; the flag keeps later calls from wiping what has been detected.
void kdi_init_detect_xcvr() {
  if (g_detect_ready) return;
  std::memset(XcvrType, 0, sizeof XcvrType);
  std::memset(XcvrPort, 0, sizeof XcvrPort);
  g_detect_ready = true;
}

// The numbers are the same type codes that DetectXcvr delivers, so KdiSelect can use either for
// info->type. Ids outside the ranges, such as 110 and KDI_XCVR_DETECT, give 0.
uint32_t KdiXcvrFamily(uint32_t id) {
  if (id >= 3 && id <= 16) return 1;
  if (id >= 114 && id <= 154) return 3;
  if (id == 201) return 4;
  if (id == 210) return 5;
  if (id == 1105 || id == 1106) return 10;
  if (id == 1214 || id == 1215) return 7;
  if (id == 2001 || id == 2002) return 8;
  if (id == 3001) return 9;
  return 0;
}

// Gives the lowest id of the family, so KdiXcvrFamily of the result leads back to the same type.
uint32_t KdiXcvrDefaultId(uint32_t type) {
  switch (type) {
    case 1: return 3;
    case 3: return 114;
    case 4: return 201;
    case 5: return 210;
    case 7: return 1214;
    case 8: return 2001;
    case 9: return 3001;
    case 10: return 1105;
    default: return 0;
  }
}

// Lays down the common values first and then the row of the id over them; this order matters,
// since a -1 in the row means that the common value stays. An unknown id is no error: it gets
// kUnknownCfg and KDI_OK.
uint32_t KdiSelectConfig(uint32_t id, uint32_t port, KdiConfig* c) {
  if (c == nullptr) return KDI_ERROR_POINTER_NULL;
  // Saved across the clearing of the record, as the caller's enables must survive.
  const uint8_t enables[4] = {c->enables[0], c->enables[1], c->enables[2], c->enables[3]};
  *c = KdiConfig{};
  std::memcpy(c->enables, enables, sizeof enables);  // not written by the selection
  c->W(1) = 0xAAAA;
  c->W(6) = 3;
  c->W(12) = 120;
  c->W(13) = 896;
  c->W(14) = 92;
  c->W(15) = 284;
  c->W(16) = 260;
  c->W(17) = 260;
  c->e[0] = 1;
  c->e[1] = 36;
  c->e[3] = 17;
  c->e[4] = 6;
  c->e[5] = 212;
  c->e[6] = 2;
  c->e[7] = 12;
  c->e[11] = 17;
  const XcvrCfg* x = find_cfg(id);
  const XcvrCfg& v = x != nullptr ? *x : kUnknownCfg;
  // A port above 2 is taken as 0, so that the shifted port cannot spill into other bits of b[0].
  // Id 3 on port 1 gives 0x10 | 2 = 0x12.
  const uint32_t p = port < 3 ? port : 0;
  c->b[0] = uint8_t(v.b0 | p << 1);
  c->b[1] = v.b1;
  c->b[2] = v.b2;
  c->b[3] = v.b3;
  c->b[4] = v.b4;
  c->b[5] = 0;
  c->b[6] = v.b6;
  c->W(2) = v.w2;
  c->W(3) = v.w3;
  c->W(4) = v.w4;
  c->W(5) = v.w5;
  c->W(7) = v.w7;
  c->W(10) = v.w10;
  c->W(11) = v.w11;
  // Tested against 0 and not for being nonzero, because 0 is a real override.
  if (v.w15 >= 0) c->W(15) = uint32_t(v.w15);
  if (v.w16 >= 0) c->W(16) = uint32_t(v.w16);
  if (v.w17 >= 0) c->W(17) = uint32_t(v.w17);
  if (v.e5 >= 0) c->e[5] = uint8_t(v.e5);
  if (v.e6 >= 0) c->e[6] = uint8_t(v.e6);
  if (v.e7 >= 0) c->e[7] = uint8_t(v.e7);
  if (v.e9 >= 0) c->e[9] = uint8_t(v.e9);
  if (v.e10 >= 0) c->e[10] = uint8_t(v.e10);
  if (v.p7 != nullptr) std::memcpy(c->p7, v.p7, sizeof c->p7);
  return KDI_OK;
}

// Fills in nominal figures for a 60 MHz chip. With an unknown id the record is still fit for
// display, and next_id points back to the start of the list, though the result is an error.
uint32_t KdiSelectSetupInfo(uint32_t id, KdiXcvrInfo* info) {
  if (info == nullptr) return KDI_ERROR_POINTER_NULL;
  *info = KdiXcvrInfo{};
  copy_text(info->chip_text, "QN7K @ 60MHz");
  copy_text(info->chip_model, "QN7100");
  info->one = 1;
  info->clock_hz = 60000000;
  info->clock_hz2 = 60000000;
  info->ff[0] = 255;
  info->ff[1] = 255;
  info->mem_size = 896;
  info->mem_size2 = 896;
  info->usable_rate = 20000000;
  const Xcvr* x = find_xcvr(id);
  if (x == nullptr) {
    copy_text(info->short_name, "<not selected>");
    copy_text(info->description, "Please Select a Transceiver");
    info->bit_rate = 610;
    info->next_id = KDI_XCVR_DETECT;
    return KDI_ERROR_OUT_OF_RANGE;
  }
  copy_text(info->short_name, x->short_name);
  copy_text(info->description, x->description);
  // The detection row has no port of its own; without this test its -1 would be used as an index.
  if (x->port != kNoPort) info->ports[x->port] = 1;
  info->rate_search = x->search;
  info->bit_rate = x->rate;
  info->second_rate = x->rate2;
  info->figure1 = x->figure1;
  info->figure2 = x->figure2;
  info->next_id = x->next;
  info->type = KdiXcvrFamily(id);
  return KDI_OK;
}

uint32_t KdiSysSelectConfig(uint32_t index, uint32_t id, uint32_t port, KdiConfig* cfg) {
  uint32_t r = KdiSelectConfig(id, port, cfg);
  // Adapts only after success, so a null cfg never reaches KdiSysAdaptConfig.
  if (r == KDI_OK && on_chip_or_sub(index)) KdiSysAdaptConfig(cfg);
  return r;
}

uint32_t KdiSysSelectSetupInfo(uint32_t index, uint32_t id, KdiXcvrInfo* info) {
  uint32_t r = KdiSelectSetupInfo(id, info);
  // An unknown id does not stop here: its record gets the real clock figures too, and r still
  // carries the error to the caller.
  if (info == nullptr || !on_chip_or_sub(index)) return r;
  uint32_t clk = 0;
  uint32_t max_rate = 0;
  KdiSysGetSetupInfo(info->chip_text, &clk, &max_rate);
  info->clock_hz = clk;
  info->clock_hz2 = clk;
  info->usable_rate = KdiSysUsableRate();
  // Skip what this clock cannot carry.
  uint32_t next = info->next_id;
  // The limit is an eighth of the usable rate. At 20,000,000 it is 2,500,000, and no row is
  // skipped. At 10,000,000 it is 1,250,000, so after id 14 the 2,500,000 of id 15 is passed over
  // and 110 comes next. The walk ends at the latest with the chain's closing 0, which is in no
  // row.
  for (;;) {
    const Xcvr* x = find_xcvr(next);
    if (x == nullptr || x->id == KDI_XCVR_DETECT || x->rate <= info->usable_rate / 8) break;
    next = x->next;
  }
  info->next_id = next;
  return r;
}

void KdiSelectRefData(uint8_t* table) {
  if (table == nullptr) return;
  // Byte 0 is left as the caller had it; the clearing starts at byte 1.
  std::memset(table + 1, 0, KDI_TABLE_SIZE - 1);
  for (uint32_t j : {4u, 5u, 6u, 7u, 14u, 21u}) table[j] = 0x80;
}

uint32_t DetectXcvr(uint32_t index, uint32_t* type, uint32_t* port) {
  kdi_init_detect_xcvr();
  // Has to come before the caches are touched, as index is used directly as a subscript.
  if (index >= KDI_DEVICE_COUNT) return KDI_ERROR_INVALID_HANDLE;
  if (XcvrType[index] != 0) {
    *type = XcvrType[index];
    *port = XcvrPort[index];
    return KDI_OK;
  }
  uint32_t t = 0;
  uint32_t p = 0;
  uint32_t r = KDI_OK;
  // These two devices have a fixed type and need no hardware access.
  if (index == KDI_INDEX_CNIP) {
    t = 8;
  } else if (index == KDI_INDEX_NULL) {
    t = 9;
  } else if (index >= KDI_INDEX_SUB_CHIP) {
    r = KdiCall.mni_detect_xcvr(&KdiDevices[index], &t, &p);
  } else {
    // The tag is asked first; only when it names no type is the module probed, which reconfigures
    // the chip and takes at least 100 ms.
    KdiIOGetQns(index, &t, &p);
    if (t == 0) r = probe(&KdiDevices[index], &t, &p);
  }
  // A failure is not cached and leaves the caller's type and port untouched, so the next call
  // tries again.
  if (r != KDI_OK) return r;
  XcvrType[index] = t;
  XcvrPort[index] = p;
  *type = t;
  *port = p;
  return KDI_OK;
}
