// OSSI core: threads, mutexes, semaphores, events and timers over the
// executive, with the executive's status codes mapped to OSSI's, and the
// end of OSSI that the last thread to end runs.  The start, _OssiExec, is
// in ossi_exec.cpp.
#include <new>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_thread.h"
#include "platform/executive/executive.h"

// Holds 1 while OSSI runs, the only value at which _OssiThreadDelete starts the final clean-up;
// ossi_final_cleanup puts it back to 0.
uint32_t ossiInitialized = 0;
// Threads created and not yet deleted, whether started or not. It is changed with dispatching
// disabled, because the last thread out is recognised by this count.
uint32_t ossiThreadCnt = 0;
// When ossiThreadCnt has fallen to this number, only callers waiting in _OssiExec are left.
uint32_t ossiExecSyncWait = 0;
OssiExitNode* ossiExitList = nullptr;
rtems_id ossiExecSyncSem = 0;

namespace {

constexpr rtems_name kObjectName = 1;
constexpr rtems_mode kThreadMode = 0x600;          // preemptive, time-sliced, no ASR, level 0
constexpr rtems_attribute kThreadAttr = RTEMS_FLOATING_POINT;
// An executive task takes one argument, so the entry and its two arguments travel in the new
// task's notepads 13 to 15, from _OssiThreadCreate to OssiThreadLauncher.
constexpr uint32_t kNoteEntry = 13;
constexpr uint32_t kNoteArg1 = 14;
constexpr uint32_t kNoteArg2 = 15;
constexpr rtems_interval kForeverChunk = 2000000000u;

// RTEMS_UNSATISFIED counts as out of memory here, since task creation reports it when no stack can
// be allocated.
int map_create(rtems_status_code st) {
  switch (st) {
    case RTEMS_SUCCESSFUL:
      return OSSI_OK;
    case RTEMS_TOO_MANY:
    case RTEMS_UNSATISFIED:
      return OSSI_ENOMEM;
    case RTEMS_INVALID_SIZE:
    case RTEMS_INVALID_PRIORITY:
    case RTEMS_INVALID_NUMBER:
      return OSSI_EINVAL;
    default:
      return OSSI_EOTHER;
  }
}

// A failed try without waiting gives RTEMS_UNSATISFIED and an expired wait gives RTEMS_TIMEOUT;
// callers see OSSI_EBUSY for both.
int map_obtain(rtems_status_code st) {
  switch (st) {
    case RTEMS_SUCCESSFUL:
      return OSSI_OK;
    case RTEMS_INVALID_ID:
      return OSSI_EBADF;
    case RTEMS_TIMEOUT:
    case RTEMS_UNSATISFIED:
      return OSSI_EBUSY;
    case RTEMS_OBJECT_WAS_DELETED:
      return OSSI_EIDRM;
    default:
      return OSSI_EOTHER;
  }
}

int map_id(rtems_status_code st) {
  switch (st) {
    case RTEMS_SUCCESSFUL:
      return OSSI_OK;
    case RTEMS_INVALID_ID:
      return OSSI_EBADF;
    default:
      return OSSI_EOTHER;
  }
}

// Timeout 0 means "only try" in OSSI, but with RTEMS_WAIT the executive takes 0 ticks as no limit,
// so it has to become RTEMS_NO_WAIT.
rtems_option wait_option(uint32_t timeout) { return timeout == 0 ? RTEMS_NO_WAIT : RTEMS_WAIT; }

void launcher_entry(rtems_task_argument id) { OssiThreadLauncher(uintptr_t(id)); }

}  // namespace

// The end of OSSI: exit list newest first, the sync semaphore, the RTC.
void ossi_final_cleanup() {
  while (ossiExitList != nullptr) {
    OssiExitNode* n = ossiExitList;
    // The node leaves the list before its function runs, and the loop rereads the head each time,
    // so a function that adds another node gets that one run too.
    ossiExitList = n->next;
    if (n->function != nullptr) n->function();
    delete n;
  }
  if (ossiExecSyncSem != 0) {
    rtems_semaphore_delete(ossiExecSyncSem);
    ossiExecSyncSem = 0;
  }
  if (ossiRtcCb != nullptr) ossiRtcCb(ossiRtcCtx, 1, nullptr);
  ossiThreadCnt = 0;
  ossiExecSyncWait = 0;
  ossiInitialized = 0;
}

// ---------------------------------------------------------------- threads

int _OssiThreadCreate(OssiThreadId* id, int priority, uint32_t stack_size, OssiThreadFunc entry, uintptr_t arg1,
                      uintptr_t arg2) {
  if (id == nullptr || entry == nullptr) return OSSI_EINVAL;
  int e = priority + 1;
  // Priority -1 gives 0 here and is refused, while 0 gives 1, the most urgent priority a task may
  // have. Too large a value is left to the executive, whose RTEMS_INVALID_PRIORITY also becomes
  // OSSI_EINVAL.
  if (e < 1) return OSSI_EINVAL;
  rtems_id tid = 0;
  rtems_status_code st = rtems_task_create(kObjectName, ossi_to_exec_priority(priority), stack_size, kThreadMode,
                                           kThreadAttr, &tid);
  if (st != RTEMS_SUCCESSFUL) return map_create(st);
  // The notes must be in place before the task can be started. If one fails, the task is deleted
  // while it is still uncounted, so ossiThreadCnt needs no correction.
  if (rtems_task_set_note(tid, kNoteEntry, reinterpret_cast<rtems_note>(entry)) != RTEMS_SUCCESSFUL ||
      rtems_task_set_note(tid, kNoteArg1, arg1) != RTEMS_SUCCESSFUL ||
      rtems_task_set_note(tid, kNoteArg2, arg2) != RTEMS_SUCCESSFUL) {
    rtems_task_delete(tid);
    return OSSI_EOTHER;
  }
  _Thread_Disable_dispatch();
  ++ossiThreadCnt;
  _Thread_Enable_dispatch();
  *id = tid;
  return OSSI_OK;
}

// The task receives its own id as argument, which the launcher needs to delete it at the end. A
// second start gives OSSI_EPERM.
int _OssiThreadStart(OssiThreadId id) {
  rtems_status_code st = rtems_task_start(id, launcher_entry, id);
  switch (st) {
    case RTEMS_SUCCESSFUL:
      return OSSI_OK;
    case RTEMS_INVALID_ID:
      return OSSI_EBADF;
    case RTEMS_INCORRECT_STATE:
      return OSSI_EPERM;
    default:
      return OSSI_EOTHER;
  }
}

// Runs in the new task: fetches entry and arguments from the notepads, calls the entry and ends
// the thread when it returns.
void OssiThreadLauncher(uintptr_t id) {
  rtems_note entry = 0, a1 = 0, a2 = 0;
  if (rtems_task_get_note(RTEMS_SELF, kNoteEntry, &entry) == RTEMS_SUCCESSFUL &&
      rtems_task_get_note(RTEMS_SELF, kNoteArg1, &a1) == RTEMS_SUCCESSFUL &&
      rtems_task_get_note(RTEMS_SELF, kNoteArg2, &a2) == RTEMS_SUCCESSFUL && entry != 0) {
    reinterpret_cast<OssiThreadFunc>(entry)(a1, a2);
  }
  // An executive task must not return from its body, so a thread whose entry returns, or whose
  // notes could not be read, deletes itself here.
  _OssiThreadDelete(OssiThreadId(id));
}

int _OssiThreadDelete(OssiThreadId id) {
  rtems_note probe = 0;
  // Reading a notepad only tests whether the task exists. An unknown id returns OSSI_OK and must
  // not lower the count.
  if (rtems_task_get_note(id, 0, &probe) != RTEMS_SUCCESSFUL) return OSSI_OK;
  _Thread_Disable_dispatch();
  if (ossiThreadCnt > 0) --ossiThreadCnt;
  // With three threads, one of them waiting in _OssiExec, the first delete leaves 2 against 1 and
  // does nothing; the second leaves 1 and the flush wakes the waiter. With no waiter, the delete
  // that reaches 0 runs the clean-up.
  if (ossiThreadCnt == ossiExecSyncWait) {
    if (ossiExecSyncWait > 0) {
      rtems_semaphore_flush(ossiExecSyncSem);
    } else if (ossiInitialized == 1) {
      ossi_final_cleanup();
    }
  }
  _Thread_Enable_dispatch();
  // This comes last because a thread that deletes itself does not return from the call, so the
  // count and the clean-up must be finished before it.
  return rtems_task_delete(id) == RTEMS_SUCCESSFUL ? OSSI_OK : OSSI_EOTHER;
}

int _OssiThreadSuspend(OssiThreadId id) {
  rtems_status_code st = rtems_task_suspend(id);
  if (st == RTEMS_ALREADY_SUSPENDED) return OSSI_EPERM;
  return map_id(st);
}

int _OssiThreadResume(OssiThreadId id) {
  rtems_status_code st = rtems_task_resume(id);
  if (st == RTEMS_INCORRECT_STATE) return OSSI_EPERM;
  return map_id(st);
}

int _OssiThreadDelay(uint32_t ticks) {
  if (ticks == 0) return OSSI_EINVAL;
  if (ticks == OSSI_WAIT_FOREVER) {
    // The wait is repeated for ever in chunks that fit the 32-bit tick interval.
    for (;;) rtems_task_wake_after(kForeverChunk);
  }
  rtems_task_wake_after(ticks);
  return OSSI_OK;
}

int _OssiThreadGetPriority(OssiThreadId id, int* priority) {
  if (priority == nullptr) return OSSI_EINVAL;
  rtems_task_priority old = 0;
  // Passing RTEMS_CURRENT_PRIORITY changes nothing and only reports the present value; executive
  // priority 1 is returned as OSSI priority 0.
  rtems_status_code st = rtems_task_set_priority(id, RTEMS_CURRENT_PRIORITY, &old);
  if (st == RTEMS_SUCCESSFUL) *priority = int(old) - 1;
  if (st == RTEMS_INVALID_PRIORITY || st == RTEMS_INVALID_ADDRESS) return OSSI_EINVAL;
  return map_id(st);
}

int _OssiThreadSetPriority(OssiThreadId id, int priority) {
  if (priority + 1 < 1) return OSSI_EINVAL;
  rtems_task_priority old = 0;
  rtems_status_code st = rtems_task_set_priority(id, ossi_to_exec_priority(priority), &old);
  if (st == RTEMS_INVALID_PRIORITY) return OSSI_EINVAL;
  return map_id(st);
}

// ---------------------------------------------------------------- mutexes and semaphores

int _OssiMutexCreate(OssiMutexId* id, uint32_t initial_count) {
  if (id == nullptr) return OSSI_EINVAL;
  // Priority inheritance works only on a binary semaphore with priority queueing, so these
  // attributes belong together. An initial count of 1 makes the mutex free, 0 makes it held by its
  // creator.
  return map_create(rtems_semaphore_create(kObjectName, initial_count,
                                           RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY, 0, id));
}

int _OssiSemCreate(OssiSemId* id, uint32_t initial_count) {
  if (id == nullptr) return OSSI_EINVAL;
  return map_create(rtems_semaphore_create(kObjectName, initial_count, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0, id));
}

int _OssiMutexObtain(OssiMutexId id, uint32_t timeout) {
  return map_obtain(rtems_semaphore_obtain(id, wait_option(timeout), timeout));
}

int _OssiSemObtain(OssiSemId id, uint32_t timeout) {
  return map_obtain(rtems_semaphore_obtain(id, wait_option(timeout), timeout));
}

namespace {
int map_release(rtems_status_code st) {
  // Only the holder may release a mutex; another thread gets OSSI_EPERM.
  if (st == RTEMS_NOT_OWNER_OF_RESOURCE) return OSSI_EPERM;
  return map_id(st);
}
int map_delete(rtems_status_code st) {
  // A mutex that is still held is not deleted, and the caller gets OSSI_EBUSY.
  if (st == RTEMS_RESOURCE_IN_USE) return OSSI_EBUSY;
  return map_id(st);
}
}  // namespace

int _OssiMutexRelease(OssiMutexId id) { return map_release(rtems_semaphore_release(id)); }
int _OssiSemRelease(OssiSemId id) { return map_release(rtems_semaphore_release(id)); }
int _OssiMutexDelete(OssiMutexId id) { return map_delete(rtems_semaphore_delete(id)); }
int _OssiSemDelete(OssiSemId id) { return map_delete(rtems_semaphore_delete(id)); }

// ---------------------------------------------------------------- events

int _OssiEventSend(OssiThreadId id, uint32_t bits) { return map_id(rtems_event_send(id, bits)); }

int _OssiEventWait(uint32_t bits, uint32_t* received, int mode, uint32_t timeout) {
  if (mode != OSSI_EVENT_ALL && mode != OSSI_EVENT_ANY) return OSSI_EINVAL;
  if (received == nullptr) return OSSI_EINVAL;
  rtems_option opt = (mode == OSSI_EVENT_ANY ? RTEMS_EVENT_ANY : RTEMS_EVENT_ALL) | wait_option(timeout);
  rtems_event_set got = 0;
  rtems_status_code st = rtems_event_receive(bits, opt, timeout, &got);
  *received = got;
  switch (st) {
    case RTEMS_SUCCESSFUL:
      return OSSI_OK;
    case RTEMS_TIMEOUT:
    case RTEMS_UNSATISFIED:
      return OSSI_EBUSY;
    default:
      return OSSI_EOTHER;
  }
}

// ---------------------------------------------------------------- timers

int _OssiTimerCreate(OssiTimerId* id) {
  if (id == nullptr) return OSSI_EINVAL;
  rtems_status_code st = rtems_timer_create(kObjectName, id);
  if (st == RTEMS_TOO_MANY) return OSSI_ENOMEM;
  return st == RTEMS_SUCCESSFUL ? OSSI_OK : OSSI_EOTHER;
}

// The routine runs from the clock tick and not in a thread, so it must not block. 0 ticks are
// refused with OSSI_EINVAL.
int _OssiTimerFireAfter(OssiTimerId id, uint32_t ticks, OssiTimerFunc routine, void* user) {
  rtems_status_code st = rtems_timer_fire_after(id, ticks, routine, user);
  if (st == RTEMS_INVALID_NUMBER) return OSSI_EINVAL;
  return map_id(st);
}

int _OssiTimerCancel(OssiTimerId id) { return map_id(rtems_timer_cancel(id)); }
int _OssiTimerDelete(OssiTimerId id) { return map_id(rtems_timer_delete(id)); }
