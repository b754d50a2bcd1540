/*
 * Simulates a 16-bit NOR flash chip with the AMD or the Intel command set behind a bus window. Bus
 * cycles end in read16() and write16(); unless the chip is idle and showing its array, these first
 * call advance() to bring timed operations up to the clock, then decode the cycle for the family.
 * Programs change cells when they end, erases slice by slice as they run, and changed cells also
 * go to the backing file if there is one. schedule_busy() keeps one event at the chip's next
 * change of its own accord. A power cut damages whatever is running and leaves the chip dead:
 * reads then give a constant and writes are ignored.
 */
#include "platform/hw/norflash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "platform/executive/board_note.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"

namespace hw::norflash {

// Everything below runs with the platform lock held (bus callbacks, timed
// events, and the public calls, which take it).
struct Chip {
  Config cfg;
  std::vector<uint8_t> mem;
  std::vector<uint32_t> sec_off;  // sector count + 1 offsets
  int fd = -1;
  // Set by a power cut and never cleared; only a new attach() on the same backing file brings the
  // contents back to life.
  bool dead = false;
  std::mt19937 rng;
  uint64_t cut_event = 0;
  uint64_t busy_event = 0;     // at the next change of an operation in progress
  uint64_t busy_at = 0;
  uint64_t look_event = 0;     // an operation ended and nobody has looked yet
  // Busy-status reads in a row, each close after the one before and with
  // nothing changed in between: a polling loop, not a single look.
  uint32_t status_reads = 0;
  uint64_t status_at = 0;      // the last one
  uint64_t status_until = 0;   // when what it showed changes next
  // An absolute count to compare with st.bus_writes, not the number of writes left.
  uint64_t cut_at_write = 0;  // 0: none
  std::set<uint32_t> bad_words;
  std::set<unsigned> bad_sectors;
  std::vector<bool> locked;     // Intel block lock bits
  Stats st;
  bool recording = false;
  // For each program or erase started while recording, the number of the bus write that started
  // it, counted from 1.
  std::vector<uint64_t> recorded;

  // ---- program in progress (both families) ----
  bool prog_active = false;
  bool prog_suspended = false;
  bool prog_suspend_req = false;
  uint64_t prog_suspend_at = 0;
  uint64_t prog_end = 0;
  uint64_t prog_suspended_since = 0;
  // Word offsets and the values asked for. The cells keep their old contents until
  // finish_program().
  std::vector<std::pair<uint32_t, uint16_t>> prog_words;
  bool prog_error = false;        // a word of it will not program

  // ---- erase in progress (both families) ----
  bool erase_active = false;
  bool erase_window = false;      // AMD: sectors may still join
  uint64_t window_end = 0;
  bool erase_suspended = false;
  bool erase_suspend_req = false;
  uint64_t erase_suspend_at = 0;
  uint64_t erase_run_start = 0;   // when the current running stretch began
  uint64_t erase_elapsed = 0;     // erase time spent before that stretch
  uint64_t erase_total = 0;
  uint64_t erase_started = 0;
  std::vector<unsigned> erase_sectors;
  // Shuffled work list of the erase; slices_done is the position in it, and entries before that
  // position have been carried out.
  std::vector<std::pair<unsigned, uint32_t>> erase_order;  // (sector, slice)
  size_t slices_done = 0;
  bool erase_error = false;

  // ---- AMD ----
  int amd_cycle = 0;
  bool amd_autoselect = false;
  bool amd_failed = false;        // DQ5 state: busy until reset
  bool amd_failed_erase = false;  // the erase failed (not a program)
  uint64_t amd_dq5_at = 0;
  bool dq6 = false;
  bool dq2 = false;

  // ---- Intel ----
  enum class Mode { Array, Status, Id } mode = Mode::Array;
  enum class Pending { None, WordProg, BufCount, BufData, BufConfirm, EraseSetup, LockSetup } pending = Pending::None;
  // Bits 7, 6 and 2 are not kept here; intel_status() works them out on each read.
  uint8_t sr = 0;                 // sticky error bits 5, 4, 3, 1
  uint32_t buf_start = 0;
  uint32_t buf_words = 0;
  std::vector<std::pair<uint32_t, uint16_t>> buf;
  // Address of the setup cycle. The confirm cycle acts on this block, whatever address it carries
  // itself.
  uint32_t lock_block_off = 0;
};

namespace {

bool is_amd(const Chip& c) { return c.cfg.family == Family::Amd; }

// What a chip without power reads: a constant on which every polling loop
// of the drivers ends (ready, nothing toggling), so that an image still
// running after a cut soon gives up.
constexpr uint16_t kDeadRead = 0x0080;

// Reads of a busy status at most this far apart, with nothing changed in
// between, count as one polling loop; from the fourth on, a read waits for
// the status to change.
constexpr uint64_t kPollGapNs = 2000;
constexpr uint32_t kPollReads = 4;

// How long after the end of an operation the chip still counts as waited
// for when nobody has looked at it yet.
constexpr uint64_t kLookNs = 20000000;

uint64_t now() { return cpu::now_ns(); }

// Finds the first boundary beyond the offset and steps back one. With boundaries 0, 0x4000,
// 0x6000, offset 0x5000 stops at index 2 and so lies in sector 1. The offset must be below the
// chip size, or the result is one past the last sector.
unsigned sector_of(const Chip& c, uint32_t off) {
  const uint32_t* first = c.sec_off.data();
  const uint32_t* it = std::upper_bound(first, first + c.sec_off.size(), off);
  return unsigned(it - first) - 1;
}

uint32_t sec_size(const Chip& c, unsigned s) { return c.sec_off[s + 1] - c.sec_off[s]; }

// Copies cells already changed in memory to the file, going on after short writes. A failure is
// logged and the rest is given up, so from then on the file may lag behind memory while the
// simulation carries on.
void write_through(Chip& c, uint32_t off, size_t len) {
  if (c.fd < 0 || len == 0) return;
  const uint8_t* p = c.mem.data() + off;
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(c.fd, p + done, len - done, off_t(off + done));
    if (n <= 0) {
      board_note::line("norflash: cannot write the backing file %s", c.cfg.backing_file.c_str());
      return;
    }
    done += size_t(n);
  }
}

void set_bytes(Chip& c, uint32_t off, const uint8_t* src, size_t len) {
  std::memcpy(c.mem.data() + off, src, len);
  write_through(c, off, len);
}

uint16_t word_at(const Chip& c, uint32_t off) {
  off &= ~1u;
  return uint16_t(c.mem[off] | (c.mem[off + 1] << 8));
}

// Programming can only turn ones into zeros, hence the AND: 0xFF00 written over 0xF0F0 leaves
// 0xF000. Cells that do not change cost no file write, but the word is counted all the same.
void program_word_cells(Chip& c, uint32_t off, uint16_t value) {
  off &= ~1u;
  uint16_t v = word_at(c, off) & value;
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  if (b[0] != c.mem[off] || b[1] != c.mem[off + 1]) set_bytes(c, off, b, 2);
  ++c.st.words_programmed;
}

// ---- erase progress ----------------------------------------------------

uint32_t slice_len(const Chip& c, unsigned sector) {
  uint32_t n = std::max<uint32_t>(1, c.cfg.erase_slices);
  return (sec_size(c, sector) + n - 1) / n;
}

void erase_slice(Chip& c, unsigned sector, uint32_t slice) {
  // A bad sector keeps its cells, yet its slices still take their place in the order and their
  // share of the time.
  if (c.bad_sectors.count(sector) != 0) return;
  uint32_t len = slice_len(c, sector);
  uint32_t start = c.sec_off[sector] + slice * len;
  uint32_t end = std::min(start + len, c.sec_off[sector + 1]);
  if (start >= end) return;
  std::vector<uint8_t> ff(end - start, 0xFF);
  set_bytes(c, start, ff.data(), ff.size());
}

// Carries out the slices due after the given running time: with 4 slices and a total of 1000 ns,
// 500 ns makes 2 due. slices_done only moves forward, so repeated calls with the same time do
// nothing more.
void apply_erase_progress(Chip& c, uint64_t elapsed) {
  size_t total = c.erase_order.size();
  size_t due = total;
  // Long double keeps the product from overflowing 64 bits. The test before it also keeps a total
  // of zero out of the division.
  if (elapsed < c.erase_total) due = size_t((long double)elapsed * total / c.erase_total);
  while (c.slices_done < due) {
    auto [s, k] = c.erase_order[c.slices_done++];
    erase_slice(c, s, k);
  }
}

// Ends the erase and records its outcome, counting failed erases as well. erase_sectors stays
// filled on purpose: the status of a failed AMD erase still asks in_erase() which sectors were
// involved.
void finish_erase(Chip& c) {
  apply_erase_progress(c, c.erase_total);
  for (unsigned s : c.erase_sectors) ++c.st.sector_erases[s];
  ++c.st.erases;
  bool failed = c.erase_error;
  c.erase_active = false;
  c.erase_suspended = false;
  c.erase_suspend_req = false;
  c.erase_window = false;
  if (failed) {
    if (is_amd(c)) {
      c.amd_failed = true;
      c.amd_failed_erase = true;
      // The timeout runs from the start of the erase, so DQ5 may show only some time after this
      // point; without a configured timeout it is twice the erase time.
      c.amd_dq5_at = c.erase_started + (c.cfg.erase_timeout_ns != 0 ? c.cfg.erase_timeout_ns : 2 * c.erase_total);
    } else {
      c.sr |= 0x20;
    }
  }
}

void finish_program(Chip& c) {
  // The words of one program change together: one write-through.
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  for (auto [off, v] : c.prog_words) {
    if (c.bad_words.count(off & ~1u) != 0) continue;
    uint32_t w = off & ~1u;
    uint16_t nv = word_at(c, w) & v;
    c.mem[w] = uint8_t(nv);
    c.mem[w + 1] = uint8_t(nv >> 8);
    ++c.st.words_programmed;
    lo = std::min(lo, w);
    hi = std::max(hi, w + 2);
  }
  // When every word was bad, lo is still UINT32_MAX and hi 0, so nothing is written. Otherwise the
  // range may include words between the programmed ones, which are rewritten with what memory
  // holds.
  if (lo < hi) write_through(c, lo, hi - lo);
  c.prog_active = false;
  c.prog_suspended = false;
  c.prog_suspend_req = false;
  if (c.prog_error) {
    if (is_amd(c)) {
      c.amd_failed = true;
      c.amd_failed_erase = false;
      // The end less the program time is the start, from which the timeout is measured.
      c.amd_dq5_at = c.prog_end - c.cfg.word_program_ns + c.cfg.program_timeout_ns;
    } else {
      c.sr |= 0x10;
    }
  }
}

// Brings the chip's internal operations up to time t.
void advance(Chip& c, uint64_t t) {
  if (c.dead) return;
  if (c.prog_active && !c.prog_suspended) {
    // A suspend counts only if it falls before the end, judged by the two times and not by how
    // late this call comes. With the end at 100, a suspend due at 80 wins even when t is 200,
    // while one due at 100 is dropped as the program finishes.
    if (c.prog_suspend_req && c.prog_suspend_at <= t && c.prog_suspend_at < c.prog_end) {
      c.prog_suspend_req = false;
      c.prog_suspended = true;
      c.prog_suspended_since = c.prog_suspend_at;
      ++c.st.suspends;
    } else if (t >= c.prog_end) {
      finish_program(c);
    }
  }
  if (c.erase_active) {
    if (c.erase_window) {
      // While the window is open no erase time passes, and more sectors may still be added.
      if (t < c.window_end) return;
      c.erase_window = false;
      // The erase starts when the window closed, not at t, so a late call loses no erase time.
      c.erase_run_start = c.window_end;
    }
    if (!c.erase_suspended) {
      bool suspend_due = c.erase_suspend_req && c.erase_suspend_at <= t;
      // Time after the suspend point must not count as erase time. If the erase has already
      // reached its total by then, it finishes and the suspend request is dropped.
      uint64_t run_to = suspend_due ? c.erase_suspend_at : t;
      uint64_t elapsed = c.erase_elapsed + (run_to > c.erase_run_start ? run_to - c.erase_run_start : 0);
      if (elapsed >= c.erase_total) {
        finish_erase(c);
        return;
      }
      apply_erase_progress(c, elapsed);
      if (suspend_due) {
        c.erase_suspend_req = false;
        c.erase_suspended = true;
        c.erase_elapsed = elapsed;
        ++c.st.suspends;
      }
    }
  }
}

bool in_erase(const Chip& c, unsigned sector) {
  return std::find(c.erase_sectors.begin(), c.erase_sectors.end(), sector) != c.erase_sectors.end();
}

// Sets up an erase of the given sectors without touching a cell; advance() does the work as time
// passes. The time is the per-sector time multiplied by the number of sectors, whatever their
// sizes. With a window, the running time begins only when that closes.
void start_erase(Chip& c, const std::vector<unsigned>& sectors, bool window) {
  // count_write() runs after the command is decoded, so the write in progress is not counted yet:
  // after 5 earlier writes this one is number 6.
  if (c.recording) c.recorded.push_back(c.st.bus_writes + 1);
  c.erase_active = true;
  c.erase_error = false;
  c.erase_sectors = sectors;
  c.erase_suspended = false;
  c.erase_suspend_req = false;
  c.erase_elapsed = 0;
  c.erase_started = now();
  c.erase_window = window;
  c.window_end = c.erase_started + c.cfg.erase_window_ns;
  c.erase_run_start = c.erase_started;
  c.slices_done = 0;
  c.erase_order.clear();
  c.erase_total = 0;
  for (unsigned s : sectors) {
    if (c.bad_sectors.count(s) != 0) c.erase_error = true;
    uint32_t n = std::max<uint32_t>(1, c.cfg.erase_slices);
    for (uint32_t k = 0; k < n; ++k) c.erase_order.emplace_back(s, k);
    c.erase_total += c.cfg.sector_erase_ns;
  }
  // The order depends on the configured seed, so the same run of commands and random draws leaves
  // the same slices erased at a given moment.
  std::shuffle(c.erase_order.begin(), c.erase_order.end(), c.rng);
}

// Called only while the window is open, when no slice has been carried out. That is what makes it
// possible to reshuffle the whole order here. A sector named twice adds no time.
void add_erase_sector(Chip& c, unsigned s) {
  if (in_erase(c, s)) return;
  c.erase_sectors.push_back(s);
  if (c.bad_sectors.count(s) != 0) c.erase_error = true;
  uint32_t n = std::max<uint32_t>(1, c.cfg.erase_slices);
  for (uint32_t k = 0; k < n; ++k) c.erase_order.emplace_back(s, k);
  std::shuffle(c.erase_order.begin(), c.erase_order.end(), c.rng);
  c.erase_total += c.cfg.sector_erase_ns;
}

// Starts a program of one word or a whole buffer. Whether it will fail is settled now, from the
// cells as they are, but the failure shows only when finish_program() runs.
void start_program(Chip& c, std::vector<std::pair<uint32_t, uint16_t>> words, uint64_t duration) {
  c.prog_words = std::move(words);
  ++c.st.program_ops;
  if (c.recording) c.recorded.push_back(c.st.bus_writes + 1);
  c.prog_active = true;
  c.prog_suspended = false;
  c.prog_suspend_req = false;
  c.prog_end = now() + duration;
  c.prog_error = false;
  for (auto [off, v] : c.prog_words) {
    if (c.bad_words.count(off & ~1u) != 0) c.prog_error = true;
    // An AMD chip asked to turn a 0 into a 1 programs what it can and
    // then runs out of time.
    if (is_amd(c) && (word_at(c, off) & v) != v) c.prog_error = true;
  }
}

// When an operation in progress next changes what the chip shows by itself
// (the window for more erase sectors closes, a program or erase ends, a
// suspend takes effect, a failure shows DQ5); 0 when nothing will.
uint64_t next_change(const Chip& c) {
  if (c.dead) return 0;
  uint64_t t = UINT64_MAX;
  if (c.erase_active && c.erase_window) t = c.window_end;
  if (c.prog_active && !c.prog_suspended) {
    t = std::min(t, c.prog_end);
    if (c.prog_suspend_req) t = std::min(t, c.prog_suspend_at);
  }
  if (c.erase_active && !c.erase_window && !c.erase_suspended && !(c.prog_active && !c.prog_suspended)) {
    // End of the current stretch plus what is left: with a total of 1000, 300 already spent and a
    // resume at 5000, the erase ends at 5700. The inner minimum keeps the subtraction from going
    // below zero.
    t = std::min(t, c.erase_run_start + (c.erase_total - std::min(c.erase_total, c.erase_elapsed)));
    if (c.erase_suspend_req) t = std::min(t, c.erase_suspend_at);
  }
  // Only a future DQ5 time counts; a past one would make schedule_busy() set an event that is
  // already due again and again.
  if (c.amd_failed && c.amd_dq5_at > now()) t = std::min(t, c.amd_dq5_at);
  return t == UINT64_MAX ? 0 : t;
}

void on_busy_end(void* ctx, uint64_t);

// Keeps the busy event at the chip's next change, so that the CPU knows
// when the chip finishes by itself.
void schedule_busy(Chip& c) {
  uint64_t t = next_change(c);
  // An event already standing at the right time is kept. Otherwise the old one is cancelled first,
  // so at most one is live, which is all that detach() can cancel.
  if (t == c.busy_at && (t == 0 || c.busy_event != 0)) return;
  if (c.busy_event != 0) cpu::event_cancel(c.busy_event);
  c.busy_event = 0;
  c.busy_at = t;
  if (t != 0) c.busy_event = cpu::busy_event_at(t, on_busy_end, &c);
}

// Has nothing to do but forget the fired event, so that looked() and detach() do not cancel it
// later.
void on_look_end(void* ctx, uint64_t) { static_cast<Chip*>(ctx)->look_event = 0; }

void on_busy_end(void* ctx, uint64_t) {
  auto& c = *static_cast<Chip*>(ctx);
  // This event has just fired, so its number must be forgotten before schedule_busy() could try to
  // cancel it.
  c.busy_event = 0;
  c.busy_at = 0;
  advance(c, now());
  schedule_busy(c);
  // Until the driver comes to look (a polling loop that sleeps between its
  // looks), the CPU still waits for the chip.
  if (c.busy_at == 0 && !c.dead && c.look_event == 0) {
    c.look_event = cpu::busy_event_at(now() + kLookNs, on_look_end, &c);
  }
}

// A bus cycle: whoever waited for the chip has looked.
void looked(Chip& c) {
  if (c.look_event == 0) return;
  cpu::event_cancel(c.look_event);
  c.look_event = 0;
}

// Stops the chip in the middle of its work. Operations due by now are completed first, then the
// erase slice in progress and the words being programmed are left half done. A suspended
// operation, or an erase still in its window, damages nothing further.
void do_cut(Chip& c) {
  if (c.dead) return;
  advance(c, now());
  std::uniform_int_distribution<int> byte(0, 255);
  if (c.erase_active && !c.erase_window && !c.erase_suspended && c.slices_done < c.erase_order.size()) {
    auto [s, k] = c.erase_order[c.slices_done];
    if (c.bad_sectors.count(s) == 0) {
      uint32_t len = slice_len(c, s);
      uint32_t start = c.sec_off[s] + k * len;
      uint32_t end = std::min(start + len, c.sec_off[s + 1]);
      std::vector<uint8_t> part(c.mem.begin() + start, c.mem.begin() + end);
      // Erasing raises bits to 1, so a half-erased byte has some random zeros raised and no one
      // lowered.
      for (auto& b : part) b = uint8_t(b | byte(c.rng));
      set_bytes(c, start, part.data(), part.size());
    }
  }
  if (c.prog_active && !c.prog_suspended) {
    for (auto [off, v] : c.prog_words) {
      if (c.bad_words.count(off & ~1u) != 0) continue;
      // Random ones in the mask protect bits from being cleared: value 0x00FF with random 0x1234
      // gives 0x12FF, so over erased cells only some of the upper zeros arrive.
      uint16_t partial = uint16_t(v | (byte(c.rng) | (byte(c.rng) << 8)));
      program_word_cells(c, off, partial);
    }
  }
  // Must come before schedule_busy(), which then finds no next change and cancels the busy event.
  c.dead = true;
  if (c.cut_event != 0) cpu::event_cancel(c.cut_event);
  c.cut_event = 0;
  schedule_busy(c);
  looked(c);
}

// Called after the command has taken effect, so a cut set for the write that starts a program or
// erase hits that operation just as it begins.
void count_write(Chip& c) {
  ++c.st.bus_writes;
  if (c.cut_at_write != 0 && c.st.bus_writes >= c.cut_at_write) {
    c.cut_at_write = 0;
    do_cut(c);
  }
}

// ---- AMD ------------------------------------------------------------------

uint16_t amd_status(Chip& c, bool toggling, bool dq7, bool dq3, bool dq2_here) {
  uint16_t s = 0;
  if (toggling) c.dq6 = !c.dq6;
  if (c.dq6) s |= 0x40;
  if (dq7) s |= 0x80;
  if (dq3) s |= 0x08;
  if (dq2_here) {
    c.dq2 = !c.dq2;
  }
  if (c.dq2) s |= 0x04;
  if (c.amd_failed && now() >= c.amd_dq5_at) s |= 0x20;
  return s;
}

// The order of the tests matters: a failure hides everything else, and a program running inside a
// suspended erase comes before that erase. The array or the identifier codes show only when none
// of these applies to the sector read.
uint16_t amd_read16(Chip& c, uint32_t off) {
  unsigned sec = sector_of(c, off);
  if (c.amd_failed) return amd_status(c, true, false, true, in_erase(c, sec));
  if (c.prog_active) {
    // DQ7 is the inverse of bit 7 of the data until the program ends: for data 0x0080 it reads 0,
    // and then 1 from the array.
    bool dq7 = (c.prog_words.empty() ? 0 : ((~c.prog_words[0].second) & 0x80)) != 0;
    bool dq2 = c.erase_suspended && in_erase(c, sec);
    return amd_status(c, true, dq7, false, dq2);
  }
  if (c.erase_active && !c.erase_suspended) {
    return amd_status(c, true, false, !c.erase_window, in_erase(c, sec));
  }
  // In a suspended erase, DQ6 stands still and DQ2 toggles, but only within the sectors being
  // erased; other sectors read normally.
  if (c.erase_active && c.erase_suspended && in_erase(c, sec)) {
    return amd_status(c, false, true, true, true);
  }
  if (c.amd_autoselect) {
    uint32_t w = (off >> 1) & 0xFF;
    if (w == 0) return c.cfg.manufacturer;
    if (w == 1) return c.cfg.device;
    if (w == 2) {
      return std::find(c.cfg.protected_sectors.begin(), c.cfg.protected_sectors.end(), sec) !=
                     c.cfg.protected_sectors.end()
                 ? 1
                 : 0;
    }
    return 0;
  }
  return word_at(c, off);
}

bool amd_protected(const Chip& c, unsigned sec) {
  return std::find(c.cfg.protected_sectors.begin(), c.cfg.protected_sectors.end(), sec) !=
         c.cfg.protected_sectors.end();
}

void amd_write16(Chip& c, uint32_t off, uint16_t v) {
  // Only eleven word-address bits are compared, so the unlock addresses repeat every 4 KB: byte
  // offset 0xAAA is word 0x555, and so is 0x1AAA.
  uint32_t w = (off >> 1) & 0x7FF;
  uint8_t cmd = uint8_t(v);
  if (c.amd_failed) {
    if (cmd == 0xF0) {
      // A failed program inside a suspended erase returns to the suspended
      // erase; a failed erase ends.
      c.amd_failed = false;
      c.prog_active = false;
      if (c.amd_failed_erase) c.erase_active = false;
      c.amd_cycle = 0;
      c.amd_autoselect = false;
    }
    return;
  }
  if (c.prog_active) return;  // commands are ignored while a word programs
  if (c.erase_active && !c.erase_suspended) {
    if (c.erase_window && cmd == 0x30) {
      unsigned s = sector_of(c, off);
      if (!amd_protected(c, s)) add_erase_sector(c, s);
      // The window starts again even if the sector was protected or already in the list.
      c.window_end = now() + c.cfg.erase_window_ns;
    } else if (cmd == 0xB0 && !c.erase_suspend_req) {
      // A suspend closes the window at once, and erase time runs from here until the suspend
      // latency is over.
      if (c.erase_window) {
        c.erase_window = false;
        c.erase_run_start = now();
      }
      c.erase_suspend_req = true;
      c.erase_suspend_at = now() + c.cfg.suspend_latency_ns;
    }
    return;
  }
  if (c.amd_cycle == 6) {
    // The word after the program command is data, whatever its value.
    c.amd_cycle = 0;
    unsigned s = sector_of(c, off);
    if (amd_protected(c, s)) return;
    if (c.erase_active && in_erase(c, s)) return;  // not inside a suspended erase
    start_program(c, {{off & ~1u, v}}, c.cfg.word_program_ns);
    return;
  }
  if (cmd == 0xF0) {
    c.amd_cycle = 0;
    c.amd_autoselect = false;
    return;
  }
  if (c.erase_active && c.erase_suspended && c.amd_cycle == 0 && cmd == 0x30) {
    // The time already served is in erase_elapsed, so only the start of the new stretch has to be
    // set.
    c.erase_suspended = false;
    c.erase_run_start = now();
    ++c.st.resumes;
    return;
  }
  // Programs and autoselect take AA at 0x555, 55 at 0x2AA and the command at 0x555. An erase gives
  // 80 there, repeats the two unlock cycles and ends with 30 in a sector or 10 at 0x555. A wrong
  // cycle drops back to 0 and is not itself taken as a first unlock.
  switch (c.amd_cycle) {
    case 0:
      if (w == 0x555 && cmd == 0xAA) c.amd_cycle = 1;
      break;
    case 1:
      c.amd_cycle = (w == 0x2AA && cmd == 0x55) ? 2 : 0;
      break;
    case 2:
      c.amd_cycle = 0;
      if (w != 0x555) break;
      if (cmd == 0x90) c.amd_autoselect = true;
      if (cmd == 0xA0) c.amd_cycle = 6;
      // No second erase may begin while one is suspended, because there is a single set of erase
      // fields.
      if (cmd == 0x80 && !c.erase_active) c.amd_cycle = 3;
      break;
    case 3:
      c.amd_cycle = (w == 0x555 && cmd == 0xAA) ? 4 : 0;
      break;
    case 4:
      c.amd_cycle = (w == 0x2AA && cmd == 0x55) ? 5 : 0;
      break;
    case 5: {
      c.amd_cycle = 0;
      std::vector<unsigned> secs;
      if (cmd == 0x30) {
        unsigned s = sector_of(c, off);
        if (!amd_protected(c, s)) secs.push_back(s);
        if (!secs.empty()) start_erase(c, secs, true);
      } else if (cmd == 0x10 && w == 0x555) {
        // A chip erase leaves protected sectors out and opens no window. If all are protected,
        // nothing starts.
        for (unsigned s = 0; s + 1 < c.sec_off.size(); ++s) {
          if (!amd_protected(c, s)) secs.push_back(s);
        }
        if (!secs.empty()) start_erase(c, secs, false);
      }
      break;
    }
    default:
      c.amd_cycle = 0;
      break;
  }
}

// ---- Intel ------------------------------------------------------------------

bool intel_busy(const Chip& c) {
  if (c.prog_active && !c.prog_suspended) return true;
  if (c.erase_active && !c.erase_suspended && !(c.prog_active && !c.prog_suspended)) return true;
  return false;
}

// Adds the live bits to the sticky errors: a suspended erase with no error and nothing else
// running reads 0xC0.
uint16_t intel_status(const Chip& c) {
  uint16_t s = c.sr;
  if (!intel_busy(c)) s |= 0x80;
  if (c.erase_active && c.erase_suspended) s |= 0x40;
  if (c.prog_active && c.prog_suspended) s |= 0x04;
  return s;
}

uint16_t intel_read16(Chip& c, uint32_t off) {
  // A busy chip, or one collecting a buffer, shows its status whatever the read mode. Commands
  // that start operations also set the mode to Status, so the status stays visible afterwards
  // until another mode is chosen.
  if (intel_busy(c) || c.pending == Chip::Pending::BufCount || c.pending == Chip::Pending::BufData ||
      c.pending == Chip::Pending::BufConfirm) {
    return intel_status(c);
  }
  switch (c.mode) {
    case Chip::Mode::Status:
      return intel_status(c);
    case Chip::Mode::Id: {
      uint32_t w = (off >> 1) & 0xFF;
      if (w == 0) return c.cfg.manufacturer;
      if (w == 1) return c.cfg.device;
      if (w == 2) return c.locked[sector_of(c, off)] ? 1 : 0;
      return 0;
    }
    case Chip::Mode::Array:
    default:
      return word_at(c, off);
  }
}

// Checks the collected buffer and starts it as one program. All words must lie in the aligned
// window around the address of the E8 command: for 32 bytes and start 0x1234 that is 0x1220 to
// 0x123F. One word outside refuses the whole buffer. The mask needs a buffer size that is a power
// of two.
void intel_start_buffer(Chip& c) {
  uint32_t bs = c.cfg.write_buffer_bytes;
  uint32_t window = c.buf_start & ~(bs - 1);
  unsigned blk = sector_of(c, c.buf_start);
  for (auto [off, v] : c.buf) {
    (void)v;
    if (off < window || off >= window + bs) {
      c.sr |= 0x30;  // improper sequence
      return;
    }
  }
  if (c.locked[blk]) {
    c.sr |= 0x12;
    return;
  }
  if (c.erase_active && in_erase(c, blk)) {
    c.sr |= 0x10;
    return;
  }
  start_program(c, c.buf, c.cfg.buffer_program_ns);
}

void intel_write16(Chip& c, uint32_t off, uint16_t v) {
  uint8_t cmd = uint8_t(v);
  switch (c.pending) {
    case Chip::Pending::BufCount: {
      // The driver writes the count less one: 15 means 16 words, the most a 32-byte buffer takes.
      // The sum is 32 bits wide, so 0xFFFF becomes 65536 and is refused instead of wrapping to 0.
      uint32_t n = uint32_t(v) + 1;
      c.mode = Chip::Mode::Status;
      if (n > c.cfg.write_buffer_bytes / 2) {
        c.sr |= 0x30;
        c.pending = Chip::Pending::None;
      } else {
        c.buf_words = n;
        c.buf.clear();
        c.pending = Chip::Pending::BufData;
      }
      return;
    }
    case Chip::Pending::BufData:
      // Each write here is data, even if it looks like a command; the words are checked only after
      // the confirm.
      c.buf.emplace_back(off & ~1u, v);
      if (c.buf.size() == c.buf_words) c.pending = Chip::Pending::BufConfirm;
      return;
    case Chip::Pending::BufConfirm:
      c.pending = Chip::Pending::None;
      c.mode = Chip::Mode::Status;
      if (cmd == 0xD0) {
        intel_start_buffer(c);
      } else {
        c.sr |= 0x30;
      }
      return;
    case Chip::Pending::WordProg: {
      c.pending = Chip::Pending::None;
      c.mode = Chip::Mode::Status;
      unsigned blk = sector_of(c, off);
      if (c.locked[blk]) {
        c.sr |= 0x12;
      } else if (c.erase_active && in_erase(c, blk)) {
        c.sr |= 0x10;
      } else {
        start_program(c, {{off & ~1u, v}}, c.cfg.word_program_ns);
      }
      return;
    }
    case Chip::Pending::EraseSetup: {
      c.pending = Chip::Pending::None;
      c.mode = Chip::Mode::Status;
      if (cmd != 0xD0) {
        c.sr |= 0x30;
        return;
      }
      // The block comes from the address of the confirm cycle, not from that of the setup.
      unsigned blk = sector_of(c, off);
      if (c.locked[blk]) {
        c.sr |= 0x22;
        return;
      }
      start_erase(c, {blk}, false);
      return;
    }
    case Chip::Pending::LockSetup: {
      c.pending = Chip::Pending::None;
      c.mode = Chip::Mode::Status;
      unsigned blk = sector_of(c, c.lock_block_off);
      if (cmd == 0xD0) {
        // The P33 family unlocks just the block named, while the other Intel family clears the
        // lock bits of the whole chip.
        if (c.cfg.family == Family::IntelP33) {
          c.locked[blk] = false;
        } else {
          std::fill(c.locked.begin(), c.locked.end(), false);
        }
      } else if (cmd == 0x01) {
        c.locked[blk] = true;
      } else {
        c.sr |= 0x30;
      }
      return;
    }
    case Chip::Pending::None:
      break;
  }
  bool busy = intel_busy(c);
  switch (cmd) {
    case 0xFF:
      c.mode = Chip::Mode::Array;
      break;
    case 0x70:
      c.mode = Chip::Mode::Status;
      break;
    case 0x50:
      // Clears bits 5, 4, 3 and 1. Errors otherwise stay across later operations, so a driver that
      // skips this sees old failures again.
      c.sr &= uint8_t(~0x3A);
      break;
    case 0x90:
      if (!busy) c.mode = Chip::Mode::Id;
      break;
    case 0x40:
    case 0x10:
      if (!busy) c.pending = Chip::Pending::WordProg;
      break;
    case 0xE8:
      // The mode changes even when the buffer is refused, so the driver reads a status and can try
      // again.
      c.mode = Chip::Mode::Status;
      if (!busy && !(c.prog_active && c.prog_suspended)) {
        c.pending = Chip::Pending::BufCount;
        c.buf_start = off & ~1u;
      }
      break;
    case 0x20:
      // A suspended program or erase blocks a new erase too, since it still owns the erase or
      // program fields.
      if (!busy && !c.erase_active && !c.prog_active) c.pending = Chip::Pending::EraseSetup;
      break;
    case 0x60:
      if (!busy) {
        c.pending = Chip::Pending::LockSetup;
        c.lock_block_off = off;
      }
      break;
    case 0xB0:
      c.mode = Chip::Mode::Status;
      // The program is looked at first because it may be running inside an erase that is already
      // suspended. The request takes effect in advance() after the latency, unless the operation
      // ends before.
      if (c.prog_active && !c.prog_suspended) {
        if (!c.prog_suspend_req) {
          c.prog_suspend_req = true;
          c.prog_suspend_at = now() + c.cfg.suspend_latency_ns;
        }
      } else if (c.erase_active && !c.erase_suspended && !c.erase_suspend_req) {
        c.erase_suspend_req = true;
        c.erase_suspend_at = now() + c.cfg.suspend_latency_ns;
      }
      break;
    case 0xD0:
      c.mode = Chip::Mode::Status;
      if (c.prog_active && c.prog_suspended) {
        // Moves the end by the time spent suspended: with the end at 100, suspended at 40 and
        // resumed at 90, the program now ends at 150. An erase suspended underneath it needs a
        // resume command of its own.
        c.prog_end += now() - c.prog_suspended_since;
        c.prog_suspended = false;
        ++c.st.resumes;
      } else if (!busy && c.erase_active && c.erase_suspended) {
        c.erase_suspended = false;
        c.erase_run_start = now();
        ++c.st.resumes;
      }
      break;
    default:
      break;
  }
}

// ---- the bus window -------------------------------------------------------------

// Reading the array of an idle chip, the common case, needs no decoding.
bool reads_array(const Chip& c) {
  bool idle = !c.prog_active && !c.erase_active && !c.amd_failed && !c.dead;
  return idle && (is_amd(c) ? !c.amd_autoselect : (c.mode == Chip::Mode::Array && c.pending == Chip::Pending::None));
}

// A CPU that keeps polling a busy status that will not change before the
// operation's next step gets there in one read.  A driver's look at the
// status (a read or two) takes its ordinary time, and so does polling while
// more sectors may join an erase (a driver adds them then).
void poll_wait(Chip& c) {
  uint64_t t = now();
  // A read belongs to the loop only if it comes soon after the last one and before the change that
  // one predicted; otherwise the count starts again at 1.
  bool same = c.status_reads > 0 && t <= c.status_at + kPollGapNs && t < c.status_until;
  c.status_reads = same ? c.status_reads + 1 : 1;
  if (same && c.status_reads >= kPollReads && c.status_until != UINT64_MAX && !(c.erase_active && c.erase_window)) {
    cpu::stall_until(c.status_until);  // the chip's busy event may run in there
  }
  // Read afresh, because the stall may have moved the clock.
  c.status_at = now();
}

uint16_t read16(Chip& c, uint32_t off) {
  looked(c);
  if (reads_array(c)) {
    c.status_reads = 0;
    return word_at(c, off);
  }
  // The order matters: the wait may move the clock, advance() then brings the chip to that time,
  // and schedule_busy() finds the next change, which is stored for the following read.
  poll_wait(c);
  advance(c, now());
  schedule_busy(c);
  c.status_until = c.busy_at != 0 ? c.busy_at : UINT64_MAX;
  if (c.dead) return kDeadRead;
  return is_amd(c) ? amd_read16(c, off) : intel_read16(c, off);
}

void write16(Chip& c, uint32_t off, uint16_t v) {
  looked(c);
  // The command must meet the chip as it is now: a suspend that arrives after the erase has run
  // out must find it finished.
  advance(c, now());
  c.status_reads = 0;
  // Writes to a chip without power are not counted either.
  if (c.dead) return;
  if (is_amd(c)) {
    amd_write16(c, off, v);
  } else {
    intel_write16(c, off, v);
  }
  count_write(c);
  schedule_busy(c);
}

uint32_t bus_read(void* ctx, uint32_t offset, unsigned width) {
  auto& c = *static_cast<Chip*>(ctx);
  // A 32-bit read is two word cycles, so on a busy AMD chip DQ6 toggles between its halves.
  if (width == 4) return read16(c, offset) | (uint32_t(read16(c, offset + 2)) << 16);
  uint16_t v = read16(c, offset);
  if (width == 1) return (offset & 1) ? (v >> 8) : (v & 0xFF);
  return v;
}

void bus_write(void* ctx, uint32_t offset, uint32_t value, unsigned width) {
  auto& c = *static_cast<Chip*>(ctx);
  if (width == 4) {
    // The low half goes first, as two separate commands to the chip.
    write16(c, offset, uint16_t(value));
    write16(c, offset + 2, uint16_t(value >> 16));
    return;
  }
  write16(c, offset & ~1u, uint16_t(value));
}

// A burst from an idle array is the cells themselves; anything else (a
// status, identifier codes) goes cycle by cycle.
bool bus_read_block(void* ctx, uint32_t offset, void* dst, size_t len) {
  auto& c = *static_cast<Chip*>(ctx);
  if (!reads_array(c)) return false;
  std::memcpy(dst, c.mem.data() + offset, len);
  return true;
}

const DeviceOps kOps = {
    .read = bus_read,
    .write = bus_write,
    .read_block = bus_read_block,
};

void cut_event_fn(void* ctx, uint64_t) {
  auto& c = *static_cast<Chip*>(ctx);
  // The event has fired, so do_cut() must not cancel it.
  c.cut_event = 0;
  do_cut(c);
}

}  // namespace

// Fills in the family, sector layout and buffer size for a known pair of identifier codes. The
// caller's backing file and base are kept and all other settings replaced. A null out only asks
// whether the pair is known, and an unknown pair leaves *out alone.
bool preset(uint16_t manufacturer, uint16_t device, Config* out) {
  Config c;
  c.manufacturer = manufacturer;
  c.device = device;
  // The four small sectors add up to 64 KB, so 19 sectors make 1 MB and 35 make 2 MB.
  auto bottom_boot = [&](unsigned n) {
    c.family = Family::Amd;
    c.sectors = {0x4000, 0x2000, 0x2000, 0x8000};
    while (c.sectors.size() < n) c.sectors.push_back(0x10000);
  };
  bool amd_bottom_1m = (device == 0x0058 && manufacturer == 0x20) ||
                       (device == 0x2258 && (manufacturer == 0x20 || manufacturer == 0x01 || manufacturer == 0xAD));
  if (amd_bottom_1m) {
    bottom_boot(19);
  } else if (manufacturer == 0x01 && device == 0x22D8) {
    bottom_boot(35);
  } else if (manufacturer == 0x04 && device == 0x22D7) {
    c.family = Family::Amd;
    c.sectors.assign(128, 0x10000);
  } else if (manufacturer == 0x89) {
    unsigned blocks = 0;
    unsigned bottom = 1;
    unsigned top = 1;
    bool p33 = false;
    switch (device) {
      case 0x0016: blocks = 32; break;
      case 0x0017: blocks = 64; break;
      case 0x0018: blocks = 128; break;
      case 0x001D: blocks = 256; break;
      case 0x881D: blocks = 67; p33 = true; top = 4; break;
      case 0x881E: blocks = 131; p33 = true; top = 4; break;
      case 0x891F: blocks = 259; p33 = true; top = 4; break;
      case 0x8820: blocks = 67; p33 = true; bottom = 4; break;
      case 0x8821: blocks = 131; p33 = true; bottom = 4; break;
      case 0x8922: blocks = 259; p33 = true; bottom = 4; break;
      default: return false;
    }
    c.family = p33 ? Family::IntelP33 : Family::IntelJ3;
    c.write_buffer_bytes = p33 ? 64 : 32;
    // One 128 KB block at either end may be split into four of 32 KB: 67 blocks with a split top
    // are 63 of 128 KB and 4 of 32 KB, 8 MB in all.
    for (unsigned i = 0; i < blocks; ++i) {
      if (i < bottom) {
        c.sectors.push_back(0x20000 / bottom);
      } else if (i < blocks - top) {
        c.sectors.push_back(0x20000);
      } else {
        c.sectors.push_back(0x20000 / top);
      }
    }
  } else {
    return false;
  }
  if (out != nullptr) {
    std::string file = out->backing_file;
    uint32_t base = out->base;
    *out = c;
    out->backing_file = file;
    out->base = base;
  }
  return true;
}

// Builds the chip, loads its contents and maps it. The result belongs to the caller, who gives it
// back through detach(). It is null for an empty layout, a bus width other than 16 or a backing
// file that cannot be opened.
Chip* attach(const Config& cfg) {
  if (cfg.sectors.empty() || cfg.bus_width != 16) return nullptr;
  auto* c = new Chip;
  c->cfg = cfg;
  c->rng.seed(cfg.seed);
  c->sec_off.push_back(0);
  for (uint32_t s : cfg.sectors) c->sec_off.push_back(c->sec_off.back() + s);
  uint32_t total = c->sec_off.back();
  c->mem.assign(total, 0xFF);
  // P33 blocks start locked, so a driver must unlock them before programming. Lock bits are not
  // kept in the backing file.
  c->locked.assign(cfg.sectors.size(), cfg.family == Family::IntelP33);
  c->st.sector_erases.assign(cfg.sectors.size(), 0);
  if (!cfg.backing_file.empty()) {
    c->fd = open(cfg.backing_file.c_str(), O_RDWR | O_CREAT, 0644);
    if (c->fd < 0) {
      delete c;
      return nullptr;
    }
    struct stat sb {};
    fstat(c->fd, &sb);
    // Of a longer file only the first part is used. A shorter or new one is filled up with erased
    // bytes below, so that it covers the whole chip.
    size_t have = std::min<size_t>(size_t(sb.st_size), total);
    size_t done = 0;
    while (done < have) {
      ssize_t n = pread(c->fd, c->mem.data() + done, have - done, off_t(done));
      if (n <= 0) break;
      done += size_t(n);
    }
    if (size_t(sb.st_size) < total) write_through(*c, uint32_t(have), total - have);
  }
  cpu::Guard g(cpu::platform_mutex());
  bus_map(cfg.base, total, &kOps, c, "norflash");
  return c;
}

void detach(Chip* chip) {
  if (chip == nullptr) return;
  {
    // The events and the bus window hold a bare pointer to the chip, so they must be gone before
    // it is deleted.
    cpu::Guard g(cpu::platform_mutex());
    if (chip->cut_event != 0) cpu::event_cancel(chip->cut_event);
    if (chip->busy_event != 0) cpu::event_cancel(chip->busy_event);
    if (chip->look_event != 0) cpu::event_cancel(chip->look_event);
    if (bus_is_mapped(chip->cfg.base)) bus_unmap(chip->cfg.base);
  }
  if (chip->fd >= 0) close(chip->fd);
  delete chip;
}

// These three take no lock because the offsets do not change after attach().
uint32_t size(const Chip* chip) { return chip->sec_off.back(); }
uint32_t sector_count(const Chip* chip) { return uint32_t(chip->sec_off.size() - 1); }
// The sector count itself is a valid argument and gives the chip size; anything beyond throws.
uint32_t sector_offset(const Chip* chip, unsigned sector) { return chip->sec_off.at(sector); }

void cut_power(Chip* chip) {
  cpu::Guard g(cpu::platform_mutex());
  do_cut(*chip);
}

void cut_power_at(Chip* chip, uint64_t at_ns) {
  cpu::Guard g(cpu::platform_mutex());
  // A new time replaces the earlier one, so only one timed cut is pending.
  if (chip->cut_event != 0) cpu::event_cancel(chip->cut_event);
  chip->cut_event = cpu::event_at(at_ns, cut_event_fn, chip);
}

void cut_power_after_writes(Chip* chip, uint64_t n) {
  cpu::Guard g(cpu::platform_mutex());
  // With 10 writes so far and n = 3, the cut comes right after write 13 has been decoded.
  chip->cut_at_write = chip->st.bus_writes + n;
}

bool powered(const Chip* chip) {
  cpu::Guard g(cpu::platform_mutex());
  return !chip->dead;
}

void inject_program_failure(Chip* chip, uint32_t offset) {
  cpu::Guard g(cpu::platform_mutex());
  // Rounded down to the word, since cells are programmed by words. The failure lasts until
  // clear_failures().
  chip->bad_words.insert(offset & ~1u);
}

void inject_erase_failure(Chip* chip, unsigned sector) {
  cpu::Guard g(cpu::platform_mutex());
  chip->bad_sectors.insert(sector);
}

void clear_failures(Chip* chip) {
  cpu::Guard g(cpu::platform_mutex());
  chip->bad_words.clear();
  chip->bad_sectors.clear();
}

void peek(const Chip* chip, uint32_t offset, void* dst, size_t len) {
  cpu::Guard g(cpu::platform_mutex());
  std::memcpy(dst, chip->mem.data() + offset, len);
}

void poke(Chip* chip, uint32_t offset, const void* src, size_t len) {
  cpu::Guard g(cpu::platform_mutex());
  // Sets the cells directly, so zeros can become ones without an erase, and no statistics change.
  // The backing file follows.
  set_bytes(*chip, offset, static_cast<const uint8_t*>(src), len);
}

Stats stats(const Chip* chip) {
  cpu::Guard g(cpu::platform_mutex());
  return chip->st;
}

void record_operations(Chip* chip, bool on) {
  cpu::Guard g(cpu::platform_mutex());
  chip->recording = on;
  // Turning recording on or off drops the list, so it must be fetched before recording is stopped.
  chip->recorded.clear();
}

std::vector<uint64_t> recorded_operations(const Chip* chip) {
  cpu::Guard g(cpu::platform_mutex());
  return chip->recorded;
}

bool busy(const Chip* chip) {
  cpu::Guard g(cpu::platform_mutex());
  auto& c = *const_cast<Chip*>(chip);
  // Without this, an operation whose time is already over could still be reported. Suspended
  // operations and an AMD failure not yet reset count as busy.
  advance(c, now());
  schedule_busy(c);
  return c.prog_active || c.erase_active || c.amd_failed;
}

}  // namespace hw::norflash
