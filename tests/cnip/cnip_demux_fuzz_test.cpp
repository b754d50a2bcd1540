// A hostile peer: seeded random and mutated datagrams and TCP streams
// (truncated packets, sizes below 20 and beyond the datagram, datagrams
// above 548 bytes, extension headers longer than their packet, missing and
// wrong digests, bad versions and protocols, random vendor codes, random
// size fields on streams).  The endpoint drops and counts, never crashes
// (the sanitizer build watches every access), delivers only well-formed
// packets, gives every message back, and still serves a good packet at the
// end.
#include <random>

#include "tests/cnip/demux_fixture.h"

namespace {

using namespace demuxtest;

struct Peer {
  std::mt19937 rng;
  explicit Peer(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(rng() % n); }

  Bytes one_packet() {
    uint8_t type = below(4) == 0 ? uint8_t(rng()) : uint8_t(below(2) ? 0x01 : 0x71);
    uint16_t vendor = below(5) == 0 ? uint16_t(rng()) : uint16_t(below(3) == 0 ? 1 : 0);
    Bytes p = packet(type, below(300), vendor, uint8_t(rng()), below(6) == 0 ? uint8_t(rng()) : 1,
                     below(6) == 0 ? uint8_t(rng()) : 0, uint8_t(below(4)));
    if (below(2)) p = signed_packet(p);
    return p;
  }

  // A datagram of packets, then damaged in one of many ways.
  Bytes datagram() {
    Bytes d;
    for (uint32_t n = 1 + below(4); n > 0; --n) {
      Bytes p = one_packet();
      d.insert(d.end(), p.begin(), p.end());
    }
    switch (below(9)) {
      case 0:  // truncated
        d.resize(below(uint32_t(d.size())));
        break;
      case 1:  // a size field anywhere
        if (d.size() >= 2) {
          size_t at = below(uint32_t(d.size() - 1));
          d[at] = uint8_t(rng());
          d[at + 1] = uint8_t(rng());
        }
        break;
      case 2:  // random bytes
        for (size_t i = 0, n = below(8); i < n && !d.empty(); ++i) d[below(uint32_t(d.size()))] = uint8_t(rng());
        break;
      case 3:  // an extension header longer than the packet
        if (d.size() > 4) d[4] = uint8_t(rng());
        break;
      case 4:  // noise
        d.assign(below(700), 0);
        for (uint8_t& b : d) b = uint8_t(rng());
        break;
      case 5:  // above 548 bytes
        while (d.size() < 560) d.push_back(uint8_t(rng()));
        break;
      default:
        break;
    }
    return d;
  }
};

// Every message delivered must be a sound packet record.
void check_sound(cnip_msg* m, void*) {
  int size = cnip_rd16(m->pkt);
  EXPECT_GE(size, 20);
  EXPECT_EQ(m->payload, m->pkt + 20 + 4 * m->pkt[4]);
  EXPECT_EQ(20 + 4 * m->pkt[4] + m->payload_len, size);
  EXPECT_TRUE(m->digest_len == 0 || m->digest_len == 16);
  EXPECT_LE(m->pkt[2] & 0x1F, 1);
  EXPECT_EQ(m->pkt[5] & 0x1F, 0);
  keep(m, nullptr);
}

TEST_F(DemuxTest, HostileDatagramsAreDroppedAndCountedNeverACrash) {
  std::string err = cniptest::stderr_of([&] { run([&] {
    cnip_demux* di = nullptr;
    ASSERT_EQ(cnip_demux_init(0, kPort, CNIP_DEMUX_OPEN_TCP, check_sound, nullptr, &di), 0);
    ASSERT_EQ(cnip_demux_register_vendor(di, 0x1234, check_sound, nullptr), 0);
    ASSERT_EQ(cnip_demux_register_nonauth_msg(di, 1, 0x70), 0);
    int peer = udp_socket();
    Peer hostile(20240611);
    for (int round = 0; round < 4; ++round) {
      // Authentication off and on, aggregation off and on.
      if (round == 1) {
        ASSERT_EQ(cnip_demux_set_security(di, 1, kSecret, 16), 0);
      } else if (round == 2) {
        ASSERT_EQ(cnip_demux_set_aggregation(di, 4, 5), 0);
      } else if (round == 3) {
        ASSERT_EQ(cnip_demux_set_security(di, 0, nullptr, 0), 0);
      }
      for (int i = 0; i < 600; ++i) {
        send_bytes(peer, hostile.datagram(), host_, kPort);
        if (i % 16 == 0) settle(1);
      }
      settle();
    }
    cnip_demux_stat s = stat(di);
    EXPECT_GT(s.length_errors, 0u);
    EXPECT_GT(s.auth_errors, 0u);
    EXPECT_GT(s.version_errors, 0u);
    EXPECT_GT(s.protocol_errors, 0u);
    EXPECT_GE(s.udp_pkts_rcvd, g_got.size());
    EXPECT_GT(g_got.size(), 0u);
    g_got.clear();
    send_bytes(peer, packet(0x01, 9), host_, kPort);
    settle();
    EXPECT_EQ(g_got.size(), 1u);
    libio_close(peer);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  }); });
  // Outside input is never a broken consistency check.
  EXPECT_EQ(cniptest::asserts_in(err), 0) << err;
}

TEST_F(DemuxTest, HostileStreamsEndOnlyTheirConnection) {
  run([&] {
    cnip_demux* di = nullptr;
    ASSERT_EQ(cnip_demux_init(0, kPort, CNIP_DEMUX_OPEN_TCP, check_sound, nullptr, &di), 0);
    Peer hostile(77);
    for (int conn = 0; conn < 60; ++conn) {
      if (conn == 30) {
        ASSERT_EQ(cnip_demux_set_security(di, 1, kSecret, 16), 0);
      }
      int s = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
      bsd_sockaddr_in a = bsd_sockaddr_in_of(host_, kPort);
      ASSERT_EQ(bsd_connect(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0);
      settle(1);
      Bytes stream;
      for (uint32_t n = 1 + hostile.below(6); n > 0; --n) {
        Bytes p = conn >= 30 ? signed_packet(packet(0x01, hostile.below(100))) : hostile.one_packet();
        stream.insert(stream.end(), p.begin(), p.end());
      }
      for (size_t i = 0, n = hostile.below(4); i < n && !stream.empty(); ++i) {
        stream[hostile.below(uint32_t(stream.size()))] = uint8_t(hostile.rng());
      }
      // In pieces, as a stream may come.
      for (size_t at = 0; at < stream.size();) {
        size_t n = std::min<size_t>(stream.size() - at, 1 + hostile.below(200));
        bsd_sendto(s, stream.data() + at, n, BSD_MSG_DONTWAIT, nullptr, 0);
        at += n;
        if (hostile.below(3) == 0) settle(1);
      }
      settle(2);
      libio_close(s);
      settle(2);
    }
    settle(20);
    EXPECT_EQ(di->conn_cnt, 0u);
    EXPECT_GT(g_got.size(), 0u);
    // The daemon still takes a connection that behaves.
    g_got.clear();
    int s = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(host_, kPort);
    ASSERT_EQ(bsd_connect(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0);
    settle();
    Bytes good = signed_packet(packet(0x01, 5));
    bsd_sendto(s, good.data(), good.size(), 0, nullptr, 0);
    settle();
    EXPECT_EQ(g_got.size(), 1u);
    libio_close(s);
    EXPECT_EQ(cnip_demux_shutdown(di), 0);
  });
}

}  // namespace
