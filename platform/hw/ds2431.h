// Model of the DS2431 1024-bit one-wire EEPROM (family code 0x2D) on the
// one-wire bus model: ROM commands Read ROM 0x33, Match ROM 0x55, Skip ROM
// 0xCC and Search ROM 0xF0; memory commands Read Memory 0xF0, Write
// Scratchpad 0x0F, Read Scratchpad 0xAA (target address, ending
// offset/status byte, data, inverted CRC-16) and Copy Scratchpad 0x55
// (the three authorisation bytes; after the programming time the device
// answers with alternating 1s and 0s).  Bits go least significant first.
//
// Its memory (128 data bytes and the 16 bytes of the register page) and
// its scratchpad are kept in a file of the board's state directory, or in
// memory for unit tests, so that they survive a board reset.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hw::ds2431 {

struct Config {
  uint64_t serial = 0x000001A2B3C4ull;  // the 48-bit serial number
  std::string file;                     // empty: in memory
};

// Needs the one-wire bus model attached.  Several devices may sit on the
// bus; each call adds one and returns its index.
int attach(const Config& config = Config{});
void detach_all();

// For tests, by index.
std::array<uint8_t, 8> rom(int device);
std::array<uint8_t, 144> memory(int device);
void set_memory(int device, unsigned address, uint8_t value);
void set_present(int device, bool present);
// Copies fail (the scratchpad is not written to memory).
void set_copy_fails(int device, bool fail);
// Write Scratchpad stores its bytes with the given bits inverted (a
// disturbed line); 0 for none.
void set_scratchpad_corruption(int device, uint8_t mask);
uint64_t copies(int device);

// The one-wire CRC-8 (x^8 + x^5 + x^4 + 1) of a byte sequence.
uint8_t crc8(const uint8_t* p, unsigned n);

}  // namespace hw::ds2431
