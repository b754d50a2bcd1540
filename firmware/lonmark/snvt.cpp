#include "firmware/lonmark/snvt.h"

#include <ctime>

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"

uint32_t SNVT_get_size(uint32_t index) {
  switch (index) {
    case SNVT_TEMP:
    case SNVT_VOLT:
    case SNVT_STATE:
      return 2;
    case SNVT_TIME_STAMP:
    case SNVT_ELAPSED_TM:
      return 7;
    default:
      return 0;
  }
}

int OssiTimeval2SNVT_time_stamp(SNVT_time_stamp* out, const OssiTimeval* time) {
  if (out == nullptr || time == nullptr) return 22;
  std::time_t seconds = std::time_t(time->tv_sec);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return 22;
  out->year = uint16_t(tm.tm_year + 1900);
  out->month = uint8_t(tm.tm_mon + 1);
  out->day = uint8_t(tm.tm_mday);
  out->hour = uint8_t(tm.tm_hour);
  out->minute = uint8_t(tm.tm_min);
  out->second = uint8_t(tm.tm_sec);
  return 0;
}

uint32_t TavroXcvrId2LonMarkChannelType(uint32_t xcvr_id) {
  switch (xcvr_id) {
    case 9:
      return 5;
    case 10:
      return 12;
    case 14:
      return 11;
    case 110:
      return 1;
    case 114:
    case 3001:
      return 3;
    case 201:
    case 210:
      return 4;
    case 1101:
    case 1105:
      return 16;
    case 1102:
    case 1106:
      return 17;
    case 2001:
      return 25;
    default:
      return 30;
  }
}

namespace {

int time_stamp_for_app(AppTimeStamp* out, const OssiTimeval* time) {
  if (out == nullptr) return 22;
  SNVT_time_stamp ts{};
  int r = OssiTimeval2SNVT_time_stamp(&ts, time);
  if (r != 0) return r;
  *out = {ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second};
  return 0;
}

}  // namespace

extern "C" void lonmark_snvt_register() {
  appUpper.TavroXcvrId2LonMarkChannelType = TavroXcvrId2LonMarkChannelType;
  appUpper.OssiTimeval2SNVT_time_stamp = time_stamp_for_app;
}

BSP_STARTUP_ENTRY(lonmark_snvt, "snvt", 80, lonmark_snvt_register, lonmark_snvt_register);
