// Model of the board's LED panel on GPIO pins 48-63: nine LEDs of one or
// two colours (LED 0 pins 53/54, 1-4 pins 55/56, 57/58, 59/60, 61/62, 5
// pins 49/50, 6 pin 48 lit when low, 7 pin 63 (flash activity), 8 pin 51;
// the others lit when high).  A pin lights its colour only while it is an
// output at the lit level.  On platforms 8, 11, 15 and 18 LEDs 1-4 sit
// behind an 8-bit shift register clocked on the rising edge of pin 55
// with the data on pin 56 (LED i in bits 2(i-1) and 2(i-1)+1: 01 first
// colour, 10 second, 11 both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hw::led_panel {

constexpr unsigned kLeds = 9;

// Needs the GPIO model attached.
void attach(unsigned platform_id);
void detach();

// 0 off, 1 first colour, 2 second colour, 3 both.
unsigned state(unsigned led);
uint8_t shift_register();

// The changes of the LEDs, in order: the last kKeptChanges at most (a
// board in fast time blinks an LED some 100,000 times a second of wall
// time; the oldest half goes when the log is full).
constexpr size_t kKeptChanges = 65536;
struct Change {
  uint64_t at_ns;
  unsigned led;
  unsigned state;
};
std::vector<Change> changes();
void clear_changes();

}  // namespace hw::led_panel
