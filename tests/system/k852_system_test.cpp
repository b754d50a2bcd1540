// The K852 extensions between board processes: board A is the CEA-852
// channel's configuration server, board B its member.  Behind a NAT router
// B finds its public address through the NAT probe and registers with it,
// and frames cross through the router's forwarding entry; without the
// router its NAT address is none.  k852-tool reads B's DC, sets its
// location from the server's address (and is refused from elsewhere), and
// reboots it; over TCP it pushes firmware images to a board, and two of
// its remote interface sessions see the frames of a board's port.  Behind
// a NAT router B's console tests its server and the way back to its port.  Each
// board has its own loopback address, LAN address and channels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "tests/support/board_process.h"
#include "tests/system/ip_state.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kBoot = 60000;
constexpr const char* kActive = "System has passed self-test and is active ...";
constexpr const char* kPublic = "203.0.113.5";

struct Board {
  std::string name;
  std::string dir;
  std::string lan;
  std::string host;
  testenv::BoardProcess p;
};

std::string tag() { return std::to_string(getpid()); }

void own_lan() {
  static const std::string dir = testenv::temp_dir("brisa-k852sys");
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
  b->dir = testenv::fresh_state_dir("k852-" + b->name);
  b->host = testenv::own_address();
  EXPECT_EQ(systest::write_router_state(b->dir, b->host, b->lan, "router" + b->name, server, members), "");
}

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

// Whether the board's IP LED turns green within 40 s of its time.
bool green_soon(Board& b) {
  return b.p.poll_until([&] { return led(b, CNIP_IP_LED) == 1; }, 40000, 250);
}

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

bool crosses_soon(const std::string& from, const std::string& to) {
  return crosses(from, to, 30000, 3);
}

// The tool's own host address (the test's boards have others).
const std::string& tool_host() {
  static const std::string h = testenv::own_address();
  return h;
}

// How long k852-tool waits for each answer, in wall time, when a test
// starts it: its own 2 s a loaded host can miss; an answer ends the wait.
const std::string kToolWaitMs = "10000";

// Runs k852-tool with the arguments: its output, and its exit status.
// Unless told otherwise it waits kToolWaitMs for each answer.
std::string tool(const std::vector<std::string>& a, int* status = nullptr) {
  testenv::BoardProcess t;
  std::vector<std::string> full = a;
  if (std::find(a.begin(), a.end(), "--timeout") == a.end()) full.insert(full.begin(), {"--timeout", kToolWaitMs});
  if (a.empty() || a[0] != "--host") full.insert(full.begin(), {"--host", tool_host()});
  if (!t.start(K852_TOOL, full, testenv::tool_options())) return "cannot start k852-tool";
  int s = t.wait_exit(30000);
  if (status != nullptr) *status = s;
  return t.output();
}

// Asks until the answer holds the text (the board may still be starting),
// half a second of the board's time apart, for up to `seconds` of it.
bool tool_says(testenv::BoardProcess& by, const std::vector<std::string>& a, const std::string& text,
               int seconds = 10) {
  return by.poll_until([&] { return tool(a).find(text) != std::string::npos; }, uint32_t(seconds) * 1000, 500);
}

// The DC's serial bytes, as k852-tool prints them, of a board on the
// default serial number: 000000-0000 and its host address.
std::string serial_bytes(const std::string& host) {
  unsigned a[4] = {};
  std::sscanf(host.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
  char s[40];
  std::snprintf(s, sizeof s, "00 00 00 00 00 %02x %02x %02x %02x", a[0], a[1], a[2], a[3]);
  return s;
}

TEST(K852System, BehindANatRouterTheMemberFindsItsPublicAddressAndFramesCross) {
  own_lan();
  Board a{"a", "", "192.168.1.2", "", {}};
  Board b{"b", "", "192.168.1.3", "", {}};
  // The server lists B under its NAT router's public address.
  write_state(&a, true, {a.lan, kPublic});
  write_state(&b, false, {});
  const std::string nat_host = testenv::own_address();
  tool_host();
  ASSERT_TRUE(a.p.start_board(args(a)));
  ASSERT_TRUE(a.p.expect(kActive, kBoot)) << a.p.output();
  ASSERT_TRUE(b.p.start_board(args(b, {"--set", std::string("nat_ip=") + kPublic, "--set", "nat_host=" + nat_host, "--set",
                                 "nat_forward=1628:1628"})));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  // B registers only once it announces the address A sees it under.
  EXPECT_TRUE(green_soon(b)) << b.p.output();
  EXPECT_TRUE(
      tool_says(b.p, {"probe", std::string(kPublic) + ":1628"}, std::string("router's NAT address: ") + kPublic));
  // B is not reachable under its own address.
  EXPECT_NE(tool({"dc", b.lan}).find("not reachable"), std::string::npos);
  EXPECT_TRUE(crosses_soon(channel(a, 1), channel(b, 2)));
  EXPECT_TRUE(crosses_soon(channel(b, 1), channel(a, 1)));

  // Without the NAT router B has no NAT address.
  b.p.kill_hard();
  testenv::BoardProcess b2;
  ASSERT_TRUE(b2.start_board(args(b)));
  ASSERT_TRUE(b2.expect(kActive, kBoot)) << b2.output();
  EXPECT_TRUE(tool_says(b2, {"probe", b.lan}, "router's NAT address: none"));
  EXPECT_NE(tool({"probe", b.lan}).find("tool as seen: " + tool_host() + ":"), std::string::npos);
}

TEST(K852System, TheToolReadsTheDcSetsTheLocationAsTheServerAndReboots) {
  own_lan();
  Board a{"sa", "", "192.168.1.12", "", {}};
  Board b{"sb", "", "192.168.1.13", "", {}};
  write_state(&a, true, {a.lan, b.lan});
  write_state(&b, false, {});
  ASSERT_TRUE(a.p.start_board(args(a)));
  ASSERT_TRUE(a.p.expect(kActive, kBoot)) << a.p.output();
  ASSERT_TRUE(b.p.start_board(args(b)));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  ASSERT_TRUE(green_soon(b)) << b.p.output();

  std::string dc = tool({"dc", b.lan});
  EXPECT_NE(dc.find("device id: 10"), std::string::npos) << dc;
  EXPECT_NE(dc.find("address: " + b.lan + ":1628"), std::string::npos) << dc;
  EXPECT_NE(dc.find("configuration byte: 20"), std::string::npos) << dc;
  EXPECT_NE(dc.find("location: unknown"), std::string::npos) << dc;
  // Named by its loopback address, the board answers the same.
  const std::string by_host = tool({"dc", b.host});
  EXPECT_NE(by_host.find("address: " + b.lan + ":1628"), std::string::npos) << by_host;
  // Both boards run on the default serial number: each reads its own,
  // made from its host address.
  EXPECT_NE(dc.find("serial: " + serial_bytes(b.host)), std::string::npos) << dc;
  const std::string dc_a = tool({"dc", a.lan});
  EXPECT_NE(dc_a.find("serial: " + serial_bytes(a.host)), std::string::npos) << dc_a;
  EXPECT_NE(serial_bytes(a.host), serial_bytes(b.host));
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
  a.p.kill_hard();
  EXPECT_NE(tool({"--host", a.host, "--port", "1629", "--lan", a.lan, "set-dc", b.lan, "--location", "Hall 7"}, &status)
                .find("ACK 0 (accepted)"),
            std::string::npos);
  EXPECT_EQ(status, 0);
  EXPECT_NE(tool({"dc", b.lan}).find("location: Hall 7"), std::string::npos);

  // Kept through a power cut.
  b.p.kill_hard();
  testenv::BoardProcess b2;
  ASSERT_TRUE(b2.start_board(args(b)));
  ASSERT_TRUE(b2.expect(kActive, kBoot)) << b2.output();
  EXPECT_TRUE(tool_says(b2, {"dc", b.lan}, "location: Hall 7"));

  // A reboot: acknowledged, then the board starts again.
  EXPECT_NE(tool({"reboot", b.lan}, &status).find("ACK 0 (accepted)"), std::string::npos);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(b2.expect_count(kActive, 2, 60000)) << b2.seen();
}

TEST(K852System, TheVendorCodeIsTheBoardsSetting) {
  own_lan();
  Board b{"vc", "", "192.168.1.23", "", {}};
  write_state(&b, false, {});
  ASSERT_TRUE(b.p.start_board(args(b, {"--set", "k852_vendor_code=0x3456"})));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  EXPECT_TRUE(tool_says(b.p, {"--vendor-code", "0x3456", "dc", b.lan}, "location: unknown"));
  EXPECT_NE(tool({"--timeout", "300", "dc", b.lan}).find("no answer"), std::string::npos);
}

// An image made with kbf-pack of a payload of n bytes, in the board's
// state directory (removed with it).
std::string pack(const Board& b, const std::string& name, const std::string& version, size_t n, uint32_t seed,
                 long damage_at = -1) {
  const std::string in = b.dir + "/" + name + ".bin", out = b.dir + "/" + name + ".kbf";
  std::string payload(n, '\0');
  uint32_t x = seed;
  for (char& c : payload) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  std::ofstream(in, std::ios::binary) << payload;
  testenv::BoardProcess p;
  EXPECT_TRUE(p.start(KBF_PACK, {"--name", name, "--version", version, "--timestamp", "1700000000", in, out},
                      testenv::tool_options()));
  EXPECT_EQ(p.wait_exit(30000), 0) << p.output();
  if (damage_at >= 0) {
    std::fstream f(out, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(damage_at);
    char c = 0;
    f.get(c);
    f.seekp(damage_at);
    f.put(char(c ^ 1));
  }
  return out;
}

TEST(K852System, APushedImageBootsAfterAResetAndADamagedOneNever) {
  own_lan();
  Board b{"pu", "", "192.168.1.33", "", {}};
  write_state(&b, false, {});
  ASSERT_TRUE(b.p.start_board(args(b)));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  ASSERT_TRUE(tool_says(b.p, {"dc", b.lan}, "location: unknown"));

  int status = -1;
  const std::string good = pack(b, "Pushed", "2.0.0", 150000, 1);
  std::string out = tool({"push", b.lan, good}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("start: status 0 (accepted), window 65536"), std::string::npos) << out;
  EXPECT_NE(out.find("65536 of 150128 bytes: status 0 (accepted), window 65536"), std::string::npos) << out;
  EXPECT_NE(out.find("150128 of 150128 bytes: status 3 (ended)"), std::string::npos) << out;
  std::string said;
  testenv::Mark from = b.p.before([&] { said = tool({"reboot", b.lan}); });
  EXPECT_NE(said.find("ACK 0 (accepted)"), std::string::npos) << said;
  ASSERT_TRUE(b.p.expect("Pushed 2.0.0, priority 1, 150128 bytes: started", kBoot, from)) << b.p.output();
  ASSERT_TRUE(b.p.expect(kActive, kBoot, from)) << b.p.since(from);

  // A damaged image fails with 1 and is never started.
  ASSERT_TRUE(tool_says(b.p, {"dc", b.lan}, "location: unknown"));
  const std::string broken = pack(b, "Broken", "3.0.0", 100000, 2, 90000);
  out = tool({"push", b.lan, broken}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("status 1 (failed)"), std::string::npos) << out;
  from = b.p.before([&] { said = tool({"reboot", b.lan}); });
  EXPECT_NE(said.find("ACK 0 (accepted)"), std::string::npos) << said;
  ASSERT_TRUE(b.p.expect(kActive, kBoot, from)) << b.p.since(from);
  EXPECT_EQ(b.p.since(from).find("Broken 3.0.0, priority 1, 100128 bytes: started"), std::string::npos)
      << b.p.since(from);

  // A tool killed mid-push: its session holds the download (another
  // start of it is refused) until the router gives up on it.
  ASSERT_TRUE(tool_says(b.p, {"dc", b.lan}, "location: unknown"));
  testenv::BoardProcess t;
  ASSERT_TRUE(
      t.start(K852_TOOL, {"--host", tool_host(), "--timeout", kToolWaitMs, "--block", "1024", "push", b.lan, good},
              testenv::tool_options()));
  ASSERT_TRUE(t.expect("start: status 0", 20000)) << t.output();
  kill(t.pid(), SIGKILL);
  t.wait_exit(5000);
  // Asked well within the router's 20 s of patience with the dead session.
  out = tool({"--timeout", "5000", "push", b.lan, good}, &status);
  EXPECT_NE(out.find("start: status 2 (refused)"), std::string::npos) << out;
  EXPECT_TRUE(tool_says(b.p, {"push", b.lan, good}, "the router took the image", 60)) << b.p.output();
}

TEST(K852System, TwoToolsAttachedToAPortGetItsFramesInOrder) {
  own_lan();
  Board a{"ri", "", "192.168.1.43", "", {}};
  write_state(&a, false, {});
  ASSERT_TRUE(a.p.start_board(args(a)));
  ASSERT_TRUE(a.p.expect(kActive, kBoot)) << a.p.output();
  ASSERT_TRUE(tool_says(a.p, {"rni", a.lan, "list"}, "0: kind")) << a.p.output();
  std::string list = tool({"rni", a.lan, "list"});
  EXPECT_NE(list.find("interfaces: 2"), std::string::npos) << list;

  testenv::BoardProcess t1, t2;
  ASSERT_TRUE(t1.start(K852_TOOL,
                       {"--host", tool_host(), "--timeout", kToolWaitMs, "--frames", "3", "--seconds", "60", "rni",
                        a.lan, "attach", "0"},
                       testenv::tool_options()));
  ASSERT_TRUE(t2.start(K852_TOOL,
                       {"--host", testenv::own_address(), "--timeout", kToolWaitMs, "--frames", "3", "--seconds", "60",
                        "rni", a.lan, "attach", "0"},
                       testenv::tool_options()));
  ASSERT_TRUE(t1.expect("ACK 0 (accepted)", 20000)) << t1.output();
  ASSERT_TRUE(t2.expect("ACK 0 (accepted)", 20000)) << t2.output();
  for (const char* f : {"00090181058711340101", "00090181058711340202", "00090181058711340303"}) {
    testenv::BoardProcess send;
    ASSERT_TRUE(send.start(CEA709_TAP, {"--send", f, channel(a, 1)}, testenv::tool_options()));
    EXPECT_EQ(send.wait_exit(5000), 0);
  }
  EXPECT_EQ(t1.wait_exit(60000), 0) << t1.output();
  EXPECT_EQ(t2.wait_exit(60000), 0) << t2.output();
  // Every frame in order, with the same sequence numbers for both, the
  // frame's CRC and the rest of the received trailer.
  const std::string& got = t1.output();
  EXPECT_EQ(got, t2.output());
  const size_t f1 = got.find("frame if=0 seq=0: 00 09 01 81 05 87 11 34 01 01 | d9 32 ");
  const size_t f2 = got.find("frame if=0 seq=1: 00 09 01 81 05 87 11 34 02 02 | bc 02 ");
  const size_t f3 = got.find("frame if=0 seq=2: 00 09 01 81 05 87 11 34 03 03 | ");
  EXPECT_TRUE(f1 != std::string::npos && f1 < f2 && f2 < f3 && f3 != std::string::npos) << got;
  EXPECT_NE(got.find("frames: 3"), std::string::npos) << got;

  // A frame the router sends out on the port comes with its CRC and the
  // sending trailer.
  testenv::BoardProcess t3;
  ASSERT_TRUE(t3.start(K852_TOOL,
                       {"--host", tool_host(), "--timeout", kToolWaitMs, "--frames", "1", "--seconds", "60", "rni",
                        a.lan, "attach", "0"},
                       testenv::tool_options()));
  ASSERT_TRUE(t3.expect("ACK 0 (accepted)", 20000)) << t3.output();
  for (int i = 0; i < 3 && t3.output().find("frames: 1") == std::string::npos; ++i) {
    testenv::BoardProcess send;
    ASSERT_TRUE(send.start(CEA709_TAP, {"--send", "00090181058711340404", channel(a, 2)}, testenv::tool_options()));
    EXPECT_EQ(send.wait_exit(5000), 0);
    t3.expect("frames: 1", 5000);
  }
  EXPECT_EQ(t3.wait_exit(60000), 0) << t3.output();
  EXPECT_NE(t3.output().find("00 09 01 81 05 87 11 34 04 04 | 76 62 00 01 00 00"), std::string::npos)
      << t3.output();

  // The port's chip and its settings through the same requests.
  EXPECT_NE(tool({"rni", a.lan, "counters", "0"}).find("counters: "), std::string::npos);
  EXPECT_NE(tool({"rni", a.lan, "xcvrs", "0"}).find("transceiver "), std::string::npos);
  EXPECT_NE(tool({"rni", a.lan, "reg-read", "0", "0", "8"}).find("data: "), std::string::npos);
  EXPECT_NE(tool({"rni", a.lan, "ram", "0", "0x100", "8"}).find("data: "), std::string::npos);
  EXPECT_NE(tool({"rni", a.lan, "led", "0", "1"}).find("ACK 0 (accepted)"), std::string::npos);
  EXPECT_NE(tool({"rni", a.lan, "set-config", "0", "00"}).find("result: "), std::string::npos);
  // A port that is not exported.
  EXPECT_NE(tool({"rni", a.lan, "counters", "5"}).find("ACK 2 (malformed)"), std::string::npos);
}

// Types a line at the board's console and waits for what must follow.
bool typed(testenv::BoardProcess& p, const std::string& line, const std::string& then) {
  return bool(p.expect(then, 30000, p.send(line + "\r")));
}

// The row of the board's configuration server in its console's
// communications test ("" when the test did not run).
std::string server_row(testenv::BoardProcess& p) {
  const testenv::Mark menu = p.expect("Device Statistics Menu", 30000, p.send("9\r"));
  if (!menu || !p.expect("Please choose: ", 30000, menu)) return "";
  const testenv::Mark rows = p.expect("Enhanced Communications Test", 30000, p.send("6\r"));
  if (!rows || !p.expect("Please choose: ", 60000, rows)) return "";
  const std::string out = p.since(rows);
  p.send("q\r");
  const size_t at = out.find("(CS)");
  if (at == std::string::npos) return "";
  const size_t nl = out.rfind('\n', at);
  const size_t begin = nl == std::string::npos ? 0 : nl + 1;
  return out.substr(begin, out.find('\n', at) - begin);
}

TEST(K852System, BehindANatRouterTheConsoleTestsItsServerAndItsReturnPath) {
  own_lan();
  Board a{"ca", "", "192.168.1.52", "", {}};
  Board b{"cb", "", "192.168.1.53", "", {}};
  write_state(&a, true, {a.lan, kPublic});
  write_state(&b, false, {});
  const std::string nat_host = testenv::own_address();
  ASSERT_TRUE(a.p.start_board(args(a)));
  ASSERT_TRUE(a.p.expect(kActive, kBoot)) << a.p.output();
  // Without a forwarding entry the server's answers reach B only where B
  // asked from: its own port stays closed to them.
  ASSERT_TRUE(
      b.p.start_board(args(b, {"--set", std::string("nat_ip=") + kPublic, "--set", "nat_host=" + nat_host})));
  ASSERT_TRUE(b.p.expect(kActive, kBoot)) << b.p.output();
  ASSERT_TRUE(b.p.expect("Please choose: ", kBoot)) << b.p.output();
  // Unreached by its server, B is given it at its console.
  ASSERT_TRUE(typed(b.p, "6", "[1]  Config server address    : none")) << b.p.output();
  ASSERT_TRUE(typed(b.p, "1", "Enter new configuration server address: ")) << b.p.output();
  ASSERT_TRUE(typed(b.p, a.lan, "[2]  Config server port       : 1629")) << b.p.output();
  ASSERT_TRUE(typed(b.p, "x", "Please choose: ")) << b.p.output();
  std::string row = server_row(b.p);
  EXPECT_NE(row.find("192.168.1.52:1629 (CS)"), std::string::npos) << b.p.output();
  EXPECT_NE(row.find("FAILED"), std::string::npos) << row;
  EXPECT_NE(row.find("Local NAT config. error"), std::string::npos) << row;

  // With the entry the return path is open: OK and a round trip.
  kill(b.p.pid(), SIGKILL);
  b.p.wait_exit(5000);
  testenv::BoardProcess b2;
  ASSERT_TRUE(b2.start_board(args(b, {"--set", std::string("nat_ip=") + kPublic, "--set", "nat_host=" + nat_host, "--set",
                                "nat_forward=1628:1628"})));
  ASSERT_TRUE(b2.expect(kActive, kBoot)) << b2.output();
  ASSERT_TRUE(b2.expect("Please choose: ", kBoot)) << b2.output();
  row = server_row(b2);
  EXPECT_NE(row.find(" OK "), std::string::npos) << b2.output();
  EXPECT_EQ(row.find("n/a"), std::string::npos) << row;
  EXPECT_EQ(row.find("error"), std::string::npos) << row;
}

}  // namespace
