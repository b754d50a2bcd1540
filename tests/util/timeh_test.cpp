#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/libc/libc.h"
#include "tests/support/exec_fixture.h"

namespace {

TEST(TimeHelpers, Bcd) {
  EXPECT_EQ(bcd2bin(0x59), 59);
  EXPECT_EQ(bcd2bin(0x00), 0);
  EXPECT_EQ(bcd2bin(0x99), 99);
  EXPECT_EQ(bin2bcd(59), 0x59);
  EXPECT_EQ(bin2bcd(7), 0x07);
  for (uint32_t v = 0; v < 100; ++v) EXPECT_EQ(bcd2bin(bin2bcd(v)), int(v));
}

TEST(TimeHelpers, LeapsAndMonthLengths) {
  EXPECT_EQ(time_get_leaps(1), 0);
  EXPECT_EQ(time_get_leaps(2001), 485);  // 500 + 5 - 20
  EXPECT_EQ(time_days_per_month(2000, 2), 29);
  EXPECT_EQ(time_days_per_month(1900, 2), 28);
  EXPECT_EQ(time_days_per_month(2024, 2), 29);
  EXPECT_EQ(time_days_per_month(2023, 2), 28);
  EXPECT_EQ(time_days_per_month(2023, 0), 31);   // the December before
  EXPECT_EQ(time_days_per_month(2023, 13), 31);  // the January after
  EXPECT_EQ(time_days_per_month(2023, 4), 30);
  EXPECT_EQ(time_days_per_month(2023, 14), 0);
}

// Checks every day from 1970 to 2100 against the runtime's calendar.
TEST(TimeHelpers, WeekdayAgreesWithTheRuntimeCalendar) {
  EXPECT_EQ(time_get_weekday(nullptr), 0);
  TimeDate bad{2024, 13, 1};
  EXPECT_EQ(time_get_weekday(&bad), 0);
  TimeDate d1{2024, 1, 1};
  TimeDate d2{2023, 1, 1};
  EXPECT_EQ(time_get_weekday(&d1), 1);
  EXPECT_EQ(time_get_weekday(&d2), 7);
  for (std::time_t t = 0; t < std::time_t(4102444800LL); t += 86400) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    TimeDate d{uint16_t(tm.tm_year + 1900), uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday)};
    int expected = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    ASSERT_EQ(time_get_weekday(&d), expected) << d.year << "-" << int(d.month) << "-" << int(d.day);
  }
}

TEST(TimeHelpers, WeekAndDayRules) {
  const TimeWeekDay last_sunday{TIME_ANY_MONTH, TIME_LAST_WEEK, 0, 7};
  // Last Sundays of 2024: Jan 28, Feb 25, Mar 31, ..., Dec 29.
  int matches = 0;
  for (int m = 1; m <= 12; ++m) {
    for (int d = 1; d <= time_days_per_month(2024, m); ++d) {
      TimeDate date{2024, uint8_t(m), uint8_t(d)};
      if (time_is_in_weeknday(&date, &last_sunday)) {
        ++matches;
        EXPECT_EQ(time_get_weekday(&date), 7);
        EXPECT_GT(d + 7, time_days_per_month(2024, m));
      }
    }
  }
  EXPECT_EQ(matches, 12);
  TimeDate mar31{2024, 3, 31};
  TimeDate mar24{2024, 3, 24};
  EXPECT_EQ(time_is_in_weeknday(&mar31, &last_sunday), 1);
  EXPECT_EQ(time_is_in_weeknday(&mar24, &last_sunday), 0);

  struct Case {
    TimeWeekDay rule;
    TimeDate date;
    int in;
  };
  const Case cases[] = {
      {{3, 2, 0, 1}, {2024, 3, 11}, 1},     // second Monday of March
      {{3, 2, 0, 1}, {2024, 3, 4}, 0},      // first Monday
      {{3, 2, 0, 1}, {2024, 4, 8}, 0},      // wrong month
      {{13, 15, 0, 15}, {2024, 5, 8}, 1},   // odd months
      {{13, 15, 0, 15}, {2024, 6, 8}, 0},
      {{14, 15, 0, 15}, {2024, 6, 8}, 1},   // even months
      {{255, 5, 0, 15}, {2024, 3, 29}, 1},  // days 29-31
      {{255, 5, 0, 15}, {2024, 3, 28}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(time_is_in_weeknday(&c.date, &c.rule), c.in);
  EXPECT_EQ(time_is_in_weeknday(nullptr, &last_sunday), 0);
  EXPECT_EQ(time_is_in_weeknday(&mar31, nullptr), 0);
}

TEST(TimeHelpers, DateRanges) {
  constexpr uint16_t Y = TIME_ANY_YEAR;
  constexpr uint8_t M = TIME_ANY_MONTH;
  constexpr uint8_t D = TIME_ANY_DAY;
  struct Case {
    TimeDate start, date, end;
    int in;
  };
  const Case cases[] = {
      // Without years, over the year end.
      {{Y, 12, 1}, {2024, 1, 15}, {Y, 2, 28}, 1},
      {{Y, 12, 1}, {1999, 1, 15}, {Y, 2, 28}, 1},
      {{Y, 12, 1}, {2024, 3, 1}, {Y, 2, 28}, 0},
      {{Y, 12, 1}, {2024, 12, 1}, {Y, 2, 28}, 1},
      {{Y, 12, 1}, {2024, 2, 28}, {Y, 2, 28}, 1},
      // Backwards with years: nothing.
      {{2024, 5, 1}, {2024, 4, 15}, {2024, 4, 1}, 0},
      {{2024, 5, 1}, {2024, 5, 1}, {2024, 4, 1}, 0},
      // Full dates.
      {{2024, 4, 1}, {2024, 4, 15}, {2024, 5, 1}, 1},
      {{2024, 4, 1}, {2025, 4, 15}, {2024, 5, 1}, 0},
      // End of month counts as day 31.
      {{Y, 2, 1}, {2024, 2, 29}, {Y, 2, TIME_END_OF_MONTH}, 1},
      {{Y, 2, 1}, {2024, 3, 1}, {Y, 2, TIME_END_OF_MONTH}, 0},
      // Days only: every month.
      {{Y, M, 10}, {2024, 7, 15}, {Y, M, 20}, 1},
      {{Y, M, 10}, {2024, 7, 21}, {Y, M, 20}, 0},
      // Months only.
      {{Y, 6, D}, {2024, 7, 31}, {Y, 8, D}, 1},
      {{Y, 6, D}, {2024, 9, 1}, {Y, 8, D}, 0},
      // Nothing given: everything.
      {{Y, M, D}, {2024, 7, 31}, {Y, M, D}, 1},
      // The ends give different kinds of field.
      {{2024, 6, D}, {2024, 7, 1}, {Y, 8, D}, 0},
      // Odd and even months: equal ends, a matching month and day.
      {{Y, TIME_ODD_MONTHS, 1}, {2024, 3, 1}, {Y, TIME_ODD_MONTHS, 1}, 1},
      {{Y, TIME_ODD_MONTHS, 1}, {2024, 4, 1}, {Y, TIME_ODD_MONTHS, 1}, 0},
      {{Y, TIME_ODD_MONTHS, 1}, {2024, 3, 2}, {Y, TIME_ODD_MONTHS, 1}, 0},
      {{Y, TIME_EVEN_MONTHS, D}, {2024, 4, 9}, {Y, TIME_EVEN_MONTHS, D}, 1},
      {{2024, TIME_EVEN_MONTHS, D}, {2025, 4, 9}, {2024, TIME_EVEN_MONTHS, D}, 0},
      {{Y, TIME_EVEN_MONTHS, 1}, {2024, 4, 1}, {Y, TIME_EVEN_MONTHS, 2}, 0},
      {{Y, TIME_EVEN_MONTHS, TIME_END_OF_MONTH}, {2024, 4, 31}, {Y, TIME_EVEN_MONTHS, TIME_END_OF_MONTH}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_is_in_date_range(&c.start, &c.date, &c.end), c.in)
        << c.start.year << "-" << int(c.start.month) << "-" << int(c.start.day) << " .. " << c.end.year << "-"
        << int(c.end.month) << "-" << int(c.end.day) << " : " << c.date.year << "-" << int(c.date.month) << "-"
        << int(c.date.day);
  }
  TimeDate d{2024, 1, 1};
  EXPECT_EQ(time_is_in_date_range(nullptr, &d, &d), 0);
  EXPECT_EQ(time_is_in_date_range(&d, nullptr, &d), 0);
  EXPECT_EQ(time_is_in_date_range(&d, &d, nullptr), 0);
}

// The offset is the runtime's zone at the board's clock: the host's clock
// and zone play no part.
TEST(TimeHelpers, OffsetFromUtcFollowsTheBoardClockAndZone) {
  setenv("TZ", "QST-3", 1);  // a host zone the board must not see
  tzset();
  struct Case {
    rtems_time_of_day now;
    const char* zone;
    int offset;
  };
  const Case cases[] = {
      {{2024, 6, 1, 12, 0, 0, 0}, "UTC0", 0},
      {{2024, 6, 1, 12, 0, 0, 0}, "XST-5:30", 19800},   // 5.5 hours east
      {{2024, 6, 1, 12, 0, 0, 0}, "YST10", -36000},     // 10 hours west
      {{2024, 12, 31, 23, 0, 0, 0}, "XST-5:30", 19800}, // local time already in the next year
      {{2025, 1, 1, 1, 0, 0, 0}, "YST10", -36000},      // local time still in the last year
  };
  testenv::run_in_executive([&] {
    EXPECT_EQ(time_localtime_utc_offset(), 0);  // no clock set yet
    for (const Case& c : cases) {
      ASSERT_EQ(rtems_clock_set(&c.now), RTEMS_SUCCESSFUL);
      ASSERT_TRUE(libc_set_tz(c.zone)) << c.zone;
      EXPECT_EQ(time_localtime_utc_offset(), c.offset) << c.zone << " at " << c.now.year << "-" << c.now.month;
    }
    EXPECT_FALSE(libc_set_tz("X5"));
    EXPECT_FALSE(libc_set_tz("XST+25"));
    EXPECT_EQ(time_localtime_utc_offset(), -36000);  // unchanged by refused zones
    ASSERT_TRUE(libc_set_tz(nullptr));
    EXPECT_EQ(time_localtime_utc_offset(), 0);
  });
  unsetenv("TZ");
  tzset();
}

}  // namespace

// UTC seconds and dates both ways in 64 bits: past 2038, where a 32-bit
// time_t ends, up to the last second of the 32-bit clock, and before 1970.
TEST(TimeUtc, SecondsAndDatesBothWays) {
  struct Case {
    int64_t seconds;
    int year, month, day, hour, minute, second, weekday, yearday;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},
      {2147483648, 2038, 1, 19, 3, 14, 8, 2, 18},
      {4102444800, 2100, 1, 1, 0, 0, 0, 5, 0},
      {4291747199, 2105, 12, 31, 23, 59, 59, 4, 364},
      {4294967295, 2106, 2, 7, 6, 28, 15, 0, 37},
      {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
  };
  for (const Case& c : cases) {
    struct tm t{};
    time_utc_tm(c.seconds, &t);
    EXPECT_EQ(t.tm_year + 1900, c.year) << c.seconds;
    EXPECT_EQ(t.tm_mon + 1, c.month) << c.seconds;
    EXPECT_EQ(t.tm_mday, c.day) << c.seconds;
    EXPECT_EQ(t.tm_hour, c.hour) << c.seconds;
    EXPECT_EQ(t.tm_min, c.minute) << c.seconds;
    EXPECT_EQ(t.tm_sec, c.second) << c.seconds;
    EXPECT_EQ(t.tm_wday, c.weekday) << c.seconds;
    EXPECT_EQ(t.tm_yday, c.yearday) << c.seconds;
    EXPECT_EQ(time_utc_seconds(&t), c.seconds);
  }
  // Fields outside their ranges carry over: 30 February is 2 March, month
  // 12 the next January.
  struct tm feb30{};
  feb30.tm_year = 2023 - 1900;
  feb30.tm_mon = 1;
  feb30.tm_mday = 30;
  struct tm mar2 = feb30;
  mar2.tm_mon = 2;
  mar2.tm_mday = 2;
  EXPECT_EQ(time_utc_seconds(&feb30), time_utc_seconds(&mar2));
  struct tm month12 = feb30;
  month12.tm_mon = 12;
  month12.tm_mday = 1;
  EXPECT_EQ(time_utc_seconds(&month12), int64_t(1704067200));  // 2024-01-01
}
