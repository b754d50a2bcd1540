// Model of a one-wire bus on a GPIO pin (the board's is pin 24): the line
// is pulled up and every party can only pull it low.  The bus watches the
// pin and times each low phase the master makes in simulated time: at
// least 480 us is a reset, which the devices answer with a presence pulse
// (low from 30 us to 150 us after the master lets go); a shorter one is a
// time slot, which a device reads as 1 when the master let go within 15 us
// and as 0 otherwise.  In a slot where a device sends a 0 it holds the line
// low from the master's falling edge for 30 us.  Several devices on the
// bus make the wired AND that the ROM search relies on.
#pragma once

#include <cstdint>

namespace hw::onewire_bus {

constexpr unsigned kDefaultPin = 24;

struct Device {
  void* ctx = nullptr;
  // A reset pulse: the device starts over; true when it answers.
  bool (*reset)(void* ctx) = nullptr;
  // A slot begins: true when the device sends a 0 in it (holds the line).
  bool (*slot_begin)(void* ctx) = nullptr;
  // The slot's bit as written by the master (1 short low, 0 long low).
  void (*slot_end)(void* ctx, bool bit) = nullptr;
};

// Needs the GPIO model attached.
void attach(unsigned pin = kDefaultPin);
void detach();
// Returns an id for remove_device.
int add_device(const Device& d);
void remove_device(int id);

struct Counts {
  uint64_t resets = 0;
  uint64_t presence = 0;  // resets answered
  uint64_t slots = 0;
};
Counts counts();

}  // namespace hw::onewire_bus
