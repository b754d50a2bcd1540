// Forwarding across the two-port router: frames sent on channel "ra" and
// what reaches "rb", by algorithm, tables, flood flag and frame kind.
#include <gtest/gtest.h>

#include <functional>

#include "firmware/routing/router.h"
#include "tests/routing/router_fixture.h"

namespace {

using namespace rtrtest;
using tavrotest::run;

// Table entry helpers (RAM copy): side, kind (0 subnet, 1 group), domain 0.
void set(uint32_t side, uint32_t group, uint32_t entry) {
  // The write runs on the stack task and touches the RAM copy alone; nothing here stores it in the
  // instance file.
  on_stack([=] { rtrCtx->instances[0].ram.t[rtr_table(side, group, 0) + entry] = 1; });
}
void algorithm(uint32_t alg) {
  on_stack([=] { rtrCtx->instances[0].ram_alg = alg; });
}
void flood_side0() {
  on_stack([] { rtrCtx->instances[0].flood[0] = 1; });
}

struct FwdCase {
  const char* name;
  std::function<void()> setup;
  const char* sent;      // on "ra"
  const char* expected;  // on "rb"; "" nothing
};

// Two lookups decide a frame entering at side 0 under CONFIGURED: the destination in side 0's
// table, the source subnet in side 1's. For 01 39 01 94 02 85 4B, subnet 2 must be listed on side
// 0 or the frame is dropped. If subnet 1 is then missing on side 1, the source 01 94 (node 20 with
// the top bit set) becomes 01 80, node 0. Groups and domain broadcasts are dropped instead of
// rewritten, except for a source subnet of 0.
TEST(RouterFwd, FramesCrossByAlgorithmTablesAndFlood) {
  // 1/20 on "ra" to 2/5, and the same from a listed source (subnet 1
  // listed in side 1's table).
  const char* kToSubnet2 = "01 39 01 94 02 85 4B 00 AA";
  // The second byte selects the address format in bits 2 and 3: 0x39 is subnet/node, 0x35 group,
  // 0x31 broadcast. A group or broadcast address is one byte shorter.
  const char* kGroup7 = "01 35 01 94 07 4B 00 AA";
  const char* kBroadcast = "01 31 01 94 00 4B 00 AA";
  auto listed = [] { set(1, 0, 1); };
  const FwdCase cases[] = {
      {"unlisted subnet: dropped", [] {}, kToSubnet2, ""},
      {"listed subnet, unlisted source: the half's subnet, node 0", [] { set(0, 0, 2); }, kToSubnet2,
       "01 39 01 80 02 85 4B 00 AA"},
      {"listed subnet and source: unchanged", [&] { set(0, 0, 2); listed(); }, kToSubnet2, kToSubnet2},
      {"group from an unlisted source subnet: dropped", [] { set(0, 1, 7); }, kGroup7, ""},
      {"group from a listed source", [&] { set(0, 1, 7); listed(); }, kGroup7, kGroup7},
      {"group from source subnet 0: the half's subnet", [] { set(0, 1, 7); }, "01 35 00 94 07 4B 00 AA",
       "01 35 01 80 07 4B 00 AA"},
      {"domain broadcast from an unlisted source: dropped", [] {}, kBroadcast, ""},
      {"domain broadcast from a listed source", listed, kBroadcast, kBroadcast},
      {"foreign domain under CONFIGURED", [&] { set(0, 0, 2); listed(); }, "01 39 01 94 02 85 4C 00 AA", ""},
      {"frame for the router node, flooded: stays", flood_side0, "01 39 01 94 01 81 4B 00 AA", ""},
      {"LEARNING: nothing", [] { algorithm(TAVRO_RTR_LEARNING); }, kBroadcast, ""},
      {"LEARNING with the flood flag", [] {
         algorithm(TAVRO_RTR_LEARNING);
         flood_side0();
       },
       kToSubnet2, kToSubnet2},
      {"BRIDGE: a matched domain", [] { algorithm(TAVRO_RTR_BRIDGE); }, kToSubnet2, kToSubnet2},
      {"BRIDGE: a foreign domain", [] { algorithm(TAVRO_RTR_BRIDGE); }, "01 39 01 94 02 85 4C 00 AA", ""},
      {"REPEATER: a foreign domain", [] { algorithm(TAVRO_RTR_REPEATER); }, "01 39 01 94 02 85 4C 00 AA",
       "01 39 01 94 02 85 4C 00 AA"},
      {"service pin in the zero-length domain leaves in domain 4B", [] {},
       "01 30 00 80 00 7F 00 0C 4A 00 00 01 90 00 00 00 00 00 00 01",
       "01 31 01 80 00 4B 7F 00 0C 4A 00 00 01 90 00 00 00 00 00 00 01"},
  };
  // Each case gets its own board, so table entries, algorithm and flood flag don't leak into the
  // next one. The setup comes after start because it edits the tables of the running instance.
  for (const FwdCase& c : cases) {
    run(board(), [&] {
      Router r;
      start(&r);
      c.setup();
      take(&r.tb);
      send(&r.ta, hex(c.sent));
      tavrotest::sleep_ms(30);
      std::vector<Bytes> got = take(&r.tb);
      if (*c.expected == 0) {
        EXPECT_TRUE(got.empty()) << c.name;
      } else {
        // Guards got[0]. On failure it leaves just this lambda, so the remaining cases still run.
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], hex(c.expected)) << c.name;
      }
    });
  }
}

TEST(RouterFwd, TheStacksOwnPacketKeepsItsSenderWhenTheCopyIsRewritten) {
  // A Query Status to subnet 1 by subnet broadcast from 1/20, subnet 1
  // forwarded but not listed as a source: the copy on "rb" leaves as 1/0,
  // and the half answers the tool itself.
  run(board(), [] {
    Router r;
    start(&r);
    set(0, 0, 1);
    take(&r.ta);
    send(&r.ta, hex("01 11 01 94 01 4B 03 51"));
    tavrotest::sleep_ms(40);
    std::vector<Bytes> far = take(&r.tb);
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(far[0], hex("01 11 01 80 01 4B 03 51"));
    bool answered = false;
    for (const Bytes& f : take(&r.ta)) {
      // Picks frames sent by the half, node 1/1. The tool's own request has node 20 as its source
      // and is skipped.
      if (f.size() > 6 && ((f[1] >> 4) & 3) == 1 && f[2] == 0x01 && (f[3] & 0x7F) == 1) {
        // The answer must go to 1/20. Had the rewrite for "rb" altered the packet the stack itself
        // handles, it would be addressed to 1/0.
        EXPECT_EQ(f[4], 0x01);
        EXPECT_EQ(f[5] & 0x7F, 20);
        answered = true;
      }
    }
    EXPECT_TRUE(answered);
  });
}

TEST(RouterFwd, DisabledForwardingCountsAndWritesNothing) {
  run(board(), [] {
    Router r;
    start(&r);
    set(1, 0, 1);
    TavroRtrStats st{};
    // Reading takes the counts, so this first read clears whatever start-up traffic had added.
    ASSERT_EQ(TavroRtrGetStats(0, &st), 0);
    st = {};
    ASSERT_EQ(TavroRtrInstanceDisableFwd(0), 0);
    send(&r.ta, hex("01 31 01 94 00 4B 00 AA"));
    tavrotest::sleep_ms(30);
    EXPECT_TRUE(take(&r.tb).empty());
    ASSERT_EQ(TavroRtrGetStats(0, &st), 0);
    // The frame is counted for the far side although forwarding was disabled and nothing appeared
    // on "rb".
    EXPECT_EQ(st.forwarded[1], 1u);
    EXPECT_EQ(st.handle[1], r.b);
    EXPECT_EQ(st.port[1], 1);
    ASSERT_EQ(TavroRtrInstanceEnableFwd(0), 0);
    send(&r.ta, hex("01 31 01 94 00 4B 00 AA"));
    tavrotest::sleep_ms(30);
    EXPECT_EQ(take(&r.tb).size(), 1u);
    // Read twice: the counts were taken.
    st = {};
    // Takes the count of the frame sent after enabling; the read after it must then find 0.
    ASSERT_EQ(TavroRtrGetStats(0, &st), 0);
    st = {};
    ASSERT_EQ(TavroRtrGetStats(0, &st), 0);
    EXPECT_EQ(st.forwarded[1], 0u);
    EXPECT_EQ(TavroRtrGetStats(1, &st), 3);
  });
}

}  // namespace
