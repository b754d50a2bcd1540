// Bit-banged I2C master on two GPIO pins (SDA 26, SCL 27).  Each device
// opens its own handle with its own timing; the bus runs with the slowest
// timing of all open handles and serialises transfers with a bus
// semaphore.  Lines are open drain: a line is driven low by making its pin
// an output (latch 0) and released by making it an input.
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"

// The six delays, in turns of the calibrated delay loop.
enum : unsigned {
  I2C_T_HALF = 0,      // half clock period
  I2C_T_SETUP,         // data setup (carried, used by no bus step)
  I2C_T_START_HOLD,
  I2C_T_RSTART_SETUP,
  I2C_T_STOP_SETUP,
  I2C_T_STRETCH,       // clock-stretch time-out
  I2C_T_COUNT
};

struct I2cBus;

struct I2cHandle {
  uint32_t t[I2C_T_COUNT];
  uint32_t flags;  // I2C_F_NO_DISPATCH
  I2cBus* bus;
  I2cHandle* next;
};
// Task dispatching stays disabled while a transfer of this handle runs.
constexpr uint32_t I2C_F_NO_DISPATCH = 0x1;

struct I2cBus {
  uint32_t sda;
  uint32_t scl;
  uint32_t t[I2C_T_COUNT];
  uint32_t open_count;
  rtems_id sem;  // "i2c0"
  I2cHandle* handles;
};
extern I2cBus _i2c_devices[1];

I2cHandle* i2c_open(const char* name, uint32_t period_ns, uint32_t setup_ns, uint32_t start_hold_ns,
                    uint32_t rstart_setup_ns, uint32_t stop_setup_ns, uint32_t stretch_ns, uint32_t flags);
int i2c_close(I2cHandle* h);
int i2c_reset(I2cHandle* h);
// Address and first byte, then count data bytes; count, or -1.
int i2c_write(I2cHandle* h, uint8_t address, uint8_t first, uint32_t count, const uint8_t* data);
int i2c_read(I2cHandle* h, uint8_t address, uint32_t count, uint8_t* buffer);
// Register read with a repeated START.
int i2c_read_at(I2cHandle* h, uint8_t address, uint8_t reg, uint32_t count, uint8_t* buffer);

// Nanoseconds to delay turns: ns x loops per microsecond / 1000 - 4, at
// least 1.
uint32_t i2c_ns_to_turns(uint32_t ns);
