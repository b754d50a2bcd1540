// Scheduling scenarios as a table: each row names semaphores and tasks with
// their priorities and a small script per task, and the trace the scripts
// must leave.  The init task ("@", priority 1, more urgent than every task
// of a row) creates the semaphores, creates and starts the tasks, runs its
// own script and then sleeps until the row is over.
//
// Script words (separated by spaces; inside a timer routine by commas):
//   >w        append w to the trace
//   wN        wake after N ticks (w0 yields)
//   bN        busy: run without blocking until N ticks have passed
//   oS, oS:N  obtain semaphore S (wait without limit, or N ticks); a
//             failure appends <task>:timeout, :unsat or :deleted
//   rS, fS    release, flush semaphore S
//   pX=N      set the priority of task X to N
//   qX        append X=<its current priority>
//   eX=M      send event set M to task X
//   EM, EM:N  receive any of M (without limit, or N ticks); appends
//             <task>:e<received> or <task>:timeout
//   EaM       receive all of M, without limit
//   dX        delete task X
//   tN{..}    arm a timer that runs the words in braces from the tick
//             interrupt after N ticks; TN{..} the same through the timer
//             server, which runs as a task at priority 50
//   cK        cancel the timer armed K-th (0 first)
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/executive/cpu.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

namespace {

struct SemSpec {
  rtems_attribute attr;
  uint32_t count;
};

struct TaskSpec {
  char name;
  rtems_task_priority prio;
  const char* script;
};

struct Row {
  const char* what;
  std::vector<SemSpec> sems;
  std::vector<TaskSpec> tasks;
  const char* init;
  const char* trace;
};

constexpr rtems_attribute kMutex = RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY;
constexpr rtems_attribute kFifo = RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO;
constexpr rtems_attribute kPrioCount = RTEMS_COUNTING_SEMAPHORE | RTEMS_PRIORITY;

struct World {
  std::string trace;
  std::vector<rtems_id> sems;
  std::map<char, rtems_id> tasks;
  std::map<rtems_id, char> names;
  std::deque<std::string> timer_scripts;  // stable addresses for the timer routines
  std::vector<rtems_id> timers;
};
World* g_world = nullptr;

void out(const std::string& s) { g_world->trace += (g_world->trace.empty() ? "" : " ") + s; }

char self_name() {
  if (rtems_interrupt_is_in_progress()) return '*';
  auto it = g_world->names.find(rtems_task_self());
  return it == g_world->names.end() ? '?' : it->second;
}

rtems_id task_of(char c) { return c == '.' ? RTEMS_SELF : g_world->tasks.at(c); }

const char* status_word(rtems_status_code st) {
  switch (st) {
    case RTEMS_TIMEOUT: return "timeout";
    case RTEMS_UNSATISFIED: return "unsat";
    case RTEMS_OBJECT_WAS_DELETED: return "deleted";
    default: return "other";
  }
}

// The number after position i of w, and the position behind it.
uint32_t number(const std::string& w, size_t* i) {
  size_t end = *i;
  uint32_t v = uint32_t(std::stoul(w.substr(*i), &end, 0));
  *i += end;
  return v;
}

void run_script(const std::string& script, char sep);

void timer_routine(rtems_id, void* user) { run_script(*static_cast<std::string*>(user), ','); }

void arm_timer(const std::string& w, bool server) {
  size_t i = 1;
  uint32_t ticks = number(w, &i);
  ASSERT_EQ(w[i], '{');
  ASSERT_EQ(w.back(), '}');
  g_world->timer_scripts.push_back(w.substr(i + 1, w.size() - i - 2));
  rtems_id t = 0;
  ASSERT_EQ(rtems_timer_create(rtems_build_name('T', 'M', 'R', char('0' + g_world->timers.size())), &t),
            RTEMS_SUCCESSFUL);
  g_world->timers.push_back(t);
  void* user = &g_world->timer_scripts.back();
  EXPECT_EQ(server ? rtems_timer_server_fire_after(t, ticks, timer_routine, user)
                   : rtems_timer_fire_after(t, ticks, timer_routine, user),
            RTEMS_SUCCESSFUL);
}

void run_word(const std::string& w) {
  size_t i = 1;
  auto sem = [&] { return g_world->sems.at(size_t(w[1] - '0')); };
  switch (w[0]) {
    case '>':
      out(w.substr(1));
      break;
    case 'w':
      rtems_task_wake_after(number(w, &i));
      break;
    case 'b': {
      uint32_t end = rtems_clock_ticks_since_boot() + number(w, &i);
      while (rtems_clock_ticks_since_boot() < end) {
        cpu::advance_ns(100000);
        cpu::sched_point();
      }
      break;
    }
    case 'o': {
      rtems_interval timeout = w.size() > 3 && w[2] == ':' ? (i = 3, number(w, &i)) : RTEMS_NO_TIMEOUT;
      rtems_status_code st = rtems_semaphore_obtain(sem(), RTEMS_WAIT, timeout);
      if (st != RTEMS_SUCCESSFUL) out(std::string(1, self_name()) + ":" + status_word(st));
      break;
    }
    case 'r':
      EXPECT_EQ(rtems_semaphore_release(sem()), RTEMS_SUCCESSFUL) << w;
      break;
    case 'f':
      EXPECT_EQ(rtems_semaphore_flush(sem()), RTEMS_SUCCESSFUL) << w;
      break;
    case 'p': {
      i = 3;
      rtems_task_priority old = 0;
      EXPECT_EQ(rtems_task_set_priority(task_of(w[1]), number(w, &i), &old), RTEMS_SUCCESSFUL) << w;
      break;
    }
    case 'q': {
      rtems_task_priority p = 0;
      EXPECT_EQ(rtems_task_set_priority(task_of(w[1]), RTEMS_CURRENT_PRIORITY, &p), RTEMS_SUCCESSFUL) << w;
      out(std::string(1, w[1]) + "=" + std::to_string(p));
      break;
    }
    case 'e':
      i = 3;
      EXPECT_EQ(rtems_event_send(task_of(w[1]), number(w, &i)), RTEMS_SUCCESSFUL) << w;
      break;
    case 'E': {
      rtems_option opt = RTEMS_EVENT_ANY;
      if (w[1] == 'a') {
        opt = RTEMS_EVENT_ALL;
        i = 2;
      }
      rtems_event_set wanted = number(w, &i);
      rtems_interval timeout = RTEMS_NO_TIMEOUT;
      if (i < w.size() && w[i] == ':') {
        ++i;
        timeout = number(w, &i);
      }
      rtems_event_set got = 0;
      rtems_status_code st = rtems_event_receive(wanted, opt, timeout, &got);
      std::string said(1, self_name());
      said += ':';
      if (st == RTEMS_SUCCESSFUL) {
        said += 'e';
        said += std::to_string(got);
      } else {
        said += status_word(st);
      }
      out(said);
      break;
    }
    case 'd':
      EXPECT_EQ(rtems_task_delete(task_of(w[1])), RTEMS_SUCCESSFUL) << w;
      break;
    case 't':
    case 'T':
      arm_timer(w, w[0] == 'T');
      break;
    case 'c':
      EXPECT_EQ(rtems_timer_cancel(g_world->timers.at(number(w, &i))), RTEMS_SUCCESSFUL) << w;
      break;
    default:
      ADD_FAILURE() << "unknown word " << w;
  }
}

void run_script(const std::string& script, char sep) {
  size_t pos = 0;
  while (pos < script.size()) {
    size_t end = script.find(sep, pos);
    if (end == std::string::npos) end = script.size();
    // A timer's words stay together up to their closing brace.
    size_t brace = script.find('{', pos);
    if (brace != std::string::npos && brace < end) end = script.find('}', brace) + 1;
    if (end > pos) run_word(script.substr(pos, end - pos));
    pos = end + 1;
  }
}

void task_entry(rtems_task_argument a) { run_script(reinterpret_cast<const TaskSpec*>(a)->script, ' '); }

std::string run_row(const Row& row) {
  World world;
  g_world = &world;
  testenv::run_in_executive([&] {
    world.names[rtems_task_self()] = '@';
    rtems_timer_initiate_server(50, 8192, 0);
    for (const SemSpec& s : row.sems) {
      rtems_id id = 0;
      ASSERT_EQ(rtems_semaphore_create(rtems_build_name('S', 'E', 'M', char('0' + world.sems.size())), s.count,
                                       s.attr, 0, &id),
                RTEMS_SUCCESSFUL);
      world.sems.push_back(id);
    }
    for (const TaskSpec& t : row.tasks) {
      rtems_id id = 0;
      ASSERT_EQ(rtems_task_create(rtems_build_name('T', 'S', 'K', t.name), t.prio, 8192, RTEMS_NO_TIMESLICE, 0, &id),
                RTEMS_SUCCESSFUL);
      world.tasks[t.name] = id;
      world.names[id] = t.name;
    }
    for (const TaskSpec& t : row.tasks) {
      ASSERT_EQ(rtems_task_start(world.tasks[t.name], task_entry, rtems_task_argument(&t)), RTEMS_SUCCESSFUL);
    }
    run_script(row.init, ' ');
    rtems_task_wake_after(500);
  });
  g_world = nullptr;
  return world.trace;
}

TEST(ExecutiveScenarios, Table) {
  const Row rows[] = {
      // ---- priorities and the ready chains
      {"the more urgent of two new tasks runs first; equals in order of readiness",
       {},
       {{'A', 20, ">a"}, {'B', 10, ">b"}, {'C', 20, ">c"}},
       "",
       "b a c"},
      {"a task raised while it runs goes to the head of its new priority",
       // X becomes ready at 10 in the same tick interrupt that raises A to
       // 10: A keeps the CPU.
       {},
       {{'A', 20, "b3 >a"}, {'X', 10, "E1 >x"}},
       "t2{eX=1,pA=10} w1",
       "a X:e1 x"},
      {"a ready task that is raised goes to the tail of its new priority",
       {},
       {{'A', 20, "b3 >a"}, {'B', 20, ">b"}, {'X', 10, "E1 >x"}},
       "t2{eX=1,pB=10} w1",
       "X:e1 x b a"},
      {"a running task that lowers itself goes behind the tasks of its new priority",
       {},
       {{'A', 10, "p.=20 >a"}, {'B', 20, ">b"}},
       "",
       "b a"},
      {"a yield hands the CPU to the next equal and only to it",
       {},
       {{'A', 20, ">a1 w0 >a2"}, {'B', 20, ">b1 w0 >b2"}, {'C', 30, ">c"}},
       "",
       "a1 b1 a2 b2 c"},

      // ---- semaphores and priority inheritance
      {"the holder of an inheriting mutex runs at its waiter's priority until it releases",
       {{kMutex, 1}},
       {{'L', 30, "o0 w2 qL r0 qL"}, {'H', 5, "w1 o0 >h r0"}, {'M', 20, "w1 b3 >m"}},
       "",
       "L=5 h m L=30"},
      {"a holder is raised to its most urgent waiter and the next holder to the most urgent remaining one",
       {{kMutex, 1}},
       {{'L', 30, "o0 w3 qL r0"}, {'A', 15, "w1 o0 qA r0"}, {'B', 10, "w1 o0 qB r0"}, {'C', 12, "w1 o0 qC r0"}},
       "w2 qL",
       "L=10 L=10 B=10 C=12 A=15"},
      {"a waiter that times out no longer lifts the holder",
       {{kMutex, 1}},
       {{'L', 30, "o0 w10 r0"}, {'H', 5, "w1 o0:3"}, {'M', 10, "w2 o0 r0"}},
       "w2 qL w3 qL",
       "L=5 H:timeout L=10"},
      {"a flush drops the holder to the waiters of the mutexes it still holds",
       {{kMutex, 1}, {kMutex, 1}},
       {{'L', 30, "o0 o1 w10 r1 r0"}, {'H', 5, "w1 o1"}, {'M', 10, "w1 o0 r0"}},
       "w2 qL f1 qL",
       "L=5 L=10 H:unsat"},
      {"a flush of the only waiter drops the holder to its own priority",
       {{kMutex, 1}},
       {{'L', 30, "o0 w10 r0"}, {'H', 5, "w1 o0"}},
       "w2 qL f0 qL",
       "L=5 L=30 H:unsat"},
      {"a deleted waiter no longer lifts the holder",
       {{kMutex, 1}},
       {{'L', 30, "o0 w10 r0"}, {'H', 5, "w1 o0 >h"}},
       "w2 qL dH qL",
       "L=5 L=30"},
      {"a FIFO semaphore serves its waiters in order of arrival",
       {{kFifo, 0}},
       {{'A', 20, "w1 o0 >a"}, {'B', 10, "w2 o0 >b"}, {'C', 15, "w3 o0 >c"}},
       "w5 r0 w1 r0 w1 r0",
       "a b c"},
      {"a priority-ordered semaphore serves its most urgent waiter first",
       {{kPrioCount, 0}},
       {{'A', 20, "w1 o0 >a"}, {'B', 10, "w2 o0 >b"}, {'C', 15, "w3 o0 >c"}},
       "w5 r0 w1 r0 w1 r0",
       "b c a"},
      {"a semaphore timeout ends exactly after its ticks, and the semaphore still counts",
       {{kFifo, 0}},
       {{'A', 10, "o0:5 >a o0 >a2"}},
       "w4 >4 w2 >6 r0",
       "4 A:timeout a 6 a2"},

      // ---- events
      {"events sent before the receive are taken at once; any takes what is there",
       {},
       {{'A', 10, "E3"}},
       "eA=6",
       "A:e2"},
      {"a wait for all wakes only when the set is complete",
       {},
       {{'A', 10, "Ea12 >a"}},
       "w1 eA=4 w1 >later eA=8",
       "later A:e12 a"},
      {"an event wait times out after its ticks",
       {},
       {{'A', 10, "E1:3"}},
       "w2 >2 w2 >4",
       "2 A:timeout 4"},

      // ---- timers
      {"timer routines run from the tick in order of their deadlines",
       {},
       {},
       "t5{>five} t2{>two} t9{>nine} c2 w10",
       "two five"},
      {"a routine of the timer server runs as a task below more urgent tasks",
       {},
       {{'A', 40, "b5 >a"}},
       "T1{>server} t2{>isr} w1",
       "isr a server"},
  };
  for (const Row& row : rows) EXPECT_EQ(run_row(row), row.trace) << row.what;
}

}  // namespace
