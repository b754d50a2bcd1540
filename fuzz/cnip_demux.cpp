// Datagrams from the IP side into a CEA-852 transport endpoint: the split
// into packets, the checks of version, protocol and digest, and the
// delivery to the receive callback and the vendor handlers.  The endpoint
// has a vendor handler (vendor code 0x1234) and an exempt pair (vendor code
// 1, type 0x70); authentication is on or off as the input says.
//
// Input: a flags byte (bit 0: authentication on), then datagrams, each a
// 16-bit length and its bytes (at most 700: the socket cuts them at 548).
// Every message delivered must be a sound packet record, and the counters
// must agree with what was delivered.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <md5.h>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/ossi/ossi.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "tests/support/net_env.h"

namespace {

constexpr uint16_t kPort = 1628;
constexpr size_t kMaxDatagram = 700;
const uint8_t kSecret[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

cnip_demux* g_di = nullptr;
int g_peer = -1;
uint32_t g_host = 0;
uint32_t g_delivered = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void check(cnip_msg* m, void*) {
  int size = cnip_rd16(m->pkt);
  int ext = 4 * m->pkt[CNIP_HDR_EXT_OFS];
  if (size < CNIP_HDR_SIZE || ext > CNIP_EXTHDR_MAX) fail("a packet of a bad size was delivered");
  if (m->payload != m->pkt + CNIP_HDR_SIZE + ext || CNIP_HDR_SIZE + ext + m->payload_len != size) {
    fail("the payload is not where the header says");
  }
  if (m->digest_len != 0 && m->digest_len != CNIP_DIGEST_SIZE) fail("a digest of a bad size");
  if ((m->pkt[CNIP_HDR_VERSION_OFS] & 0x1F) > 1 || (m->pkt[CNIP_HDR_FLAGS_OFS] & 0x1F) != 0) {
    fail("a packet that failed its checks was delivered");
  }
  if (m->xport_flags != CNIP_XPORT_UDP) fail("a datagram's packet not marked as UDP");
  // Touch every byte the record says it has.
  volatile uint8_t sum = 0;
  for (int i = 0; i < size + m->digest_len; ++i) sum = uint8_t(sum + m->pkt[i]);
  ++g_delivered;
  cnip_free_msg(m);
}

void setup() {
  bsp_reset_modules();
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  g_host = testenv::use_own_network();
  if (cnip_demux_init(0, kPort, 0, check, nullptr, &g_di) != 0) fail("no endpoint");
  cnip_demux_register_vendor(g_di, 0x1234, check, nullptr);
  cnip_demux_register_nonauth_msg(g_di, 1, 0x70);
  g_peer = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(0, 0);
  if (g_peer < 0 || bsd_bind(g_peer, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) != 0) fail("no peer");
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t flags = in.u8();
  if (flags & 1) {
    cnip_demux_set_security(g_di, 1, kSecret, 16);
  } else {
    cnip_demux_set_security(g_di, 0, nullptr, 0);
  }
  cnip_demux_stat_clear(g_di);
  g_delivered = 0;
  uint32_t before = cnip_msg_alloc_cnt;
  bsd_sockaddr_in to = bsd_sockaddr_in_of(g_host, kPort);
  for (int n = 0; !in.empty() && n < 16; ++n) {
    auto d = in.chunk(kMaxDatagram);
    bsd_sendto(g_peer, d.data(), d.size(), 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
  }
  rtems_task_wake_after(2);
  cnip_demux_stat s{};
  cnip_demux_stat_get(g_di, &s);
  if (g_delivered > s.udp_pkts_rcvd) fail("more packets delivered than split out");
  if (s.udp_dgrams_rcvd > 16 || s.udp_pkts_rcvd < s.udp_dgrams_rcvd) fail("counters that cannot be");
  if (cnip_msg_alloc_cnt != before) fail("a message was not given back");
}

// ---- seeds -------------------------------------------------------------------------------

std::vector<uint8_t> packet(uint8_t type, size_t payload, uint16_t vendor = 0, uint8_t ext_words = 0) {
  size_t size = 20 + 4 * size_t(ext_words) + payload;
  std::vector<uint8_t> p(size, 0);
  p[0] = uint8_t(size >> 8);
  p[1] = uint8_t(size);
  p[2] = 1;
  p[3] = type;
  p[4] = ext_words;
  p[6] = uint8_t(vendor >> 8);
  p[7] = uint8_t(vendor);
  for (size_t i = 20; i < size; ++i) p[i] = uint8_t(i);
  return p;
}

std::vector<uint8_t> signed_packet(std::vector<uint8_t> p) {
  p[5] |= 0x20;
  uint8_t zero[16] = {};
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, p.data(), p.size());
  MD5Update(&ctx, zero, sizeof zero);
  MD5Update(&ctx, kSecret, 16);
  uint8_t d[16];
  MD5Final(d, &ctx);
  p.insert(p.end(), d, d + 16);
  return p;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, uint8_t flags, const std::vector<std::vector<uint8_t>>& datagrams) {
    fuzzin::Writer w;
    w.u8(flags);
    for (const auto& d : datagrams) w.chunk(d, kMaxDatagram);
    s.push_back({name, w.out});
  };
  seed("three-packets", 0, {cat({packet(0x01, 10), packet(0x71, 4, 0, 1), packet(0x01, 0)})});
  seed("vendors", 0, {cat({packet(0x7F, 2, 1), packet(0x80, 2, 1), packet(0x10, 3, 0x1234), packet(0x10, 1, 7)})});
  seed("signed", 1, {cat({signed_packet(packet(0x01, 30)), signed_packet(packet(0x06, 12))})});
  seed("exempt", 1, {packet(0x70, 8, 1), packet(0x70, 8, 0)});
  seed("bunch", 0, {cat({packet(0x01, 100), packet(0x01, 100), packet(0x01, 100), packet(0x01, 100)})});
  seed("long", 0, {packet(0x01, 520)});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}
