/*
 * Routes generic clock calls through a table of functions to the low-level chip driver, and tests
 * the clock against the system tick. rtc_open builds the handle through devclass_open, with fill
 * copying the row's functions. Each later operation takes a local copy of the handle and calls the
 * driver through it, and fails with -1 if the copy cannot be made. The self-test uses the same
 * public calls.
 */
#include "firmware/drivers/rtc.h"

#include "firmware/drivers/devclass.h"
#include "firmware/drivers/ds1340.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

void* ll_open(const char* name) { return ds1340_open(name); }
int ll_close(void* ll) { return ds1340_close(static_cast<Ds1340Handle*>(ll)); }
int ll_get(void* ll, struct tm* t) { return ds1340_get_rtc(static_cast<Ds1340Handle*>(ll), t); }
int ll_set(void* ll, const struct tm* t) { return ds1340_set_rtc(static_cast<Ds1340Handle*>(ll), t); }
int ll_halt(void* ll) { return ds1340_halt_rtc(static_cast<Ds1340Handle*>(ll)); }
int ll_dump(void* ll) { return ds1340_dump_rtc_regs(static_cast<Ds1340Handle*>(ll)); }

void fill(RtcHandle* h, const RtcRow& r) {
  h->open = r.open;
  h->close = r.close;
  h->get = r.get;
  h->set = r.set;
  h->halt = r.halt;
  h->dump = r.dump;
}

int64_t seconds_of(const struct tm& t) {
  return time_utc_seconds(&t);
}

bool same_time(const struct tm& a, const struct tm& b) { return seconds_of(a) == seconds_of(b); }

}  // namespace

// Halt and dump may be null in a row and then report -1; get and set are called unchecked, so
// every row must supply them.
const RtcRow _rtc_devices[1] = {
    {
        .lowlevel = "ds1340_0",
        .open = ll_open,
        .close = ll_close,
        .get = ll_get,
        .set = ll_set,
        .halt = ll_halt,
        .dump = ll_dump,
    },
};

RtcHandle* rtc_open(const char* name) { return devclass_open<RtcHandle>("rtc_", name, _rtc_devices, fill); }

int rtc_close(RtcHandle* h) { return devclass_close(h); }

int rtc_get(RtcHandle* h, struct tm* t) {
  RtcHandle c;
  if (t == nullptr || !devclass_copy(h, &c)) return -1;
  return c.get(c.ll, t);
}

int rtc_set(RtcHandle* h, const struct tm* t) {
  RtcHandle c;
  if (t == nullptr || !devclass_copy(h, &c)) return -1;
  return c.set(c.ll, t);
}

int rtc_halt(RtcHandle* h) {
  RtcHandle c;
  if (!devclass_copy(h, &c) || c.halt == nullptr) return -1;
  return c.halt(c.ll);
}

int rtc_dump_regs(RtcHandle* h) {
  RtcHandle c;
  if (!devclass_copy(h, &c) || c.dump == nullptr) return -1;
  return c.dump(c.ll);
}

int rtc_test(RtcHandle* h, const struct tm* test_time) {
  if (test_time == nullptr) return -1;
  const uint32_t tps = time_ticks_per_second();
  // Three seconds bound each wait, so a stopped clock fails the test instead of looping forever.
  const uint32_t limit = uint32_t(time_ms_to_ticks(3000));

  int r = rtc_set(h, test_time);
  if (r != 0) return r;
  struct tm r1{};
  r = rtc_get(h, &r1);
  if (r != 0) return r;
  int64_t ahead = seconds_of(r1) - seconds_of(*test_time);
  // Reading back may land a little later than the set time, but never earlier.
  if (ahead < 0 || ahead > 5) return -1;

  // Wait for the next second of the clock.
  struct tm r2{};
  uint32_t start = rtems_clock_ticks_since_boot();
  do {
    r = rtc_get(h, &r2);
    if (r != 0) return r;
    // The unsigned difference stays right when the tick counter wraps.
    if (rtems_clock_ticks_since_boot() - start > limit) return -1;
  } while (same_time(r1, r2));

  // Measure one second of it.
  struct tm r3{};
  // Timing starts just after the clock has changed its second; starting anywhere else would
  // measure only part of one.
  start = rtems_clock_ticks_since_boot();
  uint32_t ticks;
  do {
    r = rtc_get(h, &r3);
    if (r != 0) return r;
    ticks = rtems_clock_ticks_since_boot() - start;
    if (ticks > limit) return -1;
  } while (same_time(r2, r3));
  // With 100 ticks per second, 95 to 105 ticks pass. A slow tick rate makes this coarse: at 10 per
  // second only exactly 10 ticks pass.
  uint32_t ms = ticks * 1000 / tps;
  return ms >= 950 && ms <= 1050 ? 0 : -1;
}
