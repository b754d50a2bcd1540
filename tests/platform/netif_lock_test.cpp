// The network stack's lock over the executive: the holder keeps it while a
// deleted task unwinds through code that takes and gives it back.
#include <gtest/gtest.h>

#include "platform/bsdnet/netif_model.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

namespace {

rtems_id spawn(rtems_name name, rtems_task_entry entry) {
  rtems_id id = 0;
  EXPECT_EQ(rtems_task_create(name, 20, 8192, RTEMS_PREEMPT, 0, &id), RTEMS_SUCCESSFUL);
  EXPECT_EQ(rtems_task_start(id, entry, 0), RTEMS_SUCCESSFUL);
  return id;
}

TEST(StackLock, UnwindingTaskLeavesTheHoldersLockAlone) {
  static bool held_at_release, taken_after;
  held_at_release = taken_after = false;
  testenv::run_in_executive([] {
    spawn(rtems_build_name('H', 'O', 'L', 'D'), [](rtems_task_argument) {
      rtems_bsdnet_semaphore_obtain();
      rtems_task_wake_after(5);
      held_at_release = bsdnet_lock_held();
      rtems_bsdnet_semaphore_release();
    });
    rtems_id dying = spawn(rtems_build_name('D', 'I', 'E', 'S'), [](rtems_task_argument) {
      struct TakesTheLockOnUnwind {
        ~TakesTheLockOnUnwind() {
          rtems_bsdnet_semaphore_obtain();
          rtems_bsdnet_semaphore_release();
        }
      } guard;
      rtems_task_wake_after(100);
    });
    rtems_task_wake_after(2);
    EXPECT_EQ(rtems_task_delete(dying), RTEMS_SUCCESSFUL);
    EXPECT_FALSE(bsdnet_lock_held());
    rtems_task_wake_after(10);
    // Another task gets the lock once the holder gave it back.
    spawn(rtems_build_name('N', 'E', 'X', 'T'), [](rtems_task_argument) {
      rtems_bsdnet_semaphore_obtain();
      taken_after = bsdnet_lock_held();
      rtems_bsdnet_semaphore_release();
    });
    rtems_task_wake_after(1);
    bsdnet_shutdown();
  }, {.priority = 10});
  EXPECT_TRUE(held_at_release);
  EXPECT_TRUE(taken_after);
}

}  // namespace
