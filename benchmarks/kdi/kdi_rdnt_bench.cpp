// The redundant pair's interrupt routine: frames through both chip ports at
// the ends of one unpaced ring-wired channel (fast simulated time), with
// one chip port on a plain channel, the chip driver's own routine, as the
// baseline in the same run.
//
//   BM_PairClosedRing      a tap node's frame heard on both ports, delivered once
//   BM_PairOpenRingRepeat  the ring broken and open: a frame heard on port a
//                          only is delivered and repeated on port b
//   BM_PairOwnCopies       the ring open: an own frame, its echo overdue, and
//                          its copy on the other port
//   BM_SinglePort          baseline: a tap's frame received by one chip port
//
// Counters: frames/s delivered (or sent, for the copies) and the CPU time of
// the process per frame (cpu_us/frame), nearly all of it the interrupt path.
#include <benchmark/benchmark.h>
#include <time.h>

#include <functional>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_rdnt.h"
#include "platform/media/cea709.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;
namespace ch = media::cea709;

constexpr const char* kRing = "bench-ring";
constexpr uint16_t kCut = 2000;

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<uint8_t> bench_frame(uint8_t tag) {
  auto f = frame_broadcast(1, 1, 0, {}, 11);
  f[4] = tag;
  return f;
}

void wait_record_bench(KdiHandle h) {
  uint32_t len = 0;
  while (KdiGetPacketLength(h, &len) == KDI_OK && len == 0) rtems_task_wake_after(1);
}

// Runs one frame per iteration through `step` on a pair board.
void on_pair_board(benchmark::State& state, uint32_t config, bool broken,
                   const std::function<void(KdiHandle, ch::Tap&, ch::Tap&, uint8_t)>& step) {
  BoardSetup s;
  s.channel = "";
  s.mem_size = 4096;
  run_board(s, [&] {
    ch::connect_quenel_at(port_ids()[0], kRing, 0);
    ch::connect_quenel_at(port_ids()[1], kRing, ch::kRingEnd);
    ch::Tap ta;
    ch::Tap tb;
    ch::tap_attach_at(&ta, kRing, 100, "ta");
    ch::tap_attach_at(&tb, kRing, 3000, "tb");
    if (RdntSetConfig(0, &config) != KDI_OK) state.SkipWithError("config");
    KdiHandle h = KdiOpen("KdiPortR1R2");
    KdiConfig c = config_for(10, 1, 0x20001000);
    if (h == 0 || KdiSetConfig(h, &c, nullptr) != KDI_OK) state.SkipWithError("pair not ready");
    if (broken) {
      ch::ring_break(kRing, kCut);
      // Ten single-port frames open the ring.
      for (uint8_t i = 0; i < 10; ++i) {
        ch::tap_send(&ta, bench_frame(uint8_t(0xF0 + i)));
        wait_record_bench(h);
        uint8_t buf[KDI_RING_SIZE];
        uint32_t len = 0;
        KdiReadPacket(h, buf, sizeof buf, &len);
      }
      ch::tap_clear(&ta);
      ch::tap_clear(&tb);
    }
    uint64_t frames = 0;
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
      step(h, ta, tb, uint8_t(frames));
      ++frames;
    }
    const double cpu = process_cpu_s() - cpu0;
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = frames ? cpu * 1e6 / double(frames) : 0;
    ch::tap_detach(&ta);
    ch::tap_detach(&tb);
  });
}

void read_one(KdiHandle h) {
  wait_record_bench(h);
  uint8_t buf[KDI_RING_SIZE];
  uint32_t len = 0;
  KdiReadPacket(h, buf, sizeof buf, &len);
  benchmark::DoNotOptimize(buf[0]);
}

void BM_PairClosedRing(benchmark::State& state) {
  on_pair_board(state, 0x0C, false, [](KdiHandle h, ch::Tap& ta, ch::Tap&, uint8_t tag) {
    ch::tap_send(&ta, bench_frame(tag));
    read_one(h);
  });
}
BENCHMARK(BM_PairClosedRing)->UseRealTime()->MeasureProcessCPUTime();

void BM_PairOpenRingRepeat(benchmark::State& state) {
  on_pair_board(state, 0x0E, true, [](KdiHandle h, ch::Tap& ta, ch::Tap& tb, uint8_t tag) {
    ch::tap_send(&ta, bench_frame(tag));
    read_one(h);
    while (ch::tap_frames(&tb).empty()) rtems_task_wake_after(1);
    ch::tap_clear(&tb);
  });
}
BENCHMARK(BM_PairOpenRingRepeat)->UseRealTime()->MeasureProcessCPUTime();

void BM_PairOwnCopies(benchmark::State& state) {
  on_pair_board(state, 0x0D, true, [](KdiHandle h, ch::Tap& ta, ch::Tap& tb, uint8_t tag) {
    auto f = bench_frame(tag);
    uint32_t w = 0;
    KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 0);
    while (ch::tap_frames(&tb).empty()) rtems_task_wake_after(1);
    ch::tap_clear(&tb);
    ch::tap_clear(&ta);
  });
}
BENCHMARK(BM_PairOwnCopies)->UseRealTime()->MeasureProcessCPUTime();

void BM_SinglePort(benchmark::State& state) {
  BoardSetup s;
  s.channel = "bench-plain";
  s.mem_size = 4096;
  run_board(s, [&] {
    ch::Tap t;
    ch::tap_attach(&t, "bench-plain", "t");
    KdiHandle h = open_port("KdiPort1", 0x20001000);
    if (h == 0) state.SkipWithError("port not ready");
    uint64_t frames = 0;
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
      ch::tap_send(&t, bench_frame(uint8_t(frames)));
      read_one(h);
      ++frames;
    }
    const double cpu = process_cpu_s() - cpu0;
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = frames ? cpu * 1e6 / double(frames) : 0;
    ch::tap_detach(&t);
  });
}
BENCHMARK(BM_SinglePort)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
