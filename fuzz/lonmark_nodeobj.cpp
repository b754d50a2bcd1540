// A node object with every option on node A (1/1 of domain 0x4B) and a
// file transfer opened at the start of every input, then random NV
// updates, NV polls and fetches, 0x3E data messages, responses to A's data
// requests and passing time from a tool on the channel (1/20, and a second
// station 1/21).  Files are two memory files ("source", 200 bytes, and
// "copy", written), with random access.  Beyond "does not crash": every
// data packet A sends has at most 32 bytes and a packet number below 6,
// every nvoFileStat update is a 27-byte status of a known value, a read is
// never asked for more than a packet, a random-access write never passes
// its positioned chunk, and when the node object is shut down no file is
// left open.
//
// Input: the open request's mode (0 read to the tool, 1 write, 5 and 6
// random access; bit 3 asks for authentication), then operations, each a
// control byte and what it needs:
//   0 update:  slot (u8, mod 13), data (chunk of at most 40), bit 3 acknowledged
//   1 poll:    slot (u8) as an NV poll request
//   2 fetch:   NV index (u8) by network management
//   3 data:    header (u8), data (chunk of at most 40); bit 3 from 1/21,
//              bits 4-5: unacknowledged, acknowledged, request
//   4 answer:  code (u8) to A's last data request
//   5 time:    u8 x 512 ms
// Bits 6-7 of the control byte: milliseconds to serve after it beyond 4.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/lonmark/ftclient.h"
#include "firmware/lonmark/nodeobj.h"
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

constexpr uint32_t kFt = 0x1, kHb = 0x2;
constexpr uint16_t kBase = 0x100;  // selector of slot 0
constexpr size_t kMaxData = 40;
constexpr uint32_t kSourceSize = 200, kCopyMax = 4096;

// ---- the files ----------------------------------------------------------------------------------
uint32_t g_positioned = 0;  // length of the last position A was sent (a random-access chunk)

struct File {
  uint16_t index;
  uint8_t mode;
  uint32_t pos;
  uint32_t chunk_end;  // random-access write: where the positioned chunk ends
};

struct Store {
  Bytes source = Bytes(kSourceSize);
  Bytes copy;
  int open = 0;
  TavroFtFileInfo info{};
} g_store;

uint16_t count_fn(TavroFtClient*, uintptr_t) { return 2; }

const TavroFtFileInfo* lookup_fn(TavroFtClient*, uint16_t index, uintptr_t) {
  if (index > 1) return nullptr;
  g_store.info = {};
  std::memcpy(g_store.info.name, index == 0 ? "source" : "copy", index == 0 ? 6 : 4);
  g_store.info.size = index == 0 ? kSourceSize : uint32_t(g_store.copy.size());
  g_store.info.type = 0x10;
  return &g_store.info;
}

void* open_fn(TavroFtClient*, uint16_t index, uint8_t mode, uintptr_t) {
  if (index > 1 || (mode != 0 && mode != 1 && mode != 5 && mode != 6)) fail("open with another mode");
  const bool writing = mode == 1 || mode == 6;
  if (writing != (index == 1)) return nullptr;  // the source is read, the copy written
  if (mode == 1) g_store.copy.clear();
  ++g_store.open;
  return new File{index, mode, 0, 0};
}

int close_fn(void* file, int, uintptr_t) {
  if (file == nullptr) fail("close of no file");
  delete static_cast<File*>(file);
  --g_store.open;
  return 0;
}

int seek_fn(void* file, uint32_t position, uintptr_t) {
  auto* f = static_cast<File*>(file);
  if (position > (f->index == 0 ? kSourceSize : kCopyMax)) return -1;
  f->pos = position;
  f->chunk_end = position + g_positioned;
  return 0;
}

int read_fn(void* file, uint8_t* buffer, int length, uintptr_t) {
  auto* f = static_cast<File*>(file);
  if (f->index != 0 || length < 0 || length > int(FT_PACKET_DATA)) fail("a read past a packet");
  if (f->pos > kSourceSize) return -1;
  const int n = std::min<int>(length, int(kSourceSize - f->pos));
  std::memcpy(buffer, g_store.source.data() + f->pos, size_t(n));
  f->pos += uint32_t(n);
  return n;
}

int write_fn(void* file, const uint8_t* data, int length, uintptr_t) {
  auto* f = static_cast<File*>(file);
  // A data message may carry more than a packet's 32 bytes (no sender of
  // the protocol does): the client writes what came, the file bounds it.
  if (f->index != 1 || length < 0) fail("a write of no file or a negative length");
  if (f->mode == FT_RQ_RA_WRITE && f->pos + uint32_t(length) > f->chunk_end) fail("a write past its chunk");
  if (f->pos + uint32_t(length) > kCopyMax) return 0;
  if (g_store.copy.size() < f->pos + uint32_t(length)) g_store.copy.resize(f->pos + uint32_t(length));
  if (length > 0) std::memcpy(g_store.copy.data() + f->pos, data, size_t(length));
  f->pos += uint32_t(length);
  return length;
}

// ---- the node -----------------------------------------------------------------------------------
uint16_t g_nv[NODEOBJ_NV_COUNT];
uint8_t g_tid = 0;
int g_last_request_tid = -1;  // A's last data request to the tool

void bind_all(KdiHandle h) {
  const uint8_t tool[8] = {0x01, 20 << 1, 0x30, 0xB0, 0x01, 0, 0, 0};
  if (TavroUpdateAddress(h, 0, tool) != 0) fail("no address entry");
  for (int s = 0; s < NODEOBJ_NV_COUNT; ++s) {
    if (g_nv[s] == 0xFFFF) fail("an NV of an option that is on was not created");
    const bool out = s == NODEOBJ_NVO_STATUS || s == NODEOBJ_NVO_FILE_STAT || s == NODEOBJ_NVO_ALARM ||
                     s == NODEOBJ_NVO_ALARM_2 || s == NODEOBJ_NVO_DATE_RESYNC;
    TavroNvConfig cfg{};
    cfg.word = uint16_t((kBase + s) << 2 | (out ? 2 : 0));
    cfg.flags = out ? uint8_t(2 << 1) : 0;
    cfg.addr_index = out ? 0 : -1;
    if (TavroUpdateNv(h, g_nv[s], &cfg) != 0) fail("an NV cannot be bound");
  }
}

void start_object() {
  TavroNodeObjInitRec init{};
  init.event_thread = rtems_task_self();
  init.opt_config = init.opt_time_set = init.opt_file_transfer = init.opt_heartbeat = 1;
  init.opt_alarms = init.opt_date_event = 1;
  init.ft_event = kFt;
  init.hb_event = kHb;
  init.lookup = lookup_fn;
  init.count = count_fn;
  init.open = open_fn;
  init.close = close_fn;
  init.seek = seek_fn;
  init.read = read_fn;
  init.write = write_fn;
  init.max_sts_send_t = {0, 0, 0, 5, 0};
  const KdiHandle a = fuzztavro::node_a();
  if (TavroNodeObjInit(a, &init) != 0 || TavroNodeObjGetNvIdx(a, g_nv) != 0) fail("the node object does not start");
  bind_all(a);
  if (TavroNodeObjStart(a) != 0) fail("the node object does not start");
}

// What A sent: data packets within their bounds, statuses of 27 bytes and
// known values; notes the TID of A's last data request.
void check_frames() {
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  for (const Bytes& r : fuzztavro::take_frames()) {
    if (r.size() < 4 || r[2] != 0x01 || (r[3] & 0x7F) != 1) continue;
    const uint32_t fmt = (r[1] >> 2) & 3, pdu = (r[1] >> 4) & 3;
    uint32_t off = 2 + kAddr[fmt] + kDomain[r[1] & 3];
    if (fmt == 2 && !(r[3] & 0x80)) off += 2;
    if (r.size() <= off) continue;
    int tid = -1;
    if (pdu == 0 || pdu == 1) {
      if ((r[off] >> 4 & 7) != 0) continue;  // acknowledgements, responses, reminders
      tid = r[off] & 0x0F;
      ++off;
    } else if (pdu != 3) {
      continue;
    }
    if (r.size() <= off) continue;
    const uint8_t code = r[off];
    if (code == FT_MSG_CODE) {
      const size_t data = r.size() - off - 2;
      if (r.size() < off + 2 || data > FT_PACKET_DATA || (r[off + 1] & 0x0F) >= FT_WINDOW) {
        fail("a data packet past its bounds");
      }
      if (pdu == 1) g_last_request_tid = tid;
    } else if ((code & 0x80) != 0 && r.size() >= off + 2) {
      const uint16_t sel = uint16_t((code & 0x3F) << 8 | r[off + 1]);
      if (sel == kBase + NODEOBJ_NVO_FILE_STAT) {
        const size_t n = r.size() - off - 2;
        const uint8_t st = r[off + 2 < r.size() ? off + 2 : off];
        if (n != 27 || (st > FS_SEEK_WAIT && st != 0xFF)) fail("an nvoFileStat update that is no status");
      }
    }
  }
}

void on_packet(void* p) {
  auto* in = static_cast<TavroMsgIn*>(p);
  // A position the client will take: the chunk a random-access write may fill.
  if (in->head.kind == TAVRO_PK_NV_IN && in->nv_index == g_nv[NODEOBJ_NVI_FILE_POS] && in->length == 6) {
    g_positioned = uint32_t(in->data[4] << 8 | in->data[5]);
  }
  if (TavroNodeObjPacketIn(p)) return;
  if (TavroConfirmPacket(p) != 0) fail("a packet could not be confirmed");
}

// Serves A's node object for ms: its timer events and its packets, every
// millisecond at first, then in steps of 50 (long waits only pass time).
void serve(uint32_t ms) {
  const KdiHandle a = fuzztavro::node_a();
  for (uint32_t waited = 0;;) {
    uint32_t got = 0;
    if (_OssiEventWait(kFt | kHb, &got, OSSI_EVENT_ANY, OSSI_NO_WAIT) == OSSI_OK) {
      if (got & kFt) TavroNodeObjHandleFtEvent(a, kFt);
      if (got & kHb) TavroNodeObjHandleHbEvent(a, kHb);
    }
    while (void* p = TavroReceivePacket()) on_packet(p);
    check_frames();
    if (waited >= ms) return;
    const uint32_t step = waited < 50 ? 1 : std::min<uint32_t>(50, ms - waited);
    rtems_task_wake_after(step);
    waited += step;
  }
}

Bytes head(bool from_other, uint8_t pdu) {
  return {0x01, uint8_t(pdu | 0x09), 0x01, uint8_t(0x80 | (from_other ? 21 : 20)), 0x01, 0x81, 0x4B};
}

void send(Bytes frame, uint32_t ms) {
  fuzztavro::send(frame, 0);
  serve(ms);
}

void apdu_to_a(bool from_other, int service, const Bytes& apdu, uint32_t ms) {
  // 0 unacknowledged, 1 acknowledged, 2 a request
  Bytes f = head(from_other, service == 0 ? 0x30 : service == 1 ? 0x00 : 0x10);
  if (service != 0) {
    g_tid = uint8_t(g_tid % 15 + 1);
    f.push_back(g_tid);
  }
  f.insert(f.end(), apdu.begin(), apdu.end());
  send(f, ms);
}

Bytes nv_apdu(int slot, std::span<const uint8_t> data) {
  const uint16_t sel = uint16_t(kBase + slot);
  Bytes a = {uint8_t(0x80 | sel >> 8), uint8_t(sel)};
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

void open_transfer(uint8_t mode_byte) {
  static const uint8_t kModes[4] = {FT_RQ_READ, FT_RQ_WRITE, FT_RQ_RA_READ, FT_RQ_RA_WRITE};
  const uint8_t mode = kModes[mode_byte & 3];
  const bool writing = mode == FT_RQ_WRITE || mode == FT_RQ_RA_WRITE;
  const Bytes req = {mode, 0, uint8_t(writing ? 1 : 0), 0x07, 0xD0, 1, 20, 3, 5, 1, uint8_t(mode_byte >> 3 & 1), 0};
  apdu_to_a(false, 0, nv_apdu(NODEOBJ_NVI_FILE_REQ, req), 20);
}

void one_input(const uint8_t* data, size_t size) {
  fuzztavro::start();
  g_store.copy.clear();
  g_store.open = 0;
  g_last_request_tid = -1;
  g_positioned = 0;
  start_object();
  serve(10);
  fuzzin::Reader in(data, size);
  open_transfer(in.u8());
  for (int ops = 0; !in.empty() && ops < 32; ++ops) {
    const uint8_t ctl = in.u8();
    const uint32_t ms = 4 + (ctl >> 6);
    switch (ctl & 7) {
      case 0: {
        const int slot = in.u8() % NODEOBJ_NV_COUNT;
        apdu_to_a(false, (ctl & 8) ? 1 : 0, nv_apdu(slot, in.chunk(kMaxData)), ms);
        break;
      }
      case 1: {
        Bytes poll = nv_apdu(in.u8() % NODEOBJ_NV_COUNT, {});
        poll[0] = uint8_t(poll[0] | 0x40);  // a poll: codes 0xC0 and up
        apdu_to_a(false, 2, poll, ms);
        break;
      }
      case 2:
        apdu_to_a(false, 2, {0x73, in.u8()}, ms);
        break;
      case 3: {
        Bytes a = {FT_MSG_CODE, in.u8()};
        auto d = in.chunk(kMaxData);
        a.insert(a.end(), d.begin(), d.end());
        apdu_to_a((ctl & 8) != 0, (ctl >> 4) % 3, a, ms);
        break;
      }
      case 4: {
        const uint8_t code = in.u8();
        if (g_last_request_tid < 0) break;
        send({0x00, 0x19, 0x01, 0x94, 0x01, 0x81, 0x4B, uint8_t(0x20 | g_last_request_tid), code}, ms);
        break;
      }
      case 5:
        serve(uint32_t(in.u8()) * 512);
        break;
      default:
        serve(ms);
        break;
    }
  }
  serve(20);
  if (TavroNodeObjShutdown(fuzztavro::node_a()) != 0) fail("the node object does not shut down");
  if (g_store.open != 0) fail("a file stayed open after the shutdown");
  fuzztavro::stop();
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto data = [](fuzzin::Writer& w, uint8_t ctl, uint8_t header, size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 13 + header);
    w.u8(ctl).u8(header).chunk(d, kMaxData);
  };
  {
    // A write of a window and a half, the sixth packet as a request.
    fuzzin::Writer w;
    w.u8(1);
    for (uint8_t k = 0; k < 6; ++k) data(w, k == 5 ? 0x23 : 0x03, k, 32);
    data(w, 0x03, 0x10, 5);
    w.u8(0x00).u8(NODEOBJ_NVI_FILE_REQ).chunk(Bytes{2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kMaxData);
    s.push_back({"write", w.out});
  }
  {
    // A read to the tool: answers of 6 and 4, a poll of the status, the 60 s close.
    fuzzin::Writer w;
    w.u8(0);
    w.u8(0x05).u8(1);
    w.u8(0x04).u8(6);
    w.u8(0x04).u8(4);
    w.u8(0x01).u8(NODEOBJ_NVO_FILE_STAT);
    w.u8(0x05).u8(130);
    s.push_back({"read", w.out});
  }
  {
    // Random-access write: a position, a chunk, another position out of turn.
    fuzzin::Writer w;
    w.u8(3);
    w.u8(0x00).u8(NODEOBJ_NVI_FILE_POS).chunk(Bytes{0, 0, 0, 16, 0, 40}, kMaxData);
    data(w, 0x03, 0x00, 32);
    data(w, 0x23, 0x01, 8);
    w.u8(0x00).u8(NODEOBJ_NVI_FILE_POS).chunk(Bytes{0, 0, 1, 0, 0, 4}, kMaxData);
    s.push_back({"random-write", w.out});
  }
  {
    // The other NVs: an object request, a time, a date event, fetches.
    fuzzin::Writer w;
    w.u8(1);
    w.u8(0x00).u8(NODEOBJ_NVI_REQUEST).chunk(Bytes{0, 0, 1}, kMaxData);
    w.u8(0x00).u8(NODEOBJ_NVI_TIME_SET).chunk(Bytes{0x07, 0xE6, 3, 4, 5, 6, 7}, kMaxData);
    w.u8(0x08).u8(NODEOBJ_NVI_DATE_EVENT).chunk(Bytes(26, 1), kMaxData);
    w.u8(0x00).u8(NODEOBJ_NCI_MAX_STS_SEND_T).chunk(Bytes{0, 0, 0, 0, 2, 0, 0}, kMaxData);
    w.u8(0x02).u8(3);
    w.u8(0x01).u8(NODEOBJ_NVI_FILE_REQ);
    s.push_back({"other-nvs", w.out});
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  for (uint32_t i = 0; i < kSourceSize; ++i) g_store.source[i] = uint8_t(i * 7 + 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(fuzztavro::setup, [&] { one_input(data, size); });
  return 0;
}
