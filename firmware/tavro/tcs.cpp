#include "firmware/tavro/tcs.h"

#include "firmware/tavro/rcv.h"
#include "firmware/tavro/tavro_stack.h"

int InitService() {
  return InitRcv(uint32_t(stackInitGlobals.w[TAVRO_IP_RCV_BUFFERS]), uint32_t(stackInitGlobals.w[TAVRO_IP_RCV_DATA]));
}

void CleanUpService() { CleanUpRcv(); }

void ResetServiceLayer(TavroUnitCtx*, TavroMsgIn*) {}
