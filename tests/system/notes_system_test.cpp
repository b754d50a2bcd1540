// What the simulated board says of itself (the LAN, the host, the board
// process) stays out of the console's text: boards that start on a LAN
// address another board holds are told so on standard error, and the
// console line that was being written when it happened stays whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/system/console_pty.h"

namespace {

constexpr const char* kActive = "System has passed self-test and is active ...";
constexpr int kBoot = 60000;  // the board's ms for a start

struct Board {
  std::string name, host, dir;
  testenv::BoardProcess p;
};

std::vector<std::string> args(const Board& b, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--state", b.dir, "--fast", "--set", "ip=" + b.host,
                                "--set", "port1_channel=notes-" + b.name + "1", "--set",
                                "port2_channel=notes-" + b.name + "2"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

bool has_line(const std::string& text, const std::string& pattern) {
  // A terminal ends lines with "\r\n" (or more carriage returns).
  return std::regex_search(text, std::regex("(^|\n)" + pattern + "\r*(\n|$)"));
}

TEST(BoardNotesSystem, TheLanWarningNeverCutsAConsoleLineNorEntersTheConsolesText) {
  const std::string media = testenv::fresh_state_dir("notes-media");
  setenv("BRISA_CEA709_DIR", media.c_str(), 1);
  // A holds the LAN address every new board has.
  Board a{"a", testenv::own_address(), testenv::fresh_state_dir("notes-a"), {}};
  ASSERT_TRUE(a.p.start_board(args(a)));
  ASSERT_TRUE(a.p.expect(kActive, kBoot)) << a.p.seen();

  const std::string warning = "bsdnet: IP address 192.168.1.254 is used by the board at " + a.host +
                              "; this board cannot be reached under it";
  // B's console is the terminal it runs in, as its standard error is.
  Board b{"b", testenv::own_address(), testenv::fresh_state_dir("notes-b"), {}};
  ASSERT_TRUE(b.p.start_board(args(b)));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.seen();
  EXPECT_TRUE(has_line(b.p.output(), "Starting TCP/IP networking +Passed")) << b.p.output();
  EXPECT_TRUE(has_line(b.p.output(), warning)) << b.p.output();

  // C's console is a pty of its own: the warning is on the board process's
  // standard error, and of the board's own lines nothing is in the console.
  Board c{"c", testenv::own_address(), testenv::fresh_state_dir("notes-c"), {}};
  ASSERT_TRUE(c.p.start_board(args(c, {"--console", "pty"})));
  systest::ConsolePty console;
  ASSERT_TRUE(console.open(c.p, 0, kBoot)) << c.p.output();
  ASSERT_TRUE(console.expect(kActive, kBoot)) << console.output();
  EXPECT_TRUE(has_line(console.output(), "Starting TCP/IP networking +Passed")) << console.output();
  for (const char* own : {"bsdnet: ", "board: ", "boot: "}) {
    EXPECT_EQ(console.output().find(own), std::string::npos) << own << " in:\n" << console.output();
  }
  EXPECT_TRUE(c.p.expect(warning, kBoot)) << c.p.output();
}

}  // namespace
