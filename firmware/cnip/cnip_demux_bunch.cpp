/*
 * Collects small data packets for the same destination in one buffer, so that several leave as one
 * datagram. The sender's path copies packets in under the bunch lock and sends a full bunch
 * itself; a thread of its own, woken by a timer event through its queue, sends those whose time is
 * up and arms the timer again. Control entries per destination stay in the list after their bunch
 * has gone and are freed together at the close. The thread publishes its queue and timer in the
 * record before its starter goes on, and clears them before it confirms its end.
 */
#include "firmware/cnip/cnip_demux_bunch.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "cnip_demux";
constexpr uint32_t kEvBunch = 0x1;      // an event in the aggregation queue
constexpr uint32_t kEvBunchExit = 0x2;  // the aggregation thread must end
constexpr uint8_t kEvAto = 1;           // the aggregation timer's event type
constexpr uint32_t kBunchIdle = 0x7FFFFFFF;  // the timer's interval without a bunch
uint32_t now_ticks() { return rtems_clock_ticks_since_boot(); }
// Lives on the stack of cnip_demux_bunch_start, so the thread must not touch it once it has
// released start_sem.
struct BunchStart {
  cnip_demux* di;
  OssiSemId start_sem;
  int result;
};
// Arms the aggregation timer for the bunch due first (bunch lock held).
void cnip_demux_bunch_schedule_ato(cnip_demux* di, uint32_t now) {
  int64_t best = kBunchIdle;
  {
    OssiDispatchOff off;
    for (cnip_demux_bunch_ctrl* c = di->bunch_list; c != nullptr; c = c->next) {
      if (c->bunch == nullptr) continue;
      // The signed 32-bit difference survives a wrap of the tick counter and goes negative for an
      // overdue bunch. Start 0xFFFFFFF0, ato 50 and now 16 give 34 - 16 = 18 ticks left.
      int64_t left = int64_t(int32_t(c->bunch_start + di->ato - now));
      if (left < best) best = left;
    }
  }
  // Without the clamp, the cast of a negative value would arm a huge interval.
  if (best < 0) best = 0;
  if (di->bunch_timer > 0) cnip_rto_after(di->bunch_timer, uint32_t(best));
}

// Flush and re-arming share one hold of the lock, so no sender can start a bunch between them.
void cnip_demux_bunch_ato(cnip_demux* di) {
  OssiMutexLocked lock(di->bunch_lock);
  cnip_demux_bunch_flush(di, false);
  cnip_demux_bunch_schedule_ato(di, now_ticks());
}

void cnip_demux_bunch_process(uintptr_t start, uintptr_t) {
  auto* rec = reinterpret_cast<BunchStart*>(start);
  cnip_demux* di = rec->di;
  evqueue* q = evqueue_alloc(2, rtems_task_self(), kEvBunch);
  int timer = -1;
  bool rto = false;
  if (q == nullptr) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": ERROR: can't create event queue.\n");
  } else {
    rto = cnip_rto_init() == 0;
    if (rto) timer = cnip_rto_add_context(di, q, kEvAto);
    if (timer <= 0) CNIP_DBG(CNIP_DBG_DEMUX, ": ERROR: can't create ATO timer.\n");
  }
  if (q == nullptr || timer <= 0) {
    if (rto) cnip_rto_shutdown();
    evqueue_free(q);
    {
      OssiDispatchOff off;
      // Cleared before the starter is released, so that a later cnip_demux_set_aggregation sees no
      // thread and tries again.
      di->bunch_thread = 0;
    }
    rec->result = -1;
    _OssiSemRelease(rec->start_sem);
    return;
  }
  {
    OssiDispatchOff off;
    di->bunch_queue = q;
    di->bunch_timer = timer;
  }
  rec->result = 0;
  _OssiSemRelease(rec->start_sem);
  for (;;) {
    // Switching aggregation off sets ato to 0; the thread notices only after an event has woken
    // it, and then ends.
    if (di->ato == 0) break;
    uint32_t got = 0;
    int r = _OssiEventWait(kEvBunch | kEvBunchExit, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    if (r == OSSI_EBUSY) continue;  // the longest wait ran out
    if (r != OSSI_OK) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": ERROR: OssiEventWait failed: %d\n", r);
      break;
    }
    if (got & kEvBunchExit) break;
    evqueue_event e{};
    // One event flag can stand for several queued entries, so the queue is read until empty.
    while (evqueue_get(q, &e) > 0) {
      if (CNIP_CHECK(kSrc, e.type == kEvAto)) cnip_demux_bunch_ato(di);
    }
  }
  // The timer posts into q, so it goes before the queue is freed.
  cnip_rto_del(timer);
  cnip_rto_shutdown();
  OssiSemId exit_sem = 0;
  {
    OssiDispatchOff off;
    di->bunch_thread = 0;
    di->bunch_queue = nullptr;
    di->bunch_timer = 0;
    // Read in the same section that clears the thread id. After the release below a closer may
    // free the record, so di is not used again.
    exit_sem = di->bunch_exit_sem;
  }
  evqueue_free(q);
  CNIP_DBG(CNIP_DBG_DEMUX, ": bunch thread EXIT\n");
  if (exit_sem != 0) _OssiSemRelease(exit_sem);
}

}  // namespace

// Drops unsent bunches, hence the flush before it in cnip_demux_shutdown. The list is detached
// first, so a second call finds it empty.
void cnip_demux_bunch_free(cnip_demux* di) {
  cnip_demux_bunch_ctrl* c = nullptr;
  {
    OssiDispatchOff off;
    c = di->bunch_list;
    di->bunch_list = nullptr;
  }
  while (c != nullptr) {
    cnip_demux_bunch_ctrl* next = c->next;
    cnip_free_msg(c->bunch);
    std::free(c);
    c = next;
  }
}

// The caller holds the bunch lock. Each pass detaches one bunch with dispatching off and sends it
// with dispatching on, then searches again from the head.
void cnip_demux_bunch_flush(cnip_demux* di, bool all) {
  uint32_t now = now_ticks();
  uint32_t half = di->ato / 2;
  for (;;) {
    cnip_msg* b = nullptr;
    uint32_t bytes = 0;
    cnip_addr dest{};
    {
      OssiDispatchOff off;
      for (cnip_demux_bunch_ctrl* c = di->bunch_list; c != nullptr; c = c->next) {
        if (c->bunch == nullptr) continue;
        // A timer run also takes bunches due within half a period, which saves a wake-up. With ato
        // 50 at tick 130, a bunch begun at 100 has 20 left and goes; one begun at 110 has 30 left
        // and stays.
        if (!all && int32_t(c->bunch_start + di->ato - now) >= int32_t(half)) continue;
        b = c->bunch;
        bytes = c->bunched;
        dest = cnip_addr{c->ip, c->port, 0};
        c->bunch = nullptr;
        c->bunched = 0;
        break;
      }
    }
    if (b == nullptr) break;
    CNIP_DBG(CNIP_DBG_DEMUX, ": send bunched message to 0x%08x:%d.\n", unsigned(dest.ip), dest.port);
    cnip_demux_xmt_udp(di, b->pkt, int(bytes), &dest);
    cnip_free_msg(b);
  }
}

// The result of the send when the packet went out at once, else its
// length (collected).
int cnip_demux_bunch_msg(cnip_demux* di, cnip_msg* msg, const cnip_addr* dest) {
  int size = cnip_demux_pkt_size(msg);
  int len = size + msg->digest_len;
  // Only data packets are bunched, and only those a bunch has room for.
  if (msg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_DATA ||
      msg->payload_len + msg->digest_len > CNIP_DEMUX_BUNCH_PAYLOAD) {
    return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
  }
  OssiMutexLocked lock(di->bunch_lock);
  uint32_t now = now_ticks();
  uint32_t period = di->ato;
  cnip_demux_bunch_ctrl* ctrl = nullptr;
  {
    OssiDispatchOff off;
    for (cnip_demux_bunch_ctrl* c = di->bunch_list; c != nullptr; c = c->next) {
      if (c->ip == dest->ip && c->port == dest->port) {
        ctrl = c;
        break;
      }
    }
  }
  // The first packet to a destination only creates its entry and leaves at once; if the allocation
  // fails it is sent all the same.
  if (ctrl == nullptr) {
    auto* c = static_cast<cnip_demux_bunch_ctrl*>(std::calloc(1, sizeof(cnip_demux_bunch_ctrl)));
    if (c != nullptr) {
      c->ip = dest->ip;
      c->port = dest->port;
      c->last_send = now;
      {
        OssiDispatchOff off;
        c->next = di->bunch_list;
        di->bunch_list = c;
      }
      CNIP_DBG(CNIP_DBG_DEMUX, ": add bunch control for 0x%08x:%d.\n", unsigned(dest->ip), dest->port);
    }
    return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
  }
  uint32_t previous = ctrl->last_send;
  ctrl->last_send = now;
  bool started = false;
  if (ctrl->bunch == nullptr) {
    // Sparse traffic is not delayed. With ato 50, packets at ticks 0 and 60 go directly; one at 70
    // follows within 10 ticks and starts a bunch.
    if (now - previous >= period) return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
    cnip_msg* b = cnip_alloc_msg(CNIP_PKT_DATA, CNIP_DEMUX_BUNCH_PAYLOAD);
    if (b == nullptr) return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
    b->peer = cnip_addr{dest->ip, dest->port, 0};
    b->dest_list = &b->peer;
    b->dest_cnt = 1;
    OssiDispatchOff off;
    ctrl->bunch = b;
    ctrl->bunched = 0;
    ctrl->bunch_start = now;
    started = true;
  }
  // Signed arithmetic lets the shortfall show as a negative value. The full bunch is sent and its
  // buffer reused for this packet.
  if (int(CNIP_DEMUX_BUNCH_PAYLOAD) - int(ctrl->bunched) - msg->payload_len - msg->digest_len < 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": send bunched message to 0x%08x:%d.\n", unsigned(dest->ip), dest->port);
    cnip_demux_xmt_udp(di, ctrl->bunch->pkt, int(ctrl->bunched), dest);
    OssiDispatchOff off;
    ctrl->bunched = 0;
    ctrl->bunch_start = now;
    started = true;
  }
  // Copied with its digest, because cnip_demux_xmt_msg frees msg after its last destination.
  std::memcpy(ctrl->bunch->pkt + ctrl->bunched, msg->pkt, size_t(len));
  ctrl->bunched += uint32_t(len);
  // Later packets do not move the due time, which counts from the first one, so only a new bunch
  // re-arms the timer.
  if (started) cnip_demux_bunch_schedule_ato(di, now);
  CNIP_DBG(CNIP_DBG_DEMUX, ": bunched message for 0x%08x:%d, %d bytes bunched.\n", unsigned(dest->ip), dest->port,
           int(ctrl->bunched));
  return len;
}

int cnip_demux_bunch_start(cnip_demux* di) {
  BunchStart rec{di, 0, -1};
  if (_OssiSemCreate(&rec.start_sem, 0) != OSSI_OK) return -1;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_DEMUX_BUNCH_PRIORITY, CNIP_DEMUX_STACK, cnip_demux_bunch_process,
                        reinterpret_cast<uintptr_t>(&rec), 0) != OSSI_OK) {
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  // Set before the thread runs; set afterwards, it could overwrite the 0 that a failing thread
  // stores.
  di->bunch_thread = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    di->bunch_thread = 0;
    _OssiThreadDelete(tid);
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": wait for bunch thread...\n");
  _OssiSemObtain(rec.start_sem, OSSI_WAIT_FOREVER);
  CNIP_DBG(CNIP_DBG_DEMUX, ": bunch thread is ready.\n");
  _OssiSemDelete(rec.start_sem);
  return rec.result == 0 ? 0 : -1;
}

int cnip_demux_bunch_stop(cnip_demux* di) {
  CNIP_DBG(CNIP_DBG_DEMUX, ": shutting down bunch thread\n");
  OssiSemId sem = 0;
  if (_OssiSemCreate(&sem, 0) != OSSI_OK) return -1;
  {
    OssiDispatchOff off;
    // Must be in place before the event goes out, as the thread picks it up on its way out.
    di->bunch_exit_sem = sem;
  }
  _OssiEventSend(di->bunch_thread, kEvBunchExit);
  bool confirmed = _OssiSemObtain(sem, time_ticks_per_second()) == OSSI_OK;
  {
    OssiDispatchOff off;
    // The release may arrive just after the timeout. Checking again and clearing the id with
    // dispatching off keeps a late thread from releasing a deleted semaphore.
    if (!confirmed) confirmed = _OssiSemObtain(sem, OSSI_NO_WAIT) == OSSI_OK;
    di->bunch_exit_sem = 0;
  }
  _OssiSemDelete(sem);
  if (!confirmed) return -62;
  return 0;
}
