// Model of the QN7K GPIO banks at 0x60001000: five banks of 16 pins (pins
// 0-73), bank b at 0x60001000 + 0x40 * b.  Registers of a bank: +0x00 output
// data, +0x04 direction (1 = output), +0x08 write 1s to drive low, +0x0C
// write 1s to drive high, +0x10 write 1s to make inputs, +0x14 write 1s to
// make outputs, +0x18 pin levels, +0x1C 1 = pin handed to its peripheral,
// +0x20 1 = the peripheral's second function.
//
// The level on a pin is the driven output when the pin is an output, else
// what an external device drives, else high (pull-up); so an open-drain bus
// (I2C, one-wire) works by switching a pin between output-low and input.
// Pins that can raise interrupts pulse or hold their interrupt-controller
// line as the vector's configured trigger mode says (bits 3-4 of its
// configuration byte: 0 level high, 0x08 level low, 0x10 rising edge, 0x18
// falling edge).  A level-triggered line follows the pin from the next
// change of its level on.
#pragma once

#include <cstdint>

namespace hw::gpio {

constexpr uint32_t kBase = 0x60001000;
constexpr unsigned kPins = 74;

void attach();
void detach();

// What the chip drives: the output data bit of the pin, and its direction.
bool pin_output_level(unsigned pin);
bool pin_is_output(unsigned pin);
// The same for a bank's 16 pins at once (platform lock held): bit i is
// pin 16 * bank + i.
uint16_t bank_output_levels(unsigned bank);
uint16_t bank_outputs(unsigned bank);
// True when the pin is handed to its peripheral (+0x1C).
bool pin_is_peripheral(unsigned pin);

// An external device or a test drives an input pin.  release() stops
// driving it (the pull-up makes it high again).
void drive_input(unsigned pin, bool level);
void release_input(unsigned pin);
// The same for a model that holds the platform lock (a pin's watcher).
void drive_input_locked(unsigned pin, bool level);
void release_input_locked(unsigned pin);

// Called (platform lock held) when the level seen on the pin changes.  One
// watcher per pin; nullptr removes it.
using PinWatch = void (*)(void* ctx, unsigned pin, bool level);
void watch(unsigned pin, PinWatch fn, void* ctx);

// The level on the wire (what +0x18 reads).
bool pin_level(unsigned pin);

// For tests: tell every change through the general settle of the banks,
// as if each write and drive moved several pins (off again at attach()).
void general_settle_only(bool on);

}  // namespace hw::gpio
