// The SNTP client against a time server that is a task of the same board,
// in fast simulated time: requests and their schedule, the filter, the
// clock step or kept offset, and replies that must change nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/sntp.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "tests/cnip/ntp_peer.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace {

using ntptest::NtpPeer;

constexpr uint32_t kStart = 1800000000u;  // the board's clock at the start of a test
constexpr uint16_t kPort1 = 12301;
constexpr uint16_t kPort2 = 12302;

uint32_t now() { return rtems_clock_ticks_since_boot(); }
void sleep_ms(uint32_t ms) { rtems_task_wake_after(ms); }
uint32_t board_sec() {
  OssiTimeval tv{};
  _OssiClockGetTOD(&tv);
  return tv.tv_sec;
}

int g_rtc_sets = 0;
int rtc_cb(void*, int op, OssiTimeval*) {
  // The tests count op 2 as a set of the RTC; other operations succeed without being counted.
  if (op == 2) ++g_rtc_sets;
  return 0;
}

// Client and servers share one board and one address, told apart by port only. A test calls run()
// for each scenario; SetUp() does not run again between two calls, so what a scenario changes in
// a_ or in the module has to be put back by the test.
class SntpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bsp_reset_modules();
    host_ = testenv::use_own_network();
    g_rtc_sets = 0;
  }
  void TearDown() override {
    bsdnet_sockets_reset();
    bsp_reset_modules();
  }
  void run(const std::function<void()>& body) {
    testenv::run_in_executive([&] {
      ossiRtcCb = rtc_cb;
      ossiInitialized = 1;
      OssiTimeval tv{kStart, 0};
      ASSERT_EQ(_OssiClockSetTOD(&tv), 0);
      // A failed ASSERT in the body returns from the body only, so the shutdown and the socket
      // check below still run.
      body();
      EXPECT_EQ(sntp_shutdown(), 0);
      EXPECT_EQ(sntp_poll_count, 0u);
      // Stopped after the client, so that no request is under way; stop() does nothing for a peer
      // that was not started.
      a_.stop();
      b_.stop();
      sleep_ms(10);
      EXPECT_EQ(bsdnet_sockets_open(), 0u) << "sockets left open";
      ossiRtcCb = nullptr;
    });
  }
  // Waits until the client is in sync (at most 10 simulated seconds).
  bool synced() {
    // A nonzero sntp_poll_count is the sign of sync. The 10 ms steps mean the caller may go on a
    // little after the actual moment.
    for (int i = 0; i < 1000 && sntp_poll_count == 0; ++i) sleep_ms(10);
    return sntp_poll_count != 0;
  }
  uint32_t host_ = 0;
  NtpPeer a_, b_;
};

TEST_F(SntpTest, FourSamplesStepTheClockAndTheRtcOnceThenEveryTenMinutes) {
  run([&] {
    ASSERT_TRUE(a_.start(kPort1));
    a_.offset_us = 5000000;  // the server is 5 s ahead
    // One entry serves all requests: 5 ms each way, 10 ms in all.
    a_.delays_ms = {10};
    ASSERT_EQ(sntp_init(SNTP_ENABLE | SNTP_SET_CLOCK), 0);
    sleep_ms(100);
    EXPECT_TRUE(a_.requests.empty()) << "no server yet";
    uint32_t t0 = now();
    ASSERT_EQ(sntp_set_ntpserver(0, host_, kPort1), 0);
    ASSERT_TRUE(synced());
    ASSERT_EQ(a_.requests.size(), 4u);
    // Request: 0x1B, the rest 0 but the transmit stamp (the board's clock).
    uint8_t wire[SNTP_PKT_SIZE];
    sntp_pkt_encode(&a_.requests[0], wire);
    // 0x1B is leap 0, version 3, mode 3 (client). Bytes 40 to 47 hold the transmit stamp, so the
    // zero check stops before them.
    EXPECT_EQ(wire[0], 0x1B);
    for (int i = 1; i < 40; ++i) EXPECT_EQ(wire[i], 0) << i;
    // The subtraction is unsigned: a stamp before kStart would wrap to a huge number and fail too.
    EXPECT_LE(a_.requests[0].xmt.sec - SNTP_SECONDS_1900_1970 - kStart, 1u) << "the board's clock, uncorrected";
    for (int i = 1; i < 4; ++i) EXPECT_EQ(a_.ticks[i] - a_.ticks[i - 1], 10u + 250u) << "reply, then 250 ms";
    // Four exchanges take about 3 * 260 + 10 = 790 ms; with the 100 ms slept before, that stays
    // within the first second, so cutting to whole seconds leaves just the 5.
    EXPECT_EQ(board_sec() - kStart - (now() - t0) / 1000, 5u) << "stepped by the server's 5 s";
    EXPECT_EQ(g_rtc_sets, 1);
    // The step went into the clock itself, so nothing is left to add to it.
    EXPECT_EQ(sntp_get_offset().sec, 0);
    EXPECT_EQ(sntp_get_offset().usec, 0);
    uint32_t synced_at = a_.ticks[3];
    // The extra 2 s leave room for the whole second burst: 260 ms to its first request and 3 * 260
    // ms to its fourth, 1040 ms in all.
    sleep_ms(SNTP_IN_SYNC_S * 1000 + 2000);
    ASSERT_EQ(a_.requests.size(), 8u);
    EXPECT_EQ(a_.ticks[4] - synced_at, 10u + 250u + 600000u) << "reply, pause, ten minutes";
    EXPECT_EQ(g_rtc_sets, 1) << "the RTC only once per start";
  });
}

TEST_F(SntpTest, WithoutTheSetClockFlagTheOffsetIsKeptAndAClockChangeFollowed) {
  run([&] {
    ASSERT_TRUE(a_.start(kPort1));
    a_.offset_us = 200000;
    ASSERT_EQ(sntp_init(SNTP_ENABLE), 0);
    ASSERT_EQ(sntp_set_ntpserver(0, host_, kPort1), 0);
    ASSERT_TRUE(synced());
    EXPECT_EQ(sntp_get_offset().sec, 0);
    EXPECT_EQ(sntp_get_offset().usec, 200000);
    EXPECT_EQ(g_rtc_sets, 0);
    OssiTimeval tv{};
    _OssiClockGetTOD(&tv);
    uint64_t ms = uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + 200;
    EXPECT_EQ(sntp_ms_timestamp(), uint32_t(ms)) << "modulo 2^32";
    // The microseconds are added before the division so that a carry counts: 900000 + 200000 gives
    // one more second.
    EXPECT_EQ(sntp_time(), tv.tv_sec + SNTP_SECONDS_1900_1970 + (tv.tv_usec + 200000) / 1000000);
    // The board's clock went back 1.5 s, so the offset grows to keep the corrected time: 0.2 + 1.5
    // = 1.7 s.
    sntp_set_clock_change(-1500);
    EXPECT_EQ(sntp_get_offset().sec, 1);
    EXPECT_EQ(sntp_get_offset().usec, 700000);
    // 1.7 - 2.0 = -0.3 s, held as -1 s and +700000 us: the microseconds stay positive and the
    // seconds carry the sign.
    sntp_set_clock_change(2000);
    EXPECT_EQ(sntp_get_offset().sec, -1);
    EXPECT_EQ(sntp_get_offset().usec, 700000);
  });
}

TEST_F(SntpTest, TheShortestRoundTripOfFourWinsTiesKeepTheNewer) {
  run([&] {
    sntp_peer& p = sntp_ntpserver[0];
    const int32_t rtts[4] = {30, 20, 20, 40};  // newest first
    // The offset is the slot's own index, so filtered.offset_sec names the winner: slot 1, the
    // newer of the two samples with 20.
    for (int i = 0; i < 4; ++i) p.history[i] = sntp_sample{kStart, 0, rtts[i], i, 0};
    EXPECT_TRUE(sntp_data_filter(0));
    EXPECT_EQ(p.filtered.offset_sec, 1);
    EXPECT_EQ(p.history[0].rcv_sec, 0u) << "history cleared";
    // One sample is not enough, however short its round trip; the earlier result is wiped as well,
    // with rcv_sec 0 marking it empty.
    p.history[0] = sntp_sample{kStart, 0, 5, 9, 0};
    EXPECT_FALSE(sntp_data_filter(0));
    EXPECT_EQ(p.filtered.rcv_sec, 0u);
  });
}

TEST_F(SntpTest, ASilentServerGetsEightRequestsThenTheClientRetriesAfterAMinute) {
  run([&] {
    ASSERT_TRUE(a_.start(kPort1));
    a_.silent = true;
    ASSERT_EQ(sntp_init(SNTP_ENABLE | SNTP_SET_CLOCK), 0);
    ASSERT_EQ(sntp_set_ntpserver(0, host_, kPort1), 0);
    sleep_ms(8 * 750 + 1000);
    ASSERT_EQ(a_.requests.size(), 8u);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(a_.ticks[i] - a_.ticks[i - 1], 750u);
    EXPECT_EQ(sntp_poll_count, 0u);
    sleep_ms(60000);
    // The eighth request goes out 7 * 750 = 5250 ms after the first and the ninth at 66000 ms. The
    // sleeps add up to 67000 ms, which may let in a tenth, hence "at least".
    ASSERT_GE(a_.requests.size(), 9u);
    EXPECT_EQ(a_.ticks[8] - a_.ticks[7], 750u + 60000u);
    EXPECT_LT(board_sec() - kStart, 120u) << "clock not stepped";
  });
}

TEST_F(SntpTest, BadRepliesChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(sntp_pkt&)> spoil;
    int len;
  };
  // Each row departs from a sound reply in one respect. The sound first byte is 0x1C; 0x24 changes
  // only the version, 0x1B only the mode and 0xDC only the leap bits. Flipping 0x1000 in the
  // originate fraction moves it by about 1 us, so the stamp must match exactly, not nearly.
  const Case cases[] = {
      {"47 bytes", nullptr, 47},
      {"version 4", [](sntp_pkt& p) { p.li_vn_mode = 0x24; }, 48},
      {"client mode", [](sntp_pkt& p) { p.li_vn_mode = 0x1B; }, 48},
      {"leap 3", [](sntp_pkt& p) { p.li_vn_mode = 0xDC; }, 48},
      {"stratum 0", [](sntp_pkt& p) { p.stratum = 0; }, 48},
      {"stratum 16", [](sntp_pkt& p) { p.stratum = 16; }, 48},
      {"transmit 0", [](sntp_pkt& p) { p.xmt = sntp_ntp_ts{0, 0}; }, 48},
      {"another originate", [](sntp_pkt& p) { p.orig.frac ^= 0x1000; }, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run([&] {
      ASSERT_TRUE(a_.start(kPort1));
      // Large enough to tell: the scenario lasts about 6.5 s, so a clock under 20 s cannot have
      // taken a 30 s step.
      a_.offset_us = 30000000;
      a_.spoil = c.spoil;
      a_.reply_len = c.len;
      ASSERT_EQ(sntp_init(SNTP_ENABLE | SNTP_SET_CLOCK), 0);
      ASSERT_EQ(sntp_set_ntpserver(0, host_, kPort1), 0);
      sleep_ms(8 * 750 + 500);
      // A full round of eight, as with a silent server: a bad reply does not count as a sample.
      EXPECT_EQ(a_.requests.size(), 8u);
      EXPECT_EQ(sntp_poll_count, 0u);
      EXPECT_LT(board_sec() - kStart, 20u) << "clock not stepped";
      EXPECT_EQ(sntp_ntpserver[0].history[0].rcv_sec, 0u) << "nothing booked";
    });
    // A new peer drops the logged requests, the spoil routine and the length, which would
    // otherwise reach the next case. run() has already stopped the old one, so no socket is lost.
    a_ = NtpPeer{};
  }
}

TEST_F(SntpTest, APrimaryThatAnswersWinsOtherwiseTheSecondaryOnlyPolledWithAPrimary) {
  run([&] {
    ASSERT_TRUE(a_.start(kPort1));
    ASSERT_TRUE(b_.start(kPort2));
    a_.offset_us = 1000000;
    b_.offset_us = 3000000;
    ASSERT_EQ(sntp_init(SNTP_ENABLE), 0);
    ASSERT_EQ(sntp_set_ntpserver(1, host_, kPort2), 0);
    sleep_ms(3000);
    EXPECT_TRUE(b_.requests.empty()) << "only a secondary: the client waits";
    ASSERT_EQ(sntp_set_ntpserver(0, host_, kPort1), 0);
    ASSERT_TRUE(synced());
    sleep_ms(2000);
    EXPECT_EQ(b_.requests.size(), 4u) << "both are polled";
    EXPECT_EQ(sntp_get_offset().sec, 1);
    a_.silent = true;
    // Sleeps past the in-sync interval, with 10 s on top for the primary's unanswered requests: 8
    // * 750 ms is 6 s.
    sleep_ms(SNTP_IN_SYNC_S * 1000 + 10000);
    // Not 0, so the client still counts as in sync although the primary stayed silent this round.
    EXPECT_EQ(sntp_poll_count, 1u);
    EXPECT_EQ(sntp_get_offset().sec, 3) << "the secondary's offset";
  });
}

int g_discipline_calls = 0;
sntp_clock_offset g_discipline_seen{};
int g_discipline_result = 0;
int discipline(const sntp_clock_offset* o, void*) {
  ++g_discipline_calls;
  g_discipline_seen = *o;
  // 1 tells the client that the routine has corrected the clock, 0 that the client must keep the
  // offset.
  return g_discipline_result;
}

TEST_F(SntpTest, AClockDisciplineDecidesWhetherTheOffsetIsKept) {
  for (int result : {1, 0}) {
    SCOPED_TRACE(result);
    run([&] {
      g_discipline_calls = 0;
      g_discipline_result = result;
      ASSERT_TRUE(a_.start(kPort1));
      a_.offset_us = 2500000;
      ASSERT_EQ(sntp_set_clock_discipline_cb(discipline, nullptr), 0);
      EXPECT_EQ(sntp_set_clock_discipline_cb(discipline, nullptr), -1) << "one at a time";
      ASSERT_EQ(sntp_init(SNTP_ENABLE | SNTP_SET_CLOCK), 0);
      ASSERT_EQ(sntp_set_ntpserver(0, host_, kPort1), 0);
      ASSERT_TRUE(synced());
      EXPECT_EQ(g_discipline_calls, 1);
      EXPECT_EQ(g_discipline_seen.sec, 2);
      EXPECT_EQ(g_discipline_seen.usec, 500000);
      EXPECT_EQ(sntp_get_offset().sec, result ? 0 : 2) << "corrected by the routine, or kept";
      // Sync comes after about 3 * 250 = 750 ms; a step of 2.5 s would bring the clock to 3.25 s
      // and fail this.
      EXPECT_LT(board_sec() - kStart, 3u) << "the set-clock flag yields to the routine";
      EXPECT_EQ(g_rtc_sets, 0);
      // Unregistered here because the next pass registers again, which is refused while a routine
      // is set.
      EXPECT_EQ(sntp_set_clock_discipline_cb(nullptr, nullptr), 0);
    });
    a_ = NtpPeer{};
  }
}

TEST_F(SntpTest, ShutdownOfAClientThatNeverStartedAndPortZero) {
  run([&] {
    EXPECT_EQ(sntp_shutdown(), 0);
    EXPECT_EQ(sntp_init(0), 0);
    EXPECT_EQ(sntp_shutdown(), 0);
    // Only indexes 0, the primary, and 1, the secondary, exist.
    EXPECT_EQ(sntp_set_ntpserver(2, host_, 1), -1);
    EXPECT_EQ(sntp_set_ntpserver(0, host_, 0), 0);
    // Port 0 is accepted and replaced by the default, also while the client is not running.
    EXPECT_EQ(sntp_ntpserver[0].port, SNTP_PORT);
  });
}

}  // namespace
