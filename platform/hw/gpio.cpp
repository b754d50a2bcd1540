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

struct Bank {
  uint16_t data = 0;
  uint16_t dir = 0;
  uint16_t periph = 0;
  uint16_t func2 = 0;
};

struct Watch {
  PinWatch fn = nullptr;
  void* ctx = nullptr;
};

struct State {
  std::array<Bank, kBanks> banks{};
  std::array<int8_t, kPins> external{};  // -1 not driven, else the level
  std::array<bool, kPins> level{};       // last level seen on the wire
  std::array<Watch, kPins> watch{};
  std::array<int, kPins> vector{};       // -1 when the pin raises none
};
State g;

bool wire_level(unsigned pin) {
  const Bank& b = g.banks[pin >> 4];
  uint16_t bit = uint16_t(1u << (pin & 15));
  if (b.dir & bit) return (b.data & bit) != 0;
  if (g.external[pin] >= 0) return g.external[pin] != 0;
  return true;  // pull-up
}

// The interrupt line of a pin by the trigger mode of its vector: 0x00
// level high, 0x08 level low, 0x10 rising edge, 0x18 falling edge.
void signal(unsigned pin, bool was, bool now) {
  int v = g.vector[pin];
  if (v < 0) return;
  uint8_t mode = intc::config(unsigned(v)) & 0x18;
  switch (mode) {
    case 0x00:
      intc::set_line(unsigned(v), now);
      break;
    case 0x08:
      intc::set_line(unsigned(v), !now);
      break;
    case 0x10:
      intc::set_line(unsigned(v), false);
      if (!was && now) intc::pulse(unsigned(v));
      break;
    default:
      intc::set_line(unsigned(v), false);
      if (was && !now) intc::pulse(unsigned(v));
      break;
  }
}

// Recompute the levels of the pins (of one bank, or all) and tell whoever
// watches a change.
void update(unsigned first = 0, unsigned end = kPins) {
  for (unsigned p = first; p < end && p < kPins; ++p) {
    bool now = wire_level(p);
    bool was = g.level[p];
    if (now == was) continue;
    g.level[p] = now;
    signal(p, was, now);
    if (g.watch[p].fn != nullptr) g.watch[p].fn(g.watch[p].ctx, p, now);
  }
}

uint16_t levels(unsigned bank) {
  uint16_t v = 0;
  for (unsigned i = 0; i < 16; ++i) {
    unsigned p = bank * 16 + i;
    if (p < kPins && g.level[p]) v = uint16_t(v | (1u << i));
  }
  return v;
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
      return levels(bank);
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
  update(bank * 16, bank * 16 + 16);  // only this bank's pins can have changed
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g.banks = {};
  g.external.fill(-1);
  g.level.fill(true);
  g.watch = {};
  g.vector.fill(-1);
  for (unsigned v = 0; v < kVecToPin.size(); ++v) {
    if (kVecToPin[v] != 0xFF) g.vector[kVecToPin[v]] = int(v);
  }
  bus_map(kBase, kBanks * kBankStride, &kOps, nullptr, "gpio");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  g.watch = {};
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

bool pin_is_peripheral(unsigned pin) {
  if (pin >= kPins) return false;
  cpu::Guard lock(cpu::platform_mutex());
  return (g.banks[pin >> 4].periph >> (pin & 15)) & 1;
}

void drive_input(unsigned pin, bool level) {
  if (pin >= kPins) return;
  cpu::Guard lock(cpu::platform_mutex());
  g.external[pin] = level ? 1 : 0;
  update();
}

void release_input(unsigned pin) {
  if (pin >= kPins) return;
  cpu::Guard lock(cpu::platform_mutex());
  g.external[pin] = -1;
  update();
}

void watch(unsigned pin, PinWatch fn, void* ctx) {
  if (pin >= kPins) return;
  cpu::Guard lock(cpu::platform_mutex());
  g.watch[pin] = Watch{fn, ctx};
}

bool pin_level(unsigned pin) {
  if (pin >= kPins) return false;
  cpu::Guard lock(cpu::platform_mutex());
  return g.level[pin];
}

}  // namespace hw::gpio
