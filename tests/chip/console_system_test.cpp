// The board process with its console on a pty: the image's output reaches
// the terminal through UART 1, and what a person types reaches UART 1's
// receiver (interrupt, console driver, terminal layer) while the board runs.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/system/board_harness.h"

namespace {

TEST(ConsoleSystem, TypingAtTheConsoleKeepsTheBoardUp) {
  systest::BoardProcess b;
  ASSERT_TRUE(b.start({"--state", systest::fresh_state_dir("chip-console")}));
  ASSERT_TRUE(b.expect("Board is up.", 20000)) << b.output();
  // More than the terminal layer's input buffer, with nobody reading yet.
  b.send(std::string(600, 'x') + "\r");
  b.send("help\r");
  EXPECT_FALSE(b.expect("board: reset", 2000)) << b.output();
  EXPECT_EQ(b.output().find("fatal"), std::string::npos) << b.output();
  EXPECT_EQ(b.interrupt_and_wait(SIGINT, 5000), 0) << b.output();
}

}  // namespace
