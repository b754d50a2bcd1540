/*
 * Starts the board as a process of its own in each test and judges it by its console output and
 * exit status. Some tests wait for the line or prompt that marks a finished start; the others give
 * a bad description file or state directory and expect exit status 2 with a message that names the
 * cause.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>

#include "brisa_build_stamp.h"

#include "tests/support/board_process.h"

namespace {

TEST(BootSystem, DefaultBoardComesUpThroughTheChainAndStopsOnCtrlC) {
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board({"--state", testenv::fresh_state_dir("boot"), "--set", "trace=boot"}));
  ASSERT_TRUE(b.expect("System has passed self-test and is active ...", 20000)) << b.seen();
  // The chain in its order.
  const char* steps[] = {"_reset_handler", "boot_card", "bsp_start", "user_main", "[boot] main", "_OssiExec",
                         "MainThread"};
  size_t pos = 0;
  for (const char* s : steps) {
    size_t at = b.output().find(s, pos);
    ASSERT_NE(at, std::string::npos) << s << " missing or out of order in:\n" << b.output();
    pos = at;
  }
  // The banner shows when the image was built.
  std::time_t built = std::time_t(BRISA_BUILD_STAMP);
  std::tm tm{};
  char banner[64] = {};
  ASSERT_NE(gmtime_r(&built, &tm), nullptr);
  // %e pads the day with a space, not a zero: a stamp of 0 would read "Thu Jan  1 00:00:00 1970 -
  // V1.0.0".
  std::strftime(banner, sizeof banner, "%a %b %e %H:%M:%S %Y - V1.0.0", &tm);
  EXPECT_NE(b.output().find(banner), std::string::npos) << banner << " missing in:\n" << b.output();
  // Catches a stamp near zero, which the check above would accept if the image carried the same
  // one.
  EXPECT_EQ(b.output().find("1970 - V"), std::string::npos);
  EXPECT_EQ(b.stop(SIGINT, 5000), 0) << b.seen();
  EXPECT_NE(b.output().find("board: power off"), std::string::npos) << b.output();
}

// Input at its end (a closed pipe, < /dev/null) ends only the reading of
// the console: everything the board prints still comes out.
TEST(BootSystem, ConsoleInputAtEndOfFileStillLetsTheBoardPrint) {
  testenv::BoardProcess b;
  testenv::ProcessOptions closed;
  closed.closed_input = true;
  ASSERT_TRUE(b.start_board({"--state", testenv::fresh_state_dir("closed-stdin"), "--set", "trace=boot"}, closed));
  ASSERT_TRUE(b.expect("System has passed self-test and is active ...", 20000)) << b.seen();
  for (const char* s : {"bsp_start", "user_main", "MainThread"}) {
    EXPECT_NE(b.output().find(s), std::string::npos) << s << " missing in:\n" << b.output();
  }
  EXPECT_EQ(b.stop(SIGINT, 5000), 0) << b.seen();
}

TEST(BootSystem, BadBoardDescriptionNamesTheLine) {
  std::string dir = testenv::fresh_state_dir("badboard");
  std::string file = dir + "/board.txt";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("# a board\nplatform = 7\ncolour = blue\n", f);
  std::fclose(f);
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board({"--board", file, "--state", dir}));
  EXPECT_EQ(b.wait_exit(5000), 2);
  EXPECT_NE(b.output().find("board.txt:3: unknown key \"colour\""), std::string::npos) << b.output();
}

// A platform the product is not made on is a description error like the
// others: the board does not start, and the file and line are named.
TEST(BootSystem, APlatformTheProductIsNotMadeOnNamesTheLine) {
  std::string dir = testenv::fresh_state_dir("badplatform");
  std::string file = dir + "/board.txt";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("# a Dravel Max\ndevice_id = 11\nplatform = 7\n", f);
  std::fclose(f);
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board({"--board", file, "--state", dir}));
  EXPECT_EQ(b.wait_exit(5000), 2);
  EXPECT_NE(b.output().find("board.txt:3: the Dravel Max (device id 11) is not made on platform 7"),
            std::string::npos)
      << b.output();
  EXPECT_EQ(b.output().find("board: power on"), std::string::npos) << b.output();
}

// A Dravel Max given by its device id alone starts on its own platform,
// with its own product code.
TEST(BootSystem, ADeviceIdAloneStartsTheProductOnItsOwnPlatform) {
  // The process id in the channel names keeps test processes that run at the same time off each
  // other's channels.
  const std::string id = std::to_string(getpid());
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board({"--state", testenv::fresh_state_dir("dravel"), "--fast", "--set", "device_id=11",
                             "--set", "port1_channel=dravel1-" + id, "--set", "port2_channel=dravel2-" + id,
                             "--set", "port3_channel=dravel3-" + id, "--set", "port4_channel=dravel4-" + id}));
  // The comma closes the number, so platform 110 would not match.
  ASSERT_TRUE(b.expect("board: power on: device id 11, platform 11,", 20000)) << b.seen();
  ASSERT_TRUE(b.expect("Please choose: ", 60000)) << b.seen();
  // send is an argument and so runs before expect, which takes its result as the place to search
  // from.
  const testenv::Mark code_at = b.expect("Product code:  ", 30000, b.send("1\r"));
  ASSERT_TRUE(code_at) << b.seen();
  // Waits for the line's end, as the code may arrive in pieces. What stands before the first CR or
  // LF must not be empty; its value is not checked.
  ASSERT_TRUE(b.expect("\n", 30000, code_at)) << b.seen();
  const std::string rest = b.since(code_at);
  EXPECT_FALSE(rest.substr(0, rest.find_first_of("\r\n")).empty()) << rest;
  b.stop(SIGKILL, 5000);
}

TEST(BootSystem, StateDirectoryThatCannotBeCreatedSaysSo) {
  testenv::BoardProcess b;
  // /proc takes no new directories, even from root. start_board is still expected to succeed,
  // because the refusal comes later, as the exit status.
  ASSERT_TRUE(b.start_board({"--state", "/proc/no/such/place"}));
  EXPECT_EQ(b.wait_exit(5000), 2);
  EXPECT_NE(b.output().find("cannot create the state directory /proc/no/such/place"), std::string::npos)
      << b.output();
}

}  // namespace
