/*
 * Starts, stops and resets the parts of the service layer together; when transmit or receive fails
 * to start, the whole cleanup runs, including CleanUpEncrypt and CleanUpAuth, whose parts have not
 * been started yet.
 */
#include "firmware/tavro/service.h"

#include "firmware/tavro/auth.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/tcs.h"
#include "firmware/tavro/trans.h"

int InitService() {
  if (InitTransactionCtrlLayer() != 0) return -1;
  if (InitXmt() != 0 || InitRcv() != 0) {
    CleanUpService();
    return -1;
  }
  InitEncrypt();
  InitAuth();
  return 0;
}

void CleanUpService() {
  CleanUpTransactionCtrlLayer();
  CleanUpXmt();
  CleanUpRcv();
  CleanUpEncrypt();
  CleanUpAuth();
}

void ResetServiceLayer(TavroUnitCtx* dev, TavroMsgIn* keep) {
  ResetRcv(dev, keep);
  ResetXmt(dev);
  ResetTransactionCtrlLayer(dev);
}
