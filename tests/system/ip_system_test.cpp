// The IP side end to end: board A is its CEA-852 channel's configuration
// server (its stored channel lists A first, then B), board B a member; both
// come up, B registers with A, both IP LEDs turn green and frames from
// the chip channels cross the IP channel, also after B and then A are
// killed and restarted.  Each board has its own loopback
// address, its own LAN address on the simulated LAN and channels of its
// own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "tests/support/board_process.h"
#include "tests/system/ip_state.h"

namespace {

constexpr int kBoot = 60000;

struct Board {
  std::string name;
  std::string dir;
  std::string lan;  // its address on the simulated LAN
  std::string host;  // its loopback address
  testenv::BoardProcess p;
};

std::string tag() { return std::to_string(getpid()); }

// The channels and the simulated LAN's directory of this test process
// alone (the boards and tools it starts inherit it): its boards' LAN
// addresses meet no other test's.
void own_lan() {
  static const std::string dir = "/tmp/brisa-ipsys-" + tag();
  mkdir(dir.c_str(), 0700);
  setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
}

std::string channel(const Board& b, int port) { return "ip-" + b.name + std::to_string(port) + "-" + tag(); }

std::vector<std::string> args(const Board& b, const std::vector<std::string>& more = {}) {
  std::vector<std::string> a = {"--state", b.dir, "--fast", "--control", "--set", "ip=" + b.host, "--set",
                                "dip_switches=3", "--set", "port1_channel=" + channel(b, 1), "--set",
                                "port2_channel=" + channel(b, 2)};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Writes the board's stored state: its IP configuration, and for the
// server its channel.
void write_state(Board* b, bool server, const std::vector<std::string>& members) {
  b->dir = testenv::fresh_state_dir("ip-" + b->name);
  b->host = testenv::own_address();
  EXPECT_EQ(systest::write_router_state(b->dir, b->host, b->lan, "router" + b->name, server, members), "");
}

// The board's LED states ("leds 0 1 ..."), or "".
unsigned led(const Board& b, unsigned n) {
  std::string a = testenv::control(b.dir, "leds", 5000);
  std::vector<unsigned> v;
  size_t at = a.find(' ');
  while (at != std::string::npos) {
    v.push_back(unsigned(std::strtoul(a.c_str() + at + 1, nullptr, 10)));
    at = a.find(' ', at + 1);
  }
  return n < v.size() ? v[n] : 99;
}

// The channel tap, a host tool (waited for by the wall clock).
const testenv::ProcessOptions kTool = {.clock = false};

// A frame sent on one channel, and whether it came out on another.
bool crosses(const std::string& from, const std::string& to) {
  const char* frame = "0009018105871134";  // a broadcast
  testenv::BoardProcess tap;
  if (!tap.start(CEA709_TAP, {"--count", "1", "--timeout", "8000", to}, kTool)) return false;
  if (!tap.attached(std::string(std::getenv("BRISA_CEA709_DIR")) + "/" + to, 5000)) return false;
  testenv::BoardProcess send;
  if (!send.start(CEA709_TAP, {"--send", frame, from}, kTool) || send.wait_exit(5000) != 0) return false;
  return tap.wait_exit(15000) == 0 && tap.output().find("#1 ") != std::string::npos;
}

// Whether the board's IP LED turns green within 30 s of its time.
bool green_soon(const Board& b, testenv::BoardProcess& p) {
  for (int i = 0; i < 120; ++i) {
    if (led(b, CNIP_IP_LED) == 1) return true;
    p.run_for(250);
  }
  return false;
}

TEST(IpSystem, MemberRegistersWithItsRouterServerAndFramesCross) {
  own_lan();
  Board a{"a", "", "192.168.1.2", "", {}};
  Board b{"b", "", "192.168.1.3", "", {}};
  write_state(&a, true, {a.lan, b.lan});
  write_state(&b, false, {});
  ASSERT_TRUE(a.p.start_board(args(a)));
  ASSERT_TRUE(a.p.expect("System has passed self-test and is active ...", kBoot)) << a.p.seen();
  EXPECT_NE(a.p.output().find("Starting configuration server "), std::string::npos) << a.p.output();
  ASSERT_TRUE(b.p.start_board(args(b)));
  ASSERT_TRUE(b.p.expect("System has passed self-test and is active ...", kBoot)) << b.p.seen();
  EXPECT_TRUE(green_soon(b, b.p)) << b.p.output();
  EXPECT_TRUE(green_soon(a, a.p)) << a.p.output();
  EXPECT_EQ(led(a, 8), 1u);  // the configuration server's LED
  // Frames cross the IP channel: from A's port 1 to both of B's ports, and
  // from B's port 2 to A's port 1.
  // The members' channel routing follows the registration within moments:
  // the first frame may go before it, then every frame crosses.
  bool first = false;
  for (int i = 0; i < 3 && !first; ++i) first = crosses(channel(a, 1), channel(b, 2));
  EXPECT_TRUE(first);
  EXPECT_TRUE(crosses(channel(a, 1), channel(b, 1)));
  EXPECT_TRUE(crosses(channel(b, 2), channel(a, 1)));

  // B killed and restarted, then A: B registers again, A keeps B.
  kill(b.p.pid(), SIGKILL);
  b.p.wait_exit(5000);
  testenv::BoardProcess b2;
  ASSERT_TRUE(b2.start_board(args(b)));
  ASSERT_TRUE(b2.expect("System has passed self-test and is active ...", kBoot)) << b2.seen();
  kill(a.p.pid(), SIGKILL);
  a.p.wait_exit(5000);
  testenv::BoardProcess a2;
  ASSERT_TRUE(a2.start_board(args(a)));
  ASSERT_TRUE(a2.expect("System has passed self-test and is active ...", kBoot)) << a2.seen();
  EXPECT_TRUE(green_soon(a, a2)) << a2.output();
  EXPECT_TRUE(green_soon(b, b2)) << b2.output();
  first = false;
  for (int i = 0; i < 3 && !first; ++i) first = crosses(channel(a, 1), channel(b, 2));
  EXPECT_TRUE(first);
}

// The other products on the IP channel: a Dravel Max on platform 11 (four
// chip ports) and a Brisa Duo on platform 7 register with a Brisa that is
// their server, and a frame from the Brisa reaches the Dravel Max.
TEST(IpSystem, DravelMaxAndBrisaDuoRegisterToo) {
  own_lan();
  Board a{"sa", "", "192.168.1.2", "", {}};
  Board m{"sm", "", "192.168.1.3", "", {}};
  Board d{"sd", "", "192.168.1.4", "", {}};
  write_state(&a, true, {a.lan, m.lan, d.lan});
  write_state(&m, false, {});
  write_state(&d, false, {});
  ASSERT_TRUE(a.p.start_board(args(a, {"--set", "mac=00:0c:4a:00:05:00"})));
  ASSERT_TRUE(a.p.expect("System has passed self-test and is active ...", kBoot)) << a.p.seen();
  ASSERT_TRUE(m.p.start_board(args(m, {"--set", "mac=00:0c:4a:00:06:00", "--set", "device_id=11", "--set",
                                       "platform=11", "--set", "port3_channel=" + channel(m, 3), "--set",
                                       "port4_channel=" + channel(m, 4)})));
  ASSERT_TRUE(d.p.start_board(args(d, {"--set", "mac=00:0c:4a:00:07:00", "--set", "device_id=16"})));
  ASSERT_TRUE(m.p.expect("System has passed self-test and is active ...", kBoot)) << m.p.seen();
  ASSERT_TRUE(d.p.expect("System has passed self-test and is active ...", kBoot)) << d.p.seen();
  EXPECT_NE(m.p.output().find("Dravel Max(c)"), std::string::npos) << m.p.output();
  EXPECT_NE(d.p.output().find("Brisa Duo(c)"), std::string::npos) << d.p.output();
  EXPECT_TRUE(green_soon(m, m.p)) << m.p.output();
  EXPECT_TRUE(green_soon(d, d.p)) << d.p.output();
  bool first = false;
  for (int i = 0; i < 3 && !first; ++i) first = crosses(channel(a, 1), channel(m, 1));
  EXPECT_TRUE(first);
}

}  // namespace
