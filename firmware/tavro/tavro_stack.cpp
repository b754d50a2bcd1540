/*
 * Brings the stack up on a task of its own and takes it down again. TavroInit copies the caller's
 * record into the shared globals, creates the semaphores and the task, and then waits on beSemId;
 * TavroStack runs start_steps, stores the result, posts that semaphore and enters the scheduler.
 * TavroShutdown signals the shutdown row and waits on the same semaphore. In both waits a timeout
 * sets tavroTaskAbandoned, which leaves the release of everything to the task.
 */
#include "firmware/tavro/tavro_stack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/netdiag.h"
#include "firmware/tavro/nodemgm.h"
#include "firmware/tavro/pres_lay.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/service.h"
#include "firmware/tavro/tavro_mbox.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_task.h"
#include "firmware/tavro/unitmem.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// Words 0 to 3 size the packet pools. Word 9 is itself -1 by default, so TavroInit does not treat
// -1 there as a request for a default.
constexpr int32_t kDefaults[12] = {20, 10, 20, 10, 20, 10, 1024, 20, 0, -1, 1, 30000};

void reset_stack() {
  stackInitGlobals = {};
  stackRunning = 0;
  iNumQnRequested = iNumQnPresent = 0;
  unitCtx = nullptr;
  feSemId = beSemId = 0;
  ossiStackTid = 0;
  apiCallTimeout = TAVRO_API_DEFAULT_TIMEOUT_MS;
  globSignalFunc = TavroSignalPacketInDefault;
  GlbMem = {};
  qnDevNamesLoaded = 0;
  std::memset(ulRcvTimerTableTicks, 0, sizeof ulRcvTimerTableTicks);
  std::memset(cApplDisplayName, 0, sizeof cApplDisplayName);
  uiApplTypeCode = 0;
  tavroTaskAlive = 0;
  tavroTaskAbandoned = 0;
  tavroWdtStarted = false;
}

uint32_t ms_to_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// The start list of the stack task; the first failing step gives the
// start result.
uint8_t start_steps() {
  uint32_t n = uint32_t(iNumQnRequested);
  // The steps undo nothing when one fails; TavroStack calls FreeAndShutdownStack for any nonzero
  // result. The watchdog comes first so that it covers the rest of the start.
  if (OssiWdtStart(ms_to_ticks(TAVRO_WATCHDOG_MS), nullptr) != OSSI_OK) {
    _ErrorFunctionLong(0x2000F, "Could not start watch dog");
    return 13;
  }
  tavroWdtStarted = true;
  OssiWdtTickle();
  GlbMem = {};
  unitCtx = static_cast<TavroUnitCtx*>(std::calloc(n, sizeof(TavroUnitCtx)));
  if (unitCtx == nullptr) return 10;
  for (uint32_t i = 0; i < n; ++i) {
    unitCtx[i].handle = 0;
    unitCtx[i].index = int32_t(i);
    unitCtx[i].state = TAVRO_DEV_CLOSED;
    PacketQueueInit(&unitCtx[i].rcv_queue);
  }
  if (CfgFileInit() < 0) return 13;
  if (GlobFlashMemInit(&GlbMem, n) < 0) return 13;
  if (GlobMemFileInit(stackInitGlobals.w[TAVRO_IP_FILE_VERSION], stackInitGlobals.w[TAVRO_IP_STORAGE]) < 0) {
    _ErrorFunctionLong(0x20005, "Could not allocate qn device names memory!");
    return 6;
  }
  int mapped = GlobMemFileMap(&GlbMem);
  if (mapped < 0) {
    _ErrorFunctionLong(0x70004, "Could not map qn configuration data");
    return 6;
  }
  // Zero is no error here: the start goes on, but the names count as not loaded.
  qnDevNamesLoaded = mapped > 0 ? 1 : 0;
  InitErrorLog(stackInitGlobals.w[TAVRO_IP_STORAGE]);
  // Has to run on this task, because the table records the caller as the target of wake events.
  // Signals raised from here on keep their bits until TavroScheduler runs.
  if (TavroSchedInit(n) != 0) return 13;
  PacketQueueInit(&msgQueue);
  PacketQueueInit(&respQueue);
  PacketQueueInit(&dataInQueue);
  PacketQueueInit(&confirmQueue);
  confirmCnt = 0;
  const int32_t* w = stackInitGlobals.w;
  if (TavroPacketPoolsInit(uint32_t(w[0]), uint32_t(w[1]), uint32_t(w[2]), uint32_t(w[3])) != 0) {
    _ErrorFunctionLong(0x20006, "Could not create buffers!");
    return 8;
  }
  uint32_t tps = time_ticks_per_second();
  // Milliseconds to ticks, rounded down; multiplying first keeps the precision. At 100 ticks per
  // second, 128 gives 12800 / 1000 = 12.
  for (int j = 0; j < 16; ++j) ulRcvTimerTableTicks[j] = tps * ulRcvTimerTableValues[j] / 1000;
  // The adapters drop the first argument, which the handlers do not take.
  TavroRegisterMgmtEntries({[](void*, TavroMsgIn* r) { return ESCProcessUserManagementMessage(r); },
                            [](void*, TavroMsgIn* r) { return ESCProcessUserManagementRequest(r); },
                            [](void*, TavroMsgIn* r) { return ProcessNmMessage(r); },
                            [](void*, TavroMsgIn* r) { ProcessNmRequestMessage(r); },
                            [](void*, TavroMsgIn* r) { ProcessNdMessage(r); },
                            [](void*, TavroMsgIn* r) { ProcessNdRequestMessage(r); }, nullptr});
  InitPresentation();
  if (InitService() != 0) {
    _ErrorFunctionLong(0x20006, "Could not create buffers!");
    return 8;
  }
  ESCInitModuleList();
  std::memset(cApplDisplayName, 0, sizeof cApplDisplayName);
  uiApplTypeCode = 0;
  return uint8_t(TavroExtModuleInit(int32_t(n)));
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_stack, "tavro_stack", 60, nullptr, reset_stack);

void TavroInitStackInitStruct(TavroInitParams* p) {
  if (p == nullptr) return;
  for (int i = 0; i < 12; ++i) p->w[i] = kDefaults[i];
  p->w[TAVRO_IP_STORAGE] = 0;
  p->w[TAVRO_IP_API_TIMEOUT] = int32_t(TAVRO_API_DEFAULT_TIMEOUT_MS);
}

uint8_t TavroInit(const int32_t* devices, TavroInitParams* params, TavroSignalFunc signal) {
  if (devices == nullptr || params == nullptr || *devices <= 0) return 10;
  if (stackRunning) return 11;
  int32_t* w = params->w;
  uint32_t wait = uint32_t(w[TAVRO_IP_START_WAIT] == -1 ? kDefaults[TAVRO_IP_START_WAIT] : w[TAVRO_IP_START_WAIT]);
  // A stack task whose start or end nobody waited for may still be ending;
  // two stack tasks never run side by side.
  if (!TavroWaitStackGone(wait)) return 11;
  iNumQnRequested = *devices;
  globSignalFunc = signal != nullptr ? signal : TavroSignalPacketInDefault;
  // Words 8 and 9 are left out: a -1 there is kept in the caller's record.
  for (int i = 0; i <= 11; ++i) {
    if ((i <= 7 || i == 10 || i == 11) && w[i] == -1) w[i] = kDefaults[i];
  }
  stackInitGlobals = {};
  for (int i = 0; i <= 13; ++i) {
    if (i != 8) stackInitGlobals.w[i] = w[i];
  }
  // Words 14 to 16 are read from the caller only when the marker matches, since
  // TavroInitStackInitStruct does not fill them. Otherwise they get fixed values and the marker
  // word's lowest bit: a non-matching 3 gives -1, 0, 1.
  if (w[TAVRO_IP_MARKER] == TAVRO_INIT_MARKER) {
    for (int i = 14; i <= 16; ++i) stackInitGlobals.w[i] = w[i];
  } else {
    stackInitGlobals.w[14] = -1;
    stackInitGlobals.w[15] = 0;
    stackInitGlobals.w[16] = w[TAVRO_IP_MARKER] & 1;
  }
  apiCallTimeout = uint32_t(w[TAVRO_IP_API_TIMEOUT]);
  if (_OssiExec(nullptr, 0, 0, nullptr, 0) != 0) return 13;
  // feSemId starts at 1, so the first obtain succeeds; beSemId starts at 0, so a waiter blocks
  // until the task posts.
  if (_OssiSemCreate(&feSemId, 1) != OSSI_OK || _OssiSemCreate(&beSemId, 0) != OSSI_OK) {
    _ErrorFunctionLong(9, "Fatal Error: Could not create semaphore!");
    TavroDeleteSemaphores();
    return 13;
  }
  // A flag left from an earlier abandoned start would make the new task tear itself down.
  tavroTaskAbandoned = 0;
  tavroApiData.start_result = 0;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, TAVRO_STACK_PRIORITY, TAVRO_STACK_SIZE, TavroStack, 0, 0) != OSSI_OK) {
    _ErrorFunctionLong(1, "Fatal Error: Could not create task!");
    TavroDeleteSemaphores();
    return 13;
  }
  ossiStackTid = tid;
  // Set before the start, because the task may run at once, even to its end, before the call
  // returns; a later store could mark a finished task as alive.
  tavroTaskAlive = 1;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _ErrorFunctionLong(4, "Fatal Error: Could not start task!");
    _OssiThreadDelete(tid);
    tavroTaskAlive = 0;
    ossiStackTid = 0;
    TavroDeleteSemaphores();
    return 13;
  }
  if (_OssiSemObtain(beSemId, wait) != OSSI_OK) {
    // The post may arrive just after the timeout. With dispatching off, the second try and the
    // flag form one step against the task's own check and post: either the post is found here and
    // the start goes on, or the task sees the flag and cleans up. Without this, both sides or
    // neither could release the stack.
    _Thread_Disable_dispatch();
    bool late = _OssiSemObtain(beSemId, OSSI_NO_WAIT) == OSSI_OK;
    if (!late) tavroTaskAbandoned = 1;
    _Thread_Enable_dispatch();
    // The task finishes its start and releases everything itself.
    if (!late) return 13;
  }
  uint8_t result = tavroApiData.start_result;
  if (result != 0) {
    // The task has freed what it built and ends.
    TavroDeleteSemaphores();
    return result;
  }
  stackRunning = 1;
  return 0;
}

void TavroStack(uintptr_t, uintptr_t) {
  ossiStackTid = rtems_task_self();
  uint8_t result = start_steps();
  // Stored before the post, since TavroInit reads it as soon as it wakes.
  tavroApiData.start_result = result;
  if (result != 0) FreeAndShutdownStack();
  // The counterpart of the timeout path in TavroInit: the flag is read and the semaphore posted
  // with no switch in between.
  _Thread_Disable_dispatch();
  bool abandoned = tavroTaskAbandoned != 0;
  int released = abandoned ? OSSI_OK : _OssiSemRelease(beSemId);
  _Thread_Enable_dispatch();
  if (abandoned) FreeAndShutdownStack();
  if (released != OSSI_OK) {
    _ErrorFunctionLong(12, "Fatal Error: Could not release semaphore!");
    tavroApiData.start_result = 13;
    tavroTaskAbandoned = 1;
    FreeAndShutdownStack();
  }
  TavroScheduler();
  _ErrorFunctionLong(0x000A0001, "Scheduler: Error: running out of stack task!");
  TavroAssertFailed("the scheduler does not return", "tavro_stack");
}

void TavroShutdown() {
  OssiSemId fe = feSemId;
  // Returns without stopping anything when there is no semaphore or it stays taken for the whole
  // timeout. Once obtained it is not given back here, so others that need it stay out during the
  // shutdown.
  if (fe == 0 || _OssiSemObtain(fe, apiCallTimeout) != OSSI_OK) return;
  TavroSchedSignal(TAVRO_ROW_SHUTDOWN);
  if (_OssiSemObtain(beSemId, apiCallTimeout) != OSSI_OK) {
    // Same handshake as in TavroInit: a post that came just after the timeout still counts as a
    // finished shutdown.
    _Thread_Disable_dispatch();
    bool late = _OssiSemObtain(beSemId, OSSI_NO_WAIT) == OSSI_OK;
    if (!late) tavroTaskAbandoned = 1;
    _Thread_Enable_dispatch();
    // The task still runs and will post: it deletes the semaphores itself.
    if (!late) return;
  }
  TavroDeleteSemaphores();
  stackRunning = 0;
}

