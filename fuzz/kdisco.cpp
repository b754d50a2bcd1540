// The KDISCO messages and the back-end's packet handling.  Each input is
// either bytes for every KDISCO decoder (each must stay within its length),
// or datagrams to a KDISCO back-end on port 1630, which get the K852
// vendor code; the router's own device address is all zeros, so sets can
// name it.  The back-end must stay up and answering and give back every
// message and timer at its end.
//
// Input: a mode byte (bit 0 clear: decoders, the rest is the payload),
// else up to 24 steps: an operation byte (bit 0: the application refuses
// the next sets; bit 1: a pause of (next byte) x 16 ms instead of a
// datagram) and a datagram (a 16-bit length and at most 600 bytes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/k852/k852.h"
#include "firmware/k852/kdisco.h"
#include "firmware/k852/kdisco_be.h"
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

constexpr size_t kMaxPacket = 600;

int g_tool = -1;
uint32_t g_host = 0;
int g_refuse = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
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
  g_tool = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(0, 1711);
  if (g_tool < 0 || bsd_bind(g_tool, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) != 0) fail("no socket");
}

void drain(int s) {
  uint8_t buf[2048];
  while (bsd_recvfrom(s, buf, sizeof buf, BSD_MSG_DONTWAIT, nullptr, nullptr) >= 0) {
  }
}

void decoders(const uint8_t* p, size_t n) {
  // A copy of exactly the length (never an empty buffer: a decoder's
  // buffer is never null).
  std::vector<uint8_t> copy(n != 0 ? n : 1, 0);
  if (n != 0) std::memcpy(copy.data(), p, n);
  const int len = int(n);
  auto within = [&](int got) {
    if (got < 0 || got > len) fail("a decoder read past its length");
  };
  kdisco_cmnhdr h{};
  within(kdisco_buffer_to_cmnhdr(copy.data(), len, &h));
  kdisco_cfg_ip ip{};
  within(kdisco_buffer_to_cfg_ip(copy.data(), len, &ip));
  if (strnlen(ip.host_name, sizeof ip.host_name) >= sizeof ip.host_name) fail("an unterminated host name");
  kdisco_cfg_ext ext{};
  within(kdisco_buffer_to_cfg_ext(copy.data(), len, &ext));
  kdisco_cfg_rt rt{};
  within(kdisco_buffer_to_cfg_rt(copy.data(), len, &rt));
  kdisco_discover_item item{};
  within(kdisco_buffer_to_discover_item(copy.data(), len, &item));
  // The same bytes as an answer in a chain of two.
  cnip_msg* a = cnip_alloc_msg(KDISCO_PKT_TYPE, len);
  cnip_msg* b = cnip_alloc_msg(KDISCO_PKT_TYPE, len);
  if (a == nullptr || b == nullptr) fail("no message");
  std::memcpy(a->payload, copy.data(), n);
  std::memcpy(b->payload, copy.data(), n);
  a->next = b;
  kdisco_discover_item* list = nullptr;
  int got = kdisco_build_discover_list(a, &list);
  if (got < 0 || got > 2) fail("a list longer than its answers");
  std::free(list);
  a->next = nullptr;
  cnip_free_msg(a);
  cnip_free_msg(b);
}

int set_cb(kdisco_bectx*, const kdisco_cfg* c, void*) {
  if (c->kind == KDISCO_KIND_IP && strnlen(c->ip.host_name, KDISCO_HOST_NAME) >= KDISCO_HOST_NAME) {
    fail("an unterminated host name reached the application");
  }
  return g_refuse;
}
int qry_cb(kdisco_bectx*, kdisco_cfg* c, void*) {
  if (c->kind == KDISCO_KIND_EXT_INFO) std::snprintf(c->ext.product, sizeof c->ext.product, "PRODUCT");
  return 0;
}

void backend(fuzzin::Reader& in) {
  uint32_t msgs = cnip_msg_alloc_cnt;
  kdisco_be_init_cfg c{};
  c.ip.flags = KDISCO_F_APPLICATION;
  c.ip.ip = 0xC0A801FE;
  c.cfg_cb = set_cb;
  c.qry_cb = qry_cb;
  kdisco_bectx* be = nullptr;
  if (kdisco_be_init(&c, &be) != 0) fail("the back-end did not start");
  g_refuse = 0;
  bsd_sockaddr_in to = bsd_sockaddr_in_of(g_host, KDISCO_PORT);
  for (int n = 0; !in.empty() && n < 24; ++n) {
    uint8_t op = in.u8();
    g_refuse = op & 1;
    if (op & 2) {
      rtems_task_wake_after(16u * in.u8());
      continue;
    }
    auto chunk = in.chunk(kMaxPacket);
    std::vector<uint8_t> p(chunk.begin(), chunk.end());
    if (p.size() >= 8) {
      p[2] = CNIP_VERSION;
      cnip_wr16(p.data() + CNIP_HDR_VENDOR_OFS, k852_vendor_code);
    }
    bsd_sendto(g_tool, p.data(), p.size(), 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
    rtems_task_wake_after(1);
  }
  rtems_task_wake_after(2);
  kdisco_cfg cfg{};
  cfg.kind = KDISCO_KIND_IP;
  if (kdisco_be_config_set(be, &cfg) != 0) fail("the back-end does not answer");
  if (kdisco_be_shutdown(be) != 0) fail("the back-end did not end");
  rtems_task_wake_after(2);
  drain(g_tool);
  if (cnip_msg_alloc_cnt != msgs) fail("a message was not given back");
  if (rto_users != 0 || pool_users != 0) fail("the timer service or the pool is still held");
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t mode = in.u8();
  if ((mode & 1) == 0) {
    if (cnip_msg_pool_init() != 0) fail("no pool");
    auto rest = in.chunk(4096);
    decoders(rest.data(), rest.size());
    cnip_msg_pool_free();
    return;
  }
  backend(in);
}

using Bytes = std::vector<uint8_t>;

Bytes packet(uint8_t code, uint8_t kind, const kdisco_addr& a, const Bytes& item = {}) {
  Bytes p(20 + KDISCO_HDR_SIZE, 0);
  cnip_wr16(p.data(), uint16_t(p.size() + item.size()));
  p[2] = 1;
  p[3] = KDISCO_PKT_TYPE;
  cnip_wr16(p.data() + 6, K852_VENDOR_CODE_DEFAULT);
  kdisco_cmnhdr h{7, 7, code, kind, a};
  kdisco_cmnhdr_to_buffer(&h, p.data() + 20, KDISCO_HDR_SIZE);
  p.insert(p.end(), item.begin(), item.end());
  return p;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  kdisco_addr zero{}, wc{};
  wc.device_type = 0xFFFF;
  std::memset(wc.serial, 0xFF, 9);
  std::memset(wc.fmw_version, 0xFF, 4);
  kdisco_cfg_ip ip{};
  ip.ip = 0x0A000007;
  std::snprintf(ip.host_name, sizeof ip.host_name, "host");
  Bytes item(size_t(kdisco_calc_cfg_ip_size(&ip)));
  kdisco_cfg_ip_to_buffer(&ip, item.data(), int(item.size()));
  fuzzin::Writer w;
  w.u8(1);
  for (uint8_t kind : {KDISCO_KIND_IP, KDISCO_KIND_EXT_INFO, KDISCO_KIND_RUN_IN}) {
    w.u8(0);
    w.chunk(packet(KDISCO_QUERY, kind, wc), kMaxPacket);
  }
  w.u8(0);
  w.chunk(packet(KDISCO_SET, KDISCO_KIND_IP, zero, item), kMaxPacket);
  w.u8(1);
  w.chunk(packet(KDISCO_SET, KDISCO_KIND_RUN_IN, zero, Bytes(24, 0)), kMaxPacket);
  s.push_back({"backend", w.out});
  fuzzin::Writer d;
  d.u8(0);
  const Bytes whole = packet(KDISCO_ANSWER, KDISCO_KIND_IP, zero, item);
  const Bytes answer(whole.begin() + 20, whole.end());
  d.chunk(answer, 4096);
  s.push_back({"decoders", d.out});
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
