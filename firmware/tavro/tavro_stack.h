// The CEA-709 stack's task: its start (TavroInit) and its end
// (TavroShutdown).  One task owns every stack structure; other threads
// reach it only through the API mailbox, the packet calls and scheduler
// signals.  The init record, the device records and the stack-wide state
// are tavro_ctx, which this header brings in.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_task.h"

// Task parameters.
constexpr int TAVRO_STACK_PRIORITY = 128;
constexpr uint32_t TAVRO_STACK_SIZE = 8192;
constexpr uint32_t TAVRO_WATCHDOG_MS = 20000;

// The defaults of words 0-13.
void TavroInitStackInitStruct(TavroInitParams* p);
// Starts the stack with *devices devices: 0; 10 a null pointer or a count
// of 0 or less; 11 already running; 13 the OS layer, a semaphore or the
// task failed or the task did not report in time; otherwise the task's
// start result (6 stored data, 8 memory, 10 device records, 13).  The -1
// words of the caller's record are replaced by the defaults.
uint8_t TavroInit(const int32_t* devices, TavroInitParams* params, TavroSignalFunc signal);
// Stops the stack task and releases the stack.
void TavroShutdown();
// The stack task's entry.
void TavroStack(uintptr_t, uintptr_t);
