// The board's real-time clock as a generic device ("rtc_0"), hiding the
// chip (a DS1340) behind a table of driver functions; and the clock's
// self-test.  Times are the runtime library's broken-down time (UTC).
#pragma once

#include <cstdint>
#include <ctime>

struct RtcRow {
  char lowlevel[32];
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int (*get)(void* ll, struct tm* time);
  int (*set)(void* ll, const struct tm* time);
  int (*halt)(void* ll);
  int (*dump)(void* ll);
};
extern const RtcRow _rtc_devices[1];

struct RtcHandle {
  void* ll;
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int (*get)(void* ll, struct tm* time);
  int (*set)(void* ll, const struct tm* time);
  int (*halt)(void* ll);
  int (*dump)(void* ll);
};

RtcHandle* rtc_open(const char* name);
int rtc_close(RtcHandle* h);
int rtc_get(RtcHandle* h, struct tm* time);
int rtc_set(RtcHandle* h, const struct tm* time);
int rtc_halt(RtcHandle* h);
int rtc_dump_regs(RtcHandle* h);
// Sets the clock to the test time, checks that it reads back within 5 s
// and that one second of the clock lasts 950-1050 ms; 0 passed, negative
// failed.  The clock keeps running from the test time.
int rtc_test(RtcHandle* h, const struct tm* test_time);
