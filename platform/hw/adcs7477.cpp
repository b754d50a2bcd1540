/*
 * Plays the converter as a device on the serial bus: each transfer hands out one stored word, and
 * the setters replace that word for later transfers. The state is shared under the platform lock
 * and outlives removal from the bus; only attach resets it.
 */
#include "platform/hw/adcs7477.h"

#include "platform/executive/cpu_model.h"
#include "platform/hw/csi.h"

namespace hw::adcs7477 {
namespace {

struct State {
  uint16_t word = uint16_t(444 << 2);  // 24.0 V
  uint64_t conversions = 0;
};
State g;

uint32_t transfer(void*, uint32_t, unsigned bits) {
  ++g.conversions;
  return bits == 16 ? g.word : uint32_t(g.word >> 8);
}

void fit() {
  csi::Device d;
  d.cs_pin = kCsPin;
  d.cs_active_high = false;
  d.transfer = transfer;
  csi::add_device(d);
}

// The supply voltage the firmware computes from a value, in tenths of a
// volt.
uint32_t decivolts(uint32_t value) { return (value * 520 + 511) / 1023 + 14; }

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  fit();
}

void set_present(bool present) {
  cpu::Guard lock(cpu::platform_mutex());
  if (present) {
    fit();
  } else {
    csi::remove_device(kCsPin);
  }
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  csi::remove_device(kCsPin);
}

void set_value(uint32_t value) {
  cpu::Guard lock(cpu::platform_mutex());
  g.word = uint16_t((value & 0x3FF) << 2);
}

void set_supply_decivolts(uint32_t dv) {
  uint32_t best = 0;
  // Where several values round to the same voltage, the strict comparison keeps the lowest: for
  // 240 both 444 and 445 give 240, and 444 stays. A request outside the range ends at the nearest
  // limit.
  for (uint32_t v = 1; v <= 1023; ++v) {
    const uint32_t d = decivolts(v), b = decivolts(best);
    if ((d > dv ? d - dv : dv - d) < (b > dv ? b - dv : dv - b)) best = v;
  }
  set_value(best);
}

void set_word(uint16_t word) {
  cpu::Guard lock(cpu::platform_mutex());
  g.word = word;
}

uint64_t conversions() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.conversions;
}

}  // namespace hw::adcs7477
