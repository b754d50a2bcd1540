// Frames through KDI's virtual devices, on one simulated board in fast time:
//
//   BM_NullSubPortToSiblings/n   a null sub-port's write reaching n siblings,
//                                each of which reads it
//   BM_ChipPortToSubPorts/n      a frame from the channel through the chip
//                                port's interrupt to n sub-ports (0: the chip
//                                port read directly); isr_us/frame is the
//                                time spent in the interrupt per frame
//   BM_CnipTransmit              a write on the CN/IP port to the CEA-852
//                                device (a fake that only queues)
//   BM_MirrorRead/e, BM_MirrorWrite/e
//                                a read and a write on the null port, not
//                                exported (0) and exported (1): what the
//                                mirror to the NIC module adds
//   BM_HostMemcpy                the host's copy of a frame of the same
//                                size, the baseline of the figures above
//
// Counters: frames per second and process CPU time per frame.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <functional>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_mni.h"
#include "firmware/kdi/kdi_rmtbe.h"
#include "platform/media/cea709.h"
#include "tests/kdi/fake_cnip.h"
#include "tests/kdi/fake_nic.h"
#include "tests/kdi/kdi_fixture.h"
#include "tests/support/exec_fixture.h"

namespace {

using namespace kditest;

constexpr uint32_t kPromiscuous = 0x20001000;
constexpr size_t kFrame = 64;

// Covers the CPU time of the process as a whole, not just the calling thread, so work done for a
// frame on other threads is counted too.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Integer nanoseconds on a clock that does not jump when the time of day is set, so two readings
// can be subtracted without rounding.
uint64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::vector<uint8_t> test_frame() { return frame_broadcast(1, 1, 0, {}, kFrame - 5); }

// Returns 0 both when the open fails and when the configuration is refused, so one test of the
// handle covers both. The second argument of config_for is 1 for xcvr 14 and 0 for the others used
// here, 2001 and 3001.
KdiHandle open_ready(const char* name, uint32_t xcvr = 14) {
  KdiHandle h = KdiOpen(name);
  KdiConfig c = config_for(xcvr, xcvr == 14 ? 1 : 0, kPromiscuous);
  if (h == 0 || KdiSetConfig(h, &c, nullptr) != KDI_OK) return 0;
  return h;
}

struct Figures {
  uint64_t frames = 0;
  // Read when the object is constructed, so declare a Figures after the set-up and directly before
  // the loop, or the set-up is charged to the frames.
  double cpu0 = process_cpu_s();
  // Call it straight after the loop, before any teardown, because the CPU interval ends here. For
  // example, 0.01 s over 2000 frames gives 5 us per frame; with no frames the result is 0 rather
  // than a division by zero.
  void report(benchmark::State& state) const {
    const double cpu = process_cpu_s() - cpu0;
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = frames ? cpu * 1e6 / double(frames) : 0;
  }
};

// The body runs inside the executive, between power-on and power-off, so handles and taps it opens
// belong to that one board. The callables capture locals by reference and must finish before this
// returns.
void on_board(const BoardSetup& s, const std::function<void()>& body) {
  testenv::run_in_executive(
      [&] {
        power_on(s);
        body();
        power_off();
      },
      {.priority = 10});
}

void BM_NullSubPortToSiblings(benchmark::State& state) {
  const int siblings = int(state.range(0));
  on_board(BoardSetup{}, [&] {
    const char* names[] = {"KdiNull1-000", "KdiNull1-001", "KdiNull1-002",
                           "KdiNull1-003", "KdiNull1-004", "KdiNull1-005"};
    std::vector<KdiHandle> h;
    // Opens one handle more than there are siblings: h[0] writes and h[1] onwards read. With an
    // argument of 5 this uses all six names, so a larger argument needs a longer table.
    for (int i = 0; i <= siblings; ++i) h.push_back(open_ready(names[i], 3001));
    auto f = test_frame();
    uint8_t buf[KDI_RING_SIZE];
    Figures fig;
    for (auto _ : state) {
      uint32_t w = 0;
      KdiWritePacket(h[0], f.data(), uint32_t(f.size()), &w, 0, 0);
      // Each sibling takes its copy in the same iteration, so nothing piles up between writes. One
      // write with all its reads counts as one frame, whatever the number of siblings.
      for (int i = 1; i <= siblings; ++i) {
        uint32_t len = 0;
        KdiReadPacket(h[size_t(i)], buf, sizeof buf, &len);
        benchmark::DoNotOptimize(len);
      }
      ++fig.frames;
    }
    fig.report(state);
  });
}
// UseRealTime makes frames/s a rate over wall time.
BENCHMARK(BM_NullSubPortToSiblings)->Arg(1)->Arg(5)->UseRealTime()->MeasureProcessCPUTime();

// The chip port's interrupt, timed around KDI's entry.
uint64_t g_isr_ns = 0;
// Receives the handler that timed_isr displaces, and is used again to put it back.
rtems_isr_entry g_kdi_isr = nullptr;
// Adds up the time of each call on the vector, so a frame that takes several interrupts is charged
// for all of them.
void timed_isr(rtems_vector_number v) {
  const uint64_t t0 = wall_ns();
  g_kdi_isr(v);
  g_isr_ns += wall_ns() - t0;
}

void BM_ChipPortToSubPorts(benchmark::State& state) {
  const int subs = int(state.range(0));
  on_board(BoardSetup{}, [&] {
    std::vector<KdiHandle> h;
    // 0 reads the chip port itself; any other argument opens exactly two sub-ports.
    if (subs == 0) {
      h.push_back(open_ready("KdiPort1"));
    } else {
      h.push_back(open_ready("KdiPort1-000"));
      h.push_back(open_ready("KdiPort1-001"));
    }
    media::cea709::Tap tap;
    media::cea709::tap_attach(&tap, "c1");
    // Done after the ports are open and before the first frame, since timed_isr calls whatever
    // handler was on the vector at this moment.
    rtems_interrupt_catch(timed_isr, KDI_ONCHIP_VECTOR0, &g_kdi_isr);
    // The benchmark function can be run several times with different iteration counts, and this
    // global would carry over from one run to the next.
    g_isr_ns = 0;
    auto f = test_frame();
    uint8_t buf[KDI_RING_SIZE];
    Figures fig;
    for (auto _ : state) {
      media::cea709::tap_send(&tap, f);
      // The frame counts as done only when each open handle has been read. The wait sleeps a tick
      // at a time and also ends if the length call fails.
      for (KdiHandle d : h) {
        uint32_t len = 0;
        while (KdiGetPacketLength(d, &len) == KDI_OK && len == 0) rtems_task_wake_after(1);
        KdiReadPacket(d, buf, sizeof buf, &len);
      }
      media::cea709::tap_clear(&tap);
      ++fig.frames;
    }
    // The original handler goes back before the board is powered off; mine only takes the
    // displaced timed_isr and is then dropped.
    rtems_isr_entry mine = nullptr;
    rtems_interrupt_catch(g_kdi_isr, KDI_ONCHIP_VECTOR0, &mine);
    fig.report(state);
    // Nanoseconds to microseconds, then per frame: 3,000,000 ns over 1000 frames is 3 us.
    state.counters["isr_us/frame"] = fig.frames ? double(g_isr_ns) / 1e3 / double(fig.frames) : 0;
    media::cea709::tap_detach(&tap);
  });
}
BENCHMARK(BM_ChipPortToSubPorts)->Arg(0)->Arg(2)->UseRealTime()->MeasureProcessCPUTime();

void BM_CnipTransmit(benchmark::State& state) {
  on_board(BoardSetup{}, [&] {
    FakeCnip& dev = fake_cnip();
    // The fake device is started before the port is opened and stopped only after the port is
    // closed.
    dev.start(0);
    KdiHandle h = open_ready("KdiCNIP1", 2001);
    auto f = test_frame();
    Figures fig;
    for (auto _ : state) {
      uint32_t w = 0;
      KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 0);
      // Keeps the fake's queue from growing with the iteration count. The clearing falls inside
      // the timed loop, so its small cost is part of the figure.
      if (dev.queued.size() >= 8) dev.queued.clear();
      ++fig.frames;
    }
    fig.report(state);
    KdiClose(h);
    dev.stop();
  });
}
BENCHMARK(BM_CnipTransmit)->UseRealTime()->MeasureProcessCPUTime();

// The null port, with a node id so that it can be exported.
BoardSetup null_board() {
  BoardSetup s;
  s.tags.push_back({72, {0x00, 0x0C, 0x4A, 0x01, 0x02, 0x03}});
  return s;
}

// A result of 0 means that the open or, when exporting, either remote call failed. The interface
// is set only if the initialisation succeeded.
KdiHandle null_port(bool exported) {
  KdiHandle h = open_ready("KdiNull1", 3001);
  if (!exported) return h;
  FakeNic& nic = fake_nic();
  nic.keep_mirrored = false;
  // Static, so the pointer handed to KdiRmtBeInit stays valid after this function returns.
  static const uint8_t descriptions[24] = {};
  if (KdiRmtBeInit(nic.context(), 1, descriptions) != KDI_OK ||
      KdiRmtBeSetIfc(0, h, 3001, 0, 0, nullptr, 0, nullptr, 0) != KDI_OK) {
    return 0;
  }
  return h;
}

void BM_MirrorRead(benchmark::State& state) {
  const bool exported = state.range(0) != 0;
  on_board(null_board(), [&] {
    fake_nic().start();
    KdiHandle h = null_port(exported);
    // This does not leave the function: the loop below then runs no iterations, and the teardown
    // still takes place.
    if (h == 0) state.SkipWithError("the null port could not be exported");
    KdiDevice* d = &KdiDevices[KDI_INDEX_NULL];
    auto f = test_frame();
    const uint8_t trailer[6] = {};
    uint8_t buf[KDI_RING_SIZE];
    Figures fig;
    for (auto _ : state) {
      // Hands the frame straight to the null device's receive path, so the read below has
      // something to fetch. This cost is in both variants, so the difference between /0 and /1 is
      // what exporting adds.
      KdiL2Receive(d, f.data(), trailer, uint32_t(f.size()));
      uint32_t len = 0;
      KdiReadPacket(h, buf, sizeof buf, &len);
      benchmark::DoNotOptimize(len);
      ++fig.frames;
    }
    fig.report(state);
    // A total, not a rate, and taken before the fake is stopped.
    state.counters["mirrored"] = double(fake_nic().mirror_count);
    fake_nic().stop();
  });
}
BENCHMARK(BM_MirrorRead)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();

void BM_MirrorWrite(benchmark::State& state) {
  const bool exported = state.range(0) != 0;
  on_board(null_board(), [&] {
    fake_nic().start();
    KdiHandle h = null_port(exported);
    if (h == 0) state.SkipWithError("the null port could not be exported");
    auto f = test_frame();
    Figures fig;
    // Nothing reads the frames back here, so the write is the only KDI call being timed.
    for (auto _ : state) {
      uint32_t w = 0;
      KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 0);
      ++fig.frames;
    }
    fig.report(state);
    state.counters["mirrored"] = double(fake_nic().mirror_count);
    fake_nic().stop();
  });
}
BENCHMARK(BM_MirrorWrite)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime();

void BM_HostMemcpy(benchmark::State& state) {
  auto f = test_frame();
  uint8_t buf[KDI_RING_SIZE];
  Figures fig;
  for (auto _ : state) {
    std::memcpy(buf, f.data(), f.size());
    // Together with the clobber below, this forces the copy to be made in each iteration;
    // otherwise the compiler could drop it, as buf is not read afterwards.
    benchmark::DoNotOptimize(buf[0]);
    benchmark::ClobberMemory();
    ++fig.frames;
  }
  fig.report(state);
}
BENCHMARK(BM_HostMemcpy)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
