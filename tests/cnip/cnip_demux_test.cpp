// The transport endpoint over UDP: splitting and checks, authentication,
// vendor handlers, open and close, transmit with digest and transport
// choice, aggregation on the simulated clock, the reset on ENOBUFS, and
// multicast groups on the endpoint's port and on a second one.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/executive/cpu_model.h"
#include "platform/hw/sysctl.h"
#include "tests/cnip/demux_fixture.h"

namespace {

using namespace demuxtest;
using cniptest::asserts_in;
using cniptest::stderr_of;

uint32_t group_ip(uint8_t last) { return 0xEF000000u | (testenv::host_ip(0) & 0x00FFFF00u) | last; }

TEST_F(DemuxTest, ThreePacketsInOneDatagramGiveThreeMessagesInOrder) {
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    EXPECT_EQ(di->port, kPort);
    int peer = udp_socket();
    // The sizes are 30, 28 and 20 bytes. The second carries one extension word, so its payload
    // starts at byte 24; the third is a bare header, the smallest packet allowed.
    Bytes a = packet(0x01, 10, 0, 0x10), b = packet(0x71, 4, 0, 0x20, 1, 0, 1), c = packet(0x01, 0);
    send_bytes(peer, cat({a, b, c}), host_, kPort);
    settle();
    ASSERT_EQ(g_got.size(), 3u);
    EXPECT_EQ(g_got[0].pkt, a);
    EXPECT_EQ(g_got[1].pkt, b);
    EXPECT_EQ(g_got[2].pkt, c);
    EXPECT_EQ(g_got[1].payload, Bytes(b.begin() + 24, b.end()));  // behind the extension header
    EXPECT_TRUE(g_got[2].payload.empty());
    EXPECT_EQ(g_got[0].peer.ip, host_);
    EXPECT_EQ(g_got[0].peer.port, port_of(peer));
    EXPECT_EQ(g_got[0].xport, CNIP_XPORT_UDP);
    EXPECT_EQ(g_got[0].user, &tag_);
    cnip_demux_stat s = stat(di);
    // Packets and datagrams are counted separately, so this one datagram adds three to one counter
    // and one to the other.
    EXPECT_EQ(s.udp_pkts_rcvd, 3u);
    EXPECT_EQ(s.udp_dgrams_rcvd, 1u);
    EXPECT_EQ(cnip_demux_stat_clear(di), 0);
    EXPECT_EQ(stat(di).udp_pkts_rcvd, 0u);
    libio_close(peer);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

TEST_F(DemuxTest, BadDatagramsAreDroppedAndCountedAndTheEndpointGoesOn) {
  struct Case {
    const char* what;
    Bytes dgram;
    size_t delivered;
    // The error counts expected from this datagram alone; the counters are cleared before each
    // case.
    uint32_t length, version, protocol;
  };
  Bytes good = packet(0x01, 8, 0, 0x40);
  Bytes size12 = {0x00, 0x0c, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  // The size field agrees with the datagram's real length here. Only the rule that a packet has at
  // least 20 bytes makes it bad.
  Bytes size19(19, 0);
  size19[1] = 19;
  // The size field still says 28, but only 25 bytes are sent.
  Bytes truncated(good.begin(), good.end() - 3);
  Bytes claims100 = packet(0x01, 20);
  claims100[1] = 100;
  Bytes long_ext = packet(0x01, 4, 0, 0, 1, 0, 3);  // 12 extension bytes
  long_ext[1] = 24;                                 // but only 4 behind the header
  long_ext.resize(24);
  Bytes over = packet(0x01, 570);  // 590 bytes: the socket cuts at 548
  // After a bad size the rest of the datagram is lost, because nothing tells where the next packet
  // starts; that is why the size 12 case delivers one packet and not two. A bad extension header
  // leaves the size field usable, so the good packet behind it arrives. Four extension words are
  // refused even though they fit in their packet. Version 0x21 passes because its low five bits
  // are 1.
  std::vector<Case> cases = {
      {"a second packet of size 12", cat({good, size12, good}), 1, 1, 0, 0},
      {"a size below 20", size19, 0, 1, 0, 0},
      {"four zero bytes", Bytes(4, 0), 0, 1, 0, 0},
      {"a truncated packet", truncated, 0, 1, 0, 0},
      {"a size beyond the datagram", claims100, 0, 1, 0, 0},
      {"one byte left behind a packet", cat({good, Bytes{0x00}}), 1, 1, 0, 0},
      {"an extension header longer than the packet", cat({long_ext, good}), 1, 1, 0, 0},
      {"an extension header of four words", cat({packet(0x01, 20, 0, 0, 1, 0, 4), good}), 1, 1, 0, 0},
      {"version 2 and protocol 1", packet(0x01, 4, 0, 0, 0x02, 0x01), 0, 0, 1, 1},
      {"version with flag bits above the low five", packet(0x01, 4, 0, 0, 0x21), 1, 0, 0, 0},
      {"over 548 bytes", over, 0, 1, 0, 0},
  };
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    int peer = udp_socket();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      g_got.clear();
      cnip_demux_stat_clear(di);
      send_bytes(peer, c.dgram, host_, kPort);
      settle();
      EXPECT_EQ(g_got.size(), c.delivered);
      cnip_demux_stat s = stat(di);
      EXPECT_EQ(s.length_errors, c.length);
      EXPECT_EQ(s.version_errors, c.version);
      EXPECT_EQ(s.protocol_errors, c.protocol);
      EXPECT_EQ(s.auth_errors, 0u);
    }
    g_got.clear();
    // The same endpoint has taken all the bad datagrams above and must still deliver a good one.
    send_bytes(peer, good, host_, kPort);
    settle();
    EXPECT_EQ(g_got.size(), 1u);
    libio_close(peer);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

TEST_F(DemuxTest, AuthenticationChecksEveryPacketButTheExemptPair) {
  uint8_t other[16];
  std::memset(other, 0x5a, sizeof other);
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    int peer = udp_socket();
    ASSERT_EQ(cnip_demux_set_security(di, 1, kSecret, 16), 0);
    ASSERT_EQ(cnip_demux_register_nonauth_msg(di, 1, 0x70), 0);
    // There is room for one exempt pair, so a second is refused while the first is set. Near the
    // end of the test, registering 0, 0 clears it and another pair is accepted.
    EXPECT_EQ(cnip_demux_register_nonauth_msg(di, 1, 0x71), -1);
    Bytes data = packet(0x01, 12, 0, 0x33);
    Bytes wrong = signed_packet(data);
    // Flips one bit in the last byte of the digest and leaves the packet itself as it was.
    wrong.back() ^= 1;
    struct Case {
      const char* what;
      Bytes dgram;
      size_t delivered;
      // The counters stand in a different order here than in the table of the test above: auth
      // comes first and length last.
      uint32_t auth, version, length;
    };
    // A packet with a good digest but version 2 counts as a version error and not as an
    // authentication error. The exemption needs both halves of the pair: type 0x70 passes under
    // vendor code 1 and fails under 0.
    std::vector<Case> cases = {
        {"a good digest", signed_packet(data), 1, 0, 0, 0},
        {"no digest", data, 0, 1, 0, 0},
        {"a wrong digest", wrong, 0, 1, 0, 0},
        {"another secret", signed_packet(data, other), 0, 1, 0, 0},
        {"a good digest and version 2", signed_packet(packet(0x01, 4, 0, 0, 2)), 0, 0, 1, 0},
        {"the exempt pair without digest", packet(0x70, 4, 1), 1, 0, 0, 0},
        {"the exempt type under another vendor code", packet(0x70, 4, 0), 0, 1, 0, 0},
        {"two signed packets", cat({signed_packet(data), signed_packet(data)}), 2, 0, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      g_got.clear();
      cnip_demux_stat_clear(di);
      send_bytes(peer, c.dgram, host_, kPort);
      settle();
      EXPECT_EQ(g_got.size(), c.delivered);
      cnip_demux_stat s = stat(di);
      EXPECT_EQ(s.auth_errors, c.auth);
      EXPECT_EQ(s.version_errors, c.version);
      EXPECT_EQ(s.length_errors, c.length);
    }
    g_got.clear();
    send_bytes(peer, signed_packet(data), host_, kPort);
    settle();
    ASSERT_EQ(g_got.size(), 1u);
    // The packet is delivered at its own 32 bytes, with the 16 digest bytes kept apart from it.
    EXPECT_EQ(g_got[0].pkt.size(), data.size());
    EXPECT_EQ(g_got[0].digest.size(), 16u);

    // A refused secret changes nothing: authentication stays on.
    EXPECT_EQ(cnip_demux_set_security(di, 1, kSecret, 15), -1);
    EXPECT_EQ(cnip_demux_set_security(di, 1, nullptr, 16), -1);
    g_got.clear();
    send_bytes(peer, data, host_, kPort);
    settle();
    EXPECT_TRUE(g_got.empty());
    // Off: packets without digest pass.
    EXPECT_EQ(cnip_demux_set_security(di, 0, nullptr, 0), 0);
    send_bytes(peer, data, host_, kPort);
    settle();
    EXPECT_EQ(g_got.size(), 1u);
    EXPECT_EQ(cnip_demux_register_nonauth_msg(di, 0, 0), 0);
    EXPECT_EQ(cnip_demux_register_nonauth_msg(di, 2, 0x71), 0);
    libio_close(peer);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

std::vector<std::pair<int, Bytes>> g_vendor_got;
// One handler serves several registrations; the number behind the user pointer records which one
// the packet came through. The bytes are copied before the message is freed.
void vendor_a(cnip_msg* m, void* user) {
  g_vendor_got.emplace_back(*static_cast<int*>(user), cniptest::packet(m));
  cnip_free_msg(m);
}

TEST_F(DemuxTest, VendorCodesGoToTheirHandlers) {
  // The endpoint's thread reads these through the registered pointers, so they must live as long
  // as the registrations do.
  static int user_a = 1, user_b = 2;
  g_vendor_got.clear();
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    EXPECT_EQ(cnip_demux_register_vendor(di, 0x0042, vendor_a, &user_a), 0);
    EXPECT_EQ(cnip_demux_register_vendor(di, 0x0001, vendor_a, &user_b), 0);
    // Two registrations fill the table, so a third code is refused. Registering a code that is
    // already there is refused too, and does not replace its handler.
    EXPECT_EQ(cnip_demux_register_vendor(di, 0x0099, vendor_a, &user_a), -1);  // full
    EXPECT_EQ(cnip_demux_register_vendor(di, 0x0042, vendor_a, &user_b), -1);  // taken
    EXPECT_EQ(cnip_demux_register_vendor(nullptr, 0x0042, vendor_a, &user_b), -1);
    int peer = udp_socket();
    // Vendor 0 goes to the endpoint's main handler. Vendor 1 is split by type: 0x7F still goes to
    // the main handler, 0x80 to the registered one. Code 0x0042 has its own handler, and 0x0043
    // has none and is dropped. That gives two packets on each side.
    send_bytes(peer,
               cat({packet(0x01, 1, 0x0000), packet(0x7F, 1, 0x0001), packet(0x80, 1, 0x0001),
                    packet(0x10, 1, 0x0042), packet(0x10, 1, 0x0043)}),
               host_, kPort);
    settle();
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].pkt[3], 0x01);
    EXPECT_EQ(g_got[1].pkt[3], 0x7F);
    ASSERT_EQ(g_vendor_got.size(), 2u);
    EXPECT_EQ(g_vendor_got[0].first, 2);
    EXPECT_EQ(g_vendor_got[0].second[3], 0x80);
    EXPECT_EQ(g_vendor_got[1].first, 1);  // the first registration kept
    // A null handler removes a registration. Removing a code that was never registered also
    // returns 0. The freed place then lets 0x0099 in, which was refused before.
    EXPECT_EQ(cnip_demux_register_vendor(di, 0x0042, nullptr, nullptr), 0);
    EXPECT_EQ(cnip_demux_register_vendor(di, 0x0077, nullptr, nullptr), 0);
    EXPECT_EQ(cnip_demux_register_vendor(di, 0x0099, vendor_a, &user_a), 0);
    g_vendor_got.clear();
    send_bytes(peer, cat({packet(0x10, 1, 0x0042), packet(0x10, 1, 0x0099)}), host_, kPort);
    settle();
    ASSERT_EQ(g_vendor_got.size(), 1u);
    // Byte 7 is the low byte of the vendor code, so the one packet delivered is that for 0x0099;
    // 0x0042 no longer has a handler.
    EXPECT_EQ(g_vendor_got[0].second[7], 0x99);
    libio_close(peer);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

TEST_F(DemuxTest, OpenOnAFreePortAndTheErrorsOfOpen) {
  run([&] {
    // Port 0 lets the stack choose, and the record then holds the real port, which the sender
    // below needs.
    cnip_demux* di = open(0, 0);
    ASSERT_NE(di, nullptr);
    EXPECT_NE(di->port, 0);
    int peer = udp_socket();
    send_bytes(peer, packet(0x01, 2), host_, di->port);
    settle();
    EXPECT_EQ(g_got.size(), 1u);
    // The same port again: the stack's error, negated.
    cnip_demux* second = nullptr;
    EXPECT_EQ(cnip_demux_init(0, di->port, 0, keep, nullptr, &second), -BSD_EADDRINUSE);
    EXPECT_EQ(second, nullptr);
    // An address the board does not have.
    EXPECT_EQ(cnip_demux_init(0xC0A86363, kPort, 0, keep, nullptr, &second), -BSD_EADDRNOTAVAIL);
    libio_close(peer);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    EXPECT_EQ(cnip_demux_shutdown(nullptr), 0);
  });
}

TEST_F(DemuxTest, AReceiveErrorEndsTheThreadAndTheCloseDoesNotWaitForIt) {
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    libio_close(di->udp_sock);  // the socket fails under the thread
    settle();
    // The thread clears its id and sets the gone flag as it ends, but does not free the record.
    // The caller can still read the counters and must still call the shutdown.
    EXPECT_EQ(di->rcv_thread, 0u);
    EXPECT_EQ(di->rcv_gone, 1);
    cnip_demux_stat s{};
    EXPECT_EQ(cnip_demux_stat_get(di, &s), 0);  // the record is still the owner's
    uint32_t t0 = now();
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    // With the thread already gone there is no confirmation to wait for, so the close must return
    // well before its ten-second limit.
    EXPECT_LT(now() - t0, 10u);
  });
}

void slow_handler(cnip_msg* m, void*) {
  cnip_free_msg(m);
  // A tick is a millisecond here, so the handler holds the receiving thread for 11 seconds, one
  // more than the close is ready to wait.
  rtems_task_wake_after(11000);
}

TEST_F(DemuxTest, CloseGivesUpAfterTenSecondsWhenTheThreadDoesNotConfirm) {
  static uint32_t elapsed;
  static int result;
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    ASSERT_EQ(cnip_demux_register_vendor(di, 0x0005, slow_handler, nullptr), 0);
    int peer = udp_socket();
    send_bytes(peer, packet(0x10, 1, 0x0005), host_, kPort);
    libio_close(peer);
    // Lets the packet reach the handler, so the thread is already asleep when the close begins.
    settle();
    uint32_t t0 = now();
    result = cnip_demux_shutdown(di);
    elapsed = now() - t0;
    // The close gives up after 10000 ticks and the handler sleeps for 11000, so about 1000 are
    // left. Waiting 2000 lets the thread wake, end and free the record before the run is over.
    settle(2000);  // the thread ends by itself and frees the record
  });
  EXPECT_EQ(result, -62);
  EXPECT_EQ(elapsed, 10000u);
}

TEST_F(DemuxTest, TransmitAddsTheDigestOnceAndChoosesTheTransport) {
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    int p1 = udp_socket(), p2 = udp_socket(), p3 = udp_socket();
    cnip_addr d1{host_, port_of(p1), 0}, d2{host_, port_of(p2), 0}, d3{host_, port_of(p3), 0};
    ASSERT_EQ(cnip_demux_set_security(di, 1, kSecret, 16), 0);
    Bytes data = packet(0x01, 8, 0, 0x50);
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(data, d1)), 0);
    settle();
    std::vector<Bytes> got = drain(p1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], signed_packet(data));
    // A message that carries its digest bit keeps what follows it.
    Bytes stale = data;
    // This bit in byte 5 says that a digest already follows the packet.
    stale[5] |= 0x20;
    cnip_msg* m = message(stale, d1);
    // Writes a recognizable false digest into the room behind the packet in the message buffer. If
    // the endpoint computed its own, the 16 bytes received would not be 0xEE.
    std::memset(m->pkt + stale.size(), 0xEE, 16);
    m->digest_len = 16;
    EXPECT_EQ(cnip_demux_xmt_msg(di, m), 0);
    settle();
    got = drain(p1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Bytes(got[0].begin() + long(stale.size()), got[0].end()), Bytes(16, 0xEE));
    ASSERT_EQ(cnip_demux_set_security(di, 0, nullptr, 0), 0);

    // TCP required, no connection and no TCP on this endpoint: refused.
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(data, d1, CNIP_XPORT_TCP)), -1);
    // With UDP allowed it goes by UDP.
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(data, d1, CNIP_XPORT_TCP | CNIP_XPORT_UDP)), 0);
    settle();
    EXPECT_EQ(drain(p1).size(), 1u);

    // Starts the counts afresh, so the earlier sends to p1 do not show in the totals below.
    cnip_demux_stat_clear(di);
    cnip_addr three[3] = {d1, d2, d3};
    // One message with three addresses goes out as three datagrams and counts as three packets.
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(data, three, 3)), 0);
    cnip_addr group{group_ip(9), 1700, 0};
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(data, group)), 0);
    // A LAN address no board has: the send fails, the caller is not told.
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(data, cnip_addr{0xC0A84D05, 1628, 0})), 0);
    settle();
    EXPECT_EQ(drain(p1).size(), 1u);
    EXPECT_EQ(drain(p2).size(), 1u);
    EXPECT_EQ(drain(p3).size(), 1u);
    cnip_demux_stat s = stat(di);
    // Only the three unicast copies count here. The group send has counters of its own, and the
    // send to the unreachable address adds nothing.
    EXPECT_EQ(s.udp_pkts_sent, 3u);
    EXPECT_EQ(s.udp_dgrams_sent, 3u);
    EXPECT_EQ(s.mcast_pkts_sent, 1u);
    EXPECT_EQ(s.mcast_dgrams_sent, 1u);

    // A size field above 547 does not go by UDP.
    std::string err = stderr_of([&] { EXPECT_EQ(cnip_demux_xmt_msg(di, message(packet(0x01, 528), d1)), -1); });
    // The payload of 528 makes a packet of 548 bytes, one above the limit. A caller's oversized
    // packet counts as a failed consistency check, so one assertion is printed along with the -1.
    EXPECT_EQ(asserts_in(err), 1);
    for (int s2 : {p1, p2, p3}) libio_close(s2);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

// Datagrams as they arrive at a socket: tick and bytes.
struct Arrival {
  uint32_t at;
  Bytes dgram;
};
// Filled by the task that watch_arrivals starts; each test clears it first and reads the ticks and
// bytes from it afterwards.
std::vector<Arrival> g_arrivals;

// Starts a task that blocks on the socket and notes the tick of each datagram. It ends when the
// receive fails, so the tests close the socket once they are done with it.
void watch_arrivals(int s) {
  spawn(5, [s] {
    for (;;) {
      // Far larger than the 548 bytes allowed, so a datagram that is too long would be seen at its
      // full length.
      uint8_t buf[2048];
      long n = bsd_recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);
      if (n < 0) return;
      g_arrivals.push_back({now(), Bytes(buf, buf + n)});
    }
  });
}

// The packets of a datagram by their size fields (and digests).
std::vector<Bytes> split(const Bytes& d, size_t digest = 0) {
  std::vector<Bytes> out;
  for (size_t at = 0; at + 2 <= d.size();) {
    // The size field does not cover the digest, so its length is added to reach the next packet: a
    // 26-byte packet with a 16-byte digest takes 42 bytes. A last packet that is cut short is
    // returned as far as it goes.
    size_t n = size_t(d[at] << 8 | d[at + 1]) + digest;
    out.emplace_back(d.begin() + long(at), d.begin() + long(std::min(d.size(), at + n)));
    at += n;
  }
  return out;
}

TEST_F(DemuxTest, AggregationBunchesDataPacketsForUpToTheAggregationTime) {
  static uint32_t t0;
  g_arrivals.clear();
  Bytes a = packet(0x01, 6, 0, 1), b = packet(0x01, 6, 0, 2), c = packet(0x01, 6, 0, 3);
  Bytes x = packet(0x71, 6, 0, 4), d = packet(0x01, 6, 0, 5), e = packet(0x01, 6, 0, 6);
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    int r = udp_socket();
    watch_arrivals(r);
    cnip_addr to{host_, port_of(r), 0};
    ASSERT_EQ(cnip_demux_set_aggregation(di, 4, 20), 0);
    EXPECT_EQ(di->ato, 20u);
    EXPECT_NE(di->bunch_thread, 0u);
    settle();
    t0 = now();
    cnip_demux_xmt_msg(di, message(a, to));
    rtems_task_wake_after(1);
    // Sent one tick after a, so it is held and starts a bunch that is due 20 ticks later, at t0 +
    // 21. The packet c joins at t0 + 2 and does not move that time.
    cnip_demux_xmt_msg(di, message(b, to));
    rtems_task_wake_after(1);
    cnip_demux_xmt_msg(di, message(c, to));
    rtems_task_wake_after(1);
    cnip_demux_xmt_msg(di, message(x, to));  // not data: at once
    // Brings the clock from t0 + 3 to t0 + 100, long after the bunch has left.
    rtems_task_wake_after(97);
    cnip_demux_xmt_msg(di, message(d, to));  // long after the last: at once
    rtems_task_wake_after(40);
    cnip_demux_xmt_msg(di, message(e, to));  // 2T later: at once too
    settle(100);
    cnip_demux_stat s = stat(di);
    EXPECT_EQ(s.udp_pkts_sent, 6u);
    // Six packets in five datagrams, since only b and c shared one.
    EXPECT_EQ(s.udp_dgrams_sent, 5u);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    libio_close(r);
  });
  ASSERT_EQ(g_arrivals.size(), 5u);
  EXPECT_EQ(g_arrivals[0].at, t0);
  EXPECT_EQ(g_arrivals[0].dgram, a);
  EXPECT_EQ(g_arrivals[1].at, t0 + 3);
  EXPECT_EQ(g_arrivals[1].dgram, x);
  EXPECT_EQ(g_arrivals[2].at, t0 + 1 + 20);  // the bunch started with b
  EXPECT_EQ(g_arrivals[2].dgram, cat({b, c}));
  EXPECT_EQ(g_arrivals[3].at, t0 + 100);
  EXPECT_EQ(g_arrivals[4].at, t0 + 140);
}

TEST_F(DemuxTest, AFullBunchLeavesAtOnceAndNoDatagramExceeds548Bytes) {
  g_arrivals.clear();
  std::vector<Bytes> sent;
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    int r = udp_socket();
    watch_arrivals(r);
    cnip_addr to{host_, port_of(r), 0};
    ASSERT_EQ(cnip_demux_set_aggregation(di, 4, 50), 0);
    // Six packets of 120 bytes: the first at once, four fill a bunch of
    // 480, the sixth finds it full and starts the next.
    for (int i = 0; i < 6; ++i) cnip_demux_xmt_msg(di, message(packet(0x01, 100, 0, uint8_t(i)), to));
    settle(100);
    // Four packets of 120 bytes make 480, and a fifth would make 600, beyond the 548 allowed. The
    // full bunch does not wait for its time; the sixth packet leaves alone when its own 50 ticks
    // are over, within the settle above.
    ASSERT_EQ(g_arrivals.size(), 3u);
    EXPECT_EQ(g_arrivals[0].dgram.size(), 120u);
    EXPECT_EQ(g_arrivals[1].dgram.size(), 480u);
    EXPECT_EQ(g_arrivals[2].dgram.size(), 120u);

    // A burst of every size with digests: the packets arrive whole and in
    // order, in datagrams below 548 bytes.
    ASSERT_EQ(cnip_demux_set_security(di, 1, kSecret, 16), 0);
    g_arrivals.clear();
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      // The payload is at most 464 bytes, so a packet with header and digest takes at most 500.
      // The next test shows that one of 506 bytes goes ahead of the bunch, which would upset the
      // order compared at the end.
      Bytes p = packet(0x01, rng() % 465, 0, uint8_t(i));
      // The expected form has the digest on it, while the message is handed over without one; the
      // endpoint has to add it.
      sent.push_back(signed_packet(p));
      cnip_demux_xmt_msg(di, message(p, to));
      // About one time in eight it pauses for 0 to 59 ticks around the aggregation time of 50, so
      // some bunches leave because they are full and others because their time is up.
      if (rng() % 8 == 0) rtems_task_wake_after(rng() % 60);
    }
    settle(200);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    libio_close(r);
  });
  std::vector<Bytes> got;
  for (const Arrival& a : g_arrivals) {
    EXPECT_LE(a.dgram.size(), 548u);
    for (Bytes& p : split(a.dgram, 16)) got.push_back(p);
  }
  // Comparing the whole lists checks content, order and number together: a lost, doubled or
  // reordered packet fails here.
  EXPECT_EQ(got, sent);
}

TEST_F(DemuxTest, BunchedFramesLeaveWhenAggregationStopsOrTheEndpointCloses) {
  g_arrivals.clear();
  static uint32_t off_at, close_at;
  // The small packets are 26 bytes each; the big one is 490, and 506 once the digest is added.
  Bytes a = packet(0x01, 6, 0, 1), b = packet(0x01, 6, 0, 2), big = packet(0x01, 470, 0, 3);
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    int r = udp_socket();
    watch_arrivals(r);
    cnip_addr to{host_, port_of(r), 0};
    ASSERT_EQ(cnip_demux_set_aggregation(di, 4, 200), 0);
    cnip_demux_xmt_msg(di, message(a, to));
    // The aggregation time is 200 ticks, so if this packet arrives within the next few ticks,
    // something other than the timer sent it.
    cnip_demux_xmt_msg(di, message(b, to));  // bunched
    // Too big for any bunch: at once, ahead of the bunch.
    ASSERT_EQ(cnip_demux_set_security(di, 1, kSecret, 16), 0);
    cnip_demux_xmt_msg(di, message(big, to));
    ASSERT_EQ(cnip_demux_set_security(di, 0, nullptr, 0), 0);
    rtems_task_wake_after(10);
    off_at = now();
    ASSERT_EQ(cnip_demux_set_aggregation(di, 0, 200), 0);  // b leaves now
    rtems_task_wake_after(10);
    // Time 0 with the bit on: no bunching at all.
    ASSERT_EQ(cnip_demux_set_aggregation(di, 4, 0), 0);
    cnip_demux_xmt_msg(di, message(a, to));
    cnip_demux_xmt_msg(di, message(b, to));
    rtems_task_wake_after(10);
    ASSERT_EQ(cnip_demux_set_aggregation(di, 4, 200), 0);
    // Traffic went out only 10 ticks ago, well within the aggregation time, so unlike the first
    // packet of the test this one is held too. The close has to send both.
    cnip_demux_xmt_msg(di, message(a, to));
    cnip_demux_xmt_msg(di, message(b, to));  // bunched, then the close
    rtems_task_wake_after(10);
    close_at = now();
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    settle();
    libio_close(r);
  });
  // Times are taken relative to the moment aggregation was switched off. Earlier ones wrap as
  // unsigned numbers, which does no harm because the expected -10 is converted in the same way.
  std::vector<std::pair<uint32_t, size_t>> seen;
  for (const Arrival& x : g_arrivals) seen.emplace_back(x.at - off_at, x.dgram.size());
  // Two waits of 10 ticks lie between, so this is 20. The bunch that leaves then holds a and b, 52
  // bytes.
  uint32_t t = close_at - off_at;
  using P = std::pair<uint32_t, size_t>;
  // a at once, big at once ahead of b, b when aggregation stops, a and b
  // at once with time 0, then both bunched (b came within the time) until
  // the close.
  EXPECT_EQ(seen, (std::vector<P>{P{uint32_t(-10), 26}, P{uint32_t(-10), 506}, P{0, 26}, P{10, 26}, P{10, 26},
                                   P{t, 52}}));
}

// The reset that follows ENOBUFS.
struct StopSeen {
  bool stopped = false;
  cpu::Stop why = cpu::Stop::Shutdown;
  uint32_t tick = 0;
};
StopSeen g_stop;
void on_stop(cpu::Stop why, uint32_t) {
  // Keeps the first stop only, so a later one cannot overwrite the reason and tick the test is
  // about.
  if (!g_stop.stopped) g_stop = {true, why, rtems_clock_ticks_since_boot()};
}

TEST_F(DemuxTest, OutOfBuffersPrintsTheMessageAndResetsTheBoard) {
  static uint32_t sent_at;
  // Static, because the reset ends the run inside the lambda; the pointer is needed afterwards to
  // free the endpoint's memory.
  static cnip_demux* di;
  g_stop = {};
  cpu::set_stop_hook(on_stop);
  ::testing::internal::CaptureStdout();
  run([&] {
    hw::sysctl::attach();
    di = open();
    ASSERT_NE(di, nullptr);
    bsdnet_inject_send_error(BSD_ENOBUFS, 1);
    sent_at = now();
    cnip_demux_xmt_msg(di, message(packet(0x01, 4), cnip_addr{host_, 4000, 0}));
    // Reached only if the transmit call returns, which it must not do here.
    ADD_FAILURE() << "the board did not reset";
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  // Removed before the checks, since an assertion that fails below returns early and would leave
  // the hook set for later tests.
  cpu::set_stop_hook(nullptr);
  EXPECT_NE(out.find("ERR: CNIP: IP stack out of buffers - resetting.\n"), std::string::npos);
  ASSERT_TRUE(g_stop.stopped);
  EXPECT_EQ(g_stop.why, cpu::Stop::Reset);
  // A quarter of a second, then the system reset's own half second.
  EXPECT_EQ(g_stop.tick, sent_at + 250 + 500);
  // The board went with its endpoint: give the memory back.
  std::free(di->rcv_buf);
  // The record goes last, because the pointer to the receive buffer is read from it.
  std::free(di);
}

// A datagram the socket refuses (its buffer full) is dropped and counted;
// the next one goes out.
TEST_F(DemuxTest, ADatagramTheSocketRefusesIsCountedAsDropped) {
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    // The first two sends fail and the third goes through. The caller gets 0 each time, so only
    // the error counter shows the loss.
    bsdnet_inject_send_error(BSD_EAGAIN, 2);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(cnip_demux_xmt_msg(di, message(packet(0x01, 4), cnip_addr{host_, 4000, 0})), 0);
    }
    cnip_demux_stat s = stat(di);
    EXPECT_EQ(s.udp_send_errors, 2u);
    EXPECT_EQ(s.udp_dgrams_sent, 1u);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

TEST_F(DemuxTest, GroupsOnTheEndpointsPortJoinTheMainSocket) {
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    cnip_addr g1{group_ip(1), kPort, 0}, g2{group_ip(2), 0, 0};
    EXPECT_EQ(cnip_demux_mcast_join(di, &g1), 0);
    EXPECT_EQ(cnip_demux_mcast_join(di, &g2), 0);  // port 0: the endpoint's
    // Both groups were added to the main socket, so no second thread was started.
    EXPECT_EQ(di->mcast_thread, 0u);
    int peer = udp_socket();
    send_bytes(peer, packet(0x01, 1, 0, 1), group_ip(1), kPort);
    send_bytes(peer, packet(0x01, 1, 0, 2), group_ip(2), kPort);
    send_bytes(peer, packet(0x01, 1, 0, 3), group_ip(3), kPort);  // not joined
    settle();
    // The third datagram went to a group that was not joined and must not even be counted as
    // received.
    EXPECT_EQ(g_got.size(), 2u);
    EXPECT_EQ(stat(di).udp_dgrams_rcvd, 2u);
    libio_close(peer);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

TEST_F(DemuxTest, OneSecondPortForGroupsAndTheCloseEndsItsThreadFirst) {
  char* log = nullptr;
  size_t log_len = 0;
  FILE* dbg = open_memstream(&log, &log_len);
  run([&] {
    cnip_demux* di = open();
    ASSERT_NE(di, nullptr);
    // The first group opens the second port. The other two are refused with -22: one asks for the
    // same port with another group, the other for yet another port.
    cnip_addr g1{group_ip(1), 1700, 0}, g2{group_ip(2), 1700, 0}, g3{group_ip(3), 1701, 0};
    EXPECT_EQ(cnip_demux_mcast_join(di, &g1), 0);
    EXPECT_NE(di->mcast_thread, 0u);
    EXPECT_EQ(di->mcast_port, 1700);
    EXPECT_EQ(cnip_demux_mcast_join(di, &g2), -22);
    EXPECT_EQ(cnip_demux_mcast_join(di, &g3), -22);
    int peer = udp_socket();
    send_bytes(peer, packet(0x01, 1, 0, 1), group_ip(1), 1700);
    send_bytes(peer, packet(0x01, 1, 0, 2), host_, 1700);  // unicast to the second port
    settle();
    // The unicast datagram to port 1700 is delivered as well, and both count in the same counters
    // as traffic on the main port.
    EXPECT_EQ(g_got.size(), 2u);
    cnip_demux_stat s = stat(di);
    EXPECT_EQ(s.udp_pkts_rcvd, 2u);
    EXPECT_EQ(s.udp_dgrams_rcvd, 2u);
    libio_close(peer);
    // Debug output is switched on only around the shutdown, so the log holds just the messages of
    // the close.
    cnip_set_dbg_stream(dbg);
    cnip_set_dbg_mask(CNIP_DBG_DEMUX);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    cnip_set_dbg_mask(0);
    cnip_set_dbg_stream(nullptr);
  });
  // The close of a memory stream brings the buffer pointer and length up to date, so both may be
  // read only after it. The buffer then belongs to the test, which copies it and frees it.
  std::fclose(dbg);
  std::string text(log, log_len);
  std::free(log);
  size_t mcast_end = text.find("cnip_demux_mcast_process: mcast EXIT\n");
  size_t main_end = text.find("cnip_demux_process: EXIT\n");
  ASSERT_NE(mcast_end, std::string::npos) << text;
  ASSERT_NE(main_end, std::string::npos) << text;
  // The positions in the log give the order: the group thread reports its end before the main
  // thread does.
  EXPECT_LT(mcast_end, main_end);
  EXPECT_NE(text.find("cnip_demux_mcast_shutdown: DEMUX on port 1628 shutting down mcast port 1700\n"),
            std::string::npos);
}

}  // namespace
