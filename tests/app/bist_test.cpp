// The built-in self-test: a whole run in the product's start with its
// operator (RETURN twice, the DIP switches and the status button), the
// test stations on the channel and on the LAN; and each test's failures.
#include "firmware/app/bist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "firmware/app/factoryshell.h"
#include "firmware/drivers/dinput.h"
#include "firmware/drivers/led.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/routing/ports.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/adcs7477.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/lm75.h"
#include "platform/hw/switches.h"
#include "platform/media/cea709.h"
#include "platform/media/landir.h"
#include "tests/app/app_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using apptest::Board;

const std::vector<uint8_t> kMac = {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56};
constexpr uint32_t kTestTime = 0x65A0BC00;  // 2024-01-12 04:00:00

// The status at the end of the line that begins with `text`, or "" when
// no such line; the line's text before the status in *line.
std::string status_of(const std::string& out, const std::string& text, std::string* line = nullptr) {
  size_t at = out.find(text);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  std::string whole = out.substr(at, end - at);
  if (whole.size() <= 59) return "";
  if (line != nullptr) *line = whole.substr(0, whole.find_last_not_of(' ', 58) + 1);
  return whole.substr(59);
}

struct Started {
  std::string out;
  bool started = false;
};

// The product's start on a board with Ethernet with the self-test asked
// for (and the shell's time given), stations on the chip ports' channel
// and at the LAN's test station address.
Started start_with_bist(const Board& b, bool stations = true) {
  Started run;
  apptest::run(b, [&] {
    media::cea709::Station station;
    station.silent = !stations;
    media::cea709::station_attach(&station, b.channel.c_str());
    uint32_t holder = 0;
    if (stations) media::landir::add(htonl(uiBistStation), htonl(0x7F000001), &holder);
    apptest::type_on_console("\n\n");  // RETURN after each LED step
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apptest::launch_product([](BootArg& a) {
      a.pfnStartFactoryShell = [] {
        factoryShellData = FactoryShellData{};
        factoryShellData.bist = 1;
        factoryShellData.time_value = kTestTime;
        factoryShellData.time_ticks = rtems_clock_ticks_since_boot() | 1;
      };
    }));
    apptest::operate_dip_step(uint8_t(b.device_id == 11 ? 0x07 : 0x04));
    run.started = apptest::wait_started();
    run.out = testing::internal::GetCapturedStdout();
    media::cea709::station_detach(&station);
    if (stations) media::landir::remove(htonl(uiBistStation));
  });
  return run;
}

Board eth_board() {
  Board b;
  b.platform = 7;
  b.dips = 0x7B;  // the complement of the expected pattern
  b.tags.push_back({80, kMac});
  return b;
}

// Every test passes: the lines, padded to column 59, and the green flash
// of every port LED afterwards; the start goes on to the active line.
TEST(Bist, AWholeRunPasses) {
  Started r = start_with_bist(eth_board());
  ASSERT_TRUE(r.started) << r.out;
  struct Line {
    const char* text;
    const char* status;
  } lines[] = {
      {"Testing Input Voltage (24.0 V)", "Passed"},
      {"Testing LEDs (green)", "Passed"},
      {"Testing LEDs (red)", "Passed"},
      {"Testing DIP switch (0x7b/0x04)", "Passed"},
      {"Testing Temperature Sensor (+25.0 C)", "Passed"},
      {"Testing Transceiver on Port 1 (ID 00 0c 4a 00 00 11)", "Passed"},
      {"Testing Transceiver on Port 2 (ID 00 0c 4a 00 00 21)", "Passed"},
      {"Testing RTC", "Passed"},
      {"Testing ethernet device eth0 (00:0c:4a:12:34:56)", "Passed"},
  };
  size_t at = 0;
  for (const Line& l : lines) {
    std::string text;
    EXPECT_EQ(status_of(r.out, l.text, &text), l.status) << l.text << "\n" << r.out;
    EXPECT_EQ(text, l.text);
    const size_t here = r.out.find(l.text);
    EXPECT_GT(here, at) << l.text;
    at = here;
  }
  // Each LED step waits for RETURN (the input does not echo here).
  EXPECT_NE(r.out.find("Press <RETURN> to continue Testing LEDs (red)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Press <RETURN> to continue Testing DIP switch"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("System has passed self-test and is active ..."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("failed built-in self-test"), std::string::npos) << r.out;
}

// ---- each test's failures, on the self-test alone ----------------------------------------

struct BistSetup {
  // The clock's test measures two seconds of it on the bus: only where it
  // is what the case is about.
  uint32_t rtc_available = 0;
  uint32_t ip_ports = 0;
  uint32_t kind = 4;              // of both chip ports
  bool stations = true;
  uint8_t pattern = 0x04;         // what the operator sets for the second reading
  std::function<void()> before;   // on the board, before the test runs
};

struct Result {
  int passed = -1;
  std::string out;
  unsigned leds_after[hw::led_panel::kLeds] = {};  // just after the test
  unsigned leds_later[hw::led_panel::kLeds] = {};  // 2.5 s later
  std::vector<hw::led_panel::Change> changes;       // during the test and after
  int64_t clock_behind = 0;  // the RTC after the test, behind the shell's time moved on (seconds)
};

Result run_bist(const BistSetup& s) {
  Result r;
  Board b;
  b.tags.push_back({80, kMac});
  apptest::run(b, [&] {
    appConfig = {2, s.ip_ports, 0, 0};
    ASSERT_EQ(PortMgmtInit(2 + s.ip_ports), 0);
    for (uint32_t k = 0; k < s.ip_ports; ++k) {
      PortDesc d{};
      std::snprintf(d.device_name, sizeof d.device_name, "KdiCNIP1");
      d.xcvr_type = 8;
      d.port_class = PORT_CLASS_IP;
      ASSERT_EQ(PortAlloc(int32_t(2 + k), &d), 0);
    }
    ASSERT_EQ(led_init(11, 25), 0);
    ASSERT_EQ(dinput_init(), 0);
    hw::switches::set_dips(uint8_t(~0x04 & 0x7F));
    factoryShellData = FactoryShellData{};
    factoryShellData.time_value = kTestTime;
    factoryShellData.time_ticks = rtems_clock_ticks_since_boot() | 1;
    const uint32_t given = factoryShellData.time_ticks;
    if (s.before) s.before();
    media::cea709::Station station;
    station.silent = !s.stations;
    media::cea709::station_attach(&station, b.channel.c_str());
    uint32_t holder = 0;
    if (s.stations) media::landir::add(htonl(uiBistStation), htonl(0x7F000001), &holder);
    static BistPortEntry ports[2];
    static BistParam param;
    for (uint32_t i = 0; i < 2; ++i) {
      ports[i] = BistPortEntry{1, {}, s.kind, 1};
      std::snprintf(ports[i].device_name, sizeof ports[i].device_name, "KdiPort%c", char('1' + i));
    }
    param = BistParam{s.rtc_available, 0x04, 2, s.ip_ports, ports};
    static OssiSemId done;
    static int result;
    ASSERT_EQ(_OssiSemCreate(&done, 0), OSSI_OK);
    apptest::type_on_console("\n\n");  // RETURN after each LED step
    testing::internal::CaptureStdout();
    OssiThreadId tid = 0;
    ASSERT_EQ(_OssiThreadCreate(&tid, 128, 8192,
                                [](uintptr_t, uintptr_t) {
                                  result = DefaultBist(&param);
                                  _OssiSemRelease(done);
                                  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
                                },
                                0, 0),
              OSSI_OK);
    ASSERT_EQ(_OssiThreadStart(tid), OSSI_OK);
    apptest::operate_dip_step(s.pattern);
    EXPECT_EQ(_OssiSemObtain(done, 120000), OSSI_OK);
    r.passed = result;
    OssiTimeval rtc{};
    if (_OssiClockGetRTC(&rtc) == OSSI_OK) {
      const uint32_t gone = (rtems_clock_ticks_since_boot() - given) / 1000;
      r.clock_behind = int64_t(kTestTime) + int64_t(gone) - int64_t(rtc.tv_sec);
    }
    for (unsigned i = 0; i < hw::led_panel::kLeds; ++i) r.leds_after[i] = hw::led_panel::state(i);
    apptest::sleep_ms(2500);
    for (unsigned i = 0; i < hw::led_panel::kLeds; ++i) r.leds_later[i] = hw::led_panel::state(i);
    r.changes = hw::led_panel::changes();
    r.out = testing::internal::GetCapturedStdout();
    _OssiSemDelete(done);
    media::cea709::station_detach(&station);
    if (s.stations) media::landir::remove(htonl(uiBistStation));
  });
  return r;
}

// The self-test's station is on the test's own LAN: another process of the
// machine holding the station's address in the directory every process
// falls back on (other test runs, a board started by hand) answers nothing.
TEST(Bist, AStationOfAnotherProcessIsNotOnTheTestsLan) {
  const std::string shared = testenv::temp_dir("brisa-bist-shared");
  ASSERT_FALSE(shared.empty());
  ASSERT_EQ(::setenv("BRISA_CEA709_DIR", shared.c_str(), 1), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    media::cea709::set_runtime_dir(shared);  // as the environment names it
    uint32_t holder = 0;
    const char added = media::landir::add(htonl(uiBistStation), htonl(0x7F000001), &holder) ? 1 : 0;
    (void)!::write(ready[1], &added, 1);
    for (;;) ::pause();
  }
  char added = 0;
  ASSERT_EQ(::read(ready[0], &added, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  Result r{};
  if (added == 1) r = run_bist({.ip_ports = 1, .stations = false, .before = {}});
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::unsetenv("BRISA_CEA709_DIR");
  ASSERT_EQ(added, 1);
  std::string line;
  EXPECT_EQ(status_of(r.out, "Testing ethernet device eth0 (code=11)", &line), "Failed") << r.out;
  EXPECT_EQ(line, "Testing ethernet device eth0 (code=11)");
}

// A failed test fails the run and the others go on; the line tells what
// was measured or what went wrong.
TEST(Bist, EachTestsFailures) {
  struct Case {
    const char* name;
    BistSetup setup;
    const char* line;
    const char* status;
  } cases[] = {
      {"5.0 V", {.before = [] { hw::adcs7477::set_supply_decivolts(50); }}, "Testing Input Voltage ( 5.0 V)", "Passed"},
      {"4.9 V", {.before = [] { hw::adcs7477::set_supply_decivolts(49); }}, "Testing Input Voltage ( 4.9 V)", "Failed"},
      {"50.0 V", {.before = [] { hw::adcs7477::set_supply_decivolts(500); }}, "Testing Input Voltage (50.0 V)", "Passed"},
      {"50.1 V", {.before = [] { hw::adcs7477::set_supply_decivolts(501); }}, "Testing Input Voltage (50.1 V)", "Failed"},
      {"no converter", {.before = [] { hw::adcs7477::set_present(false); }}, "Testing Input Voltage (read failed)",
       "Failed"},
      {"DIP pattern", {.pattern = 0x05, .before = {}}, "Testing DIP switch (0x7b/0x05)", "Failed"},
      {"50.0 C", {.before = [] { hw::lm75::set_half_degrees(100); }}, "Testing Temperature Sensor (+50.0 C)",
       "Passed"},
      {"50.5 C", {.before = [] { hw::lm75::set_half_degrees(101); }}, "Testing Temperature Sensor (+50.5 C)",
       "Failed"},
      {"-0.5 C", {.before = [] { hw::lm75::set_half_degrees(-1); }}, "Testing Temperature Sensor (-0.5 C)", "Failed"},
      {"no sensor", {.before = [] { hw::lm75::set_present(false); }}, "Testing Temperature Sensor (read failed)",
       "Failed"},
      {"silent station", {.stations = false, .before = {}}, "Testing Transceiver on Port 1 (receiving message failed)", "Failed"},
      {"no transceiver id", {.kind = 9, .before = {}}, "Testing Transceiver on Port 2 (unknown xcvr)", "Failed"},
      {"no clock", {}, "Testing RTC", "Not Present"},
      {"clock", {.rtc_available = 1, .before = {}}, "Testing RTC", "Passed"},
      {"second IP port", {.ip_ports = 2, .before = {}}, "Testing ethernet device eth1 (code=10)", "Failed"},
      {"no LAN station", {.ip_ports = 1, .stations = false, .before = {}}, "Testing ethernet device eth0 (code=11)", "Failed"},
  };
  for (const Case& c : cases) {
    Result r = run_bist(c.setup);
    std::string line;
    EXPECT_EQ(status_of(r.out, c.line, &line), c.status) << c.name << "\n" << r.out;
    EXPECT_EQ(line, c.line) << c.name;
    const bool all = std::string(c.status) != "Failed";
    EXPECT_EQ(r.passed, all ? 1 : 0) << c.name << "\n" << r.out;
    // A whole pass flashes every port green for 5 s; a port whose test
    // failed once its device was open flashes red.
    const bool port_failed = std::string(c.name) == "silent station" || std::string(c.name) == "no transceiver id";
    EXPECT_EQ(r.leds_after[0], all ? 1u : port_failed ? 2u : 0u) << c.name;
    EXPECT_EQ(r.leds_later[0], all ? 1u : 0u) << c.name;
  }
}

// The clock is tested with the shell's time moved on by the seconds since
// it was given, and keeps running from it.
TEST(Bist, TheClockTakesTheShellsTime) {
  Result r = run_bist({.rtc_available = 1, .before = [] { apptest::sleep_ms(7000); }});
  EXPECT_EQ(status_of(r.out, "Testing RTC"), "Passed") << r.out;
  EXPECT_LE(r.clock_behind < 0 ? -r.clock_behind : r.clock_behind, 1) << r.clock_behind;
}

// A port whose frame does not come back flashes red for 2 s at level 1.
TEST(Bist, APortWithoutAnswerFlashesRed) {
  Result r = run_bist({.stations = false, .before = {}});
  for (unsigned led : {0u, 1u}) {
    // The last red of the LED (the LED steps showed red before).
    uint64_t red = 0, off = 0;
    for (const auto& c : r.changes) {
      if (c.led != led) continue;
      if (c.state == 2) red = c.at_ns, off = 0;
      if (c.state == 0 && red != 0 && off == 0) off = c.at_ns;
    }
    ASSERT_NE(red, 0u) << led;
    EXPECT_NEAR(double(off - red) / 1e6, 2000.0, 50.0) << led;
  }
  EXPECT_EQ(r.leds_later[0], 0u);
}

// The transceiver each port kind is tested with; the second PLT-22 kind
// with its own CENELEC setup, the one the port can load.
TEST(Bist, TransceiverOfEachKind) {
  const uint32_t ids[12] = {0, 9, 110, 114, 201, 210, 1101, 1214, 2001, 0, 1105, 0};
  for (uint32_t kind = 0; kind < 12; ++kind) EXPECT_EQ(BistXcvrId(kind), ids[kind]) << kind;
  uint8_t frame[13];
  const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
  BistTestFrame(2, id, frame);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 13),
            (std::vector<uint8_t>{0x00, 0x38, 0x01, 0x82, 0x01, 0xFF, 0x00, 1, 2, 3, 4, 5, 6}));
  std::vector<uint8_t> answer;
  const std::vector<uint8_t> sent = media::cea709::with_crc(frame, 13);
  ASSERT_TRUE(media::cea709::station_answer(sent.data(), sent.size(), &answer));
  EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.end() - 2),
            (std::vector<uint8_t>{0x00, 0x38, 0x01, 0xFF, 0x01, 0x82, 0x00, 1, 2, 3, 4, 5, 6}));
  // The answer is not the station's own, so that two stations do not
  // answer each other.
  EXPECT_FALSE(media::cea709::station_answer(answer.data(), answer.size(), &answer));
}

}  // namespace
