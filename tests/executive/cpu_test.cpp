// The simulated CPU on its host thread: an idle CPU sleeps in the host
// until something is to be done and accounts every tick it slept through,
// a host call gives the CPU to the other tasks, and a task that ends
// unwinds its stack, and the platform lock keeps the host threads out of
// each other's way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/bus.h"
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

// ---- runs of accesses to one register ---------------------------------------------
//
// A FIFO register that logs its cycles, a timed event and an interrupt its
// byte kRaise asks for, each with the cycles made before it; it serves runs
// of cycles in pieces as a device may (never the byte that raises).
constexpr uint32_t kFifoBase = 0x90000000;
constexpr uint8_t kRaise = 0xEE;
struct FifoLog {
  std::vector<std::string> seen;  // "w<value>", "r<value>", "event@<ns>", "irq@<ns>"
  uint32_t cycles = 0;
  uint8_t next_read = 1;
  uint64_t t0 = 0;
};
FifoLog g_fifo;

void fifo_note(const std::string& what) { g_fifo.seen.push_back(what); }
std::string at(uint64_t ns) { return "@" + std::to_string(ns - g_fifo.t0) + "/" + std::to_string(g_fifo.cycles); }

void fifo_write_byte(uint8_t v) {
  ++g_fifo.cycles;
  fifo_note("w" + std::to_string(v));
  if (v == kRaise) hw::intc::pulse(kVector);
}
uint32_t fifo_read(void*, uint32_t, unsigned) {
  ++g_fifo.cycles;
  fifo_note("r" + std::to_string(g_fifo.next_read));
  return g_fifo.next_read++;
}
void fifo_write(void*, uint32_t, uint32_t v, unsigned) { fifo_write_byte(uint8_t(v)); }
size_t fifo_read_rep(void*, uint32_t, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(fifo_read(nullptr, 0, 1));
  return n;
}
size_t fifo_write_rep(void*, uint32_t, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (src[i] == kRaise) return i;
    fifo_write_byte(src[i]);
  }
  return n;
}
const hw::DeviceOps kFifoOps = {
    .read = fifo_read, .write = fifo_write, .read_rep = fifo_read_rep, .write_rep = fifo_write_rep};

void fifo_isr(rtems_vector_number) { fifo_note("irq" + at(cpu::now_ns())); }
void fifo_event(void*, uint64_t) { fifo_note("event" + at(cpu::now_ns())); }

// Writes and reads 300 bytes (one that raises the interrupt among them)
// with a timed event every 1,234 ns: a cycle at a time, or in runs.
FifoLog fifo_session(bool runs) {
  g_fifo = FifoLog{};
  testenv::run_in_executive([&] {
    rtems_isr_entry old;
    rtems_interrupt_catch(fifo_isr, kVector, &old);
    hw::wr8(hw::intc::kBase + kVector, 0x43);
    hw::bus_map(kFifoBase, 0x100, &kFifoOps, nullptr, "fifo");
    g_fifo.t0 = cpu::now_ns();
    for (uint64_t t = 1234; t < 300 * 100; t += 1234) cpu::event_at(g_fifo.t0 + t, fifo_event, nullptr);
    std::vector<uint8_t> out(300), in(300);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i);
    out[77] = kRaise;
    if (runs) {
      hw::wr8_rep(kFifoBase + 4, out.data(), out.size());
      hw::rd8_rep(kFifoBase + 4, in.data(), in.size());
    } else {
      for (uint8_t b : out) hw::wr8(kFifoBase + 4, b);
      for (uint8_t& b : in) b = hw::rd8(kFifoBase + 4);
    }
    fifo_note("end" + at(cpu::now_ns()));
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != uint8_t(i + 1)) fifo_note("read back " + std::to_string(i) + ": " + std::to_string(in[i]));
    }
    hw::bus_unmap(kFifoBase);
  });
  return g_fifo;
}

// A run of accesses to one register (rd8_rep, wr8_rep) is the same cycles
// as single accesses: the same clock at every cycle, the timed events and
// the interrupt between the same two cycles, the same bytes.
TEST(Cpu, ARunOfAccessesToARegisterIsTheSameCyclesAsSingleAccesses) {
  const FifoLog single = fifo_session(false);
  const FifoLog runs = fifo_session(true);
  EXPECT_EQ(runs.seen, single.seen);
  EXPECT_EQ(runs.cycles, 600u);
  // What the comparison covers: events among the cycles, the interrupt
  // right after the byte that raised it.
  EXPECT_GE(std::count_if(single.seen.begin(), single.seen.end(),
                          [](const std::string& s) { return s.rfind("event", 0) == 0; }),
            20);
  auto raised = std::find(single.seen.begin(), single.seen.end(), "w" + std::to_string(kRaise));
  ASSERT_NE(raised, single.seen.end());
  ASSERT_NE(raised + 1, single.seen.end());
  EXPECT_EQ((raised + 1)->rfind("irq@", 0), 0u) << *(raised + 1);
}

// ---- what a device op starts ------------------------------------------------------
//
// A device whose register write starts a timed event `value` ns on (or,
// for kPulseNow, raises the interrupt itself); the event raises the
// interrupt.  Reads are plain cycles.
constexpr uint32_t kStarterBase = 0x90001000;
constexpr uint32_t kPulseNow = UINT32_MAX;

void starter_event(void*, uint64_t) {
  fifo_note("event" + at(cpu::now_ns()));
  hw::intc::pulse(kVector);
}
uint32_t starter_read(void*, uint32_t, unsigned) {
  ++g_fifo.cycles;
  return 0;
}
void starter_write(void*, uint32_t, uint32_t v, unsigned) {
  ++g_fifo.cycles;
  g_fifo.t0 = cpu::now_ns();
  if (v == kPulseNow) {
    hw::intc::pulse(kVector);
  } else {
    cpu::event_at(g_fifo.t0 + v, starter_event, nullptr);
  }
}
const hw::DeviceOps kStarterOps = {.read = starter_read, .write = starter_write};

// One write that starts `value`, an optional delay loop, then plain cycles;
// the only other timed event is far ahead (and the 1 ms tick).
std::vector<std::string> starter_session(uint32_t value, uint64_t delay_loop_ns) {
  g_fifo = FifoLog{};
  testenv::run_in_executive([&] {
    rtems_isr_entry old;
    rtems_interrupt_catch(fifo_isr, kVector, &old);
    hw::wr8(hw::intc::kBase + kVector, 0x43);
    hw::bus_map(kStarterBase, 0x10, &kStarterOps, nullptr, "starter");
    cpu::event_at(cpu::now_ns() + 5000000, [](void*, uint64_t) {}, nullptr);
    for (int i = 0; i < 200; ++i) hw::rd32(kStarterBase);  // quiet steps before
    g_fifo.cycles = 0;
    hw::wr32(kStarterBase, value);
    if (delay_loop_ns != 0) cpu::spend_ns(delay_loop_ns);
    for (int i = 0; i < 10; ++i) hw::rd32(kStarterBase);
    hw::bus_unmap(kStarterBase);
  });
  return g_fifo.seen;
}

// What a device op starts is seen at its own simulated instant, however
// quiet the steps around it: the event fires at its time, with the cycles
// made before it that a step at every point would have, and the interrupt
// it raises is taken at the step that fired it (or, raised by the op
// itself, at the next step), its handler running after the two register
// accesses of the interrupt entry.  "@<ns after the write>/<cycles of the
// device from the write on>".
TEST(Cpu, WhatADeviceOpStartsIsTakenAtItsOwnInstant) {
  struct Case {
    uint32_t value;
    uint64_t delay_loop_ns;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {kPulseNow, 0, {"irq@150/1"}},
      {0, 0, {"event@0/1", "irq@150/1"}},
      {1, 0, {"event@1/1", "irq@150/1"}},
      {49, 0, {"event@49/1", "irq@150/1"}},
      {50, 0, {"event@50/1", "irq@150/1"}},
      {51, 0, {"event@51/2", "irq@200/2"}},
      {120, 0, {"event@120/3", "irq@250/3"}},
      {120, 500, {"event@120/1", "irq@650/1"}},
      {520, 500, {"event@520/1", "irq@650/1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starter_session(c.value, c.delay_loop_ns), c.seen) << c.value << " with a delay loop of " << c.delay_loop_ns;
  }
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

// A CPU the host held up (a loaded machine that did not run the process,
// a long busy stretch) owes the wall clock nothing in fast time: a host call
// made next follows the wall clock from where simulated time stands, so it
// takes no more of the board's time than of the wall's.
TEST(Cpu, FastTimeDoesNotCatchUpAHeldUpRunInTheNextHostCall) {
  int64_t board_ns = 0, wall_ns = 0;
  testenv::run_in_executive([&] {
    // No scheduling point meanwhile: the board's time stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t b0 = cpu::now_ns();
    const auto w0 = std::chrono::steady_clock::now();
    cpu::host_call([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - w0).count();
    board_ns = int64_t(cpu::now_ns() - b0);
  });
  EXPECT_LE(board_ns, wall_ns + 1000000) << "the host call's wall time was " << wall_ns << " ns";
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
