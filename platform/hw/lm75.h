// Model of the LM75 temperature sensor on the I2C bus (address 0x48):
// register 0 temperature (two bytes: a 9-bit two's-complement value in
// half degrees Celsius, the upper eight bits first, then bit 7 of the
// second byte), 1 configuration (one byte), 2 hysteresis and 3 overtemperature
// (two bytes each).  The first byte of a write sets the register pointer;
// reads continue from it.
#pragma once

#include <cstdint>

namespace hw::lm75 {

constexpr uint8_t kAddress = 0x48;

// Needs the I2C bus model attached.
void attach();
void detach();

// For tests: the temperature in half degrees Celsius (-110 to 250), or the
// two register bytes as the chip would send them.
void set_half_degrees(int half_degrees);
void set_raw(uint8_t msb, uint8_t lsb);
// A sensor that no longer answers its address.
void set_present(bool present);
uint8_t config();
// Reads of the temperature register since attach.
uint64_t temperature_reads();

}  // namespace hw::lm75
