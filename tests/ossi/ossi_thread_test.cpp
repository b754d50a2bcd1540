/*
 * Tests OSSI's threads, locks, events, timers and its start and end on top of the RTEMS executive.
 * Each test body runs as a task inside run_in_executive, and times are in clock ticks. Thread
 * entries and timer callbacks are lambdas without captures, so they report through statics and
 * globals. The order of events rests on priorities, where the lower number wins: a thread of OSSI
 * priority 0 preempts a body at 100, while one of 200 runs only once that body blocks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

// This test board has no flash: OSSI starts without storage.
int hw_init() { return 0; }

namespace {

TEST(OssiThread, PriorityMapping) {
  testenv::run_in_executive([] {
    struct Case {
      int ossi;
      int exec;
      int read_back;
    };
    // The executive's priority is OSSI's plus one, as RTEMS keeps 0 for itself, and it stops at
    // 255. So 254 and 255 both become 255, and 255 reads back as 254.
    for (Case c : {Case{0, 1, 0}, Case{128, 129, 128}, Case{253, 254, 253}, Case{254, 255, 254}, Case{255, 255, 254}}) {
      OssiThreadId id = 0;
      ASSERT_EQ(_OssiThreadCreate(&id, c.ossi, 2048, [](uintptr_t, uintptr_t) {}, 0, 0), 0);
      rtems_task_priority p = 0;
      // RTEMS_CURRENT_PRIORITY changes nothing; the call only reads the priority into p.
      rtems_task_set_priority(id, RTEMS_CURRENT_PRIORITY, &p);
      EXPECT_EQ(int(p), c.exec) << "OSSI " << c.ossi;
      int back = -1;
      EXPECT_EQ(_OssiThreadGetPriority(id, &back), 0);
      EXPECT_EQ(back, c.read_back);
      EXPECT_EQ(_OssiThreadDelete(id), 0);
    }
    OssiThreadId id = 0;
    EXPECT_EQ(_OssiThreadCreate(&id, -5, 2048, [](uintptr_t, uintptr_t) {}, 0, 0), OSSI_EINVAL);
    EXPECT_EQ(_OssiThreadStart(0x0A00FFFF), OSSI_EBADF);
  });
}

std::string g_log;

TEST(OssiThread, ThreadRunsWithItsArgumentsAndEnds) {
  g_log.clear();
  testenv::run_in_executive([] {
    OssiThreadId id = 0;
    ASSERT_EQ(_OssiThreadCreate(&id, 200, 2048,
                                [](uintptr_t a, uintptr_t b) { g_log += std::to_string(a) + "," + std::to_string(b); },
                                7, 9),
              0);
    EXPECT_EQ(_OssiThreadStart(id), 0);
    // The new thread has not run yet, since this body outranks it, so the second start meets a
    // thread already started but not ended.
    EXPECT_EQ(_OssiThreadStart(id), OSSI_EPERM);
    _OssiThreadDelay(5);
    EXPECT_EQ(g_log, "7,9");
    // The thread deleted itself when its entry returned; deleting it again
    // is no error.
    EXPECT_EQ(_OssiThreadDelete(id), 0);
  }, {.priority = 100});
}

TEST(OssiThread, ResultCodesOfLocksEventsAndDelays) {
  testenv::run_in_executive([] {
    OssiMutexId m = 0;
    ASSERT_EQ(_OssiMutexCreate(&m, 1), 0);
    // The refused call must leave m alone, because the lines below go on using the first mutex
    // through it.
    EXPECT_EQ(_OssiMutexCreate(&m, 2), OSSI_EINVAL);
    ASSERT_EQ(_OssiMutexObtain(m, 0), 0);
    static OssiMutexId shared;
    static int other_result = -1;
    static uint32_t waited = 0;
    shared = m;
    OssiThreadId t = 0;
    // At priority 0 the thread runs as soon as it is started, up to its 40-tick wait; the delay of
    // 100 below outlasts that wait while this body keeps the mutex.
    _OssiThreadCreate(&t, 0, 2048, [](uintptr_t, uintptr_t) {
      other_result = _OssiMutexObtain(shared, 0);  // held: busy at once
      uint32_t t0 = rtems_clock_ticks_since_boot();
      int r = _OssiMutexObtain(shared, 40);
      waited = rtems_clock_ticks_since_boot() - t0;
      EXPECT_EQ(r, OSSI_EBUSY);
      EXPECT_EQ(_OssiMutexRelease(shared), OSSI_EPERM);
    }, 0, 0);
    _OssiThreadStart(t);
    _OssiThreadDelay(100);
    EXPECT_EQ(other_result, OSSI_EBUSY);
    EXPECT_EQ(waited, 40u);
    // A held mutex cannot be deleted, and the attempt does not harm it: it can still be released
    // and then deleted.
    EXPECT_EQ(_OssiMutexDelete(m), OSSI_EBUSY);
    EXPECT_EQ(_OssiMutexRelease(m), 0);
    EXPECT_EQ(_OssiMutexDelete(m), 0);
    EXPECT_EQ(_OssiMutexObtain(m, 0), OSSI_EBADF);

    // Events: mode 2 is refused and consumes nothing.
    uint32_t got = 0;
    _OssiEventSend(rtems_task_self(), 0x5);
    EXPECT_EQ(_OssiEventWait(0x1, &got, 2, 0), OSSI_EINVAL);
    // Only 0x1 and 0x4 are pending, so waiting for all of 0x7 fails and takes nothing. The wait
    // for any then takes both, which leaves the last one to time out.
    EXPECT_EQ(_OssiEventWait(0x7, &got, OSSI_EVENT_ALL, 0), OSSI_EBUSY);
    EXPECT_EQ(_OssiEventWait(0x7, &got, OSSI_EVENT_ANY, 0), 0);
    EXPECT_EQ(got, 0x5u);
    EXPECT_EQ(_OssiEventWait(0x7, &got, OSSI_EVENT_ANY, 10), OSSI_EBUSY);
    EXPECT_EQ(_OssiEventSend(0x0A00FFFF, 1), OSSI_EBADF);

    // A delay of 0 is refused without yielding.
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(_OssiThreadDelay(0), OSSI_EINVAL);
    EXPECT_EQ(rtems_clock_ticks_since_boot(), t0);
    EXPECT_EQ(_OssiThreadDelay(3), 0);
    EXPECT_EQ(rtems_clock_ticks_since_boot(), t0 + 3);

    // Semaphores count; deleting one that a thread waits on wakes it with 36.
    static OssiSemId s;
    ASSERT_EQ(_OssiSemCreate(&s, 2), 0);
    EXPECT_EQ(_OssiSemObtain(s, 0), 0);
    EXPECT_EQ(_OssiSemObtain(s, 0), 0);
    EXPECT_EQ(_OssiSemObtain(s, 0), OSSI_EBUSY);
    static int deleted_result = -1;
    OssiThreadId w = 0;
    _OssiThreadCreate(&w, 0, 2048, [](uintptr_t, uintptr_t) { deleted_result = _OssiSemObtain(s, OSSI_WAIT_FOREVER); },
                      0, 0);
    _OssiThreadStart(w);
    // The waiter outranks this body, so it has stored its result by the time the delete returns,
    // and no delay is needed.
    EXPECT_EQ(_OssiSemDelete(s), 0);
    EXPECT_EQ(deleted_result, OSSI_EIDRM);
  }, {.priority = 100});
}

TEST(OssiThread, TimersFireAfterTheirTicks) {
  testenv::run_in_executive([] {
    OssiTimerId t = 0;
    ASSERT_EQ(_OssiTimerCreate(&t), 0);
    static uint32_t fired_at = 0;
    static void* fired_user = nullptr;
    static int dummy;
    EXPECT_EQ(_OssiTimerFireAfter(t, 0, [](OssiTimerId, void*) {}, nullptr), OSSI_EINVAL);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(_OssiTimerFireAfter(t, 12, [](OssiTimerId, void* u) {
      fired_at = rtems_clock_ticks_since_boot();
      fired_user = u;
    }, &dummy), 0);
    _OssiThreadDelay(20);
    EXPECT_EQ(fired_at, t0 + 12);
    EXPECT_EQ(fired_user, &dummy);
    // Cancelling a timer that has already fired is no error; only a deleted one answers
    // OSSI_EBADF.
    EXPECT_EQ(_OssiTimerCancel(t), 0);
    EXPECT_EQ(_OssiTimerDelete(t), 0);
    EXPECT_EQ(_OssiTimerCancel(t), OSSI_EBADF);
  });
}

std::vector<std::string> g_events;
int rtc_cb(void*, int op, OssiTimeval*) {
  g_events.push_back("rtc" + std::to_string(op));
  return 0;
}

TEST(OssiThread, ExecWaitsForTheLastThreadThenCleansUp) {
  g_events.clear();
  int result = -1;
  OssiRtcCallback saved = ossiRtcCb;
  testenv::run_in_executive([&] {
    // The callback is a global that outlives this test, so it is put back afterwards.
    ossiRtcCb = rtc_cb;
    // A call without a main function still registers its exit function.
    _OssiExec(nullptr, 0, 0, [] { g_events.push_back("exit1"); }, 0);
    // Main returns 42 at once while its worker still sleeps for 50 ticks; the call must wait for
    // the worker and still hand back main's result.
    result = _OssiExec([](uintptr_t a, uintptr_t) -> int {
      g_events.push_back("main");
      OssiThreadId t = 0;
      _OssiThreadCreate(&t, 200, 2048, [](uintptr_t, uintptr_t) {
        _OssiThreadDelay(50);
        g_events.push_back("worker");
      }, 0, 0);
      _OssiThreadStart(t);
      return int(a);
    }, 42, 0, [] { g_events.push_back("exit2"); }, 0);
    ossiRtcCb = saved;
    EXPECT_EQ(ossiInitialized, 0u);
    EXPECT_EQ(ossiThreadCnt, 0u);
  });
  EXPECT_EQ(result, 42);
  // Exit functions run last registered first, after the worker has ended and before the closing
  // clock callback.
  std::vector<std::string> want{"rtc0", "main", "worker", "exit2", "exit1", "rtc1"};
  EXPECT_EQ(g_events, want);
}

}  // namespace
