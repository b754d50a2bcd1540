// Calendar helpers.
#include "firmware/util/timeh.h"

#include <ctime>

#include "platform/executive/executive.h"
#include "platform/libc/libc.h"

namespace {

// Index 0 the December before, 1-12 January to December, 13 the January
// after; February without its leap day.
constexpr int kMonthDays[14] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31};

// Days before each month modulo 7.  The leap row is the common row plus one
// from March on, not reduced again; the final modulo absorbs the 7.
constexpr int kDayShift[2][12] = {
    {0, 3, 3, 6, 1, 4, 6, 2, 5, 0, 3, 5},
    {0, 3, 4, 7, 2, 5, 7, 3, 6, 1, 4, 6},
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Kinds of field a range end gives.
constexpr unsigned kYear = 0x01;
constexpr unsigned kMonth = 0x02;
constexpr unsigned kOdd = 0x04;
constexpr unsigned kEven = 0x08;
constexpr unsigned kDay = 0x10;

// Odd and even months get their own bits and do not count as a given month, while the end-of-month
// day counts as a given day.
unsigned kinds(const TimeDate& d) {
  unsigned k = 0;
  if (d.year != TIME_ANY_YEAR) k |= kYear;
  if (d.month >= 1 && d.month <= 12) k |= kMonth;
  if (d.month == TIME_ODD_MONTHS) k |= kOdd;
  if (d.month == TIME_EVEN_MONTHS) k |= kEven;
  if (d.day != TIME_ANY_DAY) k |= kDay;
  return k;
}

// The month takes four bits and the day five, so comparing keys compares dates. 2024-03-15 gives
// (2024 * 16 + 3) * 32 + 15 = 1036399.
uint32_t key(const TimeDate& d) { return (uint32_t(d.year) * 16 + d.month) * 32 + d.day; }

}  // namespace

uint32_t time_ticks_per_second() {
  uint32_t tps = 0;
  // A rate of 0 would turn every wait into 0 ticks.
  if (rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &tps) != RTEMS_SUCCESSFUL || tps == 0) return 1000;
  return tps;
}

uint64_t time_ms_to_ticks(uint32_t ms) { return uint64_t(ms) * time_ticks_per_second() / 1000; }

int bcd2bin(uint8_t value) { return (value & 0x0F) + 10 * ((value >> 4) & 0x0F); }

uint8_t bin2bcd(uint32_t value) { return uint8_t(((value / 10) << 4) + value % 10); }

// Counts up to year - 1, so the year itself is not included: 2001 gives 500 + 5 - 20 = 485.
int time_get_leaps(int year) { return (year - 1) / 4 + (year - 1) / 400 - (year - 1) / 100; }

int time_days_per_month(int year, int month_index) {
  if (month_index < 0 || month_index > 13) return 0;
  if (month_index == 2 && is_leap(year)) return 29;
  return kMonthDays[month_index];
}

int time_get_weekday(const TimeDate* date) {
  if (date == nullptr || date->month < 1 || date->month > 12 || date->year < 1) return 0;
  int y = date->year;
  // A common year moves the weekday by one and a leap year by two, so w is the weekday of 1
  // January with Monday as 0. For 2024-03-15, w is 2513 % 7 = 0, the March shift in a leap year is
  // 4, and (0 + 15 + 4 - 1) % 7 + 1 = 5, a Friday.
  int w = ((y - 1) / 4 + (y - 1) / 400 + y - (y - 1) / 100 - 1) % 7;
  int shift = kDayShift[is_leap(y) ? 1 : 0][date->month - 1];
  return (w + date->day + shift - 1) % 7 + 1;
}

int time_is_in_weeknday(const TimeDate* date, const TimeWeekDay* rule) {
  if (date == nullptr || rule == nullptr) return 0;
  if (rule->month != TIME_ANY_MONTH) {
    if (rule->month == TIME_ODD_MONTHS) {
      if (date->month % 2 != 1) return 0;
    } else if (rule->month == TIME_EVEN_MONTHS) {
      if (date->month % 2 != 0) return 0;
    } else if (rule->month != date->month) {
      return 0;
    }
  }
  if (rule->week != TIME_ANY_WEEK) {
    if (rule->week == TIME_LAST_WEEK) {
      // In a month of 30 days, days 24-30 pass. This week can overlap weeks 4 and 5, which are
      // counted from the first of the month.
      if (date->day <= time_days_per_month(date->year, date->month) - 7) return 0;
    } else if ((date->day - 1) / 7 + 1 != rule->week) {
      return 0;
    }
  }
  if (rule->weekday != TIME_ANY_WEEKDAY && time_get_weekday(date) != rule->weekday) return 0;
  return 1;
}

int time_is_in_date_range(const TimeDate* start, const TimeDate* date, const TimeDate* end) {
  if (start == nullptr || date == nullptr || end == nullptr) return 0;
  unsigned ks = kinds(*start);
  unsigned ke = kinds(*end);
  // Two fully open ends match any date.
  if (ks == 0 && ke == 0) return 1;
  const unsigned ymd = kYear | kMonth | kDay;
  // When both ends give a year, month or day, they must give the same kinds of field. An end with
  // none of them stays open, so a full start date with an open end means from that date on.
  if (ks != ke && (ks & ymd) != 0 && (ke & ymd) != 0) return 0;

  TimeDate s = *start;
  TimeDate e = *end;
  TimeDate d = *date;
  // 32 does not fit the five day bits of the key and would spill into the month.
  if (s.day == TIME_END_OF_MONTH) s.day = 31;
  if (e.day == TIME_END_OF_MONTH) e.day = 31;
  // Open fields widen the range: the start takes the lowest value and the end the highest. Years
  // 2023 to 2024 become 2023-01-01 to 9999-free bounds of 2024-12-31.
  if (!(ks & kYear)) s.year = 1;
  if (!(ke & kYear)) e.year = 9999;
  if (!(ks & kMonth)) s.month = 1;
  if (!(ke & kMonth)) e.month = 12;
  if (!(ks & kDay)) s.day = 1;
  if (!(ke & kDay)) e.day = 31;

  unsigned any = ks | ke;
  if (any & kYear) {
    // With years given the range cannot wrap around, so a start after the end matches nothing.
    if (key(s) > key(e)) return 0;
  } else if (any & kMonth) {
    // Without years only month and day are compared, so the same range applies every year.
    s.year = e.year = d.year = 0;
  } else if (any & kDay) {
    // With days alone, only the day of the month is compared.
    s.year = e.year = d.year = 0;
    s.month = e.month = d.month = 0;
  }

  // Odd or even months form a pattern, not a span, so both ends must be identical. Day 15 of odd
  // months matches 15 January and 15 March but not 15 February. The originals are read here
  // because the copies may have had their month cleared.
  if (any & (kOdd | kEven)) {
    if (start->year != end->year || start->month != end->month || start->day != end->day) return 0;
    if ((ks & kYear) && start->year != date->year) return 0;
    if (start->month == TIME_ODD_MONTHS && date->month % 2 != 1) return 0;
    if (start->month == TIME_EVEN_MONTHS && date->month % 2 != 0) return 0;
    if (ks & kDay) {
      unsigned want = start->day == TIME_END_OF_MONTH ? 31u : start->day;
      if (want != date->day) return 0;
    }
    return 1;
  }

  uint32_t ksk = key(s);
  uint32_t kek = key(e);
  uint32_t kd = key(d);
  if (ksk <= kek) return kd >= ksk && kd <= kek ? 1 : 0;
  // A start after the end wraps around: November to February leaves out only the dates between the
  // end and the start, so December passes and June fails.
  return kd > kek && kd < ksk ? 0 : 1;
}

// "Now" is the board's clock; local time is the runtime's zone applied to it.
namespace {

// Days since 1970-01-01 of a Gregorian date (month 1-12), and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the very end of the year.
  y -= m <= 2 ? 1 : 0;
  // The calendar repeats every 400 years, or 146097 days. Subtracting 399 first makes the division
  // round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * n + 2) / 5 is the number of days before the nth month after March: 0 for March, 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. The last term keeps the final
  // day of the 400 years in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Division in C++ rounds toward zero. Rounding down places second -1 on day -1, not on day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

int64_t time_utc_seconds(const struct tm* t) {
  // Year and month are joined into one month count so that a month outside 0-11 carries: tm_mon 12
  // in 2024 becomes January 2025.
  const int64_t months = int64_t(t->tm_year + 1900) * 12 + t->tm_mon;
  const int64_t year = floor_div(months, 12);
  const int64_t month = months - year * 12 + 1;
  // Days, hours, minutes and seconds are simply added, so they carry too; tm_mday 0 is the last
  // day of the month before.
  const int64_t days = days_from_civil(year, month, 1) + t->tm_mday - 1;
  return ((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60 + t->tm_sec;
}

void time_utc_tm(int64_t seconds, struct tm* t) {
  const int64_t days = floor_div(seconds, 86400);
  // Lies in 0-86399 even before 1970: second -1 leaves 86399, which is 23:59:59 on 1969-12-31.
  const int64_t rest = seconds - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  civil_from_days(days, &y, &m, &d);
  *t = tm{};
  t->tm_year = int(y - 1900);
  t->tm_mon = int(m - 1);
  t->tm_mday = int(d);
  t->tm_hour = int(rest / 3600);
  t->tm_min = int(rest / 60 % 60);
  t->tm_sec = int(rest % 60);
  // The remainder can be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 4 and day
  // -1 gives 3, a Wednesday.
  t->tm_wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  t->tm_yday = int(days - days_from_civil(y, 1, 1));
}

int time_localtime_utc_offset() {
  rtems_interval secs = 0;
  if (rtems_clock_get(RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH, &secs) != RTEMS_SUCCESSFUL) return 0;
  std::time_t now = std::time_t(secs);
  std::time_t shifted = now + libc_tz_offset();
  std::tm local{};
  std::tm utc{};
  if (gmtime_r(&shifted, &local) == nullptr || gmtime_r(&now, &utc) == nullptr) return 0;
  auto day_secs = [](const std::tm& t) { return t.tm_yday * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; };
  auto year_secs = [](int tm_year) { return is_leap(tm_year + 1900) ? 31622400 : 31536000; };
  int offset = day_secs(local) - day_secs(utc);
  // The day of the year restarts when local time is already in the next year, so the length of the
  // UTC year is added back. One hour ahead at 23:30 on 31 December of a common year: 1800 -
  // 31534200 + 31536000 = 3600.
  if (utc.tm_year < local.tm_year) offset += year_secs(utc.tm_year);
  if (utc.tm_year > local.tm_year) offset -= year_secs(local.tm_year);
  return offset;
}
