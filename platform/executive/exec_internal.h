// What the CPU model needs of the executive's scheduler.
#pragma once

#include <cstdint>

#include "platform/executive/cpu_model.h"

namespace exec_internal {
bool resched_requested_locked();
void dispatch_if_allowed();
bool stopping_locked();
// While the executive stops: ends the calling task's thread if it was killed.
void exit_if_killed();
uint32_t host_calls_locked();
// Counts the stretches during which some task waits in a host call.
uint64_t host_epoch_locked();
void host_block_begin();
void host_block_end();
[[noreturn]] void shutdown(cpu::Stop why, uint32_t code);
}  // namespace exec_internal

namespace cpu {
// Unmask IRQ without a scheduling point (used by the context switch).
void irq_restore_quiet();
}  // namespace cpu
