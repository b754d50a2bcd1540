// Model of the board's switches on their GPIO pins, all active low (an
// input reads low while it is on): the seven DIP switches on pins 64-70,
// the status button on pin 43, and the two inputs on pins 19 and 20.  An
// input that is off is left to the pin's pull-up.
#pragma once

#include <cstdint>

namespace hw::switches {

constexpr unsigned kButtonPin = 43;
constexpr unsigned kDipFirstPin = 64;  // DIP switch 1; 7 is pin 70
constexpr unsigned kInput8Pin = 19;
constexpr unsigned kInput9Pin = 20;

// Needs the GPIO model attached.  All switches off, the button released.
void attach();
void detach();

void press_button(bool pressed);
// n is 1-7.
void set_dip(unsigned n, bool on);
// The DIP switches at once: bit n-1 for switch n.
void set_dips(uint8_t mask);
// Pins 19 and 20.
void set_input(unsigned pin, bool on);

}  // namespace hw::switches
