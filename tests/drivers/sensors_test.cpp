/*
 * Runs the I2C, temperature-sensor and clock drivers against simulated chips and compares their
 * results with the state of those models. A test body runs inside the executive, builds a fresh
 * board, opens a driver by name, drives it through its handle, then closes it and detaches the
 * models. Some checks look past the driver interface at the models' registers and bus counters, or
 * at the drivers' own global tables. Waits are in clock ticks of 1 ms, which the 100 ms cache and
 * the running clock depend on. Calendar helpers supply the expected dates.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/ds1340.h"
#include "firmware/drivers/i2c.h"
#include "firmware/drivers/lm75.h"
#include "firmware/drivers/rtc.h"
#include "firmware/drivers/temp_sens.h"
#include "platform/hw/ds1340.h"
#include "platform/hw/gpio.h"
#include "platform/hw/i2c_bus.h"
#include "platform/hw/lm75.h"
#include "platform/hw/sysctl.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// The I2C side of the board: the chip's clocks (60 MHz), its GPIO, the bus
// and both devices on it.
void board(const std::string& rtc_file = "") {
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::gpio::attach();
  hw::i2c_bus::attach();
  hw::lm75::attach();
  hw::ds1340::attach(rtc_file);
  // The driver tables are globals that outlive a test, so they are put back to their starting
  // values here. Otherwise an open count left by one test, or a temperature cached less than 100
  // ms ago, would decide the outcome of the next.
  _i2c_devices[0] = I2cBus{26, 27, {}, 0, 0, nullptr};
  _lm75_cache[0] = Lm75Cache{};
}

// Takes the models away in the reverse order of board(), the devices before the bus they sit on.
void unboard() {
  hw::ds1340::detach();
  hw::lm75::detach();
  hw::i2c_bus::detach();
  hw::gpio::detach();
}

I2cHandle* open_lm75_timing() { return i2c_open("i2c_0", 2500, 100, 100, 100, 100, 1000000000, 1); }
// Same period as the LM75 timing, but 600 ns instead of 100 in three of the times. That difference
// lets a test see which open handle sets the bus timing.
I2cHandle* open_ds1340_timing() { return i2c_open("i2c_0", 2500, 100, 600, 600, 600, 1000000000, 0); }

TEST(I2c, OpensOnlyItsBus) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(i2c_open(nullptr, 2500, 100, 100, 100, 100, 1000, 0), nullptr);
    EXPECT_EQ(i2c_open("i2c_1", 2500, 100, 100, 100, 100, 1000, 0), nullptr);
    // A refused open must not count as a user of the bus.
    EXPECT_EQ(_i2c_devices[0].open_count, 0u);
    EXPECT_EQ(i2c_close(nullptr), -1);
    EXPECT_EQ(i2c_reset(nullptr), -1);
    unboard();
  });
}

TEST(I2c, BusRunsWithTheSlowestOpenHandle) {
  testenv::run_in_executive([] {
    board();
    I2cHandle* a = open_lm75_timing();
    ASSERT_NE(a, nullptr);
    // 60 MHz: 12 turns per microsecond.
    EXPECT_EQ(_i2c_devices[0].t[I2C_T_START_HOLD], i2c_ns_to_turns(100));
    // Half of the 2500 ns period is 1250 ns, which is 15 turns at 12 per microsecond; 4 turns are
    // taken off for the fixed cost, leaving 11.
    EXPECT_EQ(_i2c_devices[0].t[I2C_T_HALF], 15u - 4u + 0u);  // 1250 ns
    I2cHandle* b = open_ds1340_timing();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(_i2c_devices[0].open_count, 2u);
    EXPECT_EQ(_i2c_devices[0].t[I2C_T_START_HOLD], i2c_ns_to_turns(600));
    // 600 * 12 / 1000 is 7.2, cut to 7 by integer division, and less 4 gives 3 turns.
    EXPECT_EQ(_i2c_devices[0].t[I2C_T_STOP_SETUP], 600u * 12 / 1000 - 4);
    EXPECT_EQ(i2c_close(b), 0);
    // Closing the slower handle must work the timing out again from the handles still open, so the
    // hold time falls back from 600 ns to 100.
    EXPECT_EQ(_i2c_devices[0].t[I2C_T_START_HOLD], i2c_ns_to_turns(100));
    EXPECT_EQ(i2c_close(a), 0);
    EXPECT_EQ(_i2c_devices[0].open_count, 0u);
    EXPECT_EQ(_i2c_devices[0].sem, 0u);
    unboard();
  });
}

TEST(I2c, WritesAndReadsADevice) {
  testenv::run_in_executive([] {
    board();
    I2cHandle* h = open_lm75_timing();
    const uint8_t cfg = 0x06;
    // The arguments after the device address are the register, the length and the data; success
    // returns the number of data bytes, not 0.
    EXPECT_EQ(i2c_write(h, 0x48, 1, 1, &cfg), 1);
    EXPECT_EQ(hw::lm75::config(), 0x06);
    uint8_t back = 0;
    EXPECT_EQ(i2c_read_at(h, 0x48, 1, 1, &back), 1);
    EXPECT_EQ(back, 0x06);
    hw::lm75::set_raw(0x12, 0x80);
    uint8_t t[2] = {};
    EXPECT_EQ(i2c_read_at(h, 0x48, 0, 2, t), 2);
    EXPECT_EQ(t[0], 0x12);
    EXPECT_EQ(t[1], 0x80);
    // A plain read continues from the register pointer.
    EXPECT_EQ(i2c_read(h, 0x48, 2, t), 2);
    EXPECT_EQ(t[0], 0x12);
    EXPECT_TRUE(hw::i2c_bus::idle());
    i2c_close(h);
    unboard();
  });
}

TEST(I2c, UnansweredAddressFailsAndLeavesTheBusIdle) {
  testenv::run_in_executive([] {
    board();
    I2cHandle* h = open_lm75_timing();
    uint8_t b[2];
    auto before = hw::i2c_bus::counts();
    EXPECT_EQ(i2c_read_at(h, 0x50, 0, 2, b), -1);
    // A write of no data with a null pointer is a valid call: it still addresses the device, so it
    // fails here for want of an answer and adds the second nack counted below.
    EXPECT_EQ(i2c_write(h, 0x50, 0, 0, nullptr), -1);
    auto after = hw::i2c_bus::counts();
    EXPECT_EQ(after.nacked - before.nacked, 2u);
    EXPECT_GE(after.stops - before.stops, 2u);
    EXPECT_TRUE(hw::i2c_bus::idle());
    i2c_close(h);
    unboard();
  });
}

TEST(I2c, BadArgumentsTouchNothing) {
  testenv::run_in_executive([] {
    board();
    I2cHandle* h = open_lm75_timing();
    uint8_t b[2];
    auto before = hw::i2c_bus::counts();
    EXPECT_EQ(i2c_read(h, 0x48, 0, b), -1);
    EXPECT_EQ(i2c_read(h, 0x48, 2, nullptr), -1);
    EXPECT_EQ(i2c_read_at(h, 0x48, 0, 0, b), -1);
    EXPECT_EQ(i2c_write(h, 0x48, 0, 2, nullptr), -1);
    EXPECT_EQ(i2c_read(nullptr, 0x48, 2, b), -1);
    // No start condition was made, so the arguments were refused before the bus was touched.
    EXPECT_EQ(hw::i2c_bus::counts().starts, before.starts);
    i2c_close(h);
    unboard();
  });
}

TEST(I2c, ClockHeldLowFailsAfterOneSecondAndFreesTheBus) {
  testenv::run_in_executive([] {
    board();
    I2cHandle* h = open_ds1340_timing();
    uint8_t b[2];
    hw::i2c_bus::hold_scl(true);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(i2c_read_at(h, 0x48, 0, 2, b), -1);
    uint32_t took = rtems_clock_ticks_since_boot() - t0;
    EXPECT_GE(took, 990u);
    // The range around 1000 ticks leaves room for the transfer's own time and for the coarseness
    // of the tick.
    EXPECT_LE(took, 1100u);
    hw::i2c_bus::hold_scl(false);
    // The lines were let go and the semaphore given back: the next
    // transfer works.
    EXPECT_TRUE(hw::i2c_bus::idle());
    EXPECT_EQ(i2c_read_at(h, 0x48, 0, 2, b), 2);
    i2c_close(h);
    unboard();
  });
}

// ---- temperature sensor -------------------------------------------------------------

TEST(TempSens, ChipBytesInTenthsOfAKelvin) {
  struct Case {
    uint8_t msb, lsb;
    // Tenths of a kelvin are 2732 plus the Celsius value times ten, the bytes being a signed
    // number with half degrees in the low byte's top bit. 0x19 0x00 is 25.0, giving 2982; 0xFF
    // 0x80 is -0.5, giving 2727; 0xC9 0x00 is -55, giving 2182.
    int32_t expect;
  } cases[] = {{0x19, 0x00, 2982}, {0xFF, 0x80, 2727}, {0x7D, 0x00, 3982}, {0xC9, 0x00, 2182}, {0x00, 0x80, 2737}};
  for (const Case& c : cases) EXPECT_EQ(lm75_decode(c.msb, c.lsb), c.expect);
  testenv::run_in_executive([&] {
    board();
    TempSensHandle* s = temp_sens_open("temp_sens_0");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(hw::lm75::config(), 0);
    for (const Case& c : cases) {
      hw::lm75::set_raw(c.msb, c.lsb);
      // One tick more than the 100 ms a reading is kept; without it the driver would return the
      // previous case's value.
      rtems_task_wake_after(101);
      int32_t t = 0;
      EXPECT_EQ(temp_sens_get_temp(s, &t), 0);
      EXPECT_EQ(t, c.expect);
    }
    EXPECT_EQ(temp_sens_get_temp(s, nullptr), -1);
    EXPECT_EQ(temp_sens_close(s), 0);
    unboard();
  });
}

TEST(TempSens, ReadingIsKeptFor100ms) {
  testenv::run_in_executive([] {
    board();
    TempSensHandle* s = temp_sens_open("temp_sens_0");
    int32_t t;
    // Counted from after the open, so that only reads made by the calls below enter the
    // differences.
    uint64_t n0 = hw::lm75::temperature_reads();
    ASSERT_EQ(temp_sens_get_temp(s, &t), 0);
    rtems_task_wake_after(50);
    // 60 half degrees are 30.0 degrees Celsius, so a fresh reading would be 2732 + 300 = 3032. The
    // call that follows comes at 50 ms and must still give the old value.
    hw::lm75::set_half_degrees(60);
    ASSERT_EQ(temp_sens_get_temp(s, &t), 0);
    EXPECT_EQ(t, 2982);  // the cached reading
    EXPECT_EQ(hw::lm75::temperature_reads() - n0, 1u);
    rtems_task_wake_after(100);
    ASSERT_EQ(temp_sens_get_temp(s, &t), 0);
    EXPECT_EQ(t, 2732 + 300);
    EXPECT_EQ(hw::lm75::temperature_reads() - n0, 2u);
    // A failed reading gives -1 and leaves the cache.
    hw::lm75::set_present(false);
    // Waits until the cached value is too old, so the next call has to ask the absent chip and
    // cannot succeed from the cache.
    rtems_task_wake_after(150);
    EXPECT_EQ(temp_sens_get_temp(s, &t), -1);
    EXPECT_EQ(_lm75_cache[0].temperature, 3032);
    hw::lm75::set_present(true);
    temp_sens_close(s);
    unboard();
  });
}

TEST(TempSens, OpenByNameAndMissingChip) {
  testenv::run_in_executive([] {
    board();
    testing::internal::CaptureStdout();
    // An unknown or null name fails without a message; only a known sensor whose chip does not
    // answer prints one.
    EXPECT_EQ(temp_sens_open("temp_sens_1"), nullptr);
    EXPECT_EQ(temp_sens_open(nullptr), nullptr);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    hw::lm75::set_present(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(temp_sens_open("temp_sens_0"), nullptr);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TEMP_SENS ERR: failed to open low level driver lm75_0\n");
    EXPECT_EQ(_i2c_devices[0].open_count, 0u);  // the bus handle was closed again
    EXPECT_EQ(temp_sens_close(nullptr), -1);
    unboard();
  });
}

// ---- real-time clock --------------------------------------------------------------------

// Days since 1970-01-01 of a Gregorian date, without time_t (whose 32-bit
// form ends in 2038).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that a leap day is the last day of its year and needs no special
  // case in the month sum.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, which keeps the year within its era of 400 years between 0
  // and 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March. The month counts from March as 0, and (153 * month + 2) / 5 gives the days
  // in the months before it, with their pattern of 31 and 30.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01. For
  // 2024-03-01 the era is 5 and the day within it 8766, so the result is 730485 + 8766 - 719468 =
  // 19783.
  return era * 146097 + doe - 719468;
}

// Fills in the weekday and day of the year as well, from the date alone. The fields are not
// checked, so the caller must pass a real date.
struct tm make_tm(int y, int mo, int d, int h, int mi, int s) {
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  const int64_t days = days_from_civil(y, mo, d);
  // The remainder may be negative before 1970; adding 11, which is 4 + 7, makes it positive and
  // puts day 0 on Thursday (4). Day 19783 leaves 1, and 12 % 7 is 5, a Friday.
  t.tm_wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  t.tm_yday = int(days - days_from_civil(y, 1, 1));
  return t;
}

TEST(Rtc, CenturyRulesWhenSetting) {
  testenv::run_in_executive([] {
    board();
    RtcHandle* r = rtc_open("rtc_0");
    ASSERT_NE(r, nullptr);
    struct tm t = make_tm(2099, 12, 31, 23, 59, 59);
    ASSERT_EQ(rtc_set(r, &t), 0);
    EXPECT_EQ(hw::ds1340::reg(6), 0x99);
    // The hour in BCD, 0x23, with bit 7 set beside it; bit 6 is the century and still clear in
    // 2099.
    EXPECT_EQ(hw::ds1340::reg(2), 0xA3);
    EXPECT_EQ(hw::ds1340::reg(9), 0x00);
    t = make_tm(2100, 1, 1, 0, 0, 0);
    ASSERT_EQ(rtc_set(r, &t), 0);
    EXPECT_EQ(hw::ds1340::reg(6), 0x00);
    // Hour 0 with bits 7 and 6 set: the year register is back at 0x00, so only bit 6 tells 2100
    // from 2000.
    EXPECT_EQ(hw::ds1340::reg(2), 0xC0);
    struct tm back{};
    ASSERT_EQ(rtc_get(r, &back), 0);
    EXPECT_EQ(back.tm_year + 1900, 2100);
    EXPECT_EQ(back.tm_mon, 0);
    EXPECT_EQ(back.tm_mday, 1);
    EXPECT_EQ(back.tm_wday, t.tm_wday);
    EXPECT_EQ(back.tm_isdst, -1);
    // Outside 2000-2199, or a field the chip cannot hold: refused, nothing written.
    uint8_t year_before = hw::ds1340::reg(6);
    for (struct tm bad : {make_tm(1999, 12, 31, 12, 0, 0), make_tm(2200, 1, 1, 0, 0, 0)}) {
      EXPECT_EQ(rtc_set(r, &bad), -1);
    }
    struct tm bad = make_tm(2024, 5, 5, 5, 5, 5);
    // Only the minute is out of range, so the refusal can have no other cause. The year register
    // holds 0x00 here, and a partial write of 2024 would show in it as 0x24.
    bad.tm_min = 60;
    EXPECT_EQ(rtc_set(r, &bad), -1);
    EXPECT_EQ(hw::ds1340::reg(6), year_before);
    EXPECT_EQ(rtc_close(r), 0);
    unboard();
  });
}

TEST(Rtc, KeepsTheTimeItWasSetToAndRuns) {
  testenv::run_in_executive([] {
    board();
    RtcHandle* r = rtc_open("rtc_0");
    struct tm t = make_tm(2024, 2, 28, 23, 59, 58);
    ASSERT_EQ(rtc_set(r, &t), 0);
    // Three seconds and 10 ms over, so that the third second has surely passed when the clock is
    // read. From 23:59:58 this crosses midnight into 29 February of a leap year.
    rtems_task_wake_after(3010);
    struct tm back{};
    ASSERT_EQ(rtc_get(r, &back), 0);
    struct tm expect = make_tm(2024, 2, 29, 0, 0, 1);
    EXPECT_EQ(timegm(&back), timegm(&expect));
    EXPECT_EQ(back.tm_wday, expect.tm_wday);
    rtc_close(r);
    unboard();
  });
}

TEST(Rtc, HaltedClockReadsFailUntilSet) {
  testenv::run_in_executive([] {
    board();
    RtcHandle* r = rtc_open("rtc_0");
    struct tm back{};
    EXPECT_EQ(rtc_get(r, &back), -1);  // a new clock has never been set
    struct tm t = make_tm(2030, 6, 1, 12, 0, 0);
    ASSERT_EQ(rtc_set(r, &t), 0);
    ASSERT_EQ(rtc_get(r, &back), 0);
    EXPECT_EQ(rtc_halt(r), 0);
    EXPECT_FALSE(hw::ds1340::running());
    EXPECT_EQ(rtc_get(r, &back), -1);
    // Time passing does not make a halted clock readable again; only setting it does.
    rtems_task_wake_after(2000);
    EXPECT_EQ(rtc_get(r, &back), -1);
    ASSERT_EQ(rtc_set(r, &t), 0);
    EXPECT_EQ(rtc_get(r, &back), 0);
    rtc_close(r);
    unboard();
  });
}

TEST(Rtc, SelfTestMeasuresOneSecond) {
  // The second rate is a clock running 10 % fast, which the self-test must report with a negative
  // result. Each rate gets a board of its own.
  for (uint32_t rate : {1000u, 1100u}) {
    testenv::run_in_executive([&] {
      board();
      RtcHandle* r = rtc_open("rtc_0");
      hw::ds1340::set_rate_permille(rate);
      struct tm t = make_tm(2025, 3, 4, 5, 6, 7);
      int res = rtc_test(r, &t);
      if (rate == 1000) {
        EXPECT_EQ(res, 0);
      } else {
        EXPECT_LT(res, 0) << rate;
      }
      rtc_close(r);
      unboard();
    });
  }
}

TEST(Rtc, OpenByNameDumpAndAbsence) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(rtc_open("rtc_1"), nullptr);
    EXPECT_EQ(rtc_get(nullptr, nullptr), -1);
    RtcHandle* r = rtc_open("rtc_0");
    struct tm t = make_tm(2024, 1, 2, 3, 4, 5);
    rtc_set(r, &t);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rtc_dump_regs(r), 0);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 only matches at the start, so whatever is printed after
    // register 9 is left open. Register 2 is hour 3 with bit 7 set, and register 3 holds the
    // weekday counted from 1: Tuesday, 2 in struct tm, is stored as 3.
    EXPECT_EQ(out.rfind("reg(00):0x05\nreg(01):0x04\nreg(02):0x83\nreg(03):0x03\nreg(04):0x02\nreg(05):0x01\n"
                        "reg(06):0x24\nreg(07):0x00\nreg(08):0x00\nreg(09):0x00\n",
                        0),
              0u)
        << out;
    rtc_close(r);
    hw::ds1340::set_present(false);
    EXPECT_EQ(rtc_open("rtc_0"), nullptr);
    // The open that failed must have given back its bus handle.
    EXPECT_EQ(_i2c_devices[0].open_count, 0u);
    unboard();
  });
}

TEST(Rtc, ClockStateSurvivesABoardReset) {
  std::string name = testenv::temp_root() + "/ds1340_XXXXXX";
  char* path = name.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Only the unique name is wanted, which mkstemp wrote into the string in place; the first board
  // must start without a clock file.
  std::remove(path);
  testenv::run_in_executive([&] {
    board(path);
    RtcHandle* r = rtc_open("rtc_0");
    struct tm t = make_tm(2031, 7, 8, 9, 10, 11);
    ASSERT_EQ(rtc_set(r, &t), 0);
    rtc_close(r);
    unboard();
  });
  testenv::run_in_executive([&] {
    board(path);
    RtcHandle* r = rtc_open("rtc_0");
    struct tm back{};
    ASSERT_EQ(rtc_get(r, &back), 0);
    struct tm t = make_tm(2031, 7, 8, 9, 10, 11);
    // The clock may have moved on between setting and reading, but must never be behind; up to two
    // seconds are allowed.
    int64_t d = int64_t(timegm(&back)) - int64_t(timegm(&t));
    EXPECT_GE(d, 0);
    EXPECT_LE(d, 2);
    rtc_close(r);
    unboard();
  });
  std::remove(path);
}

}  // namespace
