// The switch's learning and forwarding: every frame a switch device
// receives updates the learned tables (domain slots, node tables, group
// candidates) and goes to the ports its destination was learned on.
#include "firmware/routing/switch_fwd.h"

#include <cstdlib>
#include <cstring>

#include "firmware/include/cea709_frame.h"
#include "firmware/routing/switch_core.h"
#include "firmware/routing/switch_file.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/executive.h"

namespace {

// Address bytes behind the two header bytes, by address class; the
// classes that name no address still have the source (two bytes), which
// every frame is learned from.
constexpr uint8_t kAddrLen[8] = {2, 2, 6, 2, 3, 3, 4, 9};
constexpr uint32_t kWriteTimeout = 8;

// What the switch reads of a received frame; valid only when the frame
// holds its address and domain (and the PDU's first byte for pdu_ok).
struct Frame {
  // Points into the received packet, as domain does, so a Frame must not outlive its TavroMsgIn.
  const uint8_t* f;
  uint32_t length;
  uint32_t cls;
  bool to_me;
  uint32_t pdu_format;
  // When false, pdu is 0, which is also a real value; test this before using pdu or pdu_type.
  bool pdu_ok;
  uint8_t pdu;  // first PDU byte
  uint8_t dlen;
  const uint8_t* domain;
  bool domain_matched;
};

// On a frame too short for its domain this returns false but leaves f and length set, which
// SwitchRcvHandler uses to count the frame.
bool parse(const TavroMsgIn* r, Frame* p) {
  p->f = r->frame;
  p->length = r->frame_length;
  if (p->f == nullptr || p->length < 2) return false;
  p->cls = cea709_st_class(r->status);
  p->to_me = cea709_st_addressed(r->status);
  p->pdu_format = cea709_st_pdu_format(r->status);
  p->dlen = uint8_t(cea709_domain_length(p->f));
  // With a 4-byte address the domain starts at 6, so a 3-byte domain needs a frame of at least 9
  // bytes.
  const uint32_t at = 2u + kAddrLen[p->cls];
  if (p->length < at + p->dlen) return false;
  p->domain = p->f + at;
  const uint32_t off = cea709_st_pdu_offset(r->status);
  // The PDU offset comes from the receive status, so it is accepted only behind the domain and
  // inside the frame.
  p->pdu_ok = off >= at + p->dlen && off < p->length;
  p->pdu = p->pdu_ok ? p->f[off] : 0;
  p->domain_matched = cea709_st_domain_matched(r->status);
  return true;
}

// Format 2 has a two-bit type, the others three bits: a first byte of 0x72 gives 3 in format 2 and
// 7 otherwise.
uint32_t pdu_type(const Frame& p) { return p.pdu_format == 2 ? (p.pdu >> 4) & 3 : (p.pdu >> 4) & 7; }

// Acknowledgements, responses and challenges answer a router half.
bool is_answer(const Frame& p) {
  if (!p.pdu_ok) return false;
  if (p.pdu_format == 0 || p.pdu_format == 1) return pdu_type(p) == 2;
  return p.pdu_format == 2 && pdu_type(p) == 0;
}

// Service pin messages get special treatment at the router halves: addresses_half refuses them and
// from_router_half lets them out.
bool is_service_pin(const Frame& p) { return p.pdu_ok && p.cls == CEA709_CLASS_BROADCAST && p.pdu_format == 3 && p.pdu == 0x7F; }

// Direction 0 reports a received frame, 1 a sent one.
void activity(int32_t port, uint32_t direction) {
  if (sw->activity_cb != nullptr) sw->activity_cb(port, direction, sw->user);
}

// Writes the frame to a device: 1 when the whole frame went out.
bool write_to(const SwPortRecord& to, const Frame& p) {
  uint32_t written = 0;
  const uint32_t r = sw->write(to.handle, p.f, p.length, &written, to.dev->xmt_flags, kWriteTimeout);
  TavroExtFrame ev{to.dev->index, p.f, p.length, r};
  // A short write counts as an error too, even if the driver returned KDI_OK.
  if (r == KDI_OK && written == p.length) {
    activity(to.port, 1);
    ev.kdi_result = 0;
    TavroExtModulePostEventDevice(to.dev->index, TAVRO_EXT_FRAME_SENT, &ev, 1);
    return true;
  }
  ++to.dev->svc.xmt_errors;
  TavroExtModulePostEventDevice(to.dev->index, TAVRO_EXT_XMIT_ERROR, &ev, 1);
  return false;
}

// A failed file write is reported but does not stop learning; the tables in memory stay in use.
void sync_or_report(int r) {
  if (r != 0) SwitchError(-1, 8);
}

// Takes a free or aged slot for a new domain; every learned entry of the
// slot starts unknown.
void take_slot(int32_t k, const Frame& p) {
  SwDomainSlot& d = sw->slots[k];
  SwSlotWrite& w = sw->wr[k];
  d.length = p.dlen;
  // Domain ids may be shorter than the six-byte field, so the rest is cleared of the previous
  // domain's bytes.
  std::memset(d.id, 0, sizeof d.id);
  std::memcpy(d.id, p.domain, p.dlen);
  d.fixed = 0;
  sync_or_report(SwitchFileWriteDomainRec(k, 0));
  w.dom_dirty = 0;
  ResetDomain(k);
  bool changed = false;
  // The masks are searched before they are cleared, so a table that is already unknown costs no
  // record write. A slot that never learned anything writes its domain record alone.
  for (uint32_t g = 0; g < SW_GROUPS && !changed; ++g) changed = d.group[g] != SW_UNKNOWN;
  if (changed) {
    std::memset(d.group, SW_UNKNOWN, sizeof d.group);
    sync_or_report(SwitchFileWriteGroupRec(k, 0));
  }
  w.grp_dirty = 0;
  for (uint32_t s = 0; s < SW_SUBNETS; ++s) {
    bool known = false;
    for (uint32_t n = 0; n < SW_NODES && !known; ++n) known = d.node[s][n] != SW_UNKNOWN;
    if (known) {
      std::memset(d.node[s], SW_UNKNOWN, SW_NODES);
      sync_or_report(SwitchFileWriteSubnetRec(k, s, 0));
    }
    w.sn_dirty[s] = 0;
  }
  // One sync covers all the records queued above.
  sync_or_report(SwitchFileSync(&sw->file, 0));
}

// Returns the slot that holds the frame's domain, or takes one for it: the first free slot, else
// the most aged. -1 means the domain has none and may not get one. A match resets the age even on
// a port that does not learn, so a domain in use is not aged out.
int32_t find_slot(const Frame& p, int32_t u) {
  int32_t free_slot = -1, aged = -1;
  // Starting at the limit means a slot must be older than SW_SLOT_MAX_AGE to be replaced, and the
  // oldest such slot wins.
  uint32_t oldest = SW_SLOT_MAX_AGE;
  for (int32_t k = 0; k < SW_SLOTS; ++k) {
    SwDomainSlot& d = sw->slots[k];
    if (d.length != SW_FREE && sw_same_domain(d.length, d.id, p.dlen, p.domain)) {
      sw->wr[k].age = 0;
      return k;
    }
    // A free slot with its fixed flag set is passed over, as is a used one, whatever its age.
    if (d.length == SW_FREE && !d.fixed) {
      if (free_slot < 0) free_slot = k;
    } else if (!d.fixed && sw->wr[k].age > oldest) {
      oldest = sw->wr[k].age;
      aged = k;
    }
  }
  const int32_t k = free_slot >= 0 ? free_slot : aged;
  if (k < 0 || !sw->learning[u] || sw->block_domains) return -1;
  take_slot(k, p);
  return k;
}

// One entry per node: a node that moves again only restarts its count.
void remember_learned(int32_t k, uint32_t s, uint32_t n) {
  for (SwLearnedNode* e = sw->learned[k]; e != nullptr; e = e->next) {
    if (e->subnet == s && e->node == n) {
      e->countdown = SW_LEARN_COUNTDOWN;
      return;
    }
  }
  SwLearnedNode* e = static_cast<SwLearnedNode*>(std::malloc(sizeof(SwLearnedNode)));
  // Without memory the node is still learned; its next frames just follow the table at once
  // instead of the default mask.
  if (e == nullptr) return;
  *e = SwLearnedNode{s, n, SW_LEARN_COUNTDOWN, sw->learned[k]};
  sw->learned[k] = e;
}

// True (and one frame counted) when the source was learned on a new port
// a moment ago.
bool recently_learned(int32_t k, uint32_t s, uint32_t n) {
  // Walks the links rather than the entries, so that removing one also works at the head of the
  // list.
  for (SwLearnedNode** pp = &sw->learned[k]; *pp != nullptr; pp = &(*pp)->next) {
    SwLearnedNode* e = *pp;
    if (e->subnet != s || e->node != n) continue;
    // An entry set to SW_LEARN_COUNTDOWN covers that many calls; the last one frees it and still
    // returns true.
    if (--e->countdown == 0) {
      *pp = e->next;
      std::free(e);
    }
    return true;
  }
  return false;
}

// Records that the frame's source is reached through port u, and follows which ports take part in
// a group's acknowledged traffic. Changed subnets and groups are only marked dirty here; nothing
// is written to the file.
void learn(const Frame& p, int32_t k, int32_t u) {
  SwDomainSlot& d = sw->slots[k];
  const uint8_t bit = uint8_t(1u << u);
  if (sw->sn_learning) {
    const uint32_t s = p.f[2], n = p.f[3] & 0x7Fu;
    // Subnet 0 and node 0 do not name a single node, so they are not learned. A node has one port:
    // a move replaces the old bit instead of adding to it.
    if (s != 0 && n != 0 && d.node[s][n] != bit) {
      d.node[s][n] = bit;
      sw->wr[k].sn_dirty[s] = 1;
      remember_learned(k, s, n);
    }
  }
  if (!sw->gp_learning) return;
  if (p.cls == CEA709_CLASS_GROUP_ACK) {
    // In an acknowledgement the group follows the destination subnet and node, at byte 6 rather
    // than 4.
    SwGroupCandidate& c = sw->cand[p.f[6]][k];
    // An answer adds its port to a candidate that a group message has opened; it does not open one
    // itself.
    if (c.ports != 0) c.ports |= bit;
    return;
  }
  if (p.cls != CEA709_CLASS_GROUP) return;
  const uint8_t g = p.f[4];
  SwGroupCandidate& c = sw->cand[g][k];
  // Bit 0x40 of the first byte separates a first attempt from a retry.
  if (!(p.f[0] & 0x40)) {
    // Only acknowledged messages and requests draw answers from the members, so other group frames
    // say nothing about where they are.
    if (!p.pdu_ok || p.pdu_format > 1 || pdu_type(p) != 0) return;
    if (c.ports == 0) c.start = rtems_clock_ticks_since_boot();
    c.ports |= bit;
    // Traffic from a port outside the learned mask proves the mask incomplete, so it is dropped
    // and must be learned again.
    if (d.group[g] != SW_UNKNOWN && !(d.group[g] & bit)) {
      d.group[g] = SW_UNKNOWN;
      sw->wr[k].grp_dirty = 1;
    }
    return;
  }
  // A retry: the members have not all answered.
  c.ports = 0;
  if (!sw->group_ticks_seen) return;
  // The count stops at 255, since a wrap to 0 would hide a failing group.
  if (c.retries != 255) ++c.retries;
  // Repeated retries suggest that the mask misses a member. It is dropped and the event counted
  // for the statistics module.
  if (d.group[g] != SW_UNKNOWN && c.retries > SW_GROUP_RETRIES) {
    if (sw->stats.group[g][k] != 255) ++sw->stats.group[g][k];
    d.group[g] = SW_UNKNOWN;
    sw->wr[k].grp_dirty = 1;
  }
}

// Whether router half j (side 1 of slot j) is addressed by the frame.
bool addresses_half(const Frame& p, const TavroUnitCtx* node) {
  const TavroDomainEntry* doms = node->node.domains;
  auto domain_entry = [&](int i) -> const TavroDomainEntry* {
    if (doms == nullptr) return nullptr;
    const TavroDomainEntry& e = doms[i];
    return sw_same_domain(e.length, e.id, p.dlen, p.domain) ? &e : nullptr;
  };
  const uint8_t dst = p.f[4];
  switch (p.cls) {
    case CEA709_CLASS_SUBNET_NODE:
      if (is_answer(p)) return false;
      // Destination subnet 0 is accepted without comparing domains.
      if (dst == 0) return true;
      for (int i = 0; i < 2; ++i) {
        const TavroDomainEntry* e = domain_entry(i);
        if (e != nullptr && e->subnet == dst) return true;
      }
      return false;
    case CEA709_CLASS_BROADCAST:
      if (is_service_pin(p)) return false;
      // An unconfigured node has no domain of its own to compare, so it takes any broadcast but a
      // service pin.
      if (TavroNodeState(node) != TAVRO_NODE_CONFIGURED) return true;
      for (int i = 0; i < 2; ++i) {
        const TavroDomainEntry* e = domain_entry(i);
        if (e != nullptr && (dst == 0 || e->subnet == dst)) return true;
      }
      return false;
    case CEA709_CLASS_UNIQUE_ID:
      for (uint32_t i = 0; i < 6; ++i) {
        // Two header bytes, two of source and one of destination subnet put the six id bytes at 5
        // to 10.
        if (p.f[5 + i] != MapFixedStructInternalToNet(node, i)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Passes a frame from port u across to the router through u's own half when another port's half is
// its addressee. It is written at most once, however many halves match.
void to_router_halves(const Frame& p, int32_t u) {
  if (sw->group_count == 0 || !p.domain_matched || !SwRtrOnline(u)) return;
  const SwPortRecord& far = sw->ports[1][u];
  if (far.handle == 0) return;
  for (int32_t j = 0; j < SW_PORTS; ++j) {
    const SwPortRecord& h = sw->ports[1][j];
    if (j == u || h.handle == 0 || !h.started) continue;
    if (addresses_half(p, h.dev)) {
      write_to(far, p);
      return;
    }
  }
}

// Picks the ports by destination, before flood and forward masks apply. Without a slot, or while
// the source was recently learned on a new port, the default mask is used. Call it once per frame,
// because recently_learned uses up a count each time.
uint8_t choose_mask(const Frame& p, int32_t k, uint8_t default_mask) {
  if (k < 0) return default_mask;
  SwDomainSlot& d = sw->slots[k];
  if (recently_learned(k, p.f[2], p.f[3] & 0x7Fu)) return default_mask;
  switch (p.cls) {
    case CEA709_CLASS_GROUP_ACK:
    case CEA709_CLASS_SUBNET_NODE:
      // The destination node is bits 0-6; bit 7 is set in these frames.
      return d.node[p.f[4]][p.f[5] & 0x7F];
    case CEA709_CLASS_BROADCAST: {
      const uint8_t s = p.f[4];
      if (sw->sb_flooding || s == 0) return default_mask;
      uint8_t m = 0;
      for (uint32_t n = 1; n < SW_NODES; ++n) {
        // Nodes known on ports 1 and 3 give 0x02 | 0x08 = 0x0A; unknown entries are left out, as
        // they would spoil the union.
        if (d.node[s][n] != SW_UNKNOWN) m |= d.node[s][n];
      }
      return m != 0 ? m : default_mask;
    }
    case CEA709_CLASS_GROUP:
      // Unacknowledged frames draw no answers, and so no retries that would reveal a wrong group
      // mask; they take the default mask.
      if (!p.pdu_ok || p.pdu_format == 3 || (p.pdu_format == 0 && pdu_type(p) == 1)) return default_mask;
      return d.group[p.f[4]];
    case CEA709_CLASS_UNIQUE_ID:
      return default_mask;
    default:
      return 0;
  }
}

void forward(const Frame& p, int32_t k, int32_t u, uint8_t default_mask) {
  to_router_halves(p, u);
  const uint8_t mask = choose_mask(p, k, default_mask);
  // Flood ports are added, then the forward mask and the receiving port cut the result. Mask 0x0C,
  // flood 0x01, forward 0xFF and u = 2 give 0x09: ports 0 and 3.
  const uint8_t out = uint8_t((mask | sw->fl_mask[u]) & sw->fw_mask[u] & ~(1u << u));
  if (out == 0) {
    // A port does not send back to itself, so its own cell counts the frames that went nowhere.
    sw_count(&sw->stats.forwarded[u][u]);
    return;
  }
  for (int32_t n = 0; n < SW_PORTS; ++n) {
    if (!(out & (1u << n))) continue;
    const SwPortRecord& to = sw->ports[0][n];
    if (to.handle == 0 || to.dev == nullptr) continue;
    if (write_to(to, p)) sw_count(&sw->stats.forwarded[u][n]);
  }
}

// A frame of a router half goes out on its own external port.
void from_router_half(const Frame& p, int32_t s) {
  if (!SwRtrOnline(s)) return;
  activity(sw->ports[1][s].port, 0);
  const bool pass = is_service_pin(p) || (p.cls == CEA709_CLASS_SUBNET_NODE && is_answer(p));
  if (!pass) return;
  write_to(sw->ports[0][s], p);
}

bool is_locked(const Frame& p) {
  for (const SwLockedDomain& l : sw->locked) {
    if (l.length != SW_FREE && sw_same_domain(l.length, l.id, p.dlen, p.domain)) return true;
  }
  return false;
}

}  // namespace

void SwitchRcvHandler(TavroMsgIn* packet) {
  if (sw == nullptr || packet == nullptr) return;
  Frame p{};
  const bool whole = parse(packet, &p);
  if (p.f == nullptr || p.length < 2) return;
  // A frame addressed to this device alone has reached its destination. Broadcasts and group
  // messages may have other receivers and go on.
  if (p.to_me && p.cls != CEA709_CLASS_BROADCAST && p.cls != CEA709_CLASS_GROUP) return;
  if (sw->group_count != 0) {
    for (int32_t s = 0; s < SW_PORTS; ++s) {
      // Router halves are looked up first; their frames are not learned from or counted as
      // received.
      if (sw->ports[1][s].handle != 0 && sw->ports[1][s].dev == packet->dev) {
        if (whole) from_router_half(p, s);
        return;
      }
    }
  }
  int32_t u = -1;
  for (int32_t k = 0; k < SW_PORTS; ++k) {
    if (sw->ports[0][k].handle != 0 && sw->ports[0][k].dev == packet->dev) u = k;
  }
  if (u < 0) return;
  activity(sw->ports[0][u].port, 0);
  sw_count(&sw->stats.received[u]);
  if (!whole) {
    // Too short for its address and domain: nothing to learn or forward.
    sw_count(&sw->stats.forwarded[u][u]);
    return;
  }
  if (is_locked(p)) {
    // With no slot and a default mask of 0, a locked domain reaches only the flood ports.
    forward(p, -1, u, 0);
    return;
  }
  const int32_t k = find_slot(p, u);
  // While new domains are blocked, an unknown one is treated like a locked one; otherwise a domain
  // without a slot is sent to every allowed port.
  if (k < 0 && sw->block_domains) {
    forward(p, -1, u, 0);
    return;
  }
  if (!sw->learning[u]) {
    forward(p, k, u, 0xFF);
    return;
  }
  // Learning comes before forwarding, so the first frame after a move already uses the default
  // mask.
  if (k >= 0) learn(p, k, u);
  forward(p, k, u, 0xFF);
}

// Forwards a packet without learning from it or counting it as received. A slot of -1 means no
// slot; otherwise it must be a valid index, as only u is checked.
void ForwardPacket(TavroMsgIn* packet, int32_t slot, int32_t u, uint8_t default_mask) {
  if (sw == nullptr || packet == nullptr || u < 0 || u >= SW_PORTS) return;
  Frame p{};
  if (!parse(packet, &p)) return;
  forward(p, slot, u, default_mask);
}
