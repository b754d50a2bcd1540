// The board process with the CEA-709 stack: its chip ports come up as
// nodes, and the board comes up the same way after a kill, with the state
// it stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

namespace {

// The process id keeps the channels of two runs on one machine apart. Both starts happen in one
// test process, so the second board gets the same channels and, through dir, the same state as the
// first.
std::vector<std::string> board_args(const std::string& dir) {
  std::string id = std::to_string(getpid());
  return {"--state", dir, "--fast", "--set", "trace=boot", "--set", "port1_channel=tavro-sys1-" + id,
          "--set", "port2_channel=tavro-sys2-" + id};
}

void expect_clean_start(const testenv::BoardProcess& b) {
  const std::string& out = b.output();
  size_t stack = out.find("TAVRO stack running");
  size_t nodes = out.find("TAVRO nodes started");
  size_t up = out.find("System has passed self-test and is active ...");
  // Checked before the order below: npos is the largest size_t, so a missing line would otherwise
  // count as the latest one.
  ASSERT_NE(stack, std::string::npos) << out;
  ASSERT_NE(nodes, std::string::npos) << out;
  EXPECT_LT(stack, nodes);
  EXPECT_LT(nodes, up);
  EXPECT_NE(out.find("KdiPort1 runs as a node"), std::string::npos) << out;
  EXPECT_NE(out.find("KdiPort2 runs as a node"), std::string::npos) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Fatal"), std::string::npos) << out;
}

TEST(TavroSystem, ChipPortsBecomeNodesAndTheBoardComesBackAfterAKill) {
  std::string dir = testenv::fresh_state_dir("tavro");
  {
    testenv::BoardProcess b;
    ASSERT_TRUE(b.start_board(board_args(dir)));
    ASSERT_TRUE(b.expect("System has passed self-test and is active ...", 60000)) << b.seen();
    expect_clean_start(b);
    // SIGKILL cannot be caught, so no shutdown code runs and the next start finds only what was
    // already in dir.
    b.stop(SIGKILL, 5000);
  }
  testenv::BoardProcess again;
  ASSERT_TRUE(again.start_board(board_args(dir)));
  ASSERT_TRUE(again.expect("System has passed self-test and is active ...", 60000)) << again.seen();
  expect_clean_start(again);
  // SIGINT, unlike the kill above, lets the board end by itself, so its exit code counts.
  EXPECT_EQ(again.stop(SIGINT, 5000), 0) << again.seen();
}

}  // namespace
