/*
 * Checks the CPU load figure in two ways, then the heap statistics. The first test writes the tick
 * and idle counters by hand, so each expected load can be worked out exactly; the second starts
 * the executive with the board's idle loop and a timer interrupt and compares sleeping, spinning
 * and a mix of both. A load runs from 0, fully idle, to 1000, never idle. Both load tests set the
 * clock with qn7k_clk_init before _perfmon_open calibrates, and both reset the global
 * idlecnts_per_tick at the end, so a later test starts uncalibrated.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "firmware/board/cpuload.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/start.h"
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/pit.h"
#include "platform/hw/sysctl.h"
#include "tests/support/exec_fixture.h"

namespace {

// Sets the counters the load meter reads.
void set_counts(uint32_t ticks, uint32_t idle) {
  Clock_driver_ticks = ticks;
  bsp_idle_cnt = idle;
}

TEST(CpuLoad, LoadFromTicksAndIdleTurns) {
  testenv::run_in_executive([] {
    hw::sysctl::attach();
    ASSERT_EQ(qn7k_clk_init(4000000), 0);
    idlecnts_per_tick = 0;
    PerfmonCpuSample s{};
    set_counts(100, 5000);
    _perfmon_cpustat_sample(&s);
    set_counts(110, 6000);
    EXPECT_EQ(_perfmon_cpustat_usage(&s), 0.0f);  // not calibrated yet
    // Without calibration the sample is not moved either: it keeps tick 100 although the counter
    // is at 110.
    EXPECT_EQ(s.ticks, 100u);

    ASSERT_EQ(_perfmon_open(nullptr), 0);
    EXPECT_FLOAT_EQ(idlecnts_per_tick, 12000.0f);  // 12 turns per microsecond

    struct Case {
      uint32_t dt, di;
      float load;
    };
    // The load is 1000 * (1 - di / (dt * 12000)). For {4, 12000} the window has room for 48000
    // idle turns, a quarter of them ran, and 750 is left.
    const Case cases[] = {
        {10, 120000, 0.0f},     // fully idle
        {10, 0, 1000.0f},       // never idle
        {10, 60000, 500.0f},
        {4, 12000, 750.0f},
        {10, 500000, 0.0f},     // more idle than possible: held at 0
    };
    for (const auto& c : cases) {
      // A start away from zero shows that only the differences count.
      set_counts(1000, 77);
      _perfmon_cpustat_sample(&s);
      set_counts(1000 + c.dt, 77 + c.di);
      EXPECT_FLOAT_EQ(_perfmon_cpustat_usage(&s), c.load) << c.dt << " " << c.di;
      EXPECT_EQ(s.ticks, 1000 + c.dt);  // the sample moved to now
      EXPECT_EQ(s.idle, 77 + c.di);
    }
    // Within one tick: 0, and the older sample stays.
    set_counts(2000, 0);
    _perfmon_cpustat_sample(&s);
    set_counts(2000, 9000);
    EXPECT_EQ(_perfmon_cpustat_usage(&s), 0.0f);
    EXPECT_EQ(s.idle, 0u);
    // The counters wrap.
    set_counts(0xFFFFFFFC, 0xFFFFFF00);
    _perfmon_cpustat_sample(&s);
    // Unsigned subtraction carries across the wrap: 4 - 0xFFFFFFFC is 8 ticks, room for 96000
    // turns, and 48000 of them give 500.
    set_counts(4, uint32_t(0xFFFFFF00u + 48000u));
    EXPECT_FLOAT_EQ(_perfmon_cpustat_usage(&s), 500.0f);
    EXPECT_EQ(_perfmon_cpustat_usage(nullptr), 0.0f);
    EXPECT_EQ(_perfmon_close(), 0);
  });
  set_counts(0, 0);
  idlecnts_per_tick = 0;
}

// The image's own idle loop and tick handler on the simulated board.
std::function<void()> g_body;

// Runs as the predriver hook. Clock_isr is installed before the timer is programmed, so the first
// interrupt finds its handler. The timer value is the clock rate divided by 1000, less one, for a
// tick each millisecond, which has to agree with microseconds_per_tick in the configuration below.
void board_predriver() {
  rtems_isr_entry old;
  rtems_interrupt_catch(Clock_isr, hw::pit::kVector, &old);
  hw::wr8(hw::intc::kBase + hw::pit::kVector, 0x47);
  hw::wr32(hw::pit::kBase + 4, hw::pit::clock_hz() / 1000 - 1);
  hw::wr32(hw::pit::kBase + 0, hw::pit::clock_hz() / 1000 - 1);
  hw::wr32(hw::pit::kBase + 8, 1);
}

// Shutting down makes rtems_initialize_executive return, which lets run_with_idle_loop detach the
// devices and the test check its results.
void board_init_task(rtems_task_argument) {
  g_body();
  rtems_shutdown_executive(0);
}

void idle_task() { bsp_idle_loop(); }

// The devices are attached before the executive starts because board_predriver writes to their
// registers during startup. The body travels through g_body, since a task entry takes just an
// integer argument.
void run_with_idle_loop(const std::function<void()>& body) {
  g_body = body;
  cpu::reset_state();
  hw::bus_clear();
  cpu::set_pace(cpu::Pace::Fast);
  hw::intc::attach();
  hw::pit::attach();
  hw::sysctl::attach();
  cpu::set_exception_vector(cpu::Vector::Irq, testenv::test_irq_entry);
  static rtems_initialization_tasks_table init;
  init = {rtems_build_name('T', 'E', 'S', 'T'), 8192, 10, 0, board_init_task, 0x200, 0};
  static rtems_api_configuration_table api;
  api = {};
  api.number_of_initialization_tasks = 1;
  api.user_initialization_tasks = &init;
  static rtems_configuration_table config;
  config = {};
  config.microseconds_per_tick = 1000;
  config.ticks_per_timeslice = 10;
  config.rtems_api_configuration = &api;
  static rtems_cpu_table cpu_table;
  cpu_table = {};
  cpu_table.predriver_hook = board_predriver;
  cpu_table.idle_task = idle_task;
  rtems_initialize_executive(&config, &cpu_table);
  hw::pit::detach();
  hw::intc::detach();
  hw::bus_clear();
}

// Keeps the processor busy for the given simulated time.
void busy_for_ms(uint32_t ms) {
  uint32_t end = rtems_clock_ticks_since_boot() + ms;
  // Each turn passes 20 us, so a tick takes about 50 turns. The task never blocks, which keeps the
  // lower-priority idle loop from running.
  while (rtems_clock_ticks_since_boot() < end) {
    cpu::advance_ns(20000);
    cpu::sched_point();
  }
}

TEST(CpuLoad, MeasuresTheIdleLoopOfTheBoard) {
  // Static, so that the lambda can store them without a capture and they can be checked once the
  // executive has ended.
  static float idle_load, busy_load, half_load;
  run_with_idle_loop([] {
    ASSERT_EQ(qn7k_clk_init(4000000), 0);
    ASSERT_EQ(_perfmon_open(nullptr), 0);
    PerfmonCpuSample s{};
    _perfmon_cpustat_sample(&s);
    rtems_task_wake_after(1000);
    // Each usage call moves the sample to now, so every figure covers its own phase: 1000 ms
    // asleep, 200 ms busy, then 20 rounds of 10 ms each way.
    idle_load = _perfmon_cpustat_usage(&s);
    busy_for_ms(200);
    busy_load = _perfmon_cpustat_usage(&s);
    for (int i = 0; i < 20; ++i) {
      busy_for_ms(10);
      rtems_task_wake_after(10);
    }
    half_load = _perfmon_cpustat_usage(&s);
  });
  EXPECT_LT(idle_load, 5.0f);
  EXPECT_GT(busy_load, 995.0f);
  EXPECT_NEAR(half_load, 500.0f, 30.0f);
  idlecnts_per_tick = 0;
}

TEST(MemStat, HeapFigures) {
  PerfmonMemStat st{};
  EXPECT_EQ(_perfmon_memstat(2, &st), -1);
  EXPECT_EQ(_perfmon_memstat(PERFMON_HEAP, nullptr), -1);
  ASSERT_EQ(_perfmon_memstat(PERFMON_HEAP, &st), 0);
  EXPECT_EQ(st.total, st.free_bytes + st.used_bytes);
  EXPECT_GT(st.used_bytes, 0u);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's heap counts bytes only
  EXPECT_GE(st.free_blocks, 1u);
#endif
  EXPECT_EQ(st.reserved[0], 0u);
  EXPECT_EQ(st.reserved[1], 0u);
  void* big = std::malloc(4 << 20);
  ASSERT_NE(big, nullptr);
  PerfmonMemStat with{};
  // Asked with the other kind on purpose to compare: the growth of 4 MiB over the PERFMON_HEAP
  // figure holds only if both kinds report the same heap.
  ASSERT_EQ(_perfmon_memstat(PERFMON_WORKSPACE, &with), 0);
  EXPECT_GE(with.used_bytes, st.used_bytes + (4u << 20));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GE(with.used_blocks, st.used_blocks + 1);
#endif
  std::free(big);
  PerfmonMemStat after{};
  ASSERT_EQ(_perfmon_memstat(PERFMON_HEAP, &after), 0);
  EXPECT_LT(after.used_bytes, with.used_bytes);
}

}  // namespace
