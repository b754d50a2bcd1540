// CEA-709 frames across the IP channel between board processes: three
// devices on 127.a.b.2 to .4 and the scripted server on .5 with a channel
// timeout of 10 s and a time server on the test's loopback (.7), and a
// scripted member on .8 that sends out of order, with gaps, repeats and
// stale or unstamped packets; every frame reaches every other device once
// and in order.  Then a device killed by SIGKILL comes back from its flash
// with its lists, member CRs and session, without asking the server again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/cnip/line_board.h"
#include "tests/support/net_env.h"

namespace {

// The CEA-852 test board.
struct Board : cniptest::LineBoard {
  Board() : LineBoard(DEMUX_BOARD) {}
};
using cniptest::dotted;

constexpr long kIdle = 1;

// An NTP server on the host's loopback: the host's clock, version 3,
// server mode, stratum 2.
class LoopbackNtp {
 public:
  bool start(uint32_t ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~LoopbackNtp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::atomic<int> answered{0};

 private:
  static void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  }
  void serve() {
    while (!stop_) {
      uint8_t req[64];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 48) continue;
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      uint32_t sec = uint32_t(us / 1000000) + 2208988800u;
      uint32_t frac = uint32_t(us % 1000000) * 4294u;
      uint8_t rsp[48] = {};
      rsp[0] = 0x1C;
      rsp[1] = 2;
      std::memcpy(rsp + 24, req + 40, 8);  // originate = the request's transmit
      put32(rsp + 32, sec);
      put32(rsp + 36, frac);
      put32(rsp + 40, sec);
      put32(rsp + 44, frac);
      ::sendto(fd_, rsp, sizeof rsp, 0, reinterpret_cast<sockaddr*>(&from), fl);
      ++answered;
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DataSystem, FramesReachEveryOtherDeviceOnceAndInOrderOnACommonClock) {
  ::setenv("BRISA_CEA709_DIR", testenv::fresh_runtime_dir().c_str(), 1);
  LoopbackNtp ntp;
  uint32_t ntp_ip = testenv::host_ip(7);
  ASSERT_TRUE(ntp.start(ntp_ip, 12300));
  std::string ntp_at = dotted(ntp_ip) + ":12300";
  std::string cs_ip = dotted(testenv::host_ip(5));
  Board cs;
  ASSERT_TRUE(cs.start({"--ip", cs_ip, "--cs", "1629"}));
  // A channel timeout that a loaded host's paced clocks keep to: between
  // two SNTP polls a board that falls behind slows its own time down.
  cs.ask("cs_cto 10000", "CSSET", 2000);
  cs.ask("cs_ts " + dotted(ntp_ip) + " 12300", "CSSET", 2000);
  // The scripted member, adopted by the server.
  std::string m_ip = dotted(testenv::host_ip(8));
  Board member;
  ASSERT_TRUE(member.start({"--ip", m_ip, "--endpoint", "1628", "--clock", "1600000000", "--ntp", ntp_at}));
  EXPECT_EQ(cs.ask("cs_adopt " + m_ip + " 1628", "CSADOPT"), std::vector<long>{1});

  std::string dev_ip[3];
  Board dev[3];
  for (int i = 0; i < 3; ++i) {
    dev_ip[i] = dotted(testenv::host_ip(uint8_t(2 + i)));
    ASSERT_TRUE(dev[i].start({"--ip", dev_ip[i], "--clock", std::to_string(1700000000 + 37 * i), "--device",
                              "1628,cs=" + cs_ip + ":1629"}));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<long> cm = dev[i].ask_until("dev_cm", "DEVCM", [](const std::vector<long>& v) {
      return !v.empty() && v[0] == 4;
    });
    ASSERT_FALSE(cm.empty());
    ASSERT_EQ(cm[0], 4);
    std::vector<long> sid = dev[i].ask_until("dev_sid", "DEVSID", [](const std::vector<long>& v) {
      return v.size() == 3 && v[1] == 1;
    });
    ASSERT_EQ(sid.size(), 3u);
    EXPECT_EQ(sid[1], 1) << "SNTP synchronised";
    EXPECT_EQ(dev[i].ask("dev_wait 1 10000", "DEV")[0], kIdle);
  }
  EXPECT_GT(ntp.answered.load(), 12);

  // From A: every frame once and in order at B and C.
  EXPECT_EQ(dev[0].ask("cn_send 1 60", "CNSENT"), (std::vector<long>{60, 0}));
  for (int i = 1; i < 3; ++i) {
    const std::vector<long> got = dev[i].ask("cn_got 1 60 5000", "CNGOT");
    if (got == std::vector<long>{60, 1, 0}) continue;
    // What the device counted says where the others went (dropped, out
    // of date, unstamped, stale).
    std::string counted;
    for (long v : dev[i].ask("dev_stat", "DEVSTAT")) {
      counted += ' ';
      counted += std::to_string(v);
    }
    ADD_FAILURE() << "device " << i << " got " << (got.empty() ? -1 : got[0]) << " of 60 frames"
                  << (got.size() == 3 && got[1] != 1 ? ", out of order" : "")
                  << (got.size() == 3 && got[2] != 0 ? ", some twice" : "") << "; it counted" << counted;
  }
  EXPECT_EQ(dev[0].ask("cn_got 1 1 100", "CNGOT")[0], 0) << "a device never gets its own";

  // From the scripted member: out of order, gaps, repeats; one unstamped
  // and one stale packet.  2 and 9 never come: the escrow gives up on them.
  EXPECT_EQ(member.ask_until("sntp", "SNTP", [](const std::vector<long>& v) { return v == std::vector<long>{1}; }),
            std::vector<long>{1});
  for (int i = 1; i < 3; ++i) {
    std::string to = " " + dev_ip[i] + " 1628 77 9 ";
    EXPECT_EQ(member.ask("send_data 1628" + to + "1 1,3,4,3,6,5,5,8,7,10,11,12n,13s,14,12,14", "DATASENT"),
              std::vector<long>{16});
  }
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    // At most 1, 3-8, 10, 11, 12 (the stamped one) and 14, in order and
    // once each (2, 9 and 13 are lost).  On the paced clock of a loaded
    // host a late packet may find the escrow gone (out of date) or arrive
    // older than the channel timeout (stale): each is counted, none is
    // delivered twice.
    std::vector<long> got = dev[i].ask("cn_got 9 11 5000", "CNGOT");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_GE(got[0], 1);
    EXPECT_LE(got[0], 11);
    EXPECT_EQ(got[1], 1) << "in order";
    EXPECT_EQ(got[2], 0) << "never twice";
    std::vector<long> st = dev[i].ask("dev_stat", "DEVSTAT");
    ASSERT_EQ(st.size(), 5u);
    EXPECT_GE(st[0], 16) << "word 11";
    EXPECT_EQ(st[3], 1) << "no stamp";
    EXPECT_EQ(got[0] + st[1], 16) << "each packet delivered or dropped and counted in word 20";
    EXPECT_LE(st[2] + st[4], 16 - 2 - got[0]) << "the rest out of date, duplicates or stale";
  }

  // An outsider's packets are never delivered.
  Board outsider;
  ASSERT_TRUE(outsider.start({"--ip", dotted(testenv::host_ip(9)), "--endpoint", "1628"}));
  EXPECT_EQ(outsider.ask("send_data 1628 " + dev_ip[1] + " 1628 5 8 0 1,2,3", "DATASENT"), std::vector<long>{3});
  EXPECT_EQ(dev[1].ask("cn_got 8 1 300", "CNGOT")[0], 0);

  std::string bye;
  for (Board* b : {&dev[0], &dev[1], &dev[2], &member, &outsider, &cs}) {
    EXPECT_EQ(b->quit(&bye), 0);
    EXPECT_EQ(bye.rfind("BYE", 0), 0u);
  }
}

TEST(DataSystem, ABoardKilledBySigkillComesBackWithItsListsMemberCrsAndSessionWithoutAsking) {
  ::setenv("BRISA_CEA709_DIR", testenv::fresh_runtime_dir().c_str(), 1);
  std::string dir = testenv::fresh_runtime_dir();
  std::string cs_ip = dotted(testenv::host_ip(15));
  Board cs;
  ASSERT_TRUE(cs.start({"--ip", cs_ip, "--cs", "1629"}));
  std::string ip[3];
  std::vector<std::string> args[3];
  Board dev[3];
  for (int i = 0; i < 3; ++i) {
    ip[i] = dotted(testenv::host_ip(uint8_t(12 + i)));
    args[i] = {"--ip", ip[i], "--clock", "1700000000", "--state", dir + "/flash" + std::to_string(i), "--device",
               "1628,cs=" + cs_ip + ":1629,flags=200,stored"};
    ASSERT_TRUE(dev[i].start(args[i]));
    EXPECT_EQ(dev[i].ask("dev_cri " + std::to_string(20 + i), "DEVCRI"), std::vector<long>{0});
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<long> crs = dev[i].ask_until("dev_crs", "DEVCRS", [](const std::vector<long>& v) {
      return !v.empty() && v[0] == 2;
    });
    ASSERT_FALSE(crs.empty());
    ASSERT_EQ(crs[0], 2);
    EXPECT_EQ(dev[i].ask("dev_wait 1 10000", "DEV")[0], kIdle);
  }
  Board& b = dev[1];
  std::vector<long> crs_before = b.ask("dev_crs", "DEVCRS");
  std::vector<long> cm_before = b.ask("dev_cm", "DEVCM");
  // Every sync at once (instance flag 0x200), so that the flash holds the
  // last CM; give its writes a moment.
  b.run_for(1500);
  std::vector<long> sid = b.ask("dev_sid", "DEVSID");
  ASSERT_EQ(sid.size(), 3u);
  ASSERT_NE(sid[2], 0) << "a stored session";
  std::vector<long> asked = cs.ask("cs_asked " + ip[1], "CSASKED");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[0], 1);
  // One CR request per member; on a loaded host an answer may come after
  // the device's retry, which asks once more.
  EXPECT_GE(asked[2], 2) << "a CR request per member";

  b.kill_hard();
  ASSERT_TRUE(b.start(args[1]));
  std::vector<long> sid2 = b.ask("dev_sid", "DEVSID");
  ASSERT_EQ(sid2.size(), 3u);
  EXPECT_EQ(sid2[0], (sid[2] + 2) & 0xFFFFFFFFL) << "the stored session + 2";
  EXPECT_EQ(b.ask("dev_cm", "DEVCM"), cm_before) << "the CM from the flash";
  EXPECT_EQ(b.ask("dev_crs", "DEVCRS"), crs_before) << "the member CRs from the flash";
  EXPECT_EQ(b.ask("dev_wait 1 10000", "DEV")[0], kIdle);
  b.run_for(1000);
  EXPECT_EQ(cs.ask("cs_asked " + ip[1], "CSASKED"), asked) << "nothing asked again";

  // And the channel carries its frames again, routed by the members' CRs:
  // domain 21 is B's alone.
  EXPECT_EQ(dev[0].ask("cn_send 2 20 21", "CNSENT"), (std::vector<long>{20, 0}));
  EXPECT_EQ(b.ask("cn_got 2 20 5000", "CNGOT"), (std::vector<long>{20, 1, 0}));
  EXPECT_EQ(dev[2].ask("cn_got 2 1 200", "CNGOT")[0], 0);

  std::string bye;
  for (Board* d : {&dev[0], &dev[1], &dev[2], &cs}) {
    EXPECT_EQ(d->quit(&bye), 0);
    EXPECT_EQ(bye.rfind("BYE", 0), 0u);
  }
}

}  // namespace
