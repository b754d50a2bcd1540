// The device's owner thread.
#include "firmware/cnip/cnip_cc_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cc_call.h"
#include "firmware/cnip/cnip_cc_config.h"
#include "firmware/cnip/cnip_cc_cri.h"
#include "firmware/cnip/cnip_cc_lists.h"
#include "firmware/cnip/cnip_cc_msg.h"
#include "firmware/cnip/cnip_cc_nvctx.h"
#include "firmware/cnip/cnip_cc_stat.h"
#include "firmware/cnip/cnip_cc_state.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_rto.h"
#include "platform/executive/executive.h"

// Drops one reference. The holder whose own decrement reaches zero deletes the semaphore and frees
// the block: with two holders, the first sees 1 and returns, the second sees 0 and cleans up. The
// caller must not touch s afterwards.
void cnip_ccrtr_shdn_release(cnip_ccrtr_shdn* s) {
  int32_t left;
  {
    // With dispatching off, the decrement and the reading of its result are one step for other
    // tasks. The copy in left keeps the decision below on this holder's own value.
    CnipDispatchOff off;
    left = --s->refs;
  }
  if (left != 0) return;
  if (s->sem != 0) _OssiSemDelete(s->sem);
  std::free(s);
}

namespace {

constexpr const char* kSrc = "cnip_cc_thread";

void cnip_ccrtr_init_session(cnip_ccrtr_inst* inst) { cnip_core_reset_session(inst, 2, true); }

constexpr uint32_t kPollMs = 100;       // dispatcher without event wait
constexpr uint16_t kVendorWithPort = 1;  // the vendor code of a request naming a port

bool is_request(uint8_t type) {
  return type == CNIP_PKT_STAT_REQ || type == CNIP_PKT_DC_REQ || type == CNIP_PKT_CM_REQ || type == CNIP_PKT_SL_REQ ||
         type == CNIP_PKT_CR_REQ;
}

// SHDN: the own CR once more when it changed, then DONE.
uint32_t shut_down(cnip_ccrtr_inst* inst) {
  // Copied out so that the lock is dropped before the rebuild and the send.
  bool locked;
  {
    CnipCriLock lock(inst);
    locked = (inst->cri_flags & CNIP_CRI_LOCKED) != 0;
  }
  if ((inst->flags & CNIP_IF_NO_SHDN_CR) == 0 && !locked && inst->state != CNIP_ST_ERROR) {
    // A result of zero or below sends nothing; the shutdown goes on either way.
    if (cnip_ccrtr_rebuild(inst) > 0) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": send CR info before shutdown.\n");
      cnip_ccrtr_send_cr_pkt(inst);
    }
  }
  return CNIP_ST_DONE;
}

// Data, requests, configuration calls and housekeeping timers are settled here and keep the
// current state; what falls out of the switch goes to the state machine. *taken tells handle()
// that the message has a new owner. A request is only answered from its message and stays untaken,
// so handle() frees it.
uint32_t cnip_ccrtr_process_event(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken, cnip_ccrtr_shdn** shdn) {
  *taken = false;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
      if (type == CNIP_PKT_DATA) {
        cnip_core_rcv_ip(inst, msg);
        *taken = true;
        return inst->state;
      }
      if (is_request(type)) {
        cnip_ccrtr_reply_to_request(inst, msg);
        return inst->state;
      }
      break;
    }
    case CNIP_EV_CC_SET:
      cnip_ccrtr_process_cc_set(inst, static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      cnip_ccrtr_req_done(static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      return inst->state;
    case CNIP_EV_CC_QRY:
      cnip_ccrtr_process_cc_qry(inst, static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      cnip_ccrtr_req_done(static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
      return inst->state;
    case CNIP_EV_ETO:
      cnip_core_eto(inst);
      return inst->state;
    case CNIP_EV_WDT:
      // The tickle comes from an event on the control queue, so it proves that the owner thread
      // still serves its queues. If the thread hangs, the tickling stops. The timer must be
      // started again each time.
      OssiWdtTickle();
      cnip_rto_after(inst->wdt_timer, cnip_ccrtr_ticks(CNIP_CCRTR_WDT_MS));
      return inst->state;
    case CNIP_EV_SYNCTO:
      // Reopens the window for non-volatile writes first, then carries out a write that was put
      // off while it was closed. The timer is restarted in both cases.
      inst->nv_write_open = 1;
      if (inst->nv_write_postponed) {
        cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
        cnip_ccrtr_nvctx_chnl_cr_write(inst, 0);
      }
      cnip_rto_after(inst->syncto_timer, CNIP_CCRTR_SYNCTO_S * time_ticks_per_second());
      return inst->state;
    case CNIP_EV_SHDN:
      // The request's reference moves to *shdn instead of being released here: its waiter is woken
      // by cnip_ccrtr_process() once the teardown is complete. The pointer may be null when nobody
      // waits.
      if (*shdn == nullptr) {
        *shdn = static_cast<cnip_ccrtr_shdn*>(ev.ptr);
      } else if (ev.ptr != nullptr) {
        auto* other = static_cast<cnip_ccrtr_shdn*>(ev.ptr);
        if (other->sem != 0) _OssiSemRelease(other->sem);
        cnip_ccrtr_shdn_release(other);
      }
      return shut_down(inst);
    case CNIP_EV_KDI_RCV:
      cnip_core_route_cn_msg(inst, static_cast<cnip_msg*>(ev.ptr));
      *taken = true;
      return inst->state;
    default:
      break;
  }
  return cnip_ccrtr_state_event(inst, ev, taken);
}

// The callback runs only on a real change and after inst->state is stored, so it finds the new
// state in the instance. It runs on the owner thread and holds up the queues while it does.
void set_state(cnip_ccrtr_inst* inst, uint32_t state) {
  if (state == inst->state) return;
  CNIP_DBG(CNIP_DBG_DEVICE, ": state %s -> %s\n", cnip_ccrtr_state_name(inst->state), cnip_ccrtr_state_name(state));
  inst->state = state;
  if (inst->opstate_cb != nullptr) {
    inst->opstate_cb(inst, cnip_ccrtr_xlate_opstate(state, &inst->dc), inst->opstate_user);
  }
}

void handle(cnip_ccrtr_inst* inst, const evqueue_event& ev, cnip_ccrtr_shdn** shdn) {
  bool taken = false;
  uint32_t next = cnip_ccrtr_process_event(inst, ev, &taken, shdn);
  // Only received packets are freed here; the other event types settle their pointer in their own
  // case.
  if (ev.type == CNIP_EV_CNIP_RCV && !taken) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
  set_state(inst, next);
}

// Up to ten entries of a queue; true when the last take delivered one.
bool drain_some(cnip_ccrtr_inst* inst, evqueue* q, bool cn, cnip_ccrtr_shdn** shdn) {
  for (int i = 0; i < CNIP_CCRTR_PASS_MAX; ++i) {
    // Checked before each take, as the previous entry may have been the shutdown. What is left in
    // the queue is then settled by free_queue().
    if (inst->state == CNIP_ST_DONE) return false;
    evqueue_event ev{};
    if (evqueue_get(q, &ev) == 0) return false;
    if (cn) {
      // CN messages go straight to the core and never pass through the state machine.
      if (ev.type == CNIP_EV_KDI_RCV) {
        cnip_core_route_cn_msg(inst, static_cast<cnip_msg*>(ev.ptr));
      } else {
        CNIP_CHECK(kSrc, false);
      }
    } else {
      handle(inst, ev, shdn);
    }
  }
  // All takes succeeded, so more may be waiting. With 23 entries and a limit of ten, three calls
  // return true, true and false; with exactly ten, a further call finds the queue empty.
  return true;
}

void cnip_ccrtr_sdl_dispatcher(cnip_ccrtr_inst* inst, cnip_ccrtr_shdn** shdn) {
  while (inst->state != CNIP_ST_DONE) {
    if (!inst->wait_failed) {
      uint32_t got = 0;
      // The received bits in got are not looked at: any wake-up leads to a pass over all three
      // queues.
      int r = _OssiEventWait(CNIP_CCRTR_EV_CTL | CNIP_CCRTR_EV_CN | CNIP_CCRTR_EV_IP, &got, OSSI_EVENT_ANY,
                             OSSI_WAIT_FOREVER);
      if (r == OSSI_EBUSY) continue;
      if (r != OSSI_OK) {
        // The handles stay valid: the device keeps its queues served by
        // polling, in ERROR, until it is shut down.
        std::printf("%s: OssiEventWait failed: %d\n", __func__, r);
        std::fflush(stdout);
        // From the next round on, the loop sleeps kPollMs instead of waiting; this round still
        // goes on to the queues.
        inst->wait_failed = 1;
        set_state(inst, CNIP_ST_ERROR);
      }
    } else {
      _OssiThreadDelay(cnip_ccrtr_ticks(kPollMs));
    }
    bool more = true;
    while (more && inst->state != CNIP_ST_DONE) {
      more = drain_some(inst, inst->ctl_queue, false, shdn);
      // The call stands left of the || so that it runs even when more is already true; the other
      // way round, a busy control queue would keep the next queues from being served. The limit
      // for each queue also means that a flood of IP packets delays control events by a bounded
      // number of entries.
      more = drain_some(inst, inst->cn_queue, true, shdn) || more;
      more = drain_some(inst, inst->ip_queue, false, shdn) || more;
      evqueue_unsave_all(inst->ctl_queue);
    }
  }
}

// Packet types the owner thread acts on.
bool handled_type(uint8_t type) {
  // A new packet type must be listed here or in is_request(), or cnip_ccrtr_rcv_msg() drops it
  // before the owner thread sees it.
  switch (type) {
    case CNIP_PKT_DATA:
    case CNIP_PKT_CM:
    case CNIP_PKT_SL:
    case CNIP_PKT_ACK:
    case CNIP_PKT_CR:
    case CNIP_PKT_DC:
    case CNIP_PKT_SEGMENT:
      return true;
    default:
      return is_request(type);
  }
}

}  // namespace

// Callback of the demultiplexer, which hands over ownership of msg: each path either queues it or
// frees it. No protocol work is done here; that is left to the owner thread.
void cnip_ccrtr_rcv_msg(cnip_msg* msg, void* user) {
  auto* inst = static_cast<cnip_ccrtr_inst*>(user);
  uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
  if (type != CNIP_PKT_DATA) ++inst->stat[CNIP_STW_RFC_RCVD];
  // Devices in the field send private types of their own (type 0xF7 to
  // their server, for one): they change nothing in any state, so they are
  // counted and dropped here, and a flood of them cannot fill the queue
  // that the channel's packets need.
  if (!handled_type(type)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": drop unknown msg 0x%02x from 0x%08x:%d\n", type, unsigned(msg->peer.ip),
             msg->peer.port);
    cnip_free_msg(msg);
    return;
  }
  evqueue_event ev{0, CNIP_EV_CNIP_RCV, 0, msg};
  // Once this succeeds, the message belongs to the owner thread, which may already have freed it.
  // A negative result means it was not queued and is still ours.
  int left = evqueue_add(inst->ip_queue, &ev);
  if (left < 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": IP queue full, drop msg 0x%02x\n", msg->pkt[CNIP_HDR_TYPE_OFS]);
    ++inst->ip_queue_fail;
    cnip_free_msg(msg);
    return;
  }
  // A delay of zero ticks yields the processor, which lets ready tasks of the same priority run
  // before the queue fills up.
  if (left <= 15) rtems_task_wake_after(0);
}

namespace {

// Vendor code 1 marks a standard request that names a port; above 0x7F
// the same code carries private types of other makers' devices (type 0xFB
// asks an unknown sender for its identity).  The device answers none:
// they are counted as the packets of its protocol received, and dropped.
void cnip_ccrtr_rcv_vendor1(cnip_msg* msg, void* user) {
  auto* inst = static_cast<cnip_ccrtr_inst*>(user);
  ++inst->stat[CNIP_STW_RFC_RCVD];
  CNIP_DBG(CNIP_DBG_DEVICE, ": drop unknown msg 0x%02x of vendor 1 from 0x%08x:%d\n", msg->pkt[CNIP_HDR_TYPE_OFS],
           unsigned(msg->peer.ip), msg->peer.port);
  cnip_free_msg(msg);
}

// Leaves the multicast count, address and flag consistent: without an address or when the join
// fails, all three are cleared. A count of 4 with address 0, for example, becomes count 0 with
// CNIP_CF_MCAST off.
void cnip_ccrtr_init_mcast(cnip_ccrtr_inst* inst) {
  cnip_dc& dc = inst->dc;
  if (dc.mcast_cnt != 0 && dc.mcast.ip != 0) {
    if (dc.mcast.port == 0) dc.mcast.port = inst->own_port;
    if (cnip_demux_mcast_join(inst->demux, &dc.mcast) != 0) {
      dc.mcast_cnt = 0;
      dc.mcast = cnip_addr{};
    }
  } else {
    dc.mcast_cnt = 0;
    dc.mcast = cnip_addr{};
  }
  if (dc.mcast_cnt == 0) dc.cnip_flags &= uint8_t(~CNIP_CF_MCAST);
}

// May return at any step with the instance half built; the teardown then relies on handles not yet
// set being zero or null.
int cnip_ccrtr_start(cnip_ccrtr_inst* inst) {
  inst->workbuf = static_cast<uint8_t*>(std::malloc(CNIP_CCRTR_WORKBUF));
  if (inst->workbuf == nullptr) return -12;
  inst->workbuf_size = CNIP_CCRTR_WORKBUF;
  inst->ctl_queue = evqueue_alloc(4, inst->tid, CNIP_CCRTR_EV_CTL);
  inst->cn_queue = evqueue_alloc(6, inst->tid, CNIP_CCRTR_EV_CN);
  inst->ip_queue = evqueue_alloc(6, inst->tid, CNIP_CCRTR_EV_IP);
  if (inst->ctl_queue == nullptr || inst->cn_queue == nullptr || inst->ip_queue == nullptr) return -1;
  // All timers post to the control queue, so their work runs on the owner thread. Valid timer
  // numbers are above zero, which del_timer() relies on too.
  inst->rto_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_RTO);
  inst->cri_upd_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_CRI_UPD);
  inst->eto_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_ETO);
  inst->wdt_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_WDT);
  inst->syncto_timer = cnip_rto_add_context(inst, inst->ctl_queue, CNIP_EV_SYNCTO);
  if (inst->rto_timer <= 0 || inst->cri_upd_timer <= 0 || inst->eto_timer <= 0 || inst->wdt_timer <= 0 ||
      inst->syncto_timer <= 0) {
    return -1;
  }
  uint8_t open = inst->dc.cnip_flags & CNIP_CF_TCP;
  // Must follow the queues, because the callback given here adds to ip_queue.
  if (cnip_demux_init(inst->own_ip, inst->own_port, open, cnip_ccrtr_rcv_msg, inst, &inst->demux) != 0) {
    inst->demux = nullptr;
    std::printf("ERR: cannot create DEMUX on port %d.\n", inst->own_port);
    std::fflush(stdout);
    inst->state = CNIP_ST_ERROR;
    return -1;
  }
  // With port 0 the demultiplexer picks one. It is copied back before the NAT, DC and multicast
  // ports below take it as their default: if 5000 was picked and nat_port is 0, the DC names 5000
  // as well.
  if (inst->own_port == 0) inst->own_port = inst->demux->port;
  cnip_demux_register_vendor(inst->demux, kVendorWithPort, cnip_ccrtr_rcv_vendor1, inst);
  if (inst->nat_ip != 0) {
    if (inst->nat_port == 0) inst->nat_port = inst->own_port;
    inst->dc.ip = inst->nat_ip;
    inst->dc.port = inst->nat_port;
  } else {
    inst->dc.ip = inst->own_ip;
    inst->dc.port = inst->own_port;
  }
  cnip_ccrtr_init_mcast(inst);
  cnip_ccrtr_nvctx_read(inst);
  // The rest of the setup still runs after a failure, but the check further down returns before a
  // registration is sent.
  if (cnip_ccrtr_nvctx_chnl_cr_read(inst) < 0) inst->state = CNIP_ST_ERROR;
  if (inst->auth_known) {
    // Before the first registration goes out.
    inst->dc.dev_flags = uint8_t((inst->dc.dev_flags & ~CNIP_DEV_MD5) | (inst->auth_md5 ? CNIP_DEV_MD5 : 0));
    std::memcpy(inst->dc.secret, inst->auth_secret, sizeof inst->dc.secret);
  }
  cnip_ccrtr_process_dc_data(inst);
  cnip_ccrtr_process_options(inst, nullptr);
  inst->req_id = 1;
  cnip_ccrtr_init_session(inst);
  inst->routing_mode = cnip_core_routing_mode_update(inst);
  {
    // The receive callback is already live and counts into these statistics, so other tasks are
    // kept out while they are cleared.
    CnipDispatchOff off;
    cnip_ccrtr_clear_stats(inst);
  }
  inst->nv_write_open = 1;
  inst->nv_write_postponed = 0;
  cnip_rto_after(inst->syncto_timer, cnip_ccrtr_ticks(CNIP_CCRTR_SYNCTO_FIRST_MS));
  if (inst->state == CNIP_ST_ERROR) return -1;
  cnip_ccrtr_send_devreg(inst);
  cnip_ccrtr_rto_start(inst);
  // A quick answer cannot meet the old state: it waits in ip_queue until the dispatcher starts.
  inst->state = CNIP_ST_WAIT_DC;
  return 0;
}

// Settles each waiting entry by type before the queue goes, so that no message leaks and no
// requester waits forever.
void free_queue(evqueue* q) {
  if (q == nullptr) return;
  evqueue_unsave_all(q);
  evqueue_event ev{};
  while (evqueue_get(q, &ev) != 0) {
    switch (ev.type) {
      case CNIP_EV_CNIP_RCV:
      case CNIP_EV_KDI_RCV:
        cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
        break;
      case CNIP_EV_CC_SET:
      case CNIP_EV_CC_QRY:
        // Marks the request as failed before its requester is told that it is done.
        static_cast<cnip_ccrtr_cfg_req*>(ev.ptr)->result = -1;
        cnip_ccrtr_req_done(static_cast<cnip_ccrtr_cfg_req*>(ev.ptr));
        break;
      case CNIP_EV_SHDN:
        if (ev.ptr != nullptr) {
          auto* s = static_cast<cnip_ccrtr_shdn*>(ev.ptr);
          if (s->sem != 0) _OssiSemRelease(s->sem);
          cnip_ccrtr_shdn_release(s);
        }
        break;
      default:
        break;
    }
  }
  evqueue_free(q);
}

void del_timer(int* t) {
  if (*t > 0) cnip_rto_del(*t);
  *t = 0;
}

void cnip_ccrtr_teardown(cnip_ccrtr_inst* inst, bool wdt_started) {
  // Stopped first, since nothing tickles the watchdog during the teardown.
  if (wdt_started) OssiWdtStop();
  del_timer(&inst->wdt_timer);
  if ((inst->flags & CNIP_IF_AUTO_CRI) && inst->auto_cri != 0) cnip_ccrtr_auto_cri_release(inst);
  if (inst->cri_sem != 0) {
    {
      // The slots are cleared while the lock's semaphore still exists; it is deleted right after.
      CnipCriLock lock(inst);
      for (cnip_cri& s : inst->cri) {
        if (!cnip_cri_slot_used(s)) continue;
        cri_clear(&s);
        cnip_cri_mark_free(&s);
      }
    }
    _OssiSemDelete(inst->cri_sem);
    inst->cri_sem = 0;
  }
  if (inst->cr_file != nullptr) {
    cnip_nvblm_close(inst->cr_file);
    inst->cr_file = nullptr;
  }
  cnip_ccrtr_drop_pending_request(inst);
  cnip_ccrtr_drop_pending_dc(inst);
  // Timers and demultiplexer go before the queues, as both add entries to them.
  del_timer(&inst->rto_timer);
  del_timer(&inst->cri_upd_timer);
  del_timer(&inst->eto_timer);
  del_timer(&inst->syncto_timer);
  if (inst->demux != nullptr) cnip_demux_shutdown(inst->demux);
  inst->demux = nullptr;
  sntp_shutdown();
  free_queue(inst->ctl_queue);
  free_queue(inst->cn_queue);
  free_queue(inst->ip_queue);
  inst->ctl_queue = inst->cn_queue = inst->ip_queue = nullptr;
  cnip_ccrtr_nvctx_release(inst);
  cnip_core_reset_session(inst, 1, true);
  std::free(inst->cm.entries);
  std::free(inst->sl.entries);
  // Each member's CRI is cleared before the array that holds it is freed.
  for (int i = 0; i < inst->cr_members_cnt; ++i) cri_clear(&inst->cr_members[i].cr.cri);
  std::free(inst->cr_members);
  cri_clear(&inst->own_cr.cri);
  std::free(inst->workbuf);
  cnip_ccrtr_table_remove(inst);
  CNIP_DBG(CNIP_DBG_DEVICE, ": EXIT\n");
  std::memset(inst, 0, sizeof *inst);
  std::free(inst);
}

}  // namespace

// Thread entry: argv[0] points to the start argument, which belongs to the creator waiting on
// start_sem. The thread owns the instance and frees it in every case.
void cnip_ccrtr_process(uintptr_t, uintptr_t argv) {
  auto* sa = static_cast<cnip_ccrtr_start_arg*>(reinterpret_cast<void**>(argv)[0]);
  cnip_ccrtr_inst* inst = sa->inst;
  // Needed before the start, which passes it to the queues as the task to signal.
  inst->tid = rtems_task_self();
  cnip_serves_peers();
  int result = cnip_ccrtr_start(inst);
  bool started = result == 0;
  bool wdt_started = false;
  cnip_ccrtr_shdn* shdn = nullptr;
  if (started) {
    sa->result = 0;
    _OssiSemRelease(sa->start_sem);
    sa = nullptr;  // the caller's, gone from here on
    wdt_started = OssiWdtStart(cnip_ccrtr_ticks(CNIP_CCRTR_WDT_SUPERVISION_MS), nullptr) == OSSI_OK;
    cnip_rto_after(inst->wdt_timer, cnip_ccrtr_ticks(CNIP_CCRTR_WDT_MS));
    cnip_ccrtr_sdl_dispatcher(inst, &shdn);
  }
  // Frees inst; only sa and shdn may be used below.
  cnip_ccrtr_teardown(inst, wdt_started);
  cnip_rto_shutdown();
  cnip_msg_pool_free();
  if (!started) {
    // A failed start is reported only now, when everything has been released.
    sa->result = result;
    _OssiSemRelease(sa->start_sem);
  } else if (shdn != nullptr) {
    // The semaphore is released before the reference, which may be the last one and delete it.
    if (shdn->sem != 0) _OssiSemRelease(shdn->sem);
    cnip_ccrtr_shdn_release(shdn);
  }
}
