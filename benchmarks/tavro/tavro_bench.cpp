// The stack's runtime on the simulated board (fast simulated time).
//
//   BM_SignalToRow              TavroSchedSignal from a less urgent task until
//                               the row has run on the stack task
//   BM_BaselineEventToTask      the bare executive underneath: an event sent
//                               to a more urgent task that waits for it
//   BM_SchedulerPass/<devices>  one pass of the scheduler with a row that
//                               stays pending, for 2 and 18 devices
//   BM_SendConfirm              prepare, send, flush, receive the completion,
//                               confirm, on a device made running by hand
//   BM_BaselinePoolBuffer       allocate and free one pool buffer
//   BM_LogEntry                 one error log entry, synced to flash
//   BM_RecordWriteSync          one 24-byte record queued to the writer and
//                               synced
//   BM_BaselineFfsWriteSync     the same bytes written and synced directly in
//                               the file system
//   BM_MailboxRequest           one API request (TavroGetNodeId) from a more
//                               urgent thread, served by the stack task
//   BM_UnitFileMap/<tables>     opening and mapping a device's unit memory
//                               file with all NVs defined, for the tables
//                               (2, 15, 62, 62) and (2, 255, 4096, 4096)
//   BM_UnitFileRewrite/<tables> writing the same file anew
//
// Host CPU time is what the benchmark measures; sim_ms/op gives the
// simulated time the board spends (flash program and erase times of the
// models).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_buffer.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/unitmem.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

// A task less urgent than the stack task: whatever it signals runs before
// its call returns.
constexpr uint32_t kBelowStack = 200;

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

volatile uint32_t g_runs;
int32_t counting_row(uint32_t) {
  g_runs = g_runs + 1;
  return 1;
}

void BM_SignalToRow(benchmark::State& state) {
  tavrotest::run({}, [&] {
    tavrotest::start_stack(2);
    tavroSchedData.rows[TAVRO_ROW_CLEANUP_TIMER].fn = counting_row;
    uint64_t n = 0;
    for (auto _ : state) {
      uint32_t before = g_runs;
      TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);
      while (g_runs == before) _OssiThreadDelay(1);
      ++n;
    }
    state.counters["signals/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  }, kBelowStack);
}
BENCHMARK(BM_SignalToRow)->MeasureProcessCPUTime();

rtems_id g_waiter;
volatile uint32_t g_woken;
void waiter(rtems_task_argument) {
  for (;;) {
    rtems_event_set got = 0;
    rtems_event_receive(1, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &got);
    g_woken = g_woken + 1;
  }
}

void BM_BaselineEventToTask(benchmark::State& state) {
  tavrotest::run({}, [&] {
    rtems_task_create(rtems_build_name('W', 'A', 'I', 'T'), 50, 4096, 0, 0, &g_waiter);
    rtems_task_start(g_waiter, waiter, 0);
    uint64_t n = 0;
    for (auto _ : state) {
      uint32_t before = g_woken;
      rtems_event_send(g_waiter, 1);
      while (g_woken == before) rtems_task_wake_after(1);
      ++n;
    }
    rtems_task_delete(g_waiter);
    state.counters["events/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  }, kBelowStack);
}
BENCHMARK(BM_BaselineEventToTask)->MeasureProcessCPUTime();

volatile uint32_t g_passes;
uint32_t g_pass_limit;
int32_t pending_row(uint32_t) {
  g_passes = g_passes + 1;
  return g_passes >= g_pass_limit ? 1 : 0;
}

void BM_SchedulerPass(benchmark::State& state) {
  const int32_t devices = int32_t(state.range(0));
  tavrotest::run({}, [&] {
    tavrotest::start_stack(devices);
    tavroSchedData.rows[0].fn = pending_row;
    constexpr uint32_t kBatch = 1000;
    uint64_t passes = 0;
    double cpu0 = cpu_s();
    for (auto _ : state) {
      g_passes = 0;
      g_pass_limit = kBatch;
      TavroSchedSignal(0);
      // The service-pin rows of every device compete now and then.
      for (int32_t i = 0; i < devices; ++i) TavroSchedSignal(tavro_row_service_pin(uint32_t(i)));
      while (g_passes < kBatch) _OssiThreadDelay(1);
      passes += kBatch;
    }
    double cpu = cpu_s() - cpu0;
    state.counters["cpu_ns/pass"] = passes ? cpu * 1e9 / double(passes) : 0;
  }, kBelowStack);
}
BENCHMARK(BM_SchedulerPass)->Arg(2)->Arg(18)->MeasureProcessCPUTime();

void BM_SendConfirm(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    tavrotest::start_stack(2);
    tavrotest::start_port("KdiPort1");
    uint64_t n = 0;
    for (auto _ : state) {
      TavroMsgOut* m = TavroInitMsgOut(KDI_HANDLE_BASE, nullptr, 8, -1, 0, 0, 0x10, 2);
      TavroSendPacket(m);
      TavroFlushPackets();
      void* back = nullptr;
      while ((back = TavroReceivePacket()) == nullptr) _OssiThreadDelay(1);
      TavroConfirmPacket(back);
      ++n;
    }
    state.counters["cycles/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  }, kBelowStack);
}
BENCHMARK(BM_SendConfirm)->MeasureProcessCPUTime();

void BM_BaselinePoolBuffer(benchmark::State& state) {
  tavrotest::run({}, [&] {
    OssiBufPool* pool = OssiBufferPoolCreate(sizeof(TavroMsgOut) + 10, 20, 0);
    for (auto _ : state) {
      void* p = OssiBufferPoolAlloc(pool, sizeof(TavroMsgOut) + 8);
      benchmark::DoNotOptimize(p);
      OssiBufferPoolFree(p);
    }
    OssiBufferPoolDestroy(pool);
  });
}
BENCHMARK(BM_BaselinePoolBuffer)->MeasureProcessCPUTime();

void sim_counter(benchmark::State& state, uint64_t sim0, uint64_t n) {
  state.counters["sim_ms/op"] = n ? double(cpu::now_ns() - sim0) / 1e6 / double(n) : 0;
  state.counters["ops/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

void BM_LogEntry(benchmark::State& state) {
  tavrotest::run({}, [&] {
    InitErrorLog(0);
    uint32_t code = 0x01070000;
    uint64_t n = 0;
    uint64_t sim0 = cpu::now_ns();
    for (auto _ : state) {
      _ErrorFunctionShort(code++);
      CfgFileFlush(OSSI_WAIT_FOREVER);
      ++n;
    }
    sim_counter(state, sim0, n);
  });
}
BENCHMARK(BM_LogEntry)->MeasureProcessCPUTime();

void BM_RecordWriteSync(benchmark::State& state) {
  tavrotest::run({}, [&] {
    CfgFileInit();
    OssiFileHandle* h = nullptr;
    OssiFileOpen(400, "wb+", 0, 0, &h);
    uint8_t rec[24] = {};
    uint64_t n = 0;
    uint64_t sim0 = cpu::now_ns();
    for (auto _ : state) {
      CfgRecHeaderToBuffer(24, 2, rec);
      rec[20] = uint8_t(n);
      CfgFileWrite(h, int32_t(24 * (n % 50)), rec, sizeof rec, CFG_WRITE_QUEUED);
      CfgFileSync(h);
      CfgFileFlush(OSSI_WAIT_FOREVER);
      ++n;
    }
    sim_counter(state, sim0, n);
    CfgFileClose(h);
  });
}
BENCHMARK(BM_RecordWriteSync)->MeasureProcessCPUTime();

void BM_BaselineFfsWriteSync(benchmark::State& state) {
  tavrotest::run({}, [&] {
    uint8_t rec[24] = {};
    uint64_t n = 0;
    uint64_t sim0 = cpu::now_ns();
    for (auto _ : state) {
      rec[20] = uint8_t(n);
      ffs_write(PARTTAB_SYS0, 401, uint32_t(24 * (n % 50)), rec, sizeof rec);
      ffs_sync(PARTTAB_SYS0, 401);
      ++n;
    }
    sim_counter(state, sim0, n);
  });
}
BENCHMARK(BM_BaselineFfsWriteSync)->MeasureProcessCPUTime();

void BM_MailboxRequest(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    tavrotest::start_stack(2);
    KdiHandle h = tavrotest::start_port("KdiPort1");
    uint8_t id[6];
    uint64_t n = 0;
    for (auto _ : state) {
      TavroGetNodeId(h, id);
      ++n;
    }
    state.counters["requests/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_MailboxRequest)->MeasureProcessCPUTime();

TavroQnInitParams tables(int64_t big) {
  TavroQnInitParams p = tavrotest::port_params();
  if (big) {
    p.w[1] = 255;
    p.w[2] = 4096;
    p.w[3] = 4096;
  }
  return p;
}

// A port with every NV defined and its file written; the device record.
TavroUnitCtx* full_node(int64_t big) {
  tavrotest::start_stack(2);
  TavroQnInitParams p = tables(big);
  KdiHandle h = tavrotest::open_port("KdiPort1", &p);
  TavroNvAttributes attr = 2 | 2u << 6;
  TavroNvSnvtInfo info = 0;
  int32_t index = 0;
  TavroCreateNv(h, &index, p.w[2], &attr, &info, nullptr);
  TavroStart(h, 0);  // the first start writes the file
  return GetQnCtxFromHandle(h);
}

// RAM of a node's tables and index tables, and its file's size.
void node_counters(benchmark::State& state, const TavroUnitCtx* dev) {
  const int32_t* w = dev->params.w;
  size_t tables = sizeof(TavroDomainEntry) * size_t(w[0]) + sizeof(TavroAddrEntry) * size_t(w[1]) +
                  sizeof(TavroAliasEntry) * size_t(w[3]) + (sizeof(TavroNvEntry) + sizeof(TavroNvText)) * size_t(w[2]);
  size_t index = sizeof(uint32_t) * size_t(w[2] + w[3]) * 2 + size_t(w[2]) + 256 * sizeof(uint16_t) * size_t(w[0]);
  state.counters["ram_bytes"] = double(sizeof(TavroUnitCtx) + tables + index);
  uint32_t size = 0;
  OssiFileStat(dev->node.file, &size);
  state.counters["file_bytes"] = double(size);
}

void BM_UnitFileMap(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    TavroUnitCtx* dev = full_node(state.range(0));
    uint64_t n = 0;
    uint64_t sim0 = cpu::now_ns();
    for (auto _ : state) {
      UnitMemFileShutdown(dev);
      UnitMemFileInit(dev->params.w[17], dev, 0);
      UnitFlashMemInit(dev);
      UnitMemFileMap(dev);
      ++n;
    }
    sim_counter(state, sim0, n);
    node_counters(state, dev);
  });
}
BENCHMARK(BM_UnitFileMap)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_UnitFileRewrite(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    TavroUnitCtx* dev = full_node(state.range(0));
    uint64_t n = 0;
    uint64_t sim0 = cpu::now_ns();
    for (auto _ : state) {
      UnitMemFileRewrite(dev, 1);
      ++n;
    }
    sim_counter(state, sim0, n);
    node_counters(state, dev);
  });
}
BENCHMARK(BM_UnitFileRewrite)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
