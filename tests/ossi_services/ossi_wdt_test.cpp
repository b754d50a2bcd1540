#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_wdt.h"
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/support/exec_fixture.h"

namespace {

// What ended the board, and when.
struct StopSeen {
  bool stopped = false;
  cpu::Stop why = cpu::Stop::Shutdown;
  uint32_t code = 0;
  uint32_t tick = 0;
};
StopSeen g_stop;
rtems_id g_callback_thread;
uint32_t g_callback_tick;

void on_stop(cpu::Stop why, uint32_t code) {
  if (g_stop.stopped) return;
  g_stop = {true, why, code, rtems_clock_ticks_since_boot()};
}

void on_late(OssiThreadId thread) {
  g_callback_thread = thread;
  g_callback_tick = rtems_clock_ticks_since_boot();
}

// The supervision keeps its state across a board reset; a new board in the
// next test starts without it.
void forget_supervision() {
  while (hwWatchdogList != nullptr) {
    HwWatchdogEntry* next = hwWatchdogList->next;
    std::free(hwWatchdogList);
    hwWatchdogList = next;
  }
  hwWatchdogThread = 0;
  hwWatchdogHwStarted = 0;
  hwWatchdogBoost = 0;
}

// A board with the system controller (clocks, reset) and the watchdog.
void run_board(const std::function<void()>& body, rtems_task_priority prio = 10) {
  g_stop = {};
  g_callback_thread = 0;
  g_callback_tick = 0;
  forget_supervision();
  cpu::set_stop_hook(on_stop);
  testenv::run_in_executive([&] {
    hw::sysctl::attach();
    hw::wdt::attach();
    ASSERT_EQ(qn7k_clk_init(4000000), 0);
    body();
  }, {.priority = prio});
  cpu::set_stop_hook(nullptr);
  forget_supervision();
  arm_dbg_mask = 0;
}

// Sleeps until the given tick.
void sleep_until(uint32_t tick) {
  uint32_t now = rtems_clock_ticks_since_boot();
  if (tick > now) rtems_task_wake_after(tick - now);
}

TEST(Watchdog, TwentySecondThreadIsBoostedInCycle30AndResetInCycle88) {
  static uint32_t t0;
  static bool boosted_before, boosted_after;
  run_board([] {
    t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(HwWatchdogStart(20000, on_late), 0);
    ASSERT_NE(hwWatchdogList, nullptr);
    EXPECT_EQ(hwWatchdogList->limit, 28u);
    EXPECT_TRUE(hw::wdt::armed());
    sleep_until(t0 + 29 * 700 - 1);
    boosted_before = hwWatchdogList->boosted != 0;
    sleep_until(t0 + 29 * 700 + 1);
    boosted_after = hwWatchdogList->boosted != 0;
    sleep_until(t0 + 100000);  // not refreshing any more
  });
  EXPECT_FALSE(boosted_before);
  EXPECT_TRUE(boosted_after);
  ASSERT_TRUE(g_stop.stopped);
  EXPECT_EQ(g_stop.why, cpu::Stop::Reset);
  EXPECT_EQ(g_stop.code, 7u);
  EXPECT_EQ(g_stop.tick, t0 + 87 * 700);
  EXPECT_EQ(g_callback_tick, t0 + 87 * 700);  // the callback first, with the late thread
  EXPECT_NE(g_callback_thread, 0u);
  // The hardware watchdog ran with a one-second timeout (armed after the
  // first cycle) and was restarted twice a cycle, so it never fired.
  EXPECT_EQ(hw::wdt::reg(), uint16_t(0xA000 | 3661));
  EXPECT_EQ(hw::wdt::restarts(), 2u * 86 + 1);
}

TEST(Watchdog, ShortTimeoutHasLimitZero) {
  static uint32_t t0;
  run_board([] {
    t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(HwWatchdogStart(100, nullptr), 0);
    EXPECT_EQ(hwWatchdogList->limit, 0u);
    sleep_until(t0 + 699);
    EXPECT_EQ(hwWatchdogList->boosted, 0u);
    sleep_until(t0 + 701);  // the second cycle after the last refresh
    EXPECT_EQ(hwWatchdogList->boosted, 1u);
    sleep_until(t0 + 10000);
  });
  ASSERT_TRUE(g_stop.stopped);
  EXPECT_EQ(g_stop.tick, t0 + 3 * 700);  // the fourth cycle
  EXPECT_EQ(g_stop.code, 7u);
}

TEST(Watchdog, DebuggerKeepsTheHardwareWatchdogOffButNotTheSupervision) {
  static uint32_t t0;
  arm_dbg_mask = ARM_DBG_DCC;
  run_board([] {
    t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(HwWatchdogStart(100, nullptr), 0);
    EXPECT_FALSE(hw::wdt::armed());
    sleep_until(t0 + 10000);
  });
  EXPECT_FALSE(hw::wdt::armed());
  ASSERT_TRUE(g_stop.stopped);
  EXPECT_EQ(g_stop.tick, t0 + 3 * 700);
}

TEST(Watchdog, RegistrationResults) {
  static uint32_t stopall_tick;
  run_board([] {
    EXPECT_EQ(HwWatchdogRefresh(), HWWDT_EREGISTER);
    EXPECT_EQ(HwWatchdogStop(), HWWDT_EREGISTER);
    ASSERT_EQ(HwWatchdogStart(5000, nullptr), 0);
    EXPECT_EQ(HwWatchdogStart(900, on_late), HWWDT_EREGISTER);  // changes nothing
    EXPECT_EQ(hwWatchdogList->limit, 7u);
    EXPECT_EQ(hwWatchdogList->callback, nullptr);
    EXPECT_EQ(hwWatchdogList->next, nullptr);
    for (int i = 0; i < 20; ++i) {  // refreshing in time: no reset
      rtems_task_wake_after(3000);
      EXPECT_EQ(HwWatchdogRefresh(), 0);
    }
    EXPECT_EQ(HwWatchdogStop(), 0);
    EXPECT_EQ(hwWatchdogList, nullptr);
    // With the list empty the supervision thread ends at its next cycle.
    int waited = 0;
    while (hwWatchdogThread != 0 && waited < 800) {
      rtems_task_wake_after(10);
      waited += 10;
    }
    EXPECT_EQ(hwWatchdogThread, 0u);
    EXPECT_FALSE(g_stop.stopped);
    // A new registration in time starts it again.
    ASSERT_EQ(HwWatchdogStart(5000, nullptr), 0);
    EXPECT_NE(hwWatchdogThread, 0u);
    rtems_task_wake_after(3000);
    EXPECT_FALSE(g_stop.stopped);
    EXPECT_EQ(HwWatchdogStopAll(), 0);
    EXPECT_EQ(hwWatchdogList, nullptr);
    stopall_tick = rtems_clock_ticks_since_boot();
    // Without supervision nothing restarts the hardware watchdog any more:
    // it resets the board within its second.
    rtems_task_wake_after(5000);
    ADD_FAILURE() << "still running";
  });
  ASSERT_TRUE(g_stop.stopped);
  EXPECT_EQ(g_stop.why, cpu::Stop::Reset);
  EXPECT_LE(g_stop.tick - stopall_tick, 1000u);
  EXPECT_EQ(g_callback_thread, 0u);
}

// A late thread runs at priority 2 on every other cycle; a refresh gives it
// its own priority back.  A priority it sets itself while boosted is kept.
TEST(Watchdog, BoostAlternatesAndRefreshEndsIt) {
  static rtems_task_priority seen[8];
  static uint32_t t0;
  run_board([] {
    t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(HwWatchdogStart(700, nullptr), 0);  // limit 1: boosted in cycle 3, reset in cycle 7
    // Cycle k runs at t0 + (k - 1) x 700; look in the middle of each.
    for (int k = 2; k <= 6; ++k) {
      sleep_until(t0 + (k - 1) * 700 + 350);
      seen[k] = get_priority(0);
      if (k == 3) {
        rtems_task_priority old;
        rtems_task_set_priority(RTEMS_SELF, 20, &old);
      }
    }
    EXPECT_EQ(hwWatchdogList->boosted, 1u);
    EXPECT_EQ(HwWatchdogRefresh(), 0);
    seen[7] = get_priority(0);
    EXPECT_EQ(hwWatchdogList->boosted, 0u);
    EXPECT_EQ(hwWatchdogList->counter, 0u);
    EXPECT_EQ(HwWatchdogStop(), 0);
  });
  EXPECT_EQ(seen[2], 10u);
  EXPECT_EQ(seen[3], 2u);   // boosted in cycle 3 (its flag raises)
  EXPECT_EQ(seen[4], 20u);  // lowered: it had set 20 itself, which is kept
  EXPECT_EQ(seen[5], 2u);
  EXPECT_EQ(seen[6], 20u);
  EXPECT_EQ(seen[7], 20u);
  EXPECT_FALSE(g_stop.stopped && g_stop.why == cpu::Stop::Reset);
}

// A thread starved by a busier, more urgent thread gets the processor while
// it is boosted, refreshes, and the board lives on.
std::atomic<bool> g_busy_run;
std::atomic<int> g_refreshes;

void busy(uintptr_t, uintptr_t) {
  while (g_busy_run) {
    cpu::advance_ns(100000);  // 100 us of work
    cpu::sched_point();
  }
}

void starved(uintptr_t, uintptr_t) {
  ASSERT_EQ(HwWatchdogStart(2000, nullptr), 0);
  for (;;) {
    if (HwWatchdogRefresh() == 0) ++g_refreshes;
    rtems_task_wake_after(100);
  }
}

TEST(Watchdog, StarvedThreadIsHelpedToItsRefresh) {
  g_busy_run = true;
  g_refreshes = 0;
  static int refreshes_while_busy;
  run_board([] {
    OssiThreadId low = 0, high = 0;
    ASSERT_EQ(_OssiThreadCreate(&low, 200, 4096, starved, 0, 0), 0);
    ASSERT_EQ(_OssiThreadStart(low), 0);
    rtems_task_wake_after(500);
    int before = g_refreshes;
    ASSERT_EQ(_OssiThreadCreate(&high, 100, 4096, busy, 0, 0), 0);
    ASSERT_EQ(_OssiThreadStart(high), 0);
    rtems_task_wake_after(30000);
    refreshes_while_busy = g_refreshes - before;
    g_busy_run = false;
    rtems_task_wake_after(10);
  });
  EXPECT_FALSE(g_stop.stopped && g_stop.why == cpu::Stop::Reset);
  EXPECT_GE(refreshes_while_busy, 5);  // about one per boost over 30 s
}

}  // namespace
