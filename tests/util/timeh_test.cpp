#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "firmware/util/timeh.h"
#include "tests/support/exec_fixture.h"

namespace {

TEST(TimeHelpers, MillisecondsToTicksAtTheExecutivesRate) {
  struct Case {
    uint32_t us_per_tick;  // configured; 2000000 makes the rate read 0
    uint32_t rate;
    uint32_t ms;
    uint64_t ticks;
  };
  const Case cases[] = {
      {1000, 1000, 700, 700},
      {1000, 1000, 0xFFFFFFFFu, 0xFFFFFFFFull},
      {500, 2000, 0xFFFFFFFFu, 0x1FFFFFFFEull},  // no wrap in 32 bits
      {10000, 100, 3000, 300},
      {10000, 100, 9, 0},                      // less than a tick
      {2000000, 1000, 120000, 120000},         // a rate of 0 counts as 1000
  };
  for (const Case& c : cases) {
    static uint32_t rate;
    static uint64_t ticks;
    testenv::ExecOptions opt;
    opt.microseconds_per_tick = c.us_per_tick;
    testenv::run_in_executive(
        [&c] {
          rate = time_ticks_per_second();
          ticks = time_ms_to_ticks(c.ms);
        },
        opt);
    EXPECT_EQ(rate, c.rate) << c.us_per_tick;
    EXPECT_EQ(ticks, c.ticks) << c.us_per_tick << " " << c.ms;
  }
}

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

class TimeZone : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void SetZone(const char* tz) {
    const char* old = std::getenv("TZ");
    saved_ = old != nullptr;
    if (saved_) saved_tz_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  bool saved_ = false;
  std::string saved_tz_;
};

TEST_F(TimeZone, OffsetFromUtc) {
  SetZone("UTC0");
  EXPECT_EQ(time_localtime_utc_offset(), 0);
  SetZone("XST-5:30");  // 5.5 hours east of UTC, no daylight saving
  EXPECT_EQ(time_localtime_utc_offset(), 19800);
  SetZone("YST10");  // 10 hours west
  EXPECT_EQ(time_localtime_utc_offset(), -36000);
}

}  // namespace
