// The CEA-852 protocol library: consistency line, debug output, message
// pool, packet codecs, channel routing information, digest, compact CR.
#include "firmware/cnip/cnip.h"

#include <md5.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {
constexpr const char* kSrc = "cnip";
// The notepad of the executive's task record that says the thread serves
// peers (OSSI keeps 13 to 15 for its thread start).
constexpr uint32_t kNoteServesPeers = 12;

// Tells whether the calling thread has set its notepad through cnip_serves_peers. A note that
// cannot be read counts as not set, so cnip_assert_failed may then take its pause.
bool serves_peers() {
  rtems_note note = 0;
  return rtems_task_get_note(RTEMS_SELF, kNoteServesPeers, &note) == RTEMS_SUCCESSFUL && note != 0;
}
}  // namespace

// ---------------------------------------------------------------- checks and debug output

uint32_t cnip_dbg_mask = 0;
FILE* cnip_dbg_stream = nullptr;

// Reports a failed check and returns, so the caller still has to refuse the bad input itself. The
// line goes out and is flushed before the tests for the pause, which leaves the report printed
// even where the pause is skipped.
void cnip_assert_failed(const char* source, int line, const char* function) {
  std::fprintf(stderr, "ASSERT FAILED: %s:%d, in %s()\n", source, line, function);
  std::fflush(stderr);
  // The pause lets the line out before the program goes on; it cannot be
  // taken inside a critical section or from an interrupt, and a thread that
  // serves peers does not take it: what a peer sends may reach the check
  // again and again.
  if (_Thread_Dispatch_disable_level != 0 || rtems_interrupt_is_in_progress() || serves_peers()) return;
  // The wait is given in milliseconds and turned into ticks, so it stays 200 ms when the tick
  // length changes.
  rtems_task_wake_after(rtems_interval(time_ms_to_ticks(200)));
}

// Marks the calling thread itself, so it has to be called from the thread that serves peers and
// not from the one that creates it.
void cnip_serves_peers() { rtems_task_set_note(RTEMS_SELF, kNoteServesPeers, 1); }

uint32_t cnip_get_dbg_mask() { return cnip_dbg_mask; }
void cnip_set_dbg_mask(uint32_t mask) { cnip_dbg_mask = mask; }
// A null stream sends debug output to stdout. The stream is borrowed: reset_cnip drops the pointer
// without closing the file.
void cnip_set_dbg_stream(FILE* stream) { cnip_dbg_stream = stream; }
// Goes straight to std::free, so it fits memory from malloc or realloc, such as the entry array
// cnip_buffer_to_cm grows. A cnip_msg comes from the pool and has to go through cnip_free_msg
// instead.
void cnip_free(void* p) { std::free(p); }

// One common bit between the mask and bits is enough to print. The function name goes out through
// fputs, so a percent sign in it is not taken as a format, and nothing is added between name and
// text or at the end: the format brings its own separator and newline.
void cnip_dbg_printf(uint32_t bits, const char* function, const char* format, ...) {
  if ((cnip_dbg_mask & bits) == 0) return;
  FILE* f = cnip_dbg_stream != nullptr ? cnip_dbg_stream : stdout;
  std::fputs(function, f);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
}

// Prints four bytes to a line, with the offset in hex in front. Six bytes give one line at 0000
// with four values and one at 0004 with two; a length of zero prints nothing.
void cnip_dbg_hexdump(uint32_t bits, const void* data, size_t length) {
  if ((cnip_dbg_mask & bits) == 0 || data == nullptr) return;
  FILE* f = cnip_dbg_stream != nullptr ? cnip_dbg_stream : stdout;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; i += 4) {
    std::fprintf(f, "%04x ", unsigned(i));
    for (size_t j = i; j < length && j < i + 4; ++j) std::fprintf(f, "%02x ", p[j]);
    std::fputc('\n', f);
  }
}

// ---------------------------------------------------------------- message pool

OssiBufPool* cnip_msg_pool_id = nullptr;
// Number of opens not yet released, including users still waiting for the pool to be made. It
// changes with dispatching disabled, and the pool is destroyed when it falls back to zero.
int pool_users = 0;
uint32_t cnip_msg_alloc_cnt = 0;
uint32_t cnip_msg_alloc_cnt_max = 0;

namespace {

// Set while one user makes the pool; the others wait for it.  When that
// user fails, the next waiter tries in its place.
bool pool_creating = false;

// Puts the module back to its power-on state. The pool is destroyed whatever pool_users says, so
// messages still held from before must not be used or freed afterwards. It takes no dispatch lock
// and so expects no other thread to be inside this module.
void reset_cnip() {
  if (cnip_msg_pool_id != nullptr) OssiBufferPoolDestroy(cnip_msg_pool_id);
  cnip_msg_pool_id = nullptr;
  pool_users = 0;
  pool_creating = false;
  cnip_msg_alloc_cnt = 0;
  cnip_msg_alloc_cnt_max = 0;
  cnip_dbg_mask = 0;
  cnip_dbg_stream = nullptr;
}

// Gate for functions that take a message. The order matters: null first, then the alignment to
// four bytes, and the tag last, because reading the tag through a null or misaligned pointer would
// itself be an error.
bool msg_ok(const cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, msg != nullptr)) return false;
  if (!CNIP_CHECK(kSrc, (reinterpret_cast<uintptr_t>(msg) & 3) == 0)) return false;
  return CNIP_CHECK(kSrc, msg->tag == CNIP_MSG_TAG);
}

// Counts a message just taken from the pool and raises the high-water mark. Both counters change
// with dispatching disabled so that two threads allocating at once cannot lose a count.
void count_alloc() {
  _Thread_Disable_dispatch();
  ++cnip_msg_alloc_cnt;
  if (cnip_msg_alloc_cnt > cnip_msg_alloc_cnt_max) cnip_msg_alloc_cnt_max = cnip_msg_alloc_cnt;
  _Thread_Enable_dispatch();
}

// The header holds the extension length in 32-bit words, so a byte of 3 means 12 bytes. The byte
// can express up to 1020, which is why callers compare the result with CNIP_EXTHDR_MAX before
// relying on it.
int ext_bytes(const cnip_msg* msg) { return 4 * msg->pkt[CNIP_HDR_EXT_OFS]; }

}  // namespace

// There is no constructor: the pool is made on the first cnip_msg_pool_init. Rank 40 places the
// reset among those of other modules, lower ranks running first.
BSP_STARTUP_ENTRY(cnip, "cnip", 40, nullptr, reset_cnip);

// Opens the shared pool, making it for the first user. Each successful call needs one
// cnip_msg_pool_free; a call that returns -1 has already taken its count back and must not be
// released. It may sleep, so it belongs in a task and not in an interrupt.
int cnip_msg_pool_init() {
  _Thread_Disable_dispatch();
  // The user is counted before the pool is there, so that another user's release during the wait
  // cannot bring the count to zero and destroy a pool this caller is about to use.
  ++pool_users;
  for (;;) {
    if (cnip_msg_pool_id != nullptr) {
      _Thread_Enable_dispatch();
      return 0;
    }
    if (!pool_creating) break;
    // Dispatching has to be on for the sleep, or the creating thread could not run to finish.
    // After one tick the loop looks at both the pool and pool_creating again, since either may
    // have changed meanwhile.
    _Thread_Enable_dispatch();
    rtems_task_wake_after(1);
    _Thread_Disable_dispatch();
  }
  pool_creating = true;
  _Thread_Enable_dispatch();
  // The pool is made with dispatching enabled; pool_creating, set beforehand, keeps other callers
  // from making a second one in that time.
  OssiBufPool* pool = OssiBufferPoolCreate(CNIP_MSG_POOL_BUFFER, CNIP_MSG_POOL_COUNT, CNIP_MSG_POOL_LIMIT);
  _Thread_Disable_dispatch();
  // The flag is cleared in the same dispatch-disabled stretch that publishes the pool or gives up
  // the count. A waiter therefore sees either the finished pool or a free turn, not a gap between
  // the two.
  pool_creating = false;
  if (pool == nullptr) {
    --pool_users;
    _Thread_Enable_dispatch();
    return -1;
  }
  cnip_msg_pool_id = pool;
  _Thread_Enable_dispatch();
  return 0;
}

// Releases one open. The last release destroys the pool, so messages must have been freed by then:
// a buffer kept longer would belong to a pool that is gone.
void cnip_msg_pool_free() {
  _Thread_Disable_dispatch();
  if (pool_users <= 0) {
    _Thread_Enable_dispatch();
    // The check stands after dispatching is enabled again, so that a failure is reported outside
    // the critical section.
    CNIP_CHECK(kSrc, pool_users > 0);  // a release without an open
    return;
  }
  if (--pool_users > 0) {
    _Thread_Enable_dispatch();
    return;
  }
  // The pointer is taken out of the global before the pool is destroyed. A user who opens from
  // here on finds null and makes a new pool instead of picking up the dying one.
  OssiBufPool* pool = cnip_msg_pool_id;
  cnip_msg_pool_id = nullptr;
  _Thread_Enable_dispatch();
  OssiBufferPoolDestroy(pool);
}

// Takes a buffer and fills in the packet header; the caller writes the payload. Null comes back
// for a missing pool, a length outside 0 to CNIP_PAYLOAD_MAX or an exhausted pool. The caller owns
// the message until cnip_free_msg and needs the pool held open for as long.
cnip_msg* cnip_alloc_msg(uint8_t type, int payload_len) {
  OssiBufPool* pool = cnip_msg_pool_id;
  if (!CNIP_CHECK(kSrc, pool != nullptr)) return nullptr;
  if (!CNIP_CHECK(kSrc, payload_len >= 0 && payload_len <= CNIP_PAYLOAD_MAX)) return nullptr;
  auto* msg = static_cast<cnip_msg*>(OssiBufferPoolAlloc(pool, uint32_t(payload_len + CNIP_MSG_OVERHEAD)));
  if (msg == nullptr) return nullptr;
  // Clears the record's fields and the packet header but not the payload. Callers must write the
  // whole payload, or whatever the buffer held before would go out with the packet.
  std::memset(msg, 0, offsetof(cnip_msg, pkt) + CNIP_HDR_SIZE);
  msg->tag = CNIP_MSG_TAG;
  count_alloc();
  // The size field covers header and payload; cnip_msg_add_exthdr later adds the extension to it.
  // The digest is not counted, as cnip_md5_calc places it right behind this size.
  cnip_wr16(msg->pkt + CNIP_HDR_SIZE_OFS, uint16_t(payload_len + CNIP_HDR_SIZE));
  msg->pkt[CNIP_HDR_VERSION_OFS] = CNIP_VERSION;
  msg->pkt[CNIP_HDR_TYPE_OFS] = type;
  msg->payload = msg->pkt + CNIP_HDR_SIZE;
  msg->payload_len = uint16_t(payload_len);
  if (type == CNIP_PKT_DATA) msg->xport_flags = CNIP_XPORT_UDP;
  return msg;
}

// Makes a separate message with the same header, payload and digest. It copies the record as raw
// bytes and then corrects the pointers that lead into the record itself; the clone is counted and
// freed on its own.
cnip_msg* cnip_clone_msg(const cnip_msg* msg) {
  if (!msg_ok(msg)) return nullptr;
  OssiBufPool* pool = cnip_msg_pool_id;
  if (!CNIP_CHECK(kSrc, pool != nullptr)) return nullptr;
  // Everything up to the end of the payload and the digest (or its room).
  size_t offset = size_t(msg->payload - msg->pkt);
  // Room for at least CNIP_DIGEST_SIZE bytes is taken along even when digest_len is zero, so that
  // cnip_md5_calc can also be run on the clone.
  size_t copy = offsetof(cnip_msg, pkt) + offset + msg->payload_len +
                std::max<size_t>(CNIP_DIGEST_SIZE, msg->digest_len);
  // Not smaller than cnip_alloc_msg would have asked for with this payload, so the clone has the
  // same spare room as a fresh message.
  size_t size = std::max(copy, CNIP_MSG_OVERHEAD + msg->payload_len);
  auto* c = static_cast<cnip_msg*>(OssiBufferPoolAlloc(pool, uint32_t(size)));
  if (c == nullptr) return nullptr;
  std::memcpy(c, msg, copy);
  count_alloc();
  // The copied pointer still leads into the original's buffer, so it is set again from the offset.
  // The same goes for a dest_list that named the original's own peer; a list kept elsewhere stays
  // shared by both messages.
  c->payload = c->pkt + offset;
  if (msg->dest_list == &msg->peer) c->dest_list = &c->peer;
  return c;
}

// Null is accepted and ignored. For a live message the tag is cleared first, then the count goes
// down, then the buffer returns to the pool, after which the pointer is dead.
void cnip_free_msg(cnip_msg* msg) {
  if (msg == nullptr) return;
  if (!CNIP_CHECK(kSrc, (reinterpret_cast<uintptr_t>(msg) & 3) == 0)) return;
  if (msg->tag != CNIP_MSG_TAG) {
    // Freed already, or never one of ours: giving it to the pool again
    // would corrupt the pool, so it stays where it is.
    std::printf("*** msg alloc cnt = %d.\n", int(cnip_msg_alloc_cnt));
    std::fflush(stdout);
    CNIP_CHECK(kSrc, msg->tag == CNIP_MSG_TAG);
    return;
  }
  // With the tag gone, a second free of the same buffer, not yet handed out again, ends in the
  // branch above.
  msg->tag = 0;
  _Thread_Disable_dispatch();
  // The result is kept in a local so that the check can report it after dispatching is enabled. A
  // count already at zero is left there, since an unsigned decrement would wrap to the largest
  // value.
  bool counted = cnip_msg_alloc_cnt >= 1;
  if (counted) --cnip_msg_alloc_cnt;
  _Thread_Enable_dispatch();
  CNIP_CHECK(kSrc, counted);
  OssiBufferPoolFree(msg);
}

// Sets the extension header to size bytes and returns size, or -1. The header's bytes are left for
// the caller to fill. With 20 payload bytes, no old extension and size 12, the payload moves up
// 12, the length byte becomes 3 and the size field grows from header plus 20 to header plus 32.
// Call it before cnip_md5_calc, which hashes these bytes and places the digest behind them.
int cnip_msg_add_exthdr(cnip_msg* msg, int size) {
  if (!msg_ok(msg)) return -1;
  if (!CNIP_CHECK(kSrc, size >= 0 && size <= CNIP_EXTHDR_MAX && size % 4 == 0)) return -1;
  int old = ext_bytes(msg);
  if (!CNIP_CHECK(kSrc, old <= CNIP_EXTHDR_MAX)) return -1;
  // The call sets the extension header's length; an existing one is
  // replaced, so the size field keeps matching the header.
  std::memmove(msg->pkt + CNIP_HDR_SIZE + size, msg->pkt + CNIP_HDR_SIZE + old, msg->payload_len);
  msg->pkt[CNIP_HDR_EXT_OFS] = uint8_t(size / 4);
  uint16_t pkt_size = cnip_rd16(msg->pkt + CNIP_HDR_SIZE_OFS);
  cnip_wr16(msg->pkt + CNIP_HDR_SIZE_OFS, uint16_t(pkt_size + size - old));
  msg->payload = msg->pkt + CNIP_HDR_SIZE + size;
  return size;
}

// ---------------------------------------------------------------- DC

namespace {

// The record keeps a single multicast address, so a count above one is written as 1. The size
// calculation and the writer share these three helpers, which keeps the computed size equal to the
// bytes written.
int dc_mcast_cnt(const cnip_dc* dc) { return dc->mcast_cnt != 0 ? 1 : 0; }
int dc_nid_len(const cnip_dc* dc) { return std::min<int>(dc->nid_len, CNIP_DC_NID_MAX); }
int dc_name_len(const cnip_dc* dc) { return int(strnlen(dc->name, CNIP_DC_NAME_MAX)); }

}  // namespace

// Fixed part, 8 bytes for a multicast address, the node ids, one length byte and the name without
// a NUL. With no multicast address, 6 node id bytes and the name "gw" that is CNIP_DC_FIXED + 0 +
// 6 + 1 + 2.
int cnip_calc_dc_pkt_size(const cnip_dc* dc) {
  if (!CNIP_CHECK(kSrc, dc != nullptr)) return 0;
  return CNIP_DC_FIXED + 8 * dc_mcast_cnt(dc) + dc_nid_len(dc) + 1 + dc_name_len(dc);
}

// Writes the body and returns its size, or 0. The whole of len is cleared first, not just the size
// used, so gaps and reserved bytes such as byte 9 go out as zero.
int cnip_dc_to_buffer(const cnip_dc* dc, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, dc != nullptr && buf != nullptr)) return 0;
  int size = cnip_calc_dc_pkt_size(dc);
  if (!CNIP_CHECK(kSrc, len >= size)) return 0;
  std::memset(buf, 0, size_t(len));
  int n = dc_mcast_cnt(dc);
  int nid = dc_nid_len(dc);
  int name = dc_name_len(dc);
  cnip_wr32(buf + 0, dc->datetime);
  buf[4] = dc->cnip_flags;
  buf[5] = dc->router_type;
  buf[6] = dc->cea709_flags;
  buf[7] = dc->node_type;
  buf[8] = uint8_t(n);
  cnip_wr16(buf + 10, dc->cto);
  cnip_wr16(buf + 12, uint16_t(nid));
  cnip_wr16(buf + 14, dc->port);
  cnip_wr32(buf + 16, dc->ip);
  cnip_wr32(buf + 20, dc->cm_datetime);
  cnip_wr32(buf + 24, dc->sl_datetime);
  cnip_wr32(buf + 28, dc->cs_ip);
  cnip_wr32(buf + 32, dc->ts_ip[0]);
  cnip_wr32(buf + 36, dc->ts_ip[1]);
  cnip_wr16(buf + 40, dc->cs_port);
  cnip_wr16(buf + 42, dc->ts_port[0]);
  cnip_wr16(buf + 44, dc->ts_port[1]);
  uint8_t* p = buf + CNIP_DC_FIXED;
  if (n != 0) {
    cnip_wr32(p, dc->mcast.ip);
    cnip_wr16(p + 4, dc->mcast.port);
    p += 8;
  }
  std::memcpy(p, dc->nid, size_t(nid));
  p += nid;
  *p++ = uint8_t(name);
  std::memcpy(p, dc->name, size_t(name));
  return size;
}

// Parses a DC body and returns the bytes taken, or 0 when it is refused. A body too short leaves
// dc as it was, while one with IP address zero still delivers the fixed fields. Fields the body
// does not bring, such as the multicast address when its count is zero, keep their old values.
int cnip_buffer_to_dc(const uint8_t* buf, int len, cnip_dc* dc) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && dc != nullptr)) return 0;
  if (len < CNIP_DC_FIXED) return 0;
  int n = buf[8];
  int nid_len = cnip_rd16(buf + 12);
  // A body may list several multicast addresses; the first is kept, but the offset has to skip the
  // whole list. With n = 2 the node ids start at CNIP_DC_FIXED + 16.
  int nid_at = CNIP_DC_FIXED + 8 * n;
  int name_at = nid_at + nid_len;  // the name's length byte
  // Ensures that the name's length byte lies inside the body before it is read; the test after it
  // then covers the name itself.
  if (name_at + 1 > len) return 0;
  int name_len = buf[name_at];
  if (name_at + 1 + name_len > len) return 0;

  cnip_dc d = *dc;
  d.datetime = cnip_rd32(buf + 0);
  d.cnip_flags = buf[4];
  d.router_type = buf[5];
  d.cea709_flags = buf[6];
  d.node_type = buf[7];
  d.mcast_cnt = n != 0 ? 1 : 0;
  d.reserved = buf[9];
  d.cto = cnip_rd16(buf + 10);
  // The stored length is cut to the record's room, while name_at was worked out from the full
  // length on the wire, so an oversized node id list does not shift the name.
  d.nid_len = uint16_t(std::min(nid_len, CNIP_DC_NID_MAX));
  d.port = cnip_rd16(buf + 14);
  d.ip = cnip_rd32(buf + 16);
  d.cm_datetime = cnip_rd32(buf + 20);
  d.sl_datetime = cnip_rd32(buf + 24);
  d.cs_ip = cnip_rd32(buf + 28);
  d.ts_ip[0] = cnip_rd32(buf + 32);
  d.ts_ip[1] = cnip_rd32(buf + 36);
  d.cs_port = cnip_rd16(buf + 40);
  d.ts_port[0] = cnip_rd16(buf + 42);
  d.ts_port[1] = cnip_rd16(buf + 44);
  if (d.ip == 0) {
    // Callers reject such a DC; the fixed fields are theirs to look at.
    *dc = d;
    return 0;
  }
  if (n != 0) {
    d.mcast.ip = cnip_rd32(buf + CNIP_DC_FIXED);
    d.mcast.port = cnip_rd16(buf + CNIP_DC_FIXED + 4);
    d.mcast.spare = 0;
  }
  std::memset(d.nid, 0, sizeof d.nid);
  std::memcpy(d.nid, buf + nid_at, d.nid_len);
  int copied = std::min(name_len, CNIP_DC_NAME_MAX);
  std::memset(d.name, 0, sizeof d.name);
  std::memcpy(d.name, buf + name_at + 1, size_t(copied));
  // Some devices count a terminating NUL in the length: the name is what
  // stands before the first NUL, nothing behind it is kept.
  size_t shown = strnlen(d.name, sizeof d.name);
  std::memset(d.name + shown, 0, sizeof d.name - shown);
  *dc = d;
  // Counts the name bytes copied, before the cut at a NUL. For a name longer than CNIP_DC_NAME_MAX
  // this is less than the body holds.
  return name_at + 1 + copied;
}

// ---------------------------------------------------------------- CM and SL

namespace {

// The rule for a member list: no entries array exactly when the capacity is zero, and a count
// within the capacity. A cnip_cm must therefore be zeroed before its first use.
bool cm_consistent(const cnip_cm* cm) {
  return CNIP_CHECK(kSrc, (cm->capacity == 0) == (cm->entries == nullptr) && cm->count <= cm->capacity);
}

bool sl_consistent(const cnip_sl* sl) {
  return CNIP_CHECK(kSrc, (sl->capacity == 0) == (sl->entries == nullptr) && sl->count <= sl->capacity);
}

}  // namespace

// A valid body has at least 16 bytes, so 0 is free to mean failure. Three members give 16 + 12 * 3
// = 52.
int cnip_calc_cm_pkt_size(const cnip_cm* cm) {
  if (!CNIP_CHECK(kSrc, cm != nullptr) || !cm_consistent(cm)) return 0;
  return 16 + 12 * cm->count;
}

int cnip_cm_to_buffer(const cnip_cm* cm, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, cm != nullptr && buf != nullptr)) return 0;
  int size = cnip_calc_cm_pkt_size(cm);
  if (size == 0 || !CNIP_CHECK(kSrc, len >= size)) return 0;
  std::memset(buf, 0, size_t(len));
  cnip_wr32(buf + 0, cm->datetime);
  cnip_wr32(buf + 4, cm->sl_datetime);
  cnip_wr16(buf + 12, cm->count);
  uint8_t* p = buf + 16;
  for (int i = 0; i < cm->count; ++i, p += 12) {
    cnip_wr32(p, cm->entries[i].ip);
    cnip_wr16(p + 4, cm->entries[i].port);
    cnip_wr32(p + 8, cm->entries[i].cr_datetime);
  }
  return size;
}

// Replaces the list with the one in the body and returns the bytes read. The entries array is
// reused or grown, so pointers into it do not survive the call. A short body is refused before
// anything in cm changes.
int cnip_buffer_to_cm(const uint8_t* buf, int len, cnip_cm* cm) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && cm != nullptr) || !cm_consistent(cm)) return 0;
  if (len < 16) return 0;
  int n = cnip_rd16(buf + 12);
  int size = 16 + 12 * n;
  if (size > len) return 0;
  if (cm->capacity < n) {
    // Grows with 32 entries to spare so that a slowly growing channel does not reallocate on each
    // update: 40 members in an empty list give room for 72. The cap keeps the value within the
    // 16-bit capacity field.
    int capacity = std::min(n + 32, 0xFFFF);
    void* grown = std::realloc(cm->entries, size_t(capacity) * sizeof(cnip_cm_entry));
    if (grown == nullptr) {
      // A failed realloc leaves the old block allocated, so it is freed here and the list emptied
      // in a state cm_consistent accepts. The earlier members are lost in this case.
      std::free(cm->entries);
      cm->entries = nullptr;
      cm->capacity = 0;
      cm->count = 0;
      return 0;
    }
    cm->entries = static_cast<cnip_cm_entry*>(grown);
    cm->capacity = uint16_t(capacity);
  }
  cm->datetime = cnip_rd32(buf + 0);
  cm->sl_datetime = cnip_rd32(buf + 4);
  cm->reserved = cnip_rd32(buf + 8);
  cm->count = uint16_t(n);
  const uint8_t* p = buf + 16;
  for (int i = 0; i < n; ++i, p += 12) {
    cm->entries[i].ip = cnip_rd32(p);
    cm->entries[i].port = cnip_rd16(p + 4);
    cm->entries[i].spare = 0;
    cm->entries[i].cr_datetime = cnip_rd32(p + 8);
  }
  return size;
}

int cnip_calc_sl_pkt_size(const cnip_sl* sl) {
  if (!CNIP_CHECK(kSrc, sl != nullptr) || !sl_consistent(sl)) return 0;
  return 8 + 8 * sl->count;
}

int cnip_sl_to_buffer(const cnip_sl* sl, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, sl != nullptr && buf != nullptr)) return 0;
  int size = cnip_calc_sl_pkt_size(sl);
  if (size == 0 || !CNIP_CHECK(kSrc, len >= size)) return 0;
  std::memset(buf, 0, size_t(len));
  cnip_wr32(buf + 0, sl->datetime);
  buf[4] = sl->count;
  uint8_t* p = buf + 8;
  for (int i = 0; i < sl->count; ++i, p += 8) {
    cnip_wr32(p, sl->entries[i].ip);
    cnip_wr16(p + 4, sl->entries[i].port);
  }
  return size;
}

// Same scheme as cnip_buffer_to_cm, with a one-byte count and 8 spare entries. A count of 5 needs
// 8 + 8 * 5 = 48 bytes and, from an empty list, allocates room for 13.
int cnip_buffer_to_sl(const uint8_t* buf, int len, cnip_sl* sl) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && sl != nullptr) || !sl_consistent(sl)) return 0;
  if (len < 8) return 0;
  int n = buf[4];
  int size = 8 + 8 * n;
  if (size > len) return 0;
  if (sl->capacity < n) {
    int capacity = n + 8;
    void* grown = std::realloc(sl->entries, size_t(capacity) * sizeof(cnip_sl_entry));
    if (grown == nullptr) {
      std::free(sl->entries);
      sl->entries = nullptr;
      sl->capacity = 0;
      sl->count = 0;
      return 0;
    }
    sl->entries = static_cast<cnip_sl_entry*>(grown);
    sl->capacity = uint16_t(capacity);
  }
  sl->datetime = cnip_rd32(buf + 0);
  sl->count = uint8_t(n);
  const uint8_t* p = buf + 8;
  for (int i = 0; i < n; ++i, p += 8) {
    sl->entries[i].ip = cnip_rd32(p);
    sl->entries[i].port = cnip_rd16(p + 4);
    sl->entries[i].spare = 0;
  }
  return size;
}

// ---------------------------------------------------------------- CR

namespace {

// Sizes on the wire: the fixed part, one subnet/node item and one domain. The structures in memory
// are laid out differently, so the codecs below go field by field and do not copy them whole.
constexpr int kCrBase = 28;
constexpr int kWireSn = 6;
constexpr int kWireDom = 72;

// An array with a non-zero count must exist. The reverse is allowed: an array may be there while
// its count is zero.
bool cri_consistent(const cnip_cri* cri) {
  return CNIP_CHECK(kSrc, (cri->nid_cnt == 0 || cri->nids != nullptr) && (cri->sn_cnt == 0 || cri->sns != nullptr) &&
                              (cri->dom_cnt == 0 || cri->doms != nullptr));
}

// Writes just the fixed fields that do not belong to the cri part. Bytes 17, 18, 20, 21 and 24 to
// 27 are not touched, so the caller must clear or fill them: cnip_cr_to_buffer does both.
void put_cr_base(const cnip_cr* cr, uint8_t* buf) {
  cnip_wr32(buf + 0, cr->datetime);
  cnip_wr16(buf + 4, cr->mcast_port);
  cnip_wr16(buf + 6, cr->ucast_port);
  cnip_wr32(buf + 8, cr->mcast_ip);
  cnip_wr32(buf + 12, cr->ucast_ip);
  buf[16] = cr->cnip_flags;
  buf[19] = cr->node_type;
  buf[22] = 0;
  buf[23] = 0;
}

void get_cr_base(const uint8_t* buf, cnip_cr* cr) {
  cr->datetime = cnip_rd32(buf + 0);
  cr->mcast_port = cnip_rd16(buf + 4);
  cr->ucast_port = cnip_rd16(buf + 6);
  cr->mcast_ip = cnip_rd32(buf + 8);
  cr->ucast_ip = cnip_rd32(buf + 12);
  cr->cnip_flags = buf[16];
  cr->node_type = buf[19];
}

}  // namespace

int cnip_calc_cr_pkt_size(const cnip_cr* cr) {
  if (!CNIP_CHECK(kSrc, cr != nullptr) || !cri_consistent(&cr->cri)) return 0;
  return kCrBase + CNIP_NID_SIZE * cr->cri.nid_cnt + kWireSn * cr->cri.sn_cnt + kWireDom * cr->cri.dom_cnt;
}

// Writes the fixed part, then node ids, subnet/node items and domains without gaps. Bytes 20, 24
// and 26 hold the lengths of these sections in bytes, not element counts; at 255 domains that is
// 72 * 255 = 18360, which still fits 16 bits.
int cnip_cr_to_buffer(const cnip_cr* cr, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, cr != nullptr && buf != nullptr)) return 0;
  int size = cnip_calc_cr_pkt_size(cr);
  if (size == 0 || !CNIP_CHECK(kSrc, len >= size)) return 0;
  std::memset(buf, 0, size_t(len));
  const cnip_cri& cri = cr->cri;
  put_cr_base(cr, buf);
  buf[17] = cri.router_type;
  buf[18] = cri.flags;
  cnip_wr16(buf + 20, uint16_t(CNIP_NID_SIZE * cri.nid_cnt));
  cnip_wr16(buf + 24, uint16_t(kWireSn * cri.sn_cnt));
  cnip_wr16(buf + 26, uint16_t(kWireDom * cri.dom_cnt));
  uint8_t* p = buf + kCrBase;
  for (int i = 0; i < cri.nid_cnt; ++i, p += CNIP_NID_SIZE) std::memcpy(p, cri.nids[i].id, CNIP_NID_SIZE);
  for (int i = 0; i < cri.sn_cnt; ++i, p += kWireSn) {
    p[0] = cri.sns[i].subnet;
    p[1] = cri.sns[i].node;
    cnip_wr16(p + 2, cri.sns[i].dom_idx);
    cnip_wr16(p + 4, cri.sns[i].nid_idx);
  }
  for (int i = 0; i < cri.dom_cnt; ++i, p += kWireDom) {
    const cnip_dom& d = cri.doms[i];
    int dlen = std::min<int>(d.len, CNIP_DOMAIN_ID_MAX);
    std::memcpy(p, d.subnet_mask, CNIP_MASK_SIZE);
    std::memcpy(p + 32, d.group_mask, CNIP_MASK_SIZE);
    p[64] = uint8_t(dlen);
    std::memcpy(p + 66, d.id, size_t(dlen));
  }
  return size;
}

// Parses a CR body into freshly allocated arrays and swaps them in at the end, so that a refused
// body or a failed allocation leaves cr as it was. The arrays already in cr are freed, which means
// they must be null or come from malloc.
int cnip_buffer_to_cr(const uint8_t* buf, int len, cnip_cr* cr) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && cr != nullptr)) return 0;
  if (len < kCrBase) return 0;
  int nid_bytes = cnip_rd16(buf + 20);
  int sn_bytes = cnip_rd16(buf + 24);
  int dom_bytes = cnip_rd16(buf + 26);
  // Elements are counted by whole division, but the sections are placed by their byte lengths.
  // Left-over bytes at the end of a section are thus skipped without shifting the next one.
  int nn = nid_bytes / CNIP_NID_SIZE;
  int sn = sn_bytes / kWireSn;
  int dn = dom_bytes / kWireDom;
  int size = kCrBase + nid_bytes + sn_bytes + dom_bytes;
  if (size > len) return 0;
  // The record counts in bytes; a body with more elements is refused
  // rather than folded into wrapped counts.
  if (nn > 0xFF || sn > 0xFF || dn > 0xFF) return 0;
  const uint8_t* nid_at = buf + kCrBase;
  const uint8_t* sn_at = nid_at + nid_bytes;
  const uint8_t* dom_at = sn_at + sn_bytes;

  // Items that name a domain or node id outside the body are dropped. This pass counts those that
  // stay, to size the array; the copying loop below must apply the same test, or it would write
  // past the array.
  int kept = 0;
  for (int i = 0; i < sn; ++i) {
    const uint8_t* p = sn_at + kWireSn * i;
    if (cnip_rd16(p + 2) < dn && cnip_rd16(p + 4) < nn) ++kept;
  }
  auto* nids = nn != 0 ? static_cast<cnip_nid*>(std::malloc(sizeof(cnip_nid) * size_t(nn))) : nullptr;
  auto* sns = kept != 0 ? static_cast<cnip_sn*>(std::malloc(sizeof(cnip_sn) * size_t(kept))) : nullptr;
  auto* doms = dn != 0 ? static_cast<cnip_dom*>(std::malloc(sizeof(cnip_dom) * size_t(dn))) : nullptr;
  if ((nn != 0 && nids == nullptr) || (kept != 0 && sns == nullptr) || (dn != 0 && doms == nullptr)) {
    std::free(nids);
    std::free(sns);
    std::free(doms);
    return 0;
  }
  for (int i = 0; i < nn; ++i) std::memcpy(nids[i].id, nid_at + CNIP_NID_SIZE * i, CNIP_NID_SIZE);
  for (int i = 0, k = 0; i < sn; ++i) {
    const uint8_t* p = sn_at + kWireSn * i;
    uint16_t dom_idx = cnip_rd16(p + 2);
    uint16_t nid_idx = cnip_rd16(p + 4);
    if (dom_idx >= dn || nid_idx >= nn) continue;
    sns[k++] = cnip_sn{p[0], p[1], dom_idx, nid_idx, 0};
  }
  for (int i = 0; i < dn; ++i) {
    const uint8_t* p = dom_at + kWireDom * i;
    cnip_dom& d = doms[i];
    std::memcpy(d.subnet_mask, p, CNIP_MASK_SIZE);
    std::memcpy(d.group_mask, p + 32, CNIP_MASK_SIZE);
    d.len = std::min<uint8_t>(p[64], CNIP_DOMAIN_ID_MAX);
    d.spare = 0;
    std::memcpy(d.id, p + 66, CNIP_DOMAIN_ID_MAX);
  }

  // Nothing can fail from here on, so the old contents may now be replaced.
  get_cr_base(buf, cr);
  cnip_cri& cri = cr->cri;
  cri.router_type = buf[17];
  cri.flags = buf[18];
  std::free(cri.nids);
  std::free(cri.sns);
  std::free(cri.doms);
  cri.nids = nids;
  cri.sns = sns;
  cri.doms = doms;
  cri.nid_cnt = uint8_t(nn);
  // The count is that of the items kept, not of those in the body. The returned size still covers
  // the dropped ones, as it says how many bytes of the body were used.
  cri.sn_cnt = uint8_t(kept);
  cri.dom_cnt = uint8_t(dn);
  return size;
}

// Writes the fixed part without looking at the arrays. The section lengths and the other bytes
// that put_cr_base skips keep what the buffer held before.
int cnip_cr_base_to_buffer(const cnip_cr* cr, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, cr != nullptr && buf != nullptr)) return 0;
  if (!CNIP_CHECK(kSrc, len >= kCrBase)) return 0;
  put_cr_base(cr, buf);
  return kCrBase;
}

int cnip_buffer_to_cr_base(const uint8_t* buf, int len, cnip_cr* cr) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && cr != nullptr)) return 0;
  if (len < kCrBase) return 0;
  get_cr_base(buf, cr);
  return kCrBase;
}

// ---------------------------------------------------------------- statistics, requests, ACK, segments, NAT

int cnip_stat_to_buffer(const uint32_t* words, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, words != nullptr && buf != nullptr)) return 0;
  if (!CNIP_CHECK(kSrc, len >= CNIP_STAT_SIZE)) return 0;
  for (int i = 0; i < CNIP_STAT_WORDS; ++i) cnip_wr32(buf + 4 * i, words[i]);
  return CNIP_STAT_SIZE;
}

// Reads as many whole words as the body holds and returns their size in bytes. A body of 10 bytes
// gives two words, the rest set to CNIP_STAT_UNKNOWN, and returns 8.
int cnip_buffer_to_stat(const uint8_t* buf, int len, uint32_t* words) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && words != nullptr)) return 0;
  // Words the body does not hold are unknown, also when it holds none:
  // nothing of an earlier record is left to pass for a counter.
  int n = len > 0 ? std::min(len, CNIP_STAT_SIZE) / 4 : 0;
  for (int i = 0; i < CNIP_STAT_WORDS; ++i) words[i] = i < n ? cnip_rd32(buf + 4 * i) : CNIP_STAT_UNKNOWN;
  return 4 * n;
}

// Writes 16 bytes, or 20 when there is a port and the buffer has room for it. A buffer between the
// two sizes gets the 16-byte form without the port, so the caller should look at the returned
// size.
int cnip_req_to_buffer(const cnip_req* req, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, req != nullptr && buf != nullptr)) return 0;
  if (len < 16) return 0;
  cnip_wr32(buf + 0, req->datetime);
  buf[4] = req->flags;
  // The request id sits at an odd offset, which is why it is written by the byte helper and not
  // through a 16-bit pointer.
  cnip_wr16(buf + 5, req->req_id);
  buf[7] = req->seg;
  cnip_wr32(buf + 8, 0);
  cnip_wr32(buf + 12, req->ip);
  if (req->port == 0 || len < 20) return 16;
  cnip_wr16(buf + 16, 0);
  cnip_wr16(buf + 18, req->port);
  return 20;
}

int cnip_buffer_to_req(const uint8_t* buf, int len, cnip_req* req) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && req != nullptr)) return 0;
  if (len < 16) return 0;
  req->datetime = cnip_rd32(buf + 0);
  req->flags = buf[4];
  req->req_id = cnip_rd16(buf + 5);
  req->seg = buf[7];
  req->reserved = cnip_rd32(buf + 8);
  req->ip = cnip_rd32(buf + 12);
  // The port is read only from a body that holds it.
  if (len < 20) {
    req->port = 0;
    return 16;
  }
  req->port = cnip_rd16(buf + 18);
  return 20;
}

namespace {

// Shared 8-byte head of acknowledgements and segments: the two differ just in the meaning of byte
// 4, a reason in one and flags in the other.
void put_head8(uint8_t* buf, uint32_t datetime, uint8_t flags, uint16_t req_id, uint8_t seg) {
  cnip_wr32(buf + 0, datetime);
  buf[4] = flags;
  cnip_wr16(buf + 5, req_id);
  buf[7] = seg;
}

}  // namespace

int cnip_ack_to_buffer(const cnip_ack* ack, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, ack != nullptr && buf != nullptr)) return 0;
  if (!CNIP_CHECK(kSrc, len >= 8)) return 0;
  put_head8(buf, ack->datetime, ack->reason, ack->req_id, ack->seg);
  return 8;
}

int cnip_buffer_to_ack(const uint8_t* buf, int len, cnip_ack* ack) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && ack != nullptr)) return 0;
  if (len < 8) return 0;
  ack->datetime = cnip_rd32(buf);
  ack->reason = buf[4];
  ack->req_id = cnip_rd16(buf + 5);
  ack->seg = buf[7];
  return 8;
}

int cnip_seg_to_buffer(const cnip_seg* seg, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, seg != nullptr && buf != nullptr)) return 0;
  if (!CNIP_CHECK(kSrc, len >= 8)) return 0;
  put_head8(buf, seg->datetime, seg->flags, seg->req_id, seg->seg);
  return 8;
}

int cnip_buffer_to_seg(const uint8_t* buf, int len, cnip_seg* seg) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && seg != nullptr)) return 0;
  if (len < 8) return 0;
  seg->datetime = cnip_rd32(buf);
  seg->flags = buf[4];
  seg->req_id = cnip_rd16(buf + 5);
  seg->seg = buf[7];
  return 8;
}

int cnip_exthdr_nat_to_buffer(const cnip_exthdr_nat* nat, uint8_t* buf, int len) {
  if (!CNIP_CHECK(kSrc, nat != nullptr && buf != nullptr)) return 0;
  if (!CNIP_CHECK(kSrc, len >= 12)) return 0;
  cnip_wr32(buf + 0, nat->priv_ip);
  cnip_wr32(buf + 4, nat->pub_ip);
  cnip_wr16(buf + 8, nat->priv_port);
  cnip_wr16(buf + 10, nat->last);
  return 12;
}

int cnip_buffer_to_exthdr_nat(const uint8_t* buf, int len, cnip_exthdr_nat* nat) {
  if (!CNIP_CHECK(kSrc, buf != nullptr && nat != nullptr)) return 0;
  if (len < 12) return 0;
  nat->priv_ip = cnip_rd32(buf + 0);
  nat->pub_ip = cnip_rd32(buf + 4);
  nat->priv_port = cnip_rd16(buf + 8);
  nat->last = cnip_rd16(buf + 10);
  return 12;
}

// ---------------------------------------------------------------- allocators

cnip_msg* cnip_alloc_dc_devreg(const cnip_dc* dc, uint8_t type) {
  if (!CNIP_CHECK(kSrc, dc != nullptr)) return nullptr;
  if (!CNIP_CHECK(kSrc, type == CNIP_PKT_DEVREG || type == CNIP_PKT_DC)) return nullptr;
  int size = cnip_calc_dc_pkt_size(dc);
  cnip_msg* msg = cnip_alloc_msg(type, size);
  if (msg != nullptr) cnip_dc_to_buffer(dc, msg->payload, size);
  return msg;
}

// A list that has not been allocated gives null without a failed check, while an allocated list
// with no members still gives a 16-byte answer. A list too large for CNIP_PAYLOAD_MAX is refused
// by cnip_alloc_msg.
cnip_msg* cnip_alloc_cm_response(const cnip_cm* cm) {
  if (!CNIP_CHECK(kSrc, cm != nullptr)) return nullptr;
  if (cm->capacity == 0) return nullptr;
  int size = cnip_calc_cm_pkt_size(cm);
  if (size == 0) return nullptr;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_CM, size);
  if (msg != nullptr) cnip_cm_to_buffer(cm, msg->payload, size);
  return msg;
}

cnip_msg* cnip_alloc_sl_response(const cnip_sl* sl) {
  if (!CNIP_CHECK(kSrc, sl != nullptr)) return nullptr;
  if (sl->capacity == 0) return nullptr;
  int size = cnip_calc_sl_pkt_size(sl);
  if (size == 0) return nullptr;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_SL, size);
  if (msg != nullptr) cnip_sl_to_buffer(sl, msg->payload, size);
  return msg;
}

// The null check on cr is made inside cnip_calc_cr_pkt_size, whose 0 ends the call here.
cnip_msg* cnip_alloc_cr_response(const cnip_cr* cr) {
  int size = cnip_calc_cr_pkt_size(cr);
  if (size == 0) return nullptr;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_CR, size);
  if (msg != nullptr) cnip_cr_to_buffer(cr, msg->payload, size);
  return msg;
}

cnip_msg* cnip_alloc_stat_response(const uint32_t* words) {
  if (!CNIP_CHECK(kSrc, words != nullptr)) return nullptr;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_STAT_RSP, CNIP_STAT_SIZE);
  if (msg != nullptr) cnip_stat_to_buffer(words, msg->payload, CNIP_STAT_SIZE);
  return msg;
}

cnip_msg* cnip_alloc_request(const cnip_req* req, uint8_t type) {
  if (!CNIP_CHECK(kSrc, req != nullptr)) return nullptr;
  if (!CNIP_CHECK(kSrc, type == CNIP_PKT_STAT_REQ || type == CNIP_PKT_DC_REQ || type == CNIP_PKT_CM_REQ ||
                            type == CNIP_PKT_SL_REQ || type == CNIP_PKT_CR_REQ)) {
    return nullptr;
  }
  int size = req->port != 0 ? 20 : 16;
  cnip_msg* msg = cnip_alloc_msg(type, size);
  if (msg == nullptr) return nullptr;
  // A request that carries a port is marked with 1 in the header's vendor field. The size chosen
  // above makes cnip_req_to_buffer write the matching 20-byte form.
  cnip_wr16(msg->pkt + CNIP_HDR_VENDOR_OFS, req->port != 0 ? 1 : 0);
  cnip_req_to_buffer(req, msg->payload, size);
  return msg;
}

cnip_msg* cnip_alloc_acknowledge(const cnip_ack* ack) {
  if (!CNIP_CHECK(kSrc, ack != nullptr)) return nullptr;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_ACK, 8);
  if (msg != nullptr) cnip_ack_to_buffer(ack, msg->payload, 8);
  return msg;
}

cnip_msg* cnip_alloc_segment(const cnip_seg* seg, const uint8_t* data, int len) {
  if (!CNIP_CHECK(kSrc, seg != nullptr && len >= 0 && (data != nullptr || len == 0))) return nullptr;
  // The segment head takes 8 bytes of the payload, so the data may use CNIP_PAYLOAD_MAX less 8.
  // Testing this before 8 + len is formed also rules out an overflow in that sum.
  if (!CNIP_CHECK(kSrc, len <= CNIP_PAYLOAD_MAX - 8)) return nullptr;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_SEGMENT, 8 + len);
  if (msg == nullptr) return nullptr;
  cnip_seg_to_buffer(seg, msg->payload, 8);
  if (len != 0) std::memcpy(msg->payload + 8, data, size_t(len));
  return msg;
}

// Gives the message a 12-byte extension header holding the NAT record; an extension already there
// is replaced. The message is checked inside cnip_msg_add_exthdr, and the result here is 0 or -1,
// not a size.
int cnip_msg_add_exthdr_nat(const cnip_exthdr_nat* nat, cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, nat != nullptr)) return -1;
  if (cnip_msg_add_exthdr(msg, 12) != 12) return -1;
  cnip_exthdr_nat_to_buffer(nat, msg->pkt + CNIP_HDR_SIZE, 12);
  return 0;
}

// Reads the NAT record from the extension header. Both the extension length and the packet size
// must cover the 12 bytes, and a zero private address or port counts as no record. On -1 the
// caller's nat is unchanged.
int cnip_msg_get_exthdr_nat(cnip_exthdr_nat* nat, const cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, nat != nullptr) || !msg_ok(msg)) return -1;
  int size = cnip_rd16(msg->pkt + CNIP_HDR_SIZE_OFS);
  if (ext_bytes(msg) < 12 || size < CNIP_HDR_SIZE + 12) return -1;
  cnip_exthdr_nat n{};
  cnip_buffer_to_exthdr_nat(msg->pkt + CNIP_HDR_SIZE, 12, &n);
  if (n.priv_ip == 0 || n.priv_port == 0) return -1;
  *nat = n;
  return 0;
}

// Returns the segment number, or -1 when the message is not a usable segment. The type is filled
// in for segment 0 alone and is zero for later ones, because just the first carries the header of
// the packet that was cut up.
int cnip_msg_seg_0_info(const cnip_msg* msg, cnip_seg_info* info) {
  if (!CNIP_CHECK(kSrc, info != nullptr) || !msg_ok(msg)) return -1;
  if (msg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_SEGMENT || msg->payload_len < 8) return -1;
  cnip_seg_info i{};
  cnip_buffer_to_seg(msg->payload, 8, &i.head);
  if (i.head.seg == 0) {
    // Segment 0 starts with the segmented packet's header.
    if (msg->payload_len < 8 + CNIP_HDR_TYPE_OFS + 1) return -1;
    i.type = msg->payload[8 + CNIP_HDR_TYPE_OFS];
  }
  *info = i;
  return i.head.seg;
}

// ---------------------------------------------------------------- channel routing information

namespace {

// Grows an array of count elements by one (allocate, copy, free); null
// when memory runs out, the old array then untouched.
template <typename T>
T* grow_by_one(T* old, int count) {
  auto* grown = static_cast<T*>(std::malloc(sizeof(T) * size_t(count + 1)));
  if (grown == nullptr) return nullptr;
  // The new last element is left uninitialised, so the caller must store the array, raise its
  // count and fill the element before anyone reads it.
  if (count != 0) std::memcpy(grown, old, sizeof(T) * size_t(count));
  std::free(old);
  return grown;
}

// dst's array resized to src's count and its elements copied; false when
// memory runs out (dst's array and count then as they were).
template <typename T>
bool copy_array(T*& dst, uint8_t& dst_cnt, const T* src, uint8_t src_cnt) {
  if (src_cnt == 0) {
    std::free(dst);
    dst = nullptr;
    dst_cnt = 0;
    return true;
  }
  auto* a = static_cast<T*>(std::malloc(sizeof(T) * src_cnt));
  if (a == nullptr) return false;
  std::memcpy(a, src, sizeof(T) * src_cnt);
  // The old array is freed after the new one is filled, which keeps dst usable if the allocation
  // fails.
  std::free(dst);
  dst = a;
  dst_cnt = src_cnt;
  return true;
}

}  // namespace

int cri_nid_set(cnip_cri* cri, int index, const uint8_t* id) {
  if (!CNIP_CHECK(kSrc, cri != nullptr && id != nullptr)) return -1;
  if (index < 0 || index >= cri->nid_cnt) return -1;
  std::memcpy(cri->nids[index].id, id, CNIP_NID_SIZE);
  return index;
}

int cri_nid_add(cnip_cri* cri, const uint8_t* id) {
  if (!CNIP_CHECK(kSrc, cri != nullptr && id != nullptr)) return -1;
  // The counts are one byte wide: another element after 255 would wrap the count to zero while the
  // array still exists.
  if (cri->nid_cnt == 0xFF) return -1;
  cnip_nid* grown = grow_by_one(cri->nids, cri->nid_cnt);
  if (grown == nullptr) return -1;
  // The grown array is stored before the count goes up, and cri_nid_set then accepts the new index
  // because it is below the new count.
  cri->nids = grown;
  int index = cri->nid_cnt++;
  return cri_nid_set(cri, index, id);
}

int cri_sn_set(cnip_cri* cri, int index, uint8_t subnet, uint8_t node, int dom_idx, int nid_idx) {
  if (!CNIP_CHECK(kSrc, cri != nullptr)) return -1;
  if (index < 0 || index >= cri->sn_cnt || dom_idx < 0 || dom_idx >= cri->dom_cnt || nid_idx < 0 ||
      nid_idx >= cri->nid_cnt) {
    return -1;
  }
  cri->sns[index] = cnip_sn{subnet, node, uint16_t(dom_idx), uint16_t(nid_idx), 0};
  return index;
}

// Adds an item that refers to a domain and a node id by index, so those two have to be added
// first. The indices are tested before the array grows; otherwise a refusal in cri_sn_set would
// leave an uninitialised item already counted.
int cri_sn_add(cnip_cri* cri, uint8_t subnet, uint8_t node, int dom_idx, int nid_idx) {
  if (!CNIP_CHECK(kSrc, cri != nullptr)) return -1;
  if (dom_idx < 0 || dom_idx >= cri->dom_cnt || nid_idx < 0 || nid_idx >= cri->nid_cnt) return -1;
  if (cri->sn_cnt == 0xFF) return -1;
  cnip_sn* grown = grow_by_one(cri->sns, cri->sn_cnt);
  if (grown == nullptr) return -1;
  cri->sns = grown;
  int index = cri->sn_cnt++;
  return cri_sn_set(cri, index, subnet, node, dom_idx, nid_idx);
}

// Fills each 32-byte mask with one repeated byte, so 0xFF sets the whole mask and 0 clears it. A
// length of zero is valid and then id may be null. The unused id bytes are cleared.
int cri_dom_set(cnip_cri* cri, int index, int len, const uint8_t* id, uint8_t subnet_fill, uint8_t group_fill) {
  if (!CNIP_CHECK(kSrc, cri != nullptr && (id != nullptr || len == 0))) return -1;
  if (!CNIP_CHECK(kSrc, len >= 0 && len <= CNIP_DOMAIN_ID_MAX)) return -1;
  if (index < 0 || index >= cri->dom_cnt) return -1;
  cnip_dom& d = cri->doms[index];
  std::memset(d.subnet_mask, subnet_fill, CNIP_MASK_SIZE);
  std::memset(d.group_mask, group_fill, CNIP_MASK_SIZE);
  d.len = uint8_t(len);
  d.spare = 0;
  std::memset(d.id, 0, sizeof d.id);
  if (len != 0) std::memcpy(d.id, id, size_t(len));
  return index;
}

int cri_dom_add(cnip_cri* cri, int len, const uint8_t* id, uint8_t subnet_fill, uint8_t group_fill) {
  // Repeats the checks of cri_dom_set ahead of the growth, so that the final call cannot refuse
  // and leave an unfilled domain in the array.
  if (!CNIP_CHECK(kSrc, cri != nullptr && (id != nullptr || len == 0))) return -1;
  if (!CNIP_CHECK(kSrc, len >= 0 && len <= CNIP_DOMAIN_ID_MAX)) return -1;
  if (cri->dom_cnt == 0xFF) return -1;
  cnip_dom* grown = grow_by_one(cri->doms, cri->dom_cnt);
  if (grown == nullptr) return -1;
  cri->doms = grown;
  int index = cri->dom_cnt++;
  return cri_dom_set(cri, index, len, id, subnet_fill, group_fill);
}

// Copies into arrays owned by dst and returns 0, or -1 when memory runs out. The flags, and
// whichever of the node ids and domains could be copied, are then already those of src. Copying a
// record onto itself is a no-op. The old arrays in dst are freed, so dst has to be initialised.
int cri_copy(cnip_cri* dst, const cnip_cri* src) {
  if (!CNIP_CHECK(kSrc, dst != nullptr && src != nullptr)) return -1;
  if (dst == src) return 0;
  dst->flags = src->flags;
  dst->router_type = src->router_type;
  bool ok = copy_array(dst->nids, dst->nid_cnt, src->nids, src->nid_cnt);
  ok = copy_array(dst->doms, dst->dom_cnt, src->doms, src->dom_cnt) && ok;
  // The items come last: they may only name node ids and domains the
  // destination holds, so after a failure the destination keeps none.
  ok = ok && copy_array(dst->sns, dst->sn_cnt, src->sns, src->sn_cnt);
  if (!ok) {
    std::free(dst->sns);
    dst->sns = nullptr;
    dst->sn_cnt = 0;
  }
  return ok ? 0 : -1;
}

// Frees the arrays and zeroes the record, which leaves an empty record ready for the add
// functions. Calling it again does no harm, since free accepts null.
int cri_clear(cnip_cri* cri) {
  if (!CNIP_CHECK(kSrc, cri != nullptr)) return 0;
  std::free(cri->nids);
  std::free(cri->sns);
  std::free(cri->doms);
  std::memset(cri, 0, sizeof *cri);
  return 0;
}

int cri_nid_to_dc(cnip_dc* dc, const cnip_cri* cri) {
  if (!CNIP_CHECK(kSrc, dc != nullptr && cri != nullptr)) return 0;
  // Takes as many whole node ids as fit the DC's field and leaves out the rest, so an id is not
  // cut in the middle. With no ids at all the DC keeps its old list.
  int n = std::min<int>(cri->nid_cnt, CNIP_DC_NID_MAX / CNIP_NID_SIZE);
  if (n == 0 || cri->nids == nullptr) return 0;
  int bytes = n * CNIP_NID_SIZE;
  std::memcpy(dc->nid, cri->nids, size_t(bytes));
  dc->nid_len = uint16_t(bytes);
  return bytes;
}

// Writes the domain id as lowercase hex and returns buffer, so the call can stand inside a print.
// An id of 3 bytes, 01 a2 ff, becomes "01a2ff" and needs 7 bytes. A bad index, an empty id or too
// small a buffer gives the empty string, not a shortened id.
char* cri_domtostr(const cnip_cri* cri, int index, char* buffer, int size) {
  if (!CNIP_CHECK(kSrc, cri != nullptr && buffer != nullptr)) return buffer;
  if (size <= 0) return buffer;
  buffer[0] = '\0';
  if (index < 0 || index >= cri->dom_cnt || cri->doms == nullptr) return buffer;
  const cnip_dom& d = cri->doms[index];
  int len = std::min<int>(d.len, CNIP_DOMAIN_ID_MAX);
  if (len == 0 || size < 2 * len + 1) return buffer;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    buffer[2 * i] = kHex[d.id[i] >> 4];
    buffer[2 * i + 1] = kHex[d.id[i] & 0xF];
  }
  buffer[2 * len] = '\0';
  return buffer;
}

// ---------------------------------------------------------------- digest

int cnip_md5_calc(cnip_msg* msg, const uint8_t* secret) {
  if (!CNIP_CHECK(kSrc, secret != nullptr) || !msg_ok(msg)) return -1;
  int size = cnip_rd16(msg->pkt + CNIP_HDR_SIZE_OFS);
  int ext = ext_bytes(msg);
  // The packet must be the record's: header, extension header and payload.
  if (!CNIP_CHECK(kSrc, ext <= CNIP_EXTHDR_MAX && msg->payload == msg->pkt + CNIP_HDR_SIZE + ext &&
                            size == CNIP_HDR_SIZE + ext + msg->payload_len)) {
    return -1;
  }
  uint8_t* digest = msg->pkt + size;
  // The digest's place is itself hashed, as zeros, between the packet and the secret. Without the
  // clearing, old bytes there would change the result, and a second call on the same message would
  // give another digest.
  std::memset(digest, 0, CNIP_DIGEST_SIZE);
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, msg->pkt, size_t(size));
  MD5Update(&ctx, digest, CNIP_DIGEST_SIZE);
  MD5Update(&ctx, secret, CNIP_DIGEST_SIZE);
  MD5Final(digest, &ctx);
  return 0;
}

// ---------------------------------------------------------------- compact CR

namespace {

// Sizes and limits of the compact form. The body length has 12 bits, hence 0xFFF, and the domain
// count has the five bits above the three flag bits of byte 3, hence 31. An item shrinks from 6 to
// 4 bytes because its indices take one byte each.
constexpr int kCompactHead = 18;
constexpr int kCompactMcast = 6;
constexpr int kCompactSn = 4;
constexpr int kCompactLenMax = 0xFFF;
constexpr int kCompactDomMax = 31;
constexpr int kNibbles = 2 * CNIP_MASK_SIZE;

// The values are stored in the two-bit fields of a domain's tag byte, so they are part of the
// record format and must not be renumbered.
enum MaskForm : uint8_t { kFormRaw = 0, kFormOnes = 1, kFormZeros = 2, kFormRuns = 3 };

// The form of a 32-byte mask; the run-length code in coded (and its
// length) for kFormRuns.
MaskForm mask_form(const uint8_t* mask, uint8_t* coded, int* coded_len) {
  bool zeros = true, ones = true;
  for (int i = 0; i < CNIP_MASK_SIZE; ++i) {
    zeros = zeros && mask[i] == 0x00;
    ones = ones && mask[i] == 0xFF;
  }
  if (ones) return kFormOnes;
  if (zeros) return kFormZeros;
  // The output limit equals the mask's own size, so a run code that would not be shorter than the
  // raw 32 bytes is turned down and the mask is kept raw.
  int n = cnip_deflate_cr_flags(mask, CNIP_MASK_SIZE, coded, CNIP_MASK_SIZE);
  if (n < 0) return kFormRaw;
  *coded_len = n;
  return kFormRuns;
}

// Bytes a mask takes after the tag byte: 32 raw, the code's length for runs, and none for the two
// uniform forms, which the tag alone describes.
int mask_part_len(const uint8_t* mask) {
  uint8_t coded[CNIP_MASK_SIZE];
  int n = 0;
  switch (mask_form(mask, coded, &n)) {
    case kFormRaw:
      return CNIP_MASK_SIZE;
    case kFormRuns:
      return n;
    default:
      return 0;
  }
}

// Writes bytes into an output of fixed size; remembers running out.
struct Out {
  uint8_t* base;
  int size;
  int pos = 0;
  bool full = false;
  void put(uint8_t b) {
    if (pos < size) {
      base[pos] = b;
    } else {
      full = true;
    }
    // The position moves on even when the byte did not fit, so later writes cannot land in the
    // gap; the owner looks at full once at the end.
    ++pos;
  }
  void put(const uint8_t* p, int n) {
    // Compared with the room left instead of adding to pos. Once pos has passed size the room is
    // negative, so a later non-empty block is refused too.
    if (n > size - pos) {
      full = true;
      pos += n;
      return;
    }
    std::memcpy(base + pos, p, size_t(n));
    pos += n;
  }
};

void put_mask(Out& out, MaskForm form, const uint8_t* mask, const uint8_t* coded, int coded_len) {
  if (form == kFormRaw) out.put(mask, CNIP_MASK_SIZE);
  if (form == kFormRuns) out.put(coded, coded_len);
}

// Reads a compact record within its length, and writes the CR body it
// stands for when out is not null (the caller has checked its size).
struct In {
  const uint8_t* base;
  int len;
  int pos;
  // Claims the next n bytes and moves past them; the caller then finds them at pos - n. Nothing
  // moves when fewer are left.
  bool take(int n) {
    if (n > len - pos) return false;
    pos += n;
    return true;
  }
};

// Decodes one mask and moves the input past it. A null mask checks the input without writing, yet
// consumes exactly the same bytes, as the two passes of cnip_inflate_cr_buffer need.
bool inflate_mask(In& in, int form, uint8_t* mask) {
  switch (form) {
    case kFormRaw:
      if (!in.take(CNIP_MASK_SIZE)) return false;
      if (mask != nullptr) std::memcpy(mask, in.base + in.pos - CNIP_MASK_SIZE, CNIP_MASK_SIZE);
      return true;
    case kFormOnes:
      if (mask != nullptr) std::memset(mask, 0xFF, CNIP_MASK_SIZE);
      return true;
    case kFormZeros:
      if (mask != nullptr) std::memset(mask, 0x00, CNIP_MASK_SIZE);
      return true;
    default: {
      if (mask != nullptr) std::memset(mask, 0x00, CNIP_MASK_SIZE);
      int nibble = 0;
      while (nibble < kNibbles) {
        if (!in.take(1)) return false;  // the record ends inside the mask
        uint8_t run = in.base[in.pos - 1];
        // The high half holds the run length less one, the low half the value: 0xE0 stands for 15
        // nibbles of zero, and 0x01 for a single nibble of 1.
        int count = (run >> 4) + 1;
        uint8_t value = run & 0xF;
        if (count > kNibbles - nibble) return false;  // a run past the mask
        for (int k = 0; k < count; ++k, ++nibble) {
          // The low nibble of a byte comes first, matching cnip_deflate_cr_flags. Values are
          // merged with OR, which relies on the mask having been cleared above.
          if (mask != nullptr) mask[nibble / 2] |= uint8_t(nibble % 2 == 0 ? value : value << 4);
        }
      }
      return true;
    }
  }
}

// The body length, or -22 when the record is short or inconsistent.
int inflate(const uint8_t* rec, int len, uint8_t* out) {
  uint8_t flags = rec[3] & 0x7;
  int dn = rec[3] >> 3;
  int sn = rec[16];
  int nn = rec[17];
  int size = kCrBase + CNIP_NID_SIZE * nn + kWireSn * sn + kWireDom * dn;
  In in{rec, len, kCompactHead};
  uint16_t mcast_port = 0;
  uint32_t mcast_ip = 0;
  // The multicast part is present just when the flag is set. Without it the port and address in
  // the body become zero and the node ids start right after the 18-byte head.
  if (flags & CNIP_CF_MCAST) {
    if (!in.take(kCompactMcast)) return -22;
    mcast_port = cnip_rd16(rec + 18);
    mcast_ip = cnip_rd32(rec + 20);
  }
  if (out != nullptr) {
    std::memset(out, 0, kCrBase);
    std::memcpy(out + 0, rec + 8, 4);  // date/time
    cnip_wr16(out + 4, mcast_port);
    std::memcpy(out + 6, rec + 6, 2);  // unicast port
    cnip_wr32(out + 8, mcast_ip);
    std::memcpy(out + 12, rec + 12, 4);  // unicast IP
    out[16] = flags;
    out[17] = rec[4] >> 4;
    out[18] = rec[5];
    out[19] = rec[4] & 0xF;
    cnip_wr16(out + 20, uint16_t(CNIP_NID_SIZE * nn));
    cnip_wr16(out + 24, uint16_t(kWireSn * sn));
    cnip_wr16(out + 26, uint16_t(kWireDom * dn));
  }
  uint8_t* p = out != nullptr ? out + kCrBase : nullptr;
  // From here on the output pointer moves in step with the input but by the body's own sizes, so a
  // section is claimed first and then copied from behind the input position.
  if (!in.take(CNIP_NID_SIZE * nn)) return -22;
  if (p != nullptr) {
    std::memcpy(p, rec + in.pos - CNIP_NID_SIZE * nn, size_t(CNIP_NID_SIZE * nn));
    p += CNIP_NID_SIZE * nn;
  }
  for (int i = 0; i < sn; ++i) {
    if (!in.take(kCompactSn)) return -22;
    if (p != nullptr) {
      const uint8_t* s = rec + in.pos - kCompactSn;
      p[0] = s[0];
      p[1] = s[1];
      // The compact item has one byte for each index; in the body they are 16-bit values with the
      // high byte first, so that byte is set to zero.
      p[2] = 0;
      p[3] = s[2];
      p[4] = 0;
      p[5] = s[3];
      p += kWireSn;
    }
  }
  for (int i = 0; i < dn; ++i) {
    if (!in.take(1)) return -22;
    // The tag holds the subnet form in the top two bits, the group form in the next two and the id
    // length in the low three. 0x73 means a subnet mask of ones, a group mask in runs and a 3-byte
    // id.
    uint8_t tag = rec[in.pos - 1];
    int id_len = tag & 0x7;
    if (!inflate_mask(in, tag >> 6, p) || !inflate_mask(in, (tag >> 4) & 0x3, p != nullptr ? p + 32 : nullptr)) {
      return -22;
    }
    if (!in.take(id_len)) return -22;
    if (p != nullptr) {
      // Three bits can express a length of 7. The input moves past all the bytes claimed, but no
      // more than CNIP_DOMAIN_ID_MAX are kept, and the rest of the 72-byte domain is zeroed first.
      int kept = std::min(id_len, CNIP_DOMAIN_ID_MAX);
      p[64] = uint8_t(kept);
      std::memset(p + 65, 0, 7);
      std::memcpy(p + 66, rec + in.pos - id_len, size_t(kept));
      p += kWireDom;
    }
  }
  return size;
}

}  // namespace

// Run-length code over nibbles, low nibble first, one output byte per run of up to 16 equal
// nibbles. A 32-byte mask holding 0x01 and then zeros has one nibble of 1 and 63 of 0, coded as 01
// F0 F0 F0 E0: 5 bytes. It returns the code's length, or -1 when the code does not stay below
// out_size.
int cnip_deflate_cr_flags(const uint8_t* mask, int bytes, uint8_t* out, int out_size) {
  if (!CNIP_CHECK(kSrc, mask != nullptr && out != nullptr)) return -1;
  if (!CNIP_CHECK(kSrc, bytes >= 0 && bytes <= CNIP_MASK_SIZE)) return -1;
  int nibbles = 2 * bytes;
  int o = 0;
  auto nib = [mask](int i) { return uint8_t(i % 2 == 0 ? mask[i / 2] & 0xF : mask[i / 2] >> 4); };
  if (nibbles != 0) {
    uint8_t value = nib(0);
    int run = 1;
    bool stopped = false;
    for (int i = 1; i < nibbles; ++i) {
      uint8_t v = nib(i);
      // A run ends when the value changes or at 16, the longest the four length bits can express.
      // The closing run is written after the loop, as no further nibble comes to end it.
      if (v != value || run == 16) {
        if (o >= out_size) {
          stopped = true;
          break;
        }
        out[o++] = uint8_t(((run - 1) << 4) | value);
        value = v;
        run = 1;
      } else {
        ++run;
      }
    }
    if (!stopped && o < out_size) out[o++] = uint8_t(((run - 1) << 4) | value);
  }
  // A code that fills the output gains nothing (or did not fit).
  return o >= out_size ? -1 : o;
}

// Turns a CR body into the compact record and returns its length, or -1. The output may be partly
// written when -1 is returned because of lack of room. The order of the writes is the record's
// layout and has to match the offsets read in inflate.
int cnip_deflate_cr_buffer(const uint8_t* body, int len, uint8_t* out, int out_size) {
  if (!CNIP_CHECK(kSrc, body != nullptr && out != nullptr)) return -1;
  if (len < kCrBase || out_size < kCompactHead) return -1;
  int nid_bytes = cnip_rd16(body + 20);
  int sn_bytes = cnip_rd16(body + 24);
  int dom_bytes = cnip_rd16(body + 26);
  int nn = nid_bytes / CNIP_NID_SIZE;
  int sn = sn_bytes / kWireSn;
  int dn = dom_bytes / kWireDom;
  if (kCrBase + nid_bytes + sn_bytes + dom_bytes > len) return -1;
  // What the compact form cannot hold is refused, not cut.
  if (len > kCompactLenMax || dn > kCompactDomMax || nn > 0xFF || sn > 0xFF) return -1;
  const uint8_t* nid_at = body + kCrBase;
  const uint8_t* sn_at = nid_at + nid_bytes;
  const uint8_t* dom_at = sn_at + sn_bytes;
  for (int i = 0; i < sn; ++i) {
    // An index has one byte in the compact form, so this test is what allows the loop below to
    // write just the low bytes, s[3] and s[5].
    if (cnip_rd16(sn_at + kWireSn * i + 2) > 0xFF || cnip_rd16(sn_at + kWireSn * i + 4) > 0xFF) return -1;
  }
  uint8_t flags = body[16];
  Out o{out, out_size};
  o.put(0);
  // The low 12 bits of the two length bytes hold len: 0x3A5 is stored as 03 A5. The upper four
  // bits stay zero, and the reading functions refuse a record where they are not.
  o.put(uint8_t((len >> 8) & 0x0F));
  o.put(uint8_t(len));
  // Low three bits for the flags, five for the domain count: flags 1 with two domains give 0x11.
  o.put(uint8_t((flags & 0x7) | (dn << 3)));
  o.put(uint8_t((body[19] & 0xF) | ((body[17] & 0xF) << 4)));
  o.put(body[18]);
  o.put(body + 6, 2);   // unicast port
  o.put(body + 0, 4);   // date/time
  o.put(body + 12, 4);  // unicast IP
  o.put(uint8_t(sn));
  o.put(uint8_t(nn));
  if (flags & CNIP_CF_MCAST) {
    o.put(body + 4, 2);  // multicast port
    o.put(body + 8, 4);  // multicast IP
  }
  o.put(nid_at, CNIP_NID_SIZE * nn);
  for (int i = 0; i < sn; ++i) {
    const uint8_t* s = sn_at + kWireSn * i;
    o.put(s[0]);
    o.put(s[1]);
    o.put(s[3]);
    o.put(s[5]);
  }
  for (int i = 0; i < dn; ++i) {
    const uint8_t* d = dom_at + kWireDom * i;
    uint8_t subnet_code[CNIP_MASK_SIZE], group_code[CNIP_MASK_SIZE];
    int subnet_len = 0, group_len = 0;
    MaskForm sf = mask_form(d, subnet_code, &subnet_len);
    MaskForm gf = mask_form(d + 32, group_code, &group_len);
    int id_len = std::min<int>(d[64], CNIP_DOMAIN_ID_MAX);
    o.put(uint8_t((sf << 6) | (gf << 4) | id_len));
    put_mask(o, sf, d, subnet_code, subnet_len);
    put_mask(o, gf, d + 32, group_code, group_len);
    o.put(d + 66, id_len);
  }
  // The room is judged once, after the last write, because Out drops what does not fit and
  // remembers it.
  return o.full ? -1 : o.pos;
}

// Computes the length cnip_deflate_cr_buffer would produce without writing it, so a caller can
// size the output. Masks are run through the same mask_form, which keeps both results in step; a
// change to the record layout has to be made in both places.
int cnip_calc_dflt_cr_pkt_size(const cnip_cr* cr) {
  if (!CNIP_CHECK(kSrc, cr != nullptr) || !cri_consistent(&cr->cri)) return -1;
  const cnip_cri& cri = cr->cri;
  int body = kCrBase + CNIP_NID_SIZE * cri.nid_cnt + kWireSn * cri.sn_cnt + kWireDom * cri.dom_cnt;
  if (body > kCompactLenMax || cri.dom_cnt > kCompactDomMax) return -1;
  int size = kCompactHead + CNIP_NID_SIZE * cri.nid_cnt + kCompactSn * cri.sn_cnt;
  if (cr->cnip_flags & CNIP_CF_MCAST) size += kCompactMcast;
  for (int i = 0; i < cri.dom_cnt; ++i) {
    const cnip_dom& d = cri.doms[i];
    size += 1 + mask_part_len(d.subnet_mask) + mask_part_len(d.group_mask) +
            std::min<int>(d.len, CNIP_DOMAIN_ID_MAX);
  }
  return size;
}

// Reads the address, time and body length from the head alone, without decoding the rest. The
// length is the one stored when the record was made, while cnip_inflate_cr_buffer works it out
// from the counts. Either output pointer may be null.
int cnip_inflate_cr_buffer_info(const uint8_t* rec, int len, cnip_addr* addr, uint32_t* datetime) {
  if (!CNIP_CHECK(kSrc, rec != nullptr)) return -1;
  if (len < kCompactHead) return -1;
  if ((rec[1] & 0xF0) != 0) return -71;
  if (addr != nullptr) {
    addr->ip = cnip_rd32(rec + 12);
    addr->port = cnip_rd16(rec + 6);
  }
  if (datetime != nullptr) *datetime = cnip_rd32(rec + 8);
  return ((rec[1] & 0x0F) << 8) | rec[2];
}

// Copies the node ids without inflating the record; they stand uncoded after the head and the
// optional multicast part. The length is cut to what the record holds and to out_size, so an
// output size that is no multiple of CNIP_NID_SIZE may end inside an id.
int cnip_inflate_cr_buffer_nid(const uint8_t* rec, int len, uint8_t* out, int out_size) {
  if (!CNIP_CHECK(kSrc, rec != nullptr && out != nullptr)) return -1;
  if (len < kCompactHead) return -1;
  if ((rec[1] & 0xF0) != 0) return -71;
  int start = (rec[3] & CNIP_CF_MCAST) ? kCompactHead + kCompactMcast : kCompactHead;
  int n = std::min({CNIP_NID_SIZE * rec[17], len - start, out_size});
  if (n <= 0) return 0;
  std::memcpy(out, rec + start, size_t(n));
  return n;
}

// Returns the length of the restored body, -22 for a record or output that does not fit, or -71
// when the upper bits of byte 1 are set.
int cnip_inflate_cr_buffer(uint8_t* out, int out_size, const uint8_t* rec, int len) {
  if (!CNIP_CHECK(kSrc, out != nullptr && rec != nullptr)) return -22;
  if (len < kCompactHead || out_size < kCrBase) return -22;
  if ((rec[1] & 0xF0) != 0) return -71;
  // A first pass checks the record against its own counts and the output,
  // so that nothing is written for a record that does not hold together.
  int size = inflate(rec, len, nullptr);
  if (size < 0 || size > out_size) return -22;
  return inflate(rec, len, out);
}
