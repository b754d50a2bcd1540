/*
 * Turns switch states into levels on GPIO inputs: each setter ends in set_pin, which drives the
 * pin low for on and releases it for off.
 */
#include "platform/hw/switches.h"

#include "platform/executive/cpu_model.h"
#include "platform/hw/gpio.h"

namespace hw::switches {
namespace {

void set_pin(unsigned pin, bool on) {
  if (on) {
    gpio::drive_input(pin, false);
  } else {
    gpio::release_input(pin);
  }
}

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  set_dips(0);
  press_button(false);
  set_input(kInput8Pin, false);
  set_input(kInput9Pin, false);
}

void detach() { attach(); }

void press_button(bool pressed) { set_pin(kButtonPin, pressed); }

void set_dip(unsigned n, bool on) {
  // Switch 7 gives 64 + 7 - 1 = pin 70; 0 and 8 are ignored, so a bad number reaches no other pin.
  if (n >= 1 && n <= 7) set_pin(kDipFirstPin + n - 1, on);
}

void set_dips(uint8_t mask) {
  cpu::Guard lock(cpu::platform_mutex());
  for (unsigned n = 1; n <= 7; ++n) set_dip(n, (mask >> (n - 1)) & 1);
}

void set_input(unsigned pin, bool on) {
  if (pin == kInput8Pin || pin == kInput9Pin) set_pin(pin, on);
}

}  // namespace hw::switches
