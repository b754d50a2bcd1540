// Frames through KDI: from one chip port's KdiWritePacket to another chip
// port's KdiReadPacket over an unpaced CEA-709 channel, and between two
// board processes, with the bare Unix datagram sockets of the host as the
// baseline in the same run.
//
//   BM_TwoPortsOneBoard/<bytes>  both ports on one simulated board (fast time)
//   BM_TwoProcesses/<bytes>/<cpus>  a frame to a port of a second board process
//                                on a shared channel, which sends it back
//                                (one in flight; each round trip is two frames)
//   BM_TwoProcessesWindow/<n>/<cpus>  a one-way stream of 16-byte frames to the
//                                second board with up to n in flight; it
//                                acknowledges every n/4 frames
//   BM_BarePingPong/<cpus>       the host's baseline of BM_TwoProcesses: one
//                                datagram echoed between two processes
//   BM_BareStream/<cpus>         the host's baseline of the stream: datagrams
//                                one way, the sender blocking on a full socket
//   BM_RouterAcrossProcesses/<n>/<cpus>  a router board process (the board
//                                binary in switch mode) between two channels:
//                                frames from this process into its port 1,
//                                out of its port 2 back to this process, n in
//                                flight; the router's CPU per frame and the
//                                frames one core of it carries a second
//   BM_TapToTap/<n>              the baseline of the router: the same frames
//                                from one socket of a channel to another, n
//                                in flight, no board between
//   BM_BareTapToTap/<n>          the host's baseline of that: the same
//                                datagrams between two bare Unix sockets
//
// The streams with n in flight read in a thread of their own, so that the
// sender is not bounded by what the host queues for a reader that does not
// run.
//
// Counters: frames/s (one way for the streams, both ways for the round
// trips), lost (frames sent and never received), CPU time per frame of this
// process and of the other one (cpu_us/frame, peer_cpu_us/frame), host
// context switches per frame of both (switches/frame), and the writes of
// this process's board that found its transmit queue full (write_waits).
//
// The two processes of every pair are kept to CPUs, the boards and the bare
// sockets alike, so that where the host's scheduler puts them does not
// decide the comparison.  The last argument of a pair's case says how:
// /1 both share one CPU (a round trip then costs what both processes
// spend on it), /2 each has a CPU of its own (the last two the process may
// use; a round trip then also waits for the other CPU to wake).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "tests/support/board_process.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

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

// CPU time (s) and context switches of every thread of a process.
struct Usage {
  double cpu_s = 0;
  double switches = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return u;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string t = dir + "/" + e->d_name;
    std::ifstream sched(t + "/schedstat");
    double on_cpu_ns = 0;
    if (sched >> on_cpu_ns) u.cpu_s += on_cpu_ns * 1e-9;
    std::ifstream status(t + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
  }
  ::closedir(d);
  return u;
}

// What the two processes spend from start() to finish(), per frame.
struct Costs {
  pid_t peer = -1;
  Usage self0, peer0;
  void start(pid_t other) {
    peer = other;
    self0 = usage_of(::getpid());
    peer0 = usage_of(peer);
  }
  void finish(benchmark::State& state, uint64_t frames) {
    Usage s = usage_of(::getpid());
    Usage p = usage_of(peer);
    double n = frames != 0 ? double(frames) : 1;
    state.counters["cpu_us/frame"] = (s.cpu_s - self0.cpu_s) * 1e6 / n;
    state.counters["peer_cpu_us/frame"] = (p.cpu_s - peer0.cpu_s) * 1e6 / n;
    state.counters["switches/frame"] = (s.switches - self0.switches + p.switches - peer0.switches) / n;
  }
};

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

// ---- the second process ---------------------------------------------------------------
//
// Data bytes of the frames between the processes (after the four header
// bytes of test_frame): [4] kind, [5..8] a number, [9] how often to
// acknowledge.
constexpr uint8_t kData = 'D';   // one of the stream, [5..8] its sequence number
constexpr uint8_t kAck = 'A';    // [5..8] frames received so far
constexpr uint8_t kEnd = 'E';    // end of a stream: answered by kCount
constexpr uint8_t kCount = 'C';  // [5..8] frames received, [9..12] gaps seen
constexpr uint8_t kQuit = 'Q';

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::vector<uint8_t> control_frame(uint8_t kind, uint32_t a, uint32_t b = 0) {
  std::vector<uint8_t> f = test_frame(16);
  f[4] = kind;
  put32(&f[5], a);
  put32(&f[9], b);
  return f;
}

std::string g_self;
std::string g_dir;
std::string g_channel;
pid_t g_board_child = -1;
pid_t g_bare_child = -1;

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

// The events that wake the benchmark's task: those the stack registers (a
// frame received, the service pin, a chip error), so that the port
// interrupts as on a router: for a frame received, not for one sent.
constexpr uint32_t kWakeEvents = KDI_EVENT_RECEIVE | KDI_EVENT_SERVICE_PIN | KDI_EVENT_CHIP_ERROR;
// While a write waits for room in the transmit queue: a frame sent, too.
constexpr uint32_t kRoomEvents = kWakeEvents | KDI_EVENT_STATUS0_BIT5;

// Writes that found the transmit queue full.
uint64_t g_write_waits = 0;

// Hands a frame to the port, waiting while its transmit queue is full.
void write_frame(KdiHandle h, const uint8_t* f, uint32_t len) {
  uint32_t w = 0;
  if (KdiWritePacket(h, f, len, &w, 0, 8) == KDI_OK) return;
  ++g_write_waits;
  KdiWaitForEvent(h, kRoomEvents, nullptr, wake_task, 0, 0xFFFFFFFFu);
  do {
    rtems_event_set got = 0;
    rtems_event_receive(1, RTEMS_EVENT_ANY, 1, &got);
  } while (KdiWritePacket(h, f, len, &w, 0, 8) != KDI_OK);
  KdiWaitForEvent(h, kWakeEvents, nullptr, wake_task, 0, 0xFFFFFFFFu);
}
void write_frame(KdiHandle h, const std::vector<uint8_t>& f) { write_frame(h, f.data(), uint32_t(f.size())); }

// The second board: sends back every frame of a round trip; counts the
// frames of a stream and acknowledges them.
int board_child_main() {
  media::cea709::set_runtime_dir(g_dir);
  testenv::run_in_executive(
      [] {
        board_on(1, g_channel.c_str(), true);
        KdiHandle h = open_ready("KdiPort1");
        g_task = rtems_task_self();
        KdiWaitForEvent(h, kWakeEvents, nullptr, wake_task, 0, 0xFFFFFFFFu);
        uint8_t buf[KDI_RING_SIZE];
        uint32_t received = 0;
        uint32_t expected = 0;
        uint32_t gaps = 0;
        for (;;) {
          uint32_t len = await_record(h, buf, 10000);
          if (len == 0) break;  // the other process is gone
          uint32_t flen = len - KDI_TRAILER_SIZE;
          uint8_t kind = flen > 13 ? buf[4] : 0;
          if (kind == kQuit) break;
          if (kind == kData) {
            uint32_t seq = get32(&buf[5]);
            if (seq != expected) ++gaps;
            expected = seq + 1;
            ++received;
            uint32_t every = buf[9] != 0 ? buf[9] : 1;
            if (received % every == 0) write_frame(h, control_frame(kAck, received));
          } else if (kind == kEnd) {
            write_frame(h, control_frame(kCount, received, gaps));
            received = expected = gaps = 0;
          } else {
            write_frame(h, buf, flen);  // a round trip
          }
        }
        board_off();
      },
      {.priority = 10, .mode = 0x200, .fast = false, .tick = true});
  return 0;
}

// The CPUs of a pair: this process keeps to the first; the other process
// takes the second, or shares the first.
int g_cpu_first = -1;
int g_cpu_second = -1;

void place(pid_t other, int cpus) {
  if (other <= 0 || g_cpu_first < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus == 2 && g_cpu_second >= 0 ? g_cpu_second : g_cpu_first, &one);
  sched_setaffinity(other, sizeof one, &one);
}

pid_t spawn_self(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {g_self};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void make_dir() {
  if (!g_dir.empty()) return;
  g_dir = testenv::temp_dir("kdi-bench");
  g_channel = "bench" + std::to_string(::getpid());
}

void start_board_child() {
  if (g_board_child > 0) return;
  make_dir();
  g_board_child = spawn_self({"--board-child", g_dir, g_channel});
}

void stop_child(pid_t* pid) {
  if (*pid <= 0) return;
  int status = 0;
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, &status, 0);
  *pid = -1;
}

void clean_dir() {
  if (g_dir.empty()) return;
  // A killed process leaves its socket behind.
  std::vector<std::string> dirs = {g_dir + "/" + g_channel, g_dir};
  for (const std::string& dir : dirs) {
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ::unlink((dir + "/" + e->d_name).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(dir.c_str());
  }
}

// Runs body on a board whose port shares the channel with the second
// board, once that one answers.
template <typename Body>
void with_second_board(benchmark::State& state, int cpus, Body body) {
  start_board_child();
  if (g_board_child <= 0) {
    state.SkipWithError("the second process did not start");
    return;
  }
  place(g_board_child, cpus);
  media::cea709::set_runtime_dir(g_dir);
  testenv::run_in_executive(
      [&] {
        board_on(1, g_channel.c_str(), true);
        KdiHandle h = open_ready("KdiPort1");
        g_task = rtems_task_self();
        KdiWaitForEvent(h, kWakeEvents, nullptr, wake_task, 0, 0xFFFFFFFFu);
        auto probe = test_frame(16);
        uint8_t buf[KDI_RING_SIZE];
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
          write_frame(h, probe);
          up = await_record(h, buf, 50) != 0;
        }
        while (await_record(h, buf, 20) != 0) {
        }
        if (!up) {
          state.SkipWithError("no answer from the second process");
        } else {
          body(h, buf);
        }
        board_off();
      },
      {.priority = 10, .mode = 0x200, .fast = false, .tick = true});
}

void BM_TwoProcesses(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  with_second_board(state, int(state.range(1)), [&](KdiHandle h, uint8_t* buf) {
    auto f = test_frame(size);
    uint64_t trips = 0;
    uint64_t lost = 0;
    const uint64_t waits0 = g_write_waits;
    Costs costs;
    costs.start(g_board_child);
    for (auto _ : state) {
      write_frame(h, f);
      if (await_record(h, buf, 2000) == 0) {
        ++lost;
        state.SkipWithError("a frame was lost");
        break;
      }
      ++trips;
    }
    costs.finish(state, 2 * trips);
    state.counters["frames/s"] = benchmark::Counter(double(2 * trips), benchmark::Counter::kIsRate);
    state.counters["lost"] = double(lost);
    state.counters["write_waits"] = double(g_write_waits - waits0);
  });
}
BENCHMARK(BM_TwoProcesses)->ArgsProduct({{16, 228}, {1, 2}})->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

void BM_TwoProcessesWindow(benchmark::State& state) {
  const uint32_t window = uint32_t(state.range(0));
  const uint32_t every = window / 4 != 0 ? window / 4 : 1;
  with_second_board(state, int(state.range(1)), [&](KdiHandle h, uint8_t* buf) {
    uint32_t sent = 0;
    uint32_t acked = 0;
    auto take = [&](uint32_t ms) {
      uint32_t len = await_record(h, buf, ms);
      if (len > 13 && buf[4] == kAck) acked = std::max(acked, get32(&buf[5]));
      return len != 0;
    };
    const uint64_t waits0 = g_write_waits;
    Costs costs;
    costs.start(g_board_child);
    std::vector<uint8_t> f = control_frame(kData, 0, every << 24);
    bool stuck = false;
    for (auto _ : state) {
      while (sent - acked >= window && !stuck) stuck = !take(2000);
      if (stuck) break;
      put32(&f[5], sent);
      write_frame(h, f);
      ++sent;
    }
    // The end of the stream: how many arrived.
    write_frame(h, control_frame(kEnd, sent));
    uint32_t received = 0;
    uint32_t gaps = 0;
    for (;;) {
      uint32_t len = await_record(h, buf, 5000);
      if (len == 0) break;
      if (len > 13 && buf[4] == kCount) {
        received = get32(&buf[5]);
        gaps = get32(&buf[9]);
        break;
      }
    }
    costs.finish(state, sent);
    if (stuck) state.SkipWithError("acknowledgements stopped coming");
    state.counters["frames/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    state.counters["lost"] = double(sent - received);
    state.counters["gaps"] = double(gaps);
    state.counters["host_dropped"] = double(media::cea709::frames_lost_between_processes());
    state.counters["write_waits"] = double(g_write_waits - waits0);
  });
}
BENCHMARK(BM_TwoProcessesWindow)->ArgsProduct({{8, 32, 128}, {1, 2}})->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

// ---- the host's baseline: bare Unix datagram sockets ---------------------------------

std::string bare_path(const char* who) { return g_dir + "/bare-" + who + ".sock"; }

int bare_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

bool bare_connect(int fd, const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  for (int i = 0; i < 2000; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    ::usleep(1000);
  }
  return false;
}

// The other end of the bare sockets: echoes a round trip's datagram,
// counts a stream's and answers its end with the count.
int bare_child_main() {
  int fd = bare_socket(bare_path("child"));
  if (fd < 0 || !bare_connect(fd, bare_path("parent"))) return 1;
  uint8_t buf[512];
  uint32_t received = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 13) continue;
    uint8_t kind = buf[8 + 4];  // after the channel header, as the boards send them
    if (kind == kQuit) return 0;
    if (kind == kData) {
      ++received;
    } else if (kind == kEnd) {
      put32(&buf[8 + 5], received);
      received = 0;
      ::send(fd, buf, size_t(n), 0);
    } else {
      ::send(fd, buf, size_t(n), 0);
    }
  }
}

int g_bare_fd = -1;

bool start_bare_child() {
  if (g_bare_child > 0) return true;
  make_dir();
  g_bare_fd = bare_socket(bare_path("parent"));
  g_bare_child = spawn_self({"--bare-child", g_dir});
  return g_bare_fd >= 0 && g_bare_child > 0 && bare_connect(g_bare_fd, bare_path("child"));
}

// A datagram of the size the boards exchange: channel header and frame.
std::vector<uint8_t> bare_datagram(uint8_t kind) {
  std::vector<uint8_t> d(8, 0);
  auto f = control_frame(kind, 0);
  d.insert(d.end(), f.begin(), f.end());
  d.push_back(0);
  d.push_back(0);  // the CRC
  return d;
}

void BM_BarePingPong(benchmark::State& state) {
  if (!start_bare_child()) {
    state.SkipWithError("the second process did not start");
    return;
  }
  place(g_bare_child, int(state.range(0)));
  auto d = bare_datagram('P');
  uint8_t buf[512];
  uint64_t trips = 0;
  Costs costs;
  costs.start(g_bare_child);
  for (auto _ : state) {
    ::send(g_bare_fd, d.data(), d.size(), 0);
    ::recv(g_bare_fd, buf, sizeof buf, 0);
    ++trips;
  }
  costs.finish(state, 2 * trips);
  state.counters["frames/s"] = benchmark::Counter(double(2 * trips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePingPong)->Arg(1)->Arg(2)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

void BM_BareStream(benchmark::State& state) {
  if (!start_bare_child()) {
    state.SkipWithError("the second process did not start");
    return;
  }
  place(g_bare_child, int(state.range(0)));
  auto d = bare_datagram(kData);
  uint64_t sent = 0;
  Costs costs;
  costs.start(g_bare_child);
  for (auto _ : state) {
    ::send(g_bare_fd, d.data(), d.size(), 0);  // blocks while the other's socket is full
    ++sent;
  }
  auto end = bare_datagram(kEnd);
  ::send(g_bare_fd, end.data(), end.size(), 0);
  uint8_t buf[512];
  ssize_t n = ::recv(g_bare_fd, buf, sizeof buf, 0);
  uint32_t received = n > 13 ? get32(&buf[8 + 5]) : 0;
  costs.finish(state, sent);
  state.counters["frames/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.counters["lost"] = double(sent - received);
}
BENCHMARK(BM_BareStream)->Arg(1)->Arg(2)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

// ---- one router between two processes ------------------------------------------------

// A broadcast that carries a number, with its CRC.
std::vector<uint8_t> numbered_broadcast(uint32_t n) {
  std::vector<uint8_t> f = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34};
  for (int i = 3; i >= 0; --i) f.push_back(uint8_t(n >> (8 * i)));
  return media::cea709::with_crc(f.data(), f.size());
}

struct Router {
  testenv::BoardProcess p;
  media::cea709::Wire in, out;  // this process's ends: to port 1, from port 2
  bool ok = false;
};

Router* router() {
  static Router* r = [] {
    auto* x = new Router;
    make_dir();
    media::cea709::set_runtime_dir(g_dir);
    const std::string ch1 = g_channel + "-r1", ch2 = g_channel + "-r2";
    testenv::ProcessOptions o;
    o.env = {{"BRISA_CEA709_DIR", g_dir}};
    std::string error;
    x->ok = x->p.start_board({"--state", testenv::fresh_state_dir("kdi-bench-router"), "--set", "dip_switches=3",
                              "--set", "channel_bit_rate=0", "--set", "port1_channel=" + ch1, "--set",
                              "port2_channel=" + ch2},
                             o) &&
            x->p.expect("System has passed self-test and is active ...", 120000) &&
            media::cea709::wire_open(&x->out, ch1, &error) && media::cea709::wire_open(&x->in, ch2, &error);
    if (!x->ok) std::fprintf(stderr, "kdi_bench: the router did not start: %s %s\n", error.c_str(), x->p.seen().c_str());
    // The router forwards once it has noticed this process's sockets.
    std::vector<uint8_t> f, got;
    bool through = false;
    for (int i = 0; x->ok && i < 100 && !through; ++i) {
      f = numbered_broadcast(0xFFFFFFFFu);
      media::cea709::wire_send(&x->out, f.data(), f.size());
      through = media::cea709::wire_recv(&x->in, &got, 100);
    }
    while (media::cea709::wire_recv(&x->in, &got, 100)) {
    }
    x->ok = x->ok && through;
    return x;
  }();
  return r;
}

// n frames in flight from a sender to a reader thread: the sender sends a
// new one while fewer than n are on their way, and waits for the reader
// otherwise (up to 200 ms, then it counts one as lost and goes on).  The
// reader takes each frame as it comes, so the window is not bounded by
// what the host queues ahead of a reader that does not run
// (/proc/sys/net/unix/max_dgram_qlen datagrams).  At the end what is still
// on its way is waited for (until 200 ms pass without a frame); lost is
// what never came.
struct Flow {
  std::mutex m;
  std::condition_variable cv;
  int64_t received = 0;
  int64_t given_up = 0;  // frames the sender stopped waiting for
  bool sender_waits = false;
  bool stop = false;
};

template <typename Send, typename Recv, typename Finish>
void window_stream(benchmark::State& state, int64_t window, Send send, Recv recv, Finish finish) {
  Flow flow;
  std::thread reader([&] {
    for (;;) {
      const bool got = recv(50);
      std::lock_guard<std::mutex> lk(flow.m);
      if (got) {
        ++flow.received;
        if (flow.sender_waits) flow.cv.notify_one();
      } else if (flow.stop) {
        return;
      }
    }
  });
  uint32_t next = 0;
  int64_t sent = 0;
  for (auto _ : state) {
    {
      std::unique_lock<std::mutex> lk(flow.m);
      if (sent - flow.received - flow.given_up >= window) {
        flow.sender_waits = true;
        if (!flow.cv.wait_for(lk, std::chrono::milliseconds(200),
                              [&] { return sent - flow.received - flow.given_up < window; })) {
          ++flow.given_up;
        }
        flow.sender_waits = false;
      }
    }
    send(next++);
    ++sent;
  }
  // What is on its way, until 200 ms without a frame.
  for (int64_t seen = -1;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lk(flow.m);
    if (flow.received == sent || flow.received == seen) {
      flow.stop = true;
      break;
    }
    seen = flow.received;
  }
  reader.join();
  state.counters["frames/s"] = benchmark::Counter(double(flow.received), benchmark::Counter::kIsRate);
  state.counters["lost"] = double(sent - flow.received);
  finish(flow.received);
}

// The same between two sockets of a channel.
template <typename Finish>
void window_stream(benchmark::State& state, media::cea709::Wire* out, media::cea709::Wire* in, int64_t window,
                   Finish finish) {
  std::vector<uint8_t> got;
  window_stream(
      state, window,
      [&](uint32_t n) {
        std::vector<uint8_t> f = numbered_broadcast(n);
        media::cea709::wire_send(out, f.data(), f.size());
      },
      [&](int ms) { return media::cea709::wire_recv(in, &got, ms); }, finish);
}

void BM_RouterAcrossProcesses(benchmark::State& state) {
  Router* r = router();
  if (!r->ok) {
    state.SkipWithError("the router did not start or forward");
    return;
  }
  // The router keeps to a CPU: this process's, or one of its own.
  place(r->p.pid(), int(state.range(1)));
  std::string task_dir = "/proc/" + std::to_string(r->p.pid()) + "/task";
  if (DIR* d = ::opendir(task_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') place(pid_t(std::atoi(e->d_name)), int(state.range(1)));
    }
    ::closedir(d);
  }
  Costs costs;
  costs.start(r->p.pid());
  window_stream(state, &r->out, &r->in, state.range(0), [&](int64_t received) {
    costs.finish(state, uint64_t(received));
    const double router_us = state.counters["peer_cpu_us/frame"];
    state.counters["frames_per_router_core_s"] = router_us > 0 ? 1e6 / router_us : 0;
  });
}
BENCHMARK(BM_RouterAcrossProcesses)
    ->ArgsProduct({{8, 64}, {1, 2}})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);

void BM_TapToTap(benchmark::State& state) {
  make_dir();
  media::cea709::set_runtime_dir(g_dir);
  media::cea709::Wire a, b;
  std::string error;
  const std::string ch = g_channel + "-taps";
  if (!media::cea709::wire_open(&a, ch, &error) || !media::cea709::wire_open(&b, ch, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double cpu0 = process_cpu_s();
  window_stream(state, &a, &b, state.range(0), [&](int64_t received) {
    state.counters["cpu_us/frame"] = (process_cpu_s() - cpu0) * 1e6 / double(std::max<int64_t>(received, 1));
  });
  media::cea709::wire_close(&a);
  media::cea709::wire_close(&b);
}
BENCHMARK(BM_TapToTap)->Arg(8)->Arg(64)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);

// The host's baseline of the tap-to-tap window: the same datagrams (a
// channel's, one frame each) between two bare Unix datagram sockets of
// this process, the sender blocking while the reader's socket is full.
void BM_BareTapToTap(benchmark::State& state) {
  make_dir();
  const std::string path = bare_path("taps");
  int rx = bare_socket(path);
  int tx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (rx < 0 || tx < 0 || !bare_connect(tx, path)) {
    state.SkipWithError("no bare sockets");
    return;
  }
  timeval tv{0, 50000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const double cpu0 = process_cpu_s();
  window_stream(
      state, state.range(0),
      [&](uint32_t n) {
        std::vector<uint8_t> f = numbered_broadcast(n);
        std::vector<uint8_t> d = {'C', '7', '0', '9', 1, 0, 0, uint8_t(f.size())};
        d.insert(d.end(), f.begin(), f.end());
        ::send(tx, d.data(), d.size(), 0);
      },
      [&](int) {
        uint8_t buf[512];
        return ::recv(rx, buf, sizeof buf, 0) > 0;
      },
      [&](int64_t received) {
        state.counters["cpu_us/frame"] = (process_cpu_s() - cpu0) * 1e6 / double(std::max<int64_t>(received, 1));
      });
  ::close(tx);
  ::close(rx);
  ::unlink(path.c_str());
}
BENCHMARK(BM_BareTapToTap)->Arg(8)->Arg(64)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);

}  // namespace

// Keeps this process on the last CPU it may use; the one before it is for
// the other process of a pair.
void pin() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    if (g_cpu_first < 0) {
      g_cpu_first = c;
    } else {
      g_cpu_second = c;
      break;
    }
  }
  if (g_cpu_first < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(g_cpu_first, &one);
  sched_setaffinity(0, sizeof one, &one);
}

int main(int argc, char** argv) {
  g_self = argc > 0 ? argv[0] : "kdi_bench";
  if (argc == 4 && std::strcmp(argv[1], "--board-child") == 0) {
    g_dir = argv[2];
    g_channel = argv[3];
    return board_child_main();
  }
  if (argc == 3 && std::strcmp(argv[1], "--bare-child") == 0) {
    g_dir = argv[2];
    return bare_child_main();
  }
  // The other processes start from this one's CPU; each case places them.
  pin();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_child(&g_board_child);
  stop_child(&g_bare_child);
  if (g_bare_fd >= 0) ::close(g_bare_fd);
  clean_dir();
  return 0;
}
