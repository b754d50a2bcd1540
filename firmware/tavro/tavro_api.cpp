#include "firmware/tavro/tavro_api.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/executive.h"

TavroApiBlock tavroApiData;

namespace {

void reset_api() { std::memset(&tavroApiData, 0, sizeof tavroApiData); }

void be_get_nv_size(TavroApiBlock* b) {
  TavroUnitCtx* dev = GetQnCtxFromHandle(b->handle);
  int32_t index = b->a[0];
  b->a[1] = 255;
  if (dev != nullptr && dev->node.nvs != nullptr && index >= 0 && uint32_t(index) < dev->node.mem.nv_table_size &&
      dev->node.nvs[index].defined) {
    b->a[1] = dev->node.nvs[index].len_sync >> 3;
  }
  b->result = 0;
}

// The back ends, by request code.
const TavroApiHandler kRequests[TAVRO_API_CODES + 1] = {
    nullptr,             // 0
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 1-10
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 11-20
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, be_get_nv_size,           // 21-28
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,                   // 29-36
    TavroExtModuleRegisterBe, TavroExtModuleAPICallBe,                                       // 37-38
};

}  // namespace

BSP_STARTUP_ENTRY(tavro_api, "tavro_api", 60, nullptr, reset_api);

int TavroApiBegin(uint32_t code) {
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

int32_t TavroApiCallBe(uint32_t) {
  TavroApiBlock& b = tavroApiData;
  _Thread_Disable_dispatch();
  bool posted = b.state == TAVRO_API_POSTED;
  if (posted) b.state = TAVRO_API_SERVING;
  _Thread_Enable_dispatch();
  if (!posted) return 1;
  if (b.code == 0 || b.code > TAVRO_API_CODES || kRequests[b.code] == nullptr) {
    TavroAssertFailed("known request code", "tavro_api");
  }
  kRequests[b.code](&b);
  _Thread_Disable_dispatch();
  b.state = TAVRO_API_DONE;
  _Thread_Enable_dispatch();
  if (_OssiSemRelease(b.done_sem) != OSSI_OK) TavroAssertFailed("_OssiSemRelease(done) == 0", "tavro_api");
  return 1;
}

int TavroGetNvSizeEx(KdiHandle h, int32_t index, int32_t* size) {
  if (TavroApiBegin(TAVRO_API_GET_NV_SIZE) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = index;
  if (TavroApiWait() != 0) {
    TavroApiEnd();
    return TAVRO_API_TIMEOUT;
  }
  *size = tavroApiData.a[1];
  TavroApiEnd();
  return 0;
}

int32_t TavroGetNvSize(KdiHandle h, int32_t index) {
  int32_t size = 0;
  if (TavroGetNvSizeEx(h, index, &size) != 0) return TAVRO_API_TIMEOUT;
  return size;
}
