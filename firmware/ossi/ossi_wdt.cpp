// Watchdog supervision.
#include "firmware/ossi/ossi_wdt.h"

#include <cstdlib>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/include/fw_assert.h"
#include "firmware/util/timeh.h"
#include "platform/hw/bus.h"

HwWatchdogEntry* hwWatchdogList = nullptr;
// Shared by all late threads, so they are raised in the same cycle and lowered together in the
// next.
uint32_t hwWatchdogBoost = 0;
rtems_id hwWatchdogThread = 0;
uint32_t hwWatchdogHwStarted = 0;

namespace {

constexpr int kTimerPriority = 0;  // OSSI priority: executive priority 1
constexpr uint32_t kTimerStack = 1024;
// Not 0, so a second thread that registers before the task exists does not start another
// supervision.
constexpr rtems_id kThreadStarting = 0xFFFFFFFFu;  // a registration is starting it

[[noreturn]] void assert_failed(const char* expression) { fw_assert_failed(expression, "qn7k_hw"); }

void set_priority(rtems_id task, rtems_task_priority priority) {
  rtems_task_priority old = 0;
  if (rtems_task_set_priority(task, priority, &old) != RTEMS_SUCCESSFUL) assert_failed("status == RTEMS_SUCCESSFUL");
}

void hw_restart() { hw::wr16(HWWDT_RESTART_REG, 0); }

// The cycle in ticks, used both for the limits of the entries and for the sleep of the
// supervision, so the two must agree.
uint32_t cycle_ticks() { return uint32_t(time_ms_to_ticks(HWWDT_CYCLE_MS)); }

// With dispatching disabled: the entry of the task, and the link that
// points at it.
HwWatchdogEntry* find(rtems_id task, HwWatchdogEntry*** link) {
  for (HwWatchdogEntry** p = &hwWatchdogList; *p != nullptr; p = &(*p)->next) {
    if ((*p)->thread == task) {
      if (link != nullptr) *link = p;
      return *p;
    }
  }
  return nullptr;
}

// Gives a boosted thread its own priority back, unless it changed it
// itself meanwhile.
void end_boost(rtems_id task, rtems_task_priority saved) {
  // A priority other than the boost value means that the boost is in its lowered cycle or that the
  // thread chose a new one; either way it stays.
  if (get_priority(task) == HWWDT_BOOST_PRIORITY) set_priority(task, saved);
}

// Takes a registration out again after a failed start.
void unregister(HwWatchdogEntry* e) {
  _Thread_Disable_dispatch();
  for (HwWatchdogEntry** p = &hwWatchdogList; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      break;
    }
  }
  _Thread_Enable_dispatch();
  std::free(e);
}

}  // namespace

rtems_task_priority get_priority(rtems_id task) {
  rtems_task_priority current = 0;
  // Asking for RTEMS_CURRENT_PRIORITY leaves the task as it is and only returns its priority. A
  // task that no longer exists ends in the assertion.
  if (rtems_task_set_priority(task, RTEMS_CURRENT_PRIORITY, &current) != RTEMS_SUCCESSFUL) {
    assert_failed("loc == OBJECTS_LOCAL");
  }
  return current;
}

int HwWatchdogStart(uint32_t timeout_ticks, OssiWdtCallback callback) {
  rtems_id self = rtems_task_self();
  uint32_t cycle = cycle_ticks();
  auto* e = static_cast<HwWatchdogEntry*>(std::calloc(1, sizeof(HwWatchdogEntry)));
  if (e == nullptr) return HWWDT_ENOMEM;
  // Whole cycles, rounded down: with a cycle of 70 ticks, 350 ticks give 5 and 60 ticks give 0.
  e->limit = cycle != 0 ? timeout_ticks / cycle : 0;
  e->thread = self;
  e->callback = callback;

  _Thread_Disable_dispatch();
  // A thread may have one registration only. The entry is allocated before dispatching is
  // disabled, so a duplicate has to be freed again.
  if (find(self, nullptr) != nullptr) {
    _Thread_Enable_dispatch();
    std::free(e);
    return HWWDT_EREGISTER;
  }
  HwWatchdogEntry** tail = &hwWatchdogList;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = e;
  // Both starts are claimed while dispatching is disabled, so only one registering thread carries
  // them out. With a debugger attached the hardware flag stays 0, and a later registration tests
  // again.
  bool start_thread = hwWatchdogThread == 0;
  if (start_thread) hwWatchdogThread = kThreadStarting;
  bool start_hw = hwWatchdogHwStarted == 0 && (arm_dbg_mask & ARM_DBG_DCC) == 0;
  if (start_hw) hwWatchdogHwStarted = 1;
  _Thread_Enable_dispatch();

  if (start_thread) {
    OssiThreadId tid = 0;
    bool ok = _OssiThreadCreate(&tid, kTimerPriority, kTimerStack, HwWatchdogTimerThread, cycle, 0) == OSSI_OK;
    if (ok) {
      // The id is stored before the start, because the new thread is more urgent than its creator
      // and may clear hwWatchdogThread itself as soon as it runs.
      hwWatchdogThread = tid;
      if (_OssiThreadStart(tid) != OSSI_OK) {
        hwWatchdogThread = 0;
        // Deleting through OSSI also takes back the thread count that _OssiThreadCreate added.
        _OssiThreadDelete(tid);
        ok = false;
      }
    } else {
      hwWatchdogThread = 0;
    }
    if (!ok) {
      if (start_hw) hwWatchdogHwStarted = 0;
      unregister(e);
      return HWWDT_ENOSTART;
    }
  }
  if (start_hw && qn7k_wdt_init(HWWDT_HW_TIMEOUT_MS) < 0) {
    // Clearing the flag lets a later registration try the hardware again.
    hwWatchdogHwStarted = 0;
    unregister(e);  // the supervision ends with its last registration
    return HWWDT_ENOSTART;
  }
  return HWWDT_OK;
}

int HwWatchdogRefresh() {
  rtems_id self = rtems_task_self();
  _Thread_Disable_dispatch();
  HwWatchdogEntry* e = find(self, nullptr);
  if (e == nullptr) {
    _Thread_Enable_dispatch();
    return HWWDT_EREGISTER;
  }
  e->counter = 0;
  bool was_boosted = e->boosted != 0;
  rtems_task_priority saved = e->saved;
  // Cleared before dispatching is enabled, so the supervision stops raising and lowering this
  // thread before end_boost restores its priority.
  e->boosted = 0;
  _Thread_Enable_dispatch();
  if (was_boosted) end_boost(self, saved);
  return HWWDT_OK;
}

int HwWatchdogStop() {
  rtems_id self = rtems_task_self();
  HwWatchdogEntry** link = nullptr;
  _Thread_Disable_dispatch();
  HwWatchdogEntry* e = find(self, &link);
  if (e != nullptr) *link = e->next;
  _Thread_Enable_dispatch();
  if (e == nullptr) return HWWDT_EREGISTER;
  if (e->boosted) end_boost(self, e->saved);
  std::free(e);
  return HWWDT_OK;
}

int HwWatchdogStopAll() {
  _Thread_Disable_dispatch();
  HwWatchdogEntry* all = hwWatchdogList;
  // The whole list is detached in one step, so the supervision finds it empty at its next cycle
  // and ends.
  hwWatchdogList = nullptr;
  _Thread_Enable_dispatch();
  while (all != nullptr) {
    HwWatchdogEntry* next = all->next;
    if (all->boosted) end_boost(all->thread, all->saved);
    std::free(all);
    all = next;
  }
  return HWWDT_OK;
}

void HwWatchdogTimerThread(uintptr_t cycle_ticks_arg, uintptr_t) {
  auto cycle = uint32_t(cycle_ticks_arg);
  for (;;) {
    _Thread_Disable_dispatch();
    if (hwWatchdogList == nullptr) {
      // Nothing left to watch: the supervision ends, and with it the
      // restarts of the hardware watchdog.
      hwWatchdogThread = 0;
      _Thread_Enable_dispatch();
      // OssiThreadLauncher then deletes the task. A later HwWatchdogStart finds id 0 and creates a
      // new one.
      return;
    }
    _Thread_Enable_dispatch();

    // The hardware allows 1000 ms and a cycle sleeps 700 ms, which leaves about 300 ms for delays.
    // The second restart, after the walk, begins the full time anew before the sleep.
    hw_restart();
    hwWatchdogBoost ^= 1;
    for (HwWatchdogEntry* e = hwWatchdogList; e != nullptr; e = e->next) {
      bool boost_began = false;
      if (!e->boosted) {
        // With limit 5 and no refresh, six checks count up to 6 and the seventh begins the boost,
        // with the counter back at 0.
        if (e->counter > e->limit) {
          e->saved = get_priority(e->thread);
          e->boosted = 1;
          e->counter = 0;
          boost_began = true;
        } else {
          ++e->counter;
        }
      }
      if (!e->boosted) continue;
      // With limit 5 the counter has to reach 11, so the reset comes in the twelfth cycle after
      // the one that began the boost. A refresh before that clears both counter and boost.
      if (e->counter > 2 * e->limit) {
        if (e->callback != nullptr) e->callback(e->thread);
        qn7k_reset(7);
      }
      if (!boost_began) ++e->counter;
      if (hwWatchdogBoost) {
        set_priority(e->thread, HWWDT_BOOST_PRIORITY);
      } else {
        rtems_task_priority current = get_priority(e->thread);
        if (current != HWWDT_BOOST_PRIORITY) {
          e->saved = current;  // the thread changed its own priority meanwhile
        } else {
          set_priority(e->thread, e->saved);
        }
      }
    }
    hw_restart();
    // At least one tick, because a wait of 0 only yields, and this most urgent thread would then
    // never let the others run.
    rtems_task_wake_after(cycle != 0 ? cycle : 1);
  }
}
