// Two Brisa Duos on one ring and one CEA-852 channel (a Brisa is its
// configuration server): their diagnostic nodes are found by their service
// pin messages, commissioned and their twin routers bound to each other
// from the ring, as an installer's tool does.  The higher Neuron ID becomes
// primary, the other secondary and stops forwarding and monitoring; a
// frame of the ring reaches the IP side once.  The primary killed, the
// secondary takes over after the maximum retries; restarted, the two
// settle again.  The device-monitor list and the parameters are copied to
// the twin.  Negotiating again while nodes talk to their diagnostic nodes,
// the twins let every frame of the ring cross once.  Boards run paced, the redundant send time and the polling
// interval at 1 s (their minimum); waits are bounded by the wall clock and
// say what they saw.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/duo_tool.h"
#include "tests/support/nm_tool.h"
#include "tests/support/board_process.h"
#include "tests/support/temp_dir.h"
#include "tests/system/ip_state.h"

namespace {

using duotool::Bytes;
using nmtool::hex;

constexpr int kBoot = 60000;
constexpr uint8_t kSubnet = 1;

std::string tag() { return std::to_string(getpid()); }

// The simulated LAN's directory of this test program (removed, as the
// boards' state directories are, when it ends).
void own_lan() {
  static const std::string dir = testenv::temp_dir("brisa-duosys");
  setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
}

struct Board {
  std::string name;
  std::string lan;
  std::string mac;
  std::string dir;
  std::string host;
  testenv::BoardProcess p;
};

// The ring of the installation the test set up (its server's name).
std::string g_ring_of;
std::string ring() { return "duo-ring-" + g_ring_of + "-" + tag(); }
std::string chip_channel(const Board& b) { return "duo-" + b.name + "-" + tag(); }

std::string hex_line(const Bytes& b) {
  std::string s;
  char c[4];
  for (uint8_t v : b) {
    std::snprintf(c, sizeof c, " %02x", v);
    s += c;
  }
  return s;
}

// NV area 770: the defaults with the redundant send time and the polling
// interval at 1 s.
Bytes duo_config() {
  Bytes b = hex(
      "0000 00 00 00 00 0000 01 01 0000 0000 00 00 01 00 0000 0200 0300 B036 0500 01 000000"
      "0000 00 00 01 00 0000 0000 0000 0000 0101 8C8C 0A0A 00000000 00000000 0000 00 00 02 00 0000");
  b.resize(260, 0);
  return b;
}

// NV area 771: the stations 1/31 up to 1/30 + n.
Bytes duo_list(int n) {
  Bytes b(128 * 28, 0);
  for (int i = 0; i < n; ++i) {
    b[size_t(i) * 28] = 1;
    b[size_t(i) * 28 + 1] = uint8_t((31 + i) << 1);
    b[size_t(i) * 28 + 4] = kSubnet;
    b[size_t(i) * 28 + 12] = uint8_t('A' + i);
  }
  return b;
}

void write_state(Board* b, bool server, const std::vector<std::string>& members, const std::vector<std::string>& more) {
  b->dir = testenv::fresh_state_dir("duo-" + b->name);
  b->host = testenv::own_address();
  EXPECT_EQ(systest::write_router_state(b->dir, b->host, b->lan, "router" + b->name, server, members, "", more), "");
}

std::vector<std::string> args(const Board& b, bool duo) {
  std::vector<std::string> a = {"--state", b.dir, "--control", "--set", "ip=" + b.host, "--set", "dip_switches=3",
                                "--set", "mac=" + b.mac};
  if (duo) {
    a.insert(a.end(), {"--set", "device_id=16", "--set", "port_ring=1", "--set", "port1_channel=" + ring()});
  } else {
    a.insert(a.end(), {"--set", "port1_channel=" + chip_channel(b), "--set", "port2_channel=" + chip_channel(b) + "x"});
  }
  return a;
}

// The pipe of each Duo's commands (the product's console has its input).
std::map<testenv::BoardProcess*, std::string>& command_pipes() {
  static std::map<testenv::BoardProcess*, std::string> pipes;
  return pipes;
}

bool start_duo(Board* b, testenv::BoardProcess* p) {
  const std::string pipe = b->dir + "/duo-commands";
  if (access(pipe.c_str(), F_OK) != 0 && mkfifo(pipe.c_str(), 0600) != 0) return false;
  command_pipes()[p] = pipe;
  testenv::ProcessOptions o;
  o.env = {{"DUO_COMMANDS", pipe}};
  const bool started = p->start(DUO_BOARD, args(*b, true), o);
  return started && p->expect("duo: node running", kBoot);
}

void command(testenv::BoardProcess* p, const std::string& line) {
  const int fd = ::open(command_pipes()[p].c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// The board's answer to a command: the line after "duo: N " (N counts
// the commands), without the command's word; "" when none came.
std::string ask(testenv::BoardProcess* p, const std::string& what) {
  static int n = 0;
  const std::string tag = std::to_string(++n) + " ";
  const testenv::Mark asked = p->before([&] { command(p, tag + what + "\n"); });
  const testenv::Mark at = p->expect("duo: " + tag, 10000, asked);
  if (!at || !p->expect("\n", 10000, at)) return "";
  std::string line = p->since(at);
  line.erase(line.find('\n'));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The numbers of a line after its first word.
std::vector<int> numbers(const std::string& line) {
  std::vector<int> out;
  size_t at = line.find(' ');
  while (at != std::string::npos) {
    out.push_back(std::atoi(line.c_str() + at + 1));
    at = line.find(' ', at + 1);
  }
  return out;
}

// The twin router's status code of a "twin" line.
int code_of(const std::string& twin) { return twin.rfind("twin ", 0) == 0 ? numbers(twin)[0] : -1; }

// Asks again every half second of the board's time until the condition
// holds, for up to `seconds` of its time (paced boards fall behind the
// wall clock on a loaded host); false with what was seen.
bool until(testenv::BoardProcess& by, const std::function<bool(std::string*)>& done, int seconds, std::string* seen) {
  return by.poll_until([&] { return done(seen); }, uint32_t(seconds) * 1000, 500);
}

// A tool on a channel for one step only: a wire that nobody reads holds
// up every sender of the channel.  Its waits are bounded by the time of
// the server (which runs all through the test).
testenv::BoardProcess* g_server = nullptr;
std::unique_ptr<nmtool::Tool> tool_on(const std::string& channel) {
  auto t = std::make_unique<nmtool::Tool>();
  return t->open(channel, g_server) ? std::move(t) : nullptr;
}

// The number of copies of a ring frame that come out on the server's chip
// channel: the first within 20 s of the server's time, the others until
// none came for 3 s of it.
int copies(const Board& s) {
  auto on_ring = tool_on(ring()), on_server = tool_on(chip_channel(s));
  if (on_ring == nullptr || on_server == nullptr) return -1;
  const Bytes frame = hex("01 31 01 94 00 4B 00 AA");  // a broadcast in domain 4B
  on_ring->send(frame);
  int n = 0;
  auto count = [&](int ms) {
    for (const Bytes& f : on_server->frames(ms)) n += f == frame ? 1 : 0;
  };
  g_server->poll_until([&] {
    count(0);
    return n > 0;
  }, 20000, 20);
  if (n > 0) count(3000);
  return n;
}

// Query Status requests the diagnostic node 1/node sends within ms (of
// the server's time, as the boards are paced alike).
int polls_of(uint8_t node, int ms) {
  auto t = tool_on(ring());
  if (t == nullptr) return -1;
  int n = 0;
  auto count = [&] {
    for (const Bytes& f : t->frames(0)) {
      if (f.size() >= 9 && ((f[1] >> 4) & 3) == 1 && (f[3] & 0x7F) == node && f[f.size() - 1] == 0x51) ++n;
    }
    return false;
  };
  g_server->poll_until(count, uint32_t(ms), 50);
  return n;
}

// Where the test is, with the wall-clock seconds since it started.
void step(const char* what) {
  static const auto start = std::chrono::steady_clock::now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "[duo] %lld s: %s\n", static_cast<long long>(s), what);
}

// The server and two Duos on one ring: commissioned, their routers
// bridging the ring to the IP channel, their twin routers bound and
// settled, one primary and one secondary.
struct Installation {
  Board s, a, b;
  duotool::Stations stations;
  bool a_primary = false;
  Board& primary() { return a_primary ? a : b; }
  Board& secondary() { return a_primary ? b : a; }
  uint8_t pnode() const { return a_primary ? 10 : 11; }
  uint8_t snode() const { return a_primary ? 11 : 10; }
};

bool settled_pair(testenv::BoardProcess* a, testenv::BoardProcess* b, std::string* out) {
  const std::string ta = ask(a, "twin"), tb = ask(b, "twin");
  *out = "a: " + ta + " / b: " + tb;
  const int ca = code_of(ta), cb = code_of(tb);
  return (ca == 4 && cb == 6) || (ca == 6 && cb == 4);
}

void install(Installation* in) {
  own_lan();
  g_ring_of = in->s.name;
  Board& s = in->s;
  Board& a = in->a;
  Board& b = in->b;
  write_state(&s, true, {s.lan, a.lan, b.lan}, {});
  write_state(&a, false, {}, {"nv 770" + hex_line(duo_config()), "nv 771" + hex_line(duo_list(3))});
  write_state(&b, false, {}, {"nv 770" + hex_line(duo_config()), "nv 771" + hex_line(duo_list(2))});
  step("states written");
  ASSERT_TRUE(s.p.start_board(args(s, false)));
  g_server = &s.p;
  ASSERT_TRUE(s.p.expect("System has passed self-test and is active ...", kBoot)) << s.p.output();
  ASSERT_TRUE(start_duo(&a, &a.p)) << a.p.output();
  ASSERT_TRUE(start_duo(&b, &b.p)) << b.p.output();

  step("boards up");
  for (uint8_t n = 31; n <= 33; ++n) ASSERT_TRUE(in->stations.add(ring(), uint16_t(1000 * (n - 30)), kSubnet, n));
  in->stations.start();
  {
    auto tool = tool_on(ring());
    ASSERT_NE(tool, nullptr);
    const duotool::RingNodes na = duotool::ring_nodes(tool.get(), a.dir);
    const duotool::RingNodes nb = duotool::ring_nodes(tool.get(), b.dir);
    ASSERT_EQ(na.diag.size(), 6u) << a.p.output();
    ASSERT_EQ(nb.diag.size(), 6u) << b.p.output();
    ASSERT_EQ(na.router.size(), 6u) << a.p.output();
    ASSERT_EQ(nb.router.size(), 6u) << b.p.output();
    ASSERT_NE(na.diag, nb.diag);
    // The routers bridge the ring to the IP channel.
    ASSERT_TRUE(duotool::commission(tool.get(), na.router, kSubnet, 12));
    ASSERT_TRUE(duotool::commission(tool.get(), nb.router, kSubnet, 13));
    ASSERT_TRUE(duotool::bridge(tool.get(), kSubnet, 12));
    ASSERT_TRUE(duotool::bridge(tool.get(), kSubnet, 13));
    ASSERT_TRUE(duotool::commission(tool.get(), na.diag, kSubnet, 10));
    ASSERT_TRUE(duotool::commission(tool.get(), nb.diag, kSubnet, 11));
    ASSERT_TRUE(duotool::bind_twins(tool.get(), kSubnet, 10, 11));
  }

  step("commissioned");
  // They settle: one primary, one secondary.
  std::string seen;
  ASSERT_TRUE(until(a.p, [&](std::string* out) { return settled_pair(&a.p, &b.p, out); }, 60, &seen)) << seen;
  in->a_primary = code_of(ask(&a.p, "twin")) == 4;
}

TEST(DuoSystem, TwoDuosElectFailOverAndComeBack) {
  step("start");
  Installation in{{"s", "192.168.1.2", "00:0c:4a:00:31:00", "", "", {}},
                  {"a", "192.168.1.3", "00:0c:4a:00:32:00", "", "", {}},
                  {"b", "192.168.1.4", "00:0c:4a:00:33:00", "", "", {}},
                  {},
                  false};
  install(&in);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  Board& s = in.s;
  Board& a = in.a;
  Board& b = in.b;
  const bool a_primary = in.a_primary;
  Board& primary = in.primary();
  Board& secondary = in.secondary();
  const uint8_t pnode = in.pnode(), snode = in.snode();
  std::string seen;
  // The primary's far node has the higher Neuron ID (its records say so).
  auto tool = tool_on(ring());
  const Bytes rp = duotool::fetch(tool.get(), kSubnet, pnode, 32), rs = duotool::fetch(tool.get(), kSubnet, snode, 32);
  tool.reset();
  ASSERT_EQ(rp.size(), 11u);
  ASSERT_EQ(rs.size(), 11u);
  EXPECT_GT(Bytes(rp.begin(), rp.begin() + 6), Bytes(rs.begin(), rs.begin() + 6));
  EXPECT_EQ(rp[10] & 0x80, 0x80);
  EXPECT_EQ(rs[10] & 0xE0, 0x00);
  // Only the primary polls the devices and forwards.
  EXPECT_EQ(polls_of(snode, 4000), 0);
  EXPECT_GT(polls_of(pnode, 4000), 0);
  EXPECT_EQ(ask(&secondary.p, "mon"), "mon 0 1");
  EXPECT_EQ(copies(s), 1);

  step("settled");
  // The primary dies: after the retries the secondary works alone.
  primary.p.kill_hard();
  auto alone = [&](std::string* out) {
    *out = ask(&secondary.p, "twin");
    return code_of(*out) == 3 && out->size() > 17 && (*out)[out->size() - 8] == '1';
  };
  ASSERT_TRUE(until(secondary.p, alone, 30, &seen)) << seen;
  EXPECT_EQ(copies(s), 1);
  EXPECT_GT(polls_of(snode, 4000), 0);

  step("alone");
  // Back: they settle again and the alarm closes.
  testenv::BoardProcess again;
  ASSERT_TRUE(start_duo(&primary, &again)) << again.output();
  {
    auto t = tool_on(ring());
    ASSERT_TRUE(duotool::bridge(t.get(), kSubnet, a_primary ? 12 : 13));
  }
  auto back = [&](std::string* out) {
    const std::string tp = ask(&again, "twin"), ts = ask(&secondary.p, "twin");
    *out = "restarted: " + tp + " / other: " + ts;
    const int cp = code_of(tp), cs = code_of(ts);
    return ((cp == 4 && cs == 6) || (cp == 6 && cs == 4)) && ts.size() > 17 && ts[ts.size() - 8] == '0';
  };
  ASSERT_TRUE(until(again, back, 60, &seen)) << seen;
  EXPECT_EQ(copies(s), 1);

  step("back");
  // The device-monitor list of A goes to B; B's monitor is enabled after.
  testenv::BoardProcess& pa = a_primary ? again : a.p;
  testenv::BoardProcess& pb = a_primary ? b.p : again;
  ASSERT_NE(ask(&pa, "list"), ask(&pb, "list"));
  ask(&pa, "ftdebug");
  ASSERT_EQ(ask(&pa, "xfer-file"), "ok xfer-file");
  auto file_done = [&](std::string* out) {
    *out = ask(&pa, "xfer");
    return numbers(*out).size() == 4 && numbers(*out)[0] == 0;
  };
  ASSERT_TRUE(until(pa, file_done, 60, &seen)) << seen;
  EXPECT_EQ(numbers(seen)[1], 0) << seen << pa.output().substr(pa.output().size() > 4000 ? pa.output().size() - 4000 : 0);
  EXPECT_EQ(ask(&pb, "list"), ask(&pa, "list"));
  EXPECT_EQ(numbers(ask(&pb, "mon")), (std::vector<int>{numbers(ask(&pb, "mon"))[0], 1}));  // enabled again

  step("list copied");
  // A parameter of A (its twin's maximum retries) reaches B's NV.
  tool = tool_on(ring());
  ASSERT_EQ(tool->ask(nmtool::to_node(kSubnet, kSubnet, 10, 0x4B), hex("6B 25 01 20 0F")), hex("2B"));
  tool->send(hex("01 39 01 94 01 8A 4B 81 20 00 04"));  // an NV update of selector 0x120: 4
  usleep(300000);
  ASSERT_EQ(duotool::fetch(tool.get(), kSubnet, 10, 37), hex("0004"));
  tool.reset();
  ASSERT_EQ(ask(&pa, "xfer-params"), "ok xfer-params");
  auto params_done = [&](std::string* out) {
    *out = ask(&pa, "xfer");
    return numbers(*out).size() == 4 && numbers(*out)[2] == 0;
  };
  ASSERT_TRUE(until(pa, params_done, 60, &seen)) << seen;
  EXPECT_EQ(numbers(seen)[3], 0) << seen;
  tool = tool_on(ring());
  EXPECT_EQ(duotool::fetch(tool.get(), kSubnet, 11, 37), hex("0004"));
  in.stations.stop();
}

// A ring frame tagged with the run and its number (a broadcast in domain
// 4B, as copies() sends).
Bytes tagged(uint8_t run, uint8_t k) { return hex("01 31 01 94 00 4B 00 AA " + nmtool::hex(Bytes{run, k})); }

// The twins negotiate again while nodes talk to their diagnostic nodes:
// the history size written to one of them (which starts the negotiation
// afresh) among NV fetches of both, five a second, with tagged frames
// crossing from the ring all the while.  Every frame reaches the IP side
// once: the router that forwarded goes on until the roles settle again,
// the other stays off.  Each run ends when the twins have settled.
TEST(DuoSystem, WhileTheTwinsNegotiateEveryFrameCrossesOnce) {
  step("start");
  Installation in{{"ns", "192.168.1.12", "00:0c:4a:00:41:00", "", "", {}},
                  {"na", "192.168.1.13", "00:0c:4a:00:42:00", "", "", {}},
                  {"nb", "192.168.1.14", "00:0c:4a:00:43:00", "", "", {}},
                  {},
                  false};
  install(&in);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  {
    // nciHistorySize of both diagnostic nodes on selector 0x121.
    auto tool = tool_on(ring());
    for (uint8_t node : {in.pnode(), in.snode()}) {
      ASSERT_EQ(tool->ask(nmtool::to_node(kSubnet, kSubnet, node, 0x4B), hex("6B 26 01 21 0F")), hex("2B"));
    }
  }
  step("settled");
  constexpr int kRuns = 10;
  constexpr int kFrames = 100;
  int doubled = 0, lost = 0, runs_with_doubles = 0;
  std::string seen;
  for (int run = 0; run < kRuns; ++run) {
    // The primary starts it in even runs, the secondary in odd ones.
    const uint8_t starter = run % 2 == 0 ? in.pnode() : in.snode();
    auto on_ring = tool_on(ring()), on_server = tool_on(chip_channel(in.s));
    ASSERT_NE(on_ring, nullptr);
    ASSERT_NE(on_server, nullptr);
    std::map<int, int> arrived;
    auto take = [&](const std::vector<Bytes>& frames) {
      for (const Bytes& f : frames) {
        if (f.size() == 10 && f[7] == 0xAA && f[8] == uint8_t(run)) ++arrived[f[9]];
      }
    };
    // History size 3 (as it is): taken, and the exchange starts again.
    on_ring->send(hex("01 39 01 94 01 " + nmtool::hex(Bytes{uint8_t(0x80 | starter)}) + " 4B 81 21 00 03"));
    for (int k = 0; k < kFrames; ++k) {
      on_ring->send(tagged(uint8_t(run), uint8_t(k)));
      if (k % 20 == 10) {
        // Node traffic: an NV fetch of nvoRedRtr from one of them.
        on_ring->ask(nmtool::to_node(kSubnet, kSubnet, k % 40 == 10 ? in.pnode() : in.snode(), 0x4B), hex("73 20"),
                     40);
      } else {
        usleep(3000);  // the pace of the frames only
        on_ring->frames(0);
      }
      take(on_server->frames(0));
    }
    take(on_server->frames(3000));
    int twice = 0, none = 0;
    for (int k = 0; k < kFrames; ++k) {
      const int n = arrived.count(k) != 0 ? arrived[k] : 0;
      twice += n > 1 ? 1 : 0;
      none += n == 0 ? 1 : 0;
    }
    doubled += twice;
    lost += none;
    runs_with_doubles += twice > 0 ? 1 : 0;
    on_ring.reset();
    on_server.reset();
    ASSERT_TRUE(until(in.a.p, [&](std::string* out) { return settled_pair(&in.a.p, &in.b.p, out); }, 30, &seen))
        << "run " << run << ": " << seen;
    std::fprintf(stderr, "[duo] run %d: %d frames twice, %d lost\n", run, twice, none);
  }
  EXPECT_EQ(doubled, 0) << runs_with_doubles << " of " << kRuns << " runs had frames twice";
  EXPECT_EQ(lost, 0);
  in.stations.stop();
}

}  // namespace
