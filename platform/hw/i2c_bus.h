// Model of the board's I2C bus: the two open-drain lines on GPIO pins 26
// (SDA) and 27 (SCL) with the devices that sit on them.  The bus watches
// both pins, decodes START, repeated START, STOP, bytes and acknowledges
// as a device sees them (data sampled on the rising clock edge, driven
// after the falling one) and hands the traffic to the addressed device,
// which answers by pulling SDA low through the pin's external drive.
//
// Devices (lm75.h, ds1340.h) register with their 7-bit address.  A test
// can hold SCL low (a device stretching the clock for ever).
#pragma once

#include <cstdint>

namespace hw::i2c_bus {

constexpr unsigned kSdaPin = 26;
constexpr unsigned kSclPin = 27;

struct Device {
  uint8_t address = 0;
  void* ctx = nullptr;
  // The device is addressed (read: the master reads next); true = ACK.
  bool (*start)(void* ctx, bool read) = nullptr;
  // A byte from the master; true = ACK.
  bool (*write)(void* ctx, uint8_t byte) = nullptr;
  // The next byte for the master.
  uint8_t (*read)(void* ctx) = nullptr;
  // STOP, or a new START, ends the device's transfer.
  void (*stop)(void* ctx) = nullptr;
};

// Needs the GPIO model (gpio.h) attached.
void attach();
void detach();
void add_device(const Device& d);
void remove_device(uint8_t address);

// For tests.
void hold_scl(bool low);
struct Counts {
  uint64_t starts = 0;   // START and repeated START
  uint64_t stops = 0;
  uint64_t nacked = 0;   // address bytes nobody acknowledged
};
Counts counts();
// True when neither the master nor a device pulls a line low.
bool idle();

}  // namespace hw::i2c_bus
