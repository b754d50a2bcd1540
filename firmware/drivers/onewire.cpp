/*
 * Drives a one-wire bus by switching a GPIO pin between driven low and input, with timed slots
 * that bytes, the ROM search and device addressing are built on. The search state and current pin
 * are file-wide, so only one search or transfer can run at a time. dow_open_device and
 * dow_init_by_pin take the bus lock before they change the pin; after a successful open the caller
 * exchanges bytes and then calls dow_close_device.
 */
#include "firmware/drivers/onewire.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/qn7k_hw.h"
#include "firmware/include/fw_assert.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/hw/bus.h"

uint32_t dow_pin = 24;
volatile uint32_t dow_open_count = 0;
uint32_t isrlev = 0;

namespace {

// The ROM search state.
int last_discrepancy = -1;
// Nonzero at the ROM bit positions where the search has already turned to the 1 branch.
uint8_t markers[64];
bool search_done = false;

uint32_t bank(uint32_t pin) { return qn7k_gpio_bank_base(pin); }
// A bank has 16 pins, so pin 24 is bit 8 of its bank.
uint32_t bit(uint32_t pin) { return 1u << (pin & 15); }

void line_low() {
  // The output level is cleared before the pin becomes an output, so that it never drives the line
  // high.
  hw::wr32(bank(dow_pin) + QN7K_GPIO_CLR, bit(dow_pin));
  hw::wr32(bank(dow_pin) + QN7K_GPIO_MKOUT, bit(dow_pin));
}
void line_release() { hw::wr32(bank(dow_pin) + QN7K_GPIO_MKIN, bit(dow_pin)); }
int line_level() { return (hw::rd32(bank(dow_pin) + QN7K_GPIO_LEVEL) & bit(dow_pin)) != 0 ? 1 : 0; }
void delay_us(uint32_t us) { qn7k_clk_delay_us(us); }

// Interrupts are masked only around the test and set of the lock; the one-second sleep between
// tries runs with them enabled. The caller must be a task that may block.
bool lock_bus() {
  const uint32_t tps = time_ticks_per_second();
  for (unsigned i = 0; i < DOW_LOCK_TRIES; ++i) {
    rtems_interrupt_level level = rtems_interrupt_disable();
    if (dow_open_count == 0) {
      dow_open_count = 1;
      rtems_interrupt_enable(level);
      return true;
    }
    rtems_interrupt_enable(level);
    rtems_task_wake_after(tps);
  }
  return false;
}

void search_reset() {
  last_discrepancy = -1;
  std::memset(markers, 0, sizeof markers);
  search_done = false;
}

uint32_t enumerate_all(DowDevice* table, uint32_t max) {
  if (table == nullptr || max == 0) return 0;
  search_reset();
  uint32_t n = 0;
  while (n < max) {
    if (enumerate(&table[n]) == 0) break;
    table[n].pin = dow_pin;
    ++n;
    // The last device found already ends the search, which saves a further pass over the bus.
    if (search_done) break;
  }
  std::qsort(table, n, sizeof(DowDevice), device_cmp);
  return n;
}

}  // namespace

int dow_reset() {
  isrlev = rtems_interrupt_disable();
  line_low();
  // A reset pulse must last at least 480 us. Interrupts stay masked until the presence sample, so
  // that the sample falls inside the device's answer.
  delay_us(550);
  line_release();
  // A device answers 15-60 us after the release with 60-240 us of low.
  delay_us(70);
  int presence = line_level() == 0 ? 1 : 0;
  rtems_interrupt_enable(isrlev);
  delay_us(480);
  return presence;
}

void send_bit(int b) {
  isrlev = rtems_interrupt_disable();
  line_low();
  // Both slots last about 65 us: a 1 is low for 2 us and a 0 for 63. Only the low part is masked,
  // as extra time with the line released does no harm.
  if (b) {
    delay_us(2);
    line_release();
    rtems_interrupt_enable(isrlev);
    delay_us(63);
  } else {
    delay_us(63);
    line_release();
    rtems_interrupt_enable(isrlev);
    delay_us(2);
  }
}

int dow_read_bit() {
  isrlev = rtems_interrupt_disable();
  line_low();
  delay_us(2);
  line_release();
  // Samples about 14 us after the falling edge, within the 15 us for which a device's bit is
  // valid.
  delay_us(12);
  int b = line_level();
  rtems_interrupt_enable(isrlev);
  delay_us(50);
  return b;
}

void dow_send_byte(uint8_t byte) {
  // Lowest bit first: 0xF0 goes out as four zeros, then four ones.
  for (int i = 0; i < 8; ++i) send_bit((byte >> i) & 1);
}

uint8_t dow_read_byte() {
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) v = uint8_t(v | (dow_read_bit() << i));
  return v;
}

int device_cmp(const void* a, const void* b) {
  return std::memcmp(static_cast<const DowDevice*>(a)->rom, static_cast<const DowDevice*>(b)->rom, 8);
}

uint8_t enumerate(DowDevice* d) {
  std::memset(d, 0, sizeof *d);
  if (search_done) return 0;
  // The presence result is not needed: on an empty bus both reads below give 1, which ends the
  // search.
  dow_reset();
  dow_send_byte(0xF0);
  int last_zero = -1;
  for (int i = 0; i < 64; ++i) {
    int b = dow_read_bit();
    int c = dow_read_bit();
    int dir;
    if (b && c) {
      // Nobody answers (any more): no device from this search.
      std::memset(d, 0, sizeof *d);
      search_done = true;
      return 0;
    }
    // Devices send each ROM bit and then its complement. Different values mean all those still
    // taking part agree; two zeros mean both branches exist.
    if (b != c) {
      dir = b;
    } else if (i == last_discrepancy || markers[i]) {
      dir = 1;
      if (i == last_discrepancy) {
        // A new branch: the positions after it are searched afresh.
        std::memset(markers + i + 1, 0, sizeof markers - size_t(i) - 1);
      }
      markers[i] = 1;
    } else {
      dir = 0;
      last_zero = i;
    }
    if (dir) d->rom[i / 8] = uint8_t(d->rom[i / 8] | (1u << (i % 8)));
    send_bit(dir);
  }
  // The last position where 0 was taken is where the next pass turns to 1. Two devices that differ
  // only at bit 5 give 5 after the first pass and -1 after the second, which ends the search.
  last_discrepancy = last_zero;
  search_done = last_discrepancy == -1;
  return d->rom[0];
}

// Takes no lock and uses the current pin, so the caller must make sure that nobody else is using
// the bus.
uint32_t dow_init(DowDevice* table, uint32_t max) { return enumerate_all(table, max); }

uint32_t dow_init_by_pin(DowDevice* table, uint32_t max, uint32_t pin) {
  if (!lock_bus()) return 0;
  dow_pin = pin;
  uint32_t n = enumerate_all(table, max);
  dow_close_device();
  return n;
}

void dow_exit() {}

int dow_open_device(const DowDevice* device) {
  fw_assert(device != nullptr, "handle", "onewire");
  if (!lock_bus()) return -1;
  dow_pin = device->pin;
  if (!dow_reset()) {
    dow_close_device();
    return -1;
  }
  dow_send_byte(0x55);
  for (int i = 0; i < 8; ++i) dow_send_byte(device->rom[i]);
  return 0;
}

void dow_close_device() {
  rtems_interrupt_level level = rtems_interrupt_disable();
  if (dow_open_count > 0) dow_open_count = dow_open_count - 1;
  rtems_interrupt_enable(level);
}
