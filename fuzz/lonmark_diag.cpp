// The redundancy blocks of a diagnostic node on node A (1/1 of domain
// 0x4B): the node object with the node's files, the bus-loop monitor, the
// device monitor (listing 1/31 and 1/32, polling every second), the twin
// router (near node A, far node B, its exchange bound to the tool 1/20)
// and the channel monitor, served as the diagnostic node's thread serves
// them.  From the channel come NV updates, polls and fetches of every NV
// (each bound to 0x100 + its index), twin records from the bound twin and
// from a stranger, answers to the device monitor's Query Status, and
// passing time; from the node's side writes of "Node Mon Cfg" and backup
// sections 1536.  Beyond "does not crash": the twin router's status code
// stays 0-7, the device list stays one the checks accept (no address twice,
// no node 0, known types), and a section not taken changes no setting.
//
// Input: operations, each a control byte and what it needs:
//   0 update:   NV (u8), data (chunk of at most 12); bit 3 acknowledged
//   1 poll:     NV (u8)
//   2 fetch:    NV (u8) by network management
//   3 twin:     11 bytes of UNVT_red_rtr; bit 3 from 1/21, bit 4 one byte short
//   4 answer:   code (u8), data (chunk of at most 16) to the last Query Status
//   5 time:     u8 x 256 ms
//   6 file:     position (u8 x 24), data (chunk of at most 96); bit 3 kept
//   7 restore:  a section body (chunk of at most 64)
// Bits 6-7 of the control byte: milliseconds to serve after it beyond 4.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/fbobject.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redbackup.h"
#include "firmware/lonmark/redfile.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "fuzz/support/tavro_nodes.h"
#include "platform/executive/executive.h"

namespace {

using fuzztavro::Bytes;
using fuzztavro::fail;

constexpr uint32_t kFt = 0x4, kHb = 0x8, kLoop = 0x10, kLoopHb = 0x20, kNear = 0x40, kFar = 0x80, kFile = 0x100,
                   kParam = 0x200, kTwinHb = 0x400, kPoll = 0x800, kMonHb = 0x1000, kCh0 = 0x2000, kCh1 = 0x4000;
constexpr uint32_t kAll = 0x7FFC;
constexpr uint16_t kBase = 0x100;
constexpr int32_t kNvs = 120;  // beyond every NV the blocks make

void setter8(const uint8_t*) {}
void setter16(const uint16_t*) {}
void setter_tm(const SNVT_elapsed_tm*) {}
void setter_ch8(const uint8_t*, uint32_t) {}
void setter_ch32(const uint32_t*, uint32_t) {}

int g_query_tid = -1;
uint8_t g_query_node = 0;
uint8_t g_tid = 0;

using PacketFn = int (*)(void*);
const PacketFn kPacketFns[] = {TavroNodeObjPacketIn, RedLoopObjPacketIn, RedMonObjPacketIn, RedTwinObjPacketIn,
                               TavroChannelObjPacketIn};

// The frames A sent: notes its last Query Status request.
void check_frames() {
  for (const Bytes& r : fuzztavro::take_frames()) {
    if (r.size() < 9 || r[2] != 0x01 || (r[3] & 0x7F) != 1 || ((r[1] >> 4) & 3) != 1 || ((r[1] >> 2) & 3) != 2) continue;
    if ((r[7] >> 4) == 0 && r[8] == 0x51) {
      g_query_tid = r[7] & 0x0F;
      g_query_node = r[5] & 0x7F;
    }
  }
}

void serve(uint32_t ms) {
  const KdiHandle a = fuzztavro::node_a();
  for (uint32_t waited = 0;;) {
    uint32_t bits = 0;
    if (_OssiEventWait(kAll, &bits, OSSI_EVENT_ANY, OSSI_NO_WAIT) == OSSI_OK) {
      if (bits & (kLoop | kLoopHb)) RedLoopObjHandleLoopEvent(bits);
      if (bits & kFt) TavroNodeObjHandleFtEvent(a, bits);
      if (bits & kHb) TavroNodeObjHandleHbEvent(a, bits);
      if (bits & (kPoll | kMonHb)) RedMonObjHandleMonEvent(bits);
      if (bits & (kNear | kFar | kFile | kParam | kTwinHb)) RedTwinObjHandleEvent(bits);
      if (bits & (kCh0 | kCh1)) TavroChannelObjHandleEvent(a, bits);
    }
    while (void* p = TavroReceivePacket()) {
      bool taken = false;
      for (PacketFn fn : kPacketFns) {
        if (fn(p) != 0) {
          taken = true;
          break;
        }
      }
      if (!taken && TavroConfirmPacket(p) != 0) fail("a packet could not be confirmed");
    }
    check_frames();
    if (waited >= ms) return;
    const uint32_t step = waited < 50 ? 1 : std::min<uint32_t>(50, ms - waited);
    rtems_task_wake_after(step);
    waited += step;
  }
}

void send(const Bytes& frame, uint32_t ms) {
  fuzztavro::send(frame, 0);
  serve(ms);
}

// An APDU to A from 1/src: unacknowledged, acknowledged or as a request.
void apdu_to_a(uint8_t src, int service, const Bytes& apdu, uint32_t ms) {
  Bytes f = {0x01, uint8_t((service == 0 ? 0x30 : service == 1 ? 0x00 : 0x10) | 0x09), 0x01, uint8_t(0x80 | src),
             0x01, 0x81, 0x4B};
  if (service != 0) {
    g_tid = uint8_t(g_tid % 15 + 1);
    f.push_back(g_tid);
  }
  f.insert(f.end(), apdu.begin(), apdu.end());
  send(f, ms);
}

Bytes nv_apdu(uint8_t nv, std::span<const uint8_t> data, bool poll = false) {
  const uint16_t sel = uint16_t(kBase + nv % kNvs);
  Bytes a = {uint8_t((poll ? 0xC0 : 0x80) | sel >> 8), uint8_t(sel)};
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

void bind_all(KdiHandle h) {
  const uint8_t tool[8] = {0x01, 20 << 1, 0x30, 0xB0, 0x01, 0, 0, 0};
  if (TavroUpdateAddress(h, 0, tool) != 0) fail("no address entry");
  for (int32_t nv = 0; nv < kNvs; ++nv) {
    TavroNvAttributes attr = 0;
    TavroNvConfig cfg{};
    TavroNvSnvtInfo info = 0;
    TavroNvExtension ext{};
    if (TavroGetNvInfo(h, nv, &attr, &cfg, &info, &ext) != 0) break;
    const bool out = (attr & 0x10) != 0;
    cfg = {};
    cfg.word = uint16_t((kBase + nv) << 2 | (out ? 2 : 0));
    cfg.flags = out ? uint8_t(2 << 1) : 0;
    cfg.addr_index = out ? 0 : -1;
    if (TavroUpdateNv(h, nv, &cfg) != 0) fail("an NV cannot be bound");
  }
}

void start_blocks() {
  const KdiHandle a = fuzztavro::node_a(), b = fuzztavro::node_b();
  const OssiThreadId self = rtems_task_self();
  RedAlarmInitParams alarms{RED_ALARM_COUNT};
  if (RedAlarmInit(&alarms) != 0) fail("no alarm log");
  TavroNodeObjInitRec node{};
  node.event_thread = self;
  node.opt_config = node.opt_file_transfer = node.opt_heartbeat = node.opt_alarms = 1;
  node.ft_event = kFt;
  node.hb_event = kHb;
  node.lookup = RedFileLookup;
  node.count = RedFileCnt;
  node.open = RedFileOpen;
  node.close = RedFileClose;
  node.read = RedFileRead;
  node.write = RedFileWrite;
  node.max_sts_send_t = {0, 0, 0, 3, 0};
  if (TavroNodeObjInit(a, &node) != 0) fail("the node object does not start");
  RedLoopObjInitParams loop{0, self, kLoop, kLoopHb, 1, 1, 1, setter8, 20, setter16, nullptr, 0};
  if (RedLoopObjInit(a, &loop) != 0) fail("the bus-loop monitor does not start");
  RedMonObjInitParams mon{self, kPoll, kMonHb, 2, 1, 1, 1, setter8, 30, setter16, {0, 0, 0, 1, 0}, setter_tm};
  if (RedMonObjInit(a, &mon) != 0) fail("the device monitor does not start");
  RedTwinObjInitParams twin{};
  twin = RedTwinObjInitParams{self, kNear, kFar, kFile, kParam, kTwinHb, 3, 1, 1, setter8, 20, setter16,
                              {0, 0, 0, 1, 0}, setter_tm, 2, setter16, 3, setter16, 14000, setter16, 5, setter16,
                              0, a, b, nullptr, 0};
  if (RedTwinObjInit(a, &twin) != 0) fail("the twin router does not start");
  // One port of the channel monitor, without its configuration NVs: the
  // node's tables hold 62 NVs and the other blocks take 39.
  TavroChannelObjInitParams ch{self, 1, 0, {0, 0, 0, 2, 0}, setter_ch8, setter_ch8, setter_ch8, setter_ch32, setter_tm};
  const TavroChannelObjPortInit ports[1] = {{4, 1, a, kCh0, 1, 140, 10, 0}};
  if (TavroChannelObjInit(a, &ch, ports) != 0) fail("the channel monitor does not start");
  bind_all(a);
  // Starts that need the pair, the router or the statistics service find
  // none here; the blocks go on without them.
  TavroNodeObjStart(a);
  RedLoopObjStart(a);
  RedMonObjStart(a);
  RedTwinObjStart(a);
  TavroChannelObjStart(a);
  static RedMonNodeEntry list[RED_MON_ENTRIES];
  std::memset(list, 0, sizeof list);
  for (uint8_t i = 0; i < 2; ++i) list[i] = RedMonNodeEntry{1, uint8_t((31 + i) << 1), 0, 0, 1, {}, 0, {}};
  if (RedMonObjSetNodeList(list) != 0) fail("a good list is refused");
  RedMonObjEnableMonitor();
}

void stop_blocks() {
  const KdiHandle a = fuzztavro::node_a();
  TavroChannelObjShutdown(a);
  RedTwinObjShutdown(a);
  RedMonObjShutdown(a);
  RedLoopObjShutdown(a);
  TavroNodeObjShutdown(a);
  // The log and its syncer stay for the next input, emptied.
  RedAlarmLogClear();
}

bool same_address(const RedMonNodeEntry& x, const RedMonNodeEntry& y) {
  if (x.type != y.type) return false;
  return x.type == 1 ? x.subnet == y.subnet && (x.node >> 1) == (y.node >> 1) : std::memcmp(x.nid, y.nid, 6) == 0;
}

void check_state() {
  RedTwinObjStatus st{};
  // 0 ("unknown") until the block first works its status out: without a
  // router here its start fails before that.
  if (RedTwinObjGetStatus(&st) != 0 || st.words.code > 7) fail("a twin status outside 0-7");
  static RedMonNodeEntry list[RED_MON_ENTRIES];
  if (RedMonObjGetNodeList(list) != 0) fail("no device list");
  for (uint32_t i = 0; i < RED_MON_ENTRIES && list[i].type != 0; ++i) {
    const RedMonNodeEntry& e = list[i];
    if (e.type > 2 || (e.type == 1 && (e.subnet == 0 || (e.node >> 1) == 0))) fail("a device list with a bad entry");
    for (uint32_t j = i + 1; j < RED_MON_ENTRIES && list[j].type != 0; ++j) {
      if (same_address(e, list[j])) fail("a device listed twice");
    }
  }
}

void write_file(uint32_t position, std::span<const uint8_t> data, bool keep) {
  RedMonObjDisableObj();
  void* f = RedFileOpen(nullptr, RED_FILE_NODE_MON_CFG, 1, 0);
  if (f == nullptr) return;
  static uint8_t zeros[RED_MON_FILE_SIZE];
  while (position > 0) {  // up to the position, zeros
    const uint32_t n = std::min<uint32_t>(position, 96);
    if (RedFileWrite(f, zeros, int(n), 0) < 0) break;
    position -= n;
  }
  const int n = RedFileWrite(f, data.data(), int(data.size()), 0);
  RedFileClose(f, keep && n >= 0 ? 0 : 1, 0);
  RedMonObjEnableObj();
}

void restore(std::span<const uint8_t> body) {
  static RedNodeCfg before, after;
  RedNodeGetCfg(&before);
  const int r = RedNodeRestore(body.data(), uint32_t(body.size()));
  RedNodeGetCfg(&after);
  // The node's thread does not run here: a section is refused (1) or not
  // taken (2), and either way nothing changes.
  if (r != 1 && r != 2) fail("a section taken without the node");
  if (std::memcmp(&before, &after, sizeof before) != 0) fail("a section not taken changed the record");
}

void one_input(const uint8_t* data, size_t size) {
  fuzztavro::start();
  g_query_tid = -1;
  start_blocks();
  serve(10);
  fuzzin::Reader in(data, size);
  for (int ops = 0; !in.empty() && ops < 32; ++ops) {
    const uint8_t ctl = in.u8();
    const uint32_t ms = 4 + (ctl >> 6);
    switch (ctl & 7) {
      case 0: {
        const uint8_t nv = in.u8();
        apdu_to_a(20, (ctl & 8) ? 1 : 0, nv_apdu(nv, in.chunk(12)), ms);
        break;
      }
      case 1:
        apdu_to_a(20, 2, nv_apdu(in.u8(), {}, true), ms);
        break;
      case 2:
        apdu_to_a(20, 2, {0x73, in.u8()}, ms);
        break;
      case 3: {
        auto rec = in.bytes(11);
        Bytes r(rec.begin(), rec.end());
        if (ctl & 0x10) r.resize(10);
        apdu_to_a((ctl & 8) ? 21 : 20, 0, nv_apdu(33, r), ms);  // nviRedRtr
        break;
      }
      case 4: {
        const uint8_t code = in.u8();
        auto d = in.chunk(16);
        if (g_query_tid < 0) break;
        Bytes f = {0x01, 0x19, 0x01, uint8_t(0x80 | g_query_node), 0x01, 0x81, 0x4B, uint8_t(0x20 | g_query_tid), code};
        f.insert(f.end(), d.begin(), d.end());
        send(f, ms);
        break;
      }
      case 5:
        serve(uint32_t(in.u8()) * 256);
        break;
      case 6: {
        const uint32_t position = uint32_t(in.u8() % RED_MON_ENTRIES) * RED_MON_FILE_RECORD;
        write_file(position, in.chunk(96), (ctl & 8) != 0);
        serve(ms);
        break;
      }
      default:
        restore(in.chunk(64));
        serve(ms);
        break;
    }
    check_state();
  }
  serve(20);
  stop_blocks();
  fuzztavro::stop();
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  const Bytes low = {0, 0, 0, 0, 0, 1, 0, 4, 0, 4, 0x40};
  {
    // An election against a lower twin: it negotiates, claims backup, settles.
    fuzzin::Writer w;
    Bytes r = low;
    for (uint8_t flags : {0x40, 0x20, 0x00}) {
      r[10] = flags;
      w.u8(0x03).bytes(r);
      w.u8(0x05).u8(2);
    }
    w.u8(0x0B).bytes(r);  // a stranger's record
    s.push_back({"election", w.out});
  }
  {
    // The monitor's polls answered well, badly and not at all.
    fuzzin::Writer w;
    w.u8(0x05).u8(5);
    w.u8(0x04).u8(0x31).chunk(Bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 2, 4, 0x80, 0, 0x0B}, 16);
    w.u8(0x05).u8(5);
    w.u8(0x04).u8(0x11).chunk(Bytes{}, 16);
    w.u8(0x05).u8(12);
    s.push_back({"polls", w.out});
  }
  {
    // Configuration NVs of every block, polls, fetches.
    fuzzin::Writer w;
    w.u8(0x00).u8(16).chunk(Bytes{0x8C, 0xA1}, 12);
    w.u8(0x00).u8(38).chunk(Bytes{0, 11}, 12);
    w.u8(0x00).u8(36).chunk(Bytes{0, 0, 0, 0, 0, 1, 0xF4}, 12);
    w.u8(0x00).u8(64).chunk(Bytes{201}, 12);
    w.u8(0x00).u8(93).chunk(Bytes{0, 0, 18, 0, 0, 0, 0}, 12);
    w.u8(0x00).u8(0).chunk(Bytes{0, 2, 1}, 12);
    w.u8(0x01).u8(34);
    w.u8(0x02).u8(24);
    s.push_back({"settings", w.out});
  }
  {
    // "Node Mon Cfg" written and kept, with a duplicate; a section.
    fuzzin::Writer w;
    Bytes rec(48, 0);
    rec[0] = rec[24] = 1;
    rec[1] = rec[25] = 2;
    rec[2] = rec[26] = 7;
    w.u8(0x0E).u8(0).chunk(rec, 96);
    rec[26] = 8;
    w.u8(0x0E).u8(3).chunk(rec, 96);
    Bytes body(59, 0);
    body[7] = body[8] = body[24] = 1;
    body[13] = body[29] = 15;
    body[17] = 2;
    body[19] = 3;
    body[56] = 2;
    w.u8(0x07).chunk(body, 64);
    s.push_back({"files", w.out});
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(fuzztavro::setup, [&] { one_input(data, size); });
  return 0;
}
