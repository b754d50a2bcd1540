// The console's IP side end to end, typed at two new boards' terminals as a
// person would, without any stored state prepared: on A's console the clock
// is set, the configuration server started on an MD5 channel and B added;
// B, which starts on A's address, is moved to its own by its IP menu and a
// reset, and given A as its server with the channel's key.  A's list then
// shows B registered, frames cross between their chip channels, A's IP
// statistics name B as the station that used its address, and A's
// communications test finds B.  Both killed and started again keep all of
// it.  The key never shows on either terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

namespace {

constexpr const char* kActive = "System has passed self-test and is active ...";
constexpr const char* kChoose = "Please choose: ";
constexpr int kBoot = 60000;  // the board's ms for a start
constexpr int kLine = 30000;  // the board's ms for an answer
constexpr const char* kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string tag() { return std::to_string(getpid()); }

// The channels and the LAN directory of this test process alone.
void own_lan() {
  static const std::string dir = testenv::fresh_state_dir("console-ip-media");
  setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
}

struct Board {
  std::string name, mac, dir, host;
  std::unique_ptr<testenv::BoardProcess> p;
  testenv::Mark seen;  // behind what the test has read of the output
  std::vector<std::unique_ptr<testenv::BoardProcess>> before;  // its earlier power-ons
};

std::string channel(const Board& b, int port) { return "cip-" + b.name + std::to_string(port) + "-" + tag(); }

// Every board routes between its ports (DIP switches 1 and 2, as on the
// IP system tests' boards) on channels of its own.
std::vector<std::string> args(const Board& b) {
  return {"--state", b.dir, "--fast", "--set", "ip=" + b.host, "--set", "mac=" + b.mac, "--set", "dip_switches=3",
          "--set", "port1_channel=" + channel(b, 1), "--set", "port2_channel=" + channel(b, 2)};
}

// Waits (ms of the board's time) for text after what was seen; moves past
// it.
bool wait_for(Board& b, const std::string& text, int timeout_ms = kLine) {
  const testenv::Mark behind = b.p->expect(text, uint32_t(timeout_ms), b.seen);
  if (!behind) return false;
  b.seen = behind;
  return true;
}

// Types a line as a person would (RETURN at its end) and waits for what
// must follow.
bool type(Board& b, const std::string& line, const std::string& then) {
  b.p->send(line + "\r");
  return wait_for(b, then);
}

// The line of the output (after `from`) that holds text, "" when none.
std::string line_with(const Board& b, const std::string& text, const testenv::Mark& from) {
  const std::string out = b.p->since(from);
  const size_t at = out.find(text);
  if (at == std::string::npos) return "";
  const size_t nl = out.rfind('\n', at);
  const size_t begin = nl == std::string::npos ? 0 : nl + 1;
  return out.substr(begin, out.find('\n', at) - begin);
}

// Powers the board on (again): a new process on the same state directory.
bool start(Board& b) {
  if (b.p != nullptr) b.before.push_back(std::move(b.p));
  b.p = std::make_unique<testenv::BoardProcess>();
  if (!b.p->start_board(args(b))) return false;
  b.seen = b.p->origin();
  return wait_for(b, kActive, kBoot) && wait_for(b, kChoose, kBoot);
}

// A frame sent on one channel, and whether it came out on another within
// within_ms (of wall time: the tap is a host tool); with frames > 1 up to
// that many are sent, each once the ones before have not come out within
// its share of the time (the first may go before the route is there).
bool crosses(const std::string& from, const std::string& to, int within_ms = 30000, int frames = 1) {
  testenv::BoardProcess tap;
  const testenv::ProcessOptions tool = testenv::tool_options();
  if (!tap.start(CEA709_TAP, {"--count", "1", "--timeout", std::to_string(within_ms), to}, tool)) return false;
  if (!tap.attached(std::string(std::getenv("BRISA_CEA709_DIR")) + "/" + to, 5000)) return false;
  for (int i = 0; i < frames && !tap.ended(); ++i) {
    testenv::BoardProcess send;
    if (!send.start(CEA709_TAP, {"--send", "0009018105871134", from}, tool) || send.wait_exit(5000) != 0) return false;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms / frames);
    while (i + 1 < frames && !tap.ended() && std::chrono::steady_clock::now() < next) usleep(20000);
  }
  return tap.wait_exit(uint32_t(within_ms)) == 0 && tap.output().find("#1 ") != std::string::npos;
}

bool crosses_soon(const Board& a, const Board& b) {
  return crosses(channel(a, 1), channel(b, 1), 30000, 3);
}

// A's server menu lists B as registered (asked again while it is not).
bool lists_b_registered(Board& a) {
  if (!type(a, "7", "[1]  Config server status     : enabled")) return false;
  wait_for(a, kChoose);
  bool registered = false;
  for (int i = 0; i < 60 && !registered; ++i) {
    const testenv::Mark from = a.seen;
    if (!type(a, "l", "Press <RETURN> to continue ")) return false;
    registered = line_with(a, "routerB", from).find("registered") != std::string::npos &&
                 line_with(a, "routerB", from).find("unregistered") == std::string::npos;
    if (!type(a, "", kChoose)) return false;
    if (!registered) a.p->run_for(500);
  }
  return type(a, "q", kChoose) && registered;
}

// Where the test is, with the wall-clock seconds since it started.
void step(const char* what) {
  static const auto start = std::chrono::steady_clock::now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "[console-ip] %lld s: %s\n", static_cast<long long>(s), what);
}

TEST(ConsoleIpSystem, TwoNewBoardsMadeAServerAndItsMemberAtTheirConsoles) {
  step("start");
  own_lan();
  Board a{"a", "00:0c:4a:00:0c:01", testenv::fresh_state_dir("console-ip-a"), testenv::own_address(), nullptr, {}, {}};
  Board b{"b", "00:0c:4a:00:0c:02", testenv::fresh_state_dir("console-ip-b"), testenv::own_address(), nullptr, {}, {}};

  // A: the clock, then the server on an MD5 channel with B as a member.
  ASSERT_TRUE(start(a)) << a.p->output();
  ASSERT_TRUE(type(a, "3", "Set date/time (GMT)")) << a.p->output();
  ASSERT_TRUE(type(a, "1", "Please enter the current date (yyyy-mm-dd): ")) << a.p->output();
  ASSERT_TRUE(type(a, "2026-12-27", "Please enter the current time (hh:mm): ")) << a.p->output();
  ASSERT_TRUE(type(a, "10:00", kChoose)) << a.p->output();
  ASSERT_TRUE(type(a, "q", kChoose)) << a.p->output();
  ASSERT_TRUE(type(a, "7", "[1]  Config server status     : disabled")) << a.p->output();
  ASSERT_TRUE(type(a, "1", "Start configuration server (y/n): ")) << a.p->output();
  ASSERT_TRUE(type(a, "y", "[1]  Config server status     : enabled")) << a.p->output();
  ASSERT_TRUE(type(a, "9", "Select MD5 authentication mode (0 - off, 1 - on): ")) << a.p->output();
  ASSERT_TRUE(type(a, "1", "[9]  MD5 authentication       : on")) << a.p->output();
  ASSERT_TRUE(type(a, "0", "Enter new 16-byte MD5 security key (hex): ")) << a.p->output();
  ASSERT_TRUE(type(a, kKey, "New MD5 security key set.")) << a.p->output();
  ASSERT_TRUE(type(a, "a", "Add CNIP member")) << a.p->output();
  ASSERT_TRUE(type(a, "1", "Enter device IP address: ")) << a.p->output();
  ASSERT_TRUE(type(a, "192.168.1.3", "[1] IP Address          : 192.168.1.3")) << a.p->output();
  ASSERT_TRUE(type(a, "4", "Enter device name: ")) << a.p->output();
  ASSERT_TRUE(type(a, "routerB", "[4] Device name         : routerB")) << a.p->output();
  ASSERT_TRUE(type(a, "x", "EIA-852 Server Configuration Menu")) << a.p->output();
  ASSERT_TRUE(type(a, "x", kChoose)) << a.p->output();

  step("A is a server");
  // B starts on A's address: its IP menu moves it, a reset takes it there;
  // then A is its server, with the channel's key.
  ASSERT_TRUE(start(b)) << b.p->output();
  EXPECT_NE(b.p->output().find("bsdnet: IP address 192.168.1.254 is used by the board at " + a.host), std::string::npos)
      << b.p->output();
  ASSERT_TRUE(type(b, "5", "[2]  IP Address               : 192.168.1.254")) << b.p->output();
  ASSERT_TRUE(type(b, "2", "Enter new IP address: ")) << b.p->output();
  ASSERT_TRUE(type(b, "192.168.1.3", "[2]  IP Address               : 192.168.1.3")) << b.p->output();
  ASSERT_TRUE(type(b, "5", "Enter new hostname: ")) << b.p->output();
  ASSERT_TRUE(type(b, "routerB", "[5]  Hostname                 : routerB")) << b.p->output();
  ASSERT_TRUE(type(b, "x", "Changes will take effect after a reset!")) << b.p->output();
  ASSERT_TRUE(type(b, "", kChoose)) << b.p->output();
  ASSERT_TRUE(type(b, "0", kActive)) << b.p->output();  // the reset: the board starts again
  ASSERT_TRUE(wait_for(b, kChoose, kBoot)) << b.p->output();
  step("B moved");
  ASSERT_TRUE(type(b, "6", "[1]  Config server address    : none")) << b.p->output();
  ASSERT_TRUE(type(b, "1", "Enter new configuration server address: ")) << b.p->output();
  ASSERT_TRUE(type(b, "192.168.1.254", "[2]  Config server port       : 1629")) << b.p->output();
  ASSERT_TRUE(type(b, "7", "Select MD5 authentication mode (0 - off, 1 - on): ")) << b.p->output();
  ASSERT_TRUE(type(b, "1", "[7]  MD5 authentication       : on")) << b.p->output();
  ASSERT_TRUE(type(b, "8", "Enter new 16-byte MD5 security key (hex): ")) << b.p->output();
  ASSERT_TRUE(type(b, kKey, "New MD5 security key set.")) << b.p->output();
  ASSERT_TRUE(type(b, "x", kChoose)) << b.p->output();

  // A sees B registered, frames cross, the conflict and the test.
  step("B is a member");
  EXPECT_TRUE(lists_b_registered(a)) << a.p->output();
  step("B registered");
  EXPECT_TRUE(crosses_soon(a, b));
  step("frames crossed");
  ASSERT_TRUE(type(a, "9", "Device Statistics Menu")) << a.p->output();
  ASSERT_TRUE(type(a, "4", "also used by device with MAC address 00 0C 4A 00 0C 02!")) << a.p->output();
  ASSERT_TRUE(type(a, "y", kChoose)) << a.p->output();
  const testenv::Mark test_from = a.seen;
  ASSERT_TRUE(type(a, "6", "Enhanced Communications Test")) << a.p->output();
  ASSERT_TRUE(wait_for(a, kChoose)) << a.p->output();
  const std::string row = line_with(a, "192.168.1.3:1628", test_from);
  EXPECT_NE(row.find("OK"), std::string::npos) << a.p->since(test_from);
  ASSERT_TRUE(type(a, "q", kChoose)) << a.p->output();

  step("communications tested");
  // Both killed and started again: everything was kept.
  for (Board* x : {&a, &b}) {
    kill(x->p->pid(), SIGKILL);
    x->p->wait_exit(5000);
  }
  ASSERT_TRUE(start(a)) << a.p->output();
  ASSERT_TRUE(start(b)) << b.p->output();
  step("both started again");
  EXPECT_EQ(b.p->output().find("is used by the board at"), std::string::npos) << b.p->output();
  ASSERT_TRUE(type(b, "6", "[1]  Config server address    : 192.168.1.254")) << b.p->output();
  EXPECT_TRUE(wait_for(b, "[7]  MD5 authentication       : on")) << b.p->output();
  ASSERT_TRUE(type(b, "q", kChoose)) << b.p->output();
  EXPECT_TRUE(lists_b_registered(a)) << a.p->output();
  step("B registered again");
  EXPECT_TRUE(crosses_soon(a, b));
  step("frames crossed again");
  for (Board* x : {&a, &b}) {
    EXPECT_EQ(x->p->output().find(kKey), std::string::npos) << "the key showed on " << x->name;
    for (const auto& earlier : x->before) EXPECT_EQ(earlier->output().find(kKey), std::string::npos) << x->name;
  }
}

}  // namespace
