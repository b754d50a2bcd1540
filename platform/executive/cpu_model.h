// The simulated CPU as the platform sees it: the one lock that guards all
// platform state, the interrupt controller's line into the CPU, host calls
// that give the CPU back, simulated time and its pacing, timed events of the
// models, and the board's reaction to the executive stopping.  The image
// sees only cpu.h.
//
// When no task is ready the idle task waits in idle_wait: paced to the wall
// clock, or, in fast mode, jumping straight to the next timed event so that
// long timeouts pass in microseconds.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/executive/cpu.h"

namespace cpu {

// ---- the platform lock -------------------------------------------------
// Guards executive and model state.  Recursive so that a model may call
// another model while it holds it.  Never held while image code runs.
std::recursive_mutex& platform_mutex();
using Guard = std::lock_guard<std::recursive_mutex>;

// ---- the IRQ line ----------------------------------------------------------
// The interrupt controller model tells the CPU whether its IRQ output is
// asserted; the CPU asks it again at every scheduling point.
using IrqLine = bool (*)(void* ctx);
// Called with the platform lock held when the CPU takes the IRQ exception
// (the controller latches the vector it hands over).
using IrqAck = void (*)(void* ctx);
void set_irq_line(IrqLine line, IrqAck ack, void* ctx);
// Called (with or without the platform lock) when a model's interrupt
// output may have changed: wakes an idle CPU.
void irq_changed();

// A task that makes a blocking host call (socket, sleep, terminal) gives the
// CPU back around it: begin before the call, end after it.  While any task
// waits in a host call, fast mode does not jump the clock.
void host_block_begin();
void host_block_end();
struct HostCall {
  HostCall() { host_block_begin(); }
  ~HostCall() { host_block_end(); }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
};

// ---- simulated time ------------------------------------------------------
enum class Pace { WallClock, Fast };
void set_pace(Pace p);
Pace pace();
uint64_t now_ns();
// Timed events of the models.  The callback runs with the platform lock held
// and must not run image code; it may raise interrupts.  Returns a handle.
using EventFn = void (*)(void* ctx, uint64_t handle);
uint64_t event_at(uint64_t at_ns, EventFn fn, void* ctx);
void event_cancel(uint64_t handle);
bool event_pending(uint64_t handle);

// ---- board level ---------------------------------------------------------
// What ends the executive (fatal error, reset, halt) reaches the board
// through this hook; the board process restarts or stops the image.
enum class Stop { Shutdown, Fatal, Reset, Halt };
using StopHook = void (*)(Stop why, uint32_t code);
void set_stop_hook(StopHook h);
[[noreturn]] void stop(Stop why, uint32_t code);

// Internal: used by the executive.
void reset_state();
void wake_idle();

}  // namespace cpu
