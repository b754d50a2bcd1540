// The Brisa Duo's diagnostic node on the in-process test board (fast
// simulated time; the board's chip ports at the ends of a ring).  Each
// iteration is one second of simulated time; host CPU is that of the whole
// process, so a figure is read against the idle boards beside it.
//
//   BM_BrisaIdleSecond       a Brisa (no diagnostic node) idle: the baseline
//                            of a board without it
//   BM_DuoIdleSecond         a Brisa Duo whose diagnostic node runs, not
//                            commissioned (its blocks wait)
//   BM_DevicePoll/<devices>  the device monitor polling a list of that many
//                            devices, one Query Status a second (the
//                            shortest polling interval), each answered by
//                            a station of the ring (the stations' taps,
//                            which hear every frame, are in the figure).
//                            Counters: polls per iteration, cpu/poll
//                            (process CPU per Query Status), the list's memory per
//                            device (its entry in NV area 771; the list's
//                            128 entries and their poll records are fixed,
//                            heap_bytes is what the list took from the heap)
//   BM_TwinNearPeriod        the twin router with a silent twin, its near
//                            period at 1 s (its minimum), monitors on with
//                            an empty list: one near period an iteration
//   BM_StatisticsInterval    the channel monitor's statistics interval at
//                            1 s on both ports (twin router disabled): one
//                            interval an iteration
//   BM_BaselineHostListCopy  the host writing the list's NV area (3584
//                            bytes) once: what a list sync costs beneath
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "tests/app/app_fixture.h"
#include "tests/lonmark/duo_fixture.h"

namespace {

constexpr int kSeconds = 20;

void per_second(benchmark::State& state) {
  for (auto _ : state) duotest::sleep_ms(1000);
}

void need(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "diag_bench: %s\n", what);
  std::abort();
}

void BM_BrisaIdleSecond(benchmark::State& state) {
  apptest::Board b;
  b.channel = "diag-bench-brisa";
  apptest::run(b, [&] {
    need(apptest::start_product(), "the Brisa does not start");
    per_second(state);
  });
}
BENCHMARK(BM_BrisaIdleSecond)->MeasureProcessCPUTime()->Iterations(kSeconds)->Unit(benchmark::kMillisecond);

void BM_DuoIdleSecond(benchmark::State& state) {
  duotest::run([&] {
    need(RedNodeState() == RED_NODE_RUNNING, "the diagnostic node does not run");
    per_second(state);
  });
}
BENCHMARK(BM_DuoIdleSecond)->MeasureProcessCPUTime()->Iterations(kSeconds)->Unit(benchmark::kMillisecond);

void BM_DevicePoll(benchmark::State& state) {
  const auto devices = uint32_t(state.range(0));
  duotest::run([&] {
    duotest::commission();
    std::vector<duotest::Station*> stations;
    static RedMonNodeEntry list[RED_MON_ENTRIES];
    std::memset(list, 0, sizeof list);
    for (uint32_t i = 0; i < devices; ++i) {
      const auto subnet = uint8_t(1 + i / 90), node = uint8_t(30 + i % 90);
      stations.push_back(duotest::station(uint16_t(20 + i * 30), subnet, node));
      list[i].type = RED_MON_SUBNET_NODE;
      list[i].subnet = subnet;
      list[i].node = uint8_t(node << 1);
      std::snprintf(reinterpret_cast<char*>(list[i].name), sizeof list[i].name, "Dev %u", unsigned(i));
    }
    const SNVT_elapsed_tm one{0, 0, 0, 1, 0};
    need(RedMonObjSetMinMonSndT(&one) == 0, "the polling interval is refused");
    const size_t heap0 = mallinfo2().uordblks;
    need(RedMonObjSetNodeList(list) == 0, "the list is refused");
    const size_t heap1 = mallinfo2().uordblks;
    duotest::sleep_ms(100);
    per_second(state);
    int polls = 0;
    for (const duotest::Station* s : stations) polls += s->queried;
    need(polls > 0, "no device was polled");
    state.counters["polls/iter"] = double(polls) / double(state.iterations());
    state.counters["cpu/poll"] =
        benchmark::Counter(double(polls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
    state.counters["area_bytes/device"] = double(sizeof(RedMonNodeEntry));
    state.counters["heap_bytes"] = double(heap1 > heap0 ? heap1 - heap0 : 0);
  });
}
BENCHMARK(BM_DevicePoll)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->MeasureProcessCPUTime()
    ->Iterations(kSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_TwinNearPeriod(benchmark::State& state) {
  duotest::run([&] {
    duotest::commission();
    RedTwinObjConfigProps p{};
    need(RedTwinObjGetConfigProps(&p) == 0, "no twin router settings");
    p.min_red_snd_t = SNVT_elapsed_tm{0, 0, 0, 1, 0};
    need(RedTwinObjSetConfigProps(&p) == 0, "the near period is refused");
    need(RedTwinObjEnableObj() == 0, "the twin router is not enabled");
    per_second(state);
  });
}
BENCHMARK(BM_TwinNearPeriod)->MeasureProcessCPUTime()->Iterations(kSeconds)->Unit(benchmark::kMillisecond);

void BM_StatisticsInterval(benchmark::State& state) {
  duotest::run([&] {
    duotest::commission();
    need(RedTwinObjDisableObj() == 0, "the twin router is not disabled");
    SNVT_elapsed_tm ival{};
    TavroChannelObjLimits lim[2];
    need(TavroChannelObjGetConfigProps(duotest::diag(), &ival, lim, 2) == 0, "no channel monitor settings");
    ival = SNVT_elapsed_tm{0, 0, 0, 1, 0};
    need(TavroChannelObjSetConfigProps(duotest::diag(), &ival, lim, 2) == 0, "the interval is refused");
    per_second(state);
  });
}
BENCHMARK(BM_StatisticsInterval)->MeasureProcessCPUTime()->Iterations(kSeconds)->Unit(benchmark::kMillisecond);

void BM_BaselineHostListCopy(benchmark::State& state) {
  static uint8_t from[RED_MON_ENTRIES * sizeof(RedMonNodeEntry)], to[sizeof from];
  for (auto _ : state) {
    from[0] = uint8_t(from[0] + 1);
    std::memcpy(to, from, sizeof from);
    benchmark::DoNotOptimize(to);
  }
}
BENCHMARK(BM_BaselineHostListCopy);

}  // namespace

BENCHMARK_MAIN();
