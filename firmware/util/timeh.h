// Calendar helpers on the Gregorian calendar: BCD conversion for the RTC
// chip, leap years and month lengths, the day of the week, schedule tests
// (week-and-day rules, date ranges with open fields) and the offset of
// local time from UTC.  Also the conversion of milliseconds to the
// executive's clock ticks.
#pragma once

#include <cstdint>
#include <ctime>

// The executive's ticks per second, read now; 1000 when it reads 0.
uint32_t time_ticks_per_second();
// Milliseconds as clock ticks: ms x ticks per second / 1000 in 64 bits
// (rounded down; 0 for less than a tick), so that the longest wait does not
// wrap to a short one.
uint64_t time_ms_to_ticks(uint32_t ms);

// A calendar date.  In ranges the year 4095 means any year, the month 13
// odd months, 14 even months and any other value outside 1-12 any month;
// the day 255 means any day and 32 the end of the month.
struct TimeDate {
  uint16_t year;
  uint8_t month;  // 1-12
  uint8_t day;    // 1-31
};
static_assert(sizeof(TimeDate) == 4);

constexpr uint16_t TIME_ANY_YEAR = 4095;
constexpr uint8_t TIME_ODD_MONTHS = 13;
constexpr uint8_t TIME_EVEN_MONTHS = 14;
constexpr uint8_t TIME_ANY_MONTH = 255;
constexpr uint8_t TIME_ANY_DAY = 255;
constexpr uint8_t TIME_END_OF_MONTH = 32;

// A week-and-day rule.
struct TimeWeekDay {
  uint8_t month;    // 1-12; 13 odd months; 14 even months; 255 any month
  uint8_t week;     // 1-5: days 1-7, 8-14, ...; 6 the last seven days; 15 any
  uint8_t unused;
  uint8_t weekday;  // 1 Monday to 7 Sunday; 15 any
};
static_assert(sizeof(TimeWeekDay) == 4);

constexpr uint8_t TIME_LAST_WEEK = 6;
constexpr uint8_t TIME_ANY_WEEK = 15;
constexpr uint8_t TIME_ANY_WEEKDAY = 15;

// (low nibble) + 10 x (high nibble).
int bcd2bin(uint8_t value);
// (value / 10) << 4 plus value modulo 10, for 0-99.
uint8_t bin2bcd(uint32_t value);
// Leap years before the year.
int time_get_leaps(int year);
// Days of a month; index 0 is the December before, 1-12 January to
// December, 13 the January after.  0 for another index.
int time_days_per_month(int year, int month_index);
// 1 Monday to 7 Sunday; 0 without a date or for a month outside 1-12.
int time_get_weekday(const TimeDate* date);
// 1 when the date matches the rule, else 0 (also without either).
int time_is_in_weeknday(const TimeDate* date, const TimeWeekDay* rule);
// 1 when the date lies in the range start..end, else 0 (also without any).
int time_is_in_date_range(const TimeDate* start, const TimeDate* date, const TimeDate* end);
// Seconds since 1970-01-01 00:00 UTC of a broken-down UTC time, and back,
// in 64 bits whatever the width of time_t (the board's is 32 bits and ends
// in 2038).  Fields outside their ranges carry over, as with timegm; the
// way back fills every field (tm_isdst 0).
int64_t time_utc_seconds(const struct tm* t);
void time_utc_tm(int64_t seconds, struct tm* t);

// Local time minus UTC now, in seconds; 0 when a conversion fails.
int time_localtime_utc_offset();
