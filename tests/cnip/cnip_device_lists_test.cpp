// The channel lists: what is applied, what is stale or refused, member
// CRs, the device's own fields, senders; and the statistics.
#include <set>
#include <string>

#include "firmware/ossi/ossi_clock.h"
#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

Bytes with_datetime(Bytes body, uint32_t datetime) {
  cnip_wr32(body.data(), datetime);
  return body;
}

class ListsTest : public DeviceTest {
 protected:
  // A registered device with its CM request left unanswered.
  cnip_ccrtr_inst* waiting_for_cm(uint32_t flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS) {
    cnip_ccrtr_inst* h = registered(flags);
    cs_.answer = false;
    cs_.touch_cm();
    cs_.push();
    EXPECT_TRUE(wait_state(h, CNIP_ST_WAIT_RES));
    return h;
  }
};

TEST_F(ListsTest, ADcOfTheSameDatetimeIsAppliedWhileCmSlAndCrOfTheSameDatetimeAreStale) {
  run([&] {
    cs_.add_member(far_member(1), 0x500, cstest::cr_body(0x500, far_member(1)));
    cs_.sl_datetime = 0x700;
    cs_.sl = {far_member(1)};
    cnip_ccrtr_inst* h = registered();
    uint32_t dc_dt = h->dc.datetime;
    cnip_stat before = stat_of(h);
    int acks = cs_.count(CNIP_PKT_ACK);
    cs_.push();  // same DC datetime, same lists
    sleep_ms(10);
    EXPECT_EQ(h->dc.datetime, dc_dt);
    EXPECT_EQ(stat_of(h).upd_dc, before.upd_dc + 1);
    EXPECT_EQ(cs_.count(CNIP_PKT_ACK), acks + 1);
    EXPECT_EQ(h->state, CNIP_ST_IDLE);

    cs_.answer = false;
    uint32_t held_cm = h->cm.datetime;
    cs_.touch_cm();
    cs_.push();
    ASSERT_TRUE(wait_state(h, CNIP_ST_WAIT_RES));
    cs_.send(pkt(CNIP_PKT_CM, with_datetime(cs_.cm_body(), held_cm)), dev());
    cs_.send(pkt(CNIP_PKT_SL, cs_.sl_body()), dev());
    cs_.send(pkt(CNIP_PKT_CR, cs_.members[0].cr), dev());
    sleep_ms(10);
    cnip_stat st = stat_of(h);
    EXPECT_EQ(st.stale_cm, before.stale_cm + 1);
    EXPECT_EQ(st.stale_sl, before.stale_sl + 1);
    EXPECT_EQ(st.stale_cr, before.stale_cr + 1);
    EXPECT_EQ(st.upd_cm, before.upd_cm);
    EXPECT_EQ(h->state, CNIP_ST_WAIT_RES);
    cs_.answer = true;
    cs_.send(pkt(CNIP_PKT_CM, cs_.cm_body()), dev());  // now the newer one
    EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE));
    stop(h);
  });
}

TEST_F(ListsTest, ACmOverTheMemberLimitIsRefusedAndChangesNothing) {
  run([&] {
    cs_.add_member(far_member(1));
    cs_.add_member(far_member(2));
    cnip_ccrtr_init_cfg c = cfg();
    c.member_limit = 2;
    cnip_ccrtr_inst* h = start(c);
    ASSERT_TRUE(wait_state(h, CNIP_ST_WAIT_RES));
    sleep_ms(10);
    std::vector<Rx> acks = cs_.log_of(CNIP_PKT_ACK);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().payload[4], CNIP_ACK_REJECTED);
    EXPECT_EQ(h->cm.count, 0);
    EXPECT_EQ(h->cm.datetime, 0u);
    EXPECT_EQ(h->state, CNIP_ST_WAIT_RES);
    cs_.remove_member(far_member(2).ip, far_member(2).port);
    cs_.touch_cm();
    cs_.push();
    EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE));
    EXPECT_EQ(h->cm.count, 2);
    stop(h);
  });
}

TEST_F(ListsTest, ACmThatDropsMembersDropsTheirCrs) {
  run([&] {
    for (int i = 1; i <= 4; ++i) cs_.add_member(far_member(i), 0x500, cstest::cr_body(0x500, far_member(i)));
    cnip_ccrtr_inst* h = registered();
    EXPECT_EQ(h->cr_members_cnt, 4);
    cs_.remove_member(far_member(2).ip, 1628);
    cs_.remove_member(far_member(3).ip, 1628);
    cs_.touch_cm();
    cs_.push();
    sleep_ms(10);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    ASSERT_EQ(h->cr_members_cnt, 2);
    EXPECT_EQ(h->cr_members[0].cr.ucast_ip, far_member(1).ip);
    EXPECT_EQ(h->cr_members[1].cr.ucast_ip, far_member(4).ip);
    cnip_cr cr{};
    cnip_ccrtr_dev_addr gone{far_member(2).ip, 1628};
    EXPECT_EQ(cnip_ccrtr_cr_get(h, &gone, &cr), 0);
    cnip_ccrtr_dev_addr kept{far_member(4).ip, 0};
    EXPECT_EQ(cnip_ccrtr_cr_get(h, &kept, &cr), 1);
    EXPECT_EQ(cr.datetime, 0x500u);
    cri_clear(&cr.cri);
    stop(h);
  });
}

TEST_F(ListsTest, PriorityCrsComeFirstAndMoveBackWhenTheyLoseTheFlag) {
  run([&] {
    for (int i = 1; i <= 3; ++i) {
      uint8_t flags = i == 2 ? 0 : CNIP_CR_PRIORITY;
      cs_.add_member(far_member(i), 0x500, cstest::cr_body(0x500, far_member(i), 1, 1, flags));
    }
    cnip_ccrtr_inst* h = registered();
    auto order = [&] {
      std::vector<uint32_t> o;
      for (int i = 0; i < h->cr_members_cnt; ++i) o.push_back(h->cr_members[i].cr.ucast_ip & 0xFF);
      return o;
    };
    EXPECT_EQ(order(), (std::vector<uint32_t>{3, 1, 2}));
    auto update = [&](int i, uint32_t datetime, uint8_t flags) {
      cstest::Member* m = cs_.find(far_member(i).ip, 1628);
      m->cr_datetime = datetime;
      m->cr = cstest::cr_body(datetime, far_member(i), 1, 1, flags);
      cs_.touch_cm();
      cs_.push();
      sleep_ms(10);
      ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    };
    // 3 came last behind a plain one and moved to the front; without the
    // flag it goes behind the priority one after it.
    update(3, 0x501, 0);
    EXPECT_EQ(order(), (std::vector<uint32_t>{1, 2, 3}));
    update(3, 0x502, CNIP_CR_PRIORITY);
    EXPECT_EQ(order(), (std::vector<uint32_t>{3, 1, 2}));
    stop(h);
  });
}

TEST_F(ListsTest, TheDevicesOwnAddressMulticastAndNodeIdsSurviveEveryDc) {
  run([&] {
    uint32_t group = 0xEF000000u | (host_ & 0x00FFFF00u) | 9;
    cnip_ccrtr_init_cfg c = cfg();
    c.mcast_cnt = 1;
    c.mcast = cnip_addr{group, 0, 0};
    cnip_ccrtr_inst* h = start(c);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    int slot = cnip_cc_cri_register(h);
    cnip_cri cri{};
    uint8_t nid[6] = {6, 5, 4, 3, 2, 1};
    cri_nid_add(&cri, nid);
    ASSERT_EQ(cnip_cc_cri_set(h, slot, &cri), 0);
    cri_clear(&cri);
    sleep_ms(600);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    cnip_dc before = h->dc;
    EXPECT_EQ(before.mcast.port, kDevPort);
    EXPECT_NE(before.cnip_flags & CNIP_CF_MCAST, 0);
    // A DC that says otherwise about the device.
    cstest::Member m = *cs_.find(host_, kDevPort);
    Bytes dc = cs_.dc_pkt(m);
    cnip_wr16(dc.data() + 20 + 14, 999);
    cnip_wr32(dc.data() + 20 + 16, 0x0A0A0A0A);
    cnip_wr32(dc.data() + 20 + 0, h->dc.datetime + 1);
    cs_.send(dc, dev());
    sleep_ms(10);
    EXPECT_EQ(h->dc.datetime, before.datetime + 1);
    EXPECT_EQ(h->dc.ip, before.ip);
    EXPECT_EQ(h->dc.port, before.port);
    EXPECT_EQ(h->dc.mcast_cnt, 1);
    EXPECT_EQ(h->dc.mcast.ip, group);
    EXPECT_EQ(h->dc.nid_len, 6);
    EXPECT_EQ(std::memcmp(h->dc.nid, nid, 6), 0);
    EXPECT_EQ(h->own_cr.mcast_ip, group);
    // A CR for the device's own address is not taken as a member's.
    cs_.find(host_, kDevPort)->dc_datetime = h->dc.datetime;
    cs_.answer = false;
    cs_.touch_cm();
    cs_.push();
    ASSERT_TRUE(wait_state(h, CNIP_ST_WAIT_RES));
    cs_.send(pkt(CNIP_PKT_CR, cstest::cr_body(0xFFFF0000, dev(), 3)), dev());
    sleep_ms(10);
    EXPECT_EQ(h->cr_members_cnt, 0);
    EXPECT_EQ(h->own_cr.cri.nid_cnt, 1);
    stop(h);
  });
}

// A changing channel: every second 40 members have a new CR, and the CM
// lists each member's CR of a moment before, so every CR the device gets
// is newer than its entry.  The device asks for each CR once per CM,
// keeps up with the channel, and sends no storm of requests.
TEST_F(ListsTest, CrsRunningAheadOfTheCmAreAskedForOncePerCm) {
  run([&] {
    constexpr int kMembers = 40;
    constexpr int kSeconds = 60;
    uint32_t dt = 0x500;
    for (int i = 1; i <= kMembers; ++i) cs_.add_member(far_member(i), dt, cstest::cr_body(dt, far_member(i)));
    cnip_ccrtr_inst* h = registered(CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS);
    ASSERT_EQ(h->cr_members_cnt, kMembers);
    cs_.clear_log();
    for (int sec = 0; sec < kSeconds; ++sec) {
      dt += 2;
      for (cstest::Member& m : cs_.members) {
        if (m.addr.ip == dev().ip && m.addr.port == dev().port) continue;
        m.cr_datetime = dt;
        m.cr = cstest::cr_body(dt + 1, m.addr);
      }
      cs_.touch_cm();
      cs_.push();
      sleep_ms(1000);
    }
    const int crs = cs_.count(CNIP_PKT_CR_REQ);
    EXPECT_LT(crs, 2 * kMembers * kSeconds);
    EXPECT_GE(crs, kMembers * (kSeconds - 1));  // it keeps up
    EXPECT_LT(cs_.count(CNIP_PKT_CM_REQ), 2 * kSeconds);
    // Every member's CR held is the last one the server had.
    for (int i = 0; i < h->cr_members_cnt; ++i) EXPECT_EQ(h->cr_members[i].cr.datetime, dt + 1) << i;
    stop(h);
  });
}

// A DC announcing a CM that the server's answers never reach (each answer
// newer than the last, all older than the announcement): the device asks
// again after each answer, but no sooner than a second after the last ask.
TEST_F(ListsTest, ACmRequestRepeatedAfterItsAnswerGoesOncePerSecond) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    uint32_t answered = cs_.cm_datetime;
    cs_.hook = [&](const Rx& rx) {
      if (rx.type != CNIP_PKT_CM_REQ) return false;
      Bytes body = cs_.cm_body();
      cnip_wr32(body.data(), ++answered);
      cs_.send(pkt(CNIP_PKT_CM, body), rx.peer);
      return true;
    };
    cs_.clear_log();
    cs_.cm_datetime = 0xF0000000u;
    cs_.push();
    sleep_ms(10000);
    std::vector<Rx> reqs = cs_.log_of(CNIP_PKT_CM_REQ);
    ASSERT_GE(reqs.size(), 9u);
    EXPECT_LE(reqs.size(), 11u);
    for (size_t i = 1; i < reqs.size(); ++i) EXPECT_GE(reqs[i].tick - reqs[i - 1].tick, 1000u) << i;
    cs_.hook = nullptr;
    stop(h);
  });
}

// Datetimes are each server's own: a new server's DC older than the one in
// use is not stale against it.
TEST_F(ListsTest, ADcFromANewServerClearsTheListsAndIsTakenWhateverItsDatetime) {
  run([&] {
    for (int i = 1; i <= 2; ++i) cs_.add_member(far_member(i), 0x500, cstest::cr_body(0x500, far_member(i)));
    cnip_ccrtr_inst* h = start(cfg(CNIP_IF_VOLATILE));
    set_cs(h, host_, kCsPort);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    EXPECT_EQ(h->cr_members_cnt, 2);
    CsStandin other;
    ASSERT_TRUE(other.open(host_, 1700));
    cstest::Member m;
    m.addr = dev();
    m.dc_datetime = 1;  // older than the DC in use
    other.open_channel = false;
    other.answer = false;
    other.send_dc(m);
    sleep_ms(10);
    EXPECT_EQ(h->cm.count, 0);
    EXPECT_EQ(h->cr_members_cnt, 0);
    EXPECT_EQ(h->dc.cs_port, 1700);
    EXPECT_EQ(h->dc.datetime, 1u);
    EXPECT_EQ(stat_of(h).stale_dc, 0u);
    other.close();
    stop(h);
  });
}

TEST_F(ListsTest, ADcAnnouncingAnOlderCmThanTheOneHeldHasTheCmFetchedAgain) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    int asked = cs_.count(CNIP_PKT_CM_REQ);
    cs_.cm_datetime -= 5;
    cs_.push();
    sleep_ms(10);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    EXPECT_EQ(cs_.count(CNIP_PKT_CM_REQ), asked + 1);
    EXPECT_EQ(h->cm.datetime, cs_.cm_datetime);
    stop(h);
  });
}

TEST_F(ListsTest, ListsSegmentsAndRefusalsFromAnyoneButTheServerChangeNothing) {
  run([&] {
    cs_.add_member(far_member(1), 0x500, cstest::cr_body(0x500, far_member(1)));
    cnip_ccrtr_inst* h = waiting_for_cm();
    int s = udp_socket(1709);
    cnip_stat before = stat_of(h);
    uint16_t held = h->cm.count;
    Bytes cm = cs_.cm_body();
    send_bytes(s, pkt(CNIP_PKT_CM, cm), host_, kDevPort);
    send_bytes(s, pkt(CNIP_PKT_SL, with_datetime(cs_.sl_body(), 0x9999)), host_, kDevPort);
    send_bytes(s, pkt(CNIP_PKT_CR, cstest::cr_body(0x9999, far_member(1))), host_, kDevPort);
    Bytes seg(8 + 40, 0x11);
    std::fill(seg.begin(), seg.begin() + 8, 0);
    seg[4] = CNIP_SEG_FLAG | CNIP_SEG_LAST;
    send_bytes(s, pkt(CNIP_PKT_SEGMENT, seg), host_, kDevPort);
    send_bytes(s, pkt(CNIP_PKT_ACK, ack_body(3)), host_, kDevPort);
    sleep_ms(10);
    EXPECT_EQ(h->state, CNIP_ST_WAIT_RES);
    EXPECT_EQ(h->cm.count, held);
    cnip_stat st = stat_of(h);
    EXPECT_EQ(st.upd_cm + st.upd_sl + st.upd_cr + st.stale_cm + st.stale_sl + st.stale_cr,
              before.upd_cm + before.upd_sl + before.upd_cr + before.stale_cm + before.stale_sl + before.stale_cr);
    EXPECT_EQ(h->pending_req->segs, nullptr);
    // The same CM from the server is taken.
    cs_.send(pkt(CNIP_PKT_CM, cm), dev());
    sleep_ms(10);
    EXPECT_NE(h->state, CNIP_ST_WAIT_RES);
    libio_close(s);
    stop(h);
  });
}

TEST_F(ListsTest, WithAFixedServerADcFromAnotherIsRefused) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    CsStandin other;
    ASSERT_TRUE(other.open(host_, 1700));
    cstest::Member m;
    m.addr = dev();
    m.dc_datetime = 0xFFFF0000;
    other.send_dc(m);
    sleep_ms(10);
    std::vector<Rx> acks = other.log_of(CNIP_PKT_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].payload[4], CNIP_ACK_REJECTED);
    EXPECT_EQ(stat_of(h).rejected, 1u);
    EXPECT_EQ(h->dc.cs_port, kCsPort);
    EXPECT_EQ(h->state, CNIP_ST_IDLE);
    other.close();
    stop(h);
  });
}

// ---- statistics

// A word the device does not keep has no label, nor has a word outside
// the body; every other word has one of its own.  The texts, word by word,
// are pinned by the console's lines (DeviceStatistics.TheLinesOfARecord).
TEST(DeviceStatLabels, OnlyTheKeptWordsHaveALabelEachItsOwn) {
  const std::set<int> unlabelled = {3, 5, 21, 22, 25, 26, 27, 28, 29};
  std::set<std::string> labels;
  for (int w = 0; w < CNIP_STAT_WORDS; ++w) {
    const std::string label = cnip_ccrtr_stat_label(w);
    if (unlabelled.count(w) != 0) {
      EXPECT_EQ(label, "") << w;
    } else {
      EXPECT_NE(label, "") << w;
      EXPECT_TRUE(labels.insert(label).second) << w << ": " << label;
    }
  }
  for (int w : {-1, CNIP_STAT_WORDS, 1000}) EXPECT_STREQ(cnip_ccrtr_stat_label(w), "") << w;
}

TEST_F(ListsTest, TheStatisticsWordsTheirClearAndTheirRefresh) {
  run([&] {
    OssiTimeval tv{1000000000, 0};
    ASSERT_EQ(_OssiClockSetTOD(&tv), 0);
    cs_.add_member(far_member(1));
    cnip_ccrtr_inst* h = registered();
    cnip_stat st = stat_of(h);
    for (int w : {3, 5, 6, 8, 21, 22, 25, 26, 27, 28, 29}) EXPECT_EQ(st.body[w], CNIP_STAT_UNKNOWN) << w;
    EXPECT_EQ(st.body[CNIP_STW_IP_DATA_SENT], 0u);
    EXPECT_EQ(st.body[CNIP_STW_IP_DATA_RCVD], 0u);
    EXPECT_EQ(st.body[CNIP_STW_MEMBERS], 2u);
    EXPECT_EQ(st.body[CNIP_STW_RFC_SENT], 3u);  // registration, CM request, ACK
    EXPECT_EQ(st.body[CNIP_STW_RFC_RCVD], 2u);  // DC, CM
    EXPECT_EQ(st.body[CNIP_STW_UDP_SENT], 3u);
    EXPECT_EQ(st.body[CNIP_STW_AGG_TO_IP], 1u);
    EXPECT_EQ(st.body[CNIP_STW_AGG_FROM_IP], 1u);
    EXPECT_EQ(st.body[CNIP_STW_CLEAR_TIME], tv.tv_sec + 2208988800u);
    EXPECT_EQ(st.cm_datetime, cs_.cm_datetime);
    EXPECT_EQ(st.upd_dc, 1u);
    // Only a clear.
    EXPECT_EQ(cnip_ccrtr_stat_get(h, nullptr, CNIP_STAT_CLEAR), 0);
    sleep_ms(5000);
    st = stat_of(h);
    EXPECT_EQ(st.body[CNIP_STW_SECS_CLEARED], 5u);
    EXPECT_EQ(st.body[CNIP_STW_RFC_SENT], 0u);
    EXPECT_EQ(st.body[CNIP_STW_AGG_TO_IP], CNIP_STAT_UNKNOWN);  // nothing sent since
    EXPECT_EQ(st.body[CNIP_STW_AGG_FROM_IP], CNIP_STAT_UNKNOWN);
    EXPECT_EQ(st.body[CNIP_STW_UDP_SENT], 0u);
    EXPECT_EQ(st.upd_dc, 0u);
    EXPECT_EQ(st.body[CNIP_STW_MEMBERS], 2u);
    stop(h);
  });
}

}  // namespace
}  // namespace devtest
