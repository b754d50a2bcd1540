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

// ---------------------------------------------------------------- the member state machine

class CsMember : public CsTest {
 protected:
  // A server with one channel.
  void up(cnip_cs_init_cfg cfg = {}) {
    ASSERT_EQ(start(cfg), 0);
    ASSERT_EQ(cnip_cs_chnl_add(cs_, "chan"), 0);
  }
  static cnip_dc dc_of(const Pkt& p) {
    cnip_dc d{};
    Bytes b = p.payload();
    EXPECT_GT(cnip_buffer_to_dc(b.data(), int(b.size()), &d), 0);
    return d;
  }
  static cnip_cm cm_of(const Pkt& p) {
    cnip_cm cm{};
    Bytes b = p.payload();
    EXPECT_GT(cnip_buffer_to_cm(b.data(), int(b.size()), &cm), 0);
    return cm;
  }
  static uint8_t ack_reason(const Pkt& p) { return p.payload().size() >= 5 ? p.payload()[4] : 0xFF; }
};

TEST_F(CsMember, DeviceRegistersAndFetchesItsLists) {
  run([&] {
    up();
    Peer p(addr(10), 0);
    make_device(p, "dev");
    uint32_t uid = add(p, 0, "member");
    sleep_ms(500);
    // DC request, DC, CR request, ACK of the CR.
    ASSERT_EQ(p.count(CNIP_PKT_DC_REQ), 1u);
    ASSERT_EQ(p.count(CNIP_PKT_DC), 1u);
    ASSERT_EQ(p.count(CNIP_PKT_CR_REQ), 1u);
    ASSERT_EQ(p.count(CNIP_PKT_ACK), 1u);
    EXPECT_EQ(ack_reason(p.of(CNIP_PKT_ACK)[0]), 0);
    cnip_dc dc = dc_of(p.of(CNIP_PKT_DC)[0]);
    EXPECT_EQ(dc.ip, p.ip());
    EXPECT_EQ(dc.port, p.port());
    EXPECT_EQ(dc.cs_ip, host_);
    EXPECT_EQ(dc.cs_port, cs_->port);
    EXPECT_EQ(dc.datetime, kEpoch);
    EXPECT_STREQ(dc.name, "member");  // the member's name, not the device's
    EXPECT_EQ(dc.sl_datetime, 0u);
    EXPECT_EQ(dc.nid_len, 6);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    // Its CR changed the list: the next tick brings a DC with the new one.
    EXPECT_LT(dc.cm_datetime, chnl_rec()->cm->datetime);
    sleep_ms(1000);
    ASSERT_EQ(p.count(CNIP_PKT_DC), 2u);
    EXPECT_EQ(dc_of(p.of(CNIP_PKT_DC)[1]).cm_datetime, chnl_rec()->cm->datetime);
    EXPECT_EQ(dev(uid)->cm_datetime, chnl_rec()->cm->datetime);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    EXPECT_EQ(p.count(CNIP_PKT_CR_REQ), 1u);
    cnip_cs_member_info m = member(uid);
    EXPECT_EQ(m.cfg_state, CNIP_CS_CFG_REGISTERED);
    EXPECT_EQ(m.cr_datetime, kEpoch);
    EXPECT_EQ(m.dc_upd, 2u);
    EXPECT_EQ(m.crs, 1u);
    EXPECT_NE(m.cr_rec, 0);

    p.send(request_packet(CNIP_PKT_CM_REQ, 77), server());
    sleep_ms(50);
    ASSERT_EQ(p.count(CNIP_PKT_CM), 1u);
    cnip_cm cm = cm_of(p.of(CNIP_PKT_CM)[0]);
    EXPECT_EQ(cm.datetime, chnl_rec()->cm->datetime);
    ASSERT_EQ(cm.count, 1);
    EXPECT_EQ(cm.entries[0].ip, p.ip());
    EXPECT_EQ(cm.entries[0].port, p.port());
    EXPECT_EQ(cm.entries[0].cr_datetime, kEpoch);
    std::free(cm.entries);
    // The answer carries the request id.
    EXPECT_EQ(cnip_rd16(p.of(CNIP_PKT_CM)[0].bytes.data() + 2), 0x0104);
    stop();
  });
}

TEST_F(CsMember, UnacknowledgedDcGoesThreeTimesThenTheServerAsksAgain) {
  run([&] {
    up();
    Peer p(addr(10), 0);
    make_device(p);
    p.answer_dc = false;
    uint32_t t0 = ticks();
    uint32_t uid = add(p);
    sleep_ms(7500);
    // The DC request at 7 s is answered at once: a new exchange.
    EXPECT_EQ(p.times(CNIP_PKT_DC, t0), (std::vector<uint32_t>{0, 1, 3, 7}));
    EXPECT_EQ(p.times(CNIP_PKT_DC_REQ, t0), (std::vector<uint32_t>{0, 7}));
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_WAIT_DCACK);
    stop();
  });
}

TEST_F(CsMember, RefusedDcEndsTheMemberAndTakesItOffTheLists) {
  run([&] {
    up();
    Peer a(addr(10), 0), b(addr(11), 0);
    make_device(a);
    make_device(b);
    uint32_t ua = add(a);
    add(b);
    sleep_ms(500);
    ASSERT_EQ(chnl_rec()->cm->count, 2);
    uint32_t before = chnl_rec()->cm->datetime;
    a.ack_reason = CNIP_ACK_REJECTED;
    ASSERT_EQ(cnip_cs_member_restart(cs_, ua), 0);
    sleep_ms(500);
    EXPECT_EQ(dev(ua)->state, CNIP_CSDEV_DONE);
    EXPECT_EQ(member(ua).cfg_state, CNIP_CS_CFG_DISABLED);
    EXPECT_EQ(chnl_rec()->cm->count, 1);
    EXPECT_EQ(chnl_rec()->cm->entries[0].ip, b.ip());
    EXPECT_GT(chnl_rec()->cm->datetime, before);
    stop();
  });
}

}  // namespace
