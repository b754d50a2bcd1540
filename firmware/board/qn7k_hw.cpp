// QN7K chip support: clocks, reset, GPIO, interrupt controller, memory
// controller, interval timer, UARTs and watchdog over the chip's registers.
#include "firmware/board/qn7k_hw.h"

#include <cstring>

#include "platform/executive/executive.h"
#include "platform/hw/bus.h"

namespace {

constexpr int32_t kEINVAL = -22;
constexpr int32_t kEBADF = -9;

// IRQ masked for the life of the object (read-modify-write of shared
// registers).
struct IrqMask {
  // Holds the level found on entry, not simply "enabled", so masks nest: an inner object puts back
  // the masked state and leaves unmasking to the outer one.
  rtems_interrupt_level level;
  IrqMask() : level(rtems_interrupt_disable()) {}
  ~IrqMask() { rtems_interrupt_enable(level); }
  IrqMask(const IrqMask&) = delete;
  IrqMask& operator=(const IrqMask&) = delete;
};

void sysc_write(uint32_t reg, uint32_t value) {
  // The key is stored ahead of each register write, so callers never unlock by themselves.
  hw::wr32(QN7K_SYSC_UNLOCK, QN7K_SYSC_UNLOCK_KEY);
  hw::wr32(reg, value);
}

// Clocks 1, 0, 2 and the delay calibration from the registers.
void clk_recompute() {
  uint32_t ref = qn7k_clks[QN7K_CLK_REF];
  uint32_t pll = ref;
  if (hw::rd32(QN7K_SYSC_CLKSRC) & 1) {
    uint32_t cfg = hw::rd32(QN7K_SYSC_PLLCFG);
    uint32_t div = hw::rd32(QN7K_SYSC_PLLDIV);
    // The fields hold the factors minus one. With a 12 MHz reference, a multiplier field of 19 and
    // divider fields of 1 and 1, this gives 12 * 20 / 2 / 2 = 60 MHz. The mask drops the range
    // bits that qn7k_clk_set puts above the multiplier.
    uint64_t hz = uint64_t(ref) * ((cfg & 0x7F) + 1);
    hz /= (div & 0x1F) + 1;
    hz /= ((div >> 8) & 7) + 1;
    pll = uint32_t(hz);
  }
  qn7k_clks[QN7K_CLK_PLL] = pll;
  qn7k_clks[QN7K_CLK_SYS] = pll >> (hw::rd32(QN7K_SYSC_CLKDIV) & 1);
  qn7k_clks[QN7K_CLK_UART1] = qn7k_clks[QN7K_CLK_SYS] / 2;
  uint32_t loops = qn7k_clks[QN7K_CLK_SYS] / 5000000;
  // 60 MHz gives 12 loops. A system clock under 5 MHz would give 0, which would cancel every delay
  // product, so 1 is the floor.
  qn7k_delay_loops_per_us = loops != 0 ? loops : 1;
}

// Cycles of a clock of f kHz that last at least t ns.
uint64_t ns_to_cycles(uint32_t f_khz, uint32_t t_ns) { return (uint64_t(f_khz) * t_ns + 999999) / 1000000; }

// A cycle count as a register value with pair p of the table; -1 when out
// of range.
int64_t cycles_to_ws(uint64_t cycles, unsigned p) {
  // Signed, so that 0 cycles minus the pair's offset clamps to 0 instead of wrapping. With pair 1
  // (subtract 1, maximum 16), 2 cycles become 1, and 18 become 17, which is refused.
  int64_t v = int64_t(cycles) - qn7k_ns_to_ws_tab[p].subtract;
  if (v < 0) v = 0;
  if (v > qn7k_ns_to_ws_tab[p].maximum) return -1;
  return v;
}

// A timing given in clock cycles, programmed minus one.
int64_t clk_minus_one(uint8_t clk) {
  // 0 and 1 clock both program 0; 17 programs 16, the largest value accepted, and 18 gives -1.
  int64_t v = clk == 0 ? 0 : int64_t(clk) - 1;
  return v > 16 ? -1 : v;
}

}  // namespace

// ---- clocks ------------------------------------------------------------------

uint32_t qn7k_clks[4];

// Changes no hardware: it records the reference and derives the other clocks from the registers as
// they stand. It has to run before the timing, baud and delay functions, which work from these
// clocks. A refused reference leaves them as they were.
int32_t qn7k_clk_init(uint32_t ref_hz) {
  if (ref_hz < 2000000 || ref_hz > 16000000) return kEINVAL;
  qn7k_clks[QN7K_CLK_REF] = ref_hz;
  clk_recompute();
  return 0;
}

uint32_t qn7k_clk_get(unsigned index) { return index < 4 ? qn7k_clks[index] : 0; }

// The result is the PLL clock, not the system clock: a half-speed request for 30 MHz programs 60
// MHz, halves it for the system and returns 60 MHz. 0 means that the frequency cannot be made.
// Without a PLL the programming is skipped and the present clock is returned.
uint32_t qn7k_clk_set(uint32_t hz, uint32_t flags) {
  uint32_t caps = hw::rd32(QN7K_SYSC_CAPS);
  bool half = (flags & QN7K_CLK_SET_HALF) != 0;
  if (half && (caps & (QN7K_SYSC_CAPS_MCLK | QN7K_SYSC_CAPS_PLL))) {
    hw::wr32(QN7K_MPMC_CONFIG, hw::rd32(QN7K_MPMC_CONFIG) | 0x100);
  }
  if (caps & QN7K_SYSC_CAPS_PLL) {
    if (half) {
      sysc_write(QN7K_SYSC_CLKDIV, 1);
      hz *= 2;
    }
    // The exponent lifts the request into the multiplier's working range: 60 MHz takes e = 1,
    // giving 120 MHz and range 1, and 7.5 MHz takes e = 3, giving 60 MHz and range 0.
    unsigned e = hz < 15000000 ? 3 : hz < 30000000 ? 2 : 1;
    uint64_t vco = uint64_t(hz) << e;
    int range = vco < 60000000 ? -1
                : vco < 110000000 ? 0
                : vco < 160000000 ? 1
                : vco < 210000000 ? 2
                : vco < 270000000 ? 3
                                  : -1;
    // The reference test also guards the division below, since the reference is 0 until
    // qn7k_clk_init has run.
    if (hz < 7500000 || hz > 100000000 || range < 0 || qn7k_clks[QN7K_CLK_REF] == 0) {
      // The divider bit may have changed above: keep the clocks true to
      // the registers even though the frequency cannot be made.
      clk_recompute();
      return 0;
    }
    // The factor 2 is undone by the fixed 1 in the low field of PLLDIV, which divides by two. A 12
    // MHz reference and 120 MHz give m = 20. The division truncates, so a request that is no exact
    // multiple comes out slightly low, and the return value shows the real clock.
    uint32_t m = uint32_t(2 * vco / qn7k_clks[QN7K_CLK_REF]);
    sysc_write(QN7K_SYSC_PLLCFG, ((m - 1) & 0x7F) | (uint32_t(range) << 8));
    sysc_write(QN7K_SYSC_PLLDIV, (((1u << e) - 1) << 8) | 1);
    // The PLL is reset, released and given 1000 us before the clock source moves to it. Both
    // delays still count with the previous calibration, because the clocks are only recomputed at
    // the end.
    sysc_write(QN7K_SYSC_PLLRST, 1);
    qn7k_clk_delay_us(30);
    sysc_write(QN7K_SYSC_PLLRST, 0);
    qn7k_clk_delay_us(1000);
    sysc_write(QN7K_SYSC_CLKSRC, 1);
    hw::wr32(QN7K_MPMC_DYNCTRL, 0);
    if (half) sysc_write(QN7K_SYSC_RESET, 3);
  }
  clk_recompute();
  return qn7k_clks[QN7K_CLK_PLL];
}

void qn7k_clk_delay_us(uint32_t us) {
  // 30 us at 12 loops per us is 360 turns, less 4, so 356. The product is 64 bits wide because a
  // long delay can exceed 32 bits; it is then capped. Even 0 us makes one turn.
  uint64_t n = uint64_t(qn7k_delay_loops_per_us) * us;
  n = n > 4 ? n - 4 : 1;
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  qn7k_clk_delay_raw(uint32_t(n));
}

// ---- reset and exceptions ----------------------------------------------------

qn7k_reset_hook qn7k_reset_slots[4];
uint32_t _abort_usrregs[17];

void qn7k_reset(uint32_t code) {
  // The hooks run from the last slot to the first, so what was registered last is shut down first.
  // A hook must return, or the reset below is not reached.
  for (int i = 3; i >= 0; --i) {
    if (qn7k_reset_slots[i] != nullptr) qn7k_reset_slots[i]();
  }
  sysc_write(QN7K_SYSC_RESET, code);
  // Repeats the store so that the function cannot return while the reset takes effect.
  for (;;) sysc_write(QN7K_SYSC_RESET, 7);
}

int32_t qn7k_atreset(qn7k_reset_hook hook) {
  // Takes the first free slot of four and gives -1 when they are full. Nothing removes a hook, and
  // one registered twice runs twice.
  for (auto& slot : qn7k_reset_slots) {
    if (slot == nullptr) {
      slot = hook;
      return 0;
    }
  }
  return -1;
}

// The simulated processor has no register file to save: the abort leaves
// the interrupted IRQ mask as the saved status word and zeros elsewhere.
void _abort_handler() {
  std::memset(_abort_usrregs, 0, sizeof _abort_usrregs);
  // Not paired with an enable, because this path ends in qn7k_reset and never comes back.
  rtems_interrupt_level level = rtems_interrupt_disable();
  _abort_usrregs[16] = 0x1F | (level != 0 ? 0x80 : 0);  // system mode, I bit
  _abort_handler_done();
}
// The three exceptions share one path, so the saved words do not tell which of them occurred.
void _dabort_handler() { _abort_handler(); }
void _iabort_handler() { _abort_handler(); }
void _undef_handler() { _abort_handler(); }
void _abort_handler_done() { qn7k_reset(7); }
void do_abort_handler_done() { _abort_handler_done(); }

// ---- GPIO --------------------------------------------------------------------

const uint8_t qn7k_gpio_vec2pintab[32] = {
    11, 13, 14, 19, 20, 22, 24, 27, 28, 29, 30, 31,
    43, 61, 62, 71, 72, 73, 0xFF, 0xFF, 64, 65, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// The inverse of the table above, with 0xFF for no vector: pin 64 holds 20 and vector 20 holds 64.
// A change to one table needs the matching change in the other.
const uint8_t qn7k_gpio_pin2vectab[74] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,
    0xFF, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 3, 4, 0xFF, 5, 0xFF,
    6, 0xFF, 0xFF, 7, 8, 9, 10, 11, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 12, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 13, 14, 0xFF, 20, 21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 15,
    16, 17,
};

// Returns the state from before the call, in the same coding as flags, so that a caller can pass
// it back later to restore the pin; UART 1 does this on close. Flags of 0 only query.
int qn7k_gpio_cfg(unsigned pin, int flags) {
  if (pin >= QN7K_GPIO_PINS) return -1;
  uint32_t base = qn7k_gpio_bank_base(pin);
  // A bank has 16 pins, so pin 43 is bit 11 of its bank.
  uint32_t bit = 1u << (pin & 15);
  IrqMask masked;
  int state;
  if (hw::rd32(base + QN7K_GPIO_PERIPH) & bit) {
    state = (hw::rd32(base + QN7K_GPIO_FUNC2) & bit) ? QN7K_GPIO_ST_PERIPH2 : QN7K_GPIO_ST_PERIPH1;
  } else if (!(hw::rd32(base + QN7K_GPIO_DIR) & bit)) {
    state = QN7K_GPIO_ST_INPUT;
  } else {
    state = (hw::rd32(base + QN7K_GPIO_DATA) & bit) ? QN7K_GPIO_ST_OUT_HIGH : QN7K_GPIO_ST_OUT_LOW;
  }
  if (flags == 0 || flags == state) return state;
  if (flags & QN7K_GPIO_F_PERIPH) {
    uint32_t f2 = hw::rd32(base + QN7K_GPIO_FUNC2);
    // The function is chosen before the pin is handed to the peripheral, so a pin coming from GPIO
    // use does not start out on the other function.
    hw::wr32(base + QN7K_GPIO_FUNC2, (flags & QN7K_GPIO_F_FUNC2) ? (f2 | bit) : (f2 & ~bit));
    hw::wr32(base + QN7K_GPIO_PERIPH, hw::rd32(base + QN7K_GPIO_PERIPH) | bit);
  } else {
    hw::wr32(base + QN7K_GPIO_PERIPH, hw::rd32(base + QN7K_GPIO_PERIPH) & ~bit);
    if (flags & QN7K_GPIO_F_INPUT) hw::wr32(base + QN7K_GPIO_MKIN, bit);
    if (flags & QN7K_GPIO_F_OUTPUT) hw::wr32(base + QN7K_GPIO_MKOUT, bit);
    if (flags & QN7K_GPIO_F_LOW) hw::wr32(base + QN7K_GPIO_CLR, bit);
    if (flags & QN7K_GPIO_F_HIGH) hw::wr32(base + QN7K_GPIO_SET, bit);
  }
  return state;
}

// The save array needs room for one entry more than the list has pins, for the end marker. A bad
// pin makes the result -1 but does not stop the rest of the list.
int qn7k_gpio_cfgmany(const qn7k_gpio_cfgent* list, qn7k_gpio_cfgent* save) {
  if (list == nullptr) return -1;
  int result = 0;
  for (; list->pin != QN7K_GPIO_LIST_END; ++list) {
    // The casts undo the signed storage of the entries: a saved state above 127 comes back as
    // itself and is not sign-extended.
    int prev = qn7k_gpio_cfg(uint8_t(list->pin), uint8_t(list->flags));
    if (prev < 0) result = -1;
    if (save != nullptr) {
      *save++ = qn7k_gpio_cfgent{list->pin, int8_t(prev < 0 ? -1 : prev), 0};
    }
  }
  if (save != nullptr) *save = qn7k_gpio_cfgent{QN7K_GPIO_LIST_END, 0, 0};
  return result;
}

int qn7k_gpio_pin2vec(unsigned pin) {
  if (pin >= QN7K_GPIO_PINS || qn7k_gpio_pin2vectab[pin] == 0xFF) return -1;
  return qn7k_gpio_pin2vectab[pin];
}

int qn7k_gpio_vec2pin(unsigned vector) {
  if (vector >= 32 || qn7k_gpio_vec2pintab[vector] == 0xFF) return -1;
  return qn7k_gpio_vec2pintab[vector];
}

// ---- interrupt controller ------------------------------------------------------

int qn7k_intc_cfg(unsigned vector, uint8_t mask, uint8_t value) {
  if (vector >= 32) return kEINVAL;
  // Each word holds the control bytes of four vectors: vector 29 is in the word at offset 28,
  // shifted by 8.
  uint32_t addr = ICTRL + (vector & ~3u);
  unsigned shift = 8 * (vector & 3);
  IrqMask masked;
  uint32_t word = hw::rd32(addr);
  uint8_t old = uint8_t(word >> shift);
  // Bits under the mask are replaced by those of value, while value bits outside the mask would
  // toggle. An old byte 0x59 with mask 0x58 and value 0 becomes 0x01. Mask 0xFF stores value as it
  // is.
  uint8_t now = uint8_t((old & ~mask) ^ value);
  word = (word & ~(0xFFu << shift)) | (uint32_t(now) << shift);
  hw::wr32(addr, word);
  return old;
}

// ---- memory controller ---------------------------------------------------------

const qn7k_ns_to_ws qn7k_ns_to_ws_tab[7] = {{0, 16}, {1, 16}, {0, 32}, {1, 32}, {2, 32}, {0, 1024}, {0, 2048}};

// Indexed by bits 7-11 of the bank configuration. All-zero rows are unused, and none after row 17
// is filled, which is why qn7k_dmc_autoconfig stops there.
const qn7k_dmc_mapping qn7k_dmc_mappings[32] = {
    {11, 9, 0, 1},  {11, 8, 1, 1},  {0, 0, 0, 0},   {0, 0, 0, 0},   {12, 9, 0, 2},  {12, 8, 1, 2},  {11, 8, 2, 2},
    {0, 0, 0, 0},   {12, 10, 0, 2}, {12, 9, 1, 2},  {12, 8, 2, 2},  {0, 0, 0, 0},   {13, 10, 0, 2}, {13, 9, 1, 2},
    {13, 8, 2, 2},  {0, 0, 0, 0},   {13, 11, 0, 2}, {13, 10, 1, 2}, {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},
    {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},
    {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},   {0, 0, 0, 0},
};

uint32_t qn7k_dmc_cfg_size(uint32_t cfg) {
  const qn7k_dmc_mapping& r = qn7k_dmc_mappings[(cfg >> 7) & 31];
  // The last term is the bus width in address bits. 12 row, 9 column and 2 bank bits on a 32-bit
  // bus make 25 bits, or 32 MB. A sum of 32 or more gives 0, as the shift would be undefined.
  unsigned bits = r.rows + r.cols + r.banks + ((cfg & QN7K_DYNCFG_32BIT) ? 2 : 1);
  return bits >= 32 ? 0 : (1u << bits);
}

int32_t qn7k_mpmc_cfg_set(const qn7k_mpmc_cfg* cfg) {
  if (cfg == nullptr) return kEINVAL;
  uint32_t f = qn7k_clks[QN7K_CLK_PLL] / 1000;
  hw::wr32(QN7K_MPMC_DYNCTRL, 6);
  hw::wr32(QN7K_MPMC_DYNRDCFG, cfg->rdcfg);
  struct Step {
    uint32_t reg;
    int64_t value;
  };
  // The nanosecond timings round up to whole cycles of the PLL clock: at 60 MHz, 20 ns is 1.2
  // cycles, taken as 2 and stored as 1.
  const Step steps[] = {
      {QN7K_MPMC_TRP, cycles_to_ws(ns_to_cycles(f, cfg->trp_ns), 1)},
      {QN7K_MPMC_TRAS, cycles_to_ws(ns_to_cycles(f, cfg->tras_ns), 1)},
      {QN7K_MPMC_TSREX, cycles_to_ws(ns_to_cycles(f, cfg->tsrex_ns), 1)},
      {QN7K_MPMC_TAPR, cycles_to_ws(ns_to_cycles(f, cfg->tapr_ns), 1)},
      {QN7K_MPMC_TWR, clk_minus_one(cfg->twr_clk)},
      {QN7K_MPMC_TDAL, clk_minus_one(cfg->tdal_clk)},
      {QN7K_MPMC_TRC, cycles_to_ws(ns_to_cycles(f, cfg->trc_ns), 3)},
      {QN7K_MPMC_TRFC, cycles_to_ws(ns_to_cycles(f, cfg->trfc_ns), 3)},
      {QN7K_MPMC_TXSR, cycles_to_ws(ns_to_cycles(f, cfg->txsr_ns), 3)},
      {QN7K_MPMC_TRRD, cycles_to_ws(ns_to_cycles(f, cfg->trrd_ns), 1)},
      {QN7K_MPMC_TMRD, clk_minus_one(cfg->tmrd_clk)},
  };
  for (const Step& s : steps) {
    // The registers are checked and written one by one, so a timing out of range returns with the
    // earlier ones already programmed and the controller not yet in normal mode.
    if (s.value < 0) return kEINVAL;
    hw::wr32(s.reg, uint32_t(s.value));
  }
  int64_t stext = cycles_to_ws(ns_to_cycles(f, cfg->stextw_ns), 5);
  if (stext < 0) return kEINVAL;
  // This register counts in units of 16 cycles and rounds up, so the wait is never shorter than
  // asked: 100 cycles become 7 units.
  hw::wr32(QN7K_MPMC_STEXTW, uint32_t((stext + 15) / 16));

  qn7k_clk_delay_us(200);
  hw::wr32(QN7K_MPMC_DYNCTRL, QN7K_MPMC_DYNCTRL_NOP);
  qn7k_clk_delay_us(200);
  hw::wr32(QN7K_MPMC_DYNCTRL, QN7K_MPMC_DYNCTRL_PALL);
  // The shortest refresh interval, held for 200 us, lets many refresh cycles pass before normal
  // use; the real interval is set below.
  hw::wr32(QN7K_MPMC_DYNREF, 1);
  qn7k_clk_delay_us(200);

  uint32_t f0 = qn7k_clks[QN7K_CLK_SYS] / 1000;
  uint64_t c = (uint64_t(f0) * cfg->refresh_us * 1000 + 999999) / 1000000;
  int64_t refresh = cycles_to_ws(c, 6);
  if (refresh < 0) return kEINVAL;
  // Rounded down, unlike the timings above, so that refresh never comes late: 15 us at a 60 MHz
  // system clock is 900 cycles, stored as 56 units or 896 cycles.
  hw::wr32(QN7K_MPMC_DYNREF, uint32_t(refresh / 16));
  hw::wr32(QN7K_MPMC_DYNCTRL, QN7K_MPMC_DYNCTRL_NORMAL);
  return 0;
}

int32_t qn7k_dmc_bank_init(unsigned cs, uint32_t cfg, uint32_t rascas) {
  if (cs > 3) return kEINVAL;
  // The configuration is cleared first and the buffers are enabled only by the last store, so they
  // stay off while the mode is loaded.
  hw::wr32(qn7k_mpmc_dyncfg(cs), 0);
  hw::wr32(qn7k_mpmc_dynrascas(cs), rascas);
  uint32_t cas = rascas == 0x101 ? 0x202 : rascas;
  // Moves the CAS latency from bits 8-9 to bits 4-5 of the SDRAM mode word and adds the burst
  // length, 4 on a 32-bit bus and 8 otherwise. 0x202 on 32 bits gives 0x22. The dummy read after
  // the MODE command carries this word to the chip on its address lines.
  uint32_t mode = ((cas >> 4) & 0x30) | ((cfg & QN7K_DYNCFG_32BIT) ? 2 : 3);
  hw::wr32(QN7K_MPMC_DYNCTRL, QN7K_MPMC_DYNCTRL_MODE);
  (void)hw::rd32(qn7k_dmc_base(cs) + (mode << 11));
  hw::wr32(QN7K_MPMC_DYNCTRL, QN7K_MPMC_DYNCTRL_NORMAL);
  hw::wr32(qn7k_mpmc_dyncfg(cs), cfg | QN7K_DYNCFG_BUFEN);
  return 0;
}

namespace {
// Writes every visited word's address into it, then checks them all.
bool dmc_walk_test(uint32_t base, uint32_t size) {
  // Writing everything before checking is what exposes a mapping that is too large: its addresses
  // wrap, a later store overwrites an earlier word, and the second pass finds the wrong address
  // there. The offsets run 0, 4, 12, 28 and so on, with the gap growing to 256 KB. Earlier
  // contents are lost.
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t off = 0;
    uint32_t step = 1;
    while (off < size) {
      uint32_t addr = base + off;
      if (pass == 0) {
        hw::wr32(addr, addr);
      } else if (hw::rd32(addr) != addr) {
        return false;
      }
      off += step * 4;
      if (step < 0x10000) step *= 2;
    }
  }
  return true;
}
}  // namespace

uint32_t qn7k_dmc_autoconfig(unsigned cs, uint32_t rascas) {
  if (cs > 3) return 0;
  uint32_t base = qn7k_dmc_base(cs);
  // Starts with a 32-bit bus and mapping 0 to find the width: if the pattern does not read back
  // after the reads at other offsets, the bus is taken as 16 bits wide.
  qn7k_dmc_bank_init(cs, QN7K_DYNCFG_32BIT, rascas);
  hw::wr32(base, 0x11223344);
  for (uint32_t off = 0x400; off <= 0x1C00; off += 0x400) (void)hw::rd32(base + off);
  uint32_t bus = hw::rd32(base) == 0x11223344 ? QN7K_DYNCFG_32BIT : 0;

  uint32_t best = 0;
  uint32_t best_size = 0;
  bool found = false;
  for (uint32_t j = 0; j <= 17; ++j) {
    const qn7k_dmc_mapping& r = qn7k_dmc_mappings[j];
    if (r.cols == 0 || r.width == 0) continue;
    uint32_t cfg = (j << 7) | bus;
    qn7k_dmc_bank_init(cs, cfg, rascas);
    uint32_t size = qn7k_dmc_cfg_size(cfg);
    if (!dmc_walk_test(base, size)) continue;
    // Only a larger size replaces the best, so between equal sizes the lower mapping index wins.
    if (!found || size > best_size) {
      found = true;
      best = cfg;
      best_size = size;
    }
  }
  // The loop leaves the bank in the last mapping it tried, so the chosen one is programmed again.
  // If none passed, this is configuration 0.
  qn7k_dmc_bank_init(cs, best, rascas);
  return best;
}

int32_t qn7k_mpmc_drain() {
  while (hw::rd32(QN7K_MPMC_STATUS) & 0x2) {
  }
  return 0;
}

int32_t qn7k_smc_bank_getcfg(unsigned bank) {
  if (bank > 3) return kEINVAL;
  return int32_t(hw::rd32(qn7k_mpmc_stcfg(bank)));
}

int32_t qn7k_smc_bank_setcfg(unsigned bank, uint32_t word) {
  // Bit 31 is refused, which keeps a configuration read back by the getter from looking like a
  // negative error code.
  if (bank > 3 || (word & 0x80000000u)) return kEINVAL;
  // Goes through the internal-RAM routine, which waits for the controller to be idle before it
  // stores.
  qn7k_mpmc_w32(qn7k_mpmc_stcfg(bank), word);
  return 0;
}

namespace {
// The static waits in register order: write-enable, output-enable, read,
// page, write, turn-around; with their pair and the cycles getns adds back.
struct StWait {
  unsigned pair;
  uint32_t add;
};
// The second number must equal the subtract value of the chosen pair, or qn7k_smc_bank_getns would
// not undo what qn7k_smc_bank_setns stores.
constexpr StWait kStWaits[6] = {{1, 1}, {0, 0}, {3, 1}, {2, 0}, {4, 2}, {1, 1}};

uint16_t* st_field(qn7k_smc_ns* r, unsigned i) {
  uint16_t* f[6] = {&r->wen_ns, &r->oen_ns, &r->rd_ns, &r->page_ns, &r->wr_ns, &r->turn_ns};
  return f[i];
}
}  // namespace

int32_t qn7k_smc_bank_getns(unsigned bank, qn7k_smc_ns* rec) {
  if (bank > 3 || rec == nullptr) return kEINVAL;
  uint32_t f = qn7k_clks[QN7K_CLK_SYS] / 1000;
  if (f == 0) return kEINVAL;  // clocks not set up yet
  rec->cfg = hw::rd32(qn7k_mpmc_stcfg(bank));
  for (unsigned i = 0; i < 6; ++i) {
    uint64_t n = hw::rd32(qn7k_mpmc_stwait(bank, i)) + uint64_t(kStWaits[i].add);
    // Rounds down where setting rounds up, so a read value can be written back unchanged: 2 cycles
    // at 60 MHz read as 33 ns, which becomes 2 cycles again.
    uint64_t ns = n * 1000000 / f;
    *st_field(rec, i) = uint16_t(ns > 0xFFFF ? 0xFFFF : ns);
  }
  return 0;
}

int32_t qn7k_smc_bank_setns(unsigned bank, const qn7k_smc_ns* rec) {
  if (bank > 3 || rec == nullptr) return kEINVAL;
  uint32_t f = qn7k_clks[QN7K_CLK_SYS] / 1000;
  const uint16_t times[6] = {rec->wen_ns, rec->oen_ns, rec->rd_ns, rec->page_ns, rec->wr_ns, rec->turn_ns};
  // All six waits are computed before the first store, so a time out of range leaves the bank
  // untouched.
  uint32_t ws[6];
  for (unsigned i = 0; i < 6; ++i) {
    int64_t v = cycles_to_ws(ns_to_cycles(f, times[i]), kStWaits[i].pair);
    if (v < 0) return kEINVAL;
    ws[i] = uint32_t(v);
  }
  qn7k_mpmc_w32(qn7k_mpmc_stcfg(bank), rec->cfg);
  for (unsigned i = 0; i < 6; ++i) qn7k_mpmc_w32(qn7k_mpmc_stwait(bank, i), ws[i]);
  return 0;
}

// ---- periodic interval timer -----------------------------------------------------

uint8_t qn7k_pit_restore;

namespace {
qn7k_pit_handle pit_handle() { return reinterpret_cast<qn7k_pit_handle>(uintptr_t(QN7K_PIT_BASE)); }
}  // namespace

qn7k_pit_handle qn7k_pit_open(unsigned unit, uint32_t setting) {
  if (unit != 0) return nullptr;
  hw::wr32(QN7K_PIT_CTRL, 0);
  // Bit 0 of the setting asks for the interrupt and bits 1-3 become the low three bits of the
  // vector's control byte. The old byte is kept for qn7k_pit_close, so opens and closes must pair:
  // a second open would save the first one's byte.
  uint8_t byte = (setting & 1) ? uint8_t(((setting >> 1) & 7) | QN7K_INTC_ENABLE) : 0;
  qn7k_pit_restore = uint8_t(qn7k_intc_cfg(QN7K_PIT_VECTOR, 0xFF, byte));
  return pit_handle();
}

int32_t qn7k_pit_start(qn7k_pit_handle h, uint32_t reload) {
  // The handle is the block's address: anything else would send the
  // writes elsewhere.
  if (h != pit_handle()) return kEBADF;
  IrqMask masked;
  // The timer is stopped while both registers are loaded, so the first period has full length.
  hw::wr32(QN7K_PIT_CTRL, 0);
  hw::wr32(QN7K_PIT_RELOAD, reload);
  hw::wr32(QN7K_PIT_COUNT, reload);
  hw::wr32(QN7K_PIT_CTRL, 1);
  return 0;
}

int32_t qn7k_pit_close(qn7k_pit_handle h) {
  if (h != pit_handle()) return kEBADF;
  hw::wr32(QN7K_PIT_CTRL, 0);
  hw::wr32(QN7K_PIT_RELOAD, 0xFFFFFFFF);
  hw::wr32(QN7K_PIT_COUNT, 0xFFFFFFFF);
  qn7k_intc_cfg(QN7K_PIT_VECTOR, 0xFF, qn7k_pit_restore);
  return 0;
}

uint32_t qn7k_pit_us2load(uint32_t us) {
  if (us == 0) return 0;
  uint32_t clk = qn7k_clks[QN7K_CLK_SYS];
  if (clk % 1000000 != 0) return 0;
  uint32_t m = clk / 1000000;
  if (m == 0 || us > 0xFFFFFFFFu / m) return 0;
  // A period lasts load + 1 counts: 1000 us at 60 MHz gives 59999. 0 reports failure: a clock that
  // is not whole megahertz, an overflow, or a load of 1 or less.
  uint32_t load = us * m - 1;
  return load <= 1 ? 0 : load;
}

// The counter must outlive its use, as the timer reader follows the pointer on each call. The old
// pointer is returned so that the caller can put it back.
volatile uint32_t* qn7k_pit_set_tickptr(qn7k_pit_handle h, volatile uint32_t* counter) {
  if (h == nullptr || counter == nullptr) return nullptr;
  IrqMask masked;
  volatile uint32_t* old = qn7k_pit_tickptr.ticks;
  qn7k_pit_tickptr.ticks = counter;
  return old;
}

// ---- UARTs -------------------------------------------------------------------------

qn7k_uart_cfg qn7k_ua1_cfg_data;
const qn7k_gpio_cfgent qn7k_ua1_gpio_cfg[9] = {{28, 0, 0},    {29, 0, 0},    {30, 0, 0},
                                                {31, 0, 0},    {40, 0x30, 0}, {41, 0x30, 0},
                                                {42, 0, 0},    {45, 0, 0},    {QN7K_GPIO_LIST_END, 0, 0}};
// Empty until the first open saves the pins, so that a close without an
// open restores nothing.
qn7k_gpio_cfgent qn7k_ua1_gpio_restore[9] = {{QN7K_GPIO_LIST_END, 0, 0}};

namespace {

void ua0_wait_idle_and_drain() {
  while (hw::rd32(QN7K_UA0_STATUS) & QN7K_UA0_ST_TXBUSY) {
  }
  while (hw::rd32(QN7K_UA0_STATUS) & QN7K_UA0_ST_RXRDY) (void)hw::rd8(QN7K_UA0_RX);
}

void ua0_vectors(bool on) {
  uint8_t v = on ? QN7K_INTC_ENABLE : 0;
  // The mask covers just the enable bit, so the rest of the control byte is kept.
  qn7k_intc_cfg(QN7K_UA0_VECTOR_A, QN7K_INTC_ENABLE, v);
  qn7k_intc_cfg(QN7K_UA0_VECTOR_B, QN7K_INTC_ENABLE, v);
}

int32_t ua0_setcfg(const qn7k_uart_cfg* cfg) {
  ua0_wait_idle_and_drain();
  if (cfg == nullptr || cfg->baud == 0) {
    hw::wr32(QN7K_UA0_CTRL, 0);
    ua0_vectors(false);
    return 0;
  }
  uint64_t b = cfg->baud;
  // Adding half the divisor rounds to the nearest rate: 115200 baud at 60 MHz gives 65 - 1 = 64,
  // really about 115385 baud.
  int64_t d = int64_t((uint64_t(qn7k_clks[QN7K_CLK_SYS]) + 4 * b) / (8 * b)) - 1;
  if (d < 0 || d > 0x3FFF) return kEINVAL;
  hw::wr32(QN7K_UA0_CTRL, uint32_t(d) | 0xC000);
  ua0_vectors(true);
  return 0;
}

// The reset sequence of UART 1, up to the second reset pulse.
void ua1_reset_sequence() {
  hw::wr32(QN7K_UA1_LCR, 0x80);
  hw::wr32(QN7K_UA1_DLL, 2);
  hw::wr32(QN7K_UA1_DLH, 0);
  for (int i = 0; i < 5; ++i) hw::wr32(QN7K_UA1_RST, 1);
  hw::wr32(QN7K_UA1_RST, 0);
  hw::wr32(QN7K_UA1_FCR, 0x49);
  hw::wr32(QN7K_UA1_LCR, 0x18);
  hw::wr32(QN7K_UA1_THR, 0x55);
  for (int i = 0; i < 5; ++i) hw::wr32(QN7K_UA1_RST, 1);
  hw::wr32(QN7K_UA1_RST, 0);
}

int32_t ua1_setcfg(const qn7k_uart_cfg* cfg) {
  if (cfg == nullptr || cfg->baud == 0) return kEINVAL;
  // The quotient is sixteen times the divisor: a 30 MHz UART clock and 115200 baud give 260, so
  // the divisor is 16. The range is checked before any register changes.
  uint32_t c = qn7k_clks[QN7K_CLK_UART1] / cfg->baud;
  if (c / 16 < 2 || c / 16 > 0xFFFF) return kEINVAL;
  // The divisor latches share addresses with other registers, so the access bit must be cleared
  // again before normal use.
  hw::wr32(QN7K_UA1_LCR, hw::rd32(QN7K_UA1_LCR) | QN7K_UA1_LCR_DLAB);
  hw::wr32(QN7K_UA1_DLL, (c >> 4) & 0xFF);
  hw::wr32(QN7K_UA1_DLH, (c >> 12) & 0xFF);
  hw::wr32(QN7K_UA1_LCR, hw::rd32(QN7K_UA1_LCR) & ~uint32_t(QN7K_UA1_LCR_DLAB));
  hw::wr32(QN7K_UA1_LCR, cfg->lcr);
  hw::wr32(QN7K_UA1_MCR, cfg->mcr);
  hw::wr32(QN7K_UA1_FCR, cfg->fcr);
  // Keeps the baud rate and FIFO setting for qn7k_uart_getcfg, which reads only the line and modem
  // settings back from the chip.
  qn7k_ua1_cfg_data = *cfg;
  return 0;
}

int32_t ua1_open(const qn7k_uart_cfg* cfg) {
  ua1_reset_sequence();
  (void)hw::rd32(QN7K_UA1_LSR);
  (void)hw::rd32(QN7K_UA1_RBR);
  // Each read clears a kind of pending interrupt; the loop ends when the chip reports none.
  while ((hw::rd32(QN7K_UA1_IIR) & 0x0F) != QN7K_UA1_IIR_NOINT) {
    (void)hw::rd32(QN7K_UA1_RBR);
    (void)hw::rd32(QN7K_UA1_LSR);
    (void)hw::rd32(QN7K_UA1_MSR);
  }
  hw::wr32(ISTAT, 1u << QN7K_UA1_VECTOR);
  qn7k_intc_cfg(QN7K_UA1_VECTOR, 0x58, 0);
  qn7k_gpio_cfgmany(qn7k_ua1_gpio_cfg, qn7k_ua1_gpio_restore);
  hw::wr32(QN7K_UA1_IER, 0x0F);
  // Cleared a second time, because enabling the sources may have latched a request; the vector is
  // enabled only after that.
  hw::wr32(ISTAT, 1u << QN7K_UA1_VECTOR);
  qn7k_intc_cfg(QN7K_UA1_VECTOR, QN7K_INTC_ENABLE, QN7K_INTC_ENABLE);
  // If the configuration is refused, pins and interrupts are already set up, and qn7k_uart_close
  // undoes them.
  return cfg != nullptr ? ua1_setcfg(cfg) : 0;
}

int32_t ua1_close() {
  hw::wr32(QN7K_UA1_IER, 0);
  qn7k_intc_cfg(QN7K_UA1_VECTOR, QN7K_INTC_ENABLE, 0);
  qn7k_gpio_cfgmany(qn7k_ua1_gpio_restore, nullptr);
  ua1_reset_sequence();
  (void)hw::rd32(QN7K_UA1_LSR);
  (void)hw::rd32(QN7K_UA1_RBR);
  hw::wr32(ISTAT, 1u << QN7K_UA1_VECTOR);
  return 0;
}

void uart_put(unsigned unit, uint8_t b) {
  // Busy-waits until the transmitter takes the byte, with no time limit and no need of interrupts.
  if (unit == 0) {
    while (hw::rd32(QN7K_UA0_STATUS) & QN7K_UA0_ST_TXBUSY) {
    }
    hw::wr8(QN7K_UA0_TX, b);
  } else {
    while (!(hw::rd32(QN7K_UA1_LSR) & QN7K_UA1_LSR_THRE)) {
    }
    hw::wr32(QN7K_UA1_THR, b);
  }
}

}  // namespace

int32_t qn7k_uart_open(unsigned unit, const qn7k_uart_cfg* cfg) {
  // For UART 0 opening is just configuring, so a null record switches it off, while UART 1 opens
  // without one and keeps the reset sequence's settings.
  if (unit == 0) return ua0_setcfg(cfg);
  if (unit == 1) return ua1_open(cfg);
  return kEBADF;
}

int32_t qn7k_uart_setcfg(unsigned unit, const qn7k_uart_cfg* cfg) {
  if (unit == 0) return ua0_setcfg(cfg);
  if (unit == 1) return ua1_setcfg(cfg);
  return kEBADF;
}

int32_t qn7k_uart_close(unsigned unit) {
  if (unit == 0) {
    ua0_wait_idle_and_drain();
    hw::wr32(QN7K_UA0_CTRL, 0);
    ua0_vectors(false);
    return 0;
  }
  if (unit == 1) return ua1_close();
  return kEBADF;
}

int32_t qn7k_uart_getcfg(unsigned unit, qn7k_uart_cfg* cfg) {
  if (unit > 1) return kEBADF;
  if (cfg == nullptr) return kEINVAL;
  if (unit == 0) {
    uint32_t ctrl = hw::rd32(QN7K_UA0_CTRL);
    *cfg = qn7k_uart_cfg{};
    // Worked back from the divisor, so it is the real rate and can differ a little from the
    // requested one.
    cfg->baud = ctrl == 0 ? 0 : qn7k_clks[QN7K_CLK_SYS] / (8 * ((ctrl & 0x3FFF) + 1));
    cfg->lcr = 3;
    return 0;
  }
  qn7k_ua1_cfg_data.lcr = uint8_t(hw::rd32(QN7K_UA1_LCR));
  qn7k_ua1_cfg_data.mcr = uint8_t(hw::rd32(QN7K_UA1_MCR));
  *cfg = qn7k_ua1_cfg_data;
  return 0;
}

int32_t qn7k_uart_puts(unsigned unit, const char* text) {
  if (unit > 1) return kEBADF;
  if (text == nullptr) return kEINVAL;
  int32_t n = 0;
  for (; text[n] != '\0'; ++n) uart_put(unit, uint8_t(text[n]));
  // Counts the terminator, which is not sent: "abc" returns 4.
  return n + 1;
}

int32_t qn7k_uart_write(unsigned unit, const uint8_t* bytes, uint32_t count) {
  if (unit > 1) return kEBADF;
  if (bytes == nullptr && count != 0) return kEINVAL;
  for (uint32_t i = 0; i < count; ++i) uart_put(unit, bytes[i]);
  return int32_t(count);
}

int32_t qn7k_uart_write_raw(unsigned unit, const uint8_t* bytes, uint32_t count) {
  if (unit > 1) return kEBADF;
  if (count == 0) return 0;
  if (bytes == nullptr) return kEINVAL;
  if (unit == 0) {
    hw::wr8(QN7K_UA0_TX, bytes[0]);
    return 1;
  }
  // Nothing here waits for room, so the caller must know that the transmitter is empty and must
  // send again whatever lies beyond the returned count.
  uint32_t room = (hw::rd32(QN7K_UA1_IIR) & QN7K_UA1_IIR_FIFO) ? QN7K_UA1_FIFO_SIZE : 1;
  uint32_t n = count < room ? count : room;
  for (uint32_t i = 0; i < n; ++i) hw::wr32(QN7K_UA1_THR, bytes[i]);
  return int32_t(n);
}

// ---- watchdog ------------------------------------------------------------------------

int32_t qn7k_wdt_init(uint32_t ms) {
  uint32_t f = qn7k_clks[QN7K_CLK_SYS] / 1000;
  // Refuses a clock that is not set up and products over 32 bits: at 60 MHz the limit is 71582 ms.
  if (f == 0 || ms > 0xFFFFFFFFu / f) return kEINVAL;
  int64_t n = int64_t(uint64_t(ms) * f / QN7K_WDT_CYCLES_PER_COUNT) - 1;
  if (n < 0 || n > 4095) return kEINVAL;
  // The count fills the low 12 bits, hence the limit of 4095, and the start pattern goes above it
  // in the same store.
  hw::wr16(QN7K_WDT_BASE, uint16_t(uint32_t(n) | (uint32_t(QN7K_WDT_START_PATTERN) << 12)));
  return int32_t(uint64_t(n) * QN7K_WDT_CYCLES_PER_COUNT / f);
}
