// Model of the QN7K synchronous serial interface (CSI) at 0x60005000, an
// SPI-style master: +0x00 control (written 0xC0 for 8-bit or 0xE0 for
// 16-bit words, 0x10 an option bit; reads bit 0 busy), +0x04 mode, +0x08
// the word received, +0x0C the word to send (writing starts the
// transfer).  Its clock, data-out and data-in lines are GPIO pins 16, 17
// and 18, which must be handed to the interface (else the data-in line
// floats high).  Devices sit on it with a chip-select pin of their own; a
// transfer goes to the device whose chip select is active and finishes at
// once.
#pragma once

#include <cstdint>

namespace hw::csi {

constexpr uint32_t kBase = 0x60005000;

struct Device {
  unsigned cs_pin = 0;
  bool cs_active_high = false;
  void* ctx = nullptr;
  // A word of the given width (8 or 16) in, the word clocked out back.
  uint32_t (*transfer)(void* ctx, uint32_t word, unsigned bits) = nullptr;
};

// Needs the GPIO model attached.
void attach();
void detach();
void add_device(const Device& d);
void remove_device(unsigned cs_pin);

// For tests.
uint32_t control();
uint32_t mode();
uint64_t transfers();

}  // namespace hw::csi
