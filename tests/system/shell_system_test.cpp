// Around the console in board processes, typed at the board's terminal as
// a person would: the factory shell offered at every start, its commands
// and a tag that survives a kill; the self-test with its test stations on
// the channels and the LAN, the operator's RETURNs, DIP switches and
// button; kills in the middle of the shell and of the test; and a wink
// asked for from the channel.  Every board has its own state directory,
// channels and LAN directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

namespace {

constexpr const char* kActive = "System has passed self-test and is active ...";
constexpr int kBoot = 60000;  // ms of the board's time for a start
constexpr int kLine = 30000;  // ms of the board's time for an answer
constexpr int kClockTest = 300000;

// The channels and the LAN of this test process alone: boards and
// stations of tests running side by side never meet.
struct Private {
  Private() {
    dir = testenv::fresh_state_dir("media");
    setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
  }
  std::string dir;
};

std::string channel(const std::string& tag, int port) {
  return "shell-" + tag + "-" + std::to_string(port) + "-" + std::to_string(getpid());
}

std::vector<std::string> args(const std::string& dir, const std::string& tag, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--state", dir, "--fast", "--set", "port1_channel=" + channel(tag, 1),
                                "--set", "port2_channel=" + channel(tag, 2)};
  for (auto& m : more) a.push_back(m);
  return a;
}

// The status a line that begins with `text` ends with (after column 59).
std::string status_of(const std::string& out, const std::string& text) {
  size_t at = out.find(text);
  if (at == std::string::npos) return "(no line)";
  size_t end = out.find('\n', at);
  std::string line = out.substr(at, end - at);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line.size() > 59 ? line.substr(59) : "(short line: " + line + ")";
}

// The first whole line that is not empty after `from` of the output,
// waited for (ms of the board's time); "" when none came.  `from` moves
// behind it.
std::string next_line(testenv::BoardProcess& b, testenv::Mark* from, uint32_t ms) {
  for (;;) {
    const std::string line = b.expect_line("", ms, *from, from);
    if (!*from || !line.empty()) return line;
  }
}

// Starts the board and types ahead once its terminal is the board's (raw,
// echoed by the board alone: the boot loader's lines come after the
// console is linked), before the board offers the shell: the mark taken
// before the typing, none when the board did not come so far.
testenv::Mark start_typing(testenv::BoardProcess& b, const std::vector<std::string>& a, const std::string& typed) {
  if (!b.start_board(a) || !b.expect("boot: ", kBoot)) return {};
  return b.send(typed);
}

// A program of the tests (the channel tap) running beside the boards.
struct Tool {
  testenv::BoardProcess p;
  explicit Tool(const std::vector<std::string>& argv) {
    p.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
            testenv::tool_options(testenv::ProcessOptions::Io::Inherit));
  }
  ~Tool() { p.stop(SIGTERM, 5000); }
};

// The shell is typed ahead of the start; its answers come in order.
TEST(ShellSystem, TypedCommandsAndATagThatSurvivesAKill) {
  Private p;
  const std::string dir = testenv::fresh_state_dir("shell");
  {
    testenv::BoardProcess b;
    ASSERT_TRUE(start_typing(b, args(dir, "s"), std::string(BRISA_SHELL_KEYWORD) + "\r"));
    testenv::Mark seen = b.expect("Factory shell started", kBoot);
    ASSERT_TRUE(seen) << b.seen();
    struct Step {
      std::string line, answer;
    } steps[] = {
        {"systag_write flash 10 0102ff", "OK"},
        {"systag_read flash 10", "OK   0102ff"},
        {"systag_read eeprom 10", "FAIL Tag missing"},
        {"systag_write flash 10 01020", "FAIL"},
        {std::string(200, 'x'), ""},  // dropped: too long
        {"systag_stat", "OK size="},
        {"frobnicate", "FAIL Unknown command"},
    };
    // Each answer is the next line after the one before: the shell
    // answers in order.
    for (const Step& s : steps) {
      b.send(s.line + "\r");
      if (s.answer.empty()) continue;
      const std::string line = next_line(b, &seen, kLine);
      EXPECT_EQ(line.substr(0, s.answer.size()), s.answer) << s.line << "\n" << b.output();
      if (!seen) break;
    }
    EXPECT_EQ(b.output().find("FAIL Unknown command"), b.output().rfind("FAIL Unknown command")) << b.output();
    // Neither the keyword nor the commands were echoed.
    EXPECT_EQ(b.output().find(BRISA_SHELL_KEYWORD), std::string::npos) << b.output();
    EXPECT_EQ(b.output().find("frobnicate"), std::string::npos) << b.output();
    b.stop(SIGKILL, 5000);
  }
  {
    // Killed in the shell: the next start is an ordinary one.
    testenv::BoardProcess b;
    ASSERT_TRUE(b.start_board(args(dir, "s")));
    ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
    EXPECT_EQ(b.output().find("Factory shell"), std::string::npos) << b.output();
    EXPECT_EQ(status_of(b.output(), "Starting application"), "Passed") << b.output();
    b.stop(SIGKILL, 5000);
  }
  {
    // The tag was written through to the flash; the system partition
    // emptied in the shell makes this start one with factory defaults.
    testenv::BoardProcess b;
    ASSERT_TRUE(start_typing(b, args(dir, "s", {"--set", "trace=boot"}),
                             std::string(BRISA_SHELL_KEYWORD) + "\rsystag_read flash 10\rffs_erase\rexit\r"));
    ASSERT_TRUE(b.expect("Factory shell ended", kBoot)) << b.seen();
    EXPECT_NE(b.output().find("OK   0102ff"), std::string::npos) << b.output();
    ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
    EXPECT_NE(b.output().find("DeviceConfig created"), std::string::npos) << b.output();
    EXPECT_EQ(b.stop(SIGINT, 5000), 0);
  }
}

// A line that holds the keyword but does not begin with it opens nothing;
// what was typed stays for the console.
TEST(ShellSystem, OnlyALineThatBeginsWithTheKeywordOpensIt) {
  Private p;
  testenv::BoardProcess b;
  ASSERT_TRUE(start_typing(b, args(testenv::fresh_state_dir("keyword"), "k"), std::string("x") + BRISA_SHELL_KEYWORD + "\r"));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  EXPECT_EQ(b.output().find("Factory shell"), std::string::npos) << b.output();
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

// On a pseudo-terminal of the board's own (--console pty) the shell's
// terminal settings work the same.
TEST(ShellSystem, OnAPseudoTerminalOfItsOwn) {
  Private p;
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(args(testenv::fresh_state_dir("pty"), "p", {"--console", "pty"})));
  const testenv::Mark named = b.expect("board: console on ", kBoot);
  ASSERT_TRUE(named) << b.seen();
  ASSERT_TRUE(b.expect("\n", kBoot, named)) << b.seen();
  const std::string rest = b.since(named);
  const std::string path = rest.substr(0, rest.find_first_of("\r\n"));
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << path;
  const std::string typed = std::string(BRISA_SHELL_KEYWORD) + "\rsystag_stat\rexit\r";
  ASSERT_EQ(write(fd, typed.data(), typed.size()), ssize_t(typed.size()));
  std::string seen;
  auto active = [&] {
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
    return seen.find(kActive) != std::string::npos;
  };
  b.wait_until(active, kBoot, "the active line on " + path);
  close(fd);
  EXPECT_NE(seen.find("Factory shell started"), std::string::npos) << seen;
  EXPECT_NE(seen.find("OK size="), std::string::npos) << seen;
  EXPECT_NE(seen.find("Factory shell ended"), std::string::npos) << seen;
  EXPECT_NE(seen.find(kActive), std::string::npos) << seen;
  EXPECT_EQ(seen.find(BRISA_SHELL_KEYWORD), std::string::npos) << seen;
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

std::vector<std::string> bist_args(const std::string& dir, const std::string& tag) {
  return args(dir, tag, {"--control", "--set", "platform=7", "--set", "dip_switches=0x7b"});
}

// The self-test asked for in the shell, with the test stations on both
// channels and at the LAN's test address, the operator at the terminal
// and at the board; then the start goes on.
TEST(SelfTestSystem, StationsTheOperatorAndTheButton) {
  Private p;
  const std::string dir = testenv::fresh_state_dir("bist");
  Tool s1({CEA709_TAP, "--station", "--lan", "192.168.1.204", channel("b", 1)});
  Tool s2({CEA709_TAP, "--station", channel("b", 2)});
  testenv::BoardProcess b;
  ASSERT_TRUE(start_typing(b, bist_args(dir, "b"), std::string(BRISA_SHELL_KEYWORD) + "\rbist\rtime_set 65a0bc00\rexit\r"));
  ASSERT_TRUE(b.expect("Press <RETURN> to continue ", kBoot)) << b.seen();
  // Green: both chip ports, the IP port's LED and the server's.
  EXPECT_EQ(testenv::control(dir, "leds"), "leds 1 1 0 0 0 1 0 0 1");
  const testenv::Mark red = b.expect("Testing LEDs (red)", kLine, b.send("\r"));
  ASSERT_TRUE(red) << b.seen();
  ASSERT_TRUE(b.expect("Press <RETURN>", kLine, red)) << b.seen();
  EXPECT_EQ(testenv::control(dir, "leds"), "leds 2 2 0 0 0 2 2 0 0");
  b.send("\r");
  ASSERT_TRUE(b.expect("Testing DIP switch", kLine)) << b.seen();
  EXPECT_EQ(testenv::control(dir, "wait 200; dips 0x04; wait 50; button press; wait 100; button release"), "ok");
  // The clock's test reads the clock on its bus for two seconds of the
  // board's time, which a board process with a console spends slowly.
  ASSERT_TRUE(b.expect(kActive, kClockTest)) << b.seen();
  const std::string out = b.output();
  const char* passed[] = {"Testing Input Voltage (24.0 V)",
                          "Testing LEDs (green)",
                          "Testing LEDs (red)",
                          "Testing DIP switch (0x7b/0x04)",
                          "Testing Temperature Sensor (+25.0 C)",
                          "Testing Transceiver on Port 1 (ID 00 0c 4a 00 00 11)",
                          "Testing Transceiver on Port 2 (ID 00 0c 4a 00 00 21)",
                          "Testing RTC ",
                          "Testing ethernet device eth0 (00:0c:4a:00:00:01)"};
  for (const char* line : passed) EXPECT_EQ(status_of(out, line), "Passed") << line << "\n" << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

// Killed while the test waits for the operator: the next start runs no
// test.
TEST(SelfTestSystem, AKillInTheTestLeavesAnOrdinaryStart) {
  Private p;
  const std::string dir = testenv::fresh_state_dir("bist-kill");
  {
    testenv::BoardProcess b;
    ASSERT_TRUE(start_typing(b, bist_args(dir, "bk"), std::string(BRISA_SHELL_KEYWORD) + "\rbist\rexit\r"));
    ASSERT_TRUE(b.expect("Testing LEDs (green)", kBoot)) << b.seen();
    b.stop(SIGKILL, 5000);
  }
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(bist_args(dir, "bk")));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  EXPECT_EQ(b.output().find("Testing"), std::string::npos) << b.output();
  EXPECT_EQ(testenv::control(dir, "leds").substr(0, 5), "leds ");
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

// A wink request from the channel to port 1's node: the Brisa's pattern
// (green, both, red, 150 ms apart) on the port LEDs.
TEST(WinkSystem, ARequestFromTheChannelWinksThatPort) {
  Private p;
  const std::string dir = testenv::fresh_state_dir("wink");
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(args(dir, "w", {"--control", "--set", "platform=9"})));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  const std::string t0 = testenv::control(dir, "time");
  ASSERT_EQ(t0.substr(0, 5), "time ");
  const uint64_t since = std::stoull(t0.substr(5));
  // Wink, to port 1's node by its unique id, from the tool (1/20).
  const std::string cmd = std::string(CEA709_TAP) + " --send \"01 1C 01 94 00 00 0C 4A 00 00 11 01 70\" " +
                          channel("w", 1) + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string changes = testenv::control(dir, "wait 6000; changes 0");
  std::istringstream in(changes.substr(changes.find(' ', 8) + 1));
  std::vector<std::pair<uint64_t, unsigned>> seen;
  for (std::string item; in >> item;) {
    const uint64_t at = std::stoull(item.substr(0, item.find(':')));
    const unsigned state = unsigned(std::stoul(item.substr(item.find(':') + 1)));
    if (at < since) continue;
    if (!seen.empty() && seen.back().first == at) seen.pop_back();
    seen.emplace_back(at, state);
  }
  // The pattern's six rounds (both, then red, then the next round's green
  // or the end, 150 ms apart), then the port's six blinks (both for 150 ms;
  // what lies below shows between them).
  size_t rounds = 0, blinks = 0;
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    if (seen[i].second != 3 || seen[i + 1].first - seen[i].first != 150) continue;
    if (seen[i + 1].second == 2 && i + 2 < seen.size() && seen[i + 2].first - seen[i + 1].first == 150 &&
        seen[i + 2].second <= 1) {
      ++rounds;
    } else if (seen[i + 1].second != 2 || i + 2 >= seen.size() || seen[i + 2].second == 3) {
      ++blinks;
    }
  }
  EXPECT_EQ(rounds, 6u) << changes;
  EXPECT_EQ(blinks, 6u) << changes;
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

}  // namespace
