// OSSI, the operating-system services layer: threads, mutexes, counting
// semaphores, event bits, timers and a few system calls over the
// executive.  Every call returns 0 or one of the result codes below.
// Timeouts are ticks of 1 ms: 0 does not wait, every other value is a
// bounded wait (-1 is the longest, 2^32 - 1 ticks).
#pragma once

#include <cstdint>

using OssiThreadId = uint32_t;
using OssiMutexId = uint32_t;
using OssiSemId = uint32_t;
using OssiTimerId = uint32_t;

// Result codes.
constexpr int OSSI_OK = 0;
constexpr int OSSI_EPERM = 1;      // not permitted in this state
constexpr int OSSI_ENOENT = 2;
constexpr int OSSI_EIO = 5;
constexpr int OSSI_EBADF = 9;      // bad id
constexpr int OSSI_ENOMEM = 12;
constexpr int OSSI_EBUSY = 16;     // busy or timed out
constexpr int OSSI_EINVAL = 22;
constexpr int OSSI_ENOSPC = 28;
constexpr int OSSI_EIDRM = 36;     // deleted while waiting
constexpr int OSSI_ENOTSUP = 134;
constexpr int OSSI_EOTHER = 10000; // any other failure

constexpr uint32_t OSSI_WAIT_FOREVER = 0xFFFFFFFFu;  // the longest wait
constexpr uint32_t OSSI_NO_WAIT = 0;

constexpr int OSSI_EVENT_ALL = 0;
constexpr int OSSI_EVENT_ANY = 1;

constexpr int OSSI_EXEC_NEW_THREAD = 0x1;  // _OssiExec flags bit 0

using OssiThreadFunc = void (*)(uintptr_t arg1, uintptr_t arg2);
using OssiExecFunc = int (*)(uintptr_t arg1, uintptr_t arg2);
using OssiCleanupFunc = void (*)();
// Runs from the tick interrupt with the timer's id and the user value.
using OssiTimerFunc = void (*)(OssiTimerId timer, void* user);

// Threads.
int _OssiThreadCreate(OssiThreadId* id, int priority, uint32_t stack_size, OssiThreadFunc entry, uintptr_t arg1,
                      uintptr_t arg2);
int _OssiThreadStart(OssiThreadId id);
void OssiThreadLauncher(uintptr_t id);
int _OssiThreadDelete(OssiThreadId id);
int _OssiThreadSuspend(OssiThreadId id);
int _OssiThreadResume(OssiThreadId id);
int _OssiThreadDelay(uint32_t ticks);
int _OssiThreadGetPriority(OssiThreadId id, int* priority);
int _OssiThreadSetPriority(OssiThreadId id, int priority);

// Mutexes and semaphores.
int _OssiMutexCreate(OssiMutexId* id, uint32_t initial_count);
int _OssiMutexObtain(OssiMutexId id, uint32_t timeout);
int _OssiMutexRelease(OssiMutexId id);
int _OssiMutexDelete(OssiMutexId id);
int _OssiSemCreate(OssiSemId* id, uint32_t initial_count);
int _OssiSemObtain(OssiSemId id, uint32_t timeout);
int _OssiSemRelease(OssiSemId id);
int _OssiSemDelete(OssiSemId id);

// Events.
int _OssiEventSend(OssiThreadId id, uint32_t bits);
int _OssiEventWait(uint32_t bits, uint32_t* received, int mode, uint32_t timeout);

// Timers.  The routine runs from the tick interrupt and must not block.
int _OssiTimerCreate(OssiTimerId* id);
int _OssiTimerFireAfter(OssiTimerId id, uint32_t ticks, OssiTimerFunc routine, void* user);
int _OssiTimerCancel(OssiTimerId id);
int _OssiTimerDelete(OssiTimerId id);

// System calls.
void OssiPrintError(const char* text);
uint32_t OssiSeed();
[[noreturn]] void OssiReset();
[[noreturn]] void OssiHalt();
using OssiWdtCallback = void (*)(OssiThreadId thread);
int OssiWdtStart(uint32_t timeout_ticks, OssiWdtCallback callback);
int OssiWdtStop();
int OssiWdtTickle();
int OssiGetBuildId(uint32_t* id);
int _OssiCleanup();
int _OssiExec(OssiExecFunc function, uintptr_t arg1, uintptr_t arg2, OssiCleanupFunc cleanup, int flags);

// The RTC driver callback: called with operation 0 at start and 1 at the
// final clean-up (registered by the clock and RTC services).
using OssiRtcCallback = int (*)(void* ctx, int operation, struct OssiTimeval* time);
extern OssiRtcCallback ossiRtcCb;
extern void* ossiRtcCtx;

// Module state.
extern uint32_t ossiInitialized;
extern uint32_t ossiThreadCnt;
extern uint32_t ossiExecSyncWait;

// OSSI priority p is executive priority min(p + 1, 255).
constexpr uint32_t ossi_to_exec_priority(int p) {
  int e = p + 1;
  if (e < 0) e = 0;
  return e > 255 ? 255u : uint32_t(e);
}
