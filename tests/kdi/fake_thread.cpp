/*
 * Runs one job at a time in a separate task while the caller waits. run() lends a pointer through
 * job_, sends event 1 and blocks on done_, which entry() releases after each wake-up. lock_ is
 * held for the whole exchange, so callers cannot mix up their jobs or completions. stop() ends the
 * task through the same handshake, with quit_ in place of a job.
 */
#include "tests/kdi/fake_thread.h"

namespace kditest {

void FakeThread::start(rtems_name name, rtems_task_priority priority) {
  quit_ = false;
  rtems_semaphore_create(name, 1, RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY, 0, &lock_);
  rtems_semaphore_create(name + 1, 0, RTEMS_SIMPLE_BINARY_SEMAPHORE, 0, &done_);
  rtems_task_create(name, priority, 16384, 0, 0, &task_);
  rtems_task_start(task_, entry, reinterpret_cast<rtems_task_argument>(this));
}

void FakeThread::stop() {
  if (task_ == 0) return;
  rtems_semaphore_obtain(lock_, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
  quit_ = true;
  rtems_event_send(task_, 1);
  rtems_semaphore_obtain(done_, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
  // A binary semaphore that is still held cannot be deleted, so it is released first.
  rtems_semaphore_release(lock_);
  task_ = 0;
  rtems_semaphore_delete(done_);
  rtems_semaphore_delete(lock_);
}

void FakeThread::run(const std::function<void()>& job) {
  if (task_ == 0 || rtems_task_self() == task_) {
    job();
    return;
  }
  rtems_semaphore_obtain(lock_, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
  job_ = &job;
  rtems_event_send(task_, 1);
  rtems_semaphore_obtain(done_, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
  job_ = nullptr;
  rtems_semaphore_release(lock_);
}

void FakeThread::entry(rtems_task_argument arg) {
  auto* self = reinterpret_cast<FakeThread*>(arg);
  for (;;) {
    rtems_event_set got = 0;
    rtems_event_receive(1, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &got);
    if (self->quit_) {
      rtems_semaphore_release(self->done_);
      rtems_task_delete(RTEMS_SELF);
      return;
    }
    if (self->job_ != nullptr) (*self->job_)();
    rtems_semaphore_release(self->done_);
  }
}

}  // namespace kditest
