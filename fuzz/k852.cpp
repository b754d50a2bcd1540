// The K852 bodies and the back-end's packet handling.  Each input is
// either bytes for every K852 decoder (each must stay within the length it
// is given), or packets into a K852 back-end on a volatile CEA-852 device
// whose configuration server is a socket of the target, with its NAT probe
// running: the packets get the K852 vendor code and go from the server or
// from a stranger, with time passing in between.  The back-end must stay
// up and answering and give back every message and timer at its end.
//
// Input: a mode byte (bit 0 clear: decoders, the rest is the body), else
// up to 24 steps of an operation byte and its data: 0 a packet from the
// server, 1 one from a stranger (a 16-bit length and at most 600 bytes), 2
// a pause of (next byte) x 64 ms.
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
#include "firmware/k852/k852.h"
#include "firmware/k852/k852_be.h"
#include "firmware/k852/k852_be_natprobe.h"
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
  arm_dbg_mask = ARM_DBG_DCC;
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  ++ossiThreadCnt;
  g_host = testenv::use_own_network();
  g_cs = bound_socket(kCsPort);
  g_stranger = bound_socket(1711);
}

template <typename Rec>
void decode(const uint8_t* p, size_t n, int (*dec)(const uint8_t*, int, Rec*)) {
  // A copy of exactly the length, so that a read past it is seen (never
  // an empty buffer: a decoder's buffer is never null).
  std::vector<uint8_t> copy(n != 0 ? n : 1, 0);
  if (n != 0) std::memcpy(copy.data(), p, n);
  Rec r{};
  int got = dec(copy.data(), int(n), &r);
  if (got < 0 || size_t(got) > n) fail("a decoder read past its length");
}

void decoders(const uint8_t* p, size_t n) {
  decode<k852_dc>(p, n, k852_buffer_to_dc);
  decode<k852_nat_probe_res>(p, n, k852_buffer_to_nat_probe_res);
  decode<k852_fmw_push>(p, n, k852_buffer_to_fmw_push_res);
  decode<k852_devsignal>(p, n, k852_buffer_to_devsignal);
  decode<k852_nonauth_diag>(p, n, k852_buffer_to_nonauth_diag);
  decode<k852_diag_auth_res>(p, n, k852_buffer_to_diag_auth_res);
  decode<k852_diag_nat>(p, n, k852_buffer_to_diag_nat_req);
  decode<k852_diag_nat>(p, n, k852_buffer_to_diag_nat_res);
  std::vector<uint8_t> copy(n != 0 ? n : 1, 0);
  if (n != 0) std::memcpy(copy.data(), p, n);
  k852_fmw_push push{};
  int got = k852_buffer_to_fmw_push_req(copy.data(), int(n), &push);
  if (got < 0 || size_t(got) > n) fail("the push decoder read past its length");
  std::free(push.data);
}

int32_t no_reset(k852_bectx*, void*) { return 1; }

void backend(fuzzin::Reader& in) {
  uint32_t msgs = cnip_msg_alloc_cnt;
  cnip_ccrtr_init_cfg cfg{};
  cfg.ip = g_host;
  cfg.port = kDevPort;
  cfg.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS;
  cfg.cs_ip = g_host;
  cfg.cs_port = kCsPort;
  cnip_ccrtr_inst* h = nullptr;
  ossiInitialized = 1;
  if (cnip_ccrtr_init(0, &cfg, &h) != 0) fail("the device did not start");
  k852_be_init_cfg b{};
  b.flags = K852_BEF_PROBING;
  b.ip = g_host;
  b.port = kDevPort;
  b.device_id = 10;
  b.max_log_peers = 4;
  k852_bectx* be = nullptr;
  if (k852_be_init(h, &b, &be) != 0) fail("the back-end did not start");
  // A reboot request is taken over: the board stays up.
  if (k852_be_register_reboot_cb(be, no_reset, nullptr) != 0) fail("no reboot callback");
  k852_probe_dest none{};
  if (k852_be_probe_init(be, &none) != 0) fail("no NAT probe");
  bsd_sockaddr_in to = bsd_sockaddr_in_of(g_host, kDevPort);
  for (int n = 0; !in.empty() && n < 24; ++n) {
    uint8_t op = in.u8() % 3;
    if (op == 2) {
      rtems_task_wake_after(64u * in.u8());
      continue;
    }
    auto chunk = in.chunk(kMaxPacket);
    std::vector<uint8_t> p(chunk.begin(), chunk.end());
    if (p.size() >= 8) {
      p[2] = CNIP_VERSION;
      cnip_wr16(p.data() + CNIP_HDR_VENDOR_OFS, k852_vendor_code);
    }
    bsd_sendto(op == 0 ? g_cs : g_stranger, p.data(), p.size(), 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
    rtems_task_wake_after(1);
  }
  rtems_task_wake_after(2);
  k852_dc dc{};
  if (k852_be_config_get(be, &dc) != 0) fail("the back-end does not answer");
  if (dc.device_id != 10 || dc.port != kDevPort) fail("the back-end's identity changed");
  if (k852_be_shutdown(be) != 0) fail("the back-end did not end");
  if (cnip_ccrtr_shutdown(h) != 0) fail("the device did not end");
  rtems_task_wake_after(2);
  drain(g_cs);
  drain(g_stranger);
  if (cnip_msg_alloc_cnt != msgs) fail("a message was not given back");
  if (rto_users != 0 || pool_users != 0) fail("the timer service or the pool is still held");
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t mode = in.u8();
  if ((mode & 1) == 0) {
    auto rest = in.chunk(4096);
    decoders(rest.data(), rest.size());
    return;
  }
  backend(in);
}

// ---- seeds -------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes packet(uint8_t type, const Bytes& body) {
  Bytes p(20, 0);
  cnip_wr16(p.data(), uint16_t(20 + body.size()));
  p[2] = 1;
  p[3] = type;
  cnip_wr16(p.data() + 6, K852_VENDOR_CODE_DEFAULT);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes req(uint16_t id) {
  Bytes b(16, 0);
  cnip_wr16(b.data() + 5, id);
  return b;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto steps = [&](const char* name, const std::vector<std::pair<uint8_t, Bytes>>& list) {
    fuzzin::Writer w;
    w.u8(1);
    for (const auto& [op, data] : list) {
      w.u8(op);
      if (op == 2) {
        w.u8(data[0]);
      } else {
        w.chunk(data, kMaxPacket);
      }
    }
    s.push_back({name, w.out});
  };
  k852_dc dc{};
  dc.req_id = 7;
  std::snprintf(dc.location, sizeof dc.location, "room");
  Bytes dcb(size_t(k852_calc_dc_pkt_size(&dc)));
  k852_dc_to_buffer(&dc, dcb.data(), int(dcb.size()));
  k852_nat_probe_res np{1, 0, 0x0A000001, 1628, 0};
  Bytes npb(24);
  k852_nat_probe_res_to_buffer(&np, npb.data(), 24);
  Bytes diag_nat(32, 0);
  diag_nat[0] = K852_DIAG_NAT_REQ;
  cnip_wr16(diag_nat.data() + 18, 4000);
  steps("core", {{0, packet(K852_PKT_DC_REQ, req(1))},
                 {1, packet(K852_PKT_NATPROBE, req(2))},
                 {1, packet(K852_PKT_DEVSIGNAL, req(3))},
                 {0, packet(K852_PKT_DC, dcb)},
                 {1, packet(K852_PKT_NONAUTH_DIAG, {1, 0, 4, 0, 0, 0, 0, 0})},
                 {1, packet(K852_PKT_NONAUTH_DIAG, diag_nat)},
                 {0, packet(K852_PKT_REBOOT, req(5))}});
  steps("probe", {{2, {20}}, {0, packet(K852_PKT_NATPROBE_RES, npb)}, {2, {40}}, {0, packet(K852_PKT_NATPROBE_RES, npb)}});
  fuzzin::Writer w;
  w.u8(0);
  w.chunk(dcb, 4096);
  s.push_back({"decoders", w.out});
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
