#include "platform/hw/led_panel.h"

#include <array>

#include "platform/executive/cpu_model.h"
#include "platform/hw/gpio.h"

namespace hw::led_panel {
namespace {

struct Wiring {
  int pin1, pin2;
  bool active_high;
};
constexpr std::array<Wiring, kLeds> kWiring = {{
    {53, 54, true}, {55, 56, true}, {57, 58, true}, {59, 60, true}, {61, 62, true},
    {49, 50, true}, {-1, 48, false}, {63, -1, true}, {51, -1, true},
}};
constexpr unsigned kClock = 55, kData = 56;

struct State {
  bool attached = false;
  bool shift = false;
  uint8_t reg = 0;
  std::array<unsigned, kLeds> shown{};
  // What the LEDs were last computed from: an LED whose pins and register
  // bits did not change since shows what it showed.
  uint16_t outputs = 0, levels = 0;
  uint8_t reg_shown = 0;
  std::vector<Change> changes;
};
State g;

// Every LED's pins are in GPIO bank 3.
constexpr unsigned kBank = 3;
static_assert([] {
  for (const Wiring& w : kWiring) {
    for (int pin : {w.pin1, w.pin2}) {
      if (pin >= 0 && unsigned(pin) / 16 != kBank) return false;
    }
  }
  return true;
}());

// What the chip drives on the bank: its outputs and their levels.
struct Drive {
  uint16_t outputs, levels;
};

Drive drive() { return {gpio::bank_outputs(kBank), gpio::bank_output_levels(kBank)}; }

bool lit(const Drive& d, int pin, bool active_high) {
  if (pin < 0) return false;
  const uint16_t bit = uint16_t(1u << (unsigned(pin) % 16));
  return (d.outputs & bit) != 0 && ((d.levels & bit) != 0) == active_high;
}

// The LEDs whose state each pin of the bank drives (bit i: LED i).
constexpr std::array<uint16_t, 16> kLedsOfPin = [] {
  std::array<uint16_t, 16> m{};
  for (unsigned i = 0; i < kLeds; ++i) {
    for (int pin : {kWiring[i].pin1, kWiring[i].pin2}) {
      if (pin >= 0) m[unsigned(pin) % 16] = uint16_t(m[unsigned(pin) % 16] | (1u << i));
    }
  }
  return m;
}();
// On a shift-register board LEDs 1-4 show the register instead.
constexpr unsigned kBehindRegister = 0x1E;

unsigned compute(const Drive& d, unsigned led) {
  if (g.shift && led >= 1 && led <= 4) return (g.reg >> (2 * (led - 1))) & 3;
  const Wiring& w = kWiring[led];
  return (lit(d, w.pin1, w.active_high) ? 1u : 0u) | (lit(d, w.pin2, w.active_high) ? 2u : 0u);
}

void remember(const Drive& d) {
  g.outputs = d.outputs;
  g.levels = d.levels;
  g.reg_shown = g.reg;
}

// Looks at the LEDs whose inputs changed since they were last looked at,
// in LED order; the others cannot have changed.
void refresh() {
  const Drive d = drive();
  const uint16_t pins = uint16_t((d.outputs ^ g.outputs) | (d.levels ^ g.levels));
  const bool reg = g.shift && g.reg != g.reg_shown;
  if (pins == 0 && !reg) return;
  remember(d);
  const bool shift = g.shift;
  unsigned look = 0;  // bit i: LED i
  for (unsigned p = pins; p != 0; p &= p - 1) look |= kLedsOfPin[unsigned(__builtin_ctz(p))];
  if (shift) look = (look & ~kBehindRegister) | (reg ? kBehindRegister : 0u);
  for (; look != 0; look &= look - 1) {
    const unsigned i = unsigned(__builtin_ctz(look));
    unsigned s = compute(d, i);
    if (s == g.shown[i]) continue;
    g.shown[i] = s;
    if (g.changes.size() >= kKeptChanges) g.changes.erase(g.changes.begin(), g.changes.begin() + kKeptChanges / 2);
    g.changes.push_back({cpu::now_ns(), i, s});
  }
}

// The register's clock and data pins drive LED 1 only, which shows the
// register on a shift-register board.
static_assert(((kLedsOfPin[kClock % 16] | kLedsOfPin[kData % 16]) & ~kBehindRegister) == 0);

void on_pin(void*, unsigned pin, bool level) {
  if (g.shift && (pin == kClock || pin == kData)) {
    // Only a rising clock can change what an LED shows; the pins' new
    // levels are taken in by the next look.
    if (pin == kData || !level) return;
    g.reg = uint8_t((g.reg << 1) | (gpio::pin_level(kData) ? 1 : 0));
  }
  refresh();
}

}  // namespace

void attach(unsigned platform_id) {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  g.attached = true;
  g.shift = platform_id == 8 || platform_id == 11 || platform_id == 15 || platform_id == 18;
  for (unsigned p = 48; p <= 63; ++p) gpio::watch(p, on_pin, nullptr);
  const Drive d = drive();
  for (unsigned i = 0; i < kLeds; ++i) g.shown[i] = compute(d, i);
  remember(d);
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.attached) {
    for (unsigned p = 48; p <= 63; ++p) gpio::watch(p, nullptr, nullptr);
  }
  g = State{};
}

unsigned state(unsigned led) {
  cpu::Guard lock(cpu::platform_mutex());
  if (led >= kLeds) return 0;
  // Direction changes raise no level change: look again.
  refresh();
  return g.shown[led];
}

uint8_t shift_register() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.reg;
}

std::vector<Change> changes() {
  cpu::Guard lock(cpu::platform_mutex());
  refresh();
  return g.changes;
}

void clear_changes() {
  cpu::Guard lock(cpu::platform_mutex());
  g.changes.clear();
}

}  // namespace hw::led_panel
