// The simulated CPU of the board: one core, its IRQ mask, exception vectors,
// simulated time and the one lock that guards all platform state.
//
// Exactly one task (or interrupt handler running on top of it) executes
// image code at a time.  Scheduling points are executive calls and register
// accesses (cpu_sched_point): pending interrupts are taken there, and time
// advances by a small step.  When no task is ready the idle task waits in
// cpu_idle_wait: paced to the wall clock, or, in fast mode, jumping straight
// to the next timed event so that long timeouts pass in microseconds.
#pragma once

#include <cstdint>
#include <mutex>

namespace cpu {

// ---- the platform lock -------------------------------------------------
// Guards executive and model state.  Recursive so that a model may call
// another model while it holds it.  Never held while image code runs.
std::recursive_mutex& platform_mutex();
using Guard = std::lock_guard<std::recursive_mutex>;

// ---- exception vectors ---------------------------------------------------
enum class Vector : int { Reset = 0, Undefined, Swi, PrefetchAbort, DataAbort, Reserved, Irq, Fiq };
using ExceptionHandler = void (*)();
void set_exception_vector(Vector v, ExceptionHandler h);
ExceptionHandler exception_vector(Vector v);

// ---- IRQ mask (the CPSR I bit) ------------------------------------------
// Returns the previous mask (1 = masked).
uint32_t irq_disable();
void irq_restore(uint32_t previous);
bool irq_masked();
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
// From inside the IRQ handler: on return from the exception, with the
// interrupted IRQ mask back, run the continuation (the dispatch stub).
void exception_return_then(void (*continuation)());
// True while the CPU runs the IRQ exception handler.
bool in_irq_exception();

// ---- scheduling points ---------------------------------------------------
// Takes a pending interrupt when IRQ is not masked, and performs a dispatch
// that a host event asked for.  Called by executive calls and bus accesses.
void sched_point();
// The body of one turn of the idle loop: waits for an interrupt (taking it)
// and returns the number of idle-loop turns the waited time stands for.
uint32_t idle_wait();
// Idle-loop turns per microsecond of simulated time.
constexpr uint32_t kIdleTurnsPerUs = 12;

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
// Advance simulated time by a step (an instruction stream between two
// scheduling points); fires the timed events that fall due.
void advance_ns(uint64_t ns);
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
