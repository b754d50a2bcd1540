// LM75 temperature sensor on the I2C bus ("lm75_0", address 0x48).  A
// reading is kept for 100 ms so that frequent readers do not load the bus.
// Temperatures are in tenths of a kelvin: 2732 is 0.0 degrees Celsius.
#pragma once

#include <cstdint>

#include "firmware/drivers/i2c.h"

struct Lm75Row {
  char bus[32];
  uint8_t address;
  uint32_t period_ns, setup_ns, start_hold_ns, rstart_setup_ns, stop_setup_ns;
  uint32_t flags;
};
extern const Lm75Row _lm75_devices[1];

struct Lm75Cache {
  uint32_t valid;
  int32_t temperature;
  uint32_t tick;
};
extern Lm75Cache _lm75_cache[1];

struct Lm75Handle {
  I2cHandle* i2c;
  uint8_t address;
  uint32_t lifetime;  // ticks
  Lm75Cache* cache;
};

constexpr int32_t LM75_ZERO_CELSIUS = 2732;

Lm75Handle* lm75_open(const char* name);
int lm75_close(Lm75Handle* h);
int lm75_get_temp(Lm75Handle* h, int32_t* temperature);
// The chip's two temperature bytes in tenths of a kelvin.
int32_t lm75_decode(uint8_t msb, uint8_t lsb);
