/*
 * Runs two chip ports as one redundant pair on a ring, where a frame is expected on both sides but
 * delivered once. KdiRdntOpen sets up the shared g_pair and KdiRdntSetConfig then starts
 * supervision. KdiRdntCallBackInterrupt drains both chips through take_record, which pairs up
 * copies; check_history then judges what found no partner, and xmt_start feeds the chips from
 * their queues. Missing copies add up until the ring counts as open, and one match closes it
 * again. Delivered records go to the receive ring of the primary port: side 0 when in use, else
 * side 1.
 */
#include "firmware/kdi/kdi_rdnt.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_cfg.h"
#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"

namespace {

constexpr uint32_t kSlots = 4;
constexpr uint32_t kLongFrame = 256;  // frames (with CRC) this long do not fit the history
// At most 255 bytes of frame with CRC, and at most 15 status bytes, as their number comes from the
// low four bits of a register.
constexpr uint32_t kRecordMax = kLongFrame - 1 + 15;
constexpr uint32_t kLoopOpen = 10;  // failures that make the ring open

// Transmit frame types.
constexpr uint8_t kOwnPrio = 4;
constexpr uint8_t kOwnNorm = 5;
// An own frame sent without RDNT_MODE_REPEAT_OWN: a missing echo is counted, but the frame is not
// copied to the other port.
constexpr uint8_t kOwn = 6;
// Copies and repeats wait in the pair queue, where the type is stored as a byte ahead of the
// record.
constexpr uint8_t kCopyPrio = 7;
constexpr uint8_t kCopyNorm = 8;
constexpr uint8_t kRepeatPrio = 9;
constexpr uint8_t kRepeatNorm = 10;

// Transmit states of a side.
constexpr uint32_t kIdle = 0;
constexpr uint32_t kSending = 1;
constexpr uint32_t kSent = 2;
// One pass of the interrupt routine has gone by without the echo; reception on the other port now
// makes it overdue.
constexpr uint32_t kSentWaited = 3;

// History slot states.
constexpr uint8_t kNew = 0;
// The order of the values counts: states up to this one can still be matched, and take_record
// compares with it.
constexpr uint8_t kWaitCopy = 1;
constexpr uint8_t kSingle = 2;
constexpr uint8_t kHandled = 3;

// Chip registers.
constexpr uint32_t kStatus0 = 0;
constexpr uint32_t kStatus1 = 1;
constexpr uint32_t kStatus3 = 3;
constexpr uint32_t kEnable0 = 8;
constexpr uint32_t kEnable3 = 11;
constexpr uint32_t kBufState = 28;
constexpr uint32_t kRcvL2 = 32;
constexpr uint32_t kErrFlags = 41;
constexpr uint32_t kFilterC0 = 96;
constexpr uint32_t kStatusAt = 100;
constexpr uint32_t kControl = 101;
constexpr uint32_t kFifo = 133;
constexpr uint32_t kPrioData = 134;
constexpr uint32_t kNormData = 135;
constexpr uint32_t kRcvRd = 144;
constexpr uint32_t kRcvWr = 148;
constexpr uint8_t kProgress = 0x20;
constexpr uint8_t kWholeFrames = 0x40;  // register 96: every record says its frame arrived whole

struct RdntSlot {
  uint8_t state;
  // The frame is kept for supervising the ring but not handed to the application.
  uint8_t no_deliver;
  uint32_t length;  // frame with its CRC
  // Frame, CRC and the status bytes behind them; length above leaves the status bytes out.
  uint8_t rec[kRecordMax];
};

struct RdntSide {
  KdiHandle handle;
  KdiDevice* dev;
  RdntSlot hist[kSlots];
  // The history is a ring: entry k, counted from the oldest, is hist[(oldest + k) % kSlots].
  uint32_t oldest;
  uint32_t used;
  uint8_t type;
  uint32_t tx_len;  // frame + 2
  uint8_t tx_copy[KDI_XMT_QUEUE_SIZE];
  uint32_t tx_state;
  uint32_t waiting;  // a copy of this side's frame is queued on the other port
};

struct RdntDev {
  uint32_t mode;
  RdntSide side[2];
  uint8_t scratch[kRecordMax];
  uint32_t failures;
  uint32_t stat[RDNT_STAT_WORDS];
  uint32_t stat2[RDNT_STAT2_WORDS];
  uint32_t ev_pair;
  uint32_t ev_mask;
  RdntEventCallback ev_callback;
  uintptr_t ev_user;
  // Ports asked for while the pair was open: they take effect at its next
  // open (the interrupt routine must only ever read the ports it opened).
  uint8_t ports_pending;
  uint32_t ports_next;
};

RdntDev g_pair;
bool g_pair_init = false;

constexpr uint32_t kKeptBits = 0x3E;  // mode bits 1-5 survive an open
constexpr uint32_t kPortBits = RDNT_MODE_PORT_A | RDNT_MODE_PORT_B;

void reset_pair() {
  std::memset(&g_pair, 0, sizeof g_pair);
  g_pair_init = false;
}

void clear_keeping_mode() {
  const uint32_t keep = g_pair.mode & kKeptBits;
  const uint8_t pending = g_pair.ports_pending;
  const uint32_t next = g_pair.ports_next;
  // The registered event callback goes too, so RdntRegisterEvent is needed again after an open.
  std::memset(&g_pair, 0, sizeof g_pair);
  g_pair.mode = keep;
  g_pair.ports_pending = pending;
  g_pair.ports_next = next;
}

bool used(uint32_t i) { return g_pair.side[i].dev != nullptr; }
// Gives 1 when neither port is in use as well, so callers that can meet that case test the device
// for null.
uint32_t primary() { return used(0) ? 0 : 1; }

uint32_t side_of(const KdiDevice* dev) { return g_pair.side[1].dev == dev ? 1 : 0; }

uint32_t loop_state() {
  if (g_pair.failures == 0) return RDNT_LOOP_CLOSED;
  return g_pair.failures < kLoopOpen ? RDNT_LOOP_FAILING : RDNT_LOOP_OPEN;
}

void clear_supervision() {
  for (RdntSide& s : g_pair.side) {
    for (RdntSlot& slot : s.hist) slot.state = kHandled;
    s.oldest = 0;
    s.used = 0;
    s.tx_state = kIdle;
    s.waiting = 0;
  }
  g_pair.failures = 0;
  std::memset(g_pair.stat, 0, sizeof g_pair.stat);
  std::memset(g_pair.stat2, 0, sizeof g_pair.stat2);
}

// Starts the next transmission of a side: the first record of its priority
// queue, else of its pair queue, else of its normal queue.
void xmt_start(uint32_t i) {
  RdntSide& s = g_pair.side[i];
  KdiDevice* d = s.dev;
  if (d == nullptr || d->xmt == nullptr) return;
  uint32_t queue = 0;
  if (!KdiXmtBufEmpty(d->xmt, KDI_QUEUE_PRIORITY)) {
    queue = KDI_QUEUE_PRIORITY;
  } else if (!KdiXmtBufEmpty(d->xmt, KDI_QUEUE_PAIR)) {
    queue = KDI_QUEUE_PAIR;
  } else if (!KdiXmtBufEmpty(d->xmt, KDI_QUEUE_NORMAL)) {
    queue = KDI_QUEUE_NORMAL;
  } else {
    return;
  }
  KdiXmtQueue& q = d->xmt->q[queue];
  // The oldest byte lies as far past the write position as there is free space. With size 100, wr
  // 10 and free 70 it is at 80, and the 30 used bytes run from 80 round to 9.
  uint32_t rd = (q.wr + q.free) % q.size;
  auto at = [&](uint32_t k) { return q.buf[(rd + k) % q.size]; };
  // Only records of the pair queue carry the leading type byte, which is skipped and not sent to
  // the chip.
  const uint32_t extra = queue == KDI_QUEUE_PAIR ? 1 : 0;
  uint8_t type = kOwn;
  bool prio = queue == KDI_QUEUE_PRIORITY;
  if (queue == KDI_QUEUE_PAIR) {
    type = at(0);
    prio = type == kCopyPrio || type == kRepeatPrio;
  } else if (g_pair.mode & RDNT_MODE_REPEAT_OWN) {
    type = prio ? kOwnPrio : kOwnNorm;
  }
  const uint8_t h = at(extra);
  const uint8_t l = at(extra + 1);
  // The length has 13 bits: header bytes 0x81 and 0x04 give 1 * 256 + 4 = 260.
  const uint32_t len = uint32_t(h & 0x1F) << 8 | l;
  const uint32_t copy = len < sizeof s.tx_copy ? len : uint32_t(sizeof s.tx_copy);
  for (uint32_t k = 0; k < copy; ++k) s.tx_copy[k] = at(extra + 2 + k);
  // The echo comes back with a CRC of two bytes, so this is the length take_record compares with.
  s.tx_len = len + 2;
  s.type = type;
  s.tx_state = kSending;
  const uint32_t reg = prio ? kPrioData : kNormData;
  KdiWr(d, kControl, d->ctrl);
  for (uint32_t k = 0; k < 2 + len; ++k) KdiWr(d, reg, at(extra + k));
  KdiWr(d, kControl, uint8_t(d->ctrl | 0x40));
  q.free += extra + 2 + len;
}

// A buffer-free status of either chip ends its side's transmission; a copy
// of the other side's frame sent lets that side go on.
void check_transmit() {
  for (uint32_t i = 2; i-- > 0;) {
    RdntSide& s = g_pair.side[i];
    if (!used(i)) continue;
    const uint8_t done = KdiRd(s.dev, kStatus1) & 0x06;
    if (done == 0) continue;
    KdiWr(s.dev, kStatus1, done);
    s.dev->sticky[1] |= done;
    // The status is acknowledged in any case, but without a transmission under way it changes
    // nothing.
    if (s.tx_state != kSending) continue;
    s.tx_state = kSent;
    if (s.type == kCopyPrio || s.type == kCopyNorm) {
      RdntSide& o = g_pair.side[1 - i];
      o.waiting = 0;
      if (o.tx_state == kIdle) xmt_start(1 - i);
    }
  }
}

void confirm_ring(uint32_t* pair_events) {
  // After 9 failures a match just starts the count again; the closed event comes only if all 10
  // had been reached.
  if (g_pair.failures == kLoopOpen) *pair_events |= RDNT_EVENT_CLOSED;
  g_pair.failures = 0;
}

void count_failure(uint32_t* pair_events) {
  // The count stays at 10, so a break raises the open event once, however long it lasts.
  if (g_pair.failures >= kLoopOpen) return;
  if (++g_pair.failures == kLoopOpen) {
    ++g_pair.stat[1];
    *pair_events |= RDNT_EVENT_OPEN;
  }
}

// Delivers a record of length L into the primary's receive ring; a record
// that does not fit is counted as missed.
void deliver(const uint8_t* rec, uint32_t length, uint32_t* delivered) {
  KdiDevice* d = g_pair.side[primary()].dev;
  if (d->ring_free < length + 2) {
    ++d->counters[8];
    ++d->counters[9];
    return;
  }
  uint32_t start = d->ring_wr;
  // Each ring record has a two-byte length ahead of it, high byte first: 260 is stored as 1, 4.
  // Every index wraps on its own, so a record may run over the end of the ring.
  d->ring[start % KDI_RING_SIZE] = uint8_t(length >> 8);
  d->ring[(start + 1) % KDI_RING_SIZE] = uint8_t(length);
  for (uint32_t k = 0; k < length; ++k) d->ring[(start + 2 + k) % KDI_RING_SIZE] = rec[k];
  d->ring_free -= length + 2;
  d->ring_wr = (start + 2 + length) % KDI_RING_SIZE;
  ++*delivered;
}

bool same_frame(const uint8_t* a, const uint8_t* b, uint32_t n) {
  // The last two bytes, the CRC, are left out because tx_copy does not contain one. Fewer than two
  // bytes match nothing.
  return n >= 2 && std::memcmp(a, b, n - 2) == 0;
}

// One record of side i (length L, status bytes at offset s behind the
// frame): an echo of the other side's own frame, a duplicate of a record
// heard there, or a new entry of this side's history.
void take_record(uint32_t i, uint32_t length, uint32_t s, uint32_t* pair_events, uint32_t* delivered) {
  uint8_t* rec = g_pair.scratch;
  // Length of the frame with its CRC, and so also the offset of the first status byte.
  const uint32_t n = length - s;
  if ((rec[n + 1] & 0x01) == 0) return;
  // Unless every frame is wanted, a record without bit 1 in its first status byte is not
  // delivered. It still goes through the matching, so other nodes' traffic also proves the ring.
  const uint8_t no_deliver = (g_pair.mode & RDNT_MODE_ACCEPT_ALL) == 0 && (rec[n] & 0x02) == 0 ? 1 : 0;
  RdntSide& o = g_pair.side[1 - i];
  // An own frame that went round the ring: it confirms the ring and is not delivered.
  if ((o.tx_state == kSent || o.tx_state == kSentWaited) && o.tx_len == n && same_frame(rec, o.tx_copy, n)) {
    o.tx_state = kIdle;
    confirm_ring(pair_events);
    return;
  }
  for (uint32_t k = 0; k < o.used; ++k) {
    RdntSlot& slot = o.hist[(o.oldest + k) % kSlots];
    if (slot.state > kWaitCopy || slot.length != n || !same_frame(slot.rec, rec, n)) continue;
    if (!slot.no_deliver) {
      // Bit 0 stands for side 0 and bit 1 for side 1, so 3 says the frame was heard on both. The
      // byte exists only with more than three status bytes.
      if (s > 3) rec[n + 3] |= 0x03;
      deliver(rec, length, delivered);
    }
    slot.state = kHandled;
    // Copies are expected in the order sent, so what is older than the match has missed its own.
    // If A, B and C wait and C's copy comes, A and B become single and check_history settles them
    // in the same pass.
    for (uint32_t j = 0; j < k; ++j) {
      RdntSlot& older = o.hist[(o.oldest + j) % kSlots];
      if (older.state <= kWaitCopy) older.state = kSingle;
    }
    confirm_ring(pair_events);
    return;
  }
  RdntSide& me = g_pair.side[i];
  // A full history gives up its oldest entry, which is counted as lost only if it was still
  // undecided.
  if (me.used == kSlots) {
    if (me.hist[me.oldest].state != kHandled) ++g_pair.stat2[2 + i];
    me.oldest = (me.oldest + 1) % kSlots;
    --me.used;
  }
  RdntSlot& slot = me.hist[(me.oldest + me.used) % kSlots];
  ++me.used;
  slot.state = kNew;
  slot.no_deliver = no_deliver;
  slot.length = n;
  // Fits because the interrupt routine discards longer records before calling this.
  std::memcpy(slot.rec, rec, length);
}

// The receive fill of a port: bytes in its receive buffer not yet read,
// while its receiver is in a steady state.
uint32_t receive_fill(const KdiDevice* d) {
  uint8_t v = KdiRd(d, kBufState) & 0x34;
  // This value is read a second time before the receiver is taken to be unsteady, which would give
  // a fill of 0.
  if (v == 0x10) v = KdiRd(d, kBufState) & 0x34;
  if (v != 0x00 && v != 0x04 && v != 0x14) return 0;
  const uint32_t size = uint32_t(d->shadow.prio_start) - d->shadow.rx_start;
  if (d->shadow.prio_start <= d->shadow.rx_start) return 0;
  // Distance from read to write position round the buffer: with size 256, write 10 and read 250 it
  // is (10 + 256 - 250) % 256 = 16.
  return (uint32_t(KdiRd16(d, kRcvWr)) + size - KdiRd16(d, kRcvRd)) % size;
}

// Repeats a frame heard on port x only on the other port.
void repeat(uint32_t x, const RdntSlot& slot) {
  RdntSide& o = g_pair.side[1 - x];
  if (o.dev == nullptr || slot.length < 3) return;
  uint8_t f[kRecordMax];
  // The queue takes the frame without its two CRC bytes.
  const uint32_t len = slot.length - 2;
  std::memcpy(f, slot.rec, len);
  const uint8_t type = (f[0] & 0x80) ? kRepeatPrio : kRepeatNorm;
  if ((f[1] & 0x30) == 0x30) f[0] ^= 0x40;
  // This only queues the repeat; the end of the interrupt routine starts it once that side is idle
  // and not waiting.
  if (KdiXmtBufWrite(o.dev->xmt, KDI_QUEUE_PAIR, type, f, len) == KDI_OK) {
    ++g_pair.stat[6 + x];
  } else {
    ++g_pair.stat[9];
  }
}

// The history of port x, whose copies would arrive at port o = 1 - x.
void check_history(uint32_t x, const uint32_t* fill, const bool* progress, const uint32_t* soff,
                   uint32_t* pair_events, uint32_t* delivered) {
  const uint32_t o = 1 - x;
  RdntSide& me = g_pair.side[x];
  for (uint32_t k = 0; k < me.used; ++k) {
    RdntSlot& slot = me.hist[(me.oldest + k) % kSlots];
    if (slot.state == kNew) {
      // The entry may wait only if the other port already holds enough unread bytes for a copy, at
      // least length + 2. For a length of 20, a fill of 22 waits and a fill of 21 makes it single
      // at once.
      slot.state = fill[o] + 1 < slot.length + 3 ? kSingle : kWaitCopy;
    } else if (slot.state == kWaitCopy && progress[o]) {
      slot.state = kSingle;
    }
    if (slot.state != kSingle) continue;
    if (!slot.no_deliver) {
      const uint32_t s = soff[x];
      if (s > 3) {
        uint8_t& mark = slot.rec[slot.length + 3];
        mark = uint8_t((mark & ~0x03) | (x == 0 ? 0x01 : 0x02));
      }
      const bool choice = (g_pair.mode & RDNT_MODE_CHOICE) != 0;
      // Without repeating, one port alone supplies the single frames: side 0 normally, side 1 with
      // RDNT_MODE_CHOICE. Those of the other port are counted but not delivered.
      if ((g_pair.mode & RDNT_MODE_REPEAT_SINGLE) || (x == 0 && !choice) || (x == 1 && choice)) {
        deliver(slot.rec, slot.length + s, delivered);
      }
    }
    ++g_pair.stat[3 + x];
    // Up to the tenth failure a missing copy only counts. Once the ring is open the two halves no
    // longer hear each other, and repeating the frame on the other port bridges them.
    if (g_pair.failures < kLoopOpen) {
      count_failure(pair_events);
    } else if (g_pair.mode & RDNT_MODE_REPEAT_SINGLE) {
      repeat(x, slot);
    }
    slot.state = kHandled;
  }
  // Only a run of handled entries at the old end can be dropped; one behind a waiting entry keeps
  // its place.
  while (me.used != 0 && me.hist[me.oldest].state == kHandled) {
    me.oldest = (me.oldest + 1) % kSlots;
    --me.used;
  }
  // The echo of this side's own frame would arrive at port o.
  if (me.tx_state == kSent || me.tx_state == kSentWaited) {
    // The same fill rule as for received frames, with tx_len already including the CRC. A sender
    // that has waited one pass is overdue as soon as the other port makes progress.
    const bool overdue =
        (me.tx_state == kSentWaited && progress[o]) || (me.tx_state == kSent && fill[o] + 1 < me.tx_len + 3);
    if (!overdue) {
      me.tx_state = kSentWaited;
      return;
    }
    me.tx_state = kIdle;
    const bool own_copyable = me.type == kOwnPrio || me.type == kOwnNorm;
    // Copies and repeats are left out, so this word counts own frames whose echo did not come.
    if (own_copyable || me.type == kOwn) ++g_pair.stat[2];
    if (g_pair.failures < kLoopOpen) {
      count_failure(pair_events);
    } else if (own_copyable && g_pair.side[o].dev != nullptr && me.tx_len >= 2) {
      const uint8_t type = me.type == kOwnPrio ? kCopyPrio : kCopyNorm;
      if (KdiXmtBufWrite(g_pair.side[o].dev->xmt, KDI_QUEUE_PAIR, type, me.tx_copy, me.tx_len - 2) == KDI_OK) {
        // Holds back this side's next frame until check_transmit sees the copy sent, so the two
        // ports keep the same order.
        me.waiting = 1;
        ++g_pair.stat[5];
      } else {
        ++g_pair.stat[9];
      }
    }
  }
}

// Runs a driver operation on port a, then port b, up to the first failure.
template <typename Op>
uint32_t both(Op op) {
  for (uint32_t i = 0; i < 2; ++i) {
    if (!used(i)) continue;
    uint32_t r = op(g_pair.side[i].dev);
    // Port a keeps the change when port b fails; nothing is rolled back.
    if (r != KDI_OK) return r;
  }
  return KDI_OK;
}

// Both chips take every frame and mark every record as whole; the receive
// progress interrupt is on.
void pair_registers(KdiDevice* d) {
  KdiWr(d, kFilterC0, uint8_t(KdiRd(d, kFilterC0) | kWholeFrames));
  KdiWr(d, kEnable3, kProgress);
}

// Tells the refusals apart: 1 no such pair, 3 not open, 5 no port, 4 ports not in role 2 (open) or
// 3 (configured). On success dev is the primary, whose section the callers then take.
uint32_t check_pair(uint32_t pair, KdiDevice** dev) {
  if (pair != 0) return 1;
  if ((g_pair.mode & RDNT_MODE_OPEN) == 0) return 3;
  KdiDevice* d = g_pair.side[primary()].dev;
  if (d == nullptr) return 5;
  if (d->pair_role != 2 && d->pair_role != 3) return 4;
  *dev = d;
  return KDI_OK;
}

}  // namespace

// ---- the application's calls ---------------------------------------------------------

uint32_t RdntSetConfig(uint32_t pair, const uint32_t* config) {
  if (pair != 0) return 1;
  if (config == nullptr) return KDI_ERROR_POINTER_NULL;
  // The five configuration bits become mode bits 1 to 5: 0x03 is stored as 0x06.
  const uint32_t mode = (*config & 0x1F) << 1;
  const bool open = (g_pair.mode & RDNT_MODE_OPEN) != 0;
  uint32_t next = (g_pair.mode & ~kKeptBits) | mode;
  if (!open) g_pair.ports_pending = 0;
  if (open) {
    // The open pair goes on with its ports; the choice waits for the next open.
    g_pair.ports_pending = 1;
    g_pair.ports_next = mode & kPortBits;
    next = (next & ~kPortBits) | (g_pair.mode & kPortBits);
  }
  const bool choice_changed = ((next ^ g_pair.mode) & RDNT_MODE_CHOICE) != 0;
  // The section is taken only when the choice changes on an open pair with side 0 in use, because
  // the queues then have to be emptied along with it.
  if (!open || !choice_changed || !used(0)) {
    g_pair.mode = next;
    return KDI_OK;
  }
  KdiSysCS* cs = g_pair.side[0].dev->cs;
  if (!_KdiSysCSLock(cs)) return KDI_ERROR_BACKEND;
  g_pair.mode = next;
  for (RdntSide& s : g_pair.side) {
    if (s.dev != nullptr) KdiXmtBufInit(s.dev->xmt);
    // The copy that would have ended the wait was just thrown out of its queue, so the flag must
    // go too or the side would stay blocked.
    s.waiting = 0;
    // A frame already on its way is no longer to be copied to the other port if its echo stays
    // out.
    if (s.type == kOwnPrio || s.type == kOwnNorm) s.type = kOwn;
  }
  _KdiSysCSUnlock(cs);
  return KDI_OK;
}

uint32_t RdntGetStat(uint32_t pair, uint32_t* first, uint32_t* second) {
  KdiDevice* d = nullptr;
  uint32_t r = check_pair(pair, &d);
  if (r != KDI_OK) return r;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_BACKEND;
  if (first != nullptr) {
    first[0] = loop_state();
    // Added to the caller's words and then cleared here: 5 there and 2 new make 7. The caller must
    // set its array before the first call; word 0 is a state and is overwritten.
    for (uint32_t i = 1; i < RDNT_STAT_WORDS; ++i) first[i] += g_pair.stat[i];
    std::memset(g_pair.stat, 0, sizeof g_pair.stat);
  }
  if (second != nullptr) {
    for (uint32_t i = 0; i < RDNT_STAT2_WORDS; ++i) second[i] += g_pair.stat2[i];
    std::memset(g_pair.stat2, 0, sizeof g_pair.stat2);
  }
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

uint32_t RdntRegisterEvent(uint32_t pair, uint32_t mask, RdntEventCallback callback, uintptr_t user) {
  KdiDevice* d = nullptr;
  uint32_t r = check_pair(pair, &d);
  if (r != KDI_OK) return r;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_BACKEND;
  // There is one registration, and a new call replaces it. A null callback turns the events off.
  g_pair.ev_pair = pair;
  g_pair.ev_mask = mask;
  g_pair.ev_callback = callback;
  g_pair.ev_user = user;
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

// ---- routed from KDI --------------------------------------------------------------------

KdiHandle KdiRdntOpen(const char* name_a, const char* name_b, uint32_t index_a, uint32_t index_b,
                      KdiDevice* dev_a, KdiDevice* dev_b) {
  if (!g_pair_init) {
    clear_keeping_mode();
    g_pair_init = true;
  }
  // 0 is the failure result; a pair already open is left untouched.
  if (g_pair.mode & RDNT_MODE_OPEN) return 0;
  if (g_pair.ports_pending) {
    g_pair.mode = (g_pair.mode & ~kPortBits) | g_pair.ports_next;
    g_pair.ports_pending = 0;
  }
  clear_keeping_mode();
  const bool use_a = (g_pair.mode & RDNT_MODE_PORT_A) != 0;
  const bool use_b = (g_pair.mode & RDNT_MODE_PORT_B) != 0;
  if (!use_a && !use_b) return 0;
  // Only the ports the pair opens take a role: a port left out stays free
  // to be opened on its own.
  KdiDevice* devs[2] = {use_a ? dev_a : nullptr, use_b ? dev_b : nullptr};
  for (KdiDevice* d : devs) {
    if (d == nullptr) continue;
    d->pair_idx[0] = index_a;
    d->pair_idx[1] = index_b;
    // The role goes from 1 while opening to 2 once open and 3 after KdiRdntSetConfig; a failed
    // open sets it back to 0.
    d->pair_role = 1;
  }
  KdiHandle h[2] = {0, 0};
  const char* names[2] = {name_a, name_b};
  for (uint32_t i = 0; i < 2; ++i) {
    if (devs[i] == nullptr) continue;
    if (KdiCall.open_int(names[i], &h[i], 0) != KDI_OK) {
      for (uint32_t j = 0; j < 2; ++j) {
        if (devs[j] != nullptr) devs[j]->pair_role = 0;
      }
      // Port b is opened last, so port a is the one that may have to be closed again.
      if (h[0] != 0) KdiCall.close_int(h[0], 0);
      return 0;
    }
  }
  for (uint32_t i = 0; i < 2; ++i) {
    g_pair.side[i].handle = h[i];
    g_pair.side[i].dev = devs[i];
    if (devs[i] == nullptr) continue;
    devs[i]->pair_role = 2;
    devs[i]->pair = &g_pair;
  }
  g_pair.mode |= RDNT_MODE_OPEN;
  // The pair is known by one handle: that of port a, or of port b when it is used alone.
  return h[0] != 0 ? h[0] : h[1];
}

uint32_t KdiRdntClose(KdiDevice*) {
  // The handles are saved and the roles cleared first, so KdiCall.close below meets two ports that
  // no longer belong to a pair.
  KdiHandle h[2] = {g_pair.side[0].handle, g_pair.side[1].handle};
  for (RdntSide& s : g_pair.side) {
    if (s.dev == nullptr) continue;
    s.dev->pair_role = 0;
    s.dev->pair = nullptr;
  }
  g_pair.side[0].dev = nullptr;
  g_pair.side[1].dev = nullptr;
  // The port choice ends here unless one is pending. Without a new RdntSetConfig the next open
  // then finds no port and returns 0.
  g_pair.mode &= RDNT_MODE_REPEAT_OWN | RDNT_MODE_REPEAT_SINGLE;
  if (g_pair.ports_pending) {
    g_pair.mode |= g_pair.ports_next;
    g_pair.ports_pending = 0;
  }
  uint32_t first = KDI_OK;
  for (KdiHandle handle : h) {
    if (handle == 0) continue;
    uint32_t r = KdiCall.close(handle);
    // The second port is closed even if the first one fails; the first error is the one returned.
    if (first == KDI_OK) first = r;
  }
  return first;
}

uint32_t KdiRdntSetConfig(KdiDevice* dev, const KdiConfig* cfg) {
  if (cfg == nullptr) return KDI_ERROR_POINTER_NULL;
  KdiConfig c = *cfg;
  // Supervision needs every frame on both ports, so the flag is forced on in the chips. Whether
  // the caller asked for it is kept as RDNT_MODE_ACCEPT_ALL and applied in take_record.
  c.W(8) |= KDI_FILTER_SEE_ALL;
  uint32_t r = both([&](KdiDevice* d) {
    uint32_t res = KdiDrvSetConfig(d, &c, nullptr);
    if (res == KDI_OK) pair_registers(d);
    return res;
  });
  if (r != KDI_OK) return r;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  g_pair.mode =
      (cfg->W(8) & KDI_FILTER_SEE_ALL) ? g_pair.mode | RDNT_MODE_ACCEPT_ALL : g_pair.mode & ~RDNT_MODE_ACCEPT_ALL;
  clear_supervision();
  for (RdntSide& s : g_pair.side) {
    if (s.dev != nullptr) s.dev->pair_role = 3;
  }
  _KdiSysCSUnlock(dev->cs);
  return KDI_OK;
}

uint32_t KdiRdntClearRefData(KdiDevice*) {
  return both([](KdiDevice* d) { return KdiDrvClearRefData(d); });
}

uint32_t KdiRdntSetNodeId(KdiDevice*, const uint8_t* id) {
  return both([&](KdiDevice* d) { return KdiDrvSetNodeId(d, id); });
}

uint32_t KdiRdntSetDomainTE(KdiDevice*, uint32_t index, const uint8_t* entry) {
  return both([&](KdiDevice* d) { return KdiDrvSetDomainTE(d, index, entry); });
}

uint32_t KdiRdntSetGroup(KdiDevice*, uint32_t domain, uint32_t group, uint32_t member) {
  return both([&](KdiDevice* d) { return KdiDrvSetGroup(d, domain, group, member); });
}

uint32_t KdiRdntSetFilter(KdiDevice*, uint32_t filter) {
  uint32_t r = both([&](KdiDevice* d) {
    uint32_t res = KdiDrvSetFilter(d, filter | KDI_FILTER_SEE_ALL);
    // The filter rewrites register 96: its whole-frame mark goes back on.
    if (res == KDI_OK && _KdiSysCSLock(d->cs)) {
      KdiWr(d, kFilterC0, uint8_t(KdiRd(d, kFilterC0) | kWholeFrames));
      _KdiSysCSUnlock(d->cs);
    }
    return res;
  });
  if (filter & KDI_FILTER_SEE_ALL) {
    g_pair.mode |= RDNT_MODE_ACCEPT_ALL;
  } else {
    g_pair.mode &= ~RDNT_MODE_ACCEPT_ALL;
  }
  return r;
}

uint32_t KdiRdntGetFilter(KdiDevice* dev, uint32_t* filter) {
  uint32_t r = KdiDrvGetFilter(dev, filter);
  // Takes out the flag forced on by KdiRdntSetFilter, so the caller reads back what was asked for.
  if (r == KDI_OK && (g_pair.mode & RDNT_MODE_ACCEPT_ALL) == 0) *filter &= ~KDI_FILTER_SEE_ALL;
  return r;
}

uint32_t KdiRdntWritePacket(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t* written,
                            uint32_t flags) {
  uint32_t i = side_of(dev);
  // Own frames normally leave on the side the handle names. With RDNT_MODE_CHOICE they take the
  // other one if it is in use, but not while own frames are repeated.
  if ((g_pair.mode & RDNT_MODE_REPEAT_OWN) == 0 && (g_pair.mode & RDNT_MODE_CHOICE) && used(1 - i)) i = 1 - i;
  const bool have = frame != nullptr && length != 0;
  if (written != nullptr) *written = 0;
  // The upper limit is what the 13-bit length of a queue record can hold.
  if (have && (length < 3 || length > 8191)) return KDI_ERROR_OUT_OF_RANGE;
  if (flags & KDI_XMT_WAIT_SENT) return KDI_ERROR_NOT_SUPPORTED;
  RdntSide& s = g_pair.side[i];
  KdiDevice* d = s.dev;
  if (d == nullptr) return KDI_ERROR_INVALID_HANDLE;
  if (!_KdiSysCSLock(d->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (!have) {
    _KdiSysCSUnlock(d->cs);
    return KDI_OK;
  }
  // Bit 7 of the first byte marks a priority frame unless the flags say to ignore it; the priority
  // flag wins over both.
  const bool prio = (flags & KDI_XMT_PRIORITY) != 0 || ((flags & KDI_XMT_IGNORE_PRIORITY_BIT) == 0 && (frame[0] & 0x80));
  const uint32_t bstart = prio ? d->shadow.prio_start : d->shadow.norm_start;
  const uint32_t bend = prio ? d->shadow.norm_start : d->shadow.end;
  const uint32_t size = bend > bstart ? bend - bstart : 0;
  // The frame and its two length bytes must leave at least one byte of the chip buffer free: a
  // buffer of 256 takes 253 bytes but not 254.
  if (length + 2 >= size) {
    _KdiSysCSUnlock(d->cs);
    return KDI_ERROR_BUFFER_SIZE;
  }
  uint32_t r = KdiXmtBufWrite(d->xmt, prio ? KDI_QUEUE_PRIORITY : KDI_QUEUE_NORMAL, 0, frame, length);
  if (r != KDI_OK) {
    ++g_pair.stat[8];
    _KdiSysCSUnlock(d->cs);
    return r;
  }
  // A busy or waiting side is left alone; the interrupt routine starts the queued frame later.
  if (s.tx_state == kIdle && !s.waiting) xmt_start(i);
  if (written != nullptr) *written = length;
  _KdiSysCSUnlock(d->cs);
  return KDI_OK;
}

// Entered with the section held; every return path gives it up.
uint32_t KdiRdntCallBackInterrupt(KdiDevice* dev) {
  const uint32_t p = primary();
  KdiDevice* prim = g_pair.side[p].dev;
  if (prim == nullptr) {
    _KdiSysCSUnlock(dev->cs);
    return KDI_ERROR_INVALID_HANDLE;
  }
  uint32_t soff[2] = {4, 4};
  uint32_t events = 0;
  uint8_t prim_s1 = 0;
  uint8_t prim_s2 = 0;
  uint32_t pair_events = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    if (!used(i)) continue;
    KdiDevice* d = g_pair.side[i].dev;
    soff[i] = KdiRd(d, kStatusAt) & 0x0F;
    uint8_t en[3];
    GetInterruptMask(d, en);
    uint8_t s[3];
    for (uint32_t k = 0; k < 3; ++k) {
      s[k] = KdiRd(d, kStatus0 + k);
      // The buffer-free bits are left standing for check_transmit, which acknowledges them and
      // moves the transmit state on.
      if (k == 1) s[k] &= uint8_t(~0x06);
      d->sticky[k] |= s[k];
      s[k] &= en[k];
      if (s[k] != 0) KdiWr(d, kStatus0 + k, s[k]);
    }
    if (i == p) {
      events = uint32_t(s[0]) | uint32_t(s[1]) << 8;
      prim_s1 = s[1];
      prim_s2 = s[2];
      if (d->service_pin) {
        d->sticky[0] |= 0x02;
        if (en[0] & 0x02) events |= KDI_EVENT_SERVICE_PIN;
      }
    }
    d->service_pin = 0;
    if ((s[0] & 0x01) && (KdiRd(d, kErrFlags) & 0x40)) {
      // The section is released before the error callback runs, and the rest of the pass is
      // skipped.
      _KdiSysCSUnlock(dev->cs);
      KdiDrvCallBackError(d, KDI_LAST_ERROR_XMT_BUFFER);
      return KDI_LAST_ERROR_XMT_BUFFER;
    }
  }
  check_transmit();
  uint32_t delivered = 0;
  bool got[2] = {false, false};
  // Goes round until a pass finds both ports empty. A copy that arrives while the other port is
  // being read is thus still matched before check_history judges.
  for (bool again = true; again;) {
    again = false;
    for (uint32_t i = 0; i < 2; ++i) {
      if (!used(i)) continue;
      KdiDevice* d = g_pair.side[i].dev;
      d->counters[0] += KdiRd16(d, kRcvL2);
      for (;;) {
        check_transmit();
        // Written before the FIFO is looked at, so that it cannot wipe out the sign of a record
        // arriving after the look.
        KdiWr(d, kStatus0, 0x04);
        const uint8_t h = KdiRd(d, kFifo);
        if ((h & 0x80) == 0) break;
        const uint32_t length = uint32_t(h & 0x1F) << 8 | KdiRd(d, kFifo);
        if (length + 2 > KDI_RING_SIZE) {
          _KdiSysCSUnlock(dev->cs);
          KdiDrvCallBackError(d, KDI_LAST_ERROR_RCV_BUFFER);
          return KDI_LAST_ERROR_RCV_BUFFER;
        }
        got[i] = true;
        again = true;
        const uint32_t s = soff[i];
        if (length < s + 2 || length - s >= kLongFrame) {
          // The bytes still have to be read, or the next header would be taken from the middle of
          // this record. Of the discarded records only the overlong ones are counted.
          for (uint32_t k = 0; k < length; ++k) KdiRd(d, kFifo);
          if (length >= s + 2) ++g_pair.stat2[i];
          continue;
        }
        KdiRdRep(d, kFifo, g_pair.scratch, length);
        take_record(i, length, s, &pair_events, &delivered);
      }
    }
  }
  bool progress[2] = {false, false};
  uint32_t fill[2] = {0, 0};
  for (uint32_t i = 0; i < 2; ++i) {
    if (!used(i)) continue;
    KdiDevice* d = g_pair.side[i].dev;
    progress[i] = got[i];
    if (KdiRd(d, kStatus3) & kProgress) {
      progress[i] = true;
      KdiWr(d, kStatus3, kProgress);
    }
    fill[i] = receive_fill(d);
  }
  // Both histories are judged after both ports were drained, with fill levels taken after the
  // drain, so a copy already read is not counted as missing.
  check_history(1, fill, progress, soff, &pair_events, &delivered);
  check_history(0, fill, progress, soff, &pair_events, &delivered);
  for (uint32_t i = 2; i-- > 0;) {
    RdntSide& s = g_pair.side[i];
    if (!used(i)) continue;
    if (s.tx_state == kSent) s.tx_state = kSentWaited;
    if (s.tx_state == kIdle && !s.waiting) xmt_start(i);
  }
  prim->counters[1] += delivered;
  if (delivered != 0) {
    events |= KDI_EVENT_RECEIVE | KDI_EVENT_CHANGED;
  } else {
    // The chip may have reported reception of nothing but echoes or frames still waiting for their
    // copy; the application then has nothing to read.
    events &= ~KDI_EVENT_RECEIVE;
  }
  if ((prim_s1 & 0x01) || prim_s2 != 0) {
    KdiDrvAddChipCounters(prim, prim_s1, prim_s2);
    events |= KDI_EVENT_CHANGED;
  }
  for (uint32_t i = 0; i < 2; ++i) {
    if (!used(i)) continue;
    KdiDevice* d = g_pair.side[i].dev;
    for (uint32_t k = 0; k < 4; ++k) KdiWr(d, kEnable0 + k, 0);
    SetInterruptMaskReg(d);
    // The loop above cleared this enable too, and the progress interrupt is needed to notice
    // overdue copies.
    KdiWr(d, kEnable3, kProgress);
  }
  KdiPendingCallback cbs[2];
  uint32_t n = ProcessEventNotes(prim->reg, events, cbs);
  RdntEventCallback pair_cb = nullptr;
  uint32_t pair_no = 0;
  uint32_t pair_mask = 0;
  uintptr_t pair_user = 0;
  // Copied while the section is held, since RdntRegisterEvent may change the registration once it
  // is released; the callbacks run without the section.
  if (pair_events != 0) {
    pair_cb = g_pair.ev_callback;
    pair_no = g_pair.ev_pair;
    pair_mask = g_pair.ev_mask;
    pair_user = g_pair.ev_user;
  }
  if (!_KdiSysCSUnlock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  RunCallbacks(cbs, n);
  if (pair_cb != nullptr && (pair_events & pair_mask) != 0) pair_cb(pair_no, pair_events & pair_mask, pair_user);
  return KDI_OK;
}

uint32_t KdiRdntGetIndices(const KdiDevice* dev, uint32_t* index_a, uint32_t* index_b) {
  // A pair running on one port reports 0, as if there were no pair.
  if (dev == nullptr || dev->pair_role == 0 || (g_pair.mode & kPortBits) != kPortBits) return 0;
  if (index_a != nullptr) *index_a = dev->pair_idx[0];
  if (index_b != nullptr) *index_b = dev->pair_idx[1];
  return dev->pair_role;
}

uint32_t KdiRdntFirstIndex(uint32_t index) {
  if (index >= KDI_CHIP_PORTS) return index;
  const KdiDevice& d = KdiDevices[index];
  // Leads the second port's index to the first: with ports 0 and 1 paired, 1 gives 0. If port a is
  // not part of the pair, the index stays as it is.
  if (d.pair_role != 0 && d.pair_idx[1] == index && (g_pair.mode & RDNT_MODE_PORT_A)) return d.pair_idx[0];
  return index;
}

BSP_STARTUP_ENTRY(kdi_rdnt, "kdi_rdnt", 31, nullptr, reset_pair);
