// OSSI system calls that every module may use: error print, seed and the
// clean-up stub.  Reset, halt, the software watchdog and the build id are
// in ossi_reset.cpp.
#include <cstdio>

#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

void OssiPrintError(const char* text) {
  std::fputs(text != nullptr ? text : "", stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (libio_is_open(0)) libio_tcdrain(0);
}

uint32_t OssiSeed() {
  uint32_t secs = 0;
  if (rtems_clock_get(RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH, &secs) == RTEMS_SUCCESSFUL) return secs;
  return rtems_clock_ticks_since_boot();
}

int _OssiCleanup() { return OSSI_EBUSY; }
