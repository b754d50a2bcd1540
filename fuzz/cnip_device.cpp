// Packets from the IP side into a CEA-852 device: its registration state
// machine, the channel lists it applies (DC, CM, SL, member CRs, segments),
// ACKs, the requests it answers, unknown and data packets.  Each input
// starts a volatile device whose fixed configuration server is a socket of
// the target, feeds it packets from that server and from a stranger with
// time passing in between, and shuts it down.
//
// Input: a flags byte (bit 0: the device keeps its server while it answers,
// bit 1: it learns its CRI from the members), then up to 32 steps, each an
// operation byte and its data: 0 a packet from the server, 1 one from a
// stranger (a 16-bit length and at most 600 bytes; every 7F 7F 7F 7F in it
// becomes the board's own address, which differs from run to run), 2 a
// pause of (next byte) x 16 ms.  The device must stay up, unbroken and
// answering, and give back every message and timer at its end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/support/net_env.h"

namespace {

constexpr uint16_t kDevPort = 1628;
constexpr uint16_t kCsPort = 1629;
constexpr size_t kMaxPacket = 600;
constexpr uint32_t kHere = 0x7F7F7F7F;  // the board's address in an input

int g_cs = -1;
int g_stranger = -1;
uint32_t g_host = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

int bound_socket(uint16_t port) {
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(0, port);
  if (s < 0 || bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) != 0) fail("no socket");
  return s;
}

void drain(int s) {
  uint8_t buf[2048];
  while (bsd_recvfrom(s, buf, sizeof buf, BSD_MSG_DONTWAIT, nullptr, nullptr) >= 0) {
  }
}

void setup() {
  bsp_reset_modules();
  hw::sysctl::attach();
  hw::wdt::attach();
  qn7k_clk_init(4000000);
  arm_dbg_mask = ARM_DBG_DCC;  // the hardware watchdog stays unarmed
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  ++ossiThreadCnt;  // the task of the inputs
  g_host = testenv::use_own_network();
  g_cs = bound_socket(kCsPort);
  g_stranger = bound_socket(1711);
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t flags = in.u8();
  uint32_t msgs = cnip_msg_alloc_cnt;
  cnip_ccrtr_init_cfg cfg{};
  cfg.ip = g_host;
  cfg.port = kDevPort;
  cfg.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS;
  if (flags & 1) cfg.flags |= CNIP_IF_KEEP_CS;
  if (flags & 2) cfg.flags |= CNIP_IF_AUTO_CRI | CNIP_IF_AUTO_CRI_SN;
  cfg.cs_ip = g_host;
  cfg.cs_port = kCsPort;
  cnip_ccrtr_inst* h = nullptr;
  ossiInitialized = 1;
  if (cnip_ccrtr_init(0, &cfg, &h) != 0) fail("the device did not start");
  bsd_sockaddr_in to = bsd_sockaddr_in_of(g_host, kDevPort);
  for (int n = 0; !in.empty() && n < 32; ++n) {
    uint8_t op = in.u8() % 3;
    if (op == 2) {
      rtems_task_wake_after(16u * in.u8());
      continue;
    }
    auto chunk = in.chunk(kMaxPacket);
    std::vector<uint8_t> p(chunk.begin(), chunk.end());
    for (size_t i = 0; i + 4 <= p.size(); ++i) {
      if (cnip_rd32(p.data() + i) == kHere) cnip_wr32(p.data() + i, g_host);
    }
    bsd_sendto(op == 0 ? g_cs : g_stranger, p.data(), p.size(), 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
    rtems_task_wake_after(1);
  }
  rtems_task_wake_after(2);
  if (h->tag != CNIP_CCRTR_TAG) fail("the device record was overwritten");
  if (h->state > CNIP_ST_OFFNET) fail("the device is in ERROR or DONE");
  cnip_dc dc{};
  if (cnip_ccrtr_config_get(h, &dc) != 0) fail("the device does not answer");
  if (dc.ip != g_host || dc.port != kDevPort) fail("the device's own address changed");
  if (cnip_ccrtr_shutdown(h) != 0) fail("the device did not end");
  rtems_task_wake_after(2);
  drain(g_cs);
  drain(g_stranger);
  if (cnip_msg_alloc_cnt != msgs) fail("a message was not given back");
  if (rto_users != 0 || pool_users != 0) fail("the timer service or the pool is still held");
}

// ---- seeds -------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes packet(uint8_t type, const Bytes& body, uint16_t vendor = 0) {
  Bytes p(20, 0);
  cnip_wr16(p.data(), uint16_t(20 + body.size()));
  p[2] = 1;
  p[3] = type;
  cnip_wr16(p.data() + 6, vendor);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes dc_body(uint32_t datetime, uint32_t cm_datetime) {
  cnip_dc dc{};
  dc.datetime = datetime;
  dc.cnip_flags = 1;
  dc.ip = kHere;
  dc.port = kDevPort;
  dc.cm_datetime = cm_datetime;
  dc.sl_datetime = 0x300;
  dc.cs_ip = kHere;
  dc.cs_port = kCsPort;
  std::strcpy(dc.name, "dev");
  Bytes b(size_t(cnip_calc_dc_pkt_size(&dc)));
  cnip_dc_to_buffer(&dc, b.data(), int(b.size()));
  return b;
}

Bytes cm_body(uint32_t datetime, int members) {
  Bytes b(16 + 12 * size_t(members + 1), 0);
  cnip_wr32(b.data(), datetime);
  cnip_wr16(b.data() + 12, uint16_t(members + 1));
  uint8_t* p = b.data() + 16;
  cnip_wr32(p, kHere);
  cnip_wr16(p + 4, kDevPort);
  for (int i = 1; i <= members; ++i) {
    cnip_wr32(p + 12 * i, 0x0A000000u + uint32_t(i));
    cnip_wr16(p + 12 * i + 4, 1628);
    cnip_wr32(p + 12 * i + 8, 0x200);
  }
  return b;
}

Bytes cr_body(uint32_t ip, int domains) {
  cnip_cr cr{};
  cr.datetime = 0x200;
  cr.ucast_ip = ip;
  cr.ucast_port = 1628;
  uint8_t nid[6] = {1, 2, 3, 4, 5, uint8_t(ip)};
  cri_nid_add(&cr.cri, nid);
  for (int d = 0; d < domains; ++d) {
    uint8_t id[6] = {uint8_t(d + 1)};
    cri_dom_add(&cr.cri, 1, id, 0xFF, 0);
    cri_sn_add(&cr.cri, uint8_t(d + 1), 1, d, 0);
  }
  Bytes b(size_t(cnip_calc_cr_pkt_size(&cr)));
  cnip_cr_to_buffer(&cr, b.data(), int(b.size()));
  cri_clear(&cr.cri);
  return b;
}

Bytes sl_body() {
  Bytes b(16, 0);
  cnip_wr32(b.data(), 0x300);
  b[4] = 1;
  cnip_wr32(b.data() + 8, 0x0A000001);
  cnip_wr16(b.data() + 12, 1628);
  return b;
}

Bytes short_body(uint8_t b4, uint16_t id, uint8_t seg, uint32_t ip = 0) {
  Bytes b(16, 0);
  b[4] = b4;
  cnip_wr16(b.data() + 5, id);
  b[7] = seg;
  cnip_wr32(b.data() + 12, ip);
  return b;
}

// The segments of a packet, in pieces of `piece` bytes.
std::vector<Bytes> segments(const Bytes& whole, uint32_t datetime, uint16_t id, size_t piece) {
  std::vector<Bytes> out;
  for (size_t at = 0, n = 0; at < whole.size(); at += piece, ++n) {
    size_t len = std::min(piece, whole.size() - at);
    Bytes body(8, 0);
    cnip_wr32(body.data(), datetime);
    body[4] = uint8_t(CNIP_SEG_FLAG | (at + len >= whole.size() ? CNIP_SEG_LAST : 0));
    cnip_wr16(body.data() + 5, id);
    body[7] = uint8_t(n);
    body.insert(body.end(), whole.begin() + long(at), whole.begin() + long(at + len));
    out.push_back(packet(CNIP_PKT_SEGMENT, body));
  }
  return out;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  struct Step {
    uint8_t op;
    Bytes data;  // the packet, or the pause in its first byte
  };
  auto seed = [&](const char* name, uint8_t flags, const std::vector<Step>& steps) {
    fuzzin::Writer w;
    w.u8(flags);
    for (const Step& st : steps) {
      w.u8(st.op);
      if (st.op == 2) {
        w.u8(st.data[0]);
      } else {
        w.chunk(st.data, kMaxPacket);
      }
    }
    s.push_back({name, w.out});
  };
  Bytes dc = packet(CNIP_PKT_DC, dc_body(0x100, 0x200));
  Bytes cm = packet(CNIP_PKT_CM, cm_body(0x200, 2));
  seed("registration", 0,
       {{0, dc}, {0, cm}, {0, packet(CNIP_PKT_CR, cr_body(0x0A000001, 2))},
        {0, packet(CNIP_PKT_CR, cr_body(0x0A000002, 1))}, {0, packet(CNIP_PKT_SL, sl_body())}, {2, {40}},
        {0, packet(CNIP_PKT_ACK, short_body(0, 0, 0))}});
  std::vector<Step> segs = {{0, dc}};
  for (const Bytes& g : segments(packet(CNIP_PKT_CM, cm_body(0x200, 50)), 0x200, 2, 492)) segs.push_back({0, g});
  seed("segments", 0, segs);
  seed("refusals", 0, {{0, packet(CNIP_PKT_ACK, short_body(2, 0, 0))}, {0, dc}, {0, packet(CNIP_PKT_ACK, short_body(5, 2, 0))}});
  seed("requests", 0,
       {{0, dc}, {0, cm}, {0, packet(CNIP_PKT_STAT_REQ, short_body(CNIP_REQ_CLEAR_STAT, 9, 0))},
        {0, packet(CNIP_PKT_CR_REQ, short_body(CNIP_REQ_ALL_SEGS, 10, 0, 0))},
        {1, packet(CNIP_PKT_DC_REQ, short_body(0, 11, 0))}, {0, packet(CNIP_PKT_CM_REQ, short_body(0, 12, 0))}});
  seed("second-server", 1, {{0, dc}, {0, cm}, {1, dc}, {2, {20}}, {1, dc}});
  seed("vendor-private", 2, {{0, packet(0xF7, Bytes(12, 0))}, {0, packet(0xFB, Bytes(16, 0), 1)}, {0, dc}, {0, cm},
                              {0, packet(CNIP_PKT_CR, cr_body(0x0A000001, 3))}, {0, packet(CNIP_PKT_DATA, Bytes(10, 1))}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}
