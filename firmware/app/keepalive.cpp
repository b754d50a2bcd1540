#include "firmware/app/keepalive.h"

#include <cstdint>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/timeh.h"

namespace {

// Seconds since 1970 of a UTC calendar time; -1 when a field is out of
// its range.
int64_t utc_seconds(const struct tm& t) {
  const int year = t.tm_year + 1900;
  if (year < 1970 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
      t.tm_mday > time_days_per_month(year, t.tm_mon + 1) || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 ||
      t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59) {
    return -1;
  }
  int64_t days = int64_t(year - 1970) * 365 + (time_get_leaps(year) - time_get_leaps(1970));
  for (int m = 1; m <= t.tm_mon; ++m) days += time_days_per_month(year, m);
  days += t.tm_mday - 1;
  return ((days * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec;
}

}  // namespace

void StartPing() {}

int SetClockTOD(const struct tm* time) {
  if (time == nullptr) return -1;
  const int64_t s = utc_seconds(*time);
  if (s < 0 || s > 0xFFFFFFFFll) return -1;
  const OssiTimeval tv{uint32_t(s), 0};
  if (_OssiClockSetTOD(&tv) != OSSI_OK) {
    _TavroErrorFunctionLong(49, "Could not set TOD");
    return -1;
  }
  const int r = _OssiClockSetRTC(&tv);
  if (r != OSSI_OK && r != OSSI_ENOTSUP) {
    _TavroErrorFunctionLong(50, "Could not set RTC");
    return -1;
  }
  return 0;
}
