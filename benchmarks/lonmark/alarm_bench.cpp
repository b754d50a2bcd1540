// Alarm posts of the alarm log in NV area 772 on the simulated board's
// flash (fast simulated time), beside the host writing the same area.
//
//   BM_AlarmPostSynced    a new alarm posted and its area synced, until the
//                         NV service has written it to flash: the log's
//                         last sync more than 60 s before (the simulated
//                         minute between posts is not measured)
//   BM_AlarmPostDeferred  a new alarm inside the minute after a sync: logged
//                         in RAM, its sync left to the minute's end
//   BM_BaselineHostWrite  the host's baseline: the area's 12288 bytes
//                         written to a file, as the flash's state file is
//                         written through
//
// Posts go to the log alone (there is no node object to set them in, so
// RedAlarmPost answers 10000 for the node object's part).  Counters: posts/s
// of host CPU, sim_ms/post the simulated time a post costs the board
// (flash program and erase times of the models).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/lonmark/redalarm.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "platform/executive/cpu_model.h"
#include "tests/support/temp_dir.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

void counters(benchmark::State& state, uint64_t sim_ns, uint64_t n) {
  state.counters["sim_ms/post"] = n ? double(sim_ns) / 1e6 / double(n) : 0;
  state.counters["posts/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

void start_log() {
  const OssiTimeval t{1700000000, 0};
  _OssiClockSetTOD(&t);
  const RedAlarmInitParams p{RED_ALARM_COUNT};
  if (RedAlarmInit(&p) != 0) std::abort();
}

// Every post was logged (the newest record is the last one posted, and
// the ring holds as many as were posted, up to its size).
void check_logged(uint64_t posted) {
  std::vector<RedAlarmLogRec> r(RED_ALARM_COUNT);
  RedAlarmLogGet(r.data(), RED_ALARM_COUNT);
  int32_t used = 0;
  while (used < RED_ALARM_COUNT && r[size_t(used)].code != 0) ++used;
  if (uint64_t(used) != std::min<uint64_t>(posted + 1, RED_ALARM_COUNT)) {
    std::fprintf(stderr, "alarm_bench: %d records for %llu posts\n", int(used), static_cast<unsigned long long>(posted));
    std::abort();
  }
}

void BM_AlarmPostSynced(benchmark::State& state) {
  tavrotest::run({}, [&] {
    start_log();
    uint64_t n = 0, sim = 0;
    char name[16];
    for (auto _ : state) {
      state.PauseTiming();
      tavrotest::sleep_ms(RED_ALARM_SYNC_SECONDS * 1000 + 1);
      RedAlarmSyncIdle(1000);
      std::snprintf(name, sizeof name, "Dev %llu", static_cast<unsigned long long>(n));
      const uint64_t sim0 = cpu::now_ns();
      state.ResumeTiming();
      RedAlarmPost(0, RED_ALARM_DEVICE, name);
      // Until the NV service's write-back has put the area on flash.
      do {
        _OssiThreadDelay(1);
      } while (ossi_sync_thread_busy);
      sim += cpu::now_ns() - sim0;
      ++n;
    }
    check_logged(n);
    counters(state, sim, n);
  });
}
BENCHMARK(BM_AlarmPostSynced)->MeasureProcessCPUTime()->Iterations(200);

void BM_AlarmPostDeferred(benchmark::State& state) {
  tavrotest::run({}, [&] {
    start_log();
    RedAlarmPost(0, RED_ALARM_RING_OPEN, nullptr);  // the sync that starts the minute
    uint64_t n = 0;
    char name[16];
    const uint64_t sim0 = cpu::now_ns();
    for (auto _ : state) {
      std::snprintf(name, sizeof name, "Dev %llu", static_cast<unsigned long long>(n));
      RedAlarmPost(0, RED_ALARM_DEVICE, name);
      ++n;
    }
    check_logged(n + 1);
    counters(state, cpu::now_ns() - sim0, n);
  });
}
BENCHMARK(BM_AlarmPostDeferred)->MeasureProcessCPUTime();

void BM_BaselineHostWrite(benchmark::State& state) {
  std::string path = testenv::temp_root() + "/alarm_bench_XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) std::abort();
  std::vector<uint8_t> area(12 + RED_ALARM_COUNT * sizeof(RedAlarmEntry), 0x5A);
  uint64_t n = 0;
  for (auto _ : state) {
    area[n % area.size()] = uint8_t(n);
    if (pwrite(fd, area.data(), area.size(), 0) != ssize_t(area.size())) std::abort();
    ++n;
  }
  close(fd);
  unlink(path.c_str());
  state.counters["posts/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineHostWrite)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
