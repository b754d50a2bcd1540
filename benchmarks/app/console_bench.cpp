// The console's menus (build/<variant>/brisa-board, a Brisa on platform 7,
// its console on a pty of its own) and the heap walk of its memory map.
//
//   BM_KeyToNextMenu/<fast>  key 1 typed at the main menu to the complete
//                            main menu after the device information, as a
//                            terminal program sees it; fast 0: simulated
//                            time paced by the wall clock, 1: fast.
//                            Counters: p50_ms and p99_ms of the keys;
//                            bytes_per_key the board sent; line_ms, the
//                            baseline: what the modelled serial line takes
//                            for the key's 2 characters and those bytes,
//                            back to back at 38,400 baud, 8N1 (10 bits a
//                            character), which no console can beat;
//                            over_line the p50's share of it.
//   BM_BaselinePtyEcho       one byte written to a bare pseudo-terminal and
//                            echoed back by a thread at its other end: the
//                            host's own cost of the terminal.
//   BM_HeapWalk/<blocks>     the board heap's walk of that many blocks: the
//                            stretch the memory map ("[4]" of the debug
//                            menu) holds task dispatching off for.
//   BM_BaselineCopy/<blocks> memcpy of the records that walk fills.
//
// Every board gets its own state directory, address and channels.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/libc/heap.h"
#include "tests/support/board_process.h"

namespace {

constexpr const char* kMenuEnd = "[0]  Reset device\r\nPlease choose: ";
constexpr int kBoot = 60000;

// A terminal program on the board's console pty: reads what comes in
// chunks.
struct Terminal {
  int fd = -1;
  std::string seen;
  ~Terminal() {
    if (fd >= 0) close(fd);
  }
  bool open_path(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return true;
  }
  // Reads until text shows after from; false after timeout_ms.
  bool until(const std::string& text, size_t from, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) seen.append(buf, size_t(n));
    }
    return true;
  }
};

std::string console_path(testenv::BoardProcess& b) {
  const std::string key = "board: console on ";
  if (!b.expect(key, kBoot) || !b.expect("\n", kBoot)) return "";
  const std::string& o = b.output();
  const size_t at = o.find(key) + key.size();
  return o.substr(at, o.find_first_of("\r\n", at) - at);
}

void BM_KeyToNextMenu(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::string id = std::to_string(getpid()) + (fast ? "f" : "p");
  testenv::BoardProcess b;
  std::vector<std::string> a = {"--state", testenv::fresh_state_dir("console-bench-" + id), "--console", "pty",
                                "--set", "port1_channel=cbench-1-" + id, "--set", "port2_channel=cbench-2-" + id};
  if (fast) a.push_back("--fast");
  Terminal t;
  if (!b.start_board(a) || !t.open_path(console_path(b)) || !t.until(kMenuEnd, 0, kBoot)) {
    state.SkipWithError("the board did not come up");
    return;
  }
  size_t bytes = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const size_t from = t.seen.size();
    const auto t0 = std::chrono::steady_clock::now();
    if (write(t.fd, "1\r", 2) != 2 || !t.until(kMenuEnd, from, 30000)) {
      state.SkipWithError("no menu after the key");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes += t.seen.size() - from;
    t.seen.erase(0, from);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  const double per_key = double(bytes) / double(ms.size());
  const double line_ms = (per_key + 2) * 10 * 1000 / 38400;
  state.counters["bytes_per_key"] = per_key;
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["line_ms"] = line_ms;
  state.counters["over_line"] = at(0.5) / line_ms;
  b.stop(SIGINT, 10000);
}
BENCHMARK(BM_KeyToNextMenu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_BaselinePtyEcho(benchmark::State& state) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("no pty");
    return;
  }
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::atomic<bool> run{true};
  std::thread echo([&] {
    char c;
    while (run.load()) {
      pollfd p{slave, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(slave, &c, 1) == 1) {
        if (write(slave, &c, 1) != 1) break;
      }
    }
  });
  for (auto _ : state) {
    char c = 'x';
    if (write(master, &c, 1) != 1 || read(master, &c, 1) != 1) {
      state.SkipWithError("pty failed");
      break;
    }
  }
  run = false;
  echo.join();
  close(master);
  close(slave);
}
BENCHMARK(BM_BaselinePtyEcho)->UseRealTime();

// A heap with more blocks than the walk takes.
void fill_heap() {
  static bool done = false;
  if (done) return;
  done = true;
  board_heap::enable();
  for (int i = 0; i < 2000; ++i) board_heap::allocate(16 + size_t(i % 7) * 24);
}

void BM_HeapWalk(benchmark::State& state) {
  fill_heap();
  std::vector<libc_heap_block> rec(size_t(state.range(0)));
  for (auto _ : state) {
    bool more = false;
    benchmark::DoNotOptimize(board_heap::walk(rec.data(), rec.size(), &more));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HeapWalk)->Arg(500);

void BM_BaselineCopy(benchmark::State& state) {
  std::vector<libc_heap_block> from(size_t(state.range(0))), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof from[0]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineCopy)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
