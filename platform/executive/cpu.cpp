// The simulated CPU: platform lock, exception vectors, IRQ mask, simulated
// time with its timed events, scheduling points, and the idle wait on the
// host descriptors.
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/executive/board_note.h"
#include "platform/executive/dispatch_state.h"
#include "platform/executive/due_list.h"

namespace cpu {

namespace step_internal {
constinit Quiet g_quiet;
}  // namespace step_internal

namespace {

using Lock = std::unique_lock<PlatformMutex>;
PlatformMutex& g_mutex = g_platform_mutex;

std::array<ExceptionHandler, 8> g_vectors{};
uint32_t g_irq_mask = 0;  // only the CPU holder touches it
IrqLine g_line = nullptr;
IrqAck g_ack = nullptr;
void* g_line_ctx = nullptr;
void (*g_after_irq)() = nullptr;
uint32_t g_in_irq = 0;
StopHook g_stop_hook = nullptr;

// ---- the executive above ----
// Without an executive's code (models alone): no task waits, nothing falls
// due, a host call simply runs.
void no_dispatch(void*) {}
bool no_stop(void*) { return false; }
uint32_t no_host_calls(void*) { return 0; }
uint64_t no_deadline(void*) { return UINT64_MAX; }
bool no_pass(void*, uint32_t) { return false; }
void no_ticks(void*, uint64_t) {}
void no_service(void*) {}
void run_host_call(void*, void (*fn)(void* ctx), void* ctx) { fn(ctx); }
void end_without_executive(void*, Stop, uint32_t code) {
  board_note::urgent("cpu: stopped without an executive (code 0x%x)", code);
  std::_Exit(1);
}
constexpr Scheduler kNoScheduler{no_dispatch, no_stop,    no_host_calls, no_deadline,          no_pass,
                                 no_ticks,    no_service, run_host_call, end_without_executive};
constinit const Scheduler* g_scheduler = &kNoScheduler;
constinit void* g_scheduler_user = nullptr;

// ---- simulated time ----
std::atomic<Pace> g_pace{Pace::WallClock};
// The clock is the quiet step's (cpu_model.h).
uint64_t& g_now_ns = step_internal::g_quiet.now_ns;
std::atomic<uint64_t>& g_quiet_until = step_internal::g_quiet.until;

enum class Kind : uint8_t { Plain, Tick, Busy };
struct Event {
  EventFn fn;
  void* ctx;
  Kind kind;
  uint64_t period;
  uint32_t vector = UINT32_MAX;  // of a tick
  PassFn pass = nullptr;         // of a tick that may be passed over
};
// The pending events; a handle is the slot's index (low 32 bits) and its
// use (high 32 bits, from 1, so that no handle is 0).
DueList<Event> g_events;

uint64_t handle_of(uint32_t slot) { return (uint64_t(g_events.slot(slot).use) << 32) | slot; }

// The slot of a pending event's handle, or -1.
int64_t slot_of(uint64_t handle) {
  const uint32_t i = uint32_t(handle & 0xFFFFFFFFu);
  if (!g_events.pending(i) || g_events.slot(i).use != uint32_t(handle >> 32)) return -1;
  return i;
}
uint32_t g_busy_pending = 0;
uint64_t g_ticks_passed = 0;

constexpr uint64_t kSchedStepNs = step_internal::kStepNs;
// From a step that looks around to the next one, in steps' time.
constexpr uint64_t kLookSpanNs = step_internal::kLookEvery * kSchedStepNs;
uint64_t& g_look_at = step_internal::g_quiet.look_at;
constexpr uint64_t kNone = UINT64_MAX;

// Pacing: simulated time t stands for wall time g_anchor_wall + (t - g_anchor_sim).
int64_t g_anchor_wall = 0;
uint64_t g_anchor_sim = 0;
// The clock jumped (over idle time, or a stall) since the anchor was set:
// the time so skipped is not waited for.
bool g_skipped = false;
// Where the CPU last left the idle loop (wall and simulated time): in fast
// time, what it ran from there is counted by its steps alone.  A wait that
// did not read the wall clock leaves the wall time where it was (earlier
// than the CPU left): the run then seems longer than it was, which only
// keeps idle time from catching it up.
int64_t g_run_wall = 0;
uint64_t g_run_sim = 0;
// The idle wait in fast time settles the run (up to the simulated time it
// began at) when it first follows the wall clock; and whether it read the
// wall clock at all.
bool g_settle_pending = false;
uint64_t g_wait_from = 0;
bool g_wall_read_in_wait = false;

// ---- the CPU's host thread and what it waits on ----
thread_local bool t_cpu = false;
bool g_running = false;
int g_epfd = -1;
int g_evfd = -1;
// The idle CPU's alarm clock: armed at the wall-clock time it wakes for,
// and only re-armed when that changes.
int g_timerfd = -1;
int64_t g_alarm = -1;
struct Watch {
  FdFn fn;
  void* ctx;
  uint32_t events;
  bool input;
  bool more = false;  // has more to hand over without the descriptor
};
std::map<int, Watch> g_watches;
uint32_t g_more = 0;    // watches with more
uint32_t g_inputs = 0;  // ways in from outside that are open
std::vector<std::pair<FlushFn, void*>> g_flushes;
std::atomic<bool> g_kicked{false};

// Lowers the quiet horizon to `at` (0: the next step is a slow one).  Under
// the lock, or from any thread for 0; kick() may store 0 meanwhile, which
// a lower value must not undo.
void lower_quiet(uint64_t at) {
  uint64_t cur = g_quiet_until.load(std::memory_order_relaxed);
  while (at < cur && !g_quiet_until.compare_exchange_weak(cur, at, std::memory_order_relaxed)) {
  }
}
std::atomic<bool> g_sleeping{false};
uint64_t g_idle_sleeps = 0;
uint64_t g_idle_wakes = 0;
int64_t g_last_look = 0;
// In fast time the looks at the host come far more often than the wall
// clock moves by the millisecond between two of them (an idle board skips
// some 90,000 times an hour of its time, in a few tens of milliseconds):
// the clock is read at every kLooksPerRead-th look (skipped idle steps and
// busy looks counted together, some microseconds of host time apart), the
// looks between it stand where it was read.
constexpr uint32_t kLooksPerRead = 16;
uint32_t g_looks_to_read = 1;
int64_t g_wall_seen = 0;

// The simulated time published for a test harness, when the process was
// given a file for it (cpu_model.h has the layout).
uint64_t* g_published = nullptr;
constexpr size_t kPublishedWords = 6;

void map_published_clock() {
  if (g_published != nullptr) return;
  const char* path = std::getenv("BRISA_CLOCK_FILE");
  if (path == nullptr || path[0] == '\0') return;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* m = ::mmap(nullptr, kPublishedWords * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return;
  g_published = static_cast<uint64_t*>(m);
  // A new run of the clock (a board that resets starts its process again).
  std::atomic_ref<uint64_t>(g_published[5]).fetch_add(1);
}

// The clock as it stands; while the CPU sleeps, as it follows the wall
// clock from the anchor up to `until`.
void publish_locked(bool following = false, uint64_t until = kNone) {
  if (g_published == nullptr) return;
  auto word = [](size_t i) { return std::atomic_ref<uint64_t>(g_published[i]); };
  const uint64_t seq = word(0).load(std::memory_order_relaxed);
  word(0).store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  word(1).store(g_now_ns + 1, std::memory_order_relaxed);
  word(2).store(following ? uint64_t(g_anchor_wall) : 0, std::memory_order_relaxed);
  word(3).store(g_anchor_sim, std::memory_order_relaxed);
  word(4).store(until, std::memory_order_relaxed);
  word(0).store(seq + 2, std::memory_order_release);
}

// While no executive runs, a host thread waits on the descriptors.
std::thread g_poller;
std::atomic<bool> g_poller_run{false};

bool flush_locked(bool waiting = true) {
  bool any = false;
  for (size_t i = 0; i < g_flushes.size(); ++i) any |= g_flushes[i].first(g_flushes[i].second, waiting);
  return any;
}

int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t sim_of(int64_t wall) {
  return wall > g_anchor_wall ? g_anchor_sim + uint64_t(wall - g_anchor_wall) : g_anchor_sim;
}

int64_t wall_of(uint64_t sim) {
  return sim > g_anchor_sim ? g_anchor_wall + int64_t(sim - g_anchor_sim) : g_anchor_wall;
}

void anchor_locked() {
  g_anchor_wall = wall_ns();
  g_anchor_sim = g_now_ns;
  g_skipped = false;
  g_run_wall = g_anchor_wall;
  g_run_sim = g_anchor_sim;
}

// The CPU comes to the idle loop in fast time: the wall time it ran since
// it left it, beyond what its steps counted (a long busy stretch, a loaded
// host that did not run the process), is taken out of the mapping to the
// wall clock.  Idle time that follows the wall clock so starts where
// simulated time stands, and is not caught up at once: a timeout begun
// just before (a host call's, a frame's answer) would end in no wall time.
// Settled with the wall clock read when the wait first follows it, up to
// the simulated time the CPU came to idle at.
void settle_run_locked(int64_t wall, uint64_t came_at) {
  const int64_t ran_wall = wall - g_run_wall;
  const int64_t ran_sim = int64_t(came_at - g_run_sim);
  if (ran_wall > ran_sim) g_anchor_wall += ran_wall - ran_sim;
}

// ---- timed events ----

uint64_t add_event_locked(uint64_t at, EventFn fn, void* ctx, Kind kind, uint64_t period,
                          uint32_t vector = UINT32_MAX, PassFn pass = nullptr) {
  const uint32_t slot = g_events.add(at, Event{fn, ctx, kind, period, vector, pass});
  if (kind == Kind::Busy) ++g_busy_pending;
  lower_quiet(at);
  if (!t_cpu) kick();
  return handle_of(slot);
}

void fire_due_locked() {
  while (!g_events.empty() && g_events.first_at() <= g_now_ns) {
    const uint32_t slot = g_events.pop_first();
    const Event e = g_events.value(slot);
    if (e.kind == Kind::Busy) --g_busy_pending;
    e.fn(e.ctx, handle_of(slot));
  }
}

void advance_to_locked(uint64_t t) {
  // Fire events in time order, with the clock standing at each one.
  while (!g_events.empty() && g_events.first_at() <= t) {
    if (g_events.first_at() > g_now_ns) g_now_ns = g_events.first_at();
    fire_due_locked();
  }
  if (t > g_now_ns) g_now_ns = t;
}

// Moves the clock to the first timed event and fires it (with any others
// due at the same time).
void advance_one_locked() {
  if (g_events.empty()) return;
  if (g_events.first_at() > g_now_ns) g_now_ns = g_events.first_at();
  fire_due_locked();
}

bool irq_asserted_locked() { return g_line != nullptr && g_line(g_line_ctx); }

// The quiet horizon from what stands now (the slow step's end): the first
// timed event or the step that looks around, whichever comes first, or 0
// while an interrupt is asserted (taken or masked), a dispatch is asked
// for or news from another thread waits.  A kick that comes while the
// horizon is stored is seen by the look after it.  Returns whether the
// interrupt is asserted, so that the step asks the controller once.
bool raise_quiet_locked() {
  const bool irq = irq_asserted_locked();
  uint64_t until = g_events.empty() ? g_look_at : std::min(g_events.first_at(), g_look_at);
  if (irq || exec_internal::g_resched) until = 0;
  g_quiet_until.store(until, std::memory_order_seq_cst);
  if (g_kicked.load(std::memory_order_seq_cst)) g_quiet_until.store(0, std::memory_order_relaxed);
  return irq;
}

// The first simulated time at which something is to be done: a timed event
// other than a tick, or the tick at which the executive's next deadline
// falls.  Ticks before it change nothing but the tick count.
uint64_t next_meaningful_locked() {
  uint64_t ticks = g_scheduler->ticks_to_deadline(g_scheduler_user);
  uint64_t best = kNone;
  // The earliest over all of them: a tick counts at the tick where the
  // deadline falls, which is never before the tick itself.
  for (size_t i = 0; i < g_events.size(); ++i) {
    const uint64_t at = g_events.at_of_entry(i);
    if (at >= best) continue;
    const Event& e = g_events.value(g_events.slot_of_entry(i));
    if (e.kind != Kind::Tick) {
      best = at;
    } else if (ticks != kNone) {
      best = std::min(best, at + (ticks - 1) * e.period);
    }
  }
  return best;
}

// Passes over the ticks before `limit` (every task waits, and limit is no
// later than the next meaningful time): when the first timed event is a
// tick that may be passed over, it and the ticks after it that fall before
// limit and before any other event are accounted in one step, and the
// clock stands at the last of them.  False when nothing was passed.
bool pass_ticks_locked(uint64_t limit) {
  if (g_events.empty()) return false;
  const uint64_t first = g_events.first_at();
  if (first >= limit) return false;
  const Event& e = g_events.value(g_events.first_slot());
  if (e.kind != Kind::Tick || e.pass == nullptr || e.period == 0) return false;
  limit = std::min(limit, g_events.second_at());
  if (first >= limit) return false;
  const uint64_t period = e.period;  // e is the slot's: the device's pass may add events
  const uint64_t n = (limit - 1 - first) / period + 1;
  if (!g_scheduler->ticks_passable(g_scheduler_user, e.vector)) return false;
  if (!e.pass(e.ctx, n)) return false;
  g_scheduler->pass_ticks(g_scheduler_user, n);
  g_ticks_passed += n;
  const uint64_t last = first + (n - 1) * period;
  if (last > g_now_ns) g_now_ns = last;
  return true;
}

// ---- host descriptors ----

void ensure_epoll_locked() {
  if (g_epfd >= 0) return;
  g_epfd = epoll_create1(EPOLL_CLOEXEC);
  g_evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (g_epfd < 0 || g_evfd < 0 || g_timerfd < 0) {
    board_note::urgent("cpu: epoll: %s", std::strerror(errno));
    std::abort();
  }
  for (int fd : {g_evfd, g_timerfd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(g_epfd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void set_alarm(int64_t deadline) {
  if (deadline == g_alarm) return;
  g_alarm = deadline;
  itimerspec its{};
  if (deadline >= 0) {
    its.it_value.tv_sec = time_t(deadline / 1000000000);
    its.it_value.tv_nsec = long(deadline % 1000000000);
    if (deadline == 0) its.it_value.tv_nsec = 1;
  }
  timerfd_settime(g_timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void dispatch_ready_locked(const epoll_event* evs, int n) {
  for (int i = 0; i < n; ++i) {
    int fd = evs[i].data.fd;
    if (fd == g_evfd || fd == g_timerfd) {
      uint64_t v;
      while (::read(fd, &v, sizeof v) > 0) {
      }
      if (fd == g_timerfd) g_alarm = -1;  // rung
      continue;
    }
    auto it = g_watches.find(fd);
    if (it == g_watches.end()) continue;  // no longer watched
    Watch w = it->second;
    bool more = w.fn(w.ctx, fd, evs[i].events);
    it = g_watches.find(fd);
    if (it != g_watches.end() && it->second.more != more) {
      it->second.more = more;
      if (more) {
        ++g_more;
      } else {
        --g_more;
      }
    }
  }
}

// Calls again the watches that have more to hand over; false when none has.
bool serve_more_locked() {
  if (g_more == 0) return false;
  // The list first (a callback may change the watches), in place while it
  // is short.
  epoll_event few[16] = {};
  std::vector<epoll_event> many;
  int n = 0;
  for (auto& [fd, w] : g_watches) {
    if (!w.more) continue;
    epoll_event ev{};
    ev.data.fd = fd;
    if (n < 16) {
      few[n++] = ev;
    } else {
      if (many.empty()) many.assign(few, few + n);
      many.push_back(ev);
    }
  }
  if (many.empty()) {
    dispatch_ready_locked(few, n);
  } else {
    dispatch_ready_locked(many.data(), int(many.size()));
  }
  return true;
}

void poller_main() {
  epoll_event evs[16];
  while (g_poller_run.load()) {
    {
      Guard g(g_mutex);
      while (g_poller_run.load() && serve_more_locked()) {
      }
      flush_locked();
    }
    int n = epoll_wait(g_epfd, evs, 16, -1);
    if (n < 0 && errno != EINTR) break;
    Guard g(g_mutex);
    if (!g_poller_run.load()) break;
    if (n > 0) dispatch_ready_locked(evs, n);
  }
}

void start_poller_locked() {
  if (g_running || g_watches.empty() || g_poller_run.load()) return;
  g_poller_run = true;
  g_poller = std::thread(poller_main);
}

void stop_poller() {
  std::thread t;
  {
    Guard g(g_mutex);
    if (!g_poller_run.exchange(false)) return;
    t = std::move(g_poller);
    uint64_t one = 1;
    ssize_t r = ::write(g_evfd, &one, sizeof one);
    (void)r;
  }
  if (t.joinable()) t.join();
}

struct PollerStopper {
  ~PollerStopper() { stop_poller(); }
} g_poller_stopper;

// Blocks in the host until a descriptor is ready, another host thread kicks
// the CPU, or the wall clock reaches deadline (-1: no deadline).
void sleep_locked(Lock& lk, int64_t deadline, uint64_t until) {
  if (deadline >= 0 && deadline <= wall_ns()) return;
  ++g_idle_sleeps;
  publish_locked(true, until);
  lk.unlock();
  epoll_event evs[16];
  int n = 0;
  set_alarm(deadline);
  g_sleeping.store(true);
  if (!g_kicked.load()) n = epoll_wait(g_epfd, evs, 16, -1);
  g_sleeping.store(false);
  lk.lock();
  publish_locked();
  if (n > 0) dispatch_ready_locked(evs, n);
}

void service_locked() {
  g_kicked.store(false);
  g_scheduler->service_host_calls(g_scheduler_user);
  // Another host thread stopped the executive.
  if (g_scheduler->stopping(g_scheduler_user) && !exec_internal::inert_locked()) g_scheduler->shutdown(g_scheduler_user, Stop::Shutdown, 0);
}

// While the CPU is busy: now and then the wall clock (paced time does not
// fall behind it) and the host descriptors.  Out of line: the scheduling
// point that calls it is on every register access.
// The host descriptors, without waiting, at most once a millisecond of
// wall time.
void look_around_locked(int64_t wall) {
  if (wall - g_last_look < 1000000) return;
  g_last_look = wall;
  serve_more_locked();
  epoll_event evs[16];
  int n = epoll_wait(g_epfd, evs, 16, 0);
  if (n > 0) dispatch_ready_locked(evs, n);
}

// A look at the host in fast time: the wall clock at every kLooksPerRead-th.
void fast_look_locked() {
  if (--g_looks_to_read != 0) return;
  g_looks_to_read = kLooksPerRead;
  g_wall_seen = wall_ns();
  look_around_locked(g_wall_seen);
}

[[gnu::noinline]] void busy_look_locked() {
  publish_locked();
  flush_locked(false);
  // Fast time does not follow the wall clock while busy.
  if (g_pace.load() == Pace::Fast) {
    fast_look_locked();
    return;
  }
  int64_t wall = wall_ns();
  // One timed event at a time, and not past an interrupt the CPU has not
  // taken yet (nor while it cannot take one): a host that falls behind
  // slows simulated time down instead of losing ticks.
  if (g_pace.load() == Pace::WallClock && g_in_irq == 0 && g_irq_mask == 0) {
    uint64_t mapped = sim_of(wall);
    while (g_now_ns < mapped && !irq_asserted_locked()) {
      uint64_t next = mapped;
      if (!g_events.empty() && g_events.first_at() < next) next = g_events.first_at();
      advance_to_locked(next);
    }
  }
  look_around_locked(wall);
}

// One turn of the idle loop that neither an interrupt nor a dispatch ended:
// move the clock on, or wait in the host.
void idle_step_locked(Lock& lk) {
  publish_locked();
  // What came in and was read ahead is handed over first, so that what the
  // board sends on meanwhile gathers; then what was gathered for the host
  // goes out, before the clock moves or the CPU waits (that may start more
  // work).
  if (serve_more_locked()) return;
  if (flush_locked()) return;
  const bool fast = g_pace.load() == Pace::Fast;
  const bool awaited = g_scheduler->host_calls(g_scheduler_user) > 0 || g_inputs > 0;
  uint64_t next = next_meaningful_locked();
  if (next != kNone && (g_busy_pending > 0 || (fast && !awaited))) {
    // Straight to the next timed event: the ticks before the one that
    // matters are passed over in one step where they may be, else taken
    // one by one on the way.  Passing them raises nothing and makes no
    // task ready, so the event after them comes in the same turn.
    while (pass_ticks_locked(next)) {
    }
    advance_one_locked();
    g_skipped = true;
    // What comes in meanwhile (a process joining a channel, a datagram)
    // is still seen.
    if (fast) {
      fast_look_locked();
    } else {
      look_around_locked(wall_ns());
    }
    return;
  }
  // Simulated time follows the wall clock.  Time skipped before is not
  // waited for; in fast mode time never waits for the wall clock at all.
  int64_t wall = wall_ns();
  g_wall_read_in_wait = true;
  if (g_settle_pending) {
    g_settle_pending = false;
    settle_run_locked(wall, g_wait_from);
  }
  if ((g_skipped || fast) && sim_of(wall) < g_now_ns) {
    g_anchor_wall = wall;
    g_anchor_sim = g_now_ns;
  }
  g_skipped = false;
  uint64_t mapped = sim_of(wall);
  // The ticks slept through that changed nothing but the tick count.
  pass_ticks_locked(std::min(mapped + 1, next));
  while (!g_events.empty() && g_events.first_at() <= mapped) {
    advance_one_locked();
    if (irq_asserted_locked() || exec_internal::resched_requested_locked()) return;
  }
  if (g_now_ns < mapped) g_now_ns = mapped;
  if (serve_more_locked() || flush_locked()) return;
  next = next_meaningful_locked();
  sleep_locked(lk, next == kNone ? -1 : wall_of(next), next);
}

// Whether the CPU takes the IRQ exception now (a handler, IRQ not masked,
// the line asserted, the executive not stopped); the controller then
// latches the vector it hands over.  Lock held.
bool accept_irq_locked() {
  if (g_vectors[int(Vector::Irq)] == nullptr || g_irq_mask || !irq_asserted_locked() ||
      exec_internal::inert_locked()) {
    return false;
  }
  if (g_ack != nullptr) g_ack(g_line_ctx);
  return true;
}

// The IRQ exception once accepted: the handler runs with IRQ masked (it
// may unmask to allow nesting); on return the interrupted mask comes back,
// and a continuation the handler asked for (the dispatch stub) runs.
void take_irq() {
  ExceptionHandler h = g_vectors[int(Vector::Irq)];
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

constinit thread_local unsigned PlatformMutex::held_ = 0;
PlatformMutex g_platform_mutex;

namespace {

void nap_or_pause(unsigned spins) {
  if (spins < 200) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    timespec nap{0, 20000};
    nanosleep(&nap, nullptr);
  }
}

// Whether the process may make its threads pass a memory barrier; asked
// (and registered) once.
bool process_barrier_ready() {
#if defined(__SANITIZE_THREAD__)
  return false;  // the sanitizer does not see the barrier: the lock word alone
#else
  static const bool ready = [] {
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return ready;
#endif
}

void process_barrier() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace

void PlatformMutex::acquire_contended() {
  for (unsigned spins = 0;; ++spins) {
    uint32_t free = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(free, 1, std::memory_order_acquire)) {
      return;
    }
    nap_or_pause(spins);
  }
}

// Another thread holds the lock word: the favoured thread steps out and
// waits until that one gives the lock back.
// It says it waits, so that a thread taking the lock again and again does
// not keep it out.
void PlatformMutex::acquire_favoured_contended() {
  waiting_.store(1, std::memory_order_relaxed);
  for (unsigned spins = 0;; ++spins) {
    inside_.store(0, std::memory_order_release);
    while (wanted_.load(std::memory_order_acquire) != 0) nap_or_pause(spins++);
    inside_.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (wanted_.load(std::memory_order_acquire) == 0) break;
  }
  waiting_.store(0, std::memory_order_relaxed);
}

// With the lock word held: lets a waiting favoured thread in first, then
// waits until it is outside.
void PlatformMutex::wait_for_favoured() {
  for (unsigned spins = 0; waiting_.load(std::memory_order_relaxed) != 0; ++spins) nap_or_pause(spins);
  wanted_.store(1, std::memory_order_relaxed);
  process_barrier();
  for (unsigned spins = 0; inside_.load(std::memory_order_acquire) != 0; ++spins) nap_or_pause(spins);
}

bool PlatformMutex::try_acquire() {
  if ((held_ & kFavoured) != 0) {
    inside_.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (wanted_.load(std::memory_order_acquire) == 0) return true;
    inside_.store(0, std::memory_order_release);
    return false;
  }
  uint32_t free = 0;
  if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire)) return false;
  if (favouring_.load(std::memory_order_relaxed)) {
    wanted_.store(1, std::memory_order_relaxed);
    process_barrier();
    if (inside_.load(std::memory_order_acquire) != 0) {
      wanted_.store(0, std::memory_order_release);
      state_.store(0, std::memory_order_release);
      return false;
    }
  }
  return true;
}

void PlatformMutex::favour_this_thread(bool on) {
  if (depth() != 0 || ((held_ & kFavoured) != 0) == on || (on && !process_barrier_ready())) return;
  // With the lock word held no other thread is inside, and the favoured
  // thread is not either (it holds nothing): the protocol may change.
  uint32_t free = 0;
  if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire)) acquire_contended();
  favouring_.store(on, std::memory_order_relaxed);
  held_ = on ? kFavoured : 0;
  state_.store(0, std::memory_order_release);
}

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
  lower_quiet(0);
}

void irq_changed() {
  lower_quiet(0);
  if (!t_cpu) kick();
}

void exception_return_then(void (*continuation)()) { g_after_irq = continuation; }

// The step when the quiet one will not do: the clock moves over the timed
// events that fall due, host news is served, and every 64th step of a
// running executive looks at the host; then the horizon is set again.
bool slow_step_locked() {
  step_internal::Quiet& q = step_internal::g_quiet;
  const uint64_t t = g_now_ns + kSchedStepNs;
  if (!g_events.empty() && g_events.first_at() <= t) {
    advance_to_locked(t);
  } else {
    g_now_ns = t;
  }
  if (t_cpu && g_running) {
    if (g_kicked.load(std::memory_order_relaxed)) service_locked();
    if (t >= q.look_at) {
      busy_look_locked();
      q.look_at = g_now_ns + kLookSpanNs;
    }
  } else {
    q.look_at = g_now_ns + kLookSpanNs;
  }
  const bool irq = raise_quiet_locked();
  if (exec_internal::inert_locked()) return false;
  return (!g_irq_mask && irq) || exec_internal::resched_requested_locked();
}

namespace step_internal {

void check_quiet_locked() {
  const uint64_t until = g_quiet_until.load(std::memory_order_relaxed);
  const char* wrong = nullptr;
  if (!g_events.empty() && g_events.first_at() < until) {
    wrong = "a timed event before the quiet horizon";
  } else if (irq_asserted_locked()) {
    wrong = "an interrupt asserted before the quiet horizon";
  } else if (exec_internal::g_resched) {
    wrong = "a dispatch asked for before the quiet horizon";
  }
  if (wrong == nullptr) return;
  board_note::urgent("cpu: %s (at %llu ns, horizon %llu ns)", wrong, (unsigned long long)g_now_ns,
                     (unsigned long long)until);
  std::abort();
}

}  // namespace step_internal

uint64_t quiet_steps_locked(uint64_t max) {
  if (max == 0 || exec_internal::inert_locked()) return 0;
  // Steps at now + 50 k for k = 1..n stay quiet while before the horizon
  // (0 while an interrupt, a dispatch or host news waits); the step that
  // looks around stays a step of its own (the horizon is no later).
  const uint64_t until = g_quiet_until.load(std::memory_order_relaxed);
  if (until <= g_now_ns + kSchedStepNs) return 0;
  return std::min(max, (until - g_now_ns - 1) / kSchedStepNs);
}

void pass_quiet_steps_locked(uint64_t n) { g_now_ns += n * kSchedStepNs; }

namespace {

// What a scheduling point found due, looked at with the lock held (an
// interrupt it takes is then latched) and performed without it.
struct Due {
  bool resched;
  bool take;
};

Due due_locked() {
  const bool resched = exec_internal::resched_requested_locked();
  return Due{resched, accept_irq_locked()};
}

void perform(Due due) {
  if (due.take) take_irq();
  if (due.resched) g_scheduler->dispatch_if_allowed(g_scheduler_user);
}

}  // namespace

void sched_take() {
  Due due;
  {
    Guard g(g_mutex);
    due = due_locked();
  }
  perform(due);
}

void sched_take_held() {
  const Due due = due_locked();
  g_mutex.unlock();
  perform(due);
  g_mutex.lock();
}

void sched_point() {
  bool due;
  {
    Guard g(g_mutex);
    due = sched_step_locked();
  }
  if (due) sched_take();
}

uint32_t idle_wait() {
  uint64_t waited_us;
  bool due;
  {
    Lock lk(g_mutex);
    if (!g_running || !t_cpu) {
      // No executive (the start code after it ended): nothing will come.
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 1;
    }
    const uint64_t start = g_now_ns;
    // The steps to the one that looks around do not count the wait.
    const uint64_t look_in = g_look_at > g_now_ns ? g_look_at - g_now_ns : 0;
    // The run since the last wait is settled only if this one comes to
    // follow the wall clock (a wait that skips to its event reads no clock).
    g_settle_pending = g_pace.load() == Pace::Fast;
    g_wait_from = g_now_ns;
    g_wall_read_in_wait = false;
    for (;;) {
      if (g_kicked.load()) service_locked();
      if (!g_irq_mask && irq_asserted_locked()) break;
      if (exec_internal::resched_requested_locked()) break;
      idle_step_locked(lk);
    }
    ++g_idle_wakes;
    g_look_at = g_now_ns + look_in;
    g_settle_pending = false;
    if (g_wall_read_in_wait) g_run_wall = wall_ns();
    g_run_sim = g_now_ns;
    waited_us = (g_now_ns - start) / 1000;
    // The scheduling point that ends the wait, under the same taking.
    due = sched_step_locked();
  }
  if (due) sched_take();
  return uint32_t(waited_us * kIdleTurnsPerUs) + 1;
}

void host_call(void (*fn)(void* ctx), void* ctx) { g_scheduler->host_call(g_scheduler_user, fn, ctx); }

void set_pace(Pace p) {
  Guard g(g_mutex);
  g_pace = p;
  anchor_locked();
  if (!t_cpu) kick();
}

Pace pace() { return g_pace.load(); }

uint64_t now_ns() {
  Guard g(g_mutex);
  return g_now_ns;
}

void advance_ns(uint64_t ns) {
  Guard g(g_mutex);
  g_look_at += ns;
  advance_to_locked(g_now_ns + ns);
}

namespace {

// The end of a delay loop that comes to the quiet horizon at t: the timed
// events due by then, then the step after it.  Out of line, so that the
// delay's common case keeps few registers.
[[gnu::noinline]] bool delay_to_horizon_locked(uint64_t t) {
  if (!g_events.empty() && g_events.first_at() <= t) {
    advance_to_locked(t);
  } else {
    g_now_ns = t;
  }
  return sched_step_locked();
}

}  // namespace

void spend_ns(uint64_t ns) {
  bool due;
  {
    Guard g(g_mutex);
    // A delay loop between timed events only moves the clock, and the step
    // that looks around with it: a horizon that stood at that step moves
    // too, unless another thread has lowered it meanwhile.
    const uint64_t look_at = g_look_at;
    g_look_at += ns;
    uint64_t until = g_quiet_until.load(std::memory_order_relaxed);
    if (until == look_at) {
      const uint64_t raised = g_events.empty() ? g_look_at : std::min(g_events.first_at(), g_look_at);
      if (g_quiet_until.compare_exchange_strong(until, raised, std::memory_order_relaxed)) until = raised;
    }
    // Before the horizon the delay and the step after it only move the
    // clock, in one add.
    const uint64_t t = g_now_ns + ns;
    if (t + kSchedStepNs < until) [[likely]] {
#ifndef NDEBUG
      step_internal::check_quiet_locked();
#endif
      g_now_ns = t + kSchedStepNs;
      return;
    }
    due = delay_to_horizon_locked(t);
  }
  if (due) sched_take();
}

uint64_t event_at(uint64_t at_ns, EventFn fn, void* ctx) {
  Guard g(g_mutex);
  return add_event_locked(at_ns, fn, ctx, Kind::Plain, 0);
}

uint64_t tick_event_at(uint64_t at_ns, uint64_t period_ns, EventFn fn, void* ctx, uint32_t vector, PassFn pass) {
  Guard g(g_mutex);
  return add_event_locked(at_ns, fn, ctx, period_ns != 0 ? Kind::Tick : Kind::Plain, period_ns, vector, pass);
}

uint64_t busy_event_at(uint64_t at_ns, EventFn fn, void* ctx) {
  Guard g(g_mutex);
  return add_event_locked(at_ns, fn, ctx, Kind::Busy, 0);
}

void event_cancel(uint64_t handle) {
  Guard g(g_mutex);
  const int64_t slot = slot_of(handle);
  if (slot < 0) return;
  if (g_events.value(uint32_t(slot)).kind == Kind::Busy) --g_busy_pending;
  g_events.cancel(uint32_t(slot));
}

bool event_pending(uint64_t handle) {
  Guard g(g_mutex);
  return slot_of(handle) >= 0;
}

bool event_move(uint64_t handle, uint64_t at_ns) {
  Guard g(g_mutex);
  const int64_t slot = slot_of(handle);
  if (slot < 0) return false;
  g_events.move(uint32_t(slot), at_ns);
  lower_quiet(at_ns);
  if (!t_cpu) kick();
  return true;
}

void stall_until(uint64_t at_ns) {
  Guard g(g_mutex);
  uint64_t t = at_ns;
  if (!g_events.empty() && g_events.first_at() < t) t = g_events.first_at();
  if (t <= g_now_ns) return;
  g_look_at += t - g_now_ns;
  advance_to_locked(t);
  g_skipped = true;
}

void watch_fd(int fd, uint32_t events, FdFn fn, void* ctx, bool input) {
  Guard g(g_mutex);
  ensure_epoll_locked();
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  auto it = g_watches.find(fd);
  if (it != g_watches.end()) {
    if (it->second.input) --g_inputs;
    if (it->second.more) --g_more;
    epoll_ctl(g_epfd, EPOLL_CTL_MOD, fd, &ev);
  } else if (epoll_ctl(g_epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    board_note::line("cpu: watch: %s", std::strerror(errno));
    return;
  }
  g_watches[fd] = Watch{fn, ctx, events, input};
  if (input) ++g_inputs;
  start_poller_locked();
  if (!t_cpu) kick();
}

void modify_fd(int fd, uint32_t events) {
  Guard g(g_mutex);
  auto it = g_watches.find(fd);
  if (it == g_watches.end() || it->second.events == events) return;
  it->second.events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(g_epfd, EPOLL_CTL_MOD, fd, &ev);
}

void watch_input(int fd, bool input) {
  Guard g(g_mutex);
  auto it = g_watches.find(fd);
  if (it == g_watches.end() || it->second.input == input) return;
  it->second.input = input;
  if (input) {
    ++g_inputs;
  } else {
    --g_inputs;
  }
  if (!t_cpu) kick();
}

void unwatch_fd(int fd) {
  Guard g(g_mutex);
  auto it = g_watches.find(fd);
  if (it == g_watches.end()) return;
  if (it->second.input) --g_inputs;
  if (it->second.more) --g_more;
  g_watches.erase(it);
  epoll_ctl(g_epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void add_flush(FlushFn fn, void* ctx) {
  Guard g(g_mutex);
  g_flushes.emplace_back(fn, ctx);
}

void remove_flush(FlushFn fn, void* ctx) {
  Guard g(g_mutex);
  for (auto it = g_flushes.begin(); it != g_flushes.end(); ++it) {
    if (it->first == fn && it->second == ctx) {
      g_flushes.erase(it);
      return;
    }
  }
}

void host_input_open(bool open) {
  Guard g(g_mutex);
  if (open) {
    ++g_inputs;
  } else if (g_inputs > 0) {
    --g_inputs;
  }
  if (!t_cpu) kick();
}

uint64_t idle_sleeps() {
  Guard g(g_mutex);
  return g_idle_sleeps;
}

uint64_t idle_wakes() {
  Guard g(g_mutex);
  return g_idle_wakes;
}

uint64_t ticks_passed() {
  Guard g(g_mutex);
  return g_ticks_passed;
}

void set_stop_hook(StopHook h) { g_stop_hook = h; }

void stop(Stop why, uint32_t code) {
  if (g_stop_hook != nullptr) g_stop_hook(why, code);
  g_scheduler->shutdown(g_scheduler_user, why, code);
  std::abort();  // the executive's end does not come back
}

void set_scheduler(const Scheduler* scheduler, void* user) {
  g_scheduler = scheduler != nullptr ? scheduler : &kNoScheduler;
  g_scheduler_user = user;
}

void wake_idle() { kick(); }

void kick() {
  g_kicked.store(true);
  g_quiet_until.store(0);
  if (g_sleeping.load() && g_evfd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(g_evfd, &one, sizeof one);
    (void)r;
  }
}

void run_begin() {
  stop_poller();
  g_mutex.favour_this_thread(true);
  Guard g(g_mutex);
  map_published_clock();
  ensure_epoll_locked();
  t_cpu = true;
  g_running = true;
  step_internal::g_quiet.look_at = g_now_ns + kLookSpanNs;
  g_quiet_until.store(0);
  anchor_locked();
}

void run_end() {
  {
    Guard g(g_mutex);
    publish_locked();
    t_cpu = false;
    g_running = false;
    lower_quiet(0);
    start_poller_locked();
  }
  g_mutex.favour_this_thread(false);
}

bool on_cpu_thread() { return t_cpu; }

void reset_state() {
  Guard g(g_mutex);
  g_vectors = {};
  g_irq_mask = 0;
  g_line = nullptr;
  g_ack = nullptr;
  g_line_ctx = nullptr;
  g_after_irq = nullptr;
  g_in_irq = 0;
  g_events.clear();
  g_busy_pending = 0;
  lower_quiet(0);
  anchor_locked();
}

}  // namespace cpu
