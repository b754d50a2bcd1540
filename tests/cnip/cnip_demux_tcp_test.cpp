// The transport endpoint's TCP side: stream framing, the connection limit,
// bad size fields, connections set up by the transmit path, the fall-back
// to UDP, authentication on connections, a slave whose own send fails, and
// the framing of a stream whose peer stops reading.
#include <algorithm>
#include <string>

#include "tests/cnip/demux_fixture.h"

namespace {

using namespace demuxtest;

// A board TCP socket connected to the address; -1 when it cannot.
int tcp_connect(uint32_t ip, uint16_t port) {
  // Gives up the socket before returning -1, so a failed connect leaves nothing for the caller to
  // close. Callers check with ASSERT_GE(c, 0) before they use the result.
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, port);
  if (bsd_connect(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) != 0) {
    libio_close(s);
    return -1;
  }
  return s;
}

// The test socket's address as the endpoint should see it, used as the key for looking up its
// connection. It asks the socket for its local port, so it has to be called while the socket is
// still open.
cnip_addr addr_of(int s) { return cnip_addr{testenv::host_ip(2), port_of(s), 0}; }

void send_stream(int s, const Bytes& b) {
  EXPECT_EQ(bsd_sendto(s, b.data(), b.size(), 0, nullptr, 0), long(b.size()));
}

// Bytes that have come on a stream, without waiting; *eof when it ended.
Bytes read_stream(int s, bool* eof = nullptr) {
  Bytes out;
  // Cleared first, so a caller's old value cannot pass for an end seen in this call.
  if (eof != nullptr) *eof = false;
  for (;;) {
    uint8_t buf[4096];
    long n = bsd_recvfrom(s, buf, sizeof buf, BSD_MSG_DONTWAIT, nullptr, nullptr);
    // The end of the stream, or a reset (the other end closed with data
    // still unread).
    if ((n == 0 || (n < 0 && errno == BSD_ECONNRESET)) && eof != nullptr) *eof = true;
    // A stream that merely has nothing more to read also leaves the loop here, with *eof still
    // false. An empty result therefore means a closed stream only when *eof says so.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// The lookup also hands out the socket; the tests need only the state, so that value is dropped.
uint32_t state_of(cnip_demux* di, const cnip_addr& peer) {
  int sock = -1;
  return cnip_demux_connlist_get_sock(di, &peer, &sock);
}

TEST_F(DemuxTest, PacketsOnAStreamAreFramedByTheirSizeFields) {
  run([&] {
    cnip_demux* di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(di, nullptr);
    int c = tcp_connect(host_, kPort);
    ASSERT_GE(c, 0);
    settle();
    EXPECT_EQ(state_of(di, addr_of(c)), CNIP_CONN_CONNECTED);
    // The packets are 25, 50 and 60 bytes long: the 20-byte header plus the payload. The different
    // fills tell them apart when the contents are compared.
    Bytes a = packet(0x01, 5, 0, 1), b = packet(0x71, 30, 0, 2), p = packet(0x01, 40, 0, 3);
    send_stream(c, cat({a, b}));  // two in one segment
    settle();
    send_stream(c, Bytes(p.begin(), p.begin() + 1));  // one over three
    settle();
    // The 60 bytes of p come as 1, 29 and 30. The first piece holds only half of the two-byte size
    // field, so the endpoint has to keep it before it can even know the length. The settle after
    // each piece lets the endpoint take it separately.
    send_stream(c, Bytes(p.begin() + 1, p.begin() + 30));
    settle();
    send_stream(c, Bytes(p.begin() + 30, p.end()));
    settle();
    ASSERT_EQ(g_got.size(), 3u);
    EXPECT_EQ(g_got[0].pkt, a);
    EXPECT_EQ(g_got[1].pkt, b);
    EXPECT_EQ(g_got[2].pkt, p);
    EXPECT_EQ(g_got[2].xport, CNIP_XPORT_TCP);
    EXPECT_EQ(g_got[2].peer.port, port_of(c));
    cnip_demux_stat s = stat(di);
    // The counter counts packets, not reads: four sends carried three packets.
    EXPECT_EQ(s.tcp_pkts_rcvd, 3u);
    EXPECT_EQ(s.udp_pkts_rcvd, 0u);
    // The close ends the connection.
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    bool eof = false;
    read_stream(c, &eof);
    EXPECT_TRUE(eof);
    libio_close(c);
  });
}

TEST_F(DemuxTest, ABadSizeFieldEndsOnlyItsConnection) {
  run([&] {
    cnip_demux* di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(di, nullptr);
    int bad = tcp_connect(host_, kPort), good = tcp_connect(host_, kPort);
    ASSERT_GE(bad, 0);
    ASSERT_GE(good, 0);
    settle();
    // An extension header longer than the packet: dropped, still framed.
    Bytes long_ext = packet(0x01, 4, 0, 0, 1, 0, 3);
    // The packet was built with 12 extension bytes and 4 of payload, 36 in all. Setting the size
    // to 24 and cutting the buffer to match leaves 4 bytes for an extension header that claims 12.
    // The size field still tells where the next packet starts, so the 22-byte packet behind it is
    // delivered.
    long_ext[1] = 24;
    long_ext.resize(24);
    send_stream(bad, cat({long_ext, packet(0x01, 2)}));
    settle();
    EXPECT_EQ(g_got.size(), 1u);
    EXPECT_EQ(stat(di).length_errors, 1u);
    // A size of 19: the stream cannot be realigned.
    send_stream(bad, Bytes{0x00, 0x13, 1, 1});
    settle();
    bool eof = false;
    read_stream(bad, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(state_of(di, addr_of(bad)), CNIP_CONN_NONE);
    // The count runs on from the first error: one for the long extension header, one for the size
    // of 19. The first left the connection open, the second ended it.
    EXPECT_EQ(stat(di).length_errors, 2u);
    send_stream(good, packet(0x01, 3));
    settle();
    EXPECT_EQ(g_got.size(), 2u);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    libio_close(bad);
    libio_close(good);
  });
}

TEST_F(DemuxTest, AFifthConnectionIsClosedAtOnce) {
  run([&] {
    cnip_demux* di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(di, nullptr);
    int c[5];
    for (int& s : c) {
      // The connect succeeds for the fifth socket as well; the refusal shows only afterwards, as
      // an end of stream. Settling after each connect makes the endpoint take them in order, so
      // the one turned away is c[4].
      s = tcp_connect(host_, kPort);
      ASSERT_GE(s, 0);
      settle();
    }
    bool eof = false;
    read_stream(c[4], &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(di->conn_cnt, 4u);
    // The four earlier connections must still deliver after the fifth was turned away.
    for (int i = 0; i < 4; ++i) send_stream(c[i], packet(0x01, 1, 0, uint8_t(i)));
    settle();
    EXPECT_EQ(g_got.size(), 4u);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    for (int s : c) libio_close(s);
  });
}

TEST_F(DemuxTest, TcpGoesToAConnectedPeerAndUdpOnceItHasGone) {
  run([&] {
    cnip_demux* di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(di, nullptr);
    int c = tcp_connect(host_, kPort);
    ASSERT_GE(c, 0);
    int u = udp_socket(port_of(c));  // the same address by UDP
    settle();
    Bytes p = packet(0x01, 7, 0, 9);
    // With no transport bits in the message the endpoint chooses, and an open connection to that
    // address makes it choose TCP. The empty UDP socket shows that the packet was not sent both
    // ways.
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(p, addr_of(c), 0)), 0);
    settle();
    EXPECT_EQ(read_stream(c), p);
    EXPECT_TRUE(drain(u).empty());
    EXPECT_EQ(stat(di).tcp_pkts_sent, 1u);
    libio_close(c);
    settle();
    // The socket u is bound to the same port number as c was, so its address still names the
    // connection that has just closed. The settle before this lets the endpoint notice the close;
    // only then does the same send go by UDP.
    EXPECT_EQ(state_of(di, addr_of(u)), CNIP_CONN_NONE);
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(p, addr_of(u), 0)), 0);
    settle();
    EXPECT_EQ(drain(u).size(), 1u);
    EXPECT_EQ(stat(di).tcp_pkts_sent, 1u);
    EXPECT_EQ(stat(di).udp_pkts_sent, 1u);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    libio_close(u);
  });
}

TEST_F(DemuxTest, ASendWhileTheConnectionIsPendingIsRefusedOrGoesByUdp) {
  run([&] {
    cnip_demux* di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(di, nullptr);
    // A peer whose listening queue is full: connects stay pending.
    int l = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    bsd_sockaddr_in la = bsd_sockaddr_in_of(0, 0);
    ASSERT_EQ(bsd_bind(l, reinterpret_cast<bsd_sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(bsd_listen(l, 0), 0);
    int queued = tcp_connect(host_, port_of(l));
    ASSERT_GE(queued, 0);
    int u = udp_socket(port_of(l));
    cnip_addr peer{host_, port_of(l), 0};
    Bytes p = packet(0x01, 3);
    // The first send that demands TCP starts the connect itself and is refused with -11, leaving
    // the entry pending. The second meets that pending entry and gets the same answer. Allowing
    // UDP as well turns the refusal into a datagram.
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(p, peer, CNIP_XPORT_TCP)), -11);
    EXPECT_EQ(state_of(di, peer), CNIP_CONN_PENDING);
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(p, peer, CNIP_XPORT_TCP)), -11);
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(p, peer, CNIP_XPORT_TCP | CNIP_XPORT_UDP)), 0);
    // Bits 0: the pending connection makes the transport try TCP first.
    EXPECT_EQ(cnip_demux_xmt_msg(di, message(p, peer, 0)), 0);
    settle();
    // One datagram from the send with both bits and one from the send with none; the two refused
    // sends left nothing behind.
    EXPECT_EQ(drain(u).size(), 2u);
    EXPECT_EQ(stat(di).tcp_pkts_sent, 0u);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    for (int s : {l, queued, u}) libio_close(s);
  });
}

TEST_F(DemuxTest, TheTransmitPathSetsUpConnectionsAndAnswersComeBackOnThem) {
  // The receive callback is a plain function pointer, so the lambda below cannot capture; a static
  // vector is reachable without a capture. It is cleared because it outlives the test body.
  static std::vector<Got> at_a;
  at_a.clear();
  run([&] {
    cnip_demux* a = nullptr;
    cnip_demux* b = nullptr;
    ASSERT_EQ(cnip_demux_init(0, 1628, CNIP_DEMUX_OPEN_TCP,
                              [](cnip_msg* m, void*) {
                                Got g;
                                // The bytes are copied out before the message is freed, since the
                                // handler owns it and must give it back.
                                g.pkt = cniptest::packet(m);
                                g.xport = m->xport_flags;
                                at_a.push_back(g);
                                cnip_free_msg(m);
                              },
                              nullptr, &a),
              0);
    ASSERT_EQ(cnip_demux_init(0, 1629, CNIP_DEMUX_OPEN_TCP, keep, nullptr, &b), 0);
    Bytes p = packet(0x01, 4, 0, 1);
    int r = cnip_demux_xmt_msg(a, message(p, cnip_addr{host_, 1629, 0}, CNIP_XPORT_TCP));
    // The first send usually finds no finished connection and returns -11, so it is repeated with
    // a new message while the connect completes. A result other than -11 ends the loop at once,
    // and ten rounds bound it.
    for (int i = 0; i < 10 && r == -11; ++i) {
      settle();
      r = cnip_demux_xmt_msg(a, message(p, cnip_addr{host_, 1629, 0}, CNIP_XPORT_TCP));
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(state_of(a, cnip_addr{host_, 1629, 0}), CNIP_CONN_CONNECTED);
    settle();
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].xport, CNIP_XPORT_TCP);
    // The answer goes back to where the packet came from, on the same
    // connection.
    EXPECT_EQ(cnip_demux_xmt_msg(b, message(packet(0x07, 2), g_got[0].peer, g_got[0].xport)), 0);
    settle();
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].xport, CNIP_XPORT_TCP);
    EXPECT_EQ(stat(a).tcp_pkts_sent, 1u);
    EXPECT_EQ(stat(b).tcp_pkts_sent, 1u);
    EXPECT_EQ(cnip_demux_shutdown(a), 0);
    EXPECT_EQ(cnip_demux_shutdown(b), 0);
  });
}

TEST_F(DemuxTest, WithAuthenticationOnAConnectionFailingTheDigestIsClosed) {
  run([&] {
    cnip_demux* di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(di, nullptr);
    ASSERT_EQ(cnip_demux_set_security(di, 1, kSecret, 16), 0);
    int honest = tcp_connect(host_, kPort), stranger = tcp_connect(host_, kPort);
    ASSERT_GE(honest, 0);
    ASSERT_GE(stranger, 0);
    settle();
    send_stream(honest, signed_packet(packet(0x01, 6)));
    Bytes forged = signed_packet(packet(0x01, 6));
    // One bit of the last digest byte is flipped. The header and size field stay intact, so the
    // packet is framed normally and fails on the digest alone.
    forged.back() ^= 0x80;
    send_stream(stranger, forged);
    settle();
    EXPECT_EQ(g_got.size(), 1u);
    EXPECT_EQ(stat(di).auth_errors, 1u);
    bool eof = false;
    read_stream(stranger, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(di->conn_cnt, 1u);
    send_stream(honest, signed_packet(packet(0x01, 6)));
    settle();
    EXPECT_EQ(g_got.size(), 2u);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    libio_close(honest);
    libio_close(stranger);
  });
}

// A handler on the slave thread answering a peer that has gone.
cnip_demux* g_di;
// The handler is a plain function without captures, so its results go through file-scope
// variables, cleared by the test before it starts the endpoint.
std::vector<int> g_answers;
bool g_handler_done;
void answer_three_times(cnip_msg* m, void*) {
  // The address is copied first, because the message that holds it is freed on the next line.
  cnip_addr to = m->peer;
  cnip_free_msg(m);
  // An early send may still be accepted before the lost connection is noticed, so the test checks
  // only that the last of the three returns -1.
  for (int i = 0; i < 3; ++i) {
    g_answers.push_back(cnip_demux_xmt_msg(g_di, message(packet(0x07, 100), to, CNIP_XPORT_TCP)));
  }
  g_handler_done = true;
}

TEST_F(DemuxTest, ASlaveWhoseOwnSendFailsDoesNotWaitForItself) {
  g_answers.clear();
  g_handler_done = false;
  run([&] {
    g_di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(g_di, nullptr);
    ASSERT_EQ(cnip_demux_register_vendor(g_di, 0x0007, answer_three_times, nullptr), 0);
    int c = tcp_connect(host_, kPort);
    ASSERT_GE(c, 0);
    settle();
    // Taken before the close below, since the port can no longer be read from a closed socket.
    cnip_addr peer = addr_of(c);
    send_stream(c, packet(0x10, 1, 0x0007));
    libio_close(c);  // gone before the answers
    settle(100);
    EXPECT_TRUE(g_handler_done);
    EXPECT_EQ(state_of(g_di, peer), CNIP_CONN_NONE);
    EXPECT_EQ(cnip_demux_shutdown(g_di), 0);
  });
  ASSERT_EQ(g_answers.size(), 3u);
  EXPECT_EQ(g_answers.back(), -1);
}

TEST_F(DemuxTest, AStreamWhosePeerStopsReadingKeepsWholeFrames) {
  static std::vector<int> results;
  static Bytes stream;
  static bool eof;
  results.clear();
  stream.clear();
  run([&] {
    cnip_demux* di = open(CNIP_DEMUX_OPEN_TCP);
    ASSERT_NE(di, nullptr);
    int c = tcp_connect(host_, kPort);
    ASSERT_GE(c, 0);
    settle();
    cnip_addr peer = addr_of(c);
    // The peer reads nothing until the endpoint's buffers are full.
    for (int i = 0; i < 3000; ++i) {
      // Each packet is 500 bytes, 20 of header and 480 of payload. The fill is the low byte of i,
      // so it repeats after 256 packets. A result of -11 does not stop the loop; only -1 does.
      int r = cnip_demux_xmt_msg(di, message(packet(0x01, 480, 0, uint8_t(i)), peer, CNIP_XPORT_TCP));
      results.push_back(r);
      if (r == -1) break;
    }
    settle();
    // Reading makes room for the endpoint to send more, so one empty read is not proof of the end.
    // Three in a row, or the end of the stream, finish the loop.
    for (int quiet = 0; quiet < 3 && !eof;) {
      Bytes more = read_stream(c, &eof);
      quiet = more.empty() ? quiet + 1 : 0;
      stream.insert(stream.end(), more.begin(), more.end());
      settle(1);
    }
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
    libio_close(c);
  });
  std::vector<uint8_t> sent;  // the fill of each message sent whole
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] == 0) sent.push_back(uint8_t(i));
  }
  EXPECT_TRUE(results.back() == -1 || std::count(results.begin(), results.end(), -11) != 0)
      << "the buffers never filled";
  // Every message sent is on the stream, whole and in order; a frame cut
  // short can only be the last, and the connection ended behind it.
  size_t at = 0, frames = 0;
  while (at + 500 <= stream.size() && frames < sent.size()) {
    // An assertion, because once a size field is not where it is expected, the offsets that follow
    // mean nothing.
    ASSERT_EQ(size_t(stream[at] << 8 | stream[at + 1]), 500u) << "frame " << frames;
    // Payload bytes are the fill plus their offset in the packet, and the first one is at offset
    // 20. For a fill of 250 that is 270, which wraps to 14.
    EXPECT_EQ(stream[at + 20], uint8_t(sent[frames] + 20)) << "frame " << frames;
    at += 500;
    ++frames;
  }
  EXPECT_EQ(frames, sent.size());
  if (at < stream.size()) {
    EXPECT_LT(stream.size() - at, 500u);
    EXPECT_TRUE(eof) << "a cut frame must end the stream";
    EXPECT_EQ(results.back(), -1);
  }
}

}  // namespace
