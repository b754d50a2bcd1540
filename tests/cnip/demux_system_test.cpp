// CEA-852 transport between board processes: three test boards on host
// addresses .2, .3 and .4 of the test's own 127.a.b.0/24, sharing a
// simulated LAN directory of their own, open the endpoints of their
// arguments and exchange packets: UDP with and without digest and
// aggregation, over LAN addresses, TCP, and a multicast group that two
// join and the third sends to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cnip/line_board.h"
#include "tests/support/net_env.h"

namespace {

// The CEA-852 test board.
struct Board : cniptest::LineBoard {
  Board() : LineBoard(DEMUX_BOARD) {}
};
using cniptest::dotted;

const std::string kSecret = "00112233445566778899aabbccddeeff";
const std::string kOther = "ffeeddccbbaa99887766554433221100";

class DemuxSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRISA_CEA709_DIR", testenv::fresh_runtime_dir().c_str(), 1);
    for (int i = 0; i < 3; ++i) ip[i] = dotted(testenv::host_ip(uint8_t(2 + i)));
  }
  std::string ip[3];
};

// STAT answers: port, then counters 1-12.
enum { kPort, kTcpSent, kUdpSent, kUdpDgrams, kMcastSent, kMcastDgrams, kTcpRcvd, kUdpRcvd, kUdpDgramsRcvd,
       kAuthErr, kVersionErr, kProtocolErr, kLengthErr };

TEST_F(DemuxSystem, UdpWithAndWithoutDigestAndAggregationAndOverLanAddresses) {
  Board a, b, c;
  std::vector<std::string> eps = {"--endpoint", "1628", "--endpoint", "1629,auth=" + kSecret, "--endpoint",
                                  "1630,agg=50"};
  std::vector<std::string> args_a = {"--ip", ip[0], "--lan", "192.168.50.2"}, args_b = {"--ip", ip[1], "--lan",
                                                                                       "192.168.50.3"};
  args_a.insert(args_a.end(), eps.begin(), eps.end());
  args_b.insert(args_b.end(), eps.begin(), eps.end());
  ASSERT_TRUE(a.start(args_a));
  ASSERT_TRUE(b.start(args_b));
  ASSERT_TRUE(c.start({"--ip", ip[2], "--endpoint", "1629,auth=" + kOther}));

  // Plain, to B's address on the LAN.
  EXPECT_EQ(a.ask("send 1628 192.168.50.3 1628 40 10 1", "SENT"), (std::vector<long>{1628, 40, 0}));
  EXPECT_EQ(b.ask("wait 1628 40 5000", "GOT"), (std::vector<long>{1628, 40, 0, 1}));
  // An address no board has is not reached.
  EXPECT_EQ(a.ask("send 1628 192.168.50.9 1628 3 10 1", "SENT"), (std::vector<long>{1628, 3, 0}));
  EXPECT_EQ(a.ask("stat 1628", "STAT")[kUdpDgrams], 40);

  // With digests: B takes A's and refuses C's.
  EXPECT_EQ(a.ask("send 1629 " + ip[1] + " 1629 30 10 1", "SENT"), (std::vector<long>{1629, 30, 0}));
  EXPECT_EQ(c.ask("send 1629 " + ip[1] + " 1629 5 10 1", "SENT"), (std::vector<long>{1629, 5, 0}));
  EXPECT_EQ(b.ask("wait 1629 30 5000", "GOT"), (std::vector<long>{1629, 30, 0, 1}));
  std::vector<long> sb = b.ask("stat 1629", "STAT");
  EXPECT_EQ(sb[kUdpRcvd], 35);
  EXPECT_EQ(sb[kAuthErr], 5);

  // Aggregated: fewer datagrams than packets, every packet there in order.
  EXPECT_EQ(a.ask("send 1630 " + ip[1] + " 1630 40 10 1", "SENT"), (std::vector<long>{1630, 40, 0}));
  EXPECT_EQ(b.ask("wait 1630 40 5000", "GOT"), (std::vector<long>{1630, 40, 0, 1}));
  sb = b.ask("stat 1630", "STAT");
  // A counts a datagram once its send has returned, which may be after B
  // has taken it: A's count is read until it has caught up (a second of A's
  // time at most).
  std::vector<long> sa = a.ask_until(
      "stat 1630", "STAT",
      [&](const std::vector<long>& v) { return v.size() > kUdpDgrams && v[kUdpDgrams] == sb[kUdpDgramsRcvd]; },
      1000, 50);
  EXPECT_EQ(sa[kUdpSent], 40);
  EXPECT_LT(sa[kUdpDgrams], 20);
  EXPECT_EQ(sb[kUdpRcvd], 40);
  EXPECT_EQ(sb[kUdpDgramsRcvd], sa[kUdpDgrams]);

  std::string bye;
  EXPECT_EQ(a.quit(&bye), 0);
  EXPECT_EQ(bye, "BYE 0 0 0");
  EXPECT_EQ(b.quit(&bye), 0);
  EXPECT_EQ(bye, "BYE 0 0 0");
  EXPECT_EQ(c.quit(&bye), 0);
  EXPECT_EQ(bye, "BYE 0");
}

TEST_F(DemuxSystem, TcpBetweenTwoBoards) {
  Board a, b;
  ASSERT_TRUE(a.start({"--ip", ip[0], "--endpoint", "1628,tcp"}));
  ASSERT_TRUE(b.start({"--ip", ip[1], "--endpoint", "1628,tcp"}));
  // TCP only: the first send sets the connection up.
  EXPECT_EQ(a.ask("send 1628 " + ip[1] + " 1628 25 30 2", "SENT"), (std::vector<long>{1628, 25, 0}));
  EXPECT_EQ(b.ask("wait 1628 25 5000", "GOT"), (std::vector<long>{1628, 25, 25, 1}));
  EXPECT_EQ(a.ask("stat 1628", "STAT")[kTcpSent], 25);
  EXPECT_EQ(b.ask("stat 1628", "STAT")[kTcpRcvd], 25);
  // Transport bits 0 from A: the connection is there, so TCP again.
  EXPECT_EQ(a.ask("send 1628 " + ip[1] + " 1628 5 30 0", "SENT"), (std::vector<long>{1628, 5, 0}));
  std::vector<long> got = b.ask("wait 1628 30 5000", "GOT");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], 30);
  EXPECT_EQ(got[2], 30);
  std::string bye;
  EXPECT_EQ(a.quit(&bye), 0);
  EXPECT_EQ(bye, "BYE 0");
  EXPECT_EQ(b.quit(&bye), 0);
  EXPECT_EQ(bye, "BYE 0");
}

TEST_F(DemuxSystem, AGroupTwoJoinAndTheThirdSendsTo) {
  std::string group = dotted(0xEF000000u | (testenv::host_ip(0) & 0x00FFFF00u) | 7);
  Board a, b, c;
  ASSERT_TRUE(b.start({"--ip", ip[1], "--endpoint", "1628,join=" + group + ":1628"}));
  ASSERT_TRUE(c.start({"--ip", ip[2], "--endpoint", "1628,join=" + group + ":1628,join=" + group + ":1700"}));
  ASSERT_TRUE(a.start({"--ip", ip[0], "--endpoint", "1628"}));
  EXPECT_EQ(a.ask("send 1628 " + group + " 1628 10 10 1", "SENT"), (std::vector<long>{1628, 10, 0}));
  EXPECT_EQ(a.ask("send 1628 " + group + " 1700 5 10 1", "SENT"), (std::vector<long>{1628, 5, 0}));
  EXPECT_EQ(b.ask("wait 1628 10 5000", "GOT")[1], 10);
  EXPECT_EQ(c.ask("wait 1628 15 5000", "GOT")[1], 15);
  std::vector<long> sa = a.ask("stat 1628", "STAT");
  EXPECT_EQ(sa[kMcastSent], 15);
  EXPECT_EQ(sa[kMcastDgrams], 15);
  EXPECT_EQ(sa[kUdpSent], 0);
  std::string bye;
  for (Board* x : {&a, &b, &c}) {
    EXPECT_EQ(x->quit(&bye), 0);
    EXPECT_EQ(bye, "BYE 0");
  }
}

}  // namespace
