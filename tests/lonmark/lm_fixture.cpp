/*
 * Stands up two node objects on one simulated channel and lets a test drive and watch them from a
 * tap. start() creates the owner thread, brings up the stack and both nodes and binds their NVs;
 * the stack then signals that thread, which hands packets and timer events to the node objects.
 * What the nodes transmit collects in Env::seen until a take or clear() drops it. The thread finds
 * the test through g_env, so one Env is active at a time, from start() to stop().
 */
#include "tests/lonmark/lm_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "firmware/lonmark/fbobject.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/support/bytes.h"
#include "tests/tavro/tavro_fixture.h"

namespace lmtest {
namespace {

constexpr uint32_t kPacketBit = 0x1;
constexpr uint32_t kFtA = 0x2, kHbA = 0x4, kFtB = 0x8, kHbB = 0x10;

Env* g_env;
OssiThreadId g_owner;

struct Handle {
  Store* store;
  uint16_t index;
  bool writing;
  uint32_t pos;
};

uint16_t count_fn(TavroFtClient*, uintptr_t user) {
  auto* s = reinterpret_cast<Store*>(user);
  uint16_t n = 0;
  for (const MemFile& f : s->files) n = uint16_t(n + (f.name.empty() ? 0 : 1));
  return n;
}

// The result points into the store's single info record, so the next lookup on that store
// overwrites it. A name of 16 bytes or more fills the field without a terminating zero.
const TavroFtFileInfo* lookup_fn(TavroFtClient*, uint16_t index, uintptr_t user) {
  auto* s = reinterpret_cast<Store*>(user);
  if (index >= s->files.size() || s->files[index].name.empty()) return nullptr;
  s->info = {};
  std::memcpy(s->info.name, s->files[index].name.data(), std::min<size_t>(16, s->files[index].name.size()));
  s->info.size = uint32_t(s->files[index].data.size());
  s->info.type = s->files[index].type;
  return &s->info;
}

void* open_fn(TavroFtClient*, uint16_t index, uint8_t mode, uintptr_t user) {
  auto* s = reinterpret_cast<Store*>(user);
  if (index >= s->files.size() || s->files[index].name.empty()) return nullptr;
  ++s->opens;
  const bool writing = mode == 1 || mode == 6;
  // Mode 1 starts from nothing, mode 6 from the present contents. Both collect in the store's one
  // buffer, so a second open for writing resets what the first had gathered.
  if (writing) s->incoming = mode == 6 ? s->files[index].data : Bytes{};
  return new Handle{s, index, writing, 0};
}

// Frees the handle whichever way it is closed. A kept write replaces the file only when
// commit_result is 0; otherwise the old contents stay and the caller gets that result.
int close_fn(void* file, int discard, uintptr_t) {
  auto* h = static_cast<Handle*>(file);
  Store* s = h->store;
  int r = 0;
  if (discard) {
    ++s->discarded;
  } else {
    ++s->kept;
    r = h->writing ? s->commit_result : 0;
    if (h->writing && r == 0) s->files[h->index].data = s->incoming;
  }
  delete h;
  return r;
}

int seek_fn(void* file, uint32_t position, uintptr_t) {
  auto* h = static_cast<Handle*>(file);
  if (!h->store->seekable) return -1;
  h->pos = position;
  return 0;
}

int read_fn(void* file, uint8_t* buffer, int length, uintptr_t) {
  auto* h = static_cast<Handle*>(file);
  const Bytes& d = h->store->files[h->index].data;
  // Reading exactly at the end gives 0 bytes, beyond it -1: with 10 bytes stored, position 10
  // returns 0 and 11 fails.
  if (h->pos > d.size()) return -1;
  const int n = std::min<int>(length, int(d.size() - h->pos));
  if (n > 0) std::memcpy(buffer, d.data() + h->pos, size_t(n));
  h->pos += uint32_t(n);
  return n;
}

int write_fn(void* file, const uint8_t* data, int length, uintptr_t) {
  auto* h = static_cast<Handle*>(file);
  Store* s = h->store;
  int n = length;
  // The limit is a budget of the store that runs down across calls: with 10, two writes of 8
  // accept 8 and then 2, and later ones accept 0.
  if (s->write_limit >= 0) {
    n = std::min(n, s->write_limit);
    s->write_limit -= n;
  }
  if (s->incoming.size() < h->pos + uint32_t(n)) s->incoming.resize(h->pos + uint32_t(n));
  if (n > 0) std::memcpy(s->incoming.data() + h->pos, data, size_t(n));
  h->pos += uint32_t(n);
  return n;
}

void time_set_fn(KdiHandle node, const OssiTimeval* t) {
  Node& n = g_env->a.h == node ? g_env->a : g_env->b;
  n.times_set.push_back(*t);
}

void owner(uintptr_t, uintptr_t) {
  for (;;) {
    uint32_t got = 0;
    _OssiEventWait(kPacketBit | kFtA | kHbA | kFtB | kHbB, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    Env* e = g_env;
    if (e == nullptr) continue;
    if (got & kFtA) TavroNodeObjHandleFtEvent(e->a.h, kFtA);
    if (got & kHbA) TavroNodeObjHandleHbEvent(e->a.h, kHbA);
    if (got & kFtB) TavroNodeObjHandleFtEvent(e->b.h, kFtB);
    if (got & kHbB) TavroNodeObjHandleHbEvent(e->b.h, kHbB);
    // Empties the queue on each wake-up, since one packet bit can stand for several packets. A
    // packet goes to a node object, else to the test's hook, else it is confirmed here.
    while (void* p = TavroReceivePacket()) {
      if (TavroNodeObjPacketIn(p)) continue;
      if (e->other && e->other(p)) continue;
      TavroConfirmPacket(p);
    }
  }
}

void signal(TavroUnitCtx*) { _OssiEventSend(g_owner, kPacketBit); }

void bind(KdiHandle h, int32_t index, uint16_t selector, bool out) {
  TavroNvConfig cfg{};
  // The selector sits above two low bits, of which 2 marks an output: selector 0x201 as an output
  // gives 0x804 | 2 = 0x806.
  cfg.word = uint16_t(selector << 2 | (out ? 2 : 0));
  cfg.flags = out ? uint8_t(2 << 1) : 0;  // outputs unacknowledged
  cfg.addr_index = out ? 0 : -1;
  ASSERT_EQ(TavroUpdateNv(h, index, &cfg), 0);
}

void start_node(Node* n, KdiHandle h, uint16_t base, const Options& o, uint32_t ft, uint32_t hb) {
  n->h = h;
  n->base = base;
  TavroNodeObjInitRec init{};
  init.event_thread = g_owner;
  init.opt_config = o.config;
  init.opt_time_set = o.time_set;
  init.time_set = time_set_fn;
  init.opt_file_transfer = o.file_transfer;
  init.ft_event = ft;
  init.lookup = lookup_fn;
  init.count = count_fn;
  init.open = open_fn;
  init.close = close_fn;
  init.seek = n->store.seekable ? seek_fn : nullptr;
  init.read = read_fn;
  init.write = write_fn;
  // The file callbacks get the store's address back as their user value, so the Env must not move
  // while the nodes run.
  init.file_user = reinterpret_cast<uintptr_t>(&n->store);
  init.opt_heartbeat = o.heartbeat;
  init.hb_event = hb;
  init.max_sts_send_t = o.max_sts;
  init.opt_alarms = o.alarms;
  init.opt_date_event = o.date_event;
  ASSERT_EQ(TavroNodeObjInit(h, &init), 0);
  ASSERT_EQ(TavroNodeObjGetNvIdx(h, n->nv), 0);
  // The tap (1/20) is address entry 0.
  const uint8_t tap[8] = {0x01, 20 << 1, 0x30, 0xB0, 0x01, 0, 0, 0};
  ASSERT_EQ(TavroUpdateAddress(h, 0, tap), 0);
  for (int s = 0; s < NODEOBJ_NV_COUNT; ++s) {
    if (n->nv[s] == 0xFFFF) continue;
    if (s == NODEOBJ_NVI_DATE_EVENT) continue;  // unbound unless a test binds it
    const bool out = s == NODEOBJ_NVO_STATUS || s == NODEOBJ_NVO_FILE_STAT || s == NODEOBJ_NVO_ALARM ||
                     s == NODEOBJ_NVO_ALARM_2 || s == NODEOBJ_NVO_DATE_RESYNC;
    bind(h, n->nv[s], uint16_t(base + s), out);
  }
}

void pull(Env* e) {
  for (Bytes& f : wiretest::take_frames(&e->wire)) e->seen.push_back(std::move(f));
}

// The APDU of a frame from the node (subnet/node addressed, any domain).
bool apdu_of(const Bytes& r, uint8_t from, Bytes* apdu) {
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  if (r.size() < 4 || (r[3] & 0x7F) != from) return false;
  // Two leading bytes, then address and domain of variable length: a second byte of 0x39 picks a
  // 4-byte address and a 1-byte domain, so the APDU starts at 2 + 4 + 1 = 7.
  uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
  const uint32_t fmt = (r[1] >> 4) & 3;
  if (fmt == 0) {
    ++off;  // the transport header
  } else if (fmt != 3) {
    return false;
  }
  if (r.size() <= off) return false;
  apdu->assign(r.begin() + off, r.end());
  return true;
}

// Compares addresses, so pass e->a or e->b itself; a copy of node A would count as 2.
uint8_t node_number(const Env* e, const Node& n) { return &n == &e->a ? 1 : 2; }

}  // namespace

void start(Env* e, const Options& a, const Options& b) {
  g_env = e;
  // The thread must exist before TavroInit, whose signal callback sends to g_owner.
  ASSERT_EQ(_OssiThreadCreate(&g_owner, 50, 16384, owner, 0, 0), OSSI_OK);
  ASSERT_EQ(_OssiThreadStart(g_owner), OSSI_OK);
  TavroInitParams p;
  TavroInitStackInitStruct(&p);
  int32_t devices = 2;
  ASSERT_EQ(TavroInit(&devices, &p, signal), 0);
  e->wire.a = tavrotest::start_port("KdiPort1");
  e->wire.b = tavrotest::start_port("KdiPort2");
  ASSERT_NE(e->wire.a, 0u);
  ASSERT_NE(e->wire.b, 0u);
  wiretest::configure(e->wire.a, {});
  wiretest::configure(e->wire.b, {1, 2});
  media::cea709::tap_attach(&e->wire.tap, "tv");
  start_node(&e->a, e->wire.a, 0x100, a, kFtA, kHbA);
  start_node(&e->b, e->wire.b, 0x200, b, kFtB, kHbB);
  ASSERT_EQ(TavroNodeObjStart(e->a.h), 0);
  ASSERT_EQ(TavroNodeObjStart(e->b.h), 0);
  // Lets the start-up traffic pass before it is dropped, so a test begins with nothing collected.
  tavrotest::sleep_ms(50);
  clear(e);
}

void stop(Env* e) {
  TavroNodeObjShutdown(e->a.h);
  TavroNodeObjShutdown(e->b.h);
  e->other = nullptr;
  g_env = nullptr;
  _OssiThreadDelete(g_owner);
}

Bytes head_to(const Node& n) { return {0x01, 0x19, 0x01, 0x94, 0x01, uint8_t(0x80 | (n.base == 0x100 ? 1 : 2)), 0x4B}; }

void update(Env* e, const Node& n, int slot, const Bytes& data, uint32_t ms) {
  const uint16_t sel = uint16_t(n.base + slot);
  Bytes apdu = {uint8_t(0x80 | (sel >> 8)), uint8_t(sel)};
  testbytes::append(apdu, data);
  wiretest::tell(&e->wire, head_to(n), apdu, ms);
}

Bytes fetch(Env* e, const Node& n, int slot, uint32_t ms) {
  pull(e);
  Bytes r = wiretest::ask(&e->wire, head_to(n), {0x73, uint8_t(n.nv[slot])}, ms);
  // A good answer is 0x33, the index, then the value. A refusal and silence both come back as
  // empty.
  if (r.size() < 2 || r[0] != 0x33) return {};
  return Bytes(r.begin() + 2, r.end());
}

// Leaves e->seen in place, so calling it again returns the same updates along with newer ones.
std::vector<Seen> outputs(Env* e, const Node& n) {
  pull(e);
  std::vector<Seen> out;
  for (const Bytes& f : e->seen) {
    Bytes apdu;
    if (!apdu_of(f, node_number(e, n), &apdu) || apdu.size() < 2 || (apdu[0] & 0xC0) != 0x80) continue;
    const int sel = (apdu[0] & 0x3F) << 8 | apdu[1];
    if (sel < n.base || sel >= n.base + NODEOBJ_NV_COUNT) continue;
    out.push_back({sel - n.base, Bytes(apdu.begin() + 2, apdu.end())});
  }
  return out;
}

std::vector<Seen> take_outputs(Env* e, const Node& n) {
  std::vector<Seen> out = outputs(e, n);
  // This also drops the other node's frames: to check both after one action, call outputs() for
  // the first and take from the second.
  e->seen.clear();
  return out;
}

std::vector<Bytes> frames(Env* e) {
  pull(e);
  std::vector<Bytes> out = std::move(e->seen);
  e->seen.clear();
  return out;
}

void clear(Env* e) {
  pull(e);
  e->seen.clear();
}

Bytes hex(const char* text) { return wiretest::hex(text); }

}  // namespace lmtest
