// The simulated CPU: platform lock, exception vectors, IRQ mask, simulated
// time with its timed events, scheduling points and the idle wait.
#include "platform/executive/cpu_model.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/executive/exec_internal.h"

namespace cpu {
namespace {

std::recursive_mutex g_mutex;
std::condition_variable_any g_idle_cv;

std::array<ExceptionHandler, 8> g_vectors{};
uint32_t g_irq_mask = 0;  // only the CPU holder touches it
IrqLine g_line = nullptr;
IrqAck g_ack = nullptr;
void* g_line_ctx = nullptr;
void (*g_after_irq)() = nullptr;

std::atomic<Pace> g_pace{Pace::WallClock};
uint64_t g_now_ns = 0;
struct Event {
  EventFn fn;
  void* ctx;
  uint64_t handle;
};
std::multimap<uint64_t, Event> g_events;
std::map<uint64_t, std::multimap<uint64_t, Event>::iterator> g_event_by_handle;
uint64_t g_next_handle = 1;

StopHook g_stop_hook = nullptr;
uint32_t g_in_irq = 0;

// Where simulated time stood when the current stretch of host calls began.
uint64_t g_host_anchor_epoch = 0;
std::chrono::steady_clock::time_point g_host_anchor_wall;
uint64_t g_host_anchor_sim = 0;

// Wall-clock pacing.
std::thread g_ticker;
std::atomic<bool> g_ticker_run{false};
std::chrono::steady_clock::time_point g_wall_base;
uint64_t g_sim_base = 0;

constexpr uint64_t kSchedStepNs = 50;  // one stretch of code between two scheduling points

void fire_due_locked() {
  while (!g_events.empty() && g_events.begin()->first <= g_now_ns) {
    auto it = g_events.begin();
    Event e = it->second;
    g_event_by_handle.erase(e.handle);
    g_events.erase(it);
    e.fn(e.ctx, e.handle);
  }
}

void advance_to_locked(uint64_t t) {
  // Fire events in time order, with the clock standing at each one.
  while (!g_events.empty() && g_events.begin()->first <= t) {
    if (g_events.begin()->first > g_now_ns) g_now_ns = g_events.begin()->first;
    fire_due_locked();
  }
  if (t > g_now_ns) g_now_ns = t;
}

bool irq_asserted_locked();

void ticker_main() {
  using namespace std::chrono;
  while (g_ticker_run.load()) {
    std::this_thread::sleep_for(microseconds(250));
    Guard g(g_mutex);
    if (g_pace.load() != Pace::WallClock) continue;
    uint64_t wall = uint64_t(duration_cast<nanoseconds>(steady_clock::now() - g_wall_base).count()) + g_sim_base;
    // Follow the wall clock one timed event at a time, and not past an
    // interrupt the CPU has not taken yet: a host that falls behind slows
    // simulated time down instead of losing ticks.
    bool moved = false;
    while (g_now_ns < wall && !irq_asserted_locked()) {
      uint64_t next = wall;
      if (!g_events.empty() && g_events.begin()->first < next) next = g_events.begin()->first;
      advance_to_locked(next);
      moved = true;
    }
    if (moved) g_idle_cv.notify_all();
  }
}

struct TickerStopper {
  ~TickerStopper() {
    g_ticker_run = false;
    if (g_ticker.joinable()) g_ticker.join();
  }
} g_ticker_stopper;

void ensure_ticker() {
  if (g_ticker_run.load()) return;
  g_wall_base = std::chrono::steady_clock::now();
  g_sim_base = g_now_ns;
  g_ticker_run = true;
  g_ticker = std::thread(ticker_main);
}

bool irq_asserted_locked() { return g_line != nullptr && g_line(g_line_ctx); }

// Take the IRQ exception: the handler runs with IRQ masked (it may unmask
// to allow nesting); on return the interrupted mask comes back, and a
// continuation the handler asked for (the dispatch stub) runs.
void take_irq() {
  ExceptionHandler h = g_vectors[int(Vector::Irq)];
  if (h == nullptr) return;
  {
    Guard g(g_mutex);
    if (g_irq_mask || !irq_asserted_locked()) return;
    if (g_ack != nullptr) g_ack(g_line_ctx);
  }
  uint32_t spsr = g_irq_mask;
  g_irq_mask = 1;
  void (*saved_after)() = g_after_irq;
  g_after_irq = nullptr;
  ++g_in_irq;
  h();
  --g_in_irq;
  void (*after)() = g_after_irq;
  g_after_irq = saved_after;
  g_irq_mask = spsr;
  if (after != nullptr) after();
}

}  // namespace

std::recursive_mutex& platform_mutex() { return g_mutex; }

void set_exception_vector(Vector v, ExceptionHandler h) { g_vectors[int(v)] = h; }
ExceptionHandler exception_vector(Vector v) { return g_vectors[int(v)]; }

uint32_t irq_disable() {
  uint32_t old = g_irq_mask;
  g_irq_mask = 1;
  return old;
}

void irq_restore(uint32_t previous) {
  g_irq_mask = previous ? 1 : 0;
  if (!g_irq_mask) sched_point();
}

void irq_restore_quiet() { g_irq_mask = 0; }

bool irq_masked() { return g_irq_mask != 0; }
bool in_irq_exception() { return g_in_irq != 0; }

void set_irq_line(IrqLine line, IrqAck ack, void* ctx) {
  Guard g(g_mutex);
  g_line = line;
  g_ack = ack;
  g_line_ctx = ctx;
}

void irq_changed() { g_idle_cv.notify_all(); }

void exception_return_then(void (*continuation)()) { g_after_irq = continuation; }

void sched_point() {
  bool take = false;
  bool resched = false;
  {
    Guard g(g_mutex);
    advance_to_locked(g_now_ns + kSchedStepNs);
    take = !g_irq_mask && irq_asserted_locked();
    resched = exec_internal::resched_requested_locked();
  }
  if (take) take_irq();
  if (resched) exec_internal::dispatch_if_allowed();
}

uint32_t idle_wait() {
  uint64_t start;
  {
    std::unique_lock<std::recursive_mutex> lk(g_mutex);
    start = g_now_ns;
    for (;;) {
      if (!g_irq_mask && irq_asserted_locked()) break;
      if (exec_internal::resched_requested_locked()) break;
      if (exec_internal::stopping_locked()) {
        lk.unlock();
        exec_internal::exit_if_killed();
        lk.lock();
        g_idle_cv.wait_for(lk, std::chrono::milliseconds(1));
        continue;
      }
      bool fast = g_pace.load() == Pace::Fast;
      if (fast && exec_internal::host_calls_locked() == 0) {
        if (!g_events.empty()) {
          advance_to_locked(g_events.begin()->first);
          continue;
        }
        g_idle_cv.wait_for(lk, std::chrono::milliseconds(10));
        continue;
      }
      if (fast) {
        // A task waits in a host call: simulated time follows the wall
        // clock from the start of the stretch of host calls, so that the
        // task sees at least as much time pass as the host did.
        uint64_t epoch = exec_internal::host_epoch_locked();
        if (epoch != g_host_anchor_epoch) {
          g_host_anchor_epoch = epoch;
          g_host_anchor_wall = std::chrono::steady_clock::now();
          g_host_anchor_sim = g_now_ns;
        }
        g_idle_cv.wait_for(lk, std::chrono::milliseconds(1));
        uint64_t real = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - g_host_anchor_wall)
                                     .count());
        advance_to_locked(g_host_anchor_sim + real);
        continue;
      }
      ensure_ticker();
      g_idle_cv.wait_for(lk, std::chrono::milliseconds(5));
    }
  }
  uint64_t waited_us = (g_now_ns - start) / 1000;
  sched_point();
  return uint32_t(waited_us * kIdleTurnsPerUs) + 1;
}

void host_block_begin() { exec_internal::host_block_begin(); }
void host_block_end() { exec_internal::host_block_end(); }

void set_pace(Pace p) {
  Guard g(g_mutex);
  g_pace = p;
  if (p == Pace::WallClock) {
    g_wall_base = std::chrono::steady_clock::now();
    g_sim_base = g_now_ns;
    ensure_ticker();
  }
  g_idle_cv.notify_all();
}

Pace pace() { return g_pace.load(); }

uint64_t now_ns() {
  Guard g(g_mutex);
  return g_now_ns;
}

void advance_ns(uint64_t ns) {
  Guard g(g_mutex);
  advance_to_locked(g_now_ns + ns);
}

uint64_t event_at(uint64_t at_ns, EventFn fn, void* ctx) {
  Guard g(g_mutex);
  uint64_t h = g_next_handle++;
  auto it = g_events.emplace(at_ns, Event{fn, ctx, h});
  g_event_by_handle[h] = it;
  g_idle_cv.notify_all();
  return h;
}

void event_cancel(uint64_t handle) {
  Guard g(g_mutex);
  auto it = g_event_by_handle.find(handle);
  if (it == g_event_by_handle.end()) return;
  g_events.erase(it->second);
  g_event_by_handle.erase(it);
}

bool event_pending(uint64_t handle) {
  Guard g(g_mutex);
  return g_event_by_handle.count(handle) != 0;
}

void set_stop_hook(StopHook h) { g_stop_hook = h; }

void stop(Stop why, uint32_t code) {
  if (g_stop_hook != nullptr) g_stop_hook(why, code);
  exec_internal::shutdown(why, code);
}

void wake_idle() { g_idle_cv.notify_all(); }

void reset_state() {
  Guard g(g_mutex);
  g_vectors = {};
  g_irq_mask = 0;
  g_line = nullptr;
  g_ack = nullptr;
  g_line_ctx = nullptr;
  g_after_irq = nullptr;
  g_events.clear();
  g_event_by_handle.clear();
}

}  // namespace cpu
