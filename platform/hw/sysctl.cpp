/*
 * Keeps the clock registers in one State, g, and works out the PLL and system clocks from them on
 * demand. Bus writes pass the key check in reg_write, while set_reg goes around it; new clock
 * settings from either then reach the interval timer through clocks_changed. The public functions
 * that touch g take the platform lock, and pll_locked and sys_locked expect it held.
 */
#include "platform/hw/sysctl.h"

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/pit.h"

namespace hw::sysctl {
namespace {

struct State {
  uint32_t ref_hz = 4000000;
  uint32_t pllcfg = 59 | (1u << 8);   // M = 60, VCO range 1
  uint32_t plldiv = (1u << 8) | 1u;   // input divider 2, output divider 2
  uint32_t pllrst = 0;
  uint32_t clksrc = 1;                // the PLL output
  uint32_t clkdiv = 0;
  uint32_t caps = 0x06;
  bool unlocked = false;
  // Signed and wider than the register, so -1 can't be mistaken for a written code such as
  // 0xFFFFFFFF.
  int64_t last_reset = -1;
  uint32_t locked_writes = 0;
};
State g;

uint32_t pll_locked() {
  if (!(g.clksrc & 1) || (g.pllrst & 1)) return g.ref_hz;
  // With the defaults, 4 MHz x 60 = 240 MHz, halved twice to 60 MHz. The product needs 64 bits: 40
  // MHz x 128 would overflow 32.
  uint64_t hz = uint64_t(g.ref_hz) * ((g.pllcfg & 0x7F) + 1);
  hz /= (g.plldiv & 0x1F) + 1;
  hz /= ((g.plldiv >> 8) & 7) + 1;
  return uint32_t(hz);
}

uint32_t sys_locked() { return pll_locked() >> (g.clkdiv & 1); }

void clocks_changed() { pit::set_clock_hz(sys_locked()); }

// The chip identification word: bits 4-7 = 1, a QN7100 with its two
// on-chip CEA-709 port controllers.
constexpr uint32_t kChipId = 0x00000010;

uint32_t reg_read(void*, uint32_t off, unsigned) {
  switch (off) {
    case 0x00:
      return kChipId;
    case 0x08:
      return g.pllcfg;
    case 0x0C:
      return g.plldiv;
    case 0x10:
      return g.pllrst;
    case 0x14:
      return g.clksrc;
    case 0x18:
      return g.clkdiv;
    case 0x1C:
      return g.caps;
    default:
      return 0;
  }
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned) {
  if (off == 0x04) {
    g.unlocked = (value & 0xFFFF) == kUnlockKey;
    return;
  }
  bool key = g.unlocked;
  g.unlocked = false;
  bool guarded = off == 0x08 || off == 0x0C || off == 0x10 || off == 0x14 || off == 0x18 || off == 0x20;
  if (!guarded) return;
  if (!key) {
    ++g.locked_writes;
    return;
  }
  switch (off) {
    case 0x08:
      g.pllcfg = value & 0x37F;
      break;
    case 0x0C:
      g.plldiv = value & 0x71F;
      break;
    case 0x10:
      g.pllrst = value & 1;
      break;
    case 0x14:
      g.clksrc = value & 1;
      break;
    case 0x18:
      g.clkdiv = value & 1;
      break;
    case 0x20:
      // The code is recorded even when bit 2 is clear and nothing stops; no clock has changed, so
      // the timer isn't told.
      g.last_reset = value;
      if (value & 4) cpu::stop(cpu::Stop::Reset, value);
      return;
    default:
      return;
  }
  clocks_changed();
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

}  // namespace

void attach(uint32_t ref) {
  cpu::Guard lock(cpu::platform_mutex());
  // The fresh State brings back the two halving dividers that the M below counts on: an 8 MHz
  // reference gives M = 240 / 8 = 30, and 240 MHz / 4 = 60 MHz.
  g = State{};
  g.ref_hz = ref;
  // The boot loader programs the PLL for a 60 MHz clock from whatever
  // reference the board has: M = 2 x 120 MHz / reference.
  if (ref != 4000000 && ref != 0) g.pllcfg = ((2 * 120000000u / ref - 1) & 0x7F) | (1u << 8);
  bus_map(kBase, 0x40, &kOps, nullptr, "sysctl");
  clocks_changed();
}

void detach() { bus_unmap(kBase); }

uint32_t ref_hz() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.ref_hz;
}

uint32_t pll_hz() {
  cpu::Guard lock(cpu::platform_mutex());
  return pll_locked();
}

uint32_t sys_hz() {
  cpu::Guard lock(cpu::platform_mutex());
  return sys_locked();
}

uint32_t reg(uint32_t offset) {
  cpu::Guard lock(cpu::platform_mutex());
  // Unlock and reset control have no read case, so offsets 0x04 and 0x20 give 0.
  return reg_read(nullptr, offset, 4);
}

void set_reg(uint32_t offset, uint32_t value) {
  cpu::Guard lock(cpu::platform_mutex());
  // Values go in unmasked, unlike bus writes, and the capabilities can be preset here although the
  // bus can't write them.
  switch (offset) {
    case 0x08:
      g.pllcfg = value;
      break;
    case 0x0C:
      g.plldiv = value;
      break;
    case 0x10:
      g.pllrst = value;
      break;
    case 0x14:
      g.clksrc = value;
      break;
    case 0x18:
      g.clkdiv = value;
      break;
    case 0x1C:
      g.caps = value;
      break;
    default:
      return;
  }
  clocks_changed();
}

int64_t last_reset_code() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.last_reset;
}

uint32_t locked_writes() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.locked_writes;
}

}  // namespace hw::sysctl
