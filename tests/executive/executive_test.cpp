#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "tests/support/exec_fixture.h"

namespace {

// Tasks append to this string as they run. It outlives a run, so the tests that use it clear it
// before they enter the executive.
std::string g_trace;

// Creates a task and starts it at once. If prio is more urgent than the caller's priority, the new
// task runs before spawn returns, until it blocks or ends. The name must have four characters,
// since name[0] to name[3] are read; shorter names are padded with spaces, as in "T1  ".
rtems_id spawn(const char* name, rtems_task_priority prio, rtems_task_entry entry, rtems_task_argument arg = 0,
               rtems_mode mode = 0x200) {
  rtems_id id = 0;
  EXPECT_EQ(rtems_task_create(rtems_build_name(name[0], name[1], name[2], name[3]), prio, 4096, mode, 0, &id),
            RTEMS_SUCCESSFUL);
  EXPECT_EQ(rtems_task_start(id, entry, arg), RTEMS_SUCCESSFUL);
  return id;
}

void append(rtems_task_argument c) { g_trace += char(c); }

TEST(Executive, HigherPriorityTaskPreemptsAtOnce) {
  g_trace.clear();
  testenv::run_in_executive([] {
    g_trace += 'a';
    // Priority 5 beats 10, so 'H' is appended while this call is still running, ahead of the 'b'.
    spawn("HIGH", 5, append, 'H');  // more urgent than nothing below; we run at 10
    g_trace += 'b';
  }, {.priority = 10});
  EXPECT_EQ(g_trace, "aHb");
}

TEST(Executive, LowerPriorityWaitsUntilTheCpuIsFree) {
  g_trace.clear();
  testenv::run_in_executive([] {
    // At 20 the new task is only ready; it gets the CPU when this task sleeps, which puts 'L'
    // between 'a' and 'b'.
    spawn("LOW1", 20, append, 'L');
    g_trace += 'a';
    rtems_task_wake_after(1);
    g_trace += 'b';
  }, {.priority = 10});
  EXPECT_EQ(g_trace, "aLb");
}

TEST(Executive, EqualPrioritiesRunInOrderOfReadiness) {
  g_trace.clear();
  testenv::run_in_executive([] {
    spawn("T1  ", 20, append, '1');
    spawn("T2  ", 20, append, '2');
    spawn("T3  ", 20, append, '3');
    // The three tasks became ready behind this one at priority 10, so none of them has run before
    // this sleep.
    rtems_task_wake_after(5);
  }, {.priority = 10});
  EXPECT_EQ(g_trace, "123");
}

TEST(Executive, YieldRotatesAmongEquals) {
  g_trace.clear();
  testenv::run_in_executive([] {
    spawn("T1  ", 20, [](rtems_task_argument) {
      g_trace += '1';
      // A delay of zero ticks doesn't sleep: it puts the task behind its equals, so T2 prints its
      // first '2' before T1 prints again.
      rtems_task_wake_after(0);
      g_trace += '1';
    });
    spawn("T2  ", 20, [](rtems_task_argument) {
      g_trace += '2';
      rtems_task_wake_after(0);
      g_trace += '2';
    });
    rtems_task_wake_after(5);
  }, {.priority = 10});
  EXPECT_EQ(g_trace, "1212");
}

// A low task holds a mutex that a high task wants; a middle task that is
// ready must not run while the holder works on the high task's behalf.
rtems_id g_mutex;
// Reports its own priority while a more urgent task waits for the mutex and again after the
// release: 'I' stands for 5, 'R' for 30, and '?' for anything else.
void low_holder(rtems_task_argument) {
  ASSERT_EQ(rtems_semaphore_obtain(g_mutex, RTEMS_WAIT, RTEMS_NO_TIMEOUT), RTEMS_SUCCESSFUL);
  g_trace += 'l';
  rtems_task_wake_after(3);  // the high task comes and blocks on the mutex
  rtems_task_priority p = 0;
  // RTEMS_CURRENT_PRIORITY makes this a query: p receives the priority and nothing is changed.
  rtems_task_set_priority(RTEMS_SELF, RTEMS_CURRENT_PRIORITY, &p);
  g_trace += (p == 5) ? 'I' : '?';
  // The release ends the lift, so the tasks at 5 and 20 both run before this one goes on, and 'R'
  // comes last in the trace.
  rtems_semaphore_release(g_mutex);
  rtems_task_set_priority(RTEMS_SELF, RTEMS_CURRENT_PRIORITY, &p);
  g_trace += (p == 30) ? 'R' : '?';
}

TEST(Executive, PriorityInheritanceLiftsTheHolder) {
  g_trace.clear();
  testenv::run_in_executive([] {
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('M', 'U', 'T', 'X'), 1,
                                     RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY, 0, &g_mutex),
              RTEMS_SUCCESSFUL);
    spawn("LOW ", 30, low_holder);
    rtems_task_wake_after(1);  // low takes the mutex
    // Counting from the start of LOW, HIGH blocks on the mutex at tick 2, and at tick 3 LOW and
    // MID wake together. LOW then has priority 5 and beats MID at 20; without inheritance 'm'
    // would come before the holder's letter.
    spawn("HIGH", 5, [](rtems_task_argument) {
      rtems_task_wake_after(1);
      rtems_semaphore_obtain(g_mutex, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
      g_trace += 'h';
      rtems_semaphore_release(g_mutex);
    });
    spawn("MID ", 20, [](rtems_task_argument) {
      rtems_task_wake_after(2);
      g_trace += 'm';
    });
    // At priority 1 this task keeps HIGH and MID from starting until both exist, so their delays
    // count from the same tick.
    rtems_task_wake_after(20);
  }, {.priority = 1});
  // The holder ran at the high task's priority, released, and then the high
  // task ran before the middle one; the holder is back at 30 afterwards.
  EXPECT_EQ(g_trace, "lIhmR");
}

// A holder lifted by inheritance that keeps its lift (it holds another
// inheriting mutex), gives the lock away and waits for it again: when the
// lock comes back its lift ends, and the lock is free once it lets go.
rtems_id g_lock;
TEST(Executive, MutexHandedBackToALiftedHolderIsFreeAfterItsRelease) {
  testenv::run_in_executive([] {
    const rtems_attribute attr = RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY;
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('M', 'U', 'T', 'X'), 1, attr, 0, &g_mutex), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('L', 'O', 'C', 'K'), 1, attr, 0, &g_lock), RTEMS_SUCCESSFUL);
    // Static because the task entries are plain function pointers: their lambdas can't capture a
    // local.
    static rtems_task_priority back_at;
    spawn("LOW ", 30, [](rtems_task_argument) {
      rtems_semaphore_obtain(g_mutex, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
      rtems_semaphore_obtain(g_lock, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
      rtems_task_wake_after(2);  // the other task waits for the lock and lifts us to 20
      // MID gets the lock here, but LOW stays at 20 because of g_mutex, and an equal does not
      // preempt it. The next obtain therefore really waits; had LOW fallen to 30 here, MID would
      // have run and freed the lock first.
      rtems_semaphore_release(g_lock);
      EXPECT_EQ(rtems_semaphore_obtain(g_lock, RTEMS_WAIT, RTEMS_NO_TIMEOUT), RTEMS_SUCCESSFUL);
      rtems_task_set_priority(RTEMS_SELF, RTEMS_CURRENT_PRIORITY, &back_at);
      rtems_semaphore_release(g_lock);
      rtems_semaphore_release(g_mutex);
    });
    spawn("MID ", 20, [](rtems_task_argument) {
      rtems_task_wake_after(1);
      rtems_semaphore_obtain(g_lock, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
      rtems_semaphore_release(g_lock);
    });
    rtems_task_wake_after(10);
    EXPECT_EQ(back_at, 30u);
    // RTEMS_NO_WAIT turns this into a probe: it succeeds only if LOW's last release left the lock
    // without an owner.
    EXPECT_EQ(rtems_semaphore_obtain(g_lock, RTEMS_NO_WAIT, 0), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_release(g_lock), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_delete(g_mutex), RTEMS_SUCCESSFUL);
  }, {.priority = 1});
}

// The stack of a deleted task unwinds; a wait it starts on the way fails at
// once and leaves nothing queued: the holder's later release frees the mutex.
TEST(Executive, WaitStartedByAnUnwindingTaskLeavesNoWaiter) {
  // Written by a destructor on the stack of the deleted task, read by the deleting task.
  static rtems_status_code in_unwind;
  testenv::run_in_executive([] {
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('M', 'U', 'T', 'X'), 1,
                                     RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY, 0, &g_mutex),
              RTEMS_SUCCESSFUL);
    spawn("HOLD", 20, [](rtems_task_argument) {
      rtems_semaphore_obtain(g_mutex, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
      rtems_task_wake_after(5);
      rtems_semaphore_release(g_mutex);
    });
    rtems_id dying = spawn("DIES", 20, [](rtems_task_argument) {
      struct ObtainOnUnwind {
        // Runs while the deletion unwinds this stack, at a time when HOLD still owns the mutex, so
        // the obtain would normally have to queue.
        ~ObtainOnUnwind() { in_unwind = rtems_semaphore_obtain(g_mutex, RTEMS_WAIT, RTEMS_NO_TIMEOUT); }
      } guard;
      rtems_task_wake_after(100);
    });
    // Two ticks let both tasks reach their sleep: HOLD owns the mutex until its fifth tick, and
    // DIES has its guard on the stack.
    rtems_task_wake_after(2);
    EXPECT_EQ(rtems_task_delete(dying), RTEMS_SUCCESSFUL);
    // The status is read straight after the delete, so the unwinding has to be complete when
    // rtems_task_delete returns.
    EXPECT_EQ(in_unwind, RTEMS_UNSATISFIED);
    rtems_task_wake_after(10);
    // HOLD has released by now. A waiter left in the queue would have been given the mutex, and
    // deleting a held mutex is refused.
    EXPECT_EQ(rtems_semaphore_delete(g_mutex), RTEMS_SUCCESSFUL);
  }, {.priority = 10});
}

TEST(Executive, TimeoutEndsAfterExactlyTheGivenTicks) {
  for (rtems_interval n : {1u, 7u, 250u}) {
    uint32_t start = 0, end = 0;
    rtems_status_code st = RTEMS_SUCCESSFUL;
    testenv::run_in_executive([&] {
      rtems_id sem;
      // The count is zero and nobody releases, so the obtain can end only by its timeout.
      rtems_semaphore_create(rtems_build_name('S', 'E', 'M', '0'), 0, RTEMS_COUNTING_SEMAPHORE, 0, &sem);
      rtems_task_wake_after(1);  // align to a tick
      start = rtems_clock_ticks_since_boot();
      st = rtems_semaphore_obtain(sem, RTEMS_WAIT, n);
      end = rtems_clock_ticks_since_boot();
    });
    EXPECT_EQ(st, RTEMS_TIMEOUT);
    EXPECT_EQ(end - start, n) << "timeout of " << n;
  }
}

TEST(Executive, SixtySecondTimeoutRunsInSimulatedTime) {
  auto wall = std::chrono::steady_clock::now();
  uint32_t ticks = 0;
  testenv::run_in_executive([&] {
    rtems_event_set got;
    uint32_t t0 = rtems_clock_ticks_since_boot();
    // No task sends the event, so the wait runs its full 60000 ticks, which is sixty seconds at
    // one millisecond per tick.
    EXPECT_EQ(rtems_event_receive(1, RTEMS_EVENT_ANY, 60000, &got), RTEMS_TIMEOUT);
    ticks = rtems_clock_ticks_since_boot() - t0;
  });
  EXPECT_EQ(ticks, 60000u);
  // A regression to wall-clock pacing would take a minute; this bound only
  // guards against that, it does not measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(20));
}

volatile int g_isr_runs = 0;
void test_isr(rtems_vector_number) { g_isr_runs = g_isr_runs + 1; }

TEST(Executive, InterruptRaisedWhileMaskedRunsWhenUnmasked) {
  testenv::run_in_executive([] {
    rtems_isr_entry old;
    rtems_interrupt_catch(test_isr, 3, &old);
    hw::wr8(hw::intc::kBase + 3, 0x43);
    g_isr_runs = 0;
    // Keeps the previous level, which rtems_interrupt_enable needs to restore the state from
    // before the masking.
    rtems_interrupt_level lvl = rtems_interrupt_disable();
    hw::intc::pulse(3);
    rtems_task_wake_after(0);  // scheduling points while masked
    (void)rtems_clock_ticks_since_boot();
    EXPECT_EQ(g_isr_runs, 0);
    rtems_interrupt_enable(lvl);
    // Nothing stands between the unmasking and this check: the pending interrupt has to be served
    // inside rtems_interrupt_enable, and exactly once.
    EXPECT_EQ(g_isr_runs, 1);
  });
}

// A slow handler on a low level: the tick nests inside it, and the task the
// tick makes ready runs only once the outer handler has ended.
std::string g_nest;
// Global so that the timer routine, a lambda without captures, can reach the task.
rtems_id g_high_task;
// Stays in the handler until three ticks have been counted. Each round moves simulated time on by
// 0.2 ms, so it takes at most 15 rounds, and sched_point lets a due tick come in.
void slow_isr(rtems_vector_number) {
  g_nest += '[';
  uint32_t t0 = rtems_clock_ticks_since_boot();
  while (rtems_clock_ticks_since_boot() < t0 + 3) {  // ticks nest in here
    cpu::advance_ns(200000);
    cpu::sched_point();
  }
  g_nest += ']';
}

TEST(Executive, TicksNestInsideHandlersAndSwitchOnlyAtTheOutermostExit) {
  g_nest.clear();
  testenv::run_in_executive([] {
    rtems_isr_entry old;
    rtems_interrupt_catch(slow_isr, 4, &old);
    hw::wr8(hw::intc::kBase + 4, 0x42);  // level 2, below the tick's 7
    // At 5 against 10 the task runs inside spawn and already waits for its event when the
    // interrupt is raised.
    g_high_task = spawn("HIGH", 5, [](rtems_task_argument) {
      for (;;) {
        rtems_event_set got;
        rtems_event_receive(1, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &got);
        g_nest += 'H';
      }
    });
    rtems_id t;
    rtems_timer_create(rtems_build_name('W', 'A', 'K', 'E'), &t);
    // The timer fires from the tick that nests inside the slow handler.
    rtems_timer_fire_after(t, 2, [](rtems_id, void*) { rtems_event_send(g_high_task, 1); }, nullptr);
    hw::intc::pulse(4);
    cpu::sched_point();
    g_nest += 'x';
  }, {.priority = 10});
  EXPECT_EQ(g_nest, "[]Hx");
}

TEST(Executive, EventsAllAndAny) {
  testenv::run_in_executive([] {
    rtems_id self = rtems_task_self();
    rtems_event_set got = 0;
    rtems_event_send(self, 0x1);
    // Only one of the two bits is there, so the wait for all fails. It must also leave that bit
    // pending, since the next call takes it.
    EXPECT_EQ(rtems_event_receive(0x3, RTEMS_EVENT_ALL | RTEMS_NO_WAIT, 0, &got), RTEMS_UNSATISFIED);
    EXPECT_EQ(rtems_event_receive(0x3, RTEMS_EVENT_ANY | RTEMS_NO_WAIT, 0, &got), RTEMS_SUCCESSFUL);
    EXPECT_EQ(got, 0x1u);
    // Bits sent while waiting for all wake the waiter only when complete.
    static rtems_id waiter_got;
    // Sends 0x4 at once and 0x8 three ticks later. The first bit alone must not end the wait for
    // 0xC, so the receive takes 3 ticks.
    spawn("SEND", 50, [](rtems_task_argument a) {
      rtems_event_send(rtems_id(a), 0x4);
      rtems_task_wake_after(3);
      rtems_event_send(rtems_id(a), 0x8);
    }, self);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(rtems_event_receive(0xC, RTEMS_EVENT_ALL, 100, &got), RTEMS_SUCCESSFUL);
    waiter_got = rtems_clock_ticks_since_boot() - t0;
    EXPECT_EQ(got, 0xCu);
    EXPECT_EQ(waiter_got, 3u);
  });
}

TEST(Executive, SemaphoreDeleteAndFlushWakeWaiters) {
  static rtems_status_code results[2];
  testenv::run_in_executive([] {
    static rtems_id s1, s2;
    rtems_semaphore_create(rtems_build_name('S', '1', ' ', ' '), 0, RTEMS_FIFO, 0, &s1);
    rtems_semaphore_create(rtems_build_name('S', '2', ' ', ' '), 0, RTEMS_FIFO, 0, &s2);
    // A timeout of 0 together with RTEMS_WAIT means no limit. At priority 5 both waiters are
    // blocked before spawn returns, so the flush and the delete each find one.
    spawn("W1  ", 5, [](rtems_task_argument) { results[0] = rtems_semaphore_obtain(s1, RTEMS_WAIT, 0); });
    spawn("W2  ", 5, [](rtems_task_argument) { results[1] = rtems_semaphore_obtain(s2, RTEMS_WAIT, 0); });
    EXPECT_EQ(rtems_semaphore_flush(s1), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_delete(s2), RTEMS_SUCCESSFUL);
    // A flush keeps the semaphore, while a delete also ends its id, so a later obtain gets
    // RTEMS_INVALID_ID.
    EXPECT_EQ(rtems_semaphore_obtain(s2, RTEMS_NO_WAIT, 0), RTEMS_INVALID_ID);
  }, {.priority = 10});
  EXPECT_EQ(results[0], RTEMS_UNSATISFIED);
  EXPECT_EQ(results[1], RTEMS_OBJECT_WAS_DELETED);
}

TEST(Executive, BinarySemaphoreOwnership) {
  testenv::run_in_executive([] {
    static rtems_id m;
    // The initial count of 0 is what makes the creator the holder.
    rtems_semaphore_create(rtems_build_name('M', ' ', ' ', ' '), 0, RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY |
                           RTEMS_INHERIT_PRIORITY, 0, &m);
    // Created held by the creator: others cannot take it, the creator can
    // release it, and a non-owner's release is refused.
    static rtems_status_code other;
    spawn("OTHR", 5, [](rtems_task_argument) {
      other = rtems_semaphore_obtain(m, RTEMS_NO_WAIT, 0);
      EXPECT_EQ(rtems_semaphore_release(m), RTEMS_NOT_OWNER_OF_RESOURCE);
    });
    // OTHR is more urgent and never blocks, so it has finished inside spawn and its result is
    // already there.
    EXPECT_EQ(other, RTEMS_UNSATISFIED);
    // A held mutex can't be deleted; the release has to come first.
    EXPECT_EQ(rtems_semaphore_delete(m), RTEMS_RESOURCE_IN_USE);
    EXPECT_EQ(rtems_semaphore_release(m), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_delete(m), RTEMS_SUCCESSFUL);
  }, {.priority = 10});
}

// Semaphores made after others were deleted start as created, whatever
// the deleted ones were, and the old ids stay dead.
TEST(Executive, SemaphoreMadeAfterADeletedOneStartsAfresh) {
  testenv::run_in_executive([] {
    static rtems_id counting, binary, again;
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('C', 'N', 'T', ' '), 2, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0,
                                     &counting),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_obtain(counting, RTEMS_NO_WAIT, 0), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_delete(counting), RTEMS_SUCCESSFUL);
    // A binary one, created held by its creator, after a counting one.
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('B', 'I', 'N', ' '), 0,
                                     RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY, 0, &binary),
              RTEMS_SUCCESSFUL);
    EXPECT_NE(binary, counting);
    EXPECT_EQ(rtems_semaphore_obtain(counting, RTEMS_NO_WAIT, 0), RTEMS_INVALID_ID);
    static rtems_status_code other;
    spawn("OTHR", 5, [](rtems_task_argument) { other = rtems_semaphore_obtain(binary, RTEMS_NO_WAIT, 0); });
    EXPECT_EQ(other, RTEMS_UNSATISFIED);
    EXPECT_EQ(rtems_semaphore_obtain(binary, RTEMS_NO_WAIT, 0), RTEMS_SUCCESSFUL);  // nested
    EXPECT_EQ(rtems_semaphore_release(binary), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_release(binary), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_delete(binary), RTEMS_SUCCESSFUL);
    // A counting one at 0 after the binary one: nobody holds it, and each
    // release counts.
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('A', 'G', 'N', ' '), 0, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0,
                                     &again),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_obtain(again, RTEMS_NO_WAIT, 0), RTEMS_UNSATISFIED);
    EXPECT_EQ(rtems_semaphore_release(again), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_release(again), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_obtain(again, RTEMS_NO_WAIT, 0), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_obtain(again, RTEMS_NO_WAIT, 0), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_semaphore_obtain(again, RTEMS_NO_WAIT, 0), RTEMS_UNSATISFIED);
    rtems_id found = 0;
    EXPECT_EQ(rtems_semaphore_ident(rtems_build_name('B', 'I', 'N', ' '), RTEMS_SEARCH_ALL_NODES, &found),
              RTEMS_INVALID_NAME);
    EXPECT_EQ(rtems_semaphore_ident(rtems_build_name('A', 'G', 'N', ' '), RTEMS_SEARCH_ALL_NODES, &found),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(found, again);
    EXPECT_EQ(rtems_semaphore_delete(again), RTEMS_SUCCESSFUL);
  }, {.priority = 10});
}

TEST(Executive, SemaphoreAttributesWithoutAProtocolAreRefused) {
  testenv::run_in_executive([] {
    const rtems_attribute refused[] = {
        RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_PRIORITY_CEILING,
        RTEMS_SIMPLE_BINARY_SEMAPHORE | RTEMS_PRIORITY_CEILING,
        RTEMS_COUNTING_SEMAPHORE | RTEMS_PRIORITY_CEILING,
        RTEMS_COUNTING_SEMAPHORE | RTEMS_INHERIT_PRIORITY,
    };
    for (rtems_attribute a : refused) {
      // A marker value: it must still be there afterwards, which shows that a refused create does
      // not write the id.
      rtems_id id = 0x1234;
      EXPECT_EQ(rtems_semaphore_create(rtems_build_name('C', 'E', 'I', 'L'), 1, a, 5, &id), RTEMS_NOT_DEFINED) << a;
      EXPECT_EQ(id, 0x1234u) << a;
    }
    // The name must not be found either, so none of the refused creates left an object behind.
    rtems_id found = 0;
    EXPECT_EQ(rtems_semaphore_ident(rtems_build_name('C', 'E', 'I', 'L'), RTEMS_SEARCH_ALL_NODES, &found),
              RTEMS_INVALID_NAME);
  });
}

int g_fired = 0;
uint32_t g_fired_at = 0;
bool g_fired_in_isr = false;
TEST(Executive, TimersFireFromTheTickAndFromTheServer) {
  testenv::run_in_executive([] {
    rtems_id t1, t2;
    g_fired = 0;
    rtems_timer_create(rtems_build_name('T', 'M', '1', ' '), &t1);
    rtems_timer_create(rtems_build_name('T', 'M', '2', ' '), &t2);
    // A delay of zero ticks is refused; the same timer is then armed with a valid one.
    EXPECT_EQ(rtems_timer_fire_after(t1, 0, [](rtems_id, void*) {}, nullptr), RTEMS_INVALID_NUMBER);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    // The routine gets a pointer to t0 on this stack. That holds because this task is still inside
    // its 30-tick sleep when the timer fires at 25.
    rtems_timer_fire_after(t1, 25, [](rtems_id, void* u) {
      ++g_fired;
      g_fired_at = rtems_clock_ticks_since_boot() - *static_cast<uint32_t*>(u);
      g_fired_in_isr = rtems_interrupt_is_in_progress();
    }, &t0);
    // The server has to be initiated before a timer can be armed through it; until then the call
    // is refused.
    EXPECT_EQ(rtems_timer_server_fire_after(t2, 5, [](rtems_id, void*) {}, nullptr), RTEMS_INCORRECT_STATE);
    rtems_timer_initiate_server(50, 4096, 0);
    // Starts as true, so a false at the end also proves that the server routine ran.
    static bool server_in_isr = true;
    rtems_timer_server_fire_after(t2, 5, [](rtems_id, void*) { server_in_isr = rtems_interrupt_is_in_progress(); },
                                  nullptr);
    rtems_task_wake_after(30);
    EXPECT_EQ(g_fired, 1);
    EXPECT_EQ(g_fired_at, 25u);
    EXPECT_TRUE(g_fired_in_isr);
    EXPECT_FALSE(server_in_isr);
    // A cancelled timer does not fire.
    rtems_timer_fire_after(t1, 5, [](rtems_id, void*) { ++g_fired; }, nullptr);
    rtems_timer_cancel(t1);
    // Sleeps past the cancelled deadline of 5 ticks, so a timer that was still armed would have
    // raised g_fired to 2.
    rtems_task_wake_after(10);
    EXPECT_EQ(g_fired, 1);
  }, {.priority = 10});
}

// A timer armed again while armed comes due as a fresh one: after the
// others due at its new tick, whether that is the tick it had, an earlier
// or a later one.
TEST(Executive, TimerArmedAgainGoesAfterThoseDueAtItsTick) {
  static std::string fired;
  fired.clear();
  testenv::run_in_executive([] {
    const uint32_t t0 = rtems_clock_ticks_since_boot();
    static uint32_t base;
    base = t0;
    auto note = [](rtems_id, void* u) {
      fired += *static_cast<const char*>(u);
      fired += std::to_string(rtems_clock_ticks_since_boot() - base);
    };
    static const char names[] = "ABCD";
    rtems_id a, b, c, d;
    rtems_timer_create(rtems_build_name('T', 'M', 'A', ' '), &a);
    rtems_timer_create(rtems_build_name('T', 'M', 'B', ' '), &b);
    rtems_timer_create(rtems_build_name('T', 'M', 'C', ' '), &c);
    rtems_timer_create(rtems_build_name('T', 'M', 'D', ' '), &d);
    void* ua = const_cast<char*>(&names[0]);
    void* uc = const_cast<char*>(&names[2]);
    void* ud = const_cast<char*>(&names[3]);
    rtems_timer_fire_after(c, 8, note, uc);
    rtems_timer_fire_after(a, 5, note, ua);
    rtems_timer_fire_after(b, 5, note, const_cast<char*>(&names[1]));
    rtems_timer_fire_after(d, 5, note, ud);
    rtems_timer_fire_after(a, 5, note, ua);  // the tick it had
    rtems_timer_fire_after(c, 5, note, uc);  // earlier
    rtems_timer_fire_after(d, 7, note, ud);  // later
    rtems_task_wake_after(10);
  }, {.priority = 10});
  EXPECT_EQ(fired, "B5A5C5D7");
}

TEST(Executive, SuspendResumeAndDelete) {
  g_trace.clear();
  testenv::run_in_executive([] {
    rtems_id t = spawn("LOOP", 20, [](rtems_task_argument) {
      for (;;) {
        g_trace += 'x';
        rtems_task_wake_after(10);
      }
    });
    rtems_task_wake_after(15);  // x at 0 and 10
    EXPECT_EQ(rtems_task_suspend(t), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_suspend(t), RTEMS_ALREADY_SUSPENDED);
    // The task's own delay runs out at tick 20, in the middle of this sleep, but suspension keeps
    // it from running.
    rtems_task_wake_after(50);
    EXPECT_EQ(g_trace, "xx");
    EXPECT_EQ(rtems_task_resume(t), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_resume(t), RTEMS_INCORRECT_STATE);
    // With the delay long over, the resumed task is ready at once and needs only this one tick of
    // free CPU to add the third 'x'.
    rtems_task_wake_after(1);
    EXPECT_EQ(g_trace, "xxx");
    EXPECT_EQ(rtems_task_delete(t), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_delete(t), RTEMS_INVALID_ID);
    rtems_task_wake_after(50);
    EXPECT_EQ(g_trace, "xxx");
  }, {.priority = 10});
}

// An id names an object of its own kind only: the id of a deleted one, of
// one never made or of another kind is refused by every call, and a name
// made twice is found as the first task made with it.
TEST(Executive, IdsNameOnlyLiveObjectsOfTheirKind) {
  testenv::run_in_executive([] {
    const auto wait = [](rtems_task_argument) {
      for (;;) rtems_task_wake_after(1000);
    };
    const rtems_id first = spawn("TWIN", 20, wait);
    const rtems_id second = spawn("TWIN", 20, wait);
    const rtems_id gone = spawn("GONE", 20, wait);
    rtems_id timer = 0, gone_timer = 0, sem = 0;
    ASSERT_EQ(rtems_timer_create(rtems_build_name('T', 'M', '1', ' '), &timer), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_timer_create(rtems_build_name('T', 'M', '2', ' '), &gone_timer), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_semaphore_create(rtems_build_name('S', 'E', 'M', ' '), 1, 0, 0, &sem), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_task_delete(gone), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_timer_delete(gone_timer), RTEMS_SUCCESSFUL);

    rtems_id found = 0;
    EXPECT_EQ(rtems_task_ident(rtems_build_name('T', 'W', 'I', 'N'), RTEMS_SEARCH_ALL_NODES, &found),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(found, first);
    EXPECT_EQ(rtems_task_name(second), rtems_build_name('T', 'W', 'I', 'N'));

    struct Case {
      const char* what;
      rtems_id id;
    };
    // The same index under another kind's class names nothing either.
    const rtems_id index_mask = 0x00FFFFFF;
    const Case not_tasks[] = {
        {"a deleted task", gone},
        {"a task never made", first + 100000},
        {"a timer", timer},
        {"a semaphore", sem},
        {"a timer's class with a task's index", (timer & ~index_mask) | (first & index_mask)},
    };
    for (const Case& c : not_tasks) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(rtems_task_suspend(c.id), RTEMS_INVALID_ID);
      EXPECT_EQ(rtems_event_send(c.id, 1), RTEMS_INVALID_ID);
      EXPECT_EQ(rtems_task_name(c.id), 0u);
    }
    const Case not_timers[] = {
        {"a deleted timer", gone_timer},
        {"a timer never made", timer + 100000},
        {"a task", first},
        {"a task's class with a timer's index", (first & ~index_mask) | (timer & index_mask)},
    };
    for (const Case& c : not_timers) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(rtems_timer_cancel(c.id), RTEMS_INVALID_ID);
      EXPECT_EQ(rtems_timer_fire_after(c.id, 5, [](rtems_id, void*) {}, nullptr), RTEMS_INVALID_ID);
    }
    EXPECT_EQ(rtems_timer_cancel(timer), RTEMS_SUCCESSFUL);
  }, {.priority = 10});
}

// A board that keeps making and deleting tasks and timers (a thread for
// each wink) runs past the first indices: later objects are found as well,
// and the deleted ones stay dead.
TEST(Executive, ObjectsMadeLongAfterStartAreFoundAndDeletedOnesStayDead) {
  static int fired;
  testenv::run_in_executive([] {
    fired = 0;
    rtems_id old_task = 0, old_timer = 0;
    for (int i = 0; i < 1200; ++i) {
      rtems_id task = 0, timer = 0;
      ASSERT_EQ(rtems_task_create(rtems_build_name('W', 'I', 'N', 'K'), 30, RTEMS_MINIMUM_STACK_SIZE,
                                  RTEMS_PREEMPT, RTEMS_DEFAULT_ATTRIBUTES, &task),
                RTEMS_SUCCESSFUL);
      ASSERT_EQ(rtems_timer_create(rtems_build_name('W', 'T', 'M', 'R'), &timer), RTEMS_SUCCESSFUL);
      ASSERT_EQ(rtems_task_delete(task), RTEMS_SUCCESSFUL);
      ASSERT_EQ(rtems_timer_delete(timer), RTEMS_SUCCESSFUL);
      if (i == 1100) {
        old_task = task;
        old_timer = timer;
      }
    }
    const rtems_id task = spawn("LATE", 20, [](rtems_task_argument) {
      rtems_event_set got = 0;
      rtems_event_receive(1, RTEMS_WAIT | RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &got);
      ++fired;
      for (;;) rtems_task_wake_after(1000);
    });
    rtems_id timer = 0;
    ASSERT_EQ(rtems_timer_create(rtems_build_name('L', 'A', 'T', 'E'), &timer), RTEMS_SUCCESSFUL);
    rtems_id found = 0;
    EXPECT_EQ(rtems_task_ident(rtems_build_name('L', 'A', 'T', 'E'), RTEMS_SEARCH_ALL_NODES, &found),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(found, task);
    EXPECT_EQ(rtems_event_send(task, 1), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_timer_fire_after(timer, 2, [](rtems_id, void*) { ++fired; }, nullptr), RTEMS_SUCCESSFUL);
    rtems_task_wake_after(5);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(rtems_event_send(old_task, 1), RTEMS_INVALID_ID);
    EXPECT_EQ(rtems_timer_cancel(old_timer), RTEMS_INVALID_ID);
    EXPECT_EQ(rtems_timer_cancel(timer + 1), RTEMS_INVALID_ID);
    EXPECT_EQ(rtems_timer_cancel(timer), RTEMS_SUCCESSFUL);
  }, {.priority = 10});
}

TEST(Executive, TimeSliceSharesTheCpuAmongEquals) {
  static uint32_t turns[2];
  testenv::run_in_executive([] {
    turns[0] = turns[1] = 0;
    for (int i = 0; i < 2; ++i) {
      // Neither task blocks or yields, so the second one gets turns only if the executive takes
      // the CPU away from the first.
      spawn(i ? "SP1 " : "SP0 ", 20, [](rtems_task_argument a) {
        for (;;) {
          ++turns[a];
          cpu::advance_ns(100000);  // 0.1 ms of work
          cpu::sched_point();
        }
      }, rtems_task_argument(i));
    }
    rtems_task_wake_after(100);
  }, {.priority = 10});
  // 100 ticks hold about 1000 rounds of 0.1 ms, or 500 for each task in an even split. The bound
  // of 100 leaves wide room for uneven slices.
  EXPECT_GT(turns[0], 100u);
  EXPECT_GT(turns[1], 100u);
}

TEST(Executive, ClockTimeOfDay) {
  testenv::run_in_executive([] {
    rtems_time_of_day tod{};
    // Until the clock has been set there is no time of day to read.
    EXPECT_EQ(rtems_clock_get(RTEMS_CLOCK_GET_TOD, &tod), RTEMS_NOT_DEFINED);
    rtems_time_of_day set{2024, 2, 29, 23, 59, 59, 0};
    ASSERT_EQ(rtems_clock_set(&set), RTEMS_SUCCESSFUL);
    // 1000 ticks are one second, which carries 23:59:59 on 29 February of a leap year over to 1
    // March, 00:00:00.
    rtems_task_wake_after(1000);
    ASSERT_EQ(rtems_clock_get(RTEMS_CLOCK_GET_TOD, &tod), RTEMS_SUCCESSFUL);
    EXPECT_EQ(tod.year, 2024u);
    EXPECT_EQ(tod.month, 3u);
    EXPECT_EQ(tod.day, 1u);
    EXPECT_EQ(tod.hour, 0u);
    // 2023 is not a leap year, so this day does not exist and the set is refused.
    rtems_time_of_day bad{2023, 2, 29, 0, 0, 0, 0};
    EXPECT_EQ(rtems_clock_set(&bad), RTEMS_INVALID_CLOCK);
  });
}

std::vector<rtems_device_major_number> g_inits;

// Records the major number of each driver as it is initialized, so g_inits shows both which
// drivers ran and in what order.
rtems_status_code note_init(rtems_device_major_number major, rtems_device_minor_number, void*) {
  g_inits.push_back(major);
  return RTEMS_SUCCESSFUL;
}

TEST(Executive, DriverTableLongerThanItsMaximumDoesNotStart) {
  rtems_driver_address_table table[3] = {};
  for (auto& d : table) d.initialization_entry = note_init;
  testenv::ExecOptions opt;
  opt.drivers = table;
  opt.number_of_drivers = 3;
  struct Case {
    uint32_t maximum;
    uint32_t code;
    std::vector<rtems_device_major_number> inits;
  };
  // With three drivers, a maximum of 2 stops the start with RTEMS_TOO_MANY before any
  // initialization runs. A maximum equal to or above 3 initializes them in table order, with the
  // index as major number, and the run returns 0.
  const Case cases[] = {{2, RTEMS_TOO_MANY, {}}, {3, 0, {0, 1, 2}}, {8, 0, {0, 1, 2}}};
  for (const Case& c : cases) {
    g_inits.clear();
    opt.maximum_drivers = c.maximum;
    EXPECT_EQ(testenv::run_in_executive([] {}, opt), c.code) << c.maximum;
    EXPECT_EQ(g_inits, c.inits) << c.maximum;
  }
}

TEST(Executive, DeviceNamesUpToTheConfiguredMaximum) {
  testenv::ExecOptions opt;
  opt.maximum_devices = 8;
  testenv::run_in_executive(
      [] {
        for (unsigned i = 0; i < 8; ++i) {
          std::string name = "/dev/d" + std::to_string(i);
          ASSERT_EQ(rtems_io_register_name(name.c_str(), 0, i), RTEMS_SUCCESSFUL) << name;
        }
        // Names d0 to d7 fill the eight places, so the ninth is refused, and the lookup below
        // shows that it left no entry.
        EXPECT_EQ(rtems_io_register_name("/dev/d8", 0, 8), RTEMS_TOO_MANY);
        // Starts at 9, a value not registered here, so the 0 and 7 checked below must have been
        // written by the lookup.
        rtems_device_major_number major = 9;
        rtems_device_minor_number minor = 9;
        EXPECT_EQ(rtems_io_lookup_name("/dev/d8", &major, &minor), RTEMS_UNSATISFIED);
        ASSERT_EQ(rtems_io_lookup_name("/dev/d7", &major, &minor), RTEMS_SUCCESSFUL);
        EXPECT_EQ(major, 0u);
        EXPECT_EQ(minor, 7u);
      },
      opt);
}

}  // namespace
