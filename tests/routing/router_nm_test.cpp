// The router halves' network management: the table and status commands
// and their failure codes, Query ID and Write Memory with the algorithm,
// authentication, the far-side escape and module 0x8F.
#include <gtest/gtest.h>

#include "firmware/routing/router.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "tests/routing/router_fixture.h"

namespace {

using namespace rtrtest;
using tavrotest::run;

struct Step {
  const char* apdu;
  const char* answer;  // "" no answer
};

void script(Router* r, const Bytes& head, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    EXPECT_EQ(ask(&r->ta, head, hex(s.apdu)), hex(s.answer)) << s.apdu;
  }
}

TEST(RouterNm, TableAndStatusCommandsOnHalfA) {
  run(board(), [] {
    Router r;
    start(&r);
    script(&r, to_a(),
           {
               {"7C", "3C 00 00"},
               {"6C 03", "0C"},         // Set Node Mode without its state: neither half changes
               {"7C 00", "1C"},         // wrong length
               {"74 03", "14"},         // no such mode
               {"78 01", "18"},         // wrong length
               {"76 00 07 00 00 00 00 00 00 80", "36"},  // subnets 0, 1, 2 and 63 in EEPROM
               {"7B 20", "3B 07 00 00 00 00 00 00 80"},
               {"7B 00", "3B 00 00 00 00 00 00 00 00"},  // RAM untouched
               {"74 01", "34"},                           // RAM = EEPROM
               {"7B 00", "3B 06 00 00 00 00 00 00 80"},  // but subnet 0 is never forwarded
               {"7C", "3C 00 01"},
               {"7A 00 02", "3A"},                       // RAM only
               {"7B 00", "3B 02 00 00 00 00 00 00 80"},
               {"7B 20", "3B 07 00 00 00 00 00 00 80"},
               {"77 C1 09", "37"},                       // group 9 of domain 1, both copies
               {"7B E0", "3B 00 02 00 00 00 00 00 00"},
               {"79 C0 09", "39"},                       // RAM only
               {"7B C0", "3B 00 00 00 00 00 00 00 00"},
               {"7B E0", "3B 00 02 00 00 00 00 00 00"},
               {"75 20", "35"},                          // the first EEPROM quarter cleared
               {"7B 20", "3B 00 00 00 00 00 00 00 00"},
               {"6D 02 00 37 01", "2D 00"},
               {"6E 02 00 37 01 00 01", "0E"},  // LEARNING is locked
               {"6E 02 00 37 01 00 04", "0E"},
               {"6E 02 00 37 01 00 02", "2E"},
               {"7C", "3C 02 01"},
               {"74 02", "34"},
           });
    uint32_t ram_alg = 9;
    on_stack([&] { ram_alg = rtrCtx->instances[0].ram_alg; });
    EXPECT_EQ(ram_alg, TAVRO_RTR_BRIDGE);
    // The same tables seen from half B are side 1's: empty.
    EXPECT_EQ(ask(&r.tb, to_b(), hex("7B 20")), hex("3B 00 00 00 00 00 00 00 00"));
  });
}

TEST(RouterNm, QueryIdIsAnsweredWhileTheRouterIsNotOnline) {
  run(board(), [] {
    Router r;
    start(&r, false);
    const Bytes head = hex("0F 10 01 94 00");  // broadcast, zero-length domain
    const Bytes a = ask(&r.ta, head, hex("61 00 02 00 37 01 00"));
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ(a[0], 0x21);
    EXPECT_EQ(Bytes(a.begin() + 1, a.begin() + 7), Bytes(GetQnCtxFromHandle(r.a)->node.mem.ro, GetQnCtxFromHandle(r.a)->node.mem.ro + 6));
    EXPECT_EQ(ask(&r.tb, head, hex("61 00 02 00 37 01 00")).size(), 15u);
    // Another algorithm in the condition: no answer.
    EXPECT_TRUE(ask(&r.ta, head, hex("61 00 02 00 37 01 02")).empty());
    on_stack([&] {
      TavroSetNodeState(GetQnCtxFromHandle(r.a), TAVRO_NODE_CONFIGURED);
      TavroSetNodeState(GetQnCtxFromHandle(r.b), TAVRO_NODE_CONFIGURED);
    });
    EXPECT_TRUE(ask(&r.ta, head, hex("61 00 02 00 37 01 00")).empty());
    EXPECT_TRUE(ask(&r.tb, head, hex("61 00 02 00 37 01 00")).empty());
  });
}

TEST(RouterNm, AuthenticatedManagementIsRequiredWhereTheNodeSaysSo) {
  run(board(), [] {
    Router r;
    start(&r);
    on_stack([&] { TavroCfgByte(GetQnCtxFromHandle(r.a), 24) |= 0x10; });
    EXPECT_TRUE(ask(&r.ta, to_a(), hex("78 01 02")).empty());
    uint8_t last = 0, entry = 1;
    on_stack([&] {
      last = GetQnCtxFromHandle(r.a)->node.flags.last_error;
      entry = rtrCtx->instances[0].ram.t[rtr_table(0, 0, 0) + 2];
    });
    EXPECT_EQ(last, 0xA0);
    EXPECT_EQ(entry, 0);
    // The far-side escape: Query ID passes, anything else fails.
    EXPECT_EQ(ask(&r.ta, to_a(), hex("7E 71 00")), hex("1E"));
    // Unknown codes whose low bits once passed unchecked: 0x72 too.
    EXPECT_EQ(ask(&r.ta, to_a(), hex("7E 72 00 00 01")), hex("1E"));
  });
}

TEST(RouterNm, TheFarSideEscapeRelaysTheFarHalfsAnswer) {
  run(board(), [] {
    Router r;
    start(&r);
    ASSERT_EQ(ask(&r.tb, to_b(), hex("78 01 07")), hex("38"));
    // Half A asks half B for its side's table.
    EXPECT_EQ(ask(&r.ta, to_a(), hex("7E 7B 20"), 200), hex("3B 80 00 00 00 00 00 00 00"));
    // A far request that gets no answer.
    EXPECT_EQ(ask(&r.ta, to_a(), hex("7E 61 00 02 00 37 01 03"), 3000), hex("1E"));
    EXPECT_EQ(ask(&r.ta, to_a(), hex("7E")), hex("1E"));
    EXPECT_EQ(ask(&r.ta, to_a(), hex("7E 7E 7C")), hex("1E"));
  });
}

TEST(RouterNm, Module8FSetsAndReportsThePortMasks) {
  run(board(), [] {
    Router r;
    start(&r);
    script(&r, to_a(),
           {
               {"7D 8F 01 70", "3D FF FF FF FF"},
               {"7D 8F 01 00 70", "1D"},  // length 4: not taken; the stack refuses it
               {"7D 8F 02 FF FF FF FE 74", "3D"},
               {"7D 8F 01 70", "3D FF FF FF FC"},
               {"7D 8F 02 FF FF FF FF 73", "3D"},
               {"7D 8F 04 01 00 6C", "3D"},
               {"7D 8F 03 6E", "3D 01 00"},
           });
    // Port 1 is flooded from side 0 now; port 0 and 1 were disabled once.
    bool flooded = false, disabled = false;
    for (auto [port, bits] : statuses) {
      if (port == 1 && (bits & 1)) flooded = true;
      if (bits & 2) disabled = true;
    }
    EXPECT_TRUE(flooded);
    EXPECT_TRUE(disabled);
  });
}

}  // namespace
