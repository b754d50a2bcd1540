// The start of OSSI: _OssiExec, which starts the storage and the RTC on
// its first call, runs the caller's function in the caller's task or in a
// new thread, and lets a caller wait there until the other threads have
// ended.
#include <new>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_hwinit.h"
#include "firmware/ossi/ossi_thread.h"
#include "platform/executive/executive.h"

namespace {

constexpr rtems_name kExecSyncName = 0x4F455353;  // "OESS"
constexpr uint32_t kExecPriority = 128;
constexpr uint32_t kExecStack = 2048;

struct ExecThreadArgs {
  OssiExecFunc function;
  uintptr_t arg1;
  uintptr_t arg2;
};

void exec_thread_entry(uintptr_t record, uintptr_t) {
  auto* a = reinterpret_cast<ExecThreadArgs*>(record);
  ExecThreadArgs copy = *a;
  delete a;
  copy.function(copy.arg1, copy.arg2);
}

}  // namespace

int _OssiExec(OssiExecFunc function, uintptr_t arg1, uintptr_t arg2, OssiCleanupFunc cleanup, int flags) {
  _Thread_Disable_dispatch();
  bool first = ossiInitialized == 0;
  ossiInitialized = 1;
  _Thread_Enable_dispatch();
  if (first) {
    if (hw_init() < 0) {
      OssiPrintError("Cannot initialize OSSI");
      return -1;
    }
    if (ossiRtcCb != nullptr) ossiRtcCb(ossiRtcCtx, 0, nullptr);
    if (rtems_semaphore_create(kExecSyncName, 0, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0, &ossiExecSyncSem) !=
        RTEMS_SUCCESSFUL) {
      OssiPrintError("Cannot initialize OSSI");
      return -1;
    }
  }
  if (cleanup != nullptr) {
    auto* n = new (std::nothrow) OssiExitNode{ossiExitList, cleanup};
    if (n == nullptr) return OSSI_ENOMEM;
    ossiExitList = n;
  }
  if (function == nullptr) return OSSI_OK;

  if (flags & OSSI_EXEC_NEW_THREAD) {
    auto* rec = new (std::nothrow) ExecThreadArgs{function, arg1, arg2};
    if (rec == nullptr) return OSSI_ENOMEM;
    OssiThreadId tid = 0;
    int r = _OssiThreadCreate(&tid, int(kExecPriority), kExecStack, exec_thread_entry,
                              reinterpret_cast<uintptr_t>(rec), 0);
    if (r != OSSI_OK) {
      delete rec;
      return r;
    }
    return _OssiThreadStart(tid);
  }

  rtems_id self = rtems_task_self();
  _Thread_Disable_dispatch();
  ++ossiThreadCnt;
  _Thread_Enable_dispatch();
  rtems_task_priority old = 0;
  rtems_task_set_priority(self, ossi_to_exec_priority(int(kExecPriority)), &old);
  int result = function(arg1, arg2);

  // A caller that waits here still counts as a live thread, so that the
  // last thread to end sees the count equal the number of waiting callers
  // (the count drops to zero in the final clean-up).
  _Thread_Disable_dispatch();
  ++ossiExecSyncWait;
  bool others = ossiThreadCnt != ossiExecSyncWait;
  _Thread_Enable_dispatch();
  if (others) rtems_semaphore_obtain(ossiExecSyncSem, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
  _Thread_Disable_dispatch();
  if (ossiInitialized == 1) ossi_final_cleanup();
  _Thread_Enable_dispatch();
  return result;
}
