// SNVT_hton per value for the types the node object sends, beside the
// host baseline of a plain copy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "firmware/lonmark/snvt.h"

namespace {

void BM_SnvtHton(benchmark::State& state) {
  const uint32_t index = uint32_t(state.range(0));
  uint8_t host[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t net[64];
  for (auto _ : state) {
    SNVT_hton(index, host, net);
    benchmark::DoNotOptimize(net);
    benchmark::ClobberMemory();
  }
  state.SetLabel(SNVT_get_name(index));
}
BENCHMARK(BM_SnvtHton)->Arg(SNVT_OBJ_STATUS)->Arg(SNVT_ALARM)->Arg(SNVT_ALARM_2)->Arg(SNVT_FILE_STATUS)->Arg(SNVT_ELAPSED_TM);

// Baseline: the same bytes copied.
void BM_MemcpyBaseline(benchmark::State& state) {
  const size_t n = SNVT_get_size(uint32_t(state.range(0)));
  uint8_t host[64] = {1, 2, 3};
  uint8_t net[64];
  for (auto _ : state) {
    std::memcpy(net, host, n);
    benchmark::DoNotOptimize(net);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyBaseline)->Arg(SNVT_OBJ_STATUS)->Arg(SNVT_ALARM)->Arg(SNVT_ALARM_2)->Arg(SNVT_FILE_STATUS);

}  // namespace

BENCHMARK_MAIN();
