// Firmware update and serial download on the flash models.
//
//   BM_Update/<chip>               a 256 KiB image written by index 1 in
//                                  1 KiB pieces with automatic commit (and
//                                  read back for its check)
//   BM_MakeRoom/<chip>/<fill %>    growing image 1 by two sectors, which
//                                  moves image 2 and resizes the file
//                                  system holding that much data
//   BM_SerialDownload              a 32 KiB image through the console;
//                                  line_bytes/s is what UART 1's line
//                                  speed allows
//   BM_FmwPush                     the same image through the firmware
//                                  push's glue: the back-end's start, its
//                                  64 KiB windows handed to the flashing
//                                  thread and each resume waited for
//   BM_MemcpyBaseline/<bytes>      the host's memcpy of the same amounts
//
// Chips: 0 bottom-boot AMD 2 MiB, 1 uniform AMD 8 MiB, 2 StrataFlash J3
// 8 MiB.  The time measured is host time of the operation alone; the
// counters give the simulated time the board spends (program and erase
// times of the models, the line speed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "firmware/storage/ffs.h"
#include "firmware/storage/fmw_update.h"
#include "firmware/storage/parttab.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/norflash.h"
#include "platform/hw/uart1.h"
#include "tests/storage_update/fmw_fixture.h"
#include "tests/storage_update/sdt_fixture.h"

namespace nf = hw::norflash;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBase = 4;
constexpr uint32_t kImage = 256u << 10;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_Update(benchmark::State& state) {
  fmwtest::Layout l;
  l.chip = fmwtest::chip_config(fmwtest::kChips[state.range(0)]);
  l.files = false;
  uint64_t sim = 0, bytes = 0, sectors = 0;
  fmwtest::run(l, [&](fmwtest::Board& b) {
    // The first update appends image 1; those measured replace it.
    fmwtest::update(fmwtest::image(kImage, 1));
    uint32_t seed = 2;
    for (auto _ : state) {
      auto img = fmwtest::image(kImage, seed++);
      uint64_t t0 = cpu::now_ns();
      auto h0 = Clock::now();
      int r = fmwtest::update(img);
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      if (r != 0) state.SkipWithError("update failed");
      bytes += img.size();
      sectors += fmwtest::stored_images().back().second;
    }
    (void)b;
  });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["sectors/s"] = benchmark::Counter(double(sectors), benchmark::Counter::kIsRate);
  state.counters["sim_KiB/s"] = sim ? double(bytes) / 1024.0 / (double(sim) / 1e9) : 0;
  state.counters["sim_sectors/s"] = sim ? double(sectors) / (double(sim) / 1e9) : 0;
}

// Files in "SYS0" until it holds the given share of its size.
void fill_sys0(double share) {
  FfsPartitionStat st{};
  ffs_stat(PARTTAB_SYS0, &st);
  double want = share * double(st.free_bytes + st.live_bytes);
  uint32_t id = 100;
  while (true) {
    ffs_stat(PARTTAB_SYS0, &st);
    if (double(st.live_bytes) >= want) break;
    auto d = fmwtest::pattern(2048 + (id * 7919) % 14336, id);
    if (ffs_write(PARTTAB_SYS0, id, 0, d.data(), uint32_t(d.size())) != int32_t(d.size())) break;
    ffs_sync(PARTTAB_SYS0, id);
    ++id;
  }
}

void BM_MakeRoom(benchmark::State& state) {
  fmwtest::Layout l;
  l.chip = fmwtest::chip_config(fmwtest::kChips[state.range(0)]);
  l.files = false;
  uint32_t u = l.chip.sectors[kBase];
  l.images = {{kBase, fmwtest::image(u - 1000, 11)}, {kBase + 1, fmwtest::image(2 * u - 1000, 12)}};
  auto grown = fmwtest::image(3 * u - 1000, 13);
  uint64_t sim = 0, runs = 0, erases = 0;
  for (auto _ : state) {
    fmwtest::run(l, [&](fmwtest::Board& b) {
      fill_sys0(double(state.range(1)) / 100.0);
      FmwUpdateCtx* c = fmw_update_open();
      FmwUpdateRequest req{FMW_BY_INDEX, 1, uint32_t(grown.size()), 0};
      fmw_update_start(c, &req);
      uint64_t e0 = nf::stats(b.chip()).erases;
      uint64_t t0 = cpu::now_ns();
      auto h0 = Clock::now();
      // The header is in: the room is made now.
      int r = fmw_update_write(c, grown.data(), 1024);
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      erases += nf::stats(b.chip()).erases - e0;
      if (r != 1024) state.SkipWithError("making room failed");
      fmw_update_close(c);
      ++runs;
    });
  }
  state.counters["sim_ms"] = runs ? double(sim) / 1e6 / double(runs) : 0;
  state.counters["erases"] = runs ? double(erases) / double(runs) : 0;
}

void BM_SerialDownload(benchmark::State& state) {
  auto img = fmwtest::image(32u << 10, 21);
  uint64_t sim = 0, bytes = 0;
  double line = 0;
  sdttest::run([&](sdttest::Flash& f, sdttest::Host& h) {
    for (auto _ : state) {
      h.out.clear();
      h.start();
      h.wait_for("ACCEPT");
      h.send(sdttest::command(f.primary, img.size(), sdttest::xor_words(img), 1));
      h.wait_for("PARMOK");
      uint64_t t0 = cpu::now_ns();
      auto h0 = Clock::now();
      h.send(img);
      int r = h.finish();
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      if (r != 0) state.SkipWithError("download failed");
      bytes += img.size();
    }
    line = double(hw::uart1::baud()) / 10.0;  // start, 8 data bits, stop
  });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["line_bytes/s"] = line;
  state.counters["sim_bytes/s"] = sim ? double(bytes) / (double(sim) / 1e9) : 0;
}

rtems_id g_resumed = 0;
uint8_t g_status = 0;
int g_backend = 0;  // its address stands for the back-end

int bench_resume(void*, uint8_t, uint32_t, uint32_t, uint8_t status) {
  g_status = status;
  rtems_semaphore_release(g_resumed);
  return 0;
}

void BM_FmwPush(benchmark::State& state) {
  fmwtest::Layout l;
  l.files = false;
  uint64_t sim = 0, bytes = 0;
  fmwtest::run(l, [&](fmwtest::Board&) {
    if (rtems_semaphore_create(rtems_build_name('B', 'P', 'S', 'H'), 0, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0,
                               &g_resumed) != RTEMS_SUCCESSFUL) {
      state.SkipWithError("no semaphore");
      return;
    }
    fmw_update_set_resume_fn(bench_resume);
    uint32_t seed = 31;
    for (auto _ : state) {
      auto img = fmwtest::image(32u << 10, seed++);
      uint64_t t0 = cpu::now_ns();
      auto h0 = Clock::now();
      k852_fmw_push p{7, FMW_PUSH_ID, 0, 0, K852_FMW_START, FMW_PUSH_TYPE, uint32_t(img.size()), 0, nullptr};
      bool ok = KArm852FmwCb(&g_backend, &p, nullptr) == int32_t(FMW_PUSH_WINDOW);
      for (size_t at = 0; ok && at < img.size(); at += FMW_PUSH_WINDOW) {
        const size_t n = std::min<size_t>(FMW_PUSH_WINDOW, img.size() - at);
        const bool last = at + n == img.size();
        p.control = last ? K852_FMW_LAST : K852_FMW_DATA;
        p.position = uint32_t(at);
        p.data = img.data() + at;
        p.length = uint32_t(n);
        ok = KArm852FmwCb(&g_backend, &p, nullptr) == 0 &&
             rtems_semaphore_obtain(g_resumed, RTEMS_WAIT, 600000) == RTEMS_SUCCESSFUL &&
             g_status == (last ? K852_FMW_ST_ENDED : K852_FMW_ST_OK);
      }
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      if (!ok) state.SkipWithError("push failed");
      bytes += img.size();
    }
    fmw_update_set_resume_fn(nullptr);
    rtems_semaphore_delete(g_resumed);
  });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["sim_bytes/s"] = sim ? double(bytes) / (double(sim) / 1e9) : 0;
}

void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> a(size_t(state.range(0)), 0x5A), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Update)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MakeRoom)
    ->ArgsProduct({{0, 1, 2}, {10, 40, 70}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SerialDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FmwPush)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MemcpyBaseline)->Arg(1024)->Arg(32 << 10)->Arg(256 << 10);

}  // namespace

BENCHMARK_MAIN();
