/*
 * Keeps a clock chip's time without ticking: an anchor pairs a calendar time with a cpu::now_ns
 * reading, and the current time is worked out from it on demand. Bus writes set the register
 * pointer first and then change fields, each change moving the anchor; bus reads come from a copy
 * taken at the start. The state goes to a file after transfers and at detach, and attach brings it
 * back with the host time that passed meanwhile.
 */
#include "platform/hw/ds1340.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "platform/executive/cpu_model.h"
#include "platform/hw/i2c_bus.h"

namespace hw::ds1340 {
namespace {

// Seconds since 2000-01-01 00:00:00, with the chip's leap rule.
bool leap(int year) { return (year - 2000) % 4 == 0; }
int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

int64_t to_secs(const Time& t) {
  int64_t days = 0;
  for (int y = 2000; y < t.year; ++y) days += leap(y) ? 366 : 365;
  for (int m = 1; m < t.month; ++m) days += days_in_month(t.year, m);
  days += t.day - 1;
  return ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

// The weekday is passed through, not derived from the date, because the chip counts it separately
// and software may set it to disagree.
Time from_secs(int64_t s, int weekday) {
  Time t{};
  t.second = int(s % 60);
  t.minute = int(s / 60 % 60);
  t.hour = int(s / 3600 % 24);
  int64_t days = s / 86400;
  t.weekday = weekday;
  int y = 2000;
  while (days >= (leap(y) ? 366 : 365)) days -= leap(y++) ? 366 : 365;
  int m = 1;
  while (days >= days_in_month(y, m)) days -= days_in_month(y, m++);
  t.year = y;
  t.month = m;
  t.day = int(days) + 1;
  return t;
}

uint8_t bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }
// Digits above 9 are not refused: 0x7F gives 7 x 10 + 15 = 85, so callers clamp the result to the
// field's range.
int bin(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

struct State {
  bool attached = false;
  bool present = true;
  std::string file;
  int64_t anchor_secs = 0;   // the time at anchor_ns
  int anchor_wday = 1;
  uint64_t anchor_ns = 0;
  bool stopped = true;       // seconds bit 7
  bool osf = true;
  bool ceb = false;
  uint8_t control = 0x80;
  uint8_t trickle = 0;
  uint32_t rate = 1000;
  uint8_t pointer = 0;
  bool first = false;
  // The date written in this transfer: a burst sets the day before the
  // month and the year, so a day that the old month lacks (29 February
  // written in another year) is taken again once they are written.
  int written_day = 0;
  std::array<uint8_t, 10> latch{};
};
State g;

int64_t elapsed_secs() {
  if (g.stopped) return 0;
  uint64_t ns = cpu::now_ns() - g.anchor_ns;
  // The rate is in thousandths of real speed: 100 s at 1010 gives 100000 x 1010 / 1000 / 1000 =
  // 101 s. Dividing down to milliseconds first keeps the product small.
  return int64_t(ns / 1000000 * g.rate / 1000 / 1000);
}

Time now_time() {
  int64_t e = elapsed_secs();
  int64_t s = g.anchor_secs + e;
  // The weekday moves with midnights crossed, not with full 24-hour spans: 20 s after an anchor at
  // 23:59:50 it is one day on, and 7 wraps to 1.
  int64_t days = s / 86400 - g.anchor_secs / 86400;
  int wday = int((g.anchor_wday - 1 + days) % 7) + 1;
  return from_secs(s, wday);
}

void save() {
  if (g.file.empty()) return;
  Time t = now_time();
  FILE* f = std::fopen(g.file.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "ds1340 1 %lld %d %d %d %d %u %u %lld\n", static_cast<long long>(to_secs(t)), t.weekday,
               g.stopped ? 1 : 0, g.osf ? 1 : 0, g.ceb ? 1 : 0, unsigned(g.control), unsigned(g.trickle),
               static_cast<long long>(std::time(nullptr)));
  std::fclose(f);
}

void load() {
  FILE* f = std::fopen(g.file.c_str(), "r");
  if (f == nullptr) return;
  long long secs = 0, host = 0;
  int wday = 1, stopped = 1, osf = 1, ceb = 0;
  unsigned control = 0x80, trickle = 0;
  int n = std::fscanf(f, "ds1340 1 %lld %d %d %d %d %u %u %lld", &secs, &wday, &stopped, &osf, &ceb, &control,
                      &trickle, &host);
  std::fclose(f);
  // A file that does not give all eight fields is ignored as a whole, and the power-on defaults
  // stand.
  if (n != 8) return;
  g.stopped = stopped != 0;
  g.osf = osf != 0;
  g.ceb = ceb != 0;
  g.control = uint8_t(control);
  g.trickle = uint8_t(trickle);
  // A stopped clock gains nothing while away, and a host clock that was set back counts as no time
  // gone, so the chip never runs backwards.
  int64_t gone = g.stopped ? 0 : int64_t(std::time(nullptr)) - host;
  if (gone < 0) gone = 0;
  g.anchor_secs = secs + gone;
  g.anchor_wday = int((wday - 1 + (secs + gone) / 86400 - secs / 86400) % 7) + 1;
  g.anchor_ns = cpu::now_ns();
}

void set_anchor(const Time& t) {
  g.anchor_secs = to_secs(t);
  g.anchor_wday = t.weekday;
  g.anchor_ns = cpu::now_ns();
}

// A field other than the seconds changes: the time becomes t, and the
// second in progress goes on (only writing the seconds restarts it).
void set_keeping_phase(const Time& t) {
  int64_t e = elapsed_secs();
  int64_t s = to_secs(t);
  // With less time since 2000 than has elapsed, the anchor would fall before 2000, which from_secs
  // cannot convert; the second is restarted instead.
  if (g.stopped || s < e) {
    set_anchor(t);
    return;
  }
  // Moving the anchor back by the whole elapsed seconds leaves anchor_ns alone, so the fraction
  // survives. With an anchor at 10:00:00 and 90.4 s gone, setting the minute to 30 makes the time
  // 10:30:30 and the anchor 10:29:00.
  g.anchor_secs = s - e;
  int64_t days = s / 86400 - g.anchor_secs / 86400;
  // The weekday is wound back by the midnights between anchor and t. Adding 7 keeps the remainder
  // from going negative: weekday 1 less one day gives 7.
  g.anchor_wday = int(((t.weekday - 1 - days) % 7 + 7) % 7) + 1;
}

std::array<uint8_t, 10> registers() {
  Time t = now_time();
  int century = ((t.year - 2000) / 100) & 1;
  std::array<uint8_t, 10> r{};
  r[0] = uint8_t(bcd(t.second) | (g.stopped ? 0x80 : 0));
  r[1] = bcd(t.minute);
  r[2] = uint8_t(bcd(t.hour) | (g.ceb ? 0x80 : 0) | (century ? 0x40 : 0));
  r[3] = uint8_t(t.weekday);
  r[4] = bcd(t.day);
  r[5] = bcd(t.month);
  r[6] = bcd((t.year - 2000) % 100);
  r[7] = g.control;
  r[8] = g.trickle;
  r[9] = g.osf ? 0x80 : 0;
  return r;
}

void write_reg(uint8_t p, uint8_t v) {
  Time t = now_time();
  switch (p) {
    case 0: {
      bool stop = (v & 0x80) != 0;
      t.second = clamp(bin(v & 0x7F), 0, 59);
      // This must also renew anchor_ns before the stop bit is cleared, or the time spent stopped
      // would count as elapsed.
      set_anchor(t);
      if (stop && !g.stopped) g.osf = true;
      g.stopped = stop;
      break;
    }
    case 1:
      t.minute = clamp(bin(v & 0x7F), 0, 59);
      set_keeping_phase(t);
      break;
    case 2: {
      int yy = (t.year - 2000) % 100;
      g.ceb = (v & 0x80) != 0;
      t.hour = clamp(bin(v & 0x3F), 0, 23);
      // The century travels with the hour, so writing the hour can move the date by 100 years;
      // writing the year keeps the century.
      t.year = 2000 + ((v & 0x40) ? 100 : 0) + yy;
      t.day = clamp(g.written_day != 0 ? g.written_day : t.day, 1, days_in_month(t.year, t.month));
      set_keeping_phase(t);
      break;
    }
    case 3:
      t.weekday = clamp(v & 7, 1, 7);
      set_keeping_phase(t);
      break;
    case 4:
      g.written_day = clamp(bin(v & 0x3F), 1, 31);
      t.day = clamp(g.written_day, 1, days_in_month(t.year, t.month));
      set_keeping_phase(t);
      break;
    case 5:
      t.month = clamp(bin(v & 0x1F), 1, 12);
      t.day = clamp(g.written_day != 0 ? g.written_day : t.day, 1, days_in_month(t.year, t.month));
      set_keeping_phase(t);
      break;
    case 6: {
      int century = ((t.year - 2000) / 100) & 1;
      t.year = 2000 + 100 * century + clamp(bin(v), 0, 99);
      // Writing 29, 02, 24 in a burst while the year is 2023 gives 28 February after the month,
      // and the remembered 29 makes it 29 February 2024 here.
      t.day = clamp(g.written_day != 0 ? g.written_day : t.day, 1, days_in_month(t.year, t.month));
      set_keeping_phase(t);
      break;
    }
    case 7:
      g.control = v;
      break;
    case 8:
      g.trickle = v;
      break;
    case 9:
      // Software can clear this flag but not set it; writing a one leaves it as it was.
      g.osf = (v & 0x80) != 0 && g.osf;
      break;
    default:
      break;
  }
}

bool on_start(void*, bool read) {
  if (!g.present) return false;
  g.first = !read;
  g.written_day = 0;
  // Reading from a copy keeps a burst consistent when a second or a midnight passes between its
  // bytes.
  if (read) g.latch = registers();
  return true;
}

bool on_write(void*, uint8_t byte) {
  if (g.first) {
    g.pointer = byte < 10 ? byte : 0;
    g.first = false;
    return true;
  }
  write_reg(g.pointer, byte);
  g.pointer = uint8_t((g.pointer + 1) % 10);
  return true;
}

uint8_t on_read(void*) {
  uint8_t v = g.latch[g.pointer];
  g.pointer = uint8_t((g.pointer + 1) % 10);
  return v;
}

void on_stop(void*) {
  // The flag is still set only when a write transfer ended before its pointer byte; reads save as
  // well.
  if (!g.first) save();
}

}  // namespace

void attach(const std::string& state_file) {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  g.attached = true;
  g.file = state_file;
  g.anchor_ns = cpu::now_ns();
  if (!g.file.empty()) load();
  i2c_bus::Device d;
  d.address = kAddress;
  d.start = on_start;
  d.write = on_write;
  d.read = on_read;
  d.stop = on_stop;
  i2c_bus::add_device(d);
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  // Saving has to come before the reset, which clears the file name and the time.
  if (g.attached) save();
  i2c_bus::remove_device(kAddress);
  g = State{};
}

void set_time(const Time& t) {
  cpu::Guard lock(cpu::platform_mutex());
  set_anchor(t);
  g.stopped = false;
  g.osf = false;
  g.ceb = true;
  save();
}

Time time() {
  cpu::Guard lock(cpu::platform_mutex());
  return now_time();
}

bool running() {
  cpu::Guard lock(cpu::platform_mutex());
  return !g.stopped;
}

void set_rate_permille(uint32_t rate) {
  cpu::Guard lock(cpu::platform_mutex());
  Time t = now_time();
  // The time reached at the old rate is fixed first; otherwise the new rate would apply to the
  // seconds already passed. The running fraction of a second is lost.
  set_anchor(t);
  g.rate = rate;
}

void set_present(bool present) {
  cpu::Guard lock(cpu::platform_mutex());
  g.present = present;
}

uint8_t reg(unsigned r) {
  cpu::Guard lock(cpu::platform_mutex());
  return r < 10 ? registers()[r] : 0;
}

}  // namespace hw::ds1340
