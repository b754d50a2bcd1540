// Board processes (build/<variant>/brisa-board) as the host sees them.
//
//   BM_IdleBoard/<device>/<fast>/<seconds>
//                                  a board of that product (10 Brisa,
//                                  11 Dravel Max on platform 11, 16 Brisa
//                                  Duo) up and idle with its web server on,
//                                  over the given wall-clock time, its CPU
//                                  time read from the scheduler in ns:
//                                  paced (0), cpu_percent of a core and its
//                                  host wake-ups a second; in fast time
//                                  (1), cpu_s_per_sim_hour, the CPU it
//                                  spends for an hour of its simulated time
//                                  (sim_per_wall: how much faster than the
//                                  wall clock it ran).  The host's baseline
//                                  in the same window is a process that
//                                  sleeps (host_percent, host_wakeups_s)
//   BM_FirstPowerOn                wall time from the start of a board with
//                                  a new state directory (every flash sector
//                                  erased and formatted), paced, until its
//                                  application runs
//   BM_IdleBoardMemory/<product>   the memory of an idle board of the
//                                  product (10, 11 on platform 11, 16); the
//                                  host's baselines are a sleeping process
//                                  with the board's libraries and the
//                                  board's flash
//   BM_WarmBoot/<fast>             wall time from the start of a board on a
//                                  state directory it has booted before until
//                                  its console says the system is active,
//                                  paced (0) or in fast time (1); the host's
//                                  baseline is the start of /bin/true
//
// Every board gets its own state directory and channel directory, so that
// nothing else on the machine talks to it.  BRISA_BENCH_BOARD names another
// board binary to run instead of the build's (a copy of an earlier build,
// to set the two side by side in the same minutes).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

std::string board_binary() {
  const char* other = std::getenv("BRISA_BENCH_BOARD");
  return other != nullptr && other[0] != '\0' ? other : BRISA_BOARD_BINARY;
}

// CPU time (s) and times scheduled in (wake-ups) of all of a process's
// threads, from the scheduler's own accounts (ns).
struct Sched {
  double cpu_s = 0;
  double wakeups = 0;
};
Sched sched_of(pid_t pid) {
  Sched total;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double ns = 0, waited = 0, slices = 0;
      if (in >> ns >> waited >> slices) {
        total.cpu_s += ns * 1e-9;
        total.wakeups += slices;
      }
    }
    ::closedir(d);
  }
  return total;
}

// The simulated time (s) a board's CPU publishes in its clock file
// (platform/executive/cpu_model.h): the second of its 64-bit words (ns + 1),
// or while the idle CPU follows the wall clock, the fourth plus the wall
// time since the third, up to the fifth; -1 before it ran.
double sim_seconds(const std::string& clock_file) {
  for (int tries = 0; tries < 100; ++tries) {
    uint64_t w[6] = {};
    std::ifstream in(clock_file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(w), sizeof w)) return -1;
    if (w[0] % 2 != 0) continue;
    if (w[1] == 0) return -1;
    if (w[2] == 0) return double(w[1] - 1) * 1e-9;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t mono = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
    uint64_t sim = w[3] + (mono > w[2] ? mono - w[2] : 0);
    if (sim > w[4]) sim = w[4];
    return double(sim) * 1e-9;
  }
  return -1;
}

std::string fresh_dir(const char* what) {
  return testenv::temp_dir(std::string("board-bench-") + what);
}

void remove_tree(const std::string& path) {
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = path + "/" + n;
      if (e->d_type == DT_DIR) {
        remove_tree(p);
      } else {
        ::unlink(p.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

// A board process with its standard error on a pipe.
struct Board {
  pid_t pid = -1;
  int err = -1;
  std::string state, channels, seen, clock_file;
  std::vector<std::string> sets;  // description keys ("device_id=16")

  // The state and channel directories are kept when the board starts again
  // (a warm boot); with console set, the console is the process's terminal
  // (input closed, output on the pipe).
  bool start(bool fast, bool console = false) {
    if (state.empty()) state = fresh_dir("state");
    if (channels.empty()) channels = fresh_dir("channels");
    seen.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (console) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> args = {board_binary(), "--state", state, "--console", console ? "terminal" : "none",
                                     "--set", "trace=boot"};
    for (const std::string& kv : sets) {
      args.push_back("--set");
      args.push_back(kv);
    }
    if (fast) args.push_back("--fast");
    if (clock_file.empty()) clock_file = testenv::temp_path("board-bench-clock-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
    {
      // The board maps the file, 6 words, if it is there.
      std::ofstream f(clock_file, std::ios::binary | std::ios::trunc);
      const uint64_t zero[6] = {};
      f.write(reinterpret_cast<const char*>(zero), sizeof zero);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"BRISA_CEA709_DIR=" + channels, "BRISA_CLOCK_FILE=" + clock_file};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "BRISA_CEA709_DIR=", 17) != 0 && std::strncmp(*e, "BRISA_CLOCK_FILE=", 17) != 0) {
        env.push_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int r = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    err = fds[0];
    return r == 0;
  }

  // Waits until the board's trace says text; false after timeout_ms.
  bool wait_for(const std::string& text, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(text) == std::string::npos) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{err, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(err, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, size_t(n));
    }
    return true;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    if (err >= 0) ::close(err);
    err = -1;
  }

  ~Board() {
    stop();
    if (!state.empty()) remove_tree(state);
    if (!channels.empty()) remove_tree(channels);
  }
};

constexpr const char* kUp = "[boot] MainThread";

void BM_IdleBoard(benchmark::State& state) {
  const int device = int(state.range(0));
  const bool fast = state.range(1) != 0;
  const int seconds = int(state.range(2));
  for (auto _ : state) {
    Board b;
    // An address of its own, so that no other board on the machine meets it.
    b.sets = {"device_id=" + std::to_string(device),
              "ip=127.88." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(device)};
    if (device == 11) b.sets.push_back("platform=11");
    if (!b.start(fast) || !b.wait_for(kUp, 20000)) {
      state.SkipWithError("the board did not come up");
      return;
    }
    // The host's baseline: a process that only sleeps, over the same time.
    pid_t sleeper = -1;
    std::string secs = std::to_string(seconds + 10);
    char sleep_bin[] = "/bin/sleep";
    char* sleep_argv[] = {sleep_bin, secs.data(), nullptr};
    posix_spawn(&sleeper, sleep_bin, nullptr, nullptr, sleep_argv, environ);
    // The board settles: its start's work and its first minutes' timers.
    std::this_thread::sleep_for(std::chrono::seconds(fast ? 1 : 5));
    const Sched b0 = sched_of(b.pid);
    const Sched s0 = sleeper > 0 ? sched_of(sleeper) : Sched{};
    const double sim0 = sim_seconds(b.clock_file);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Sched b1 = sched_of(b.pid);
    const Sched s1 = sleeper > 0 ? sched_of(sleeper) : Sched{};
    const double sim = sim_seconds(b.clock_file) - sim0;
    if (sleeper > 0) {
      ::kill(sleeper, SIGTERM);
      ::waitpid(sleeper, nullptr, 0);
    }
    const double board_cpu = b1.cpu_s - b0.cpu_s;
    if (fast) {
      state.counters["cpu_s_per_sim_hour"] = sim > 0 ? board_cpu / sim * 3600 : 0;
      state.counters["sim_per_wall"] = sim / wall;
    } else {
      state.counters["cpu_percent"] = 100.0 * board_cpu / wall;
    }
    state.counters["wakeups_s"] = (b1.wakeups - b0.wakeups) / wall;
    state.counters["host_percent"] = 100.0 * (s1.cpu_s - s0.cpu_s) / wall;
    state.counters["host_wakeups_s"] = (s1.wakeups - s0.wakeups) / wall;
  }
}
BENCHMARK(BM_IdleBoard)
    ->ArgNames({"device", "fast", "s"})
    ->Args({10, 0, 20})
    ->Args({11, 0, 20})
    ->Args({16, 0, 20})
    ->Args({10, 1, 10})
    ->Args({11, 1, 10})
    ->Args({16, 1, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_FirstPowerOn(benchmark::State& state) {
  double total_ms = 0;
  int n = 0;
  for (auto _ : state) {
    Board b;
    auto t0 = std::chrono::steady_clock::now();
    if (!b.start(false) || !b.wait_for(kUp, 30000)) {
      state.SkipWithError("the board did not come up");
      return;
    }
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  state.counters["ms"] = n != 0 ? total_ms / n : 0;
}
BENCHMARK(BM_FirstPowerOn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* kActive = "System has passed self-test and is active ...";

void BM_WarmBoot(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  Board b;
  if (!b.start(fast, true) || !b.wait_for(kActive, 60000)) {
    state.SkipWithError("the board did not come up the first time");
    return;
  }
  b.stop();
  double total_ms = 0, host_ms = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!b.start(fast, true) || !b.wait_for(kActive, 30000)) {
      state.SkipWithError(("the board did not become active; it said: " + b.seen).c_str());
      return;
    }
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    b.stop();
    // The host's baseline: starting and reaping a process that does nothing.
    auto h0 = std::chrono::steady_clock::now();
    pid_t t = -1;
    char true_bin[] = "/bin/true";
    char* true_argv[] = {true_bin, nullptr};
    if (posix_spawn(&t, true_bin, nullptr, nullptr, true_argv, environ) == 0) ::waitpid(t, nullptr, 0);
    host_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - h0).count();
    ++n;
  }
  state.counters["ms"] = n != 0 ? total_ms / n : 0;
  state.counters["host_spawn_ms"] = n != 0 ? host_ms / n : 0;
}
BENCHMARK(BM_WarmBoot)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line "Key:   N kB" of a /proc file, in kB (0 when absent).
long proc_kb(const std::string& path, const char* key) {
  std::ifstream in(path);
  const size_t n = std::strlen(key);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return 0;
}

// The shared libraries a process has mapped.
std::vector<std::string> libraries_of(pid_t pid) {
  std::vector<std::string> libs;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find('/');
    if (at == std::string::npos || line.find(".so", at) == std::string::npos) continue;
    std::string path = line.substr(at);
    if (path.find("/ld-linux") != std::string::npos) continue;
    if (std::find(libs.begin(), libs.end(), path) == libs.end()) libs.push_back(path);
  }
  return libs;
}

// The memory of a board of the product that is up and idle (paced, its web
// server on as the product starts it), 5 s after its console said it is
// active: resident in all, its own (anonymous) and mapped from files (its
// code and the shared libraries, shared with every other process that maps
// them), and its proportional share (pss).  The host's baselines: a
// process that only sleeps with the board's shared libraries loaded
// (libs_rss_kb), and the board's flash, which the board holds in memory
// (flash_kb).
void BM_IdleBoardMemory(benchmark::State& state) {
  const std::string product = std::to_string(state.range(0));
  for (auto _ : state) {
    Board b;
    b.sets = {"device_id=" + product, "ip=127.89." + std::to_string(::getpid() % 250 + 1) + "." + product};
    if (product == "11") b.sets.push_back("platform=11");
    if (!b.start(false, true) || !b.wait_for(kActive, 60000)) {
      state.SkipWithError("the board did not come up");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::string proc = "/proc/" + std::to_string(b.pid);
    state.counters["rss_kb"] = double(proc_kb(proc + "/status", "VmRSS:"));
    state.counters["own_kb"] = double(proc_kb(proc + "/status", "RssAnon:"));
    state.counters["file_kb"] = double(proc_kb(proc + "/status", "RssFile:"));
    state.counters["pss_kb"] = double(proc_kb(proc + "/smaps_rollup", "Pss:"));
    std::string preload = "LD_PRELOAD=";
    for (const std::string& lib : libraries_of(b.pid)) preload += (preload.size() > 11 ? ":" : "") + lib;
    std::vector<std::string> env = {preload};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep_bin[] = "/bin/sleep";
    char secs[] = "10";
    char* sleep_argv[] = {sleep_bin, secs, nullptr};
    pid_t sleeper = -1;
    if (posix_spawn(&sleeper, sleep_bin, nullptr, nullptr, sleep_argv, envp.data()) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      state.counters["libs_rss_kb"] = double(proc_kb("/proc/" + std::to_string(sleeper) + "/status", "VmRSS:"));
      ::kill(sleeper, SIGTERM);
      ::waitpid(sleeper, nullptr, 0);
    }
    std::ifstream flash(b.state + "/bootflash.bin", std::ios::binary | std::ios::ate);
    state.counters["flash_kb"] = flash ? double(flash.tellg()) / 1024 : 0;
  }
}
BENCHMARK(BM_IdleBoardMemory)->Arg(10)->Arg(11)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
