#include "firmware/tavro/qnmgm.h"

#include "firmware/board/startup.h"
#include "firmware/tavro/tavro_stack.h"

volatile int32_t iQnErrorUnit;

namespace {

void reset_qnmgm() { iQnErrorUnit = 0; }

}  // namespace

BSP_STARTUP_ENTRY(tavro_qnmgm, "qnmgm", 60, nullptr, reset_qnmgm);

TavroUnitCtx* GetQnCtxFromHandle(KdiHandle h) {
  if (h == 0 || unitCtx == nullptr) return nullptr;
  for (int32_t i = 0; i < iNumQnRequested; ++i) {
    if (unitCtx[i].handle == h) return &unitCtx[i];
  }
  return nullptr;
}

int32_t GetQnIndexFromHandler(KdiHandle h) {
  TavroUnitCtx* dev = GetQnCtxFromHandle(h);
  return dev != nullptr ? dev->index : -1;
}

KdiHandle GetHandlerFromQnIndex(int32_t i) {
  if (unitCtx == nullptr || i < 0 || i >= iNumQnRequested) return 0;
  return unitCtx[i].handle;
}

void RegisterAllKdiEvents() {}

int CloseQN(TavroUnitCtx* dev) {
  if (dev->handle == 0) return 0;
  if (KdiClose(dev->handle) != KDI_OK) return -1;
  dev->handle = 0;
  if (iNumQnPresent > 0) --iNumQnPresent;
  return 0;
}

int32_t QnFailsafeTriggered(uint32_t) { return 1; }

void DisableNetwork(TavroUnitCtx*, uint32_t) {}
