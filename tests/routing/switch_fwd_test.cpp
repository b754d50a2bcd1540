// Learning and forwarding of a four-port switch: where frames go, what is
// learned from them, and the group learning that the timer commits.
#include <gtest/gtest.h>

#include "firmware/routing/switch_core.h"
#include "firmware/routing/switch_file.h"
#include "tests/routing/switch_fixture.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using namespace swtest;
using Ports = std::set<int>;

// A four-port switch with every port started, in the configuration given.
template <typename Body>
void with_switch(const TavroSwConfig* cfg, Body body) {
  tavrotest::run({}, [&] {
    start_devices();
    if (cfg != nullptr) {
      ASSERT_EQ(TavroSwSetConfig(cfg), 0);
    }
    ASSERT_EQ(start_switch(4), 0);
    for (int i = 0; i < 4; ++i) start_port(i);
    body();
    end();
  });
}

TEST(SwitchForwarding, UnicastsFollowTheLearnedNodes) {
  with_switch(nullptr, [] {
    // Unknown: every port of the forward mask.
    EXPECT_EQ(receive(0, unicast(1, 5, 1, 9)), (Ports{1, 2, 3}));
    // 1/9 answers from port 2: learned there, and its next five frames are
    // still flooded, in case it moved.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(receive(2, unicast(1, 9, 1, 5)), (Ports{0, 1, 3})) << i;
    EXPECT_EQ(receive(2, unicast(1, 9, 1, 5)), (Ports{0}));
    EXPECT_EQ(receive(1, unicast(0, 0, 1, 9)), (Ports{2}));
    // A unicast to a node on the input port goes nowhere, and is counted so.
    EXPECT_EQ(receive(0, unicast(0, 0, 1, 5)), (Ports{}));
    SwStatistics st = statistics();
    EXPECT_EQ(st.forwarded[0][0], 1u);
    EXPECT_EQ(st.forwarded[2][0], 6u);
    EXPECT_EQ(st.forwarded[2][1], 5u);
    EXPECT_EQ(st.received[2], 6u);
    // A node that moves back and forth keeps one entry (1/5 has the
    // other): five frames after its last move are flooded, not one per move.
    for (int i = 0; i < 20; ++i) receive(i % 2 == 0 ? 3 : 2, unicast(1, 9, 1, 5));
    int listed = 0;
    for (SwLearnedNode* e = sw->learned[0]; e != nullptr; e = e->next) ++listed;
    EXPECT_EQ(listed, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(receive(2, unicast(1, 9, 1, 5)), (Ports{0, 1, 3})) << i;
    EXPECT_EQ(receive(2, unicast(1, 9, 1, 5)), (Ports{0}));
  });
}

TEST(SwitchForwarding, TheDestinationNodeIsReadWithoutItsFlagBit) {
  with_switch(nullptr, [] {
    receive(3, unicast(2, 127, 0, 0));
    for (int i = 0; i < 5; ++i) receive(3, unicast(2, 127, 0, 0));
    // Byte 5 carries 0xFF for node 127: the entry is that of node 127.
    EXPECT_EQ(receive(0, unicast(0, 0, 2, 127)), (Ports{3}));
  });
}

TEST(SwitchForwarding, GroupsAreFloodedUntilTheirMembersAreLearned) {
  with_switch(nullptr, [] {
    auto group = [](uint8_t pdu_format, uint8_t pdu0, bool alt = false) {
      return make(kGroup, 0, 0, {7}, {0x4B}, pdu_format, {pdu0, 0x01}, alt);
    };
    EXPECT_EQ(receive(0, group(3, 0x42)), (Ports{1, 2, 3}));  // unacknowledged
    EXPECT_EQ(receive(0, group(0, 0x10)), (Ports{1, 2, 3}));  // repeated
    // An acknowledged one starts a candidate; the members on port 2 answer.
    EXPECT_EQ(receive(0, group(0, 0x00)), (Ports{1, 2, 3}));
    receive(2, make(kGroupAck, 0, 0, {0, 0x80, 7, 1}, {0x4B}, 0, {0x20}));
    tavrotest::sleep_ms(2 * SW_TIMER_MS + 100);
    EXPECT_EQ(sw->slots[0].group[7], 0x05);
    EXPECT_EQ(sw->wr[0].grp_dirty, 1);  // written back by a later tick
    EXPECT_EQ(receive(0, group(0, 0x00)), (Ports{2}));
    EXPECT_EQ(receive(0, group(3, 0x42)), (Ports{1, 2, 3}));
    // Retries mean members did not answer: after more than ten the group
    // is unlearned and counted.
    for (int i = 0; i < 10; ++i) receive(0, group(0, 0x00, true));
    EXPECT_EQ(sw->slots[0].group[7], 0x05);
    receive(0, group(0, 0x00, true));
    EXPECT_EQ(sw->slots[0].group[7], SW_UNKNOWN);
    EXPECT_EQ(statistics().group[7][0], 2u);  // the commit and the unlearning
  });
}

TEST(SwitchForwarding, SubnetBroadcastsWithFloodingOffGoWhereTheSubnetLives) {
  for (bool flooding : {true, false}) {
    TavroSwConfig c = SwitchDefaultConfig();
    if (!flooding) c.flags &= uint8_t(~TAVRO_SW_SB_FLOODING);
    with_switch(&c, [flooding] {
      auto bcast = [](uint8_t subnet) { return make(kBroadcast, 0, 0, {subnet}, {0x4B}, 3, {0x42}); };
      EXPECT_EQ(receive(0, bcast(3)), (Ports{1, 2, 3}));  // nothing known of subnet 3
      receive(2, unicast(3, 4, 1, 1));
      receive(1, unicast(3, 5, 1, 1));
      EXPECT_EQ(receive(0, bcast(3)), flooding ? (Ports{1, 2, 3}) : (Ports{1, 2})) << flooding;
      EXPECT_EQ(receive(0, bcast(0)), (Ports{1, 2, 3}));
    });
  }
}

TEST(SwitchForwarding, LockedAndBlockedDomainsReachTheFloodMaskOnly) {
  TavroSwConfig c = SwitchDefaultConfig();
  c.flood[0] = 0x08;
  c.flags |= TAVRO_SW_BLOCK_DOMAINS;
  with_switch(&c, [] {
    TavroSwDomain locked{1, {0x4B}, 0};
    ASSERT_EQ(TavroSwAddLockedDomain(&locked), 0);
    EXPECT_EQ(receive(0, unicast(1, 5, 1, 9)), (Ports{3}));
    EXPECT_EQ(sw->slots[0].length, SW_FREE);  // nothing learned
    // With unknown domains blocked, a new domain takes no slot.
    EXPECT_EQ(receive(0, unicast(1, 5, 1, 9, {0x11, 0x22, 0x33})), (Ports{3}));
    EXPECT_EQ(receive(1, unicast(1, 5, 1, 9, {0x11, 0x22, 0x33})), (Ports{}));
  });
}

TEST(SwitchForwarding, ASlotIsReplacedOnlyAfterAnHourWithoutTraffic) {
  with_switch(nullptr, [] {
    for (uint8_t d = 1; d <= 4; ++d) receive(0, unicast(1, 5, 1, 9, {d}));
    sw->slots[3].fixed = 1;
    // No slot left: the fifth domain is flooded and not learned.
    EXPECT_EQ(receive(1, unicast(1, 6, 1, 5, {5})), (Ports{0, 2, 3}));
    EXPECT_EQ(receive(1, unicast(1, 6, 1, 5, {5})), (Ports{0, 2, 3}));
    // Domain 2 stays busy; after 150 ticks the oldest non-fixed slot goes.
    for (int t = 0; t < 149; ++t) {
      tavrotest::sleep_ms(SW_TIMER_MS);
      if (t % 50 == 0) receive(0, unicast(1, 5, 1, 9, {2}));
    }
    receive(1, unicast(1, 6, 1, 5, {5}));
    EXPECT_EQ(sw->slots[0].id[0], 1);
    for (int t = 0; t < 3; ++t) {
      tavrotest::sleep_ms(SW_TIMER_MS);
      if (t % 50 == 0) receive(0, unicast(1, 5, 1, 9, {2}));
    }
    receive(1, unicast(1, 6, 1, 5, {5}));
    EXPECT_EQ(sw->slots[0].length, 1);
    EXPECT_EQ(sw->slots[0].id[0], 5);  // domain 1's slot, the oldest
    EXPECT_EQ(sw->slots[0].node[1][5], SW_UNKNOWN);
    EXPECT_EQ(sw->slots[3].id[0], 4);  // fixed: kept
  });
}

TEST(SwitchForwarding, ShortFramesAreNeitherLearnedNorForwarded) {
  with_switch(nullptr, [] {
    Frame f = unicast(1, 5, 1, 9, {1, 2, 3, 4, 5, 6});
    f.bytes.resize(8);  // address and two domain bytes
    EXPECT_EQ(receive(0, f), (Ports{}));
    EXPECT_EQ(sw->slots[0].length, SW_FREE);
    // A class without an address still has its source: three bytes do not.
    Frame odd = make(1, 1, 5, {}, {}, 0, {});
    odd.bytes.resize(3);
    EXPECT_EQ(receive(1, odd), (Ports{}));
    EXPECT_EQ(statistics().received[0], 1u);
    EXPECT_EQ(statistics().forwarded[1][1], 1u);
  });
}

TEST(SwitchForwarding, StoppedPortsAndMasks) {
  TavroSwConfig c = SwitchDefaultConfig();
  c.forward[0] = 0x0B;  // not to port 2
  with_switch(&c, [] {
    EXPECT_EQ(receive(0, unicast(1, 5, 1, 9)), (Ports{1, 3}));
    stop_port(3);
    EXPECT_EQ(receive(0, unicast(1, 5, 1, 9)), (Ports{1}));
    start_port(3);
    EXPECT_EQ(receive(0, unicast(1, 5, 1, 9)), (Ports{1, 3}));
    EXPECT_EQ(sw->isolated[2], 0u);
  });
}

}  // namespace
