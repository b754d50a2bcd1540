// The clock: the time of day and the real-time clock set from a calendar
// date (and refused for one that does not exist), the present time as
// text from the clock that holds it, and the console's dialogue.
#include "firmware/app/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/ossi/ossi_clock.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

std::tm utc(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

uint32_t tod() {
  OssiTimeval t{};
  return _OssiClockGetTOD(&t) == OSSI_OK ? t.tv_sec : 0;
}

uint32_t rtc() {
  OssiTimeval t{};
  return _OssiClockGetRTC(&t) == OSSI_OK ? t.tv_sec : 0;
}

void set_both(uint32_t seconds) {
  const OssiTimeval t{seconds, 0};
  ASSERT_EQ(_OssiClockSetTOD(&t), OSSI_OK);
  ASSERT_EQ(_OssiClockSetRTC(&t), OSSI_OK);
}

constexpr uint32_t kBefore = 1700000000;  // 2023-11-14 22:13:20

// A date that exists sets both clocks; one that does not, or that the
// 32-bit clock cannot hold, is refused and leaves both as they were.  A
// clock that refuses a time it cannot keep is reported: the executive's
// clock starts in 1988, the real-time clock's century in 2000.
TEST(Clock, SetSetsBothClocksOrNeither) {
  struct Case {
    std::tm time;
    int result;
    uint32_t tod, rtc;  // what the clocks then hold
    const char* warning;
  } cases[] = {
      {utc(2024, 2, 29, 12, 34, 56), 0, 1709210096, 1709210096, nullptr},
      {utc(2003, 1, 1, 0, 0), 0, 1041379200, 1041379200, nullptr},
      {utc(2105, 12, 31, 23, 59, 59), 0, 4291747199u, 4291747199u, nullptr},
      {utc(2023, 2, 30, 12, 0), -1, kBefore, kBefore, nullptr},
      {utc(2023, 2, 29, 12, 0), -1, kBefore, kBefore, nullptr},
      {utc(2023, 4, 31, 12, 0), -1, kBefore, kBefore, nullptr},
      {utc(2023, 5, 1, 24, 0), -1, kBefore, kBefore, nullptr},
      {utc(2023, 5, 1, 12, 60), -1, kBefore, kBefore, nullptr},
      {utc(2023, 13, 1, 12, 0), -1, kBefore, kBefore, nullptr},
      {utc(2023, 5, 0, 12, 0), -1, kBefore, kBefore, nullptr},
      {utc(1969, 12, 31, 23, 59, 59), -1, kBefore, kBefore, nullptr},
      {utc(2106, 1, 1, 0, 0), -1, kBefore, kBefore, nullptr},
      {utc(1987, 12, 31, 0, 0), -1, kBefore, kBefore, "Warning 0x100031: Could not set TOD"},
      {utc(1999, 12, 31, 0, 0), -1, 946598400, kBefore, "Warning 0x100032: Could not set RTC"},
  };
  apptest::run(Board{}, [&] {
    for (const Case& c : cases) {
      set_both(kBefore);
      testing::internal::CaptureStdout();
      EXPECT_EQ(SetClockTOD(&c.time), c.result) << std::asctime(&c.time);
      const std::string out = testing::internal::GetCapturedStdout();
      // The clocks move on by the second the test takes at most.
      EXPECT_LE(tod() - c.tod, 1u) << std::asctime(&c.time);
      EXPECT_LE(rtc() - c.rtc, 1u) << std::asctime(&c.time);
      if (c.warning != nullptr) {
        EXPECT_NE(out.find(c.warning), std::string::npos) << out;
      } else {
        EXPECT_EQ(out, "");
      }
    }
    EXPECT_EQ(SetClockTOD(nullptr), -1);
  });
}

// A board whose clock has no driver: the time of day is set all the same,
// and the clock's text is "unknown".
TEST(Clock, WithoutAClockDriverTheTimeOfDayIsSet) {
  apptest::run(Board{}, [&] {
    ASSERT_EQ(_OssiClockRegisterRTC(nullptr, nullptr), OSSI_OK);
    const std::tm t = utc(2030, 6, 15, 8, 30);
    EXPECT_EQ(SetClockTOD(&t), 0);
    EXPECT_LE(tod() - 1907742600u, 1u);
    EXPECT_STREQ(GetClockTODString(), "unknown");
    ASSERT_EQ(_OssiClockRegisterRTC(_OssiClockGetRTCHwutils, nullptr), OSSI_OK);
  });
}

// The text follows the real-time clock while no time server is set, the
// time of day once the CEA-852 device has one (from its channel, here the
// router's own configuration server).
TEST(Clock, TextFollowsTheClockThatHoldsTheTime) {
  Board b;
  b.platform = 7;
  apptest::run(b, [&] {
    const OssiTimeval os{1798000000, 0}, chip{1041379200, 0};  // 2026-12-23 04:26:40, 2003-01-01
    ASSERT_EQ(_OssiClockSetTOD(&os), OSSI_OK);
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCnipCtx, nullptr);
    ASSERT_EQ(_OssiClockSetRTC(&chip), OSSI_OK);
    EXPECT_STREQ(GetClockTODString(), "2003-01-01 00:00:00");
    ASSERT_EQ(CSStart(), 0);
    cnip_cs_chnl_info chnl{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
    chnl.ts_ip[0] = 0xC0A80105;
    ASSERT_GE(cnip_cs_chnl_set(pCsCtx, 0, &chnl), 0);
    for (int waited = 0; !CNIPSntpActive() && waited < 60000; waited += 100) apptest::sleep_ms(100);
    ASSERT_TRUE(CNIPSntpActive());
    ASSERT_EQ(_OssiClockSetTOD(&os), OSSI_OK);
    EXPECT_EQ(std::string(GetClockTODString()).substr(0, 16), "2026-12-23 04:26");
  });
}

// The console's dialogue sets both clocks from what was typed; an entry
// that is not a date or a time, or a date that does not exist, changes
// neither and says so.
TEST(Clock, DialogueSetsTheClocksOrSaysItCouldNot) {
  struct Case {
    const char* typed;
    uint32_t seconds;  // both clocks afterwards
    bool refused;
  } cases[] = {
      {"2024-02-29\n12:34\n", 1709210040, false},
      {"2023-02-30\n12:00\n", kBefore, true},
      {"2023-05-01\n24:00\n", kBefore, true},
      {"2002-12-31\n12:00\n", kBefore, true},
      {"yesterday\nnoon\n", kBefore, true},
      {"\n\n", kBefore, true},
  };
  apptest::run(Board{}, [&] {
    for (const Case& c : cases) {
      apptest::type_on_console(c.typed);
      set_both(kBefore);
      testing::internal::CaptureStdout();
      ReadClockTOD();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(out.find("Please enter the current date (yyyy-mm-dd): "), 0u) << out;
      EXPECT_NE(out.find("Please enter the current time (hh:mm): "), std::string::npos) << out;
      EXPECT_EQ(out.find("Invalid time/date - could not set clock!") != std::string::npos, c.refused)
          << c.typed << out;
      EXPECT_LE(tod() - c.seconds, 1u) << c.typed;
      EXPECT_LE(rtc() - c.seconds, 1u) << c.typed;
    }
  });
}

}  // namespace
