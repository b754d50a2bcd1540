// SNVT helpers: sizes of the standard network variable types, conversions
// between the executive's time and the LonMark time records, and the
// LonMark channel type of a transceiver.
//
// Stand-in: the helpers come with the LonMark objects; until then only the
// conversions and sizes the application itself uses are here.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi_clock.h"

// Standard network variable types the application uses.
constexpr uint32_t SNVT_TEMP = 39;
constexpr uint32_t SNVT_VOLT = 44;
constexpr uint32_t SNVT_STATE = 83;
constexpr uint32_t SNVT_TIME_STAMP = 84;
constexpr uint32_t SNVT_ELAPSED_TM = 87;

struct SNVT_time_stamp {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

// The SNVT size of index 0..187, 0 above (and, in this stand-in, for the
// types the application does not use).
uint32_t SNVT_get_size(uint32_t index);
// 0, or 22 without a record or when the time cannot be broken down.
int OssiTimeval2SNVT_time_stamp(SNVT_time_stamp* out, const OssiTimeval* time);
// The LonMark channel-type code of a transceiver id (30 for any other).
uint32_t TavroXcvrId2LonMarkChannelType(uint32_t xcvr_id);

// Hands these helpers to the application (run at start).
extern "C" void lonmark_snvt_register();
