// The device's channel routing information: the CRI slots, the own CR
// merged from them, and the auto CRI.
#include "firmware/cnip/cnip_cc_cri.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cc_nvctx.h"
#include "firmware/cnip/cnip_rto.h"

namespace {

// Merges the channel routing information (CRI) that users place in numbered slots into the
// device's own CR. Registering hands out a slot; setting or releasing it schedules an update
// through a counter and a timer. The rebuild merges the used slots, compares the encoded CR with
// the previous one and gives it a new datetime only when it differs. The auto CRI is one such
// slot, filled from the CRs of the channel members. Slots, counter and CRI flags are guarded by
// the CRI semaphore.
constexpr const char* kSrc = "cnip_cc_cri";

// Lengths are limited to CNIP_DOMAIN_ID_MAX first, so that a larger stored length cannot make the
// comparison read past the id. Bytes behind the length do not count, and two domains of length 0
// are equal.
bool domain_equal(const cnip_dom& a, const cnip_dom& b) {
  int la = std::min<int>(a.len, CNIP_DOMAIN_ID_MAX);
  int lb = std::min<int>(b.len, CNIP_DOMAIN_ID_MAX);
  return la == lb && std::memcmp(a.id, b.id, size_t(la)) == 0;
}

// The index of the first domain with the same id, or -1. Subnet and group masks are not compared,
// which lets the merge find a domain and combine its masks.
int find_domain(const cnip_cri& cri, const cnip_dom& d) {
  for (int i = 0; i < cri.dom_cnt; ++i) {
    if (domain_equal(cri.doms[i], d)) return i;
  }
  return -1;
}

int find_nid(const cnip_cri& cri, const cnip_nid& n) {
  for (int i = 0; i < cri.nid_cnt; ++i) {
    if (std::memcmp(cri.nids[i].id, n.id, CNIP_NID_SIZE) == 0) return i;
  }
  return -1;
}

// Refuses a count without its array and subnet/node items that point outside the record: with 2
// domains, a domain index of 2 is already too high.
bool cri_items_consistent(const cnip_cri* cri) {
  if ((cri->nid_cnt != 0 && cri->nids == nullptr) || (cri->sn_cnt != 0 && cri->sns == nullptr) ||
      (cri->dom_cnt != 0 && cri->doms == nullptr)) {
    return false;
  }
  for (int i = 0; i < cri->sn_cnt; ++i) {
    if (cri->sns[i].dom_idx >= cri->dom_cnt || cri->sns[i].nid_idx >= cri->nid_cnt) return false;
  }
  return true;
}

}  // namespace

// The CRI semaphore is held.
void cnip_cc_cri_defer_upd(cnip_ccrtr_inst* inst) {
  // Calls are counted even while updates are locked. Unlocked, calls one to four set the timer and
  // the fifth brings the count to 5 and posts at once; after five changes under the lock, the
  // unlock makes it 6 and also posts at once.
  ++inst->defer_cnt;
  if (inst->cri_flags & CNIP_CRI_LOCKED) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": CRI updates are locked.\n");
    return;
  }
  if (inst->defer_cnt > 4) {
    // The timer is stopped because the event posted below brings the same update.
    cnip_rto_stop(inst->cri_upd_timer);
    inst->defer_cnt = 0;
    CNIP_DBG(CNIP_DBG_DEVICE, ": Update CR packet right now.\n");
    if (cnip_ccrtr_post(inst, CNIP_EV_CRI_UPD, inst) >= 0) return;
    // The queue is full: the timer brings the update instead.
  } else {
    CNIP_DBG(CNIP_DBG_DEVICE, ": Defer CRI update for %d ms.\n", int(CNIP_CCRTR_CRI_DEFER_MS));
  }
  cnip_rto_after(inst->cri_upd_timer, cnip_ccrtr_ticks(CNIP_CCRTR_CRI_DEFER_MS));
}

void dump_cri(const cnip_cri* cri, const char* name) {
  if ((cnip_dbg_mask & CNIP_DBG_DEVICE) == 0 || cri == nullptr) return;
  FILE* f = cnip_dbg_stream != nullptr ? cnip_dbg_stream : stdout;
  std::fprintf(f, "CRI %s: %d NIDs, %d S/N, %d dom, flags 0x%02x, router type %d\n", name != nullptr ? name : "",
               cri->nid_cnt, cri->sn_cnt, cri->dom_cnt, cri->flags, cri->router_type);
  // Count and array are both tested, so that a record with a count but no array can still be
  // printed.
  for (int i = 0; i < cri->nid_cnt && cri->nids != nullptr; ++i) {
    const uint8_t* n = cri->nids[i].id;
    std::fprintf(f, "  NID[%d]: %02x%02x%02x%02x%02x%02x\n", i, n[0], n[1], n[2], n[3], n[4], n[5]);
  }
  for (int i = 0; i < cri->dom_cnt && cri->doms != nullptr; ++i) {
    char id[2 * CNIP_DOMAIN_ID_MAX + 1];
    std::fprintf(f, "  DOM[%d]: len %d id '%s'\n    subnets:", i, cri->doms[i].len,
                 cri_domtostr(cri, i, id, sizeof id));
    for (uint8_t b : cri->doms[i].subnet_mask) std::fprintf(f, " %02x", b);
    std::fprintf(f, "\n    groups: ");
    for (uint8_t b : cri->doms[i].group_mask) std::fprintf(f, " %02x", b);
    std::fprintf(f, "\n");
  }
  for (int i = 0; i < cri->sn_cnt && cri->sns != nullptr; ++i) {
    const cnip_sn& s = cri->sns[i];
    std::fprintf(f, "  S/N[%d]: %d/%d dom %d nid %d\n", i, s.subnet, s.node, s.dom_idx, s.nid_idx);
  }
}

int32_t cnip_cc_cri_register(cnip_ccrtr_inst* handle) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  CnipCriLock lock(handle);
  for (int i = 0; i < CNIP_CCRTR_CRI_SLOTS; ++i) {
    if (!cnip_cri_slot_used(handle->cri[i])) {
      // Zeroing also takes the slot, because a node id count of 0 is not the free mark. Slot
      // numbers start at 1, which leaves 0 to mean no slot. No update is scheduled, as an empty
      // slot adds no items.
      std::memset(&handle->cri[i], 0, sizeof handle->cri[i]);
      CNIP_DBG(CNIP_DBG_DEVICE, ": CRI %d registered.\n", i + 1);
      return i + 1;
    }
  }
  return -1;
}

int32_t cnip_cc_cri_set(cnip_ccrtr_inst* handle, int32_t slot, const cnip_cri* cri) {
  if (!cnip_ccrtr_valid(handle) || slot < 1 || slot > CNIP_CCRTR_CRI_SLOTS || cri == nullptr) return -1;
  if (!CNIP_CHECK(kSrc, cri_items_consistent(cri))) return -1;
  // A slot holding 255 node ids would read as free.
  if (cri->nid_cnt == CNIP_CRI_SLOT_FREE) return -1;
  CnipCriLock lock(handle);
  cnip_cri& s = handle->cri[slot - 1];
  // A slot must be registered before it is set, so a late call cannot bring a released slot back
  // to life.
  if (!cnip_cri_slot_used(s)) return -1;
  int r = cri_copy(&s, cri);
  CNIP_DBG(CNIP_DBG_DEVICE, ": CRI %d set: %d NIDs, %d S/N, %d dom.\n", int(slot), s.nid_cnt, s.sn_cnt, s.dom_cnt);
  {
    CnipDispatchOff off;
    // The DC takes a node id from the slot only while it has none. Dispatching is off so that no
    // other thread sees it half written.
    if (handle->dc.nid_len == 0) cri_nid_to_dc(&handle->dc, &s);
  }
  cnip_cc_cri_defer_upd(handle);
  return r == 0 ? 0 : -1;
}

void cnip_cc_cri_release(cnip_ccrtr_inst* handle, int32_t slot) {
  if (!cnip_ccrtr_valid(handle) || slot < 1 || slot > CNIP_CCRTR_CRI_SLOTS) return;
  CnipCriLock lock(handle);
  cnip_cri& s = handle->cri[slot - 1];
  if (!cnip_cri_slot_used(s)) return;
  CNIP_DBG(CNIP_DBG_DEVICE, ": releasing CRI %d.\n", int(slot));
  // The arrays are cleared before the slot is marked free, because registering zeroes a free slot
  // without freeing anything it points to.
  cri_clear(&s);
  cnip_cri_mark_free(&s);
  cnip_cc_cri_defer_upd(handle);
}

int32_t cnip_cc_cri_lock(cnip_ccrtr_inst* handle) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  CnipCriLock lock(handle);
  handle->cri_flags |= CNIP_CRI_LOCKED;
  // Only the pending timer is stopped; changes made from now on are still stored in the slots and
  // counted.
  cnip_rto_stop(handle->cri_upd_timer);
  return 0;
}

int32_t cnip_cc_cri_unlock(cnip_ccrtr_inst* handle) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  CnipCriLock lock(handle);
  handle->cri_flags &= uint8_t(~CNIP_CRI_LOCKED);
  // An update is scheduled even when nothing changed under the lock, since the lock may have
  // stopped a timer that was due.
  cnip_cc_cri_defer_upd(handle);
  return 0;
}

// ---------------------------------------------------------------- the own CR

namespace {

// Merges every used slot into `out` (empty, arrays made here).  The CRI
// semaphore is held.  False when memory runs out (out then cleared).
bool merge_slots(cnip_ccrtr_inst* inst, cnip_cri* out) {
  // The first pass adds up the slots' counts as an upper limit for the arrays; equal items in
  // several slots leave part of them unused.
  int nids = 0, sns = 0, doms = 0;
  for (const cnip_cri& s : inst->cri) {
    if (!cnip_cri_slot_used(s)) continue;
    nids += s.nid_cnt;
    sns += s.sn_cnt;
    doms += s.dom_cnt;
  }
  // The record counts in bytes: a merge that would not fit drops the rest.
  nids = std::min(nids, 255);
  // For example, slots with 200 and 100 items add up to 300, which is cut to 255.
  sns = std::min(sns, 255);
  doms = std::min(doms, 255);
  std::memset(out, 0, sizeof *out);
  if (nids != 0) out->nids = static_cast<cnip_nid*>(std::calloc(size_t(nids), sizeof(cnip_nid)));
  if (sns != 0) out->sns = static_cast<cnip_sn*>(std::calloc(size_t(sns), sizeof(cnip_sn)));
  if (doms != 0) out->doms = static_cast<cnip_dom*>(std::calloc(size_t(doms), sizeof(cnip_dom)));
  if ((nids != 0 && out->nids == nullptr) || (sns != 0 && out->sns == nullptr) || (doms != 0 && out->doms == nullptr)) {
    cri_clear(out);
    return false;
  }
  uint8_t flags = 0;
  uint8_t router_type = 0;
  // Domains and node ids of all slots are merged before any subnet/node item, because the items
  // refer to them by index and need their final places.
  for (const cnip_cri& s : inst->cri) {
    if (!cnip_cri_slot_used(s)) continue;
    for (int d = 0; d < s.dom_cnt; ++d) {
      int at = find_domain(*out, s.doms[d]);
      if (at >= 0) {
        for (int k = 0; k < CNIP_MASK_SIZE; ++k) {
          // The same domain in two slots becomes one entry that accepts the subnets and groups of
          // both.
          out->doms[at].subnet_mask[k] |= s.doms[d].subnet_mask[k];
          out->doms[at].group_mask[k] |= s.doms[d].group_mask[k];
        }
      } else if (CNIP_CHECK(kSrc, out->dom_cnt < doms)) {
        out->doms[out->dom_cnt] = s.doms[d];
        out->doms[out->dom_cnt].len = uint8_t(std::min<int>(s.doms[d].len, CNIP_DOMAIN_ID_MAX));
        ++out->dom_cnt;
      }
    }
    for (int n = 0; n < s.nid_cnt; ++n) {
      if (find_nid(*out, s.nids[n]) < 0 && CNIP_CHECK(kSrc, out->nid_cnt < nids)) out->nids[out->nid_cnt++] = s.nids[n];
    }
    flags |= s.flags;
    // When slots disagree, the highest router type wins, while their flags are combined.
    router_type = std::max(router_type, s.router_type);
  }
  for (const cnip_cri& s : inst->cri) {
    if (!cnip_cri_slot_used(s)) continue;
    for (int i = 0; i < s.sn_cnt; ++i) {
      const cnip_sn& item = s.sns[i];
      if (item.dom_idx >= s.dom_cnt || item.nid_idx >= s.nid_cnt) continue;
      // Indices are translated from the slot to the merged record: an item with domain index 0
      // whose domain became entry 1 in `out` is stored with index 1. Items whose domain or node id
      // was dropped for lack of room are dropped too.
      int di = find_domain(*out, s.doms[item.dom_idx]);
      int ni = find_nid(*out, s.nids[item.nid_idx]);
      if (di < 0 || ni < 0) continue;
      bool present = false;
      for (int k = 0; k < out->sn_cnt && !present; ++k) {
        const cnip_sn& o = out->sns[k];
        // The comparison uses the translated indices, so equal items from slots with different
        // numbering are stored once.
        present = o.subnet == item.subnet && o.node == item.node && o.dom_idx == di && o.nid_idx == ni;
      }
      if (!present && CNIP_CHECK(kSrc, out->sn_cnt < sns)) {
        out->sns[out->sn_cnt++] = cnip_sn{item.subnet, item.node, uint16_t(di), uint16_t(ni), 0};
      }
    }
  }
  // The own CR says it uses MD5 exactly when the channel does.
  flags &= uint8_t(~CNIP_CRI_MD5);
  if (inst->dc.dev_flags & CNIP_DEV_MD5) flags |= CNIP_CRI_MD5;
  out->flags = flags;
  out->router_type = router_type;
  return true;
}

void cnip_ccrtr_update_dc_nid(cnip_ccrtr_inst* inst) {
  // A merged CR without node ids leaves the DC's node id as it is.
  if (inst->own_cr.cri.nid_cnt != 0) cri_nid_to_dc(&inst->dc, &inst->own_cr.cri);
}

}  // namespace

// Rebuilds the own CR: 1 when it changed, 0 when not, -2 without a work buffer and -1 when the
// merge runs out of memory. In both failures the own CR keeps its old contents.
int cnip_ccrtr_update_cr_pkt(cnip_ccrtr_inst* inst) {
  uint8_t* wb = cnip_ccrtr_workbuf_alloc(inst, CNIP_CCRTR_WORKBUF);
  if (wb == nullptr) return -2;
  int old_len = cnip_calc_cr_pkt_size(&inst->own_cr);
  bool old_encoded = old_len > 0 && old_len <= CNIP_CCRTR_WORKBUF;
  // The old CR is encoded before anything is touched, as its fields and arrays are replaced below.
  if (old_encoded) cnip_cr_to_buffer(&inst->own_cr, wb, old_len);
  cnip_cri merged{};
  {
    CnipCriLock lock(inst);
    if (!merge_slots(inst, &merged)) {
      cnip_ccrtr_workbuf_free(inst, wb);
      return -1;
    }
    inst->dc.router_type = merged.router_type;
    inst->dc.cea709_flags = merged.flags;
  }
  cnip_cri old = inst->own_cr.cri;
  // The merged arrays now belong to the own CR, so `merged` must not be cleared; the old arrays
  // are freed through `old`.
  inst->own_cr.cri = merged;
  cri_clear(&old);
  cnip_cr& cr = inst->own_cr;
  cr.ucast_ip = inst->dc.ip;
  cr.ucast_port = inst->dc.port;
  cr.cnip_flags = inst->dc.cnip_flags;
  cr.node_type = inst->dc.node_type;
  // Multicast is announced only when the DC has both a count and an address; otherwise the
  // address, port and flag are all cleared.
  if (inst->dc.mcast_cnt != 0 && inst->dc.mcast.ip != 0) {
    cr.mcast_ip = inst->dc.mcast.ip;
    cr.mcast_port = inst->dc.mcast.port;
    cr.cnip_flags |= CNIP_CF_MCAST;
  } else {
    cr.mcast_ip = 0;
    cr.mcast_port = 0;
    cr.cnip_flags &= uint8_t(~CNIP_CF_MCAST);
  }
  int new_len = cnip_calc_cr_pkt_size(&cr);
  // Change is assumed unless two encodings of equal length prove otherwise. An old CR that could
  // not be encoded, or a failed allocation for the second encoding, therefore counts as a change.
  bool changed = true;
  if (old_encoded && new_len > 0 && old_len == new_len) {
    // Both encodings side by side; a CR of more than half the work buffer
    // is compared in a buffer of its own, so that a large CR that did not
    // change keeps its datetime too.
    uint8_t* other = old_len + new_len <= CNIP_CCRTR_WORKBUF ? wb + old_len
                                                              : static_cast<uint8_t*>(std::malloc(size_t(new_len)));
    if (other != nullptr) {
      cnip_cr_to_buffer(&cr, other, new_len);
      changed = std::memcmp(wb, other, size_t(old_len)) != 0;
      if (other != wb + old_len) std::free(other);
    }
  }
  if (changed) {
    // The datetime moves only after the comparison. Both encodings were made with the old one, so
    // a difference between them comes from the contents.
    cr.datetime = cnip_ccrtr_next_datetime(cr.datetime);
    cnip_ccrtr_update_dc_nid(inst);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
    dump_cri(&cr.cri, "own CR");
  }
  cnip_ccrtr_workbuf_free(inst, wb);
  return changed ? 1 : 0;
}

namespace {

// A rebuild that could not be done stays posted and is tried again.
void rebuild_refused(cnip_ccrtr_inst* inst) {
  CnipCriLock lock(inst);
  inst->cri_flags |= CNIP_CRI_REBUILD_POSTED;
  // While updates are locked no timer is set; the unlock schedules the next update.
  if ((inst->cri_flags & CNIP_CRI_LOCKED) == 0) cnip_rto_after(inst->cri_upd_timer, cnip_ccrtr_ticks(CNIP_CCRTR_CRI_DEFER_MS));
}


}  // namespace

// Clears the posted flag and rebuilds; 1 when the own CR changed.
int cnip_ccrtr_rebuild(cnip_ccrtr_inst* inst) {
  {
    CnipCriLock lock(inst);
    // The flag is cleared before the rebuild, so that a request posted while it runs sets it again
    // and is not lost.
    inst->cri_flags &= uint8_t(~CNIP_CRI_REBUILD_POSTED);
  }
  int r = cnip_ccrtr_update_cr_pkt(inst);
  // A refused rebuild returns 0 like an unchanged CR; the posted flag set again by rebuild_refused
  // tells the two apart.
  if (r < 0) {
    rebuild_refused(inst);
    return 0;
  }
  return r;
}

bool cnip_ccrtr_rebuild_posted(cnip_ccrtr_inst* inst) {
  CnipCriLock lock(inst);
  return (inst->cri_flags & CNIP_CRI_REBUILD_POSTED) != 0;
}

void cnip_ccrtr_cri_upd_taken(cnip_ccrtr_inst* inst, bool post_it) {
  CnipCriLock lock(inst);
  // Taking the update starts the count anew, so the next changes are deferred by the timer again.
  // With `post_it` the rebuild is left for later, to be found through cnip_ccrtr_rebuild_posted.
  inst->defer_cnt = 0;
  if (post_it) inst->cri_flags |= CNIP_CRI_REBUILD_POSTED;
}

// ---------------------------------------------------------------- the auto CRI

int cnip_ccrtr_auto_cri_add_dom(cnip_ccrtr_inst* inst, const cnip_cri* member) {
  if (inst->auto_cri == 0) return 0;
  CnipCriLock lock(inst);
  cnip_cri& a = inst->cri[inst->auto_cri - 1];
  int added = 0;
  for (int d = 0; d < member->dom_cnt; ++d) {
    // Only domains that at least one of the member's subnet/node items uses are taken over, and
    // those already in the slot are passed by. The limit of 255 keeps the byte count from
    // wrapping.
    bool used = false;
    for (int i = 0; i < member->sn_cnt && !used; ++i) used = member->sns[i].dom_idx == d;
    if (!used || find_domain(a, member->doms[d]) >= 0 || a.dom_cnt >= 255) continue;
    if (cri_dom_add(&a, member->doms[d].len, member->doms[d].id, 0xFF, 0xFF) >= 0) ++added;
  }
  if (added != 0) cnip_cc_cri_defer_upd(inst);
  return added;
}

int cnip_ccrtr_auto_cri_add_sn(cnip_ccrtr_inst* inst, const cnip_cri* member) {
  if (inst->auto_cri == 0 || (inst->flags & CNIP_IF_AUTO_CRI_SN) == 0) return 0;
  CnipCriLock lock(inst);
  cnip_cri& a = inst->cri[inst->auto_cri - 1];
  int added = 0;
  // Subnet/node items need a node id to point to, as the merge drops those whose index is out of
  // range. An all-zero one is added at index 0 and used for the items added below.
  if (a.nid_cnt == 0) {
    static const uint8_t kZero[CNIP_NID_SIZE] = {};
    if (cri_nid_add(&a, kZero) < 0) return 0;
  }
  for (int i = 0; i < member->sn_cnt; ++i) {
    const cnip_sn& item = member->sns[i];
    if (item.dom_idx >= member->dom_cnt) continue;
    const cnip_dom& dom = member->doms[item.dom_idx];
    bool present = false;
    for (int k = 0; k < a.sn_cnt && !present; ++k) {
      // The domains are compared by id, because the member and the auto slot number them
      // differently.
      present = a.sns[k].subnet == item.subnet && a.sns[k].node == item.node && a.sns[k].dom_idx < a.dom_cnt &&
                domain_equal(a.doms[a.sns[k].dom_idx], dom);
    }
    if (present || a.sn_cnt >= 255) continue;
    // The domain must already be in the slot, otherwise the item is skipped;
    // cnip_ccrtr_auto_cri_add_dom therefore runs first for the same member.
    int di = find_domain(a, dom);
    if (di >= 0 && cri_sn_add(&a, item.subnet, item.node, di, 0) >= 0) ++added;
  }
  if (added != 0) cnip_cc_cri_defer_upd(inst);
  return added;
}

void cnip_ccrtr_auto_cri_register(cnip_ccrtr_inst* inst) {
  if ((inst->flags & CNIP_IF_AUTO_CRI) == 0 || inst->auto_cri != 0) return;
  int slot = cnip_cc_cri_register(inst);
  // With every slot taken, auto_cri stays 0, so the next pass through the options tries again.
  if (slot < 0) return;
  {
    // The semaphore is taken only now, since cnip_cc_cri_register takes it by itself.
    CnipCriLock lock(inst);
    inst->cri[slot - 1].flags = CNIP_CRI_ALL_PACKETS | CNIP_CRI_ALL_BROADCASTS;
    inst->cri[slot - 1].router_type = 0;
  }
  // Set before the loop, because both add functions do nothing while it is 0. The loop then takes
  // in the members known so far.
  inst->auto_cri = slot;
  CNIP_DBG(CNIP_DBG_DEVICE, ": auto CRI registered: inst=%d\n", int(inst->number));
  for (int i = 0; i < inst->cr_members_cnt; ++i) {
    cnip_ccrtr_auto_cri_add_dom(inst, &inst->cr_members[i].cr.cri);
    cnip_ccrtr_auto_cri_add_sn(inst, &inst->cr_members[i].cr.cri);
  }
}

void cnip_ccrtr_auto_cri_release(cnip_ccrtr_inst* inst) {
  if (inst->auto_cri != 0) cnip_cc_cri_release(inst, inst->auto_cri);
  inst->auto_cri = 0;
  // Both option bits are cleared with the slot, so that cnip_ccrtr_auto_cri_register does nothing
  // until the option is set again.
  inst->flags &= ~(CNIP_IF_AUTO_CRI | CNIP_IF_AUTO_CRI_SN);
}
