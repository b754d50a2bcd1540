// The device's registration state machine.
#include "firmware/cnip/cnip_cc_state.h"

#include "firmware/cnip/cnip_cc_cri.h"
#include "firmware/cnip/cnip_cc_lists.h"
#include "firmware/cnip/cnip_cc_msg.h"
#include "firmware/cnip/cnip_cc_nvctx.h"
#include "firmware/cnip/cnip_rto.h"

namespace {

constexpr const char* kSrc = "cnip_cc_state";

// Whether the request would repeat the last one too soon: the same list,
// or the same member's CR under the same CM, within the request time-out.
// Then *wait is the ticks until it may go.
bool request_paced(const cnip_ccrtr_inst* inst, uint8_t type, uint32_t ip, uint16_t port, uint32_t* wait) {
  if (!inst->last_req_answered || inst->last_req_gen != inst->dc_gen) return false;
  if (inst->last_req_type != type || inst->last_req_ip != ip || inst->last_req_port != port) return false;
  if (type == CNIP_PKT_CR_REQ && inst->last_req_cm != inst->cm.datetime) return false;
  const uint32_t gap = cnip_ccrtr_ticks(CNIP_CCRTR_REQ_GAP_MS);
  const uint32_t since = rtems_clock_ticks_since_boot() - inst->last_req_tick;
  if (since >= gap) return false;
  *wait = gap - since;
  return true;
}

uint32_t start_request(cnip_ccrtr_inst* inst, uint8_t type, uint32_t ip, uint16_t port) {
  if (!CNIP_CHECK(kSrc, inst->pending_req == nullptr)) cnip_ccrtr_drop_pending_request(inst);
  uint32_t wait = 0;
  if (request_paced(inst, type, ip, port, &wait)) {
    // Asked again when the time-out has passed (the RTO in IDLE).
    CNIP_DBG(CNIP_DBG_DEVICE, ": request 0x%02x for 0x%08x:%d paced %u ticks.\n", type, unsigned(ip), port,
             unsigned(wait));
    cnip_rto_after(inst->rto_timer, wait);
    return CNIP_ST_IDLE;
  }
  inst->last_req_type = type;
  inst->last_req_ip = ip;
  inst->last_req_port = port;
  inst->last_req_tick = rtems_clock_ticks_since_boot();
  inst->last_req_cm = inst->cm.datetime;
  inst->last_req_gen = inst->dc_gen;
  inst->last_req_answered = 0;
  if (++inst->req_id == 0) inst->req_id = 1;
  cnip_addr cs{inst->dc.cs_ip, inst->dc.cs_port, 0};
  inst->pending_req = cnip_sar_alloc(type, inst->req_id, &cs, 0, ip, port, nullptr);
  if (inst->pending_req != nullptr) cnip_ccrtr_send_request(inst);
  inst->retry_cnt = 0;
  cnip_ccrtr_rto_start(inst);
  return CNIP_ST_WAIT_RES;
}

// The member record whose CR this is, or null (the own CR).
const cnip_cr_member* member_of(const cnip_ccrtr_inst* inst, const cnip_cr* cr) {
  for (int i = 0; cr != nullptr && i < inst->cr_members_cnt; ++i) {
    if (&inst->cr_members[i].cr == cr) return &inst->cr_members[i];
  }
  return nullptr;
}

uint32_t cnip_ccrtr_check_structures(cnip_ccrtr_inst* inst) {
  const cnip_dc& dc = inst->dc;
  if (dc.cs_ip == 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": Going off-net\n");
    cnip_rto_stop(inst->rto_timer);
    return CNIP_ST_OFFNET;
  }
  if (cnip_ccrtr_newer(dc.cm_datetime, inst->cm.datetime)) return start_request(inst, CNIP_PKT_CM_REQ, 0, 0);
  for (int i = 0; i < inst->cm.count; ++i) {
    const cnip_cm_entry& e = inst->cm.entries[i];
    if (e.ip == dc.ip && e.port == dc.port) continue;
    cnip_cr* cr = cnip_ccrtr_cr_members_find(inst, e.ip, e.port);
    if (cr == &inst->own_cr) continue;
    uint32_t d = cr != nullptr ? cr->datetime : 0;
    if (cnip_ccrtr_newer(d, e.cr_datetime)) {
      // A CR that came in under this CM and is newer than its entry has
      // only changed again since the CM was made: asking once more would
      // bring a newer one still.  It is asked again after the next CM.
      const cnip_cr_member* rec = member_of(inst, cr);
      if (rec != nullptr && rec->got_cm == inst->cm.datetime) continue;
      cr->datetime = 0;
      d = 0;
    }
    if (cnip_ccrtr_newer(e.cr_datetime, d)) {
      uint16_t port = (inst->flags & CNIP_IF_NAT) ? e.port : 0;
      return start_request(inst, CNIP_PKT_CR_REQ, e.ip, port);
    }
  }
  if (cnip_ccrtr_newer(dc.sl_datetime, inst->sl.datetime)) return start_request(inst, CNIP_PKT_SL_REQ, 0, 0);
  if (cnip_ccrtr_rebuild_posted(inst) || inst->cr_pending) {
    int changed = cnip_ccrtr_rebuild(inst);
    if (changed > 0 || inst->cr_pending) {
      cnip_ccrtr_send_cr_pkt(inst);
      cnip_ccrtr_rto_start(inst);
      inst->cr_pending = 0;
      return CNIP_ST_CR_ACK;
    }
  }
  cnip_rto_stop(inst->rto_timer);
  return CNIP_ST_IDLE;
}

// What every state handler does with an RTO before it retransmits.
void foreign_dc_rule(cnip_ccrtr_inst* inst) {
  if (inst->pending_dc != nullptr && inst->retry_cnt > 1) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": release pending DC of 0x%08x:%d\n", unsigned(inst->pending_dc->peer.ip),
             inst->pending_dc->peer.port);
    cnip_ccrtr_drop_pending_dc(inst);
    cnip_ccrtr_rto_start(inst);
  }
  ++inst->retry_cnt;
}

// A server taken on a foreign DC that stayed silent through the whole
// back-off: the device goes back to the server it left and registers
// there (its datetimes start over).
bool roam_given_up(const cnip_ccrtr_inst* inst) {
  return inst->roam_from_ip != 0 && inst->retry_cnt >= CNIP_CCRTR_ROAM_RETRIES;
}

uint32_t register_again(cnip_ccrtr_inst* inst);

uint32_t roam_back(cnip_ccrtr_inst* inst) {
  CNIP_DBG(CNIP_DBG_DEVICE, ": CS 0x%08x:%d never answered, back to CS 0x%08x:%d.\n", unsigned(inst->dc.cs_ip),
           inst->dc.cs_port, unsigned(inst->roam_from_ip), inst->roam_from_port);
  cnip_ccrtr_drop_pending_dc(inst);
  cnip_ccrtr_clear_structures(inst);
  inst->dc.cs_ip = inst->roam_from_ip;
  inst->dc.cs_port = inst->roam_from_port;
  inst->dc.datetime = 0;
  inst->roam_from_ip = 0;
  inst->roam_from_port = 0;
  cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  if (inst->newcs_cb != nullptr) inst->newcs_cb(inst, &inst->dc, inst->newcs_user);
  return register_again(inst);
}

// An ACK of the CS in a state that waits for one: -1 not one (ignored),
// else its reason.  Every reason but 0 refuses what the device asked for,
// also those that servers in the field send beyond 3 and 4 (2, 5); each
// refusal is counted.
int ack_reason(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  if (!cnip_ccrtr_from_cs(inst, msg->peer)) return -1;
  cnip_ack ack{};
  if (msg->payload_len < 8 || cnip_buffer_to_ack(msg->payload, msg->payload_len, &ack) == 0) return -1;
  if (ack.reason != CNIP_ACK_ACCEPTED) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ACK reason %d from CS: refused.\n", ack.reason);
    ++inst->rejected;
  }
  return ack.reason;
}

uint32_t dc_accepted(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  inst->retry_cnt = 0;
  cnip_ccrtr_reply_ack(inst, msg->peer, CNIP_ACK_ACCEPTED, 0, 0);
  return cnip_ccrtr_check_structures(inst);
}

// Takes over the message as the held foreign DC when none is held.
bool hold_dc(cnip_ccrtr_inst* inst, cnip_msg* msg, bool* taken) {
  if (inst->pending_dc != nullptr) return false;
  inst->pending_dc = msg;
  *taken = true;
  return true;
}

uint32_t register_again(cnip_ccrtr_inst* inst) {
  cnip_rto_stop(inst->rto_timer);
  cnip_ccrtr_drop_pending_request(inst);
  cnip_ccrtr_send_devreg(inst);
  inst->retry_cnt = 0;
  cnip_ccrtr_rto_start(inst);
  return CNIP_ST_WAIT_DC;
}

uint32_t cnip_ccrtr_state_wait_dc(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_WAIT_DC;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      switch (msg->pkt[CNIP_HDR_TYPE_OFS]) {
        case CNIP_PKT_ACK: {
          int reason = ack_reason(inst, msg);
          if (reason > 0) {
            cnip_rto_stop(inst->rto_timer);
            return CNIP_ST_OFFNET;
          }
          return stay;
        }
        case CNIP_PKT_DC: {
          int r = cnip_ccrtr_update_struct(inst, msg);
          if (r == CNIP_CCRTR_APPLIED) return dc_accepted(inst, msg);
          if (r == CNIP_CCRTR_HELD && hold_dc(inst, msg, taken)) cnip_ccrtr_rto_start(inst);
          return stay;
        }
        default:
          return stay;
      }
    }
    case CNIP_EV_CRI_UPD:
      cnip_ccrtr_cri_upd_taken(inst, true);
      return stay;
    case CNIP_EV_RTO:
      foreign_dc_rule(inst);
      if (roam_given_up(inst)) return roam_back(inst);
      if (cnip_ccrtr_send_devreg(inst) < 0) {
        cnip_ccrtr_say("ERR: WAIT_DC: cnip_ccrtr_send_devreg error\n");
        return CNIP_ST_ERROR;
      }
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

uint32_t cnip_ccrtr_state_idle(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_IDLE;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      if (msg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_DC) return stay;
      int r = cnip_ccrtr_update_struct(inst, msg);
      if (r == CNIP_CCRTR_APPLIED) return dc_accepted(inst, msg);
      if (r == CNIP_CCRTR_HELD && hold_dc(inst, msg, taken)) {
        // Ask the current CS whether it still answers.
        inst->cm.datetime = 0;
        inst->retry_cnt = 0;
        return cnip_ccrtr_check_structures(inst);
      }
      return stay;
    }
    case CNIP_EV_CRI_UPD:
      cnip_ccrtr_cri_upd_taken(inst, false);
      if (cnip_ccrtr_rebuild(inst) > 0) {
        cnip_ccrtr_send_cr_pkt(inst);
        inst->retry_cnt = 0;
        cnip_ccrtr_rto_start(inst);
        return CNIP_ST_CR_ACK;
      }
      return stay;
    case CNIP_EV_RTO:
      // A paced request is due.
      return cnip_ccrtr_check_structures(inst);
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

// A segment of the answer to the pending request; true when the whole
// answer was applied.
uint32_t take_segment(cnip_ccrtr_inst* inst, cnip_msg* msg, bool* taken) {
  const uint32_t stay = CNIP_ST_WAIT_RES;
  if (inst->pending_req == nullptr || cnip_sar_add_seg(inst->pending_req, msg) != 0) return stay;
  *taken = true;
  cnip_msg* whole = cnip_sar_reassemble_msg(inst->pending_req);
  if (whole == nullptr) {
    // The last segment is in and one before it is missing (the list
    // changed on its way, or a segment was lost): ask for what is missing
    // now rather than at the next retransmission.
    if (inst->pending_req->final_seg >= 0) cnip_ccrtr_send_request(inst);
    return stay;
  }
  uint8_t type = whole->pkt[CNIP_HDR_TYPE_OFS];
  int r = CNIP_CCRTR_IGNORED;
  if (type == CNIP_PKT_CM || type == CNIP_PKT_SL || type == CNIP_PKT_CR) r = cnip_ccrtr_update_struct(inst, whole);
  cnip_free_msg(whole);
  if (r != CNIP_CCRTR_APPLIED) {
    // Not what was asked for: start the collection over.
    cnip_sar_ctx* ctx = inst->pending_req;
    inst->pending_req =
        cnip_sar_alloc(uint8_t(ctx->req_type), ctx->req.req_id, &ctx->peer, 0, ctx->req.ip, ctx->req.port, nullptr);
    cnip_sar_free(ctx);
    return stay;
  }
  inst->retry_cnt = 0;
  return cnip_ccrtr_check_structures(inst);
}

uint32_t cnip_ccrtr_state_wait_res(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_WAIT_RES;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
      switch (type) {
        case CNIP_PKT_ACK: {
          int reason = ack_reason(inst, msg);
          if (reason > 0) {
            inst->retry_cnt = 0;
            cnip_ccrtr_drop_pending_request(inst);
            cnip_rto_stop(inst->rto_timer);
            return CNIP_ST_OFFNET;
          }
          return stay;
        }
        case CNIP_PKT_DC: {
          int r = cnip_ccrtr_update_struct(inst, msg);
          if (r == CNIP_CCRTR_APPLIED) return dc_accepted(inst, msg);
          if (r == CNIP_CCRTR_HELD && hold_dc(inst, msg, taken)) {
            cnip_ccrtr_drop_pending_request(inst);
            inst->cm.datetime = 0;
            inst->retry_cnt = 0;
            return cnip_ccrtr_check_structures(inst);
          }
          return stay;
        }
        case CNIP_PKT_SEGMENT:
          if (!cnip_ccrtr_from_cs(inst, msg->peer)) return stay;
          return take_segment(inst, msg, taken);
        case CNIP_PKT_CM:
        case CNIP_PKT_SL:
        case CNIP_PKT_CR:
          if (!cnip_ccrtr_from_cs(inst, msg->peer)) return stay;
          if (cnip_ccrtr_update_struct(inst, msg) != CNIP_CCRTR_APPLIED) return stay;
          inst->retry_cnt = 0;
          return cnip_ccrtr_check_structures(inst);
        default:
          return stay;
      }
    }
    case CNIP_EV_CRI_UPD:
      cnip_ccrtr_cri_upd_taken(inst, false);
      if (cnip_ccrtr_rebuild(inst) > 0) {
        cnip_rto_stop(inst->rto_timer);
        cnip_ccrtr_drop_pending_request(inst);
        cnip_ccrtr_send_cr_pkt(inst);
        inst->retry_cnt = 0;
        cnip_ccrtr_rto_start(inst);
        return CNIP_ST_CR_ACK;
      }
      return stay;
    case CNIP_EV_RTO:
      foreign_dc_rule(inst);
      if (roam_given_up(inst)) return roam_back(inst);
      // No request could be made when the state was entered: choose again.
      if (inst->pending_req == nullptr) return cnip_ccrtr_check_structures(inst);
      if (cnip_ccrtr_send_request(inst) < 0) {
        cnip_ccrtr_say("ERR: WAIT_RES: cnip_ccrtr_send_request error\n");
        return CNIP_ST_ERROR;
      }
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

uint32_t cnip_ccrtr_state_cr_ack(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  const uint32_t stay = CNIP_ST_CR_ACK;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      switch (msg->pkt[CNIP_HDR_TYPE_OFS]) {
        case CNIP_PKT_ACK: {
          int reason = ack_reason(inst, msg);
          if (reason < 0) return stay;
          cnip_rto_stop(inst->rto_timer);
          if (reason > 0) {
            // The CR still has to reach the server once it takes the
            // device back.
            inst->cr_pending = 1;
            return CNIP_ST_OFFNET;
          }
          inst->retry_cnt = 0;
          ++inst->cr_acked;
          cnip_ccrtr_roam_answered(inst);
          return cnip_ccrtr_check_structures(inst);
        }
        case CNIP_PKT_DC: {
          int r = cnip_ccrtr_update_struct(inst, msg);
          if (r == CNIP_CCRTR_APPLIED) {
            CNIP_DBG(CNIP_DBG_DEVICE, ": abort CR update and mark as pending\n");
            inst->cr_pending = 1;
            return dc_accepted(inst, msg);
          }
          if (r == CNIP_CCRTR_HELD && hold_dc(inst, msg, taken)) cnip_ccrtr_rto_start(inst);
          return stay;
        }
        default:
          return stay;
      }
    }
    case CNIP_EV_CRI_UPD:
      cnip_ccrtr_cri_upd_taken(inst, true);
      return stay;
    case CNIP_EV_RTO:
      foreign_dc_rule(inst);
      if (roam_given_up(inst)) return roam_back(inst);
      cnip_ccrtr_send_cr_pkt(inst);
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

uint32_t cnip_ccrtr_state_offnet(cnip_ccrtr_inst* inst, const evqueue_event& ev) {
  const uint32_t stay = CNIP_ST_OFFNET;
  switch (ev.type) {
    case CNIP_EV_CNIP_RCV: {
      auto* msg = static_cast<cnip_msg*>(ev.ptr);
      if (msg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_DC) return stay;
      // Any CS may take the device from here; one that does not keeps the
      // CS the device registers with.
      uint32_t cs_ip = inst->dc.cs_ip;
      uint16_t cs_port = inst->dc.cs_port;
      inst->dc.cs_ip = 0;
      if (cnip_ccrtr_update_struct(inst, msg) == CNIP_CCRTR_APPLIED) return dc_accepted(inst, msg);
      if (inst->dc.cs_ip == 0) {
        inst->dc.cs_ip = cs_ip;
        inst->dc.cs_port = cs_port;
      }
      return stay;
    }
    case CNIP_EV_CRI_UPD:
      cnip_ccrtr_cri_upd_taken(inst, false);
      cnip_ccrtr_rebuild(inst);
      return stay;
    case CNIP_EV_REGISTER:
      return register_again(inst);
    default:
      return stay;
  }
}

}  // namespace

uint32_t cnip_ccrtr_state_event(cnip_ccrtr_inst* inst, const evqueue_event& ev, bool* taken) {
  switch (inst->state) {
    case CNIP_ST_WAIT_DC:
      return cnip_ccrtr_state_wait_dc(inst, ev, taken);
    case CNIP_ST_IDLE:
      return cnip_ccrtr_state_idle(inst, ev, taken);
    case CNIP_ST_WAIT_RES:
      return cnip_ccrtr_state_wait_res(inst, ev, taken);
    case CNIP_ST_CR_ACK:
      return cnip_ccrtr_state_cr_ack(inst, ev, taken);
    case CNIP_ST_OFFNET:
      return cnip_ccrtr_state_offnet(inst, ev);
    default:
      return inst->state;
  }
}

// ---------------------------------------------------------------- operational state

const char* cnip_ccrtr_state_name(uint32_t state) {
  static constexpr const char* kNames[] = {"WAIT_DC", "IDLE", "WAIT_RES", "CR_ACK", "OFFNET", "ERROR", "DONE"};
  return state <= CNIP_ST_DONE ? kNames[state] : "?";
}

uint32_t cnip_ccrtr_xlate_opstate(uint32_t state, const cnip_dc* dc) {
  if (!CNIP_CHECK(kSrc, state <= CNIP_ST_DONE)) return CNIP_OPSTATE_REGISTERED;
  if (dc == nullptr || dc->cs_ip == 0 || dc->cm_datetime == 0) return CNIP_OPSTATE_NO_CHANNEL;
  switch (state) {
    case CNIP_ST_IDLE:
    case CNIP_ST_CR_ACK:
      return CNIP_OPSTATE_REGISTERED;
    case CNIP_ST_WAIT_DC:
    case CNIP_ST_WAIT_RES:
      return CNIP_OPSTATE_REGISTERING;
    default:
      return CNIP_OPSTATE_DOWN;
  }
}

uint32_t cnip_cc_get_opstate(cnip_ccrtr_inst* handle) {
  if (!cnip_ccrtr_valid(handle)) return CNIP_OPSTATE_DOWN;
  return cnip_ccrtr_xlate_opstate(handle->state, &handle->dc);
}

void cnip_ccrtr_rto_start(cnip_ccrtr_inst* inst) {
  if (inst->pending_dc != nullptr) {
    cnip_rto_set(inst->rto_timer, CNIP_RTO_PERIODIC, cnip_ccrtr_ticks(CNIP_CCRTR_FOREIGN_DC_MS));
  } else {
    cnip_rto_start(inst->rto_timer);
  }
}
