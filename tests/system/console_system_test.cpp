// The console's menus on running board processes, typed at the board's
// own pseudo-terminal (--console pty) as a person would: each product's
// main menu and its answers to bad input; what the system menu's "x"
// stored, there after a reset by key 0 and after a kill, and acting after
// the reset; the two factory resets; the debug menu's EMC mode across a
// reset and its memory map; a TCP console whose client went, which ends
// that client's menus and shows the next one the menu at once; and the
// serial upgrade (key 2) left by a break from the TCP console's telnet and
// from board-ctl.  Every board has its own state directory, address and
// channels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/system/console_pty.h"

namespace {

using testenv::BoardProcess;
using systest::ConsolePty;

constexpr const char* kMenu = "Please choose: ";
constexpr uint32_t kBoot = 60000;  // ms of the board's time for a start
constexpr uint32_t kLine = 30000;  // ms of the board's time for an answer

std::vector<std::string> args(const std::string& dir, const std::string& tag, const std::string& ip,
                              std::vector<std::string> more = {}) {
  const std::string id = std::to_string(getpid());
  std::vector<std::string> a = {"--state", dir,   "--fast", "--set", "ip=" + ip,
                                "--set",   "port1_channel=console-" + tag + "-1-" + id,
                                "--set",   "port2_channel=console-" + tag + "-2-" + id};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

std::vector<std::string> on_pty(std::vector<std::string> a) {
  a.push_back("--console");
  a.push_back("pty");
  return a;
}

using Mark = ConsolePty::Mark;

// Types a line and waits for the next main or sub-menu prompt after it;
// the mark behind that prompt.
Mark choose(ConsolePty& c, const std::string& line, const char* prompt = kMenu) {
  return c.expect(prompt, kLine, c.send(line + "\r"));
}

// The status of an HTTP GET of / at the address and port, 0 without an
// answer.
int http_status(const std::string& ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      std::string got;
      char buf[512];
      pollfd p{fd, POLLIN, 0};
      while (got.find("\r\n") == std::string::npos && poll(&p, 1, kLine) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12) status = std::stoi(got.substr(9, 3));
    }
  }
  close(fd);
  return status;
}

// Waits (ms of the board's time) until the board's web server answers
// at the port.
int http_status_within(BoardProcess& b, const std::string& ip, int port, uint32_t ms) {
  int s = 0;
  b.wait_until([&] { return (s = http_status(ip, port)) != 0; }, ms, "an answer on port " + std::to_string(port));
  return s;
}

// Waits until the board's own output holds the text n times.
bool expect_count(BoardProcess& b, const std::string& text, size_t n) { return b.expect_count(text, n, kLine); }

struct Product {
  uint32_t device, platform;
  const char* title;
};

void PrintTo(const Product& p, std::ostream* os) { *os << p.title << " on platform " << p.platform; }

class Products : public testing::TestWithParam<Product> {};

// The menu of each product by platform, key 1's information, the IP keys
// with Ethernet only, and bad input: a key not offered, two characters, a
// control and an 8-bit byte, a line of 10 KB.
TEST_P(Products, MainMenuAndBadInput) {
  const Product& p = GetParam();
  const std::string tag = std::to_string(p.device) + "-" + std::to_string(p.platform);
  BoardProcess b;
  ConsolePty c;
  ASSERT_TRUE(b.start_board(on_pty(args(testenv::fresh_state_dir("console-" + tag), tag, testenv::own_address(),
                                  {"--set", "device_id=" + std::to_string(p.device), "--set",
                                   "platform=" + std::to_string(p.platform)}))));
  ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
  Mark at = c.expect(kMenu, kBoot);
  ASSERT_TRUE(at) << c.output();
  const bool eth = p.platform == 7;
  const std::string title = std::string(p.title) + " Configuration Menu";
  EXPECT_NE(c.output().find(title + "\n" + std::string(title.size(), '=') + "\n\n[1]  Show device information\n"),
            std::string::npos)
      << c.output();
  EXPECT_EQ(c.output().find("[7]  EIA-852 server configuration\n[8]  Reset configuration (factory defaults)\n"
                            "[9]  Device statistics\n[0]  Reset device\n") != std::string::npos,
            eth)
      << c.output();
  at = choose(c, "1");
  ASSERT_TRUE(at) << c.output();
  EXPECT_NE(c.output().find("Product Information\n===================\n"), std::string::npos) << c.output();
  EXPECT_NE(c.output().find("\nSystem temp:   25.0C\nSupply volt:   24.0V\n"), std::string::npos) << c.output();
  EXPECT_NE(c.output().find("\nUnique Node IDs\n===============\nPort 1: "), std::string::npos) << c.output();
  const Mark before = at;
  for (const std::string& bad : {std::string("5"), std::string("q"), std::string("12"), std::string("\x01"),
                                 std::string("\xe9"), std::string(10240, '3')}) {
    at = choose(c, bad);
    ASSERT_TRUE(at) << c.output();
  }
  // With Ethernet "5" is the IP menu, which "q" leaves.
  EXPECT_EQ(c.count("Invalid choice!\n", before), eth ? 4u : 6u) << c.output();
  EXPECT_EQ(c.count("\nIP Configuration Menu\n", before), eth ? 1u : 0u) << c.output();
  EXPECT_EQ(c.count(kMenu, before), 6u) << c.output();
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

INSTANTIATE_TEST_SUITE_P(ProductsAndPlatforms, Products,
                         testing::Values(Product{10, 7, "Brisa"}, Product{11, 9, "Dravel Max"},
                                         Product{16, 7, "Brisa Duo"}, Product{16, 9, "Brisa Duo"}),
                         [](const testing::TestParamInfo<Product>& i) {
                           return "Device" + std::to_string(i.param.device) + "Platform" +
                                  std::to_string(i.param.platform);
                         });

// The lines the system menu shows for what the test stored.
void expect_stored(ConsolePty& c, const Mark& from) {
  const std::string shown = c.since(from);
  EXPECT_NE(shown.find("[2]  Router mode                    : Smart Switch Mode \n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[3]  Subnet/node learning           : subnet \n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[0]  Webserver Port                 : 8080\n"), std::string::npos) << shown;
}

// What "x" stored is there after the reset of key 0 and after a kill once
// the menu is back, and the board runs by it: a learning switch with
// subnet learning, its web server on port 8080.
TEST(ConsoleMenuSystem, WhatXStoredSurvivesResetAndKillAndActs) {
  const std::string dir = testenv::fresh_state_dir("console-x");
  const std::string ip = testenv::own_address();
  const std::vector<std::string> a = on_pty(args(dir, "x", ip, {"--set", "trace=boot"}));
  {
    BoardProcess b;
    ConsolePty c;
    ASSERT_TRUE(b.start_board(a));
    ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
    Mark at = c.expect(kMenu, kBoot);
    ASSERT_TRUE(at) << c.output();
    EXPECT_TRUE(b.expect("[boot] configured router", kLine)) << b.output();
    EXPECT_EQ(http_status(ip, 8080), 0);
    const Mark shown = at;
    at = choose(c, "3");
    EXPECT_NE(c.since(shown).find("[2]  Router mode                    : Configured Router Mode (DIP)\n"),
              std::string::npos)
        << c.output();
    // Smart switch mode, subnet learning, port 8080.
    const std::pair<const char*, const char*> steps[] = {{"2", kMenu}, {"2", kMenu}, {"3", kMenu},
                                                         {"2", kMenu}, {"0", "port: "}, {"8080", kMenu}};
    for (const auto& [line, prompt] : steps) {
      at = choose(c, line, prompt);
      ASSERT_TRUE(at) << c.output();
    }
    at = choose(c, "x", "Changes will take effect after a reset!\nPress <RETURN> to continue ");
    ASSERT_TRUE(at) << c.output();
    at = choose(c, "");
    ASSERT_TRUE(at) << c.output();
    // Key 0: the board shuts down and starts again.
    c.send("0\r");
    ASSERT_TRUE(b.expect("board: reset", kBoot)) << b.output();
    ASSERT_TRUE(c.open(b, 1, kBoot)) << b.output();
    at = c.expect(kMenu, kBoot);
    ASSERT_TRUE(at) << c.output();
    EXPECT_TRUE(b.expect("[boot] learning switch", kLine)) << b.output();
    EXPECT_NE(http_status_within(b, ip, 8080, kLine), 0);
    const Mark menu = at;
    at = choose(c, "3");
    expect_stored(c, menu);
    at = choose(c, "q");
    ASSERT_TRUE(at) << c.output();
    b.stop(SIGKILL, 10000);
  }
  BoardProcess b;
  ConsolePty c;
  ASSERT_TRUE(b.start_board(a));
  ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
  Mark at = c.expect(kMenu, kBoot);
  ASSERT_TRUE(at) << c.output();
  EXPECT_TRUE(b.expect("[boot] learning switch", kLine)) << b.output();
  at = choose(c, "3");
  expect_stored(c, c.origin());
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

// Everything to factory defaults: the board starts with a new device
// configuration; the switch configuration alone: its tables cleared.
TEST(ConsoleMenuSystem, FactoryResets) {
  const std::string dir = testenv::fresh_state_dir("console-reset");
  BoardProcess b;
  ConsolePty c;
  ASSERT_TRUE(b.start_board(on_pty(args(dir, "reset", testenv::own_address(),
                                  {"--set", "trace=boot", "--set", "platform=9", "--set", "device_id=11"}))));
  ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
  Mark at = c.expect(kMenu, kBoot);
  ASSERT_TRUE(at) << c.output();
  at = choose(c, "3");
  const Mark shown = at;
  at = choose(c, "8");
  EXPECT_NE(c.since(shown).find("Disabling factory reset with status button!\n"), std::string::npos);
  at = choose(c, "x", "Press <RETURN> to continue ");
  at = choose(c, "");
  at = choose(c, "8");
  at = choose(c, "1", "Reset everything to factory defaults (y/n)? ");
  ASSERT_TRUE(at) << c.output();
  at = c.send("y\r");
  ASSERT_TRUE(c.expect("Resetting all configuration items to factory defaults ...\n", kLine, at)) << c.output();
  ASSERT_TRUE(c.expect("Clearing configuration data...\n", kLine, at)) << c.output();
  ASSERT_TRUE(b.expect("board: reset", kBoot)) << b.output();
  ASSERT_TRUE(c.open(b, 1, kBoot)) << b.output();
  at = c.expect(kMenu, kBoot);
  ASSERT_TRUE(at) << c.output();
  // A second new device configuration: the first power-on made one too.
  EXPECT_TRUE(expect_count(b, "[boot] DeviceConfig created", 2)) << b.output();
  const Mark menu = at;
  at = choose(c, "3");
  EXPECT_NE(c.since(menu).find("[8]  Factory reset w. status button : enabled\n"), std::string::npos)
      << c.output();
  at = choose(c, "q");
  at = choose(c, "8");
  at = choose(c, "2", "Reset switch configuration to factory defaults (y/n)? ");
  ASSERT_TRUE(at) << c.output();
  at = c.send("y\r");
  ASSERT_TRUE(c.expect("Resetting switch configuration to factory defaults ...\n", kLine, at)) << c.output();
  ASSERT_TRUE(c.expect("Clearing switching tables ...\n", kLine, at)) << c.output();
  ASSERT_TRUE(c.open(b, 2, kBoot)) << b.output();  // the third power-on
  ASSERT_TRUE(c.expect(kMenu, kBoot)) << c.output();
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

// The EMC mode is stored and restarts the test with the board; the
// memory map lists the heap up to its 500th block.
TEST(ConsoleMenuSystem, EmcModeAcrossAResetAndTheMemoryMap) {
  const std::string dir = testenv::fresh_state_dir("console-debug");
  BoardProcess b;
  ConsolePty c;
  ASSERT_TRUE(b.start_board(on_pty(args(dir, "debug", testenv::own_address()))));
  ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
  Mark at = c.expect(kMenu, kBoot);
  at = choose(c, "d");
  const Mark menu = at;
  at = choose(c, "e");
  ASSERT_TRUE(at) << c.output();
  EXPECT_NE(c.since(menu).find("[e] EMC Testmode (XMT)"), std::string::npos) << c.output();
  at = choose(c, "4");
  ASSERT_TRUE(at) << c.output();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_NE(c.output().find("print_heap: The heap cannot be walked on this build\n"), std::string::npos);
#else
  EXPECT_NE(c.output().find("\n*** TRUNCATED ***\ninfo: "), std::string::npos) << c.output();
  EXPECT_NE(c.output().find("\ncnt:  500\n"), std::string::npos) << c.output();
#endif
  at = choose(c, "f", "Enter file number: ");
  at = choose(c, "784");
  EXPECT_NE(c.output().find("File 784 holds secrets and is not shown!\n"), std::string::npos) << c.output();
  at = choose(c, "q");
  c.send("0\r");
  ASSERT_TRUE(b.expect("board: reset", kBoot)) << b.output();
  ASSERT_TRUE(c.open(b, 1, kBoot)) << b.output();
  ASSERT_TRUE(c.expect("EMC thread started", kBoot)) << c.output();
  at = c.expect(kMenu, kBoot);
  at = choose(c, "d");
  EXPECT_NE(c.output().find("[e] EMC Testmode (XMT)"), std::string::npos) << c.output();
  at = choose(c, "e");
  ASSERT_TRUE(at) << c.output();
  ASSERT_TRUE(c.expect("EMC thread terminated", kLine, c.send("e\r"))) << c.output();
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

// A free TCP port of this machine's loopback.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The board's TCP console, connected once the board listens (within ms
// of its time); -1 when it does not.
int connect_console(BoardProcess& b, int port) {
  int fd = -1;
  auto connected = [&] {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    close(fd);
    fd = -1;
    return false;
  };
  return b.wait_until(connected, kBoot, "the console on port " + std::to_string(port)) ? fd : -1;
}

// Reads the TCP console until it showed text after position from (within
// ms of the board's time); false when it did not, or the connection went.
bool read_until(BoardProcess& b, int fd, std::string* got, const std::string& text, uint32_t ms, size_t from = 0) {
  bool gone = false;
  auto shown = [&] {
    for (;;) {
      if (got->find(text, from) != std::string::npos) return true;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      char buf[1024];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return gone = true;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\r') *got += buf[i];
      }
    }
  };
  return b.wait_until(shown, ms, "\"" + text + "\" on the TCP console") && !gone;
}

// The board's processor time so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Connects to the TCP console, again while the board says it is in use
// (the last client's going not yet seen); the socket, or -1.  A client
// the console takes is shown its last lines at once, or the menu once the
// board gets there: what comes first tells which (waited for by the
// board's time).
int connect_free_console(BoardProcess& b, int port, std::string* got) {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = connect_console(b, port);
    if (fd < 0) return -1;
    got->clear();
    char buf[64];
    ssize_t n = 0;
    auto came = [&] {
      pollfd p{fd, POLLIN, 0};
      return poll(&p, 1, 0) > 0 && (n = recv(fd, buf, sizeof buf, MSG_PEEK)) >= 0;
    };
    if (b.wait_until(came, kBoot, "the console's first bytes") && n > 0 &&
        std::string(buf, size_t(n)).find("console is in use") != std::string::npos) {
      close(fd);
      b.run_for(100);
      continue;
    }
    return fd;
  }
  return -1;
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

constexpr const char* kMainMenuEnd = "[0]  Reset device\nPlease choose: ";

// A TCP console whose client went: the menu neither spins nor repeats
// meanwhile, the next client sees the main menu at once, once, and is
// served as the first was.
TEST(ConsoleMenuSystem, AConsoleWhoseClientWentWaitsQuietly) {
  const int port = free_port();
  BoardProcess b;
  ASSERT_TRUE(b.start_board(args(testenv::fresh_state_dir("console-tcp"), "tcp", testenv::own_address(),
                           {"--console", "tcp:" + std::to_string(port)})));
  std::string got;
  int fd = connect_free_console(b, port, &got);
  ASSERT_GE(fd, 0) << b.output();
  ASSERT_TRUE(read_until(b, fd, &got, kMenu, kBoot)) << got;
  close(fd);
  const long before = cpu_ticks(b.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long used = cpu_ticks(b.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK)) << "the board spent " << used << " ticks of 3 s";
  fd = connect_free_console(b, port, &got);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(read_until(b, fd, &got, kMainMenuEnd, kLine)) << got;
  EXPECT_EQ(count_of(got, kMenu), 1u) << got;
  got.clear();
  ASSERT_EQ(write(fd, "1\r", 2), 2);
  ASSERT_TRUE(read_until(b, fd, &got, "Product Information", kLine)) << got;
  ASSERT_TRUE(read_until(b, fd, &got, kMainMenuEnd, kLine)) << got;
  close(fd);
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

// A client that leaves inside the system menu ends it as "q" would: the
// next client is shown the main menu without typing, and its "q" is no
// choice there.
TEST(ConsoleMenuSystem, ATcpClientThatLeavesEndsItsMenus) {
  const int port = free_port();
  BoardProcess b;
  ASSERT_TRUE(b.start_board(args(testenv::fresh_state_dir("console-leave"), "leave", testenv::own_address(),
                           {"--console", "tcp:" + std::to_string(port)})));
  std::string got;
  int fd = connect_free_console(b, port, &got);
  ASSERT_GE(fd, 0) << b.output();
  ASSERT_TRUE(read_until(b, fd, &got, kMainMenuEnd, kBoot)) << got;
  got.clear();
  ASSERT_EQ(write(fd, "3\r", 2), 2);
  ASSERT_TRUE(read_until(b, fd, &got, "System Configuration Menu", kLine)) << got;
  ASSERT_TRUE(read_until(b, fd, &got, kMenu, kLine)) << got;
  close(fd);
  fd = connect_free_console(b, port, &got);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(read_until(b, fd, &got, kMainMenuEnd, kLine)) << got;
  const size_t shown = got.size();
  ASSERT_EQ(write(fd, "q\r", 2), 2);
  ASSERT_TRUE(read_until(b, fd, &got, std::string("Invalid choice!\n") + "\nKodran Systems", kLine, shown)) << got;
  ASSERT_TRUE(read_until(b, fd, &got, kMainMenuEnd, kLine, shown)) << got;
  EXPECT_EQ(got.find("System Configuration Menu", shown), std::string::npos) << got;
  close(fd);
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

constexpr const char* kAccept = "SDT:100 ACCEPT";
constexpr const char* kBreakAbort = "SDT:203 ABORT Break detected";
constexpr const char* kFailed = "Download failed (error code 203)";

// The serial upgrade waits for its host until a break: telnet's "send
// brk" on the TCP console ends it, and the main menu is back.
TEST(ConsoleMenuSystem, ATelnetBreakLeavesTheSerialUpgrade) {
  const int port = free_port();
  BoardProcess b;
  ASSERT_TRUE(b.start_board(args(testenv::fresh_state_dir("console-brk"), "brk", testenv::own_address(),
                           {"--console", "tcp:" + std::to_string(port)})));
  std::string got;
  int fd = connect_free_console(b, port, &got);
  ASSERT_GE(fd, 0) << b.output();
  ASSERT_TRUE(read_until(b, fd, &got, kMainMenuEnd, kBoot)) << got;
  const size_t asked = got.size();
  ASSERT_EQ(write(fd, "2\r", 2), 2);
  ASSERT_TRUE(read_until(b, fd, &got, kAccept, kLine, asked)) << got;
  const std::string brk = "\xff\xf3";
  ASSERT_EQ(write(fd, brk.data(), brk.size()), 2);
  ASSERT_TRUE(read_until(b, fd, &got, std::string(kBreakAbort) + "\n" + kFailed + "\n\nKodran Systems", kLine, asked))
      << got;
  ASSERT_TRUE(read_until(b, fd, &got, kMainMenuEnd, kLine, got.find(kFailed, asked))) << got;
  close(fd);
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

// The same from board-ctl's "break", on the board's pty (where the
// host's tcsendbreak reaches nobody: a pseudo-terminal has no break).
TEST(ConsoleMenuSystem, ABoardCtlBreakLeavesTheSerialUpgrade) {
  const std::string dir = testenv::fresh_state_dir("console-ctlbrk");
  BoardProcess b;
  ConsolePty c;
  ASSERT_TRUE(b.start_board(on_pty(args(dir, "ctlbrk", testenv::own_address(), {"--control"}))));
  ASSERT_TRUE(c.open(b, 0, kBoot)) << b.output();
  ASSERT_TRUE(c.expect(kMainMenuEnd, kBoot)) << c.output();
  ASSERT_TRUE(choose(c, "2", kAccept)) << c.output();
  auto at = c.before([&] { EXPECT_EQ(testenv::control(dir, "break"), "ok"); });
  at = c.expect(kBreakAbort, kLine, at);
  ASSERT_TRUE(at) << c.output();
  at = c.expect(kFailed, kLine, at);
  ASSERT_TRUE(at) << c.output();
  EXPECT_TRUE(c.expect(kMainMenuEnd, kLine, at)) << c.output();
  EXPECT_EQ(b.stop(SIGINT, 10000), 0) << b.output();
}

}  // namespace
