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

// For tests and the board's control: the value the converter reads
// (0-1023), the supply voltage in tenths of a volt (the value whose
// voltage comes nearest, 1.4 V to 53.4 V), or a whole 16-bit word as it
// comes off the wire.
void set_value(uint32_t value);
void set_supply_decivolts(uint32_t dv);
void set_word(uint16_t word);
// A converter taken off the board: nothing drives the data line, every
// transfer reads all ones.  Fitting it again keeps the value it had.
void set_present(bool present);
uint64_t conversions();

}  // namespace hw::adcs7477
