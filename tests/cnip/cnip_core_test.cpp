// The data path of a registered device: frames out to the members by CM,
// SL and CR; data packets in through the stale and sequence checks and the
// escrow, on the simulated clock.
#include <vector>

#include "firmware/cnip/sntp.h"
#include "firmware/ossi/ossi_clock.h"
#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

// Both members live on this board's own address and differ only by port, so a plain UDP socket can
// play each of them.
constexpr uint16_t kPeerA = 1700;
constexpr uint16_t kPeerB = 1701;

struct Got {
  uint8_t tag;
  uint32_t tick;
};
// The callback appends here in delivery order. Tests clear the log between phases, so that each
// comparison covers one phase only.
std::vector<Got> g_got;
// The tag is byte 5 of the frame as built by data_body; the tick is kept to measure how long a
// packet was held.
int32_t on_frame(const uint8_t* payload, uint32_t len, void*) {
  if (len >= 8) g_got.push_back({payload[5], now()});
  return 0;
}
std::vector<uint8_t> tags() {
  std::vector<uint8_t> t;
  for (const Got& g : g_got) t.push_back(g.tag);
  return t;
}

// A broadcast frame (all subnets, no domain) with the tag in byte 5, and its CRC.
Bytes data_body(uint8_t tag) { return Bytes{0x00, 0x00, 0x01, 0x81, 0x00, tag, 0xAB, 0xCD}; }

// Overwrites three header words: session at 8, sequence number at 12 and time stamp at 16. A stamp
// of 0 stands for none.
Bytes data_pkt(uint32_t session, uint32_t seq, uint8_t tag, uint32_t stamp = 0) {
  Bytes p = pkt(CNIP_PKT_DATA, data_body(tag));
  cnip_wr32(p.data() + 8, session);
  cnip_wr32(p.data() + 12, seq);
  cnip_wr32(p.data() + 16, stamp);
  return p;
}

class CoreTest : public DeviceTest {
 protected:
  // A registered device in a channel with two members on ports 1700 and
  // 1701 of this board; frames delivered are logged.
  cnip_ccrtr_inst* in_channel(uint8_t eto = 50, bool escrow = true) {
    g_got.clear();
    // The members are entered before registered() runs, so the device finds them in the channel
    // when it comes up.
    cs_.add_member(cnip_addr{host_, kPeerA, 0});
    cs_.add_member(cnip_addr{host_, kPeerB, 0});
    cnip_ccrtr_inst* h = registered();
    settle(h, eto, escrow);
    a_ = udp_socket(kPeerA);
    b_ = udp_socket(kPeerB);
    return h;
  }
  // Escrow on or off, no aggregation, the callback registered.
  void settle(cnip_ccrtr_inst* h, uint8_t eto = 50, bool escrow = true) {
    // Reads the present configuration and changes it in place, so the values received at
    // registration are written back unaltered.
    cnip_dc dc{};
    EXPECT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    dc.eto = eto;
    dc.dev_flags = uint8_t(escrow ? dc.dev_flags | CNIP_DEV_ESCROW : dc.dev_flags & ~CNIP_DEV_ESCROW);
    // Without aggregation each frame travels in a packet of its own, which the packet counts in
    // these tests rely on.
    dc.dev_flags &= uint8_t(~CNIP_DEV_AGGREGATION);
    EXPECT_EQ(cnip_ccrtr_config_set(h, &dc), 0);
    EXPECT_EQ(cnip_ccrtr_register_cn_cb(h, on_frame, nullptr), 0);
  }
  void from_a(const Bytes& p) { send_bytes(a_, p, host_, kDevPort); }
  // Stops the device first, then closes the sockets it was sending to.
  void done(cnip_ccrtr_inst* h) {
    stop(h);
    libio_close(a_);
    libio_close(b_);
  }
  // The frame number becomes the tag. The CRC is handed over apart from the frame and ends up as
  // its last two bytes, 12 34. The final pause lets the packets go out before a test reads the
  // sockets.
  void send_frames(cnip_ccrtr_inst* h, int n) {
    for (int i = 0; i < n; ++i) {
      uint8_t frame[6] = {0x00, 0x00, 0x01, 0x81, 0x00, uint8_t(i)};
      uint16_t crc = 0x1234;
      ASSERT_EQ(cnip_core_rcv_cn(h, frame, sizeof frame, &crc), 0);
    }
    sleep_ms(20);
  }
  int a_ = -1, b_ = -1;
};

TEST_F(CoreTest, EscrowHoldsEarlyPacketsAndDeliversThemInOrder) {
  run([&] {
    cnip_ccrtr_inst* h = in_channel();
    const uint32_t sid = 0x5001;
    from_a(data_pkt(sid, 10, 10));  // the first packet sets the expectation
    from_a(data_pkt(sid, 12, 12));
    from_a(data_pkt(sid, 14, 14));
    from_a(data_pkt(sid, 13, 13));  // between the two held
    // 10 made 11 the expected number, so 12, 13 and 14 wait, in whatever order they came.
    sleep_ms(5);
    EXPECT_EQ(tags(), (std::vector<uint8_t>{10}));
    from_a(data_pkt(sid, 11, 11));
    sleep_ms(5);
    EXPECT_EQ(tags(), (std::vector<uint8_t>{10, 11, 12, 13, 14}));

    // Four held; the fifth delivers the run from the oldest at once.
    g_got.clear();
    // 15 is expected and never arrives. Four packets fit in the escrow; with 20 the device gives
    // up on 15 and delivers from 16 on, which leaves 21 expected.
    for (uint8_t s : {17, 16, 18, 19}) from_a(data_pkt(sid, s, s));
    sleep_ms(5);
    EXPECT_TRUE(g_got.empty());
    from_a(data_pkt(sid, 20, 20));
    sleep_ms(5);
    EXPECT_EQ(tags(), (std::vector<uint8_t>{16, 17, 18, 19, 20}));
    EXPECT_EQ(cnip_core_seq_rec_of(h, host_, 0)->rcv_seq, 21u);

    // Repeats, held or delivered, are dropped and counted.
    g_got.clear();
    // Counters are compared with this snapshot, since the earlier phases have already moved them.
    cnip_stat before = stat_of(h);
    from_a(data_pkt(sid, 23, 23));
    from_a(data_pkt(sid, 23, 23));  // held already
    from_a(data_pkt(sid, 19, 19));  // delivered already
    sleep_ms(5);
    cnip_stat st = stat_of(h);
    EXPECT_EQ(st.drop_dup, before.drop_dup + 1);
    EXPECT_EQ(st.drop_out_of_seq, before.drop_out_of_seq + 1);
    // Both kinds of repeat also count as stale, hence 2, while all three packets count as
    // received, including the one still held.
    EXPECT_EQ(st.body[CNIP_STW_LT_STALE], before.body[CNIP_STW_LT_STALE] + 2);
    EXPECT_EQ(st.body[CNIP_STW_IP_RCVD], before.body[CNIP_STW_IP_RCVD] + 3);
    EXPECT_TRUE(g_got.empty());
    done(h);
  });
}

TEST_F(CoreTest, AHeldPacketLeavesAfterTheEscrowTimeoutAndANewSessionFlushes) {
  run([&] {
    cnip_ccrtr_inst* h = in_channel(50);
    const uint32_t sid = 0x6001;
    from_a(data_pkt(sid, 1, 1));
    sleep_ms(5);
    uint32_t sent = now();
    from_a(data_pkt(sid, 3, 3));  // 2 is lost
    while (g_got.size() < 2 && now() - sent < 200) sleep_ms(1);
    ASSERT_EQ(tags(), (std::vector<uint8_t>{1, 3}));
    // Measured from just before the send to the delivery tick: the configured 50, with 2 ticks
    // allowed for scheduling.
    uint32_t held = g_got[1].tick - sent;
    EXPECT_GE(held, 50u);
    EXPECT_LE(held, 52u);
    from_a(data_pkt(sid, 2, 2));  // late: out of date now
    // After 3 left the escrow 4 is expected, so 5 has to wait.
    from_a(data_pkt(sid, 5, 5));  // held
    sleep_ms(5);
    // A different session id drops what was held for the old one, and its first packet sets a new
    // expectation, 40, however far that is from the old numbers.
    from_a(data_pkt(0x7001, 40, 40));  // the peer restarted: 5 is discarded
    from_a(data_pkt(0x7001, 41, 41));
    // Twice the escrow timeout, so a 5 that had survived the new session would have been delivered
    // by now.
    sleep_ms(100);
    EXPECT_EQ(tags(), (std::vector<uint8_t>{1, 3, 40, 41}));
    EXPECT_EQ(cnip_core_seq_rec_of(h, host_, 0)->escrow, nullptr);
    done(h);
  });
}

TEST_F(CoreTest, WithEscrowOffAGapIsDeliveredAndALatePacketDropped) {
  run([&] {
    cnip_ccrtr_inst* h = in_channel(50, false);
    from_a(data_pkt(9, 10, 10));
    from_a(data_pkt(9, 12, 12));
    from_a(data_pkt(9, 11, 11));
    sleep_ms(5);
    // 12 is passed on at once and moves the expectation to 13, so 11 comes too late.
    EXPECT_EQ(tags(), (std::vector<uint8_t>{10, 12}));
    EXPECT_EQ(cnip_core_seq_rec_of(h, host_, 0)->rcv_seq, 13u);
    EXPECT_EQ(stat_of(h).drop_out_of_seq, 1u);
    done(h);
  });
}

TEST_F(CoreTest, WithAChannelTimeoutOnlyFreshStampedPacketsPassOnceTheClockIsSynchronised) {
  run([&] {
    // The channel timeout has to be set before the device registers, because it takes the value
    // over from there.
    cs_.cto = 100;
    OssiTimeval tv{1800000000u, 0};
    ASSERT_EQ(_OssiClockSetTOD(&tv), 0);
    cnip_ccrtr_inst* h = in_channel();
    ASSERT_EQ(h->dc.cto, 100);
    // Even a current stamp is refused here: setting the clock is not enough, the poll count must
    // show that it was synchronised.
    from_a(data_pkt(1, 1, 1, sntp_ms_timestamp()));
    sleep_ms(5);
    EXPECT_TRUE(g_got.empty()) << "time not synchronised";
    sntp_poll_count = 1;
    uint32_t t = sntp_ms_timestamp();
    from_a(data_pkt(1, 2, 2, t));
    from_a(data_pkt(1, 3, 3, t + 5000));  // stamped in the future
    from_a(data_pkt(1, 4, 4, 0));         // no stamp
    // 150 is more than the timeout of 100. The packet stamped 5000 ahead passes, as only age is
    // held against a packet.
    from_a(data_pkt(1, 4, 4, t - 150));   // older than the channel timeout
    sleep_ms(5);
    EXPECT_EQ(tags(), (std::vector<uint8_t>{2, 3}));
    cnip_stat st = stat_of(h);
    EXPECT_EQ(st.drop_no_tstamp, 1u);
    // One packet before synchronisation, one without a stamp and one too old.
    EXPECT_EQ(st.body[CNIP_STW_LT_STALE], 3u);
    // Frames out carry the stamp.
    drain(a_);
    send_frames(h, 1);
    std::vector<Bytes> got = drain(a_);
    ASSERT_EQ(got.size(), 1u);
    uint32_t stamp = cnip_rd32(got[0].data() + 16);
    // Unsigned subtraction gives the age even across a wrap. It includes the 20 ms pause in
    // send_frames, hence the limit of 30.
    EXPECT_LE(sntp_ms_timestamp() - stamp, 30u);
    // The count is global and would leave the clock synchronised for later tests.
    sntp_poll_count = 0;
    done(h);
  });
}

TEST_F(CoreTest, AFrameShorterThanItsAddressFieldIsDroppedAndCounted) {
  run([&] {
    cnip_ccrtr_inst* h = in_channel();
    // Format 3 in 0x0C calls for a subnet and six node-id bytes, but only the subnet 0x05 comes
    // before the two CRC bytes.
    Bytes shortp = pkt(CNIP_PKT_DATA, Bytes{0x00, 0x0C, 0x01, 0x81, 0x05, 0xAB, 0xCD});  // NID format
    cnip_wr32(shortp.data() + 8, 1);
    cnip_wr32(shortp.data() + 12, 1);
    from_a(shortp);
    sleep_ms(5);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(stat_of(h).body[CNIP_STW_LT_STALE], 1u);
    done(h);
  });
}

TEST_F(CoreTest, ByMembershipEveryOtherMemberGetsOneCopyWithTheSameNumber) {
  run([&] {
    cnip_ccrtr_inst* h = in_channel();
    send_frames(h, 3);
    EXPECT_EQ(h->routing_mode, CNIP_MODE_CM);
    std::vector<Bytes> a = drain(a_), b = drain(b_);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(a[i], b[i]);
      EXPECT_EQ(a[i][3], CNIP_PKT_DATA);
      EXPECT_EQ(cnip_rd32(a[i].data() + 8), h->session_id);
      EXPECT_EQ(cnip_rd32(a[i].data() + 12), i + 1);
      EXPECT_EQ(cnip_rd32(a[i].data() + 16), 0u) << "no stamp without a channel timeout";
      // 28 bytes are 20 of header, 6 of frame and 2 of CRC. The session id differs between runs,
      // so those four bytes are copied from the packet itself; they were compared with the
      // device's id above.
      EXPECT_EQ(a[i], (Bytes{0, 28, 1, 1, 0, 0, 0, 0, a[i][8], a[i][9], a[i][10], a[i][11], 0, 0, 0, uint8_t(i + 1),
                             0, 0, 0, 0, 0x00, 0x00, 0x01, 0x81, 0x00, uint8_t(i), 0x12, 0x34}));
    }
    cnip_stat st = stat_of(h);
    EXPECT_EQ(st.body[CNIP_STW_LT_RCVD], 3u);
    // Three frames to two members make 6 packets of 28 bytes, 168 in total.
    EXPECT_EQ(st.body[CNIP_STW_IP_SENT], 6u);
    EXPECT_EQ(st.body[CNIP_STW_IP_BYTES_SENT], 6u * 28);
    done(h);
  });
}

TEST_F(CoreTest, BySendListOnePacketReachesEveryEntry) {
  run([&] {
    cs_.sl_datetime = 0x900;
    cs_.sl = {cnip_addr{host_, kPeerA, 0}, cnip_addr{host_, kPeerB, 0}};
    cnip_ccrtr_inst* h = in_channel();
    EXPECT_EQ(h->routing_mode, CNIP_MODE_SL);
    send_frames(h, 2);
    std::vector<Bytes> a = drain(a_), b = drain(b_);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(cnip_rd32(a[1].data() + 12), 2u);
    EXPECT_EQ(a, b);
    // Each frame counts as one packet sent, though both sockets received it; by membership the
    // same two frames would count 4.
    EXPECT_EQ(stat_of(h).body[CNIP_STW_IP_SENT], 2u);
    done(h);
  });
}

TEST_F(CoreTest, ByChannelRoutingEachWantingMemberHasItsOwnSequence) {
  run([&] {
    // A wants every packet; B (never reached) is a device in domain 1.
    cnip_addr far = far_member(1);
    cs_.add_member(cnip_addr{host_, kPeerA, 0}, 0x300,
                   cstest::cr_body(0x300, cnip_addr{host_, kPeerA, 0}, 1, 1, CNIP_CRI_ALL_PACKETS));
    cs_.add_member(far, 0x300, cstest::cr_body(0x300, far, 1, 1));
    // Does the work of in_channel by hand, as that would add the members without routing data.
    g_got.clear();
    cnip_ccrtr_inst* h = registered();
    settle(h);
    a_ = udp_socket(kPeerA);
    b_ = udp_socket(kPeerB);
    ASSERT_EQ(h->cr_members_cnt, 2);
    EXPECT_EQ(h->routing_mode, CNIP_MODE_CR);
    uint16_t crc = 0;
    for (int i = 0; i < 2; ++i) {
      // 0x05 is format 1, a group address, with a one-byte domain.
      uint8_t group[6] = {0x00, 0x05, 0x01, 0x81, 0x07, 0x09};  // group 7 of domain 9: A only
      ASSERT_EQ(cnip_core_rcv_cn(h, group, sizeof group, &crc), 0);
    }
    uint8_t bcast[6] = {0x00, 0x01, 0x01, 0x81, 0x00, 0x01};  // domain 1, all subnets: both
    ASSERT_EQ(cnip_core_rcv_cn(h, bcast, sizeof bcast, &crc), 0);
    // Cut by one byte the frame has no domain to match, but a member that takes all packets needs
    // none.
    ASSERT_EQ(cnip_core_rcv_cn(h, bcast, sizeof bcast - 1, &crc), 0);  // no domain byte: A only
    sleep_ms(20);
    std::vector<Bytes> a = drain(a_);
    ASSERT_EQ(a.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(cnip_rd32(a[i].data() + 12), i + 1);
    // Four packets to A and one to the far member. Nothing can be read at the far end, so its
    // share is proved by this count and by its next sequence number, 2.
    EXPECT_EQ(stat_of(h).body[CNIP_STW_IP_SENT], 5u);
    ASSERT_NE(cnip_core_seq_rec_of(h, far.ip, 0), nullptr);
    EXPECT_EQ(cnip_core_seq_rec_of(h, far.ip, 0)->xmt_seq, 2u);
    done(h);
  });
}

}  // namespace
}  // namespace devtest
