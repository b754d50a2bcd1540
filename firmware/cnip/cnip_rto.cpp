// The relative-timeout service.  Every access to the table and the service
// state runs with task dispatching disabled; memory is allocated and freed
// outside those sections, so the table pointer is read afresh in each.
#include "firmware/cnip/cnip_rto.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

// Posts time-out events into component queues from one shared table of slots. Arming a slot works
// out the nearest expiry and fires a single executive timer for it; the timer's callback only
// sends an event to the service thread, which walks the table, posts what is due and fires the
// timer for the next expiry. The first cnip_rto_init builds table, timer and thread, and the last
// cnip_rto_shutdown takes them down, so both must bracket the use of slots. A pointer into the
// table is good only within one dispatch-disabled section, because growth replaces the table;
// callers therefore hold handles.
cnip_rto_timer* rto_list = nullptr;
uint32_t rto_capacity = 0;
uint32_t rto_users = 0;
OssiTimerId rto_timer_hndl = 0;
uint32_t rto_ev_hndl = 0;
OssiThreadId rto_tid = 0;

namespace {

constexpr const char* kSrc = "cnip_rto";
constexpr uint32_t kEventTimer = 1;
constexpr uint32_t kEventExit = 2;
constexpr int32_t kNoCandidate = 0x7FFFFFE1;

bool rto_creating = false;  // one user is making the service

uint32_t now_ticks() {
  uint32_t t = 0;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t);
  return t;
}

bool active(const cnip_rto_timer& t) { return t.mode > CNIP_RTO_STOPPED; }

// Runs in the executive's timer context.
void _rto_timer_cb(OssiTimerId, void*) {
  // The callback does no table work itself, it only wakes the thread. Both values are zero once
  // the service is stopped, so a late expiry sends nothing.
  if (rto_users != 0 && rto_ev_hndl != 0) _OssiEventSend(rto_ev_hndl, kEventTimer);
}

// Fires the service timer for the nearest expiry; inside the section.
void _rto_arm_timer(uint32_t now) {
  // Scans the whole table on each call, because the slot that was nearest may have been stopped,
  // deleted or moved to a later expiry since the last arming.
  int32_t candidate = kNoCandidate;
  for (uint32_t i = 0; i < rto_capacity; ++i) {
    const cnip_rto_timer& t = rto_list[i];
    if (!active(t)) continue;
    // The signed difference keeps the order right when the tick counter wraps: with now 0xFFFFFFF0
    // and expiry 0x00000010 it is 32 ticks ahead, not far in the past.
    int32_t d = int32_t(t.expiry - now);
    if (d <= candidate) candidate = d;
  }
  if (candidate == kNoCandidate) return;
  // A slot left due by a full queue gives zero or a negative distance; raising it to 1 makes the
  // thread try again one tick later.
  _OssiTimerFireAfter(rto_timer_hndl, uint32_t(candidate < 1 ? 1 : candidate), _rto_timer_cb, nullptr);
}

// One pass of the timer thread: posts every slot that is due.  A slot
// whose queue is full stays due and is posted at a later pass, so that no
// expiry is lost.
void _rto_post_timers() {
  uint32_t now = now_ticks();
  _Thread_Disable_dispatch();
  for (uint32_t i = 0; i < rto_capacity; ++i) {
    cnip_rto_timer& t = rto_list[i];
    if (!active(t) || int32_t(t.expiry - now) > 0) continue;
    if (t.mode != CNIP_RTO_ONESHOT && t.mode != CNIP_RTO_PERIODIC && t.mode != CNIP_RTO_BACKOFF) {
      CNIP_CHECK(kSrc, t.mode == CNIP_RTO_ONESHOT);
      continue;
    }
    // The event carries only type and context, not the handle, so an owner with several timers on
    // one context needs a different type for each.
    evqueue_event ev{0, t.ev_type, 0, t.ctx};
    if (evqueue_add(t.queue, &ev) < 0) continue;
    switch (t.mode) {
      case CNIP_RTO_ONESHOT:
        t.mode = CNIP_RTO_STOPPED;
        break;
      case CNIP_RTO_PERIODIC:
        // The next period counts from this pass and not from the old expiry: interval 10, due at
        // 100 but handled at 103, expires next at 113. Lateness shifts later expiries instead of
        // causing a burst of catch-up events.
        t.expiry = now + t.interval;
        break;
      default:
        // The exponent rises before it is used, since cnip_rto_set already covered the first gap
        // with exponent 0. An interval of 100 gives gaps of 100, 200, 400, 800, 1600 and 3200
        // ticks, and stays at 3200.
        if (t.exp < CNIP_RTO_BACKOFF_MAX) ++t.exp;
        t.expiry = now + (t.interval << t.exp);
        break;
    }
  }
  // The table pointer is null when the service was stopped before this pass entered the section;
  // the timer handle is 0 then as well and must not be fired.
  if (rto_list != nullptr) _rto_arm_timer(now);
  _Thread_Enable_dispatch();
}

void cnip_rto_process(uintptr_t, uintptr_t) {
  _OssiExec(nullptr, 0, 0, nullptr, 0);
  rtems_id self = 0;
  rtems_task_ident(RTEMS_SELF, RTEMS_SEARCH_ALL_NODES, &self);
  _Thread_Disable_dispatch();
  // Registers only if the service still names this thread. After a shutdown that came before the
  // thread first ran, rto_tid is 0 and the event target stays cleared.
  if (rto_tid == self) rto_ev_hndl = self;
  _Thread_Enable_dispatch();
  for (;;) {
    uint32_t got = 0;
    int r = _OssiEventWait(kEventTimer | kEventExit, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    if (r == OSSI_EBUSY) continue;  // the longest wait ran out: wait again
    // Exit wins over a timer event received in the same wait, so no pass is made for a stopped
    // service.
    if (r != OSSI_OK || (got & kEventExit)) break;
    _rto_post_timers();
  }
  _OssiCleanup();
}

// The slot of a handle inside the section, or null (reported, except for
// handle 0).
cnip_rto_timer* slot_of(int handle) {
  // Must be entered with dispatching disabled and returns with it disabled on each path; it is
  // enabled only around the report. The caller must leave the section itself, also on null, and
  // must not keep the pointer beyond it. Handle 3 names index 2.
  if (handle == 0) return nullptr;
  if (rto_list == nullptr) {
    _Thread_Enable_dispatch();
    CNIP_CHECK(kSrc, rto_list != nullptr);
    _Thread_Disable_dispatch();
    return nullptr;
  }
  if (handle < 0 || uint32_t(handle) > rto_capacity) {
    _Thread_Enable_dispatch();
    CNIP_CHECK(kSrc, handle > 0 && uint32_t(handle) <= rto_capacity);
    _Thread_Disable_dispatch();
    return nullptr;
  }
  return &rto_list[handle - 1];
}

// Puts the service state back to its start values. Only the table is freed; timer and thread are
// just forgotten, whereas cnip_rto_shutdown deletes the one and ends the other.
void reset_rto() {
  std::free(rto_list);
  rto_list = nullptr;
  rto_capacity = 0;
  rto_users = 0;
  rto_timer_hndl = 0;
  rto_ev_hndl = 0;
  rto_tid = 0;
  rto_creating = false;
}

}  // namespace

BSP_STARTUP_ENTRY(cnip_rto, "cnip_rto", 40, nullptr, reset_rto);

int cnip_rto_init() {
  _Thread_Disable_dispatch();
  // The user is counted before any waiting. If another caller is building the service, this one
  // sleeps a tick at a time until the table appears, or, when that attempt failed, leaves the loop
  // and builds it itself.
  ++rto_users;
  for (;;) {
    if (rto_list != nullptr) {
      _Thread_Enable_dispatch();
      return 0;
    }
    if (!rto_creating) break;
    _Thread_Enable_dispatch();
    rtems_task_wake_after(1);
    _Thread_Disable_dispatch();
  }
  rto_creating = true;
  _Thread_Enable_dispatch();

  // Zeroed memory makes each slot CNIP_RTO_FREE, so the new table needs no further set-up.
  auto* table = static_cast<cnip_rto_timer*>(std::calloc(CNIP_RTO_TABLE_STEP, sizeof(cnip_rto_timer)));
  OssiTimerId timer = 0;
  OssiThreadId tid = 0;
  bool timer_made = false, thread_made = false;
  bool ok = table != nullptr;
  ok = ok && (timer_made = _OssiTimerCreate(&timer) == OSSI_OK);
  ok = ok && (thread_made = _OssiThreadCreate(&tid, CNIP_RTO_PRIORITY, CNIP_RTO_STACK, cnip_rto_process, 0, 0) ==
                            OSSI_OK);
  if (ok) {
    // The state is published before the thread starts, because the thread compares rto_tid with
    // its own id to decide whether to register.
    _Thread_Disable_dispatch();
    rto_list = table;
    rto_capacity = CNIP_RTO_TABLE_STEP;
    rto_timer_hndl = timer;
    rto_tid = tid;
    rto_ev_hndl = tid;
    _Thread_Enable_dispatch();
    ok = _OssiThreadStart(tid) == OSSI_OK;
    if (!ok) {
      _Thread_Disable_dispatch();
      rto_list = nullptr;
      rto_capacity = 0;
      rto_timer_hndl = 0;
      rto_tid = 0;
      rto_ev_hndl = 0;
      _Thread_Enable_dispatch();
    }
  }
  if (!ok) {
    // The flags undo just the steps that succeeded, in reverse order; the chain above stops at the
    // first failure.
    if (thread_made) _OssiThreadDelete(tid);
    if (timer_made) _OssiTimerDelete(timer);
    std::free(table);
  }
  _Thread_Disable_dispatch();
  rto_creating = false;
  if (!ok) --rto_users;
  _Thread_Enable_dispatch();
  return ok ? 0 : -1;
}

void cnip_rto_shutdown() {
  _Thread_Disable_dispatch();
  if (rto_users == 0) {
    _Thread_Enable_dispatch();
    CNIP_CHECK(kSrc, rto_users != 0);
    return;
  }
  if (--rto_users != 0) {
    _Thread_Enable_dispatch();
    return;
  }
  // The state is copied and cleared in one section, so other tasks see either a running service or
  // none; the slow releases follow outside it.
  cnip_rto_timer* table = rto_list;
  OssiTimerId timer = rto_timer_hndl;
  OssiThreadId tid = rto_tid;
  rto_list = nullptr;
  rto_capacity = 0;
  rto_timer_hndl = 0;
  rto_ev_hndl = 0;
  rto_tid = 0;
  _Thread_Enable_dispatch();
  std::free(table);
  if (timer != 0) _OssiTimerDelete(timer);
  // The thread is asked to end rather than deleted: it leaves its loop and runs its own clean-up,
  // and so is never cut off in the middle of a pass.
  if (tid != 0) _OssiEventSend(tid, kEventExit);
}

int cnip_rto_add_context(void* ctx, evqueue* queue, uint8_t ev_type) {
  CNIP_CHECK(kSrc, ctx != nullptr);
  CNIP_CHECK(kSrc, queue != nullptr);
  CNIP_CHECK(kSrc, ev_type != 0);
  // Takes the first free slot; with none left it allocates a larger table outside the section and
  // checks again before swapping it in. A full table of 5 becomes 10, the new slot takes index 5
  // and the handle returned is 6. Existing handles stay valid because slots keep their index. The
  // same context and type may be added twice and then holds two slots.
  for (;;) {
    _Thread_Disable_dispatch();
    if (rto_list == nullptr) {
      _Thread_Enable_dispatch();
      CNIP_CHECK(kSrc, rto_list != nullptr);
      return -1;
    }
    for (uint32_t i = 0; i < rto_capacity; ++i) {
      if (rto_list[i].mode != CNIP_RTO_FREE) continue;
      rto_list[i] = cnip_rto_timer{ctx, 0, CNIP_RTO_STOPPED, ev_type, 0, 0, queue};
      _Thread_Enable_dispatch();
      return int(i + 1);
    }
    uint32_t old_capacity = rto_capacity;
    _Thread_Enable_dispatch();

    auto* grown =
        static_cast<cnip_rto_timer*>(std::calloc(old_capacity + CNIP_RTO_TABLE_STEP, sizeof(cnip_rto_timer)));
    if (grown == nullptr) return -1;
    _Thread_Disable_dispatch();
    if (rto_list == nullptr || rto_capacity != old_capacity) {
      // Stopped, or grown by another caller meanwhile: look again.
      _Thread_Enable_dispatch();
      std::free(grown);
      continue;
    }
    std::memcpy(grown, rto_list, sizeof(cnip_rto_timer) * old_capacity);
    cnip_rto_timer* old = rto_list;
    rto_list = grown;
    rto_capacity = old_capacity + CNIP_RTO_TABLE_STEP;
    grown[old_capacity] = cnip_rto_timer{ctx, 0, CNIP_RTO_STOPPED, ev_type, 0, 0, queue};
    _Thread_Enable_dispatch();
    std::free(old);
    return int(old_capacity + 1);
  }
}

void cnip_rto_del(int handle) {
  _Thread_Disable_dispatch();
  cnip_rto_timer* t = slot_of(handle);
  // An empty slot has mode CNIP_RTO_FREE, so the next cnip_rto_add_context may hand out the same
  // number; the owner must forget its handle. Events already posted stay in the queue.
  if (t != nullptr) *t = cnip_rto_timer{};
  _Thread_Enable_dispatch();
}

void cnip_rto_del_context(void* ctx, uint8_t ev_type) {
  CNIP_CHECK(kSrc, ctx != nullptr);
  _Thread_Disable_dispatch();
  if (rto_list == nullptr) {
    _Thread_Enable_dispatch();
    CNIP_CHECK(kSrc, rto_list != nullptr);
    return;
  }
  for (uint32_t i = 0; i < rto_capacity; ++i) {
    cnip_rto_timer& t = rto_list[i];
    if (t.mode != CNIP_RTO_FREE && t.ctx == ctx && t.ev_type == ev_type) {
      t = cnip_rto_timer{};
      // A second slot with the same context and type stays in use and needs another call.
      break;
    }
  }
  _Thread_Enable_dispatch();
}

int cnip_rto_set(int handle, uint8_t mode, uint32_t interval) {
  if (handle == 0) return -1;
  // Mode 0 would free a slot its owner still holds; unknown modes never
  // expire sensibly.
  if (!CNIP_CHECK(kSrc, mode == CNIP_RTO_STOPPED || mode == CNIP_RTO_ONESHOT || mode == CNIP_RTO_PERIODIC ||
                            mode == CNIP_RTO_BACKOFF)) {
    return -1;
  }
  _Thread_Disable_dispatch();
  cnip_rto_timer* t = slot_of(handle);
  if (t == nullptr) {
    _Thread_Enable_dispatch();
    return -1;
  }
  if (t->mode == CNIP_RTO_FREE) {
    _Thread_Enable_dispatch();
    CNIP_CHECK(kSrc, t->mode != CNIP_RTO_FREE);
    return -1;
  }
  // One reading serves both the expiry and the arming, so the distance computed for this slot is
  // exactly its interval. Setting an active slot restarts it; an interval of 0 makes it due at the
  // next pass.
  uint32_t now = now_ticks();
  t->exp = 0;
  t->mode = mode;
  t->interval = interval;
  t->expiry = now + interval;
  _rto_arm_timer(now);
  _Thread_Enable_dispatch();
  return 0;
}

int cnip_rto_after(int handle, uint32_t ticks) { return cnip_rto_set(handle, CNIP_RTO_ONESHOT, ticks); }

int cnip_rto_start(int handle) { return cnip_rto_set(handle, CNIP_RTO_BACKOFF, time_ticks_per_second()); }

int cnip_rto_stop(int handle) {
  if (handle == 0) return -1;
  _Thread_Disable_dispatch();
  cnip_rto_timer* t = slot_of(handle);
  if (t == nullptr) {
    _Thread_Enable_dispatch();
    return -1;
  }
  if (t->mode == CNIP_RTO_FREE) {
    _Thread_Enable_dispatch();
    CNIP_CHECK(kSrc, t->mode != CNIP_RTO_FREE);
    return -1;
  }
  t->exp = 0;
  // The executive timer is left as it is: if it was fired for this slot, the thread wakes, finds
  // nothing due here and arms it for the nearest remaining slot. An event posted before the stop
  // still reaches the owner.
  t->mode = CNIP_RTO_STOPPED;
  _Thread_Enable_dispatch();
  return 0;
}
