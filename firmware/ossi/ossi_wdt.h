// Watchdog supervision.  Every important thread registers itself and must
// refresh its registration within its own timeout.  A supervision thread of
// the most urgent priority checks all registrations every 700 ms and
// restarts the chip's hardware watchdog on each cycle, so that the board
// resets both when the supervision stops and when a registered thread stops
// refreshing.  A late thread is first helped: on every other cycle it runs
// at executive priority 2, so that a thread starved by busier threads
// reaches its refresh.  Only a thread that is still late after twice its
// timeout more has its callback called, and the chip is reset (code 7).
//
// The list is changed with task dispatching disabled; the supervision thread,
// the most urgent in the system, walks it without a lock.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"

struct HwWatchdogEntry {
  uint32_t limit;                 // timeout in whole cycles
  uint32_t counter;               // cycles since the last refresh (or since the boost began)
  rtems_id thread;                // the registered task
  rtems_task_priority saved;      // its own priority while it is boosted
  OssiWdtCallback callback;       // called with the thread before the reset, or null
  uint32_t boosted;               // 1 while late and helped
  HwWatchdogEntry* next;
};

// Module state.
extern HwWatchdogEntry* hwWatchdogList;  // registrations, new ones at the tail
extern uint32_t hwWatchdogBoost;         // flips every cycle: 1 raise late threads, 0 lower them
extern rtems_id hwWatchdogThread;        // the supervision thread, 0 when none runs
extern uint32_t hwWatchdogHwStarted;     // the hardware watchdog runs (it cannot be stopped)

// Results.
constexpr int HWWDT_OK = 0;
constexpr int HWWDT_ENOSTART = 2;   // the supervision or the hardware watchdog could not be started
constexpr int HWWDT_ENOMEM = 3;
constexpr int HWWDT_EREGISTER = 6;  // already registered (start) or not registered

constexpr uint32_t HWWDT_CYCLE_MS = 700;
constexpr uint32_t HWWDT_HW_TIMEOUT_MS = 1000;
constexpr rtems_task_priority HWWDT_BOOST_PRIORITY = 2;
constexpr uint32_t HWWDT_RESTART_REG = 0x54007000;

// Registers the calling thread with its timeout in ticks.  The first
// registration starts the supervision thread and the hardware watchdog
// (not while a debugger is attached).
int HwWatchdogStart(uint32_t timeout_ticks, OssiWdtCallback callback);
// The calling thread is in time again; a boost ends.
int HwWatchdogRefresh();
// Removes the calling thread's registration.
int HwWatchdogStop();
// Ends every boost and removes every registration; 0.
int HwWatchdogStopAll();
// The task's current executive priority (0: the calling task).
rtems_task_priority get_priority(rtems_id task);
// The supervision thread; its argument is the cycle length in ticks.
void HwWatchdogTimerThread(uintptr_t cycle_ticks, uintptr_t unused);
