// OSSI clock and RTC: the system's time of day in the executive's clock,
// and a hardware real-time clock behind a replaceable driver callback.  At
// the first _OssiExec the callback is called with operation 0 (start): the
// default one opens the board's RTC and either sets the system clock from it
// or sets it from the system clock, as system tag 517 says; the final
// clean-up calls operation 1 (stop).
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"

// Time of day: seconds since 1970-01-01 00:00 UTC and microseconds.
struct OssiTimeval {
  uint32_t tv_sec;
  uint32_t tv_usec;
};

// Operations of the RTC callback.
constexpr int OSSI_RTC_START = 0;
constexpr int OSSI_RTC_STOP = 1;
constexpr int OSSI_RTC_SET = 2;  // set the RTC from the given time
constexpr int OSSI_RTC_GET = 3;  // read the RTC into the given time

// System tag 517, bit 0: at start the RTC is set from the system clock
// (clear or absent: the system clock is set from the RTC).
constexpr uint32_t OSSI_RTC_MODE_SET_RTC = 0x1;

// 0; 22 without a pointer; 10000 while the time of day is not set.
int _OssiClockGetTOD(OssiTimeval* time);
// 0; 22 without a time or when the executive calls it invalid; 10000 for
// another refusal.  The microseconds become ticks within the second.
int _OssiClockSetTOD(const OssiTimeval* time);
// The callback's operation 2 on a copy of the time; 134 without a callback.
int _OssiClockSetRTC(const OssiTimeval* time);
// The callback's operation 3; 134 without a callback.
int _OssiClockGetRTC(OssiTimeval* time);
// Replaces the callback and its context; 0.
int _OssiClockRegisterRTC(OssiRtcCallback callback, void* ctx);
// The default callback over the board's RTC device "rtc_0": operations 0-3
// as above (2 and 3 give 5 without an RTC or when the device fails); 134 for
// another operation.
int _OssiClockGetRTCHwutils(void* ctx, int operation, OssiTimeval* time);
