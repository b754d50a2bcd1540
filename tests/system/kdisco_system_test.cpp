// KDISCO between board processes and kdisco-tool on one simulated LAN:
// A (a Brisa on its defaults, 192.168.1.254), B (a Brisa with DHCP) and C
// (a Dravel Max, 192.168.1.30) are found, by wildcards and by device type;
// A takes a new IP configuration and restarts on it, the same one again
// changes nothing, a bad one is refused; A's clock is set; with a
// configuration password A refuses both.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "tests/support/board_process.h"
#include "tests/system/ip_state.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kBoot = 60000;
constexpr const char* kActive = "System has passed self-test and is active ...";

struct Board {
  std::string name;
  std::string dir;
  std::string host;
  std::vector<std::string> keys;
  testenv::BoardProcess p;
};

std::string tag() { return std::to_string(getpid()); }

void own_lan() {
  static const std::string dir = testenv::temp_dir("brisa-kdiscosys");
  setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
}

std::vector<std::string> args(const Board& b) {
  std::vector<std::string> a = {"--state", b.dir, "--fast", "--set", "ip=" + b.host, "--set", "dip_switches=3",
                                "--set", "port1_channel=kd-" + b.name + "1-" + tag(), "--set",
                                "port2_channel=kd-" + b.name + "2-" + tag()};
  for (const std::string& k : b.keys) a.insert(a.end(), {"--set", k});
  return a;
}

const std::string& tool_host() {
  static const std::string h = testenv::own_address();
  return h;
}

std::string kdisco(const std::vector<std::string>& a) {
  testenv::BoardProcess t;
  std::vector<std::string> full = {"--host", tool_host(), "--lan", "192.168.1.251"};
  full.insert(full.end(), a.begin(), a.end());
  if (!t.start(KDISCO_TOOL, full, testenv::tool_options())) return "cannot start kdisco-tool";
  t.wait_exit(30000);
  return t.output();
}

// The routers of a find by their address, each with its lines.
std::map<std::string, std::string> routers(const std::string& out) {
  std::map<std::string, std::string> r;
  std::istringstream in(out);
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("router ", 0) == 0) {
      current = line.substr(7);
      r[current];
    } else if (!current.empty() && line.rfind("  ", 0) == 0) {
      r[current] += line + "\n";
    }
  }
  return r;
}

// The router whose lines hold the text ("" when none).
std::string router_with(const std::map<std::string, std::string>& r, const std::string& text) {
  for (const auto& [addr, lines] : r) {
    if (lines.find(text) != std::string::npos) return addr;
  }
  return "";
}

using Routers = std::map<std::string, std::string>;

// Finds (with the arguments) until the routers found are what done()
// looks for: a board may still be starting, and a find takes the answers
// of the tool's 2 s of wall time only.  Half a second of the board's time
// apart, for up to 10 s of it; the last routers found.
Routers find_until(testenv::BoardProcess& by, const std::vector<std::string>& args,
                   const std::function<bool(const Routers&)>& done) {
  Routers r;
  by.poll_until([&] { return done(r = routers(kdisco(args))); }, 10000, 500);
  return r;
}

// Finds every router until one shows the text.
Routers find_until(testenv::BoardProcess& by, const std::string& text, size_t all = 1) {
  return find_until(by, {"find"}, [&](const Routers& r) { return r.size() >= all && !router_with(r, text).empty(); });
}

// A command that is acknowledged: its tool waits up to 20 s for the
// acknowledgement (one that comes ends the wait).
std::string acked(std::vector<std::string> a) {
  a.insert(a.end(), {"--wait", "20000"});
  return kdisco(a);
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Whether the board has become active n times within ms of its time.
bool active_times(testenv::BoardProcess& p, size_t n, uint32_t ms = 60000) {
  return p.expect_count(kActive, n, ms);
}

std::string dhcp_plan() {
  CnipConfigRecord r{};
  r.netmask = 0xFFFFFF00;
  std::snprintf(r.host_name, sizeof r.host_name, "routerb");
  r.link = CNIP_LINK_AUTO;
  r.flags = CNIPCFG_DHCP;
  std::string plan = "clock 1798000000\nnv 512";
  char b[4];
  for (size_t i = 0; i < sizeof r; ++i) {
    std::snprintf(b, sizeof b, " %02x", reinterpret_cast<const uint8_t*>(&r)[i]);
    plan += b;
  }
  return plan + "\n";
}

TEST(KdiscoSystem, RoutersAreFoundAndGivenTheirAddressAndClockUnlessLocked) {
  own_lan();
  Board a{"a", testenv::fresh_state_dir("kd-a"), testenv::own_address(), {"serial=0A0B0C-000000000001"}, {}};
  Board b{"b", testenv::fresh_state_dir("kd-b"), testenv::own_address(),
          {"serial=0A0B0C-000000000002", "dhcp_lease=192.168.1.77/255.255.255.0/192.168.1.1"}, {}};
  Board c{"c", testenv::fresh_state_dir("kd-c"), testenv::own_address(),
          {"serial=0A0B0C-000000000003", "device_id=11", "platform=11", "mac=00:0c:4a:00:06:00"}, {}};
  tool_host();
  // A keeps its defaults but has its clock set; B uses DHCP.
  ASSERT_EQ(systest::run_state_writer(a.dir, a.host, "clock 1798000000\n"), "");
  ASSERT_EQ(systest::run_state_writer(b.dir, b.host, dhcp_plan()), "");
  ASSERT_EQ(systest::write_router_state(c.dir, c.host, "192.168.1.30", "routerc", false, {}), "");
  for (Board* x : {&a, &b, &c}) ASSERT_TRUE(x->p.start_board(args(*x))) << x->name;
  for (Board* x : {&a, &b, &c}) ASSERT_TRUE(x->p.expect(kActive, kBoot)) << x->p.output();

  // Everyone, with the DHCP lease in B's answer.
  auto all = find_until(b.p, "ip: 192.168.1.77 ", 3);
  ASSERT_EQ(all.size(), 3u) << kdisco({"find"});
  const std::string ra = router_with(all, "ip: 192.168.1.254 ");
  const std::string rb = router_with(all, "ip: 192.168.1.77 ");
  const std::string rc = router_with(all, "ip: 192.168.1.30 ");
  ASSERT_FALSE(ra.empty() || rb.empty() || rc.empty());
  EXPECT_EQ(ra.rfind("10/0a0b0c000000000001/", 0), 0u) << ra;
  EXPECT_NE(all[rb].find("dhcp: yes"), std::string::npos) << all[rb];
  EXPECT_NE(all[rc].find("device type: 11"), std::string::npos) << all[rc];
  for (const std::string& r : {ra, rb, rc}) {
    EXPECT_NE(all[r].find("product code: "), std::string::npos) << all[r];
    EXPECT_NE(all[r].find("clock: "), std::string::npos) << all[r];
    // 0xE800 in every router's answer, the web server's bits with them.
    EXPECT_NE(all[r].find("flags: 0x0000f8"), std::string::npos) << all[r];
  }
  // By device type: the Dravel Max alone.
  auto maxes = find_until(c.p, {"find", "--type", "11"}, [](const Routers& r) { return !r.empty(); });
  ASSERT_EQ(maxes.size(), 1u);
  EXPECT_EQ(maxes.begin()->first, rc);

  // A new address for A: acknowledged, then A starts again on it.
  const std::vector<std::string> set = {"set-ip", ra, "--ip", "10.0.0.7", "--netmask", "255.255.255.0",
                                        "--gateway", "10.0.0.1", "--host-name", "newbrisa"};
  EXPECT_NE(acked(set).find("acknowledged"), std::string::npos);
  ASSERT_TRUE(active_times(a.p, 2)) << a.p.output();
  const std::string second_start = a.p.output().substr(a.p.output().find(kActive) + 1);
  EXPECT_NE(second_start.find("default gateway 10.0.0.1 kept"), std::string::npos) << second_start;
  auto moved = find_until(a.p, "ip: 10.0.0.7 ");
  EXPECT_EQ(router_with(moved, "ip: 10.0.0.7 "), ra);
  EXPECT_NE(moved[ra].find("netmask 255.255.255.0 gateway 10.0.0.1"), std::string::npos) << moved[ra];
  // The LAN's directory names A under its new address.
  const std::vector<std::string> to_a = {"find", "--to", "10.0.0.7"};
  auto found_a = [&](const Routers& r) { return r.count(ra) != 0; };
  EXPECT_EQ(find_until(a.p, to_a, found_a).count(ra), 1u);

  // The same set again: acknowledged, nothing written, no restart.
  EXPECT_NE(acked(set).find("acknowledged"), std::string::npos);
  EXPECT_FALSE(active_times(a.p, 3, 5000)) << a.p.output();
  // A bad netmask: refused, nothing changes.
  std::vector<std::string> bad = set;
  bad[5] = "255.0.255.0";
  EXPECT_NE(kdisco(bad).find("no acknowledgement"), std::string::npos);
  EXPECT_NE(find_until(a.p, to_a, found_a)[ra].find("ip: 10.0.0.7 netmask 255.255.255.0"), std::string::npos);

  // A's clock.
  EXPECT_NE(acked({"set-clock", ra, "--time", "1900000000"}).find("acknowledged"), std::string::npos);
  std::string lines = find_until(a.p, to_a, found_a)[ra];
  size_t at = lines.find("clock: ");
  ASSERT_NE(at, std::string::npos) << lines;
  const unsigned long clock = std::strtoul(lines.c_str() + at + 7, nullptr, 10);
  EXPECT_GE(clock, 1900000000ul);
  EXPECT_LT(clock, 1900100000ul);

  // With a configuration password both are refused.
  a.p.stop(SIGINT, 20000);
  ASSERT_EQ(systest::run_state_writer(a.dir, a.host, "patch 784 156 73 65 63 72 65 74 00\n"), "");
  testenv::BoardProcess a2;
  ASSERT_TRUE(a2.start_board(args(a)));
  ASSERT_TRUE(a2.expect(kActive, kBoot)) << a2.output();
  find_until(a2, "ip: 10.0.0.7 ");
  EXPECT_NE(kdisco({"set-ip", ra, "--ip", "10.0.0.8", "--netmask", "255.255.255.0"}).find("no acknowledgement"),
            std::string::npos);
  EXPECT_NE(kdisco({"set-clock", ra, "--time", "1700000000"}).find("no acknowledgement"), std::string::npos);
  EXPECT_TRUE(a2.expect_count("KDISCO: configuration refused, the device is locked", 2, 10000)) << a2.output();
  EXPECT_EQ(count(a2.output(), "KDISCO: configuration refused"), 2u) << a2.output();
}

}  // namespace
