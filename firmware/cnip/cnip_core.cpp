// The data path: outbound routing by membership list, channel routing or
// send list; inbound stale and sequence checks, escrow and delivery.
#include "firmware/cnip/cnip_core.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/cnip/cnip_cc_call.h"
#include "firmware/cnip/cnip_cc_inst.h"
#include "firmware/cnip/cnip_cc_stat.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/cnip/sntp.h"
#include "firmware/include/cea709_frame.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// Frames from the CEA-709 side are copied into packets and queued by cnip_core_rcv_cn; the owner
// thread then passes them to cnip_core_route_cn_msg, which stamps them, settles the routing mode
// and sends them through cnip_core_xmt_msg, where session and sequence number are written. Packets
// from the channel enter at cnip_core_rcv_ip, pass the age and sequence checks and leave as a
// chain through cn_cb. The peer records behind seq_list serve both directions, while session_id,
// next_seq and routing_mode belong to sending. A function that takes a message also disposes of
// it, by freeing it, holding it in escrow or handing it on.
constexpr const char* kSrc = "cnip_core";

bool is_device(const cnip_ccrtr_inst* inst) { return inst != nullptr && inst->tag == CNIP_CCRTR_TAG; }

// The instance keeps the head of the peer record list in its escrow field under another type. The
// result is a reference, so that insertion, pruning and flushing can replace the head through it.
cnip_seq_rec*& seq_list(cnip_ccrtr_inst* inst) { return reinterpret_cast<cnip_seq_rec*&>(inst->escrow); }

uint16_t pkt_size(const cnip_msg* msg) { return cnip_rd16(msg->pkt + CNIP_HDR_SIZE_OFS); }

// Rounds down: 64 ms at 100 ticks a second gives 6 ticks. A result of 0 makes a held packet due at
// once.
uint32_t eto_ticks(const cnip_ccrtr_inst* inst) { return uint32_t(inst->dc.eto) * time_ticks_per_second() / 1000u; }

bool escrow_on(const cnip_ccrtr_inst* inst) { return (inst->dc.dev_flags & CNIP_DEV_ESCROW) != 0; }

// ---------------------------------------------------------------- frame fields

// What the routing reads of a frame (bytes of the payload).
struct cn_addr {
  int fmt;        // 0 broadcast, 1 group, 2 subnet/node, 3 unique node id
  int dom_len;    // 0, 1, 3 or 6
  int addr_len;   // address field bytes from byte 2
  bool complete;  // the frame holds its address field and domain
};

// Under two bytes fmt stays -1; with two or three bytes the format and domain length are known but
// complete stays false. Callers must see complete before they read address or domain bytes.
cn_addr frame_fields(const uint8_t* f, int len) {
  cn_addr a{-1, 0, 0, false};
  if (len < 2) return a;
  a.fmt = int(cea709_addr_format(f));
  a.dom_len = int(cea709_domain_length(f));
  if (len < 4) return a;
  a.addr_len = pbyAddrLen[a.fmt] + ((f[CEA709_SRC_NODE] & CEA709_SRC_SELECTOR) ? 0 : 2);
  // Two leading bytes, the address field and the domain must fit: a 4-byte address field with a
  // 1-byte domain needs at least 7 bytes.
  a.complete = 2 + a.addr_len + a.dom_len <= len;
  return a;
}

// Bits count from the low end of each byte: n = 10 is bit 2 of byte 1. As n reaches 255, the mask
// must have 32 bytes.
bool mask_bit(const uint8_t* mask, uint8_t n) { return (mask[n / 8] >> (n % 8)) & 1; }

// The domain follows the address field. Lengths are compared first, so that the byte comparison
// stays within the frame's own domain; two zero-length domains match.
bool cr_dom_msg_cmp(const cnip_dom& d, const uint8_t* f, const cn_addr& a) {
  return d.len == a.dom_len && std::memcmp(d.id, f + 2 + a.addr_len, size_t(a.dom_len)) == 0;
}

bool cr_sn_msg_cmp(const cnip_sn& sn, const uint8_t* f) { return sn.subnet == f[4] && sn.node == (f[5] & 0x7F); }

bool cr_nid_msg_cmp(const cnip_nid& nid, const uint8_t* f) { return std::memcmp(nid.id, f + 5, CNIP_NID_SIZE) == 0; }

// A record that matches the domain but whose mask refuses the frame does not end the search, since
// a later record may still match. Outside group frames, destination subnet 0 passes on the domain
// match alone.
bool cnip_core_route_forward(const cnip_cri& cri, const uint8_t* f, const cn_addr& a) {
  for (int i = 0; i < cri.dom_cnt; ++i) {
    const cnip_dom& d = cri.doms[i];
    if (!cr_dom_msg_cmp(d, f, a)) continue;
    if (a.fmt == 1) {
      if (mask_bit(d.group_mask, f[4])) {
        CNIP_DBG(CNIP_DBG_CORE, ": ->router forwards group %d\n", f[4]);
        return true;
      }
    } else if (f[4] == 0) {
      CNIP_DBG(CNIP_DBG_CORE, ": ->router forwards */x\n");
      return true;
    } else if (mask_bit(d.subnet_mask, f[4])) {
      CNIP_DBG(CNIP_DBG_CORE, ": ->router forwards subnet %d\n", f[4]);
      return true;
    }
  }
  return false;
}

bool cnip_core_route_device(const cnip_cri& cri, const uint8_t* f, const cn_addr& a) {
  if (a.fmt == 1) return false;
  // A unique node id decides by itself here; the frame's domain is not compared for this format.
  if (a.fmt == 3) {
    for (int i = 0; i < cri.nid_cnt; ++i) {
      if (cr_nid_msg_cmp(cri.nids[i], f)) {
        CNIP_DBG(CNIP_DBG_CORE, ": ->device accepts NID\n");
        return true;
      }
    }
    return false;
  }
  for (int i = 0; i < cri.sn_cnt; ++i) {
    const cnip_sn& sn = cri.sns[i];
    // An index past the domains in use skips the entry, so doms is not read beyond its filled
    // part.
    if (sn.dom_idx >= cri.dom_cnt || !cr_dom_msg_cmp(cri.doms[sn.dom_idx], f, a)) continue;
    if (a.fmt == 2) {
      if (cr_sn_msg_cmp(sn, f)) {
        CNIP_DBG(CNIP_DBG_CORE, ": ->device accepts %d/%d.\n", sn.subnet, sn.node);
        return true;
      }
    } else if (f[4] == 0) {
      CNIP_DBG(CNIP_DBG_CORE, ": ->device accepts */*\n");
      return true;
    } else if (sn.subnet == f[4]) {
      CNIP_DBG(CNIP_DBG_CORE, ": ->device accepts %d/*\n", sn.subnet);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- sequence records

void free_chain(cnip_msg* m) {
  while (m != nullptr) {
    // The link is read and cleared before the packet is freed, because nothing of it may be
    // touched afterwards.
    cnip_msg* next = m->next;
    m->next = nullptr;
    cnip_free_msg(m);
    m = next;
  }
}

// Discards the held packets without delivering them. The expected number is left as it was, so the
// caller must set it anew or free the record.
void cnip_core_escrow_flush(cnip_seq_rec* rec) {
  if (rec->escrow != nullptr) CNIP_DBG(CNIP_DBG_CORE, ": 0x%08x:%d: flush\n", unsigned(rec->ip), rec->port);
  free_chain(rec->escrow);
  rec->escrow = nullptr;
}

bool in_cm(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  for (int i = 0; i < inst->cm.count; ++i) {
    const cnip_cm_entry& e = inst->cm.entries[i];
    if (e.ip == ip && (port == 0 || e.port == port)) return true;
  }
  return false;
}

// An exact match, else a new record when the peer is in the CM (with the
// key's port, 0 = any); null when it is not.
cnip_seq_rec* cnip_core_find_seq_rec(cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  for (cnip_seq_rec* r = seq_list(inst); r != nullptr; r = r->next) {
    // Ports are compared exactly, so a record under port 0 and one under a real port are different
    // peers. Sending and receiving must therefore build the key by the same NAT rule.
    if (r->ip == ip && r->port == port) return r;
  }
  // Membership is tested just when a record is made; an existing one keeps serving its peer until
  // cnip_core_prune_seq_rec or a flushing reset removes it.
  if (!in_cm(inst, ip, port)) return nullptr;
  auto* r = static_cast<cnip_seq_rec*>(std::calloc(1, sizeof(cnip_seq_rec)));
  if (r == nullptr) return nullptr;
  r->ip = ip;
  r->port = port;
  // The zeroed rcv_cnt makes cnip_core_check_seq take session and number from the first packet
  // received; the numbers sent start at 1.
  r->xmt_seq = 1;
  r->next = seq_list(inst);
  seq_list(inst) = r;
  CNIP_DBG(CNIP_DBG_CORE, ": added seq rec for 0x%08x:%d\n", unsigned(ip), port);
  return r;
}

uint32_t seq_of(const cnip_msg* m) { return cnip_rd32(m->pkt + CNIP_HDR_SEQ_OFS); }

// The run of held packets from the expected number on, detached.
cnip_msg* cnip_core_escrow_get(cnip_seq_rec* rec) {
  cnip_msg* head = rec->escrow;
  cnip_msg* last = nullptr;
  // With 5 expected and 5, 6, 8 held, the run is 5 and 6, the expected number becomes 7 and 8
  // stays. If the first held number is not the expected one, the list is left alone.
  for (cnip_msg* m = head; m != nullptr && seq_of(m) == rec->rcv_seq; m = m->next) {
    last = m;
    ++rec->rcv_seq;
  }
  if (last == nullptr) return nullptr;
  rec->escrow = last->next;
  // Without this cut, delivery would walk on into packets that are still held.
  last->next = nullptr;
  return head;
}

void dump_escrow(const cnip_seq_rec* rec) {
  if ((cnip_dbg_mask & CNIP_DBG_CORE) == 0) return;
  char line[160];
  int n = std::snprintf(line, sizeof line, "(");
  // Twelve bytes are kept in reserve: up to ten digits, the comma and the terminator.
  for (const cnip_msg* m = rec->escrow; m != nullptr && n < int(sizeof line) - 12; m = m->next) {
    n += std::snprintf(line + n, sizeof line - size_t(n), "%u,", unsigned(seq_of(m)));
  }
  CNIP_DBG(CNIP_DBG_CORE, ": escrow for 0x%08x:%d = %s)\n", unsigned(rec->ip), rec->port, line);
}

// Finds the peer whose head packet is due first and sets the timer for it. Looking at the heads is
// enough because cnip_core_eto tests the heads too. With nothing held the timer is not touched.
void cnip_core_schedule_eto(cnip_ccrtr_inst* inst) {
  uint32_t eto = eto_ticks(inst);
  uint32_t now = rtems_clock_ticks_since_boot();
  bool any = false;
  int32_t least = int32_t(eto);
  for (cnip_seq_rec* r = seq_list(inst); r != nullptr; r = r->next) {
    if (r->escrow == nullptr) continue;
    // The signed difference stays right when the tick counter wraps. With an escrow time of 6
    // ticks, a packet held since tick 1000 has 2 left at tick 1004 and -2 at tick 1008.
    int32_t remaining = int32_t(r->escrow->escrow_time + eto - now);
    if (!any || remaining < least) least = remaining;
    any = true;
  }
  if (!any) return;
  if (least <= 0) {
    CNIP_DBG(CNIP_DBG_CORE, ": schedule ETO right away.\n");
    // An overdue packet goes through the control queue instead of a direct call, since
    // cnip_core_eto itself ends by calling this function. If the queue refuses the event, a
    // one-tick timer takes its place.
    evqueue_event ev{0, CNIP_EV_ETO, 0, inst};
    if (evqueue_add(inst->ctl_queue, &ev) < 0) cnip_rto_after(inst->eto_timer, 1);
    return;
  }
  if (least > int32_t(eto)) least = int32_t(eto);
  CNIP_DBG(CNIP_DBG_CORE, ": schedule ETO after %d ms.\n", int(uint64_t(least) * 1000u / time_ticks_per_second()));
  cnip_rto_after(inst->eto_timer, uint32_t(least));
}

// Puts the packet into the peer's escrow; the run to deliver when the
// escrow overflows, else null.
cnip_msg* cnip_core_escrow_add(cnip_ccrtr_inst* inst, cnip_seq_rec* rec, cnip_msg* msg) {
  uint32_t seq = seq_of(msg);
  cnip_msg** at = &rec->escrow;
  int held = 0;
  while (*at != nullptr) {
    // The signed distance keeps the order across the wrap: number 1 lies 2 after 0xFFFFFFFF, so it
    // is sorted behind it.
    int32_t d = int32_t(seq_of(*at) - seq);
    if (d == 0) {
      CNIP_DBG(CNIP_DBG_CORE, ": DROP: message is a duplicate\n");
      ++inst->drop_dup;
      ++inst->stat[CNIP_STW_LT_STALE];
      cnip_free_msg(msg);
      return nullptr;
    }
    if (d > 0) break;
    at = &(*at)->next;
    ++held;
  }
  msg->next = *at;
  *at = msg;
  msg->escrow_time = rtems_clock_ticks_since_boot();
  // The first loop counted the packets before the new one; this adds those after it, so held + 1
  // is the whole list.
  for (cnip_msg* m = msg->next; m != nullptr; m = m->next) ++held;
  dump_escrow(rec);
  cnip_msg* run = nullptr;
  if (held + 1 > CNIP_ESCROW_MAX) {
    // The missing numbers before the oldest packet are given up. With 5 expected and 7, 8, 10, 11
    // held, the arrival of 13 delivers 7 and 8, expects 9 and keeps 10, 11 and 13. If 5 or 6
    // arrives later, it is dropped as out-dated.
    rec->rcv_seq = seq_of(rec->escrow);
    CNIP_DBG(CNIP_DBG_CORE, ": escrow full, xmt msgs from %u\n", unsigned(rec->rcv_seq));
    run = cnip_core_escrow_get(rec);
  }
  cnip_core_schedule_eto(inst);
  return run;
}

// The chain of packets to deliver for one received packet (null: none).
cnip_msg* cnip_core_check_seq(cnip_ccrtr_inst* inst, cnip_msg* msg) {
  // Peers behind one NAT address differ by port alone, so the port joins the key there. Otherwise
  // 0 stands for the address as a whole.
  uint16_t key_port = (inst->flags & CNIP_IF_NAT) ? msg->peer.port : uint16_t(0);
  cnip_seq_rec* rec = cnip_core_find_seq_rec(inst, msg->peer.ip, key_port);
  // Null means that the peer is not in the membership list or that no record could be allocated;
  // either way the packet is freed.
  if (rec == nullptr) {
    CNIP_DBG(CNIP_DBG_CORE, ": DROP: message from invalid source.\n");
    cnip_free_msg(msg);
    return nullptr;
  }
  uint32_t sid = cnip_rd32(msg->pkt + CNIP_HDR_SESSION_OFS);
  uint32_t seq = seq_of(msg);
  // The first packet sets the starting point, so the distance computed below is 0 and it is
  // delivered.
  if (rec->rcv_cnt == 0) {
    rec->session_id = sid;
    rec->rcv_seq = seq;
  }
  ++rec->rcv_cnt;
  if (sid != rec->session_id) {
    // Held packets carry numbers of the old session, which cannot be ordered against the new ones.
    // They are discarded, and this packet's number becomes the new starting point.
    cnip_core_escrow_flush(rec);
    rec->session_id = sid;
    rec->rcv_seq = seq + 1;
    CNIP_DBG(CNIP_DBG_CORE, ": new session for 0x%08x:%d: SID=%u, SEQ=%u.\n", unsigned(rec->ip), rec->port,
             unsigned(sid), unsigned(seq));
    return msg;
  }
  // With 5 expected, number 4 gives -1 and is dropped, 5 gives 0 and is delivered, and 7 gives 2
  // and is a gap.
  int32_t d = int32_t(seq - rec->rcv_seq);
  if (d < 0) {
    CNIP_DBG(CNIP_DBG_CORE, ": DROP: sequence out-dated.\n");
    ++inst->drop_seq;
    ++inst->stat[CNIP_STW_LT_STALE];
    cnip_free_msg(msg);
    return nullptr;
  }
  if (d == 0) {
    // This must precede cnip_core_escrow_get, which compares held packets with the expected
    // number. With 5 expected and 6, 7, 9 held, the arrival of 5 yields the chain 5, 6, 7 and
    // leaves 9 waiting for 8.
    rec->rcv_seq = seq + 1;
    if (escrow_on(inst)) {
      msg->next = cnip_core_escrow_get(rec);
      if (msg->next != nullptr) cnip_core_schedule_eto(inst);
    }
    return msg;
  }
  if (!escrow_on(inst)) {
    // Without escrow the gap is accepted at once; the skipped packets count as out-dated if they
    // still arrive.
    rec->rcv_seq = seq + 1;
    return msg;
  }
  return cnip_core_escrow_add(inst, rec, msg);
}

// True when the packet may pass; otherwise it is counted and freed.
bool cnip_core_check_stale(cnip_ccrtr_inst* inst, cnip_msg* msg) {
  // A missing stamp, an unsynced clock and too great an age are tested in that order. The age is a
  // signed difference, so a stamp ahead of the local clock passes. With a limit of 1000, an age of
  // 1000 passes and 1001 is dropped.
  uint32_t stamp = cnip_rd32(msg->pkt + CNIP_HDR_TSTAMP_OFS);
  if (stamp == 0) {
    CNIP_DBG(CNIP_DBG_CORE, ": DROP: message has no timestamp.\n");
    ++inst->drop_tstamp;
  } else if (sntp_poll_count == 0) {
    CNIP_DBG(CNIP_DBG_CORE, ": DROP: time not synced.\n");
  } else if (int32_t(sntp_ms_timestamp() - stamp) > int32_t(inst->dc.cto)) {
    CNIP_DBG(CNIP_DBG_CORE, ": DROP: stale packet (CTO=%d).\n", inst->dc.cto);
  } else {
    return true;
  }
  ++inst->stat[CNIP_STW_LT_STALE];
  cnip_free_msg(msg);
  return false;
}

// Frees the whole chain even when no callback is set. The callback gets the payload with its two
// CRC bytes and must copy what it keeps, because the packet is released right after it returns.
int cnip_core_deliver_to_cn(cnip_ccrtr_inst* inst, cnip_msg* chain) {
  int n = 0;
  while (chain != nullptr) {
    cnip_msg* m = chain;
    chain = m->next;
    m->next = nullptr;
    if (inst->cn_cb != nullptr) {
      CNIP_DBG(CNIP_DBG_CORE, ": deliver to CN.\n");
      ++inst->stat[CNIP_STW_LT_SENT];
      inst->cn_cb(m->payload, m->payload_len, inst->cn_user);
    }
    cnip_free_msg(m);
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------- sending

void address_to(cnip_msg* msg, uint32_t ip, uint16_t port) {
  msg->peer = cnip_addr{ip, port, 0};
  // The list points into the message itself and so lives as long as it does. A copy needs its own
  // call, or its list would not point at its own peer field.
  msg->dest_list = &msg->peer;
  msg->dest_cnt = 1;
}

// seq: the number of a membership-list or send-list packet.
int cnip_core_xmt_msg(cnip_ccrtr_inst* inst, cnip_msg* msg, uint32_t seq) {
  // In channel routing a peer sees just the frames chosen for it, so the number comes from the
  // peer's own counter and the caller's seq is ignored.
  if (inst->routing_mode == CNIP_MODE_CR) {
    cnip_seq_rec* rec = cnip_core_find_seq_rec(inst, msg->dest_list[0].ip,
                                               (inst->flags & CNIP_IF_NAT) ? msg->dest_list[0].port : uint16_t(0));
    if (rec == nullptr) {
      CNIP_DBG(CNIP_DBG_CORE, ": DROP: xmit destination 0x%08x not in CM list.\n", unsigned(msg->dest_list[0].ip));
      cnip_free_msg(msg);
      return 0;
    }
    seq = rec->xmt_seq++;
  } else if (inst->routing_mode != CNIP_MODE_CM && inst->routing_mode != CNIP_MODE_SL) {
    // cnip_core_routing_mode_get has turned other values into CM before routing starts, so frames
    // from cnip_core_route_cn_msg do not get here.
    CNIP_CHECK(kSrc, false);
    cnip_free_msg(msg);
    return -1;
  }
  ++inst->stat[CNIP_STW_IP_SENT];
  inst->stat[CNIP_STW_IP_BYTES_SENT] += pkt_size(msg);
  // The session is written at this late point because settling the mode may have opened a new one
  // after the packet was built.
  cnip_wr32(msg->pkt + CNIP_HDR_SESSION_OFS, inst->session_id);
  cnip_wr32(msg->pkt + CNIP_HDR_SEQ_OFS, seq);
  return cnip_demux_xmt_msg(inst->demux, msg);
}

// Sends the message to each destination in turn: every destination but
// the last gets a copy, the last one the message itself, so that a frame
// for one peer travels in the buffer it was put in.
struct cnip_fanout {
  cnip_ccrtr_inst* inst;
  cnip_msg* msg;
  uint32_t seq;
  bool holding = false;  // a destination is held back for the message itself
  cnip_addr held{};

  // Sending lags one destination behind. For A, B and C, the second call sends a copy to A, the
  // third a copy to B, and done sends the message itself to C. If no copy can be made, just that
  // destination misses the frame.
  void to(uint32_t ip, uint16_t port) {
    if (holding) {
      cnip_msg* c = cnip_clone_msg(msg);
      if (c != nullptr) {
        address_to(c, held.ip, held.port);
        cnip_core_xmt_msg(inst, c, seq);
      }
    }
    held = cnip_addr{ip, port, 0};
    holding = true;
  }
  // Must follow the last destination exactly once: it uses up the message, or frees it when there
  // was no destination.
  void done() {
    if (!holding) {
      cnip_free_msg(msg);
      return;
    }
    address_to(msg, held.ip, held.port);
    cnip_core_xmt_msg(inst, msg, seq);
  }
};

void cnip_core_route_by_cm(cnip_ccrtr_inst* inst, cnip_msg* msg) {
  cnip_fanout out{inst, msg, inst->next_seq++};
  for (int i = 0; i < inst->cm.count; ++i) {
    const cnip_cm_entry& e = inst->cm.entries[i];
    if (e.ip == inst->dc.ip && e.port == inst->dc.port) continue;
    out.to(e.ip, e.port);
  }
  out.done();
}

void cnip_core_route_by_sl(cnip_ccrtr_inst* inst, cnip_msg* msg) {
  std::vector<cnip_addr> dests(inst->sl.count);
  for (int i = 0; i < inst->sl.count; ++i) {
    dests[size_t(i)] = cnip_addr{inst->sl.entries[i].ip, inst->sl.entries[i].port, 0};
  }
  if (dests.empty()) {
    cnip_free_msg(msg);
    return;
  }
  // The list lives in this function's vector and is valid until the function returns. One message
  // with one number serves all the entries.
  msg->dest_list = dests.data();
  msg->dest_cnt = uint16_t(dests.size());
  cnip_core_xmt_msg(inst, msg, inst->next_seq++);
}

void cnip_core_route_by_cr(cnip_ccrtr_inst* inst, cnip_msg* msg) {
  // The last two payload bytes are the CRC, which the routing rules must not take for frame
  // content.
  int len = int(msg->payload_len) - 2;
  cnip_fanout out{inst, msg, 0};
  for (int i = 0; i < inst->cr_members_cnt; ++i) {
    const cnip_cr& cr = inst->cr_members[i].cr;
    if (cnip_core_cr_wants(&cr, msg->payload, len)) out.to(cr.ucast_ip, cr.ucast_port);
  }
  out.done();
}

bool has_cr_table(const cnip_ccrtr_inst* inst) { return inst->cr_members != nullptr && inst->cr_members_cnt > 0; }

bool sl_usable(const cnip_ccrtr_inst* inst) { return inst->dc.sl_datetime != 0 && inst->sl.count > 0; }

// Falls back when the tables for the stored mode are missing: SL goes to CR if there is a routing
// table, else to CM, and CR without a table goes to CM.
uint32_t cnip_core_routing_mode_get(cnip_ccrtr_inst* inst) {
  uint32_t mode = inst->routing_mode;
  if (mode == CNIP_MODE_CR) {
    if (!has_cr_table(inst)) mode = CNIP_MODE_CM;
  } else if (mode == CNIP_MODE_SL) {
    if (!sl_usable(inst)) mode = has_cr_table(inst) ? CNIP_MODE_CR : CNIP_MODE_CM;
  } else {
    mode = CNIP_MODE_CM;
  }
  if (mode != inst->routing_mode) {
    // The modes number packets differently, so a switch opens a new session, at which receivers
    // take a fresh starting number. The receive records stay.
    cnip_core_reset_session(inst, 1, false);
    inst->routing_mode = mode;
  }
  return mode;
}

}  // namespace

// ---------------------------------------------------------------- interfaces

int32_t cnip_core_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb callback, void* user) {
  return cnip_ccrtr_register_cn_cb(handle, callback, user);
}

int32_t cnip_core_rcv_cn(cnip_ccrtr_inst* handle, const uint8_t* frame, uint32_t length, const uint16_t* crc) {
  if (!CNIP_CHECK(kSrc, is_device(handle))) return -1;
  if (frame == nullptr || crc == nullptr || length + 2 > uint32_t(CNIP_PAYLOAD_MAX)) return -1;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_DATA, int(length + 2));
  if (msg == nullptr) {
    CNIP_DBG(CNIP_DBG_CORE, ": *** can't alloc msg.\n");
    ++handle->cn_alloc_fail;
    return -1;
  }
  std::memcpy(msg->payload, frame, length);
  msg->payload[length] = uint8_t(*crc >> 8);
  msg->payload[length + 1] = uint8_t(*crc);
  // Counted before queueing, so a frame refused by the queue appears here and in cn_queue_fail.
  ++handle->stat[CNIP_STW_LT_RCVD];
  evqueue_event ev{0, CNIP_EV_KDI_RCV, 0, msg};
  int left = evqueue_add(handle->cn_queue, &ev);
  if (left < 0) {
    ++handle->cn_queue_fail;
    cnip_free_msg(msg);
    return -1;
  }
  // From a successful evqueue_add on, the packet belongs to the owner thread and must not be
  // touched here.
  ++handle->cn_queued;
  if (left <= 15) {
    ++handle->cn_yields;
    // A zero delay gives up the processor to ready tasks of the same priority, so the queue can be
    // emptied before it fills.
    rtems_task_wake_after(0);
  }
  return 0;
}

int32_t cnip_core_get_stat(cnip_ccrtr_inst*, uint32_t* words) {
  if (words != nullptr) {
    words[0] = 0;
    words[1] = 0;
  }
  return 0;
}

const char* cnip_core_str_mode(uint32_t mode) {
  // Indexed by the mode, so the order must follow the values of the CNIP_MODE constants.
  static constexpr const char* kNames[] = {"offline", "CM", "CR", "SL"};
  return mode < 4 ? kNames[mode] : "err";
}

bool cnip_core_cr_wants(const cnip_cr* cr, const uint8_t* f, int len) {
  const cnip_cri& cri = cr->cri;
  // This rule and the repeater rule do not look at the frame, so they pass even one too short to
  // decode.
  if (cri.flags & CNIP_CRI_ALL_PACKETS) {
    CNIP_DBG(CNIP_DBG_CORE, ": ->router wants all pkts.\n");
    return true;
  }
  if (cri.router_type == CNIP_ROUTER_REPEATER && cri.dom_cnt > 0) {
    CNIP_DBG(CNIP_DBG_CORE, ": ->router gets all pkts as repeater.\n");
    return true;
  }
  cn_addr a = frame_fields(f, len);
  if (a.fmt < 0) return false;
  if ((cri.flags & CNIP_CRI_ALL_BROADCASTS) && a.fmt == 0) {
    CNIP_DBG(CNIP_DBG_CORE, ": ->router wants all bcasts.\n");
    return true;
  }
  // Tested before completeness because it needs just three bytes: a broadcast with no domain and
  // byte 2 equal to 0.
  if (len >= 3 && a.fmt == 0 && a.dom_len == 0 && f[2] == 0) {
    CNIP_DBG(CNIP_DBG_CORE, ": ->forward service pin msg.\n");
    return true;
  }
  if (!a.complete) return false;
  return cnip_core_route_forward(cri, f, a) || cnip_core_route_device(cri, f, a);
}

void cnip_core_route_cn_msg(cnip_ccrtr_inst* inst, cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, is_device(inst)) || msg == nullptr) {
    cnip_free_msg(msg);
    return;
  }
  if (!CNIP_CHECK(kSrc, msg->next == nullptr && msg->pkt[CNIP_HDR_TYPE_OFS] == CNIP_PKT_DATA)) {
    cnip_free_msg(msg);
    return;
  }
  msg->dest_cnt = 0;
  msg->dest_list = nullptr;
  // Stamp and NAT header go in before routing, so that the copies made for several destinations
  // carry them too.
  if (inst->dc.cto != 0) cnip_wr32(msg->pkt + CNIP_HDR_TSTAMP_OFS, sntp_ms_timestamp());
  if (inst->flags & CNIP_IF_NAT) {
    cnip_exthdr_nat nat{inst->own_ip, inst->nat_ip, inst->own_port, 0};
    if (cnip_msg_add_exthdr_nat(&nat, msg) != 0) {
      cnip_free_msg(msg);
      return;
    }
  }
  switch (cnip_core_routing_mode_get(inst)) {
    case CNIP_MODE_CM:
      cnip_core_route_by_cm(inst, msg);
      break;
    case CNIP_MODE_CR:
      cnip_core_route_by_cr(inst, msg);
      break;
    case CNIP_MODE_SL:
      cnip_core_route_by_sl(inst, msg);
      break;
    default:
      cnip_free_msg(msg);
      break;
  }
}

int cnip_core_rcv_ip(cnip_ccrtr_inst* inst, cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, is_device(inst)) || msg == nullptr) {
    cnip_free_msg(msg);
    return 0;
  }
  if (!CNIP_CHECK(kSrc, msg->next == nullptr && msg->pkt[CNIP_HDR_TYPE_OFS] == CNIP_PKT_DATA)) {
    cnip_free_msg(msg);
    return 0;
  }
  // The device's own packet coming back is dropped uncounted. The test uses the transport's port,
  // before a NAT header can replace it.
  if (msg->peer.ip == inst->own_ip && msg->peer.port == inst->own_port) {
    cnip_free_msg(msg);
    return 0;
  }
  cnip_exthdr_nat nat{};
  if (cnip_msg_get_exthdr_nat(&nat, msg) == 0) msg->peer.port = nat.priv_port;
  ++inst->stat[CNIP_STW_IP_RCVD];
  inst->stat[CNIP_STW_IP_BYTES_RCVD] += pkt_size(msg);
  // Checked before the sequence step, so that a malformed frame does not move the peer's expected
  // number.
  cn_addr a = frame_fields(msg->payload, int(msg->payload_len) - 2);
  if (!a.complete) {
    CNIP_DBG(CNIP_DBG_CORE, ": DROP: frame shorter than its address.\n");
    ++inst->stat[CNIP_STW_LT_STALE];
    cnip_free_msg(msg);
    return 0;
  }
  if (inst->dc.cto != 0 && !cnip_core_check_stale(inst, msg)) return 0;
  cnip_core_deliver_to_cn(inst, cnip_core_check_seq(inst, msg));
  return 0;
}

void cnip_core_eto(cnip_ccrtr_inst* inst) {
  if (!CNIP_CHECK(kSrc, is_device(inst))) return;
  CNIP_DBG(CNIP_DBG_CORE, ": ETO\n");
  uint32_t eto = eto_ticks(inst);
  uint32_t now = rtems_clock_ticks_since_boot();
  for (cnip_seq_rec* r = seq_list(inst); r != nullptr; r = r->next) {
    while (r->escrow != nullptr && now - r->escrow->escrow_time >= eto) {
      // The wait for the missing numbers ends here. With 5 expected and 7, 8, 10 held, an overdue
      // 7 releases 7 and 8; 10 is then judged by its own age. The head leaves in each round, so
      // the loop ends.
      r->rcv_seq = seq_of(r->escrow);
      cnip_core_deliver_to_cn(inst, cnip_core_escrow_get(r));
    }
  }
  cnip_core_schedule_eto(inst);
}

uint32_t cnip_core_routing_mode_calc(bool sl_ok, bool has_cr, int m, int r, int p, int s) {
  if (!sl_ok) return CNIP_MODE_CR;
  if (!has_cr) return CNIP_MODE_SL;
  // With m = 10, p = 1 and s = 8, three routing records give 7, below 8, hence CR; two give 9,
  // hence SL. Without a usable send list the answer is CR even with no table, which
  // cnip_core_routing_mode_get later turns into CM.
  return int64_t(m) + 1 + 2 * int64_t(p) - 2 * int64_t(r) >= int64_t(s) ? CNIP_MODE_SL : CNIP_MODE_CR;
}

uint32_t cnip_core_routing_mode_update(cnip_ccrtr_inst* inst) {
  int p = 0;
  for (int i = 0; i < inst->cr_members_cnt; ++i) {
    if (inst->cr_members[i].cr.cri.router_type == CNIP_ROUTER_REPEATER) ++p;
  }
  uint32_t mode = cnip_core_routing_mode_calc(sl_usable(inst), has_cr_table(inst), inst->cm.count,
                                              inst->cr_members_cnt, p, inst->sl.count);
  if (inst->routing_mode != CNIP_MODE_OFFLINE && mode != inst->routing_mode) {
    CNIP_DBG(CNIP_DBG_CORE, ": Update routing mode to %s\n", cnip_core_str_mode(mode));
    cnip_core_reset_session(inst, 1, false);
  }
  inst->routing_mode = mode;
  return mode;
}

void cnip_core_reset_session(cnip_ccrtr_inst* inst, uint32_t step, bool flush) {
  CNIP_DBG(CNIP_DBG_CORE, ": Reset CNIP session.\n");
  if (flush) {
    CNIP_DBG(CNIP_DBG_CORE, ": flush escrow buffers\n");
    cnip_seq_rec* r = seq_list(inst);
    while (r != nullptr) {
      cnip_seq_rec* next = r->next;
      cnip_core_escrow_flush(r);
      std::free(r);
      r = next;
    }
    seq_list(inst) = nullptr;
  }
  uint32_t id;
  if (inst->session_id == 0) {
    // Session 0 means that none was opened yet, so the first id is random and later ones count up
    // by step.
    std::srand(OssiSeed());
    id = uint32_t(std::rand());
    if (id == 0) id = step;
  } else {
    id = inst->session_id + step;
  }
  // 0 is kept for that meaning: stepping by 1 from 0xFFFFFFFF gives 0, which becomes 1.
  inst->session_id = id != 0 ? id : 1;
  inst->next_seq = 1;
  CNIP_DBG(CNIP_DBG_CORE, ": new session with ID = 0x%08x\n", unsigned(inst->session_id));
}

void cnip_core_prune_seq_rec(cnip_ccrtr_inst* inst, const cnip_addr* peer) {
  if (peer == nullptr) return;
  for (cnip_seq_rec** at = &seq_list(inst); *at != nullptr; at = &(*at)->next) {
    cnip_seq_rec* r = *at;
    // A record kept under port 0 stands for the whole address and goes whichever port the leaving
    // peer had.
    if (r->ip != peer->ip || (r->port != peer->port && r->port != 0)) continue;
    cnip_core_escrow_flush(r);
    *at = r->next;
    std::free(r);
    return;
  }
}

cnip_seq_rec* cnip_core_seq_rec_of(cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  for (cnip_seq_rec* r = seq_list(inst); r != nullptr; r = r->next) {
    if (r->ip == ip && r->port == port) return r;
  }
  return nullptr;
}
