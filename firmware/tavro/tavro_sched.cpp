/*
 * Shares the stack task among table rows: other contexts set a row's bit, and the task calls that
 * row's function, by credit, until it reports its work done. TavroSchedSignal writes only the
 * signal half of the bitmap; run_passes moves those bits into the pending half with interrupts
 * masked. TavroScheduler blocks between bursts and also calls the periodic idle function. Signals
 * raised while no table exists are dropped.
 */
#include "firmware/tavro/tavro_sched.h"

#include <cstdlib>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/errreport.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

TavroSchedData tavroSchedData;

namespace {

// The bitmaps go away with interrupts masked, so that a late signal finds
// no table rather than a freed one.
void free_sched() {
  rtems_interrupt_level level = rtems_interrupt_disable();
  TavroSchedData old = tavroSchedData;
  tavroSchedData.rows = nullptr;
  tavroSchedData.bits = nullptr;
  tavroSchedData.run_list = nullptr;
  tavroSchedData.row_count = 0;
  rtems_interrupt_enable(level);
  std::free(old.rows);
  std::free(old.bits);
  std::free(old.run_list);
  tavroSchedData = {};
}

// The work of an idle interval (the chip events armed again).
TavroSchedIdleFn g_idle = nullptr;

void reset_sched() { tavroSchedData = {}; }

uint32_t ms_to_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

}  // namespace

BSP_STARTUP_ENTRY(tavro_sched, "tavro_sched", 60, nullptr, reset_sched);

void TavroSchedSetIdle(TavroSchedIdleFn fn) { g_idle = fn; }

int TavroSchedSignal(uint32_t row) {
  TavroSchedData& s = tavroSchedData;
  uint32_t task = 0;
  rtems_interrupt_level level = rtems_interrupt_disable();
  if (row < s.row_count && s.bits != nullptr) {
    s.bits[s.words + row / 32] |= 1u << (row % 32);
    // One event covers all signals until run_passes clears the flag; later ones only add their
    // bits.
    if (s.wake == 0) {
      s.wake = 1;
      task = s.task;
    }
  }
  rtems_interrupt_enable(level);
  if (task != 0) _OssiEventSend(task, TAVRO_EVENT_WAKE);
  return 0;
}

int TavroSchedShutdown() {
  free_sched();
  return 0;
}

namespace {

// Passes until nothing is pending.
void run_passes() {
  TavroSchedData& s = tavroSchedData;
  uint32_t* pending = s.bits;
  uint32_t* signal = s.bits + s.words;
  bool rescan = true;
  for (;;) {
    OssiWdtTickle();
    // Cleared before the merge, so that a signal arriving after the merge finds 0 and sends a new
    // event. Cleared afterwards, it could leave a bit set with no event to follow.
    s.wake = 0;
    bool any = false, newly = false;
    rtems_interrupt_level level = rtems_interrupt_disable();
    for (uint32_t w = 0; w < s.words; ++w) {
      uint32_t merged = pending[w] | signal[w];
      if (merged & ~pending[w]) newly = true;
      pending[w] = merged;
      signal[w] = 0;
      if (merged != 0) any = true;
    }
    if (!any && s.wake == 0) {
      rtems_interrupt_enable(level);
      return;
    }
    rtems_interrupt_enable(level);
    if (newly) rescan = true;
    if (rescan) {
      s.run_count = 0;
      s.min_credit = 0xFFFFFFFFu;
      for (uint32_t r = 0; r < s.row_count; ++r) {
        if (!(pending[r / 32] & (1u << (r % 32)))) continue;
        s.run_list[s.run_count++] = r;
        if (s.rows[r].credit < s.min_credit) s.min_credit = s.rows[r].credit;
      }
      rescan = false;
    }
    for (uint32_t k = 0; k < s.run_count; ++k) {
      uint32_t r = s.run_list[k];
      TavroSchedEntry& e = s.rows[r];
      // Credits count relative to the smallest: against a busy row of reload 0, a credit of 5
      // falls to 0 in five passes and the row runs in the sixth, while alone it runs at once. No
      // credit drops below the minimum, so the decrement cannot wrap.
      if (e.credit == s.min_credit) {
        if (e.fn(e.arg) > 0) {
          // A signal raised while the function ran sits in the other half and makes the row
          // pending again.
          pending[r / 32] &= ~(1u << (r % 32));
          rescan = true;
        }
        if (e.reload != e.credit) {
          e.credit = e.reload;
          rescan = true;
        }
      } else {
        --e.credit;
      }
    }
  }
}

}  // namespace

void TavroScheduler() {
  uint32_t interval = ms_to_ticks(TAVRO_IDLE_MS);
  uint32_t last = 0;
  for (;;) {
    uint32_t now = rtems_clock_ticks_since_boot();
    if (now - last > interval) {
      if (g_idle != nullptr) g_idle();
      last = now;
    }
    OssiWdtTickle();
    uint32_t got = 0;
    int r = _OssiEventWait(0xFFFFFFFFu, &got, OSSI_EVENT_ANY, interval);
    if (r == OSSI_EBUSY) {
      if (got != 0) _ErrorFunctionLong(6, "Error while retrieving events (2)!");
      continue;
    }
    if (r != OSSI_OK) {
      _ErrorFunctionLong(6, "Error while retrieving events (3)!");
      continue;
    }
    if (!(got & TAVRO_EVENT_WAKE)) continue;
    run_passes();
  }
}
