// The chip's models as other models and tests use them: GPIO pin levels
// and interrupts, the system controller's key, UART 1's line timing and
// interrupt sources.
#include <gtest/gtest.h>

#include <vector>

#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/intc.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/pit.h"
#include "platform/hw/quenel.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/trace_model.h"
#include "platform/hw/uart1.h"

namespace {

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu::reset_state();
    hw::bus_clear();
    hw::intc::attach();
    hw::pit::attach();
    hw::sysctl::attach();
    hw::gpio::attach();
    hw::uart1::attach();
  }
  void TearDown() override {
    hw::uart1::detach();
    hw::gpio::detach();
    hw::intc::detach();
    hw::bus_clear();
  }
  static constexpr uint32_t kBank1 = hw::gpio::kBase + 0x40;
};

struct Seen {
  std::vector<bool> levels;
};
void on_level(void* ctx, unsigned, bool level) { static_cast<Seen*>(ctx)->levels.push_back(level); }

TEST_F(ModelTest, AnEmptyStaticBankReadsAllOnes) {
  hw::mpmc::attach_empty_bank(2);
  hw::wr16(0x08000000, 0x0090);  // a probe's read-id command goes nowhere
  EXPECT_EQ(hw::rd16(0x08000000), 0xFFFFu);
  EXPECT_EQ(hw::rd32(0x0BFFFFFC), 0xFFFFFFFFu);
  EXPECT_EQ(hw::rd8(0x08000003), 0xFFu);
  EXPECT_FALSE(hw::bus_is_mapped(0x0C000000));  // bank 3 was not asked for
  hw::mpmc::attach_empty_bank(0);               // bank 0 (the internal RAM's window) is never an empty bank
  EXPECT_FALSE(hw::bus_is_mapped(0x00100000));
}

TEST_F(ModelTest, GpioOpenDrainLevels) {
  // Pin 26 (bank 1 bit 10): pulled up, pulled low by a device, driven low
  // by the chip; releasing both gives the pull-up back.
  Seen seen;
  hw::gpio::watch(26, on_level, &seen);
  EXPECT_TRUE(hw::gpio::pin_level(26));
  hw::gpio::drive_input(26, false);
  EXPECT_FALSE(hw::gpio::pin_level(26));
  EXPECT_EQ(hw::rd32(kBank1 + 0x18) & (1u << 10), 0u);
  hw::gpio::release_input(26);
  hw::wr32(kBank1 + 0x08, 1u << 10);  // data low
  EXPECT_TRUE(hw::gpio::pin_level(26));  // still an input
  hw::wr32(kBank1 + 0x14, 1u << 10);  // make output
  EXPECT_TRUE(hw::gpio::pin_is_output(26));
  EXPECT_FALSE(hw::gpio::pin_level(26));
  hw::gpio::drive_input(26, true);  // a device cannot win against the chip
  EXPECT_FALSE(hw::gpio::pin_level(26));
  hw::wr32(kBank1 + 0x10, 1u << 10);  // back to input
  EXPECT_TRUE(hw::gpio::pin_level(26));
  EXPECT_EQ(seen.levels, (std::vector<bool>{false, true, false, true}));
}

// A write that changes several pins tells their watchers pin by pin, and
// each change once: when a watcher answers on another pin (a device on an
// open-drain bus), what is still untold is told from there on in pin
// order, the answer among it.
struct Told {
  std::vector<std::pair<unsigned, bool>> changes;
};
Told* g_told = nullptr;
void on_told(void*, unsigned pin, bool level) {
  g_told->changes.emplace_back(pin, level);
  // A device answers pin 16 going low by pulling pin 20 low, and pin 17
  // going low by pulling pin 18 low.
  if (pin == 16 && !level) hw::gpio::drive_input(20, false);
  if (pin == 17 && !level) hw::gpio::drive_input(18, false);
}

TEST_F(ModelTest, GpioWatchersAreToldInPinOrderWithAnswersAtOnce) {
  Told told;
  g_told = &told;
  for (unsigned pin : {16u, 17u, 18u, 19u, 20u, 33u}) hw::gpio::watch(pin, on_told, nullptr);
  hw::wr32(kBank1 + 0x08, 0xFFFF);                        // data low
  hw::wr32(kBank1 + 0x14, (1u << 0) | (1u << 1) | (1u << 3));  // pins 16, 17 and 19 outputs: low
  const std::vector<std::pair<unsigned, bool>> want = {{16, false}, {17, false}, {18, false}, {19, false}, {20, false}};
  EXPECT_EQ(told.changes, want);
  EXPECT_EQ(hw::rd32(kBank1 + 0x18) & 0x1F, 0u);
  told.changes.clear();
  hw::gpio::release_input(18);
  hw::gpio::drive_input(33, false);  // another bank
  EXPECT_EQ(told.changes, (std::vector<std::pair<unsigned, bool>>{{18, true}, {33, false}}));
  EXPECT_EQ(hw::rd32(kBank1 + 0x18) & 0x1F, 1u << 2);
  g_told = nullptr;
}

TEST_F(ModelTest, TheLedLogKeepsTheLatestChangesOnly) {
  // LED 8 on pin 51 (bank 3 bit 3), lit when high, blinks far more often
  // than the log keeps.
  hw::led_panel::attach(7);
  constexpr uint32_t kBank3 = hw::gpio::kBase + 3 * 0x40;
  hw::wr32(kBank3 + 0x14, 1u << 3);
  constexpr size_t kBlinks = hw::led_panel::kKeptChanges + 1000;
  for (size_t i = 0; i < kBlinks; ++i) hw::wr32(kBank3 + ((i & 1) != 0 ? 0x08 : 0x0C), 1u << 3);
  const auto kept = hw::led_panel::changes();
  ASSERT_GE(kept.size(), hw::led_panel::kKeptChanges / 2);
  ASSERT_LE(kept.size(), hw::led_panel::kKeptChanges);
  EXPECT_EQ(kept.back().led, 8u);
  EXPECT_EQ(kept.back().state, kBlinks % 2);  // the last write lit it when the count is odd
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_NE(kept[i].state, kept[i - 1].state) << i;
  hw::led_panel::detach();
}

// The LED log follows what the pins show, whatever raised the look: a pin
// made an input keeps its level (the pull-up), so its LED going dark is
// logged at the next change of any panel pin, before that change; an LED
// behind the shift register follows the register bits clocked in, not its
// own pins.
TEST_F(ModelTest, TheLedLogFollowsDirectionChangesAndTheShiftRegister) {
  constexpr uint32_t kBank3 = hw::gpio::kBase + 3 * 0x40;
  using Log = std::vector<std::pair<unsigned, unsigned>>;  // LED, state
  auto logged = [] {
    Log out;
    for (const auto& c : hw::led_panel::changes()) out.emplace_back(c.led, c.state);
    return out;
  };
  struct Case {
    unsigned platform;
    Log want;
  };
  // Pins 53 (LED 0), 57 (LED 2 without the register) and 51 (LED 8) made
  // outputs and driven high one by one; then 53 and 57 made inputs (no level
  // change), then 51 low; then
  // on the register boards two clock pulses with the data pin high.
  for (const Case& c : {Case{7, {{0, 1}, {2, 1}, {8, 1}, {0, 0}, {2, 0}, {8, 0}}},
                        Case{11, {{0, 1}, {8, 1}, {0, 0}, {8, 0}, {1, 1}, {1, 3}}}}) {
    hw::gpio::attach();
    hw::led_panel::attach(c.platform);
    hw::wr32(kBank3 + 0x14, (1u << 5) | (1u << 9) | (1u << 3));  // outputs, low
    hw::wr32(kBank3 + 0x0C, 1u << 5);
    hw::wr32(kBank3 + 0x0C, 1u << 9);
    hw::wr32(kBank3 + 0x0C, 1u << 3);
    hw::wr32(kBank3 + 0x10, (1u << 5) | (1u << 9));
    hw::wr32(kBank3 + 0x08, 1u << 3);
    if (c.platform == 11) {
      hw::wr32(kBank3 + 0x08, 1u << 7);                // clock low
      hw::wr32(kBank3 + 0x14, (1u << 7) | (1u << 8));  // clock and data outputs
      hw::wr32(kBank3 + 0x0C, 1u << 8);                // data high
      for (int i = 0; i < 2; ++i) {
        hw::wr32(kBank3 + 0x0C, 1u << 7);
        hw::wr32(kBank3 + 0x08, 1u << 7);
      }
    }
    EXPECT_EQ(logged(), c.want) << "platform " << c.platform;
    hw::led_panel::detach();
  }
}

TEST_F(ModelTest, GpioInterruptPinsFollowTheTriggerMode) {
  // Pin 43 raises vector 12.
  auto clear = [] { hw::wr32(hw::intc::kBase + hw::intc::kIstat, 1u << 12); };
  auto pending = [] { return (hw::intc::pending() >> 12) & 1; };
  struct Edge {
    uint8_t mode;
    uint32_t on_fall;
    uint32_t on_rise;
  };
  for (const Edge& e : {Edge{0x18, 1, 0}, Edge{0x10, 0, 1}}) {
    hw::gpio::drive_input(43, true);
    hw::wr8(hw::intc::kBase + 12, e.mode);
    clear();
    hw::gpio::drive_input(43, false);
    EXPECT_EQ(pending(), e.on_fall) << int(e.mode);
    clear();
    hw::gpio::drive_input(43, true);
    EXPECT_EQ(pending(), e.on_rise) << int(e.mode);
  }
  // A level mode: pending for as long as the pin stays at its level (the
  // line follows the pin from its next change on).
  for (const bool active : {false, true}) {
    hw::wr8(hw::intc::kBase + 12, active ? 0x00 : 0x08);
    hw::gpio::drive_input(43, active);
    hw::gpio::drive_input(43, !active);
    clear();
    EXPECT_EQ(pending(), 0u) << active;
    hw::gpio::drive_input(43, active);
    EXPECT_EQ(pending(), 1u) << active;
    clear();
    EXPECT_EQ(pending(), 1u) << active;
    hw::gpio::drive_input(43, !active);
    EXPECT_EQ(pending(), 1u) << active;  // latched until cleared
    clear();
    EXPECT_EQ(pending(), 0u) << active;
  }
  // A pin without a vector raises nothing.
  hw::wr32(hw::intc::kBase + hw::intc::kIstat, 0xFFFFFFFF);
  hw::gpio::drive_input(44, false);
  EXPECT_EQ(hw::intc::pending(), 0u);
}

TEST_F(ModelTest, SystemControllerNeedsTheKeyBeforeEachProtectedWrite) {
  EXPECT_EQ(hw::sysctl::sys_hz(), 60000000u);
  EXPECT_EQ(hw::pit::clock_hz(), 60000000u);
  hw::wr32(hw::sysctl::kBase + 0x18, 1);  // no key: ignored
  EXPECT_EQ(hw::sysctl::reg(0x18), 0u);
  EXPECT_EQ(hw::sysctl::locked_writes(), 1u);
  hw::wr32(hw::sysctl::kBase + 0x04, hw::sysctl::kUnlockKey);
  hw::wr32(hw::sysctl::kBase + 0x18, 1);
  EXPECT_EQ(hw::sysctl::sys_hz(), 30000000u);
  EXPECT_EQ(hw::pit::clock_hz(), 30000000u);
  hw::wr32(hw::sysctl::kBase + 0x18, 0);  // the key was used up
  EXPECT_EQ(hw::sysctl::reg(0x18), 1u);
  // A peripheral-only reset code resets nothing the board keeps.
  hw::wr32(hw::sysctl::kBase + 0x04, hw::sysctl::kUnlockKey);
  hw::wr32(hw::sysctl::kBase + 0x20, 3);
  EXPECT_EQ(hw::sysctl::last_reset_code(), 3);
}

// UART 1 programmed for 115200 bit/s from the 30 MHz UART clock (divisor
// 16, 117187 bit/s), 8N1, FIFOs on with the trigger at 4 bytes.
void uart1_line(uint8_t ier) {
  const uint32_t b = hw::uart1::kBase;
  hw::wr32(b + 0x0C, 0x80);
  hw::wr32(b + 0x00, 16);
  hw::wr32(b + 0x04, 0);
  hw::wr32(b + 0x0C, 0x03);
  hw::wr32(b + 0x10, 0x02);
  hw::wr32(b + 0x08, 0x41);
  hw::wr32(b + 0x04, ier);
}

TEST_F(ModelTest, Uart1SendsEachByteInItsFrameTime) {
  uart1_line(0);
  const uint32_t b = hw::uart1::kBase;
  const uint64_t frame = 10ull * 16 * 16 * 1000000000ull / 30000000;  // 85333 ns
  EXPECT_EQ(hw::uart1::char_ns(), frame);
  hw::wr32(b, 'A');
  hw::wr32(b, 'B');
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x60, 0u);  // neither empty
  cpu::advance_ns(frame - 1000);
  EXPECT_EQ(hw::uart1::take_tx(), "");
  cpu::advance_ns(1000);
  EXPECT_EQ(hw::uart1::take_tx(), "A");
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x60, 0x20u);  // holding empty, shifting B
  cpu::advance_ns(frame);
  EXPECT_EQ(hw::uart1::take_tx(), "B");
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x60, 0x60u);
}

TEST_F(ModelTest, Uart1ReceiveTriggerTimeoutAndLineErrors) {
  uart1_line(0x05);  // received data and line status
  const uint32_t b = hw::uart1::kBase;
  const uint64_t frame = hw::uart1::char_ns();
  hw::uart1::inject_rx("abc");
  cpu::advance_ns(3 * frame + 10);
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x01u);  // below the trigger level
  cpu::advance_ns(4 * frame);
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x0Cu);  // character time-out
  EXPECT_NE(hw::intc::pending() & (1u << 25), 0u);
  EXPECT_EQ(hw::rd32(b), uint32_t('a'));
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x01u);  // reading restarts the time-out
  hw::uart1::inject_rx("d", hw::uart1::kParity);
  cpu::advance_ns(frame + 10);
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x01u);  // the error is not at the top yet
  EXPECT_EQ(hw::rd32(b), uint32_t('b'));
  EXPECT_EQ(hw::rd32(b), uint32_t('c'));
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x06u);  // line status for 'd'
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x05, 0x05u);  // data ready, parity error
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x04, 0x00u);  // reported once
  EXPECT_EQ(hw::rd32(b), uint32_t('d'));
  // Five more bytes than the FIFO holds: the rest overruns.
  hw::uart1::set_remote_flow(false);
  hw::uart1::inject_rx(std::string(21, 'x'));
  cpu::advance_ns(22 * frame);
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x03, 0x03u);
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x02, 0x00u);
}

TEST_F(ModelTest, Uart1FarEndWaitsForRts) {
  uart1_line(0x01);
  const uint32_t b = hw::uart1::kBase;
  const uint64_t frame = hw::uart1::char_ns();
  hw::wr32(b + 0x10, 0x00);  // RTS off
  hw::uart1::inject_rx("hi");
  cpu::advance_ns(10 * frame);
  EXPECT_EQ(hw::rd32(b + 0x14) & 0x01, 0u);
  EXPECT_EQ(hw::uart1::rx_pending(), 2u);
  hw::wr32(b + 0x10, 0x02);
  cpu::advance_ns(3 * frame);
  EXPECT_EQ(hw::rd32(b), uint32_t('h'));
  EXPECT_EQ(hw::rd32(b), uint32_t('i'));
}

TEST_F(ModelTest, Uart1ModemStatusAndTransmitterEmptyInterrupts) {
  uart1_line(0x0A);  // transmitter empty and modem status
  const uint32_t b = hw::uart1::kBase;
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x02u);  // empty at once
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x01u);  // cleared by reading it
  hw::uart1::set_cts(false);
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x00u);
  EXPECT_EQ(hw::rd32(b + 0x18) & 0x11, 0x01u);  // CTS changed, now absent
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x01u);
  hw::wr32(b, 'z');
  EXPECT_EQ(hw::rd32(b + 0x08) & 0x0F, 0x02u);  // moved to the shift register
}

}  // namespace

// ---- Quenel FIFO runs -------------------------------------------------------------

// The controller's registers and pointers after a transmit buffer of 16
// bytes is given 40 (an overrun partway) and the receive FIFO is read past
// its end, a byte at a time or in runs: the same, and the same bytes read.
struct QuenelRun {
  std::vector<uint8_t> regs, read;
};

QuenelRun quenel_fifo_session(bool runs) {
  cpu::reset_state();
  hw::bus_clear();
  hw::intc::attach();
  hw::quenel::Options o;
  o.base = hw::quenel::kOnChipBase0;
  o.vector = hw::quenel::kOnChipVector0;
  const int id = hw::quenel::attach(o);
  const uint32_t b = o.base;
  // Receive buffer 256-511, priority 512-527, normal 528-543.
  const uint8_t layout[] = {0x01, 0x00, 0x02, 0x00, 0x02, 0x10, 0x02, 0x20};
  for (unsigned i = 0; i < sizeof layout; ++i) hw::wr8(b + 104 + i, layout[i]);
  hw::wr8(b + 129, 0);
  hw::wr8(b + 96, 0x10);  // store every frame
  hw::wr8(b + 98, 0xFF);
  std::vector<uint8_t> frame = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34};
  for (int k = 0; k < 2; ++k) {
    std::vector<uint8_t> f = frame;
    f[7] = uint8_t(k);
    uint16_t crc = 0xFFFF;
    for (uint8_t x : f) {
      crc ^= uint16_t(x) << 8;
      for (int j = 0; j < 8; ++j) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    crc = uint16_t(~crc);
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    hw::quenel::receive(id, f.data(), f.size());
  }
  std::vector<uint8_t> out(40);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xA0 + i);
  QuenelRun r;
  r.read.resize(40);
  if (runs) {
    hw::wr8_rep(b + 135, out.data(), out.size());
    hw::rd8_rep(b + 133, r.read.data(), r.read.size());
  } else {
    for (uint8_t x : out) hw::wr8(b + 135, x);
    for (uint8_t& x : r.read) x = hw::rd8(b + 133);
  }
  for (unsigned reg : {0u, 1u, 28u, 41u, 144u, 145u, 148u, 149u, 154u, 155u, 156u, 157u}) {
    r.regs.push_back(hw::quenel::reg(id, reg));
  }
  hw::quenel::detach(id);
  hw::intc::detach();
  hw::bus_clear();
  return r;
}

TEST(QuenelModel, FifoRunsLeaveWhatSingleAccessesLeave) {
  const QuenelRun single = quenel_fifo_session(false);
  const QuenelRun runs = quenel_fifo_session(true);
  EXPECT_EQ(runs.regs, single.regs);
  EXPECT_EQ(runs.read, single.read);
  EXPECT_NE(single.regs[3] & 0x40, 0) << "no overrun: the case is not covered";
  EXPECT_EQ(single.read[0] & 0x80, 0x80) << "nothing was received";
  EXPECT_EQ(single.read.back(), 0) << "the FIFO was not read past its end";
}

// Frames a port's receiver drops, for want of room or for their CRC, are
// counted for the board's counters (the chip's own registers saturate).
TEST(QuenelModel, WhatTheReceiverDropsIsCounted) {
  cpu::reset_state();
  hw::bus_clear();
  hw::intc::attach();
  hw::quenel::Options o;
  o.base = hw::quenel::kOnChipBase0;
  o.vector = hw::quenel::kOnChipVector0;
  const int id = hw::quenel::attach(o);
  // A receive buffer of 40 bytes: two records of a 10-byte frame fit.
  const uint8_t layout[] = {0x01, 0x00, 0x01, 0x28, 0x01, 0x40, 0x01, 0x80};
  for (unsigned i = 0; i < sizeof layout; ++i) hw::wr8(o.base + 104 + i, layout[i]);
  hw::wr8(o.base + 129, 0);
  hw::wr8(o.base + 96, 0x10);
  hw::wr8(o.base + 98, 0xFF);
  std::vector<uint8_t> f = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34};
  uint16_t crc = 0xFFFF;
  for (uint8_t x : f) {
    crc ^= uint16_t(x) << 8;
    for (int j = 0; j < 8; ++j) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  crc = uint16_t(~crc);
  f.push_back(uint8_t(crc >> 8));
  f.push_back(uint8_t(crc));
  for (int k = 0; k < 300; ++k) hw::quenel::receive(id, f.data(), f.size());
  f.back() ^= 1;
  hw::quenel::receive(id, f.data(), f.size());
  EXPECT_EQ(hw::quenel::frames_received(id), 2u);
  EXPECT_EQ(hw::quenel::reg(id, 54), 255);  // the chip's counter stops there
  EXPECT_NE(hw::trace::counters().find("chip rx_missed=298 rx_bad_crc=1"), std::string::npos) << hw::trace::counters();
  hw::quenel::detach(id);
  hw::intc::detach();
  hw::bus_clear();
}

// ---- Quenel frames of every length through rings that wrap ------------------------

namespace {

uint16_t bitwise_crc(const std::vector<uint8_t>& f) {
  uint16_t crc = 0xFFFF;
  for (uint8_t x : f) {
    crc ^= uint16_t(x) << 8;
    for (int j = 0; j < 8; ++j) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return uint16_t(~crc);
}

struct Line {
  std::vector<uint8_t> frame;
  hw::quenel::LineDoneFn done = nullptr;
  void* done_ctx = nullptr;
};

bool line_send(void* line, const uint8_t* frame, size_t length, hw::quenel::LineDoneFn done, void* done_ctx) {
  auto* l = static_cast<Line*>(line);
  l->frame.assign(frame, frame + length);
  l->done = done;
  l->done_ctx = done_ctx;
  return true;
}

}  // namespace

// Frames of 8 to 60 bytes sent and received one after another through a
// receive and a normal buffer of 96 bytes, so that records wrap at their
// ends at every offset: each leaves with its CRC, each arrives whole
// behind its record's length, and one with a bit wrong anywhere is
// dropped.
TEST(QuenelModel, FramesOfEveryLengthKeepTheirBytesAndCrcThroughTheRings) {
  cpu::reset_state();
  hw::bus_clear();
  hw::intc::attach();
  hw::quenel::Options o;
  const int id = hw::quenel::attach(o);
  const uint32_t b = o.base;
  Line line;
  hw::quenel::set_line(id, line_send, &line);
  // Receive buffer 256-351, priority 352-367, normal 368-463.
  const uint8_t layout[] = {0x01, 0x00, 0x01, 0x60, 0x01, 0x70, 0x01, 0xD0};
  for (unsigned i = 0; i < sizeof layout; ++i) hw::wr8(b + 104 + i, layout[i]);
  hw::wr8(b + 129, 0);
  hw::wr8(b + 96, 0x10);  // store every frame
  hw::wr8(b + 98, 0xFF);
  uint64_t received = 0;
  for (size_t n = 8; n <= 60; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> f = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34};
    while (f.size() < n) f.push_back(uint8_t(n * 7 + f.size() * 13));
    const uint16_t crc = bitwise_crc(f);
    std::vector<uint8_t> wire = f;
    wire.push_back(uint8_t(crc >> 8));
    wire.push_back(uint8_t(crc));

    std::vector<uint8_t> record = {uint8_t(0x80 | (n >> 8)), uint8_t(n)};
    record.insert(record.end(), f.begin(), f.end());
    hw::wr8_rep(b + 135, record.data(), record.size());
    hw::wr8(b + 101, 0x40);
    EXPECT_EQ(line.frame, wire);
    ASSERT_NE(line.done, nullptr);
    {
      cpu::Guard g(cpu::platform_mutex());
      line.done(line.done_ctx);
    }
    line.done = nullptr;
    EXPECT_EQ(hw::quenel::reg(id, 28) & 0x80, 0x80) << "the normal buffer is not empty";

    for (size_t bad : {n / 2, n + 1}) {
      std::vector<uint8_t> damaged = wire;
      damaged[bad] ^= 0x10;
      hw::quenel::receive(id, damaged.data(), damaged.size());
    }
    EXPECT_EQ(hw::quenel::frames_received(id), received);
    hw::quenel::receive(id, wire.data(), wire.size());
    EXPECT_EQ(hw::quenel::frames_received(id), ++received);
    std::vector<uint8_t> got(2 + wire.size() + 4);
    hw::rd8_rep(b + 133, got.data(), got.size());
    const size_t len = wire.size() + 4;
    EXPECT_EQ(got[0], 0x80 | (len >> 8));
    EXPECT_EQ(got[1], uint8_t(len));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2, got.begin() + 2 + long(wire.size())), wire);
    EXPECT_EQ(hw::quenel::reg(id, 28) & 0x04, 0) << "bytes left in the receive buffer";
  }
  EXPECT_EQ(hw::quenel::reg(id, 50), 2 * 53);  // the frames dropped for their CRC
  hw::quenel::detach(id);
  hw::intc::detach();
  hw::bus_clear();
}

// The same frame again after the address table or the filter changed is
// recognised anew: its status bytes follow the table, and a filter that no
// longer stores every frame drops it.
TEST(QuenelModel, AFrameIsRecognisedAgainstTheTableAndFilterOfItsArrival) {
  cpu::reset_state();
  hw::bus_clear();
  hw::intc::attach();
  hw::quenel::Options o;
  const int id = hw::quenel::attach(o);
  const uint32_t b = o.base;
  const uint8_t layout[] = {0x01, 0x00, 0x02, 0x00, 0x02, 0x10, 0x02, 0x20};
  for (unsigned i = 0; i < sizeof layout; ++i) hw::wr8(b + 104 + i, layout[i]);
  hw::wr8(b + 129, 0);
  hw::wr8(b + 96, 0x10);  // store every frame
  hw::wr8(b + 98, 0xFF);
  // To subnet 5 node 7 in a one-byte domain 0x11.
  std::vector<uint8_t> f = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34};
  const uint16_t crc = bitwise_crc(f);
  f.push_back(uint8_t(crc >> 8));
  f.push_back(uint8_t(crc));
  auto table = [&](uint8_t at, uint8_t v) {
    hw::wr8(b + 136, 0);
    hw::wr8(b + 137, at);
    hw::wr8(b + 138, v);
  };
  auto status0 = [&] {
    hw::quenel::receive(id, f.data(), f.size());
    return hw::quenel::reg(id, 36);
  };
  const uint8_t stranger = status0();
  EXPECT_EQ(stranger & 0x12, 0);  // not addressed to the node
  table(14, 0x81);  // domain entry 0: valid, one byte, 0x11
  table(15, 0x11);
  table(0, 5);  // subnet 5
  table(4, 0x87);  // node 7
  const uint8_t own = status0();
  EXPECT_EQ(own & 0x12, 0x12) << "the table written since was not looked at";
  table(4, 0x86);
  EXPECT_EQ(status0() & 0x12, 0);
  EXPECT_EQ(hw::quenel::frames_received(id), 3u);
  hw::wr8(b + 96, 0x00);  // only frames addressed to the node
  status0();
  EXPECT_EQ(hw::quenel::frames_received(id), 3u) << "stored with the filter it had before";
  table(4, 0x87);
  status0();
  EXPECT_EQ(hw::quenel::frames_received(id), 4u);
  hw::quenel::detach(id);
  hw::intc::detach();
  hw::bus_clear();
}

// Frames that differ in any byte the recognition looks at (the header up to
// its destination, then the domain) each get the status bytes of their own
// recognition, in every addressing form, whatever frame came before: what
// a port that heard them in a row stores equals what a port that never
// heard another frame stores.
TEST(QuenelModel, EveryHeaderAndDomainByteTakesPartInTheRecognition) {
  cpu::reset_state();
  hw::bus_clear();
  hw::intc::attach();
  const uint8_t layout[] = {0x01, 0x00, 0x02, 0x00, 0x02, 0x10, 0x02, 0x20};
  // Domain entry 0 one byte 0x11, subnet 5, node 7, group 3, unique id
  // 1-6; the filter stores every frame.
  const std::pair<uint8_t, uint8_t> table[] = {{14, 0x81}, {15, 0x11}, {0, 5}, {4, 0x87}, {28, 0x01},
                                               {8, 1}, {9, 2}, {10, 3}, {11, 4}, {12, 5}, {13, 6}};
  auto port = [&](uint32_t base, unsigned vector) {
    hw::quenel::Options o;
    o.base = base;
    o.vector = vector;
    const int id = hw::quenel::attach(o);
    for (unsigned i = 0; i < sizeof layout; ++i) hw::wr8(base + 104 + i, layout[i]);
    hw::wr8(base + 129, 0);
    hw::wr8(base + 96, 0x10);
    hw::wr8(base + 98, 0xFF);
    for (auto [at, v] : table) {
      hw::wr8(base + 136, 0);
      hw::wr8(base + 137, at);
      hw::wr8(base + 138, v);
    }
    return id;
  };
  auto with_crc = [](std::vector<uint8_t> f) {
    const uint16_t crc = bitwise_crc(f);
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
    return f;
  };
  auto status = [](int id) {
    std::vector<uint8_t> s;
    for (unsigned r = 36; r <= 40; ++r) s.push_back(hw::quenel::reg(id, r));
    return s;
  };
  // A frame of each addressing form with a one-byte domain; the domain
  // byte is the last one the recognition reads.
  struct Form {
    const char* name;
    std::vector<uint8_t> frame;
    size_t domain;
  };
  const Form forms[] = {
      {"broadcast", {0x00, 0x01, 0x01, 0x81, 0x05, 0x11, 0x40, 0x41}, 5},
      {"group", {0x00, 0x05, 0x01, 0x81, 0x03, 0x11, 0x40, 0x41}, 5},
      {"subnet/node", {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x40}, 6},
      {"unique id", {0x00, 0x0D, 0x01, 0x81, 0x05, 1, 2, 3, 4, 5, 6, 0x11, 0x40}, 11},
      {"group acknowledgement", {0x00, 0x09, 0x01, 0x01, 0x05, 0x87, 0x03, 0x02, 0x11, 0x40}, 8},
  };
  const int heard = port(hw::quenel::kOnChipBase0, hw::quenel::kOnChipVector0);
  for (const Form& form : forms) {
    for (size_t at = 0; at <= form.domain + 1 && at < form.frame.size(); ++at) {
      for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
        std::vector<uint8_t> variant = form.frame;
        variant[at] ^= flip;
        for (const auto& f : {with_crc(form.frame), with_crc(variant)}) {
          const uint64_t before = hw::quenel::frames_received(heard);
          hw::quenel::receive(heard, f.data(), f.size());
          const int fresh = port(hw::quenel::kOnChipBase1, hw::quenel::kOnChipVector1);
          hw::quenel::receive(fresh, f.data(), f.size());
          // Stored or dropped alike; the status bytes of one stored.
          const uint64_t stored = hw::quenel::frames_received(fresh);
          EXPECT_EQ(hw::quenel::frames_received(heard) - before, stored) << form.name << ", byte " << at;
          if (stored != 0) {
            EXPECT_EQ(status(heard), status(fresh)) << form.name << ", byte " << at << " ^ " << int(flip);
          }
          hw::quenel::detach(fresh);
          while (hw::quenel::reg(heard, 28) & 0x04) hw::rd8(hw::quenel::kOnChipBase0 + 133);  // room for the next
        }
      }
    }
  }
  hw::quenel::detach(heard);
  hw::intc::detach();
  hw::bus_clear();
}
