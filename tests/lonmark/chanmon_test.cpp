// The channel monitors of the diagnostic node (the redundant port and the
// CN/IP port): interval records of the statistics service converted and
// sent when they change, a send that failed sent again, the limits and the
// interval written into the service, the clear and the up time.  The
// records are handed to the monitor as the service's interval does.
#include <gtest/gtest.h>

#include <map>

#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/stat.h"
#include "firmware/routing/stat_core.h"
#include "firmware/tavro/tavro_pkt.h"
#include "tests/lonmark/duo_fixture.h"

namespace {

using duotest::Bytes;
using duotest::hex;

constexpr int32_t kPort0 = 43, kPort1 = 67;  // the first NV of each port block
constexpr int32_t kClearStat = 91, kUpTime = 92, kMonitorIval = 93;

KdiHandle port_handle(int i) { return i == 0 ? Port2Qn(0) : Port2Qn(PortGetClassPort(PORT_CLASS_IP, 0)); }

// Hands the records to the monitor's interval callback of a port, as the
// statistics service does at the end of an interval.
void interval(int port, const TavroStatTotals& t, const TavroStatIval& last, const TavroStatIval& max) {
  const KdiHandle h = port_handle(port);
  for (int32_t i = 0; i < pTavroStat->port_count; ++i) {
    TavroStatPortItem& it = pTavroStat->items[i];
    if (it.handle != h) continue;
    for (uint32_t k = 0; k < STAT_IVAL_CBS; ++k) {
      if (it.cb[k] != nullptr) it.cb[k](h, &t, &last, &max, it.cb_user[k]);
    }
  }
  duotest::sleep_ms(20);
}

// Port 0's statistics outputs bound to 0x300 + slot; the updates since the
// last call by slot.
std::map<int, Bytes> sent() {
  std::map<int, Bytes> out;
  for (const auto& u : duotest::updates()) {
    if (u.selector >= 0x300 && u.selector < 0x300 + CHANMON_PORT_NVS) out[u.selector - 0x300] = u.data;
  }
  return out;
}

void bind_port0() {
  for (int s = CHANMON_NVO_PORT; s <= CHANMON_NVO_OVERLOAD_RATIO; ++s) duotest::bind(kPort0 + s, uint16_t(0x300 + s), true);
  duotest::updates();
}

struct Records {
  TavroStatTotals totals{};
  TavroStatIval last{};
  TavroStatIval max{};
};

Records busy() {
  Records r;
  r.totals.seconds = 90061;  // 1 day 1 h 1 min 1 s
  r.totals.frames = 5000;
  r.totals.crc = 7;
  r.totals.avg_fps = 12;
  r.totals.overload = 1;
  r.totals.overload_ratio = 50;
  r.last.frames_per_s = 40;
  r.last.utilisation = 700;
  r.last.crc_ratio = 3;
  r.last.missed_ratio = 1000;
  r.last.preambles_per_s = 2;
  r.max = r.last;
  r.max.utilisation = 1000;
  return r;
}

TEST(ChannelMonitor, IntervalValuesAreConvertedAndOnlyChangesGoOut) {
  duotest::run([] {
    duotest::commission();
    bind_port0();
    const Records r = busy();
    interval(0, r.totals, r.last, r.max);
    std::map<int, Bytes> got = sent();
    const std::map<int, Bytes> want = {
        {CHANMON_NVO_AVG_PACKETS, hex("0000000C")},    {CHANMON_NVO_IVAL_BAND_UTIL, hex("8C")},  // 70 %: 140
        {CHANMON_NVO_IVAL_CRC_ERROR, hex("01")},       {CHANMON_NVO_IVAL_MISS_PKT, hex("C8")},
        {CHANMON_NVO_IVAL_PACKETS, hex("00000028")},   {CHANMON_NVO_IVAL_MISS_PREA, hex("00000002")},
        {CHANMON_NVO_TOTAL_CRC_ERROR, hex("00000007")}, {CHANMON_NVO_TOTAL_PACKETS, hex("00001388")},
        {CHANMON_NVO_MAX_BAND_UTIL, hex("C8")},        {CHANMON_NVO_MAX_CRC_ERROR, hex("01")},
        {CHANMON_NVO_MAX_MISS_PKT, hex("C8")},         {CHANMON_NVO_MAX_PACKETS, hex("00000028")},
        {CHANMON_NVO_MAX_MISS_PREA, hex("00000002")},  {CHANMON_NVO_OVERLOAD, hex("C801")},
        {CHANMON_NVO_OVERLOAD_RATIO, hex("64")},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(duotest::fetch(kPort0 + CHANMON_NVO_ELAPSED_TIME), hex("0001 01 01 01 0000"));
    EXPECT_EQ(duotest::fetch(kPort0 + CHANMON_NVO_PORT), hex("0001"));
    EXPECT_EQ(duotest::fetch(kPort1 + CHANMON_NVO_PORT), hex("0002"));
    // The same records again: nothing changed, nothing goes out.
    interval(0, r.totals, r.last, r.max);
    EXPECT_TRUE(sent().empty());
    // A disabled port goes on converting but sends nothing.
    ASSERT_EQ(TavroChannelObjDisableObj(duotest::diag(), 0), 0);
    Records q = r;
    q.totals.overload = 0;
    q.last.utilisation = 3;
    interval(0, q.totals, q.last, q.max);
    EXPECT_TRUE(sent().empty());
    SNVT_elapsed_tm up{};
    TavroChannelObjPortStatus st[2];
    ASSERT_EQ(TavroChannelObjGetStatus(duotest::diag(), &up, st, 2), 0);
    EXPECT_EQ(st[0].enabled, 0u);
    EXPECT_EQ(st[0].ival_band_util, 1);
    EXPECT_EQ(st[0].overload.value, 0);
    EXPECT_EQ(st[1].port_number, 2);
    EXPECT_EQ(TavroChannelObjGetStatus(duotest::diag(), &up, st, 3), 22);
    EXPECT_EQ(RedNodeState(), RED_NODE_RUNNING);
    RedNodeCfg cfg{};
    RedNodeGetCfg(&cfg);
    EXPECT_EQ(cfg.channel_enabled[0], 0);  // persisted
  });
}

// Sends that fail (no packet to be had) are made again at the next
// interval, for every port of the event, although nothing changed.
TEST(ChannelMonitor, AValueWhoseSendFailedGoesOutAtTheNextInterval) {
  duotest::run([] {
    duotest::commission();
    bind_port0();
    const Records r = busy();
    const uint32_t limit = msgOutBuffer->limit;
    msgOutBuffer->limit = msgOutBuffer->in_use;
    interval(0, r.totals, r.last, r.max);
    msgOutBuffer->limit = limit;
    EXPECT_TRUE(sent().empty());
    interval(0, r.totals, r.last, r.max);
    const std::map<int, Bytes> got = sent();
    EXPECT_EQ(got.size(), 15u);
    EXPECT_EQ(got.count(CHANMON_NVO_IVAL_BAND_UTIL), 1u);
  });
}

TEST(ChannelMonitor, LimitsAndTheIntervalReachTheStatisticsService) {
  duotest::run([] {
    duotest::commission();
    duotest::bind(kPort0 + CHANMON_NCI_BAND_UTIL_LIMIT, 0x340, false);
    duotest::bind(kPort1 + CHANMON_NCI_MISS_PREA_LIMIT, 0x341, false);
    duotest::bind(kMonitorIval, 0x342, false);
    TavroStatPortCfg pc{};
    ASSERT_EQ(TavroStatGetPortConfig(port_handle(0), &pc), 0);
    EXPECT_EQ(pc.bandwidth, 700);  // the default 140, five times
    EXPECT_EQ(pc.crc, 50);
    struct Case {
      uint16_t selector;
      Bytes value;
      bool taken;
    };
    const Case cases[] = {
        {0x340, hex("C9"), false},                 // 201
        {0x340, hex("64"), true},                  // 100: 500 in the service
        {0x340, hex("6400"), false},               // a length of 2
        {0x341, hex("000003E9"), false},           // 1001
        {0x341, hex("000003E8"), true},            // 1000
        {0x342, hex("0000 12 00 00 0000"), false},  // 18 h
        {0x342, hex("0000 00 00 00 01F4"), false},  // 0.5 s
        {0x342, hex("0000 00 00 02 0000"), true},   // 2 s
        {0x342, hex("0000 00 00 05 0000"), true},   // 5 s
    };
    for (const Case& c : cases) {
      const int32_t nv = c.selector == 0x340 ? kPort0 + CHANMON_NCI_BAND_UTIL_LIMIT
                         : c.selector == 0x341 ? kPort1 + CHANMON_NCI_MISS_PREA_LIMIT
                                               : kMonitorIval;
      const Bytes before = duotest::fetch(nv);
      duotest::update(c.selector, c.value);
      EXPECT_EQ(duotest::fetch(nv), c.taken ? c.value : before) << int(c.selector);
    }
    ASSERT_EQ(TavroStatGetPortConfig(port_handle(0), &pc), 0);
    EXPECT_EQ(pc.bandwidth, 500);
    ASSERT_EQ(TavroStatGetPortConfig(port_handle(1), &pc), 0);
    EXPECT_EQ(pc.preambles, 1000u);
    TavroStatConfig sc{};
    ASSERT_EQ(TavroStatGetConfig(&sc), 0);
    EXPECT_EQ(sc.interval, 5000u);
    RedNodeCfg cfg{};
    RedNodeGetCfg(&cfg);
    EXPECT_EQ(cfg.band_util_limit[0], 100);
    EXPECT_EQ(cfg.miss_prea_limit[1], 1000u);
    EXPECT_EQ(cfg.monitor_ival.second, 5);
    // The API refuses what the NVs ignore, before anything changes.
    SNVT_elapsed_tm ival{0, 0, 0, 3, 0};
    TavroChannelObjLimits lim[2] = {{140, 10, 0}, {201, 10, 0}};
    EXPECT_EQ(TavroChannelObjSetConfigProps(duotest::diag(), &ival, lim, 2), 22);
    ASSERT_EQ(TavroStatGetConfig(&sc), 0);
    EXPECT_EQ(sc.interval, 5000u);
  });
}

TEST(ChannelMonitor, ClearStatWithStateOneResetsBothPorts) {
  duotest::run([] {
    // The statistics service counts its intervals on the time of day.
    const OssiTimeval now{1700000000, 0};
    ASSERT_EQ(_OssiClockSetTOD(&now), 0);
    duotest::commission();
    duotest::bind(kClearStat, 0x350, false);
    duotest::sleep_ms(6000);
    auto seconds = [](int port) {
      TavroStatTotals t{};
      EXPECT_EQ(TavroStatGetChannelStats(port_handle(port), &t, nullptr, nullptr), 0);
      return t.seconds;
    };
    ASSERT_GE(seconds(0), 4u);
    duotest::update(0x350, hex("C8 00"));  // state 0: stored only
    duotest::sleep_ms(100);
    EXPECT_GE(seconds(0), 4u);
    EXPECT_EQ(duotest::fetch(kClearStat), hex("C8 00"));
    duotest::update(0x350, hex("C8 01"));
    duotest::sleep_ms(100);
    EXPECT_LE(seconds(0), 1u);
    EXPECT_LE(seconds(1), 1u);
    // The up time counts from the monitor's start, without a time of day.
    const Bytes up = duotest::fetch(kUpTime);
    ASSERT_EQ(up.size(), 7u);
    EXPECT_GE(up[4], 6);
  });
}

}  // namespace
