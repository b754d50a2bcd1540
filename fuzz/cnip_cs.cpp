// Datagrams from the IP side into the configuration server: registrations,
// DC responses, ACKs, CRs and segments, list requests and packets of types
// and vendor codes it does not serve, from a member and from a stranger.
// Every input starts a server of its own (nothing stored) with one channel
// and one member, feeds the datagrams with pauses that let retry timers
// expire, and stops it: every message, socket and timer must be back.
//
// Input: a flags byte (bit 0 automatic addition, bit 1 roaming, bit 2 the
// member behind a NAT router), then up to 24 datagrams, each a byte (bit 0:
// from the stranger; bits 1-3: a pause of that many 250 ms after it), a
// 16-bit length and its bytes (at most 700).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/hw/wdt.h"
#include "tests/support/net_env.h"

namespace {

constexpr size_t kMaxDatagram = 700;
constexpr int kMaxDatagrams = 24;

uint32_t g_host = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

int peer_socket(uint32_t ip, uint16_t* port) {
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, 0);
  if (s < 0 || bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) != 0) fail("no peer socket");
  bsd_socklen_t l = sizeof a;
  bsd_getsockname(s, reinterpret_cast<bsd_sockaddr*>(&a), &l);
  *port = bsd_ntohs(a.sin_port);
  return s;
}

void setup() {
  bsp_reset_modules();
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  g_host = testenv::use_own_network();
  // The server's owner thread is under watchdog supervision.
  hw::wdt::attach();
  fuzzexec::quiet_stdout();
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t flags = in.u8();
  uint32_t msgs = cnip_msg_alloc_cnt;
  uint16_t member_port = 0, stranger_port = 0;
  uint32_t member_ip = testenv::host_ip(10);
  int member = peer_socket(member_ip, &member_port);
  int stranger = peer_socket(testenv::host_ip(11), &stranger_port);

  cnip_cs_init_cfg cfg{};
  cfg.ip = g_host;
  cfg.flags = CNIP_CS_VOLATILE;
  cfg.max_members = 8;
  cnip_cs_ctx* cs = nullptr;
  if (cnip_cs_init(&cfg, &cs) != 0) fail("no server");
  cnip_cs_config c{};
  if (cnip_cs_config_get(cs, &c) != 0) fail("no settings");
  c.flags = uint16_t(flags & 3);
  if (cnip_cs_config_set(cs, &c) != 0 || cnip_cs_chnl_add(cs, "fuzz") != 0) fail("no channel");
  cnip_cs_member_info m{};
  if (flags & 4) {
    m.ip = 0x0A000001;
    m.port = 1628;
    m.nat_ip = member_ip;
    m.nat_port = member_port;
  } else {
    m.ip = member_ip;
    m.port = member_port;
  }
  std::snprintf(m.name, sizeof m.name, "member");
  if (cnip_cs_member_add(cs, 0, &m) != 0) fail("no member");

  bsd_sockaddr_in to = bsd_sockaddr_in_of(g_host, cs->port);
  for (int n = 0; !in.empty() && n < kMaxDatagrams; ++n) {
    uint8_t how = in.u8();
    auto d = in.chunk(kMaxDatagram);
    bsd_sendto((how & 1) ? stranger : member, d.data(), d.size(), 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
    rtems_task_wake_after(2 + 250 * ((how >> 1) & 7));
  }
  // The server still answers, and its records agree with themselves.
  cnip_cs_chnl_info ch{};
  if (cnip_cs_chnl_get(cs, 0, &ch) != 0) fail("the server stopped answering");
  if (ch.members > 8) fail("more members than the channel holds");
  cnip_chnl* chnl = cnip_cs_access_chnl(cs, 0);
  if (chnl == nullptr || chnl->cm == nullptr || chnl->cm->count > chnl->members) fail("a list of members not there");
  if (chnl->dcbufs_free > chnl->dcbufs) fail("more DC buffers free than made");
  if (cnip_cs_shutdown(cs) != 0) fail("the server did not stop");
  libio_close(member);
  libio_close(stranger);
  if (cnip_msg_alloc_cnt != msgs) fail("a message was not given back");
  if (rto_users != 0) fail("a timer service reference was kept");
  if (bsdnet_sockets_open() != 0) fail("a socket was left open");
  bsdnet_sockets_reset();
}

// ---- seeds -------------------------------------------------------------------------------

std::vector<uint8_t> take(cnip_msg* msg) {
  if (msg == nullptr) fail("no seed message");
  int size = cnip_rd16(msg->pkt);
  std::vector<uint8_t> b(msg->pkt, msg->pkt + size);
  cnip_free_msg(msg);
  return b;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  if (cnip_msg_pool_init() != 0) fail("no message pool");
  uint32_t member_ip = testenv::host_ip(10);
  cnip_dc dc{};
  dc.datetime = 0xEB000000u;
  dc.ip = member_ip;
  dc.port = 1628;
  dc.nid_len = 6;
  const uint8_t nid[6] = {4, 0, 0, 1, 2, 3};
  std::memcpy(dc.nid, nid, 6);
  std::snprintf(dc.name, sizeof dc.name, "dev");
  auto devreg = take(cnip_alloc_dc_devreg(&dc, CNIP_PKT_DEVREG));
  auto dcrsp = take(cnip_alloc_dc_devreg(&dc, CNIP_PKT_DC));
  cnip_ack ack{0, 0, 0, 0};
  auto ack0 = take(cnip_alloc_acknowledge(&ack));
  ack.reason = 2;
  auto ack2 = take(cnip_alloc_acknowledge(&ack));
  cnip_cr cr{};
  cr.datetime = 0xEB000000u;
  cr.ucast_ip = member_ip;
  cr.ucast_port = 1628;
  auto crp = take(cnip_alloc_cr_response(&cr));
  cnip_req r{0xEB000000u, CNIP_REQ_ALL_SEGS, 0, 7, 0, 0, 0, 0};
  auto cmreq = take(cnip_alloc_request(&r, CNIP_PKT_CM_REQ));
  auto slreq = take(cnip_alloc_request(&r, CNIP_PKT_SL_REQ));
  r.ip = member_ip;
  r.port = 1628;
  auto crreq = take(cnip_alloc_request(&r, CNIP_PKT_CR_REQ));
  cnip_seg seg{0xEB000000u, uint8_t(CNIP_SEG_FLAG), 0, 7};
  auto segp = take(cnip_alloc_segment(&seg, crp.data(), int(crp.size()) - 4));
  auto priv = take(cnip_alloc_msg(0xF7, 8));
  cnip_msg_pool_free();

  auto seed = [&](const char* name, uint8_t flags, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& dgs) {
    fuzzin::Writer w;
    w.u8(flags);
    for (const auto& [how, d] : dgs) {
      w.u8(how);
      w.chunk(d, kMaxDatagram);
    }
    s.push_back({name, w.out});
  };
  seed("register", 0, {{0, devreg}, {0, ack0}, {0, crp}, {0, cmreq}, {0, slreq}, {0, crreq}});
  seed("dc-response", 0, {{2, dcrsp}, {0, ack2}, {6, ack0}, {0, segp}});
  seed("stranger-auto", 3, {{1, devreg}, {1, dcrsp}, {1, ack0}, {1, crp}});
  seed("nat", 4, {{0, devreg}, {0, ack0}, {0, cmreq}});
  seed("private", 0, {{0, priv}, {14, priv}, {1, priv}});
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
