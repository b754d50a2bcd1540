// FFS on the NOR flash models.
//
//   BM_MountFullPartition/<chip>  mount (scan and the collection that
//                                 follows) of a partition 70 percent full
//   BM_WriteSync/<chip>/<bytes>   one ffs_write of that size and its sync
//   BM_GcPass/<chip>              a forced collection after a round of
//                                 rewrites has left dead space
//   BM_ReadFileFromPageCache/<MiB>  the host's baseline of a mount: reading
//                                 a file of that size that the page cache
//                                 holds
//
// Chips: 0 AMD 1 MiB (15 sectors of 64 KiB), 1 AMD 2 MiB (31 sectors),
// 2 J3 4 MiB (31 blocks of 128 KiB), 3 P33 8 MiB (63 blocks).  Host time is
// what the benchmark measures; the counters give the simulated time the
// board spends (flash program and erase times of the models).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/norflash.h"
#include "tests/storage_flash/ffs_env.h"
#include "tests/support/temp_dir.h"

namespace nf = hw::norflash;

namespace {

ffsenv::Layout layout(int64_t chip) {
  switch (chip) {
    case 0:
      return ffsenv::quick(ffsenv::Layout{flashenv::chip(0x01, 0x2258), 4, 15});
    case 1:
      return ffsenv::amd_layout();
    case 2:
      return ffsenv::quick(ffsenv::Layout{flashenv::j3_4m(), 1, 31});
    default:
      return ffsenv::quick(ffsenv::Layout{flashenv::p33_bottom(), 4, 63});
  }
}

uint32_t partition_bytes(const ffsenv::Layout& l) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < l.count; ++i) n += l.chip.sectors[l.first + i];
  return n;
}

// Files of 2-30 KiB until the partition holds `fraction` of its size.
uint32_t fill(double fraction, uint32_t bytes) {
  uint32_t id = 1;
  uint32_t total = 0;
  while (total < fraction * bytes) {
    uint32_t size = 2048 + (id * 7919) % 28672;
    auto data = ffsenv::pattern(size, id);
    if (ffs_write(ffsenv::kPart, id, 0, data.data(), size) != int32_t(size)) break;
    ffs_sync(ffsenv::kPart, id);
    total += size;
    ++id;
  }
  return id - 1;
}

void BM_MountFullPartition(benchmark::State& state) {
  ffsenv::Layout l = layout(state.range(0));
  ffsenv::run(l, [&](ffsenv::Env& env) {
    env.mount();
    uint32_t files = fill(0.7, partition_bytes(l));
    env.unmount();
    uint64_t sim = 0;
    uint64_t n = 0;
    for (auto _ : state) {
      uint64_t t0 = cpu::now_ns();
      benchmark::DoNotOptimize(env.mount());
      sim += cpu::now_ns() - t0;
      ++n;
      state.PauseTiming();
      env.unmount();
      state.ResumeTiming();
    }
    state.counters["files"] = files;
    state.counters["sim_ms/mount"] = n ? double(sim) / 1e6 / double(n) : 0;
  });
}

void BM_WriteSync(benchmark::State& state) {
  ffsenv::Layout l = layout(state.range(0));
  uint32_t size = uint32_t(state.range(1));
  ffsenv::run(l, [&](ffsenv::Env& env) {
    env.mount();
    fill(0.3, partition_bytes(l));
    auto data = ffsenv::pattern(size, 99);
    uint64_t sim = 0;
    uint64_t bytes = 0;
    uint64_t erases0 = nf::stats(env.chip).erases;
    uint32_t i = 0;
    for (auto _ : state) {
      data[0] = uint8_t(i);
      uint64_t t0 = cpu::now_ns();
      ffs_write(ffsenv::kPart, 1000 + i % 4, 0, data.data(), size);
      ffs_sync(ffsenv::kPart, 1000 + i % 4);
      sim += cpu::now_ns() - t0;
      bytes += size;
      ++i;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["sim_KiB/s"] = sim ? double(bytes) / 1024.0 / (double(sim) / 1e9) : 0;
    state.counters["erases"] = double(nf::stats(env.chip).erases - erases0);
  });
}

void BM_GcPass(benchmark::State& state) {
  ffsenv::Layout l = layout(state.range(0));
  ffsenv::run(l, [&](ffsenv::Env& env) {
    env.mount();
    uint32_t files = fill(0.4, partition_bytes(l));
    uint64_t sim = 0;
    uint64_t erases = 0;
    uint64_t passes = 0;
    uint32_t round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // Rewrite a quarter of the files: their old nodes become dead space.
      for (uint32_t id = 1 + round % 4; id <= files; id += 4) {
        uint32_t size = 2048 + (id * 7919) % 28672;
        auto data = ffsenv::pattern(size, id + round);
        ffs_write(ffsenv::kPart, id, 0, data.data(), size);
        ffs_sync(ffsenv::kPart, id);
      }
      ++round;
      uint64_t e0 = nf::stats(env.chip).erases;
      state.ResumeTiming();
      uint64_t t0 = cpu::now_ns();
      ffs_clean(ffsenv::kPart);
      sim += cpu::now_ns() - t0;
      erases += nf::stats(env.chip).erases - e0;
      ++passes;
    }
    state.counters["sim_ms/pass"] = passes ? double(sim) / 1e6 / double(passes) : 0;
    state.counters["erases/pass"] = passes ? double(erases) / double(passes) : 0;
  });
}

void BM_ReadFileFromPageCache(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  std::string path = testenv::temp_path("storage-bench-" + std::to_string(::getpid()) + ".bin");
  std::vector<uint8_t> buf(bytes, 0x5A);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::pwrite(fd, buf.data(), bytes, 0) != ssize_t(bytes)) {
    state.SkipWithError("cannot write the file");
    return;
  }
  for (auto _ : state) {
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = ::pread(fd, buf.data() + done, bytes - done, off_t(done));
      if (n <= 0) break;
      done += size_t(n);
    }
    benchmark::DoNotOptimize(buf[bytes - 1]);
  }
  ::close(fd);
  ::unlink(path.c_str());
}

BENCHMARK(BM_MountFullPartition)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ReadFileFromPageCache)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSync)
    ->ArgsProduct({{1, 2}, {256, 4096, 16384}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK(BM_GcPass)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
