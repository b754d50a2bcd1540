// Registration: retransmissions, the order of requests, refusals, the
// second configuration server, CRI changes during a request, the large
// own CR, answers to requests in every state, the shutdown.
#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

std::vector<uint32_t> gaps(const std::vector<Rx>& rx) {
  std::vector<uint32_t> g;
  for (size_t i = 1; i < rx.size(); ++i) g.push_back(rx[i].tick - rx[i - 1].tick);
  return g;
}

uint16_t req_id_of(const Rx& r) { return cnip_rd16(r.payload.data() + 5); }

// The DC of the channel with a field of the body overwritten.
Bytes dc_with(const CsStandin& cs, const cstest::Member& m, int offset, uint32_t value) {
  Bytes b = cs.dc_pkt(m);
  cnip_wr32(b.data() + 20 + offset, value);
  return b;
}

TEST_F(DeviceTest, TheRegistrationIsResentOneTwoFourEightSixteenThirtyTwoSecondsApartThenEveryThirtyTwo) {
  run([&] {
    cs_.hook = [](const Rx&) { return true; };  // the server says nothing
    cnip_ccrtr_inst* h = start();
    sleep_ms(1000 + 2000 + 4000 + 8000 + 16000 + 3 * 32000 + 500);
    std::vector<Rx> regs = cs_.log_of(CNIP_PKT_DEVREG);
    EXPECT_EQ(gaps(regs), (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000}));
    EXPECT_EQ(h->state, CNIP_ST_WAIT_DC);
    // Session and sequence 0, the NAT header, to the CS.
    const Rx& r = regs[0];
    EXPECT_EQ(cnip_rd32(r.pkt.data() + 8), 0u);
    EXPECT_EQ(cnip_rd32(r.pkt.data() + 12), 0u);
    EXPECT_TRUE(r.ext);
    EXPECT_EQ(r.peer.port, kDevPort);
    stop(h);
  });
}

TEST_F(DeviceTest, AfterTheDcItAsksForTheCmThenEachNewerMemberCrThenTheSlThenSendsItsCr) {
  run([&] {
    cs_.add_member(far_member(1), 0x500, cstest::cr_body(0x500, far_member(1)));
    cs_.add_member(far_member(2), 0, {});  // no CR yet
    cs_.add_member(far_member(3), 0x600, cstest::cr_body(0x600, far_member(3), 2));
    cs_.sl_datetime = 0x700;
    cs_.sl = {far_member(1), far_member(3)};
    cs_.push_dc = false;
    cnip_ccrtr_inst* h = start();
    int slot = cnip_cc_cri_register(h);
    cnip_cri cri{};
    uint8_t nid[6] = {1, 2, 3, 4, 5, 6};
    cri_nid_add(&cri, nid);
    ASSERT_EQ(cnip_cc_cri_set(h, slot, &cri), 0);
    cri_clear(&cri);
    sleep_ms(600);  // the CR goes 500 ms after the change
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    std::vector<uint8_t> order;
    std::vector<uint16_t> ids;
    for (const Rx& r : cs_.log()) {
      if (r.type == CNIP_PKT_ACK) continue;
      order.push_back(r.type);
      if (r.type >= 0x60 && r.type <= 0x68) ids.push_back(req_id_of(r));
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{CNIP_PKT_DEVREG, CNIP_PKT_CM_REQ, CNIP_PKT_CR_REQ, CNIP_PKT_CR_REQ,
                                           CNIP_PKT_SL_REQ, CNIP_PKT_CR}));
    // The counter starts at 1 and counts up before each request.
    EXPECT_EQ(ids, (std::vector<uint16_t>{2, 3, 4, 5}));
    std::vector<Rx> crq = cs_.log_of(CNIP_PKT_CR_REQ);
    EXPECT_EQ(cnip_rd32(crq[0].payload.data() + 12), far_member(1).ip);
    EXPECT_EQ(cnip_rd32(crq[1].payload.data() + 12), far_member(3).ip);
    EXPECT_EQ(cs_.find(host_, kDevPort)->cr.size(), 28u + 6u);
    cnip_stat st = stat_of(h);
    EXPECT_EQ(st.upd_cm, 1u);
    EXPECT_EQ(st.upd_cr, 2u);
    EXPECT_EQ(st.upd_sl, 1u);
    EXPECT_EQ(st.cr_acked, 1u);
    EXPECT_EQ(st.cr_members, 2u);
    stop(h);
  });
}

TEST_F(DeviceTest, RequestIdsSkipZero) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    h->req_id = 0xFFFF;  // the owner thread waits: nothing else touches it
    cs_.touch_cm();
    cs_.push();
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    std::vector<Rx> cm = cs_.log_of(CNIP_PKT_CM_REQ);
    EXPECT_EQ(req_id_of(cm.back()), 1);
    stop(h);
  });
}

TEST_F(DeviceTest, ARefusalOrADcWithoutServerPutsTheDeviceOffTheNet) {
  struct Case {
    const char* what;
    int reason;  // the server refuses with this ACK reason, or
    bool no_cs;  // answers with a DC naming no CS
  };
  for (Case c : {Case{"reason 3", 3, false}, Case{"reason 4", 4, false}, Case{"no CS", -1, true}}) {
    SCOPED_TRACE(c.what);
    g_opstates.clear();
    run([&] {
      cs_.refuse_reason = c.reason;
      if (c.no_cs) {
        cs_.hook = [&](const Rx& r) {
          if (r.type != CNIP_PKT_DEVREG) return false;
          cstest::Member m;
          m.addr = dev();
          cs_.send(dc_with(cs_, m, 28, 0), m.addr);
          return true;
        };
      }
      cnip_ccrtr_inst* h = start();
      ASSERT_EQ(cnip_cc_register_opstate_cb(h, opstate_cb, nullptr), 0);
      ASSERT_TRUE(wait_state(h, CNIP_ST_OFFNET));
      // No channel: the device has had no CM datetime from a server.
      EXPECT_EQ(cnip_cc_get_opstate(h), CNIP_OPSTATE_NO_CHANNEL);
      sleep_ms(40000);  // no more registrations: it waits for a DC
      EXPECT_EQ(cs_.count(CNIP_PKT_DEVREG), 1);
      EXPECT_EQ(g_opstates.back(), cnip_cc_get_opstate(h));
      // A DC from any server is then taken as a new channel.
      cs_.hook = nullptr;
      cs_.refuse_reason = -1;
      cstest::Member& m = cs_.add_member(dev());
      m.registered = true;
      cs_.send_dc(m);
      EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE));
      stop(h);
      cs_.members.clear();
    });
  }
}

TEST_F(DeviceTest, ADcOfASecondServerIsHeldWhileTheCurrentOneAnswersAndTakenWhenItFallsSilent) {
  run([&] {
    CsStandin other;
    ASSERT_TRUE(other.open(host_, 1700));
    cnip_ccrtr_inst* h = start(cfg(CNIP_IF_VOLATILE | CNIP_IF_KEEP_CS));
    set_cs(h, host_, kCsPort);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    cstest::Member& m = other.add_member(dev());
    m.registered = true;
    m.dc_datetime = 0x2000;  // newer than the DC in use
    cs_.clear_log();
    // The current server answers: the other's DC is held and refused.
    other.send_dc(m);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    EXPECT_EQ(cs_.count(CNIP_PKT_CM_REQ), 1);
    std::vector<Rx> acks = other.log_of(CNIP_PKT_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].payload[4], CNIP_ACK_REJECTED);
    EXPECT_EQ(stat_of(h).rejected, 1u);
    EXPECT_EQ(h->dc.cs_port, kCsPort);

    // The current server falls silent: the held DC goes at the third
    // retransmission (250 ms apart while one is held), and the next DC of
    // the other server moves the device.
    cs_.hook = [](const Rx&) { return true; };
    cs_.clear_log();
    other.clear_log();
    other.send_dc(m);
    sleep_ms(5);
    ASSERT_NE(h->pending_dc, nullptr);
    EXPECT_EQ(h->state, CNIP_ST_WAIT_RES);
    sleep_ms(3 * 250);
    EXPECT_EQ(h->pending_dc, nullptr);
    std::vector<Rx> reqs = cs_.log_of(CNIP_PKT_CM_REQ);
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].tick - reqs[0].tick, 250u);
    EXPECT_EQ(reqs[2].tick - reqs[1].tick, 250u);
    EXPECT_EQ(other.count(CNIP_PKT_ACK), 0);  // released, not refused
    other.send_dc(m);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE)) << cnip_ccrtr_state_name(h->state);
    EXPECT_EQ(h->dc.cs_port, 1700);
    EXPECT_GE(other.count(CNIP_PKT_CM_REQ), 1);
    stop(h);
    other.close();
  });
}

// Forged DCs while the server is paused: one from a stranger naming a third
// address never moves the device; one naming its sender (the roaming rule)
// moves it, but that "server" never answers, and through the whole back-off
// the device goes back to its own, whose older datetimes still count.
TEST_F(DeviceTest, ForgedDcsDuringAServerPauseNeverKeepTheDeviceOffItsChannel) {
  run([&] {
    CsStandin stranger;
    ASSERT_TRUE(stranger.open(host_, 1700));
    stranger.hook = [](const Rx&) { return true; };  // it never answers
    cnip_ccrtr_inst* h = start(cfg(CNIP_IF_VOLATILE | CNIP_IF_KEEP_CS));
    set_cs(h, host_, kCsPort);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    cs_.hook = [](const Rx&) { return true; };  // the server pauses
    cstest::Member as_seen;
    as_seen.addr = dev();
    const uint32_t far_future = 0xF0000000u;
    auto forged = [&](uint32_t cs_ip, uint16_t cs_port) {
      Bytes b = dc_with(stranger, as_seen, 0, far_future);
      cnip_wr32(b.data() + 20 + 28, cs_ip);
      cnip_wr16(b.data() + 20 + 40, cs_port);
      return b;
    };
    // Naming a third address: never held, never taken, also once the
    // retry counter is above 1.
    for (int i = 0; i < 12; ++i) {
      stranger.send(forged(0x0A0B0C0Du, 1629), dev());
      sleep_ms(300);
      EXPECT_EQ(h->dc.cs_ip, host_);
      EXPECT_EQ(h->dc.cs_port, kCsPort);
    }
    // Naming itself: taken once the server has missed its retransmissions.
    for (int i = 0; i < 12 && h->dc.cs_port == kCsPort; ++i) {
      stranger.send(forged(host_, 1700), dev());
      sleep_ms(300);
    }
    ASSERT_EQ(h->dc.cs_port, 1700);
    // The server answers again: within one back-off round (1 + 2 + 4 + 8
    // + 16 + 32 s) the device is back and takes its DC, older as it is.
    cs_.hook = nullptr;
    const uint32_t t0 = now();
    for (uint32_t t = 0; t < 64000 && !(h->state == CNIP_ST_IDLE && h->dc.cs_port == kCsPort); t += 100) sleep_ms(100);
    EXPECT_LE(now() - t0, 63500u);
    EXPECT_EQ(h->state, CNIP_ST_IDLE) << cnip_ccrtr_state_name(h->state);
    EXPECT_EQ(h->dc.cs_ip, host_);
    EXPECT_EQ(h->dc.cs_port, kCsPort);
    EXPECT_LT(h->dc.datetime, far_future);
    EXPECT_EQ(h->roam_from_ip, 0u);
    stop(h);
    stranger.close();
  });
}

TEST_F(DeviceTest, ACriChangeAbandonsTheRequestAndTheRequestsResumeAfterTheCrIsAcknowledged) {
  run([&] {
    cs_.answer = false;  // requests stay unanswered for now
    cs_.push_dc = false;
    cnip_ccrtr_inst* h = start();
    ASSERT_TRUE(wait_state(h, CNIP_ST_WAIT_RES));
    int slot = cnip_cc_cri_register(h);
    cnip_cri cri{};
    uint8_t nid[6] = {9, 9, 9, 9, 9, 9};
    cri_nid_add(&cri, nid);
    uint32_t t0 = now();
    ASSERT_EQ(cnip_cc_cri_set(h, slot, &cri), 0);
    cri_clear(&cri);
    cs_.clear_log();
    cs_.answer = true;
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    std::vector<Rx> log = cs_.log();
    std::vector<uint8_t> order;
    for (const Rx& r : log) order.push_back(r.type);
    // The CR 500 ms after the change, then the CM asked for again.
    EXPECT_EQ(order, (std::vector<uint8_t>{CNIP_PKT_CR, CNIP_PKT_CM_REQ}));
    EXPECT_EQ(log[0].tick - t0, 500u);
    EXPECT_EQ(h->pending_req, nullptr);
    stop(h);
  });
}

TEST_F(DeviceTest, AnOwnCrOverOneDatagramGoesAsSegmentsAnsweringRequest123) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    int slot = cnip_cc_cri_register(h);
    cnip_cri cri{};
    uint8_t nid[6] = {1, 1, 1, 1, 1, 1};
    cri_nid_add(&cri, nid);
    for (int d = 0; d < 10; ++d) {
      uint8_t id[6] = {uint8_t(0x20 + d)};
      cri_dom_add(&cri, 1, id, 0xFF, 0);
    }
    ASSERT_EQ(cnip_cc_cri_set(h, slot, &cri), 0);
    cri_clear(&cri);
    cs_.clear_log();
    sleep_ms(600);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    std::vector<Rx> segs = cs_.log_of(CNIP_PKT_SEGMENT);
    ASSERT_EQ(segs.size(), 2u);  // 28 + 6 + 720 bytes and the header: 504 + 270
    for (const Rx& s : segs) EXPECT_EQ(cnip_rd16(s.payload.data() + 5), CNIP_OWN_CR_REQ_ID);
    EXPECT_EQ(segs[0].payload[4], CNIP_SEG_FLAG);
    EXPECT_EQ(segs[1].payload[4], CNIP_SEG_FLAG | CNIP_SEG_LAST);
    cnip_cr own{};
    ASSERT_EQ(cnip_ccrtr_cr_get(h, nullptr, &own), 1);
    Bytes mine(size_t(cnip_calc_cr_pkt_size(&own)));
    cnip_cr_to_buffer(&own, mine.data(), int(mine.size()));
    cri_clear(&own.cri);
    EXPECT_EQ(cs_.find(host_, kDevPort)->cr, mine);
    EXPECT_EQ(stat_of(h).cr_acked, 1u);
    stop(h);
  });
}

// The answers of a request, by type.
struct Answer {
  uint8_t req;
  uint8_t rsp;
};

TEST_F(DeviceTest, RequestsOfTheServerAreAnsweredInEveryState) {
  run([&] {
    cs_.add_member(far_member(1), 0x500, cstest::cr_body(0x500, far_member(1)));
    cs_.take_crs = false;
    cs_.push_dc = false;
    auto ask_all = [&](const char* state) {
      SCOPED_TRACE(state);
      for (Answer a : {Answer{CNIP_PKT_STAT_REQ, CNIP_PKT_STAT_RSP}, Answer{CNIP_PKT_DC_REQ, CNIP_PKT_DC},
                       Answer{CNIP_PKT_CM_REQ, CNIP_PKT_CM}, Answer{CNIP_PKT_SL_REQ, CNIP_PKT_SL},
                       Answer{CNIP_PKT_CR_REQ, CNIP_PKT_CR}}) {
        cs_.clear_log();
        cs_.send(pkt(a.req, req_body(77)), dev());
        sleep_ms(5);
        std::vector<Rx> got = cs_.log();
        ASSERT_EQ(got.size(), 1u) << int(a.req);
        // Before the CM and SL arrived there are none: ACK 4.
        bool none = (a.req == CNIP_PKT_CM_REQ || a.req == CNIP_PKT_SL_REQ) && got[0].type == CNIP_PKT_ACK;
        if (none) {
          EXPECT_EQ(got[0].payload[4], CNIP_ACK_NOT_AVAILABLE);
          EXPECT_EQ(cnip_rd16(got[0].payload.data() + 5), 77);
        } else {
          EXPECT_EQ(got[0].type, a.rsp) << int(a.req);
        }
      }
      // The CR of a member the device does not hold: ACK 4.
      cs_.clear_log();
      cs_.send(pkt(CNIP_PKT_CR_REQ, req_body(78, 0, 0, 0x0B000001)), dev());
      sleep_ms(5);
      ASSERT_EQ(cs_.count(CNIP_PKT_ACK), 1);
      EXPECT_EQ(cs_.log_of(CNIP_PKT_ACK)[0].payload[4], CNIP_ACK_NOT_AVAILABLE);
    };
    cs_.hook = [](const Rx& r) { return r.type == CNIP_PKT_DEVREG; };
    cnip_ccrtr_inst* h = start();
    sleep_ms(5);
    EXPECT_EQ(h->state, CNIP_ST_WAIT_DC);
    ask_all("WAIT_DC");
    cs_.hook = nullptr;
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    ASSERT_EQ(cnip_ccrtr_config_set(h, &dc), 0);  // same CS: no re-registration
    cstest::Member& m = cs_.add_member(dev());
    m.registered = true;
    cs_.send_dc(m);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    ask_all("IDLE");
    cs_.refuse_reason = 3;
    dc.cs_port = 0;  // 1629 all the same, but the name changes
    std::strcpy(dc.name, "again");
    ASSERT_EQ(cnip_ccrtr_config_set(h, &dc), 0);
    ASSERT_TRUE(wait_state(h, CNIP_ST_OFFNET));
    ask_all("OFFNET");
    stop(h);
  });
}

TEST_F(DeviceTest, RequestsAreAnsweredOnlyToTheServerAndTheMembersAndOnlyTheServerClearsTheCounters) {
  run([&] {
    int member = udp_socket(1702);
    int stranger = udp_socket(1703);
    cs_.add_member(cnip_addr{host_, 1702, 0});
    cnip_ccrtr_inst* h = registered();
    send_bytes(stranger, pkt(CNIP_PKT_DC_REQ, req_body(5)), host_, kDevPort);
    send_bytes(member, pkt(CNIP_PKT_DC_REQ, req_body(6)), host_, kDevPort);
    send_bytes(member, pkt(CNIP_PKT_STAT_REQ, req_body(7, CNIP_REQ_CLEAR_STAT)), host_, kDevPort);
    sleep_ms(10);
    EXPECT_TRUE(drain(stranger).empty());
    std::vector<Bytes> got = drain(member);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][3], CNIP_PKT_DC);
    EXPECT_EQ(got[1][3], CNIP_PKT_STAT_RSP);
    uint32_t rfc_sent = cnip_rd32(got[1].data() + 20 + 4 * CNIP_STW_RFC_SENT);
    EXPECT_GT(rfc_sent, 0u);
    // The member's clear did nothing; the server's does, after answering.
    EXPECT_GE(stat_of(h).body[CNIP_STW_RFC_SENT], rfc_sent);
    cs_.clear_log();
    cs_.send(pkt(CNIP_PKT_STAT_REQ, req_body(8, CNIP_REQ_CLEAR_STAT)), dev());
    sleep_ms(10);
    std::vector<Rx> rsp = cs_.log_of(CNIP_PKT_STAT_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_GT(cnip_rd32(rsp[0].payload.data() + 4 * CNIP_STW_RFC_SENT), rfc_sent);
    EXPECT_EQ(stat_of(h).body[CNIP_STW_RFC_SENT], 0u);
    libio_close(member);
    libio_close(stranger);
    stop(h);
  });
}

// A router's query tool asks from a port beside its device's: the
// statistics, and only they, are answered to any port of a member's or the
// server's host; a host outside the channel gets nothing, and the counters
// stay.
TEST_F(DeviceTest, StatisticsAreAnsweredToAnyPortOfTheChannelsHosts) {
  run([&] {
    cs_.add_member(cnip_addr{host_, 1702, 0});
    cnip_ccrtr_inst* h = registered();
    int tool = udp_socket(1704);  // the member's host, another port
    int outside = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(testenv::host_ip(9), 0);
    ASSERT_EQ(bsd_bind(outside, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0);
    const uint32_t before = stat_of(h).body[CNIP_STW_RFC_SENT];
    for (int s : {tool, outside}) {
      send_bytes(s, pkt(CNIP_PKT_STAT_REQ, req_body(9, CNIP_REQ_CLEAR_STAT)), host_, kDevPort);
      send_bytes(s, pkt(CNIP_PKT_DC_REQ, req_body(10)), host_, kDevPort);
    }
    sleep_ms(10);
    std::vector<Bytes> got = drain(tool);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][3], CNIP_PKT_STAT_RSP);
    EXPECT_TRUE(drain(outside).empty());
    EXPECT_GE(stat_of(h).body[CNIP_STW_RFC_SENT], before);  // not cleared
    libio_close(tool);
    libio_close(outside);
    stop(h);
  });
}

TEST_F(DeviceTest, AtShutdownAChangedCrIsSentOnceUnlessTheStartFlagsSayNot) {
  for (uint32_t extra : {0u, CNIP_IF_NO_SHDN_CR}) {
    SCOPED_TRACE(extra);
    run([&] {
      cnip_ccrtr_inst* h = registered(CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS | extra);
      int slot = cnip_cc_cri_register(h);
      cnip_cri cri{};
      uint8_t nid[6] = {7, 7, 7, 7, 7, 7};
      cri_nid_add(&cri, nid);
      ASSERT_EQ(cnip_cc_cri_lock(h), 0);  // the change waits for the shutdown
      ASSERT_EQ(cnip_cc_cri_set(h, slot, &cri), 0);
      ASSERT_EQ(cnip_cc_cri_unlock(h), 0);
      cri_clear(&cri);
      cs_.clear_log();
      stop(h);
      sleep_ms(10);
      EXPECT_EQ(cs_.count(CNIP_PKT_CR), extra == 0 ? 1 : 0);
      cs_.members.clear();
    });
  }
}

}  // namespace
}  // namespace devtest
