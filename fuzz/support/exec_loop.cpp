#include "fuzz/support/exec_loop.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/executive/cpu_model.h"
#include "tests/support/exec_fixture.h"

namespace fuzzexec {
namespace {

// Never destroyed: libFuzzer ends the process with exit() while the init
// task still waits here.
struct Loop {
  std::mutex m;
  std::condition_variable cv;
  const std::function<void()>* job = nullptr;
  bool done = false;
};
Loop* g_loop = nullptr;

[[noreturn]] void board_stopped(cpu::Stop why, uint32_t code) {
  static const char* const kWhy[] = {"shutdown", "fatal error", "reset", "halt"};
  std::fprintf(stderr, "fuzz: the board stopped (%s, code %u) while an input ran\n", kWhy[int(why)], code);
  std::abort();
}

void serve(const std::function<void()>& setup) {
  cpu::set_stop_hook(board_stopped);
  setup();
  for (;;) {
    std::unique_lock<std::mutex> lock(g_loop->m);
    g_loop->cv.wait(lock, [] { return g_loop->job != nullptr; });
    const std::function<void()>* job = g_loop->job;
    lock.unlock();
    (*job)();
    lock.lock();
    g_loop->job = nullptr;
    g_loop->done = true;
    g_loop->cv.notify_all();
  }
}

// libFuzzer ends a run with exit(0) from its own thread while the tasks'
// threads still run; the executive's records must not be destroyed under
// them.  Its failures end the process with _Exit and their own codes.
void end_at_exit() { std::_Exit(0); }

}  // namespace

void run(const std::function<void()>& setup, const std::function<void()>& fn, const Options& opt) {
  if (g_loop == nullptr) {
    g_loop = new Loop;
    std::atexit(end_at_exit);
    auto* s = new std::function<void()>(setup);
    testenv::ExecOptions eo;
    eo.priority = opt.priority;
    std::thread([s, eo] { testenv::run_in_executive([s] { serve(*s); }, eo); }).detach();
  }
  std::unique_lock<std::mutex> lock(g_loop->m);
  g_loop->job = &fn;
  g_loop->done = false;
  g_loop->cv.notify_all();
  g_loop->cv.wait(lock, [] { return g_loop->done; });
}

void quiet_stdout() {
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("fuzz: /dev/null");
}

}  // namespace fuzzexec
