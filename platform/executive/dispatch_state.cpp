/*
 * Holds the dispatch marks shared by CPU and executive, initially forbidding a switch.
 */
#include "platform/executive/dispatch_state.h"

volatile uint32_t _ISR_Nest_level = 0;
// Starts at 1, so maybe_dispatch refuses until dispatch_locked lowers it to 0.
volatile uint32_t _Thread_Dispatch_disable_level = 1;
volatile uint32_t _ISR_Signals_to_thread_executing = 0;
volatile uint32_t _Context_Switch_necessary = 0;

namespace exec_internal {
bool g_resched = false;
uint32_t g_inert = 0;
}  // namespace exec_internal
