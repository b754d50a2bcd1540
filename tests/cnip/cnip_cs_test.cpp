// The configuration server on the simulated executive: start and stop, the
// owner thread's schedule, the member state machine with its exact retry
// times, registration, lists and answers, with scripted members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_sar.h"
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
    // Given up at 7 s (no fourth request) and purged at the first tick
    // after that, whatever the tick's phase.
    sleep_ms(1200);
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

// The update pass runs once a second and never sooner: with the channel
// changing every 100 ms (a member's CR), a registered member gets one DC a
// pass, each at least a second after the last.
TEST_F(CsMember, UpdatePassesAreASecondApartWhileTheChannelChanges) {
  run([&] {
    up();
    Peer p(addr(10), 0);
    make_device(p, "watcher");
    Peer q(addr(11), 0);
    make_device(q, "changer");
    const uint32_t uid = add(p);
    add(q);
    sleep_ms(1500);
    ASSERT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    const size_t before = p.count(CNIP_PKT_DC);
    uint32_t dt = kEpoch;
    for (int i = 0; i < 100; ++i) {
      q.send(cr_packet(++dt, q.ip(), q.port()), server());
      sleep_ms(100);
    }
    std::vector<Pkt> dcs = p.of(CNIP_PKT_DC);
    ASSERT_GE(dcs.size(), before + 9);
    for (size_t i = before + 1; i < dcs.size(); ++i) EXPECT_GE(dcs[i].tick - dcs[i - 1].tick, 1000u) << i;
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

// A packet of a type the server does not serve, with a vendor code.
Bytes private_packet(uint8_t type, uint16_t vendor) {
  cnip_msg* m = cnip_alloc_msg(type, 8);
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return {};
  std::memset(m->payload, 0xA5, 8);
  cnip_wr16(m->pkt + 6, vendor);
  return take(m);
}

TEST_F(CsMember, VendorPrivatePacketsAreNeitherAnsweredNorMoveAMemberInAnyState) {
  struct Case {
    const char* name;
    bool dc_req, dc, cr_req;  // what the device answers
    uint32_t state;
  };
  const Case cases[] = {
      {"silent", false, false, false, CNIP_CSDEV_WAIT_DC},
      {"no ack", true, false, false, CNIP_CSDEV_WAIT_DCACK},
      {"no cr", true, true, false, CNIP_CSDEV_WAIT_CR},
      {"device", true, true, true, CNIP_CSDEV_READY},
      {"disabled", true, true, true, CNIP_CSDEV_DONE},
      {"error", true, true, true, CNIP_CSDEV_ERROR},  // the state is set by hand
  };
  run([&] {
    up();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Peer p(addr(uint8_t(20 + (&c - cases))), 0);
      make_device(p);
      p.answer_dc_req = c.dc_req;
      p.answer_dc = c.dc;
      p.answer_cr_req = c.cr_req;
      uint32_t uid = add(p, 0, c.name);
      sleep_ms(300);
      if (c.state == CNIP_CSDEV_DONE) {
        ASSERT_EQ(cnip_cs_member_enable(cs_, uid, 0), 0);
      }
      // The owner thread waits while this task runs.
      if (c.state == CNIP_CSDEV_ERROR) const_cast<cnip_devctx*>(dev(uid))->state = CNIP_CSDEV_ERROR;
      ASSERT_EQ(dev(uid)->state, c.state);
      cnip_cs_counters before{}, after{};
      ASSERT_EQ(cnip_cs_counters_get(cs_, &before), 0);
      size_t seen = p.log.size();
      // About once a second in its first seconds, and device-id requests.
      p.send(private_packet(0xF7, 0), server());
      p.send(private_packet(0xFB, 1), server());
      p.send(private_packet(0xF7, 0), server());
      sleep_ms(50);
      EXPECT_EQ(p.log.size(), seen);
      EXPECT_EQ(dev(uid)->state, c.state);
      ASSERT_EQ(cnip_cs_counters_get(cs_, &after), 0);
      EXPECT_EQ(after.unknown - before.unknown, 2u);
      if (c.state == CNIP_CSDEV_ERROR) const_cast<cnip_devctx*>(dev(uid))->state = CNIP_CSDEV_READY;
      ASSERT_EQ(cnip_cs_member_del(cs_, uid), 0);
    }
    stop();
  });
}

TEST_F(CsMember, FloodIsDroppedAndCountedWhileTheApiAndOtherMembersAreServed) {
  run([&] {
    up();
    // A plug-in that keeps the owner thread busy for a while, so that the
    // flood fills the IP queue.
    auto busy = [](cnip_cs_ctx*, cnip_msg* m, uint32_t) {
      cnip_free_msg(m);
      _OssiThreadDelay(300);
    };
    ASSERT_EQ(cnip_cs_register_vendor(cs_, 0x1234, busy, 0), 0);
    Peer flooder(addr(10), 0), other(addr(11), 0);
    make_device(flooder);
    make_device(other);
    add(flooder);
    sleep_ms(300);
    cnip_cs_counters before{}, after{};
    ASSERT_EQ(cnip_cs_counters_get(cs_, &before), 0);
    flooder.send(private_packet(0x80, 0x1234), server());
    sleep_ms(5);
    constexpr uint32_t kFlood = 400;
    Bytes priv = private_packet(0xF7, 0);
    for (uint32_t i = 0; i < kFlood; ++i) {
      flooder.send(priv, server());
      if (i % 20 == 19) sleep_ms(1);
    }
    uint32_t t0 = ticks();
    uint32_t uid = add(other);  // waits for the busy owner thread
    cnip_cs_config c{};
    EXPECT_EQ(cnip_cs_config_get(cs_, &c), 0);
    sleep_ms(300);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    ASSERT_FALSE(other.of(CNIP_PKT_ACK).empty());
    EXPECT_LT(other.of(CNIP_PKT_ACK)[0].tick - t0, 400u);
    ASSERT_EQ(cnip_cs_counters_get(cs_, &after), 0);
    // Every packet of the flood was refused at the full queue or counted
    // as unserved.
    EXPECT_GT(after.ip_queue_full, before.ip_queue_full);
    EXPECT_EQ((after.unknown - before.unknown) + (after.ip_queue_full - before.ip_queue_full), kFlood);
    stop();
  });
}

TEST_F(CsMember, AckReasonsOfNoMeaningRefuseTheDcWithoutStallingTheMember) {
  run([&] {
    up();
    Peer p(addr(10), 0);
    make_device(p);
    p.ack_reason = 2;
    uint32_t t0 = ticks();
    uint32_t uid = add(p);
    sleep_ms(3500);
    // Each refusal waits for the retry timer: one exchange a second, no
    // storm of DC exchanges.
    EXPECT_EQ(p.times(CNIP_PKT_DC_REQ, t0), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(p.times(CNIP_PKT_DC, t0), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_WAIT_DC);
    EXPECT_EQ(chnl_rec()->dcbufs_free, chnl_rec()->dcbufs);
    cnip_cs_counters n{};
    ASSERT_EQ(cnip_cs_counters_get(cs_, &n), 0);
    EXPECT_EQ(n.ack_refused, 4u);
    // Once the device accepts, the member is configured as usual.
    p.ack_reason = 0;
    sleep_ms(4000);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    p.ack_reason = 5;
    ASSERT_EQ(cnip_cs_member_restart(cs_, uid), 0);
    sleep_ms(100);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_WAIT_DC);
    stop();
  });
}

TEST_F(CsMember, UnaskedCrIn492BytePiecesIsCollected) {
  run([&] {
    up();
    Peer p(addr(10), 0);
    make_device(p);
    uint32_t uid = add(p);
    sleep_ms(2000);
    ASSERT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    // A CR with ten domains: longer than 548 bytes, cut as devices in the
    // field cut it.
    cnip_cr cr{};
    cr.datetime = kEpoch + 60;
    cr.ucast_ip = p.ip();
    cr.ucast_port = p.port();
    for (int i = 0; i < 10; ++i) {
      uint8_t id[6] = {1, 2, 3, 4, 5, uint8_t(i)};
      ASSERT_GE(cri_dom_add(&cr.cri, 6, id, 0xFF, 0xFF), 0);
    }
    Bytes whole = take(cnip_alloc_cr_response(&cr));
    cri_clear(&cr.cri);
    ASSERT_GT(whole.size(), 548u);
    std::vector<Bytes> pieces;
    for (size_t at = 0, n = 0; at < whole.size(); at += 492, ++n) {
      size_t end = std::min(whole.size(), at + 492);
      cnip_seg sg{cr.datetime, uint8_t(CNIP_SEG_FLAG | (end == whole.size() ? CNIP_SEG_LAST : 0)), uint8_t(n), 0};
      pieces.push_back(take(cnip_alloc_segment(&sg, whole.data() + at, int(end - at))));
    }
    ASSERT_GE(pieces.size(), 2u);
    // Asked for the rest, the device sends it.
    p.script = [&](Peer& self, const Pkt& pkt) {
      if (pkt.type() != CNIP_PKT_CR_REQ) return false;
      Bytes body = pkt.payload();
      cnip_req r{};
      cnip_buffer_to_req(body.data(), int(body.size()), &r);
      for (size_t i = r.seg; i < pieces.size(); ++i) self.send(pieces[i], pkt.from);
      return true;
    };
    uint32_t crs = member(uid).crs;
    p.send(pieces[0], server());
    sleep_ms(200);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    cnip_cs_member_info m = member(uid);
    EXPECT_EQ(m.crs, crs + 1);
    EXPECT_EQ(m.cr_datetime, kEpoch + 60);
    ASSERT_FALSE(p.of(CNIP_PKT_CR_REQ).empty());
    Bytes body = p.of(CNIP_PKT_CR_REQ).back().payload();
    cnip_req r{};
    ASSERT_GT(cnip_buffer_to_req(body.data(), int(body.size()), &r), 0);
    EXPECT_EQ(r.seg, 1);
    EXPECT_TRUE(r.flags & CNIP_REQ_ALL_SEGS);
    stop();
  });
}

// ---------------------------------------------------------------- lists and answers

class CsLists : public CsMember {
 protected:
  static Bytes sl_entries(const Pkt& p) {
    Bytes b = p.payload();
    return Bytes(b.begin() + 8, b.end());
  }
};

TEST_F(CsLists, SharedMulticastGroupMakesASendList) {
  run([&] {
    up();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
      peers.push_back(std::make_unique<Peer>(addr(uint8_t(10 + i)), 0));
      make_device(*peers.back());
      if (i < 3) {
        peers.back()->dc.mcast_cnt = 1;
        peers.back()->dc.mcast = {0xEF010101, 1700, 0};
      }
      add(*peers.back());
    }
    sleep_ms(3000);
    ASSERT_NE(chnl_rec()->sl, nullptr);
    EXPECT_EQ(chnl_rec()->cm->count, 4);
    EXPECT_EQ(chnl_rec()->sl->count, 2);
    EXPECT_EQ(chnl_rec()->sl->entries[0].ip, 0xEF010101u);
    EXPECT_EQ(chnl_rec()->sl->entries[1].ip, peers[3]->ip());
    EXPECT_EQ(chnl_rec()->cm->sl_datetime, chnl_rec()->sl->datetime);
    // Every member has committed the lists' datetimes.
    for (auto& p : peers) {
      cnip_dc last = dc_of(p->of(CNIP_PKT_DC).back());
      EXPECT_EQ(last.cm_datetime, chnl_rec()->cm->datetime);
      EXPECT_EQ(last.sl_datetime, chnl_rec()->sl->datetime);
    }
    peers[0]->send(request_packet(CNIP_PKT_SL_REQ, 5), server());
    sleep_ms(20);
    ASSERT_EQ(peers[0]->count(CNIP_PKT_SL), 1u);
    Bytes body = peers[0]->of(CNIP_PKT_SL)[0].payload();
    ASSERT_EQ(body.size(), 24u);
    EXPECT_EQ(cnip_rd32(body.data()), chnl_rec()->sl->datetime);
    EXPECT_EQ(body[4], 2);
    EXPECT_EQ(cnip_rd32(body.data() + 8), 0xEF010101u);
    EXPECT_EQ(cnip_rd16(body.data() + 12), 1700);
    EXPECT_EQ(cnip_rd32(body.data() + 16), peers[3]->ip());

    // Two groups for two members: as many SL entries as CM entries, no SL.
    peers[0]->dc.datetime = kEpoch + 5;
    peers[1]->dc.datetime = kEpoch + 5;
    peers[2]->dc.datetime = kEpoch + 5;
    peers[0]->dc.mcast = {0xEF010102, 1700, 0};
    peers[1]->dc.mcast_cnt = 0;
    peers[2]->dc.mcast_cnt = 0;
    for (int i = 0; i < 3; ++i) peers[size_t(i)]->register_at(server());
    sleep_ms(3000);
    EXPECT_EQ(chnl_rec()->sl, nullptr);
    EXPECT_EQ(chnl_rec()->cm->sl_datetime, 0u);
    size_t before = peers[3]->count(CNIP_PKT_SL);
    peers[3]->send(request_packet(CNIP_PKT_SL_REQ, 6), server());
    sleep_ms(20);
    EXPECT_EQ(peers[3]->count(CNIP_PKT_SL), before);  // no SL, no answer
    stop();
  });
}

TEST_F(CsLists, UnchangedListsKeepTheirDatetimesAndDatetimesNeverGoBack) {
  run([&] {
    up();
    Peer a(addr(10), 0), b(addr(11), 0);
    make_device(a);
    make_device(b);
    add(a);
    sleep_ms(2000);
    uint32_t dt = chnl_rec()->cm->datetime;
    size_t dcs = a.count(CNIP_PKT_DC);
    // The same registration again: answered with a DC, no list rebuilt.
    a.register_at(server());
    sleep_ms(2000);
    EXPECT_EQ(a.count(CNIP_PKT_DC), dcs + 1);
    EXPECT_EQ(chnl_rec()->cm->datetime, dt);
    // The clock goes back a day: a change still gives a later datetime.
    OssiTimeval tv{kEpoch1970 - 86400, 0};
    _OssiClockSetTOD(&tv);
    add(b);
    sleep_ms(2000);
    EXPECT_GT(chnl_rec()->cm->datetime, dt);
    EXPECT_LT(chnl_rec()->cm->datetime, dt + 10);
    stop();
  });
}

TEST_F(CsLists, ChannelRoutingRequests) {
  run([&] {
    up();
    Peer a(addr(10), 0), b(addr(11), 0), c(addr(12), 0);
    make_device(a);
    make_device(b);
    make_device(c);
    add(a);
    add(b);
    sleep_ms(2000);
    // b's CR is stored: the answer is the stored body.
    a.send(request_packet(CNIP_PKT_CR_REQ, 9, 0, CNIP_REQ_ALL_SEGS, b.ip(), b.port()), server());
    sleep_ms(20);
    ASSERT_EQ(a.count(CNIP_PKT_CR), 1u);
    Pkt cr = a.of(CNIP_PKT_CR)[0];
    Bytes body = cr.payload();
    ASSERT_GE(body.size(), 34u);
    EXPECT_EQ(cnip_rd32(body.data()), kEpoch);
    EXPECT_EQ(cnip_rd32(body.data() + 12), b.ip());
    EXPECT_EQ(cnip_rd16(body.data() + 6), b.port());
    EXPECT_EQ(Bytes(body.begin() + 28, body.begin() + 34), Bytes(b.nid, b.nid + 6));
    // No answer: IP address 0, or no such member.
    a.send(request_packet(CNIP_PKT_CR_REQ, 10, 0, CNIP_REQ_ALL_SEGS, 0, 0), server());
    a.send(request_packet(CNIP_PKT_CR_REQ, 11, 0, CNIP_REQ_ALL_SEGS, addr(99), 1628), server());
    sleep_ms(20);
    EXPECT_EQ(a.count(CNIP_PKT_CR), 1u);
    // c registered but its CR is not stored: no answer, and c is asked.
    c.answer_cr_req = false;
    uint32_t uc = add(c);
    sleep_ms(2000);
    ASSERT_EQ(dev(uc)->state, CNIP_CSDEV_WAIT_CR);
    c.answer_cr_req = true;
    cstest::Peer* cp = &c;
    (void)cp;
    size_t asked = c.count(CNIP_PKT_CR_REQ);
    a.send(request_packet(CNIP_PKT_CR_REQ, 12, 0, CNIP_REQ_ALL_SEGS, c.ip(), c.port()), server());
    sleep_ms(20);
    EXPECT_EQ(a.count(CNIP_PKT_CR), 1u);
    // (c is in WAIT_CR: its retry timer asks it; once READY a request on
    // another's behalf asks it too.)
    sleep_ms(3000);
    EXPECT_GT(c.count(CNIP_PKT_CR_REQ), asked);
    EXPECT_EQ(dev(uc)->state, CNIP_CSDEV_READY);
    a.send(request_packet(CNIP_PKT_CR_REQ, 13, 0, CNIP_REQ_ALL_SEGS, c.ip(), c.port()), server());
    sleep_ms(20);
    EXPECT_EQ(a.count(CNIP_PKT_CR), 2u);
    // Requests from a stranger are not answered.
    Peer s(addr(50), 0);
    s.send(request_packet(CNIP_PKT_CM_REQ, 1), server());
    sleep_ms(20);
    EXPECT_TRUE(s.log.empty());
    stop();
  });
}

TEST_F(CsLists, ChannelSetOffersAsManyUpdatesAsDcBuffersThenRotates) {
  run([&] {
    cnip_cs_init_cfg cfg{};
    cfg.max_dcbufs = 32;
    up(cfg);
    Hub hub(100, 10);
    for (auto& m : hub.members) {
      cnip_cs_member_info i{};
      i.ip = m.ip;
      i.port = m.port;
      ASSERT_EQ(cnip_cs_member_add(cs_, 0, &i), 0);
    }
    sleep_ms(20000);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(chnl_rec()->devs[i].state, CNIP_CSDEV_READY) << i;
    std::vector<size_t> before;
    for (auto& m : hub.members) before.push_back(m.count(CNIP_PKT_DC_REQ));
    cnip_cs_chnl_info c = chnl(0);
    uint32_t t0 = ticks();
    ASSERT_EQ(cnip_cs_chnl_set(cs_, 0, &c), 0);
    sleep_ms(5000);
    // The second (after the set) in which each member, in member order,
    // was asked for its DC.
    std::vector<uint32_t> when;
    for (size_t i = 0; i < hub.members.size(); ++i) {
      const Hub::Member& m = hub.members[i];
      ASSERT_EQ(m.count(CNIP_PKT_DC_REQ), before[i] + 1) << i;
      uint32_t t = 0;
      for (const Pkt& p : m.log) {
        if (p.type() == CNIP_PKT_DC_REQ) t = p.tick;
      }
      when.push_back((t - t0) / 1000);
    }
    std::vector<int> per_second(6, 0);
    for (uint32_t w : when) per_second[std::min<uint32_t>(w, 5)]++;
    EXPECT_EQ(per_second, (std::vector<int>{32, 32, 32, 4, 0, 0}));
    // In member order from where the last pass stopped, round the array.
    size_t start = chnl_rec()->prop_pos;
    size_t drops = 0;
    for (size_t i = 1; i < when.size(); ++i) {
      if (when[i - 1] > when[i]) {
        ++drops;
        start = i;
      }
    }
    EXPECT_LE(drops, 1u);
    EXPECT_EQ(when[start], 0u);
    for (size_t k = 1; k < when.size(); ++k) {
      EXPECT_LE(when[(start + k - 1) % 100], when[(start + k) % 100]) << k;
    }
    stop();
  });
}

// The update pass runs once a second, and a pass asked for at once (a
// channel set) counts as one: on the wire the rounds of DC requests to
// the members begin at least a second apart, a second when nothing holds
// the server up.  100 members that answer at once and 32 DC buffers make
// a round at every pass.
TEST_F(CsLists, UpdatePassesBeginASecondApartOnTheWire) {
  run([&] {
    cnip_cs_init_cfg cfg{};
    cfg.max_dcbufs = 32;
    up(cfg);
    Hub hub(100, 10);
    for (auto& m : hub.members) {
      cnip_cs_member_info i{};
      i.ip = m.ip;
      i.port = m.port;
      ASSERT_EQ(cnip_cs_member_add(cs_, 0, &i), 0);
    }
    sleep_ms(20000);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(chnl_rec()->devs[i].state, CNIP_CSDEV_READY) << i;
    // Sets at several phases of the second, each one pass more.
    for (uint32_t phase : {250u, 500u, 990u}) {
      sleep_ms(phase);
      const uint32_t t0 = ticks();
      cnip_cs_chnl_info c = chnl(0);
      ASSERT_EQ(cnip_cs_chnl_set(cs_, 0, &c), 0);
      sleep_ms(5000);
      // The beginnings of the rounds: the DC requests since the set, in
      // groups that lie more than 100 ms apart.
      std::vector<uint32_t> sent;
      for (const Hub::Member& m : hub.members) {
        for (const Pkt& p : m.log) {
          if (p.type() == CNIP_PKT_DC_REQ && p.tick >= t0) sent.push_back(p.tick - t0);
        }
      }
      std::sort(sent.begin(), sent.end());
      std::vector<uint32_t> rounds;
      for (uint32_t t : sent) {
        if (rounds.empty() || t - rounds.back() > 100) rounds.push_back(t);
      }
      ASSERT_EQ(rounds.size(), 4u) << phase;
      EXPECT_LE(rounds[0], 5u) << phase;
      for (size_t k = 1; k < rounds.size(); ++k) {
        EXPECT_GE(rounds[k] - rounds[k - 1], 1000u) << phase << " round " << k;
        EXPECT_LE(rounds[k] - rounds[k - 1], 1005u) << phase << " round " << k;
      }
    }
    stop();
  });
}

TEST_F(CsLists, FullChannelListGoesIn504BytePieces) {
  run([&] {
    up();
    Hub hub(255, 10);
    for (auto& m : hub.members) {
      cnip_cs_member_info i{};
      i.ip = m.ip;
      i.port = m.port;
      ASSERT_EQ(cnip_cs_member_add(cs_, 0, &i), 0);
    }
    Peer asker(addr(9), 0);
    make_device(asker);
    add(asker);
    for (int s = 0; s < 60 && chnl_rec()->cm->count < 256; ++s) sleep_ms(1000);
    ASSERT_EQ(chnl_rec()->cm->count, 256);
    size_t seen = asker.count(CNIP_PKT_SEGMENT);
    asker.send(request_packet(CNIP_PKT_CM_REQ, 5, 0, CNIP_REQ_ALL_SEGS, 0, 0, kEpoch + 1000), server());
    sleep_ms(50);
    std::vector<Pkt> segs = asker.of(CNIP_PKT_SEGMENT);
    segs.erase(segs.begin(), segs.begin() + long(seen));
    // 20 + 16 + 12 x 256 = 3108 bytes: six pieces of 504 and one of 84.
    ASSERT_EQ(segs.size(), 7u);
    for (size_t i = 0; i < segs.size(); ++i) {
      Bytes body = segs[i].payload();
      EXPECT_EQ(body.size(), 8u + (i < 6 ? 504u : 84u)) << i;
      EXPECT_EQ(body[4], i < 6 ? CNIP_SEG_FLAG : CNIP_SEG_FLAG | CNIP_SEG_LAST) << i;
      EXPECT_EQ(body[7], i);
      EXPECT_EQ(cnip_rd16(body.data() + 5), 5);  // the request id
    }
    stop();
  });
}

// A device fetches a segmented list one segment a request, members
// joining in between.  Devices name the fetch in a request's datetime in
// one of two ways: they repeat the datetime of their first request, or
// they give the datetime of the list they collect (read from the first
// segment).  Either way every segment comes from the list as it stood at
// the first request.
TEST_F(CsLists, SegmentsOfOneFetchComeFromTheListAsItStoodAtItsFirstRequest) {
  run([&] {
    up();
    Hub hub(90, 10);
    for (auto& m : hub.members) {
      cnip_cs_member_info i{};
      i.ip = m.ip;
      i.port = m.port;
      ASSERT_EQ(cnip_cs_member_add(cs_, 0, &i), 0);
    }
    Peer dev(addr(120), 0);
    make_device(dev);
    add(dev);
    sleep_ms(3000);
    ASSERT_EQ(chnl_rec()->cm->count, 91);
    // One segment a request, a second apart, with members joining between.
    std::vector<std::unique_ptr<Peer>> joining;
    auto fetch = [&](uint8_t seg, uint32_t datetime) {
      size_t seen = dev.count(CNIP_PKT_SEGMENT);
      dev.send(request_packet(CNIP_PKT_CM_REQ, 9, seg, 0, 0, 0, datetime), server());
      sleep_ms(20);
      EXPECT_EQ(dev.count(CNIP_PKT_SEGMENT), seen + 1);
      return dev.of(CNIP_PKT_SEGMENT).back().payload();
    };
    auto join = [&] {
      joining.push_back(std::make_unique<Peer>(addr(uint8_t(121 + joining.size())), 0));
      make_device(*joining.back());
      add(*joining.back());
      sleep_ms(1000);
    };
    struct Habit {
      const char* what;
      bool names_list;  // later requests give the datetime of the list collected
      uint32_t first;   // the datetime of the first request
    };
    const Habit habits[] = {{"repeats its first datetime", false, kEpoch + 100},
                            {"names the list it collects", true, kEpoch + 200}};
    for (const Habit& h : habits) {
      const uint16_t count = chnl_rec()->cm->count;
      std::vector<Bytes> segs;
      segs.push_back(fetch(0, h.first));
      ASSERT_GE(segs[0].size(), 8u);
      const uint32_t listed = cnip_rd32(segs[0].data());
      EXPECT_EQ(listed, chnl_rec()->cm->datetime) << h.what;
      const uint32_t later = h.names_list ? listed : h.first;
      join();
      ASSERT_GT(chnl_rec()->cm->datetime, listed);
      segs.push_back(fetch(1, later));
      join();
      segs.push_back(fetch(2, later));
      // One list: every segment under its datetime, the last one flagged.
      Bytes whole;
      for (size_t i = 0; i < segs.size(); ++i) {
        ASSERT_GE(segs[i].size(), 8u);
        EXPECT_EQ(cnip_rd32(segs[i].data()), listed) << h.what << " " << i;
        EXPECT_EQ(segs[i][7], i);
        EXPECT_EQ((segs[i][4] & CNIP_SEG_LAST) != 0, i == 2) << h.what << " " << i;
        whole.insert(whole.end(), segs[i].begin() + 8, segs[i].end());
      }
      ASSERT_GE(whole.size(), 20u);
      ASSERT_EQ(cnip_rd16(whole.data()), whole.size());
      cnip_cm cm{};
      ASSERT_GT(cnip_buffer_to_cm(whole.data() + 20, int(whole.size() - 20), &cm), 0);
      EXPECT_EQ(cm.datetime, listed) << h.what;
      EXPECT_EQ(cm.count, count) << h.what;
      std::free(cm.entries);
    }
    // A new fetch gets the list as it is now: one with a datetime that
    // names neither the first request nor the list, and one of a device
    // that sends the same datetime every time.
    const uint32_t kept = chnl_rec()->cm->datetime;
    join();
    Bytes fresh = fetch(1, kEpoch + 205);
    EXPECT_EQ(cnip_rd32(fresh.data()), chnl_rec()->cm->datetime);
    EXPECT_GT(cnip_rd32(fresh.data()), kept);
    join();
    Bytes again = fetch(0, kEpoch + 200);
    EXPECT_EQ(cnip_rd32(again.data()), chnl_rec()->cm->datetime);
    EXPECT_GT(cnip_rd32(again.data()), cnip_rd32(fresh.data()));
    joining.clear();
    stop();
  });
}

// Forty members that fetch the list by the datetime of the list they
// collect, one segment every half second, started again at random for
// 30 s (each start changes the list twice); two quiet members make the
// list two segments long.  A member
// that wants a list for 5 s without getting it whole starts again itself,
// so a server that handed out pieces of newer lists would keep the churn
// going.  Once the churn ends every member holds the channel's list.
TEST_F(CsLists, AChurnedChannelOfFortyMembersSettles) {
  run([&] {
    cnip_cs_init_cfg cfg{};
    cfg.max_dcbufs = 32;
    up(cfg);
    constexpr int kChurning = 40;
    Hub hub(kChurning + 2, 10);
    for (int i = 0; i < kChurning + 2; ++i) {
      Hub::Member& m = hub.members[size_t(i)];
      m.collect_cm = i < kChurning;
      m.pace_ms = 500;
      cnip_cs_member_info info{};
      info.ip = m.ip;
      info.port = m.port;
      ASSERT_EQ(cnip_cs_member_add(cs_, 0, &info), 0);
    }
    auto settled = [&] {
      for (int i = 0; i < kChurning; ++i) {
        const Hub::Member& m = hub.members[size_t(i)];
        if (m.fetch_dt != 0 || m.cm_dt != chnl_rec()->cm->datetime || m.cm_count != chnl_rec()->cm->count) return false;
      }
      return true;
    };
    for (int s = 0; s < 60 && (chnl_rec()->cm->count < kChurning + 2 || !settled()); ++s) sleep_ms(1000);
    ASSERT_EQ(chnl_rec()->cm->count, kChurning + 2);
    ASSERT_TRUE(settled());
    ASSERT_GT(36 + 12 * (kChurning + 2), CNIP_SAR_SEG_MAX - CNIP_HDR_SIZE);  // two segments
    std::mt19937 rng(852);
    for (int t = 0; t < 30000; t += 250) {
      hub.members[rng() % kChurning].restart = true;
      sleep_ms(250);
    }
    int waited = 0;
    while (!settled() && waited < 60) {
      sleep_ms(1000);
      ++waited;
    }
    uint32_t restarts = 0, lists = 0;
    for (int i = 0; i < kChurning; ++i) {
      restarts += hub.members[size_t(i)].restarts;
      lists += hub.members[size_t(i)].lists;
    }
    EXPECT_TRUE(settled()) << "after " << waited << " s; " << restarts << " starts, " << lists << " whole lists";
    EXPECT_LE(waited, 10) << restarts << " starts, " << lists << " whole lists";
    stop();
  });
}

// ---------------------------------------------------------------- registration

class CsRegister : public CsMember {
 protected:
  void flags(uint16_t f) {
    cnip_cs_config c{};
    ASSERT_EQ(cnip_cs_config_get(cs_, &c), 0);
    c.flags = f;
    ASSERT_EQ(cnip_cs_config_set(cs_, &c), 0);
  }
};

TEST_F(CsRegister, UnknownDeviceIsAddedAutomaticallyOrRefused) {
  run([&] {
    up();
    // 192.168.1.5 on the simulated LAN is a peer's host address.
    uint32_t lan = 0xC0A80105;
    ASSERT_TRUE(media::landir::add(testenv::to_net(lan), testenv::to_net(addr(30)), nullptr));
    Peer p(addr(30), 0);
    make_device(p);
    p.dc.ip = lan;
    p.cr_ip = lan;
    flags(0);
    p.register_at(server());
    sleep_ms(100);
    ASSERT_EQ(p.count(CNIP_PKT_ACK), 1u);
    EXPECT_EQ(ack_reason(p.of(CNIP_PKT_ACK)[0]), CNIP_ACK_NOT_AVAILABLE);
    EXPECT_FALSE(p.of(CNIP_PKT_ACK)[0].has_nat());
    EXPECT_EQ(chnl(0).members, 0);

    flags(CNIP_CS_AUTO_ADD);
    p.register_at(server());
    sleep_ms(2000);
    ASSERT_EQ(chnl(0).members, 1);
    cnip_cs_member_info m = member(chnl(0).first_uid);
    EXPECT_STREQ(m.name, "auto-c0a80105");
    EXPECT_EQ(m.ip, lan);
    EXPECT_EQ(m.flags, CNIP_CSDEV_AUTO);
    EXPECT_EQ(dev(m.uid)->state, CNIP_CSDEV_READY);
    media::landir::remove(testenv::to_net(lan));
    stop();
  });
}

// A DEVREG whose name field holds the bytes given (its length counts them).
Bytes devreg_named(cnip_dc dc, const Bytes& name) {
  std::snprintf(dc.name, sizeof dc.name, "x");
  Bytes b = dc_packet(dc, CNIP_PKT_DEVREG);
  // The name is last: its length byte and one character.
  b.resize(b.size() - 2);
  b.push_back(uint8_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  cnip_wr16(b.data(), uint16_t(b.size()));
  return b;
}

TEST_F(CsRegister, NameIsTakenUpToItsFirstNul) {
  run([&] {
    up();
    flags(CNIP_CS_AUTO_ADD);
    Peer p(addr(30), 0);
    make_device(p);
    p.send(devreg_named(p.dc, Bytes{'d', 'e', 'v', 0}), server());
    sleep_ms(2000);
    ASSERT_EQ(chnl(0).members, 1);
    uint32_t uid = chnl(0).first_uid;
    cnip_cs_member_info m = member(uid);
    EXPECT_EQ(std::string(m.name, sizeof m.name), std::string("dev") + std::string(13, '\0'));
    ASSERT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    uint32_t cm_dt = chnl_rec()->cm->datetime;
    // Registered again, with bytes behind the NUL: the same name, the same
    // member, no change to the list.
    p.send(devreg_named(p.dc, Bytes{'d', 'e', 'v', 0, 'x', 'y'}), server());
    sleep_ms(2000);
    m = member(uid);
    EXPECT_EQ(std::string(m.name, sizeof m.name), std::string("dev") + std::string(13, '\0'));
    EXPECT_EQ(chnl(0).members, 1);
    EXPECT_EQ(chnl_rec()->cm->datetime, cm_dt);
    // The DC the server sends carries the name without the NUL.
    cnip_dc last = dc_of(p.of(CNIP_PKT_DC).back());
    EXPECT_STREQ(last.name, "dev");
    Bytes body = p.of(CNIP_PKT_DC).back().payload();
    EXPECT_EQ(body.back(), 'v');
    stop();
  });
}

TEST_F(CsRegister, RegistrationNamingAnotherAddressIsDropped) {
  run([&] {
    up();
    flags(CNIP_CS_AUTO_ADD);
    Peer p(addr(30), 0);
    make_device(p);
    p.dc.ip = addr(31);
    p.register_at(server());
    // A registration that does not decode.
    Bytes bad = dc_packet(p.dc, CNIP_PKT_DEVREG);
    bad.resize(40);
    cnip_wr16(bad.data(), 40);
    p.send(bad, server());
    sleep_ms(200);
    EXPECT_TRUE(p.log.empty());
    EXPECT_EQ(chnl(0).members, 0);
    cnip_cs_counters n{};
    ASSERT_EQ(cnip_cs_counters_get(cs_, &n), 0);
    EXPECT_EQ(n.foreign, 1u);
    EXPECT_EQ(n.undecodable, 1u);
    // The server's own NAT address in the DC is the device's on the
    // server's network: taken.
    stop();
    cnip_cs_init_cfg cfg{};
    cfg.nat_ip = addr(60);
    ASSERT_EQ(start(cfg), 0);  // the stored channel is back
    flags(CNIP_CS_AUTO_ADD);
    p.dc.ip = addr(60);
    p.register_at(server());
    sleep_ms(100);
    EXPECT_EQ(chnl(0).members, 1);
    stop();
  });
}

TEST_F(CsRegister, RoamingMemberKeepsItsUidAndName) {
  run([&] {
    up();  // an empty store: roaming on
    Peer old_home(addr(10), 0);
    make_device(old_home, "", {1, 2, 3, 4, 5, 6});
    uint32_t uid = add(old_home, 0, "roamer");
    sleep_ms(2000);
    ASSERT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    ASSERT_TRUE(dev(uid)->state_flags & CNIP_CSDEV_NID_KNOWN);
    old_home.answer_dc_req = old_home.answer_dc = old_home.answer_cr_req = false;

    Peer new_home(addr(20), 0);
    make_device(new_home, "other name", {1, 2, 3, 4, 5, 6});
    new_home.register_at(server());
    sleep_ms(2000);
    ASSERT_EQ(chnl(0).members, 1);
    cnip_cs_member_info m = member(uid);
    EXPECT_EQ(m.ip, new_home.ip());
    EXPECT_EQ(m.port, new_home.port());
    EXPECT_STREQ(m.name, "roamer");
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    EXPECT_EQ(chnl_rec()->cm->entries[0].ip, new_home.ip());

    // Without roaming the same device is a stranger.
    flags(0);
    Peer third(addr(21), 0);
    make_device(third, "", {1, 2, 3, 4, 5, 6});
    third.register_at(server());
    sleep_ms(100);
    ASSERT_EQ(third.count(CNIP_PKT_ACK), 1u);
    EXPECT_EQ(ack_reason(third.of(CNIP_PKT_ACK)[0]), CNIP_ACK_NOT_AVAILABLE);
    EXPECT_EQ(member(uid).ip, new_home.ip());
    stop();
  });
}

TEST_F(CsRegister, MemberWhoseNodeIdIsNotKnownIsNotRefusedAtItsAddress) {
  run([&] {
    up();  // roaming on
    Peer p(addr(10), 0);
    make_device(p);
    // Its CR lists no node id.
    p.script = [](Peer& self, const Pkt& pkt) {
      if (pkt.type() != CNIP_PKT_CR_REQ) return false;
      self.send(cr_packet(kEpoch, self.ip(), self.port()), pkt.from);
      return true;
    };
    uint32_t uid = add(p);
    sleep_ms(2000);
    ASSERT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    ASSERT_FALSE(dev(uid)->state_flags & CNIP_CSDEV_NID_KNOWN);
    size_t dcs = p.count(CNIP_PKT_DC);
    p.register_at(server());
    sleep_ms(500);
    for (const Pkt& a : p.of(CNIP_PKT_ACK)) EXPECT_NE(ack_reason(a), CNIP_ACK_NOT_AVAILABLE);
    EXPECT_GT(p.count(CNIP_PKT_DC), dcs);
    EXPECT_EQ(dev(uid)->state, CNIP_CSDEV_READY);
    EXPECT_EQ(chnl(0).members, 1);
    stop();
  });
}

TEST_F(CsRegister, MembersThatSwapAddressesAreSwapped) {
  run([&] {
    up();
    Peer a(addr(10), 0), b(addr(11), 0);
    make_device(a, "", {1, 1, 1, 1, 1, 1});
    make_device(b, "", {2, 2, 2, 2, 2, 2});
    uint32_t ua = add(a, 0, "A");
    uint32_t ub = add(b, 0, "B");
    sleep_ms(2000);
    ASSERT_EQ(dev(ua)->state, CNIP_CSDEV_READY);
    ASSERT_EQ(dev(ub)->state, CNIP_CSDEV_READY);
    // Device A now answers at b's address and B at a's: the devices
    // registering say so with their node ids.
    std::swap(a.nid, b.nid);
    std::swap(a.dc.nid, b.dc.nid);
    a.register_at(server());
    sleep_ms(3000);
    EXPECT_EQ(member(ua).ip, b.ip());
    EXPECT_EQ(member(ub).ip, a.ip());
    EXPECT_STREQ(member(ua).name, "A");
    EXPECT_EQ(chnl(0).members, 2);
    stop();
  });
}

TEST_F(CsRegister, ChannelWithMd5TakesOnlyPacketsWithItsDigest) {
  static const uint8_t kSecret[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  static const uint8_t kWrong[16] = {1};
  run([&] {
    up();
    cnip_cs_chnl_info c = chnl(0);
    c.md5 = 1;
    std::memcpy(c.secret, kSecret, 16);
    ASSERT_EQ(cnip_cs_chnl_set(cs_, 0, &c), 0);
    flags(CNIP_CS_AUTO_ADD);
    Peer good(addr(10), 0), wrong(addr(11), 0), plain(addr(12), 0);
    make_device(good);
    make_device(wrong);
    make_device(plain);
    good.secret = kSecret;
    wrong.secret = kWrong;
    good.register_at(server());
    wrong.register_at(server());
    plain.register_at(server());
    sleep_ms(2000);
    ASSERT_EQ(chnl(0).members, 1);
    cnip_cs_member_info m = member(chnl(0).first_uid);
    EXPECT_EQ(m.ip, good.ip());
    EXPECT_EQ(dev(m.uid)->state, CNIP_CSDEV_READY);
    // What the server sends carries the digest.
    ASSERT_FALSE(good.of(CNIP_PKT_DC).empty());
    Pkt dc = good.of(CNIP_PKT_DC).back();
    EXPECT_TRUE(dc.bytes[5] & 0x20);
    EXPECT_EQ(dc.bytes.size(), size_t(cnip_rd16(dc.bytes.data())) + 16);
    EXPECT_TRUE(wrong.log.empty());
    EXPECT_TRUE(plain.log.empty());
    // An ACK in the member's name without the digest changes nothing.
    good.answer_dc = false;
    ASSERT_EQ(cnip_cs_member_restart(cs_, m.uid), 0);
    sleep_ms(100);
    ASSERT_EQ(dev(m.uid)->state, CNIP_CSDEV_WAIT_DCACK);
    good.secret = nullptr;
    good.send(ack_packet(0), server());
    sleep_ms(50);
    EXPECT_EQ(dev(m.uid)->state, CNIP_CSDEV_WAIT_DCACK);
    good.secret = kSecret;
    good.send(ack_packet(0), server());
    sleep_ms(50);
    EXPECT_NE(dev(m.uid)->state, CNIP_CSDEV_WAIT_DCACK);
    stop();
  });
}

// ---------------------------------------------------------------- NAT

class CsNat : public CsMember {
 protected:
  uint32_t add_nat(const Peer& p, uint32_t priv_ip, uint16_t priv_port, const char* name) {
    cnip_cs_member_info m{};
    m.ip = priv_ip;
    m.port = priv_port;
    m.nat_ip = p.ip();
    m.nat_port = p.port();
    std::snprintf(m.name, sizeof m.name, "%s", name);
    EXPECT_EQ(cnip_cs_member_add(cs_, 0, &m), 0);
    return m.uid;
  }
  static void behind_nat(Peer& p, uint32_t priv_ip, uint16_t priv_port) {
    make_device(p);
    p.nat_header = true;
    p.priv_ip = priv_ip;
    p.priv_port = priv_port;
    p.dc.ip = priv_ip;
    p.dc.port = priv_port;
  }
};

TEST_F(CsNat, MembersBehindOneRouterMakeTheChannelExtendedAndSeeEachOtherPrivately) {
  run([&] {
    up();
    // Router X at addr(40): members A and B behind it on public ports of
    // their own; C on a public address.
    Peer a(addr(40), 0), b(addr(40), 0), c(addr(12), 0);
    behind_nat(a, 0x0A000001, 1628);
    behind_nat(b, 0x0A000002, 1629);
    make_device(c);
    uint32_t ua = add_nat(a, 0x0A000001, 1628, "A");
    EXPECT_EQ(chnl(0).mode, 0);
    uint32_t ub = add_nat(b, 0x0A000002, 1629, "B");
    EXPECT_EQ(chnl(0).mode, 1);
    add(c);
    sleep_ms(3000);
    ASSERT_EQ(dev(ua)->state, CNIP_CSDEV_READY);
    ASSERT_EQ(dev(ub)->state, CNIP_CSDEV_READY);
    // Every packet to a member carries the server's addresses.
    for (const Pkt& p : c.log) {
      ASSERT_TRUE(p.has_nat());
      EXPECT_EQ(cnip_rd32(p.bytes.data() + 20), host_);
      EXPECT_EQ(cnip_rd32(p.bytes.data() + 24), 0u);
      EXPECT_EQ(cnip_rd16(p.bytes.data() + 28), cs_->port);
    }
    a.send(request_packet(CNIP_PKT_CM_REQ, 3), server());
    sleep_ms(20);
    ASSERT_EQ(a.count(CNIP_PKT_CM), 1u);
    cnip_cm cm = cm_of(a.of(CNIP_PKT_CM)[0]);
    ASSERT_EQ(cm.count, 3);
    // In member order: A public (the requester), B private, C public.
    EXPECT_EQ(cm.entries[0].ip, a.ip());
    EXPECT_EQ(cm.entries[0].port, a.port());
    EXPECT_EQ(cm.entries[1].ip, 0x0A000002u);
    EXPECT_EQ(cm.entries[1].port, 1629);
    EXPECT_EQ(cm.entries[2].ip, c.ip());
    std::free(cm.entries);
    // The channel's own list names everybody publicly.
    EXPECT_EQ(chnl_rec()->cm->entries[1].ip, b.ip());
    EXPECT_EQ(chnl_rec()->cm->entries[1].port, b.port());
    // Deleting B: standard mode again, no header.
    ASSERT_EQ(cnip_cs_member_del(cs_, ub), 0);
    EXPECT_EQ(chnl(0).mode, 0);
    size_t seen = c.log.size();
    c.send(request_packet(CNIP_PKT_CM_REQ, 4), server());
    sleep_ms(20);
    ASSERT_GT(c.log.size(), seen);
    EXPECT_FALSE(c.log.back().has_nat());
    stop();
  });
}

TEST_F(CsNat, MemberBehindTheServersRouterIsReachedPrivately) {
  run([&] {
    cnip_cs_init_cfg cfg{};
    cfg.nat_ip = addr(60);
    cfg.nat_port = 40629;
    up(cfg);
    Peer inside(addr(11), 0), outside(addr(41), 0);
    make_device(inside);
    behind_nat(outside, 0x0A000009, 1628);
    cnip_cs_member_info m{};
    m.ip = inside.ip();
    m.port = inside.port();
    m.nat_ip = addr(60);
    ASSERT_EQ(cnip_cs_member_add(cs_, 0, &m), 0);
    add_nat(outside, 0x0A000009, 1628, "out");
    sleep_ms(300);
    ASSERT_GE(inside.count(CNIP_PKT_DC), 1u);
    ASSERT_GE(outside.count(CNIP_PKT_DC), 1u);
    cnip_dc din = dc_of(inside.of(CNIP_PKT_DC)[0]);
    EXPECT_EQ(din.cs_ip, host_);
    EXPECT_EQ(din.cs_port, cs_->port);
    cnip_dc dout = dc_of(outside.of(CNIP_PKT_DC)[0]);
    EXPECT_EQ(dout.cs_ip, addr(60));
    EXPECT_EQ(dout.cs_port, 40629);
    EXPECT_EQ(dout.ip, outside.ip());
    EXPECT_EQ(dout.port, outside.port());
    stop();
  });
}

TEST_F(CsNat, HeaderClaimingAnotherRoutersAddressIsTakenForItsSender) {
  run([&] {
    up();
    Peer a(addr(40), 0), forger(addr(41), 0);
    behind_nat(a, 0x0A000001, 1628);
    a.answer_dc = false;
    uint32_t ua = add_nat(a, 0x0A000001, 1628, "A");
    sleep_ms(200);
    ASSERT_EQ(dev(ua)->state, CNIP_CSDEV_WAIT_DCACK);
    // From another host, with A's private address and A's router in the
    // header.
    behind_nat(forger, 0x0A000001, 1628);
    forger.priv_ip = 0x0A000001;
    Bytes ack = ack_packet(0);
    cnip_cs_counters before{}, after{};
    ASSERT_EQ(cnip_cs_counters_get(cs_, &before), 0);
    Bytes ext(12, 0);
    cnip_wr32(ext.data(), 0x0A000001);
    cnip_wr32(ext.data() + 4, a.ip());
    cnip_wr16(ext.data() + 8, 1628);
    ack.insert(ack.begin() + 20, ext.begin(), ext.end());
    ack[4] = 3;
    cnip_wr16(ack.data(), uint16_t(ack.size()));
    forger.nat_header = false;
    forger.send(ack, server());
    sleep_ms(50);
    EXPECT_EQ(dev(ua)->state, CNIP_CSDEV_WAIT_DCACK);
    ASSERT_EQ(cnip_cs_counters_get(cs_, &after), 0);
    EXPECT_EQ(after.foreign - before.foreign, 1u);
    // The same from A's router is A's.
    a.send(ack_packet(0), server());
    sleep_ms(50);
    EXPECT_NE(dev(ua)->state, CNIP_CSDEV_WAIT_DCACK);
    stop();
  });
}

TEST_F(CsNat, MemberThatDropsTheHeaderIsDisabledUntilTheChannelIsStandardAgain) {
  run([&] {
    up();
    Peer a(addr(40), 0), b(addr(40), 0);
    behind_nat(a, 0x0A000001, 1628);
    behind_nat(b, 0x0A000002, 1629);
    // Its ACKs come without the header.
    b.script = [](Peer& self, const Pkt& p) {
      if (p.type() != CNIP_PKT_DC) return false;
      self.nat_header = false;
      self.send(ack_packet(0), p.from);
      self.nat_header = true;
      return true;
    };
    uint32_t ua = add_nat(a, 0x0A000001, 1628, "A");
    uint32_t t0 = ticks();
    uint32_t ub = add_nat(b, 0x0A000002, 1629, "B");
    sleep_ms(8000);
    EXPECT_EQ(b.times(CNIP_PKT_DC, t0), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(dev(ub)->state, CNIP_CSDEV_DONE);
    EXPECT_TRUE(dev(ub)->flags & CNIP_CSDEV_NO_EXTNAT);
    ASSERT_EQ(cnip_cs_member_del(cs_, ua), 0);
    sleep_ms(2000);
    EXPECT_EQ(chnl(0).mode, 0);
    EXPECT_EQ(dev(ub)->state, CNIP_CSDEV_READY);
    EXPECT_FALSE(dev(ub)->flags & CNIP_CSDEV_NO_EXTNAT);
    stop();
  });
}

}  // namespace
