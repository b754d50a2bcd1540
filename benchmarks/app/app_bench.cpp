// The product's start (build/<variant>/brisa-board, a Brisa on platform 9)
// from power-on to "System has passed self-test and is active ...".
//
//   BM_PowerOnToActive/<fast>/<first>
//     fast 0: simulated time paced by the wall clock; 1: as fast as it goes
//     first 1: a new state directory (the flash is formatted on the way);
//              0: a later power-on of a board that has started before
//   counters: wall_ms and sim_ms to the active line; per step of the start
//     (the "steps" trace of the main thread) sim_<step> and wall_<step>,
//     the milliseconds since the step before (power-on for the first);
//     and the host's baseline in the same run, spawn_ms: process start to
//     the board's first line (what any board process costs before its
//     image runs).
//
// Every board gets its own state directory and channel directory.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kActive = "System has passed self-test and is active ...";

std::string fresh_dir(const char* what) {
  return testenv::temp_dir(std::string("app-bench-") + what);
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

// One start of a board process: its console and trace on one pipe, each
// line stamped with the wall time it arrived.
struct Start {
  pid_t pid = -1;
  int out = -1;
  Clock::time_point t0;
  std::string pending;
  std::vector<std::pair<double, std::string>> lines;  // wall ms since the spawn, line

  bool spawn(const std::string& state, const std::string& channels, bool fast) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {BRISA_BOARD_BINARY, "--state", state,        "--set",
                                     "platform=9",       "--set",   "trace=steps"};
    if (fast) args.push_back("--fast");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"BRISA_CEA709_DIR=" + channels};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "BRISA_CEA709_DIR=", 17) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    t0 = Clock::now();
    int r = posix_spawn(&pid, BRISA_BOARD_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out = fds[0];
    return r == 0;
  }

  // Reads until a line holds text; false after timeout_ms.
  bool until(const std::string& text, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (const auto& l : lines) {
        if (l.second.find(text) != std::string::npos) return true;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      double at = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      pending.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines.push_back({at, pending.substr(0, nl)});
        pending.erase(0, nl + 1);
      }
    }
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
  }
  ~Start() { stop(); }
};

void BM_PowerOnToActive(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const bool first = state.range(1) != 0;
  std::map<std::string, double> sum;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = fresh_dir("state");
    std::string channels = fresh_dir("channels");
    bool ok = true;
    if (!first) {
      Start before;
      ok = before.spawn(dir, channels, true) && before.until(kActive, 120000);
    }
    state.ResumeTiming();
    Start s;
    ok = ok && s.spawn(dir, channels, fast) && s.until(kActive, 120000);
    state.PauseTiming();
    s.stop();
    remove_tree(dir);
    remove_tree(channels);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the board did not reach the active line");
      return;
    }
    double active_wall = 0, last_sim = 0, last_wall = 0;
    for (const auto& [wall, line] : s.lines) {
      if (line.find("board: power on") != std::string::npos) sum["spawn_ms"] += wall;
      if (line.find(kActive) != std::string::npos) active_wall = wall;
      size_t at = line.find("[steps] ");
      if (at == std::string::npos) continue;
      std::istringstream in(line.substr(at + 8));
      double sim = 0;
      std::string step;
      in >> sim >> step;
      sum["sim_" + step] += sim - last_sim;
      sum["wall_" + step] += wall - last_wall;
      last_sim = sim;
      last_wall = wall;
    }
    sum["wall_ms"] += active_wall;
    sum["sim_ms"] += last_sim;
    ++n;
  }
  for (const auto& [k, v] : sum) state.counters[k] = v / n;
}
BENCHMARK(BM_PowerOnToActive)
    ->ArgNames({"fast", "first"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
