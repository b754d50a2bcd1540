// OSSI system calls: reset and halt, the software watchdog of the calling
// thread and the build id.
#include <cstdio>

#include "firmware/board/qn7k_hw.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/ossi/ossi_wdt.h"
#include "firmware/storage/kbf.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint32_t kNvSyncWait = 5000;
constexpr uint32_t kResetDelay = 500;
constexpr uint32_t kResetCode = 7;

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

void wait_for_nv_syncs() { ossi_nvmem_wait(kNvSyncWait); }

}  // namespace

void OssiReset() {
  wait_for_nv_syncs();
  std::fflush(nullptr);
  _OssiThreadDelay(kResetDelay);
  qn7k_reset(kResetCode);
}

void OssiHalt() {
  wait_for_nv_syncs();
  std::fflush(nullptr);
  HwWatchdogStopAll();
  qn7k_reset(kResetCode);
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

