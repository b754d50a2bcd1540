// The board process with its console on a pty: the image's output reaches
// the terminal through UART 1, and what a person types reaches the image
// through UART 1's receiver (interrupt, console driver, terminal layer)
// while the board runs.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/support/board_process.h"

namespace {

TEST(ConsoleSystem, TypingAtTheConsoleKeepsTheBoardUp) {
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board({"--state", testenv::fresh_state_dir("chip-console")}));
  ASSERT_TRUE(b.expect("System has passed self-test and is active ...", 20000)) << b.seen();
  // More than the terminal layer's input buffer, with nobody reading.
  b.send(std::string(600, 'x') + "\r");
  b.send("help\r");
  EXPECT_FALSE(b.expect("board: reset", 2000)) << b.output();
  EXPECT_EQ(b.output().find("fatal"), std::string::npos) << b.output();
  EXPECT_EQ(b.stop(SIGINT, 5000), 0) << b.seen();
}

// What the terminal showed after the mark, without carriage returns.
std::string lines(const testenv::BoardProcess& b, const testenv::Mark& from) {
  std::string s;
  for (char c : b.since(from)) {
    if (c != '\r') s += c;
  }
  return s;
}

// Waits for the image's report of a line typed after the mark and checks
// what the terminal showed up to it, from the start of a line.
void expect_report(testenv::BoardProcess& b, const testenv::Mark& typed, const std::string& shown) {
  ASSERT_TRUE(b.expect(shown.substr(shown.rfind(" | rx")), 10000, typed)) << b.seen();
  EXPECT_NE(("\n" + lines(b, typed)).find("\n" + shown), std::string::npos) << b.output();
}

// The console board's image reads lines from descriptor 0 and reports each
// with the driver's counters (tests/chip/console_board.cpp).
TEST(ConsoleSystem, TypedBytesReachTheImage) {
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start(CONSOLE_BOARD, {"--state", testenv::fresh_state_dir("chip-console-read")}));
  ASSERT_TRUE(b.expect("Console reader up.", 20000)) << b.seen();
  // The terminal layer echoes the line; the image gets it with its end.
  expect_report(b, b.send("hello\r"), "hello\nread 5: hello | rx 6 dropped 0");
  // An erase takes effect on the line before the image sees it.
  expect_report(b, b.send("helq\x7Fp\r"), "helq\b \bp\nread 4: help | rx 13 dropped 0");
  // While the image does not read, more than the input buffer holds: the
  // line has no flow control, so the first 256 bytes are kept (all 'x'),
  // the other 350 (the rest of the x, both line ends, "help") are counted
  // as dropped, and the line fills up to its 255 bytes.
  expect_report(b, b.send("pause\r"), "pause\nread 5: pause | rx 19 dropped 0");
  const testenv::Mark flood = b.send(std::string(600, 'x') + "\r" + "help\r");
  ASSERT_TRUE(b.expect(std::string(255, 'x'), 10000, flood)) << b.seen();
  b.send("\r");
  std::string x255(255, 'x');
  expect_report(b, flood, x255 + "\nread 255: " + x255 + " | rx 626 dropped 350");
  EXPECT_EQ(b.stop(SIGINT, 5000), 0) << b.seen();
}

}  // namespace
