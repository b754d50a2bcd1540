// DS1340 real-time clock on the I2C bus ("ds1340_0", address 0x68): BCD
// time registers 0x00-0x06 (seconds bit 7 oscillator stop; hours 24-hour
// with bit 7 century enable and bit 6 century), control 0x07, flags 0x09
// (bit 7 oscillator stopped).  Years 2000-2199; the time is exchanged as
// the runtime library's broken-down time.
#pragma once

#include <cstdint>
#include <ctime>

#include "firmware/drivers/i2c.h"

struct Ds1340Row {
  char bus[32];
  uint8_t address;
  uint32_t period_ns, setup_ns, start_hold_ns, rstart_setup_ns, stop_setup_ns;
  uint32_t flags;
};
extern const Ds1340Row _ds1340_devices[1];

struct Ds1340Handle {
  I2cHandle* i2c;
  uint8_t address;
};

Ds1340Handle* ds1340_open(const char* name);
int ds1340_close(Ds1340Handle* h);
int ds1340_get_rtc(Ds1340Handle* h, struct tm* time);
int ds1340_set_rtc(Ds1340Handle* h, const struct tm* time);
int ds1340_halt_rtc(Ds1340Handle* h);
int ds1340_dump_rtc_regs(Ds1340Handle* h);
