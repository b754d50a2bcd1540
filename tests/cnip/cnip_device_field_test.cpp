// Peers as they are met in the field: private packet types, lists fetched
// while they change, other segment sizes, names with their NUL, flag bits
// nobody defined, ACK reasons outside the list.
#include <cstring>

#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

constexpr uint16_t kStrangerPort = 1712;

// The states a device can be held in, each with the stand-in set to keep it
// there.
enum class Hold { WaitDc, Idle, WaitRes, CrAck, Offnet };

const char* name_of(Hold h) {
  static constexpr const char* kNames[] = {"WAIT_DC", "IDLE", "WAIT_RES", "CR_ACK", "OFFNET"};
  return kNames[int(h)];
}

class FieldTest : public DeviceTest {
 protected:
  cnip_ccrtr_inst* held_in(Hold hold) {
    switch (hold) {
      case Hold::WaitDc: {
        cs_.hook = [](const Rx& r) { return r.type == CNIP_PKT_DEVREG; };
        cnip_ccrtr_inst* h = start();
        EXPECT_TRUE(wait_state(h, CNIP_ST_WAIT_DC));
        return h;
      }
      case Hold::Idle:
        return registered();
      case Hold::WaitRes: {
        cnip_ccrtr_inst* h = registered();
        cs_.answer = false;
        cs_.touch_cm();
        cs_.push();
        EXPECT_TRUE(wait_state(h, CNIP_ST_WAIT_RES));
        return h;
      }
      case Hold::CrAck: {
        cnip_ccrtr_inst* h = registered();
        cs_.take_crs = false;
        set_cri(h, 7);
        EXPECT_TRUE(wait_state(h, CNIP_ST_CR_ACK, 1000));
        return h;
      }
      case Hold::Offnet: {
        cs_.refuse_reason = 3;
        cnip_ccrtr_inst* h = start();
        EXPECT_TRUE(wait_state(h, CNIP_ST_OFFNET));
        return h;
      }
    }
    return nullptr;
  }
  // A CRI of one node id in a new slot.
  static void set_cri(cnip_ccrtr_inst* h, uint8_t nid_byte, uint8_t flags = 0) {
    int slot = cnip_cc_cri_register(h);
    ASSERT_GT(slot, 0);
    cnip_cri cri{};
    uint8_t nid[6] = {9, 9, 9, 9, 9, nid_byte};
    cri_nid_add(&cri, nid);
    cri.flags = flags;
    ASSERT_EQ(cnip_cc_cri_set(h, slot, &cri), 0);
    cri_clear(&cri);
  }
  // The device's CM as the API copies it, as bytes of a CM body.
  Bytes cm_as_body(cnip_ccrtr_inst* h) {
    cnip_cm cm = cm_of(h);
    Bytes b(16 + 12 * size_t(cm.count), 0);
    cnip_wr32(b.data(), cm.datetime);
    cnip_wr32(b.data() + 4, cm.sl_datetime);
    cnip_wr16(b.data() + 12, cm.count);
    for (int i = 0; i < cm.count; ++i) {
      cnip_wr32(b.data() + 16 + 12 * i, cm.entries[i].ip);
      cnip_wr16(b.data() + 20 + 12 * i, cm.entries[i].port);
      cnip_wr32(b.data() + 24 + 12 * i, cm.entries[i].cr_datetime);
    }
    std::free(cm.entries);
    return b;
  }
  void add_far_members(int from, int n) {
    for (int i = from; i < from + n; ++i) cs_.add_member(far_member(i));
  }
};

// ---- private packet types

TEST_F(FieldTest, PrivateTypesChangeNothingInAnyStateAndAreCountedAsReceived) {
  for (Hold hold : {Hold::WaitDc, Hold::Idle, Hold::WaitRes, Hold::CrAck, Hold::Offnet}) {
    SCOPED_TRACE(name_of(hold));
    run([&] {
      cnip_ccrtr_inst* h = held_in(hold);
      uint32_t state = h->state;
      int stranger = udp_socket(kStrangerPort);
      sleep_ms(20);
      size_t logged = cs_.log().size();
      uint32_t rcvd = stat_of(h).body[CNIP_STW_RFC_RCVD];
      // The server's address is what a device in the field sends its
      // private requests to; a stranger asks for the device's identity.
      cs_.send(pkt(0xF7, Bytes(12, 0)), dev());
      cs_.send(pkt(0xFB, Bytes(16, 0), 1), dev());
      send_bytes(stranger, pkt(0xFB, Bytes(16, 0), 1), host_, kDevPort);
      send_bytes(stranger, pkt(0xF7, Bytes(12, 0)), host_, kDevPort);
      send_bytes(stranger, pkt(0x03, Bytes(60, 0)), host_, kDevPort);  // a registration, to a device
      sleep_ms(20);
      EXPECT_EQ(h->state, state);
      EXPECT_EQ(stat_of(h).body[CNIP_STW_RFC_RCVD], rcvd + 5);
      EXPECT_EQ(drain(stranger).size(), 0u) << "the stranger got an answer";
      EXPECT_EQ(cs_.log().size(), logged) << "the server got an answer";
      libio_close(stranger);
      stop(h);
    });
  }
}

// A server finds a new member by asking it: a device that has no server
// yet answers the first that asks for its DC; once registered it answers
// only its server and the members of its list.
TEST_F(FieldTest, ADeviceWithoutAServerAnswersTheFirstServerThatAsks) {
  run([&] {
    cnip_ccrtr_init_cfg c = cfg(CNIP_IF_VOLATILE);
    c.cs_ip = 0;
    c.cs_port = 0;
    cnip_ccrtr_inst* h = start(c);
    sleep_ms(50);
    ASSERT_EQ(h->dc.cs_ip, 0u);
    int server = udp_socket(kStrangerPort);
    send_bytes(server, pkt(CNIP_PKT_DC_REQ, req_body(7)), host_, kDevPort);
    sleep_ms(50);
    std::vector<Bytes> got = drain(server);
    ASSERT_EQ(got.size(), 1u) << "a device without a server must answer";
    EXPECT_EQ(got[0][3], CNIP_PKT_DC);
    libio_close(server);
    stop(h);

    h = registered();
    int stranger = udp_socket(kStrangerPort);
    send_bytes(stranger, pkt(CNIP_PKT_DC_REQ, req_body(8)), host_, kDevPort);
    sleep_ms(50);
    EXPECT_EQ(drain(stranger).size(), 0u) << "a registered device answered a stranger";
    libio_close(stranger);
    stop(h);
  });
}

TEST_F(FieldTest, AFloodOfPrivateTypesLeavesRoomForTheChannel) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    int stranger = udp_socket(kStrangerPort);
    uint32_t rcvd = stat_of(h).body[CNIP_STW_RFC_RCVD];
    add_far_members(1, 3);
    cs_.touch_cm();
    // The flood reaches the device before the DC that announces the change.
    constexpr int kFlood = 200;
    for (int i = 0; i < kFlood; ++i) send_bytes(stranger, pkt(0xF7, Bytes(12, uint8_t(i))), host_, kDevPort);
    cs_.push();
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    sleep_ms(20);
    EXPECT_EQ(cm_as_body(h), cs_.cm_body());
    // Registration, ACK of the CM request's answer and so on come on top.
    EXPECT_GE(stat_of(h).body[CNIP_STW_RFC_RCVD], rcvd + kFlood);
    // The transport keeps room for the maker's own vendor code.
    static int vendor_packets = 0;
    auto take = [](cnip_msg* m, void*) {
      ++vendor_packets;
      cnip_free_msg(m);
    };
    ASSERT_EQ(cnip_cc_register_vendor(h, 0x0042, take, nullptr), 0);
    send_bytes(stranger, pkt(0xFB, Bytes(16, 0), 0x0042), host_, kDevPort);
    sleep_ms(10);
    EXPECT_EQ(vendor_packets, 1);
    libio_close(stranger);
    stop(h);
  });
}

// ---- a list that changes while it is fetched

TEST_F(FieldTest, AListThatChangesBetweenItsSegmentsEndsAsOneConsistentList) {
  run([&] {
    cs_.piece = 492;         // devices segment in pieces of 492 bytes
    cs_.one_segment = true;  // and answer only the segment asked for
    cs_.push_dc = false;
    add_far_members(1, 85);  // three segments
    int joins = 0;
    cs_.hook = [&](const Rx& r) {
      // Members join between the device's requests for the second and
      // third segments, twice.
      if (r.type == CNIP_PKT_CM_REQ && r.payload[7] != 0 && joins < 2) {
        add_far_members(100 + 3 * joins, 3);
        cs_.touch_cm();
        ++joins;
      }
      return false;
    };
    cnip_ccrtr_inst* h = start();
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE, 120000));
    EXPECT_EQ(joins, 2);
    EXPECT_EQ(cm_as_body(h), cs_.cm_body());
    EXPECT_EQ(h->cm.count, 86 + 6);
    stop(h);
  });
}

TEST_F(FieldTest, ANewerListRestartsTheReassemblyWithItsOwnSegmentCount) {
  run([&] {
    cs_.push_dc = false;
    add_far_members(1, 90);  // three segments of 504 bytes
    int requests = 0;
    cs_.hook = [&](const Rx& r) {
      if (r.type != CNIP_PKT_CM_REQ) return false;
      if (++requests == 1) {
        // Segments 0 and 2 (the last) of the list; 1 is lost.
        Bytes whole = pkt(CNIP_PKT_CM, cs_.cm_body());
        for (int n : {0, 2}) {
          size_t at = 504 * size_t(n);
          size_t len = std::min<size_t>(504, whole.size() - at);
          Bytes body(8, 0);
          cnip_wr32(body.data(), cs_.cm_datetime);
          body[4] = uint8_t(CNIP_SEG_FLAG | (n == 2 ? CNIP_SEG_LAST : 0));
          cnip_wr16(body.data() + 5, cnip_rd16(r.payload.data() + 5));
          body[7] = uint8_t(n);
          body.insert(body.end(), whole.begin() + long(at), whole.begin() + long(at + len));
          cs_.send(pkt(CNIP_PKT_SEGMENT, body), r.peer);
        }
        return true;
      }
      if (requests == 2) {
        // Asked for segment 1 on: by now 40 members have left and the
        // list needs two segments, of which the one asked for is the last.
        EXPECT_EQ(r.payload[7], 1);
        for (int i = 1; i <= 40; ++i) cs_.remove_member(far_member(i).ip, far_member(i).port);
        cs_.touch_cm();
      }
      return false;
    };
    cnip_ccrtr_inst* h = start();
    // Without a fresh count the device would wait for a third segment that
    // the list no longer has.
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE, 3000));
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(cm_as_body(h), cs_.cm_body());
    EXPECT_EQ(h->cm.count, 51);
    stop(h);
  });
}

// ---- names, flag bits

TEST_F(FieldTest, ANameCountedWithItsNulIsTakenUpToTheNul) {
  for (const Bytes& raw : {Bytes{'d', 'e', 'v', 0}, Bytes{'d', 'e', 'v', 0, 'x', 'y'}}) {
    SCOPED_TRACE(raw.size());
    run([&] {
      cnip_ccrtr_inst* h = registered();
      // The DC of the server with the name's length byte counting the NUL.
      cstest::Member m = *cs_.find(host_, kDevPort);
      m.name = "";
      Bytes dc = cs_.dc_pkt(m);
      ASSERT_EQ(dc.back(), 0);  // an empty name: its length byte ends the body
      dc.back() = uint8_t(raw.size());
      dc.insert(dc.end(), raw.begin(), raw.end());
      cnip_wr16(dc.data(), uint16_t(dc.size()));
      cs_.send(dc, dev());
      sleep_ms(20);
      cnip_dc got{};
      ASSERT_EQ(cnip_ccrtr_config_get(h, &got), 0);
      Bytes name(got.name, got.name + sizeof got.name);
      EXPECT_EQ(name, (Bytes{'d', 'e', 'v', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      // Its DC goes out with the name alone.
      cs_.send(pkt(CNIP_PKT_DC_REQ, req_body(40)), dev());
      sleep_ms(20);
      std::vector<Rx> answers = cs_.log_of(CNIP_PKT_DC);
      ASSERT_EQ(answers.size(), 1u);
      const Bytes& p = answers[0].payload;
      EXPECT_EQ(Bytes(p.end() - 4, p.end()), (Bytes{3, 'd', 'e', 'v'}));
      stop(h);
    });
  }
}

TEST_F(FieldTest, UndefinedFlagBitsAreIgnoredAndTheDigestFollowsTheChannel) {
  run([&] {
    // A member's CR with CN/IP flags 0x01 that says it uses MD5, though the
    // channel has no secret.
    Bytes cr = cstest::cr_body(0x500, far_member(1), 1, 1, CNIP_CRI_MD5);
    cr[16] = 0x01;
    cs_.add_member(far_member(1), 0x500, cr);
    cnip_ccrtr_inst* h = registered();
    EXPECT_EQ(stat_of(h).upd_cr, 1u);
    EXPECT_EQ(h->demux->state_flags & CNIP_DEMUX_AUTH, 0);
    // The server's CN/IP flags other than TCP and multicast do not change
    // the device's.
    for (uint8_t flags : {uint8_t(0xF9), uint8_t(0x00)}) {
      cstest::Member m = *cs_.find(host_, kDevPort);
      m.cnip_flags = flags;
      cs_.send_dc(m);
      sleep_ms(20);
      cnip_dc dc{};
      ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
      EXPECT_EQ(dc.cnip_flags, CNIP_CF_START) << int(flags);
    }
    // A CRI that says MD5 does not make the own CR say it.
    set_cri(h, 1, CNIP_CRI_MD5 | CNIP_CRI_ALL_BROADCASTS);
    sleep_ms(600);
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE, 2000));
    ASSERT_GT(cs_.find(host_, kDevPort)->cr.size(), 18u);
    EXPECT_EQ(cs_.find(host_, kDevPort)->cr[18], CNIP_CRI_ALL_BROADCASTS);
    // The channel's secret turns the digest on.
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    dc.dev_flags |= CNIP_DEV_MD5;
    std::memset(dc.secret, 0x5A, sizeof dc.secret);
    ASSERT_EQ(cnip_ccrtr_config_set(h, &dc), 0);
    EXPECT_EQ(h->demux->state_flags & CNIP_DEMUX_AUTH, CNIP_DEMUX_AUTH);
    stop(h);
  });
}

// ---- ACK reasons outside the list

TEST_F(FieldTest, AckReasonsTwoAndFiveRefuseWhatWasAskedAndAreCounted) {
  for (Hold hold : {Hold::WaitDc, Hold::WaitRes, Hold::CrAck}) {
    for (uint8_t reason : {2, 5}) {
      SCOPED_TRACE(std::string(name_of(hold)) + " reason " + std::to_string(reason));
      run([&] {
        cnip_ccrtr_inst* h = held_in(hold);
        uint32_t rejected = stat_of(h).rejected;
        cs_.send_ack(dev(), reason);
        ASSERT_TRUE(wait_state(h, CNIP_ST_OFFNET, 200));
        EXPECT_EQ(stat_of(h).rejected, rejected + 1);
        // Nothing is stuck: the next DC of the server takes the device back.
        cs_.hook = nullptr;
        cs_.answer = cs_.take_crs = true;
        cstest::Member* m = cs_.find(host_, kDevPort);
        if (m == nullptr) m = &cs_.add_member(dev());
        m->registered = true;
        int crs = cs_.count(CNIP_PKT_CR);
        cs_.send_dc(*m);
        EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE));
        // A refused CR is sent again.
        if (hold == Hold::CrAck) {
          EXPECT_EQ(cs_.count(CNIP_PKT_CR), crs + 1);
        }
        stop(h);
      });
    }
  }
}

TEST_F(FieldTest, AnAckWhileNothingIsAskedIsIgnored) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    for (uint8_t reason : {2, 3, 5, 0xFF}) cs_.send_ack(dev(), reason);
    sleep_ms(20);
    EXPECT_EQ(h->state, CNIP_ST_IDLE);
    EXPECT_EQ(stat_of(h).rejected, 0u);
    stop(h);
  });
}

}  // namespace
}  // namespace devtest
