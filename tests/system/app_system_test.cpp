// The products in board processes: their start to the active line on the
// two-port platforms, the image checks, too few ports, the DIP switches,
// the status button at power-on and while the board runs, and kills in the
// middle of a start.  Every board has its own state directory and channels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/media/cea709.h"
#include "tests/support/board_process.h"

namespace {

constexpr const char* kActive = "System has passed self-test and is active ...";
constexpr int kBoot = 60000;  // ms of the board's time for a start, the first one formats the flash
// The channel tap, a host tool (waited for by the wall clock).
const testenv::ProcessOptions kTool = testenv::tool_options();

std::vector<std::string> args(const std::string& dir, const std::string& tag, std::vector<std::string> more = {},
                              bool fast = true) {
  std::string id = std::to_string(getpid());
  std::vector<std::string> a = {"--state", dir,
                                "--set",   "trace=boot,button",
                                "--set",   "port1_channel=app-" + tag + "-1-" + id,
                                "--set",   "port2_channel=app-" + tag + "-2-" + id};
  if (fast) a.push_back("--fast");
  for (auto& m : more) a.push_back(m);
  return a;
}

// A channel tap that shows up to count frames (or stops after ms of wall
// time without one), attached to the channel when it is given back: what
// is sent afterwards cannot pass it by.
std::unique_ptr<testenv::BoardProcess> tap_on(const std::string& channel, int count, int ms) {
  auto t = std::make_unique<testenv::BoardProcess>();
  EXPECT_TRUE(t->start(CEA709_TAP, {"--count", std::to_string(count), "--timeout", std::to_string(ms), channel},
                       testenv::tool_options()));
  EXPECT_TRUE(t->attached(media::cea709::runtime_dir() + "/" + channel, 5000)) << channel;
  return t;
}

// What the console showed, without the lines that standard error put
// between (and into) its lines: the traces, and the board's own lines
// ("\r\nboard: reset ...\r\n" on the terminal), which the console's last
// bytes before a reset may still follow.
std::string console(const std::string& out) {
  std::string s;
  size_t at = 0;
  while (at < out.size()) {
    size_t t = out.size(), skip = 0;
    for (const char* ch : {"[boot] ", "[button] ", "[steps] ", "\nboard: "}) {
      const size_t found = out.find(ch, at);
      if (found < t) {
        t = found;
        skip = std::string(ch).size();
      }
    }
    // A board line takes the line end it begins with, on a terminal "\r\n".
    if (skip > 0 && out.compare(t, 8, "\nboard: ") == 0 && t > at && out[t - 1] == '\r') {
      --t;
      ++skip;
    }
    s += out.substr(at, t - at);
    if (t == out.size()) break;
    size_t nl = out.find('\n', t + skip);
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return s;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Waits (ms of the board's time) until the console shows the text n times
// (also for a text whose bytes the lines of standard error come between).
bool expect_count(testenv::BoardProcess& b, const std::string& text, size_t n, int timeout_ms) {
  return b.wait_until([&] { return count(console(b.output()), text) >= n; }, uint32_t(timeout_ms),
                      std::to_string(n) + " times \"" + text + "\" on the console");
}

// The changes of an LED in a control answer "changes N T:S ...".
std::vector<std::pair<long, int>> led_changes(const std::string& answer) {
  std::istringstream in(answer);
  std::string word;
  in >> word >> word;
  std::vector<std::pair<long, int>> ch;
  for (std::string c; in >> c;) {
    ch.push_back({std::stol(c.substr(0, c.find(':'))), std::stoi(c.substr(c.find(':') + 1))});
  }
  return ch;
}

// The board's time in ms, from its control socket (-1 when it does not
// answer).
long board_ms(const std::string& dir) {
  const std::string a = testenv::control(dir, "time");
  return a.rfind("time ", 0) == 0 ? std::stol(a.substr(5)) : -1;
}

struct Product {
  uint32_t device;
  uint32_t platform;
  const char* banner;
};

void PrintTo(const Product& p, std::ostream* os) { *os << p.banner << " on platform " << p.platform; }

class Products : public testing::TestWithParam<Product> {};

TEST_P(Products, BootToTheActiveLine) {
  const Product& p = GetParam();
  std::string tag = std::to_string(p.device) + "-" + std::to_string(p.platform);
  std::string dir = testenv::fresh_state_dir("product-" + tag);
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(
      args(dir, tag,
           {"--set", "device_id=" + std::to_string(p.device), "--set", "platform=" + std::to_string(p.platform)})));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  const std::string out = console(b.output());
  size_t p1 = out.find("Port 1 detected (FT-10)");
  size_t p2 = out.find("Port 2 detected (FT-10)");
  size_t banner = out.find(std::string("\n") + p.banner + "(c)");
  size_t active = out.find(kActive);
  ASSERT_NE(p1, std::string::npos) << out;
  EXPECT_LT(p1, p2) << out;
  EXPECT_LT(p2, banner) << out;
  EXPECT_LT(banner, active) << out;
  if (p.device == 16) {
    // The two chip ports are one redundant port; without an IP port the
    // diagnostic node cannot start, and says so.
    EXPECT_NE(out.find("Enabling redundant mode (Port 1 & Port 2)                  Passed"), std::string::npos) << out;
    EXPECT_NE(b.output().find("KdiPortR1R2-000 runs as a node"), std::string::npos) << out;
    const char* warning = "Warning 0x100503: Could not init monitoring node";
    ASSERT_TRUE(b.expect(warning, kBoot)) << b.output();
    EXPECT_EQ(count(console(b.output()), "Warning"), 1u) << b.output();
  } else {
    EXPECT_NE(b.output().find("KdiPort1 runs as a node"), std::string::npos) << out;
    EXPECT_NE(b.output().find("KdiPort2 runs as a node"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("Fatal"), std::string::npos) << out;
  EXPECT_EQ(b.stop(SIGINT, 5000), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(TwoPortPlatforms, Products,
                         testing::Values(Product{10, 9, "Brisa"}, Product{11, 9, "Dravel Max"},
                                         Product{16, 9, "Brisa Duo"}, Product{10, 16, "Brisa"},
                                         Product{11, 16, "Dravel Max"}, Product{16, 16, "Brisa Duo"}),
                         [](const testing::TestParamInfo<Product>& i) {
                           return "Device" + std::to_string(i.param.device) + "Platform" +
                                  std::to_string(i.param.platform);
                         });

struct Check {
  const char* name;
  std::vector<std::string> set;
  const char* line;
};

void PrintTo(const Check& c, std::ostream* os) { *os << c.name; }

class Checks : public testing::TestWithParam<Check> {};

// A failed check prints its line and resets; the reset board fails it
// again (a board that will not start keeps trying).
TEST_P(Checks, FailAndReset) {
  const Check& c = GetParam();
  std::string dir = testenv::fresh_state_dir(std::string("check-") + c.name);
  testenv::BoardProcess b;
  std::vector<std::string> more;
  for (const auto& s : c.set) {
    more.push_back("--set");
    more.push_back(s);
  }
  ASSERT_TRUE(b.start_board(args(dir, c.name, more)));
  ASSERT_TRUE(b.expect("board: reset", kBoot)) << b.seen();
  EXPECT_NE(console(b.output()).find(c.line), std::string::npos) << b.output();
  // Once more after the reset.
  EXPECT_TRUE(expect_count(b, c.line, 2, kBoot)) << b.output();
  EXPECT_EQ(b.output().find(kActive), std::string::npos) << b.output();
  b.stop(SIGKILL, 5000);
}

INSTANTIATE_TEST_SUITE_P(
    Boot, Checks,
    testing::Values(
        Check{"BoardNotAccepted", {"bootloader_flags=0x10"}, "Fatal error: Wrong Board ID!"},
        // No product is made on platform 10, so the description refuses it
        // for a product's device id; on a board whose device id is unset
        // the image's own check finds it.
        Check{"Platform10", {"device_id=0", "platform=10"}, "Fatal error: Unknown platform ID!"},
        Check{"DeviceId0", {"device_id=0", "platform=9"}, "Fatal Error/Reset 0x310010d: Illegal device ID detected"}),
    [](const testing::TestParamInfo<Check>& i) { return i.param.name; });

// Firmware of another product erases everything but the boot loader's
// sector; the boot loader then finds no image and stops.
TEST(AppSystem, WrongFirmwareErasesThePrimaryImage) {
  std::string dir = testenv::fresh_state_dir("wrong-firmware");
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(args(dir, "wrongfw", {"--set", "device_id=12", "--set", "platform=9"})));
  ASSERT_TRUE(b.expect("boot: no valid firmware image in the boot flash", 300000)) << b.seen();
  EXPECT_NE(b.output().find("Wrong firmware - erasing primary image!"), std::string::npos) << b.output();
  EXPECT_EQ(b.wait_exit(10000), 0) << b.seen();
  std::ifstream f(dir + "/bootflash.bin", std::ios::binary);
  std::vector<uint8_t> flash((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(flash.size(), 2u << 20);
  // Sector 0 (16 KB on this chip) holds the boot loader; everything above is erased.
  bool boot_kept = false;
  for (size_t i = 0; i < (16u << 10); ++i) boot_kept = boot_kept || flash[i] != 0xFF;
  EXPECT_TRUE(boot_kept);
  size_t written = 0;
  for (size_t i = 16u << 10; i < flash.size(); ++i) written += flash[i] != 0xFF;
  EXPECT_EQ(written, 0u);
}

// One chip port without a controller: too few ports for the router.  The
// status LED blinks five times 500 ms, then the board stops (the halt of
// this board resets it).
TEST(AppSystem, TooFewPortsFailTheSystem) {
  std::string dir = testenv::fresh_state_dir("too-few");
  testenv::BoardProcess b;
  ASSERT_TRUE(
      b.start_board(args(dir, "toofew", {"--control", "--set", "platform=9", "--set", "port2_fitted=0"}, false)));
  ASSERT_TRUE(expect_count(b, "System failed!!!", 1, kBoot)) << b.output();
  // The blinks, asked for in the board's time: once the first one is seen
  // (on, off 500 ms later), the history is asked for 250 ms after the last
  // one went off, before the board resets.
  long first = -1;
  for (int i = 0; i < 100 && first < 0; ++i) {
    std::vector<std::pair<long, int>> seen = led_changes(testenv::control(dir, "wait 100; changes 6"));
    for (size_t k = 0; k + 1 < seen.size() && first < 0; ++k) {
      const long gap = seen[k + 1].first - seen[k].first;
      if (seen[k].second == 2 && seen[k + 1].second == 0 && gap >= 498 && gap <= 502) first = seen[k].first;
    }
  }
  ASSERT_GE(first, 0) << b.seen();
  const long now = board_ms(dir);
  const long wait = std::max(0L, first + 4 * 1000 + 500 + 250 - now);
  std::string changes = testenv::control(dir, "wait " + std::to_string(wait) + "; changes 6");
  ASSERT_TRUE(expect_count(b, "Fatal Error/Halt: 0x4100014: POST failed", 1, 20000)) << b.output();
  const std::string out = console(b.output());
  size_t few = out.find("Not enough ports detected ...");
  size_t failed = out.find("System failed!!!");
  ASSERT_NE(few, std::string::npos) << out;
  EXPECT_LT(few, failed);
  EXPECT_NE(out.find("Port 1 detected (FT-10)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Port 2 detected"), std::string::npos) << out;
  // changes 6 T:S ...: on (2) and off (0) alternating every 500 ms, the
  // last five blinks.
  std::vector<std::pair<long, int>> ch = led_changes(changes);
  ASSERT_GE(ch.size(), 10u) << changes;
  ch.erase(ch.begin(), ch.end() - 10);
  for (size_t i = 0; i < ch.size(); ++i) {
    EXPECT_EQ(ch[i].second, i % 2 == 0 ? 2 : 0) << changes;
    if (i > 0) {
      EXPECT_NEAR(double(ch[i].first - ch[i - 1].first), 500.0, 2.0) << changes;
    }
  }
  b.stop(SIGKILL, 5000);
}

TEST(AppSystem, DipSwitchesChooseRouterOrSwitch) {
  struct Case {
    const char* name;
    const char* device;
    const char* dips;
    const char* mode;
  } cases[] = {{"router", "10", "0", "[boot] configured router"},
               {"switch", "10", "1", "[boot] learning switch"},
               {"duo", "16", "3", "[boot] configured router"}};
  for (const Case& c : cases) {
    std::string dir = testenv::fresh_state_dir(std::string("dip-") + c.name);
    testenv::BoardProcess b;
    ASSERT_TRUE(b.start_board(args(dir, std::string("dip") + c.name,
                             {"--set", std::string("device_id=") + c.device, "--set", "platform=9", "--set",
                              std::string("dip_switches=") + c.dips})));
    ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
    EXPECT_NE(b.output().find(c.mode), std::string::npos) << c.name << ":\n" << b.output();
    EXPECT_EQ(b.stop(SIGINT, 5000), 0);
  }
}

// The status button at power-on, with the boot loader's permission: let go
// after 3 s the configuration is gone; held for 12 s, or without the
// permission, the board starts as it was.
TEST(AppSystem, ButtonAtPowerOn) {
  std::string dir = testenv::fresh_state_dir("button-power-on");
  auto boot = [&](std::vector<std::string> more) {
    more.push_back("--set");
    more.push_back("platform=9");
    return args(dir, "bpo", more);
  };
  {
    testenv::BoardProcess b;
    ASSERT_TRUE(b.start_board(boot({})));
    ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
    EXPECT_NE(b.output().find("[boot] DeviceConfig created"), std::string::npos) << b.output();
    b.stop(SIGINT, 5000);
  }
  for (const char* kept : {"button_held_ms=12000", "bootloader_flags=0x80"}) {
    testenv::BoardProcess b;
    std::vector<std::string> more = {"--set", kept};
    if (std::string(kept).rfind("bootloader", 0) == 0) more.insert(more.end(), {"--set", "button_held_ms=3000"});
    ASSERT_TRUE(b.start_board(boot(more)));
    ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
    EXPECT_NE(b.output().find("[boot] DeviceConfig found"), std::string::npos) << kept << ":\n" << b.output();
    EXPECT_EQ(b.output().find("Clearing configuration data"), std::string::npos) << b.output();
    b.stop(SIGINT, 5000);
  }
  {
    testenv::BoardProcess b;
    ASSERT_TRUE(b.start_board(boot({"--set", "button_held_ms=3000"})));
    ASSERT_TRUE(b.expect("board: reset", kBoot)) << b.seen();
    const std::string out = console(b.output());
    size_t clear = out.find("Clearing configuration data...");
    size_t reset = out.find("Resetting device ...");
    ASSERT_NE(clear, std::string::npos) << out;
    EXPECT_LT(clear, reset) << out;
    EXPECT_EQ(out.find("Port 1 detected"), std::string::npos) << out;
    // The reset board would start with the button held again.
    b.stop(SIGKILL, 5000);
  }
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(boot({})));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  EXPECT_NE(b.output().find("[boot] DeviceConfig created"), std::string::npos) << b.output();
  b.stop(SIGINT, 5000);
}

// A release sends the service pin message of every port; one 150 ms after
// the last sends none.  A hold over 5 s on a two-port board clears the
// switching tables and resets.
TEST(AppSystem, ButtonWhileTheBoardRuns) {
  std::string dir = testenv::fresh_state_dir("button-runs");
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(args(dir, "brun", {"--control", "--set", "platform=9"})));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  // Released at 100 ms, and again 150 ms later.  What the control line
  // made the board print was printed before it answered: a second round
  // would show within the wait for one.
  std::string answer;
  testenv::Mark pressed = b.before([&] {
    answer = testenv::control(dir,
                              "button press; wait 100; button release; wait 50; button press; wait 100; "
                              "button release; wait 300");
  });
  EXPECT_EQ(answer, "ok");
  ASSERT_TRUE(b.expect("[button] service pin on KdiPort2", 5000, pressed)) << b.seen();
  EXPECT_TRUE(b.expect("[button] service pin on KdiPort1", 5000, pressed)) << b.seen();
  EXPECT_FALSE(b.expect_count("[button] service pin on KdiPort1", 2, 500, pressed)) << b.output();
  EXPECT_FALSE(b.expect_count("[button] service pin on KdiPort2", 2, 500, pressed)) << b.output();
  pressed = b.before([&] { answer = testenv::control(dir, "button press; wait 100; button release; wait 100"); });
  EXPECT_EQ(answer, "ok");
  ASSERT_TRUE(b.expect("[button] service pin on KdiPort2", 5000, pressed)) << b.seen();
  EXPECT_TRUE(b.expect("[button] service pin on KdiPort1", 5000, pressed)) << b.seen();

  pressed = b.before([&] { answer = testenv::control(dir, "button press; wait 5500; leds; button release"); });
  EXPECT_EQ(answer, "ok");
  ASSERT_TRUE(b.expect("board: reset", 30000, pressed)) << b.seen();
  const std::string out = console(b.output());
  size_t clear = out.find("Clearing switching tables ...");
  size_t reset = out.find("Resetting device ...", clear);
  ASSERT_NE(clear, std::string::npos) << out;
  EXPECT_NE(reset, std::string::npos) << out;
  EXPECT_TRUE(expect_count(b, kActive, 2, kBoot)) << b.output();
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

// A board killed anywhere in its start comes back with what it had.
TEST(AppSystem, KillMidStartLosesNothing) {
  std::string dir = testenv::fresh_state_dir("kill-mid-start");
  const char* points[] = {"[boot] DeviceConfig created", nullptr,           "[boot] DeviceConfig found",
                          "[boot] TAVRO stack running",  "Port 2 detected", "KdiPort1 runs as a node"};
  for (const char* at : points) {
    testenv::BoardProcess b;
    ASSERT_TRUE(b.start_board(args(dir, "kill", {"--set", "platform=9"})));
    if (at == nullptr) {
      ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
    } else {
      ASSERT_TRUE(b.expect(at, kBoot)) << b.seen();
    }
    b.stop(SIGKILL, 5000);
  }
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(args(dir, "kill", {"--set", "platform=9"})));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  EXPECT_NE(b.output().find("[boot] DeviceConfig found"), std::string::npos) << b.output();
  EXPECT_NE(b.output().find("[boot] configured router"), std::string::npos) << b.output();
  EXPECT_EQ(b.output().find("Warning"), std::string::npos) << b.output();
  EXPECT_EQ(b.output().find("Fatal"), std::string::npos) << b.output();
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

// Switch mode forwards between the ports.
TEST(AppSystem, SwitchModeForwardsBetweenThePorts) {
  std::string dir = testenv::fresh_state_dir("switch-forward");
  std::string id = std::to_string(getpid());
  std::string ch1 = "app-sw-1-" + id, ch2 = "app-sw-2-" + id;
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board({"--state", dir, "--set", "platform=9", "--set", "dip_switches=3", "--set",
                       "port1_channel=" + ch1, "--set", "port2_channel=" + ch2}));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  // A broadcast on port 1's channel comes out on port 2's, and back.
  const char* frame = "0009018105871134";
  for (auto [from, to] : {std::pair{ch1, ch2}, std::pair{ch2, ch1}}) {
    auto tap = tap_on(to, 1, 30000);
    testenv::BoardProcess send;
    ASSERT_TRUE(send.start(CEA709_TAP, {"--send", frame, from}, kTool));
    EXPECT_EQ(send.wait_exit(5000), 0);
    EXPECT_EQ(tap->wait_exit(40000), 0) << tap->seen();
    EXPECT_NE(tap->output().find("#1 "), std::string::npos) << tap->output();
  }
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

// Platform 11 runs with four chip ports, the two off the chip included: a
// broadcast on one port's channel reaches the three others.
TEST(AppSystem, PlatformElevenSwitchesBetweenFourChipPorts) {
  std::string dir = testenv::fresh_state_dir("switch-four");
  std::string id = std::to_string(getpid());
  std::vector<std::string> ch;
  std::vector<std::string> args = {"--state", dir, "--set", "platform=11", "--set", "dip_switches=3"};
  for (int i = 1; i <= 4; ++i) {
    ch.push_back("app-sw4-" + std::to_string(i) + "-" + id);
    args.insert(args.end(), {"--set", "port" + std::to_string(i) + "_channel=" + ch.back()});
  }
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(args));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  const char* frame = "0009018105871134";
  for (int from : {0, 3}) {
    std::vector<std::unique_ptr<testenv::BoardProcess>> taps;
    for (int to = 0; to < 4; ++to) {
      if (to != from) taps.push_back(tap_on(ch[to], 1, 30000));
    }
    testenv::BoardProcess send;
    ASSERT_TRUE(send.start(CEA709_TAP, {"--send", frame, ch[from]}, kTool));
    EXPECT_EQ(send.wait_exit(5000), 0);
    for (auto& t : taps) {
      EXPECT_EQ(t->wait_exit(40000), 0) << t->output();
      EXPECT_NE(t->output().find("#1 "), std::string::npos) << from << ": " << t->output();
    }
  }
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

// The four-port switch learns: a unicast to a node learned on port 1 goes
// there only, once the sender's own move has settled (its first five
// frames are still flooded); one to a node on the input port goes nowhere.
TEST(AppSystem, FourPortSwitchLearnsWhereNodesAre) {
  std::string dir = testenv::fresh_state_dir("switch-learn");
  std::string id = std::to_string(getpid());
  std::vector<std::string> ch;
  std::vector<std::string> args = {"--state", dir, "--set", "platform=11", "--set", "dip_switches=3"};
  for (int i = 1; i <= 4; ++i) {
    ch.push_back("app-swl-" + std::to_string(i) + "-" + id);
    args.insert(args.end(), {"--set", "port" + std::to_string(i) + "_channel=" + ch.back()});
  }
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(args));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  auto send = [](const std::string& channel, const std::vector<std::string>& frames) {
    testenv::BoardProcess s;
    std::vector<std::string> a;
    for (const std::string& f : frames) a.insert(a.end(), {"--send", f});
    a.push_back(channel);
    ASSERT_TRUE(s.start(CEA709_TAP, a, kTool));
    EXPECT_EQ(s.wait_exit(5000), 0);
  };
  // A broadcast that ends each round, sent on the channel of the round's
  // frames: the switch takes the frames of a channel in order, so what it
  // forwarded of them has come out before the broadcast.
  auto end_from = [](const char* node) { return std::string("00 31 01 ") + node + " 00 4B 42 FF"; };
  auto shown = [](const testenv::BoardProcess& t, const std::string& what) { return count(t.output(), what); };
  // Node 1/5 speaks on port 1 (to 1/9, not known yet); flooded to port 2,
  // it has been learned.
  auto flooded = tap_on(ch[1], 1, 30000);
  send(ch[0], {"00 39 01 85 01 89 4B 42 01"});
  EXPECT_EQ(flooded->wait_exit(40000), 0) << flooded->output();
  // Node 1/9 answers from port 3, six times, then the broadcast.
  auto t1 = tap_on(ch[0], 7, 30000), t2 = tap_on(ch[1], 6, 30000), t4 = tap_on(ch[3], 6, 30000);
  const std::string to5 = "00 39 01 89 01 85 4B 42 02";
  send(ch[2], {to5, to5, to5, to5, to5, to5, end_from("89")});
  for (auto* t : {t1.get(), t2.get(), t4.get()}) EXPECT_EQ(t->wait_exit(40000), 0) << t->output();
  // Port 1 saw the six; ports 2 and 4 the first five.
  EXPECT_EQ(shown(*t1, "-> 1/5"), 6u) << t1->output();
  for (auto* t : {t1.get(), t2.get(), t4.get()}) {
    EXPECT_EQ(shown(*t, "-> broadcast subnet 0"), 1u) << t->output();
  }
  for (auto* t : {t2.get(), t4.get()}) EXPECT_EQ(shown(*t, "-> 1/5"), 5u) << t->output();
  // From port 1 to 1/5, which lives there: nowhere; the next thing port 2
  // sees is the broadcast.
  auto quiet = tap_on(ch[1], 1, 30000);
  send(ch[0], {"00 39 00 80 01 85 4B 42 03", end_from("85")});
  EXPECT_EQ(quiet->wait_exit(40000), 0) << quiet->output();
  EXPECT_EQ(shown(*quiet, "-> broadcast subnet 0"), 1u) << quiet->output();
  EXPECT_EQ(b.stop(SIGINT, 5000), 0);
}

}  // namespace
