// The configuration server on the simulated executive: start and stop, the
// owner thread's schedule, the member state machine with its exact retry
// times, registration, lists and answers, with scripted members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/cnip/cnip_cs.h"
#include "tests/cnip/cs_fixture.h"

namespace {

using cniptest::Bytes;
using namespace cstest;

class CsStart : public CsTest {};

TEST_F(CsStart, AllZeroStartRecordTakesTheDefaults) {
  run([&] {
    cnip_cs_init_cfg cfg{};
    ASSERT_EQ(cnip_cs_init(&cfg, &cs_), 0);
    cnip_cs_config c{};
    ASSERT_EQ(cnip_cs_config_get(cs_, &c), 0);
    EXPECT_NE(c.port, 0);  // the endpoint chose it
    EXPECT_EQ(c.nat_port, c.port);
    EXPECT_EQ(c.max_chnls, 1u);
    EXPECT_EQ(c.max_members, 256u);
    EXPECT_EQ(c.num_chnls, 0u);
    EXPECT_EQ(c.run_state, 0u);
    EXPECT_EQ(c.flags, CNIP_CS_ROAMING);  // an empty store turns roaming on
    EXPECT_EQ(cs_->member_port, 1628);
    EXPECT_EQ(cs_->max_sar, 260u);
    // The deletion channel is the only channel: 32 members, 32 DC buffers.
    cnip_cs_chnl_info del = chnl(0);
    EXPECT_EQ(del.uid, CNIP_CS_DEL_CHNL_UID);
    EXPECT_EQ(del.capacity, 32u);
    EXPECT_EQ(chnl_rec(0)->dcbufs, 32u);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "first"), 0);
    EXPECT_EQ(chnl(0).uid, 257u);
    EXPECT_EQ(chnl(0).capacity, 256u);
    EXPECT_EQ(chnl_rec(0)->dcbufs, 256u);
    EXPECT_EQ(chnl(1).uid, CNIP_CS_DEL_CHNL_UID);
    stop();
  });
}

TEST_F(CsStart, PortInUseFailsAndLeavesNothing) {
  run([&] {
    Peer squatter(host_, 0);
    cnip_cs_init_cfg cfg{};
    cfg.ip = host_;
    cfg.port = squatter.port();
    testing::internal::CaptureStdout();
    EXPECT_EQ(cnip_cs_init(&cfg, &cs_), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERR: cannot create DEMUX on port " + std::to_string(cfg.port) + "."), std::string::npos);
    EXPECT_EQ(cs_, nullptr);
    EXPECT_EQ(pool_users, 0);
    EXPECT_EQ(rto_users, 0u);
  });
}

// A member the user added that never answers: DC requests at 0, 1, 3, 7,
// 15, 31, 63 s and then every 32 s; it stays unregistered.
TEST_F(CsStart, SilentMemberIsAskedOnTheBackOffSchedule) {
  run([&] {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "c"), 0);
    Peer p(addr(10), 0);
    uint32_t t0 = ticks();
    uint32_t uid = add(p);
    sleep_ms(160 * 1000);
    EXPECT_EQ(p.times(CNIP_PKT_DC_REQ, t0), (std::vector<uint32_t>{0, 1, 3, 7, 15, 31, 63, 95, 127, 159}));
    cnip_cs_member_info m = member(uid);
    EXPECT_EQ(m.cfg_state, CNIP_CS_CFG_UNREGISTERED);
    EXPECT_STREQ(cnip_cs_str_devcfgstate(m.cfg_state), "unregistered");
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_WAIT_DC);
    stop();
  });
}

TEST_F(CsStart, SilentAutoMemberIsDoneAfterSevenSecondsAndGoneAtTheNextTick) {
  run([&] {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "c"), 0);
    Peer p(addr(10), 0);
    uint32_t t0 = ticks();
    uint32_t uid = add(p, CNIP_CSDEV_AUTO);
    sleep_ms(6900);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_WAIT_DC);
    sleep_ms(200);
    ASSERT_NE(dev(uid), nullptr);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_DONE);
    sleep_ms(1000);
    EXPECT_EQ(dev(uid), nullptr);
    EXPECT_EQ(p.times(CNIP_PKT_DC_REQ, t0), (std::vector<uint32_t>{0, 1, 3}));
    stop();
  });
}

}  // namespace
