/*
 * Tests whether a peer answers at all, and then whether an answer can get in at the router's own
 * port. Application calls become synchronous configuration events in diag_config; the owner thread
 * takes them in k852_be_diag_process_event, so the test list and the lock count need no mutex. A
 * test moves from NAT1 to NAT2 to done, driven by matching answers and by its retry timer, while
 * the caller stays blocked on its request. k852_be_diag_init has to register the module before the
 * other calls can reach it.
 */
#include "firmware/k852/k852_be_diag.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "k852_be_diag.cpp";

// Counts every test of every back-end; the timer's user value names one.
uint32_t diag_nat_uid = 1;

uint32_t retry_ticks() { return uint32_t(time_ms_to_ticks(K852_DIAG_RETRY_MS)); }

// The timer carries the test's number instead of its pointer, so an expiry still queued when the
// test is freed finds no test rather than freed memory.
void* timer_user(uint32_t number) { return reinterpret_cast<void*>(uintptr_t(number)); }

// ---------------------------------------------------------------- the diagnostics endpoint

// What reaches the endpoint that is not under the K852 vendor code.
void diag_drop(cnip_msg* msg, void*) { cnip_free_msg(msg); }

// Of the K852 packets, only the answers of the non-authenticated
// diagnostics go on to the back-end; nothing else is taken at this port.
void diag_rcv_vendor(cnip_msg* msg, void* be) {
  // The length is checked before the first payload byte is read, as an empty payload has no
  // response bit to look at. The message is either handed on or freed here, not both.
  if (msg != nullptr && k852_msg_type(msg) == K852_PKT_NONAUTH_DIAG && msg->payload_len >= 1 &&
      (msg->payload[0] & K852_DIAG_RESPONSE) != 0) {
    k852_be_rcv_msg(msg, be);
    return;
  }
  cnip_free_msg(msg);
}

// Counted: the first lock opens the endpoint, later ones only add to the count. On failure the
// count is unchanged, so no unlock is due.
int32_t k852_bectx_diag_comm_lock(k852_bectx* be, k852_diag_module* mod) {
  if (mod->locks == 0 && mod->demux == nullptr) {
    cnip_demux* d = nullptr;
    int r = cnip_demux_init(be->own_ip, 0, 0, diag_drop, nullptr, &d);
    // A positive code must not get out: the NAT_EXEC case would take it for a running test and
    // leave the caller unanswered, and diag_config would take it for success.
    if (r != 0) return r < 0 ? r : -1;
    if (cnip_demux_register_vendor(d, k852_vendor_code, diag_rcv_vendor, be) != 0 ||
        cnip_demux_register_nonauth_msg(d, k852_vendor_code, K852_PKT_NONAUTH_DIAG) != 0) {
      cnip_demux_shutdown(d);
      return -10000;
    }
    mod->demux = d;
    CNIP_DBG(CNIP_DBG_K852, ": BE: diag DEMUX created on arbitrary port\n");
  }
  ++mod->locks;
  return 0;
}

// Each running test holds a lock of its own, so when locks and unlocks are paired the endpoint
// closes only after the last test and the last application lock are gone.
void k852_bectx_diag_comm_unlock(k852_diag_module* mod) {
  if (mod->locks > 0) --mod->locks;
  if (mod->locks == 0 && mod->demux != nullptr) {
    cnip_demux_shutdown(mod->demux);
    mod->demux = nullptr;
  }
}

// ---------------------------------------------------------------- one test

void k852_bectx_diag_send_nat_request(k852_bectx* be, k852_diag_test* t, uint16_t reply_port) {
  // The tick count is taken anew for each send and comes back in the answer, so the round trip is
  // that of the request answered, not of the first try. Reply port 0 is used in NAT1, the device's
  // own port in NAT2.
  const k852_diag_nat body{rtems_clock_ticks_since_boot(), {be->own_ip, be->own_port}, {0, reply_port}};
  cnip_msg* m = k852_alloc_diag_nat_request(&body, t->req_id);
  // Without memory the send is skipped silently; the retry timer makes up for it as for a lost
  // packet.
  if (m == nullptr) return;
  m->peer = cnip_addr{t->outcome.peer_ip, uint16_t(t->outcome.peer_port), 0};
  m->dest_cnt = 1;
  // The destination list is the message's own peer field, so it lives exactly as long as the
  // message.
  m->dest_list = &m->peer;
  CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: send req to 0x%08x:%d (reply-to port %d)\n", unsigned(m->peer.ip),
           int(m->peer.port), int(reply_port));
  k852_bectx_xmt_msg(be, m);
}

k852_diag_test* find_by_number(k852_diag_module* mod, uint32_t number) {
  for (k852_diag_test* t = mod->tests; t != nullptr; t = t->next) {
    if (t->number == number) return t;
  }
  return nullptr;
}

// Frees the test, so neither the caller nor a loop over the list may touch it afterwards. The
// timer goes first, while the number that names it can still be read.
void k852_bectx_diag_nat_stop(k852_diag_test* t) {
  cnip_rto_del_context(timer_user(t->number), K852_EV_DIAG_TMR);
  k852_diag_module* mod = t->module;
  for (k852_diag_test** at = &mod->tests; *at != nullptr; at = &(*at)->next) {
    if (*at == t) {
      *at = t->next;
      break;
    }
  }
  std::free(t);
  CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: state machine freed.\n");
}

// The test's lock goes first, so that a caller woken sees the module as the
// test left it.
void k852_bectx_diag_user_unblock(k852_diag_test* t) {
  k852_bectx_diag_comm_unlock(t->module);
  if (t->caller != nullptr) {
    if (t->caller->data != nullptr && t->caller->size >= sizeof t->outcome) {
      std::memcpy(t->caller->data, &t->outcome, sizeof t->outcome);
    }
    k852_be_config_event_done(t->caller, 0);
    t->caller = nullptr;
  }
}

// The answer's head: whether it is a NAT diagnostics answer of the test,
// from the address tested.
bool answers_test(const k852_diag_test* t, const cnip_msg* msg) {
  k852_nonauth_diag head{};
  if (k852_buffer_to_nonauth_diag(msg->payload, msg->payload_len, &head) == 0) return false;
  return head.sub == K852_DIAG_NAT_RES && head.req_id == t->req_id && msg->peer.ip == t->outcome.peer_ip &&
         msg->peer.port == t->outcome.peer_port;
}

// NAT1: the answer's body, recorded; false when it does not decode.
bool k852_bectx_diag_process_response1(k852_diag_test* t, const cnip_msg* msg) {
  // The length check also keeps the subtraction below from going under zero.
  if (!answers_test(t, msg) || msg->payload_len < K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE) return false;
  k852_diag_nat res{};
  if (k852_buffer_to_diag_nat_res(msg->payload + K852_DIAG_HEAD_SIZE, msg->payload_len - K852_DIAG_HEAD_SIZE, &res) ==
      0) {
    return false;
  }
  // The 32-bit difference survives a wrap of the tick counter: sent at 0xFFFFFFF0 and answered at
  // 0x0000000E gives 30 ticks, which at 100 ticks per second is 300 ms. The 64-bit type keeps the
  // multiplication by 1000 from overflowing.
  const uint64_t ticks = uint32_t(rtems_clock_ticks_since_boot() - res.ticks);
  t->outcome.rtt = int32_t(ticks * 1000 / time_ticks_per_second());
  k852_diag_result& o = t->outcome;
  // Addresses are recorded only where they differ from the expected ones; zeros left from the
  // start mean that they matched. With own port 1628 seen as 40001, seen_ip and seen_port are both
  // filled.
  if (res.first.ip != o.peer_ip || res.first.port != o.peer_port) {
    o.stated_ip = res.first.ip;
    o.stated_port = res.first.port;
  }
  if (res.second.ip != o.own_ip || res.second.port != o.own_port) {
    o.seen_ip = res.second.ip;
    o.seen_port = res.second.port;
  }
  return true;
}

bool k852_bectx_diag_process_response2(const k852_diag_test* t, const cnip_msg* msg) { return answers_test(t, msg); }

// One step of a test. A packet that does not match leaves state, retries and timer alone; any
// other kind of event counts as an expiry. When the step ends the test, t is freed before the
// return.
void k852_bectx_diag_nat_process_event(k852_bectx* be, k852_diag_test* t, uint8_t kind, const cnip_msg* msg) {
  const uint32_t before = t->state;
  uint32_t next = before;
  CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: process event %d in state %s.\n", int(kind),
           before == K852_DIAG_NAT1 ? "NAT1" : "NAT2");
  if (before == K852_DIAG_NAT1) {
    if (kind == K852_EV_RCV) {
      if (msg != nullptr && k852_bectx_diag_process_response1(t, msg)) {
        CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: peer ok (RTT=%d), test local firewall\n", int(t->outcome.rtt));
        k852_bectx_diag_send_nat_request(be, t, be->own_port);
        // NAT2 gets its full number of retries, however many NAT1 used up.
        t->retries = 0;
        cnip_rto_after(t->timer, retry_ticks());
        next = K852_DIAG_NAT2;
      }
    } else if (++t->retries <= K852_DIAG_RETRIES) {
      k852_bectx_diag_send_nat_request(be, t, 0);
      cnip_rto_after(t->timer, retry_ticks());
    } else {
      cnip_rto_stop(t->timer);
      t->outcome.result = K852_DIAG_UNREACHABLE;
      CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: cannot communicate with peer.\n");
      next = K852_DIAG_DONE;
    }
  } else if (before == K852_DIAG_NAT2) {
    if (kind == K852_EV_RCV) {
      if (msg != nullptr && k852_bectx_diag_process_response2(t, msg)) {
        cnip_rto_stop(t->timer);
        t->outcome.result = K852_DIAG_OK;
        t->retries = 0;
        CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: peer ok, local firewall ok.\n");
        next = K852_DIAG_DONE;
      }
    } else if (++t->retries <= K852_DIAG_RETRIES) {
      k852_bectx_diag_send_nat_request(be, t, be->own_port);
      cnip_rto_after(t->timer, retry_ticks());
    } else {
      cnip_rto_stop(t->timer);
      t->outcome.result = K852_DIAG_LOCAL_NAT;
      CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: local firewall problem.\n");
      next = K852_DIAG_DONE;
    }
  }
  if (next == before) return;
  CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG state %d -> %d\n", int(before), int(next));
  t->state = next;
  if (next == K852_DIAG_DONE) {
    // Unblocking reads the outcome and the module from the test, so it has to come before the stop
    // that frees it.
    k852_bectx_diag_user_unblock(t);
    k852_bectx_diag_nat_stop(t);
  }
}

// Code 20: a result above 0 while the caller waits for the test's end.
int32_t k852_bectx_diag_nat_start(k852_bectx* be, k852_diag_module* mod, k852_be_cfg_event* cfg) {
  if (cfg->data == nullptr || cfg->size < sizeof(k852_diag_result)) return -1;
  auto* t = static_cast<k852_diag_test*>(std::calloc(1, sizeof(k852_diag_test)));
  if (t == nullptr) return -12;
  int32_t r = k852_bectx_diag_comm_lock(be, mod);
  if (r != 0) {
    std::free(t);
    return r;
  }
  t->module = mod;
  t->number = diag_nat_uid++;
  // Zero is skipped when the counter wraps, so no timer has a null user value.
  if (diag_nat_uid == 0) diag_nat_uid = 1;
  t->req_id = k852_bectx_new_request_id(be);
  t->retries = 0;
  CNIP_DBG(CNIP_DBG_K852, ": BE: DIAG: start NAT DIAG, request_id=%d\n", int(t->req_id));
  t->timer = cnip_rto_add_context(timer_user(t->number), k852_be_module_evq(be), K852_EV_DIAG_TMR);
  if (t->timer <= 0) {
    std::free(t);
    k852_bectx_diag_comm_unlock(mod);
    return -12;
  }
  const auto* given = static_cast<const k852_diag_result*>(cfg->data);
  t->outcome = k852_diag_result{};
  t->outcome.rtt = -1;
  t->outcome.peer_ip = given->peer_ip;
  // Cut to 16 bits because answers are compared with a 16-bit port: 67164 becomes 1628, where the
  // uncut value would never match.
  t->outcome.peer_port = given->peer_port & 0xFFFF;
  t->outcome.own_ip = be->own_ip;
  t->outcome.own_port = be->own_port;
  t->caller = cfg;
  k852_bectx_diag_send_nat_request(be, t, 0);
  cnip_rto_after(t->timer, retry_ticks());
  // State and list entry may be set after the timer is armed, since its event comes through the
  // queue to this same thread.
  t->state = K852_DIAG_NAT1;
  t->next = mod->tests;
  mod->tests = t;
  return 1;
}

// Ends running tests and closes the endpoint whatever the lock count says. The module is freed, so
// its pointer is dead on return.
void k852_bectx_diag_shutdown(k852_bectx* be, k852_diag_module* mod, bool leave) {
  while (mod->tests != nullptr) {
    k852_diag_test* t = mod->tests;
    mod->tests = t->next;
    cnip_rto_del_context(timer_user(t->number), K852_EV_DIAG_TMR);
    // The caller is not answered: its call ends on its own time-out.
    k852_be_cfg_event_release(t->caller);
    std::free(t);
  }
  if (leave && be->modules != nullptr) cnip_mod_unregister(be->modules, k852_be_diag_process_event);
  if (mod->demux != nullptr) cnip_demux_shutdown(mod->demux);
  std::free(mod);
  CNIP_DBG(CNIP_DBG_K852, ": BE: diag module shut down.\n");
}

// A power-on numbers its tests from 1 again.
void reset_diag() { diag_nat_uid = 1; }

// Blocks until the owner thread answers, so it must not be called from that thread, which would
// wait for itself.
int32_t diag_config(k852_bectx* be, uint32_t code, k852_diag_result* inout) {
  if (!k852_be_valid(be)) return -1;
  const uint32_t size = inout != nullptr ? uint32_t(sizeof *inout) : 0;
  k852_be_cfg_event* ev = k852_be_cfg_event_alloc(code, 0, inout, size);
  if (ev == nullptr) return -1;
  int32_t r = k852_be_config_event_sync(be, ev);
  // Copied back only after a result: on a time-out the owner may still be writing to the request's
  // data.
  if (r >= 0 && inout != nullptr) std::memcpy(inout, ev->data, size);
  k852_be_cfg_event_release(ev);
  return r;
}

}  // namespace

// Returns 1 when the event is taken and 0 to let other modules see it.
int k852_be_diag_process_event(void* owner, void* event, void* user) {
  auto* be = static_cast<k852_bectx*>(owner);
  auto* ev = static_cast<evqueue_event*>(event);
  auto* mod = static_cast<k852_diag_module*>(user);
  switch (ev->type) {
    case K852_EV_RCV: {
      auto* msg = static_cast<const cnip_msg*>(ev->ptr);
      if (msg == nullptr || k852_msg_type(msg) != K852_PKT_NONAUTH_DIAG || msg->payload_len < 3 ||
          (msg->payload[0] & K852_DIAG_RESPONSE) == 0) {
        return 0;
      }
      const uint16_t id = cnip_rd16(msg->payload + 1);
      for (k852_diag_test* t = mod->tests; t != nullptr; t = t->next) {
        if (t->req_id == id) {
          k852_bectx_diag_nat_process_event(be, t, K852_EV_RCV, msg);
          // The step may have freed t, so the loop must not go on to t->next.
          break;
        }
      }
      return 0;  // others may want it too
    }
    case K852_EV_CONFIG: {
      auto* cfg = static_cast<k852_be_cfg_event*>(ev->ptr);
      if (!CNIP_CHECK(kSrc, cfg != nullptr)) return 0;
      switch (cfg->code) {
        case K852_CFG_DIAG_SHUTDOWN:
          k852_bectx_diag_shutdown(be, mod, true);
          k852_be_config_event_done(cfg, 0);
          return 1;
        case K852_CFG_DIAG_LOCK:
          k852_be_config_event_done(cfg, k852_bectx_diag_comm_lock(be, mod));
          return 1;
        case K852_CFG_DIAG_UNLOCK:
          k852_bectx_diag_comm_unlock(mod);
          k852_be_config_event_done(cfg, 0);
          return 1;
        case K852_CFG_DIAG_NAT_EXEC: {
          int32_t r = k852_bectx_diag_nat_start(be, mod, cfg);
          // Above 0 the test keeps the request and k852_bectx_diag_user_unblock completes it
          // later; completing it here too would drop the owner's hold twice.
          if (r <= 0) k852_be_config_event_done(cfg, r);
          return 1;
        }
        default:
          return 0;
      }
    }
    case K852_EV_DIAG_TMR: {
      k852_diag_test* t = find_by_number(mod, uint32_t(reinterpret_cast<uintptr_t>(ev->ptr)));
      if (t != nullptr) k852_bectx_diag_nat_process_event(be, t, K852_EV_DIAG_TMR, nullptr);
      return 1;
    }
    case K852_EV_MOD_SHUTDOWN:
      k852_bectx_diag_shutdown(be, mod, false);
      return 1;
    default:
      return 0;
  }
}

int32_t k852_be_diag_init(k852_bectx* be) {
  if (!k852_be_valid(be)) return -22;
  cnip_mod_registry* reg = k852_be_module_ctx(be);
  if (reg == nullptr || k852_be_module_evq(be) == nullptr) return -10000;
  auto* mod = static_cast<k852_diag_module*>(std::calloc(1, sizeof(k852_diag_module)));
  if (mod == nullptr) return -12;
  mod->be = be;
  int r = 0;
  {
    // The owner thread walks the registry; the module joins between two of
    // its events.
    OssiDispatchOff off;
    r = cnip_mod_register(reg, k852_be_diag_process_event, mod);
  }
  if (r != 0) {
    std::free(mod);
    return -10000;
  }
  return 0;
}

// Keeps the endpoint open across several tests, which would otherwise open and close it each time.
// Each successful call needs one unlock.
int32_t k852_be_diag_comm_lock(k852_bectx* be) { return diag_config(be, K852_CFG_DIAG_LOCK, nullptr); }

int32_t k852_be_diag_comm_unlock(k852_bectx* be) { return diag_config(be, K852_CFG_DIAG_UNLOCK, nullptr); }

// A return of 0 means only that the test ran to its end; the verdict is in the record's result
// field, so an unreachable peer also returns 0. On a negative return the record holds just the
// peer's address.
int32_t k852_be_diag_nat_exec(k852_bectx* be, const cnip_addr* peer, k852_diag_result* result) {
  if (peer == nullptr || result == nullptr) return -1;
  *result = k852_diag_result{};
  result->peer_ip = peer->ip;
  result->peer_port = peer->port;
  return diag_config(be, K852_CFG_DIAG_NAT_EXEC, result);
}

int32_t k852_be_diag_shutdown(k852_bectx* be) { return diag_config(be, K852_CFG_DIAG_SHUTDOWN, nullptr); }

BSP_STARTUP_ENTRY(k852_be_diag, "k852_be_diag", 60, nullptr, reset_diag);
