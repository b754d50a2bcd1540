// The DS2431 one-wire EEPROM (family code 0x2D): its 128-byte data memory
// in 8-byte rows, read with Read Memory and written row by row through the
// scratchpad (Write, Read and Copy Scratchpad).
#pragma once

#include <cstdint>

#include "firmware/drivers/onewire.h"

constexpr uint32_t DS2431_SIZE = 128;
constexpr uint32_t DS2431_ROW = 8;

// Bytes read from address on (reading stops at the end of the data
// memory); -1 when the device is not a DS2431, the address is above 127
// or the device cannot be addressed.
int dow_read_eeprom(const DowDevice* device, uint8_t* buffer, uint32_t address, uint32_t count);
// Data bytes written; -1 when the device is not a DS2431, address + length
// is above 128, the bytes around the range cannot be read, or a row does
// not reach the memory (the scratchpad does not hold what was sent, or the
// copy is not confirmed).
int dow_write_eeprom(const DowDevice* device, const uint8_t* data, uint32_t address, uint32_t length);
