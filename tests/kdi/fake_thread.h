// A task of its own for the fakes of the neighbouring subsystems: calls that
// the real modules answer in their own thread are run there, and the caller
// waits, as it would for the real thing.
#pragma once

#include <functional>

#include "platform/executive/executive.h"

namespace kditest {

class FakeThread {
 public:
  // Inside the executive.  A higher priority number is less urgent.
  void start(rtems_name name, rtems_task_priority priority);
  void stop();
  bool running() const { return task_ != 0; }
  // Runs job in the thread and waits for it; from the thread itself it runs
  // at once.
  void run(const std::function<void()>& job);

 private:
  static void entry(rtems_task_argument arg);
  rtems_id task_ = 0;
  rtems_id lock_ = 0;
  rtems_id done_ = 0;
  const std::function<void()>* job_ = nullptr;
  volatile bool quit_ = false;
};

}  // namespace kditest
