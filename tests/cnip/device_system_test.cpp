// CEA-852 devices between board processes: the scripted server on host
// address .5 of the test's own 127.a.b.0/24 and three test boards on .2 to
// .4, each running a device, register, publish their CRs, get the CM and
// each other's CRs; then a second server on .6 takes them over.
#include <gtest/gtest.h>

#include <cstdlib>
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

constexpr long kIdle = 1;

TEST(DeviceSystem, ThreeBoardsRegisterGetTheCmAndEachOthersCrsAndFollowANewServer) {
  ::setenv("BRISA_CEA709_DIR", testenv::fresh_runtime_dir().c_str(), 1);
  std::string dev_ip[3];
  long dev_num[3];
  for (int i = 0; i < 3; ++i) {
    dev_num[i] = long(testenv::host_ip(uint8_t(2 + i)));
    dev_ip[i] = dotted(uint32_t(dev_num[i]));
  }
  std::string cs_ip = dotted(testenv::host_ip(5));
  std::string cs2_ip = dotted(testenv::host_ip(6));
  Board cs, cs2, dev[3];
  ASSERT_TRUE(cs.start({"--ip", cs_ip, "--cs", "1629"}));
  ASSERT_TRUE(cs2.start({"--ip", cs2_ip, "--cs", "1629"}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dev[i].start({"--ip", dev_ip[i], "--device", "1628,cs=" + cs_ip + ":1629"}));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dev[i].ask("dev_cri " + std::to_string(10 + i), "DEVCRI"), std::vector<long>{0});

  // Every member with its CR at the server.
  std::vector<long> members = cs.ask_until("cs_members", "CSMEMBERS", [](const std::vector<long>& v) {
    if (v.size() != 10 || v[0] != 3) return false;
    for (int k = 0; k < 3; ++k) {
      if (v[size_t(3 + 3 * k)] == 0) return false;
    }
    return true;
  });
  ASSERT_EQ(members.size(), 10u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The CM of the three, then the CRs of the two others with the
    // datetimes the server lists.
    std::vector<long> crs = dev[i].ask_until("dev_crs", "DEVCRS", [](const std::vector<long>& v) {
      return !v.empty() && v[0] == 2;
    });
    ASSERT_EQ(crs.size(), 7u);
    for (int k = 0; k < 2; ++k) {
      long ip = crs[size_t(1 + 3 * k)];
      EXPECT_NE(ip, dev_num[i]);
      EXPECT_EQ(crs[size_t(2 + 3 * k)], 1628);
      bool listed = false;
      for (int m = 0; m < 3; ++m) {
        if (members[size_t(1 + 3 * m)] == ip) {
          listed = true;
          EXPECT_EQ(crs[size_t(3 + 3 * k)], members[size_t(3 + 3 * m)]);
        }
      }
      EXPECT_TRUE(listed) << ip;
    }
    EXPECT_EQ(dev[i].ask("dev_wait 1 10000", "DEV")[0], kIdle);
    EXPECT_EQ(dev[i].ask("dev_cm", "DEVCM")[0], 3);
  }

  // The second server takes the three over.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cs2.ask("cs_adopt " + dev_ip[i] + " 1628", "CSADOPT"), std::vector<long>{i + 1});
  }
  EXPECT_EQ(cs2.ask("cs_push", "CSPUSH"), std::vector<long>{3});
  long cs2_num = long(testenv::host_ip(6));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::vector<long> dc = dev[i].ask_until("dev_dc", "DEVDC", [&](const std::vector<long>& v) {
      return v.size() == 4 && v[1] == cs2_num;
    });
    ASSERT_EQ(dc.size(), 4u);
    EXPECT_EQ(dc[1], cs2_num);
    EXPECT_EQ(dc[2], 1629);
    EXPECT_EQ(dev[i].ask("dev_wait 1 10000", "DEV")[0], kIdle);
    std::vector<long> cm = dev[i].ask("dev_cm", "DEVCM");
    ASSERT_EQ(cm.size(), 10u);
    EXPECT_EQ(cm[0], 3);
  }

  std::string bye;
  for (Board* b : {&dev[0], &dev[1], &dev[2]}) {
    EXPECT_EQ(b->quit(&bye), 0);
    EXPECT_EQ(bye, "BYE 0");
  }
  for (Board* b : {&cs, &cs2}) {
    EXPECT_EQ(b->quit(&bye), 0);
    EXPECT_EQ(bye, "BYE 0");
  }
}

}  // namespace
