// The board process of the power-cut harness: the FFS on a file-backed
// flash model, running a writer until power goes.
//
// At start it mounts the partition and checks every file against the
// expectations the harness left in a file: each file must hold one of the
// contents allowed for it (its last committed content, or that of a commit
// that was under way when power went), and no other file may exist.  Then
// it runs a random mix of writes, growing and shrinking, syncs, removals,
// mapped write-backs and forced garbage collections, and reports on stdout,
// one line each, before and after every operation that commits content:
//
//   MOUNT <free>             the partition is mounted
//   STATE <id> <hash>        the content found, before VERIFY OK
//   VERIFY OK <files>        every file holds an allowed content
//   VERIFY FAIL <text>       a loss: the harness fails
//   BEGIN <id> <hash>        a commit of this content starts
//   END <id>                 it returned with power still on
//   FAILED <id>              it returned an error with power still on
//   CUT                      power went (a cut made in the model)
//   COMPLETE <writes> <ns>   the run ended without a cut
//
// Hash 0 stands for "no such file".  Power is cut in the model after a
// number of bus writes to the chip or at a simulated time (arguments), or
// the harness kills the process.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/norflash.h"
#include "tests/storage_flash/ffs_env.h"
#include "tests/storage_flash/powercut_common.h"

namespace nf = hw::norflash;
using powercut::kAbsent;

namespace {

struct Options {
  std::string flash;
  std::string chip = "amd";
  std::string expect;
  uint32_t seed = 1;
  uint64_t cut_writes = 0;
  uint64_t cut_ns = 0;
  uint32_t ops = 40;
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof(line) - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::min<size_t>(size_t(n), sizeof(line) - 2);
  line[len++] = '\n';
  // One write per line: a kill leaves whole lines in the pipe.
  ssize_t w = write(1, line, len);
  (void)w;
}

class Writer {
 public:
  Writer(nf::Chip* chip, uint32_t seed) : chip_(chip), rng_(seed) {}

  bool powered() const { return nf::powered(chip_); }

  // Reads every file back into the model of pending content.
  void load(const std::set<uint32_t>& ids) {
    files_.clear();
    for (uint32_t id : ids) {
      std::vector<uint8_t> v;
      if (read_file(id, &v)) files_[id] = v;
    }
  }

  // One random operation; false when power went.
  bool step() {
    uint32_t id = 1 + uint32_t(rng_() % powercut::kFiles);
    uint32_t dice = uint32_t(rng_() % 100);
    if (dice < 40) {
      do_write(id);
    } else if (dice < 62) {
      do_sync(id);
    } else if (dice < 70) {
      do_shrink(id);
    } else if (dice < 75) {
      do_grow(id);
    } else if (dice < 81) {
      do_remove(id);
    } else if (dice < 90) {
      do_msync(id);
    } else if (dice < 95) {
      ffs_clean(ffsenv::kPart);
    } else {
      // A burst of rewrites of one file: dead space for the collector.
      for (int i = 0; i < 6 && powered(); ++i) {
        do_write(id);
        do_sync(id);
      }
    }
    return powered();
  }

 private:
  static bool read_file(uint32_t id, std::vector<uint8_t>* out) {
    FfsFileInfo info{};
    info.form = 1;
    if (ffs_info(ffsenv::kPart, id, &info) != 0) return false;
    out->assign(info.size, 0);
    return info.size == 0 || ffs_read(ffsenv::kPart, id, 0, out->data(), info.size) == int32_t(info.size);
  }

  // A sync makes a missing file, empty.
  void do_sync(uint32_t id) {
    auto it = files_.find(id);
    uint64_t value = powercut::hash(it == files_.end() ? std::vector<uint8_t>{} : it->second);
    say("BEGIN %u %016llx", id, static_cast<unsigned long long>(value));
    bool ok = ffs_sync(ffsenv::kPart, id) >= 0;
    if (!powered()) return;
    if (ok) {
      files_[id];
      say("END %u", id);
    } else {
      say("FAILED %u", id);
      resync(id);
    }
  }

  // After an error the model follows what the file system holds.
  void resync(uint32_t id) {
    std::vector<uint8_t> v;
    if (read_file(id, &v)) {
      files_[id] = v;
    } else {
      files_.erase(id);
    }
  }

  void do_remove(uint32_t id) {
    say("BEGIN %u %016llx", id, static_cast<unsigned long long>(kAbsent));
    bool ok = ffs_remove(ffsenv::kPart, id) == 0;
    if (!powered()) return;
    files_.erase(id);
    say(ok ? "END %u" : "FAILED %u", id);
    if (!ok) resync(id);
  }

  std::vector<uint8_t> data(uint32_t len) {
    std::vector<uint8_t> v(len);
    switch (rng_() % 4) {
      case 0:
        for (auto& b : v) b = uint8_t(rng_());
        break;
      case 1: {
        uint8_t c = uint8_t(rng_());
        std::fill(v.begin(), v.end(), c);
        break;
      }
      case 2:
        for (uint32_t i = 0; i < len; ++i) v[i] = uint8_t((i / 37) & 3);
        break;
      default: {
        static const char* words[] = {"sector ", "node ", "flash ", "state ", "sync "};
        size_t p = 0;
        while (p < len) {
          for (const char* c = words[rng_() % 5]; *c && p < len; ++c) v[p++] = uint8_t(*c);
        }
        break;
      }
    }
    return v;
  }

  void do_write(uint32_t id) {
    std::vector<uint8_t>& f = files_[id];
    uint32_t size = uint32_t(f.size());
    uint32_t pos = uint32_t(rng_() % (size + 1));
    if (rng_() % 8 == 0) pos = size + uint32_t(rng_() % 3000);  // a gap, zero-filled
    uint32_t len = 1 + uint32_t(rng_() % 6000);
    if (pos + len > powercut::kMaxSize) {
      if (pos >= powercut::kMaxSize) pos = uint32_t(rng_() % powercut::kMaxSize);
      len = std::max<uint32_t>(1, powercut::kMaxSize - pos);
    }
    auto d = data(len);
    int32_t n = ffs_write(ffsenv::kPart, id, pos, d.data(), len);
    if (!powered()) return;
    if (n != int32_t(len)) {
      resync(id);
      return;
    }
    if (f.size() < pos + len) f.resize(pos + len, 0);
    std::memcpy(f.data() + pos, d.data(), len);
  }

  void do_shrink(uint32_t id) {
    auto it = files_.find(id);
    if (it == files_.end() || it->second.empty()) return;
    uint32_t size = uint32_t(rng_() % it->second.size());
    std::vector<uint8_t> want(it->second.begin(), it->second.begin() + size);
    say("BEGIN %u %016llx", id, static_cast<unsigned long long>(powercut::hash(want)));
    bool ok = ffs_resize(ffsenv::kPart, id, size) == 0;
    if (!powered()) return;
    if (ok) {
      files_[id] = want;
      say("END %u", id);
    } else {
      say("FAILED %u", id);
      resync(id);
    }
  }

  void do_grow(uint32_t id) {
    std::vector<uint8_t>& f = files_[id];
    uint32_t size = uint32_t(f.size()) + 1 + uint32_t(rng_() % 5000);
    if (size > powercut::kMaxSize) return;
    bool ok = ffs_resize(ffsenv::kPart, id, size) == 0;
    if (!powered()) return;
    if (ok) {
      f.resize(size, 0);
    } else {
      resync(id);
    }
  }

  void do_msync(uint32_t id) {
    auto it = files_.find(id);
    if (it == files_.end() || it->second.size() < 16) return;
    std::vector<uint8_t> f = it->second;
    uint32_t off = uint32_t(rng_() % (f.size() / 2));
    uint32_t len = uint32_t(f.size()) - off;
    auto* m = static_cast<uint8_t*>(ffs_mmap(ffsenv::kPart, nullptr, len, id, off));
    if (!powered()) return;
    if (m == nullptr) {
      resync(id);
      return;
    }
    int changes = 1 + int(rng_() % 8);
    for (int i = 0; i < changes; ++i) {
      uint32_t at = uint32_t(rng_() % len);
      uint32_t run = std::min<uint32_t>(len - at, 1 + uint32_t(rng_() % 300));
      for (uint32_t k = 0; k < run; ++k) m[at + k] = uint8_t(m[at + k] + 1 + k);
    }
    std::memcpy(f.data() + off, m, len);
    say("BEGIN %u %016llx", id, static_cast<unsigned long long>(powercut::hash(f)));
    bool ok = ffs_msync(ffsenv::kPart, id) == 0;
    if (!powered()) return;
    ffs_munmap(ffsenv::kPart, id);
    if (ok) {
      files_[id] = f;
      say("END %u", id);
    } else {
      say("FAILED %u", id);
      resync(id);
    }
  }

  nf::Chip* chip_;
  std::mt19937 rng_;
  std::map<uint32_t, std::vector<uint8_t>> files_;
};

// Checks every file; fills the content found.  The verdict counts only if
// power is still on afterwards (reads of a dead chip give garbage).
bool verify(const powercut::Expectations& exp, std::map<uint32_t, uint64_t>* found, std::vector<std::string>* fails) {
  uint32_t ids[256];
  int32_t n = ffs_readdir(ffsenv::kPart, 0, 256, ids);
  std::set<uint32_t> all;
  for (int32_t i = 0; i < n; ++i) all.insert(ids[i]);
  for (const auto& [id, allowed] : exp) all.insert(id);
  char line[512];
  for (uint32_t id : all) {
    std::vector<uint8_t> v;
    FfsFileInfo info{};
    info.form = 1;
    uint64_t got = kAbsent;
    if (ffs_info(ffsenv::kPart, id, &info) == 0) {
      v.assign(info.size, 0);
      if (info.size != 0 && ffs_read(ffsenv::kPart, id, 0, v.data(), info.size) != int32_t(info.size)) {
        std::snprintf(line, sizeof(line), "file %u unreadable (%u bytes)", id, info.size);
        fails->push_back(line);
        continue;
      }
      got = powercut::hash(v);
      (*found)[id] = got;
    }
    auto it = exp.find(id);
    bool allowed = it != exp.end() ? it->second.count(got) != 0 : got == kAbsent;
    if (!allowed) {
      std::string want;
      if (it != exp.end()) {
        for (uint64_t h : it->second) {
          char b[24];
          std::snprintf(b, sizeof(b), " %016llx", static_cast<unsigned long long>(h));
          want += b;
        }
      } else {
        want = " absent";
      }
      std::snprintf(line, sizeof(line), "file %u holds %016llx (%zu bytes), allowed:%s", id,
                    static_cast<unsigned long long>(got), v.size(), want.c_str());
      fails->push_back(line);
    }
  }
  return fails->empty();
}

class PowerWatch {
 public:
  explicit PowerWatch(nf::Chip* chip)
      : thread_([this, chip] {
          while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!nf::powered(chip)) {
              say("CUT");
              _exit(0);
            }
          }
        }) {}
  ~PowerWatch() {
    stop_.store(true);
    thread_.join();
  }
  PowerWatch(const PowerWatch&) = delete;
  PowerWatch& operator=(const PowerWatch&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The board's life from power-on: mount, check, write until power goes.
// The exit status: 0, 2 (set-up failed) or 3 (a loss was found).
int session(const Options& opt, const ffsenv::Layout& layout, nf::Chip* chip) {
  // When power goes the board stops, as a real one would: whatever the
  // image was doing is cut short.  The model has already written every
  // change through to the file.
  PowerWatch watch(chip);
  uint64_t t0 = cpu::now_ns();
  uint64_t w0 = nf::stats(chip).bus_writes;
  if (opt.cut_writes != 0) nf::cut_power_after_writes(chip, opt.cut_writes);
  if (opt.cut_ns != 0) nf::cut_power_at(chip, t0 + opt.cut_ns);
  fda_init();
  FfsSectorMap map = ffsenv::map_of(layout);
  int32_t free_bytes = ffs_init(ffsenv::kPart, &map, 0);
  if (!nf::powered(chip)) {
    say("CUT");
    return 0;
  }
  if (free_bytes < 0) {
    say("VERIFY FAIL mount failed");
    return 3;
  }
  say("MOUNT %d", free_bytes);
  powercut::Expectations exp;
  if (!powercut::load_expectations(opt.expect, &exp)) {
    std::fprintf(stderr, "cannot read %s\n", opt.expect.c_str());
    return 2;
  }
  std::map<uint32_t, uint64_t> found;
  std::vector<std::string> fails;
  bool ok = verify(exp, &found, &fails);
  if (!nf::powered(chip)) {
    say("CUT");
    return 0;
  }
  if (!ok) {
    for (const std::string& f : fails) say("VERIFY FAIL %s", f.c_str());
    return 3;
  }
  for (const auto& [id, h] : found) say("STATE %u %016llx", id, static_cast<unsigned long long>(h));
  say("VERIFY OK %zu", found.size());
  std::set<uint32_t> present;
  for (const auto& [id, h] : found) present.insert(id);
  Writer w(chip, opt.seed * 7919u + 1);
  w.load(present);
  for (uint32_t i = 0; i < opt.ops; ++i) {
    if (!w.step()) {
      say("CUT");
      return 0;
    }
  }
  say("COMPLETE %llu %llu", static_cast<unsigned long long>(nf::stats(chip).bus_writes - w0),
      static_cast<unsigned long long>(cpu::now_ns() - t0));
  ffs_exit(ffsenv::kPart);
  fda_shutdown();
  return 0;
}

int run_board(const Options& opt) {
  int status = 0;
  testenv::run_in_executive([&] {
    flashenv::attach_board();
    ffsenv::Layout layout = opt.chip == "j3" ? ffsenv::j3_layout(opt.flash) : ffsenv::amd_layout(opt.flash);
    layout.chip.seed = opt.seed;
    // Quick programs keep the runs short: the drivers poll each one.
    layout.chip.word_program_ns = 250;
    layout.chip.buffer_program_ns = 2000;
    nf::Chip* chip = nf::attach(layout.chip);
    if (chip == nullptr) {
      std::fprintf(stderr, "cannot attach the flash file %s\n", opt.flash.c_str());
      status = 2;
      return;
    }
    status = session(opt, layout, chip);
    nf::detach(chip);
  });
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--flash") {
      opt.flash = v;
    } else if (k == "--chip") {
      opt.chip = v;
    } else if (k == "--expect") {
      opt.expect = v;
    } else if (k == "--seed") {
      opt.seed = uint32_t(std::strtoul(v.c_str(), nullptr, 0));
    } else if (k == "--cut-writes") {
      opt.cut_writes = std::strtoull(v.c_str(), nullptr, 0);
    } else if (k == "--cut-ns") {
      opt.cut_ns = std::strtoull(v.c_str(), nullptr, 0);
    } else if (k == "--ops") {
      opt.ops = uint32_t(std::strtoul(v.c_str(), nullptr, 0));
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (opt.flash.empty() || opt.expect.empty()) {
    std::fprintf(stderr, "usage: %s --flash FILE --expect FILE [--chip amd|j3] [--seed N] [--ops N]"
                 " [--cut-writes N] [--cut-ns N]\n", argv[0]);
    return 2;
  }
  return run_board(opt);
}
