// The learning switch's frame path and the statistics module, on the
// simulated board (fast simulated time), with device records that stand
// for running ports and the switch's writes counted instead of reaching a
// chip.  The handlers are called as the stack task calls them, from the
// benchmark's task while the stack task waits.
//
//   BM_BaselineFrameCopy           memcpy of a 12-byte frame: the host's floor
//   BM_SwitchLearned/<ports>       a unicast to a learned node: one write
//   BM_SwitchFlooded/<ports>       a unicast to an unknown node: every other port
//   BM_SwitchTables/<nodes>        unicasts between nodes learned all over
//                                  (up to 32k entries) and as many recently
//                                  learned entries to search
//   BM_StatFrame                   the statistics' count of one received frame
//   BM_StatInterval                one statistics interval of 8 active ports
//
// frames/s is per host core (CPU time); cpu_ns/frame the CPU per frame.
#include <benchmark/benchmark.h>

#include <cstring>

#include "firmware/routing/stat.h"
#include "firmware/routing/stat_core.h"
#include "firmware/routing/switch.h"
#include "firmware/routing/switch_core.h"
#include "firmware/routing/switch_fwd.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/executive.h"
#include "tests/routing/switch_fixture.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace swtest;

uint64_t g_writes = 0;
uint32_t count_write(KdiHandle, const uint8_t*, uint32_t n, uint32_t* written, uint32_t, uint32_t) {
  ++g_writes;
  *written = n;
  return KDI_OK;
}

struct Rx {
  Frame f;
  TavroMsgIn m{};
  void bind(int port) {
    m = TavroMsgIn{};
    m.frame = f.bytes.data();
    m.frame_length = uint16_t(f.bytes.size());
    m.dev = &unitCtx[port];
    std::memcpy(m.status, f.status, 3);
  }
};

void counters(benchmark::State& state, uint64_t frames) {
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["writes/frame"] = frames != 0 ? double(g_writes) / double(frames) : 0;
}

// A switch over `ports` running ports.
template <typename Body>
void with_switch(int ports, Body body) {
  tavrotest::run({}, [&] {
    start_devices(ports);
    if (start_switch(ports) != 0) return;
    for (int i = 0; i < ports; ++i) start_port(i);
    SwitchSetWriteFn(count_write);
    g_writes = 0;
    body();
    end();
  });
}

void BM_BaselineFrameCopy(benchmark::State& state) {
  uint8_t src[12] = {0, 9, 1, 0x85, 1, 0x89, 0x4B, 0, 0x42}, dst[12];
  for (auto _ : state) {
    std::memcpy(dst, src, sizeof src);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineFrameCopy)->MeasureProcessCPUTime();

void BM_SwitchLearned(benchmark::State& state) {
  with_switch(int(state.range(0)), [&] {
    // 1/9 lives on port 1; its first frames are flooded until it settles.
    Rx from9{unicast(1, 9, 0, 0)};
    from9.bind(1);
    for (int i = 0; i < 6; ++i) SwitchRcvHandler(&from9.m);
    Rx rx{unicast(0, 0, 1, 9)};
    rx.bind(0);
    g_writes = 0;
    uint64_t n = 0;
    for (auto _ : state) {
      SwitchRcvHandler(&rx.m);
      ++n;
    }
    counters(state, n);
  });
}
BENCHMARK(BM_SwitchLearned)->Arg(2)->Arg(4)->Arg(8)->MeasureProcessCPUTime();

void BM_SwitchFlooded(benchmark::State& state) {
  with_switch(int(state.range(0)), [&] {
    Rx rx{unicast(0, 0, 1, 9)};
    rx.bind(0);
    uint64_t n = 0;
    for (auto _ : state) {
      SwitchRcvHandler(&rx.m);
      ++n;
    }
    counters(state, n);
  });
}
BENCHMARK(BM_SwitchFlooded)->Arg(2)->Arg(4)->Arg(8)->MeasureProcessCPUTime();

void BM_SwitchTables(benchmark::State& state) {
  with_switch(4, [&] {
    const int nodes = int(state.range(0));
    // Every node learned once: as many recently-learned entries.
    for (int k = 0; k < nodes; ++k) {
      Rx rx{unicast(uint8_t(1 + k / 127), uint8_t(1 + k % 127), 0, 0)};
      rx.bind(k % 4);
      SwitchRcvHandler(&rx.m);
    }
    // A source not in the list, to a learned node: the whole list is searched.
    Rx rx{unicast(0, 0, 1, 1)};
    rx.bind(3);
    g_writes = 0;
    uint64_t n = 0;
    for (auto _ : state) {
      SwitchRcvHandler(&rx.m);
      ++n;
    }
    counters(state, n);
    int listed = 0;
    for (SwLearnedNode* e = sw->learned[0]; e != nullptr; e = e->next) ++listed;
    state.counters["recently_learned"] = listed;
  });
}
BENCHMARK(BM_SwitchTables)->Arg(16)->Arg(1024)->Arg(32000)->MeasureProcessCPUTime();

void no_chip(TavroUnitCtx*) {}

template <typename Body>
void with_stat(Body body) {
  tavrotest::run({}, [&] {
    rtems_time_of_day tod{2026, 1, 2, 3, 4, 5, 0};
    rtems_clock_set(&tod);
    start_devices(8);
    StatSetUpdateFn(no_chip);
    TavroStatInitParams p{8, nullptr, nullptr, nullptr, 0};
    if (TavroStatInit(&p) != 0) return;
    TavroStatConfig cfg{1000000000};
    TavroStatSetConfig(&cfg);
    for (int i = 0; i < 8; ++i) {
      TavroStatAddPort(handle(i), i, 1);
      start_port(i);
    }
    body();
    for (int i = 0; i < 8; ++i) stop_port(i);
    TavroStatShutdown();
    StatSetUpdateFn(nullptr);
    end();
  });
}

void BM_StatFrame(benchmark::State& state) {
  with_stat([&] {
    Rx rx{unicast(1, 5, 1, 9)};
    rx.bind(3);
    TavroExtFrameReceived ev{&rx.m};
    uint64_t n = 0;
    for (auto _ : state) {
      StatCbHandlerDevice(TAVRO_EXT_FRAME_RECEIVED, &ev, 0);
      ++n;
    }
    counters(state, n);
  });
}
BENCHMARK(BM_StatFrame)->MeasureProcessCPUTime();

void BM_StatInterval(benchmark::State& state) {
  with_stat([&] {
    uint64_t n = 0;
    for (auto _ : state) {
      pTavroStat->last_tick = rtems_clock_ticks_since_boot() - 2000;
      StatTimerEventHandler();
      ++n;
    }
    state.counters["intervals/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_StatInterval)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
