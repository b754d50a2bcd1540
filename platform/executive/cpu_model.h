// The simulated CPU as the platform sees it: the one lock that guards all
// platform state, the interrupt controller's line into the CPU, host calls
// that give the CPU back, simulated time and its pacing, timed events of the
// models, the host descriptors the idle CPU waits on, and the board's
// reaction to the executive stopping.  The image sees only cpu.h.
//
// One host thread runs the CPU: every task is a context switched on it
// (context.h).  When no task is ready the idle task waits in idle_wait,
// blocked in the host on the descriptors below and an event descriptor
// that other host threads signal, until the next timed event that matters:
// paced to the wall clock, or, in fast mode, jumping straight to it so that
// long timeouts pass in microseconds.  Periodic ticks that nothing waits for
// do not wake the host: they are taken, each at its own simulated time, when
// the CPU wakes for something else.  In fast mode the CPU's running counts
// by its steps alone, however long the host takes over it; where idle time
// follows the wall clock, it does so from where simulated time stands when
// the CPU comes to idle, never catching up the wall time of the run before.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace cpu {

// ---- the platform lock -------------------------------------------------
// Guards executive and model state.  Recursive so that a model may call
// another model while it holds it.  Never held while image code runs.  The
// CPU's contexts switch with it held; each context keeps its own depth.
class PlatformMutex {
 public:
  void lock() {
    const unsigned was = held_++;
    if (was == kFavoured) [[likely]] {
      acquire_favoured();
    } else if (was == 0) {
      acquire();
    }
  }
  // The common taking on the CPU's thread, for a caller that has a way of
  // its own to take the lock when this fails: the favoured thread not
  // holding the lock yet and no other thread wanting it.  Nothing is taken
  // when it fails.  Given back with unlock().
  bool lock_if_quick() {
    if (held_ != kFavoured) [[unlikely]] return false;
    held_ = kFavoured + 1;
    inside_.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (wanted_.load(std::memory_order_acquire) == 0) [[likely]] return true;
    inside_.store(0, std::memory_order_release);
    held_ = kFavoured;
    return false;
  }
  bool try_lock() {
    if ((held_ & kDepth) > 0) {
      ++held_;
      return true;
    }
    if (!try_acquire()) return false;
    ++held_;
    return true;
  }
  void unlock() {
    const unsigned now = --held_;
    if (now == kFavoured) [[likely]] {
      inside_.store(0, std::memory_order_release);
    } else if (now == 0) {
      release();
    }
  }
  // For the context switch (the owner only).
  unsigned depth() const { return held_ & kDepth; }
  void set_depth(unsigned d) { held_ = (held_ & kFavoured) | d; }
  // The calling thread (the CPU's, while an executive runs) takes the lock
  // with plain stores and loads from now on, or no longer does.  Called
  // without the lock; one thread at a time is favoured.
  void favour_this_thread(bool on);

 private:
  // The CPU's thread takes the lock at every register access.  It says it
  // is inside with a plain store and enters unless another thread wants
  // the lock.  Another thread first takes the lock word among the other
  // threads, says it wants, and makes every thread of the process pass a
  // memory barrier (membarrier) before it looks whether the CPU's thread is
  // inside: either the CPU's thread sees the want, or the other thread sees
  // it inside and waits until it leaves.  Without a favoured thread the
  // lock word alone is the lock.  Another host thread that finds it taken
  // spins a while, then naps and tries again (the other threads take it
  // rarely and briefly).
  void acquire_favoured() {
    inside_.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (wanted_.load(std::memory_order_acquire) == 0) [[likely]] return;
    acquire_favoured_contended();
  }
  void acquire() {
    uint32_t free = 0;
    if (!state_.compare_exchange_weak(free, 1, std::memory_order_acquire)) acquire_contended();
    if (favouring_.load(std::memory_order_relaxed)) wait_for_favoured();
  }
  bool try_acquire();
  void release() {
    if (favouring_.load(std::memory_order_relaxed)) wanted_.store(0, std::memory_order_release);
    state_.store(0, std::memory_order_release);
  }
  void acquire_contended();
  void acquire_favoured_contended();
  void wait_for_favoured();
  std::atomic<uint32_t> state_{0};     // the lock among the other threads
  std::atomic<uint32_t> inside_{0};    // the favoured thread holds it
  std::atomic<uint32_t> wanted_{0};    // another thread holds the lock word and waits or holds
  std::atomic<uint32_t> waiting_{0};   // the favoured thread waits for it
  std::atomic<bool> favouring_{false};  // some thread is favoured (changed with the lock word held)
  // How often the calling host thread holds the lock (one lock per
  // process), and in the top bit whether it is the favoured one: one word,
  // so that taking and giving back the lock looks at it once.
  static constexpr unsigned kFavoured = 1u << 31;
  static constexpr unsigned kDepth = kFavoured - 1;
  static constinit thread_local unsigned held_;
};
extern PlatformMutex g_platform_mutex;
inline PlatformMutex& platform_mutex() { return g_platform_mutex; }
using Guard = std::lock_guard<PlatformMutex>;

// ---- the IRQ line ----------------------------------------------------------
// The interrupt controller model tells the CPU whether its IRQ output is
// asserted; the CPU asks it again at every scheduling point, so the answer
// must be cheap.
using IrqLine = bool (*)(void* ctx);
// Called with the platform lock held when the CPU takes the IRQ exception
// (the controller latches the vector it hands over).
using IrqAck = void (*)(void* ctx);
void set_irq_line(IrqLine line, IrqAck ack, void* ctx);
// Called (with or without the platform lock, from any host thread) when a
// model's interrupt output may have changed: wakes an idle CPU.
void irq_changed();

// ---- host calls ------------------------------------------------------------
// A task that makes a blocking host call (socket, sleep, terminal) gives the
// CPU back while it waits: fn runs on a host thread of the platform, the
// task waits for it like for any event, and the other tasks run meanwhile.
// errno after the call is what fn left.  Outside a task (no executive, the
// idle loop, another host thread) fn simply runs.  While any task waits in a
// host call, fast mode does not jump the clock: simulated time follows the
// wall clock from the start of the stretch of host calls.
void host_call(void (*fn)(void* ctx), void* ctx);
template <class F>
auto host_call(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    host_call([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
  } else {
    struct Call {
      std::remove_reference_t<F>* f;
      R result;
    } call{&f, R{}};
    host_call([](void* p) {
      auto* c = static_cast<Call*>(p);
      c->result = (*c->f)();
    }, &call);
    return call.result;
  }
}

// ---- waits that platform code ends -------------------------------------------
// A task may wait for a host descriptor as for any event: it blocks on a
// counting semaphore of the executive, and the code that sees the
// descriptor ready (a watch_fd callback, platform lock held) releases it
// through release_later.  The release takes effect at the CPU's next
// scheduling point or idle turn, where making a task ready is safe; the
// waiting task does not hold back fast mode, since nothing runs in the host
// for it.  From an executive task, rtems_semaphore_release does the same at
// once.
void release_later(uint32_t semaphore_id);

// ---- scheduling points --------------------------------------------------
// The clock and the quiet horizon, read by the scheduling step inline.
// Most steps only move the clock: the horizon is the earliest simulated
// time at which a step may have more to do (the first timed event), and it
// stands at 0 while an interrupt is asserted, a dispatch is asked for or
// another host thread has news.  Whatever raises an interrupt, asks for a
// dispatch, wakes the CPU or adds a timed event lowers it at once; only
// the step's slow half raises it again, from what it finds.  Every 64th
// step of a running executive is a slow one too (it looks at the host):
// the horizon is never later than that step's time, and what moves the
// clock other than by a step (a delay loop, the idle wait) moves that time
// by as much.
namespace step_internal {
constexpr uint64_t kStepNs = 50;  // one stretch of code between two scheduling points
constexpr uint32_t kLookEvery = 64;
struct Quiet {
  uint64_t now_ns = 0;
  std::atomic<uint64_t> until{0};  // written without the lock by kick() only
  uint64_t look_at = kLookEvery * kStepNs;  // the time of the step that looks around
};
extern constinit Quiet g_quiet;
// Debug builds check the horizon at every quiet step: nothing is due
// before it that a step would have had to see.
void check_quiet_locked();
}  // namespace step_internal

// A scheduling point in two halves, for a bus access made under one taking
// of the lock: the step (time, timed events, host news), lock held; true
// when an interrupt or a dispatch is due, which sched_take (lock not held)
// then performs.  sched_point() is both.
// The step's quiet half alone: true when it moved the clock and nothing
// else was to be done; false when the step is still to be made by
// slow_step_locked().
inline bool quiet_step_locked() {
  step_internal::Quiet& q = step_internal::g_quiet;
  const uint64_t t = q.now_ns + step_internal::kStepNs;
  if (t < q.until.load(std::memory_order_relaxed)) [[likely]] {
#ifndef NDEBUG
    step_internal::check_quiet_locked();
#endif
    q.now_ns = t;
    return true;
  }
  return false;
}
// The rest of a step that was not a quiet one (the bus calls it out of
// line): timed events, host news, the look around.
bool slow_step_locked();
inline bool sched_step_locked() {
  if (quiet_step_locked()) [[likely]] return false;
  return slow_step_locked();
}
void sched_take();
// sched_take for a caller that holds the lock once (a bus access whose step
// was a slow one): what is due is looked at under it, the lock is given
// back for the interrupt and the dispatch and taken again.
void sched_take_held();
// For a run of bus cycles under one taking of the lock: how many of the
// next scheduling points (up to max) would only move the clock by a step,
// no timed event falling due, no interrupt or dispatch to take and nothing
// of the host to look at, provided the cycles between them change nothing
// but data; pass_quiet_steps_locked(n) then makes n of them at once.
uint64_t quiet_steps_locked(uint64_t max);
void pass_quiet_steps_locked(uint64_t n);

// ---- simulated time ------------------------------------------------------
enum class Pace { WallClock, Fast };
void set_pace(Pace p);
Pace pace();
uint64_t now_ns();
// Timed events of the models.  The callback runs with the platform lock held
// and must not run image code; it may raise interrupts.  Returns a handle.
using EventFn = void (*)(void* ctx, uint64_t handle);
uint64_t event_at(uint64_t at_ns, EventFn fn, void* ctx);
// A periodic tick (the interval timer raising `vector`): the event re-arms
// itself every period_ns.  While the CPU is idle it sleeps through ticks
// until the next one at which the executive has something to do.  The
// others are passed over in one step when the executive only counts them
// (its counting tick handler is installed on the vector, see executive.h):
// `pass` then moves the device on by n periods without raising one, and
// returns false when the ticks would not reach the CPU as interrupts (it
// is then left as it was).  Otherwise, or without `pass`, they are taken
// as interrupts when the CPU wakes, each at its own simulated time.
using PassFn = bool (*)(void* ctx, uint64_t n);
uint64_t tick_event_at(uint64_t at_ns, uint64_t period_ns, EventFn fn, void* ctx, uint32_t vector = UINT32_MAX,
                       PassFn pass = nullptr);
// The end of an operation inside a device (a flash erase): while one is
// pending, idle time up to it does not wait for the wall clock, as if the
// CPU were stalled on the device.
uint64_t busy_event_at(uint64_t at_ns, EventFn fn, void* ctx);
void event_cancel(uint64_t handle);
bool event_pending(uint64_t handle);
// Moves a pending event to at_ns, as a cancel and an add would (it comes
// due after every event already pending at at_ns), keeping its handle and
// what it is; false (nothing done) when the handle is not pending.
bool event_move(uint64_t handle, uint64_t at_ns);
// From a device model's bus callback: the CPU keeps polling a busy status
// that will not change before at_ns (the device's busy event), so this
// access waits for it: the clock moves to at_ns, or to an earlier timed
// event, before the device answers.  A busy-status poll so costs a bus
// cycle per timed event.  In paced mode the time so skipped is not waited
// for.
void stall_until(uint64_t at_ns);

// ---- host descriptors ------------------------------------------------------
// A descriptor the CPU waits on when idle (and looks at now and then when
// busy): fn runs with the platform lock held, on the CPU's host thread, when
// the descriptor is ready for the epoll events given.  fn returns true when
// it has more to hand over at once (what it read ahead): it is then called
// again (events 0) at the CPU's next turn before it waits.  While no
// executive runs, a platform host thread does the waiting.  `input` marks a
// way in for the outside world (a channel shared with other processes):
// while one is open, fast mode does not jump the clock over idle time, since
// what comes in must find simulated time where the wall clock is.
using FdFn = bool (*)(void* ctx, int fd, uint32_t events);
void watch_fd(int fd, uint32_t events, FdFn fn, void* ctx, bool input);
void modify_fd(int fd, uint32_t events);
// Marks a watched descriptor as a way in from outside, or no longer (a
// channel's socket while other processes share the channel).
void watch_input(int fd, bool input);
void unwatch_fd(int fd);
// Output that a model gathers while the CPU runs (frames after the first of
// a burst): fn runs with the platform lock held before the CPU waits in the
// host (waiting true: the burst ends) and every few scheduling points while
// it is busy (waiting false), sends it, and returns whether there was any.
using FlushFn = bool (*)(void* ctx, bool waiting);
void add_flush(FlushFn fn, void* ctx);
void remove_flush(FlushFn fn, void* ctx);
// A way in that is not a watched descriptor (the console, served by its own
// host threads): counted like an input descriptor while open.
void host_input_open(bool open);

// A process whose environment names a file in BRISA_CLOCK_FILE (a test
// harness's, 48 bytes) keeps its simulated time there while its CPU runs,
// so that the harness can bound its waits for the board by it.  Six 64-bit
// words in host order: a sequence number, odd while the next four change;
// the simulated time in ns + 1 (0 before the CPU first ran); while the
// idle CPU sleeps and simulated time follows the wall clock, the
// CLOCK_MONOTONIC time in ns at which it stood at the fourth word's
// simulated time, and the simulated time it will not pass before it wakes
// (UINT64_MAX: none), the third word 0 otherwise; and the number of runs
// of the clock (one more each time a process maps the file: a board that
// resets starts its process, and its clock, again).

// Whether the calling host thread runs the CPU (an executive runs on it).
bool on_cpu_thread();

// How often the idle CPU blocked in the host (for tests that check that an
// idle CPU sleeps rather than spins).
uint64_t idle_sleeps();
// How often an interrupt or a dispatch ended the idle CPU's wait: counted
// by what the board did, so unlike idle_sleeps() it does not hang on
// whether the host kept up with the wall clock.
uint64_t idle_wakes();
// How many ticks the idle CPU passed over without taking them as interrupts.
uint64_t ticks_passed();

// ---- board level ---------------------------------------------------------
// What ends the executive (fatal error, reset, halt) reaches the board
// through this hook; the board process restarts or stops the image.
enum class Stop { Shutdown, Fatal, Reset, Halt };
using StopHook = void (*)(Stop why, uint32_t code);
void set_stop_hook(StopHook h);
[[noreturn]] void stop(Stop why, uint32_t code);

// ---- the executive above ---------------------------------------------------
// What the CPU asks of the executive's scheduler; the executive registers
// it when its code is loaded (before main), and each call gets the user
// value registered with it.  Platform lock held unless said.
struct Scheduler {
  // A host event asked for a dispatch: make it if the executive may now
  // (lock not held).
  void (*dispatch_if_allowed)(void* user);
  // Another host thread stopped the executive.
  bool (*stopping)(void* user);
  // How many tasks wait in host calls.
  uint32_t (*host_calls)(void* user);
  // Ticks until the first tick at which a task timeout or a timer falls due
  // (at least 1); UINT64_MAX when none is armed.
  uint64_t (*ticks_to_deadline)(void* user);
  // Whether ticks on the vector may be passed over: the counting tick
  // handler is the one installed there and the CPU is idle.
  bool (*ticks_passable)(void* user, uint32_t vector);
  // n ticks at which nothing falls due, accounted as the counting handler
  // would have (its counter, the tick count, the time of day).
  void (*pass_ticks)(void* user, uint64_t n);
  // Host calls that ended: their tasks become ready (on the CPU's thread).
  void (*service_host_calls)(void* user);
  // host_call above (lock not held).
  void (*host_call)(void* user, void (*fn)(void* ctx), void* ctx);
  // Ends the executive (lock not held); does not return.
  void (*shutdown)(void* user, Stop why, uint32_t code);
};
void set_scheduler(const Scheduler* scheduler, void* user);

// Internal: used by the executive.
void reset_state();
void wake_idle();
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
