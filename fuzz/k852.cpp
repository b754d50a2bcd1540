// The K852 bodies and the back-end's packet handling.  Each input is
// either bytes for every K852 decoder (each must stay within the length it
// is given), or packets into a K852 back-end on a volatile CEA-852 device
// whose configuration server is a socket of the target, with its NAT probe
// running, the remote network interface server over a scripted exporter
// (frames mirrored between the steps) and the firmware push with a
// callback that holds every full buffer: the packets get the K852 vendor
// code and go from the server or from a stranger, with time passing in
// between.  The back-end must stay up and answering and give back every
// message and timer at its end.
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
#include "firmware/k852/k852_be_download.h"
#include "firmware/k852/k852_be_natprobe.h"
#include "firmware/k852/k852_be_wendelr.h"
#include "firmware/k852/k852_nic.h"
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

// The device and its server share the address g_host, so only the port tells them apart: the
// device listens on 1628 and is told that its server is at 1629.
constexpr uint16_t kDevPort = 1628;
constexpr uint16_t kCsPort = 1629;
// Bounds the chunk read in backend() and the chunks that make_seeds() writes. Both must use the
// same value, or a seed would not be read back as the steps it was written from.
constexpr size_t kMaxPacket = 600;

int g_cs = -1;
int g_stranger = -1;
uint32_t g_host = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// Address 0 binds the port on every local address. A socket that can't be had aborts the run,
// since the steps would otherwise send nothing and the input would seem to pass.
int bound_socket(uint16_t port) {
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(0, port);
  if (s < 0 || bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) != 0) fail("no socket");
  return s;
}

// Throws away the queued datagrams without waiting. An empty datagram gives 0 and still counts as
// one, so only a negative result ends the loop.
void drain(int s) {
  uint8_t buf[2048];
  while (bsd_recvfrom(s, buf, sizeof buf, BSD_MSG_DONTWAIT, nullptr, nullptr) >= 0) {
  }
}

// Handed to fuzzexec::run as the preparation for one_input(). The network has to be there before
// the sockets are bound, and g_host must be set before backend() builds its addresses from it.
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

// Runs one decoder on a zeroed record and takes its result as the number of bytes used. With n =
// 12, results from 0 to 12 pass, while 13 or a negative one aborts. Only for decoders whose record
// owns no memory, as nothing is freed here.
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

// Gives the same body to every decoder, whatever packet type it came from. Those that allocate, or
// that need room from the caller, don't fit decode() and are called by hand further down.
void decoders(const uint8_t* p, size_t n) {
  decode<k852_dc>(p, n, k852_buffer_to_dc);
  decode<k852_nat_probe_res>(p, n, k852_buffer_to_nat_probe_res);
  decode<k852_fmw_push>(p, n, k852_buffer_to_fmw_push_res);
  decode<k852_devsignal>(p, n, k852_buffer_to_devsignal);
  decode<k852_nonauth_diag>(p, n, k852_buffer_to_nonauth_diag);
  decode<k852_diag_auth_res>(p, n, k852_buffer_to_diag_auth_res);
  decode<k852_diag_nat>(p, n, k852_buffer_to_diag_nat_req);
  decode<k852_diag_nat>(p, n, k852_buffer_to_diag_nat_res);
  // This one copy serves all the decoders called by hand below, with the same exact length as in
  // decode().
  std::vector<uint8_t> copy(n != 0 ? n : 1, 0);
  if (n != 0) std::memcpy(copy.data(), p, n);
  k852_fmw_push push{};
  int got = k852_buffer_to_fmw_push_req(copy.data(), int(n), &push);
  if (got < 0 || size_t(got) > n) fail("the push decoder read past its length");
  // The decoded data belongs to the caller. The record starts zeroed, so when the decoder
  // allocates nothing this frees a null pointer, which does nothing.
  std::free(push.data);
  decode<k852_nic_req>(p, n, k852_buffer_to_nic_req);
  decode<k852_nic_res>(p, n, k852_buffer_to_nic_res);
  decode<k852_nic_fixed>(p, n, k852_buffer_to_nic_fixed);
  decode<k852_nic_config>(p, n, k852_buffer_to_nic_config);
  decode<k852_nic_result>(p, n, k852_buffer_to_nic_result);
  // The list decoders grow their entry arrays (malloc'd) as they need.
  k852_nic_il il{0, 0, nullptr};
  const int il_got = k852_buffer_to_nic_il(copy.data(), int(n), &il);
  // A negative result is accepted here, unlike in decode(). The list starts with no array and
  // capacity 0, so a decoder that reports entries must also have raised the capacity to hold them.
  if (il_got > int(n) || (il.count != 0 && il.count > il.capacity)) fail("the list decoder");
  std::free(il.entries);
  k852_nic_xcvr xv{0, 0, nullptr};
  const int xv_got = k852_buffer_to_nic_xcvr(copy.data(), int(n), &xv);
  if (xv_got > int(n) || (xv.count != 0 && xv.count > xv.capacity)) fail("the xcvr decoder");
  std::free(xv.entries);
  uint32_t counters[K852_NIC_COUNTERS] = {};
  if (k852_buffer_to_nic_counters(copy.data(), int(n), counters) > int(n)) fail("the counters decoder");
  uint32_t led[2] = {};
  if (k852_buffer_to_nic_led_mode(copy.data(), int(n), led) > int(n)) fail("the LED decoder");
  uint8_t data[64];
  // The record carries the address and size of the local buffer, so the decoder can tell that it
  // has 64 bytes to fill however long the body is.
  k852_nic_regram rr{0, 0, data, sizeof data};
  if (k852_buffer_to_nic_regram(copy.data(), int(n), &rr) > int(n)) fail("the register decoder");
}

// The exporter of the remote interfaces: answers every operation.
int32_t ex_counters(k852_bectx*, uint8_t, uint32_t* c, uint32_t) {
  for (uint32_t i = 0; i < 11; ++i) c[i] = i;
  return 0;
}
int32_t ex_config(k852_bectx*, uint8_t, const k852_nic_config*, uint32_t) { return 0; }
int32_t ex_led(k852_bectx*, uint8_t, const uint32_t*, uint32_t) { return 0; }
// Reports the full length as read, so a request is never cut short by the exporter. It stands in
// two places of the operations table in backend().
int32_t ex_read(k852_bectx*, uint8_t, uint32_t, uint8_t* d, uint32_t n, uint32_t) {
  std::memset(d, 0x5A, n);
  return int32_t(n);
}
int32_t ex_write(k852_bectx*, uint8_t, uint32_t, const uint8_t*, uint32_t n, uint32_t) { return int32_t(n); }

const k852_nic_il_item kItems[2] = {{4, 0, "Port 1"}, {4, 1, "Port 2"}};

// The application's download: a window of 512, every full buffer held
// until the step after, when it is resumed.
struct Held {
  bool pending = false;
  uint8_t type = 0;
  uint32_t id = 0;
  uint8_t sum = 0;
};
// Shared by app_push(), which sets it, and the step loop of backend(), which clears the pending
// mark and resumes the download with the type and id kept here.
Held g_held;
// The start call answers with the window size and an abort needs no hold. Any other call adds up
// the data, which touches each byte of the stated length, and marks the buffer as held. The sum is
// carried over into the new record; type and id are replaced.
int32_t app_push(void*, k852_fmw_push* p, void*) {
  if (p->control == K852_FMW_START) return 512;
  if (p->control == K852_FMW_ABORT) return 0;
  for (uint32_t i = 0; i < p->length; ++i) g_held.sum = uint8_t(g_held.sum + p->data[i]);
  g_held = Held{true, p->type, p->download_id, g_held.sum};
  return 0;
}

int32_t no_reset(k852_bectx*, void*) { return 1; }

// Builds the device first and the back-end on top of it, plays the steps, then takes them down in
// the reverse order. The message count is taken before either exists, so that the comparison at
// the end covers all that they allocated.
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
  k852_be_nic_ops ops{2, 2, kItems, 0, ex_counters, ex_config, ex_led, ex_read, ex_write, ex_read};
  if (k852_be_nic_init(be, &ops) != 0) fail("no remote interfaces");
  const k852_nic_xcvr_item x[1] = {{10, 0x02}};
  k852_nic_iface_rec rec{};
  rec.xcvr_count = 1;
  rec.xcvr_capacity = 1;
  rec.xcvrs = x;
  if (k852_be_nic_set_iface(be, 0, &rec) != 0) fail("no interface record");
  if (k852_be_download_init(be) != 0 || k852_be_register_download_cb(be, nullptr, app_push, nullptr) != 0) {
    fail("no firmware push");
  }
  // The record is global, so it is cleared before the first step; a hold left from before would
  // otherwise be resumed on this new back-end.
  g_held = Held{};
  const uint8_t frame[12] = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34, 1, 2, 3, 4};
  const uint8_t trailer[6] = {0xAB, 0xCD, 0, 1, 0, 0};
  bsd_sockaddr_in to = bsd_sockaddr_in_of(g_host, kDevPort);
  // Pauses count as steps too, so they also move n on, and with it the interface and the resume
  // status chosen below.
  for (int n = 0; !in.empty() && n < 24; ++n) {
    uint8_t op = in.u8() % 3;
    if (op == 2) {
      // The longest pause is 255 x 64 = 16320 ms.
      rtems_task_wake_after(64u * in.u8());
      continue;
    }
    auto chunk = in.chunk(kMaxPacket);
    std::vector<uint8_t> p(chunk.begin(), chunk.end());
    // The vendor code is written only when the packet has at least 8 bytes. Shorter ones, even
    // empty ones, go out just as the input has them.
    if (p.size() >= 8) {
      p[2] = CNIP_VERSION;
      cnip_wr16(p.data() + CNIP_HDR_VENDOR_OFS, k852_vendor_code);
    }
    bsd_sendto(op == 0 ? g_cs : g_stranger, p.data(), p.size(), 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
    // Gives the receiving side time to take the packet before the frame is mirrored and a held
    // buffer is looked for.
    rtems_task_wake_after(1);
    // Even steps mirror the frame on interface 0 and odd ones on interface 1, the two that the
    // exporter has.
    k852_be_nic_rcv(be, uint8_t(n & 1), frame, sizeof frame, trailer, sizeof trailer, nullptr, 0);
    if (g_held.pending) {
      // Cleared before the resume, so that a new hold set by app_push() during that call is not
      // lost.
      g_held.pending = false;
      // Steps 3, 7, 11 and so on resume with the ended status, the others with 0. A buffer held at
      // step 2 goes on; one held at step 3 ends the download.
      k852_be_download_resume(be, g_held.type, g_held.id, 512, uint8_t(n % 4 == 3 ? K852_FMW_ST_ENDED : 0));
    }
  }
  rtems_task_wake_after(2);
  k852_dc dc{};
  if (k852_be_config_get(be, &dc) != 0) fail("the back-end does not answer");
  // The packets may carry device configurations, but none of them may change the id 10 or the port
  // given at the start.
  if (dc.device_id != 10 || dc.port != kDevPort) fail("the back-end's identity changed");
  if (k852_be_shutdown(be) != 0) fail("the back-end did not end");
  if (cnip_ccrtr_shutdown(h) != 0) fail("the device did not end");
  // Time for work still under way to finish after both shutdowns, before the counts are compared.
  rtems_task_wake_after(2);
  drain(g_cs);
  drain(g_stranger);
  // Compared with the count at entry and not with zero, so messages that others held before this
  // run don't matter.
  if (cnip_msg_alloc_cnt != msgs) fail("a message was not given back");
  if (rto_users != 0 || pool_users != 0) fail("the timer service or the pool is still held");
}

// Only bit 0 of the mode byte counts. The decoder body is a chunk with its own length in front, as
// the last seed writes it, and not simply the rest of the input.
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

// Puts a 20-byte header before the body, with the total length in its first two bytes: the 16-byte
// body of req() gives 36. The version and vendor code set here are written again by backend()
// before sending.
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
  // Writes a step list in the form backend() reads: the mode byte 1, then for each step its
  // operation and either one pause byte or a chunk with its length.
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
  // The size is worked out from the record, so the location must be filled in before this.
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
  auto nic = [](uint8_t op, uint8_t index, const Bytes& body) {
    // Adding the operation to 0x40 gives each operation in a seed its own number in this field.
    k852_nic_req r{0, CNIP_REQ_ALL_SEGS, 0, uint16_t(0x40 + op), op, 0, index};
    Bytes b(K852_NIC_REQ_SIZE);
    k852_nic_req_to_buffer(&r, b.data(), K852_NIC_REQ_SIZE);
    b.insert(b.end(), body.begin(), body.end());
    return packet(K852_PKT_NIC_REQ, b);
  };
  steps("nic", {{1, nic(K852_NIC_OP_IL, 0, {})},
                {1, nic(K852_NIC_OP_LOG, 0, {1, 0, 0, 0})},
                {1, nic(K852_NIC_OP_FIXED, 0, {})},
                {1, nic(K852_NIC_OP_XCVR, 0, {})},
                {1, nic(K852_NIC_OP_CONFIG, 0, Bytes(136, 0))},
                {1, nic(K852_NIC_OP_COUNTERS, 1, {})},
                {1, nic(K852_NIC_OP_LED, 0, Bytes(8, 0))},
                {1, nic(K852_NIC_OP_BUTTON, 0, {1, 0, 0, 0})},
                {1, nic(K852_NIC_OP_REG_READ, 0, {0, 0, 0, 4})},
                {1, nic(K852_NIC_OP_REG_WRITE, 0, {0, 0, 0, 2, 9, 9})},
                {1, nic(K852_NIC_OP_RAM_READ, 0, {8, 0, 0, 16})},
                {2, {200}},
                {1, nic(K852_NIC_OP_LOG, 255, {0, 0, 0, 0})}});
  auto push = [](uint32_t session, uint8_t control, uint32_t position, uint32_t length) {
    Bytes data(length, 0x33);
    // The position is stored twice, cut to 16 bits in the third field and whole in the later one.
    // The seeds stay below 65536, so the two agree.
    k852_fmw_push f{session, 1, uint16_t(position), 0, control, 0, position, length, data.data()};
    Bytes b(size_t(K852_FMW_PUSH_REQ_FIXED) + length);
    k852_fmw_push_req_to_buffer(&f, b.data(), int(b.size()));
    Bytes p = packet(K852_PKT_FMW_PUSH, b);
    // The session also goes into the packet header, which packet() leaves zero at this place.
    cnip_wr32(p.data() + 8, session);
    return p;
  };
  // The first two data pieces, 400 + 112, fill the window of 512 exactly. The next run from 512 to
  // 912 and on to 1012, and the last piece starts again at 912, so it overlaps the one before and
  // ends at 1212, where the abort is placed.
  steps("push", {{1, push(9, K852_FMW_START, 2000, 0)},
                 {1, push(9, K852_FMW_DATA, 0, 400)},
                 {1, push(9, K852_FMW_DATA, 400, 112)},
                 {1, push(9, K852_FMW_DATA, 512, 400)},
                 {0, push(9, K852_FMW_DATA, 912, 100)},
                 {1, push(9, K852_FMW_LAST, 912, 300)},
                 {1, push(9, K852_FMW_ABORT, 1212, 0)}});
  // The pauses are 20 x 64 = 1280 ms and 40 x 64 = 2560 ms, so that the running probe has time to
  // act before each result arrives.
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
  // The lambda holds data and size by reference, so it must have run by the time this function
  // returns.
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}
