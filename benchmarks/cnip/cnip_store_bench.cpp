// The CEA-852 stores on the board's flash, each beside the layer below it.
//
//   BM_BlockWriteSync            a one-block record rewritten in an NV block
//                                file, up to the syncer's file sync
//   BM_BaselineFfsWriteSync      one ffs_write of a 64-byte block at its
//                                offset and the sync, called directly
//   BM_NvStoreRecordWrite        a 200-byte record rewritten in an NV memory
//                                store (RAM image, no sync)
//   BM_BaselineMemcpy/<bytes>    copying the same bytes
//   BM_NvStoreWriteSync          the same write, synced: the write-back
//                                thread writes the 16-block area to flash
//   BM_BaselineNvAreaSync        the same area as a bare OSSI NV area:
//                                a byte changed and synced
//
// The bodies run in a task below the syncer and the NV write-back thread,
// so that each iteration includes their flash work.  Host time is what is
// measured; sim_us/op is the simulated time the board spends.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "firmware/cnip/cnip_nvblm.h"
#include "firmware/cnip/cnip_nvmem.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "platform/executive/cpu_model.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/support/exec_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void on_board(const std::function<void()>& body) {
  testenv::ExecOptions opt;
  opt.priority = 220;  // below the syncer (129) and the NV write-back (197)
  testenv::run_in_executive(
      [&] {
        storetest::StoreBoard board;
        body();
      },
      opt);
}

struct SimClock {
  uint64_t sum = 0, n = 0;
  uint64_t t0 = 0;
  void start() { t0 = cpu::now_ns(); }
  void stop() {
    sum += cpu::now_ns() - t0;
    ++n;
  }
  double us() const { return n ? double(sum) / 1e3 / double(n) : 0; }
};

void BM_BlockWriteSync(benchmark::State& state) {
  on_board([&] {
    cnip_nvblm* h = nullptr;
    if (cnip_nvblm_open(259, 512, 64, &h) != 0) {
      state.SkipWithError("open");
      return;
    }
    Bytes rec(60, 0x11);
    uint16_t r = 0;
    SimClock sim;
    for (auto _ : state) {
      ++rec[5];
      sim.start();
      benchmark::DoNotOptimize(cnip_nvblm_write(h, &r, rec.data(), 60));
      sim.stop();
    }
    state.counters["sim_us/op"] = sim.us();
    cnip_nvblm_close(h);
  });
}
BENCHMARK(BM_BlockWriteSync)->UseRealTime();

void BM_BaselineFfsWriteSync(benchmark::State& state) {
  on_board([&] {
    uint32_t part = ossi_file_partition(259);
    Bytes blk(64, 0x11);
    SimClock sim;
    for (auto _ : state) {
      ++blk[9];
      sim.start();
      ffs_write(part, 259, 12, blk.data(), 64);
      benchmark::DoNotOptimize(ffs_sync(part, 259));
      sim.stop();
    }
    state.counters["sim_us/op"] = sim.us();
  });
}
BENCHMARK(BM_BaselineFfsWriteSync)->UseRealTime();

void BM_NvStoreRecordWrite(benchmark::State& state) {
  cnip_nvm* h = cnip_nvm_open(CNIP_NVM_RAM_ONLY);
  Bytes rec(200, 0x22);
  uint16_t r = 0;
  cnip_nvm_write(h, &r, rec.data(), 200);
  for (auto _ : state) {
    ++rec[100];
    benchmark::DoNotOptimize(cnip_nvm_write(h, &r, rec.data(), 200));
  }
  cnip_nvm_close(h);
}
BENCHMARK(BM_NvStoreRecordWrite);

void BM_BaselineMemcpy(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  Bytes src(n, 0x22), dst(n);
  for (auto _ : state) {
    ++src[n / 2];
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_BaselineMemcpy)->Arg(64)->Arg(200);

void BM_NvStoreWriteSync(benchmark::State& state) {
  on_board([&] {
    cnip_nvm* h = cnip_nvm_open(511);
    Bytes rec(200, 0x22);
    uint16_t r = 0;
    cnip_nvm_write(h, &r, rec.data(), 200);
    SimClock sim;
    for (auto _ : state) {
      ++rec[100];
      sim.start();
      cnip_nvm_write(h, &r, rec.data(), 200);
      benchmark::DoNotOptimize(cnip_nvm_sync(h, false));
      sim.stop();
    }
    state.counters["sim_us/op"] = sim.us();
    state.counters["area_bytes"] = double(h->size);
    cnip_nvm_close(h);
  });
}
BENCHMARK(BM_NvStoreWriteSync)->UseRealTime();

void BM_BaselineNvAreaSync(benchmark::State& state) {
  on_board([&] {
    Bytes area(4 + 16 * 256, 0);
    uint32_t size = 0;
    OssiNvMemCreate(512, &size, 0);
    OssiNvMemMap(512, area.data(), uint32_t(area.size()), OSSI_NVMEM_SHADOW, 0);
    SimClock sim;
    for (auto _ : state) {
      ++area[104];
      sim.start();
      benchmark::DoNotOptimize(OssiNvMemSync(512));
      sim.stop();
    }
    state.counters["sim_us/op"] = sim.us();
    OssiNvMemRelease(512);
  });
}
BENCHMARK(BM_BaselineNvAreaSync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
