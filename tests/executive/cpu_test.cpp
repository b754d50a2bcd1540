// The simulated CPU on its host thread: an idle CPU sleeps in the host
// until something is to be done and accounts every tick it slept through,
// a host call gives the CPU to the other tasks, and a task that ends
// unwinds its stack, and the platform lock keeps the host threads out of
// each other's way.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/pit.h"
#include "tests/support/exec_fixture.h"

namespace {

constexpr unsigned kVector = 5;
rtems_id g_waiter;

void post_isr(rtems_vector_number) { rtems_event_send(g_waiter, 1); }

// An interrupt that a host thread raises after `ms` of wall-clock time.
std::thread raise_later(int ms) {
  return std::thread([ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    hw::intc::pulse(kVector);
  });
}

void catch_vector() {
  rtems_isr_entry old;
  rtems_interrupt_catch(post_isr, kVector, &old);
  hw::wr8(hw::intc::kBase + kVector, 0x43);
}

// With nothing but the periodic tick ahead, fast time has nothing to jump
// to: the CPU sleeps until the interrupt comes, and simulated time has
// followed the wall clock meanwhile, every tick taken.
TEST(Cpu, FastTimeWithOnlyTicksAheadSleepsAndAccountsTheTicks) {
  uint32_t ticks = 0;
  uint64_t periods = 0;
  uint64_t sleeps = 0;
  testenv::run_in_executive([&] {
    catch_vector();
    g_waiter = rtems_task_self();
    uint32_t t0 = rtems_clock_ticks_since_boot();
    uint64_t p0 = hw::pit::periods();
    uint64_t s0 = cpu::idle_sleeps();
    std::thread host = raise_later(100);
    rtems_event_set got = 0;
    EXPECT_EQ(rtems_event_receive(1, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &got), RTEMS_SUCCESSFUL);
    sleeps = cpu::idle_sleeps() - s0;
    ticks = rtems_clock_ticks_since_boot() - t0;
    periods = hw::pit::periods() - p0;
    host.join();
  });
  EXPECT_LE(sleeps, 3u) << "the idle CPU spins";
  EXPECT_GE(ticks, 100u);
  EXPECT_EQ(ticks, periods) << "ticks slept through were not all taken";
}

// Paced, an idle CPU sleeps until the tick at which a task's timeout falls
// due, not every tick, and the timeout ends at exactly its tick.
TEST(Cpu, PacedIdleSleepsUntilTheNextDeadline) {
  uint32_t ticks = 0;
  uint64_t sleeps = 0;
  testenv::run_in_executive([&] {
    rtems_task_wake_after(1);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    uint64_t s0 = cpu::idle_sleeps();
    rtems_task_wake_after(200);
    sleeps = cpu::idle_sleeps() - s0;
    ticks = rtems_clock_ticks_since_boot() - t0;
  }, {.fast = false});
  EXPECT_EQ(ticks, 200u);
  EXPECT_LE(sleeps, 10u) << "the idle CPU wakes for every tick";
}

// Idle ticks passed over in one step.  The same timers and timeouts run
// once with the counting tick handler installed and once with a handler
// that takes every tick as an interrupt: the image sees the same ticks,
// the same order and the same time of day either way.
struct TickLog {
  std::vector<std::pair<char, uint32_t>> fired;  // what, at which tick from the start
  uint32_t ticks = 0;
  uint32_t seconds = 0;  // time of day gone by
  uint64_t periods = 0;  // of the interval timer
  uint64_t passed = 0;   // ticks passed over
  uint32_t taken = 0;    // by the handler that takes every tick
};
TickLog g_log;
uint32_t g_t0;

void taking_isr(rtems_vector_number) {
  ++g_log.taken;
  rtems_clock_tick();
}

TickLog run_ticks(bool counting, uint32_t span) {
  g_log = {};
  testenv::run_in_executive([&] {
    if (!counting) {
      rtems_isr_entry old;
      rtems_interrupt_catch(taking_isr, hw::pit::kVector, &old);
    }
    rtems_time_of_day tod{2024, 2, 28, 23, 59, 0, 0};
    ASSERT_EQ(rtems_clock_set(&tod), RTEMS_SUCCESSFUL);
    uint32_t s0 = 0, s1 = 0;
    rtems_clock_get(RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH, &s0);
    g_t0 = rtems_clock_ticks_since_boot();
    const uint64_t p0 = hw::pit::periods(), passed0 = cpu::ticks_passed();
    rtems_id timers[4];
    const std::pair<char, uint32_t> arm[] = {{'a', 3}, {'b', span / 2}, {'c', span / 2}, {'d', span - 1}};
    for (int i = 0; i < 4; ++i) {
      rtems_timer_create(rtems_build_name('T', 'M', '0', char('0' + i)), &timers[i]);
      rtems_timer_fire_after(timers[i], arm[i].second, [](rtems_id, void* u) {
        g_log.fired.emplace_back(*static_cast<const char*>(u), rtems_clock_ticks_since_boot() - g_t0);
      }, const_cast<char*>(&arm[i].first));
    }
    rtems_task_wake_after(span / 3);
    g_log.fired.emplace_back('w', rtems_clock_ticks_since_boot() - g_t0);
    rtems_task_wake_after(span - span / 3);
    g_log.ticks = rtems_clock_ticks_since_boot() - g_t0;
    rtems_clock_get(RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH, &s1);
    g_log.seconds = s1 - s0;
    g_log.periods = hw::pit::periods() - p0;
    g_log.passed = cpu::ticks_passed() - passed0;
  }, {.priority = 10});
  return g_log;
}

TEST(Cpu, IdleTicksPassedOverInOneStepLookTheSameAsTicksTaken) {
  constexpr uint32_t kSpan = 30000;
  const TickLog taken = run_ticks(false, kSpan);
  const TickLog passed = run_ticks(true, kSpan);
  const std::vector<std::pair<char, uint32_t>> order = {
      {'a', 3}, {'w', kSpan / 3}, {'b', kSpan / 2}, {'c', kSpan / 2}, {'d', kSpan - 1}};
  for (const TickLog* log : {&taken, &passed}) {
    EXPECT_EQ(log->fired, order);
    EXPECT_EQ(log->ticks, kSpan);
    EXPECT_EQ(log->seconds, kSpan / 1000);
    EXPECT_EQ(log->periods, kSpan);
  }
  EXPECT_EQ(taken.passed, 0u);
  EXPECT_GE(taken.taken, kSpan);
  EXPECT_EQ(passed.taken, 0u);
  // Only the ticks at which something was due are taken.
  EXPECT_GE(passed.passed, kSpan - 10);
}

// A simulated hour of a task that only sleeps: one step, every tick
// accounted, the time of day an hour on (across a leap day).
TEST(Cpu, AnIdleHourIsAccountedWithoutAnInterruptPerTick) {
  const TickLog hour = run_ticks(true, 3600000);
  EXPECT_EQ(hour.ticks, 3600000u);
  EXPECT_EQ(hour.seconds, 3600u);
  EXPECT_EQ(hour.periods, 3600000u);
  EXPECT_GE(hour.passed, 3600000u - 10);
  EXPECT_EQ(hour.fired.size(), 5u);
}

// A host call runs on a host thread; meanwhile the other tasks have the
// CPU, and the caller gets the call's errno.
TEST(Cpu, AHostCallGivesTheCpuToOtherTasksAndKeepsItsErrno) {
  static std::atomic<int> others_ran{0};
  static int err = 0;
  static bool other_thread = false;
  others_ran = 0;
  testenv::run_in_executive([] {
    rtems_id id;
    rtems_task_create(rtems_build_name('B', 'U', 'S', 'Y'), 20, 4096, 0x200, 0, &id);
    rtems_task_start(id, [](rtems_task_argument) {
      for (;;) {
        ++others_ran;
        rtems_task_wake_after(1);
      }
    }, 0);
    std::thread::id cpu_thread = std::this_thread::get_id();
    errno = 0;
    cpu::host_call([&] {
      other_thread = std::this_thread::get_id() != cpu_thread;
      // Until the other task has run a few times (five seconds at most,
      // however slowly a loaded host runs the CPU meanwhile).
      for (int i = 0; i < 5000 && others_ran.load() <= 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      errno = ETIMEDOUT;
    });
    err = errno;
  }, {.priority = 10, .fast = false});
  EXPECT_TRUE(other_thread);
  EXPECT_GT(others_ran.load(), 5);
  EXPECT_EQ(err, ETIMEDOUT);
}

// What a task has on its stack is destroyed when the task is deleted, and
// when the executive ends under a task that still waits.
struct Mark {
  Mark(std::string* to, char what) : log(to), c(what) {}
  ~Mark() { *log += c; }
  std::string* log;
  char c;
};

TEST(Cpu, AnEndingTaskUnwindsItsStack) {
  static std::string log;
  log.clear();
  testenv::run_in_executive([] {
    auto waits = [](rtems_task_argument c) {
      Mark m(&log, char(c));
      rtems_event_set got;
      rtems_event_receive(1, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &got);
    };
    rtems_id a, b;
    rtems_task_create(rtems_build_name('T', 'S', 'K', 'A'), 5, 4096, 0x200, 0, &a);
    rtems_task_start(a, waits, 'a');
    rtems_task_create(rtems_build_name('T', 'S', 'K', 'B'), 5, 4096, 0x200, 0, &b);
    rtems_task_start(b, waits, 'b');
    rtems_task_wake_after(1);  // both wait now
    EXPECT_EQ(log, "");
    EXPECT_EQ(rtems_task_delete(a), RTEMS_SUCCESSFUL);
    EXPECT_EQ(log, "a");
    // b still waits when the executive ends.
  });
  EXPECT_EQ(log, "ab");
}

// The CPU's thread takes the lock in its own way while the executive runs;
// host threads that take it meanwhile, one of them without a pause, are
// kept out of its way and of each other's, and the CPU is not kept out.
TEST(Cpu, ThePlatformLockKeepsTheCpuAndHostThreadsApart) {
  static volatile uint32_t count = 0;
  count = 0;
  constexpr uint32_t kPerHost = 5000;
  constexpr uint32_t kOnCpu = 200000;
  auto bump = [] {
    cpu::Guard g(cpu::platform_mutex());
    uint32_t v = count;
    for (int i = 0; i < 20; ++i) asm volatile("" ::: "memory");
    count = v + 1;
  };
  testenv::run_in_executive([&] {
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t) {
      hosts.emplace_back([&] {
        for (uint32_t i = 0; i < kPerHost; ++i) bump();
      });
    }
    for (uint32_t i = 0; i < kOnCpu; ++i) bump();
    for (std::thread& h : hosts) h.join();
  });
  EXPECT_EQ(count, 3 * kPerHost + kOnCpu);
}

}  // namespace
