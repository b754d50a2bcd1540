// Network management of a two-port switch on the wire: the router-half
// commands each port's node answers, and the management modules 0x85 and
// 0x86.  The switch's ports share the test channel, so it forwards nothing
// (forward masks 0) and only answers.
#include <gtest/gtest.h>

#include "firmware/routing/switch.h"
#include "firmware/routing/switch_core.h"
#include "firmware/routing/switch_file.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;

// The permission callback returns this; start_switch_nodes sets it back to 1, so one test's
// refusal does not carry over.
int g_allowed = 1;
int allowed(uintptr_t) { return g_allowed; }

// The configuration is set before TavroSwInit, and both ports are opened and added before
// TavroStart. The ASSERT macros return from this function only, so a test goes on even when a step
// here fails.
void start_switch_nodes(Nodes* n) {
  TavroInitParams p;
  TavroInitStackInitStruct(&p);
  int32_t devices = 2;
  ASSERT_EQ(TavroInit(&devices, &p, nullptr), 0);
  TavroSwConfig c = SwitchDefaultConfig();
  for (uint8_t& m : c.forward) m = 0;
  ASSERT_EQ(TavroSwSetConfig(&c), 0);
  n->a = tavrotest::open_port("KdiPort1");
  n->b = tavrotest::open_port("KdiPort2");
  ASSERT_NE(n->a, 0u);
  ASSERT_NE(n->b, 0u);
  g_allowed = 1;
  TavroSwInitParams sp{2, 0, nullptr, nullptr, nullptr, allowed, 0};
  ASSERT_EQ(TavroSwInit(&sp), 0);
  TavroSwPortParams pa{0, TAVRO_SW_SIDE0, -1}, pb{1, TAVRO_SW_SIDE0, -1};
  ASSERT_EQ(TavroSwAddPort(n->a, 0, &pa), 0);
  ASSERT_EQ(TavroSwAddPort(n->b, 1, &pb), 0);
  // With two ports in the switch, the far side of one is the other.
  EXPECT_EQ(TavroSwGetFarSide(n->b), n->a);
  ASSERT_EQ(TavroStart(n->a, 0), 0);
  ASSERT_EQ(TavroStart(n->b, 0), 0);
  configure(n->a, {});
  configure(n->b, {1, 2});
  media::cea709::tap_attach(&n->tap, "tv");
}

// Wraps a module request: 0x7D, the body, and a checksum byte that brings the body's sum to 0
// modulo 256. The 0x7D is not summed. Body 86 05 sums to 0x8B, so the request is 7D 86 05 75.
Bytes esc(const Bytes& body) {
  Bytes a{0x7D};
  uint8_t sum = 0;
  for (uint8_t b : body) {
    a.push_back(b);
    sum = uint8_t(sum + b);
  }
  a.push_back(uint8_t(0x100 - sum));
  return a;
}

struct Case {
  const char* name;
  Bytes apdu;
  Bytes answer;
};

// An accepted request is answered with its low five bits plus 0x20 and a refused one with the low
// five bits alone: 0x74 gives 0x34 or 0x14, 0x6E gives 0x2E or 0x0E. The table commands are
// accepted, yet the report at the end still reads FF throughout.
TEST(SwitchNm, EachPortIsAHalfOfARepeater) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Nodes n;
    start_switch_nodes(&n);
    const Case cases[] = {
        {"router status", hex("7C"), hex("3C 03 00")},
        {"router mode 1", hex("74 01"), hex("34")},
        {"router status after it", hex("7C"), hex("3C 03 01")},
        {"router mode 2", hex("74 02"), hex("14")},
        {"router mode without a byte", hex("74"), hex("14")},
        {"the algorithm", hex("6D 02 00 37 01"), hex("2D 03")},
        {"writing BRIDGE", hex("6E 02 00 37 01 00 02"), hex("0E")},
        {"writing REPEATER", hex("6E 02 00 37 01 00 03"), hex("2E")},
        {"clear table", hex("75 00"), hex("35")},
        {"download table", hex("76 00 01 02 03 04 05 06 07 08"), hex("36")},
        {"download table short", hex("76 00 01"), hex("16")},
        {"group forward", hex("77 00 05"), hex("37")},
        {"subnet no forward", hex("7A 00 05"), hex("3A")},
        {"table report", hex("7B 00"), hex("3B FF FF FF FF FF FF FF FF")},
    };
    // The cases run in table order on one switch, and the second router status depends on the mode
    // change before it.
    for (const Case& c : cases) EXPECT_EQ(ask(&n, to_b(), c.apdu), c.answer) << c.name;
    // Index 1 is port b. The mode is still the one from 74 01, as the two refused changes left it
    // alone.
    EXPECT_EQ(sw->rtr_mode[1], 1u);
  });
}

TEST(SwitchNm, ConfigurationModule) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Nodes n;
    start_switch_nodes(&n);
    on_stack([] {
      // A header is eight bytes: the length, six id bytes and the fixed flag. Slot 3 therefore
      // starts at 3 x 8 = 0x18, and eight bytes from 0x19 would end at 33, past the 32 bytes of
      // the four headers.
      SwDomainSlot& d = sw->slots[3];
      d.length = 3;
      d.id[0] = 0x11;
      d.id[1] = 0x22;
      d.id[2] = 0x33;
      d.fixed = 1;
      // The tables are addressed with the slot as the lowest part, so the three bytes read from
      // this entry are slots 1, 2 and 3 of the same node.
      sw->slots[1].node[2][5] = 0x02;
      // Group 9 of slot 2 is byte 9 x 4 + 2 = 38, the 0x26 in the request.
      sw->slots[2].group[9] = 0x01;
    });
    const Case cases[] = {
        {"slot 3's header", esc(hex("85 01 00 18 08")), hex("3D 03 11 22 33 00 00 00 01")},
        {"past the headers", esc(hex("85 01 00 19 08")), hex("1D")},
        // Node 2/5 of slot 1: entry 2 x 128 + 5 = 261, byte 261 x 4 + 1.
        {"a node entry", esc(hex("85 03 00 00 04 15 03")), hex("3D 02 FF FF")},
        {"past the node tables", esc(hex("85 03 00 01 FF FF 02")), hex("1D")},
        {"a group entry", esc(hex("85 05 00 26 01")), hex("3D 01")},
        {"forward masks", esc(hex("85 07")), hex("3D 00 00 00 00 00 00 00 00")},
        {"flood masks", esc(hex("85 09")), hex("3D 00 00 00 00 00 00 00 00")},
        {"a free locked domain", esc(hex("85 0B 07")), hex("3D FF 00 00 00 00 00 00")},
        {"locked domain 8", esc(hex("85 0B 08")), hex("1D")},
        {"lock one", esc(hex("85 0C 01 4C 00 00 00 00 00")), hex("3D")},
        {"it is entry 0", esc(hex("85 0B 00")), hex("3D 01 4C 00 00 00 00 00")},
        {"flood masks written", esc(hex("85 0A 02 00 00 00 00 00 00 00")), hex("3D")},
        {"and in effect", esc(hex("85 09")), hex("3D 02 00 00 00 00 00 00 00")},
    };
    // Order matters here too: the locked domain and the flood masks are read back after the cases
    // that write them.
    for (const Case& c : cases) EXPECT_EQ(ask(&n, to_b(), c.apdu), c.answer) << c.name;
    // A write must carry exactly its count of bytes.
    EXPECT_NE(ask(&n, to_b(), esc(hex("85 06 00 00 08 01 02"))), hex("3D"));
    // Two bytes follow a count of one; the request before it had the opposite fault, two bytes for
    // a count of eight.
    EXPECT_NE(ask(&n, to_b(), esc(hex("85 06 00 00 01 01 02"))), hex("3D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("85 06 00 00 01 07"))), hex("3D"));
    EXPECT_EQ(sw->slots[0].group[0], 0x07);
    // A table write over the wire marks the slot's group table for writing back, as a learned
    // group does.
    EXPECT_EQ(sw->wr[0].grp_dirty, 1);
    // A changed domain id restarts the slot's learning.
    on_stack([] {
      // Plants a group candidate and a cleared force flag in slot 3, so the checks below can see
      // both change.
      sw->cand[4][3].ports = 1;
      sw->wr[3].force = 0;
    });
    // Offset 0x19 is 3 x 8 + 1, the first id byte of slot 3.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("85 02 00 19 01 44"))), hex("3D"));
    EXPECT_EQ(sw->slots[3].id[0], 0x44);
    EXPECT_EQ(sw->cand[4][3].ports, 0);
    EXPECT_EQ(sw->wr[3].dom_dirty, 1);
    EXPECT_EQ(sw->wr[3].force, 1u);
    // Without permission every write fails; reads go on.
    g_allowed = 0;
    for (const Bytes& w : {esc(hex("85 02 00 00 01 01")), esc(hex("85 04 00 00 00 00 01 01")),
                           esc(hex("85 06 00 00 01 01")), esc(hex("85 08 00 00 00 00 00 00 00 00")),
                           esc(hex("85 0A 00 00 00 00 00 00 00 00")), esc(hex("85 0C 01 4D 00 00 00 00 00")),
                           esc(hex("85 0D 01 4C 00 00 00 00 00"))}) {
      EXPECT_EQ(ask(&n, to_b(), w), hex("1D"));
    }
    // Entry 0 still holds 4C, although one of the refused requests was an 85 0D naming that very
    // domain.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("85 0B 00"))), hex("3D 01 4C 00 00 00 00 00"));
  });
}

TEST(SwitchNm, StatisticsModule) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Nodes n;
    start_switch_nodes(&n);
    on_stack([] {
      sw->stats.forwarded[1][0] = 0x01020304;
      sw->stats.received[1] = 0xFFFFFFFF;
      sw->stats.group[9][2] = 7;
    });
    // The answer is a count of four and one byte per slot, so the 7 set for slot 2 comes third.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("86 01 09"))), hex("3D 04 00 00 07 00"));
    // A count of eight, then eight 32-bit counters with the high byte first.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("86 03 01"))),
              hex("3D 08 01 02 03 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "00"));
    // Ports run from 0 to 7, so 8 is refused.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("86 03 08"))), hex("1D"));
    Bytes rc = ask(&n, to_b(), esc(hex("86 05")));
    // The response code, the count and 8 x 4 counter bytes make 34; port 1's counter starts at 2 +
    // 4 = 6.
    ASSERT_EQ(rc.size(), 34u);
    EXPECT_EQ(Bytes(rc.begin() + 6, rc.begin() + 10), hex("FF FF FF FF"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("86 02"))), hex("3D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("86 04"))), hex("3D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("86 06"))), hex("3D"));
    EXPECT_EQ(sw->stats.group[9][2], 0);
    EXPECT_EQ(sw->stats.forwarded[1][0], 0u);
    EXPECT_EQ(sw->stats.received[1], 0u);
    // A stopped port no longer answers.
    ASSERT_EQ(TavroStop(n.b, 0), 0);
    ASSERT_EQ(TavroStart(n.b, 0), 0);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("86 01 09"))), hex("3D 04 00 00 00 00"));
  });
}

}  // namespace
