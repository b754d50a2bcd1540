// The simulated board itself.
//
//   BM_RegisterAccess      a 32-bit read of an interrupt controller register
//                          in a task (a scheduling point and the access)
//   BM_LockedRead          the host's baseline: taking and giving back a
//                          mutex around a read of memory
//   BM_IdleHour            a simulated hour (fast) of a task that only
//                          sleeps, with the 1 ms tick running: the CPU time
//                          it costs the host
//   BM_NanosleepLoop       the host's baseline of a tick: one 1 ms
//                          nanosleep, its wall and CPU time
#include <benchmark/benchmark.h>
#include <time.h>

#include <mutex>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/intc.h"
#include "tests/support/exec_fixture.h"

namespace {

void BM_RegisterAccess(benchmark::State& state) {
  testenv::run_in_executive([&] {
    uint32_t sum = 0;
    for (auto _ : state) sum += hw::rd32(hw::intc::kBase + hw::intc::kIstat);
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_RegisterAccess);

void BM_LockedRead(benchmark::State& state) {
  std::mutex m;
  volatile uint32_t reg = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(m);
    sum += reg;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_LockedRead);

void BM_PlatformLockedRead(benchmark::State& state) {
  volatile uint32_t reg = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    cpu::Guard g(cpu::platform_mutex());
    sum += reg;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PlatformLockedRead);

void BM_IdleHour(benchmark::State& state) {
  for (auto _ : state) {
    testenv::run_in_executive([] { rtems_task_wake_after(3600000); });
  }
  state.counters["sim_s_per_cpu_s"] =
      benchmark::Counter(3600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleHour)->Iterations(3)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_NanosleepLoop(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
}
BENCHMARK(BM_NanosleepLoop)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
