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

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "tests/support/board_process.h"
#include "tests/system/ip_state.h"
#include "tests/support/temp_dir.h"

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
  static const std::string dir = testenv::temp_dir("brisa-ipsys");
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
// server its channel (with a secret: an MD5 channel; for a member: its
// device's secret).
void write_state(Board* b, bool server, const std::vector<std::string>& members, const std::string& secret = "") {
  b->dir = testenv::fresh_state_dir("ip-" + b->name);
  b->host = testenv::own_address();
  EXPECT_EQ(systest::write_router_state(b->dir, b->host, b->lan, "router" + b->name, server, members, secret), "");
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
const testenv::ProcessOptions kTool = testenv::tool_options();

// A frame sent on one channel, and whether it came out on another within
// within_ms (of wall time: the tap is a host tool); with frames > 1 up to
// that many are sent, each once the ones before have not come out within
// its share of the time (the first may go before the route is there).
bool crosses(const std::string& from, const std::string& to, int within_ms = 30000, int frames = 1) {
  testenv::BoardProcess tap;
  if (!tap.start(CEA709_TAP, {"--count", "1", "--timeout", std::to_string(within_ms), to}, kTool)) return false;
  if (!tap.attached(std::string(std::getenv("BRISA_CEA709_DIR")) + "/" + to, 5000)) return false;
  for (int i = 0; i < frames && !tap.ended(); ++i) {
    testenv::BoardProcess send;
    if (!send.start(CEA709_TAP, {"--send", "0009018105871134", from}, kTool) || send.wait_exit(5000) != 0) return false;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms / frames);
    while (i + 1 < frames && !tap.ended() && std::chrono::steady_clock::now() < next) usleep(20000);
  }
  return tap.wait_exit(uint32_t(within_ms)) == 0 && tap.output().find("#1 ") != std::string::npos;
}

// Whether the board's IP LED turns green within tries quarter seconds of
// its time (30 s by default).
bool green_soon(const Board& b, testenv::BoardProcess& p, int tries = 120) {
  for (int i = 0; i < tries; ++i) {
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
  bool first = crosses(channel(a, 1), channel(b, 2), 30000, 3);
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
  first = crosses(channel(a, 1), channel(b, 2), 30000, 3);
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
  bool first = crosses(channel(a, 1), channel(m, 1), 30000, 3);
  EXPECT_TRUE(first);
}

// A router that is the server of an MD5 channel: its own device signs
// from its first packet on and joins, a member with the channel's secret
// joins and frames cross both ways; a member with another secret stays out.
TEST(IpSystem, Md5ChannelTakesTheServersOwnDeviceAndMembersWithItsSecretOnly) {
  own_lan();
  const std::string secret = "00112233445566778899aabbccddeeff";
  Board a{"ma", "", "192.168.1.2", "", {}};
  Board b{"mb", "", "192.168.1.3", "", {}};
  Board c{"mc", "", "192.168.1.4", "", {}};
  write_state(&a, true, {a.lan, b.lan, c.lan}, secret);
  write_state(&b, false, {}, secret);
  write_state(&c, false, {}, "ffeeddccbbaa99887766554433221100");
  ASSERT_TRUE(a.p.start_board(args(a, {"--set", "mac=00:0c:4a:00:08:00"})));
  ASSERT_TRUE(a.p.expect("System has passed self-test and is active ...", kBoot)) << a.p.seen();
  ASSERT_TRUE(b.p.start_board(args(b, {"--set", "mac=00:0c:4a:00:09:00"})));
  ASSERT_TRUE(c.p.start_board(args(c, {"--set", "mac=00:0c:4a:00:0a:00"})));
  ASSERT_TRUE(b.p.expect("System has passed self-test and is active ...", kBoot)) << b.p.seen();
  ASSERT_TRUE(c.p.expect("System has passed self-test and is active ...", kBoot)) << c.p.seen();
  EXPECT_TRUE(green_soon(a, a.p)) << a.p.output();
  EXPECT_TRUE(green_soon(b, b.p)) << b.p.output();
  bool first = crosses(channel(a, 1), channel(b, 1), 30000, 3);
  EXPECT_TRUE(first);
  EXPECT_TRUE(crosses(channel(b, 2), channel(a, 1)));
  // By now the member with the wrong secret has been asked many times.
  EXPECT_NE(led(c, CNIP_IP_LED), 1u);
  EXPECT_FALSE(crosses(channel(a, 1), channel(c, 1), 8000));
  EXPECT_EQ(a.p.output().find(secret), std::string::npos);
}

// A board killed and started again at once, before its old process is
// reaped: the new one takes its LAN address over every time.
TEST(IpSystem, QuickRestartKeepsTheLanAddress) {
  own_lan();
  Board a{"qa", "", "192.168.1.5", "", {}};
  write_state(&a, false, {});
  const std::string entry = std::string(std::getenv("BRISA_CEA709_DIR")) + "/.lan/" + a.lan;
  std::unique_ptr<testenv::BoardProcess> old;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    auto p = std::make_unique<testenv::BoardProcess>();
    ASSERT_TRUE(p->start_board(args(a)));
    ASSERT_TRUE(p->expect("System has passed self-test and is active ...", kBoot)) << p->seen();
    EXPECT_EQ(p->output().find("is used by the board at"), std::string::npos) << p->output();
    std::ifstream f(entry);
    std::string line;
    std::getline(f, line);
    EXPECT_NE(line.find("host " + a.host + " pid " + std::to_string(p->pid())), std::string::npos) << line;
    // Killed and not reaped until the next one runs.
    kill(p->pid(), SIGKILL);
    old = std::move(p);
  }
}

// The board's resident memory in kB (0 when it cannot be read).
long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

unsigned env_or(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? unsigned(std::atoi(v)) : fallback;
}

// Forged and random CEA-852 packets at the server's and the member's
// ports from a host of their LAN, while the server pauses for a while:
// frames keep crossing, the member is back on its channel within one
// back-off round after the flood, and what the boards store is intact
// (both killed and started again come back onto the channel).  The rate
// and the length come from BRISA_FLOOD_RATE and BRISA_FLOOD_SECONDS
// (a few seconds at 20,000 a second by default); memory before and after
// is printed.
TEST(IpSystem, AFloodOfForgedAndRandomPacketsLeavesTheChannelWorking) {
  own_lan();
  const unsigned rate = env_or("BRISA_FLOOD_RATE", 20000), seconds = env_or("BRISA_FLOOD_SECONDS", 4);
  Board a{"fa", "", "192.168.1.2", "", {}};
  Board b{"fb", "", "192.168.1.3", "", {}};
  write_state(&a, true, {a.lan, b.lan});
  write_state(&b, false, {});
  ASSERT_TRUE(a.p.start_board(args(a, {"--set", "mac=00:0c:4a:00:0b:00"})));
  ASSERT_TRUE(a.p.expect("System has passed self-test and is active ...", kBoot)) << a.p.seen();
  ASSERT_TRUE(b.p.start_board(args(b, {"--set", "mac=00:0c:4a:00:0c:00"})));
  ASSERT_TRUE(b.p.expect("System has passed self-test and is active ...", kBoot)) << b.p.seen();
  ASSERT_TRUE(green_soon(b, b.p)) << b.p.output();
  bool first = crosses(channel(a, 1), channel(b, 1), 30000, 3);
  ASSERT_TRUE(first);
  const long a_before = rss_kb(a.p.pid()), b_before = rss_kb(b.p.pid());

  // The server pauses for the first half of the flood.
  kill(a.p.pid(), SIGSTOP);
  testenv::BoardProcess flood;
  ASSERT_TRUE(flood.start(CNIP_FLOOD,
                          {"--from", testenv::own_address(), "--to", a.host + ":1628", "--to", a.host + ":1629",
                           "--to", b.host + ":1628", "--rate", std::to_string(rate), "--seconds",
                           std::to_string(seconds)},
                          kTool));
  const time_t flood_end = time(nullptr) + time_t(seconds);
  usleep(seconds * 500000u);
  kill(a.p.pid(), SIGCONT);
  // What gets through is routed: frames from A's chip channel to B's, one
  // after the other, until the flood ends (at least five).
  int sent = 0, crossed = 0;
  while (sent < 5 || time(nullptr) < flood_end) {
    ++sent;
    if (crosses(channel(a, 1), channel(b, 1), 8000)) ++crossed;
  }
  EXPECT_GT(crossed, 0);
  ASSERT_EQ(flood.wait_exit(int(seconds) * 1000 + 60000), 0) << flood.seen();
  std::printf("%sframes during the flood: %d of %d crossed\n", flood.output().c_str(), crossed, sent);

  // Within one back-off round (1 + 2 + 4 + 8 + 16 + 32 s) and the
  // registration after it, the member is on its channel and frames cross.
  EXPECT_TRUE(green_soon(b, b.p, 4 * 75)) << b.p.output();
  EXPECT_TRUE(green_soon(a, a.p)) << a.p.output();
  EXPECT_TRUE(crosses(channel(a, 1), channel(b, 2)));
  EXPECT_TRUE(crosses(channel(b, 2), channel(a, 1)));
  std::printf("memory (kB): server %ld before, %ld after; member %ld before, %ld after\n", a_before,
              rss_kb(a.p.pid()), b_before, rss_kb(b.p.pid()));

  // Nothing stored was lost: started again, both come back as they were.
  kill(a.p.pid(), SIGKILL);
  kill(b.p.pid(), SIGKILL);
  a.p.wait_exit(5000);
  b.p.wait_exit(5000);
  testenv::BoardProcess a2, b2;
  ASSERT_TRUE(a2.start_board(args(a, {"--set", "mac=00:0c:4a:00:0b:00"})));
  ASSERT_TRUE(a2.expect("System has passed self-test and is active ...", kBoot)) << a2.seen();
  ASSERT_TRUE(b2.start_board(args(b, {"--set", "mac=00:0c:4a:00:0c:00"})));
  ASSERT_TRUE(b2.expect("System has passed self-test and is active ...", kBoot)) << b2.seen();
  EXPECT_TRUE(green_soon(b, b2)) << b2.output();
  bool again = crosses(channel(a, 1), channel(b, 1), 30000, 3);
  EXPECT_TRUE(again);
}

}  // namespace
