// OSSI system calls: error print, seed, clean-up stub.
#include <cstdio>

#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"

void OssiPrintError(const char* text) {
  std::fputs(text != nullptr ? text : "", stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

uint32_t OssiSeed() {
  uint32_t secs = 0;
  if (rtems_clock_get(RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH, &secs) == RTEMS_SUCCESSFUL) return secs;
  return rtems_clock_ticks_since_boot();
}

int _OssiCleanup() { return OSSI_EBUSY; }
