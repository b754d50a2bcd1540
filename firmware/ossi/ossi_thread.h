// What the threads share with the start of OSSI (_OssiExec in
// ossi_exec.cpp): the clean-up functions to run at the end, the semaphore
// on which the callers of _OssiExec wait for the other threads, and the end
// of OSSI, which the last thread to end runs.
#pragma once

#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"

struct OssiExitNode {
  OssiExitNode* next;
  OssiCleanupFunc function;
};
extern OssiExitNode* ossiExitList;  // newest first
extern rtems_id ossiExecSyncSem;    // made by the first _OssiExec

// The end of OSSI, with task dispatching disabled: the exit list newest
// first, the sync semaphore, the RTC callback's stop; the module state
// returns to its start.
void ossi_final_cleanup();
