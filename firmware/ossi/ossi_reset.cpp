// OSSI system calls: reset and halt, after the NV memory areas' pending
// write-backs.
#include <cstdio>

#include "firmware/board/qn7k_hw.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/ossi/ossi_wdt.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint32_t kNvSyncWait = 5000;
constexpr uint32_t kResetDelay = 500;
constexpr uint32_t kResetCode = 7;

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

