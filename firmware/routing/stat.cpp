// The statistics module: counts every frame of a port as the stack sees
// it, and once per interval turns the counts and the chip's error counters
// into rates, ratios, maxima, totals and an overload verdict per port.
#include "firmware/routing/stat.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/routing/stat_core.h"
#include "firmware/routing/stat_mgmt.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// The two events are separate bits, so one wait can return both and the timer thread can test
// each.
constexpr uint32_t kTimerEvent = 0x1;
constexpr uint32_t kStopEvent = 0x2;
constexpr int kTimerPriority = 128;
constexpr uint32_t kTimerStack = 1024;
constexpr uint32_t kPowerLine1 = 6, kPowerLine2 = 10;
constexpr int32_t kDefaultInputClock = 6;

// Stands in for UpdateNodeStatistics when set; null selects the default.
StatUpdateFn g_update = nullptr;

// RTEMS refuses this call until the clock has been set, so callers must handle false.
bool time_of_day(uint32_t* s) { return rtems_clock_get(RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH, s) == RTEMS_SUCCESSFUL; }

void update_counters(TavroUnitCtx* dev) {
  if (g_update != nullptr) {
    g_update(dev);
  } else {
    UpdateNodeStatistics(dev);
  }
}

// The chip counters the module follows: transmission (CRC) errors and
// collisions of the node statistics, the chip's first extended counter
// for missed preambles and its missed-frame counter for missed messages.
void snapshot(TavroStatPortItem& it) {
  // interval() subtracts these values from the current ones, so the device's counters have to be
  // refreshed before the first snapshot of a run.
  it.snap_tx = it.dev->stats.counters[0];
  it.snap_coll = it.dev->stats.counters[11];
  it.snap_pre = it.dev->stats.words[0];
  it.snap_miss = it.dev->stats.words[4];
}

TavroStatPortItem* item_of_dev(const TavroUnitCtx* dev) {
  if (pTavroStat == nullptr || dev == nullptr) return nullptr;
  for (int32_t i = 0; i < pTavroStat->port_count; ++i) {
    // Free slots are zeroed, so the handle test keeps them out of the match.
    if (pTavroStat->items[i].handle != 0 && pTavroStat->items[i].dev == dev) return &pTavroStat->items[i];
  }
  return nullptr;
}

// Shared by the receive and send events; kind is passed on to the activity callback. Ports that
// are not active count nothing.
void count_frame(TavroStatPortItem* it, const uint8_t* frame, uint32_t length, uint32_t kind) {
  if (it == nullptr || !it->active) return;
  ++it->frames;
  // Each frame is charged two bytes beyond its length, so a 10-byte frame adds 12.
  it->bytes += length + 2;
  // The length test protects the read of the first byte, whose 0x40 bit marks a frame on the
  // alternate path.
  if (length != 0 && (frame[0] & 0x40)) ++it->alt_path;
  if (pTavroStat->activity_cb != nullptr) pTavroStat->activity_cb(stat_index_of(it), kind, pTavroStat->user);
}

// Turns a count over t milliseconds into a rate, rounded to nearest: 7 in 2000 ms gives (7000 +
// 1000) / 2000 = 4. The time must not be 0, which StatTimerEventHandler makes sure of.
uint32_t per_second(uint64_t count, uint64_t t) { return uint32_t((count * 1000 + t / 2) / t); }

// Gives thousandths, rounded and capped at 1000: 1 of 3 is 333. Errors without any frame count as
// 1000, since there is nothing to divide by.
uint16_t ratio(uint64_t count, uint64_t n) {
  if (n == 0) return count != 0 ? 1000 : 0;
  const uint64_t r = (count * 1000 + n / 2) / n;
  return uint16_t(r > 1000 ? 1000 : r);
}

// The records are packed: their fields are read and written by value.
template <typename T>
T larger(T a, T b) {
  return b > a ? b : a;
}

// Each field is raised on its own, so the maxima may come from different intervals and need not
// describe one that really occurred.
void raise(TavroStatIval& m, const TavroStatIval& v) {
  m.bits_per_s = larger(m.bits_per_s, v.bits_per_s);
  m.frames_per_s = larger(m.frames_per_s, v.frames_per_s);
  m.crc_per_s = larger(m.crc_per_s, v.crc_per_s);
  m.missed_per_s = larger(m.missed_per_s, v.missed_per_s);
  m.preambles_per_s = larger(m.preambles_per_s, v.preambles_per_s);
  m.collisions_per_s = larger(m.collisions_per_s, v.collisions_per_s);
  m.alt_path_per_s = larger(m.alt_path_per_s, v.alt_path_per_s);
  m.utilisation = larger(m.utilisation, v.utilisation);
  m.crc_ratio = larger(m.crc_ratio, v.crc_ratio);
  m.missed_ratio = larger(m.missed_ratio, v.missed_ratio);
  m.alt_path_ratio = larger(m.alt_path_ratio, v.alt_path_ratio);
  m.collision_ratio = larger(m.collision_ratio, v.collision_ratio);
}

// The channel's bit rate and the bits each frame costs beyond its bytes.
void channel_timing(const TavroStatPortItem& it, uint64_t* bit_rate, uint64_t* channel_rate, uint64_t* overhead) {
  const TavroUnitCtx* dev = it.dev;
  int32_t code = dev->params.w[13];
  // A code outside the clock table would shift by a negative count.
  if (code < 1 || code > 8) code = kDefaultInputClock;
  const KdiConfig& c = dev->node.kdi.cfg;
  // The divider is a power of two held in four configuration bits. Clock code 6 gives 78125 << 5 =
  // 2500000, and a divider field of 1 halves that to 1250000.
  const uint32_t divider = (c.b[2] >> 2) & 0x0F;
  *bit_rate = (uint64_t(78125) << (code - 1)) >> divider;
  uint64_t extra = uint64_t(c.W(2)) + 3;
  *channel_rate = *bit_rate;
  // Power-line channels use a fixed channel rate and a fixed number of extra bits, while the rate
  // computed above is still needed to convert the timing values.
  if (it.xcvr_type == kPowerLine1 || it.xcvr_type == kPowerLine2) {
    *channel_rate = 3987;
    extra = 42;
  }
  const uint64_t t1 = c.W(3), t2 = c.W(4), t3 = c.W(5), t4 = c.W(6);
  // The timing sum is scaled from the computed bit rate to the channel rate, rounded, before the
  // extra bits are added. At 78125 with a channel rate of 3987, a sum of 100 becomes 5, plus 42 is
  // 47. On other channels the two rates are equal and the sum is added as it is.
  const uint64_t x = (c.b[0] & 3) == 3 ? ((t1 + t2 + t3 + 1) / 2 + 4) / 8 : t4 + (t1 + t2 + t3 + 4) / 8;
  *overhead = *bit_rate != 0 ? (x * *channel_rate + *bit_rate / 2) / *bit_rate + extra : extra;
}

// Carries out a pending reset on the timer tick: counting, the overload history and the error
// baselines all begin again from the same moment.
void restart(TavroStatPortItem& it) {
  it.frames = it.bytes = it.alt_path = 0;
  it.slot_intervals = 0;
  it.slot = 0;
  std::memset(it.slot_used, 0, sizeof it.slot_used);
  std::memset(it.slot_overloads, 0, sizeof it.slot_overloads);
  // The first slot is in use from the start, while the others join the overload ratio once the
  // ring reaches them.
  it.slot_used[0] = 1;
  update_counters(it.dev);
  snapshot(it);
  uint32_t tod = 0;
  if (time_of_day(&tod)) {
    it.reset_time = tod;
    // The flag is cleared only along with a valid reset time; otherwise the restart is repeated on
    // a later tick.
    it.reset_pending = 0;
  }
}

// Closes one interval of an active port. t is the measured length in milliseconds and must not be
// 0; tod is the current time in seconds.
void interval(TavroStatPortItem& it, uint64_t t, uint32_t tod) {
  uint64_t bit_rate = 0, rate = 0, overhead = 0;
  channel_timing(it, &bit_rate, &rate, &overhead);
  update_counters(it.dev);
  const TavroNodeStats& s = it.dev->stats;
  // Casting the difference back to the counter's width keeps it right across a wrap: from 65530 to
  // 4 is 10. The two counters from words do the same in 32 bits.
  const uint64_t d_tx = uint16_t(s.counters[0] - it.snap_tx);
  const uint64_t d_coll = uint16_t(s.counters[11] - it.snap_coll);
  const uint64_t d_pre = uint32_t(s.words[0] - it.snap_pre);
  const uint64_t d_miss = uint32_t(s.words[4] - it.snap_miss);
  const uint64_t n = it.frames, b = it.bytes, p = it.alt_path, h = t / 2;

  TavroStatTotals& tot = it.totals;
  tot.seconds = tod - it.reset_time;
  tot.frames += n;
  tot.crc += d_tx;
  tot.missed += d_miss;
  tot.preambles += d_pre;
  tot.collisions += d_coll;
  tot.alt_path += p;
  // The average covers the time since the reset and stays 0 while no full second has passed.
  tot.avg_fps = tot.seconds != 0 ? uint32_t((tot.frames + tot.seconds / 2) / tot.seconds) : 0;

  TavroStatIval& v = it.last;
  // Payload bits and per-frame overhead are scaled separately. With 1000 bytes, 50 frames and an
  // overhead of 40 bits in 1000 ms, this is 8000 + 2000 = 10000 bits per second; on a 78125
  // channel the utilisation is then 128, or 12.8 percent.
  v.bits_per_s = uint32_t(((b * 1000 + h) / t) * 8 + (n * overhead * 1000 + h) / t);
  v.frames_per_s = per_second(n, t);
  v.crc_per_s = per_second(d_tx, t);
  v.missed_per_s = per_second(d_miss, t);
  v.preambles_per_s = per_second(d_pre, t);
  v.collisions_per_s = per_second(d_coll, t);
  v.alt_path_per_s = per_second(p, t);
  const uint64_t u = rate != 0 ? (uint64_t(v.bits_per_s) * 1000 + rate / 2) / rate : 1000;
  v.utilisation = uint16_t(u > 1000 ? 1000 : u);
  // The ratios are taken against all frames counted on the port, sent and received together.
  v.crc_ratio = ratio(d_tx, n);
  v.missed_ratio = ratio(d_miss, n);
  v.collision_ratio = ratio(d_coll, n);
  v.alt_path_ratio = n != 0 ? ratio(p, n) : 0;
  raise(it.maxima, v);

  // The ring moves on at the start of the interval after a slot has filled up. The slot entered is
  // cleared, which drops the oldest overload counts from the history.
  if (it.slot_intervals >= STAT_SLOT_INTERVALS) {
    it.slot = (it.slot + 1) % STAT_SLOTS;
    it.slot_used[it.slot] = 1;
    it.slot_overloads[it.slot] = 0;
    it.slot_intervals = 0;
  }
  ++it.slot_intervals;

  const TavroStatPortCfg& c = it.cfg;
  // A limit of 0 switches its check off, and a value equal to the limit already counts as reached.
  auto reached = [](uint32_t limit, uint32_t value) { return limit != 0 && value >= limit; };
  const bool over = reached(c.bandwidth, v.utilisation) || reached(c.crc, v.crc_ratio) ||
                    reached(c.alt_path, v.alt_path_ratio) || reached(c.collisions, v.collision_ratio) ||
                    reached(c.preambles, v.preambles_per_s) || reached(c.missed, v.missed_per_s);
  if (over) {
    tot.overload = 1;
    it.status |= 1;
    ++it.slot_overloads[it.slot];
  } else {
    tot.overload = 0;
    it.status &= ~1u;
  }
  // The status callback runs after each evaluated interval, whether or not the status changed.
  if (pTavroStat->status_cb != nullptr) pTavroStat->status_cb(stat_index_of(&it), it.status, pTavroStat->user);

  // The divisor is the number of intervals on record: those of the current slot plus a full slot
  // for each other one in use. It is at least 1, because slot_intervals was just incremented.
  // Three overloads in 40 intervals give (300 + 20) / 40 = 8 percent.
  uint64_t sum = 0, d = it.slot_intervals;
  for (uint32_t k = 0; k < STAT_SLOTS; ++k) {
    sum += it.slot_overloads[k];
    if (k != it.slot && it.slot_used[k]) d += STAT_SLOT_INTERVALS;
  }
  const uint64_t r = (sum * 100 + d / 2) / d;
  tot.overload_ratio = uint8_t(r > 100 ? 100 : r);

  it.frames = it.bytes = it.alt_path = 0;
  // The baseline is taken from the same readings used for the differences above, with no refresh
  // between, so errors arriving meanwhile fall into the next interval.
  snapshot(it);
  for (uint32_t k = 0; k < STAT_IVAL_CBS; ++k) {
    // The callbacks get pointers to the port's own records, which later intervals overwrite.
    if (it.cb[k] != nullptr) it.cb[k](it.handle, &it.totals, &it.last, &it.maxima, it.cb_user[k]);
  }
}

// ---- the timer thread -------------------------------------------------------------------

struct TimerStart {
  // create() keeps this record on its stack, so the thread must not touch it after releasing the
  // semaphore.
  OssiSemId sem;
  OssiThreadId tid;
  int status;
};

// The timer routine only wakes the thread, whose id it gets as the user value; the statistics work
// is not done here.
void StatTimerServiceRoutine(OssiTimerId, void* user) {
  _OssiEventSend(OssiThreadId(reinterpret_cast<uintptr_t>(user)), kTimerEvent);
}

void StatTimerThread(uintptr_t arg, uintptr_t) {
  TimerStart* st = reinterpret_cast<TimerStart*>(arg);
  const OssiThreadId self = rtems_task_self();
  OssiTimerId timer = 0;
  if (_OssiTimerCreate(&timer) != OSSI_OK) {
    st->status = 3;
    _OssiSemRelease(st->sem);
    return;
  }
  st->tid = self;
  st->status = 0;
  _OssiSemRelease(st->sem);
  for (;;) {
    // With dispatching off, no other task can free the statistics between the test of the pointer
    // and the use of its fields.
    _Thread_Disable_dispatch();
    TavroStat* s = pTavroStat;
    const uint32_t ticks = s != nullptr ? s->interval : 0;
    // This marks the start of the interval, from which StatTimerEventHandler measures the elapsed
    // time.
    if (s != nullptr) s->last_tick = rtems_clock_ticks_since_boot();
    _Thread_Enable_dispatch();
    // The timer is armed anew on each pass, so a changed interval takes effect after the running
    // one. With no interval the thread just waits for an event.
    if (ticks != 0) {
      _OssiTimerFireAfter(timer, ticks, StatTimerServiceRoutine, reinterpret_cast<void*>(uintptr_t(self)));
    }
    uint32_t got = 0;
    _OssiEventWait(kTimerEvent | kStopEvent, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    // Stop is tested first, so a tick that arrives together with it is dropped.
    if (got & kStopEvent) break;
    // The tick goes through the extension module's API like the other calls and reaches
    // StatTimerEventHandler from StatCbHandlerGlobal.
    if (got & kTimerEvent) TavroExtModuleAPICall(STAT_API_TICK, nullptr, nullptr);
  }
  _OssiTimerCancel(timer);
  _OssiTimerDelete(timer);
}

// ---- creation and shutdown ----------------------------------------------------------------

struct StatInitCall {
  // Carries the parameters into the INIT event and the result back out; it lives on the stack of
  // TavroStatInit.
  const TavroStatInitParams* params;
  int result;
};

void destroy() {
  TavroStat* s = pTavroStat;
  // The global is cleared before the memory is freed, so the timer thread finds either a usable
  // object or null.
  pTavroStat = nullptr;
  if (s == nullptr) return;
  std::free(s->items);
  std::free(s);
}

// Returns 0, or 5 when already initialised, 4 without memory, 2 when the registration fails and 3
// when the timer cannot be set up.
int create(const TavroStatInitParams* p) {
  if (pTavroStat != nullptr) return 5;
  TavroStat* s = static_cast<TavroStat*>(std::calloc(1, sizeof(TavroStat)));
  if (s == nullptr) return 4;
  // The zeroed array matters: a handle of 0 marks a free port slot.
  s->items = static_cast<TavroStatPortItem*>(std::calloc(size_t(p->port_count), sizeof(TavroStatPortItem)));
  if (s->items == nullptr) {
    std::free(s);
    return 4;
  }
  s->port_count = p->port_count;
  // The product is formed in 64 bits and divided last, so that neither overflow nor early rounding
  // spoils the tick count.
  s->interval = uint32_t(uint64_t(time_ticks_per_second()) * STAT_INTERVAL_MS / 1000);
  // The global has to be in place before the timer thread starts, because its first pass reads the
  // interval from it and would not arm the timer on null.
  pTavroStat = s;
  if (TavroExtModuleRegisterGlobal(StatCbHandlerGlobal, 0) != 0) {
    destroy();
    return 2;
  }
  _perfmon_open(nullptr);
  // Free memory at this point is the baseline from which StatTimerEventHandler computes the memory
  // in use.
  _perfmon_memstat(PERFMON_HEAP, &s->mem_start[0]);
  _perfmon_memstat(PERFMON_WORKSPACE, &s->mem_start[1]);
  _perfmon_cpustat_sample(&s->cpu_sample);
  // Undoes the steps taken so far, newest first, and passes the result code through.
  auto fail = [&](int r) {
    TavroExtModuleUnregisterGlobal(StatCbHandlerGlobal, 0);
    _perfmon_close();
    destroy();
    return r;
  };
  TimerStart st{0, 0, 3};
  if (_OssiSemCreate(&st.sem, 0) != OSSI_OK) return fail(3);
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kTimerPriority, kTimerStack, StatTimerThread, reinterpret_cast<uintptr_t>(&st), 0) !=
          OSSI_OK ||
      _OssiThreadStart(tid) != OSSI_OK) {
    // A thread that was created but did not start has to be deleted here, since it will never end
    // by itself.
    if (tid != 0) _OssiThreadDelete(tid);
    _OssiSemDelete(st.sem);
    return fail(3);
  }
  // Waits until the thread has reported whether it got its timer; only then is the status valid
  // and the semaphore free to be deleted.
  _OssiSemObtain(st.sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(st.sem);
  if (st.status != 0) return fail(st.status);
  s->timer_thread = tid;
  s->timer_running = 1;
  s->error_cb = p->error_cb;
  s->status_cb = p->status_cb;
  s->activity_cb = p->activity_cb;
  s->user = p->user;
  return 0;
}

int shutdown() {
  TavroStat* s = pTavroStat;
  if (s == nullptr) return 0;
  // Nothing is torn down while a port is still active.
  for (int32_t i = 0; i < s->port_count; ++i) {
    if (s->items[i].handle != 0 && s->items[i].active) return 7;
  }
  for (int32_t i = 0; i < s->port_count; ++i) {
    TavroStatPortItem& it = s->items[i];
    if (it.handle == 0) continue;
    // A failure stops the shutdown halfway, but slots already released are zeroed, so a repeated
    // call skips them and goes on.
    if (TavroExtModuleUnregisterDevice(it.dev->index, StatCbHandlerDevice, 0) != 0) return 2;
    std::memset(&it, 0, sizeof it);
  }
  if (s->timer_running) {
    // The thread cancels and deletes its own timer once it sees this event.
    _OssiEventSend(s->timer_thread, kStopEvent);
    s->timer_running = 0;
  }
  _perfmon_close();
  TavroExtModuleUnregisterGlobal(StatCbHandlerGlobal, 0);
  TavroExtModuleUnregisterDevice(-1, StatCbHandlerDevice, 0);
  destroy();
  return 0;
}

int add_port(KdiHandle h, int32_t port, uint32_t xcvr) {
  TavroUnitCtx* dev = GetQnCtxFromHandle(h);
  if (dev == nullptr || port < 0 || port >= pTavroStat->port_count) return 1;
  // A handle, a device and a port number can each be in use only once; a clash with any of them
  // gives 6.
  if (stat_item_of_handle(h) != nullptr || item_of_dev(dev) != nullptr || pTavroStat->items[port].handle != 0) return 6;
  if (dev->state != TAVRO_DEV_OPENED) return 7;
  TavroStatPortItem& it = pTavroStat->items[port];
  std::memset(&it, 0, sizeof it);
  // The slot is filled before the device handler is registered, because that handler finds its
  // port by handle or device.
  it.handle = h;
  it.dev = dev;
  it.xcvr_type = xcvr;
  // Power-line ports start from the CRC limit their channels need.
  const bool power_line = xcvr == kPowerLine1 || xcvr == kPowerLine2;
  // The CRC limit is in thousandths: 150 is 15 percent for power-line ports, 50 is 5 percent for
  // the others. Entries of 0 leave their check off.
  it.cfg = TavroStatPortCfg{700, uint16_t(power_line ? 150 : 50), 0, 50, 0, 1};
  if (TavroExtModuleRegisterDevice(dev->index, StatCbHandlerDevice, 0) != 0) {
    // Zeroing the slot makes it free again after a failed registration.
    std::memset(&it, 0, sizeof it);
    return 2;
  }
  return 0;
}

int remove_port(KdiHandle h) {
  TavroStatPortItem* it = stat_item_of_handle(h);
  // Removing an unknown port counts as success, so a repeated removal does no harm; an active port
  // is refused with 7.
  if (it == nullptr) return 0;
  if (it->active) return 7;
  if (TavroExtModuleUnregisterDevice(it->dev->index, StatCbHandlerDevice, 0) != 0) return 2;
  std::memset(it, 0, sizeof *it);
  return 0;
}

// Only the ratio limits have a ceiling, since ratios end at 1000. The preamble and missed-message
// limits are rates per second and are not checked.
bool limits_ok(const TavroStatPortCfg* c) {
  return c->bandwidth <= 1000 && c->crc <= 1000 && c->alt_path <= 1000 && c->collisions <= 1000;
}

// The argument record of every API call.
struct StatApiCall {
  // The meaning of in and out depends on the API code. The record and what it points to stay with
  // the caller, so the handler has to finish with them before the call returns.
  int32_t result;
  KdiHandle handle;
  const void* in;
  void* out[3];
  TavroStatIvalCb cb;
  uintptr_t user;
};

// Runs only while the statistics exist: StatCbHandlerGlobal tests the pointer before calling.
int api(uint32_t code, StatApiCall* c) {
  TavroStat* s = pTavroStat;
  switch (code) {
    case STAT_API_SHUTDOWN:
      return shutdown();
    case STAT_API_ADD_PORT: {
      const uint32_t* a = static_cast<const uint32_t*>(c->in);
      return add_port(c->handle, int32_t(a[0]), a[1]);
    }
    case STAT_API_REMOVE_PORT:
      return remove_port(c->handle);
    case STAT_API_GET_CHANNEL: {
      TavroStatPortItem* it = stat_item_of_handle(c->handle);
      if (it == nullptr) return 1;
      // Each of the three outputs is optional, and a null pointer skips it.
      if (c->out[0] != nullptr) std::memcpy(c->out[0], &it->totals, sizeof it->totals);
      if (c->out[1] != nullptr) std::memcpy(c->out[1], &it->last, sizeof it->last);
      if (c->out[2] != nullptr) std::memcpy(c->out[2], &it->maxima, sizeof it->maxima);
      return 0;
    }
    case STAT_API_RESET_CHANNEL:
      return StatResetChannelStatsHandler(c->handle);
    case STAT_API_GET_SYS: {
      TavroSysStats* o = static_cast<TavroSysStats*>(c->out[0]);
      *o = TavroSysStats{s->peak_memory, s->memory, s->peak_cpu, s->cpu, {0, 0}};
      return 0;
    }
    case STAT_API_RESET_SYS:
      return StatResetSysStatsHandler();
    case STAT_API_REG_IVAL:
    case STAT_API_UNREG_IVAL: {
      TavroStatPortItem* it = stat_item_of_handle(c->handle);
      if (code == STAT_API_UNREG_IVAL) {
        for (int32_t i = 0; i < s->port_count; ++i) {
          TavroStatPortItem& x = s->items[i];
          if (x.handle != c->handle) continue;
          for (uint32_t k = 0; k < STAT_IVAL_CBS; ++k) {
            // Callback and user value must both match, and one call removes one registration.
            if (x.cb[k] == c->cb && x.cb_user[k] == c->user) {
              x.cb[k] = nullptr;
              x.cb_user[k] = 0;
              return 0;
            }
          }
        }
        return 1;
      }
      if (it == nullptr) return 1;
      // The first free place is taken and duplicates are not looked for, so a pair registered
      // twice is called twice per interval. A full list gives 3.
      for (uint32_t k = 0; k < STAT_IVAL_CBS; ++k) {
        if (it->cb[k] == nullptr) {
          it->cb[k] = c->cb;
          it->cb_user[k] = c->user;
          return 0;
        }
      }
      return 3;
    }
    case STAT_API_SET_CONFIG: {
      const TavroStatConfig* cfg = static_cast<const TavroStatConfig*>(c->in);
      // The timer thread reads the interval under the same guard.
      _Thread_Disable_dispatch();
      s->interval = cfg->interval;
      _Thread_Enable_dispatch();
      return 0;
    }
    case STAT_API_GET_CONFIG: {
      TavroStatConfig* o = static_cast<TavroStatConfig*>(c->out[0]);
      _Thread_Disable_dispatch();
      o->interval = s->interval;
      _Thread_Enable_dispatch();
      return 0;
    }
    case STAT_API_SET_PORT_CONFIG: {
      TavroStatPortItem* it = stat_item_of_handle(c->handle);
      const TavroStatPortCfg* cfg = static_cast<const TavroStatPortCfg*>(c->in);
      // An invalid limit rejects the whole record, and the port keeps its earlier configuration.
      if (it == nullptr || !limits_ok(cfg)) return 1;
      it->cfg = *cfg;
      return 0;
    }
    case STAT_API_GET_PORT_CONFIG: {
      TavroStatPortItem* it = stat_item_of_handle(c->handle);
      if (it == nullptr) return 1;
      *static_cast<TavroStatPortCfg*>(c->out[0]) = it->cfg;
      return 0;
    }
    default:
      return 1;
  }
}

int call(uint32_t code, StatApiCall* c) {
  // The preset 2 is what the caller sees if no handler fills in a result.
  c->result = 2;
  if (TavroExtModuleAPICall(code, c, nullptr) != 0) return 2;
  return c->result;
}

// The update function is cleared too, so the next start begins with the default one.
void reset_stat() {
  destroy();
  g_update = nullptr;
}

}  // namespace

BSP_STARTUP_ENTRY(routing_stat, "stat", 70, nullptr, reset_stat);

int StatCbHandlerGlobal(uint32_t event, void* arg, uintptr_t user) {
  switch (event) {
    case TAVRO_EXT_INIT: {
      // The user value is a StatInitCall only for the registration made by TavroStatInit; create()
      // registers the same handler with 0, hence the null test.
      StatInitCall* c = reinterpret_cast<StatInitCall*>(user);
      if (c != nullptr) c->result = create(c->params);
      return 1;
    }
    case TAVRO_EXT_SHUTDOWN:
      shutdown();
      return 0;
    case TAVRO_EXT_API: {
      TavroExtApiArgs* a = static_cast<TavroExtApiArgs*>(arg);
      if (a == nullptr) return 0;
      if (a->code == STAT_API_TICK) {
        if (pTavroStat != nullptr) StatTimerEventHandler();
        return 1;
      }
      // The range test relies on the API codes lying between STAT_API_SHUTDOWN and
      // STAT_API_UNREG_IVAL. Codes outside it return 0 as not handled.
      if (a->code < STAT_API_SHUTDOWN || a->code > STAT_API_UNREG_IVAL) return 0;
      StatApiCall* c = static_cast<StatApiCall*>(a->in);
      if (c != nullptr) c->result = pTavroStat != nullptr ? api(a->code, c) : 2;
      return 1;
    }
    default:
      return 0;
  }
}

int StatCbHandlerDevice(uint32_t event, void* arg, uintptr_t) {
  if (pTavroStat == nullptr) return 0;
  switch (event) {
    case TAVRO_EXT_FRAME_RECEIVED: {
      TavroExtFrameReceived* e = static_cast<TavroExtFrameReceived*>(arg);
      if (e != nullptr && e->packet != nullptr) {
        // The activity callback sees kind 0 for a received frame, 1 for a sent one and 2 for a
        // transmission error.
        count_frame(item_of_dev(e->packet->dev), e->packet->frame, e->packet->frame_length, 0);
      }
      return 1;
    }
    case TAVRO_EXT_FRAME_SENT:
    case TAVRO_EXT_XMIT_ERROR: {
      TavroExtFrame* e = static_cast<TavroExtFrame*>(arg);
      // The index is checked against the device count before it is used on the device array.
      if (e == nullptr || unitCtx == nullptr || e->index < 0 || e->index >= iNumQnRequested) return 1;
      TavroStatPortItem* it = item_of_dev(&unitCtx[e->index]);
      if (event == TAVRO_EXT_FRAME_SENT) {
        count_frame(it, e->frame, e->length, 1);
      } else if (it != nullptr && it->active && pTavroStat->activity_cb != nullptr) {
        // A transmission error is only reported as activity; it adds nothing to the frame or byte
        // counts.
        pTavroStat->activity_cb(stat_index_of(it), 2, pTavroStat->user);
      }
      return 1;
    }
    case TAVRO_EXT_MODE_CHANGE: {
      TavroExtModeChange* m = static_cast<TavroExtModeChange*>(arg);
      if (m == nullptr || m->filter == nullptr) return 1;
      TavroStatPortItem* it = stat_item_of_handle(m->handle);
      // An active port needs to see all frames to measure the channel, so its filter is widened,
      // but only in a mode that already takes part in traffic.
      if (it != nullptr && it->active && (*m->filter & KDI_FILTER_TAKES_PART)) *m->filter |= KDI_FILTER_SEE_ALL;
      return 1;
    }
    case TAVRO_EXT_STARTED: {
      const KdiHandle* h = static_cast<const KdiHandle*>(arg);
      TavroStatPortItem* it = h != nullptr ? stat_item_of_handle(*h) : nullptr;
      if (it == nullptr || it->active) return 1;
      it->active = 1;
      stat_reset_item(*it);
      // The second module is not tried if the first fails. On failure the system module is
      // deregistered and the port goes back to inactive, so no half-started port keeps counting.
      if (RegisterSystemStatMgmtModuleEx(it->handle) == 0 || RegisterChannelStatMgmtModuleEx(it->handle) == 0) {
        if (pTavroStat->error_cb != nullptr) pTavroStat->error_cb(stat_index_of(it), 2, pTavroStat->user);
        DeregisterSystemStatMgmtModuleEx(it->handle);
        it->active = 0;
      }
      return 1;
    }
    case TAVRO_EXT_STOPPED: {
      const KdiHandle* h = static_cast<const KdiHandle*>(arg);
      TavroStatPortItem* it = h != nullptr ? stat_item_of_handle(*h) : nullptr;
      if (it == nullptr || !it->active) return 1;
      // With the flag cleared, later frame events and timer ticks pass this port by.
      it->active = 0;
      DeregisterSystemStatMgmtModuleEx(it->handle);
      DeregisterChannelStatMgmtModuleEx(it->handle);
      return 1;
    }
    case TAVRO_EXT_RESET: {
      const KdiHandle* h = static_cast<const KdiHandle*>(arg);
      TavroStatPortItem* it = h != nullptr ? stat_item_of_handle(*h) : nullptr;
      if (it != nullptr) stat_reset_item(*it);
      return 1;
    }
    default:
      return 0;
  }
}

void StatTimerEventHandler() {
  TavroStat* s = pTavroStat;
  // The unsigned difference stays right when the tick counter wraps. At 100 ticks per second, 250
  // ticks are 2500 ms.
  const uint64_t t = uint64_t(rtems_clock_ticks_since_boot() - s->last_tick) * 1000 / time_ticks_per_second();
  uint32_t tod = 0;
  // A zero time would be a divisor in the rate formulas, and the totals need the time of day, so
  // no port is evaluated without both.
  if (t == 0 || !time_of_day(&tod)) return;
  for (int32_t i = 0; i < s->port_count; ++i) {
    TavroStatPortItem& it = s->items[i];
    if (it.handle == 0 || !it.active) continue;
    if (it.reset_pending) {
      // A port with a pending reset is restarted instead of evaluated, so its first figures come
      // one tick later.
      restart(it);
    } else {
      interval(it, t, tod);
    }
  }
  // Memory in use since the start; more free than at the start is none.
  PerfmonMemStat heap{}, ws{};
  _perfmon_memstat(PERFMON_HEAP, &heap);
  _perfmon_memstat(PERFMON_WORKSPACE, &ws);
  // Heap and workspace changes are summed with their signs: 800 bytes less heap and 100 bytes more
  // workspace make 700 in use.
  const int64_t used = (int64_t(s->mem_start[0].free_bytes) - heap.free_bytes) +
                       (int64_t(s->mem_start[1].free_bytes) - ws.free_bytes);
  s->memory = used > 0 ? uint32_t(used) : 0;
  if (s->memory > s->peak_memory) s->peak_memory = s->memory;
  s->cpu = uint8_t(uint32_t(_perfmon_cpustat_usage(&s->cpu_sample)) / 10);
  if (s->cpu > s->peak_cpu) s->peak_cpu = s->cpu;
}

void StatSetUpdateFn(StatUpdateFn fn) { g_update = fn; }

// ---- the API functions ----------------------------------------------------------------------

int TavroStatInit(const TavroStatInitParams* params) {
  if (params == nullptr || params->port_count <= 0) return 1;
  // The result starts at 2, so a registration that never reaches create() still reports failure.
  StatInitCall c{params, 2};
  if (TavroExtModuleRegister(StatCbHandlerGlobal, 0, reinterpret_cast<uintptr_t>(&c)) != 0) return 2;
  return c.result;
}

int TavroStatShutdown() {
  StatApiCall c{};
  return call(STAT_API_SHUTDOWN, &c);
}

int TavroStatAddPort(KdiHandle handle, int32_t port, uint32_t xcvr_type) {
  if (handle == 0 || port < 0 || xcvr_type == 0) return 1;
  // The port number and transceiver type travel as a two-word array, which api() unpacks in this
  // order.
  const uint32_t a[2] = {uint32_t(port), xcvr_type};
  StatApiCall c{};
  c.handle = handle;
  c.in = a;
  return call(STAT_API_ADD_PORT, &c);
}

int TavroStatRemovePort(KdiHandle handle) {
  if (handle == 0) return 1;
  StatApiCall c{};
  c.handle = handle;
  return call(STAT_API_REMOVE_PORT, &c);
}

int TavroStatGetChannelStats(KdiHandle handle, TavroStatTotals* totals, TavroStatIval* last, TavroStatIval* maxima) {
  if (handle == 0) return 1;
  StatApiCall c{};
  c.handle = handle;
  // Any of the three pointers may be null when the caller does not want that record.
  c.out[0] = totals;
  c.out[1] = last;
  c.out[2] = maxima;
  return call(STAT_API_GET_CHANNEL, &c);
}

int TavroStatResetChannelStats(KdiHandle handle) {
  StatApiCall c{};
  c.handle = handle;
  return call(STAT_API_RESET_CHANNEL, &c);
}

int TavroStatGetSysStats(TavroSysStats* out) {
  if (out == nullptr) return 1;
  StatApiCall c{};
  c.out[0] = out;
  return call(STAT_API_GET_SYS, &c);
}

int TavroStatResetSysStats() {
  StatApiCall c{};
  return call(STAT_API_RESET_SYS, &c);
}

int TavroStatRegisterIvalCb(KdiHandle handle, TavroStatIvalCb cb, uintptr_t user) {
  if (handle == 0 || cb == nullptr) return 1;
  StatApiCall c{};
  c.handle = handle;
  c.cb = cb;
  c.user = user;
  return call(STAT_API_REG_IVAL, &c);
}

// Takes the same handle, callback and user value as the registration; 1 means that no such entry
// was found or an argument was empty.
int TavroStatUnregisterIvalCb(KdiHandle handle, TavroStatIvalCb cb, uintptr_t user) {
  if (handle == 0 || cb == nullptr) return 1;
  StatApiCall c{};
  c.handle = handle;
  c.cb = cb;
  c.user = user;
  return call(STAT_API_UNREG_IVAL, &c);
}

int TavroStatSetConfig(const TavroStatConfig* config) {
  // An interval of 0 would never be armed: the statistics would stop.
  if (config == nullptr || config->interval == 0) return 1;
  StatApiCall c{};
  c.in = config;
  return call(STAT_API_SET_CONFIG, &c);
}

int TavroStatGetConfig(TavroStatConfig* out) {
  if (out == nullptr) return 1;
  StatApiCall c{};
  c.out[0] = out;
  return call(STAT_API_GET_CONFIG, &c);
}

int TavroStatSetPortConfig(KdiHandle handle, const TavroStatPortCfg* cfg) {
  // The limits are tested here before the call is passed on; api() tests them again and returns
  // the same code.
  if (handle == 0 || cfg == nullptr || !limits_ok(cfg)) return 1;
  StatApiCall c{};
  c.handle = handle;
  c.in = cfg;
  return call(STAT_API_SET_PORT_CONFIG, &c);
}

int TavroStatGetPortConfig(KdiHandle handle, TavroStatPortCfg* out) {
  if (handle == 0 || out == nullptr) return 1;
  StatApiCall c{};
  c.handle = handle;
  c.out[0] = out;
  return call(STAT_API_GET_PORT_CONFIG, &c);
}
