#include <gtest/gtest.h>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/executive/executive.h"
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

// The default callback on a board without an RTC: start succeeds and leaves
// the system clock unset; reads and writes of the RTC fail with 5.
TEST(OssiClock, DefaultCallbackWithoutAnRtc) {
  OssiRtcCallback saved_cb = ossiRtcCb;
  void* saved_ctx = ossiRtcCtx;
  testenv::run_in_executive([] {
    ASSERT_EQ(_OssiClockRegisterRTC(_OssiClockGetRTCHwutils, nullptr), 0);
    OssiTimeval tv{0, 0};
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr), 0);
    EXPECT_EQ(_OssiClockGetTOD(&tv), OSSI_EOTHER);
    EXPECT_EQ(_OssiClockGetRTC(&tv), OSSI_EIO);
    EXPECT_EQ(_OssiClockSetRTC(&tv), OSSI_EIO);
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, 4, &tv), OSSI_ENOTSUP);
    EXPECT_EQ(_OssiClockGetRTCHwutils(nullptr, OSSI_RTC_STOP, nullptr), 0);
  });
  _OssiClockRegisterRTC(saved_cb, saved_ctx);
}

}  // namespace
