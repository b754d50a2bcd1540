// The bus-loop monitor on the ring of a Brisa Duo: the ring broken and
// mended between two stations, supervision switched off, the heartbeat
// and its send time; and the object requests every block answers.
#include <gtest/gtest.h>

#include <string>

#include "firmware/app/product.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redloop.h"
#include "tests/lonmark/duo_fixture.h"

namespace {

using duotest::Bytes;
using duotest::hex;
namespace ch = media::cea709;

constexpr int32_t kLoopOK = 14, kLoopStatus = 15, kMaxSendTime = 16;

std::vector<RedAlarmLogRec> open_alarms(int32_t code) {
  std::vector<RedAlarmLogRec> all(RED_ALARM_COUNT), out;
  RedAlarmLogGet(all.data(), int32_t(all.size()));
  for (const RedAlarmLogRec& r : all) {
    if (r.code == code) out.push_back(r);
  }
  return out;
}

// Frames from a node on one segment of the ring, enough for the pair to
// see which ports hear them.
void traffic(int frames = 12) {
  for (int i = 0; i < frames; ++i) {
    duotest::send(hex("01 31 01 94 00 4B 3F 00"));  // a broadcast from 1/20
    duotest::sleep_ms(30);
  }
  duotest::sleep_ms(100);
}

TEST(BusLoop, ABreakOpensTheRingOnceAndMendingClosesIt) {
  duotest::run([] {
    duotest::commission();
    duotest::place_probe(1000);
    traffic();
    EXPECT_EQ(duotest::fetch(kLoopOK), hex("C8 01"));
    EXPECT_EQ(bPortWarning[0], 0u);

    ASSERT_TRUE(ch::ring_break(duotest::kRing, 2500));
    traffic();
    traffic();
    EXPECT_EQ(duotest::fetch(kLoopOK), hex("00 00"));
    EXPECT_EQ(duotest::fetch(kLoopStatus), hex("40 00 00 00 00 00 00 00"));  // bit 1, ring open
    EXPECT_EQ(bPortWarning[0], 1u);
    auto open = open_alarms(RED_ALARM_RING_OPEN);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].clear.tv_sec, 0u);
    RedLoopObjStatus st{};
    ASSERT_EQ(RedLoopObjGetStatus(&st), 0);
    EXPECT_EQ(st.ring_open, 1u);

    ASSERT_TRUE(ch::ring_mend(duotest::kRing, 2500));
    traffic();
    EXPECT_EQ(duotest::fetch(kLoopOK), hex("C8 01"));
    EXPECT_EQ(bPortWarning[0], 0u);
    open = open_alarms(RED_ALARM_RING_OPEN);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NE(open[0].clear.tv_sec, 0u);

    // Monitoring off, as the twin router switches it in the backup.
    ASSERT_EQ(RedLoopObjDisable(0), 0);
    EXPECT_EQ(duotest::fetch(kLoopOK), hex("00 FF"));
    EXPECT_EQ(duotest::fetch(kLoopStatus), hex("80 00 00 00 00 00 00 00"));  // bit 0, inactive
    ASSERT_EQ(RedLoopObjGetStatus(&st), 0);
    EXPECT_EQ(st.running, 0u);
    ASSERT_EQ(RedLoopObjEnable(), 0);
    EXPECT_EQ(duotest::fetch(kLoopOK), hex("C8 01"));
  });
}

TEST(BusLoop, TheHeartbeatFollowsTheMaxSendTime) {
  duotest::run([] {
    duotest::commission();
    duotest::bind(kLoopOK, 0x140, true);
    duotest::bind(kLoopStatus, 0x141, true);
    duotest::bind(kMaxSendTime, 0x142, false);
    auto count = [](uint32_t ms) {
      duotest::updates();
      duotest::sleep_ms(ms);
      int n = 0;
      for (const auto& u : duotest::updates()) n += u.selector == 0x140 ? 1 : 0;
      return n;
    };
    EXPECT_EQ(count(10000), 0);  // 0: no heartbeat
    struct Case {
      Bytes value;
      Bytes stored;
    };
    const Case cases[] = {
        {hex("0014"), hex("0014")},    // 2 s
        {hex("8CA1"), hex("0014")},    // 36001: ignored
        {hex("000A00"), hex("0014")},  // a length of 3: ignored
    };
    for (const Case& c : cases) {
      duotest::update(0x142, c.value);
      EXPECT_EQ(duotest::fetch(kMaxSendTime), c.stored);
    }
    EXPECT_EQ(count(10000), 5);
    uint16_t t = 36001;
    EXPECT_EQ(RedLoopObjSetMaxSendTime(&t), 22);
    t = 0;
    ASSERT_EQ(RedLoopObjSetMaxSendTime(&t), 0);
    duotest::sleep_ms(2100);
    EXPECT_EQ(count(10000), 0);
    EXPECT_EQ(duotest::fetch(17), Bytes{1});  // the versions
    EXPECT_EQ(duotest::fetch(18), Bytes{0});
  });
}

// nviRequest of the node object reaches each block; nvoStatus answers.
TEST(Blocks, EveryBlockAnswersObjectRequests) {
  duotest::run([] {
    duotest::commission();
    duotest::bind(0, 0x100, false);
    struct Case {
      uint8_t request;
      Bytes flags;  // the four flag bytes of nvoStatus
    };
    const Case cases[] = {
        {5, hex("20 00 50 00")},  // report mask: disabled, in alarm, report mask
        {3, hex("40 00 00 00")},  // self test: invalid request
        {1, hex("20 00 00 00")},  // disabled
        {2, hex("20 00 00 00")},  // update status
        {7, hex("00 00 00 00")},  // enabled again
    };
    for (uint16_t object = 1; object <= 5; ++object) {
      for (const Case& c : cases) {
        duotest::update(0x100, {uint8_t(object >> 8), uint8_t(object), c.request});
        Bytes st = duotest::fetch(1);
        ASSERT_EQ(st.size(), 6u) << object;
        EXPECT_EQ(Bytes(st.begin(), st.begin() + 2), (Bytes{0, uint8_t(object)})) << object;
        Bytes flags(st.begin() + 2, st.end());
        flags[2] &= 0x50;  // in alarm and report mask; the rest is the node object's
        EXPECT_EQ(flags, c.flags) << "object " << object << " request " << int(c.request);
      }
    }
  });
}

}  // namespace
