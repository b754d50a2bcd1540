/*
 * Lets remote peers inspect and operate the back-end's network interfaces, and streams a copy of
 * received frames to peers that attached as log listeners. Requests, queued frames, timer expiries
 * and configuration calls all arrive as events at k852_be_nic_process_event, which works on one
 * module structure holding the interface tables, log lists, button peer and RAM snapshot. The
 * public functions run in their caller's thread and reach that structure through posted or
 * synchronous events, so it needs no lock of its own. The exceptions are nic_count and nic_logs in
 * the back-end context, which the receive path reads directly to drop unwanted frames early.
 * k852_be_nic_init must succeed before the other calls have any effect, and shutdown frees the
 * module.
 */
#include "firmware/k852/k852_be_wendelr.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/cnip/sntp.h"
#include "firmware/kdi/kdi_rmtbe.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "k852_be_wendelr.cpp";

// The address of this table is handed to KdiRmtBeRegisterNic at startup, so it must have static
// storage and not live on a stack.
const KdiRmtBeNic kNic = {
    .init = k852_be_nic_init,
    .set_iface = k852_be_nic_set_iface,
    .rcv = k852_be_nic_rcv,
    .send_button_msg = k852_be_nic_send_button_msg,
    .shutdown = k852_be_nic_shutdown,
};

uint32_t ms_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// Address and port both count, so two connections from one host are two different peers. The third
// field of cnip_addr is left out of the comparison.
bool is(const k852_nic_peer& p, const cnip_addr& a) { return p.ip == a.ip && p.port == a.port; }

// The operations that change a port or read its chip: refused while the
// configuration is locked on a channel without MD5.
bool guarded(uint8_t op) {
  // Operations not listed here, such as reading the interface list, fixed data, transceivers or
  // counters, still work while the configuration is locked. The default is unguarded, so a new
  // operation that changes a port has to be added to this list.
  switch (op) {
    case K852_NIC_OP_LOG:
    case K852_NIC_OP_CONFIG:
    case K852_NIC_OP_LED:
    case K852_NIC_OP_BUTTON:
    case K852_NIC_OP_REG_READ:
    case K852_NIC_OP_REG_WRITE:
    case K852_NIC_OP_RAM_READ:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- log peers

void set_log_count(k852_bectx* be, k852_nic_module* mod, uint32_t i, uint32_t n) {
  // The count is kept twice: in the module for the handler, and in the back-end context so that
  // k852_be_nic_rcv can test for listeners without touching the module. Changing num_logs without
  // this function would make the receive path drop wanted frames or queue unwanted ones.
  mod->ifaces[i].num_logs = n;
  if (i < K852_NIC_MAX_IFACES) be->nic_logs[i] = uint8_t(n);
}

uint8_t k852_bectx_iface_attach(k852_bectx* be, k852_nic_module* mod, uint32_t i, const cnip_addr& peer) {
  k852_nic_iface& f = mod->ifaces[i];
  CNIP_DBG(CNIP_DBG_K852, ": BE: I/F %d: attach peer 0x%08x:%d\n", int(i), unsigned(peer.ip), int(peer.port));
  // Looking for the peer before testing the limit makes attaching repeatable: with a limit of 2
  // and both places taken, a third peer is refused, but either of the two may attach again and
  // gets OK without a second entry.
  for (uint32_t k = 0; k < f.num_logs; ++k) {
    if (is(f.logs[k], peer)) return K852_ACK_OK;
  }
  if (f.num_logs >= be->max_log_peers || f.num_logs >= K852_NIC_MAX_LOGS) return K852_ACK_REFUSED;
  f.logs[f.num_logs] = k852_nic_peer{peer.ip, peer.port};
  set_log_count(be, mod, i, f.num_logs + 1);
  CNIP_DBG(CNIP_DBG_K852, ": BE: I/F %d attached to log at 0x%08x:%d (num_logs=%d).\n", int(i), unsigned(peer.ip),
           int(peer.port), int(f.num_logs));
  return K852_ACK_OK;
}

// Entries behind the removed one move down, so the used ones stay at 0 to num_logs - 1: detaching
// A from A, B, C leaves B, C and an empty entry, with a count of 2. One match is enough because
// attach admits no duplicates, and an unknown peer changes nothing.
void k852_bectx_iface_detach(k852_bectx* be, k852_nic_module* mod, uint32_t i, const cnip_addr& peer) {
  k852_nic_iface& f = mod->ifaces[i];
  CNIP_DBG(CNIP_DBG_K852, ": BE: I/F %d: detach peer 0x%08x:%d\n", int(i), unsigned(peer.ip), int(peer.port));
  for (uint32_t k = 0; k < f.num_logs; ++k) {
    if (!is(f.logs[k], peer)) continue;
    for (uint32_t j = k; j + 1 < f.num_logs; ++j) f.logs[j] = f.logs[j + 1];
    f.logs[f.num_logs - 1] = k852_nic_peer{};
    set_log_count(be, mod, i, f.num_logs - 1);
    CNIP_DBG(CNIP_DBG_K852, ": BE: I/F %d detached from log at 0x%08x:%d, num_logs = %d.\n", int(i), unsigned(peer.ip),
             int(peer.port), int(f.num_logs));
    return;
  }
}

// Covers all interfaces, so one failed send on a single interface ends the peer's logs on the
// others too.
void k852_bectx_detach_log(k852_bectx* be, k852_nic_module* mod, const cnip_addr& peer) {
  for (uint32_t i = 0; i < mod->il.count; ++i) k852_bectx_iface_detach(be, mod, i, peer);
}

void k852_bectx_detach_all_logs(k852_bectx* be, k852_nic_module* mod) {
  for (uint32_t i = 0; i < mod->il.count; ++i) {
    for (k852_nic_peer& p : mod->ifaces[i].logs) p = k852_nic_peer{};
    set_log_count(be, mod, i, 0);
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE: detach all: %d interfaces detached.\n", int(mod->il.count));
  CNIP_DBG(CNIP_DBG_K852, ": BE: detached all logs.\n");
}

uint8_t k852_bectx_process_nic_attach(k852_bectx* be, k852_nic_module* mod, const k852_nic_req& rq, uint8_t action,
                                      const cnip_addr& peer) {
  // K852_NIC_ALL is valid for detaching but not for attaching, which is why the index is checked
  // here for each action. Detaching a peer that was not attached still answers OK.
  if (action == 1) {
    if (rq.index == K852_NIC_ALL || rq.index >= mod->il.count) return K852_ACK_MALFORMED;
    return k852_bectx_iface_attach(be, mod, rq.index, peer);
  }
  if (action == 0) {
    if (rq.index == K852_NIC_ALL) {
      k852_bectx_detach_log(be, mod, peer);
      return K852_ACK_OK;
    }
    if (rq.index >= mod->il.count) return K852_ACK_MALFORMED;
    k852_bectx_iface_detach(be, mod, rq.index, peer);
    return K852_ACK_OK;
  }
  return K852_ACK_MALFORMED;
}

// Sends to one log peer over its TCP connection only; a peer that cannot
// be sent to (other than for a connection still being made) is detached.
void k852_bectx_nic_xmt_log_msg(k852_bectx* be, k852_nic_module* mod, cnip_msg* msg, const k852_nic_peer& peer) {
  msg->peer = cnip_addr{peer.ip, peer.port, 0};
  msg->dest_cnt = 1;
  // The destination list is the message's own peer field, so it needs no storage of its own and
  // stays valid as long as the message does.
  msg->dest_list = &msg->peer;
  msg->xport_flags = CNIP_XPORT_TCP;
  const int32_t r = k852_bectx_xmt_msg(be, msg);
  // Result -11 means the connection is still being made. Detaching on it would throw out a new
  // listener before its first frame could go out.
  if (r < 0 && r != -11) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: log msg send to 0x%08x:%d failed - detach now.\n", unsigned(peer.ip),
             int(peer.port));
    k852_bectx_detach_log(be, mod, cnip_addr{peer.ip, peer.port, 0});
  }
}

// Takes over msg on both paths. The listener count is tested again because the last peer may have
// detached between the receive path's check and this event; such a frame is freed and uses up no
// sequence number.
void k852_bectx_nic_send_log_data(k852_bectx* be, k852_nic_module* mod, uint32_t i, cnip_msg* msg) {
  if (i >= mod->il.count || mod->ifaces[i].num_logs == 0) {
    cnip_free_msg(msg);
    return;
  }
  k852_nic_iface& f = mod->ifaces[i];
  // Session and sequence number go in before the cloning, so all peers see the same number for the
  // same frame. The sequence counts per interface, not per peer.
  cnip_wr32(msg->pkt + CNIP_HDR_SESSION_OFS, be->session_id);
  cnip_wr32(msg->pkt + CNIP_HDR_SEQ_OFS, f.seq);
  ++f.seq;
  // The peers as they are now: a failed send changes the list.
  k852_nic_peer peers[K852_NIC_MAX_LOGS];
  const uint32_t n = f.num_logs;
  std::memcpy(peers, f.logs, sizeof peers);
  // The original goes out last, since it cannot be cloned once it has been handed to the transmit
  // call. With three peers, clones go to entries 1 and 2 and the original to entry 0. If a clone
  // cannot be allocated, that peer misses this frame but stays attached.
  for (uint32_t k = 1; k < n; ++k) {
    cnip_msg* copy = cnip_clone_msg(msg);
    if (copy != nullptr) k852_bectx_nic_xmt_log_msg(be, mod, copy, peers[k]);
  }
  k852_bectx_nic_xmt_log_msg(be, mod, msg, peers[0]);
}

// Run by the periodic log timer. Because a failed send detaches its peer, this also clears out
// vanished listeners on interfaces that carry no traffic.
void k852_bectx_nic_poll_logs(k852_bectx* be, k852_nic_module* mod) {
  for (uint32_t i = 0; i < mod->il.count; ++i) {
    k852_nic_peer peers[K852_NIC_MAX_LOGS];
    const uint32_t n = mod->ifaces[i].num_logs;
    // The loop runs over a copy, because a detach during sending shifts the real list and would
    // make the loop skip the next peer.
    std::memcpy(peers, mod->ifaces[i].logs, sizeof peers);
    for (uint32_t k = 0; k < n; ++k) {
      cnip_msg* m = k852_alloc_nic_log_poll_request(uint8_t(i));
      if (m != nullptr) k852_bectx_nic_xmt_log_msg(be, mod, m, peers[k]);
    }
  }
}

// ---------------------------------------------------------------- the RAM snapshot

void snapshot_drop(k852_nic_module* mod) {
  // An owner address of 0 marks the snapshot as free for the next peer. The timer is stopped but
  // not deleted, as the next snapshot starts it again.
  k852_nic_snapshot& s = mod->snapshot;
  std::free(s.buf);
  s.buf = nullptr;
  s.capacity = 0;
  s.size = 0;
  s.owner = k852_nic_peer{};
  s.req_id = 0;
  if (s.timer > 0) cnip_rto_stop(s.timer);
}

// The buffer for a new snapshot of length bytes; false when it cannot grow.
bool k852_bectx_regram_snapshot_alloc(k852_nic_module* mod, uint32_t length) {
  k852_nic_snapshot& s = mod->snapshot;
  // The buffer only grows here: with a capacity of 100, a read of 40 reuses it and a read of 200
  // reallocates it. Asking for at least 1 byte keeps a null result unambiguous as failure, and
  // after a failure the old buffer and capacity are still valid.
  if (s.buf == nullptr || s.capacity < length) {
    auto* grown = static_cast<uint8_t*>(std::realloc(s.buf, length != 0 ? length : 1));
    if (grown == nullptr) return false;
    s.buf = grown;
    s.capacity = length;
    CNIP_DBG(CNIP_DBG_K852, ": BE: snapshot for %d bytes allocated.\n", int(length));
  }
  return true;
}

void k852_bectx_regram_snapshot_timeout(k852_nic_module* mod) {
  k852_nic_snapshot& s = mod->snapshot;
  // An expiry that was already queued when the snapshot was dropped finds no owner and has nothing
  // to do.
  if (s.owner.ip == 0) return;
  CNIP_DBG(CNIP_DBG_K852, ": BE: snapshot for 0x%08x:%d has expired.\n", unsigned(s.owner.ip), int(s.owner.port));
  // The stamp stays: stamps keep growing across snapshots.
  snapshot_drop(mod);
}

// ---------------------------------------------------------------- requests

struct Answer {
  // The request is borrowed, not owned: it must outlive this object, which holds because both
  // exist just while one request is being handled.
  k852_bectx* be;
  const cnip_msg* request;
  cnip_req req;
  cnip_addr to;
  void ack(uint8_t status) const {
    cnip_msg* a = k852_bectx_alloc_ack(be, &to, status, &req);
    if (a == nullptr) return;
    // Carries the request's transport flags over to the answer, so a request flagged as TCP is
    // answered with the TCP flag set.
    a->xport_flags |= request->xport_flags;
    CNIP_DBG(CNIP_DBG_K852, ": send ACK (%d) to 0x%08x:%d\n", int(status), unsigned(to.ip), int(to.port));
    k852_bectx_xmt_msg(be, a);
  }
  void send(cnip_msg* m, uint32_t datetime = 0) const {
    if (m == nullptr) return;
    m->xport_flags |= request->xport_flags;
    k852_bectx_xmt_response_msg(be, &req, &to, datetime, m);
  }
};

// One snapshot serves one peer at a time. The owner's first request reads the RAM and keeps the
// bytes; a repeat with the same request id is answered from them with the same stamp, without
// calling the port again. A new request id from the owner replaces the snapshot. Other peers get
// no answer at all until the owner's snapshot expires or is dropped.
void k852_bectx_process_nic_ramread(k852_bectx* be, k852_nic_module* mod, const k852_nic_req& rq, const uint8_t* body,
                                    int blen, const Answer& a) {
  if (mod->read_ram == nullptr) return a.ack(K852_ACK_NOT_SUPPORTED);
  k852_nic_regram rr{};
  if (k852_buffer_to_nic_regram(body, blen, &rr) == 0) return a.ack(K852_ACK_MALFORMED);
  // A read whose answer cannot be sent is refused before it takes the
  // snapshot, which would hold off every other peer.
  if (rr.length > K852_NIC_REGRAM_RES_DATA_MAX) return a.ack(K852_ACK_MALFORMED);
  k852_nic_snapshot& s = mod->snapshot;
  k852_nic_res res = k852_make_nic_res(&rq);
  if (s.owner.ip != 0 && !is(s.owner, a.to)) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: snapshot busy for 0x%08x:%d\n", unsigned(a.to.ip), int(a.to.port));
    return;
  }
  if (s.owner.ip != 0 && s.req_id == rq.req_id) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: ram_read (req_id %d) from snapshot\n", int(rq.req_id));
    const k852_nic_regram out{rr.address, rr.length, s.buf, s.size};
    res.datetime = s.stamp;
    return a.send(k852_alloc_nic_regram_response(&res, &out), s.stamp);
  }
  if (!k852_bectx_regram_snapshot_alloc(mod, rr.length)) return;
  s.size = rr.length;
  s.owner = k852_nic_peer{a.to.ip, a.to.port};
  s.req_id = rq.req_id;
  // The timer starts with a new read and not with a repeat, so an owner that keeps repeating one
  // request cannot hold the snapshot beyond K852_NIC_SNAPSHOT_MS.
  cnip_rto_after(s.timer, ms_ticks(K852_NIC_SNAPSHOT_MS));
  const int32_t n = mod->read_ram(be, rq.index, rr.address, s.buf, rr.length, mod->user);
  if (n < 0) {
    snapshot_drop(mod);
    return a.ack(K852_ACK_REFUSED);
  }
  const uint32_t now = sntp_time();
  // Makes the stamp grow strictly even when two reads fall into the same second or the clock steps
  // back. After stamp 1000, a clock of 1000 gives 1001, while a clock of 1500 gives 1500.
  s.stamp = now > s.stamp + 1 ? now : s.stamp + 1;
  // The port's callback returns how many bytes it read; the value is capped at the requested
  // length so that the answer never reaches past the buffer.
  const uint32_t got = uint32_t(n) < rr.length ? uint32_t(n) : rr.length;
  const k852_nic_regram out{rr.address, uint16_t(got), s.buf, got};
  res.datetime = s.stamp;
  a.send(k852_alloc_nic_regram_response(&res, &out), s.stamp);
}

// Unlike the RAM read this keeps nothing between requests: a repeated request reads the register
// again, and the answer carries no stamp.
void register_read(k852_bectx* be, k852_nic_module* mod, const k852_nic_req& rq, const uint8_t* body, int blen,
                   const Answer& a) {
  if (mod->read_register == nullptr) return a.ack(K852_ACK_NOT_SUPPORTED);
  k852_nic_regram rr{};
  if (k852_buffer_to_nic_regram(body, blen, &rr) == 0) return a.ack(K852_ACK_MALFORMED);
  if (rr.length > K852_NIC_REGRAM_RES_DATA_MAX) return a.ack(K852_ACK_MALFORMED);
  // Zeroed, so bytes the callback counts as read but did not write go out as 0 and not as old heap
  // contents.
  auto* buf = static_cast<uint8_t*>(std::calloc(rr.length != 0 ? rr.length : 1, 1));
  if (buf == nullptr) return;
  const int32_t n = mod->read_register(be, rq.index, rr.address, buf, rr.length, mod->user);
  if (n < 0) {
    std::free(buf);
    return a.ack(K852_ACK_REFUSED);
  }
  const uint32_t got = uint32_t(n) < rr.length ? uint32_t(n) : rr.length;
  const k852_nic_res res = k852_make_nic_res(&rq);
  const k852_nic_regram out{rr.address, uint16_t(got), buf, got};
  a.send(k852_alloc_nic_regram_response(&res, &out));
  std::free(buf);
}

void register_write(k852_bectx* be, k852_nic_module* mod, const k852_nic_req& rq, const uint8_t* body, int blen,
                    const Answer& a) {
  if (mod->write_register == nullptr) return a.ack(K852_ACK_NOT_SUPPORTED);
  k852_nic_regram rr{};
  if (k852_buffer_to_nic_regram(body, blen, &rr) == 0) return a.ack(K852_ACK_MALFORMED);
  // The data must all be there: a short body writes nothing.
  if (blen - K852_NIC_REGRAM_HEAD < int(rr.length)) return a.ack(K852_ACK_MALFORMED);
  auto* buf = static_cast<uint8_t*>(std::malloc(rr.length != 0 ? rr.length : 1));
  if (buf == nullptr) return;
  std::memcpy(buf, body + K852_NIC_REGRAM_HEAD, rr.length);
  const int32_t r = mod->write_register(be, rq.index, rr.address, buf, rr.length, mod->user);
  std::free(buf);
  a.ack(r < 0 ? K852_ACK_REFUSED : K852_ACK_OK);
}

void k852_bectx_nic_send_response(k852_bectx* be, k852_nic_module* mod, const cnip_msg* msg) {
  const cnip_addr src = msg->peer;
  CNIP_DBG(CNIP_DBG_K852, ": BE: NIC REQUEST (0x%0x) from 0x%08x:%d\n", unsigned(k852_msg_type(msg)), unsigned(src.ip),
           int(src.port));
  // A request too short for its header is not acted on.
  if (msg->payload_len < K852_NIC_REQ_SIZE) return;
  k852_nic_req rq{};
  k852_buffer_to_nic_req(msg->payload, msg->payload_len, &rq);
  const uint8_t* body = msg->payload + K852_NIC_REQ_SIZE;
  // Cannot become negative, because shorter payloads have already been turned away.
  const int blen = msg->payload_len - K852_NIC_REQ_SIZE;
  const Answer a{be, msg, cnip_req{rq.datetime, rq.flags, rq.seg, rq.req_id, 0, 0, 0, 0}, src};
  CNIP_DBG(CNIP_DBG_K852, ": BE: Wendel-R op %d request, il_idx %d\n", int(rq.op), int(rq.index));
  // Checked once here for operations numbered from K852_NIC_OP_FIXED up, so their cases can index
  // the interface table directly. Operations below that must check the index themselves if they
  // use it.
  if (rq.op >= K852_NIC_OP_FIXED && rq.index >= mod->il.count) return a.ack(K852_ACK_MALFORMED);
  // Nor one without the action byte it acts on.
  if ((rq.op == K852_NIC_OP_LOG || rq.op == K852_NIC_OP_BUTTON) && blen < 1) return;
  // Stands before the dispatch, so a locked configuration answers REFUSED even where the port has
  // no callback for the operation.
  if (guarded(rq.op) && k852_bectx_config_locked(be)) return a.ack(K852_ACK_REFUSED);
  const k852_nic_res res = k852_make_nic_res(&rq);
  switch (rq.op) {
    case K852_NIC_OP_IL:
      return a.send(k852_alloc_nic_il_response(&res, &mod->il));
    case K852_NIC_OP_LOG:
      return a.ack(k852_bectx_process_nic_attach(be, mod, rq, body[0], src));
    case K852_NIC_OP_FIXED:
      return a.send(k852_alloc_nic_fixed_response(&res, &mod->ifaces[rq.index].fixed));
    case K852_NIC_OP_XCVR:
      return a.send(k852_alloc_nic_xcvr_response(&res, &mod->ifaces[rq.index].xcvr));
    case K852_NIC_OP_CONFIG: {
      if (mod->set_config == nullptr) return a.ack(K852_ACK_NOT_SUPPORTED);
      k852_nic_config c{};
      if (k852_buffer_to_nic_config(body, blen, &c) == 0) return a.ack(K852_ACK_MALFORMED);
      CNIP_DBG(CNIP_DBG_K852, ": BE: I/F %d: set configuration data.\n", int(rq.index));
      const k852_nic_result r{mod->set_config(be, rq.index, &c, mod->user), 0};
      CNIP_DBG(CNIP_DBG_K852, ": BE: Wendel-R SetConfig result %d\n", int(r.result));
      return a.send(k852_alloc_nic_config_response(&res, &r));
    }
    case K852_NIC_OP_COUNTERS: {
      if (mod->query_counters == nullptr) return a.ack(K852_ACK_NOT_SUPPORTED);
      uint32_t counters[K852_NIC_COUNTERS];
      // Counters the port leaves untouched go out as 0xFFFFFFFF, which a peer can tell from a real
      // count of 0.
      std::memset(counters, 0xFF, sizeof counters);
      mod->query_counters(be, rq.index, counters, mod->user);
      return a.send(k852_alloc_nic_counters_response(&res, counters));
    }
    case K852_NIC_OP_LED: {
      if (mod->set_led_mode == nullptr) return a.ack(K852_ACK_NOT_SUPPORTED);
      uint32_t mode = 0;
      if (k852_buffer_to_nic_led_mode(body, blen, &mode) == 0) return a.ack(K852_ACK_MALFORMED);
      CNIP_DBG(CNIP_DBG_K852, ": BE: calling Wendel-R set LED mode: 0x%08x\n", unsigned(mode));
      mod->set_led_mode(be, rq.index, &mode, mod->user);
      return a.ack(K852_ACK_OK);
    }
    case K852_NIC_OP_BUTTON:
      // There is one button listener for all interfaces, and the latest to register wins. If A
      // registers and then B, a later sign-off from A is acknowledged but leaves B in place.
      if (body[0] != 0) {
        mod->button = k852_nic_peer{src.ip, src.port};
      } else if (is(mod->button, src)) {
        mod->button = k852_nic_peer{};
      }
      return a.ack(K852_ACK_OK);
    case K852_NIC_OP_REG_READ:
      return register_read(be, mod, rq, body, blen, a);
    case K852_NIC_OP_REG_WRITE:
      return register_write(be, mod, rq, body, blen, a);
    case K852_NIC_OP_RAM_READ:
      return k852_bectx_process_nic_ramread(be, mod, rq, body, blen, a);
    default:
      return a.ack(K852_ACK_NOT_SUPPORTED);
  }
}

// ---------------------------------------------------------------- configuration events

int32_t k852_bectx_nic_set_item(k852_nic_module* mod, uint32_t i, const k852_nic_iface_rec* rec) {
  if (i >= mod->il.count || rec == nullptr) return -1;
  k852_nic_iface& f = mod->ifaces[i];
  const uint32_t n = rec->xcvr_count;
  if (n != 0 && rec->xcvrs == nullptr) return -1;
  // At least one entry is requested, so null always means failure. The old list, count and fixed
  // data are then still intact; once realloc has succeeded nothing further can fail, so a record
  // is taken over whole or not at all.
  auto* list =
      static_cast<k852_nic_xcvr_item*>(std::realloc(f.xcvr.entries, (n != 0 ? n : 1) * sizeof(k852_nic_xcvr_item)));
  if (list == nullptr) return -1;
  if (n != 0) std::memcpy(list, rec->xcvrs, n * sizeof *list);
  f.xcvr.entries = list;
  f.xcvr.count = uint16_t(n);
  f.xcvr.capacity = n;
  f.fixed = rec->fixed;
  return 0;
}

int32_t k852_bectx_send_button_msg(k852_bectx* be, k852_nic_module* mod, uint8_t i) {
  // Having no listener counts as success, so the port may report a button press without knowing
  // whether anyone wants it.
  if (mod->button.ip == 0) return 0;
  cnip_msg* m = k852_alloc_button_msg(i);
  if (m == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_K852, ": BE: send BTN MSG to 0x%08x:%d\n", unsigned(mod->button.ip), int(mod->button.port));
  m->peer = cnip_addr{mod->button.ip, mod->button.port, 0};
  m->dest_cnt = 1;
  m->dest_list = &m->peer;
  return k852_bectx_xmt_msg(be, m);
}

// Also accepts a half-built module from init: the count is still 0 then, and freeing null does
// nothing. Timers are not handled here and must be deleted first, as they carry the module as
// their context.
void free_module(k852_nic_module* mod) {
  if (mod->ifaces != nullptr) {
    for (uint32_t i = 0; i < mod->il.count; ++i) std::free(mod->ifaces[i].xcvr.entries);
  }
  std::free(mod->ifaces);
  std::free(mod->il.entries);
  std::free(mod->snapshot.buf);
  std::free(mod);
}

// The module is freed on return, so the caller must not touch it again. leave is true for a
// shutdown requested through the API and makes the handler leave the registry; the registry's own
// shutdown event passes false.
void k852_bectx_nic_shutdown(k852_bectx* be, k852_nic_module* mod, bool leave) {
  be->nic_count = 0;  // from here on the port side builds nothing
  for (uint8_t& c : be->nic_logs) c = 0;
  be->own_dc.feature_flags2 &= uint8_t(~K852_FF2_NIC);
  if (mod->snapshot.timer > 0) cnip_rto_del(mod->snapshot.timer);
  if (mod->log_timer > 0) cnip_rto_del(mod->log_timer);
  mod->snapshot.timer = mod->log_timer = 0;
  if (leave && be->modules != nullptr) cnip_mod_unregister(be->modules, k852_be_nic_process_event);
  CNIP_DBG(CNIP_DBG_K852, ": BE: Wendel-R module shutdown\n");
  free_module(mod);
}

// Shared path of the calls that wait for the back-end's thread. The result is fetched before this
// side's hold on the event is released.
int32_t nic_config(k852_bectx* be, uint32_t code, uintptr_t user, const void* in, uint32_t size) {
  if (!k852_be_valid(be)) return -1;
  k852_be_cfg_event* ev = k852_be_cfg_event_alloc(code, user, in, size);
  if (ev == nullptr) return -1;
  int32_t r = k852_be_config_event_sync(be, ev);
  k852_be_cfg_event_release(ev);
  return r;
}

}  // namespace

// Returns 1 for an event dealt with here and 0 for one that is left to the back-end, including
// configuration codes this module does not know.
int k852_be_nic_process_event(void* owner, void* event, void* user) {
  auto* be = static_cast<k852_bectx*>(owner);
  auto* ev = static_cast<evqueue_event*>(event);
  auto* mod = static_cast<k852_nic_module*>(user);
  switch (ev->type) {
    case K852_EV_RCV: {
      auto* msg = static_cast<const cnip_msg*>(ev->ptr);
      if (msg != nullptr && k852_msg_type(msg) == K852_PKT_NIC_REQ) k852_bectx_nic_send_response(be, mod, msg);
      return 0;  // the back-end frees it
    }
    case K852_EV_NIC_DATA: {
      auto* msg = static_cast<cnip_msg*>(ev->ptr);
      // The send function takes over the message. Clearing the pointer keeps whoever disposes of
      // the event from freeing it a second time.
      ev->ptr = nullptr;
      if (CNIP_CHECK(kSrc, msg != nullptr && msg->tag == CNIP_MSG_TAG)) {
        k852_bectx_nic_send_log_data(be, mod, ev->aux, msg);
      }
      return 1;
    }
    case K852_EV_NIC_SNAPSHOT:
      k852_bectx_regram_snapshot_timeout(mod);
      return 1;
    case K852_EV_NIC_LOGPOLL:
      k852_bectx_nic_poll_logs(be, mod);
      return 1;
    case K852_EV_CHNL_LEFT:
      // The log peers were reached through the channel, so leaving it empties the lists and the
      // receive path stops queueing frames.
      k852_bectx_detach_all_logs(be, mod);
      return 1;
    case K852_EV_CONFIG: {
      auto* cfg = static_cast<k852_be_cfg_event*>(ev->ptr);
      if (!CNIP_CHECK(kSrc, cfg != nullptr)) return 0;
      switch (cfg->code) {
        case K852_CFG_NIC_SHUTDOWN:
          // After this call mod is gone and just the separate configuration event is used.
          // Completing it last means the waiting caller resumes once everything has been released.
          k852_bectx_nic_shutdown(be, mod, true);
          k852_be_config_event_done(cfg, 0);
          return 1;
        case K852_CFG_NIC_SET_IFACE:
          k852_be_config_event_done(cfg, k852_bectx_nic_set_item(mod, uint32_t(cfg->user),
                                                                 static_cast<const k852_nic_iface_rec*>(cfg->data)));
          return 1;
        case K852_CFG_NIC_BUTTON:
          k852_be_config_event_done(cfg, k852_bectx_send_button_msg(be, mod, uint8_t(cfg->user)));
          return 1;
        default:
          return 0;
      }
    }
    case K852_EV_MOD_SHUTDOWN:
      k852_bectx_nic_shutdown(be, mod, false);
      return 1;
    default:
      return 0;
  }
}

int32_t k852_be_nic_init(k852_bectx* be, const k852_be_nic_ops* ops) {
  if (!k852_be_valid(be) || ops == nullptr || ops->count == 0 || ops->count > K852_NIC_MAX_IFACES ||
      ops->descriptions == nullptr) {
    return -22;
  }
  cnip_mod_registry* reg = k852_be_module_ctx(be);
  evqueue* q = k852_be_module_evq(be);
  if (reg == nullptr || q == nullptr) return -10000;
  auto* mod = static_cast<k852_nic_module*>(std::calloc(1, sizeof(k852_nic_module)));
  if (mod == nullptr) return -12;
  mod->il.entries = static_cast<k852_nic_il_item*>(std::calloc(ops->count, sizeof(k852_nic_il_item)));
  mod->ifaces = static_cast<k852_nic_iface*>(std::calloc(ops->count, sizeof(k852_nic_iface)));
  if (mod->il.entries == nullptr || mod->ifaces == nullptr) {
    free_module(mod);
    return -12;
  }
  std::memcpy(mod->il.entries, ops->descriptions, ops->count * sizeof(k852_nic_il_item));
  // Forces an end on each name, as the descriptions are copied as raw bytes from the caller.
  for (uint32_t i = 0; i < ops->count; ++i) mod->il.entries[i].name[K852_NIC_NAME_MAX] = '\0';
  mod->il.count = ops->count;
  mod->il.capacity = ops->count;
  mod->user = ops->user;
  mod->query_counters = ops->query_counters;
  mod->set_config = ops->set_config;
  mod->set_led_mode = ops->set_led_mode;
  mod->read_register = ops->read_register;
  mod->write_register = ops->write_register;
  mod->read_ram = ops->read_ram;
  mod->snapshot.timer = cnip_rto_add_context(mod, q, K852_EV_NIC_SNAPSHOT);
  mod->log_timer = cnip_rto_add_context(mod, q, K852_EV_NIC_LOGPOLL);
  // Stays -1 when a timer could not be created, so that case and a failed registration share the
  // cleanup below.
  int r = -1;
  if (mod->snapshot.timer > 0 && mod->log_timer > 0) {
    // The owner thread reads these; the module joins between two of its
    // events.
    OssiDispatchOff off;
    r = cnip_mod_register(reg, k852_be_nic_process_event, mod);
    if (r == 0) {
      for (uint8_t& c : be->nic_logs) c = 0;
      be->nic_count = ops->count;
      be->own_dc.feature_flags2 |= K852_FF2_NIC;
      // Zero or an oversized setting becomes the full size of the log array; a smaller configured
      // limit is kept.
      if (be->max_log_peers == 0 || be->max_log_peers > K852_NIC_MAX_LOGS) be->max_log_peers = K852_NIC_MAX_LOGS;
      // Started after the registration has succeeded, so no poll event can fire for a module that
      // is about to be freed.
      cnip_rto_set(mod->log_timer, CNIP_RTO_PERIODIC, ms_ticks(1000 * K852_NIC_LOG_POLL_S));
    }
  }
  if (r != 0) {
    if (mod->snapshot.timer > 0) cnip_rto_del(mod->snapshot.timer);
    if (mod->log_timer > 0) cnip_rto_del(mod->log_timer);
    free_module(mod);
    return -10000;
  }
  return 0;
}

// Waits for the back-end's thread to take over the record. A null list is treated as empty
// whatever its count says, and so clears the interface's transceivers.
int32_t k852_be_nic_set_iface(k852_bectx* be, uint8_t iface, const k852_nic_iface_rec* rec) {
  if (rec == nullptr) return -1;
  // The request carries its own copy of the record and its list: a caller
  // that gave up waiting may free them.
  const uint32_t n = rec->xcvrs != nullptr ? rec->xcvr_count : 0;
  // Record and list share one block: with three transceivers it holds the record followed directly
  // by three items.
  const uint32_t size = uint32_t(sizeof *rec + n * sizeof(k852_nic_xcvr_item));
  if (!k852_be_valid(be)) return -1;
  k852_be_cfg_event* ev = k852_be_cfg_event_alloc(K852_CFG_NIC_SET_IFACE, iface, nullptr, size);
  if (ev == nullptr) return -1;
  auto* copy = static_cast<k852_nic_iface_rec*>(ev->data);
  *copy = *rec;
  auto* list = reinterpret_cast<k852_nic_xcvr_item*>(copy + 1);
  if (n != 0) std::memcpy(list, rec->xcvrs, n * sizeof *list);
  copy->xcvr_count = uint16_t(n);
  // The copied record still points at the caller's list and has to be redirected to the one behind
  // it, or the handler might read memory that is already freed.
  copy->xcvrs = n != 0 ? list : nullptr;
  int32_t r = k852_be_config_event_sync(be, ev);
  k852_be_cfg_event_release(ev);
  return r;
}

// Called for a received frame in the port's context. With no listener it returns 0 before anything
// is allocated, which keeps the usual case cheap.
int32_t k852_be_nic_rcv(k852_bectx* be, uint8_t iface, const uint8_t* frame, uint32_t length, const uint8_t* trailer,
                        uint32_t trailer_length, const uint8_t* extra, uint32_t extra_length) {
  {
    // The context is read only while it is known to run: the back-end
    // leaves the running list under the same section before it frees it.
    OssiDispatchOff off;
    if (!k852_be_valid(be)) return -1;
    if (iface >= be->nic_count || iface >= K852_NIC_MAX_IFACES || be->nic_logs[iface] == 0) return 0;
  }
  // Taken here and not in the handler, so the stamp shows the arrival and not the time spent in
  // the queue.
  sntp_ntp_ts ts{};
  if (sntp_ntptime(&ts) != 0) ts = sntp_ntp_ts{};  // no clock: time stamp 0
  cnip_msg* m =
      k852_alloc_data_msg(frame, length, trailer, trailer_length, extra, extra_length, iface, ts.sec, ts.frac);
  if (m == nullptr) return -1;
  const int left = k852_be_post(be, K852_EV_NIC_DATA, m, iface);
  // A failed post leaves the message with this function, which must free it; after a successful
  // one it belongs to the event.
  if (left < 0) {
    cnip_free_msg(m);
    return -1;
  }
  // When the queue is nearly full, a wait of 0 ticks yields the processor to ready tasks of the
  // same priority, giving the back-end a chance to drain it before the next frame.
  if (left <= K852_BE_YIELD_FREE) rtems_task_wake_after(0);
  return 0;
}

int32_t k852_be_nic_send_button_msg(k852_bectx* be, uint8_t iface) {
  return nic_config(be, K852_CFG_NIC_BUTTON, iface, nullptr, 0);
}

int32_t k852_be_nic_shutdown(k852_bectx* be) { return nic_config(be, K852_CFG_NIC_SHUTDOWN, 0, nullptr, 0); }

void k852_be_wendelr_startup() { KdiRmtBeRegisterNic(&kNic); }

BSP_STARTUP_ENTRY(k852_be_wendelr, "k852_be_wendelr", 61, k852_be_wendelr_startup, nullptr);
