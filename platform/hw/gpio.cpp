#include "platform/hw/gpio.h"

#include <array>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"

namespace hw::gpio {
namespace {

constexpr unsigned kBanks = 5;
constexpr uint32_t kBankStride = 0x40;

// The pins that can raise interrupts, by vector (0xFF: none).
constexpr std::array<uint8_t, 32> kVecToPin = {
    11,   13,   14,   19,   20,   22,   24,   27,   28,   29,   30,   31,   43,   61,   62,   71,
    72,   73,   0xFF, 0xFF, 64,   65,   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// 16 bytes, so that a bank is found by a shift.
struct alignas(16) Bank {
  uint16_t data = 0;
  uint16_t dir = 0;
  uint16_t periph = 0;
  uint16_t func2 = 0;
  // What an input shows: low where an external device pulls it low,
  // else high (driven high, or the pull-up).
  uint16_t pull = 0xFFFF;
  uint16_t level = 0;       // last levels seen on the wire
  uint16_t valid = 0;       // the pins the bank has
};

// Whom a pin's change reaches: its interrupt-controller vector and its
// watcher, in one record so that the pin's index finds both (32 bytes, so
// that it is found by a shift).
struct alignas(32) Pin {
  PinWatch fn = nullptr;
  void* ctx = nullptr;
  int vector = -1;  // -1 when the pin raises none
};

struct State {
  std::array<Bank, kBanks> banks{};
  std::array<Pin, kPins> pins{};
  // Banks whose wires may have moved since their watchers were last told.
  uint32_t unsettled = 0;
  // Counts the changes of what external devices drive: the wires of a bank
  // being settled can have moved behind a watcher only when it moved.
  uint32_t drives = 0;
  // Every change told through settle() (a test compares the two ways).
  bool general_only = false;
};
State g;

// The pins a bank has (the last bank is short).
constexpr uint16_t valid_pins(unsigned bank) {
  const unsigned first = bank * 16;
  if (first >= kPins) return 0;
  const unsigned n = kPins - first;
  return n >= 16 ? uint16_t(0xFFFF) : uint16_t((1u << n) - 1);
}
constexpr std::array<uint16_t, kBanks> kValid = [] {
  std::array<uint16_t, kBanks> v{};
  for (unsigned b = 0; b < kBanks; ++b) v[b] = valid_pins(b);
  return v;
}();

// The levels on a bank's wires: the driven output of an output, else what
// an external device drives, else high (pull-up).
uint16_t wire_levels(const Bank& b) {
  const uint16_t inputs = uint16_t(b.pull & ~b.dir);
  return uint16_t(((b.dir & b.data) | inputs));
}

// The pin's vector latched anew on its change: the controller looks at its
// output again, then the watcher is told.  Out of line, so that the
// common change, which latches nothing, keeps nothing across a call.
[[gnu::noinline]] void latch_then_watch(const Pin& pin, unsigned p, bool now) {
  intc::latch_locked(unsigned(pin.vector));
  if (pin.fn != nullptr) pin.fn(pin.ctx, p, now);
}

// Pin p's level changed to now: the interrupt controller's line, then
// the pin's watcher.
void tell_pin(unsigned p, bool now) {
  const Pin& pin = g.pins[p];
  if (pin.vector >= 0 && intc::pin_changed_locked(unsigned(pin.vector), now)) {
    latch_then_watch(pin, p, now);
    return;
  }
  if (pin.fn != nullptr) pin.fn(pin.ctx, p, now);
}

// The pins of a bank whose wires are not at the levels last seen.
uint32_t moved(unsigned bank) {
  const Bank& b = g.banks[bank];
  return uint32_t(wire_levels(b) ^ b.level) & b.valid;
}

// Recompute the levels of a bank's pins and tell whoever watches a change
// (the interrupt controller for a pin with a vector, then the pin's
// watcher), pin by pin in order.  A watcher may change levels again (a
// device answering on the wire): the next pin is looked for in the levels
// as they stand after it, and what it drove is settled before it returns.
// The bank is settled when no pin after the last one told has moved.
// changed is moved(bank) as it stands; the levels are looked at again only
// after a watcher drove an input (the registers do not move while the
// watchers run).
void settle(unsigned bank, uint32_t changed) {
  Bank& b = g.banks[bank];
  uint32_t from = kValid[bank];
  while (changed != 0) {
    const unsigned bit = unsigned(__builtin_ctz(changed));
    const uint16_t mask = uint16_t(1u << bit);
    const bool now = (b.level & mask) == 0;
    b.level = uint16_t(b.level ^ mask);
    from &= ~((mask << 1) - 1u);
    const unsigned p = bank * 16 + bit;
    const uint32_t drives = g.drives;
    tell_pin(p, now);
    changed = g.drives == drives ? changed & from : uint32_t(wire_levels(b) ^ b.level) & from;
  }
  g.unsettled &= ~(1u << bank);
}

// One pin of a settled bank moved (mask its bit): most writes and drives
// move just one, a line of a bit-banged bus.  It is told as settle()
// tells it, without the loop: the controller's line, then the watcher.
// After the pin the bank is settled, and a drive the watcher makes is
// settled by that drive before it returns (no bank is being settled
// here), so nothing is left to look at when the watcher is done.
void move_one(unsigned bank, uint32_t mask) {
  Bank& b = g.banks[bank];
  b.level = uint16_t(b.level ^ mask);
  const bool now = (b.level & mask) != 0;
  tell_pin(bank * 16 + unsigned(__builtin_ctz(mask)), now);
}

// Tells what a bank's wires did after its registers or a drive moved
// them (changed: moved(bank), not 0).
void tell(unsigned bank, uint32_t changed) {
  // (changed & (changed - 1)) keeps all but its lowest pin: not 0 when
  // more than one moved.
  if (((changed & (changed - 1u)) | uint32_t(g.general_only)) != 0) {
    g.unsettled |= 1u << bank;
    settle(bank, changed);
    return;
  }
  move_one(bank, changed);
}

// Settles every bank whose wires may have moved, in order (a device that
// drives an input from a watcher: the bank being told, and the pin's).
void settle_all() {
  for (uint32_t banks = g.unsettled; banks != 0; banks = g.unsettled & ~((2u << __builtin_ctz(banks)) - 1u)) {
    const unsigned bank = unsigned(__builtin_ctz(banks));
    settle(bank, moved(bank));
  }
}

// After a drive of one of the bank's inputs: with no bank being settled,
// only that pin can have moved; else every unsettled bank is settled in
// order, as the settle under way would have gone on.
void changed_by_drive(unsigned bank) {
  if ((g.unsettled | uint32_t(g.general_only)) == 0) {
    if (const uint32_t changed = moved(bank); changed != 0) tell(bank, changed);
    return;
  }
  g.unsettled |= 1u << bank;
  settle_all();
}

uint32_t reg_read(void*, uint32_t off, unsigned) {
  unsigned bank = off / kBankStride;
  if (bank >= kBanks) return 0;
  const Bank& b = g.banks[bank];
  switch (off % kBankStride) {
    case 0x00:
      return b.data;
    case 0x04:
      return b.dir;
    case 0x18:
      return b.level;
    case 0x1C:
      return b.periph;
    case 0x20:
      return b.func2;
    default:
      return 0;
  }
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned) {
  unsigned bank = off / kBankStride;
  if (bank >= kBanks) return;
  Bank& b = g.banks[bank];
  uint16_t v = uint16_t(value);
  switch (off % kBankStride) {
    case 0x00:
      b.data = v;
      break;
    case 0x04:
      b.dir = v;
      break;
    case 0x08:
      b.data = uint16_t(b.data & ~v);
      break;
    case 0x0C:
      b.data = uint16_t(b.data | v);
      break;
    case 0x10:
      b.dir = uint16_t(b.dir & ~v);
      break;
    case 0x14:
      b.dir = uint16_t(b.dir | v);
      break;
    case 0x1C:
      b.periph = v;
      break;
    case 0x20:
      b.func2 = v;
      break;
    default:
      return;
  }
  // Only this bank's pins can have changed; a write that moves no wire
  // has nothing to tell.
  const uint32_t changed = moved(bank);
  if (changed == 0) return;
  tell(bank, changed);
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g.banks = {};
  for (unsigned b = 0; b < kBanks; ++b) g.banks[b].level = g.banks[b].valid = kValid[b];
  g.unsettled = 0;
  g.general_only = false;
  g.pins = {};
  for (unsigned v = 0; v < kVecToPin.size(); ++v) {
    if (kVecToPin[v] != 0xFF) g.pins[kVecToPin[v]].vector = int(v);
  }
  bus_map(kBase, kBanks * kBankStride, &kOps, nullptr, "gpio");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  for (Pin& pin : g.pins) {
    pin.fn = nullptr;
    pin.ctx = nullptr;
  }
  bus_unmap(kBase);
}

bool pin_output_level(unsigned pin) {
  if (pin >= kPins) return false;
  cpu::Guard lock(cpu::platform_mutex());
  return (g.banks[pin >> 4].data >> (pin & 15)) & 1;
}

bool pin_is_output(unsigned pin) {
  if (pin >= kPins) return false;
  cpu::Guard lock(cpu::platform_mutex());
  return (g.banks[pin >> 4].dir >> (pin & 15)) & 1;
}

uint16_t bank_output_levels(unsigned bank) { return bank < kBanks ? g.banks[bank].data : 0; }

uint16_t bank_outputs(unsigned bank) { return bank < kBanks ? g.banks[bank].dir : 0; }

bool pin_is_peripheral(unsigned pin) {
  if (pin >= kPins) return false;
  cpu::Guard lock(cpu::platform_mutex());
  return (g.banks[pin >> 4].periph >> (pin & 15)) & 1;
}

void drive_input_locked(unsigned pin, bool level) {
  if (pin >= kPins) return;
  Bank& b = g.banks[pin >> 4];
  const uint16_t mask = uint16_t(1u << (pin & 15));
  b.pull = level ? uint16_t(b.pull | mask) : uint16_t(b.pull & ~mask);
  ++g.drives;
  changed_by_drive(pin >> 4);
}

void release_input_locked(unsigned pin) {
  if (pin >= kPins) return;
  Bank& b = g.banks[pin >> 4];
  const uint16_t mask = uint16_t(1u << (pin & 15));
  b.pull = uint16_t(b.pull | mask);
  ++g.drives;
  changed_by_drive(pin >> 4);
}

void drive_input(unsigned pin, bool level) {
  cpu::Guard lock(cpu::platform_mutex());
  drive_input_locked(pin, level);
}

void release_input(unsigned pin) {
  cpu::Guard lock(cpu::platform_mutex());
  release_input_locked(pin);
}

void watch(unsigned pin, PinWatch fn, void* ctx) {
  if (pin >= kPins) return;
  cpu::Guard lock(cpu::platform_mutex());
  g.pins[pin].fn = fn;
  g.pins[pin].ctx = ctx;
}

void general_settle_only(bool on) {
  cpu::Guard lock(cpu::platform_mutex());
  g.general_only = on;
}

bool pin_level(unsigned pin) {
  if (pin >= kPins) return false;
  cpu::Guard lock(cpu::platform_mutex());
  return (g.banks[pin >> 4].level >> (pin & 15)) & 1;
}

}  // namespace hw::gpio
