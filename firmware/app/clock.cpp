/*
 * Sets and shows the clock in UTC. Console input goes from ReadClockTOD through SetClockTOD, which
 * has to_seconds check the date before either clock is touched, then sets the running time of day
 * and after it the RTC. GetClockTODString formats into the one static buffer g_tod, so its text
 * lasts only until the next call.
 */
#include "firmware/app/clock.h"

#include <cstdio>

#include "firmware/app/cnipstate.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"

namespace {

constexpr uint32_t kNoRtcDriver = 134;
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2105;  // the last whole year of 32-bit seconds

char g_tod[32];

// The seconds of a UTC date and time; false when the date does not exist
// or does not fit the clock's 32 bits.  The calendar conversion would
// carry a day 30 of February into March: the date must come back as given.
bool to_seconds(const std::tm& in, uint32_t* seconds) {
  const int year = in.tm_year + 1900;
  // tm_year counts from 1900 and tm_mon from 0, so December 2105 arrives as 205 and 11. A leap
  // second, 60, is refused.
  if (year < kFirstYear || year > kLastYear || in.tm_mon < 0 || in.tm_mon > 11 || in.tm_mday < 1 ||
      in.tm_mday > 31 || in.tm_hour < 0 || in.tm_hour > 23 || in.tm_min < 0 || in.tm_min > 59 || in.tm_sec < 0 ||
      in.tm_sec > 59) {
    return false;
  }
  // Only these six fields are taken over; the conversions work on this copy, so the caller's time
  // stays as given.
  std::tm t{};
  t.tm_year = in.tm_year;
  t.tm_mon = in.tm_mon;
  t.tm_mday = in.tm_mday;
  t.tm_hour = in.tm_hour;
  t.tm_min = in.tm_min;
  t.tm_sec = in.tm_sec;
  const int64_t s = time_utc_seconds(&t);
  time_utc_tm(s, &t);
  if (s < 0 || t.tm_mday != in.tm_mday || t.tm_mon != in.tm_mon || t.tm_year != in.tm_year) return false;
  *seconds = uint32_t(s);
  return true;
}

}  // namespace

int SetClockTOD(const std::tm* time) {
  uint32_t seconds = 0;
  if (time == nullptr || !to_seconds(*time, &seconds)) return -1;
  const OssiTimeval tv{seconds, 0};
  if (_OssiClockSetTOD(&tv) != OSSI_OK) {
    _TavroErrorFunctionLong(49, "Could not set TOD");
    return -1;
  }
  const int r = _OssiClockSetRTC(&tv);
  // A kNoRtcDriver result still counts as success. After any other RTC error the call returns -1,
  // but the time of day set above stays in force.
  if (r != OSSI_OK && uint32_t(r) != kNoRtcDriver) {
    _TavroErrorFunctionLong(50, "Could not set RTC");
    return -1;
  }
  return 0;
}

const char* GetClockTODString() {
  OssiTimeval tv{};
  // While SNTP is active the running time of day is shown, otherwise the RTC; if the chosen read
  // fails, the text is "unknown".
  const int r = CNIPSntpActive() ? _OssiClockGetTOD(&tv) : _OssiClockGetRTC(&tv);
  std::tm t{};
  if (r == OSSI_OK) time_utc_tm(int64_t(tv.tv_sec), &t);
  if (r != OSSI_OK) {
    std::snprintf(g_tod, sizeof g_tod, "unknown");
    return g_tod;
  }
  std::snprintf(g_tod, sizeof g_tod, "%4u-%02u-%02u %02u:%02u:%02u", unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1),
                unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec));
  return g_tod;
}

void ReadClockTOD() {
  std::tm t{};
  std::printf("Please enter the current date (yyyy-mm-dd): ");
  const bool date = ui_scan_date(&t) == 0;
  std::printf("Please enter the current time (hh:mm): ");
  // The scan stands before the date result, so the time is read even after a bad date.
  const bool ok = ui_scan_time(&t) == 0 && date;
  t.tm_sec = 0;
  if (!ok || SetClockTOD(&t) != 0) ui_confirm("Invalid time/date - could not set clock!");
}
