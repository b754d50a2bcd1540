// The stack task's life: whether a task exists, whether anybody still
// waits for its hand-back (TavroInit, TavroShutdown), and its end, which
// releases every stack structure.  The start is tavro_stack, which names
// every layer's start; the end is reached from the scheduler's shutdown
// row as well, so it lives here, below the rows.
#pragma once

#include <cstdint>

// A stack task exists (from its creation to its end).
extern volatile uint32_t tavroTaskAlive;
// Nobody waits for the task's final hand-back any more (a start or a
// shutdown that timed out): the task deletes the semaphores itself.
extern volatile uint32_t tavroTaskAbandoned;
extern bool tavroWdtStarted;

// Deletes the API semaphores that exist.
void TavroDeleteSemaphores();
// 1 while a stack task exists (running, starting or ending).
int TavroStackAlive();
// Waits (at most timeout ticks) until no stack task exists; 1 when none.
int TavroWaitStackGone(uint32_t timeout);

// On the stack task: row 7, and the release of everything (ends the task).
void ShutdownStack();
[[noreturn]] void FreeAndShutdownStack();
