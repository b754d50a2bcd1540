// One-wire bus master bit-banged on a GPIO pin (the board's EEPROM sits on
// pin 24): reset with presence detection, write and read slots with
// interrupts masked during each slot, the ROM search that enumerates the
// devices on the bus, and Match ROM addressing of one device.  One user at
// a time holds the bus between dow_open_device and dow_close_device.
#pragma once

#include <cstdint>

// A device found by the enumeration.
struct DowDevice {
  uint8_t rom[8];  // as received; byte 0 is the family code
  uint32_t pin;    // GPIO pin of its bus
};

constexpr uint8_t DOW_FAMILY_DS2431 = 0x2D;

extern uint32_t dow_pin;                 // the current bus pin
extern volatile uint32_t dow_open_count; // the bus lock: 0 free, 1 taken
extern uint32_t isrlev;                  // interrupt state of the slot in progress

// Devices found on the current pin, sorted by ROM code; 0 for a null table
// or max 0.
uint32_t dow_init(DowDevice* table, uint32_t max);
// The same on the given pin, with the bus lock held (0 when it cannot be
// had).
uint32_t dow_init_by_pin(DowDevice* table, uint32_t max, uint32_t pin);
void dow_exit();

// Takes the bus lock and addresses the device (reset, Match ROM and the
// ROM code).  0; -1 when the lock cannot be had (nothing is sent) or no
// device answers the reset (the lock is given back).
int dow_open_device(const DowDevice* device);
// Gives the bus lock back.
void dow_close_device();

// A reset; 1 when a device answered with its presence pulse.
int dow_reset();
void dow_send_byte(uint8_t byte);
uint8_t dow_read_byte();
int dow_read_bit();
void send_bit(int bit);
// One step of the ROM search: fills the record and returns its family
// code, 0 when no further device is found.
uint8_t enumerate(DowDevice* device);
int device_cmp(const void* a, const void* b);

// The lock's retry budget: tries, a second apart.
constexpr unsigned DOW_LOCK_TRIES = 14;
