/*
 * Plays a configuration server for tests on one demux port. Incoming packets reach received, which
 * logs them, offers them to the test's hook and passes the rest to serve, where registrations,
 * requests and CRs are answered from the member list. Registrations and newer CRs change that list
 * and, with push_dc set, send DCs to the registered members. Outgoing messages leave through
 * send_msg, except the request for more segments, which goes straight to the demux. A successful
 * open must come before any send; close releases the demux, half-collected segments and pool
 * reference.
 */
#include "tests/cnip/cs_standin.h"

#include <algorithm>
#include <cstring>

#include "firmware/cnip/cnip_sar.h"
#include "platform/executive/executive.h"

namespace cstest {

namespace {

// Keeps other tasks from running for the length of a scope, so a reader of log_ cannot meet a
// push_back half done. In log() the returned copy is complete before the destructor lets tasks run
// again.
struct DispatchOff {
  DispatchOff() { _Thread_Disable_dispatch(); }
  ~DispatchOff() { _Thread_Enable_dispatch(); }
};

Bytes packet_of(const cnip_msg* m) { return Bytes(m->pkt, m->pkt + cnip_rd16(m->pkt)); }

// Needs a packet of at least 20 bytes plus its extension. Byte 4 counts the extension in 4-byte
// words: a value of 3 means 12 bytes, so the payload starts at offset 32.
cnip_msg* msg_of(const Bytes& pkt) {
  size_t ext = 4 * size_t(pkt[4]);
  cnip_msg* m = cnip_alloc_msg(pkt[3], int(pkt.size() - 20 - ext));
  if (m == nullptr) return nullptr;
  std::memcpy(m->pkt, pkt.data(), pkt.size());
  m->payload = m->pkt + 20 + ext;
  m->payload_len = uint16_t(pkt.size() - 20 - ext);
  return m;
}

}  // namespace

Bytes cr_body(uint32_t datetime, cnip_addr addr, int domains, int nids, uint8_t cea709_flags) {
  cnip_cr cr{};
  cr.datetime = datetime;
  cr.ucast_ip = addr.ip;
  cr.ucast_port = addr.port;
  cr.node_type = 1;
  cr.cri.flags = cea709_flags;
  for (int i = 0; i < nids; ++i) {
    // The index in the last byte keeps the NIDs of one CR distinct for up to 256 of them.
    uint8_t id[6] = {0x80, 0, 0, uint8_t(addr.ip), uint8_t(addr.port), uint8_t(i)};
    cri_nid_add(&cr.cri, id);
  }
  for (int d = 0; d < domains; ++d) {
    uint8_t id[6] = {uint8_t(d + 1), 0, 0, 0, 0, 0};
    cri_dom_add(&cr.cri, 1, id, 0, 0);
    // The bit repeats every eight domains: d = 9 sets bit 1, giving 2.
    cr.cri.doms[d].subnet_mask[0] = uint8_t(1 << (d % 8));
    if (nids > 0) cri_sn_add(&cr.cri, uint8_t(d + 1), 1, d, 0);
  }
  Bytes b(size_t(cnip_calc_cr_pkt_size(&cr)));
  cnip_cr_to_buffer(&cr, b.data(), int(b.size()));
  // The cri_*_add calls hang lists on cr.cri, which must be released once the buffer is written.
  cri_clear(&cr.cri);
  return b;
}

CsStandin::~CsStandin() { close(); }

// The demux keeps this object as its callback argument, so the object must stay in place until
// close.
bool CsStandin::open(uint32_t ip, uint16_t port, const uint8_t* secret) {
  ip_ = ip;
  if (cnip_msg_pool_init() != 0) return false;
  pooled_ = true;
  if (cnip_demux_init(0, port, 0, received, this, &di_) != 0) {
    di_ = nullptr;
    // pooled_ is already true here, so close gives the pool reference back and a failed open
    // leaves nothing held.
    close();
    return false;
  }
  port_ = di_->port;
  if (secret != nullptr) cnip_demux_set_security(di_, 1, secret, 16);
  return true;
}

// The demux goes first, because its callback works on collecting_ and on pool messages. Clearing
// di_, collecting_ and pooled_ makes a second call harmless, which the destructor relies on after
// an explicit close.
void CsStandin::close() {
  if (di_ != nullptr) cnip_demux_shutdown(di_);
  di_ = nullptr;
  for (Collect& c : collecting_) cnip_sar_free(static_cast<cnip_sar_ctx*>(c.ctx));
  collecting_.clear();
  if (pooled_) cnip_msg_pool_free();
  pooled_ = false;
}

// Restores behaviour and data between tests while the demux stays open; segments being collected,
// ts_ip and ts_port are left as they are.
void CsStandin::reset() {
  cm_datetime = 0x1000;
  sl_datetime = 0;
  sl.clear();
  cto = 0;
  members.clear();
  open_channel = answer = take_crs = push_dc = true;
  refuse_reason = -1;
  piece = 504;
  one_segment = false;
  hook = nullptr;
  clear_log();
}

// Port 0 matches any port, and the first member in list order wins. The pointer is good only until
// members grows or shrinks.
Member* CsStandin::find(uint32_t ip, uint16_t port) {
  for (Member& m : members) {
    if (m.addr.ip == ip && (port == 0 || m.addr.port == port)) return &m;
  }
  return nullptr;
}

// The reference is into the vector, so the next add or removal can invalidate it.
Member& CsStandin::add_member(cnip_addr a, uint32_t cr_datetime, Bytes cr) {
  Member m;
  m.addr = a;
  m.cr_datetime = cr_datetime;
  m.cr = std::move(cr);
  members.push_back(m);
  return members.back();
}

void CsStandin::remove_member(uint32_t ip, uint16_t port) {
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const Member& m) { return m.addr.ip == ip && m.addr.port == port; }),
                members.end());
}

void CsStandin::push() {
  for (const Member& m : members) {
    if (m.registered) send_dc(m);
  }
}

std::vector<Rx> CsStandin::log() const {
  DispatchOff off;
  return log_;
}

std::vector<Rx> CsStandin::log_of(uint8_t type) const {
  std::vector<Rx> out;
  for (const Rx& r : log()) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

int CsStandin::count(uint8_t type) const { return int(log_of(type).size()); }

void CsStandin::clear_log() {
  DispatchOff off;
  log_.clear();
}

// Accepts null, so callers can pass an allocation's result straight in. The destination list
// points into the message itself and so lives as long as it does. Callers do not touch or free m
// afterwards.
void CsStandin::send_msg(cnip_msg* m, cnip_addr to) {
  if (m == nullptr) return;
  m->peer = to;
  m->dest_list = &m->peer;
  m->dest_cnt = 1;
  cnip_demux_xmt_msg(di_, m);
}

void CsStandin::send(const Bytes& pkt, cnip_addr to) { send_msg(msg_of(pkt), to); }

Bytes CsStandin::dc_pkt(const Member& m) const {
  cnip_dc d{};
  // A member without a DC datetime of its own gets the channel's CM datetime.
  d.datetime = m.dc_datetime != 0 ? m.dc_datetime : cm_datetime;
  d.cnip_flags = m.cnip_flags;
  d.router_type = m.router_type;
  d.cea709_flags = m.cea709_flags;
  d.node_type = m.node_type;
  d.ip = m.addr.ip;
  d.port = m.addr.port;
  d.cm_datetime = cm_datetime;
  d.sl_datetime = sl_datetime;
  d.cs_ip = ip_;
  d.cs_port = port_;
  d.cto = cto;
  d.ts_ip[0] = ts_ip;
  d.ts_port[0] = ts_port;
  std::strncpy(d.name, m.name.c_str(), CNIP_DC_NAME_MAX);
  cnip_msg* msg = cnip_alloc_dc_devreg(&d, CNIP_PKT_DC);
  if (msg == nullptr) return {};
  Bytes b = packet_of(msg);
  cnip_free_msg(msg);
  return b;
}

void CsStandin::send_dc(const Member& m) {
  Bytes b = dc_pkt(m);
  // dc_pkt returns no bytes when allocation fails, and msg_of would read header bytes from them.
  if (!b.empty()) send(b, m.addr);
}

void CsStandin::send_ack(cnip_addr to, uint8_t reason, uint16_t req_id, uint8_t seg) {
  cnip_ack ack{0, reason, seg, req_id};
  send_msg(cnip_alloc_acknowledge(&ack), to);
}

// A 16-byte head, then 12 bytes a member, registered or not: three members give 52 bytes with
// entries at 16, 28 and 40. Bytes not written stay zero.
Bytes CsStandin::cm_body() const {
  Bytes b(16 + 12 * members.size(), 0);
  cnip_wr32(&b.at(0), cm_datetime);
  cnip_wr32(&b.at(4), sl_datetime);
  cnip_wr16(&b.at(12), uint16_t(members.size()));
  uint8_t* p = b.data() + 16;
  for (const Member& m : members) {
    cnip_wr32(p, m.addr.ip);
    cnip_wr16(p + 4, m.addr.port);
    cnip_wr32(p + 8, m.cr_datetime);
    p += 12;
  }
  return b;
}

// An 8-byte head and 8 bytes an address, so two addresses give 24 bytes. The count is a single
// byte, which limits sl to 255 entries.
Bytes CsStandin::sl_body() const {
  Bytes b(8 + 8 * sl.size(), 0);
  cnip_wr32(&b.at(0), sl_datetime);
  b.at(4) = uint8_t(sl.size());
  uint8_t* p = b.data() + 8;
  for (const cnip_addr& a : sl) {
    cnip_wr32(p, a.ip);
    cnip_wr16(p + 4, a.port);
    p += 8;
  }
  return b;
}

// Takes ownership of m. A packet too long for one datagram is cut up whole, header included: with
// piece 504, 1200 bytes become segments 0, 1 and 2 of 504, 504 and 192 bytes, the last flagged
// CNIP_SEG_LAST. Sending starts at the segment asked for; one past the end sends nothing.
void CsStandin::send_answer(cnip_msg* m, cnip_addr to, const cnip_req& req) {
  if (m == nullptr) return;
  int total = cnip_rd16(m->pkt);
  if (total <= CNIP_SAR_SEG_MAX) {
    send_msg(m, to);
    return;
  }
  // CM, SL and CR bodies all begin with their datetime, which every segment repeats so the
  // receiver can tell which list or CR a piece belongs to.
  uint32_t datetime = cnip_rd32(m->payload);
  // one_segment overrides a request for all segments, making the member ask for them one by one.
  bool all = (req.flags & CNIP_REQ_ALL_SEGS) != 0 && !one_segment;
  for (int n = req.seg; piece * n < total; ++n) {
    int at = piece * n;
    int len = std::min(piece, total - at);
    cnip_seg head{datetime, uint8_t(CNIP_SEG_FLAG | (at + len >= total ? CNIP_SEG_LAST : 0)), uint8_t(n), req.req_id};
    send_msg(cnip_alloc_segment(&head, m->pkt + at, len), to);
    if (!all) break;
  }
  cnip_free_msg(m);
}

void CsStandin::received(cnip_msg* m, void* user) {
  auto* self = static_cast<CsStandin*>(user);
  Rx rx;
  rx.tick = rtems_clock_ticks_since_boot();
  rx.type = m->pkt[CNIP_HDR_TYPE_OFS];
  rx.peer = m->peer;
  rx.pkt = packet_of(m);
  rx.payload = Bytes(m->payload, m->payload + m->payload_len);
  rx.ext = m->pkt[CNIP_HDR_EXT_OFS] != 0;
  {
    // The block ends before the hook runs, so the hook and the answers run with dispatching on.
    // Logging first means packets the hook takes are logged too.
    DispatchOff off;
    self->log_.push_back(rx);
  }
  if (self->hook && self->hook(rx)) {
    cnip_free_msg(m);
    return;
  }
  self->serve(rx, m);
}

// Owns m and frees it at the end, except for a segment, which it hands over. With answer or
// take_crs off, the packets concerned are dropped without a reply.
void CsStandin::serve(const Rx& rx, cnip_msg* m) {
  switch (rx.type) {
    case CNIP_PKT_DEVREG:
      registration(rx);
      break;
    case CNIP_PKT_CM_REQ:
    case CNIP_PKT_SL_REQ:
    case CNIP_PKT_CR_REQ:
      if (answer) request(rx);
      break;
    case CNIP_PKT_CR:
      if (take_crs) own_cr(rx, rx.payload.data(), int(rx.payload.size()));
      break;
    case CNIP_PKT_SEGMENT:
      if (take_crs) {
        segment(rx, m);
        return;
      }
      break;
    default:
      break;
  }
  cnip_free_msg(m);
}

void CsStandin::registration(const Rx& rx) {
  cnip_dc dc{};
  if (cnip_buffer_to_dc(rx.payload.data(), int(rx.payload.size()), &dc) == 0) return;
  // Checked before the member list is touched, so a refused device leaves no trace in it.
  if (refuse_reason >= 0) {
    send_ack(rx.peer, uint8_t(refuse_reason));
    return;
  }
  Member* mem = find(dc.ip, dc.port);
  bool changed = false;
  if (mem == nullptr) {
    if (!open_channel) {
      send_ack(rx.peer, CNIP_ACK_NOT_AVAILABLE);
      return;
    }
    mem = &add_member(cnip_addr{dc.ip, dc.port, 0});
    touch_cm();
    changed = true;
  }
  mem->registered = true;
  mem->dc_datetime = dc.datetime != 0 ? dc.datetime : cm_datetime;
  mem->cnip_flags = dc.cnip_flags;
  mem->router_type = dc.router_type;
  mem->cea709_flags = dc.cea709_flags;
  mem->node_type = dc.node_type;
  mem->name = dc.name;
  Member copy = *mem;
  // The new member is already marked registered, so push reaches it along with the others and it
  // gets one DC, not two. A known member, or any with push_dc off, is answered alone.
  if (changed && push_dc) {
    push();
  } else {
    send_dc(copy);
  }
}

void CsStandin::request(const Rx& rx) {
  cnip_req req{};
  if (cnip_buffer_to_req(rx.payload.data(), int(rx.payload.size()), &req) == 0) return;
  cnip_msg* m = nullptr;
  if (rx.type == CNIP_PKT_CM_REQ) {
    Bytes b = cm_body();
    m = cnip_alloc_msg(CNIP_PKT_CM, int(b.size()));
    if (m != nullptr) std::memcpy(m->payload, b.data(), b.size());
  } else if (rx.type == CNIP_PKT_SL_REQ) {
    Bytes b = sl_body();
    m = cnip_alloc_msg(CNIP_PKT_SL, int(b.size()));
    if (m != nullptr) std::memcpy(m->payload, b.data(), b.size());
  } else {
    // The member asked for; by IP alone the first one that is not the
    // requester.
    const Member* found = nullptr;
    for (const Member& mem : members) {
      if (mem.addr.ip != req.ip || mem.cr.empty()) continue;
      // With members on ports 1628 and 1629 of one address, a request from 1628 naming port 0 gets
      // the CR of 1629.
      if (req.port != 0 ? mem.addr.port == req.port : !(mem.addr.ip == rx.peer.ip && mem.addr.port == rx.peer.port)) {
        found = &mem;
        break;
      }
    }
    if (found == nullptr) {
      // Echoes the request id and segment so the requester can match the refusal to its request.
      send_ack(rx.peer, CNIP_ACK_NOT_AVAILABLE, req.req_id, req.seg);
      return;
    }
    m = cnip_alloc_msg(CNIP_PKT_CR, int(found->cr.size()));
    if (m != nullptr) std::memcpy(m->payload, found->cr.data(), found->cr.size());
  }
  send_answer(m, rx.peer, req);
}

void CsStandin::own_cr(const Rx& rx, const uint8_t* body, int len) {
  if (len < 28) return;
  uint32_t ip = cnip_rd32(body + 12);
  uint16_t port = cnip_rd16(body + 6);
  uint32_t datetime = cnip_rd32(body);
  Member* mem = find(ip, port);
  // find takes port 0 as a wildcard, so the port is compared again to keep a CR naming port 0 from
  // landing on some other member.
  if (mem == nullptr || mem->addr.port != port) return;
  bool changed = false;
  // Only a strictly newer CR is stored. A repeat with the same datetime is still acknowledged but
  // causes no new CM and no push.
  if (datetime > mem->cr_datetime) {
    mem->cr_datetime = datetime;
    mem->cr.assign(body, body + len);
    touch_cm();
    changed = true;
  }
  send_ack(rx.peer, CNIP_ACK_ACCEPTED);
  if (changed && push_dc) push();
}

// Takes ownership of m: it is freed on each early exit, or kept by the reassembly context once
// cnip_sar_add_seg returns 0. Collections are told apart by sender address, port and request id,
// and only a first segment of a CR opens one.
void CsStandin::segment(const Rx& rx, cnip_msg* m) {
  cnip_seg_info info{};
  int n = cnip_msg_seg_0_info(m, &info);
  cnip_seg head{};
  if (m->payload_len < 8 || cnip_buffer_to_seg(m->payload, 8, &head) == 0) {
    cnip_free_msg(m);
    return;
  }
  Collect* c = nullptr;
  for (Collect& k : collecting_) {
    if (k.from.ip == rx.peer.ip && k.from.port == rx.peer.port && k.req_id == head.req_id) c = &k;
  }
  if (c == nullptr) {
    if (n != 0 || info.type != CNIP_PKT_CR) {
      cnip_free_msg(m);
      return;
    }
    collecting_.push_back(
        Collect{rx.peer, head.req_id, cnip_sar_alloc(CNIP_PKT_CR_REQ, head.req_id, &rx.peer, 0, 0, 0, nullptr)});
    c = &collecting_.back();
  }
  auto* ctx = static_cast<cnip_sar_ctx*>(c->ctx);
  if (ctx == nullptr || cnip_sar_add_seg(ctx, m) != 0) {
    cnip_free_msg(m);
    return;
  }
  cnip_msg* whole = cnip_sar_reassemble_msg(ctx);
  if (whole == nullptr) {
    // True only while a single segment is held and the last has not been seen, so later arrivals
    // do not repeat the request. The collection stays open until the CR is whole.
    if (ctx->segs != nullptr && ctx->segs->next == nullptr && ctx->final_seg < 0) {
      // The first segment of an unasked CR: ask for the rest.
      cnip_msg* req = cnip_sar_build_req_msg(ctx);
      if (req != nullptr) cnip_demux_xmt_msg(di_, req);
    }
    return;
  }
  Rx whole_rx = rx;
  whole_rx.type = CNIP_PKT_CR;
  // The body lies inside whole, so own_cr must finish before the message is freed.
  own_cr(whole_rx, whole->payload, whole->payload_len);
  cnip_free_msg(whole);
  cnip_sar_free(ctx);
  // Turns the pointer back into an index for erase. The context is freed separately just before,
  // since the entry holds it only as a plain pointer.
  collecting_.erase(collecting_.begin() + (c - collecting_.data()));
}

}  // namespace cstest
