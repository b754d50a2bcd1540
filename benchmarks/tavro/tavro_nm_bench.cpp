// Network management of a node on the wire: node B (chip port 2 of the
// test board) answers a tool's requests from a tap on the unpaced channel
// in fast simulated time.
//
//   BM_QueryStatus          Query Status (0x51) sent until its answer is on
//                           the channel
//   BM_ReadMemory           Read Memory of 8 bytes of the read-only structure
//   BM_QuerySnvt            Query SNVT of the 35-byte summary
//   BM_ClassicStructure     the classic SNVT structure built for a Query
//                           SNVT on a node with 4096 NVs (on the stack task)
//   BM_Initialize           Initialize of the whole node (extended 0x20 1)
//                           with the rewrite of its unit file, until the
//                           rewrite is on the flash
//   BM_BaselineRoundTrip    the channel alone: a frame from one tap to
//                           another and one back, the floor under the
//                           requests above
//   BM_BaselineMemcpy       copying 4096 descriptors' worth of bytes, the
//                           floor under the structure's build
//
// Host CPU time per operation is what the benchmark measures
// (MeasureProcessCPUTime); requests/s are rates of host time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/nmmem.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodemgm.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/media/cea709.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;

// The request from the tap to B with the given TID; the APDU of its
// answer, waited for a tick at a time (empty after 2 s).
Bytes answer_of(Nodes* n, uint8_t tid, const Bytes& apdu) {
  Bytes f = to_b();
  f.push_back(tid);
  f.insert(f.end(), apdu.begin(), apdu.end());
  media::cea709::tap_clear(&n->tap);
  media::cea709::tap_send(&n->tap, f);
  for (int waited = 0; waited < 2000; ++waited) {
    static const size_t kDomain[4] = {0, 1, 3, 6};
    for (const Bytes& r : media::cea709::tap_frames(&n->tap)) {
      // B's response to 1/20 (subnet/node format), the SPDU behind the domain.
      if (r.size() < 8 || ((r[1] >> 2) & 3) != 2 || r[4] != 0x01 || (r[5] & 0x7F) != 20) continue;
      const size_t at = 6 + kDomain[r[1] & 3];
      if (r.size() > at + 3 && r[at] == (0x20 | tid)) return Bytes(r.begin() + long(at) + 1, r.end() - 2);
    }
    _OssiThreadDelay(1);
  }
  return {};
}

void requests(benchmark::State& state, const Bytes& apdu, uint8_t success) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    uint8_t tid = 0;
    uint64_t done = 0;
    for (auto _ : state) {
      tid = uint8_t(tid % 15 + 1);
      Bytes a = answer_of(&n, tid, apdu);
      if (a.empty() || a[0] != success) state.SkipWithError("no answer");
      ++done;
    }
    state.counters["requests/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
  });
}

void BM_QueryStatus(benchmark::State& state) { requests(state, {0x51}, 0x31); }
BENCHMARK(BM_QueryStatus)->MeasureProcessCPUTime();

void BM_ReadMemory(benchmark::State& state) { requests(state, {0x6D, 0x00, 0xF0, 0x20, 0x08}, 0x2D); }
BENCHMARK(BM_ReadMemory)->MeasureProcessCPUTime();

void BM_QuerySnvt(benchmark::State& state) { requests(state, {0x72, 0x00, 0x00, 0x23}, 0x32); }
BENCHMARK(BM_QuerySnvt)->MeasureProcessCPUTime();

void BM_ClassicStructure(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    if (tavrotest::start_stack(2) != 0) return state.SkipWithError("no stack");
    TavroQnInitParams p = tavrotest::port_params();
    p.w[TAVRO_QN_NVS] = 4096;
    p.w[TAVRO_QN_CLASSIC] = 1;
    KdiHandle h = tavrotest::start_port("KdiPort2", &p);
    if (h == 0) return state.SkipWithError("no node");
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    // 4096 NVs of 2 bytes, made on the stack task without their records.
    on_stack([&] {
      TavroNvDef def{};
      def.len_sync = 2 << 3;
      def.snvt_type = 5;
      def.ext_a = def.ext_b = 255;
      TavroNvDefinition dd{&def, nullptr};
      for (int32_t i = 0; i < 4096; ++i) {
        int32_t index = i;
        if (CreateNvInternal(dev, &index, 0, &dd, 1, 0) != 0) return state.SkipWithError("NVs not made");
      }
    });
    uint64_t built = 0;
    uint32_t descriptors = 0;
    for (auto _ : state) {
      on_stack([&] {
        NmWork w{};
        if (!NmQuerySNVT_V1(dev, 0, 8, &w)) state.SkipWithError("no structure");
        descriptors = uint32_t(w.data[2] | w.data[4] << 8);
      });
      ++built;
    }
    state.counters["structures/s"] = benchmark::Counter(double(built), benchmark::Counter::kIsRate);
    state.counters["descriptors"] = double(descriptors);
  });
}
BENCHMARK(BM_ClassicStructure)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_Initialize(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    uint8_t tid = 0;
    uint64_t done = 0;
    for (auto _ : state) {
      tid = uint8_t(tid % 15 + 1);
      Bytes a = answer_of(&n, tid, {0x70, 0x20, 0x01, 0x00});
      if (a.empty() || a[0] != 0x30) state.SkipWithError("not initialised");
      CfgFileFlush(OSSI_WAIT_FOREVER);
      // The node left its domain: it joins it again for the next one.
      state.PauseTiming();
      configure(n.b, {1, 2});
      state.ResumeTiming();
      ++done;
    }
    state.counters["initializations/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_Initialize)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_BaselineRoundTrip(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    media::cea709::Tap from, to;
    media::cea709::tap_attach(&from, "tv", "from");
    media::cea709::tap_attach(&to, "tv", "to");
    const Bytes f = hex("01 19 01 94 01 82 4B 01 51");
    uint64_t frames = 0;
    for (auto _ : state) {
      media::cea709::tap_send(&from, f);
      while (media::cea709::tap_frames(&to).empty()) _OssiThreadDelay(1);
      media::cea709::tap_clear(&to);
      media::cea709::tap_clear(&from);
      media::cea709::tap_send(&to, f);
      while (media::cea709::tap_frames(&from).empty()) _OssiThreadDelay(1);
      media::cea709::tap_clear(&from);
      media::cea709::tap_clear(&to);
      ++frames;
    }
    media::cea709::tap_detach(&from);
    media::cea709::tap_detach(&to);
    state.counters["round_trips/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_BaselineRoundTrip)->MeasureProcessCPUTime();

void BM_BaselineMemcpy(benchmark::State& state) {
  std::vector<uint8_t> in(1036 + 2 * 4096, 0x5A), out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineMemcpy);

}  // namespace
BENCHMARK_MAIN();
