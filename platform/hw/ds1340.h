// Model of the DS1340 real-time clock on the I2C bus (address 0x68):
// registers 0x00 seconds (bit 7 oscillator stop), 0x01 minutes, 0x02
// hours (24-hour; bit 7 century enable, bit 6 century), 0x03 day of week
// 1-7, 0x04 date, 0x05 month, 0x06 year, 0x07 control, 0x08 trickle
// charger, 0x09 flags (bit 7 oscillator stopped), all BCD.  The register
// pointer is set by the first byte of a write and advances (0x09 wraps to
// 0x00); the time registers are latched at the start of a read so that a
// multi-byte read is consistent.  Leap years are every fourth year, as the
// chip counts them.
//
// The clock runs on simulated time at a settable rate.  Its battery-backed
// state is kept in a file of the board's state directory (or in memory):
// across a board reset the clock goes on with the host's time.  A new
// clock has never been set: its oscillator is stopped and the stop flag
// is up.
#pragma once

#include <cstdint>
#include <string>

namespace hw::ds1340 {

constexpr uint8_t kAddress = 0x68;

// Needs the I2C bus model attached.  An empty path keeps the state in
// memory.
void attach(const std::string& state_file = "");
void detach();

// For tests and the board.
struct Time {
  int year, month, day, hour, minute, second;  // month 1-12
  int weekday;                                 // 1-7 as the chip counts
};
void set_time(const Time& t);  // also starts the oscillator
Time time();
bool running();
// Rate in parts per thousand of real speed (1000 exact, 1100 is 10 % fast).
void set_rate_permille(uint32_t rate);
void set_present(bool present);
uint8_t reg(unsigned r);

}  // namespace hw::ds1340
