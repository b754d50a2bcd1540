// The board process harness waits by the board's own clock, which the CPU
// publishes: a board whose clock jumps ends a wait for what never comes
// after the time given of its clock, not of the wall's; a paced board that
// sleeps lets its clock follow the wall clock meanwhile.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/executive/executive.h"
#include "tests/support/board_process.h"
#include "tests/support/exec_fixture.h"

namespace {

// A board that says every simulated minute how many have passed, for its
// first 200 minutes.
int minutes(bool fast) {
  testenv::run_in_executive([] {
    for (int m = 1;; ++m) {
      rtems_task_wake_after(60000);
      if (m > 200) continue;
      std::printf("minute %d\n", m);
      std::fflush(stdout);
    }
  }, {.fast = fast});
  return 0;
}

TEST(BoardClock, AWaitEndsAfterTheTimeOfTheBoardsClock) {
  testenv::BoardProcess b;
  ASSERT_TRUE(b.fork([] { return minutes(true); }, true));
  EXPECT_TRUE(b.expect("minute 3\n", 200000)) << b.seen();
  // Two hours of the board's time pass in moments of wall time.
  EXPECT_FALSE(b.expect("minute 999\n", 7200000));
  EXPECT_NE(b.seen().find("not within 7200000 ms of the board's time"), std::string::npos) << b.seen();
  EXPECT_GE(b.clock_ms(), 7200000);
  b.kill_hard();
  EXPECT_EQ(b.term_signal(), SIGKILL);
}

TEST(BoardClock, ASleepingPacedBoardsClockFollowsTheWallClock) {
  testenv::BoardProcess b;
  ASSERT_TRUE(b.fork([] { return minutes(false); }, true));
  // The board sleeps a minute in one go; its clock moves meanwhile.
  b.run_for(300);
  EXPECT_GE(b.clock_ms(), 300);
  EXPECT_EQ(b.output().find("minute"), std::string::npos) << b.output();
  b.kill_hard();
}

}  // namespace
