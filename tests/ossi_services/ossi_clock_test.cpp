#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/i2c.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/storage/systag.h"
#include "platform/executive/executive.h"
#include "platform/hw/ds1340.h"
#include "platform/hw/gpio.h"
#include "platform/hw/i2c_bus.h"
#include "platform/hw/sysctl.h"
#include "tests/support/exec_fixture.h"

namespace {

TEST(OssiClock, TimeOfDay) {
  testenv::run_in_executive([] {
    OssiTimeval tv{1, 1};
    EXPECT_EQ(_OssiClockGetTOD(&tv), OSSI_EOTHER);  // not set yet
    EXPECT_EQ(_OssiClockGetTOD(nullptr), OSSI_EINVAL);
    EXPECT_EQ(_OssiClockSetTOD(nullptr), OSSI_EINVAL);

    const OssiTimeval set{1718000000, 999999};  // 2024-06-10 06:13:20 UTC
    ASSERT_EQ(_OssiClockSetTOD(&set), 0);
    rtems_time_of_day tod{};
    ASSERT_EQ(rtems_clock_get(RTEMS_CLOCK_GET_TOD, &tod), RTEMS_SUCCESSFUL);
    EXPECT_EQ(tod.year, 2024u);
    EXPECT_EQ(tod.month, 6u);
    EXPECT_EQ(tod.day, 10u);
    EXPECT_EQ(tod.hour, 6u);
    EXPECT_EQ(tod.minute, 13u);
    EXPECT_EQ(tod.second, 20u);
    EXPECT_EQ(tod.ticks, 999u);  // 999999 us at 1000 us a tick
    ASSERT_EQ(_OssiClockGetTOD(&tv), 0);
    EXPECT_EQ(tv.tv_sec, 1718000000u);
    EXPECT_GE(tv.tv_usec, 999000u);
    rtems_task_wake_after(2500);
    ASSERT_EQ(_OssiClockGetTOD(&tv), 0);
    EXPECT_EQ(tv.tv_sec, 1718000003u);  // the clock runs on
    // The executive keeps dates from 1988 on: 1970 is an invalid clock, and
    // the time stays as it was.
    const OssiTimeval epoch{0, 0};
    EXPECT_EQ(_OssiClockSetTOD(&epoch), OSSI_EINVAL);
    ASSERT_EQ(_OssiClockGetTOD(&tv), 0);
    EXPECT_EQ(tv.tv_sec, 1718000003u);
  });
}

// A driver callback of our own: records what it is asked.
struct FakeRtc {
  int last_op = -1;
  OssiTimeval seen{};
  OssiTimeval* seen_ptr = nullptr;
  OssiTimeval keeps{1700000000, 0};
};

int fake_rtc(void* ctx, int op, OssiTimeval* time) {
  auto* f = static_cast<FakeRtc*>(ctx);
  f->last_op = op;
  f->seen_ptr = time;
  if (op == OSSI_RTC_SET) {
    f->seen = *time;
    f->keeps = {time->tv_sec, 0};
  }
  if (op == OSSI_RTC_GET) *time = f->keeps;
  return OSSI_OK;
}

TEST(OssiClock, RtcCallsGoThroughTheRegisteredCallback) {
  OssiRtcCallback saved_cb = ossiRtcCb;
  void* saved_ctx = ossiRtcCtx;
  testenv::run_in_executive([] {
    OssiTimeval tv{5, 6};
    ASSERT_EQ(_OssiClockRegisterRTC(nullptr, nullptr), 0);
    EXPECT_EQ(_OssiClockSetRTC(&tv), OSSI_ENOTSUP);
    EXPECT_EQ(_OssiClockGetRTC(&tv), OSSI_ENOTSUP);

    static FakeRtc fake;
    ASSERT_EQ(_OssiClockRegisterRTC(fake_rtc, &fake), 0);
    const OssiTimeval t{1800000000, 123456};
    EXPECT_EQ(_OssiClockSetRTC(&t), 0);
    EXPECT_EQ(fake.last_op, OSSI_RTC_SET);
    EXPECT_NE(fake.seen_ptr, &t);  // a copy
    EXPECT_EQ(fake.seen.tv_sec, 1800000000u);
    EXPECT_EQ(fake.seen.tv_usec, 123456u);
    EXPECT_EQ(_OssiClockGetRTC(&tv), 0);
    EXPECT_EQ(fake.last_op, OSSI_RTC_GET);
    EXPECT_EQ(tv.tv_sec, 1800000000u);
    EXPECT_EQ(tv.tv_usec, 0u);
  });
  _OssiClockRegisterRTC(saved_cb, saved_ctx);
}

// The default callback over the board's DS1340, with system tag 517 in the
// boot loader's RAM tag area.
struct RtcBoard {
  std::vector<uint8_t> tags = std::vector<uint8_t>(1024, 0xFF);
  OssiRtcCallback saved_cb = ossiRtcCb;
  void* saved_ctx = ossiRtcCtx;

  // Inside the executive: the clocks, the I2C bus with the RTC, the tags.
  void up(bool tag_present, uint32_t mode) {
    hw::sysctl::attach();
    qn7k_clk_init(4000000);
    hw::gpio::attach();
    hw::i2c_bus::attach();
    hw::ds1340::attach();
    _i2c_devices[0] = I2cBus{26, 27, {}, 0, 0, nullptr};
    ASSERT_EQ(_systag_init_on(tags.data(), uint32_t(tags.size())), 0);
    if (tag_present) {
      const uint8_t word[4] = {uint8_t(mode), uint8_t(mode >> 8), uint8_t(mode >> 16), uint8_t(mode >> 24)};
      ASSERT_EQ(_systag_write_ext(SYSTAG_RTC_MODE, word, 4, SYSTAG_STORE_RAM), 4);
    }
    _OssiClockRegisterRTC(_OssiClockGetRTCHwutils, nullptr);
  }
  void down() {
    _OssiClockGetRTCHwutils(nullptr, OSSI_RTC_STOP, nullptr);
    _systag_cleanup();
    hw::ds1340::detach();
    hw::i2c_bus::detach();
    hw::gpio::detach();
  }
  ~RtcBoard() { _OssiClockRegisterRTC(saved_cb, saved_ctx); }
};

constexpr uint32_t k2024_03_10_12h = 1710072000;  // 2024-03-10 12:00:00 UTC
constexpr uint32_t k2025_01_01 = 1735689600;      // 2025-01-01 00:00:00 UTC

TEST(OssiRtc, StartSetsTheSystemClockFromTheRtc) {
  for (bool tag_present : {false, true}) {
    RtcBoard b;
    testenv::run_in_executive([&] {
      b.up(tag_present, 0);
      hw::ds1340::set_time({2024, 3, 10, 12, 0, 0, 7});
      EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr), 0);
      OssiTimeval tv{};
      ASSERT_EQ(_OssiClockGetTOD(&tv), 0);
      EXPECT_GE(tv.tv_sec, k2024_03_10_12h);
      EXPECT_LE(tv.tv_sec, k2024_03_10_12h + 1);
      // A second start changes nothing.
      EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr), 0);
      b.down();
    });
  }
}

TEST(OssiRtc, StartWithModeBitSetsTheRtcFromTheSystemClock) {
  RtcBoard b;
  testenv::run_in_executive([&] {
    b.up(true, OSSI_RTC_MODE_SET_RTC);
    hw::ds1340::set_time({2024, 3, 10, 12, 0, 0, 7});
    const OssiTimeval now{k2025_01_01, 0};
    ASSERT_EQ(_OssiClockSetTOD(&now), 0);
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr), 0);
    hw::ds1340::Time t = hw::ds1340::time();
    EXPECT_EQ(t.year, 2025);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    b.down();
  });
}

// With the mode bit and no system time yet, the RTC keeps its own time
// rather than being overwritten with 1970.
TEST(OssiRtc, StartWithModeBitKeepsTheRtcWhenTheSystemClockIsUnset) {
  RtcBoard b;
  testenv::run_in_executive([&] {
    b.up(true, OSSI_RTC_MODE_SET_RTC);
    hw::ds1340::set_time({2024, 3, 10, 12, 0, 0, 7});
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr), 0);
    hw::ds1340::Time t = hw::ds1340::time();
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 10);
    OssiTimeval tv{};
    EXPECT_EQ(_OssiClockGetTOD(&tv), OSSI_EOTHER);  // and the system clock stays unset
    b.down();
  });
}

TEST(OssiRtc, SetAndGetInWholeSeconds) {
  RtcBoard b;
  testenv::run_in_executive([&] {
    b.up(false, 0);
    ASSERT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr), 0);
    // A never-set chip has its oscillator stopped: nothing to read, and the
    // system clock stays unset.
    OssiTimeval tv{};
    EXPECT_EQ(_OssiClockGetTOD(&tv), OSSI_EOTHER);
    EXPECT_EQ(_OssiClockGetRTC(&tv), OSSI_EIO);

    const OssiTimeval t{k2025_01_01 + 3661, 750000};
    ASSERT_EQ(_OssiClockSetRTC(&t), 0);
    hw::ds1340::Time m = hw::ds1340::time();
    EXPECT_EQ(m.hour, 1);
    EXPECT_EQ(m.minute, 1);
    EXPECT_EQ(m.second, 1);
    ASSERT_EQ(_OssiClockGetRTC(&tv), 0);
    EXPECT_EQ(tv.tv_sec, k2025_01_01 + 3661);
    EXPECT_EQ(tv.tv_usec, 0u);
    // The chip takes no year before 2000.
    const OssiTimeval old{k2024_03_10_12h - 30u * 365 * 86400, 0};
    EXPECT_EQ(_OssiClockSetRTC(&old), OSSI_EIO);
    // Stopped: the device is closed.
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_STOP, nullptr), 0);
    EXPECT_EQ(_OssiClockGetRTC(&tv), OSSI_EIO);
    b.down();
  });
}

// The default callback on a board without an RTC chip: start succeeds and
// leaves the system clock unset; reads and writes of the RTC fail with 5.
TEST(OssiRtc, BoardWithoutAnRtc) {
  RtcBoard b;
  testenv::run_in_executive([&] {
    b.up(false, 0);
    hw::ds1340::set_present(false);
    OssiTimeval tv{0, 0};
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr), 0);
    EXPECT_EQ(_OssiClockGetTOD(&tv), OSSI_EOTHER);
    EXPECT_EQ(_OssiClockGetRTC(&tv), OSSI_EIO);
    EXPECT_EQ(_OssiClockSetRTC(&tv), OSSI_EIO);
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, 4, &tv), OSSI_ENOTSUP);
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_STOP, nullptr), 0);
    b.down();
  });
}

}  // namespace
