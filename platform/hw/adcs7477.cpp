#include "platform/hw/adcs7477.h"

#include "platform/executive/cpu_model.h"
#include "platform/hw/csi.h"

namespace hw::adcs7477 {
namespace {

struct State {
  uint16_t word = uint16_t(463 << 2);  // about 25 V
  uint64_t conversions = 0;
};
State g;

uint32_t transfer(void*, uint32_t, unsigned bits) {
  ++g.conversions;
  return bits == 16 ? g.word : uint32_t(g.word >> 8);
}

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  csi::Device d;
  d.cs_pin = kCsPin;
  d.cs_active_high = false;
  d.transfer = transfer;
  csi::add_device(d);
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
  uint32_t v = dv > 14 ? (dv - 14) * 1023 / 520 : 0;
  set_value(v > 1023 ? 1023 : v);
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
