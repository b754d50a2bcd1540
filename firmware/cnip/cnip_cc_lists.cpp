// What the device takes from its channel: the DC and what applying it
// sets going, the CM, the SL and the members' CRs.
#include "firmware/cnip/cnip_cc_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cc_cri.h"
#include "firmware/cnip/cnip_cc_msg.h"
#include "firmware/cnip/cnip_cc_nvctx.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_rto.h"

namespace {

// Received structures enter through cnip_ccrtr_update_struct, which picks a handler by the
// packet's type byte. The handlers check datetimes and decode beside the structure in use, so a
// refused or unreadable body does not replace it; an accepted one takes over the decoded memory. A
// DC comes first in effect: it names the server, resets CM and SL datetimes where needed and
// drives the session, clock and security settings. The CM then decides which members' CRs are kept
// or accepted. An applied structure ends the outstanding request and settles any DC held back.
constexpr const char* kSrc = "cnip_cc_lists";

// Drops each member record whose address the CM does not list. The index advances past kept
// records alone, because a delete moves the next record into the same place. With an empty CM the
// whole table goes.
void cnip_ccrtr_members_prune(cnip_ccrtr_inst* inst) {
  for (int i = 0; i < inst->cr_members_cnt;) {
    const cnip_cr& cr = inst->cr_members[i].cr;
    if (cnip_ccrtr_in_cm(inst, cr.ucast_ip, cr.ucast_port)) {
      ++i;
      continue;
    }
    CNIP_DBG(CNIP_DBG_DEVICE, ": prune CR info for non-existing member 0x%08x:%d\n", unsigned(cr.ucast_ip),
             cr.ucast_port);
    // The address is copied out because cr refers into the table, where the delete puts another
    // record.
    cnip_addr a{cr.ucast_ip, cr.ucast_port, 0};
    cnip_core_prune_seq_rec(inst, &a);
    cnip_ccrtr_cr_members_del(inst, i);
  }
}

// The SNTP client holds a bare pointer to the instance, so the tag is tested before it is used; 0
// is returned when there is nobody to pass the offset to.
int cnip_ccrtr_clock_discipline(const sntp_clock_offset* offset, void* user) {
  auto* inst = static_cast<cnip_ccrtr_inst*>(user);
  if (!cnip_ccrtr_valid(inst) || inst->clock_cb == nullptr) return 0;
  return inst->clock_cb(offset, inst->clock_user);
}

}  // namespace

// The counts go to 0 before the prune, which reads the CM and so removes all member CRs. The
// datetimes go to 0 so that the next CM or SL with any nonzero datetime counts as newer. The entry
// arrays stay allocated; the next accepted list frees them.
void cnip_ccrtr_clear_structures(cnip_ccrtr_inst* inst) {
  inst->cm.count = 0;
  inst->sl.count = 0;
  inst->cm.datetime = 0;
  inst->sl.datetime = 0;
  cnip_ccrtr_members_prune(inst);
}

// Works on the DC already stored in the instance, so a caller has to put the final, merged DC
// there first.
int cnip_ccrtr_process_dc_data(cnip_ccrtr_inst* inst) {
  cnip_dc& dc = inst->dc;
  CNIP_CHECK(kSrc, dc.dev_flags <= (CNIP_DEV_MD5 | CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION));
  if (dc.sl_datetime == 0) inst->sl.count = 0;
  if (dc.cs_ip == 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": left channel, clear CM, SL and CR infos.\n");
    cnip_ccrtr_clear_structures(inst);
  }
  cnip_cr& cr = inst->own_cr;
  // The own CR carries copies of these DC fields; a difference means it no longer describes the
  // device.
  if (cr.ucast_ip != dc.ip || cr.ucast_port != dc.port || cr.cnip_flags != dc.cnip_flags ||
      cr.node_type != dc.node_type) {
    bool used = false;
    {
      // One hold of the semaphore covers both the slot test and the scheduling, which expects it
      // held.
      CnipCriLock lock(inst);
      for (const cnip_cri& s : inst->cri) used = used || cnip_cri_slot_used(s);
      if (used) cnip_cc_cri_defer_upd(inst);
    }
    // With no slot in use there is no routing to merge, so the fields are patched here and now.
    // Otherwise the scheduled rebuild makes the new CR.
    if (!used) {
      // The datetime has to rise with the content, or receivers that compare datetimes would take
      // the changed CR for a stale one.
      cr.datetime = cnip_ccrtr_next_datetime(cr.datetime);
      cr.ucast_ip = dc.ip;
      cr.ucast_port = dc.port;
      cr.cnip_flags = dc.cnip_flags;
      cr.node_type = dc.node_type;
    }
    cnip_core_reset_session(inst, 1, true);
  }
  // One configured time server is enough; the other is then set with address 0.
  if (dc.ts_ip[0] != 0 || dc.ts_ip[1] != 0) {
    uint8_t mode = SNTP_ENABLE | ((inst->flags & CNIP_IF_SNTP_SET_CLOCK) ? SNTP_SET_CLOCK : 0);
    if (sntp_init(mode) == 0) {
      if (inst->clock_cb != nullptr) {
        sntp_set_clock_discipline_cb(nullptr, nullptr);
        sntp_set_clock_discipline_cb(cnip_ccrtr_clock_discipline, inst);
      }
      sntp_set_ntpserver(0, dc.ts_ip[0], dc.ts_port[0]);
      sntp_set_ntpserver(1, dc.ts_ip[1], dc.ts_port[1]);
      CNIP_DBG(CNIP_DBG_DEVICE, ": SNTP client activated.\n");
    }
  }
  // The transport settings are skipped when the instance has no demux.
  if (inst->demux != nullptr) {
    cnip_demux_set_security(inst->demux, dc.dev_flags & CNIP_DEV_MD5, dc.secret, sizeof dc.secret);
    cnip_demux_set_aggregation(inst->demux, dc.dev_flags & CNIP_DEV_AGGREGATION, dc.ato);
  }
  // Called last, so the callback finds the new settings already in place.
  if (inst->cfgupd_cb != nullptr) inst->cfgupd_cb(inst, &dc, inst->cfgupd_user);
  return 0;
}


// ---------------------------------------------------------------- applying received structures

namespace {

// Compares entry by entry, so the same members in another order count as a change. Other fields of
// the entries play no part.
bool same_membership(const cnip_cm& a, const cnip_cm& b) {
  if (a.count != b.count) return false;
  for (int i = 0; i < a.count; ++i) {
    if (a.entries[i].ip != b.entries[i].ip || a.entries[i].port != b.entries[i].port) return false;
  }
  return true;
}

// Whether a DC names its sender as the server: the address it came from,
// or behind a NAT the private or public address its NAT header claims.
bool dc_names_sender(const cnip_msg* msg, const cnip_dc& nd) {
  const cnip_addr& from = msg->peer;
  if (nd.cs_ip == from.ip && nd.cs_port == from.port) return true;
  cnip_exthdr_nat nat{};
  if (cnip_msg_get_exthdr_nat(&nat, msg) != 0) return false;
  // The server may name the port seen on the packet or its private one, since a NAT can rewrite
  // the port.
  const bool port_ok = nd.cs_port == from.port || nd.cs_port == nat.priv_port;
  return port_ok && nd.cs_ip != 0 && (nd.cs_ip == nat.priv_ip || nd.cs_ip == nat.pub_ip);
}

int update_dc(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  const cnip_addr& from = msg->peer;
  // Starting from the DC in use means that a field the decoder does not write keeps its present
  // value.
  cnip_dc nd = inst->dc;
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &nd) == 0 || nd.ip == 0) return CNIP_CCRTR_IGNORED;
  if ((inst->flags & CNIP_IF_FIXED_CS) && inst->fixed_cs_ip != 0) {
    // A DC that names a server is judged by that name; one that names none, which takes the device
    // off the channel, is judged by its sender.
    bool ok = nd.cs_ip != 0 ? nd.cs_ip == inst->fixed_cs_ip && nd.cs_port == inst->fixed_cs_port
                            : from.ip == inst->fixed_cs_ip && from.port == inst->fixed_cs_port;
    if (!ok) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": reject DC from foreign CS 0x%08x:%d.\n", unsigned(from.ip), from.port);
      cnip_ccrtr_reply_ack(inst, from, CNIP_ACK_REJECTED, 0, 0);
      ++inst->rejected;
      return CNIP_CCRTR_REFUSED;
    }
  }
  // Also true while no server is in use, so the first DC goes the same way as a change of channel.
  bool other_cs = !cnip_ccrtr_from_cs(inst, from);
  // A server speaks for itself: a DC from another sender is taken only
  // when it names that sender as the server (or names none), so that no
  // host can send the device to a third address.
  if (other_cs && nd.cs_ip != 0 && !dc_names_sender(msg, nd)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": drop DC from 0x%08x:%d naming CS 0x%08x:%d.\n", unsigned(from.ip), from.port,
             unsigned(nd.cs_ip), nd.cs_port);
    ++inst->rejected;
    return CNIP_CCRTR_IGNORED;
  }
  if ((inst->flags & CNIP_IF_KEEP_CS) && inst->dc.cs_ip != 0 && other_cs) {
    // With 0 or 1 retransmissions the current server may still answer, so the DC is held; from 2
    // on it is taken. The message itself is not stored here: the caller learns of it by the
    // result.
    if (inst->retry_cnt <= 1) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": DC from other CS 0x%08x:%d; check current CS.\n", unsigned(from.ip), from.port);
      ++inst->dc_gen;
      return CNIP_CCRTR_HELD;
    }
    CNIP_DBG(CNIP_DBG_DEVICE, ": current CS unreachable, change channel.\n");
  }
  if (other_cs) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": change channel: new CS 0x%08x:%d.\n", unsigned(from.ip), from.port);
    // Lists and datetimes of the old server must go before the new DC is applied, as its CM and SL
    // may carry lower datetimes.
    cnip_ccrtr_clear_structures(inst);
    // The server left is kept until the new one answers; the own CR goes
    // to the new one, so that it has something to answer.
    if (nd.cs_ip == inst->roam_from_ip && nd.cs_port == inst->roam_from_port) {
      inst->roam_from_ip = 0;
      inst->roam_from_port = 0;
    } else if (inst->dc.cs_ip != 0 && inst->roam_from_ip == 0 && nd.cs_ip != 0) {
      inst->roam_from_ip = inst->dc.cs_ip;
      inst->roam_from_port = inst->dc.cs_port;
      inst->cr_pending = 1;
    }
  }
  bool ext = msg->pkt[CNIP_HDR_EXT_OFS] != 0;
  // The NAT flag follows whether the DC carries an extension header; the session is reset just
  // when that changes.
  if (ext != ((inst->flags & CNIP_IF_NAT) != 0)) {
    if (ext) {
      inst->flags |= CNIP_IF_NAT;
    } else {
      inst->flags &= ~CNIP_IF_NAT;
    }
    cnip_core_reset_session(inst, 1, true);
  }
  // Datetimes are a server's own: another server's DC is never stale
  // against them.
  if (!other_cs && nd.datetime < inst->dc.datetime) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": stale DC message: 0x%08x, current: 0x%08x\n", unsigned(nd.datetime),
             unsigned(inst->dc.datetime));
    ++inst->stale_dc;
    return CNIP_CCRTR_IGNORED;
  }
  // The whole DC is replaced, then the device's own address, node ids and multicast fields are put
  // back from this copy, so the server cannot change them.
  cnip_dc old = inst->dc;
  inst->dc = nd;
  cnip_dc& dc = inst->dc;
  dc.mcast_cnt = old.mcast_cnt;
  dc.port = old.port;
  dc.ip = old.ip;
  dc.nid_len = old.nid_len;
  std::memcpy(dc.nid, old.nid, sizeof dc.nid);
  dc.mcast = old.mcast;
  // Only the TCP and multicast bits mean something coming back from the
  // CS; the others stay as the device set them.
  dc.cnip_flags = uint8_t((nd.cnip_flags & CNIP_CF_DEFINED) | (old.cnip_flags & ~CNIP_CF_DEFINED));
  // Has to follow the merge above, since it reads the stored DC.
  cnip_ccrtr_process_dc_data(inst);
  // If the server's list is older than the one held, the held datetime is zeroed. With 200 held
  // and 150 announced, the CM of 150 would otherwise be dropped as stale each time it came.
  if (cnip_ccrtr_newer(inst->cm.datetime, dc.cm_datetime)) inst->cm.datetime = 0;
  if (cnip_ccrtr_newer(inst->sl.datetime, dc.sl_datetime)) inst->sl.datetime = 0;
  // A new server is stored at once, so that a restart finds it; a renewed DC of the same server
  // can wait for the rate limit.
  if (dc.cs_ip == old.cs_ip && dc.cs_port == old.cs_port) {
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
  } else {
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
    if (inst->newcs_cb != nullptr) inst->newcs_cb(inst, &dc, inst->newcs_user);
  }
  ++inst->upd_dc;
  return CNIP_CCRTR_APPLIED;
}

int update_cm(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  const uint8_t* body = msg->payload;
  int len = msg->payload_len;
  // The fixed part must be there before the datetime at 0 and the count at 12 are read.
  if (len < 16) return CNIP_CCRTR_IGNORED;
  uint32_t datetime = cnip_rd32(body);
  uint16_t count = cnip_rd16(body + 12);
  // A limit of 0 means none. The count is read ahead of the decoding, so an oversized list is
  // refused before any entries are allocated for it.
  if (inst->member_limit != 0 && count > inst->member_limit) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": reject CM from 0x%08x:%d exceeding %d member limit.\n", unsigned(msg->peer.ip),
             msg->peer.port, int(inst->member_limit));
    cnip_ccrtr_reply_ack(inst, msg->peer, CNIP_ACK_REJECTED, 0, 0);
    return CNIP_CCRTR_REFUSED;
  }
  if (!cnip_ccrtr_newer(datetime, inst->cm.datetime)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": stale CM message: 0x%08x, current: 0x%08x\n", unsigned(datetime),
             unsigned(inst->cm.datetime));
    ++inst->stale_cm;
    return CNIP_CCRTR_IGNORED;
  }
  // Decoded beside the CM in use, so that a body that cannot be read
  // leaves the CM as it was.
  cnip_cm nc{};
  if (cnip_buffer_to_cm(body, len, &nc) == 0) {
    // A failed decode may have allocated entries already; they belong to nc until it is taken
    // over.
    std::free(nc.entries);
    return CNIP_CCRTR_IGNORED;
  }
  // Compared before the old entries are freed on the next line.
  bool same = same_membership(nc, inst->cm);
  std::free(inst->cm.entries);
  inst->cm = nc;
  // The current server's new CM leaves this device out while another server's DC is held. Clearing
  // the server address lets that DC pass the keep-server test when it is offered again. The result
  // is IGNORED on purpose of the caller's logic: APPLIED would make it discard the held DC.
  if ((inst->flags & CNIP_IF_KEEP_CS) && inst->pending_dc != nullptr && !cnip_ccrtr_in_cm(inst, inst->dc.ip, inst->dc.port)) {
    inst->dc.cs_ip = 0;
    cnip_ccrtr_clear_structures(inst);
    return CNIP_CCRTR_IGNORED;
  }
  // A new datetime alone does not disturb the session; a changed member list, or one that differs
  // from the stored image, does.
  if (!same || (inst->nv_image != nullptr && cnip_ccrtr_nvctx_cm_changed(inst, inst->nv_image) != 0)) {
    cnip_core_reset_session(inst, 1, false);
    // Follows the takeover of the new CM, which decides who stays, and precedes the store, so that
    // pruned members are gone by then.
    cnip_ccrtr_members_prune(inst);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  } else {
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
  }
  ++inst->upd_cm;
  return CNIP_CCRTR_APPLIED;
}

int update_sl(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  if (msg->payload_len < 8) return CNIP_CCRTR_IGNORED;
  uint32_t datetime = cnip_rd32(msg->payload);
  // An equal datetime is stale too. An older list gets in after the held datetime was set to 0, by
  // a DC or by a change of channel.
  if (!cnip_ccrtr_newer(datetime, inst->sl.datetime)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": stale SL message: 0x%08x, current: 0x%08x\n", unsigned(datetime),
             unsigned(inst->sl.datetime));
    ++inst->stale_sl;
    return CNIP_CCRTR_IGNORED;
  }
  cnip_sl ns{};
  if (cnip_buffer_to_sl(msg->payload, msg->payload_len, &ns) == 0) {
    std::free(ns.entries);
    return CNIP_CCRTR_IGNORED;
  }
  std::free(inst->sl.entries);
  // Ownership of the decoded entries passes to the instance; ns must not be freed after this.
  inst->sl = ns;
  inst->routing_mode = cnip_core_routing_mode_update(inst);
  cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_RATELIMIT);
  ++inst->upd_sl;
  return CNIP_CCRTR_APPLIED;
}

// Shifts the records between the two places by one and puts the saved one in the gap. From 4 to 0,
// records 0-3 become 1-4; from 1 to 3, records 2 and 3 become 1 and 2. The copies are bytewise, so
// each routing keeps a single owner once the last assignment is done.
void move_member(cnip_ccrtr_inst* inst, int from, int to) {
  if (from == to) return;
  cnip_cr_member rec = inst->cr_members[from];
  if (from < to) {
    std::memmove(&inst->cr_members[from], &inst->cr_members[from + 1], size_t(to - from) * sizeof rec);
  } else {
    std::memmove(&inst->cr_members[to + 1], &inst->cr_members[to], size_t(from - to) * sizeof rec);
  }
  inst->cr_members[to] = rec;
}

int cnip_ccrtr_cr_members_update(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  const uint8_t* body = msg->payload;
  int len = msg->payload_len;
  // Covers the highest offset read below, the IP at 12-15, before anything is looked at.
  if (len < 28) return CNIP_CCRTR_IGNORED;
  uint32_t ip = cnip_rd32(body + 12);
  uint16_t port = cnip_rd16(body + 6);
  uint32_t datetime = cnip_rd32(body);
  // The device's own routing is its own to build.
  if (ip == inst->dc.ip && port == inst->dc.port) return CNIP_CCRTR_IGNORED;
  // A CR is refused until the CM lists its sender, so the CM has to be applied before the members'
  // CRs.
  if (!cnip_ccrtr_in_cm(inst, ip, port)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": dropping CR info for non-channel member 0x%08x:%d\n", unsigned(ip), port);
    return CNIP_CCRTR_IGNORED;
  }
  int at = -1;
  // An exact search on IP and port; cnip_ccrtr_cr_members_find would give the own CR for IP 0 and
  // take port 0 as a wildcard.
  for (int i = 0; i < inst->cr_members_cnt && at < 0; ++i) {
    if (inst->cr_members[i].cr.ucast_ip == ip && inst->cr_members[i].cr.ucast_port == port) at = i;
  }
  bool added = false;
  if (at < 0) {
    // An unknown member counts as held at datetime 0, and 0 is not newer than that.
    if (datetime == 0) {
      ++inst->stale_cr;
      return CNIP_CCRTR_IGNORED;
    }
    // Decoded first, so that a body that cannot be read adds no record.
    cnip_cr probe{};
    if (cnip_buffer_to_cr(body, len, &probe) == 0) {
      cri_clear(&probe.cri);
      return CNIP_CCRTR_IGNORED;
    }
    at = cnip_ccrtr_cr_members_add_item(inst);
    if (at < 0) {
      cri_clear(&probe.cri);
      return CNIP_CCRTR_IGNORED;
    }
    // The record now owns the routing decoded into probe, so probe is not cleared on this path.
    inst->cr_members[at].cr = probe;
    added = true;
    CNIP_DBG(CNIP_DBG_DEVICE, ": add CR for 0x%08x:%d @ idx %d, cnt=%d\n", unsigned(ip), port, at,
             int(inst->cr_members_cnt));
  } else {
    cnip_cr& cr = inst->cr_members[at].cr;
    if (!cnip_ccrtr_newer(datetime, cr.datetime)) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": drop stale CR for 0x%08x:%d @ idx %d\n", unsigned(ip), port, at);
      ++inst->stale_cr;
      return CNIP_CCRTR_IGNORED;
    }
    cnip_cr nc{};
    if (cnip_buffer_to_cr(body, len, &nc) == 0) {
      cri_clear(&nc.cri);
      return CNIP_CCRTR_IGNORED;
    }
    // The old routing is freed once the new body has decoded; freeing it earlier would lose the
    // member's routes to a bad packet.
    cri_clear(&cr.cri);
    cr = nc;
  }
  // A shallow copy: its pointers belong to the table's record, so it must not be cleared.
  const cnip_cri member_cri = inst->cr_members[at].cr.cri;
  if (inst->flags & CNIP_IF_AUTO_CRI) {
    cnip_ccrtr_auto_cri_add_dom(inst, &member_cri);
    if (inst->flags & CNIP_IF_AUTO_CRI_SN) cnip_ccrtr_auto_cri_add_sn(inst, &member_cri);
  }
  bool prio = (inst->cr_members[at].cr.cri.flags & CNIP_CR_PRIORITY) != 0;
  int last = inst->cr_members_cnt - 1;
  // The table keeps priority members ahead of normal ones. Since one record changed, its neighbour
  // tells whether it is out of place: in P P N N a new P at 4 follows an N and moves to 0, while
  // record 2 turning P follows a P and stays.
  if (prio && at > 0 && (inst->cr_members[at - 1].cr.cri.flags & CNIP_CR_PRIORITY) == 0) {
    move_member(inst, at, 0);
    at = 0;
    CNIP_DBG(CNIP_DBG_DEVICE, ": move prio CR for 0x%08x:%d to idx %d, cnt=%d\n", unsigned(ip), port, at,
             int(inst->cr_members_cnt));
  } else if (!prio && at < last && (inst->cr_members[at + 1].cr.cri.flags & CNIP_CR_PRIORITY) != 0) {
    move_member(inst, at, last);
    at = last;
    CNIP_DBG(CNIP_DBG_DEVICE, ": move norm CR for 0x%08x:%d to idx %d, cnt=%d\n", unsigned(ip), port, at,
             int(inst->cr_members_cnt));
  }
  // From here on the index is the one after the move; the earlier one may name another member.
  inst->cr_members[at].got_cm = inst->cm.datetime;
  if (!added && (inst->flags & CNIP_IF_NV_NOW) == 0) inst->cr_members[at].store_flags |= CNIP_CRM_STORE;
  // The condition covers both terms: a new record or CNIP_IF_NV_NOW passes 0, while an update of a
  // known member is marked CNIP_CRM_STORE and passes 1.
  cnip_ccrtr_nvctx_cr_write(inst, at, added || (inst->flags & CNIP_IF_NV_NOW) ? 0 : 1);
  inst->routing_mode = cnip_core_routing_mode_update(inst);
  ++inst->upd_cr;
  return CNIP_CCRTR_APPLIED;
}

}  // namespace

// Once the new server has answered there is no going back, so the server left is forgotten and the
// stored context brought up to date at once. Without a move under way it returns early and spares
// the write.
void cnip_ccrtr_roam_answered(cnip_ccrtr_inst* inst) {
  if (inst->roam_from_ip == 0) return;
  inst->roam_from_ip = 0;
  inst->roam_from_port = 0;
  cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
}

int cnip_ccrtr_update_struct(cnip_ccrtr_inst* inst, const cnip_msg* msg) {
  int r = CNIP_CCRTR_IGNORED;
  switch (msg->pkt[CNIP_HDR_TYPE_OFS]) {
    case CNIP_PKT_DC:
      r = update_dc(inst, msg);
      break;
    case CNIP_PKT_CM:
      r = update_cm(inst, msg);
      break;
    case CNIP_PKT_SL:
      r = update_sl(inst, msg);
      break;
    case CNIP_PKT_CR:
      r = cnip_ccrtr_cr_members_update(inst, msg);
      break;
    default:
      CNIP_CHECK(kSrc, false);
      return CNIP_CCRTR_IGNORED;
  }
  // Ignored, held and refused structures leave the retransmission timer, the outstanding request
  // and the held DC as they are.
  if (r == CNIP_CCRTR_APPLIED) {
    const uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
    // A DC is left out because update_dc has just made its server the current one: the very DC
    // that caused a move would count as the new server's answer and wipe the way back.
    if (type != CNIP_PKT_DC && cnip_ccrtr_from_cs(inst, msg->peer)) {
      cnip_ccrtr_roam_answered(inst);
      inst->last_req_answered = 1;
    }
    // Held DCs were counted in update_dc, so each DC applied or held raises the count once.
    if (type == CNIP_PKT_DC) ++inst->dc_gen;
    cnip_rto_stop(inst->rto_timer);
    cnip_ccrtr_drop_pending_request(inst);
    if (inst->pending_dc != nullptr) {
      // Tested against the server now in use, which the structure just applied may have changed. A
      // held DC from that server is dropped without a refusal; another server is told no.
      if (!cnip_ccrtr_from_cs(inst, inst->pending_dc->peer)) {
        CNIP_DBG(CNIP_DBG_DEVICE, ": reject pending DC from CS 0x%08x:%d\n", unsigned(inst->pending_dc->peer.ip),
                 inst->pending_dc->peer.port);
        cnip_ccrtr_reply_ack(inst, inst->pending_dc->peer, CNIP_ACK_REJECTED, 0, 0);
        ++inst->rejected;
      }
      cnip_ccrtr_drop_pending_dc(inst);
    }
  }
  return r;
}
