// The K852 extensions between board processes: board A is the CEA-852
// channel's configuration server, board B its member.  Behind a NAT router
// B finds its public address through the NAT probe and registers with it,
// and frames cross through the router's forwarding entry; without the
// router its NAT address is none.  k852-tool reads B's DC, sets its
// location from the server's address (and is refused from elsewhere), and
// reboots it.  Each board has its own loopback address, LAN address and
// channels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "tests/system/board_harness.h"
#include "tests/system/ip_state.h"

namespace {

constexpr int kBoot = 60000;
constexpr const char* kActive = "System has passed self-test and is active ...";
constexpr const char* kPublic = "203.0.113.5";

struct Board {
  std::string name;
  std::string dir;
  std::string lan;
  std::string host;
  systest::BoardProcess p;
};

std::string tag() { return std::to_string(getpid()); }

void own_lan() {
  static const std::string dir = "/tmp/brisa-k852sys-" + tag();
  mkdir(dir.c_str(), 0700);
  setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
}

std::string channel(const Board& b, int port) { return "k852-" + b.name + std::to_string(port) + "-" + tag(); }

std::vector<std::string> args(const Board& b, const std::vector<std::string>& more = {}) {
  std::vector<std::string> a = {"--state", b.dir, "--fast", "--control", "--set", "ip=" + b.host, "--set",
                                "dip_switches=3", "--set", "port1_channel=" + channel(b, 1), "--set",
                                "port2_channel=" + channel(b, 2)};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

void write_state(Board* b, bool server, const std::vector<std::string>& members) {
  b->dir = systest::fresh_state_dir("k852-" + b->name);
  b->host = systest::own_address();
  EXPECT_EQ(systest::write_router_state(b->dir, b->host, b->lan, "router" + b->name, server, members), "");
}

unsigned led(const Board& b, unsigned n) {
  std::string a = systest::control(b.dir, "leds", 5000);
  std::vector<unsigned> v;
  size_t at = a.find(' ');
  while (at != std::string::npos) {
    v.push_back(unsigned(std::strtoul(a.c_str() + at + 1, nullptr, 10)));
    at = a.find(' ', at + 1);
  }
  return n < v.size() ? v[n] : 99;
}

bool green_soon(const Board& b, int tries = 160) {
  for (int i = 0; i < tries; ++i) {
    if (led(b, CNIP_IP_LED) == 1) return true;
    usleep(250000);
  }
  return false;
}

bool crosses(const std::string& from, const std::string& to) {
  const char* frame = "0009018105871134";
  systest::BoardProcess tap;
  tap.use_binary(CEA709_TAP);
  if (!tap.start({"--count", "1", "--timeout", "8000", to})) return false;
  usleep(500000);
  systest::BoardProcess send;
  send.use_binary(CEA709_TAP);
  if (!send.start({"--send", frame, from}) || send.wait_exit(5000) != 0) return false;
  return tap.wait_exit(15000) == 0 && tap.output().find("#1 ") != std::string::npos;
}

bool crosses_soon(const std::string& from, const std::string& to) {
  for (int i = 0; i < 3; ++i) {
    if (crosses(from, to)) return true;
  }
  return false;
}

// The tool's own host address (the test's boards have others).
const std::string& tool_host() {
  static const std::string h = systest::own_address();
  return h;
}

// Runs k852-tool with the arguments: its output, and its exit status.
std::string tool(const std::vector<std::string>& a, int* status = nullptr) {
  systest::BoardProcess t;
  t.use_binary(K852_TOOL);
  std::vector<std::string> full = a;
  if (a.empty() || a[0] != "--host") full.insert(full.begin(), {"--host", tool_host()});
  if (!t.start(full)) return "cannot start k852-tool";
  int s = t.wait_exit(30000);
  if (status != nullptr) *status = s;
  return t.output();
}

// Asks until the answer holds the text (the board may still be starting).
bool tool_says(const std::vector<std::string>& a, const std::string& text, int tries = 20) {
  for (int i = 0; i < tries; ++i) {
    if (tool(a).find(text) != std::string::npos) return true;
    usleep(500000);
  }
  return false;
}

TEST(K852System, BehindANatRouterTheMemberFindsItsPublicAddressAndFramesCross) {
  own_lan();
  Board a{"a", "", "192.168.1.2", "", {}};
  Board b{"b", "", "192.168.1.3", "", {}};
  // The server lists B under its NAT router's public address.
  write_state(&a, true, {a.lan, kPublic});
  write_state(&b, false, {});
  const std::string nat_host = systest::own_address();
  tool_host();
  ASSERT_TRUE(a.p.start(args(a)));
  ASSERT_TRUE(a.p.expect(kActive, kBoot)) << a.p.output();
  ASSERT_TRUE(b.p.start(args(b, {"--set", std::string("nat_ip=") + kPublic, "--set", "nat_host=" + nat_host, "--set",
                                 "nat_forward=1628:1628"})));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  // B registers only once it announces the address A sees it under.
  EXPECT_TRUE(green_soon(b)) << b.p.output();
  EXPECT_TRUE(tool_says({"probe", std::string(kPublic) + ":1628"}, std::string("router's NAT address: ") + kPublic));
  // B is not reachable under its own address.
  EXPECT_NE(tool({"dc", b.lan}).find("not reachable"), std::string::npos);
  EXPECT_TRUE(crosses_soon(channel(a, 1), channel(b, 2)));
  EXPECT_TRUE(crosses_soon(channel(b, 1), channel(a, 1)));

  // Without the NAT router B has no NAT address.
  kill(b.p.pid(), SIGKILL);
  b.p.wait_exit(5000);
  systest::BoardProcess b2;
  ASSERT_TRUE(b2.start(args(b)));
  ASSERT_TRUE(b2.expect(kActive, kBoot)) << b2.output();
  EXPECT_TRUE(tool_says({"probe", b.lan}, "router's NAT address: none"));
  EXPECT_NE(tool({"probe", b.lan}).find("tool as seen: " + tool_host() + ":"), std::string::npos);
}

TEST(K852System, TheToolReadsTheDcSetsTheLocationAsTheServerAndReboots) {
  own_lan();
  Board a{"sa", "", "192.168.1.12", "", {}};
  Board b{"sb", "", "192.168.1.13", "", {}};
  write_state(&a, true, {a.lan, b.lan});
  write_state(&b, false, {});
  ASSERT_TRUE(a.p.start(args(a)));
  ASSERT_TRUE(a.p.expect(kActive, kBoot)) << a.p.output();
  ASSERT_TRUE(b.p.start(args(b)));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  ASSERT_TRUE(green_soon(b)) << b.p.output();

  std::string dc = tool({"dc", b.lan});
  EXPECT_NE(dc.find("device id: 10"), std::string::npos) << dc;
  EXPECT_NE(dc.find("address: " + b.lan + ":1628"), std::string::npos) << dc;
  EXPECT_NE(dc.find("configuration byte: 20"), std::string::npos) << dc;
  EXPECT_NE(dc.find("location: unknown"), std::string::npos) << dc;
  // A device signal (the application winks for mode 1), the diagnostics
  // at the member and at the server's port.
  EXPECT_NE(tool({"signal", b.lan, "1"}).find("ACK 0 (accepted)"), std::string::npos);
  std::string auth = tool({"auth", a.lan + ":1629"});
  EXPECT_NE(auth.find("authentication: off"), std::string::npos) << auth;
  EXPECT_NE(auth.find("device id: 10"), std::string::npos) << auth;
  EXPECT_NE(tool({"nat", b.lan}).find("tool as seen: " + tool_host() + ":"), std::string::npos);
  // From elsewhere: refused.
  int status = 0;
  EXPECT_NE(tool({"set-dc", b.lan, "--location", "Hall 7"}, &status).find("ACK 3 (refused)"), std::string::npos);
  EXPECT_EQ(status, 1);

  // The tool in A's place: A's address and server port.
  kill(a.p.pid(), SIGKILL);
  a.p.wait_exit(5000);
  EXPECT_NE(tool({"--host", a.host, "--port", "1629", "--lan", a.lan, "set-dc", b.lan, "--location", "Hall 7"}, &status)
                .find("ACK 0 (accepted)"),
            std::string::npos);
  EXPECT_EQ(status, 0);
  EXPECT_NE(tool({"dc", b.lan}).find("location: Hall 7"), std::string::npos);

  // Kept through a power cut.
  kill(b.p.pid(), SIGKILL);
  b.p.wait_exit(5000);
  systest::BoardProcess b2;
  ASSERT_TRUE(b2.start(args(b)));
  ASSERT_TRUE(b2.expect(kActive, kBoot)) << b2.output();
  EXPECT_TRUE(tool_says({"dc", b.lan}, "location: Hall 7"));

  // A reboot: acknowledged, then the board starts again.
  EXPECT_NE(tool({"reboot", b.lan}, &status).find("ACK 0 (accepted)"), std::string::npos);
  EXPECT_EQ(status, 0);
  const size_t first = b2.output().find(kActive);
  bool again = false;
  for (int i = 0; i < 240 && !again; ++i) {
    b2.expect("\x01never", 250);
    again = b2.output().find(kActive, first + 1) != std::string::npos;
  }
  EXPECT_TRUE(again) << b2.output();
}

TEST(K852System, TheVendorCodeIsTheBoardsSetting) {
  own_lan();
  Board b{"vc", "", "192.168.1.23", "", {}};
  write_state(&b, false, {});
  ASSERT_TRUE(b.p.start(args(b, {"--set", "k852_vendor_code=0x3456"})));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  EXPECT_TRUE(tool_says({"--vendor-code", "0x3456", "dc", b.lan}, "location: unknown"));
  EXPECT_NE(tool({"--timeout", "300", "dc", b.lan}).find("no answer"), std::string::npos);
}

}  // namespace
