// The CEA-852 configuration server: its start and stop, and the owner
// thread, whose dispatcher serves the API, timer and IP queues ten events
// at a time and hands each event to the part that serves it.
#include "firmware/cnip/cnip_cs.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_config.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// cnip_cs_init builds the context, starts the owner thread and waits until cnip_cs_start has set
// up memory, queues, timer, transport and channels. The thread then sleeps until a queue signals
// it, drains the queues in turn and passes events through cnip_cs_process_event, whose result
// becomes run_state. State 2 ends the loop, and cnip_cs_exit takes the server down and answers
// whoever asked for the stop. Other threads reach the server by queueing a call and waiting on its
// semaphore. A packet belongs to its event until a handler clears the event's pointer.
constexpr const char* kSrc = "cnip_cs";
// One bit for each queue; they must differ, as the dispatcher waits for any of them.
constexpr uint32_t kEvApi = 0x1;
constexpr uint32_t kEvTimer = 0x2;
constexpr uint32_t kEvIp = 0x4;
constexpr uint32_t kSarCtxSize = 48;      // a segmentation context of the board
constexpr uint32_t kSarMade = 256;
constexpr uint32_t kChnlSlotSize = 124;   // a channel slot of the board

void cnip_cs_process(uintptr_t arg, uintptr_t);
int cnip_cs_start(cnip_cs_ctx* cs);
void cnip_cs_exit(cnip_cs_ctx* cs);
void cnip_cs_sdl_dispatcher(cnip_cs_ctx* cs);
void cnip_cs_rcv_dispatch(cnip_cs_ctx* cs, evqueue_event* ev);

}  // namespace

// ---------------------------------------------------------------- start and stop

namespace {

// Lives on the stack of cnip_cs_init, so the thread may use it just until it releases sem.
struct cs_start_rec {
  cnip_cs_ctx* cs;
  OssiSemId sem;
  int result;
};

}  // namespace


int cnip_cs_init(const cnip_cs_init_cfg* cfg, cnip_cs_ctx** out) {
  if (!CNIP_CHECK(kSrc, cfg != nullptr && out != nullptr)) return -1;
  _OssiExec(nullptr, 0, 0, nullptr, 0);
  // The zeroed context matters: cnip_cs_exit tells by null pointers which parts were made when a
  // start breaks off.
  auto* cs = static_cast<cnip_cs_ctx*>(std::calloc(1, sizeof(cnip_cs_ctx)));
  if (cs == nullptr) return -1;
  cs->tag = CNIP_CS_TAG;
  cs->ip = cfg->ip;
  cs->port = cfg->port;
  cs->flags = uint16_t(cfg->flags & (CNIP_CS_VOLATILE | CNIP_CS_EXACT_PORT));
  cs->nat_ip = cfg->nat_ip;
  cs->nat_port = cfg->nat_port;
  cs->member_port = cfg->member_port != 0 ? cfg->member_port : 1628;
  cs->max_chnls = cfg->max_chnls != 0 ? cfg->max_chnls : 1;
  cs->max_members = cfg->max_members != 0 ? cfg->max_members : 256;
  // Follows the member limit, so it must come after it: with both given as 0, both become 256.
  cs->max_dcbufs = cfg->max_dcbufs != 0 ? cfg->max_dcbufs : cs->max_members;
  cs->max_sar = cfg->max_sar != 0 ? cfg->max_sar : 260;

  if (cnip_msg_pool_init() != 0) {
    std::free(cs);
    return -1;
  }
  if (cnip_rto_init() != 0) {
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  // Each failure below undoes the earlier steps in reverse order.
  cs_start_rec rec{cs, 0, -1};
  if (_OssiSemCreate(&rec.sem, 0) != OSSI_OK) {
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_CS_PRIORITY, CNIP_CS_STACK, cnip_cs_process, reinterpret_cast<uintptr_t>(&rec),
                        0) != OSSI_OK) {
    _OssiSemDelete(rec.sem);
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    _OssiSemDelete(rec.sem);
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    std::free(cs);
    return -1;
  }
  // The wait has no limit because the thread still uses rec; returning earlier would pull the
  // record from under it.
  _OssiSemObtain(rec.sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(rec.sem);
  if (rec.result < 0) {
    // The thread has freed the handle.
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    return rec.result;
  }
  *out = cs;
  return 0;
}

int cnip_cs_shutdown(cnip_cs_ctx* cs) {
  // A handle that fails the check counts as already stopped and gives 0.
  if (cnip_cs_check_ctx(cs) != 0) return 0;
  auto* c = static_cast<cnip_cs_call*>(std::calloc(1, sizeof(cnip_cs_call)));
  evqueue_event ev{0, CNIP_CS_EV_SHDN, 0, nullptr};
  if (c != nullptr && _OssiSemCreate(&c->req.sem, 0) == OSSI_OK) {
    // One reference is for this caller and one for the thread, so that the record outlives
    // whichever finishes first.
    c->refs = 2;
    c->stop = true;
    ev.ptr = c;
  } else {
    if (c != nullptr && c->req.sem != 0) _OssiSemDelete(c->req.sem);
    std::free(c);
    c = nullptr;
  }
  if (evqueue_add(cs->api_queue, &ev) < 0) {
    if (c != nullptr) {
      c->stop = false;
      cnip_cs_call_free(c);
    }
    return -1;
  }
  if (c == nullptr) {
    // Without a semaphore nobody is told when the thread is done; its
    // references stay.
    return 0;
  }
  _OssiSemObtain(c->req.sem, CNIP_CS_SHUTDOWN_TIMEOUT_S * time_ticks_per_second());
  bool last;
  {
    // Task switching is off for the decrement, so caller and thread cannot both miss that theirs
    // was the last reference. If the thread still holds its own after the timeout, the count goes
    // from 2 to 1 and the record is left to it.
    CnipDispatchOff off;
    last = --c->refs == 0;
  }
  if (!last) {
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: CS shutdown failed. Keeping sem!\n");
    return -62;
  }
  cnip_cs_call_free(c);
  return 0;
}

namespace {

void cnip_cs_process(uintptr_t arg, uintptr_t) {
  auto* start = reinterpret_cast<cs_start_rec*>(arg);
  cnip_cs_ctx* cs = start->cs;
  // Must be set before cnip_cs_start, which hands this thread to the queues as the one to signal.
  cs->thread = rtems_task_self();
  cnip_serves_peers();
  if (cnip_cs_start(cs) != 0) {
    cs->run_state = 2;
    // This frees the context, so the failure is reported through the start record and not through
    // cs.
    cnip_cs_exit(cs);
    start->result = -1;
    _OssiSemRelease(start->sem);
    _OssiThreadDelete(0);
    return;
  }
  start->result = 0;
  // After this release the start record may be gone, so result is stored first.
  _OssiSemRelease(start->sem);
  // Fed by the CFGTO tick in cnip_cs_process_event, so a loop that hangs stops feeding it. It
  // starts after the setup and stops before the teardown, when no ticks are served.
  OssiWdtStart(CNIP_CS_WATCHDOG_S * time_ticks_per_second(), nullptr);
  cnip_cs_sdl_dispatcher(cs);
  OssiWdtStop();
  cnip_cs_exit(cs);
  _OssiThreadDelete(0);
}

// Returns -1 at the first failure and leaves what was made so far in the context, for cnip_cs_exit
// to release.
int cnip_cs_start(cnip_cs_ctx* cs) {
  // Contexts and nodes share one pool, so a block must hold the larger of the two.
  cs->sar_pool = OssiBufferPoolCreate(uint32_t(std::max(sizeof(cnip_sar_ctx), sizeof(cnip_sar_node))), kSarMade,
                                      cs->max_sar);
  if (cs->sar_pool == nullptr) return -1;
  // The tally adds the board's sizes and not sizeof, so it need not equal the bytes really taken.
  cs->static_alloc += kSarCtxSize * kSarMade;

  cs->chnls = static_cast<cnip_chnl*>(std::calloc(cs->max_chnls, sizeof(cnip_chnl)));
  if (cs->chnls == nullptr) return -1;
  cs->static_alloc += kChnlSlotSize * cs->max_chnls;

  // With 256 members and one channel the size is 12 * 256 = 3072; up to 170 members the floor of
  // 2048 holds. Four more bytes are allocated than workbuf_size tells.
  uint32_t wb = std::max({12 * cs->max_members, 200u, 4 * cs->max_chnls, 2048u});
  cs->workbuf = static_cast<uint8_t*>(std::calloc(1, wb + 4));
  if (cs->workbuf == nullptr) return -1;
  cs->workbuf_size = wb;
  cs->static_alloc += wb + 4;
  CNIP_DBG(CNIP_DBG_CS, ": CS workbuffer allocated: %d bytes.\n", int(wb + 4));

  if (cnip_cs_nvctx_read(cs) < 0) return -1;

  cs->api_queue = evqueue_alloc(8, cs->thread, kEvApi);
  cs->ip_queue = evqueue_alloc(8, cs->thread, kEvIp);
  cs->tmr_queue = evqueue_alloc(3, cs->thread, kEvTimer);
  if (cs->api_queue == nullptr || cs->ip_queue == nullptr || cs->tmr_queue == nullptr) return -1;

  cs->tick = cnip_rto_add_context(cs, cs->tmr_queue, CNIP_CS_EV_CFGTO);
  if (cs->tick <= 0) {
    cs->tick = 0;
    return -1;
  }

  // Comes after the queues, because packets can arrive through the callback from here on.
  if (cnip_demux_init(cs->ip, cs->port, 0, cnip_cs_rcv_msg, cs, &cs->demux) != 0) {
    cs->demux = nullptr;
    cnip_cs_say("ERR: cannot create DEMUX on port %d.\n", int(cs->port));
    return -1;
  }
  // Port 0 leaves the choice to the transport, and the port it took is read back. The NAT port
  // defaults to it, so it has to be settled second.
  if (cs->port == 0) cs->port = cs->demux->port;
  if (cs->nat_port == 0) cs->nat_port = cs->port;

  for (uint32_t i = 0; i < cs->num_chnls; ++i) {
    cnip_chnl* c = &cs->chnls[i];
    if (cnip_cs_chnl_setup(cs, c, c->uid, cs->max_members, cs->max_dcbufs) < 0) return -1;
  }
  // A separate pass, so that every stored channel is set up before the first one begins.
  for (uint32_t i = 0; i < cs->num_chnls; ++i) {
    if (cnip_cs_chnl_begin(cs, &cs->chnls[i]) < 0) return -1;
  }

  // Made just when no such channel exists yet. A failure here is reported but does not stop the
  // server; a half-made slot is taken back.
  if (cnip_cs_access_chnl_uid(cs, CNIP_CS_DEL_CHNL_UID) == nullptr) {
    int idx = cnip_cs_chnl_elem_ins(cs, CNIP_CS_DEL_CHNL_UID);
    uint32_t cap = std::min(cs->max_members, CNIP_CS_DEL_CHNL_MAX);
    if (idx < 0 || cnip_cs_chnl_init(cs, &cs->chnls[idx], CNIP_CS_DEL_CHNL_UID, cap, cap) < 0) {
      cnip_cs_say("ERR: cannot allocate deletion channel.\n");
      if (idx >= 0) {
        cnip_cs_chnl_shutdown(cs, &cs->chnls[idx]);
        --cs->num_spchnls;
      }
    }
  }
  // The first tick is started last, when the setup it works on is complete.
  cnip_rto_after(cs->tick, time_ticks_per_second());
  return 0;
}

// Runs after a normal stop and after a failed start, so parts may be missing.
void cnip_cs_exit(cnip_cs_ctx* cs) {
  // From here on no call reaches the queues.
  cs->tag = 0;
  if (cs->chnls != nullptr) {
    for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) cnip_cs_chnl_shutdown(cs, &cs->chnls[i]);
  }
  // The transport closes before the queues are emptied and freed, so that its callback has no
  // queue to fill behind them.
  if (cs->demux != nullptr) cnip_demux_shutdown(cs->demux);
  cs->demux = nullptr;
  // The plug-in hears that the server stops (it frees what it keeps).
  if (cs->vendor_cb != nullptr) cs->vendor_cb(cs, nullptr, cs->vendor_user);
  cs->vendor_cb = nullptr;
  if (cs->tick > 0) cnip_rto_del(cs->tick);
  cs->tick = 0;
  // What is still queued: packets are freed, waiting calls are answered
  // with -1 (the server is gone), the stop request is answered last.
  cnip_cs_call* shdn = nullptr;
  evqueue_event ev{};
  if (cs->ip_queue != nullptr) {
    while (evqueue_get(cs->ip_queue, &ev) > 0) {
      if (ev.type == CNIP_CS_EV_RCV) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
    }
  }
  if (cs->api_queue != nullptr) {
    evqueue_unsave_all(cs->api_queue);
    while (evqueue_get(cs->api_queue, &ev) > 0) {
      if ((ev.type == CNIP_CS_EV_SET || ev.type == CNIP_CS_EV_QRY) && ev.ptr != nullptr) {
        auto* c = static_cast<cnip_cs_call*>(ev.ptr);
        c->req.result = -1;
        cnip_cs_call_done(c);
      } else if (ev.type == CNIP_CS_EV_SHDN && ev.ptr != nullptr) {
        // The first stop request is kept for the end; further ones are answered here.
        if (shdn == nullptr) {
          shdn = static_cast<cnip_cs_call*>(ev.ptr);
        } else {
          cnip_cs_call_done(static_cast<cnip_cs_call*>(ev.ptr));
        }
      }
    }
  }
  evqueue_free(cs->api_queue);
  evqueue_free(cs->ip_queue);
  evqueue_free(cs->tmr_queue);
  cnip_cs_nvctx_close(cs);
  std::free(cs->chnls);
  std::free(cs->workbuf);
  std::free(cs->kept_uids);
  OssiBufferPoolDestroy(cs->sar_pool);
  // Taken out before the context is wiped. A request already served by the dispatcher goes first,
  // and one found in the queue is then answered just above the wipe.
  cnip_cs_call* requester = static_cast<cnip_cs_call*>(cs->shdn);
  if (requester == nullptr) {
    requester = shdn;
  } else if (shdn != nullptr) {
    cnip_cs_call_done(shdn);
  }
  std::memset(cs, 0, sizeof *cs);
  std::free(cs);
  // Answered after the memory is gone, so a caller woken by it finds the server fully released.
  if (requester != nullptr) cnip_cs_call_done(requester);
}

}  // namespace

// ---------------------------------------------------------------- the owner thread's loop

namespace {

// Up to ten events of one queue; true when the last read found one.
bool drain(cnip_cs_ctx* cs, evqueue* q) {
  bool found = false;
  for (uint32_t i = 0; i < CNIP_CS_EVENTS_PER_PASS && cs->run_state != 2; ++i) {
    evqueue_event ev{};
    // An empty queue gives false even if events were served before. With 12 events queued, the
    // first call serves ten and gives true, the second serves two and gives false.
    if (evqueue_get(q, &ev) == 0) return false;
    found = true;
    cs->run_state = cnip_cs_process_event(cs, &ev);
    // A handler that keeps or passes on the packet clears ev.ptr; otherwise it is freed here.
    if (ev.type == CNIP_CS_EV_RCV && ev.ptr != nullptr) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
  }
  return found;
}

void cnip_cs_sdl_dispatcher(cnip_cs_ctx* cs) {
  for (;;) {
    uint32_t got = 0;
    if (_OssiEventWait(kEvApi | kEvTimer | kEvIp, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER) != OSSI_OK) return;
    bool again = true;
    // One wake-up can stand for several queued events, so the thread waits again only after a pass
    // in which no queue had more to give.
    while (again) {
      // The limit for each turn keeps a busy queue from holding up the others. Once the state is
      // 2, the remaining queues are left to cnip_cs_exit.
      bool a = drain(cs, cs->api_queue);
      bool t = cs->run_state != 2 && drain(cs, cs->tmr_queue);
      bool i = cs->run_state != 2 && drain(cs, cs->ip_queue);
      evqueue_unsave_all(cs->api_queue);
      evqueue_unsave_all(cs->tmr_queue);
      if (cs->run_state == 2) return;
      again = a || t || i;
    }
  }
}

}  // namespace

// The result is the next run state: 2 after a stop request, otherwise the present one.
uint32_t cnip_cs_process_event(cnip_cs_ctx* cs, evqueue_event* ev) {
  switch (ev->type) {
    case CNIP_CS_EV_RCV:
      cnip_cs_rcv_dispatch(cs, ev);
      break;
    case CNIP_CS_EV_SET:
      cnip_cs_process_cs_set(cs, ev);
      break;
    case CNIP_CS_EV_QRY:
      cnip_cs_process_cs_qry(cs, ev);
      break;
    case CNIP_CS_EV_RTO: {
      cnip_chnl* chnl = nullptr;
      // The event carries the device's uid in its pointer field, not an address. The fresh lookup
      // means that a timeout for a device removed in the meantime does nothing.
      cnip_devctx* dev = cnip_cs_access_devctx_uid(cs, uint32_t(reinterpret_cast<uintptr_t>(ev->ptr)), &chnl);
      if (dev != nullptr) cnip_csdev_process_event(cs, chnl, dev, ev);
      break;
    }
    case CNIP_CS_EV_CFGTO:
      OssiWdtTickle();
      cnip_cs_propagate_updates(cs);
      break;
    case CNIP_CS_EV_UPD_LISTS: {
      cnip_chnl* chnl = cnip_cs_access_chnl_uid(cs, uint32_t(reinterpret_cast<uintptr_t>(ev->ptr)));
      if (chnl != nullptr) cnip_cs_update_lists_sync(cs, chnl);
      break;
    }
    case CNIP_CS_EV_SHDN:
      // The first request waits in shdn until cnip_cs_exit has finished. A request without a call
      // record leaves shdn null but stops the server just the same.
      if (cs->shdn == nullptr) {
        cs->shdn = ev->ptr;
      } else if (ev->ptr != nullptr) {
        cnip_cs_call_done(static_cast<cnip_cs_call*>(ev->ptr));
      }
      return 2;
    default:
      break;
  }
  return cs->run_state;
}


namespace {

void cnip_cs_rcv_dispatch(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  if (!CNIP_CHECK(kSrc, msg != nullptr && msg->tag == CNIP_MSG_TAG)) {
    // Cleared so that drain does not try to free something that failed the check as a packet.
    ev->ptr = nullptr;
    return;
  }
  uint16_t vendor = cnip_cs_msg_vendor(msg);
  uint8_t type = cnip_cs_msg_type(msg);
  // Vendor code 0 and the channel routing request under code 1 are served below; other codes go to
  // the plug-in if it registered for them.
  if (vendor != 0 && !(vendor == 1 && type == CNIP_PKT_CR_REQ)) {
    if (cs->vendor_cb != nullptr && vendor == cs->vendor) {
      // The packet passes to the plug-in, so the pointer is cleared and drain leaves it alone.
      ev->ptr = nullptr;
      cs->vendor_cb(cs, msg, cs->vendor_user);
    } else {
      ++cs->cnt.unknown;
    }
    return;
  }
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = nullptr;
  switch (type) {
    case CNIP_PKT_DEVREG:
      cnip_cs_devreg(cs, ev);
      return;
    case CNIP_PKT_DC:
      cnip_cs_dc_response(cs, ev);
      return;
    case CNIP_PKT_ACK:
      dev = cnip_cs_find_devctx_for_msg(cs, msg, &chnl);
      if (dev == nullptr) {
        ++cs->cnt.foreign;
        return;
      }
      // An acknowledgement with under 8 payload bytes is counted and does not reach the member's
      // machine.
      if (msg->payload_len < 8) {
        ++cs->cnt.undecodable;
        return;
      }
      // Unlike the requests and records below, acknowledgements are passed on for members of
      // special channels too.
      cnip_csdev_process_event(cs, chnl, dev, ev);
      return;
    case CNIP_PKT_CM_REQ:
    case CNIP_PKT_SL_REQ:
    case CNIP_PKT_CR_REQ:
      dev = cnip_cs_find_devctx_for_msg(cs, msg, &chnl);
      if (dev == nullptr) {
        ++cs->cnt.foreign;
        return;
      }
      // A member of a special channel gets no answer, and the request is not counted as foreign.
      if (!cnip_cs_is_special(chnl)) cnip_cs_send_response(cs, chnl, dev, msg);
      return;
    case CNIP_PKT_CR:
    case CNIP_PKT_SEGMENT:
      dev = cnip_cs_find_devctx_for_msg(cs, msg, &chnl);
      if (dev == nullptr) {
        ++cs->cnt.foreign;
        return;
      }
      if (!cnip_cs_is_special(chnl)) cnip_csdev_process_event(cs, chnl, dev, ev);
      return;
    default:
      // Types the server does not serve (devices send vendor-private ones
      // such as 0xF7 under vendor code 0) never reach a member's machine:
      // its ERROR and DEL_WAIT states move on any event.
      ++cs->cnt.unknown;
      return;
  }
}

}  // namespace
