// The simulated board itself.
//
//   BM_RegisterAccess      a 32-bit read of an interrupt controller register
//                          in a task (a scheduling point and the access)
//   BM_LockedRead          the host's baseline: taking and giving back a
//                          mutex around a read of memory
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
