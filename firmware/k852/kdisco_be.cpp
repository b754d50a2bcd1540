/*
 * Runs the router's side of KDISCO in a thread of its own that owns the context. Received packets,
 * timer ticks, application requests and the shutdown all reach that thread as events in one queue,
 * so the cached IP configuration and the query port are changed there without locks.
 * kdisco_be_init must succeed before the other calls; it starts the thread and waits for its
 * verdict. Application calls check the context against a table of live ones, queue a request and
 * block until it is answered or times out. The thread frees the context itself, and
 * kdisco_be_shutdown then releases the timer service and the message pool.
 */
#include "firmware/k852/kdisco_be.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/k852/k852.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "kdisco_be.cpp";
// The queue raises this bit towards the owner thread, and the dispatcher waits for it.
constexpr uint32_t kEvBit = 0x1;
constexpr int kLiveMax = 4;

// Lives on the stack of kdisco_be_init, so the thread may touch it only until it releases `sem`.
struct StartRec {
  kdisco_bectx* be;
  OssiSemId sem;
  int32_t result;
};

// The contexts that accept events. A pointer is looked up here before it is dereferenced, so a
// handle whose context has been freed is refused without reading its memory.
kdisco_bectx* g_live[kLiveMax];
// One shutdown at a time: its semaphore is kept when the wait times out.
OssiSemId shdn_sem = 0;

uint32_t ms_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// The caller holds dispatching off; otherwise the context could be dropped and freed between the
// lookup and the reading of its tag.
bool live_locked(const kdisco_bectx* be) {
  if (be == nullptr) return false;
  for (kdisco_bectx* l : g_live) {
    if (l == be) return l->tag == KDISCO_BECTX_TAG;
  }
  return false;
}

// False when all four places are taken, which makes the start of a further back-end fail.
bool add_live(kdisco_bectx* be) {
  OssiDispatchOff off;
  for (kdisco_bectx*& l : g_live) {
    if (l == nullptr) {
      l = be;
      return true;
    }
  }
  return false;
}

void drop_live(kdisco_bectx* be) {
  OssiDispatchOff off;
  for (kdisco_bectx*& l : g_live) {
    if (l == be) l = nullptr;
  }
}

// The lookup and the queueing share one section with dispatching off, so the owner cannot drop the
// context and free its queue in between. On a negative result the caller still owns `ptr`.
int post(kdisco_bectx* be, uint8_t type, void* ptr) {
  OssiDispatchOff off;
  if (!live_locked(be)) return -1;
  evqueue_event ev{0, type, 0, ptr};
  return evqueue_add(be->queue, &ev);
}

void reset_kdisco_be() {
  for (kdisco_bectx*& l : g_live) l = nullptr;
  shdn_sem = 0;
}

// A request has two holders, the waiting caller and the owner thread, and whichever lets go last
// frees it. The count changes with dispatching off so that exactly one of them sees it reach 0.
void req_release(kdisco_be_request* r) {
  bool last = false;
  {
    OssiDispatchOff off;
    last = --r->refs == 0;
  }
  if (!last) return;
  if (r->sem != 0) _OssiSemDelete(r->sem);
  std::free(r);
}

// The result is stored before the semaphore is released, because the waiter reads it as soon as it
// wakes. The owner's reference goes with this call, so `r` must not be used afterwards.
void req_done(kdisco_be_request* r, int32_t result) {
  r->result = result;
  if (r->sem != 0) _OssiSemRelease(r->sem);
  req_release(r);
}

// ---------------------------------------------------------------- packets

int32_t kdisco_bectx_send_announcement(kdisco_bectx* be) {
  // The port is learned from the first query that matches this router. Until then there is nowhere
  // to announce to, which counts as success.
  if (be->query_port == 0) {
    CNIP_DBG(CNIP_DBG_KDISCO, ": no previous query received.\n");
    return 0;
  }
  kdisco_cmnhdr h{0, 0, KDISCO_ANNOUNCE, KDISCO_KIND_IP, be->own};
  cnip_msg* m = kdisco_alloc_cfg_ip(&h, &be->ip);
  if (m == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_KDISCO, ": sending IP config announcement to port %d.\n", int(be->query_port));
  return kdisco_bectx_xmt_bcast_msg(be, be->query_port, m) < 0 ? -1 : 0;
}

// The header of the query is reused for the answer, so its tags and kind go back to the tool
// unchanged; only the code and the address are replaced. The IP item comes from the cached copy,
// the other two from the application.
void kdisco_bectx_process_query(kdisco_bectx* be, const cnip_msg* msg) {
  kdisco_cmnhdr h{};
  if (kdisco_buffer_to_cmnhdr(msg->payload, msg->payload_len, &h) == 0) {
    CNIP_DBG(CNIP_DBG_KDISCO, ": BE: invalid query message.\n");
    return;
  }
  if (kdisco_cmpwc_addr(&h.addr, &be->own) != 0) {
    CNIP_DBG(CNIP_DBG_KDISCO, ": drop query; not for us.\n");
    return;
  }
  // Kept for later announcements, even when the query turns out to ask for a kind that gets no
  // answer.
  be->query_port = msg->peer.port;
  h.code = KDISCO_ANSWER;
  h.addr = be->own;
  kdisco_cfg item{};
  item.kind = h.kind;
  if (h.kind == KDISCO_KIND_IP) {
    item.ip = be->ip;
  } else if (h.kind == KDISCO_KIND_EXT_INFO || h.kind == KDISCO_KIND_RUN_IN) {
    if (be->qry_cb == nullptr || be->qry_cb(be, &item, be->user) != 0) {
      CNIP_DBG(CNIP_DBG_KDISCO, ": no cached config available\n");
      return;
    }
    // Sets the kind again in case the callback changed it: the body is chosen by it and must fit
    // the header.
    item.kind = h.kind;
  } else {
    return;
  }
  cnip_msg* answer = kdisco_alloc_cfg_msg(&h, &item);
  if (answer != nullptr) kdisco_bectx_xmt_bcast_msg(be, msg->peer.port, answer);
}

// The cached `ip` is not changed here; that takes a kdisco_be_config_set from the application. The
// callback runs on the owner thread, so calling kdisco_be_config_set or kdisco_be_announce inside
// it would wait for this very thread and end in the timeout.
void kdisco_bectx_process_config_set(kdisco_bectx* be, const cnip_msg* msg) {
  kdisco_cmnhdr h{};
  if (kdisco_buffer_to_cmnhdr(msg->payload, msg->payload_len, &h) == 0) {
    CNIP_DBG(CNIP_DBG_KDISCO, ": BE: invalid query message.\n");
    return;
  }
  // Only the exact address: wildcards set no router.
  if (kdisco_cmp_addr(&h.addr, &be->own) != 0) return;
  switch (h.kind) {
    case KDISCO_KIND_IP:
      CNIP_DBG(CNIP_DBG_KDISCO, ": BE: setting new IP configuration.\n");
      break;
    case KDISCO_KIND_EXT_INFO:
      CNIP_DBG(CNIP_DBG_KDISCO, ": BE: setting new ext'd device configuration.\n");
      break;
    case KDISCO_KIND_RUN_IN:
      CNIP_DBG(CNIP_DBG_KDISCO, ": BE: setting new Run-In Test configuration.\n");
      break;
    default:
      return;
  }
  kdisco_cfg item{};
  if (kdisco_buffer_to_cfg(msg->payload + KDISCO_HDR_SIZE, msg->payload_len - KDISCO_HDR_SIZE, h.kind, &item) == 0) {
    return;
  }
  // The acknowledgement says the application took the item, so it waits
  // for the application's answer; a restart that the application starts
  // is left to the shutdown manager and comes after it.
  if (be->cfg_cb == nullptr || be->cfg_cb(be, &item, be->user) != 0) return;
  h.code = KDISCO_ACK;
  h.addr = be->own;
  cnip_msg* ack = kdisco_alloc_ack_cfg(&h);
  if (ack == nullptr) return;
  CNIP_DBG(CNIP_DBG_KDISCO, ": ACK new configuration to port %d.\n", int(msg->peer.port));
  kdisco_bectx_xmt_bcast_msg(be, msg->peer.port, ack);
}

// Only borrows the message, which the dispatcher frees. Answers, acknowledgements and
// announcements fall through without effect, so broadcasts of other routers do nothing here.
void process_rcv(kdisco_bectx* be, const cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, msg != nullptr && msg->tag == CNIP_MSG_TAG)) return;
  if (!k852_is_vendor_msg(msg) || msg->pkt[CNIP_HDR_TYPE_OFS] != KDISCO_PKT_TYPE) return;
  if (msg->payload_len <= 3) return;
  const uint8_t code = msg->payload[3];
  CNIP_DBG(CNIP_DBG_KDISCO, ": KDISCO message type 0x%02x\n", unsigned(code));
  if (code == KDISCO_QUERY) {
    kdisco_bectx_process_query(be, msg);
  } else if (code == KDISCO_SET) {
    kdisco_bectx_process_config_set(be, msg);
  }
}

void process_config_event(kdisco_bectx* be, kdisco_be_request* r) {
  // Stays -1 for an unknown code or a kind other than IP. Each path ends in req_done, without
  // which the caller would wait for its full timeout.
  int32_t result = -1;
  if (r->code == KDISCO_REQ_CONFIG) {
    if (r->cfg.kind == KDISCO_KIND_IP) {
      CNIP_DBG(CNIP_DBG_KDISCO, ": BE: saving new IP configuration.\n");
      be->ip = r->cfg.ip;
      result = 0;
    }
  } else if (r->code == KDISCO_REQ_ANNOUNCE) {
    result = r->user == KDISCO_KIND_IP ? kdisco_bectx_send_announcement(be) : -1;
  }
  req_done(r, result);
}

// READY: handles one event; the new state.
uint32_t kdisco_bectx_state_ready(kdisco_bectx* be, evqueue_event* ev, OssiSemId* shutdown) {
  CNIP_DBG(CNIP_DBG_KDISCO, ": process event %d in state READY.\n", int(ev->type));
  switch (ev->type) {
    case KDISCO_EV_RCV:
      process_rcv(be, static_cast<const cnip_msg*>(ev->ptr));
      return 0;
    case KDISCO_EV_TICK:
      // The tick feeds the watchdog through the queue, so this shows that the dispatcher itself
      // still turns; a handler that blocks too long holds the ticks back.
      OssiWdtTickle();
      return 0;
    case KDISCO_EV_CONFIG:
      process_config_event(be, static_cast<kdisco_be_request*>(ev->ptr));
      return 0;
    case KDISCO_EV_SHUTDOWN:
      *shutdown = OssiSemId(reinterpret_cast<uintptr_t>(ev->ptr));
      return 2;
    default:
      return 0;
  }
}

// Ends when the state becomes 2 or the wait fails; in the second case no shutdown semaphore has
// been set.
void kdisco_bectx_sdl_dispatcher(kdisco_bectx* be, OssiSemId* shutdown) {
  while (be->state != 2) {
    uint32_t got = 0;
    if (_OssiEventWait(kEvBit, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER) != OSSI_OK) break;
    evqueue_event ev{};
    // One wake-up can stand for several events, so the queue is emptied each time. Events behind a
    // SHUTDOWN stay queued for the cleanup in kdisco_bectx_process.
    while (be->state != 2 && evqueue_get(be->queue, &ev) > 0) {
      if (be->state == 0) {
        be->state = kdisco_bectx_state_ready(be, &ev, shutdown);
      } else {
        CNIP_CHECK(kSrc, be->state <= 2);
      }
      // The one place where a handled packet is freed; the handlers must neither free nor keep it.
      if (ev.type == KDISCO_EV_RCV && ev.ptr != nullptr) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
    }
    evqueue_unsave_all(be->queue);
  }
}

// Each start step runs only if the ones before it succeeded, and the cleanup below tests what
// exists, so it serves a failed start and a normal end alike.
void kdisco_bectx_process(uintptr_t arg, uintptr_t) {
  auto* start = reinterpret_cast<StartRec*>(arg);
  kdisco_bectx* be = start->be;
  CNIP_DBG(CNIP_DBG_KDISCO, ": BE process starting up.\n");
  be->tid = rtems_task_self();
  cnip_serves_peers();
  be->queue = evqueue_alloc(KDISCO_BE_QUEUE_ORDER, be->tid, kEvBit);
  bool ok = be->queue != nullptr;
  if (ok) {
    be->timer = cnip_rto_add_context(be, be->queue, KDISCO_EV_TICK);
    ok = be->timer > 0;
  }
  if (ok) {
    ok = cnip_demux_init(0, KDISCO_PORT, CNIP_DEMUX_OPEN_BROADCAST, kdisco_drop_rcv_msg, nullptr, &be->endpoint) == 0;
    if (!ok) be->endpoint = nullptr;
  }
  if (ok) ok = cnip_demux_register_vendor(be->endpoint, k852_vendor_code, kdisco_be_rcv_msg, be) == 0;
  // Last on purpose: before this, post refuses the context, and kdisco_be_rcv_msg frees any packet
  // that arrives early.
  if (ok) ok = add_live(be);
  OssiSemId shutdown = 0;
  bool wdt = false;
  if (ok) {
    be->state = 0;
    start->result = 0;
    _OssiSemRelease(start->sem);
    // kdisco_be_init may return from here on and its stack record vanish; null also tells the end
    // of this function that the start was already reported.
    start = nullptr;
    wdt = OssiWdtStart(ms_ticks(KDISCO_BE_WDT_MS), nullptr) == OSSI_OK;
    cnip_rto_set(be->timer, CNIP_RTO_PERIODIC, ms_ticks(KDISCO_BE_TICK_MS));
    kdisco_bectx_sdl_dispatcher(be, &shutdown);
  } else {
    be->state = 1;
  }
  // Comes first so that no new event can enter the queue while the timer, endpoint and queue are
  // taken down.
  drop_live(be);
  if (be->timer > 0) cnip_rto_stop(be->timer);
  if (wdt) OssiWdtStop();
  if (be->endpoint != nullptr) cnip_demux_shutdown(be->endpoint);
  if (be->timer > 0) cnip_rto_del(be->timer);
  if (be->queue != nullptr) {
    // Packets still queued are freed, waiting callers told.
    evqueue_event ev{};
    while (evqueue_get(be->queue, &ev) > 0) {
      if (ev.type == KDISCO_EV_RCV && ev.ptr != nullptr) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
      if (ev.type == KDISCO_EV_CONFIG) req_done(static_cast<kdisco_be_request*>(ev.ptr), -1);
    }
    evqueue_free(be->queue);
  }
  be->tag = 0;
  std::free(be);
  CNIP_DBG(CNIP_DBG_KDISCO, ": BE: EXIT\n");
  // Reported only after the context is freed, since kdisco_be_init then releases the timer service
  // and the message pool that the cleanup above still uses. The shutdown semaphore waits until
  // last for the same reason.
  if (start != nullptr) {
    start->result = -1;
    _OssiSemRelease(start->sem);
  }
  if (shutdown != 0) _OssiSemRelease(shutdown);
}

}  // namespace

// Only a snapshot: the context may end right after it, which is why post looks again.
bool kdisco_be_valid(const kdisco_bectx* be) {
  OssiDispatchOff off;
  return live_locked(be);
}

int32_t kdisco_be_init(const kdisco_be_init_cfg* cfg, kdisco_bectx** out) {
  if (cfg == nullptr || out == nullptr) return -1;
  k852_vendor_code_load();
  if (cnip_msg_pool_init() != 0) return -1;
  if (cnip_rto_init() != 0) {
    cnip_msg_pool_free();
    return -1;
  }
  auto* be = static_cast<kdisco_bectx*>(std::calloc(1, sizeof(kdisco_bectx)));
  StartRec start{be, 0, -1};
  // Covers failures before the thread runs. Once it has started, the thread owns `be`, and the
  // failure path after the wait must not free it again.
  auto undo = [&] {
    if (start.sem != 0) _OssiSemDelete(start.sem);
    if (be != nullptr) {
      be->tag = 0;
      std::free(be);
    }
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    return -1;
  };
  if (be == nullptr) return undo();
  be->tag = KDISCO_BECTX_TAG;
  be->state = 1;
  be->own = cfg->own;
  be->ip = cfg->ip;
  be->cfg_cb = cfg->cfg_cb;
  be->qry_cb = cfg->qry_cb;
  be->user = cfg->user;
  if (_OssiSemCreate(&start.sem, 0) != OSSI_OK) {
    start.sem = 0;
    return undo();
  }
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, KDISCO_BE_PRIORITY, KDISCO_BE_STACK, kdisco_bectx_process,
                        reinterpret_cast<uintptr_t>(&start), 0) != OSSI_OK) {
    return undo();
  }
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    return undo();
  }
  CNIP_DBG(CNIP_DBG_KDISCO, ": BE: wait for start_sem...\n");
  _OssiSemObtain(start.sem, OSSI_WAIT_FOREVER);
  CNIP_DBG(CNIP_DBG_KDISCO, ": BE: got start_sem!\n");
  _OssiSemDelete(start.sem);
  if (start.result != 0) {
    // The thread has freed the context.
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    return start.result;
  }
  *out = be;
  return 0;
}

// Gives the owner's result, -1 when the request could not be queued, or -62 on a timeout. After
// -62 the request is still queued and may yet be carried out.
int32_t kdisco_be_config_event_sync(kdisco_bectx* be, kdisco_be_request* req) {
  if (req == nullptr || !kdisco_be_valid(be)) return -1;
  // The owner works on a copy that lives until both have let go.
  auto* r = static_cast<kdisco_be_request*>(std::malloc(sizeof(kdisco_be_request)));
  if (r == nullptr) return -1;
  *r = *req;
  // Set before posting, as the owner may finish and drop its reference before this thread runs
  // again.
  r->refs = 2;
  r->result = -1;
  if (_OssiSemCreate(&r->sem, 0) != OSSI_OK) {
    std::free(r);
    return -1;
  }
  if (post(be, KDISCO_EV_CONFIG, r) < 0) {
    _OssiSemDelete(r->sem);
    std::free(r);
    return -1;
  }
  if (_OssiSemObtain(r->sem, ms_ticks(KDISCO_BE_CONFIG_MS)) != OSSI_OK) {
    req_release(r);
    return -62;
  }
  req->result = r->result;
  req_release(r);
  return req->result;
}

// Replaces only the cached copy that answers and announcements are built from; nothing is sent
// until kdisco_be_announce or the next query.
int32_t kdisco_be_config_set(kdisco_bectx* be, const kdisco_cfg* cfg) {
  if (cfg == nullptr || cfg->kind != KDISCO_KIND_IP || !kdisco_be_valid(be)) return -1;
  kdisco_be_request r{};
  r.code = KDISCO_REQ_CONFIG;
  r.cfg = *cfg;
  return kdisco_be_config_event_sync(be, &r);
}

int32_t kdisco_be_announce(kdisco_bectx* be, uint8_t kind) {
  if (kind != KDISCO_KIND_IP || !kdisco_be_valid(be)) return -1;
  kdisco_be_request r{};
  r.code = KDISCO_REQ_ANNOUNCE;
  r.user = kind;
  return kdisco_be_config_event_sync(be, &r);
}

// After 0 the context is gone. With -62 the timer service and the message pool stay up, because
// the thread may still be using them, and it may still release the kept semaphore.
int32_t kdisco_be_shutdown(kdisco_bectx* be) {
  if (!kdisco_be_valid(be)) return -1;
  if (_OssiSemCreate(&shdn_sem, 0) != OSSI_OK) shdn_sem = 0;
  CNIP_DBG(CNIP_DBG_KDISCO, ": BE: enqueue SHUTDOWN event\n");
  if (post(be, KDISCO_EV_SHUTDOWN, reinterpret_cast<void*>(uintptr_t(shdn_sem))) < 0) {
    if (shdn_sem != 0) _OssiSemDelete(shdn_sem);
    shdn_sem = 0;
    return -1;
  }
  CNIP_DBG(CNIP_DBG_KDISCO, ": BE: waiting for back-end to shut down...\n");
  // Without a semaphore the event is still queued, but its end cannot be awaited, so the call
  // reports -62.
  int w = shdn_sem != 0 ? _OssiSemObtain(shdn_sem, ms_ticks(KDISCO_BE_SHUTDOWN_MS)) : OSSI_EBUSY;
  if (w != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_KDISCO, ": BE: shutdown failed: %d. Keeping sem!\n", w);
    return -62;
  }
  _OssiSemDelete(shdn_sem);
  shdn_sem = 0;
  cnip_rto_shutdown();
  cnip_msg_pool_free();
  return 0;
}

// Takes over the message: it passes to the queue, or is freed here when the context is not live or
// the queue refuses it.
void kdisco_be_rcv_msg(cnip_msg* msg, void* user) {
  auto* be = static_cast<kdisco_bectx*>(user);
  CNIP_DBG(CNIP_DBG_KDISCO, ": BE: enqueue message 0x%0x\n", msg != nullptr ? unsigned(msg->pkt[3]) : 0u);
  int left = post(be, KDISCO_EV_RCV, msg);
  if (left < 0) {
    cnip_free_msg(msg);
    return;
  }
  // At a low count the receiving thread gives up the processor for a moment, so that a ready owner
  // thread of equal priority can empty the queue.
  if (left <= KDISCO_BE_YIELD_FREE) rtems_task_wake_after(0);
}

void kdisco_drop_rcv_msg(cnip_msg* msg, void*) { cnip_free_msg(msg); }

// Takes over the message and frees it when there is no port or endpoint, so callers must not touch
// it after the call.
int32_t kdisco_bectx_xmt_bcast_msg(kdisco_bectx* be, uint16_t port, cnip_msg* msg) {
  if (msg == nullptr) return -1;
  if (port == 0 || be->endpoint == nullptr) {
    cnip_free_msg(msg);
    return -1;
  }
  msg->peer = cnip_addr{0xFFFFFFFF, port, 0};
  msg->dest_cnt = 1;
  // The list points into the message itself, so it stays valid as long as the packet does.
  msg->dest_list = &msg->peer;
  return cnip_demux_xmt_msg(be->endpoint, msg);
}

BSP_STARTUP_ENTRY(kdisco_be, "kdisco_be", 62, nullptr, reset_kdisco_be);
