// OSSI clock and RTC.
#include "firmware/ossi/ossi_clock.h"

#include <ctime>

#include "firmware/storage/systag.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

#if __has_include("firmware/drivers/rtc.h")
#include "firmware/drivers/rtc.h"
#else
// A board without the RTC driver behaves as one without an RTC chip.
struct RtcHandle;
namespace {
RtcHandle* rtc_open(const char*) { return nullptr; }
int rtc_close(RtcHandle*) { return -1; }
int rtc_get(RtcHandle*, struct tm*) { return -1; }
int rtc_set(RtcHandle*, struct tm*) { return -1; }
}  // namespace
#endif

// The RTC driver callback, the default one until another is registered.
OssiRtcCallback ossiRtcCb = _OssiClockGetRTCHwutils;
void* ossiRtcCtx = nullptr;

namespace {

constexpr const char* kRtcDevice = "rtc_0";

RtcHandle* ossiRtcHandle = nullptr;

// Whether seconds fit the 32-bit count of the time of day (time_t may be
// 32 or 64 bits wide).
bool fits_u32(int64_t seconds) { return seconds >= 0 && seconds <= int64_t(UINT32_MAX); }

uint32_t microseconds_per_tick() { return 1000000 / time_ticks_per_second(); }

// System tag 517 as a little-endian word; 0 when absent.
uint32_t rtc_mode() {
  uint8_t b[4] = {0, 0, 0, 0};
  if (_systag_read(SYSTAG_RTC_MODE, b, sizeof b) < 0) return 0;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The registered callback, or the default one when it is called directly.
int registered(int operation, OssiTimeval* time) {
  if (ossiRtcCb != nullptr) return ossiRtcCb(ossiRtcCtx, operation, time);
  return _OssiClockGetRTCHwutils(ossiRtcCtx, operation, time);
}

int rtc_start() {
  if (ossiRtcHandle != nullptr) return OSSI_OK;
  ossiRtcHandle = rtc_open(kRtcDevice);
  if (ossiRtcHandle == nullptr) return OSSI_OK;  // the system runs without an RTC
  OssiTimeval now{0, 0};
  if (rtc_mode() & OSSI_RTC_MODE_SET_RTC) {
    // Only a system time that has been set is worth keeping: an unset clock
    // would overwrite the RTC's time with 1970.
    if (_OssiClockGetTOD(&now) == OSSI_OK) registered(OSSI_RTC_SET, &now);
  } else if (registered(OSSI_RTC_GET, &now) == OSSI_OK) {
    _OssiClockSetTOD(&now);
  }
  return OSSI_OK;
}

}  // namespace

int _OssiClockGetTOD(OssiTimeval* time) {
  if (time == nullptr) return OSSI_EINVAL;
  rtems_clock_time_value tv{};
  if (rtems_clock_get(RTEMS_CLOCK_GET_TIME_VALUE, &tv) != RTEMS_SUCCESSFUL) return OSSI_EOTHER;
  time->tv_sec = tv.seconds;
  time->tv_usec = tv.microseconds;
  return OSSI_OK;
}

int _OssiClockSetTOD(const OssiTimeval* time) {
  if (time == nullptr) return OSSI_EINVAL;
  std::tm utc{};
  time_utc_tm(int64_t(time->tv_sec), &utc);
  rtems_time_of_day tod{};
  tod.year = uint32_t(utc.tm_year + 1900);
  tod.month = uint32_t(utc.tm_mon + 1);
  tod.day = uint32_t(utc.tm_mday);
  tod.hour = uint32_t(utc.tm_hour);
  tod.minute = uint32_t(utc.tm_min);
  tod.second = uint32_t(utc.tm_sec);
  tod.ticks = time->tv_usec / microseconds_per_tick();
  rtems_status_code st = rtems_clock_set(&tod);
  if (st == RTEMS_SUCCESSFUL) return OSSI_OK;
  return st == RTEMS_INVALID_CLOCK ? OSSI_EINVAL : OSSI_EOTHER;
}

int _OssiClockSetRTC(const OssiTimeval* time) {
  if (ossiRtcCb == nullptr) return OSSI_ENOTSUP;
  if (time == nullptr) return OSSI_EINVAL;
  OssiTimeval copy = *time;
  return ossiRtcCb(ossiRtcCtx, OSSI_RTC_SET, &copy);
}

int _OssiClockGetRTC(OssiTimeval* time) {
  if (ossiRtcCb == nullptr) return OSSI_ENOTSUP;
  if (time == nullptr) return OSSI_EINVAL;
  return ossiRtcCb(ossiRtcCtx, OSSI_RTC_GET, time);
}

int _OssiClockRegisterRTC(OssiRtcCallback callback, void* ctx) {
  ossiRtcCb = callback;
  ossiRtcCtx = ctx;
  return OSSI_OK;
}

int _OssiClockGetRTCHwutils(void*, int operation, OssiTimeval* time) {
  switch (operation) {
    case OSSI_RTC_START:
      return rtc_start();
    case OSSI_RTC_STOP:
      if (ossiRtcHandle != nullptr) {
        rtc_close(ossiRtcHandle);
        ossiRtcHandle = nullptr;
      }
      return OSSI_OK;
    case OSSI_RTC_SET: {
      if (ossiRtcHandle == nullptr) return OSSI_EIO;
      if (time == nullptr) return OSSI_EINVAL;
      std::tm utc{};
      time_utc_tm(int64_t(time->tv_sec), &utc);
      return rtc_set(ossiRtcHandle, &utc) == 0 ? OSSI_OK : OSSI_EIO;
    }
    case OSSI_RTC_GET: {
      if (ossiRtcHandle == nullptr) return OSSI_EIO;
      if (time == nullptr) return OSSI_EINVAL;
      std::tm utc{};
      if (rtc_get(ossiRtcHandle, &utc) != 0) return OSSI_EIO;
      utc.tm_isdst = 0;
      const int64_t secs = time_utc_seconds(&utc);  // the RTC keeps UTC
      if (!fits_u32(secs)) return OSSI_EIO;
      time->tv_sec = uint32_t(secs);
      time->tv_usec = 0;
      return OSSI_OK;
    }
    default:
      return OSSI_ENOTSUP;
  }
}
