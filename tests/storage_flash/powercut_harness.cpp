// The power-cut harness: runs the board process (powercut_board) again and
// again on the same flash files and cuts its power at random points, in the
// model (after a random number of bus writes to the chip, or at a random
// simulated time, so that cuts land in programs, erases, mounts and
// collections) and by SIGKILL at a random wall-clock moment.  Each board
// run starts by mounting and checking that every file holds its last
// committed content or that of a commit under way at the cut, never a mix,
// never lost, and no file appears that should not.
//
// Usage: storage_flash_powercut [--cuts N] [--kills N] [--seed N] [--long]
// The environment variable BRISA_POWERCUT=long selects the long run.  The
// exit status is 0 when every cut was survived.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage_flash/powercut_common.h"
#include "tests/support/board_process.h"

namespace {

using powercut::Expectations;
using powercut::kAbsent;

struct Chip {
  std::string name;
  std::string flash;
  std::string expect;
  Expectations exp;
  // What a run without a cut typically takes (a moving average), for
  // choosing cut points inside runs.
  double typical_writes = 0;
  double typical_ns = 0;
  uint32_t pending = 0;  // cuts not yet followed by a successful check
};

struct Run {
  double seconds = 0;
  int status = -1;
  bool killed = false;
  bool cut = false;
  bool verified = false;
  bool failed_verify = false;
  bool complete = false;
  std::vector<std::string> lines;
};

std::string g_board;
// How long a board run may take, in ms of its simulated time.
constexpr uint32_t kRunLimitMs = 600000;
uint32_t g_ops = 20;
FILE* g_trace = nullptr;  // --trace FILE: every run's report
bool g_keep = false;      // --keep: a copy of the flash before every run

void copy_file(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return;
  FILE* out = std::fopen(to.c_str(), "wb");
  char b[65536];
  size_t n;
  while (out != nullptr && (n = std::fread(b, 1, sizeof(b), in)) > 0) std::fwrite(b, 1, n, out);
  if (out != nullptr) std::fclose(out);
  std::fclose(in);
}

Run run_board(const Chip& c, uint32_t seed, const std::vector<std::string>& extra, int kill_after_ms) {
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  if (g_keep) {
    copy_file(c.flash, c.flash + "." + std::to_string(seed));
    copy_file(c.expect, c.expect + "." + std::to_string(seed));
  }
  std::vector<std::string> args = {"--flash", c.flash,  "--chip", c.name, "--expect", c.expect,
                                   "--seed",  std::to_string(seed), "--ops",
                                   std::to_string(kill_after_ms > 0 ? 100000000u : g_ops)};
  args.insert(args.end(), extra.begin(), extra.end());
  testenv::ProcessOptions o;
  o.io = testenv::ProcessOptions::Io::Pipes;
  o.own_address = false;
  testenv::BoardProcess p;
  if (!p.start(g_board, args, o)) return r;
  if (kill_after_ms > 0) {
    // Killed at a random moment of wall time, unless it ends first.
    const auto kill_at = t0 + std::chrono::milliseconds(kill_after_ms);
    while (std::chrono::steady_clock::now() < kill_at && !p.ended()) ::usleep(1000);
    p.kill_hard();
  }
  const int code = p.wait_exit(kRunLimitMs);
  const std::string buf = p.output();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (p.term_signal() != 0) {
    r.killed = p.term_signal() == SIGKILL;
  } else if (code >= 0) {
    r.status = code;
  } else {
    std::fprintf(stderr, "%s\n", p.seen().c_str());
  }
  if (g_trace != nullptr) {
    std::fprintf(g_trace, "== %s seed %u", c.name.c_str(), seed);
    for (const auto& a : extra) std::fprintf(g_trace, " %s", a.c_str());
    std::fprintf(g_trace, " kill %d\n%s", kill_after_ms, buf.c_str());
    std::fflush(g_trace);
  }
  // Only whole lines count: a kill may cut the last one.
  size_t start = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == '\n') {
      r.lines.push_back(buf.substr(start, i - start));
      start = i + 1;
    }
  }
  return r;
}

// Applies what a run reported to the expectations of its chip.
void update(Chip* c, Run* r) {
  std::map<uint32_t, uint64_t> state;
  std::map<uint32_t, uint64_t> begun;
  std::map<uint32_t, uint64_t> committed;
  std::map<uint32_t, std::set<uint64_t>> maybe;
  for (const std::string& l : r->lines) {
    unsigned id = 0;
    unsigned long long h = 0;
    unsigned long long w = 0;
    unsigned long long ns = 0;
    if (l.rfind("VERIFY OK", 0) == 0) {
      r->verified = true;
    } else if (l.rfind("VERIFY FAIL", 0) == 0) {
      r->failed_verify = true;
    } else if (std::sscanf(l.c_str(), "STATE %u %llx", &id, &h) == 2) {
      state[id] = h;
    } else if (std::sscanf(l.c_str(), "BEGIN %u %llx", &id, &h) == 2) {
      begun[id] = h;
      maybe[id].insert(h);
    } else if (std::sscanf(l.c_str(), "END %u", &id) == 1) {
      // A commit that returned supersedes everything before it.
      committed[id] = begun[id];
      maybe[id].clear();
    } else if (l == "CUT") {
      r->cut = true;
    } else if (std::sscanf(l.c_str(), "COMPLETE %llu %llu", &w, &ns) == 2) {
      r->complete = true;
      c->typical_writes = c->typical_writes == 0 ? double(w) : 0.8 * c->typical_writes + 0.2 * double(w);
      c->typical_ns = c->typical_ns == 0 ? double(ns) : 0.8 * c->typical_ns + 0.2 * double(ns);
    }
  }
  if (r->verified) {  // its STATE lines came before VERIFY OK
    c->exp.clear();
    for (uint32_t id = 1; id <= powercut::kFiles; ++id) {
      c->exp[id] = {state.count(id) ? state[id] : kAbsent};
    }
  }
  for (const auto& [id, h] : committed) c->exp[id] = {h};
  for (const auto& [id, set] : maybe) {
    if (c->exp.find(id) == c->exp.end()) c->exp[id] = {kAbsent};
    c->exp[id].insert(set.begin(), set.end());
  }
}

void show(const Run& r) {
  for (const std::string& l : r.lines) {
    if (l.rfind("VERIFY", 0) == 0 || l.rfind("MOUNT", 0) == 0) std::printf("    %s\n", l.c_str());
  }
}

struct Tally {
  double seconds = 0;
  double longest = 0;
  uint32_t runs = 0;
  uint32_t made_model = 0;
  uint32_t made_kill = 0;
  uint32_t survived = 0;
  uint32_t lost = 0;
  uint32_t no_cut = 0;
};

std::mutex g_print;

// One chip's sequence: a calibration run, then runs cut in the model or
// killed, each checked by the next, and a last check without a cut.
Tally run_chip(Chip* c, uint32_t cuts, uint32_t kills, uint32_t seed, const char* dir) {
  Tally t;
  std::mt19937 rng(seed);
  auto report_loss = [&](const char* what, uint32_t i, const Run& r) {
    std::lock_guard<std::mutex> lock(g_print);
    std::printf("powercut: %s on %s (run %u)\n", what, c->name.c_str(), i);
    show(r);
    std::printf("powercut: flash and expectations kept in %s\n", dir);
    ++t.lost;
  };
  powercut::save_expectations(c->expect, c->exp);
  Run first = run_board(*c, seed, {}, 0);
  update(c, &first);
  if (first.status != 0 || !first.complete) {
    report_loss("the calibration run failed", 0, first);
    return t;
  }
  uint32_t total = cuts + kills;
  for (uint32_t i = 0; i < total; ++i) {
    bool by_kill = kills > 0 && (i % (total / kills + 1)) == total / kills && t.made_kill < kills;
    if (!by_kill && t.made_model >= cuts) by_kill = true;
    std::vector<std::string> extra;
    int kill_ms = 0;
    if (by_kill) {
      kill_ms = 20 + int(rng() % 400);
    } else if (rng() % 2 == 0) {
      extra = {"--cut-writes", std::to_string(1 + uint64_t(rng()) % (uint64_t(c->typical_writes) + 1))};
    } else {
      extra = {"--cut-ns", std::to_string(1 + uint64_t(rng()) % (uint64_t(c->typical_ns) + 1))};
    }
    powercut::save_expectations(c->expect, c->exp);
    Run r = run_board(*c, seed + 100 + i, extra, kill_ms);
    update(c, &r);
    t.seconds += r.seconds;
    t.longest = std::max(t.longest, r.seconds);
    ++t.runs;
    if (r.failed_verify || r.status == 3) {
      report_loss("LOSS found after a cut", i, r);
      return t;
    }
    if (r.verified) {
      t.survived += c->pending;
      c->pending = 0;
    }
    bool this_cut = by_kill ? r.killed : r.cut;
    if (this_cut) {
      ++(by_kill ? t.made_kill : t.made_model);
      ++c->pending;
    } else if (!by_kill && r.complete) {
      ++t.no_cut;
    } else if (!by_kill && r.status != 0) {
      report_loss("a board run failed", i, r);
      return t;
    }
    if ((i + 1) % 50 == 0) {
      std::lock_guard<std::mutex> lock(g_print);
      std::printf("powercut: %s: %u runs, %u cuts, %u survived\n", c->name.c_str(), i + 1,
                  t.made_model + t.made_kill, t.survived);
      std::fflush(stdout);
    }
  }
  powercut::save_expectations(c->expect, c->exp);
  Run last = run_board(*c, seed + 7, {}, 0);
  update(c, &last);
  if (!last.verified || last.status != 0) {
    report_loss("LOSS found by the final check", total, last);
  } else {
    t.survived += c->pending;
    c->pending = 0;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // The short run of ctest; a sanitized build is several times slower.
#if defined(__SANITIZE_ADDRESS__)
  uint32_t cuts = 300;
  uint32_t kills = 50;
#else
  uint32_t cuts = 500;
  uint32_t kills = 80;
#endif
  uint32_t seed = 20240613;
  const char* env = std::getenv("BRISA_POWERCUT");
  bool longrun = env != nullptr && std::string(env) == "long";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--long") {
      longrun = true;
    } else if (a == "--cuts" && i + 1 < argc) {
      cuts = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    } else if (a == "--kills" && i + 1 < argc) {
      kills = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    } else if (a == "--board" && i + 1 < argc) {
      g_board = argv[++i];
    } else if (a == "--keep") {
      g_keep = true;
    } else if (a == "--trace" && i + 1 < argc) {
      g_trace = std::fopen(argv[++i], "w");
    } else if (a == "--seed" && i + 1 < argc) {
      seed = uint32_t(std::strtoul(argv[++i], nullptr, 0));
    } else {
      std::fprintf(stderr, "usage: %s [--cuts N] [--kills N] [--seed N] [--long] [--trace FILE]\n", argv[0]);
      return 2;
    }
  }
  if (longrun) {
    cuts = 5000;
    kills = 800;
  }
  if (g_board.empty()) g_board = POWERCUT_BOARD;
  // The flash files live in memory when the host offers it (tmpfs): a
  // killed process leaves them exactly as on disk, and writes are cheap.
  struct stat sb {};
  bool shm = stat("/dev/shm", &sb) == 0 && S_ISDIR(sb.st_mode) && access("/dev/shm", W_OK) == 0;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || tmp[0] == '\0') tmp = "/tmp";
  char dir_template[4096];
  std::snprintf(dir_template, sizeof(dir_template), "%s/brisa-powercut-XXXXXX", shm ? "/dev/shm" : tmp);
  char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  std::vector<Chip> chips(2);
  chips[0].name = "amd";
  chips[1].name = "j3";
  for (Chip& c : chips) {
    c.flash = std::string(dir) + "/flash-" + c.name + ".bin";
    c.expect = std::string(dir) + "/expect-" + c.name + ".txt";
  }
  auto t_start = std::chrono::steady_clock::now();
  // The chips run side by side, each its own sequence of board runs.
  std::vector<Tally> tallies(chips.size());
  std::vector<std::thread> workers;
  for (uint32_t k = 0; k < chips.size(); ++k) {
    uint32_t share_cuts = cuts / uint32_t(chips.size()) + (k < cuts % chips.size() ? 1 : 0);
    uint32_t share_kills = kills / uint32_t(chips.size()) + (k < kills % chips.size() ? 1 : 0);
    workers.emplace_back([&, k, share_cuts, share_kills] {
      tallies[k] = run_chip(&chips[k], share_cuts, share_kills, seed + 1000 * k, dir);
    });
  }
  for (auto& w : workers) w.join();
  for (uint32_t k = 0; k < chips.size(); ++k) {
    std::printf("powercut: %s: %u runs, %.2f s a run on average, %.2f s the longest\n", chips[k].name.c_str(),
                tallies[k].runs, tallies[k].runs ? tallies[k].seconds / tallies[k].runs : 0.0, tallies[k].longest);
  }
  Tally t;
  for (const Tally& x : tallies) {
    t.made_model += x.made_model;
    t.made_kill += x.made_kill;
    t.survived += x.survived;
    t.lost += x.lost;
    t.no_cut += x.no_cut;
  }
  uint32_t made = t.made_model + t.made_kill;
  uint32_t made_model = t.made_model;
  uint32_t made_kill = t.made_kill;
  uint32_t survived = t.survived;
  uint32_t lost = t.lost;
  uint32_t no_cut = t.no_cut;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
  std::printf("powercut: %u power cuts made (%u in the model, %u by SIGKILL), %u survived, %u lost; "
              "%u runs ended before their cut point; %.1f s\n",
              made, made_model, made_kill, survived, lost, no_cut, secs);
  if (lost == 0) {
    for (const Chip& c : chips) {
      unlink(c.flash.c_str());
      unlink(c.expect.c_str());
    }
    rmdir(dir);
  }
  return lost == 0 && survived == made ? 0 : 1;
}
