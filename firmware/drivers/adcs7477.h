// ADCS7477 10-bit A/D converter on the chip-select serial bus
// ("adcs7477_0"; chip select bank 1 bit 6, active low, 16-bit words).
#pragma once

#include <cstdint>

#include "firmware/drivers/csim.h"

struct Adcs7477Dev {
  uint32_t open_count;
  CsimHandle* serial;
};
extern Adcs7477Dev _adcs7477_devices[1];

constexpr uint32_t ADCS7477_RANGE = 0x3FF;

// The device state as the handle, or null (also when no converter answers
// the first conversion).
Adcs7477Dev* adcs7477_open(const char* name);
int adcs7477_close(Adcs7477Dev* h);
// A conversion: 0..1023; -1 when no converter drives the data line (a
// word of all ones).
int adcs7477_read(Adcs7477Dev* h, uint32_t* value);
