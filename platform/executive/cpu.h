// The board's processor as the image sees it: its exception vectors, the
// IRQ mask (the CPSR I bit), the return from the IRQ exception, the idle
// wait and the time an instruction stream takes.  What the platform itself
// needs of the simulated CPU (its lock, pacing, timed events, the stop
// hook) is cpu_model.h.
//
// Exactly one task (or interrupt handler running on top of it) executes
// image code at a time.  Scheduling points are executive calls and register
// accesses: pending interrupts are taken there, and time advances by a
// small step.
#pragma once

#include <cstdint>

namespace cpu {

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

// Advance simulated time by a step (an instruction stream between two
// scheduling points, a delay loop); fires the timed events that fall due.
void advance_ns(uint64_t ns);
// A delay loop of ns: advance_ns, then sched_point, under one taking of
// the platform lock.
void spend_ns(uint64_t ns);

}  // namespace cpu
