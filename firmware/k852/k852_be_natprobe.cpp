/*
 * Finds out under which address and port the router is seen from outside, by sending probes to a
 * peer and comparing the source address in its answer with the router's own. A four-state machine
 * in the back-end's thread drives this: DONE is idle, PEND waits for an answer, READY waits for
 * the next poll and OFFLINE waits until there is a destination. One timer per module posts the
 * polls, and its interval is set anew as the states change. A changed result is written to the
 * CEA-852 device and then reported to the registered callback. Other threads reach the module
 * through synchronous configuration events.
 */
#include "firmware/k852/k852_be_natprobe.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "k852_be_natprobe.cpp";

uint32_t s_ticks(uint32_t s) { return s * time_ticks_per_second(); }

const char* state_name(uint32_t s) {
  switch (s) {
    case K852_PROBE_DONE: return "DONE";
    case K852_PROBE_READY: return "READY";
    case K852_PROBE_PEND: return "PEND";
    case K852_PROBE_OFFLINE: return "OFFLINE";
    default: return "?";
  }
}

// The configuration server's entry of the membership list, when it has one.
bool k852_bectx_probe_dest_by_cm(k852_bectx* be, uint32_t cs_ip, cnip_addr* out) {
  cnip_cm cm{};
  bool found = false;
  if (cnip_ccrtr_cm_get(be->device, &cm) == 0) {
    for (uint16_t i = 0; i < cm.count && !found; ++i) {
      if (cm.entries[i].ip == cs_ip) {
        *out = cnip_addr{cm.entries[i].ip, cm.entries[i].port, 0};
        found = true;
      }
    }
  }
  // The record starts zeroed, so this is harmless when the list could not be read.
  std::free(cm.entries);
  return found;
}

// Picks the destination in order of preference: the configured address, the configuration server's
// entry in the membership list, then the server's address from the device configuration. Returns
// false when none is known, which sends the state machine to OFFLINE.
bool k852_bectx_calc_probe_dest(k852_bectx* be, k852_probe_module* mod, cnip_addr* out) {
  if (be->probe[0] != 0) {
    *out = cnip_addr{be->probe[0], uint16_t(be->probe[1]), 0};
    return true;
  }
  cnip_dc dc{};
  if (be->device == nullptr || cnip_ccrtr_config_get(be->device, &dc) != 0) return false;
  if (dc.cs_ip != 0 && k852_bectx_probe_dest_by_cm(be, dc.cs_ip, out)) return true;
  if (dc.cs_ip == 0) return false;
  // Without a membership entry the server's port is uncertain, so successive calls alternate
  // between K852_PROBE_PORT and the configured port. Each call flips the toggle, so a call made
  // only to test for a destination would disturb the sequence.
  if (mod->port_toggle == 0) {
    *out = cnip_addr{dc.cs_ip, K852_PROBE_PORT, 0};
    mod->port_toggle = 1;
  } else {
    *out = cnip_addr{dc.cs_ip, dc.cs_port, 0};
    mod->port_toggle = 0;
  }
  return true;
}

void k852_bectx_send_natprobe(k852_bectx* be, k852_probe_module* mod, const cnip_addr& dest) {
  cnip_req req{};
  req.req_id = k852_bectx_new_request_id(be);
  // Id and destination are noted before sending, because an answer is accepted only if it matches
  // both. A new probe thereby makes answers to the previous one stale. If no message can be
  // allocated, the next poll tries again.
  mod->req_id = req.req_id;
  mod->probed = dest;
  CNIP_DBG(CNIP_DBG_K852, ": BE: send NAT probe to 0x%08x:%d (req_id 0x%04x)\n", unsigned(dest.ip),
           int(dest.port), unsigned(req.req_id));
  cnip_msg* m = k852_alloc_request(&req, K852_PKT_NATPROBE);
  if (m == nullptr) return;
  m->peer = dest;
  m->dest_cnt = 1;
  m->dest_list = &m->peer;
  k852_bectx_xmt_msg(be, m);
}

void k852_bectx_update_probed_nat(k852_bectx* be, k852_probe_module* mod, const cnip_ccrtr_nat& nat) {
  // Nothing was known and nothing is known now: the device is not written again on each poll
  // without a destination.
  if (nat.ip == 0 && mod->nat.ip == 0) return;
  const cnip_ccrtr_nat old = mod->nat;
  mod->nat = nat;
  CNIP_DBG(CNIP_DBG_K852, ": BE: use NAT setting: 0x%08x:%d\n", unsigned(nat.ip), int(nat.port));
  if (be->device == nullptr || cnip_ccrtr_nat_set(be->device, &mod->nat) != 0) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: could not set NAT in CC.\n");
    return;
  }
  // What the router now tells others who probe it.
  be->nat_ip = nat.ip;
  // The callback hears only of changes in address or port, though the device is set on every
  // accepted answer that carries or clears a NAT address.
  if (mod->cb != nullptr && (old.ip != nat.ip || old.port != nat.port)) mod->cb(be, &mod->nat, mod->cb_user);
}

// True when the answer is the one to the outstanding probe and was taken.
bool k852_bectx_process_natprobe_response(k852_bectx* be, k852_probe_module* mod, const cnip_msg* msg) {
  k852_nat_probe_res res{};
  if (k852_buffer_to_nat_probe_res(msg->payload, msg->payload_len, &res) == 0) return false;
  // A request id of 0 means that no probe is outstanding.
  if (mod->req_id == 0 || res.req_id != mod->req_id || msg->peer.ip != mod->probed.ip ||
      msg->peer.port != mod->probed.port) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: DROP stale NAT response, req_id 0x%04x.\n", unsigned(res.req_id));
    return false;
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE: NAT probe response with 0x%08x:%d, peer NAT 0x%08x.\n", unsigned(res.src_ip),
           int(res.src_port), unsigned(res.nat_ip));
  cnip_ccrtr_nat nat{};
  if (res.src_ip == be->own_ip) {
    // No NAT between us and the prober; the prober's own NAT router, if
    // any, is ours too.
    if (res.nat_ip != 0 && res.nat_ip != msg->peer.ip) nat = cnip_ccrtr_nat{res.nat_ip, res.src_port, 0};
  } else {
    // The peer saw another source address than our own, so a NAT lies between. With
    // K852_BEF_NAT_IP_ONLY the port is recorded as 0 and only the address counts.
    nat = cnip_ccrtr_nat{res.src_ip, (be->flags & K852_BEF_NAT_IP_ONLY) ? uint16_t(0) : res.src_port, 0};
  }
  k852_bectx_update_probed_nat(be, mod, nat);
  // Marks the probe as answered, so a duplicate of the same answer is dropped as stale.
  mod->req_id = 0;
  return true;
}

void arm_pend(k852_probe_module* mod, const k852_bectx* be) {
  if (be->flags & K852_BEF_FAST_PROBE) {
    // Fast probing uses a periodic timer, which keeps polling each second through the resends in
    // PEND without being set again.
    cnip_rto_set(mod->timer, CNIP_RTO_PERIODIC, s_ticks(1));
  } else {
    cnip_rto_start(mod->timer);
  }
}

uint32_t k852_bectx_probe_start(k852_bectx* be, k852_probe_module* mod) {
  be->flags |= K852_BEF_PROBING;
  mod->nat = cnip_ccrtr_nat{};
  // Seeds the random part of the poll interval in k852_bectx_natprobe_schedule_next.
  std::srand(OssiSeed());
  cnip_addr dest{};
  if (!k852_bectx_calc_probe_dest(be, mod, &dest)) {
    // OFFLINE has no other source of polls, so the timer must run here too, or the search for a
    // destination would stop.
    cnip_rto_after(mod->timer, s_ticks(1));
    return K852_PROBE_OFFLINE;
  }
  mod->retries = 0;
  k852_bectx_send_natprobe(be, mod, dest);
  arm_pend(mod, be);
  return K852_PROBE_PEND;
}

uint32_t probe_stop(k852_bectx* be, k852_probe_module* mod) {
  cnip_rto_stop(mod->timer);
  be->flags &= ~K852_BEF_PROBING;
  return K852_PROBE_DONE;
}

// Sends a new probe from READY or OFFLINE.
uint32_t probe_round(k852_bectx* be, k852_probe_module* mod, const cnip_addr& dest) {
  k852_bectx_send_natprobe(be, mod, dest);
  arm_pend(mod, be);
  mod->retries = 0;
  return K852_PROBE_PEND;
}

// Runs one event through the state machine; an event that a state does not handle leaves state and
// timer alone. The message is set only for a received answer.
void k852_bectx_process_probe_event(k852_bectx* be, k852_probe_module* mod, uint8_t kind, const cnip_msg* msg) {
  if (be->device != nullptr) {
    cnip_stat st{};
    if (cnip_ccrtr_stat_get(be->device, &st, 0) == 0) {
      const uint32_t now = st.body[CNIP_STW_IP_RCVD];
      // Packets received since the previous event. The unsigned difference stays right when the
      // counter wraps: from 0xFFFFFFFE to 3 it gives 5. If the counter cannot be read, the earlier
      // difference remains.
      mod->rx_since = now - mod->rx_packets;
      mod->rx_packets = now;
    }
  }
  const uint32_t before = mod->state;
  uint32_t next = before;
  cnip_addr dest{};
  switch (before) {
    case K852_PROBE_DONE:
      if (kind == K852_EV_PROBE_START) next = k852_bectx_probe_start(be, mod);
      break;
    case K852_PROBE_READY:
      if (kind == K852_EV_NATPOLL) {
        if (!k852_bectx_calc_probe_dest(be, mod, &dest)) {
          cnip_rto_after(mod->timer, s_ticks(1));
          next = K852_PROBE_OFFLINE;
        } else if (mod->rx_since != 0) {
          CNIP_DBG(CNIP_DBG_K852, ": BE: NAT probe skip round for received packets.\n");
          cnip_rto_after(mod->timer, k852_bectx_natprobe_schedule_next(be, mod));
        } else {
          next = probe_round(be, mod, dest);
        }
      } else if (kind == K852_EV_PROBE_STOP) {
        next = probe_stop(be, mod);
      }
      break;
    case K852_PROBE_PEND:
      if (kind == K852_EV_NATPOLL) {
        // The count is compared before it is raised. With a limit of N the first probe is followed
        // by N + 1 resends, and the poll after those leaves the channel.
        if (be->device != nullptr && mod->retries > K852_PROBE_FAST_RETRIES && (be->flags & K852_BEF_FAST_PROBE)) {
          k852_bectx_leave_chnl(be);
          cnip_rto_after(mod->timer, s_ticks(1));
          next = K852_PROBE_OFFLINE;
        } else if (!k852_bectx_calc_probe_dest(be, mod, &dest)) {
          cnip_rto_after(mod->timer, s_ticks(1));
          mod->retries = 0;
          next = K852_PROBE_OFFLINE;
        } else {
          ++mod->retries;
          k852_bectx_send_natprobe(be, mod, dest);
        }
      } else if (kind == K852_EV_RCV && msg != nullptr) {
        if (k852_bectx_process_natprobe_response(be, mod, msg)) {
          cnip_rto_after(mod->timer, k852_bectx_natprobe_schedule_next(be, mod));
          next = K852_PROBE_READY;
        }
      } else if (kind == K852_EV_PROBE_STOP) {
        next = probe_stop(be, mod);
      }
      break;
    case K852_PROBE_OFFLINE:
      if (kind == K852_EV_NATPOLL) {
        if (!k852_bectx_calc_probe_dest(be, mod, &dest)) {
          // With no destination left, a NAT address found earlier is withdrawn from the device;
          // later polls return early because it is already 0.
          k852_bectx_update_probed_nat(be, mod, cnip_ccrtr_nat{});
          cnip_rto_after(mod->timer, s_ticks(1));
        } else {
          next = probe_round(be, mod, dest);
        }
      } else if (kind == K852_EV_RCV && msg != nullptr) {
        // An answer that arrives after the move to OFFLINE still counts, as long as no newer probe
        // has replaced its request id.
        if (k852_bectx_process_natprobe_response(be, mod, msg)) {
          cnip_rto_after(mod->timer, s_ticks(K852_PROBE_NAT_POLL_S));
          next = K852_PROBE_READY;
        }
      } else if (kind == K852_EV_PROBE_STOP) {
        next = probe_stop(be, mod);
      }
      break;
    default:
      CNIP_CHECK(kSrc, before <= K852_PROBE_OFFLINE);
      break;
  }
  if (next != before) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: NAT probe state %d -> %d\n", int(before), int(next));
    CNIP_DBG(CNIP_DBG_K852, ": BE: NAT probe state = %d (%s)\n", int(next), state_name(next));
  }
  mod->state = next;
}

void k852_bectx_probe_shutdown(k852_bectx* be, k852_probe_module* mod, bool leave) {
  be->probe[0] = be->probe[1] = 0;
  be->flags &= ~K852_BEF_PROBING;
  if (mod->timer > 0) cnip_rto_del(mod->timer);
  // Only a shutdown by request takes the handler out of the registry; on the back-end's own
  // shutdown event the module just frees itself.
  if (leave && be->modules != nullptr) cnip_mod_unregister(be->modules, k852_be_probe_process_event);
  CNIP_DBG(CNIP_DBG_K852, ": BE: probe module shutdown\n");
  std::free(mod);
}

int32_t probe_config(k852_bectx* be, uint32_t code, const void* in, uint32_t size) {
  if (!k852_be_valid(be)) return -1;
  k852_be_cfg_event* ev = k852_be_cfg_event_alloc(code, 0, in, size);
  if (ev == nullptr) return -1;
  int32_t r = k852_be_config_event_sync(be, ev);
  k852_be_cfg_event_release(ev);
  return r;
}

}  // namespace

uint32_t k852_bectx_natprobe_schedule_next(k852_bectx* be, const k852_probe_module* mod) {
  uint32_t s = K852_PROBE_NAT_POLL_S;
  if (mod->nat.ip == 0 && (be->flags & K852_BEF_FAST_PROBE) == 0) {
    const uint32_t r = uint32_t(std::rand()) & 0x7FFFFFFFu;
    // Scales the random number to the spread. Dividing both sides by 100 first keeps the product
    // within 32 bits for a spread of up to 200. For r = 0x3FFFFFFF the quotient is 10737418 of
    // 21474836, which adds half the spread to the minimum.
    s = K852_PROBE_POLL_MIN_S + K852_PROBE_POLL_SPREAD_S * (r / 100) / (0x7FFFFFFFu / 100);
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE: next NAT poll after %d jiffies.\n", int(s_ticks(s)));
  return s_ticks(s);
}

int k852_be_probe_process_event(void* owner, void* event, void* user) {
  auto* be = static_cast<k852_bectx*>(owner);
  auto* ev = static_cast<evqueue_event*>(event);
  auto* mod = static_cast<k852_probe_module*>(user);
  switch (ev->type) {
    case K852_EV_RCV: {
      auto* msg = static_cast<const cnip_msg*>(ev->ptr);
      if (msg != nullptr && k852_msg_type(msg) == K852_PKT_NATPROBE_RES) {
        k852_bectx_process_probe_event(be, mod, K852_EV_RCV, msg);
      }
      // The answer is left to the other modules and to the back-end, which owns the message.
      return 0;
    }
    case K852_EV_CONFIG: {
      auto* cfg = static_cast<k852_be_cfg_event*>(ev->ptr);
      switch (cfg->code) {
        case K852_CFG_PROBE_START:
          k852_bectx_process_probe_event(be, mod, K852_EV_PROBE_START, nullptr);
          k852_be_config_event_done(cfg, 0);
          return 1;
        case K852_CFG_NATUPD_CB: {
          const auto* reg = static_cast<const k852_be_cb_reg*>(cfg->data);
          auto cb = reinterpret_cast<k852_be_natupd_cb>(reg->fn);
          int32_t r = -1;
          if (mod->cb == nullptr || cb == nullptr) {
            mod->cb = cb;
            mod->cb_user = reg->user;
            CNIP_DBG(CNIP_DBG_K852, ": BE: set NAT upd callback to %p\n", reg->fn);
            r = 0;
          }
          k852_be_config_event_done(cfg, r);
          return 1;
        }
        case K852_CFG_PROBE_SHUTDOWN:
          k852_bectx_probe_shutdown(be, mod, true);
          k852_be_config_event_done(cfg, 0);
          return 1;
        default:
          return 0;
      }
    }
    case K852_EV_NATPOLL:
    case K852_EV_PROBE_STOP:
    case K852_EV_PROBE_START:
      k852_bectx_process_probe_event(be, mod, ev->type, nullptr);
      return 1;
    case K852_EV_MOD_SHUTDOWN:
      k852_bectx_probe_shutdown(be, mod, false);
      return 1;
    default:
      return 0;
  }
}

int32_t k852_be_probe_init(k852_bectx* be, const k852_probe_dest* dest) {
  if (!k852_be_valid(be) || dest == nullptr) return -22;
  cnip_mod_registry* reg = k852_be_module_ctx(be);
  evqueue* q = k852_be_module_evq(be);
  if (reg == nullptr || q == nullptr) return -10000;
  auto* mod = static_cast<k852_probe_module*>(std::calloc(1, sizeof(k852_probe_module)));
  if (mod == nullptr) return -12;
  mod->timer = cnip_rto_add_context(mod, q, K852_EV_NATPOLL);
  if (mod->timer <= 0) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: can't create NAT probe timer.\n");
    std::free(mod);
    return -10000;
  }
  cnip_ccrtr_nat nat{};
  // A failed read may leave the record partly filled, so it is zeroed to mean no NAT address.
  if (be->device != nullptr && cnip_ccrtr_nat_get(be->device, &nat) != 0) nat = cnip_ccrtr_nat{};
  mod->state = K852_PROBE_DONE;
  bool start = false;
  int r = 0;
  {
    // The owner thread reads these; the module joins between two of its
    // events.
    OssiDispatchOff off;
    be->probe[0] = dest->ip;
    be->probe[1] = dest->port;
    be->nat_ip = nat.ip;
    r = cnip_mod_register(reg, k852_be_probe_process_event, mod);
    // Read together with the registration, so that the decision to start fits the moment the
    // module joined.
    start = (be->flags & K852_BEF_PROBING) != 0;
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE: initial NAT address = 0x%08x\n", unsigned(nat.ip));
  if (r != 0) {
    // The registry did not take the module, so timer and record still belong to this function.
    cnip_rto_del(mod->timer);
    std::free(mod);
    return -10000;
  }
  // The start is sent as an event, since probing must run in the owner's thread. It has to follow
  // the registration, as the handler would not receive it before.
  if (start) probe_config(be, K852_CFG_PROBE_START, nullptr, 0);
  return 0;
}

int32_t k852_be_register_natupd_cb(k852_bectx* be, k852_be_natupd_cb cb, void* user) {
  k852_be_cb_reg reg{reinterpret_cast<void*>(cb), user};
  return probe_config(be, K852_CFG_NATUPD_CB, &reg, sizeof reg);
}

int32_t k852_be_probe_shutdown(k852_bectx* be) { return probe_config(be, K852_CFG_PROBE_SHUTDOWN, nullptr, 0); }
