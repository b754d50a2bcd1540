/*
 * Moves frames between a chip or virtual producer and the port's receive ring and transmit queues,
 * and turns device status into events for two registration slots. The interrupt handlers run with
 * the device's critical section held: they fill the ring or refill the chip, let ProcessEventNotes
 * match the events, then release the section before RunCallbacks calls out. Readers and writers
 * take the same section, since they share the ring indices, queue counters and enable masks. A
 * write goes straight to the chip when its queue is empty and the chip has room, otherwise into
 * the queue that a later interrupt drains.
 */
#include "firmware/kdi/kdi_drv.h"

#include <cstring>

#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/util/timeh.h"

KdiXmtBuf KdiXmtBufs[KDI_XMT_SETS];

namespace {

bool g_xmt_pool_ready = false;
constexpr uint32_t kForever = 0xFFFFFFFFu;

// ---- register numbers of the frame path -------------------------------------------
constexpr uint32_t kStatus0 = 0;
constexpr uint32_t kStatus1 = 1;
constexpr uint32_t kEnable0 = 8;
constexpr uint32_t kBufState = 28;
constexpr uint32_t kRcvL2 = 32;
constexpr uint32_t kRcvL3 = 34;
constexpr uint32_t kErrFlags = 41;
constexpr uint32_t kRecovery = 43;
constexpr uint32_t kControl = 101;
constexpr uint32_t kFifo = 133;
constexpr uint32_t kPrioData = 134;
constexpr uint32_t kNormData = 135;
constexpr uint32_t kPrioWr = 150;
constexpr uint32_t kPrioRd = 152;
constexpr uint32_t kNormWr = 154;
constexpr uint32_t kNormRd = 156;

void ring_put(KdiDevice* d, uint32_t pos, uint8_t v) { d->ring[pos % KDI_RING_SIZE] = v; }

// The first of a record's two length bytes: bit 7 marks a record, the frame's top two bits move to
// bits 6-5 and the rest holds length bits 12-8. A 300-byte frame starting with 0x80 gives 0x80 |
// 0x40 | 0x01 = 0xC1, followed by 0x2C.
uint8_t chip_header(const uint8_t* frame, uint32_t length) {
  return uint8_t(0x80 | ((frame[0] & 0xC0) >> 1) | ((length >> 8) & 0x1F));
}

// Records a chip error and collects the callbacks of the registrations that
// wait for it.  Section held.  False when an error was already recorded.
bool record_error(KdiDevice* d, uint32_t code, KdiPendingCallback* cbs, uint32_t* n) {
  *n = 0;
  // While last_error is nonzero the first code is retained, and a repeated fault signals nobody
  // again.
  if (d->last_error != 0) return false;
  d->last_error = code;
  *n = ProcessEventNotes(d->reg, KDI_EVENT_CHIP_ERROR, cbs);
  return true;
}

// The chip error path of the interrupt routine: release and retake the
// section, record and signal the error once, leave.
uint32_t chip_error(KdiDevice* d, uint32_t code) {
  _KdiSysCSUnlock(d->cs);
  _KdiSysCSLock(d->cs);
  KdiPendingCallback cbs[2];
  uint32_t n = 0;
  record_error(d, code, cbs, &n);
  _KdiSysCSUnlock(d->cs);
  RunCallbacks(cbs, n);
  return code;
}

// Expects the section held and releases it itself. The frame left in the inj_ fields is written to
// the ring as a two-byte length, the frame and a six-byte trailer, but ring_wr and ring_free move
// only after KdiL3ReceiveDev accepts it. The bytes of a rejected frame are simply overwritten by
// the next one.
uint32_t virtual_interrupt(KdiDevice* d) {
  uint32_t events = d->posted;
  d->posted = 0;
  bool kept = false;
  if (events & KDI_EVENT_RECEIVE) {
    ++d->counters[0];
    if (d->inj_len != 0 && d->inj_frame != nullptr) {
      uint32_t len = d->inj_len + KDI_TRAILER_SIZE;
      // The two length bytes need room as well: a 100-byte frame makes len 106 and takes 108 bytes
      // of the ring.
      if (d->ring_free < len + 2) {
        // Does not fit (also a frame longer than the whole ring): dropped
        // and counted as missed.
        ++d->counters[8];
        ++d->counters[9];
      } else {
        uint32_t start = d->ring_wr;
        ring_put(d, start, uint8_t(len >> 8));
        ring_put(d, start + 1, uint8_t(len));
        uint32_t rec = (start + 2) % KDI_RING_SIZE;
        for (uint32_t i = 0; i < d->inj_len; ++i) ring_put(d, rec + i, d->inj_frame[i]);
        uint32_t t = rec + d->inj_len;
        const uint8_t* tmpl = d->inj_trailer;
        ring_put(d, t + 0, tmpl != nullptr ? tmpl[0] : 0);
        ring_put(d, t + 1, tmpl != nullptr ? tmpl[1] : 0);
        ring_put(d, t + 2, 0);
        ring_put(d, t + 3, 1);
        ring_put(d, t + 4, 0);
        ring_put(d, t + 5, (d->pair_sub && tmpl != nullptr) ? tmpl[5] : 0);
        uint32_t r = KdiL3ReceiveDev(d, rec, len, d->pair_sub == 0);
        // Result 0 commits the record, 2 drops it and counts it in counters[5], and other results
        // drop it without that count.
        if (r == 0) {
          ++d->counters[1];
          d->ring_free -= len + 2;
          d->ring_wr = (start + 2 + len) % KDI_RING_SIZE;
          kept = true;
        } else if (r == 2) {
          ++d->counters[5];
        }
      }
    }
    // Cleared for dropped frames too, so that a later receive event cannot inject the same
    // pointers again.
    d->inj_len = 0;
    d->inj_frame = nullptr;
    d->inj_trailer = nullptr;
  }
  // A waiter told of a receive event expects a record in the ring, so the event is withdrawn when
  // none was added; other posted events still go out.
  if (kept) {
    events |= KDI_EVENT_CHANGED;
  } else {
    events &= ~KDI_EVENT_RECEIVE;
  }
  KdiPendingCallback cbs[2];
  uint32_t n = ProcessEventNotes(d->reg, events, cbs);
  _KdiSysCSUnlock(d->cs);
  RunCallbacks(cbs, n);
  return KDI_OK;
}

// The older-revision timing workaround of the interrupt routine.
void older_revision_workaround(KdiDevice* d, uint8_t s0) {
  // Status bit 4 selects timing word 1 and sets control bit 1; bit 2 alone returns to word 0 and
  // clears it. The change is made in d->ctrl as well, because later control writes are built from
  // that copy and would otherwise undo it.
  if ((s0 & 0x14) == 0) return;
  if (d->shadow.switch_flag) {
    // Splits a 22-bit word over three registers, high part first: 0x123456 goes out as 0x12, 0x34,
    // 0x56.
    auto load = [&](uint32_t word) {
      KdiWr(d, 86, uint8_t((word >> 16) & 0x3F));
      KdiWr(d, 87, uint8_t(word >> 8));
      KdiWr(d, 88, uint8_t(word));
    };
    if (s0 & 0x10) {
      if (!d->shadow.keep_mode) {
        d->ctrl |= 0x02;
        KdiWr(d, kControl, uint8_t(KdiRd(d, kControl) | 0x02));
        load(d->shadow.timing[1]);
      }
    } else if (!d->shadow.keep_mode) {
      d->ctrl &= uint8_t(~0x02);
      KdiWr(d, kControl, uint8_t(KdiRd(d, kControl) & ~0x02));
      // Here the low part is written first, the reverse of load, so using the lambda instead would
      // change the order of the writes.
      uint32_t word = d->shadow.timing[0];
      KdiWr(d, 88, uint8_t(word));
      KdiWr(d, 87, uint8_t(word >> 8));
      KdiWr(d, 86, uint8_t((word >> 16) & 0x3F));
    }
  }
  if (KdiRd(d, kRecovery) & 0x05) {
    // Pairs of register and value, written in table order. Both registers take several values in
    // turn, so merging or sorting entries would change the sequence the chip sees.
    constexpr uint8_t kSeq[][2] = {{113, 10}, {114, 8}, {113, 0xCA}, {113, 0xCA}, {113, 10}, {114, 1}, {113, 0xCA}};
    for (const auto& w : kSeq) KdiWr(d, w[0], w[1]);
  }
}

uint32_t chip_interrupt(KdiDevice* d) {
  uint8_t en[3];
  GetInterruptMask(d, en);
  uint8_t s[3];
  for (uint32_t i = 0; i < 3; ++i) {
    s[i] = KdiRd(d, kStatus0 + i);
    // The raw status is collected before masking, so KdiDrvWaitForEvent can later report a change
    // whose interrupt was not enabled. Only the enabled bits are written back as acknowledged.
    d->sticky[i] |= s[i];
    s[i] &= en[i];
    if (s[i] != 0) KdiWr(d, kStatus0 + i, s[i]);
  }
  if (d->revision <= 3) older_revision_workaround(d, s[0]);
  // Status registers 0 and 1 become event bits 0-7 and 8-15: 0x04 and 0x02 combine to 0x0204,
  // receive plus normal buffer free.
  uint32_t events = uint32_t(s[0]) | uint32_t(s[1]) << 8;
  if (d->service_pin) {
    // Acknowledged by the interrupt entry before the status was read here.
    d->service_pin = 0;
    d->sticky[0] |= 0x02;
    // The saved request did not pass through the masking loop, so its enable bit is tested here.
    if (en[0] & 0x02) events |= KDI_EVENT_SERVICE_PIN;
  }
  if ((s[0] & 0x01) && (KdiRd(d, kErrFlags) & 0x40)) return chip_error(d, KDI_LAST_ERROR_XMT_BUFFER);
  if (s[0] & 0x04) {
    d->counters[0] += KdiRd16(d, kRcvL2);
    uint32_t kept = 0;
    uint32_t r = KdiDrvReceiveLoop(d, &kept);
    // The receive loop counts accepted frames itself for revisions up to 3 and under software
    // filtering. This condition is the exact opposite, so no frame is counted twice.
    if (d->revision > 3 && !d->sw_filter) d->counters[1] += KdiRd16(d, kRcvL3);
    if (r != 0) return chip_error(d, r);
    if (kept != 0) {
      events |= KDI_EVENT_CHANGED;
    } else {
      events &= ~KDI_EVENT_RECEIVE;
    }
  }
  events &= ~0x80u;
  if (s[1] & 0x06) {
    uint32_t prio_size = uint32_t(d->shadow.norm_start - d->shadow.prio_start);
    uint32_t norm_size = uint32_t(d->shadow.end - d->shadow.norm_start);
    // While frames wait in the software queue the free event is withheld, because those frames
    // have first claim on the room. Once the queue is empty its tx_ien bit is dropped, so the
    // driver stops asking for an interrupt it has no more use for.
    if (!KdiXmtBufEmpty(d->xmt, KDI_QUEUE_PRIORITY)) {
      events &= ~KDI_EVENT_PRIORITY_FREE;
      if (KdiRd(d, kBufState) & 0x40) {
        // One byte less than the region is offered, the same gap KdiDrvWritePacket keeps between
        // the chip's write and read pointers: a 1000-byte region takes at most 999 bytes.
        KdiXmtBufXfer(d->xmt, KDI_QUEUE_PRIORITY, prio_size - 1, d, kPrioData, d->ctrl);
      }
    }
    if (KdiXmtBufEmpty(d->xmt, KDI_QUEUE_PRIORITY)) d->tx_ien &= uint8_t(~0x04);
    if (!KdiXmtBufEmpty(d->xmt, KDI_QUEUE_NORMAL)) {
      events &= ~KDI_EVENT_NORMAL_FREE;
      if (KdiRd(d, kBufState) & 0x80) {
        KdiXmtBufXfer(d->xmt, KDI_QUEUE_NORMAL, norm_size - 1, d, kNormData, d->ctrl);
      }
    }
    if (KdiXmtBufEmpty(d->xmt, KDI_QUEUE_NORMAL)) d->tx_ien &= uint8_t(~0x02);
  }
  if (KdiDrvAddChipCounters(d, s[1], s[2])) events |= KDI_EVENT_CHANGED;
  KdiPendingCallback cbs[2];
  uint32_t n = ProcessEventNotes(d->reg, events, cbs);
  for (uint32_t i = 0; i < 3; ++i) KdiWr(d, kEnable0 + i, 0);
  // Must follow the queue refill and ProcessEventNotes, which clear tx_ien bits and used-up masks;
  // the recomputed enables then leave out what is no longer waited for.
  SetInterruptMaskReg(d);
  _KdiSysCSUnlock(d->cs);
  RunCallbacks(cbs, n);
  return KDI_OK;
}

// With own_callback set, finds the thread's active callback registration; otherwise finds a free
// slot and ignores self. A zero mask alone does not make a slot free: a notified waiter's mask is
// already cleared while its thread still has to give the slot back, which the waiting mark shows.
KdiEventReg* find_slot(KdiDevice* d, rtems_id self, bool own_callback) {
  if (own_callback) {
    for (KdiEventReg& r : d->reg) {
      if (r.task == self && r.callback != nullptr && r.mask != 0 && !r.waiting) return &r;
    }
    return nullptr;
  }
  for (KdiEventReg& r : d->reg) {
    if (r.mask == 0 && !r.waiting) return &r;
  }
  return nullptr;
}

void clear_reg(KdiEventReg* r) {
  r->task = 0;
  r->handle = 0;
  r->mask = 0;
  r->events = nullptr;
  r->notify = nullptr;
  r->callback = nullptr;
  r->user = 0;
  r->timeout = 0;
  r->waiting = 0;
}

// Waits on a registration filled for a blocking waiter.  Section held on
// entry, released on return (the device may be closed meanwhile).  True
// when notified, woken by a reconfiguration or by the close.
bool block_on(KdiDevice* d, KdiEventReg* r, uint32_t timeout_ms) {
  volatile uint32_t cell = 0;
  r->notify = &cell;
  r->waiting = 1;
  // The enables are written before the section is released, so an event that comes right after
  // registration already raises its interrupt.
  SetInterruptMaskReg(d);
  _KdiSysCSUnlock(d->cs);
  if (KdiDrvPollCell(&cell, timeout_ms)) {
    // The slot's mask is clear already: give the slot back.
    if (r->notify == &cell) {
      r->notify = nullptr;
      r->waiting = 0;
    }
    return true;
  }
  if (d->cs == nullptr || !_KdiSysCSLock(d->cs)) return false;
  // A notification can arrive between the last poll and the lock. Reading the cell again under the
  // section turns that apparent timeout into a success.
  bool got = cell != 0;
  // The slot may have been reset and taken by another thread meanwhile; only a pointer to this
  // cell proves that it is still ours to clear.
  if (r->notify == &cell) {
    if (got) {
      r->notify = nullptr;
      r->waiting = 0;
    } else {
      clear_reg(r);
    }
  }
  _KdiSysCSUnlock(d->cs);
  return got;
}

}  // namespace

// Adds the counter registers named by the status bits to the software totals; s2 = 0x05, for
// example, adds registers 49 and 51 to counters[3] and counters[5]. Bits 4-6 of s2 share one group
// of three registers, read together if one of them is set. The result tells the interrupt routine
// whether to signal a change.
bool KdiDrvAddChipCounters(KdiDevice* d, uint8_t s1, uint8_t s2) {
  bool counted = false;
  if (s1 & 0x01) {
    d->counters[2] += KdiRd(d, 48);
    // The value is discarded; only the read access itself is wanted.
    KdiRd(d, 42);
    counted = true;
  }
  if (s2 != 0) {
    if (s2 & 0x01) d->counters[3] += KdiRd(d, 49);
    if (s2 & 0x02) d->counters[4] += KdiRd(d, 50);
    if (s2 & 0x04) d->counters[5] += KdiRd(d, 51);
    if (s2 & 0x08) d->counters[6] += KdiRd(d, 52);
    if (s2 & 0x70) {
      d->counters[7] += KdiRd(d, 53);
      d->counters[8] += KdiRd(d, 54);
      d->counters[9] += KdiRd(d, 55);
    }
    if (s2 & 0x80) d->counters[10] += KdiRd(d, 56);
    counted = true;
  }
  return counted;
}

// ---- transmit queue sets -------------------------------------------------------------

uint32_t KdiXmtBufOpen(KdiXmtBuf** out) {
  // Only the first open clears the pool. Doing it again would mark sets in use as free and lose
  // their queued frames.
  if (!g_xmt_pool_ready) {
    std::memset(KdiXmtBufs, 0, sizeof KdiXmtBufs);
    g_xmt_pool_ready = true;
  }
  for (KdiXmtBuf& s : KdiXmtBufs) {
    if (!s.in_use) {
      s.in_use = 1;
      KdiXmtBufInit(&s);
      *out = &s;
      return KDI_OK;
    }
  }
  *out = nullptr;
  return KDI_ERROR_NO_SLOT;
}

// Leaves the queued bytes as they are; KdiXmtBufOpen resets the queues when it hands the set out
// again.
void KdiXmtBufClose(KdiXmtBuf* set) {
  if (set != nullptr) set->in_use = 0;
}

void KdiXmtBufInit(KdiXmtBuf* set) {
  if (set == nullptr) return;
  for (KdiXmtQueue& q : set->q) {
    q.size = KDI_XMT_QUEUE_SIZE;
    q.wr = 0;
    q.free = KDI_XMT_QUEUE_SIZE;
  }
}

// A missing set or unknown queue number counts as empty, so callers do not try to drain it.
int KdiXmtBufEmpty(const KdiXmtBuf* set, uint32_t queue) {
  if (set == nullptr || queue > KDI_QUEUE_PAIR) return 1;
  return set->q[queue].free == set->q[queue].size ? 1 : 0;
}

uint32_t KdiXmtBufWrite(KdiXmtBuf* set, uint32_t queue, uint8_t extra, const uint8_t* frame, uint32_t length) {
  if (set == nullptr || queue > KDI_QUEUE_PAIR) return KDI_ERROR_BUFFER_SIZE;
  KdiXmtQueue& q = set->q[queue];
  // A 100-byte frame needs 102 bytes, or 103 in the pair queue with its leading extra byte. A
  // record larger than the whole queue is a size error, while one that only lacks free space now
  // returns queue full and may fit after a transfer.
  uint32_t need = 2 + length + (queue == KDI_QUEUE_PAIR ? 1 : 0);
  if (need > q.size) return KDI_ERROR_BUFFER_SIZE;
  if (need > q.free) return KDI_ERROR_QUEUE_FULL;
  auto put = [&](uint8_t v) {
    q.buf[q.wr] = v;
    q.wr = (q.wr + 1) % q.size;
  };
  if (queue == KDI_QUEUE_PAIR) put(extra);
  put(chip_header(frame, length));
  put(uint8_t(length));
  for (uint32_t i = 0; i < length; ++i) put(frame[i]);
  q.free -= need;
  return KDI_OK;
}

void KdiXmtBufXfer(KdiXmtBuf* set, uint32_t queue, uint32_t room, const KdiDevice* chip, uint32_t data_reg,
                   uint8_t ctrl) {
  if (set == nullptr || queue > KDI_QUEUE_PAIR) return;
  KdiXmtQueue& q = set->q[queue];
  uint32_t extra = queue == KDI_QUEUE_PAIR ? 1 : 0;
  // The read position is not stored but derived: with size 1000, wr 100 and free 700, the oldest
  // byte is at 800 and 300 bytes are used.
  uint32_t rd = (q.wr + q.free) % q.size;
  uint32_t used = q.size - q.free;
  uint32_t take = 0;  // bytes of whole records, extra bytes included
  uint32_t chip_bytes = 0;
  while (take < used) {
    uint32_t h = q.buf[(rd + take + extra) % q.size];
    uint32_t l = q.buf[(rd + take + extra + 1) % q.size];
    uint32_t len = (h & 0x1F) << 8 | l;
    // Stops at the first record that does not fit instead of looking past it, which preserves the
    // frame order. With room 999 and two 600-byte frames, the first takes 602 bytes and the
    // second, making 1204, stays queued.
    if (chip_bytes + 2 + len > room) break;
    // chip_bytes leaves out the extra byte, which is not sent to the chip; take includes it,
    // because its queue space is freed too.
    chip_bytes += 2 + len;
    take += extra + 2 + len;
  }
  if (take == 0) return;
  KdiWr(chip, kControl, ctrl);
  for (uint32_t i = 0; i < take;) {
    i += extra;  // the leading byte stays in the queue's record
    uint32_t h = q.buf[(rd + i) % q.size];
    uint32_t l = q.buf[(rd + i + 1) % q.size];
    uint32_t rec = 2 + ((h & 0x1F) << 8 | l);
    // The record in the one or two pieces the queue's end leaves.
    const uint32_t at = (rd + i) % q.size;
    const uint32_t first = rec < q.size - at ? rec : q.size - at;
    KdiWrRep(chip, data_reg, &q.buf[at], first);
    if (first < rec) KdiWrRep(chip, data_reg, &q.buf[0], rec - first);
    i += rec;
  }
  // Bit 6 is the start request that KDI_XMT_NO_START suppresses in KdiDrvWritePacket. It is set
  // only after whole records have been loaded.
  KdiWr(chip, kControl, uint8_t(ctrl | 0x40));
  q.free += take;
}

// ---- events ------------------------------------------------------------------------------

uint32_t ProcessEventNotes(KdiEventReg* regs, uint32_t events, KdiPendingCallback* out) {
  uint32_t n = 0;
  for (int i = 0; i < 2; ++i) {
    KdiEventReg& r = regs[i];
    uint32_t m = r.mask & events;
    if (m == 0) continue;
    if (r.callback != nullptr) {
      out[n++] = KdiPendingCallback{r.callback, r.handle, m, r.user};
      // A callback registered with timeout 0xFFFFFFFF stays armed. Any other is used up by one
      // call, and its zero mask makes the slot free for find_slot.
      if (r.timeout != kForever) {
        if (r.events != nullptr) *r.events = m;
        r.events = nullptr;
        r.callback = nullptr;
        r.mask = 0;
      }
    } else {
      if (r.events != nullptr) *r.events = m;
      r.events = nullptr;
      r.mask = 0;
      // Set after the event word, because the waiter returns as soon as it sees the cell, without
      // taking the section, and its caller then reads that word.
      if (r.notify != nullptr) *r.notify = 1;
    }
  }
  return n;
}

// The entries are copies, so a slot reused after the section was released does not disturb the
// calls.
void RunCallbacks(const KdiPendingCallback* cbs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) cbs[i].callback(cbs[i].handle, cbs[i].events, cbs[i].user);
}

// Bits 0-15 of the registered masks map directly onto the first two enable registers, joined by
// the device's own enables and, for queued frames, tx_ien. Bit 7 of the first is kept off. Higher
// events such as KDI_EVENT_CHANGED enable no interrupt by themselves.
void GetInterruptMask(const KdiDevice* dev, uint8_t* out) {
  uint32_t m = dev->reg[0].mask | dev->reg[1].mask;
  out[0] = uint8_t((dev->ien[0] | (m & 0xFF)) & 0x7F);
  out[1] = uint8_t(dev->ien[1] | ((m >> 8) & 0xFF) | dev->tx_ien);
  out[2] = dev->ien[2];
}

void SetInterruptMaskReg(const KdiDevice* dev) {
  uint8_t en[3];
  GetInterruptMask(dev, en);
  for (uint32_t i = 0; i < 3; ++i) KdiWr(dev, kEnable0 + i, en[i]);
}

bool KdiDrvPollCell(volatile uint32_t* cell, uint32_t timeout_ms) {
  uint64_t ticks = time_ms_to_ticks(timeout_ms);
  for (uint64_t waited = 0;; ++waited) {
    // The cell is checked before the elapsed ticks, so a notification during the last sleep still
    // counts and a wait of zero ticks tests the cell once.
    if (*cell != 0) return true;
    if (waited >= ticks) return false;
    rtems_task_wake_after(1);
  }
}

// Wakes blocked waiters with an event word of 0, stored before the cell is set. block_on counts
// this as notified, so KdiDrvWaitForEvent returns KDI_OK with no events. The slots are then
// cleared, callbacks included.
void KdiDrvResetRegistrations(KdiDevice* dev) {
  for (KdiEventReg& r : dev->reg) {
    if (r.waiting && r.notify != nullptr) {
      if (r.events != nullptr) *r.events = 0;
      *r.notify = 1;
    }
    clear_reg(&r);
  }
}

// Enter with the section held. It is released during the wait and retaken before returning, so
// device state read earlier may be stale. With KDI_ERROR_CRITICAL_SECTION the section is not held
// on return; with the other results it is.
uint32_t KdiDrvWaitStatus(KdiDevice* dev, uint32_t mask, uint32_t timeout_ms, uint32_t* events) {
  KdiEventReg* r = find_slot(dev, 0, false);
  if (r == nullptr) return KDI_ERROR_NO_SLOT;
  *events = 0;
  r->task = rtems_task_self();
  r->handle = KDI_HANDLE_BASE + KdiIndexOf(dev);
  r->mask = mask;
  r->events = events;
  r->callback = nullptr;
  r->user = 0;
  r->timeout = timeout_ms;
  bool got = block_on(dev, r, timeout_ms);
  if (dev->cs == nullptr || !_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  return got ? KDI_OK : KDI_ERROR_TIMEOUT;
}

// ---- the frame path ----------------------------------------------------------------------

uint32_t KdiDrvReceiveLoop(KdiDevice* d, uint32_t* kept) {
  *kept = 0;
  // Runs with the section held until the FIFO shows no record or the ring is too full. A header
  // once read cannot be put back, so the length of a frame that does not fit is kept in
  // pending_len, and KdiDrvReadPacket resumes the loop after freeing space.
  for (;;) {
    uint32_t len = 0;
    if (d->pending_len != 0) {
      len = d->pending_len;
      d->pending_len = 0;
    } else {
      // Acknowledged before the FIFO is looked at, so a frame arriving after an empty answer sets
      // the bit afresh instead of being acknowledged unseen.
      KdiWr(d, kStatus0, 0x04);
      uint8_t h = KdiRd(d, kFifo);
      if ((h & 0x80) == 0) break;
      len = uint32_t(h & 0x1F) << 8;
      len |= KdiRd(d, kFifo);
    }
    // A record longer than the whole ring could never be taken: checked
    // before it is kept pending, so that it cannot stall the port.
    if (len + 2 > KDI_RING_SIZE) return KDI_LAST_ERROR_RCV_BUFFER;
    if (d->ring_free < len + 2) {
      d->pending_len = len;
      break;
    }
    if (len == 0) continue;
    uint32_t start = d->ring_wr;
    ring_put(d, start, uint8_t(len >> 8));
    ring_put(d, start + 1, uint8_t(len));
    uint32_t rec = (start + 2) % KDI_RING_SIZE;
    // The record from the FIFO into the ring, in the one or two pieces the
    // ring's end leaves.
    const uint32_t first = len < KDI_RING_SIZE - rec ? len : KDI_RING_SIZE - rec;
    // The body is read even if the frame is rejected later, or the next header read would land
    // inside it. With rec 2000 and len 100, 48 bytes go to the ring's end and 52 to its start.
    KdiRdRep(d, kFifo, &d->ring[rec], first);
    if (first < len) KdiRdRep(d, kFifo, &d->ring[0], len - first);
    bool keep = true;
    if (d->sw_filter) {
      uint32_t r = KdiL3ReceiveDev(d, rec, len, true);
      if (r != 0) keep = false;
      if (r == 2) ++d->counters[5];
    } else if (d->revision <= 3) {
      // Unless filter bit 4 is set, bit 1 of the byte h places before the record's end decides:
      // with len 100 and h 6, the byte at offset 94. An h larger than the record rejects it
      // without reading.
      if ((d->shadow.r96 & 0x10) == 0) {
        uint32_t h = d->shadow.r100 & 0x0F;
        if (h > len || (KdiRingAt(d, rec + len - h) & 0x02) == 0) keep = false;
      }
      if (keep) KdiL3AddDmBitsDev(d, rec, len);
    }
    // Nothing has been committed yet, so the next frame is written over the rejected one.
    if (!keep) continue;
    if (d->revision <= 3 || d->sw_filter) ++d->counters[1];
    d->ring_free -= len + 2;
    d->ring_wr = (start + 2 + len) % KDI_RING_SIZE;
    ++*kept;
  }
  return KDI_OK;
}

uint32_t KdiDrvGetPacketLength(KdiDevice* dev, uint32_t* length) {
  if (length == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  *length = 0;
  // A ring whose free space equals its size holds no record; the length then stays 0 and the
  // result is still KDI_OK.
  if (dev->ring_free < KDI_RING_SIZE) {
    uint32_t rp = KdiRingRead(dev);
    *length = uint32_t(KdiRingAt(dev, rp)) << 8 | KdiRingAt(dev, rp + 1);
  }
  _KdiSysCSUnlock(dev->cs);
  return KDI_OK;
}

uint32_t KdiDrvReadPacket(KdiDevice* dev, uint8_t* buffer, uint32_t size, uint32_t* length) {
  if (length == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  *length = 0;
  if (dev->ring_free < KDI_RING_SIZE) {
    uint32_t rp = KdiRingRead(dev);
    uint32_t len = uint32_t(KdiRingAt(dev, rp)) << 8 | KdiRingAt(dev, rp + 1);
    uint32_t n = buffer == nullptr ? 0 : (len < size ? len : size);
    // In the one or two pieces the ring's end leaves.
    const uint32_t at = (rp + 2) % KDI_RING_SIZE;
    const uint32_t first = n < KDI_RING_SIZE - at ? n : KDI_RING_SIZE - at;
    if (first != 0) std::memcpy(buffer, &dev->ring[at], first);
    if (first < n) std::memcpy(buffer + first, &dev->ring[0], n - first);
    // The whole record is consumed even if the buffer was short: reading a 100-byte record into 40
    // bytes returns 40 and loses the other 60. A null buffer therefore discards the record.
    dev->ring_free += len + 2;
    *length = n;
  }
  KdiPendingCallback cbs[2];
  uint32_t ncb = 0;
  // The space just freed may admit the frame left pending, so reception resumes here. No receive
  // event is signalled for it; KdiDrvWaitForEvent finds it by checking the ring.
  if (!dev->virt && dev->pending_len != 0) {
    uint32_t kept = 0;
    uint32_t r = KdiDrvReceiveLoop(dev, &kept);
    if (r != 0) record_error(dev, r, cbs, &ncb);
  }
  _KdiSysCSUnlock(dev->cs);
  RunCallbacks(cbs, ncb);
  return KDI_OK;
}

uint32_t KdiDrvWritePacket(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t* written,
                           uint32_t flags, uint32_t timeout) {
  bool have = frame != nullptr && length != 0;
  if (written != nullptr) *written = 0;
  // The limit 8191 is the largest value that the 13 length bits of the record header can hold.
  if (have && (length < 3 || length > 8191)) return KDI_ERROR_OUT_OF_RANGE;
  if (dev->virt) {
    if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
    uint32_t r = KDI_OK;
    // The null port drops what it is given.
    if (have && dev->ops.port_transmit != nullptr) r = dev->ops.port_transmit(dev, frame, length, flags, timeout);
    if (r == KDI_OK && have && written != nullptr) *written = length;
    _KdiSysCSUnlock(dev->cs);
    return r;
  }
  if (flags & KDI_XMT_WAIT_SENT) return KDI_ERROR_NOT_SUPPORTED;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (have) {
    bool prio = (flags & KDI_XMT_PRIORITY) != 0 || ((flags & KDI_XMT_IGNORE_PRIORITY_BIT) == 0 && (frame[0] & 0x80));
    uint32_t queue = prio ? KDI_QUEUE_PRIORITY : KDI_QUEUE_NORMAL;
    bool queue_empty = KdiXmtBufEmpty(dev->xmt, queue) != 0;
    // Acknowledged only with an empty queue. If frames are queued, a pending bit is what brings
    // the interrupt that moves them, and clearing it could leave them waiting.
    if (queue_empty) KdiWr(dev, kStatus1, prio ? 0x04 : 0x02);
    uint32_t bstart = prio ? dev->shadow.prio_start : dev->shadow.norm_start;
    uint32_t bend = prio ? dev->shadow.norm_start : dev->shadow.end;
    uint32_t size = bend > bstart ? bend - bstart : 0;
    // Such a frame would not fit even an empty chip buffer. Queued, it would stop KdiXmtBufXfer at
    // its record for good and block the frames behind it.
    if (length + 2 >= size) {
      _KdiSysCSUnlock(dev->cs);
      return KDI_ERROR_BUFFER_SIZE;
    }
    int32_t wrp = KdiRd16(dev, prio ? kPrioWr : kNormWr);
    int32_t rdp = KdiRd16(dev, prio ? kPrioRd : kNormRd);
    // With size 1000, write pointer 900 and read pointer 100 this gives -801, corrected to 199.
    // Equal pointers give -1 and so 999, an empty buffer less the spare byte.
    int32_t room = rdp - wrp - 1;
    if (room < 0) room += int32_t(size);
    // Room alone is not enough: writing directly while older frames are queued would let this one
    // overtake them.
    if (queue_empty && room >= int32_t(length + 2)) {
      uint32_t reg = prio ? kPrioData : kNormData;
      KdiWr(dev, kStatus0, 0x20);
      KdiWr(dev, kControl, dev->ctrl);
      KdiWr(dev, reg, chip_header(frame, length));
      KdiWr(dev, reg, uint8_t(length));
      KdiWrRep(dev, reg, frame, length);
    } else {
      uint32_t r = KdiXmtBufWrite(dev->xmt, queue, 0, frame, length);
      if (r != KDI_OK) {
        _KdiSysCSUnlock(dev->cs);
        return r;
      }
      // Asks for the buffer interrupt, in which chip_interrupt moves the queued record to the
      // chip.
      dev->tx_ien |= prio ? 0x04 : 0x02;
      SetInterruptMaskReg(dev);
    }
    if (written != nullptr) *written = length;
  }
  if ((flags & KDI_XMT_NO_START) == 0) KdiWr(dev, kControl, uint8_t(dev->ctrl | 0x40));
  _KdiSysCSUnlock(dev->cs);
  return KDI_OK;
}

// Reports events already present at once; otherwise blocks, or with a callback registers it and
// returns. A mask without accepted bits cancels the calling thread's own callback registration, or
// fails with KDI_ERROR_OUT_OF_RANGE when it has none.
uint32_t KdiDrvWaitForEvent(KdiDevice* dev, KdiHandle handle, uint32_t mask, uint32_t* events,
                            KdiEventCallback callback, KdiUser user, uint32_t timeout_ms) {
  if (mask & (KDI_EVENT_NORMAL_FREE | KDI_EVENT_PRIORITY_FREE)) return KDI_ERROR_NOT_SUPPORTED;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  mask &= KDI_EVENT_ACCEPTED;
  uint32_t present = 0;
  if (!dev->virt && (mask & KDI_EVENT_CHANGED) &&
      ((dev->sticky[0] & 0x04) || (dev->sticky[1] & 0x01) || dev->sticky[2] != 0)) {
    present |= KDI_EVENT_CHANGED;
  }
  // A record already in the ring may bring no further interrupt, so without this check a waiter
  // could sleep although a frame is ready.
  if ((mask & KDI_EVENT_RECEIVE) && dev->ring_free < KDI_RING_SIZE) present |= KDI_EVENT_RECEIVE;
  if (present != 0) {
    if (events != nullptr) *events = present;
    _KdiSysCSUnlock(dev->cs);
    if (callback == nullptr) return KDI_OK;
    callback(handle, present, user);
    // A one-shot callback is used up by this direct call; a permanent one goes on to be
    // registered, under a section taken again.
    if (timeout_ms != kForever) return KDI_OK;
    if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  }
  rtems_id self = rtems_task_self();
  KdiEventReg* slot = nullptr;
  // Reusing the thread's own callback slot makes a repeated registration replace the earlier one
  // instead of taking up the second slot.
  if (callback != nullptr || mask == 0) slot = find_slot(dev, self, true);
  if (slot == nullptr) {
    if (mask == 0) {
      _KdiSysCSUnlock(dev->cs);
      return KDI_ERROR_OUT_OF_RANGE;
    }
    slot = find_slot(dev, self, false);
    if (slot == nullptr) {
      _KdiSysCSUnlock(dev->cs);
      return KDI_ERROR_NO_SLOT;
    }
  }
  slot->task = self;
  slot->handle = handle;
  slot->mask = mask;
  slot->events = events;
  slot->callback = callback;
  slot->user = user;
  slot->timeout = timeout_ms;
  if (callback != nullptr || mask == 0) {
    if (mask == 0) clear_reg(slot);
    SetInterruptMaskReg(dev);
    _KdiSysCSUnlock(dev->cs);
    return KDI_OK;
  }
  bool got = block_on(dev, slot, timeout_ms);
  if (!got && events != nullptr) *events = 0;
  return got ? KDI_OK : KDI_ERROR_TIMEOUT;
}

// Takes the section and passes it on held; virtual_interrupt and chip_interrupt release it
// themselves so that callbacks run outside it. Pair role 3 is tested first and takes precedence
// over the virtual flag.
uint32_t KdiDrvCallBackInterrupt(KdiDevice* dev) {
  if (dev->cs == nullptr || !_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (dev->pair_role == 3) return KdiCall.pair_interrupt(dev);
  if (dev->virt) return virtual_interrupt(dev);
  return chip_interrupt(dev);
}

// Takes no lock itself: the caller must already hold the section and finds it released on return.
uint32_t KdiDrvVirtualInterrupt(KdiDevice* dev) { return virtual_interrupt(dev); }

// If an error is already recorded, the new code is dropped and nobody is called, yet the result is
// still KDI_OK.
uint32_t KdiDrvCallBackError(KdiDevice* dev, uint32_t code) {
  if (dev->cs == nullptr || !_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  KdiPendingCallback cbs[2];
  uint32_t n = 0;
  record_error(dev, code, cbs, &n);
  _KdiSysCSUnlock(dev->cs);
  RunCallbacks(cbs, n);
  return KDI_OK;
}
