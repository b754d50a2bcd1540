// What the CPU model and the executive's scheduler need of each other.
#pragma once

#include <cstdint>

#include "platform/executive/cpu_model.h"

#include "platform/executive/executive.h"

namespace exec_internal {
// A host event asked for a dispatch (lock held).
extern bool g_resched;
// While a dying task's context unwinds: nothing may take interrupts,
// dispatch or block.
extern uint32_t g_inert;
// Looked at every scheduling point, so inline.
inline bool resched_requested_locked() {
  return g_resched && _Thread_Dispatch_disable_level == 0 && _ISR_Nest_level == 0;
}
inline bool inert_locked() { return g_inert != 0; }
void dispatch_if_allowed();
bool stopping_locked();
uint32_t host_calls_locked();
// Ticks until the first tick at which a task timeout or a timer falls due
// (at least 1); UINT64_MAX when none is armed.
uint64_t ticks_to_deadline_locked();
// Whether ticks on the vector may be passed over: the counting tick handler
// is the one installed there and the CPU is idle.
bool ticks_passable_locked(uint32_t vector);
// n ticks at which nothing falls due, accounted as the counting handler
// would have (its counter, the tick count, the time of day).
void pass_ticks_locked(uint64_t n);
// Host calls that ended: their tasks become ready (on the CPU's thread,
// lock held).
void service_host_calls_locked();
void host_call(void (*fn)(void* ctx), void* ctx);
[[noreturn]] void shutdown(cpu::Stop why, uint32_t code);
}  // namespace exec_internal

namespace cpu {
// Unmask IRQ without a scheduling point (used by the context switch).
void irq_restore_quiet();
// The executive starts and ends on the calling host thread, which runs the
// CPU from then on (its idle loop waits on the host descriptors).
void run_begin();
void run_end();
// Another host thread has news for the CPU (a host call ended): the CPU
// looks at it at its next scheduling point, or wakes from its idle wait.
void kick();
}  // namespace cpu
