/*
 * Ends the stack task: running units are stopped and closed, shared memory, files and node tables
 * are released, and the task then deletes itself. ShutdownStack does the orderly part and hands
 * over to FreeAndShutdownStack, which never returns. The semaphores are deleted either by a task
 * that still waits for the end or, once tavroTaskAbandoned is set, by the stack task.
 * tavroTaskAlive stays set until the final steps, so TavroWaitStackGone can poll it.
 */
#include "firmware/tavro/tavro_task.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/globmem.h"
#include "firmware/tavro/nodeinit.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/service.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/unitmem.h"
#include "platform/executive/executive.h"

volatile uint32_t tavroTaskAlive;
volatile uint32_t tavroTaskAbandoned;
bool tavroWdtStarted;

void TavroDeleteSemaphores() {
  if (beSemId != 0 && _OssiSemDelete(beSemId) != OSSI_OK) _ErrorFunctionLong(10, "Error: Could not delete semaphore!");
  if (feSemId != 0 && _OssiSemDelete(feSemId) != OSSI_OK) _ErrorFunctionLong(10, "Error: Could not delete semaphore!");
  beSemId = feSemId = 0;
}

int TavroStackAlive() { return tavroTaskAlive != 0 ? 1 : 0; }

int TavroWaitStackGone(uint32_t timeout) {
  // The flag is tested before the timeout, so a timeout of 0 polls once. Waiting goes in steps of
  // 10 ticks and rounds up: 25 gives up after 30.
  for (uint32_t waited = 0; tavroTaskAlive != 0; waited += 10) {
    if (waited >= timeout) return 0;
    _OssiThreadDelay(10);
  }
  return 1;
}

void ShutdownStack() {
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    TavroUnitCtx* dev = &unitCtx[i];
    if (dev->state == TAVRO_DEV_RUNNING) {
      DisableNetwork(dev, 0);
      dev->state = TAVRO_DEV_OPENED;
      KdiHandle h = dev->handle;
      TavroExtModulePostEventDevice(i, TAVRO_EXT_STOPPED, &h, 1);
    }
    CloseQN(dev);
  }
  TavroExtModulePostEventGlobal(TAVRO_EXT_SHUTDOWN, nullptr, 1);
  FreeAndShutdownStack();
}

void FreeAndShutdownStack() {
  TavroExtModuleShutdown();
  if (tavroWdtStarted && OssiWdtStop() != OSSI_OK) _ErrorFunctionLong(13, "Warning: Could not stop watchdog timer!");
  tavroWdtStarted = false;
  PacketQueueInit(&msgQueue);
  PacketQueueInit(&respQueue);
  PacketQueueInit(&dataInQueue);
  PacketQueueInit(&confirmQueue);
  confirmCnt = 0;
  TavroPacketPoolsFree();
  CleanUpService();
  // Units that ShutdownStack stopped are skipped here; a direct call can still meet running ones.
  // A negative size counts as 0, as it would otherwise turn into a huge length.
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    if (unitCtx[i].state != TAVRO_DEV_RUNNING) continue;
    uint32_t words = uint32_t(std::max(0, unitCtx[i].params.w[2]));
    if (unitCtx[i].nv_pending != nullptr) std::memset(unitCtx[i].nv_pending, 0, words * sizeof(TavroMsgOut*));
    words = uint32_t(std::max(0, unitCtx[i].params.w[3]));
    if (unitCtx[i].alias_pending != nullptr) std::memset(unitCtx[i].alias_pending, 0, words * sizeof(TavroMsgOut*));
  }
  if (GlobMemFileShutdown() < 0) _ErrorFunctionLong(0x70004, "Could not shutdown NV mem area!");
  GlobFlashMemFree(&GlbMem);
  GlbMem = {};
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    if (unitCtx[i].node.file == nullptr) continue;
    bool in_use = unitCtx[i].state != TAVRO_DEV_CLOSED;
    if (UnitMemFileShutdown(&unitCtx[i]) < 0 && in_use) _ErrorFunctionLong(0x70004, "Could not release NV mem area!");
  }
  CloseErrorLog();
  CfgFileShutdown();
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) FreeNodeTables(&unitCtx[i]);
  std::free(unitCtx);
  TavroSchedShutdown();
  ESCCleanupModuleList();
  unitCtx = nullptr;
  iNumQnPresent = 0;
  iNumQnRequested = 0;
  // Kept in a local because the global id is cleared before the task deletes itself.
  OssiThreadId self = ossiStackTid;
  ossiStackTid = 0;
  // With dispatching off, no waiter can time out and set tavroTaskAbandoned between the test and
  // the hand-back; otherwise neither side would delete the semaphores.
  _Thread_Disable_dispatch();
  bool abandoned = tavroTaskAbandoned != 0;
  if (!abandoned) {
    // Wakes the waiting TavroInit or TavroShutdown, which deletes the
    // semaphores.
    tavroTaskAlive = 0;
    _OssiSemRelease(beSemId);
  }
  _Thread_Enable_dispatch();
  if (abandoned) {
    // tavroTaskAlive is cleared last, so nobody sees the stack as gone while its semaphores still
    // exist.
    TavroDeleteSemaphores();
    stackRunning = 0;
    tavroTaskAbandoned = 0;
    tavroTaskAlive = 0;
  }
  _OssiThreadDelete(self);
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
}
