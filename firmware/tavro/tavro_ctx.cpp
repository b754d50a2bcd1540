/*
 * Holds the state that the stack's layers share and finds device records by handle or index. The
 * lookups scan the array at unitCtx, which has iNumQnRequested records, and give null, -1 or 0 for
 * an unknown device.
 */
#include "firmware/tavro/tavro_ctx.h"

TavroInitParams stackInitGlobals;
volatile uint32_t stackRunning;
int32_t iNumQnRequested;
int32_t iNumQnPresent;
TavroUnitCtx* unitCtx;
OssiSemId feSemId;
OssiSemId beSemId;
OssiThreadId ossiStackTid;
uint32_t apiCallTimeout = TAVRO_API_DEFAULT_TIMEOUT_MS;
TavroSignalFunc globSignalFunc = TavroSignalPacketInDefault;
TavroGlbMem GlbMem;
int32_t qnDevNamesLoaded;
uint32_t ulRcvTimerTableValues[16] = {128,  192,  256,  384,  512,   768,   1024,  1536,
                                      2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576};
uint32_t ulRcvTimerTableTicks[16];
char cApplDisplayName[16];
uint32_t uiApplTypeCode;

void TavroSignalPacketInDefault(TavroUnitCtx*) {}

TavroUnitCtx* GetQnCtxFromHandle(KdiHandle h) {
  // A closed device has handle 0, so without this test a zero handle would match the first closed
  // record.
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
