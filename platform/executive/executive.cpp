// The executive: tasks, priority scheduling on the one simulated CPU,
// semaphores with priority inheritance, events, timers, clock and the
// start and end of multitasking.
//
// Every task is a context (context.h) on the one host thread that runs the
// CPU: a context switch hands g_exec to the heir and switches to its stack,
// with the platform lock held; the heir carries on from where it switched
// away.  All state below is guarded by the platform mutex.
//
// A task that ends (deleted, or the executive shutting down) unwinds its
// stack as a host thread would: its context is resumed once more and an
// exception that only the context's entry catches takes it down, running
// the destructors on the way.  Meanwhile nothing takes interrupts, dispatches
// or blocks (inert_locked).
//
// Host calls run on host threads of a pool while their task waits in the
// executive like for any event.
#include "platform/executive/executive.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/executive/board_note.h"
#include "platform/executive/context.h"
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/dispatch_state.h"
#include "platform/executive/due_list.h"

rtems_isr_entry _ISR_Vector_table[RTEMS_VECTOR_COUNT];

namespace {

using Lock = std::unique_lock<cpu::PlatformMutex>;

// Thrown into a context that must end; only the context's entry catches it.
struct Unwind {};

// Every context gets this much stack, whatever the task asked for: host
// code (the C library, the sanitizers) runs on it too.  Pages are taken
// only when touched.
constexpr size_t kStackBytes = size_t(1) << 20;

constexpr uint32_t kStartPriority = 0;  // the start-up context, above every task
constexpr uint32_t kIdlePriority = 256;
constexpr uint32_t kPriorityLevels = 257;
constexpr uint32_t kTaskClass = 0x0A000000;
constexpr uint32_t kSemClass = 0x1A000000;
constexpr uint32_t kTimerClass = 0x0C000000;
constexpr uint32_t kIndexMask = 0x00FFFFFF;

struct Sem;

enum class Wait { None, Sem, Event, Delay, Suspend, Host };

struct Task {
  rtems_id id = 0;
  rtems_name name = 0;
  uint32_t real_prio = 0;
  uint32_t cur_prio = 0;
  rtems_mode mode = 0;
  rtems_attribute attr = 0;
  bool dormant = true;
  bool blocked = false;
  bool suspended = false;
  bool host_call = false;
  bool deleted = false;
  bool queued = false;
  bool killed = false;  // its context must unwind when it runs next
  bool dead = false;    // its context has ended
  std::array<rtems_note, RTEMS_NOTEPAD_COUNT> notes{};
  rtems_task_entry entry = nullptr;
  rtems_task_argument arg = 0;
  cpu::ctx::Context* ctx = nullptr;
  unsigned lock_depth = 1;  // the platform lock's depth where it switched away
  uint32_t saved_irq = 0;
  Wait wait = Wait::None;
  Sem* wait_sem = nullptr;
  uint32_t timeout_slot = 0;  // in g_task_timeouts, while has_timeout
  bool has_timeout = false;
  rtems_status_code wait_status = RTEMS_SUCCESSFUL;
  rtems_event_set ev_pending = 0;
  rtems_event_set ev_wanted = 0;
  rtems_option ev_option = 0;
  rtems_event_set ev_out = 0;
  uint32_t slice_left = 0;
  uint32_t inherit_held = 0;
  bool is_idle = false;
  // Its neighbours in its level of the ready queue, while queued.
  Task* ready_prev = nullptr;
  Task* ready_next = nullptr;
};

// A level of the ready queue: its tasks in order, linked through them, so
// that a task leaves it without a search.
struct ReadyLevel {
  Task* head = nullptr;
  Task* tail = nullptr;
  size_t n = 0;
  bool empty() const { return head == nullptr; }
  size_t size() const { return n; }
  Task* front() const { return head; }
  void push_back(Task* t) {
    t->ready_prev = tail;
    t->ready_next = nullptr;
    (tail != nullptr ? tail->ready_next : head) = t;
    tail = t;
    ++n;
  }
  void push_front(Task* t) {
    t->ready_prev = nullptr;
    t->ready_next = head;
    (head != nullptr ? head->ready_prev : tail) = t;
    head = t;
    ++n;
  }
  void erase(Task* t) {
    (t->ready_prev != nullptr ? t->ready_prev->ready_next : head) = t->ready_next;
    (t->ready_next != nullptr ? t->ready_next->ready_prev : tail) = t->ready_prev;
    t->ready_prev = t->ready_next = nullptr;
    --n;
  }
  void clear() {
    head = tail = nullptr;
    n = 0;
  }
};

bool binary_attr(rtems_attribute a) { return (a & (RTEMS_BINARY_SEMAPHORE | RTEMS_SIMPLE_BINARY_SEMAPHORE)) != 0; }
bool inherit_attr(rtems_attribute a) { return (a & RTEMS_INHERIT_PRIORITY) != 0; }

struct Sem {
  rtems_id id = 0;
  rtems_name name = 0;
  rtems_attribute attr = 0;
  uint32_t count = 0;
  Task* holder = nullptr;
  uint32_t nest = 0;
  std::deque<Task*> waiters;
  bool binary() const { return binary_attr(attr); }
  bool inherit() const { return inherit_attr(attr); }
  bool prio_order() const { return (attr & RTEMS_PRIORITY) != 0; }
};

struct Timer {
  rtems_id id = 0;
  rtems_name name = 0;
  bool armed = false;
  bool server = false;
  rtems_interval interval = 0;
  rtems_timer_service_routine routine = nullptr;
  void* user = nullptr;
  uint32_t slot = 0;  // in g_timer_deadlines, while armed
};

struct Device {
  std::string name;
  rtems_device_major_number major;
  rtems_device_minor_number minor;
};

// ---- scheduler state ----
Task* g_exec = nullptr;
std::array<ReadyLevel, kPriorityLevels> g_ready;
// Which levels of g_ready hold a task, so that finding the most urgent one
// looks at a few words instead of every level.
std::array<uint64_t, (kPriorityLevels + 63) / 64> g_ready_bits{};

void note_level(uint32_t prio) {
  uint64_t bit = uint64_t(1) << (prio % 64);
  if (g_ready[prio].empty()) {
    g_ready_bits[prio / 64] &= ~bit;
  } else {
    g_ready_bits[prio / 64] |= bit;
  }
}

// The first task of the most urgent level that has one.
Task* first_ready() {
  for (size_t w = 0; w < g_ready_bits.size(); ++w) {
    if (g_ready_bits[w] != 0) return g_ready[w * 64 + size_t(__builtin_ctzll(g_ready_bits[w]))].front();
  }
  return nullptr;
}
bool g_yield = false;
using exec_internal::g_resched;
uint32_t g_host_calls = 0;
bool g_running = false;
bool g_stopping = false;
uint32_t g_stop_code = 0;
// The host thread's own stack, where the executive started and ends.
cpu::ctx::Context* g_boot_ctx = nullptr;
// While a dying context unwinds: the context to go back to.
cpu::ctx::Context* g_unwind_return = nullptr;
using exec_internal::g_inert;

// Tasks and timers by the index in their id: finding one is a compare of
// its class, one of its index and one load.  Indices are not used again.
// The image makes its tasks and timers at start, so the first indices sit
// in a direct table of fixed size; what is made after them (a thread for
// a wink or a test, made and deleted again) goes to an ordered map, and a
// board that keeps making objects holds only the live ones.
template <typename T, uint32_t Class>
class ObjectTable {
 public:
  static constexpr uint32_t kDirect = 1024;

  T* find(rtems_id id) const {
    const uint32_t i = id & kIndexMask;
    if ((id & ~kIndexMask) != Class) return nullptr;
    if (i < kDirect) [[likely]] {
      return direct_[i].get();
    }
    const auto it = later_.find(i);
    return it == later_.end() ? nullptr : it->second.get();
  }
  void add(std::unique_ptr<T> o) {
    const uint32_t i = o->id & kIndexMask;
    if (i < kDirect) {
      direct_[i] = std::move(o);
    } else {
      later_[i] = std::move(o);
    }
  }
  std::unique_ptr<T> take(rtems_id id) {
    if ((id & ~kIndexMask) != Class) return nullptr;
    const uint32_t i = id & kIndexMask;
    if (i < kDirect) return std::move(direct_[i]);
    const auto it = later_.find(i);
    if (it == later_.end()) return nullptr;
    std::unique_ptr<T> o = std::move(it->second);
    later_.erase(it);
    return o;
  }
  // Calls fn for each object, in the order made.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (const auto& o : direct_) {
      if (o != nullptr) fn(o.get());
    }
    for (const auto& [i, o] : later_) fn(o.get());
  }
  void clear() {
    for (auto& o : direct_) o.reset();
    later_.clear();
  }

 private:
  std::array<std::unique_ptr<T>, kDirect> direct_{};
  std::map<uint32_t, std::unique_ptr<T>> later_;
};

ObjectTable<Task, kTaskClass> g_tasks;
std::unordered_map<rtems_id, std::unique_ptr<Sem>> g_sems;
// Records of deleted semaphores, with their table node and waiter queue,
// for the next ones created: the image makes and deletes one for many a
// request, and the host heap need not be asked each time.
using SemNode = decltype(g_sems)::node_type;
constexpr size_t kSpareSems = 16;
std::vector<SemNode> g_spare_sems;
ObjectTable<Timer, kTimerClass> g_timers;
std::vector<std::unique_ptr<Task>> g_graveyard;  // deleted tasks, until their context is released
uint32_t g_next_task = 1, g_next_sem = 1, g_next_timer = 1;

// ---- time ----
uint64_t g_ticks = 0;
uint32_t g_us_per_tick = 1000;
uint32_t g_ticks_per_slice = 10;
// Task timeouts and timer deadlines by tick: among those due at the same
// tick, the first armed is served first.  Most come due in the order armed
// (the same few delays, again and again), and the first is taken at every
// tick that has one: a sorted run serves them with the fewest moves.
cpu::DueRun<Task*> g_task_timeouts;
cpu::DueRun<Timer*> g_timer_deadlines;

bool g_tod_set = false;
uint64_t g_tod_us = 0;  // since 1970

// ---- timer server ----
Task* g_server = nullptr;
std::deque<Timer*> g_server_due;
constexpr rtems_event_set kServerEvent = 0x80000000u;

// ---- semaphores released by platform code at the next scheduling point ----
std::vector<rtems_id> g_release_later;

// ---- I/O ----
std::vector<rtems_driver_address_table> g_drivers;
std::vector<Device> g_devices;
uint32_t g_max_devices = 0;

cpu::PlatformMutex& mtx() { return cpu::platform_mutex(); }

// The scheduling point of an executive call and the call's lock under one
// taking of the lock: an interrupt or a dispatch that is due comes first,
// as at every scheduling point.
Lock enter_call() {
  Lock lk(mtx());
  if (cpu::sched_step_locked()) {
    lk.unlock();
    cpu::sched_take();
    lk.lock();
  }
  return lk;
}

Task* find_task(rtems_id id) {
  if (id == RTEMS_SELF) return g_exec != nullptr && !g_exec->is_idle ? g_exec : nullptr;
  return g_tasks.find(id);
}

Sem* find_sem(rtems_id id) {
  auto it = g_sems.find(id);
  return it == g_sems.end() ? nullptr : it->second.get();
}

Timer* find_timer(rtems_id id) {
  return g_timers.find(id);
}

bool is_ready(const Task* t) { return !t->dormant && !t->blocked && !t->suspended && !t->deleted; }

bool preemptible(const Task* t) { return (t->mode & RTEMS_NO_PREEMPT) == 0; }

void unqueue(Task* t) {
  if (!t->queued) return;
  g_ready[t->cur_prio].erase(t);
  t->queued = false;
  note_level(t->cur_prio);
}

void note_preemption(Task* t) {
  if (g_exec == nullptr) return;
  if (g_exec->is_idle || !is_ready(g_exec) || (t->cur_prio < g_exec->cur_prio && preemptible(g_exec))) {
    _Context_Switch_necessary = 1;
  }
}

void enqueue(Task* t) {
  if (t->queued || !is_ready(t)) return;
  g_ready[t->cur_prio].push_back(t);
  t->queued = true;
  note_level(t->cur_prio);
  note_preemption(t);
}

void set_cur_prio(Task* t, uint32_t prio) {
  if (t->cur_prio == prio) return;
  bool was = t->queued;
  unqueue(t);
  uint32_t old = t->cur_prio;
  t->cur_prio = prio;
  if (was) {
    // A raised task goes to the head of its new level only if it is the
    // one running; others queue at the tail.
    if (t == g_exec && prio < old) {
      g_ready[prio].push_front(t);
    } else {
      g_ready[prio].push_back(t);
    }
    t->queued = true;
    note_level(prio);
  }
  if (t == g_exec && prio > old) _Context_Switch_necessary = 1;
  if (t != g_exec && t->queued) note_preemption(t);
  // A waiter in a priority-ordered queue moves to its new place; a task
  // that is not in the queue (any more) is never put into it here.
  if (t->blocked && t->wait == Wait::Sem && t->wait_sem != nullptr && t->wait_sem->prio_order()) {
    auto& w = t->wait_sem->waiters;
    auto at = std::find(w.begin(), w.end(), t);
    if (at != w.end()) {
      w.erase(at);
      auto pos = std::find_if(w.begin(), w.end(), [&](Task* o) { return o->cur_prio > t->cur_prio; });
      w.insert(pos, t);
    }
  }
}

Task* pick_heir() {
  if (g_exec != nullptr && is_ready(g_exec) && !preemptible(g_exec) && !g_yield) return g_exec;
  return first_ready();
}

void task_entry(void* arg);

// Switches from the running context to `to` and back; each context keeps
// its own depth of the platform lock, which the thread holds throughout.
void switch_context(cpu::ctx::Context* to) {
  unsigned depth = mtx().depth();
  cpu::ctx::switch_to(cpu::ctx::current(), to);
  mtx().set_depth(depth);
}

// Frees what is left of tasks whose context has ended.
void release_dead_locked() {
  for (auto it = g_graveyard.begin(); it != g_graveyard.end();) {
    Task* t = it->get();
    if (t->dead && t->ctx != cpu::ctx::current()) {
      cpu::ctx::release(t->ctx);
      it = g_graveyard.erase(it);
    } else {
      ++it;
    }
  }
}

// Gives the CPU to heir: its mask, its time slice, its context.
void enter(Task* heir) {
  g_exec = heir;
  heir->slice_left = g_ticks_per_slice;
  if (heir->saved_irq) {
    cpu::irq_disable();
  } else {
    cpu::irq_restore_quiet();
  }
  if (heir->ctx == nullptr) heir->ctx = cpu::ctx::create(task_entry, heir, kStackBytes);
}

// Hand the CPU to heir and continue when it comes back.
void switch_to(Task* heir) {
  Task* self = g_exec;
  if (self != nullptr) self->saved_irq = cpu::irq_masked() ? 1 : 0;
  enter(heir);
  switch_context(heir->ctx);
  if (!g_graveyard.empty()) release_dead_locked();
  if (self != nullptr && self->killed) throw Unwind{};
}

// Unwinds the context of a task that does not run: it is resumed once, its
// stack unwinds, and it comes back here.
void unwind_context_locked(Task* t) {
  if (t->dead) return;
  t->killed = true;
  if (t->ctx == nullptr) {
    t->dead = true;  // never ran
    return;
  }
  cpu::ctx::Context* saved_return = g_unwind_return;
  Task* saved_exec = g_exec;
  bool masked = cpu::irq_masked();
  g_unwind_return = cpu::ctx::current();
  ++g_inert;
  switch_context(t->ctx);
  --g_inert;
  g_unwind_return = saved_return;
  g_exec = saved_exec;
  if (masked) {
    cpu::irq_disable();
  } else {
    cpu::irq_restore_quiet();
  }
}

// The end of a context, on its own stack, with the lock held once.
[[noreturn]] void end_context_locked(Task* t) {
  t->dead = true;
  cpu::ctx::Context* to = g_unwind_return;
  if (to == nullptr) {
    // It ended itself: the CPU goes on with the heir.
    _Context_Switch_necessary = 0;
    g_yield = false;
    g_resched = false;
    _Thread_Dispatch_disable_level = 1;
    Task* heir = pick_heir();
    if (heir == nullptr) {
      board_note::urgent("executive: no task to run");
      std::abort();
    }
    enter(heir);
    to = heir->ctx;
  }
  cpu::ctx::exit_to(cpu::ctx::current(), to);
}

// The dispatcher.  Called with the lock held and dispatching disabled
// (level 1); leaves it enabled (level 0).
void dispatch_locked(Lock&) {
  while (_Context_Switch_necessary && g_inert == 0) {
    _Context_Switch_necessary = 0;
    Task* heir = pick_heir();
    g_yield = false;
    g_resched = false;
    if (heir == nullptr || heir == g_exec) continue;
    switch_to(heir);
  }
  g_resched = false;
  _Thread_Dispatch_disable_level = 0;
}

// After an executive call changed the ready set: switch now when allowed.
void maybe_dispatch(Lock& lk) {
  if (_Thread_Dispatch_disable_level != 0 || _ISR_Nest_level != 0 || cpu::in_irq_exception()) return;
  if (g_inert != 0) return;
  if (!_Context_Switch_necessary) return;
  _Thread_Dispatch_disable_level = 1;
  dispatch_locked(lk);
}

void remove_timeout(Task* t) {
  if (t->has_timeout) {
    g_task_timeouts.cancel(t->timeout_slot);
    t->has_timeout = false;
  }
}

// A holder of inheriting semaphores that lost a waiter (timeout, flush,
// deletion) drops to the most urgent task still waiting for one of them,
// or to its own priority when none is left.
void drop_inherited(Task* holder) {
  if (holder == nullptr || holder->inherit_held == 0) return;
  uint32_t prio = holder->real_prio;
  for (auto& [sid, s] : g_sems) {
    if (s->holder != holder || !s->inherit()) continue;
    for (Task* w : s->waiters) prio = std::min(prio, w->cur_prio);
  }
  if (prio > holder->cur_prio) set_cur_prio(holder, prio);
}

// Takes a waiter out of a semaphore's queue.  The task no longer waits for
// it before any priority moves: the holder may be the task itself (it was
// just given the semaphore), and a priority change must not queue it again.
void leave_waiters(Task* t) {
  Sem* s = t->wait_sem;
  t->wait_sem = nullptr;
  if (t->wait != Wait::Sem || s == nullptr) return;
  t->wait = Wait::None;
  // A task is in one queue once; mostly it is the first, whom the
  // semaphore was just given to.
  if (auto at = std::find(s->waiters.begin(), s->waiters.end(), t); at != s->waiters.end()) s->waiters.erase(at);
  if (s->inherit()) drop_inherited(s->holder);
}

void unblock(Task* t, rtems_status_code status) {
  if (!t->blocked) return;
  remove_timeout(t);
  if (t->wait == Wait::Sem) leave_waiters(t);
  t->wait = Wait::None;
  t->wait_sem = nullptr;
  t->blocked = false;
  t->wait_status = status;
  enqueue(t);
}

// A binary semaphore goes to its first waiter, which inherits the priority
// of the others still waiting.
void hand_over(Sem* s, Task* w) {
  s->holder = w;
  s->nest = 1;
  if (s->inherit()) {
    ++w->inherit_held;
    for (Task* other : s->waiters) {
      if (other != w && other->cur_prio < w->cur_prio) set_cur_prio(w, other->cur_prio);
    }
  }
  unblock(w, RTEMS_SUCCESSFUL);
}

[[noreturn]] void fatal_internal(const char* what) {
  board_note::urgent("executive: %s", what);
  std::abort();
}

// Block the executing task until woken (or the timeout in ticks, 0 = none).
rtems_status_code block(Lock& lk, Wait why, rtems_interval ticks) {
  Task* t = g_exec;
  if (t == nullptr || t->is_idle) fatal_internal("blocking call outside a task");
  if (g_inert != 0) {
    // A dying context does not wait, nor stays in the queue it was put in.
    if (why == Wait::Sem) {
      t->wait = Wait::Sem;
      leave_waiters(t);
    }
    return RTEMS_UNSATISFIED;
  }
  if (_Thread_Dispatch_disable_level != 0 || _ISR_Nest_level != 0 || cpu::in_irq_exception()) {
    fatal_internal("blocking call with dispatching disabled or from an interrupt");
  }
  t->wait = why;
  t->blocked = true;
  t->wait_status = RTEMS_SUCCESSFUL;
  if (ticks != 0) {
    t->timeout_slot = g_task_timeouts.add(g_ticks + ticks, t);
    t->has_timeout = true;
  }
  unqueue(t);
  _Context_Switch_necessary = 1;
  _Thread_Dispatch_disable_level = 1;
  dispatch_locked(lk);
  return t->wait_status;
}

// Where a task's context begins.  The switch to it came with the lock held.
void task_entry(void* arg) {
  auto* t = static_cast<Task*>(arg);
  mtx().set_depth(1);
  try {
    {
      Lock lk(mtx(), std::adopt_lock);
      release_dead_locked();
      if (t->killed) throw Unwind{};
      _Thread_Dispatch_disable_level = 1;
      dispatch_locked(lk);
    }
    if (t->is_idle) {
      if (t->entry != nullptr) t->entry(0);
      for (;;) cpu::idle_wait();
    }
    t->entry(t->arg);
    // A task that returns from its entry ends.
    rtems_task_delete(RTEMS_SELF);
  } catch (const Unwind&) {
  }
  mtx().lock();
  end_context_locked(t);
}

uint32_t to_internal_prio(rtems_task_priority p) { return p; }

void slice_tick() {
  Task* t = g_exec;
  if (t == nullptr || t->is_idle || !is_ready(t)) return;
  if ((t->mode & RTEMS_TIMESLICE) == 0 || !preemptible(t)) return;
  if (t->slice_left > 1) {
    --t->slice_left;
    return;
  }
  t->slice_left = g_ticks_per_slice;
  auto& q = g_ready[t->cur_prio];
  if (q.size() > 1) {
    unqueue(t);
    q.push_back(t);
    t->queued = true;
    note_level(t->cur_prio);
    g_yield = true;
    _Context_Switch_necessary = 1;
  }
}

void wait_host_calls(Lock& lk);

// Destroy every task and object, on the host thread's own stack: every
// task's context unwinds.
void teardown(Lock& lk) {
  wait_host_calls(lk);
  std::vector<Task*> all;
  g_tasks.for_each([&](Task* t) { all.push_back(t); });
  for (auto& t : g_graveyard) all.push_back(t.get());
  for (Task* t : all) unwind_context_locked(t);
  g_tasks.for_each([](Task* t) { cpu::ctx::release(t->ctx); });
  for (auto& t : g_graveyard) cpu::ctx::release(t->ctx);
  g_tasks.clear();
  g_graveyard.clear();
  g_sems.clear();
  g_spare_sems.clear();
  g_timers.clear();
  for (auto& q : g_ready) q.clear();
  g_ready_bits = {};
  g_task_timeouts.clear();
  g_timer_deadlines.clear();
  g_server = nullptr;
  g_server_due.clear();
  g_release_later.clear();
  g_exec = nullptr;
  g_yield = g_resched = false;
  g_host_calls = 0;
  g_ticks = 0;
  g_tod_set = false;
  g_tod_us = 0;
  g_drivers.clear();
  g_devices.clear();
  _ISR_Nest_level = 0;
  _Thread_Dispatch_disable_level = 1;
  _ISR_Signals_to_thread_executing = 0;
  _Context_Switch_necessary = 0;
  std::fill(std::begin(_ISR_Vector_table), std::end(_ISR_Vector_table), nullptr);
}

void timer_server_task(rtems_task_argument) {
  for (;;) {
    rtems_event_set got = 0;
    rtems_event_receive(kServerEvent, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &got);
    for (;;) {
      rtems_timer_service_routine r = nullptr;
      void* user = nullptr;
      rtems_id id = 0;
      {
        Lock lk(mtx());
        if (g_server_due.empty()) break;
        Timer* tm = g_server_due.front();
        g_server_due.pop_front();
        r = tm->routine;
        user = tm->user;
        id = tm->id;
      }
      if (r != nullptr) r(id, user);
    }
  }
}

bool valid_prio(rtems_task_priority p) { return p >= 1 && p <= RTEMS_MAXIMUM_PRIORITY; }

}  // namespace


// ---------------------------------------------------------------- tasks

rtems_status_code rtems_task_create(rtems_name name, rtems_task_priority prio, uint32_t stack_size,
                                    rtems_mode initial_modes, rtems_attribute attributes, rtems_id* id) {
  Lock lk = enter_call();
  if (id == nullptr) return RTEMS_INVALID_ADDRESS;
  if (name == 0) return RTEMS_INVALID_NAME;
  if (!valid_prio(prio)) return RTEMS_INVALID_PRIORITY;
  (void)stack_size;
  auto t = std::make_unique<Task>();
  t->id = kTaskClass | (g_next_task++ & kIndexMask);
  t->name = name;
  t->real_prio = t->cur_prio = to_internal_prio(prio);
  t->mode = initial_modes;
  t->attr = attributes;
  t->saved_irq = (initial_modes & RTEMS_INTERRUPT_MASK) != 0 ? 1 : 0;
  *id = t->id;
  g_tasks.add(std::move(t));
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_start(rtems_id id, rtems_task_entry entry, rtems_task_argument arg) {
  Lock lk = enter_call();
  if (entry == nullptr) return RTEMS_INVALID_ADDRESS;
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  if (!t->dormant) return RTEMS_INCORRECT_STATE;
  t->entry = entry;
  t->arg = arg;
  t->dormant = false;
  enqueue(t);
  maybe_dispatch(lk);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_delete(rtems_id id) {
  Lock lk = enter_call();
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  if (t->is_idle) return RTEMS_INVALID_ID;
  remove_timeout(t);
  if (t->blocked) leave_waiters(t);
  // Semaphores the task holds become free again.
  for (auto& [sid, s] : g_sems) {
    if (s->holder == t) {
      s->holder = nullptr;
      s->nest = 0;
      if (!s->waiters.empty()) {
        hand_over(s.get(), s->waiters.front());
      } else {
        s->count = 1;
      }
    }
  }
  unqueue(t);
  t->deleted = true;
  if (g_server == t) g_server = nullptr;
  g_graveyard.push_back(g_tasks.take(t->id));
  if (t == g_exec) {
    if (_Thread_Dispatch_disable_level != 0) fatal_internal("task deleted itself with dispatching disabled");
    throw Unwind{};  // its stack unwinds; the CPU goes to the heir
  }
  // A task in a host call unwinds at the end (its call still uses its stack).
  if (t->host_call) {
    t->killed = true;
    return RTEMS_SUCCESSFUL;
  }
  unwind_context_locked(t);
  release_dead_locked();
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_suspend(rtems_id id) {
  Lock lk = enter_call();
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  if (t->suspended) return RTEMS_ALREADY_SUSPENDED;
  t->suspended = true;
  unqueue(t);
  if (t == g_exec) {
    _Context_Switch_necessary = 1;
    maybe_dispatch(lk);
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_resume(rtems_id id) {
  Lock lk = enter_call();
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  if (!t->suspended) return RTEMS_INCORRECT_STATE;
  t->suspended = false;
  enqueue(t);
  maybe_dispatch(lk);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_is_suspended(rtems_id id) {
  Lock lk(mtx());
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  return t->suspended ? RTEMS_ALREADY_SUSPENDED : RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_set_priority(rtems_id id, rtems_task_priority new_prio, rtems_task_priority* old_prio) {
  Lock lk = enter_call();
  if (old_prio == nullptr) return RTEMS_INVALID_ADDRESS;
  if (new_prio != RTEMS_CURRENT_PRIORITY && !valid_prio(new_prio)) return RTEMS_INVALID_PRIORITY;
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  *old_prio = t->cur_prio;
  if (new_prio != RTEMS_CURRENT_PRIORITY) {
    t->real_prio = new_prio;
    // While it holds an inheriting semaphore a task keeps a raised priority.
    if (t->inherit_held == 0 || new_prio < t->cur_prio) set_cur_prio(t, new_prio);
    maybe_dispatch(lk);
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_mode(rtems_mode mode_set, rtems_mode mask, rtems_mode* previous) {
  Lock lk = enter_call();
  if (previous == nullptr) return RTEMS_INVALID_ADDRESS;
  Task* t = g_exec;
  if (t == nullptr) return RTEMS_NOT_DEFINED;
  rtems_mode cur = (t->mode & ~RTEMS_INTERRUPT_MASK) | (cpu::irq_masked() ? 1u : 0u);
  *previous = cur;
  t->mode = (t->mode & ~mask) | (mode_set & mask);
  if (mask & RTEMS_INTERRUPT_MASK) {
    if (mode_set & RTEMS_INTERRUPT_MASK) {
      cpu::irq_disable();
    } else {
      lk.unlock();
      cpu::irq_restore(0);
      lk.lock();
    }
  }
  if ((mask & RTEMS_PREEMPT_MASK) && preemptible(t)) {
    Task* first = first_ready();
    if (first != nullptr && first->cur_prio < t->cur_prio) _Context_Switch_necessary = 1;
    maybe_dispatch(lk);
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_wake_after(rtems_interval ticks) {
  Lock lk = enter_call();
  if (g_exec == nullptr || g_exec->is_idle) return RTEMS_NOT_DEFINED;
  if (ticks == 0) {
    Task* t = g_exec;
    auto& q = g_ready[t->cur_prio];
    if (q.size() > 1) {
      unqueue(t);
      q.push_back(t);
      t->queued = true;
      note_level(t->cur_prio);
      g_yield = true;
      _Context_Switch_necessary = 1;
      maybe_dispatch(lk);
    }
    return RTEMS_SUCCESSFUL;
  }
  block(lk, Wait::Delay, ticks);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_ident(rtems_name name, uint32_t, rtems_id* id) {
  if (id == nullptr) return RTEMS_INVALID_ADDRESS;
  Lock lk(mtx());
  if (name == 0) {
    if (g_exec == nullptr || g_exec->is_idle) return RTEMS_INVALID_NAME;
    *id = g_exec->id;
    return RTEMS_SUCCESSFUL;
  }
  // The first made of that name, whose id is the lowest.
  rtems_id best = 0;
  g_tasks.for_each([&](const Task* t) {
    if (t->name == name && best == 0) best = t->id;
  });
  if (best == 0) return RTEMS_INVALID_NAME;
  *id = best;
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_get_note(rtems_id id, uint32_t notepad, rtems_note* note) {
  if (note == nullptr) return RTEMS_INVALID_ADDRESS;
  if (notepad >= RTEMS_NOTEPAD_COUNT) return RTEMS_INVALID_NUMBER;
  Lock lk(mtx());
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  *note = t->notes[notepad];
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_set_note(rtems_id id, uint32_t notepad, rtems_note note) {
  if (notepad >= RTEMS_NOTEPAD_COUNT) return RTEMS_INVALID_NUMBER;
  Lock lk(mtx());
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  t->notes[notepad] = note;
  return RTEMS_SUCCESSFUL;
}

rtems_id rtems_task_self() {
  // The executing task changes on the CPU's thread alone: there it is read
  // without a lock round (another host thread takes the lock).
  auto self = [] { return g_exec != nullptr && !g_exec->is_idle ? g_exec->id : 0; };
  if (cpu::on_cpu_thread()) return self();
  Lock lk(mtx());
  return self();
}

rtems_name rtems_task_name(rtems_id id) {
  Lock lk(mtx());
  Task* t = find_task(id);
  return t == nullptr ? 0 : t->name;
}

// ---------------------------------------------------------------- semaphores

rtems_status_code rtems_semaphore_create(rtems_name name, uint32_t count, rtems_attribute attributes,
                                         rtems_task_priority, rtems_id* id) {
  Lock lk = enter_call();
  if (id == nullptr) return RTEMS_INVALID_ADDRESS;
  if (name == 0) return RTEMS_INVALID_NAME;
  if (attributes & RTEMS_PRIORITY_CEILING) return RTEMS_NOT_DEFINED;
  if (binary_attr(attributes) && count > 1) return RTEMS_INVALID_NUMBER;
  if (inherit_attr(attributes) && !binary_attr(attributes)) return RTEMS_NOT_DEFINED;
  SemNode node;
  if (!g_spare_sems.empty()) {
    node = std::move(g_spare_sems.back());
    g_spare_sems.pop_back();
  } else {
    node = g_sems.extract(g_sems.emplace(0, std::make_unique<Sem>()).first);
  }
  Sem* s = node.mapped().get();
  s->attr = attributes;
  s->holder = nullptr;
  s->nest = 0;
  s->id = kSemClass | (g_next_sem++ & kIndexMask);
  s->name = name;
  s->count = count;
  if (s->binary() && count == 0 && g_exec != nullptr && !g_exec->is_idle) {
    s->holder = g_exec;
    s->nest = 1;
    if (s->inherit()) ++g_exec->inherit_held;
  }
  *id = s->id;
  node.key() = s->id;
  g_sems.insert(std::move(node));
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_semaphore_obtain(rtems_id id, rtems_option options, rtems_interval timeout) {
  Lock lk = enter_call();
  Sem* s = find_sem(id);
  if (s == nullptr) return RTEMS_INVALID_ID;
  Task* self = g_exec;
  if (s->binary()) {
    if (s->holder == nullptr && s->count > 0) {
      s->count = 0;
      s->holder = self;
      s->nest = 1;
      if (s->inherit() && self != nullptr) ++self->inherit_held;
      return RTEMS_SUCCESSFUL;
    }
    if (s->holder == self && self != nullptr && (s->attr & RTEMS_SIMPLE_BINARY_SEMAPHORE) == 0) {
      ++s->nest;
      return RTEMS_SUCCESSFUL;
    }
  } else if (s->count > 0) {
    --s->count;
    return RTEMS_SUCCESSFUL;
  }
  if (options & RTEMS_NO_WAIT) return RTEMS_UNSATISFIED;
  if (self == nullptr || self->is_idle) return RTEMS_UNSATISFIED;
  if (s->binary() && s->inherit() && s->holder != nullptr && s->holder->cur_prio > self->cur_prio) {
    set_cur_prio(s->holder, self->cur_prio);
  }
  if (s->prio_order()) {
    auto pos = std::find_if(s->waiters.begin(), s->waiters.end(),
                            [&](Task* o) { return o->cur_prio > self->cur_prio; });
    s->waiters.insert(pos, self);
  } else {
    s->waiters.push_back(self);
  }
  self->wait_sem = s;
  return block(lk, Wait::Sem, timeout);
}

rtems_status_code rtems_semaphore_release(rtems_id id) {
  Lock lk = enter_call();
  Sem* s = find_sem(id);
  if (s == nullptr) return RTEMS_INVALID_ID;
  Task* self = g_exec;
  if (s->binary()) {
    bool simple = (s->attr & RTEMS_SIMPLE_BINARY_SEMAPHORE) != 0;
    if (!simple && s->holder != self) return RTEMS_NOT_OWNER_OF_RESOURCE;
    if (!simple && --s->nest > 0) return RTEMS_SUCCESSFUL;
    Task* old = s->holder;
    if (s->inherit() && old != nullptr) {
      if (old->inherit_held > 0) --old->inherit_held;
      if (old->inherit_held == 0 && old->cur_prio != old->real_prio) set_cur_prio(old, old->real_prio);
    }
    s->holder = nullptr;
    s->nest = 0;
    if (!s->waiters.empty()) {
      hand_over(s, s->waiters.front());
    } else {
      s->count = 1;
    }
  } else {
    if (!s->waiters.empty()) {
      unblock(s->waiters.front(), RTEMS_SUCCESSFUL);
    } else {
      ++s->count;
    }
  }
  maybe_dispatch(lk);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_semaphore_flush(rtems_id id) {
  Lock lk = enter_call();
  Sem* s = find_sem(id);
  if (s == nullptr) return RTEMS_INVALID_ID;
  while (!s->waiters.empty()) unblock(s->waiters.front(), RTEMS_UNSATISFIED);
  maybe_dispatch(lk);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_semaphore_delete(rtems_id id) {
  Lock lk = enter_call();
  Sem* s = find_sem(id);
  if (s == nullptr) return RTEMS_INVALID_ID;
  if (s->binary() && s->holder != nullptr) return RTEMS_RESOURCE_IN_USE;
  while (!s->waiters.empty()) unblock(s->waiters.front(), RTEMS_OBJECT_WAS_DELETED);
  SemNode node = g_sems.extract(id);
  if (g_spare_sems.size() < kSpareSems) g_spare_sems.push_back(std::move(node));
  maybe_dispatch(lk);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_semaphore_ident(rtems_name name, uint32_t, rtems_id* id) {
  if (id == nullptr) return RTEMS_INVALID_ADDRESS;
  Lock lk(mtx());
  rtems_id best = 0;
  for (auto& [sid, s] : g_sems) {
    if (s->name == name && (best == 0 || sid < best)) best = sid;
  }
  if (best == 0) return RTEMS_INVALID_NAME;
  *id = best;
  return RTEMS_SUCCESSFUL;
}

// ---------------------------------------------------------------- events

namespace {
bool events_satisfied(rtems_event_set pending, rtems_event_set wanted, rtems_option opt, rtems_event_set* out) {
  rtems_event_set got = pending & wanted;
  bool ok = (opt & RTEMS_EVENT_ANY) ? got != 0 : got == wanted;
  if (ok) *out = got;
  return ok;
}
}  // namespace

rtems_status_code rtems_event_send(rtems_id id, rtems_event_set events) {
  Lock lk = enter_call();
  Task* t = find_task(id);
  if (t == nullptr) return RTEMS_INVALID_ID;
  t->ev_pending |= events;
  rtems_event_set out = 0;
  if (t->blocked && t->wait == Wait::Event && events_satisfied(t->ev_pending, t->ev_wanted, t->ev_option, &out)) {
    t->ev_pending &= ~out;
    t->ev_out = out;
    unblock(t, RTEMS_SUCCESSFUL);
    maybe_dispatch(lk);
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_event_receive(rtems_event_set wanted, rtems_option options, rtems_interval ticks,
                                      rtems_event_set* received) {
  Lock lk = enter_call();
  if (received == nullptr) return RTEMS_INVALID_ADDRESS;
  Task* t = g_exec;
  if (t == nullptr || t->is_idle) return RTEMS_NOT_DEFINED;
  if (wanted == 0) {
    *received = t->ev_pending;
    return RTEMS_SUCCESSFUL;
  }
  rtems_event_set out = 0;
  if (events_satisfied(t->ev_pending, wanted, options, &out)) {
    t->ev_pending &= ~out;
    *received = out;
    return RTEMS_SUCCESSFUL;
  }
  if (options & RTEMS_NO_WAIT) {
    *received = 0;
    return RTEMS_UNSATISFIED;
  }
  t->ev_wanted = wanted;
  t->ev_option = options;
  t->ev_out = 0;
  rtems_status_code st = block(lk, Wait::Event, ticks);
  *received = st == RTEMS_SUCCESSFUL ? t->ev_out : 0;
  return st;
}

// ---------------------------------------------------------------- timers

rtems_status_code rtems_timer_create(rtems_name name, rtems_id* id) {
  Lock lk = enter_call();
  if (id == nullptr) return RTEMS_INVALID_ADDRESS;
  if (name == 0) return RTEMS_INVALID_NAME;
  auto tm = std::make_unique<Timer>();
  tm->id = kTimerClass | (g_next_timer++ & kIndexMask);
  tm->name = name;
  *id = tm->id;
  g_timers.add(std::move(tm));
  return RTEMS_SUCCESSFUL;
}

namespace {
void disarm(Timer* tm) {
  if (tm->armed) {
    g_timer_deadlines.cancel(tm->slot);
    tm->armed = false;
  }
  if (tm->server) {
    g_server_due.erase(std::remove(g_server_due.begin(), g_server_due.end(), tm), g_server_due.end());
  }
}

// With the lock held.
rtems_status_code arm(rtems_id id, rtems_interval ticks, rtems_timer_service_routine routine, void* user,
                      bool server) {
  if (ticks == 0) return RTEMS_INVALID_NUMBER;
  if (routine == nullptr) return RTEMS_INVALID_ADDRESS;
  Timer* tm = find_timer(id);
  if (tm == nullptr) return RTEMS_INVALID_ID;
  if (server && g_server == nullptr) return RTEMS_INCORRECT_STATE;
  // An armed timer moves to its new deadline in place (after the others
  // due at that tick, as a fresh one).
  const bool armed = tm->armed;
  tm->armed = false;
  disarm(tm);
  tm->server = server;
  tm->interval = ticks;
  tm->routine = routine;
  tm->user = user;
  if (armed) {
    g_timer_deadlines.move(tm->slot, g_ticks + ticks);
  } else {
    tm->slot = g_timer_deadlines.add(g_ticks + ticks, tm);
  }
  tm->armed = true;
  return RTEMS_SUCCESSFUL;
}
}  // namespace

rtems_status_code rtems_timer_fire_after(rtems_id id, rtems_interval ticks, rtems_timer_service_routine routine,
                                         void* user_data) {
  Lock lk = enter_call();
  return arm(id, ticks, routine, user_data, false);
}

rtems_status_code rtems_timer_server_fire_after(rtems_id id, rtems_interval ticks,
                                                rtems_timer_service_routine routine, void* user_data) {
  Lock lk = enter_call();
  return arm(id, ticks, routine, user_data, true);
}

rtems_status_code rtems_timer_reset(rtems_id id) {
  Lock lk = enter_call();
  Timer* tm = find_timer(id);
  if (tm == nullptr) return RTEMS_INVALID_ID;
  if (tm->routine == nullptr) return RTEMS_NOT_DEFINED;
  return arm(id, tm->interval, tm->routine, tm->user, tm->server);
}

rtems_status_code rtems_timer_cancel(rtems_id id) {
  Lock lk = enter_call();
  Timer* tm = find_timer(id);
  if (tm == nullptr) return RTEMS_INVALID_ID;
  disarm(tm);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_timer_delete(rtems_id id) {
  Lock lk = enter_call();
  Timer* tm = find_timer(id);
  if (tm == nullptr) return RTEMS_INVALID_ID;
  disarm(tm);
  g_timers.take(id);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_timer_initiate_server(rtems_task_priority prio, uint32_t stack_size, rtems_attribute attr) {
  {
    Lock lk(mtx());
    if (g_server != nullptr) return RTEMS_INCORRECT_STATE;
  }
  rtems_id id;
  rtems_status_code st =
      rtems_task_create(rtems_build_name('T', 'I', 'M', 'E'), prio, stack_size, RTEMS_NO_PREEMPT, attr, &id);
  if (st != RTEMS_SUCCESSFUL) return st;
  {
    Lock lk(mtx());
    g_server = find_task(id);
  }
  return rtems_task_start(id, timer_server_task, 0);
}

// ---------------------------------------------------------------- clock

rtems_status_code rtems_clock_tick() {
  // The routines of the timers due, run after the lock is let go: a few at
  // a tick, kept on the stack.
  struct Due {
    rtems_id id;
    rtems_timer_service_routine routine;
    void* user;
  };
  std::array<Due, 8> few;
  size_t n_few = 0;
  std::vector<Due> more;
  {
    Lock lk(mtx());
    ++g_ticks;
    g_tod_us += g_us_per_tick;
    while (!g_task_timeouts.empty() && g_task_timeouts.first_at() <= g_ticks) {
      Task* t = g_task_timeouts.value(g_task_timeouts.pop_first());
      t->has_timeout = false;
      unblock(t, t->wait == Wait::Delay ? RTEMS_SUCCESSFUL : RTEMS_TIMEOUT);
    }
    bool server_due = false;
    while (!g_timer_deadlines.empty() && g_timer_deadlines.first_at() <= g_ticks) {
      Timer* tm = g_timer_deadlines.value(g_timer_deadlines.pop_first());
      tm->armed = false;
      if (tm->server) {
        g_server_due.push_back(tm);
        server_due = true;
      } else {
        const Due d{tm->id, tm->routine, tm->user};
        if (n_few < few.size()) {
          few[n_few++] = d;
        } else {
          more.push_back(d);
        }
      }
    }
    if (server_due && g_server != nullptr) {
      Task* s = g_server;
      s->ev_pending |= kServerEvent;
      rtems_event_set out = 0;
      if (s->blocked && s->wait == Wait::Event && events_satisfied(s->ev_pending, s->ev_wanted, s->ev_option, &out)) {
        s->ev_pending &= ~out;
        s->ev_out = out;
        unblock(s, RTEMS_SUCCESSFUL);
      }
    }
    slice_tick();
    maybe_dispatch(lk);
  }
  for (size_t i = 0; i < n_few; ++i) few[i].routine(few[i].id, few[i].user);
  for (const Due& d : more) d.routine(d.id, d.user);
  return RTEMS_SUCCESSFUL;
}

// The clock moves on the CPU's thread alone (its tick, the passing of idle
// ticks, the setting of the date): there it is read without a lock round;
// another host thread takes the lock.
uint32_t rtems_clock_ticks_since_boot() {
  if (cpu::on_cpu_thread()) return uint32_t(g_ticks);
  Lock lk(mtx());
  return uint32_t(g_ticks);
}

namespace {
bool leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

uint64_t tod_to_seconds(const rtems_time_of_day& t) {
  uint64_t days = 0;
  for (uint32_t y = 1970; y < t.year; ++y) days += leap(y) ? 366 : 365;
  for (uint32_t m = 1; m < t.month; ++m) days += kMonthDays[m - 1] + ((m == 2 && leap(t.year)) ? 1 : 0);
  days += t.day - 1;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

void seconds_to_tod(uint64_t s, rtems_time_of_day* t) {
  uint64_t days = s / 86400;
  uint64_t rem = s % 86400;
  t->hour = uint32_t(rem / 3600);
  t->minute = uint32_t(rem % 3600 / 60);
  t->second = uint32_t(rem % 60);
  uint32_t y = 1970;
  while (days >= (leap(y) ? 366u : 365u)) {
    days -= leap(y) ? 366 : 365;
    ++y;
  }
  uint32_t m = 1;
  for (;;) {
    uint32_t md = kMonthDays[m - 1] + ((m == 2 && leap(y)) ? 1 : 0);
    if (days < md) break;
    days -= md;
    ++m;
  }
  t->year = y;
  t->month = m;
  t->day = uint32_t(days) + 1;
}

bool tod_valid(const rtems_time_of_day& t) {
  if (t.year < 1988 || t.year > 2105 || t.month < 1 || t.month > 12 || t.day < 1) return false;
  uint32_t md = kMonthDays[t.month - 1] + ((t.month == 2 && leap(t.year)) ? 1 : 0);
  return t.day <= md && t.hour < 24 && t.minute < 60 && t.second < 60 && t.ticks < 1000000 / g_us_per_tick;
}
}  // namespace

namespace {
rtems_status_code clock_get(rtems_clock_get_options option, void* time_buffer) {
  switch (option) {
    case RTEMS_CLOCK_GET_TOD: {
      if (!g_tod_set) return RTEMS_NOT_DEFINED;
      auto* t = static_cast<rtems_time_of_day*>(time_buffer);
      seconds_to_tod(g_tod_us / 1000000, t);
      t->ticks = uint32_t(g_tod_us % 1000000 / g_us_per_tick);
      return RTEMS_SUCCESSFUL;
    }
    case RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH:
      if (!g_tod_set) return RTEMS_NOT_DEFINED;
      *static_cast<uint32_t*>(time_buffer) = uint32_t(g_tod_us / 1000000);
      return RTEMS_SUCCESSFUL;
    case RTEMS_CLOCK_GET_TICKS_SINCE_BOOT:
      *static_cast<uint32_t*>(time_buffer) = uint32_t(g_ticks);
      return RTEMS_SUCCESSFUL;
    case RTEMS_CLOCK_GET_TICKS_PER_SECOND:
      *static_cast<uint32_t*>(time_buffer) = 1000000 / g_us_per_tick;
      return RTEMS_SUCCESSFUL;
    case RTEMS_CLOCK_GET_TIME_VALUE: {
      if (!g_tod_set) return RTEMS_NOT_DEFINED;
      auto* tv = static_cast<rtems_clock_time_value*>(time_buffer);
      tv->seconds = uint32_t(g_tod_us / 1000000);
      tv->microseconds = uint32_t(g_tod_us % 1000000);
      return RTEMS_SUCCESSFUL;
    }
  }
  return RTEMS_INVALID_NUMBER;
}
}  // namespace

rtems_status_code rtems_clock_get(rtems_clock_get_options option, void* time_buffer) {
  if (time_buffer == nullptr) return RTEMS_INVALID_ADDRESS;
  if (cpu::on_cpu_thread()) return clock_get(option, time_buffer);
  Lock lk(mtx());
  return clock_get(option, time_buffer);
}

rtems_status_code rtems_clock_set(const rtems_time_of_day* tod) {
  if (tod == nullptr) return RTEMS_INVALID_ADDRESS;
  Lock lk(mtx());
  if (!tod_valid(*tod)) return RTEMS_INVALID_CLOCK;
  g_tod_us = tod_to_seconds(*tod) * 1000000 + uint64_t(tod->ticks) * g_us_per_tick;
  g_tod_set = true;
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_clock_set_time_value(const rtems_clock_time_value* tv) {
  if (tv == nullptr) return RTEMS_INVALID_ADDRESS;
  if (tv->microseconds >= 1000000) return RTEMS_INVALID_CLOCK;
  Lock lk(mtx());
  g_tod_us = uint64_t(tv->seconds) * 1000000 + tv->microseconds;
  g_tod_set = true;
  return RTEMS_SUCCESSFUL;
}

// ---------------------------------------------------------------- interrupts

rtems_status_code rtems_interrupt_catch(rtems_isr_entry new_isr, rtems_vector_number vector, rtems_isr_entry* old_isr) {
  if (vector >= RTEMS_VECTOR_COUNT) return RTEMS_INVALID_NUMBER;
  if (old_isr == nullptr) return RTEMS_INVALID_ADDRESS;
  Lock lk(mtx());
  *old_isr = _ISR_Vector_table[vector];
  _ISR_Vector_table[vector] = new_isr;
  return RTEMS_SUCCESSFUL;
}

namespace {
struct CountingTick {
  rtems_vector_number vector = RTEMS_VECTOR_COUNT;
  rtems_isr_entry isr = nullptr;
  volatile uint32_t* counter = nullptr;
};
CountingTick g_counting_tick;
}  // namespace

void exec_set_counting_tick_handler(rtems_vector_number vector, rtems_isr_entry isr, volatile uint32_t* counter) {
  Lock lk(mtx());
  g_counting_tick = vector < RTEMS_VECTOR_COUNT ? CountingTick{vector, isr, counter} : CountingTick{};
}

rtems_interrupt_level rtems_interrupt_disable() { return cpu::irq_disable(); }
void rtems_interrupt_enable(rtems_interrupt_level level) { cpu::irq_restore(level); }
void rtems_interrupt_flash(rtems_interrupt_level level) {
  cpu::irq_restore(level);
  cpu::irq_disable();
}
bool rtems_interrupt_is_in_progress() { return _ISR_Nest_level != 0 || cpu::in_irq_exception(); }

void _Thread_Dispatch() {
  Lock lk(mtx());
  _Thread_Dispatch_disable_level = 1;
  dispatch_locked(lk);
}

// The dispatch level, the nest level and the switch mark are written on
// the CPU's thread alone (the image's interrupt entry writes them without
// the lock too), so a change of the level needs no lock round: only a
// dispatch takes the lock, and it looks again under it.
void _Thread_Disable_dispatch() { _Thread_Dispatch_disable_level = _Thread_Dispatch_disable_level + 1; }

void _Thread_Enable_dispatch() {
  uint32_t level = _Thread_Dispatch_disable_level;
  if (level > 0) _Thread_Dispatch_disable_level = --level;
  if (level != 0 || !_Context_Switch_necessary) return;
  Lock lk(mtx());
  if (_Thread_Dispatch_disable_level == 0 && _Context_Switch_necessary && _ISR_Nest_level == 0 &&
      !cpu::in_irq_exception()) {
    _Thread_Dispatch_disable_level = 1;
    dispatch_locked(lk);
  }
}

void rtems_fatal_error_occurred(uint32_t code) { cpu::stop(cpu::Stop::Fatal, code); }
void rtems_shutdown_executive(uint32_t result) { cpu::stop(cpu::Stop::Shutdown, result); }

// ---------------------------------------------------------------- I/O manager

rtems_status_code rtems_io_register_name(const char* device_name, rtems_device_major_number major,
                                         rtems_device_minor_number minor) {
  if (device_name == nullptr) return RTEMS_INVALID_ADDRESS;
  Lock lk(mtx());
  for (auto& d : g_devices) {
    if (d.name == device_name) return RTEMS_TOO_MANY;
  }
  if (g_devices.size() >= g_max_devices) return RTEMS_TOO_MANY;
  g_devices.push_back(Device{device_name, major, minor});
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_io_lookup_name(const char* device_name, rtems_device_major_number* major,
                                       rtems_device_minor_number* minor) {
  if (device_name == nullptr || major == nullptr || minor == nullptr) return RTEMS_INVALID_ADDRESS;
  Lock lk(mtx());
  for (auto& d : g_devices) {
    if (d.name == device_name) {
      *major = d.major;
      *minor = d.minor;
      return RTEMS_SUCCESSFUL;
    }
  }
  return RTEMS_UNSATISFIED;
}

namespace {
using Pick = rtems_device_driver_entry rtems_driver_address_table::*;
rtems_status_code io_call(Pick which, rtems_device_major_number major, rtems_device_minor_number minor, void* arg) {
  rtems_device_driver_entry e;
  {
    Lock lk(mtx());
    if (major >= g_drivers.size()) return RTEMS_INVALID_NUMBER;
    e = g_drivers[major].*which;
  }
  return e == nullptr ? RTEMS_SUCCESSFUL : e(major, minor, arg);
}
}  // namespace

rtems_status_code rtems_io_initialize(rtems_device_major_number ma, rtems_device_minor_number mi, void* arg) {
  return io_call(&rtems_driver_address_table::initialization_entry, ma, mi, arg);
}
rtems_status_code rtems_io_open(rtems_device_major_number ma, rtems_device_minor_number mi, void* arg) {
  return io_call(&rtems_driver_address_table::open_entry, ma, mi, arg);
}
rtems_status_code rtems_io_close(rtems_device_major_number ma, rtems_device_minor_number mi, void* arg) {
  return io_call(&rtems_driver_address_table::close_entry, ma, mi, arg);
}
rtems_status_code rtems_io_read(rtems_device_major_number ma, rtems_device_minor_number mi, void* arg) {
  return io_call(&rtems_driver_address_table::read_entry, ma, mi, arg);
}
rtems_status_code rtems_io_write(rtems_device_major_number ma, rtems_device_minor_number mi, void* arg) {
  return io_call(&rtems_driver_address_table::write_entry, ma, mi, arg);
}
rtems_status_code rtems_io_control(rtems_device_major_number ma, rtems_device_minor_number mi, void* arg) {
  return io_call(&rtems_driver_address_table::control_entry, ma, mi, arg);
}

// ---------------------------------------------------------------- start and end

namespace {
const rtems_configuration_table* g_config = nullptr;
const rtems_cpu_table* g_cpu = nullptr;

void idle_entry(rtems_task_argument) {
  if (g_cpu != nullptr && g_cpu->idle_task != nullptr) g_cpu->idle_task();
  for (;;) cpu::idle_wait();
}

// The start-up context: hooks, drivers, init tasks.  Runs as the most
// urgent task and ends itself, which starts multitasking.
void start_entry(rtems_task_argument) {
  if (g_cpu != nullptr && g_cpu->pretasking_hook != nullptr) g_cpu->pretasking_hook();
  if (g_cpu != nullptr && g_cpu->predriver_hook != nullptr) g_cpu->predriver_hook();
  for (uint32_t major = 0; major < g_drivers.size(); ++major) rtems_io_initialize(major, 0, nullptr);
  if (g_cpu != nullptr && g_cpu->postdriver_hook != nullptr) g_cpu->postdriver_hook();
  const rtems_api_configuration_table* api = g_config != nullptr ? g_config->rtems_api_configuration : nullptr;
  if (api != nullptr) {
    for (uint32_t i = 0; i < api->number_of_initialization_tasks; ++i) {
      const auto& it = api->user_initialization_tasks[i];
      rtems_id id;
      rtems_status_code st =
          rtems_task_create(it.name, it.initial_priority, it.stack_size, it.mode_set, it.attribute_set, &id);
      if (st == RTEMS_SUCCESSFUL) st = rtems_task_start(id, it.entry_point, it.argument);
      if (st != RTEMS_SUCCESSFUL) rtems_fatal_error_occurred(st);
    }
  }
  rtems_task_delete(RTEMS_SELF);
}
}  // namespace

uint32_t rtems_initialize_executive(const rtems_configuration_table* config, const rtems_cpu_table* cpu_table) {
  Lock lk(mtx());
  if (g_running) fatal_internal("executive started twice");
  if (config != nullptr && config->device_driver_table != nullptr &&
      config->number_of_device_drivers > config->maximum_drivers) {
    return RTEMS_TOO_MANY;
  }
  // This host thread runs the CPU from now on.
  lk.unlock();
  cpu::run_begin();
  lk.lock();
  g_running = true;
  g_stopping = false;
  g_stop_code = 0;
  g_config = config;
  g_cpu = cpu_table;
  g_us_per_tick = config != nullptr && config->microseconds_per_tick != 0 ? config->microseconds_per_tick : 1000;
  g_ticks_per_slice = config != nullptr && config->ticks_per_timeslice != 0 ? config->ticks_per_timeslice : 10;
  g_drivers.clear();
  g_max_devices = config != nullptr ? config->maximum_devices : 0;
  if (config != nullptr && config->device_driver_table != nullptr) {
    for (uint32_t i = 0; i < config->number_of_device_drivers; ++i) g_drivers.push_back(config->device_driver_table[i]);
  }
  // Idle task below every priority, and the start-up context above all.
  auto idle = std::make_unique<Task>();
  idle->id = kTaskClass | (g_next_task++ & kIndexMask);
  idle->name = rtems_build_name('I', 'D', 'L', 'E');
  idle->real_prio = idle->cur_prio = kIdlePriority;
  idle->is_idle = true;
  idle->dormant = false;
  idle->entry = idle_entry;
  Task* idle_p = idle.get();
  g_tasks.add(std::move(idle));
  enqueue(idle_p);

  auto start = std::make_unique<Task>();
  start->id = kTaskClass | (g_next_task++ & kIndexMask);
  start->name = rtems_build_name('S', 'T', 'R', 'T');
  start->real_prio = start->cur_prio = kStartPriority;
  start->dormant = false;
  start->mode = RTEMS_NO_PREEMPT;
  start->entry = start_entry;
  Task* start_p = start.get();
  g_tasks.add(std::move(start));
  enqueue(start_p);

  _Context_Switch_necessary = 0;
  _Thread_Dispatch_disable_level = 1;
  g_exec = nullptr;
  g_boot_ctx = cpu::ctx::adopt_host();
  switch_to(start_p);

  // Back on the host thread's own stack: the executive has stopped.
  uint32_t code = g_stop_code;
  teardown(lk);
  cpu::ctx::release(g_boot_ctx);
  g_boot_ctx = nullptr;
  g_running = false;
  g_stopping = false;
  lk.unlock();
  cpu::run_end();
  return code;
}

// ---------------------------------------------------------------- host calls

namespace {

struct HostJob {
  void (*fn)(void*);
  void* ctx;
  Task* task;
  int err;
};

// The host threads that run host calls: as many as calls run at once.
struct HostPool {
  std::mutex m;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<HostJob*> queue;
  std::vector<HostJob*> done;
  uint32_t idle = 0;
};

HostPool& host_pool() {
  static auto* p = new HostPool;  // outlives the process's static destructors
  return *p;
}

void host_worker() {
  HostPool& p = host_pool();
  std::unique_lock<std::mutex> lk(p.m);
  for (;;) {
    ++p.idle;
    p.work.wait(lk, [&] { return !p.queue.empty(); });
    --p.idle;
    HostJob* j = p.queue.front();
    p.queue.pop_front();
    lk.unlock();
    errno = 0;
    j->fn(j->ctx);
    j->err = errno;
    lk.lock();
    p.done.push_back(j);
    p.ended.notify_all();
    cpu::kick();
  }
}

void host_submit(HostJob* j) {
  HostPool& p = host_pool();
  std::lock_guard<std::mutex> lk(p.m);
  p.queue.push_back(j);
  if (p.idle < p.queue.size()) std::thread(host_worker).detach();
  p.work.notify_one();
}

// Host calls that ended; their tasks' waits end.
std::vector<HostJob*> take_ended_calls() {
  HostPool& p = host_pool();
  std::vector<HostJob*> done;
  std::lock_guard<std::mutex> lk(p.m);
  done.swap(p.done);
  return done;
}

void end_call_locked(HostJob* j) {
  Task* t = j->task;
  t->host_call = false;
  if (g_host_calls > 0) --g_host_calls;
  // A task deleted during its call unwinds at the end of the executive.
  if (!t->deleted) unblock(t, RTEMS_SUCCESSFUL);
}

// Until no host call of this executive runs any more.
void wait_host_calls(Lock& lk) {
  for (;;) {
    for (HostJob* j : take_ended_calls()) end_call_locked(j);
    if (g_host_calls == 0) return;
    lk.unlock();
    {
      HostPool& p = host_pool();
      std::unique_lock<std::mutex> pl(p.m);
      p.ended.wait_for(pl, std::chrono::milliseconds(10), [&] { return !p.done.empty(); });
    }
    lk.lock();
  }
}

}  // namespace

namespace {

// What the CPU asks of the scheduler (cpu_model.h).
void dispatch_if_allowed(void*) {
  Lock lk(mtx());
  if (!g_resched) return;
  g_resched = false;
  if (cpu::in_irq_exception()) return;
  maybe_dispatch(lk);
}

bool stopping_locked(void*) { return g_stopping; }
uint32_t host_calls_locked(void*) { return g_host_calls; }

bool ticks_passable_locked(void*, uint32_t vector) {
  const CountingTick& c = g_counting_tick;
  return c.isr != nullptr && vector == c.vector && _ISR_Vector_table[vector] == c.isr && g_exec != nullptr &&
         g_exec->is_idle && _ISR_Nest_level == 0 && g_server_due.empty();
}

void pass_ticks_locked(void*, uint64_t n) {
  if (g_counting_tick.counter != nullptr) *g_counting_tick.counter = uint32_t(*g_counting_tick.counter + n);
  g_ticks += n;
  g_tod_us += n * g_us_per_tick;
}

uint64_t ticks_to_deadline_locked(void*) {
  uint64_t d = UINT64_MAX;
  if (!g_task_timeouts.empty()) d = std::min<uint64_t>(d, g_task_timeouts.first_at() - g_ticks);
  if (!g_timer_deadlines.empty()) d = std::min<uint64_t>(d, g_timer_deadlines.first_at() - g_ticks);
  if (!g_server_due.empty()) d = 1;
  if (d == 0 || int64_t(d) < 0) d = 1;
  return d;
}

void service_host_calls_locked(void*) {
  bool any = false;
  for (HostJob* j : take_ended_calls()) {
    end_call_locked(j);
    any = true;
  }
  if (!g_release_later.empty()) {
    std::vector<rtems_id> ids;
    ids.swap(g_release_later);
    for (rtems_id id : ids) {
      Sem* s = find_sem(id);
      if (s == nullptr || s->binary()) continue;  // deleted meanwhile
      if (!s->waiters.empty()) {
        unblock(s->waiters.front(), RTEMS_SUCCESSFUL);
      } else {
        ++s->count;
      }
      any = true;
    }
  }
  if (any && _Context_Switch_necessary) g_resched = true;
}

void host_call(void*, void (*fn)(void* ctx), void* ctx) {
  Lock lk(mtx());
  Task* t = g_exec;
  if (!cpu::on_cpu_thread() || !g_running || g_stopping || g_inert != 0 || t == nullptr || t->is_idle ||
      cpu::in_irq_exception()) {
    lk.unlock();
    fn(ctx);
    return;
  }
  if (_Thread_Dispatch_disable_level != 0) fatal_internal("host call with dispatching disabled");
  HostJob job{fn, ctx, t, 0};
  t->host_call = true;
  ++g_host_calls;
  host_submit(&job);
  block(lk, Wait::Host, 0);
  errno = job.err;
}

void shutdown(void*, cpu::Stop, uint32_t code) {
  Lock lk(mtx());
  if (!g_running) {
    board_note::urgent("executive: stopped before it ran (code 0x%x)", code);
    std::_Exit(1);
  }
  if (!g_stopping) {
    g_stopping = true;
    g_stop_code = code;
  }
  if (!cpu::on_cpu_thread()) {
    // Another host thread: the CPU stops at its next turn; this thread ends.
    cpu::kick();
    lk.unlock();
    pthread_exit(nullptr);
  }
  if (g_boot_ctx == nullptr || cpu::ctx::current() == g_boot_ctx) fatal_internal("stopped while stopping");
  // To the host thread's own stack, which tears everything down; this
  // context comes back only to unwind.
  switch_context(g_boot_ctx);
  throw Unwind{};
}

constexpr cpu::Scheduler kScheduler{dispatch_if_allowed,   stopping_locked,       host_calls_locked,
                                    ticks_to_deadline_locked, ticks_passable_locked, pass_ticks_locked,
                                    service_host_calls_locked, host_call,          shutdown};

// The CPU asks this executive from the start of the process on (a stop
// before the executive runs is answered here too).
struct RegisterScheduler {
  RegisterScheduler() { cpu::set_scheduler(&kScheduler, nullptr); }
} g_register_scheduler;

}  // namespace

namespace cpu {

void release_later(uint32_t semaphore_id) {
  {
    Lock lk(mtx());
    g_release_later.push_back(semaphore_id);
  }
  kick();
}

}  // namespace cpu
