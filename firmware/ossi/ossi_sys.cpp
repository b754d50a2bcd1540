// OSSI system calls that every module may use: error print, seed, the
// software watchdog of the calling thread, the build id and the clean-up
// stub.  Reset and halt, which wait for the NV memory areas, are in
// ossi_reset.cpp.
#include <cstdio>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_wdt.h"
#include "firmware/storage/kbf.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

namespace {

int map_wdt(int r) {
  switch (r) {
    case HWWDT_OK:
      return OSSI_OK;
    case HWWDT_ENOMEM:
      return OSSI_ENOMEM;
    case HWWDT_EREGISTER:
      return OSSI_EPERM;
    default:
      return OSSI_EOTHER;
  }
}

}  // namespace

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

int OssiWdtStart(uint32_t timeout_ticks, OssiWdtCallback callback) {
  return map_wdt(HwWatchdogStart(timeout_ticks, callback));
}

int OssiWdtStop() { return map_wdt(HwWatchdogStop()); }

int OssiWdtTickle() { return map_wdt(HwWatchdogRefresh()); }

int OssiGetBuildId(uint32_t* id) {
  if (id != nullptr) *id = kbf_my_chksum();
  return OSSI_OK;
}

int _OssiCleanup() { return OSSI_EBUSY; }
