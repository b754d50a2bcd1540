// The member state machine of the server.
#include "firmware/cnip/cnip_cs_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_lists.h"
#include "firmware/cnip/cnip_cs_msg.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "cnip_cs_state";

// The names are indexed by state number, so their order must follow the state values 0 to 6.
const char* state_name(uint32_t s) {
  static const char* const names[] = {"WAIT_DC", "WAIT_DCACK", "WAIT_CR", "READY", "DEL_WAIT", "ERROR", "DONE"};
  return s < 7 ? names[s] : "???";
}

// Indexed by event type; entry 0 also serves types of 12 and above.
const char* event_name(const evqueue_event* ev) {
  static const char* const names[] = {"???",     "CNIP_RCV",  "CS_SET",     "CS_QRY",      "RTO",  "CFGTO",
                                      "UPD_DC",  "QRY_CR",    "UPD_LISTS",  "ENABLE_DEV",  "DISABLE_DEV", "SHDN"};
  return ev->type < 12 ? names[ev->type] : names[0];
}

}  // namespace

// Runs the event to its end before returning, so it can live on the stack. Its pointer is the
// member, not a message.
void cnip_cs_internal_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t type) {
  evqueue_event ev{0, type, 0, dev};
  cnip_csdev_process_event(cs, chnl, dev, &ev);
}

namespace {

// The pointer is a message for received packets alone; other events give null, so handlers must
// test the type before using the result.
cnip_msg* ev_msg(const evqueue_event* ev) {
  return ev->type == CNIP_CS_EV_RCV ? static_cast<cnip_msg*>(ev->ptr) : nullptr;
}

bool is_pkt(const evqueue_event* ev, uint8_t type) {
  const cnip_msg* m = ev_msg(ev);
  return m != nullptr && cnip_cs_msg_type(m) == type;
}

bool has_nat_hdr(const cnip_msg* m) {
  cnip_exthdr_nat n{};
  return cnip_msg_get_exthdr_nat(&n, m) == 0;
}

// Releases what the exchange holds and has the lists updated. The state is not set here: the
// caller must return DONE.
void give_up(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): disable member (flags 0x%02x,  chnl 0x%x)\n", dev->name,
           unsigned(dev->ip), int(dev->port), unsigned(dev->flags), unsigned(chnl->uid));
  cnip_rto_stop(dev->rto);
  cnip_cs_dcbuf_put(cs, dev);
  cnip_cs_post_update_lists_sync(cs, chnl);
}

// A DC request 0x63; 0, or -1 when no request could be made.
int dc_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool start_timer = true) {
  // The request is kept as the member's pending one and goes out again on a timeout. Callers in a
  // timeout handler pass start_timer false, since their timer is still running.
  if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_DC_REQ, 0) == nullptr) return -1;
  cnip_cs_send_request(cs, chnl, dev);
  if (start_timer) cnip_rto_start(dev->rto);
  return 0;
}

// Asks for the CR at the member's public address. On failure no timer is started, so callers that
// get -1 go to ERROR rather than wait.
int cr_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_CR_REQ, cnip_cs_pub_ip(dev)) == nullptr) return -1;
  cnip_cs_send_request(cs, chnl, dev);
  cnip_rto_start(dev->rto);
  return 0;
}

// Sends the pending request again, or a new one of the kind when none is
// pending.
void resend(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t kind) {
  if (dev->pending != nullptr) {
    cnip_cs_send_request(cs, chnl, dev);
  } else if (kind == CNIP_PKT_DC_REQ) {
    dc_request(cs, chnl, dev, false);
  } else if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_CR_REQ, cnip_cs_pub_ip(dev)) != nullptr) {
    cnip_cs_send_request(cs, chnl, dev);
  }
}

uint32_t cnip_csdev_state_wait_dc(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  if (is_pkt(ev, CNIP_PKT_DEVREG) || is_pkt(ev, CNIP_PKT_DC)) {
    // A new registration makes the known CR stale: with cr_listed at 0, WAIT_DCACK asks for it
    // again. A plain DC answer leaves it, so the member can go straight to READY.
    if (is_pkt(ev, CNIP_PKT_DEVREG)) dev->cr_listed = 0;
    dev->retries = 0;
    return cnip_cs_update_dc(cs, chnl, dev, ev_msg(ev));
  }
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      ++dev->retries;
      // Timeouts 1 and 2 repeat the request. From the third on, an AUTO member or one of a special
      // channel is given up, while a configured one is asked on without limit.
      if (dev->retries <= 2) {
        resend(cs, chnl, dev, CNIP_PKT_DC_REQ);
        return CNIP_CSDEV_WAIT_DC;
      }
      if ((dev->flags & CNIP_CSDEV_AUTO) || cnip_cs_is_special(chnl)) {
        give_up(cs, chnl, dev);
        return CNIP_CSDEV_DONE;
      }
      // A silent device must not hold on to a DC buffer, so it goes back to the pool while the
      // requests continue.
      cnip_cs_dcbuf_put(cs, dev);
      resend(cs, chnl, dev, CNIP_PKT_DC_REQ);
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_DISABLE_DEV:
      give_up(cs, chnl, dev);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_WAIT_DC;
  }
}

uint32_t cnip_csdev_state_wait_dcack(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  if (is_pkt(ev, CNIP_PKT_DEVREG)) {
    dev->retries = 0;
    dev->cr_listed = 0;
    return cnip_cs_update_dc(cs, chnl, dev, m);
  }
  if (is_pkt(ev, CNIP_PKT_ACK)) {
    uint8_t reason = m->payload[4];
    if (cnip_cs_is_special(chnl)) {
      // A member being deleted has taken its final DC: it is done, whatever
      // the DC it was sent before it moved.
      cnip_cs_update_dc_commit(cs, chnl, dev);
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      return CNIP_CSDEV_DONE;
    }
    if (reason == CNIP_ACK_ACCEPTED) {
      // Mode 1 needs the NAT header in the ACK. Without it the member is flagged and goes on
      // waiting with the timer running: the DC is sent twice more at most, and the third timeout
      // gives it up. A later ACK with the header clears the flag.
      if (chnl->mode == 1 && !has_nat_hdr(m)) {
        dev->flags |= CNIP_CSDEV_NO_EXTNAT;
        return CNIP_CSDEV_WAIT_DCACK;
      }
      dev->flags &= uint16_t(~CNIP_CSDEV_NO_EXTNAT);
      cnip_cs_update_dc_commit(cs, chnl, dev);
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      // The CR is skipped when it is already listed and no unsolicited one was announced
      // meanwhile. Otherwise it is fetched now.
      if (dev->cr_listed != 0 && !(dev->state_flags & CNIP_CSDEV_UCR_PENDING)) return CNIP_CSDEV_READY;
      return cr_request(cs, chnl, dev) == 0 ? CNIP_CSDEV_WAIT_CR : CNIP_CSDEV_ERROR;
    }
    // The member is parked in DONE, which reacts to CNIP_CS_EV_ENABLE_DEV alone; later
    // registrations do not wake it.
    if (reason == 1 || reason == CNIP_ACK_REJECTED) {
      CNIP_DBG(CNIP_DBG_CS, ": Stalling device.\n");
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      cnip_cs_dcbuf_put(cs, dev);
      cnip_cs_post_update_lists_sync(cs, chnl);
      return CNIP_CSDEV_DONE;
    }
    // Reasons of no meaning here (devices send 2 and 5) refuse this DC:
    // the member waits for the DC exchange again, and the running retry
    // timer, not the device, paces the next request.
    CNIP_DBG(CNIP_DBG_CS, ": Ignore ACK.\n");
    ++cs->cnt.ack_refused;
    // With nothing pending, the next timeout in WAIT_DC builds a new DC request instead of
    // repeating the old message.
    cnip_cs_pending_free(dev);
    cnip_cs_dcbuf_put(cs, dev);
    return CNIP_CSDEV_WAIT_DC;
  }
  // A CR may arrive before the ACK. It is taken, but the DC exchange still has to finish, so the
  // state stays.
  if (is_pkt(ev, CNIP_PKT_CR)) {
    dev->retries = 0;
    cnip_cs_update_cr(cs, chnl, dev, m);
    return CNIP_CSDEV_WAIT_DCACK;
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    // Clearing the pointer takes the segment away from the event, as the call below takes it over.
    // The peer address is copied first, because m may not be used after that.
    ev->ptr = nullptr;
    cnip_addr src = m->peer;
    cnip_sar_ctx* ctx = cnip_cs_build_unsolicited_cr_sar(cs, dev, m);
    if (ctx != nullptr) {
      // The segments are not collected now, as the DC exchange is still open. The flag makes the
      // coming ACK lead to a CR request, and the context is freed at once.
      dev->state_flags |= CNIP_CSDEV_UCR_PENDING;
      cnip_cs_send_ack(cs, chnl->mode, &src, CNIP_ACK_ACCEPTED);
      cnip_sar_free(ctx);
    }
    return CNIP_CSDEV_WAIT_DCACK;
  }
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      ++dev->retries;
      // Two timeouts send the configuration again. The third gives up AUTO, flagged and special
      // members; others give back the buffer and start over with a DC request.
      if (dev->retries <= 2) {
        cnip_cs_send_dev_config(cs, chnl, dev);
        return CNIP_CSDEV_WAIT_DCACK;
      }
      if ((dev->flags & (CNIP_CSDEV_AUTO | CNIP_CSDEV_NO_EXTNAT)) || cnip_cs_is_special(chnl)) {
        give_up(cs, chnl, dev);
        return CNIP_CSDEV_DONE;
      }
      cnip_cs_dcbuf_put(cs, dev);
      dc_request(cs, chnl, dev, false);
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_DISABLE_DEV:
      give_up(cs, chnl, dev);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_WAIT_DCACK;
  }
}

// The CR of WAIT_CR, as received or reassembled.
uint32_t wait_cr_take(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* cr) {
  // A CR that does not make the member READY leaves the pending request and the timer alone, so
  // the next timeout asks again.
  if (cnip_cs_update_cr(cs, chnl, dev, cr) != CNIP_CSDEV_READY) return CNIP_CSDEV_WAIT_CR;
  cnip_cs_pending_free(dev);
  cnip_rto_stop(dev->rto);
  dev->retries = 0;
  dev->state_flags &= uint8_t(~CNIP_CSDEV_UCR_PENDING);
  return CNIP_CSDEV_READY;
}

uint32_t cnip_csdev_state_wait_cr(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  if (is_pkt(ev, CNIP_PKT_DEVREG)) {
    // The CR request is dropped, since a registration starts the exchange over from the DC.
    cnip_cs_pending_free(dev);
    dev->cr_listed = 0;
    dev->retries = 0;
    return cnip_cs_update_dc(cs, chnl, dev, m);
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    CNIP_DBG(CNIP_DBG_CS, ": SEGMENT\n");
    ev->ptr = nullptr;
    // The segment belongs to this handler once the pointer is cleared. The pending context keeps
    // it if it accepts it; a refused one, or one with no context to go to, is freed here.
    if (dev->pending == nullptr || cnip_sar_add_seg(dev->pending, m) != 0) {
      cnip_free_msg(m);
      return CNIP_CSDEV_WAIT_CR;
    }
    cnip_msg* whole = cnip_sar_reassemble_msg(dev->pending);
    // Null means that segments are still missing, and the wait goes on.
    if (whole == nullptr) return CNIP_CSDEV_WAIT_CR;
    CNIP_DBG(CNIP_DBG_CS, ": CR response reassembled, handle it now.\n");
    uint32_t next = CNIP_CSDEV_WAIT_CR;
    // A reassembled message of another type is thrown away and the wait continues. The whole
    // message is freed in both cases.
    if (cnip_cs_msg_type(whole) == CNIP_PKT_CR) next = wait_cr_take(cs, chnl, dev, whole);
    cnip_free_msg(whole);
    return next;
  }
  if (is_pkt(ev, CNIP_PKT_CR)) return wait_cr_take(cs, chnl, dev, m);
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      // There is no limit here: the CR is asked for until it comes or another event ends the wait.
      ++dev->retries;
      resend(cs, chnl, dev, CNIP_PKT_CR_REQ);
      return CNIP_CSDEV_WAIT_CR;
    case CNIP_CS_EV_UPD_DC:
      // The buffer is taken first. If there is none, the CR exchange goes on undisturbed and the
      // DC update is left for another event.
      if (!cnip_cs_dcbuf_take(chnl, dev)) return CNIP_CSDEV_WAIT_CR;
      CNIP_DBG(CNIP_DBG_CS, ": need to update DC.\n");
      cnip_rto_stop(dev->rto);
      // A member has one pending slot, so the CR request has to go before the DC request is made.
      cnip_cs_pending_free(dev);
      dev->retries = 0;
      if (dc_request(cs, chnl, dev) != 0) {
        cnip_cs_dcbuf_put(cs, dev);
        return CNIP_CSDEV_ERROR;
      }
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_DISABLE_DEV:
      CNIP_DBG(CNIP_DBG_CS, ": disabling member.\n");
      // The same release as give_up, without the buffer: a member does not enter WAIT_CR with one,
      // as cnip_csdev_process_event gives it back.
      cnip_cs_pending_free(dev);
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      cnip_cs_post_update_lists_sync(cs, chnl);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_WAIT_CR;
  }
}

uint32_t cnip_csdev_state_ready(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  if (is_pkt(ev, CNIP_PKT_DEVREG)) {
    dev->retries = 0;
    dev->cr_listed = 0;
    return cnip_cs_update_dc(cs, chnl, dev, m);
  }
  if (is_pkt(ev, CNIP_PKT_CR)) {
    // An unsolicited CR in one piece is stored without leaving READY.
    dev->retries = 0;
    cnip_cs_update_cr(cs, chnl, dev, m);
    return CNIP_CSDEV_READY;
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    ev->ptr = nullptr;
    cnip_sar_ctx* ctx = cnip_cs_build_unsolicited_cr_sar(cs, dev, m);
    if (ctx == nullptr) return CNIP_CSDEV_READY;
    // The first segment opens a context that becomes the pending request. Sending it asks for the
    // rest, which WAIT_CR collects under the retry timer.
    cnip_cs_pending_free(dev);
    dev->pending = ctx;
    cnip_cs_send_request(cs, chnl, dev);
    dev->retries = 0;
    cnip_rto_start(dev->rto);
    return CNIP_CSDEV_WAIT_CR;
  }
  switch (ev->type) {
    case CNIP_CS_EV_UPD_DC:
      if (!cnip_cs_dcbuf_take(chnl, dev)) return CNIP_CSDEV_READY;
      CNIP_DBG(CNIP_DBG_CS, ": need to update DC.\n");
      if (dc_request(cs, chnl, dev) != 0) {
        // The buffer was taken for this exchange, so a request that cannot be made gives it back
        // before ERROR.
        cnip_cs_dcbuf_put(cs, dev);
        return CNIP_CSDEV_ERROR;
      }
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_QRY_CR:
      return cr_request(cs, chnl, dev) == 0 ? CNIP_CSDEV_WAIT_CR : CNIP_CSDEV_ERROR;
    case CNIP_CS_EV_DISABLE_DEV:
      CNIP_DBG(CNIP_DBG_CS, ": disabling member.\n");
      cnip_cs_post_update_lists_sync(cs, chnl);
      return CNIP_CSDEV_DONE;
    default:
      return CNIP_CSDEV_READY;
  }
}

uint32_t cnip_csdev_state_del_wait(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
  // The reason in the ACK is not read: for a member being deleted, an answer of either kind ends
  // the exchange.
  if (is_pkt(ev, CNIP_PKT_ACK)) {
    cnip_cs_update_dc_commit(cs, chnl, dev);
    dev->retries = 0;
    cnip_rto_stop(dev->rto);
    return CNIP_CSDEV_DONE;
  }
  if (is_pkt(ev, CNIP_PKT_CR) || is_pkt(ev, CNIP_PKT_SEGMENT)) {
    cnip_cs_send_ack(cs, chnl->mode, &m->peer, CNIP_ACK_ACCEPTED);
    return CNIP_CSDEV_WAIT_DCACK;
  }
  if (ev->type == CNIP_CS_EV_RTO) {
    ++dev->retries;
    if (dev->retries <= 2) {
      cnip_cs_send_dev_config(cs, chnl, dev);
      return CNIP_CSDEV_WAIT_DCACK;
    }
    CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): disable being deleted\n", dev->name, unsigned(dev->ip),
             int(dev->port));
    cnip_rto_stop(dev->rto);
    cnip_cs_dcbuf_put(cs, dev);
    return CNIP_CSDEV_DONE;
  }
  return CNIP_CSDEV_WAIT_DCACK;
}

// The event is logged but not acted on: whatever its type, it moves the member on to DONE, from
// where it can be enabled again.
uint32_t cnip_csdev_state_error(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): %s in state ERROR -> DONE\n", dev->name, unsigned(dev->ip),
           int(dev->port), event_name(ev));
  cnip_cs_post_update_lists_sync(cs, chnl);
  return CNIP_CSDEV_DONE;
}

uint32_t cnip_csdev_state_done(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  if (ev->type != CNIP_CS_EV_ENABLE_DEV) return CNIP_CSDEV_DONE;
  CNIP_DBG(CNIP_DBG_CS, ": enable device '%s' (0x%08x:%d), it needs to register.\n", dev->name, unsigned(dev->ip),
           int(dev->port));
  // The result is not tested: the DC request goes out even when no buffer was free.
  cnip_cs_dcbuf_take(chnl, dev);
  dev->dc_datetime = 0;
  if (dc_request(cs, chnl, dev) != 0) {
    cnip_cs_dcbuf_put(cs, dev);
    return CNIP_CSDEV_ERROR;
  }
  cnip_cs_post_update_lists_sync(cs, chnl);
  return CNIP_CSDEV_WAIT_DC;
}

}  // namespace

// Calls the handler of the current state and stores the state it returns. Handlers leave
// dev->state alone and return the next one.
void cnip_csdev_process_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): %s in state %s\n", dev->name, unsigned(dev->ip), int(dev->port),
           event_name(ev), state_name(dev->state));
  uint32_t next;
  switch (dev->state) {
    case CNIP_CSDEV_WAIT_DC: next = cnip_csdev_state_wait_dc(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_WAIT_DCACK: next = cnip_csdev_state_wait_dcack(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_WAIT_CR: next = cnip_csdev_state_wait_cr(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_READY: next = cnip_csdev_state_ready(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_DEL_WAIT: next = cnip_csdev_state_del_wait(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_ERROR: next = cnip_csdev_state_error(cs, chnl, dev, ev); break;
    case CNIP_CSDEV_DONE: next = cnip_csdev_state_done(cs, chnl, dev, ev); break;
    default:
      CNIP_CHECK(kSrc, dev->state <= CNIP_CSDEV_DONE);
      next = CNIP_CSDEV_ERROR;
      break;
  }
  // A DC buffer may be held in the three states of the DC exchange alone. On the way to another
  // state a forgotten one is returned here, so that it is not lost to the pool.
  if (dev->dcbuf != nullptr && next != CNIP_CSDEV_WAIT_DC && next != CNIP_CSDEV_WAIT_DCACK &&
      next != CNIP_CSDEV_DEL_WAIT) {
    cnip_cs_say("*** WARNING: DC not freed; do it now.\n");
    cnip_cs_dcbuf_put(cs, dev);
  }
  // dev is written after the handler has run, so a handler must not remove or shift members. This
  // is why list updates are posted from the handlers instead of run in place.
  dev->state = next;
}

// Returns 0 whatever the state machine made of the event. Enabling starts a new DC exchange from
// DONE; a member already waiting or READY ignores it.
int cnip_cs_devctx_enable(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool on) {
  if (on) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: enable device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
             unsigned(dev->ip), int(dev->port));
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: disable device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
             unsigned(dev->ip), int(dev->port));
  }
  cnip_cs_internal_event(cs, chnl, dev, on ? CNIP_CS_EV_ENABLE_DEV : CNIP_CS_EV_DISABLE_DEV);
  return 0;
}

// Picks members having at least one flag of the mask, so a mask of 0 picks none. The count is of
// members that were sent the event, including those whose state did not change.
int cnip_cs_chnl_enable_members(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t mask, bool on) {
  int n = 0;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (!(d->flags & mask)) continue;
    cnip_cs_devctx_enable(cs, chnl, d, on);
    ++n;
  }
  return n;
}
