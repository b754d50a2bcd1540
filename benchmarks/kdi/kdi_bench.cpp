// Frames through KDI: from one chip port's KdiWritePacket to another chip
// port's KdiReadPacket over an unpaced CEA-709 channel.
//
//   BM_TwoPortsOneBoard  both ports on one simulated board (fast time)
//   BM_TwoProcesses      a frame to a port of a second process on a shared
//                        channel, which sends it back (wall-clock time);
//                        each round trip is two frames
//
// Counters: frames per second, and process CPU time per frame.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "tests/support/exec_fixture.h"

extern char** environ;

namespace {

uint8_t g_chipid[4] = {0x10, 0, 0, 0};  // two on-chip controllers
hw::Ram g_chipid_ram{g_chipid, 4};

// A board with `ports` on-chip Quenel ports on the channel.
void board_on(unsigned ports, const char* channel, bool shared) {
  hw::bus_map(KDI_CHIPID_ADDR, 4, &hw::kRamOps, &g_chipid_ram, "chipid");
  qn7k_clks[QN7K_CLK_SYS] = 60000000;
  qn7k_delay_loops_per_us = 12;
  for (unsigned i = 0; i < ports; ++i) {
    hw::quenel::Options o;
    o.base = i == 0 ? hw::quenel::kOnChipBase0 : hw::quenel::kOnChipBase1;
    o.vector = i == 0 ? hw::quenel::kOnChipVector0 : hw::quenel::kOnChipVector1;
    media::cea709::connect_quenel(hw::quenel::attach(o), channel);
  }
  if (shared) {
    std::string error;
    if (!media::cea709::share(channel, &error)) std::fprintf(stderr, "kdi_bench: %s\n", error.c_str());
  }
}

void board_off() {
  for (uint32_t i = 0; i < KDI_DEVICE_COUNT; ++i) {
    if (KdiDevices[i].open_count != 0) KdiClose(KDI_HANDLE_BASE + i);
  }
  media::cea709::reset();
  hw::quenel::detach_all();
  hw::bus_unmap(KDI_CHIPID_ADDR);
  // The next run is a fresh power-on.
  std::memset(static_cast<void*>(KdiDevices), 0, sizeof KdiDevices);
  KdiInitSem = 4;
  KdiInitialized = 0;
}

KdiHandle open_ready(const char* name) {
  KdiHandle h = KdiOpen(name);
  KdiConfig c{};
  KdiSelectConfig(14, 1, &c);  // RS-485-1250
  c.W(8) = 0x20001000;         // take every frame
  if (h == 0 || KdiSetConfig(h, &c, nullptr) != KDI_OK) std::fprintf(stderr, "kdi_bench: %s not ready\n", name);
  return h;
}

std::vector<uint8_t> test_frame(size_t n) {
  std::vector<uint8_t> f = {0x00, 0x00, 1, 0x81, 0};
  while (f.size() < n) f.push_back(uint8_t(f.size()));
  return f;
}

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_TwoPortsOneBoard(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  testenv::run_in_executive([&] {
    board_on(2, "bench", false);
    KdiHandle a = open_ready("KdiPort1");
    KdiHandle b = open_ready("KdiPort2");
    auto f = test_frame(size);
    uint8_t buf[KDI_RING_SIZE];
    uint64_t frames = 0;
    double cpu0 = process_cpu_s();
    for (auto _ : state) {
      uint32_t w = 0;
      KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8);
      uint32_t len = 0;
      while (KdiGetPacketLength(b, &len) == KDI_OK && len == 0) {
      }
      KdiReadPacket(b, buf, sizeof buf, &len);
      benchmark::DoNotOptimize(buf[0]);
      ++frames;
    }
    double cpu = process_cpu_s() - cpu0;
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = frames ? cpu * 1e6 / double(frames) : 0;
    board_off();
  });
}
BENCHMARK(BM_TwoPortsOneBoard)->Arg(16)->Arg(64)->Arg(228)->UseRealTime()->MeasureProcessCPUTime();

// ---- two processes ---------------------------------------------------------------------

std::string g_self;
std::string g_dir;
std::string g_channel;
pid_t g_child = -1;

rtems_id g_task;
void wake_task(KdiHandle, uint32_t, KdiUser) { rtems_event_send(g_task, 1); }

// Waits for a record on h, at most ms of simulated time; its length or 0.
uint32_t await_record(KdiHandle h, uint8_t* buf, uint32_t ms) {
  for (;;) {
    uint32_t len = 0;
    if (KdiReadPacket(h, buf, KDI_RING_SIZE, &len) == KDI_OK && len != 0) return len;
    rtems_event_set got = 0;
    if (rtems_event_receive(1, RTEMS_EVENT_ANY, ms, &got) != RTEMS_SUCCESSFUL) return 0;
  }
}

// The second process: sends back every frame it receives, until a frame
// whose first data byte is 0xEE.
int echo_main() {
  media::cea709::set_runtime_dir(g_dir);
  testenv::run_in_executive(
      [] {
        board_on(1, g_channel.c_str(), true);
        KdiHandle h = open_ready("KdiPort1");
        g_task = rtems_task_self();
        KdiWaitForEvent(h, KDI_EVENT_RECEIVE, nullptr, wake_task, 0, 0xFFFFFFFFu);
        uint8_t buf[KDI_RING_SIZE];
        for (;;) {
          uint32_t len = await_record(h, buf, 10000);
          if (len == 0) break;  // the other process is gone
          uint32_t w = 0;
          KdiWritePacket(h, buf, len - KDI_TRAILER_SIZE, &w, 0, 8);
          if (len > 5 + KDI_TRAILER_SIZE && buf[5] == 0xEE) break;
        }
        board_off();
      },
      {.priority = 10, .mode = 0x200, .fast = false, .tick = true});
  return 0;
}

void start_echo() {
  if (g_child > 0) return;
  char tmpl[] = "/tmp/kdi-bench-XXXXXX";
  g_dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  g_channel = "bench" + std::to_string(::getpid());
  std::vector<std::string> args = {g_self, "--echo-child", g_dir, g_channel};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&g_child, g_self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) g_child = -1;
}

void stop_echo() {
  if (g_child <= 0) return;
  int status = 0;
  ::kill(g_child, SIGTERM);
  ::waitpid(g_child, &status, 0);
  g_child = -1;
  // The killed process leaves its socket behind.
  std::string dir = g_dir + "/" + g_channel;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ::unlink((dir + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
  ::rmdir(g_dir.c_str());
}

void BM_TwoProcesses(benchmark::State& state) {
  start_echo();
  if (g_child <= 0) {
    state.SkipWithError("the second process did not start");
    return;
  }
  media::cea709::set_runtime_dir(g_dir);
  const size_t size = size_t(state.range(0));
  testenv::run_in_executive(
      [&] {
        board_on(1, g_channel.c_str(), true);
        KdiHandle h = open_ready("KdiPort1");
        g_task = rtems_task_self();
        KdiWaitForEvent(h, KDI_EVENT_RECEIVE, nullptr, wake_task, 0, 0xFFFFFFFFu);
        auto f = test_frame(size);
        uint8_t buf[KDI_RING_SIZE];
        uint32_t w = 0;
        // Until the other process answers.
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
          KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 8);
          up = await_record(h, buf, 50) != 0;
        }
        while (await_record(h, buf, 20) != 0) {
        }
        if (!up) {
          state.SkipWithError("no answer from the second process");
        } else {
          uint64_t trips = 0;
          double cpu0 = process_cpu_s();
          for (auto _ : state) {
            KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 8);
            if (await_record(h, buf, 2000) == 0) {
              state.SkipWithError("a frame was lost");
              break;
            }
            ++trips;
          }
          double cpu = process_cpu_s() - cpu0;
          state.counters["frames/s"] = benchmark::Counter(double(2 * trips), benchmark::Counter::kIsRate);
          state.counters["cpu_us/frame"] = trips ? cpu * 1e6 / double(2 * trips) : 0;
        }
        board_off();
      },
      {.priority = 10, .mode = 0x200, .fast = false, .tick = true});
}
BENCHMARK(BM_TwoProcesses)->Arg(16)->Arg(228)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  g_self = argc > 0 ? argv[0] : "kdi_bench";
  if (argc == 4 && std::strcmp(argv[1], "--echo-child") == 0) {
    g_dir = argv[2];
    g_channel = argv[3];
    return echo_main();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_echo();
  return 0;
}
