// The learning switch between boards: a board process running the
// two-port switch (with the statistics module) between channels A and B,
// managed by the tool as a network management tool manages a router: each
// port's node is a half of a REPEATER; frames cross and are counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/nm_tool.h"
#include "tests/support/board_process.h"

namespace {

using nmtool::Bytes;
using nmtool::hex;

std::string chan(const std::string& n) { return "sw-" + n + "-" + std::to_string(getpid()); }

// Runs a line and gives what followed the answer's first word ("ok X") up
// to the end of its line, or nothing when the whole line did not come.  The
// board's terminal ends lines with "\r\n"; the "\r" stays, so an answer
// with nothing after its word is still told apart from none.
std::string run(testenv::BoardProcess* b, const std::string& line, const std::string& ok) {
  const testenv::Mark at = b->expect(ok, 10000, b->send(line + "\n"));
  if (!at || !b->expect("\n", 10000, at)) return "";
  const std::string rest = b->since(at);
  return rest.substr(0, rest.find('\n'));
}

bool start(testenv::BoardProcess* b, const std::string& a, const std::string& c, const std::string& mode = "switch") {
  const std::string dir = testenv::fresh_state_dir(mode);
  std::vector<std::string> args = {"--state", dir, "--set", "mac=00:0c:4a:00:30:00", "--set", "port1_channel=" + a,
                                   "--set", "port2_channel=" + c};
  return b->start(ROUTER_BOARD, args) && b->expect("Router board is up.", 60000) &&
         run(b, "start " + mode, "ok start " + mode) != "";
}

// Query ID of a router half that is not online, REPEATER at the location.
const Bytes kSwitchQueryId = hex("61 00 02 00 37 01 03");

std::vector<unsigned> numbers(const std::string& s) {
  std::istringstream in(s);
  std::vector<unsigned> v;
  unsigned x = 0;
  while (in >> x) v.push_back(x);
  return v;
}

TEST(SwitchSystem, EachPortAnswersAsAHalfOfARepeaterAndFramesCross) {
  const std::string a = chan("a"), b = chan("b");
  testenv::BoardProcess sw;
  ASSERT_TRUE(start(&sw, a, b)) << sw.output();
  nmtool::Tool ta, tb;
  ASSERT_TRUE(ta.open(a, &sw));
  ASSERT_TRUE(tb.open(b, &sw));
  Bytes found = ta.ask(nmtool::query_id_head(), kSwitchQueryId);
  ASSERT_EQ(found.size(), 15u) << sw.output();
  ASSERT_EQ(found[0], 0x21);
  const Bytes id(found.begin() + 1, found.begin() + 7);
  const Bytes to = nmtool::to_id(1, id);
  EXPECT_EQ(ta.ask(to, hex("7C")), hex("3C 03 00"));
  EXPECT_EQ(ta.ask(to, hex("74 01")), hex("34"));
  EXPECT_EQ(ta.ask(to, hex("7C")), hex("3C 03 01"));
  EXPECT_EQ(ta.ask(to, hex("74 02")), hex("14"));
  EXPECT_EQ(ta.ask(to, hex("6E 02 00 37 01 00 02")), hex("0E"));
  EXPECT_EQ(ta.ask(to, hex("6E 02 00 37 01 00 03")), hex("2E"));
  EXPECT_EQ(ta.ask(to, hex("7B 00")), hex("3B FF FF FF FF FF FF FF FF"));
  // Module 0x86: what was received on port 0 so far, big-endian.
  Bytes counts = ta.ask(to, hex("7D 86 05 75"));
  ASSERT_EQ(counts.size(), 34u);
  EXPECT_EQ(counts[1], 8);
  EXPECT_GT(counts[5], 0);
  // A frame from A to an unknown node crosses to B once, unchanged.
  tb.frames(0);
  ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
  std::vector<Bytes> got = tb.frames(300);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hex("01 39 01 94 02 85 4B 00 AA"));
  // Domain 4C locked through module 0x85: its frames reach only the flood
  // masks' ports, which are none.
  EXPECT_EQ(ta.ask(to, hex("7D 85 0C 01 4C 00 00 00 00 00 22")), hex("3D"));
  ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4C 00 AA")));
  EXPECT_TRUE(tb.frames(300).empty());
  // Thirty frames in a burst on the paced channel: one interval of the
  // statistics (2 s) sees them (or two share them).  The first interval
  // after the port started only began the counting.
  tb.frames(2500);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
  tb.frames(4500);
  std::vector<unsigned> sw0 = numbers(run(&sw, "swstats 0", "ok swstats"));
  ASSERT_EQ(sw0.size(), 9u);
  EXPECT_GE(sw0[2], 31u);  // to port 1
  Bytes top = ta.ask(to, hex("7D 87 01 00 78"));  // maximum frames per second of port 0
  ASSERT_EQ(top.size(), 4u);
  const unsigned fps = unsigned(top[2]) << 8 | top[3];
  EXPECT_GE(fps, 8u);
  EXPECT_LE(fps, 16u);
  Bytes util = ta.ask(to, hex("7D 87 03 00 76"));  // maximum utilisation, percent
  ASSERT_EQ(util.size(), 4u);
  EXPECT_GT(util[3], 0);
  EXPECT_EQ(sw.stop(SIGINT, 5000), 0);
}

// With internal ports (the multi-port product) each external port pairs
// with its router half on the internal channel; frames still cross between
// the external ports, and the halves answer as REPEATER halves.
TEST(SwitchSystem, WithRouterHalvesOnTheInternalChannel) {
  const std::string a = chan("ma"), b = chan("mb");
  testenv::BoardProcess sw;
  ASSERT_TRUE(start(&sw, a, b, "multiswitch")) << sw.output();
  nmtool::Tool ta, tb;
  ASSERT_TRUE(ta.open(a, &sw));
  ASSERT_TRUE(tb.open(b, &sw));
  tb.frames(0);
  ASSERT_TRUE(ta.send(hex("01 39 01 94 02 85 4B 00 AA")));
  std::vector<Bytes> got = tb.frames(300);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hex("01 39 01 94 02 85 4B 00 AA"));
  Bytes found = ta.ask(nmtool::query_id_head(), kSwitchQueryId);
  ASSERT_EQ(found.size(), 15u) << sw.output();
  EXPECT_EQ(ta.ask(nmtool::to_id(1, Bytes(found.begin() + 1, found.begin() + 7)), hex("7C")), hex("3C 03 00"));
  EXPECT_EQ(sw.stop(SIGINT, 5000), 0);
}

}  // namespace
