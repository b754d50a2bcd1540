#include "firmware/tavro/tavro_mbox.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_sched.h"
#include "platform/executive/executive.h"

TavroApiBlock tavroApiData;

namespace {

void reset_mbox() { std::memset(&tavroApiData, 0, sizeof tavroApiData); }

}  // namespace

BSP_STARTUP_ENTRY(tavro_mbox, "tavro_mbox", 60, nullptr, reset_mbox);

int TavroApiBegin(uint32_t code) {
  // The stack task could never serve its own request: it gets the timeout
  // at once instead of waiting for it.
  if (ossiStackTid != 0 && rtems_task_self() == ossiStackTid) return TAVRO_API_TIMEOUT;
  OssiSemId fe = feSemId;
  if (fe == 0 || _OssiSemObtain(fe, apiCallTimeout) != OSSI_OK) return TAVRO_API_TIMEOUT;
  if (!stackRunning) {
    _OssiSemRelease(fe);
    return TAVRO_API_TIMEOUT;
  }
  TavroApiBlock& b = tavroApiData;
  b.code = code;
  b.done_sem = beSemId;
  b.handle = 0;
  std::memset(b.a, 0, sizeof b.a);
  std::memset(b.p, 0, sizeof b.p);
  std::memset(b.given, 0, sizeof b.given);
  b.result = 0;
  return 0;
}

int TavroApiWait() {
  TavroApiBlock& b = tavroApiData;
  _Thread_Disable_dispatch();
  b.state = TAVRO_API_POSTED;
  _Thread_Enable_dispatch();
  TavroSchedSignal(TAVRO_ROW_API);
  uint32_t timeout = apiCallTimeout;
  for (;;) {
    int r = _OssiSemObtain(b.done_sem, timeout);
    if (r == OSSI_OK) return 0;
    _Thread_Disable_dispatch();
    uint32_t state = b.state;
    // Not taken yet: the request is dropped, and no late answer follows.
    if (state == TAVRO_API_POSTED || r != OSSI_EBUSY) b.state = TAVRO_API_IDLE;
    _Thread_Enable_dispatch();
    if (state == TAVRO_API_POSTED || r != OSSI_EBUSY) return TAVRO_API_TIMEOUT;
    // The stack task serves it now: its answer is on the way.
    timeout = OSSI_WAIT_FOREVER;
  }
}

void TavroApiEnd() {
  if (_OssiSemRelease(feSemId) != OSSI_OK) TavroAssertFailed("_OssiSemRelease(feSemId) == 0", "tavro_api");
}
