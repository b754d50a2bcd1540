// What says whether a dispatch may happen now, read by the CPU at every
// scheduling point and written by the executive: the interrupt record that
// the image's interrupt entry reads and writes (executive.h gives it to
// the image), and the executive's own marks for the CPU.
#pragma once

#include <cstdint>

extern volatile uint32_t _ISR_Nest_level;
extern volatile uint32_t _Thread_Dispatch_disable_level;
extern volatile uint32_t _ISR_Signals_to_thread_executing;
extern volatile uint32_t _Context_Switch_necessary;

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
}  // namespace exec_internal
