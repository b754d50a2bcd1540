// The connection keep-alive: the target of each cycle, ten requests to a
// peer that does not answer, the console's lines while monitored, and
// one thread pinging at a time across a stop and a start.
#include "firmware/app/keepalive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/executive/executive.h"
#include "platform/media/landir.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

constexpr uint32_t kAnswers = 0xC0A8014D;  // 192.168.1.77, a station on the test's loopback
constexpr uint32_t kSilent = 0xC0A80163;   // 192.168.1.99, nobody

Board ip_board() {
  Board b;
  b.platform = 7;
  return b;
}

void start() {
  const OssiTimeval t{1798000000, 0};
  _OssiClockSetTOD(&t);
  ASSERT_TRUE(apptest::start_product());
  ASSERT_NE(pCnipCtx, nullptr);
  uint32_t holder = 0;
  ASSERT_TRUE(media::landir::add(htonl(kAnswers), htonl(0x7F000001), &holder));
}

uint32_t now_ms() { return rtems_clock_ticks_since_boot(); }

int fake_members(uint32_t* address) {
  *address = 0x0A010203;
  return 0;
}
int no_members(uint32_t*) { return -1; }

// The keep-alive address when set; else the server's next member when the
// router is the server; else the device's server.
TEST(KeepAlive, EachCycleChoosesItsTarget) {
  apptest::run(ip_board(), [] {
    start();
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    dc.cs_ip = 0xC0A80109;
    ASSERT_EQ(cnip_ccrtr_config_set(pCnipCtx, &dc), 0);
    struct Case {
      uint32_t address;
      bool server;
      int (*members)(uint32_t*);
      uint32_t target;
    } cases[] = {{kAnswers, true, fake_members, kAnswers},
                 {0, true, fake_members, 0x0A010203},
                 {0, true, no_members, 0},
                 {0, true, nullptr, 0},
                 {0, false, fake_members, 0xC0A80109}};
    const CnipConfigRecord kept = CnipConfig;
    for (const Case& c : cases) {
      CnipConfig.keepalive_ip = c.address;
      CnipConfig.flags = uint8_t(c.server ? CnipConfig.flags | CNIPCFG_CS : CnipConfig.flags & ~CNIPCFG_CS);
      cnipCsPingAddrFn = c.members;
      EXPECT_EQ(PingTarget(), c.target) << c.address << " " << c.server;
    }
    CnipConfig = kept;
    cnipCsPingAddrFn = nullptr;
  });
  // No device: nobody to ping.
  apptest::run(Board{}, [] { EXPECT_EQ(PingTarget(), 0u); });
}

// Every interval one cycle; a peer that does not answer costs ten
// requests of a second each and, while monitored, "Timeout"; one that
// answers its round trip.
TEST(KeepAlive, MonitoredCyclesShowTheirAnswer) {
  apptest::run(ip_board(), [] {
    start();
    CnipConfig.keepalive_ip = kSilent;
    CnipConfig.keepalive_interval = 5;
    SetPingMonitor(true);
    testing::internal::CaptureStdout();
    const uint32_t t0 = now_ms();
    StartPing();
    apptest::sleep_ms(5000 + 9900 - (now_ms() - t0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Sending ping to 192.168.1.99 ... ");
    testing::internal::CaptureStdout();
    apptest::sleep_ms(200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timeout\n");
    // The next cycle one interval after the last ended; it sees the new
    // address.
    CnipConfig.keepalive_ip = kAnswers;
    testing::internal::CaptureStdout();
    apptest::sleep_ms(5000);
    SetPingMonitor(false);
    apptest::sleep_ms(6000);
    out = testing::internal::GetCapturedStdout();
    // The round trip is the host's: while the board waits for it its clock
    // may move on by any amount.
    EXPECT_TRUE(std::regex_match(out, std::regex("Sending ping to 192\\.168\\.1\\.77 \\.\\.\\. [0-9]+ ms\n"))) << out;
    StopPing();
    apptest::sleep_ms(10);
  });
}

// A stop reaches the thread between two requests; the start that follows
// waits for it, so that one thread pings at a time.
TEST(KeepAlive, AStartWaitsForTheStoppedThread) {
  apptest::run(ip_board(), [] {
    start();
    CnipConfig.keepalive_ip = kSilent;
    CnipConfig.keepalive_interval = 1;
    SetPingMonitor(true);
    testing::internal::CaptureStdout();
    StartPing();
    apptest::sleep_ms(3500);  // the first cycle began at 1000, its third request runs
    StopPing();
    const uint32_t t0 = now_ms();
    StartPing();
    const uint32_t waited = now_ms() - t0;
    EXPECT_GE(waited, 400u);
    EXPECT_LE(waited, 1000u);
    apptest::sleep_ms(1500);
    StopPing();
    apptest::sleep_ms(1500);
    SetPingMonitor(false);
    const std::string out = testing::internal::GetCapturedStdout();
    // The stopped cycle shows no result; the new thread's cycle is the only
    // other one.
    EXPECT_EQ(out, "Sending ping to 192.168.1.99 ... Sending ping to 192.168.1.99 ... ");
    // A stop without a thread does nothing; a start after it runs again.
    StopPing();
    StartPing();
    StopPing();
  });
}

TEST(KeepAlive, MonitorSaysWhenKeepAliveIsOff) {
  apptest::run(Board{}, [] {
    apptest::type_on_console("\n");
    testing::internal::CaptureStdout();
    MonitorPing();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Connection keep alive currently not enabled!\nPress <RETURN> to continue ");
  });
}

}  // namespace
