/*
 * Sends acknowledged, repeated and request messages, and follows each until it is answered or out
 * of retries. SendPacket either starts a message or parks it in a waiting, pending or slow list;
 * TerminateTrans ends one and starts what it was holding up. Lists are kept per device, priority
 * and domain index, while one time-ordered list and one timer serve all devices. Incoming
 * acknowledgements and responses are matched to an active message by FindAssociatedMsgOut. InitXmt
 * must run before a message is sent, and the lists have no locking of their own.
 */
#include "firmware/tavro/trans.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/include/cea709_frame.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/pdu.h"
#include "firmware/tavro/qnwrite.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/svcup.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tcs.h"

// Sorted by expiry with the latest at the head, so the tail is the next to expire.
TavroXmitList timerXmitList;
OssiTimerId xmitTimer;

// Milliseconds by timer index; InitSnd turns them into ticks.
const uint32_t ulTxTimers[16] = {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072};
uint32_t ulTxTimerTable[16];

namespace {

struct MsgList {
  TavroMsgOut* head;
  TavroMsgOut* tail;
};

// The lists of one priority and domain index.
struct XmtPd {
  MsgList active[2][256];   // [group][frame byte 4]
  MsgList waiting[4][256];  // [address format][address checksum]
  MsgList pending;
  MsgList slow;
  // While set, SendPacket puts every non-group message of this priority and domain index into
  // pending.
  uint8_t slow_mode;
  uint32_t active_ng;       // non-group transactions in progress
  uint32_t waiting_fmt[4];  // waiting messages by address format
};

struct XmtDev {
  XmtPd pd[2][2];  // [priority][domain index]
};

// What xmitTimer was last armed for.
TavroMsgOut* g_armed_rec;
uint32_t g_armed_expiry;
// Also stays true when SetXmitTimer signalled the row directly instead of starting the timer, so
// the same expiry is not signalled twice.
bool g_armed;

void reset_trans() {
  timerXmitList = {};
  xmitTimer = 0;
  g_armed_rec = nullptr;
  g_armed_expiry = 0;
  g_armed = false;
}

uint32_t fmt_of(const TavroMsgOut* m) { return (m->data[1] >> 2) & 3; }
bool group_of(const TavroMsgOut* m) { return fmt_of(m) == 1; }
uint32_t prio_of(const TavroMsgOut* m) { return m->priority & 1; }
uint32_t dom_of(const TavroMsgOut* m) { return m->dest[1] & 1; }

XmtPd& pd_of(const TavroMsgOut* m) {
  return static_cast<XmtDev*>(m->dev->xmt)->pd[prio_of(m)][dom_of(m)];
}

// Signed difference, so it survives a wrap of the tick counter: expiry 0xFFFFFFF0 and now 0x10
// differ by 32, which is due.
bool due(uint32_t expiry, uint32_t now) { return int32_t(now - expiry) >= 0; }

void count_up(uint32_t& n, uint32_t& hwm) {
  if (++n > hwm) hwm = n;
}
void count_down(uint32_t& n) {
  if (n > 0) --n;
}

// Finds the list from the list kind and key stored in the message; the high byte of the key picks
// the row and the low byte the slot. Null when the message is in no list.
MsgList* list_of(TavroMsgOut* m) {
  XmtPd& x = pd_of(m);
  uint32_t hi = m->list_key >> 8, lo = m->list_key & 0xFF;
  switch (m->list) {
    case TAVRO_XL_ACTIVE:
      return &x.active[hi][lo];
    case TAVRO_XL_WAITING:
      return &x.waiting[hi][lo];
    case TAVRO_XL_PENDING:
      return &x.pending;
    case TAVRO_XL_SLOW:
      return &x.slow;
    default:
      return nullptr;
  }
}

// The message must not be in a list, as its links are overwritten. Kind and key are set first
// because list_of reads them.
void list_append(TavroMsgOut* m, uint8_t which, uint16_t key) {
  m->list = which;
  m->list_key = key;
  MsgList* l = list_of(m);
  m->lnext = nullptr;
  m->lprev = l->tail;
  if (l->tail != nullptr) {
    l->tail->lnext = m;
  } else {
    l->head = m;
  }
  l->tail = m;
  TavroSvcCounters& c = m->dev->svc;
  XmtPd& x = pd_of(m);
  switch (which) {
    case TAVRO_XL_ACTIVE:
      count_up(c.active, c.active_hwm);
      if (!group_of(m)) ++x.active_ng;
      break;
    case TAVRO_XL_WAITING:
      count_up(c.waiting, c.waiting_hwm);
      ++x.waiting_fmt[key >> 8];
      break;
    case TAVRO_XL_PENDING:
      count_up(c.pending, c.pending_hwm);
      break;
    case TAVRO_XL_SLOW:
      count_up(c.slow, c.slow_hwm);
      break;
    default:
      break;
  }
}

// Uses the stored key, so it finds the right list without working it out from the frame again. A
// message in no list is left alone, which makes a second call harmless.
void list_remove(TavroMsgOut* m) {
  MsgList* l = list_of(m);
  if (l == nullptr) return;
  if (m->lprev != nullptr) {
    m->lprev->lnext = m->lnext;
  } else {
    l->head = m->lnext;
  }
  if (m->lnext != nullptr) {
    m->lnext->lprev = m->lprev;
  } else {
    l->tail = m->lprev;
  }
  TavroSvcCounters& c = m->dev->svc;
  XmtPd& x = pd_of(m);
  switch (m->list) {
    case TAVRO_XL_ACTIVE:
      count_down(c.active);
      if (!group_of(m)) count_down(x.active_ng);
      break;
    case TAVRO_XL_WAITING:
      count_down(c.waiting);
      count_down(x.waiting_fmt[m->list_key >> 8]);
      break;
    case TAVRO_XL_PENDING:
      count_down(c.pending);
      break;
    case TAVRO_XL_SLOW:
      count_down(c.slow);
      break;
    default:
      break;
  }
  m->list = TAVRO_XL_NONE;
  m->lnext = m->lprev = nullptr;
}

// Group messages use the upper half: a group frame with byte 4 = 0x12 gets key 0x112, any other
// format 0x012.
uint16_t active_key(const TavroMsgOut* m) { return uint16_t((group_of(m) ? 256 : 0) | m->data[4]); }
uint16_t waiting_key(const TavroMsgOut* m) {
  uint32_t f = fmt_of(m);
  return uint16_t(f << 8 | CalcAddrCheckSum(m->data, f));
}

// Writes the frame, starts its timer and makes it active.
void start_active(TavroMsgOut* m) {
  // TimeStampXmit only sorts the message into the timer list; xmitTimer itself is set by a later
  // SetXmitTimer.
  WriteQn(m->dev, m->data, m->length);
  TimeStampXmit(m);
  m->status = 6;
  list_append(m, TAVRO_XL_ACTIVE, active_key(m));
}

// Group messages do not count, neither active nor waiting ones.
bool line_free(const XmtPd& x) {
  return x.active_ng == 0 && x.waiting_fmt[0] == 0 && x.waiting_fmt[2] == 0 && x.waiting_fmt[3] == 0;
}

void send_first_slow(XmtPd& x) {
  TavroMsgOut* s = x.slow.head;
  if (s == nullptr) return;
  list_remove(s);
  start_active(s);
}

// A packet that holds a TID goes to the slow list; the first slow entry
// starts when the line is free.  True when m itself started.
bool slow_start(TavroMsgOut* m) {
  // The message joins at the tail, so it can start at once only if no other slow message is ahead
  // of it.
  Add2SlowModeList(m);
  XmtPd& x = pd_of(m);
  if (line_free(x)) send_first_slow(x);
  if (m->list == TAVRO_XL_SLOW) m->status = 5;
  return m->list == TAVRO_XL_ACTIVE;
}

void fail_packet(TavroMsgOut* m) {
  m->status = TAVRO_ST_FAILED;
  UpTransCompleted(m);
}

// The reminder of a group transaction (in the scratch buffer): false when
// it does not fit.
bool send_reminder(TavroMsgOut* m) {
  // Length of the member bitmap without its trailing zero bytes: answers from members 0 and 9 fill
  // bytes 0 and 1, so 2 bytes are sent.
  uint32_t last = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    if (m->members[i] != 0) last = i + 1;
  }
  const uint32_t l = last;
  const uint8_t mask = uint8_t(m->expected - m->received);
  uint8_t* buf = pbyTempPduDriver;
  const uint32_t room = TAVRO_SCRATCH_SIZE - 2;
  // Counts the header byte too, so buf[head - 1] is the header and buf[head] the first byte after
  // it.
  const uint32_t head = uint32_t(m->header - m->data) + 1;  // the frame up to its header byte
  // A short bitmap fits into the message itself: header, bitmap length, bitmap, then the original
  // rest. With 2 bitmap bytes a 20-byte frame grows to 23.
  if (l < 3) {
    const uint32_t n = m->length + 1 + l;
    if (n > room) return false;
    std::memcpy(buf, m->data, head);
    buf[head - 1] = uint8_t((buf[head - 1] & 0x8F) | TAVRO_TPDU_REMMSG << 4);
    buf[head] = uint8_t(l);
    std::memcpy(buf + head + 1, m->members, l);
    std::memcpy(buf + head + 1 + l, m->header + 1, m->length - head);
    buf[0] = uint8_t((buf[0] & 0xC0) | ((buf[0] & 0x3F) & mask));
    WriteQn(m->dev, buf, n);
    return true;
  }
  // A longer bitmap travels alone in a first frame, and the unchanged message body follows in a
  // second. The size is checked before either is written, so false means nothing was sent.
  const uint32_t n = head + 1 + l;
  if (n > room) return false;
  std::memcpy(buf, m->data, head);
  buf[head - 1] = uint8_t((buf[head - 1] & 0x8F) | TAVRO_TPDU_REMINDER << 4);
  buf[head] = uint8_t(l);
  std::memcpy(buf + head + 1, m->members, l);
  buf[0] = uint8_t(buf[0] & 0xC0);
  WriteQn(m->dev, buf, n);
  m->data[0] = uint8_t((m->data[0] & 0xC0) | ((m->data[0] & 0x3F) & mask));
  WriteQn(m->dev, m->data, m->length);
  return true;
}

// Only notes what the timer is set for; SetXmitTimer does the actual start.
void arm(TavroMsgOut* rec, uint32_t expiry) {
  g_armed = true;
  g_armed_rec = rec;
  g_armed_expiry = expiry;
}

// Reads byte 7, so the frame must have at least 8 bytes; FindAssociatedMsgOut checks this for
// group replies.
uint32_t member_of(const TavroMsgIn* r) { return r->frame[7]; }

// Member 10 is bit 0x04 of byte 1. Numbers from 64 up and repeats are refused, so received counts
// distinct members and can be held against expected.
bool add_member(TavroMsgOut* m, uint32_t member) {
  if (member >= 64) return false;
  uint8_t bit = uint8_t(1u << (member % 8));
  if (m->members[member / 8] & bit) return false;
  m->members[member / 8] |= bit;
  ++m->received;
  return true;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_trans, "trans", 60, nullptr, reset_trans);

void InitSnd() {
  for (int i = 0; i < 16; ++i) ulTxTimerTable[i] = TavroMsToTicks(ulTxTimers[i]);
}

// ---- starting and ending -------------------------------------------------------------

int SendPacket(TavroMsgOut* m) {
  XmtPd& x = pd_of(m);
  m->list = TAVRO_XL_NONE;
  // Tested before NewTrans, so a pending message holds no TID and blocks no destination.
  if (!group_of(m) && x.slow_mode) {
    list_append(m, TAVRO_XL_PENDING, 0);
    m->status = 3;
    return TAVRO_SND_QUEUED;
  }
  int tid = NewTrans(m->data, prio_of(m), m->dev);
  if (tid >= 0) {
    *m->header = uint8_t((*m->header & 0xF0) | tid);
    if (m->slow) return slow_start(m) ? tid : TAVRO_SND_QUEUED;
    start_active(m);
    return tid;
  }
  // The destination is busy. The message waits without a TID until TerminateTrans ends the running
  // transaction to the same destination.
  if (tid == -1) {
    list_append(m, TAVRO_XL_WAITING, waiting_key(m));
    m->status = 4;
    return TAVRO_SND_QUEUED;
  }
  // Only the status is set; reporting the failure upward is left to the caller, as TerminateTrans
  // does with fail_packet.
  m->status = TAVRO_ST_FAILED;
  return tid;
}

// Turns slow mode on and moves messages waiting for the same destination to pending. They must
// move, because TerminateTrans does not search the waiting lists when a slow message ends and
// would leave them there.
void Add2SlowModeList(TavroMsgOut* m) {
  XmtPd& x = pd_of(m);
  list_append(m, TAVRO_XL_SLOW, 0);
  x.slow_mode = 1;
  ++m->dev->svc.slow_made;
  uint16_t key = waiting_key(m);
  MsgList& w = x.waiting[key >> 8][key & 0xFF];
  for (TavroMsgOut* o = w.head; o != nullptr;) {
    // Fetched first, since moving the message rewrites its links.
    TavroMsgOut* next = o->lnext;
    if (ComparePduDestAddrPreselected(fmt_of(m), o->data + 1, m->data + 1)) {
      list_remove(o);
      list_append(o, TAVRO_XL_PENDING, 0);
      o->status = 3;
    }
    o = next;
  }
}

void TerminateTrans(TavroMsgOut* m, int success) {
  TavroUnitCtx* dev = m->dev;
  XmtPd& x = pd_of(m);
  // Frees the TID before anything else is started; a successor to the same destination would
  // otherwise get -1 from NewTrans.
  TransDone(m->data, prio_of(m), dev);
  RemoveTimeStamp(m);
  list_remove(m);
  if (m->slow) {
    if (x.slow.head != nullptr) {
      send_first_slow(x);
    } else {
      x.slow_mode = 0;
      // Slow mode ends with the last slow message, and the pending ones are sent in their order.
      // If one of them is slow itself, it turns the mode on again and the loop stops, leaving the
      // rest pending.
      while (x.pending.head != nullptr && !x.slow_mode) {
        TavroMsgOut* p = x.pending.head;
        list_remove(p);
        if (SendPacket(p) < 0) fail_packet(p);
      }
    }
  } else {
    uint16_t key = waiting_key(m);
    MsgList& w = x.waiting[key >> 8][key & 0xFF];
    // The list is shared by all destinations with this checksum, so the first real match is
    // searched for, which is also the oldest.
    TavroMsgOut* s = w.head;
    while (s != nullptr && !ComparePduDestAddrPreselected(fmt_of(m), s->data + 1, m->data + 1)) s = s->lnext;
    if (s != nullptr) {
      list_remove(s);
      int tid = NewTrans(s->data, prio_of(s), dev);
      if (tid < 0) {
        _ErrorFunctionLong(0x02030008, "Could not get TID for successor in TerminateTrans()");
        fail_packet(s);
      } else {
        *s->header = uint8_t((*s->header & 0xF0) | tid);
        if (s->slow) {
          slow_start(s);
        } else {
          start_active(s);
        }
      }
    } else if (x.slow.head != nullptr && line_free(x)) {
      send_first_slow(x);
    }
  }
  // Runs after the successors were started, so their expiries are taken into account.
  SetXmitTimer();
  if (success) {
    m->status = TAVRO_ST_SUCCEEDED;
  } else {
    m->status = TAVRO_ST_FAILED;
    ++dev->stats.counters[1];
  }
  // Comes last, when the message is out of every list; it is not touched here afterwards.
  UpTransCompleted(m);
}

// ---- the transmit timer --------------------------------------------------------------

void TimeStampXmit(TavroMsgOut* m) {
  if (m->timed) RemoveTimeStamp(m);
  m->expiry = TavroTicks() + ulTxTimerTable[m->timer_index & 0x0F];
  // From the latest: the first entry that expires no later is passed.
  TavroMsgOut* after = nullptr;  // the entry that goes before m (later expiry)
  TavroMsgOut* at = timerXmitList.head;
  // Entries with equal expiry stay nearer the tail than the new one: with 300, 200, 100 from the
  // head, a new 200 goes between 300 and the old 200. The signed difference copes with a tick
  // wrap.
  while (at != nullptr && int32_t(at->expiry - m->expiry) > 0) {
    after = at;
    at = at->tnext;
  }
  m->tprev = after;
  m->tnext = at;
  if (after != nullptr) {
    after->tnext = m;
  } else {
    timerXmitList.head = m;
  }
  if (at != nullptr) {
    at->tprev = m;
  } else {
    timerXmitList.tail = m;
  }
  m->timed = 1;
}

// Leaves xmitTimer running; SetXmitTimer has to follow if the earliest entry may have changed.
// Does nothing for a message without a timer.
void RemoveTimeStamp(TavroMsgOut* m) {
  if (!m->timed) return;
  if (m->tprev != nullptr) {
    m->tprev->tnext = m->tnext;
  } else {
    timerXmitList.head = m->tnext;
  }
  if (m->tnext != nullptr) {
    m->tnext->tprev = m->tprev;
  } else {
    timerXmitList.tail = m->tprev;
  }
  m->tnext = m->tprev = nullptr;
  m->timed = 0;
}

void RestartXmitTimer(TavroMsgOut* m) {
  TimeStampXmit(m);
  SetXmitTimer();
}

// Only signals the scheduler row and touches no list, so the lists are not changed from the timer
// callback.
void XmitTimerServiceRoutine(OssiTimerId, void*) { TavroSchedSignal(TAVRO_ROW_XMIT_TIMER); }

void SetXmitTimer() {
  TavroMsgOut* first = timerXmitList.tail;
  if (first == nullptr) {
    if (g_armed) _OssiTimerCancel(xmitTimer);
    g_armed = false;
    g_armed_rec = nullptr;
    return;
  }
  // Restarting is needed only when the earliest message or its expiry has changed.
  if (g_armed && g_armed_rec == first && g_armed_expiry == first->expiry) return;
  _OssiTimerCancel(xmitTimer);
  arm(first, first->expiry);
  uint32_t now = TavroTicks();
  // An expiry already passed would give a huge unsigned delay, so the row is signalled instead.
  if (due(first->expiry, now)) {
    TavroSchedSignal(TAVRO_ROW_XMIT_TIMER);
  } else {
    _OssiTimerFireAfter(xmitTimer, first->expiry - now, XmitTimerServiceRoutine, nullptr);
  }
}

void XmitTimerExpiration() {
  // The armed record may end here; it is armed again below.
  g_armed = false;
  for (;;) {
    // Read afresh on each pass, because ending or restamping a message changes the tail and may
    // start others.
    TavroMsgOut* m = timerXmitList.tail;
    if (m == nullptr || !due(m->expiry, TavroTicks())) break;
    const bool rpt = m->service == TAVRO_SVC_REPEATED;
    // Out of retries. A repeated message expects no answer, so having sent all its copies counts
    // as success; the others have failed.
    if (m->retries == 0) {
      TerminateTrans(m, rpt ? 1 : 0);
      continue;
    }
    // One answer is enough for a broadcast request, so it ends well instead of being repeated.
    if (m->dest[0] == TAVRO_AT_BCAST_REQUEST && m->received >= 1) {
      TerminateTrans(m, 1);
      continue;
    }
    ++m->dev->stats.counters[8];
    // Set ahead of sending, for the last two retries. send_reminder keeps this bit, as it masks
    // byte 0 with 0xC0.
    if ((m->retries == 1 || m->retries == 2) && !rpt) m->data[0] |= 0x40;
    --m->retries;
    RemoveTimeStamp(m);
    // Group members that have answered are listed in a reminder; everything else is repeated as
    // the whole frame.
    if (!group_of(m) || rpt) {
      WriteQn(m->dev, m->data, m->length);
    } else if (!send_reminder(m)) {
      // A reminder the scratch buffer cannot hold ends the transaction.
      TerminateTrans(m, 0);
      continue;
    }
    TimeStampXmit(m);
  }
  SetXmitTimer();
}

int32_t XmitTimerExpired(uint32_t) {
  XmitTimerExpiration();
  return 1;
}

// ---- acknowledgements and responses -----------------------------------------------------

TavroMsgOut* FindAssociatedMsgOut(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  if (dev == nullptr || dev->xmt == nullptr) return nullptr;
  const uint8_t* f = r->frame;
  const uint32_t off = PduOffset(r);
  const uint32_t code = cea709_st_class(r->status);
  const uint32_t p = r->status[0] & CEA709_ST0_PRIORITY;
  const uint32_t d = DomainBit(r);
  XmtPd& x = static_cast<XmtDev*>(dev->xmt)->pd[p][d];
  TavroMsgOut* c = nullptr;
  if (code == CEA709_CLASS_GROUP_ACK) {
    if (r->frame_length < 8) return nullptr;
    // The group number selects the list, and its first entry is the only candidate.
    c = x.active[1][f[6]].head;
  } else if (code == CEA709_CLASS_SUBNET_NODE) {
    MsgList& l = x.active[0][f[2]];
    // The list is chosen by the sender's subnet. A format 2 message must also match the sender's
    // node byte, while formats 0 and 3 do not name it in a comparable way and are accepted only
    // when alone in the list.
    for (TavroMsgOut* m = l.head; m != nullptr && c == nullptr; m = m->lnext) {
      uint32_t mf = fmt_of(m);
      if (mf == 2 && m->data[5] == f[3]) c = m;
      if ((mf == 0 || mf == 3) && l.head == l.tail) c = m;
    }
    if (c == nullptr) {
      // Messages with 0 in byte 4 are filed under 0 and would be missed by the sender's subnet.
      TavroMsgOut* h = x.active[0][0].head;
      if (h != nullptr && (fmt_of(h) == 0 || fmt_of(h) == 3)) c = h;
    }
    if (c == nullptr && x.slow_mode) {
      // Looks no further than the first list that is not empty, whether or not its head fits.
      for (uint32_t k = 1; k < 256 && c == nullptr; ++k) {
        TavroMsgOut* h = x.active[0][k].head;
        if (h == nullptr) continue;
        if (fmt_of(h) == 3 || (fmt_of(h) == 0 && f[2] == 0 && f[3] == 0x80)) c = h;
        break;
      }
    }
  }
  if (c == nullptr || c->header == nullptr) return nullptr;
  // The candidate was found by address alone, so the TID must match too; a late answer to an
  // earlier transaction is dropped here.
  const uint8_t pdu = f[off];
  if ((pdu & 0x0F) != (*c->header & 0x0F)) return nullptr;
  const uint32_t format = cea709_st_pdu_format(r->status);
  if (format == TAVRO_PDU_AUTH) {
    if ((pdu >> 6) != fmt_of(c)) return nullptr;
  } else if ((f[1] >> 4) != (c->data[1] >> 4)) {
    return nullptr;
  }
  return c;
}

void ProcessTpduAck(TavroMsgIn* r) {
  TavroMsgOut* m = FindAssociatedMsgOut(r);
  if (m == nullptr) {
    ++r->dev->stats.counters[10];
  } else if (cea709_st_class(r->status) == CEA709_CLASS_GROUP_ACK) {
    // A repeated acknowledgement neither counts nor restarts the timer, so one member cannot keep
    // the transaction alive.
    if (add_member(m, member_of(r))) {
      if (m->received >= m->expected) {
        TerminateTrans(m, 1);
      } else {
        RestartXmitTimer(m);
      }
    }
  } else {
    TerminateTrans(m, 1);
  }
  FreeMsgIn(r);
}

void ProcessSpduResponse(TavroMsgIn* r) {
  TavroMsgOut* m = FindAssociatedMsgOut(r);
  const uint32_t off = PduOffset(r);
  // The header and the code byte after it must both be there. Only a response without a matching
  // message is counted.
  if (m == nullptr || r->frame_length < off + 2) {
    if (m == nullptr) ++r->dev->stats.counters[10];
    FreeMsgIn(r);
    return;
  }
  const bool group = cea709_st_class(r->status) == CEA709_CLASS_GROUP_ACK;
  const uint32_t member = group ? member_of(r) : 0;
  // Checked before the response is passed up, so each member's answer is delivered once; the
  // member is marked only after UpPartialResponse has taken it.
  if (group && (member >= 64 || (m->members[member / 8] & (1u << (member % 8))))) {
    FreeMsgIn(r);
    return;
  }
  const uint8_t* f = r->frame;
  r->request = m;
  r->code = f[off + 1];
  // Points into the frame of r, so the data lasts no longer than r does.
  r->data = r->frame + off + 2;
  r->length = uint16_t(r->frame_length - off - 2);
  r->addr_byte = uint8_t(DomainBit(r) | 2 << 2);
  r->src_subnet = f[2];
  // Drops the top bit and shifts the rest up: 0x85 becomes 0x0A.
  r->src_node = uint8_t((f[3] & 0x7F) << 1);
  if (group) {
    r->dest[0] = f[4];
    r->dest[1] = f[5] & 0x7F;
    r->dest[2] = f[6];
    r->dest[3] = f[7];
  }
  // A refused response is freed here and leaves the transaction as it was, without marking the
  // member. An accepted one is not freed in this function.
  if (UpPartialResponse(r) != 0) {
    FreeMsgIn(r);
    return;
  }
  if (group) {
    add_member(m, member);
    if (m->received >= m->expected) {
      TerminateTrans(m, 1);
    } else {
      RestartXmitTimer(m);
    }
  } else if (m->dest[0] == TAVRO_AT_BCAST_REQUEST) {
    // Stops at 255 rather than wrapping to 0. With expected at 0 there is no target count, so the
    // transaction runs on until its timer ends it.
    if (m->received < 255) ++m->received;
    if (m->expected != 0 && m->received >= m->expected) {
      TerminateTrans(m, 1);
    } else {
      RestartXmitTimer(m);
    }
  } else {
    TerminateTrans(m, 1);
  }
}

// ---- reset, start and end ------------------------------------------------------------------

void ResetXmt(TavroUnitCtx* dev) {
  auto* xd = static_cast<XmtDev*>(dev->xmt);
  if (xd == nullptr) return;
  for (auto& pp : xd->pd) {
    for (XmtPd& x : pp) {
      x.slow_mode = 0;
      // Empties one list and reports each message as failed. done is true for the active and slow
      // lists, whose messages hold a TID that must be given back; waiting and pending ones have
      // none.
      auto drain = [&](MsgList& l, bool done) {
        while (TavroMsgOut* m = l.head) {
          if (done) TransDone(m->data, prio_of(m), dev);
          RemoveTimeStamp(m);
          list_remove(m);
          fail_packet(m);
        }
      };
      for (auto& g : x.active) {
        for (MsgList& l : g) drain(l, true);
      }
      for (auto& g : x.waiting) {
        for (MsgList& l : g) drain(l, false);
      }
      drain(x.pending, false);
      drain(x.slow, true);
      x.slow_mode = 0;
    }
  }
  dev->svc.active = dev->svc.active_hwm = dev->svc.waiting = dev->svc.waiting_hwm = 0;
  dev->svc.pending = dev->svc.pending_hwm = dev->svc.slow = dev->svc.slow_hwm = 0;
  // The timer list may still hold messages of other devices, so the timer is set again rather than
  // just cancelled.
  SetXmitTimer();
}

int InitXmt() {
  InitSnd();
  TavroRegisterXmtEntries({[](void*, TavroMsgIn* r) { ProcessTpduAck(r); },
                           [](void*, TavroMsgIn* r) { ProcessSpduResponse(r); }, nullptr});
  timerXmitList = {};
  g_armed = false;
  g_armed_rec = nullptr;
  if (_OssiTimerCreate(&xmitTimer) != OSSI_OK) {
    _ErrorFunctionLong(0x03020003, "Could not create transmit timer");
    return -1;
  }
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    unitCtx[i].xmt = std::calloc(1, sizeof(XmtDev));
    // What was allocated so far stays in place; CleanUpXmt frees it, including the timer.
    if (unitCtx[i].xmt == nullptr) return -1;
  }
  return 0;
}

// Drops the lists without completing their messages; ResetXmt is what reports them as failed. The
// timer goes first, so it cannot fire for tables already freed.
void CleanUpXmt() {
  if (xmitTimer != 0) _OssiTimerDelete(xmitTimer);
  xmitTimer = 0;
  g_armed = false;
  g_armed_rec = nullptr;
  timerXmitList = {};
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    std::free(unitCtx[i].xmt);
    unitCtx[i].xmt = nullptr;
  }
}
