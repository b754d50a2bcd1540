// The router between boards: a board process running the two-port router
// between channels A and B, managed by the tool from both channels as a
// network management tool would: the halves found while unconfigured,
// configured, given tables; frames cross as the tables say; EEPROM tables
// survive a kill and a restart, RAM-only changes do not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/nm_tool.h"
#include "tests/support/board_process.h"

namespace {

using nmtool::Bytes;
using nmtool::hex;

std::string chan(const std::string& n) { return "rtr-" + n + "-" + std::to_string(getpid()); }

struct Board {
  testenv::BoardProcess p;
  std::string dir;
};

// Sends a line and waits (ms of the board's time) for the text after it.
bool run(Board* b, const std::string& line, const std::string& wait, int ms = 10000) {
  return bool(b->p.expect(wait, uint32_t(ms), b->p.send(line + "\n")));
}

// A router board between channels a and b, started in the mode.
bool start(Board* b, const std::string& name, const std::string& a, const std::string& c, const char* mac,
           const char* mode = "router", bool fresh = true) {
  if (fresh) b->dir = testenv::fresh_state_dir(name);
  std::vector<std::string> args = {"--fast", "--state", b->dir, "--set", std::string("mac=") + mac,
                                   "--set", "port1_channel=" + a, "--set", "port2_channel=" + c};
  return b->p.start(ROUTER_BOARD, args) && b->p.expect("Router board is up.", 60000) &&
         run(b, std::string("start ") + mode, std::string("ok start ") + mode);
}

// The router's Query ID: selector 0 and the memory condition "algorithm
// CONFIGURED" at the tool's location.
const Bytes kRouterQueryId = hex("61 00 02 00 37 01 00");

// Finds the unconfigured half on the tool's channel and gives it domain
// 4B as node subnet/1: its unique id.
Bytes find_half(nmtool::Tool* t, uint8_t subnet) {
  Bytes found = t->ask(nmtool::query_id_head(), kRouterQueryId);
  if (found.size() != 15 || found[0] != 0x21) return {};
  const Bytes id(found.begin() + 1, found.begin() + 7);
  Bytes dom = hex("63 00 4B 00 00 00 00 00 00 81 01 00 00 00 00 00 00");
  dom[8] = subnet;
  if (t->ask(nmtool::to_id(subnet, id), dom) != hex("23")) return {};
  return id;
}

TEST(RouterSystem, ATwoPortRouterIsConfiguredFromBothChannelsAndForwardsByItsTables) {
  const std::string a = chan("a"), b = chan("b");
  Board r;
  ASSERT_TRUE(start(&r, "r2", a, b, "00:0c:4a:00:20:00")) << r.p.output();
  nmtool::Tool ta, tb;
  ASSERT_TRUE(ta.open(a, &r.p));
  ASSERT_TRUE(tb.open(b, &r.p));
  const Bytes ida = find_half(&ta, 1);
  ASSERT_EQ(ida.size(), 6u) << r.p.output();
  const Bytes idb = find_half(&tb, 2);
  ASSERT_EQ(idb.size(), 6u);
  ASSERT_NE(ida, idb);
  // A Set Node Mode sent to everyone changes nothing; sent to one half it
  // configures both.
  EXPECT_TRUE(ta.ask(nmtool::to_all(1, 0x4B), hex("6C 03 04"), 300).empty());
  EXPECT_EQ(tb.ask(nmtool::query_id_head(), kRouterQueryId).size(), 15u);
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("6C 03 04")), hex("2C"));
  // Both configured: neither half answers the router's Query ID.
  EXPECT_TRUE(ta.ask(nmtool::query_id_head(), kRouterQueryId, 500).empty());
  EXPECT_TRUE(tb.ask(nmtool::query_id_head(), kRouterQueryId, 500).empty());
  // Half A forwards subnet 2 (EEPROM and RAM); half B forwards subnet 1 in
  // RAM only; Router Mode 1 is answered.
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("78 01 02")), hex("38"));
  EXPECT_EQ(tb.ask(nmtool::to_id(2, idb), hex("78 00 01")), hex("38"));
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("7C")), hex("3C 00 00"));
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("7B 20")), hex("3B 04 00 00 00 00 00 00 00"));
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("6E 02 00 37 01 00 01")), hex("0E"));  // LEARNING is locked
  // From 1/20 on A to 2/5: the source is listed in B's RAM table.
  tb.frames(0);
  ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
  std::vector<Bytes> got = tb.frames(300);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hex("01 39 01 94 02 85 4B 00 AA"));
  // To an unlisted subnet: nothing.
  ASSERT_TRUE(ta.send(hex("01 39 01 94 03 85 4B 00 AA")));
  EXPECT_TRUE(tb.frames(300).empty());
  // A domain-wide broadcast from the listed source, a group A forwards
  // (RAM only), and the same group from an unlisted source subnet.
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("77 00 07")), hex("37"));
  struct Cross {
    const char* sent;
    bool crosses;
  };
  const Cross configured[] = {
      {"01 31 01 94 00 4B 00 AA", true},
      {"01 35 01 94 07 4B 00 AA", true},
      {"01 35 05 94 07 4B 00 AA", false},
      {"01 35 01 94 08 4B 00 AA", false},
      {"01 39 01 94 01 81 4B 00 AA", false},  // for half A itself
  };
  for (const Cross& c : configured) {
    ASSERT_TRUE(ta.send(hex(c.sent)));
    EXPECT_EQ(tb.frames(250).size(), c.crosses ? 1u : 0u) << c.sent;
  }
  // Forwarding off: counted, not written.
  EXPECT_TRUE(run(&r, "stats 0", "ok stats"));
  EXPECT_TRUE(run(&r, "fwd 0 0", "ok fwd"));
  ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
  EXPECT_TRUE(tb.frames(250).empty());
  EXPECT_TRUE(run(&r, "stats 0", "ok stats 0 1"));
  EXPECT_TRUE(run(&r, "fwd 0 1", "ok fwd"));
  // BRIDGE in RAM (Router Mode 2): a matched domain crosses whatever the
  // tables say, a foreign one does not; REPEATER (stored, then Router Mode
  // 0) passes the foreign domain too.
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("74 02")), hex("34"));
  ASSERT_TRUE(ta.send(hex("01 39 01 94 09 85 4B 00 AA")));
  EXPECT_EQ(tb.frames(250).size(), 1u);
  ASSERT_TRUE(ta.send(hex("01 39 01 94 09 85 4C 00 AA")));
  EXPECT_TRUE(tb.frames(250).empty());
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("6E 02 00 37 01 00 03")), hex("2E"));
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("74 00")), hex("34"));
  ASSERT_TRUE(ta.send(hex("01 39 01 94 09 85 4C 00 AA")));
  EXPECT_EQ(tb.frames(250).size(), 1u);
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("6E 02 00 37 01 00 00")), hex("2E"));
  EXPECT_EQ(ta.ask(nmtool::to_id(1, ida), hex("7C")), hex("3C 00 00"));
  // Killed and started again: the EEPROM table of A stays, B's RAM-only
  // entry is gone, so the source is rewritten now.
  r.p.stop(SIGKILL, 5000);
  Board again;
  again.dir = r.dir;
  ASSERT_TRUE(start(&again, "r2", a, b, "00:0c:4a:00:20:00", "router", false)) << again.p.output();
  tb.frames(200);
  bool crossed = false;
  for (int attempt = 0; attempt < 20 && !crossed; ++attempt) {
    ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
    for (const Bytes& f : tb.frames(200)) {
      EXPECT_EQ(f, hex("01 39 01 80 02 85 4B 00 AA"));
      crossed = true;
    }
  }
  EXPECT_TRUE(crossed);
  EXPECT_EQ(again.p.stop(SIGINT, 5000), 0);
}

}  // namespace

namespace {

// Gives the far half of the tool's half domain 4B as node subnet/node.
bool far_domain(nmtool::Tool* t, const Bytes& head, uint8_t subnet, uint8_t node) {
  Bytes esc = hex("7E 63 00 4B 00 00 00 00 00 00 81 01 00 00 00 00 00 00");
  esc[9] = subnet;
  esc[10] = uint8_t(0x80 | node);
  return t->ask(head, esc) == hex("23");
}

TEST(RouterSystem, AMultiPortRouterCarriesFramesOverItsInternalChannel) {
  // Instance 0: port 0 (A) and internal port 2; instance 1: port 1 (B)
  // and internal port 3.  The internal halves are reached through the
  // far-side escape of the external ones; the internal channel is subnet 3.
  const std::string a = chan("ma"), b = chan("mb");
  Board r;
  ASSERT_TRUE(start(&r, "mp", a, b, "00:0c:4a:00:21:00", "multiport")) << r.p.output();
  nmtool::Tool ta, tb;
  ASSERT_TRUE(ta.open(a, &r.p));
  ASSERT_TRUE(tb.open(b, &r.p));
  const Bytes ida = find_half(&ta, 1), idb = find_half(&tb, 2);
  ASSERT_EQ(ida.size(), 6u) << r.p.output();
  ASSERT_EQ(idb.size(), 6u);
  const Bytes ha = nmtool::to_id(1, ida), hb = nmtool::to_id(2, idb);
  ASSERT_TRUE(far_domain(&ta, ha, 3, 1));
  ASSERT_TRUE(far_domain(&tb, hb, 3, 2));
  ASSERT_EQ(ta.ask(ha, hex("6C 03 04")), hex("2C"));
  ASSERT_EQ(tb.ask(hb, hex("6C 03 04")), hex("2C"));
  // A forwards subnet 2 into the internal channel; instance 1's internal
  // half takes subnet 2 off it.  A far request that is lost: 0x1E.
  EXPECT_EQ(ta.ask(ha, hex("78 01 02")), hex("38"));
  EXPECT_EQ(tb.ask(hb, hex("7E 78 01 02")), hex("38"));
  EXPECT_EQ(tb.ask(hb, hex("7E 7B 20")), hex("3B 04 00 00 00 00 00 00 00"));
  EXPECT_EQ(tb.ask(hb, hex("7E 61 00 02 00 37 01 03"), 5000), hex("1E"));
  tb.frames(0);
  ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
  std::vector<Bytes> got = tb.frames(300);
  // A's source is not listed behind instance 0: the frame leaves on the
  // internal channel as from A's half, and instance 1 takes it from there
  // as from its internal half (3/0).
  ASSERT_EQ(got.size(), 1u) << r.p.output();
  EXPECT_EQ(got[0], hex("01 39 03 80 02 85 4B 00 AA"));
  // Listed: instance 0 hands it to instance 1's port directly, unchanged.
  EXPECT_EQ(ta.ask(ha, hex("7E 78 00 01")), hex("38"));
  ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
  got = tb.frames(300);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hex("01 39 01 94 02 85 4B 00 AA"));
  // Subnet 4 is listed nowhere: it stays on the internal channel.
  ASSERT_TRUE(ta.send(hex("01 39 01 94 04 85 4B 00 AA")));
  EXPECT_TRUE(tb.frames(300).empty());
  EXPECT_TRUE(run(&r, "stats 1", "ok stats 2 0"));  // both frames written to instance 1's port
  // Group 7 over the internal channel: A forwards it in (its source is
  // listed behind instance 0, so it goes unchanged); instance 1 takes it
  // off the channel only while that source subnet is listed on its
  // outer side too.
  const Bytes group7 = hex("01 35 01 94 07 4B 00 AA");
  EXPECT_EQ(ta.ask(ha, hex("77 00 07")), hex("37"));
  EXPECT_EQ(tb.ask(hb, hex("7E 77 00 07")), hex("37"));
  tb.frames(0);
  ASSERT_TRUE(ta.send(group7));
  EXPECT_TRUE(tb.frames(300).empty()) << "a group from a source subnet instance 1 does not list";
  EXPECT_EQ(tb.ask(hb, hex("78 00 01")), hex("38"));
  tb.frames(0);
  ASSERT_TRUE(ta.send(group7));
  got = tb.frames(300);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], group7);
  // Another group stays on the internal channel.
  ASSERT_TRUE(ta.send(hex("01 35 01 94 08 4B 00 AA")));
  EXPECT_TRUE(tb.frames(300).empty());
}

TEST(RouterSystem, TwoRoutersInARowCarryAFrameFromAToC) {
  // A - R1 - B - R2 - C, subnets 1, 2 and 3.
  const std::string a = chan("ca"), b = chan("cb"), c = chan("cc");
  Board r1, r2;
  nmtool::Tool ta, tb, tc;
  ASSERT_TRUE(ta.open(a, &r1.p));
  ASSERT_TRUE(tb.open(b, &r1.p));
  ASSERT_TRUE(tc.open(c, &r2.p));
  ASSERT_TRUE(start(&r1, "r1", a, b, "00:0c:4a:00:22:00")) << r1.p.output();
  const Bytes a1 = find_half(&ta, 1), b1 = find_half(&tb, 2);
  ASSERT_EQ(a1.size(), 6u);
  ASSERT_EQ(b1.size(), 6u);
  ASSERT_EQ(ta.ask(nmtool::to_id(1, a1), hex("6C 03 04")), hex("2C"));
  ASSERT_TRUE(start(&r2, "r2", b, c, "00:0c:4a:00:23:00")) << r2.p.output();
  const Bytes b2 = find_half(&tb, 2), c2 = find_half(&tc, 3);
  ASSERT_EQ(b2.size(), 6u);
  ASSERT_EQ(c2.size(), 6u);
  ASSERT_NE(b1, b2);
  ASSERT_EQ(tc.ask(nmtool::to_id(3, c2), hex("6C 03 04")), hex("2C"));
  // R1 sends subnet 3 towards B and lists subnet 1 behind itself; R2
  // sends subnet 3 towards C and lists subnet 1 on B's side too.
  EXPECT_EQ(ta.ask(nmtool::to_id(1, a1), hex("78 01 03")), hex("38"));
  EXPECT_EQ(tb.ask(nmtool::to_id(2, b1), hex("78 01 01")), hex("38"));
  EXPECT_EQ(tb.ask(nmtool::to_id(2, b2), hex("78 01 03")), hex("38"));
  EXPECT_EQ(tc.ask(nmtool::to_id(3, c2), hex("78 01 01")), hex("38"));
  tc.frames(0);
  ASSERT_TRUE(ta.send(hex("01 39 01 94 03 85 4B 00 AA")));
  std::vector<Bytes> got = tc.frames(400);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hex("01 39 01 94 03 85 4B 00 AA"));
}

}  // namespace
