// The stack task's scheduler: a table of rows, each a function with its
// argument, credit and reload.  Work reaches the task only as signal bits
// (TavroSchedSignal, from interrupt level, timer routines and threads);
// the task merges them into the pending set and runs, pass after pass,
// every pending row whose credit is the smallest among the pending rows.
// A row that did not run ages by one credit per pass, so a row with
// reload r that competes with an always-pending row of reload 0 runs once
// every r + 1 passes.  A row stays pending until it returns a value > 0.
#pragma once

#include <cstdint>

using TavroSchedFn = int32_t (*)(uint32_t arg);

struct TavroSchedEntry {
  TavroSchedFn fn;
  uint32_t arg;
  uint32_t credit;  // counts down
  uint32_t reload;
};

// Fixed rows; device i has rows 8 + 2i (receive) and 9 + 2i (service pin).
constexpr uint32_t TAVRO_ROW_XMIT_TIMER = 0;
constexpr uint32_t TAVRO_ROW_CONFIRM = 1;
constexpr uint32_t TAVRO_ROW_RESP = 2;
constexpr uint32_t TAVRO_ROW_MSG = 3;
constexpr uint32_t TAVRO_ROW_API = 4;
constexpr uint32_t TAVRO_ROW_CLEANUP_TIMER = 5;
constexpr uint32_t TAVRO_ROW_FAILSAFE = 6;
constexpr uint32_t TAVRO_ROW_SHUTDOWN = 7;
constexpr uint32_t TAVRO_FIXED_ROWS = 8;
constexpr uint32_t tavro_row_receive(uint32_t device) { return 8 + 2 * device; }
constexpr uint32_t tavro_row_service_pin(uint32_t device) { return 9 + 2 * device; }

// The stack task's wake event, and the longest idle wait.
constexpr uint32_t TAVRO_EVENT_WAKE = 0x1;
constexpr uint32_t TAVRO_IDLE_MS = 500;

struct TavroSchedData {
  volatile uint8_t wake;   // a wake event is on its way
  uint32_t task;           // the stack task (target of the wake event)
  TavroSchedEntry* rows;
  uint32_t row_count;      // R = 2n + 8
  uint32_t words;          // W = (2n + 39) / 32
  uint32_t* bits;          // 2W words: pending, then signal
  uint32_t* run_list;      // R rows
  uint32_t run_count;
  uint32_t min_credit;     // M of the run list
};

extern TavroSchedData tavroSchedData;

// Builds the table for n devices (on the stack task); 0, or 8 when memory
// is short.  It lives with the rows' work (tavro_rows), which it names.
int TavroSchedInit(uint32_t devices);
// Marks the row pending and wakes the task (at most one event per pass);
// rows at or above the row count are ignored.  Any context; never blocks.
int TavroSchedSignal(uint32_t row);
// The work of every idle interval of the task's loop (TavroSchedInit sets
// it: the chip events armed again).
using TavroSchedIdleFn = void (*)();
void TavroSchedSetIdle(TavroSchedIdleFn fn);
// The task's loop; it does not return.
void TavroScheduler();
int TavroSchedShutdown();
