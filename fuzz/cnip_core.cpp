// Data packets from the channel into a device's data path: the short-frame,
// stale and sequence checks, the escrow and its timer, sessions and
// outsiders.  The device record is made here (a CM of the device and two
// members; the third peer is an outsider), its callback checks that no
// frame of a peer's session is delivered twice and that what is delivered
// has come in.
//
// Input: a flags byte (bit 0 escrow, bit 1 channel timeout 100 ms, bit 2
// NAT option, bit 3 clock synchronised), then packets: peer (u8 % 3),
// session (u8 % 4), sequence (u8), stamp age in ms (s8 x 8), wait in ms
// (u8 % 80) before it, and the frame (at most 40 bytes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/cnip/sntp.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint32_t kPeerIp[3] = {0x0A000002, 0x0A000003, 0x0A000009};
constexpr uint16_t kPort = 1628;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

cnip_ccrtr_inst g_inst;
cnip_cm_entry g_cm[3];

struct Sent {
  int peer;
  uint32_t session, seq;
  bool delivered;
};
std::vector<Sent> g_sent;
std::set<std::pair<uint32_t, uint32_t>> g_seen[3];  // (session, seq) delivered per peer
uint32_t g_session[3];

int32_t deliver(const uint8_t* payload, uint32_t len, void*) {
  if (len < 2) fail("a frame without its CRC");
  size_t idx = size_t(payload[len - 2]) << 8 | payload[len - 1];
  if (idx >= g_sent.size()) fail("a frame that never came in");
  Sent& s = g_sent[idx];
  if (s.delivered) fail("a packet delivered twice");
  s.delivered = true;
  if (s.peer == 2) fail("a packet of an outsider delivered");
  if (g_session[s.peer] != s.session) {
    g_seen[s.peer].clear();
    g_session[s.peer] = s.session;
  }
  if (!g_seen[s.peer].insert({s.session, s.seq}).second) fail("a sequence number delivered twice in a session");
  return 0;
}

void setup() {
  bsp_reset_modules();
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  OssiTimeval tv{1800000000u, 0};
  _OssiClockSetTOD(&tv);
  if (cnip_msg_pool_init() != 0 || cnip_rto_init() != 0) fail("no pool or timers");
  std::memset(&g_inst, 0, sizeof g_inst);
  g_inst.tag = CNIP_CCRTR_TAG;
  g_inst.own_ip = 0x0A000001;
  g_inst.own_port = kPort;
  g_inst.dc.ip = g_inst.own_ip;
  g_inst.dc.port = kPort;
  g_inst.dc.eto = 50;
  g_cm[0] = cnip_cm_entry{g_inst.own_ip, kPort, 0, 0};
  g_cm[1] = cnip_cm_entry{kPeerIp[0], kPort, 0, 0};
  g_cm[2] = cnip_cm_entry{kPeerIp[1], kPort, 0, 0};
  g_inst.cm.entries = g_cm;
  g_inst.cm.count = 3;
  g_inst.cm.capacity = 3;
  rtems_id self = 0;
  rtems_task_ident(RTEMS_SELF, 0, &self);
  g_inst.ctl_queue = evqueue_alloc(4, self, 0x1);
  g_inst.eto_timer = cnip_rto_add_context(&g_inst, g_inst.ctl_queue, CNIP_EV_ETO);
  g_inst.cn_cb = deliver;
}

// Runs what the device's thread would: the escrow timer's events.
void drain_events() {
  evqueue_event ev{};
  while (evqueue_get(g_inst.ctl_queue, &ev) != 0) {
    if (ev.type == CNIP_EV_ETO) cnip_core_eto(&g_inst);
  }
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t flags = in.u8();
  g_inst.dc.dev_flags = (flags & 1) ? CNIP_DEV_ESCROW : 0;
  g_inst.dc.cto = (flags & 2) ? 100 : 0;
  g_inst.flags = (flags & 4) ? CNIP_IF_NAT : 0;
  sntp_poll_count = (flags & 8) ? 1 : 0;
  g_sent.clear();
  for (auto& s : g_seen) s.clear();
  for (uint32_t& s : g_session) s = 0xFFFFFFFF;
  uint32_t before = cnip_msg_alloc_cnt;
  for (int n = 0; !in.empty() && n < 64; ++n) {
    int peer = in.u8() % 3;
    uint32_t session = 1 + in.u8() % 4;
    uint32_t seq = in.u8();
    int32_t age = int32_t(int8_t(in.u8())) * 8;
    uint32_t wait = in.u8() % 80;
    auto frame = in.chunk(40);
    if (wait != 0) rtems_task_wake_after(wait);
    drain_events();
    cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, int(frame.size()) + 2);
    if (m == nullptr) fail("no message");
    std::memcpy(m->payload, frame.data(), frame.size());
    m->payload[frame.size()] = uint8_t(g_sent.size() >> 8);
    m->payload[frame.size() + 1] = uint8_t(g_sent.size());
    cnip_wr32(m->pkt + CNIP_HDR_SESSION_OFS, session);
    cnip_wr32(m->pkt + CNIP_HDR_SEQ_OFS, seq);
    cnip_wr32(m->pkt + CNIP_HDR_TSTAMP_OFS, age == 0 ? 0 : sntp_ms_timestamp() - uint32_t(age));
    m->peer = cnip_addr{kPeerIp[peer], kPort, 0};
    g_sent.push_back({peer, session, seq, false});
    cnip_core_rcv_ip(&g_inst, m);
  }
  rtems_task_wake_after(100);
  drain_events();
  // What is still held goes with a flushing reset; nothing may be left.
  cnip_core_reset_session(&g_inst, 1, true);
  cnip_rto_stop(g_inst.eto_timer);
  drain_events();
  if (cnip_msg_alloc_cnt != before) fail("a message was not given back");
}

// ---- seeds -------------------------------------------------------------------------------

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  struct P {
    uint8_t peer, session, seq, age, wait;
  };
  auto seed = [&](const char* name, uint8_t flags, std::initializer_list<P> packets) {
    fuzzin::Writer w;
    w.u8(flags);
    const std::vector<uint8_t> frame{0x00, 0x00, 0x01, 0x81, 0x00, 0x42};
    for (const P& p : packets) {
      w.u8(p.peer).u8(p.session).u8(p.seq).u8(p.age).u8(p.wait);
      w.chunk(frame, 40);
    }
    s.push_back({name, w.out});
  };
  seed("in-order", 1, {{0, 0, 10, 0, 0}, {0, 0, 11, 0, 0}, {0, 0, 12, 0, 0}});
  seed("gaps-and-repeats", 1,
       {{0, 0, 10, 0, 0}, {0, 0, 12, 0, 0}, {0, 0, 14, 0, 0}, {0, 0, 13, 0, 0}, {0, 0, 12, 0, 0}, {0, 0, 11, 0, 0}});
  seed("escrow-full", 1, {{1, 0, 1, 0, 0}, {1, 0, 3, 0, 0}, {1, 0, 4, 0, 0}, {1, 0, 5, 0, 0}, {1, 0, 6, 0, 0},
                          {1, 0, 7, 0, 0}});
  seed("timeout-and-session", 1, {{0, 0, 1, 0, 0}, {0, 0, 3, 0, 60}, {0, 1, 9, 0, 0}, {0, 0, 2, 0, 0}});
  seed("escrow-off", 0, {{0, 0, 10, 0, 0}, {0, 0, 12, 0, 0}, {0, 0, 11, 0, 0}});
  seed("stamps", 2 | 8 | 1, {{0, 0, 1, 1, 0}, {0, 0, 2, 0, 0}, {0, 0, 3, 20, 0}, {0, 0, 4, 0xF0, 0}});
  seed("outsider-nat", 4 | 1, {{2, 0, 1, 0, 0}, {0, 0, 1, 0, 0}, {1, 0, 7, 0, 0}});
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
