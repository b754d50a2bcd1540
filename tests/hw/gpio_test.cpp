// A bit-banged I2C bus on the GPIO pins.  A write or a drive that moves
// one pin is told without the general settle of its bank; run both ways,
// the same pin sequences must leave the same levels, the same watcher
// calls, the same bytes on the bus and the same latched interrupts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/i2c_bus.h"
#include "platform/hw/intc.h"

namespace {

using namespace hw;

constexpr uint32_t kBank1 = gpio::kBase + 0x40;
constexpr uint32_t kSda = 1u << (i2c_bus::kSdaPin - 16);
constexpr uint32_t kScl = 1u << (i2c_bus::kSclPin - 16);
constexpr unsigned kSclVector = 7;  // the clock pin's vector
constexpr uint8_t kAddress = 0x48;

std::vector<std::string>* g_log = nullptr;

__attribute__((format(printf, 1, 2))) void note(const char* fmt, ...) {
  char line[64];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  g_log->emplace_back(line);
}

// The device answers every byte but 0xEE, and sends 0xA5, 0x3C, ...
struct Device {
  uint8_t next = 0xA5;
};
bool dev_start(void*, bool read) {
  note("start %u", unsigned(read));
  return true;
}
bool dev_write(void*, uint8_t byte) {
  note("byte %02x", unsigned(byte));
  return byte != 0xEE;
}
uint8_t dev_read(void* ctx) {
  auto* d = static_cast<Device*>(ctx);
  const uint8_t b = d->next;
  d->next = uint8_t(d->next ^ 0x99);
  return b;
}
void dev_stop(void*) { note("stop"); }

// Pin 16 going low makes a device pull pin 33 (another bank) low, and pin
// 33 going low makes it pull pin 20 (the bank being told) low.
void answer(void*, unsigned pin, bool level) {
  note("pin %u=%u", pin, unsigned(level));
  if (pin == 16 && !level) gpio::drive_input_locked(33, false);
  if (pin == 16 && level) gpio::release_input_locked(33);
  if (pin == 33 && !level) gpio::drive_input_locked(20, false);
  if (pin == 33 && level) gpio::release_input_locked(20);
}

// The master, open drain: data low, a line pulled by making it an output.
// After each step the levels and the pending vectors are noted, and the
// pending ones cleared (a level held latches again).
struct Master {
  void step(uint32_t offset, uint32_t bits) {
    wr32(kBank1 + offset, bits);
    note("levels %04x pending %08x", rd32(kBank1 + 0x18), intc::pending());
    wr32(intc::kBase + intc::kIstat, 0xFFFFFFFF);
  }
  void low(uint32_t bits) { step(0x14, bits); }
  void let_go(uint32_t bits) { step(0x10, bits); }
  bool sda() { return (rd32(kBank1 + 0x18) & kSda) != 0; }
  void start() {
    let_go(kSda);
    let_go(kScl);
    low(kSda);
    low(kScl);
  }
  bool bit(bool one) {
    if (one) {
      let_go(kSda);
    } else {
      low(kSda);
    }
    let_go(kScl);
    const bool seen = sda();
    low(kScl);
    return seen;
  }
  bool byte_out(uint8_t v) {
    for (int i = 7; i >= 0; --i) bit(((v >> i) & 1) != 0);
    const bool ack = !bit(true);
    note("ack %u", unsigned(ack));
    return ack;
  }
  void byte_in(bool ack) {
    unsigned v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 1) | (bit(true) ? 1u : 0u);
    bit(!ack);
    note("read %02x", v);
  }
  void stop() {
    low(kSda);
    let_go(kScl);
    let_go(kSda);
  }
};

// A board of the models the bus needs, attached for one run.
struct Models {
  Models() {
    cpu::reset_state();
    bus_clear();
    intc::attach();
    gpio::attach();
    i2c_bus::attach();
    i2c_bus::add_device({kAddress, &device, dev_start, dev_write, dev_read, dev_stop});
  }
  ~Models() {
    i2c_bus::detach();
    gpio::detach();
    intc::detach();
    bus_clear();
  }
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;
  Device device;
};

// The whole traffic of one run: transfers of every kind, lines moved
// together, and watchers that answer across banks.
std::vector<std::string> run(uint8_t clock_mode, bool general) {
  Models models;
  std::vector<std::string> log;
  g_log = &log;
  gpio::general_settle_only(general);
  wr8(intc::kBase + kSclVector, clock_mode);
  for (unsigned pin : {16u, 20u, 22u, 33u}) gpio::watch(pin, answer, nullptr);
  Master m;
  m.step(0x08, 0xFFFF);  // every output low once it is one
  // A write, then a read after a repeated start: ACK, then NACK.
  m.start();
  m.byte_out(kAddress << 1);
  m.byte_out(0x01);
  m.stop();
  m.start();
  m.byte_out(kAddress << 1);
  m.byte_out(0x00);
  m.let_go(kSda);
  m.let_go(kScl);
  m.low(kSda);
  m.low(kScl);
  m.byte_out(uint8_t((kAddress << 1) | 1));
  m.byte_in(true);
  m.byte_in(false);
  m.stop();
  // Nobody at the address; a byte the device refuses.
  m.start();
  m.byte_out(0x50 << 1);
  m.stop();
  m.start();
  m.byte_out(kAddress << 1);
  m.byte_out(0xEE);
  m.stop();
  // Both lines in one write (in pin order: a START, then no STOP since
  // the clock is still low), and pins whose watchers answer, alone and
  // with another pin of the bank (told before the answer in the next
  // bank).
  m.let_go(kSda | kScl);
  m.low(kSda | kScl);
  m.let_go(kSda | kScl);
  m.low(1u << 0);
  m.let_go(1u << 0);
  m.low((1u << 0) | kScl);
  m.let_go((1u << 0) | kScl);
  m.low((1u << 0) | (1u << 6));
  m.let_go((1u << 0) | (1u << 6));
  gpio::drive_input(33, false);
  gpio::release_input(33);
  const i2c_bus::Counts c = i2c_bus::counts();
  note("starts %u stops %u", unsigned(c.starts), unsigned(c.stops));
  note("nacked %u", unsigned(c.nacked));
  g_log = nullptr;
  return log;
}

TEST(Gpio, OnePinAtATimeLeavesWhatTheGeneralSettleLeaves) {
  // The clock's vector in each trigger mode, not enabled (as the image
  // leaves it) and enabled at level 1.
  for (const uint8_t mode : {0x00, 0x08, 0x10, 0x18, 0x41, 0x49, 0x51, 0x59}) {
    const std::vector<std::string> general = run(mode, true);
    const std::vector<std::string> direct = run(mode, false);
    EXPECT_EQ(direct, general) << "mode " << int(mode);
    // What the device and the master saw, so that both ways are right and
    // not only alike.
    std::vector<std::string> seen;
    for (const std::string& line : direct) {
      if (line.rfind("levels", 0) != 0 && line.rfind("pin", 0) != 0) seen.push_back(line);
    }
    const std::vector<std::string> want = {
        "start 0", "ack 1", "byte 01", "ack 1", "stop",           // a write
        "start 0", "ack 1", "byte 00", "ack 1", "stop",           // then a read
        "start 1", "ack 1", "read a5", "read 3c", "stop",         // after a repeated START
        "ack 0",                                                  // nobody there
        "start 0", "ack 1", "byte ee", "ack 0", "stop",           // a refused byte
        "starts 6 stops 4", "nacked 1"};
    EXPECT_EQ(seen, want) << "mode " << int(mode);
  }
}

}  // namespace
