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
#include "tests/system/board_harness.h"

namespace {

using nmtool::Bytes;
using nmtool::hex;

std::string chan(const std::string& n) { return "rtr-" + n + "-" + std::to_string(getpid()); }

struct Board {
  systest::BoardProcess p;
  std::string dir;
};

bool await(Board* b, size_t from, const std::string& text, int ms) {
  for (int waited = 0; b->p.output().find(text, from) == std::string::npos; waited += 20) {
    if (waited >= ms) return false;
    b->p.expect("\x01", 20);
  }
  return true;
}

bool run(Board* b, const std::string& line, const std::string& wait, int ms = 10000) {
  const size_t from = b->p.output().size();
  b->p.send(line + "\n");
  return await(b, from, wait, ms);
}

// A router board between channels a and b, started in the mode.
bool start(Board* b, const std::string& name, const std::string& a, const std::string& c, const char* mac,
           const char* mode = "router", bool fresh = true) {
  if (fresh) b->dir = systest::fresh_state_dir(name);
  std::vector<std::string> args = {"--fast", "--state", b->dir, "--set", std::string("mac=") + mac,
                                   "--set", "port1_channel=" + a, "--set", "port2_channel=" + c};
  return b->p.start(args) && b->p.expect("Router board is up.", 60000) &&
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
  ASSERT_TRUE(ta.open(a));
  ASSERT_TRUE(tb.open(b));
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
  // Killed and started again: the EEPROM table of A stays, B's RAM-only
  // entry is gone, so the source is rewritten now.
  r.p.interrupt_and_wait(SIGKILL, 5000);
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
  EXPECT_EQ(again.p.interrupt_and_wait(SIGINT, 5000), 0);
}

}  // namespace
