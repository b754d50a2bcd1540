// The transport endpoint's tests: a board whose sockets bind a host
// address of the test process, OSSI up, packets built byte by byte, a
// receive callback that keeps what it got, and peers that are sockets of
// the same board (so that fast simulated time stays exact).
#pragma once

#include <md5.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/ossi/ossi.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/support/bytes.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace demuxtest {

using cniptest::Bytes;

constexpr uint16_t kPort = 1628;
inline const uint8_t kSecret[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

inline uint32_t now() { return rtems_clock_ticks_since_boot(); }
inline void settle(uint32_t ticks = 5) { rtems_task_wake_after(ticks); }

// A packet: the 20-byte header (size, version, type, extension words,
// protocol flags, vendor code, then session, sequence and time stamp 0),
// the extension header and `payload` bytes counting up from `fill`.
inline Bytes packet(uint8_t type, size_t payload, uint16_t vendor = 0, uint8_t fill = 0, uint8_t version = 1,
                    uint8_t flags = 0, uint8_t ext_words = 0) {
  size_t size = 20 + 4 * size_t(ext_words) + payload;
  Bytes p(size, 0);
  p.at(0) = uint8_t(size >> 8);
  p.at(1) = uint8_t(size);
  p.at(2) = version;
  p.at(3) = type;
  p.at(4) = ext_words;
  p.at(5) = flags;
  p.at(6) = uint8_t(vendor >> 8);
  p.at(7) = uint8_t(vendor);
  for (size_t i = 20 + 4 * size_t(ext_words); i < size; ++i) p[i] = uint8_t(fill + i);
  return p;
}

// The packet with the digest bit set and its MD5 digest behind it: MD5
// over the packet, 16 zero bytes and the secret.
inline Bytes signed_packet(Bytes p, const uint8_t* secret = kSecret) {
  p[5] |= 0x20;
  uint8_t zero[16] = {};
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, p.data(), p.size());
  MD5Update(&ctx, zero, sizeof zero);
  MD5Update(&ctx, secret, 16);
  uint8_t d[16];
  MD5Final(d, &ctx);
  testbytes::append(p, d, d + 16);
  return p;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) testbytes::append(out, b);
  return out;
}

// What a receive callback got.
struct Got {
  Bytes pkt;  // the packet by its size field
  Bytes digest;
  Bytes payload;
  cnip_addr peer{};
  uint32_t xport = 0;
  void* user = nullptr;
};
inline std::vector<Got> g_got;

inline void keep(cnip_msg* m, void* user) {
  Got g;
  g.pkt = cniptest::packet(m);
  g.digest = Bytes(m->pkt + g.pkt.size(), m->pkt + g.pkt.size() + m->digest_len);
  g.payload = cniptest::payload(m);
  g.peer = m->peer;
  g.xport = m->xport_flags;
  g.user = user;
  g_got.push_back(g);
  cnip_free_msg(m);
}

// A board socket of the test: UDP bound to the board's address.
inline int udp_socket(uint16_t port = 0) {
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(0, port);
  EXPECT_EQ(bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0);
  return s;
}

inline uint16_t port_of(int s) {
  bsd_sockaddr_in a{};
  bsd_socklen_t l = sizeof a;
  bsd_getsockname(s, reinterpret_cast<bsd_sockaddr*>(&a), &l);
  return bsd_ntohs(a.sin_port);
}

inline void send_bytes(int s, const Bytes& b, uint32_t ip, uint16_t port) {
  bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, port);
  EXPECT_EQ(bsd_sendto(s, b.data(), b.size(), 0, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), long(b.size()));
}

// Datagrams waiting on a socket, without waiting.
inline std::vector<Bytes> drain(int s) {
  std::vector<Bytes> out;
  for (;;) {
    uint8_t buf[2048];
    long n = bsd_recvfrom(s, buf, sizeof buf, BSD_MSG_DONTWAIT, nullptr, nullptr);
    if (n < 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

// A message to send: the packet's bytes in a pool record, to one
// destination or to a list the caller keeps.
inline cnip_msg* message(const Bytes& pkt, const cnip_addr* dests, uint16_t count, uint32_t xport = 0) {
  size_t ext = 4 * size_t(pkt[4]);
  cnip_msg* m = cnip_alloc_msg(pkt[3], int(pkt.size() - 20 - ext));
  if (m == nullptr) return nullptr;
  std::memcpy(m->pkt, pkt.data(), pkt.size());
  m->payload = m->pkt + 20 + ext;
  m->payload_len = uint16_t(pkt.size() - 20 - ext);
  if (count == 1) {
    m->peer = dests[0];
    m->dest_list = &m->peer;
  } else {
    m->dest_list = const_cast<cnip_addr*>(dests);
  }
  m->dest_cnt = count;
  m->xport_flags = xport;
  return m;
}
inline cnip_msg* message(const Bytes& pkt, cnip_addr dest, uint32_t xport = 0) {
  return message(pkt, &dest, 1, xport);
}

// Runs f in a new task.
inline void spawn(rtems_task_priority prio, std::function<void()> f) {
  auto* fn = new std::function<void()>(std::move(f));
  rtems_id id = 0;
  ASSERT_EQ(rtems_task_create(rtems_build_name('P', 'E', 'E', 'R'), prio, 8192, RTEMS_PREEMPT, 0, &id),
            RTEMS_SUCCESSFUL);
  ASSERT_EQ(rtems_task_start(
                id,
                [](rtems_task_argument a) {
                  auto* p = reinterpret_cast<std::function<void()>*>(a);
                  (*p)();
                  delete p;
                  rtems_task_delete(RTEMS_SELF);
                },
                reinterpret_cast<rtems_task_argument>(fn)),
            RTEMS_SUCCESSFUL);
}

class DemuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bsp_reset_modules();
    g_got.clear();
    host_ = testenv::use_own_network();
  }
  void TearDown() override {
    bsdnet_sockets_reset();
    bsdnet_stats_clear();
    bsdnet_inject_send_error(0, 0);
    bsp_reset_modules();
  }
  // Runs the body on the board with OSSI up; every message and socket must
  // be back at the end.
  void run(const std::function<void()>& body, const testenv::ExecOptions& opt = {}) {
    OssiRtcCallback saved = ossiRtcCb;
    testenv::run_in_executive(
        [&] {
          ossiRtcCb = nullptr;
          ossiInitialized = 1;
          body();
          settle(50);
          EXPECT_EQ(cnip_msg_alloc_cnt, 0u) << "messages left in use";
          EXPECT_EQ(pool_users, 0) << "pool references left";
          EXPECT_EQ(bsdnet_sockets_open(), 0u) << "sockets left open";
        },
        opt);
    ossiRtcCb = saved;
  }
  cnip_demux* open(uint8_t flags = 0, uint16_t port = kPort) {
    cnip_demux* di = nullptr;
    EXPECT_EQ(cnip_demux_init(0, port, flags, keep, &tag_, &di), 0);
    return di;
  }
  cnip_demux_stat stat(cnip_demux* di) {
    cnip_demux_stat s{};
    cnip_demux_stat_get(di, &s);
    return s;
  }
  uint32_t host_ = 0;
  int tag_ = 0;
};

}  // namespace demuxtest
