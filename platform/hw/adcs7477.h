// Model of the ADCS7477 10-bit A/D converter on the chip-select serial
// bus (chip select GPIO pin 22, active low), measuring the board's supply
// voltage.  Each 16-bit transfer returns a conversion: leading zeros, the
// 10-bit value in bits 2-11, two trailing zeros.  The supply voltage in
// tenths of a volt is (value x 520 + 511) / 1023 + 14.
#pragma once

#include <cstdint>

namespace hw::adcs7477 {

constexpr unsigned kCsPin = 22;

// Needs the CSI model attached.
void attach();
void detach();

// For tests: the value the converter reads (0-1023), the supply voltage
// in tenths of a volt, or a whole 16-bit word as it comes off the wire.
void set_value(uint32_t value);
void set_supply_decivolts(uint32_t dv);
void set_word(uint16_t word);
uint64_t conversions();

}  // namespace hw::adcs7477
