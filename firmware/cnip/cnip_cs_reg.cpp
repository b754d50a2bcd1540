// Registration, roaming and membership changes.
#include "firmware/cnip/cnip_cs_reg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_chnl.h"
#include "firmware/cnip/cnip_cs_lists.h"
#include "firmware/cnip/cnip_cs_msg.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_cs_state.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

// The member at *dev (in the channel's array, or a template outside it)
// gets the server's addresses; a member holding them is deleted, after
// which *dev is found again by its UID.  0 when nothing changed, 1 when
// the address was set.
int cnip_cs_devctx_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx** devp) {
  // The NAT port follows from the NAT address: the member port when the server has one, 0 when it
  // has none.
  cnip_devctx* dev = *devp;
  uint16_t nat_port = cs->nat_ip != 0 ? cs->member_port : 0;
  if (dev->ip == cs->ip && dev->port == cs->member_port && dev->nat_ip == cs->nat_ip) return 0;
  CNIP_DBG(CNIP_DBG_CS, ": member '%s' (0x%08x:%d): update to local addr 0x%08x:%d, NAT 0x%08x\n", dev->name,
           unsigned(dev->ip), int(dev->port), unsigned(cs->ip), int(cs->member_port), unsigned(cs->nat_ip));
  // The member holding the address is looked up before dev takes it and deleted afterwards. A
  // template, as cnip_cs_member_add_internal passes, is not in the array, so its fields are
  // written directly.
  cnip_devctx* other = cnip_chnl_check_address_ambiguity(chnl, cs->ip, cs->member_port, cs->nat_ip, dev);
  bool in_array = cnip_cs_dev_index(chnl, dev) >= 0;
  if (in_array) {
    cnip_chnl_devctx_set_ip(chnl, dev, cs->ip, cs->member_port, cs->nat_ip, nat_port);
  } else {
    dev->ip = cs->ip;
    dev->port = cs->member_port;
    dev->nat_ip = cs->nat_ip;
    dev->nat_port = nat_port;
  }
  if (other != nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": delete conflicting member '%s' (0x%08x:%d)\n", other->name, unsigned(other->ip),
             int(other->port));
    // Deleting a member can shift the array under dev, so the UID is kept to find it again; *devp
    // becomes null if it is gone. A template lies outside the array and its pointer stays good.
    uint32_t uid = dev->uid;
    cnip_cs_devctx_del(cs, chnl, other);
    if (in_array) {
      int at = cnip_cs_find_uid(chnl, uid);
      *devp = at >= 0 ? &chnl->devs[at] : nullptr;
    }
  }
  return 1;
}

// Copies the member into the new channel, then removes the old entry. Returns the new index, -22
// for a LOCAL member, -1 when the address is taken in the new channel, -2 when that channel is
// full. After a success the member must be reached through the updated pointer, as the old one
// points into the array it has left.
int cnip_cs_devctx_move(cnip_cs_ctx* cs, cnip_chnl* from, cnip_chnl* to, cnip_devctx** devp) {
  cnip_devctx* dev = *devp;
  if (dev->flags & CNIP_CSDEV_LOCAL) return -22;
  if (cnip_chnl_check_address_ambiguity(to, dev->ip, dev->port, dev->nat_ip, nullptr) != nullptr) return -1;
  if (to->members >= to->capacity) return -2;
  // A DC buffer goes back to the pool it came from now: that pool goes
  // with its channel, which may end first.
  cnip_cs_dcbuf_put(cs, dev);
  cnip_devctx copy = *dev;
  // The copy starts without record numbers. The old entry keeps its own, so the stored member can
  // still be deleted through it below.
  copy.rec = 0;
  copy.cr_rec = 0;
  copy.chnl_uid = to->uid;
  // Inserting comes before removing, so a failure here leaves the member in its old channel, less
  // its DC buffer.
  int pos = cnip_cs_chnl_member_elem_ins(to, &copy);
  if (pos < 0) return -2;
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: move device '%s' (0x%08x:%d) to chnl UID 0x%08x.\n", int(from->uid),
           dev->name, unsigned(dev->ip), int(dev->port), unsigned(to->uid));
  cnip_devctx* moved = &to->devs[pos];
  cnip_chnl_mode_calc_incremental_add(to, moved);
  // The mode count and the stored entry are both taken down through dev, so they must go before
  // the array slot does.
  cnip_chnl_mode_calc_incremental_del(from, dev);
  if (from->nvblm != nullptr) cnip_cs_nvctx_member_del(cs, from, dev);
  cnip_cs_chnl_member_elem_del(from, dev);
  // In mode 1 an ACK without a NAT header sets CNIP_CSDEV_NO_EXTNAT, and a member that keeps the
  // flag ends in DONE. With the old channel in mode 0 that header is not asked for, so those
  // members are enabled again.
  if (from->mode == 0) cnip_cs_chnl_enable_members(cs, from, CNIP_CSDEV_NO_EXTNAT, true);
  cnip_cs_update_lists_sync(cs, from);
  cnip_cs_update_lists_sync(cs, to);
  int at = cnip_cs_find_uid(to, copy.uid);
  *devp = at >= 0 ? &to->devs[at] : nullptr;
  return at;
}

// Builds the member as a local template, starts it, and then inserts it. Returns 0, -22 for a
// missing address or channel, -7 when the channel is full, -17 when the address is taken, or the
// insertion's own error.
int cnip_cs_member_add_internal(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* info, uint32_t* uid_out) {
  if (info->ip == 0 || info->port == 0) return -22;
  cnip_chnl* chnl = cnip_cs_access_chnl(cs, index);
  if (chnl == nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl %u is not allocated.\n", unsigned(index));
    return -22;
  }
  if (chnl->members >= chnl->capacity) return -7;
  cnip_devctx d{};
  d.ip = info->ip;
  d.port = info->port;
  d.nat_ip = info->nat_ip;
  // A NAT address without a port borrows the member's port: port 1000 and nat_port 0 give 1000.
  // Without a NAT address the result is 0, whatever the caller passed.
  d.nat_port = info->nat_ip != 0 ? (info->nat_port != 0 ? info->nat_port : info->port) : 0;
  d.flags = uint16_t(info->flags & ~CNIP_CSDEV_MARK);
  cnip_cs_take_name(d.name, info->name);
  d.chnl_uid = chnl->uid;
  if (d.flags & CNIP_CSDEV_LOCAL) {
    // The addresses are cleared so that the update below sees a change even if the caller passed
    // the server's own address. Otherwise it would return early and leave a member already holding
    // that address in place.
    d.ip = 0;
    d.nat_ip = 0;
    cnip_devctx* p = &d;
    cnip_cs_devctx_local_addr_update(cs, chnl, &p);
    if (chnl->members >= chnl->capacity) return -7;
  } else if (cnip_chnl_check_address_ambiguity(chnl, d.ip, d.port, d.nat_ip, nullptr) != nullptr) {
    return -17;
  }
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: add device '%s' (0x%08x:%d).\n", int(chnl->uid), d.name, unsigned(d.ip),
           int(d.port));
  cnip_chnl_mode_calc_incremental_add(chnl, &d);
  cnip_csdev_start(cs, chnl, &d, chnl->uid, 0);
  int pos = cnip_cs_chnl_member_elem_ins(chnl, &d);
  // The template is about to go out of scope and holds the timer, the pending request and the DC
  // buffer. All are given back here, and the mode count is undone, or they would be lost.
  if (pos < 0) {
    cnip_chnl_mode_calc_incremental_del(chnl, &d);
    if (d.rto > 0) cnip_rto_del(d.rto);
    cnip_cs_pending_free(&d);
    cnip_cs_dcbuf_put(cs, &d);
    return pos;
  }
  info->uid = d.uid;
  if (uid_out != nullptr) *uid_out = d.uid;
  cnip_cs_nvctx_chnl_write(cs, chnl);
  return 0;
}

namespace {

// The node ids a member is matched by: its own when known, else those of
// its stored CR.  The bytes filled (a multiple of 6, at most 18).
int member_nids(cnip_cs_ctx* cs, cnip_chnl* chnl, const cnip_devctx* d, uint8_t* out) {
  if (d->state_flags & CNIP_CSDEV_NID_KNOWN) {
    std::memcpy(out, d->nid, 6);
    return 6;
  }
  // Without a stored CR there is nothing to match by, and 0 is returned. Otherwise a partial id at
  // the end is cut off: 14 bytes give 12, and an error gives 0.
  if (d->cr_rec == 0) return 0;
  int n = cnip_cs_nvctx_cr_nid(cs, chnl, d->cr_rec, out, CNIP_DC_NID_MAX);
  return n > 0 ? n - n % 6 : 0;
}

// Compares whole ids of 6 bytes; a shorter rest is ignored, so 13 bytes are tested at offsets 0
// and 6.
bool nid_listed(const uint8_t* ids, int bytes, const uint8_t* id) {
  for (int i = 0; i + 6 <= bytes; i += 6) {
    if (std::memcmp(ids + i, id, 6) == 0) return true;
  }
  return false;
}

bool nids_meet(const uint8_t* a, int a_len, const uint8_t* b, int b_len) {
  for (int i = 0; i + 6 <= a_len; i += 6) {
    if (nid_listed(b, b_len, a + i)) return true;
  }
  return false;
}

// cnip_cs_find_devctx_dc_nid: the first member having one of the DC's node
// ids.
cnip_devctx* cnip_cs_find_devctx_dc_nid(cnip_cs_ctx* cs, const cnip_dc* dc, cnip_chnl** chnl) {
  // Fewer than 6 bytes hold no whole id, so the search over the channels is skipped.
  if (dc->nid_len < 6) return nullptr;
  for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
    cnip_chnl* c = &cs->chnls[i];
    for (uint32_t j = 0; j < c->members; ++j) {
      uint8_t ids[CNIP_DC_NID_MAX];
      int n = member_nids(cs, c, &c->devs[j], ids);
      if (n > 0 && nids_meet(dc->nid, dc->nid_len, ids, n)) {
        *chnl = c;
        return &c->devs[j];
      }
    }
  }
  return nullptr;
}

// The address and port must match as a pair, either the public one or the member's own. The public
// address with the private port is no match.
bool addr_is(const cnip_devctx* d, uint32_t ip, uint16_t port) {
  return (cnip_cs_pub_ip(d) == ip && cnip_cs_pub_port(d) == port) || (d->ip == ip && d->port == port);
}

// The roaming rules: which member a registration belongs to.
cnip_devctx* cnip_cs_devctx_roam(cnip_cs_ctx* cs, const cnip_dc* dc, const cnip_cs_nat_addr& dev_addr, cnip_devctx* a,
                                 cnip_chnl* a_chnl, cnip_chnl** out_chnl) {
  // The DC's own address decides whether a member fits where it is; dev_addr is what a roaming
  // member is given.
  uint32_t s_ip = dc->ip;
  uint16_t s_port = dc->port;
  // A member at the device's address whose node id is not known yet (its
  // CR listed none) takes no part in roaming, but stays the device's
  // member when no other member has the device's node ids: refusing it
  // would refuse a member at its own address.
  cnip_devctx* unknown_id = nullptr;
  if (a != nullptr) {
    uint8_t ids[CNIP_DC_NID_MAX];
    int n = member_nids(cs, a_chnl, a, ids);
    if (n > 0) {
      // A shared node id at the right address means the device has not moved, and nothing is
      // changed. With other ids, a stays a candidate: it may have to swap addresses, or be the
      // fallback further down.
      if (nids_meet(dc->nid, dc->nid_len, ids, n) && addr_is(a, s_ip, s_port)) {
        CNIP_DBG(CNIP_DBG_CS, ": ROAMING: none.\n");
        *out_chnl = a_chnl;
        return a;
      }
    } else {
      CNIP_DBG(CNIP_DBG_CS, ": ROAMING: failed for port %d.\n", int(s_port));
      unknown_id = a;
      a = nullptr;
    }
  }
  cnip_chnl* m_chnl = nullptr;
  cnip_devctx* m = cnip_cs_find_devctx_dc_nid(cs, dc, &m_chnl);
  if (m != nullptr) {
    // These are read before the swap, which overwrites a's NAT address, and the UID lets m be
    // found again after it.
    uint32_t m_uid = m->uid;
    bool a_nat_is_dev = a != nullptr && a->nat_ip == dev_addr.ip;
    uint32_t a_nat_ip = a != nullptr ? a->nat_ip : 0;
    // The member at the address the device now uses gets m's old address, which frees its own for
    // m. Without this, m's new address would clash with a. A LOCAL member is left out, as it holds
    // the server's address.
    if (a != nullptr && a != m && !(a->flags & CNIP_CSDEV_LOCAL) && a->port == s_port) {
      // The two devices have swapped their addresses.
      cnip_chnl_devctx_set_ip(a_chnl, a, m->ip, m->port, m->nat_ip, m->nat_port);
      cnip_cs_devctx_restart(cs, a_chnl, a);
    }
    uint32_t ip, nat_ip;
    uint16_t port, nat_port;
    // When a's NAT address equals the device's address, m keeps its own address and port and takes
    // over just that NAT address. Otherwise it takes the device's address whole.
    if (a_nat_is_dev) {
      ip = m->ip;
      port = m->port;
      nat_ip = a_nat_ip;
      nat_port = m->port;
    } else {
      ip = dev_addr.ip;
      port = dev_addr.port;
      nat_ip = dev_addr.nat_ip;
      nat_port = nat_ip != 0 ? dev_addr.port : 0;
    }
    if (cnip_chnl_check_address_ambiguity(m_chnl, ip, port, nat_ip, m) != nullptr) {
      CNIP_DBG(CNIP_DBG_CS, ": ROAMING: fail for address ambiguity\n");
      return nullptr;
    }
    // The changes to a may have shifted the array, so m is looked up by UID before it is written.
    int at = cnip_cs_find_uid(m_chnl, m_uid);
    if (at < 0) return nullptr;
    m = &m_chnl->devs[at];
    cnip_chnl_devctx_set_ip(m_chnl, m, ip, port, nat_ip, nat_port);
    cnip_cs_devctx_restart(cs, m_chnl, m);
    CNIP_DBG(CNIP_DBG_CS, ": ROAMING: successful for member '%s': new IP 0x%08x:%d\n", m->name, unsigned(m->ip),
             int(m->port));
    *out_chnl = m_chnl;
    return m;
  }
  if (a != nullptr) {
    // No member has the DC's node ids, but one with other ids sits at this address. It is kept, so
    // a device that comes back under new node ids stays the same member.
    if (addr_is(a, s_ip, s_port)) {
      CNIP_DBG(CNIP_DBG_CS, ": ROAMING: no NID found, don't roam.\n");
      *out_chnl = a_chnl;
      return a;
    }
    CNIP_DBG(CNIP_DBG_CS, ": ROAMING: failed for 0x%08x:%d.\n", unsigned(s_ip), int(s_port));
  }
  if (unknown_id != nullptr && addr_is(unknown_id, s_ip, s_port)) {
    *out_chnl = a_chnl;
    return unknown_id;
  }
  return nullptr;
}

// The member a registration or DC response belongs to, by its address.
cnip_devctx* devctx_of_dc(cnip_cs_ctx* cs, const cnip_cs_nat_addr& a, cnip_chnl** chnl) {
  cnip_addr addr{a.ip, a.port, 0};
  cnip_devctx* d = cnip_cs_find_devctx(cs, &addr, a.nat_ip, chnl);
  // Members behind one NAT address can share a port. If NAT address and port agree but the inner
  // address differs, the hit is another device and is dropped.
  if (d != nullptr && d->nat_ip == a.nat_ip && d->port == a.port && d->ip != a.ip) d = nullptr;
  return d;
}

// Adds the device to the channel at index 0, under the DC's name or one made from its address.
// False when there is no channel or the add fails, and the caller then refuses the device.
bool cnip_cs_devctx_auto_add(cnip_cs_ctx* cs, const cnip_dc* dc, const cnip_cs_nat_addr& a) {
  if (cnip_cs_num_all_chnls(cs) == 0) return false;
  cnip_cs_member_info info{};
  info.ip = a.ip;
  info.port = a.port;
  info.nat_ip = a.nat_ip;
  info.nat_port = a.nat_ip != 0 ? a.port : 0;
  info.flags = CNIP_CSDEV_AUTO;
  if (dc->name[0] != '\0') {
    cnip_cs_take_name(info.name, dc->name);
  } else {
    std::snprintf(info.name, sizeof info.name, "auto-%08x", unsigned(a.ip));
  }
  if (cnip_cs_member_add_internal(cs, 0, &info, nullptr) != 0) return false;
  CNIP_DBG(CNIP_DBG_CS, ": auto member added: '%s' (0x%08x:%d)\n", info.name, unsigned(info.ip), int(info.port));
  return true;
}

}  // namespace

// Finds the member for the registration by address, corrected by the roaming rules if they are on,
// and passes the event to its state machine.
void cnip_cs_devreg(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  CNIP_DBG(CNIP_DBG_CS, ": DEVREG from 0x%08x:%d\n", unsigned(msg->peer.ip), int(msg->peer.port));
  cnip_dc dc{};
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &dc) <= 0) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DEVREG: invalid message.\n");
    ++cs->cnt.undecodable;
    return;
  }
  cnip_cs_clean_name(dc.name);
  if (dc.nid_len == 0) CNIP_DBG(CNIP_DBG_CS, ": WARNING: DC w/o NIDs\n");
  // The DC must name the address it came from. The exception is a server behind NAT, where it may
  // carry the server's NAT address. The test comes before the fixup, which is given the DC to work
  // on.
  if (dc.ip != msg->peer.ip && !(cs->nat_ip != 0 && dc.ip == cs->nat_ip)) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DEVREG: DC addr (0x%08x) != source (0x%08x)\n", unsigned(dc.ip),
             unsigned(msg->peer.ip));
    ++cs->cnt.foreign;
    return;
  }
  cnip_cs_nat_addr a = cnip_cs_fixup_dc_extnat(cs, msg, &dc);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = devctx_of_dc(cs, a, &chnl);
  // The roaming result replaces the lookup even when it is null, so a member found by address can
  // still be turned down.
  if (cs->flags & CNIP_CS_ROAMING) dev = cnip_cs_devctx_roam(cs, &dc, a, dev, chnl, &chnl);
  if (dev != nullptr) {
    cnip_csdev_process_event(cs, chnl, dev, ev);
    return;
  }
  // The new member is not handed this event: adding it has already started its state machine.
  if ((cs->flags & CNIP_CS_AUTO_ADD) && cnip_cs_devctx_auto_add(cs, &dc, a)) return;
  ++cs->cnt.foreign;
  // No channel is known for the sender, so the ACK goes out with mode 0.
  cnip_cs_send_ack(cs, 0, &msg->peer, CNIP_ACK_NOT_AVAILABLE);
}

// An answer from an unknown address is just counted: it causes no roaming, no automatic add and no
// ACK.
void cnip_cs_dc_response(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  cnip_dc dc{};
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &dc) <= 0) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DC_RES: invalid message.\n");
    ++cs->cnt.undecodable;
    return;
  }
  cnip_cs_nat_addr a = cnip_cs_fixup_dc_extnat(cs, msg, &dc);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = devctx_of_dc(cs, a, &chnl);
  if (dev == nullptr) {
    ++cs->cnt.foreign;
    return;
  }
  cnip_csdev_process_event(cs, chnl, dev, ev);
}
