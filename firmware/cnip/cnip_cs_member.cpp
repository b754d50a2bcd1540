// The server's channels and their members: the channels' arrays and
// modes, the member state machine, registration, roaming and membership
// changes, and update propagation with the answers to list requests.
// These call each other (a registration starts a member's machine, which
// may delete the member, which changes the channel), so they share a file.
#include "firmware/cnip/cnip_cs_member.h"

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

constexpr const char* kSrc = "cnip_cs_member";
// The limit counts kept answers over all channels together, since cs->snapshots is raised and
// lowered for members of every channel.
constexpr uint32_t kSnapshotsMax = 64;    // segmented answers held at once
constexpr uint32_t kSnapshotIdleS = 30;   // a fetch idle this long is forgotten

const char* state_name(uint32_t s) {
  // The state number is the index here, so a new state needs a name in its place and a higher
  // bound in the test below.
  static const char* const names[] = {"WAIT_DC", "WAIT_DCACK", "WAIT_CR", "READY", "DEL_WAIT", "ERROR", "DONE"};
  return s < 7 ? names[s] : "???";
}

const char* event_name(const evqueue_event* ev) {
  static const char* const names[] = {"???",     "CNIP_RCV",  "CS_SET",     "CS_QRY",      "RTO",  "CFGTO",
                                      "UPD_DC",  "QRY_CR",    "UPD_LISTS",  "ENABLE_DEV",  "DISABLE_DEV", "SHDN"};
  return ev->type < 12 ? names[ev->type] : names[0];
}

int cnip_cs_chnl_enable_members(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t mask, bool on);
void snapshot_drop(cnip_cs_ctx* cs, cnip_devctx* dev);

}  // namespace

// Runs an event on the member at once, without the queue. The event's ptr is the member and not a
// message; ev_msg() returns null for any type but CNIP_CS_EV_RCV, so the state handlers do not
// take it for a packet.
void cnip_cs_internal_event(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t type) {
  evqueue_event ev{0, type, 0, dev};
  cnip_csdev_process_event(cs, chnl, dev, &ev);
}

// ---------------------------------------------------------------- channels

namespace {

// cnip_chnl_mode_calc: share counts and mode from scratch.
void cnip_chnl_mode_calc(cnip_chnl* chnl) {
  bool shared = false;
  // CNIP_CSDEV_MARK is a scratch flag of this calculation: it tells which members were already
  // counted with an earlier member of the same key. It is cleared before and after, so it never
  // stays set on a member.
  for (uint32_t i = 0; i < chnl->members; ++i) chnl->devs[i].flags &= uint16_t(~CNIP_CSDEV_MARK);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->flags & CNIP_CSDEV_MARK) continue;
    uint32_t key = cnip_cs_dev_key(d);
    uint32_t n = 0;
    for (uint32_t j = 0; j < chnl->members; ++j) {
      if (cnip_cs_dev_key(&chnl->devs[j]) == key) ++n;
    }
    for (uint32_t j = 0; j < chnl->members; ++j) {
      cnip_devctx* p = &chnl->devs[j];
      if (cnip_cs_dev_key(p) != key) continue;
      // nat_share is the number of other members with the same key, capped at 255 to fit its byte.
      // Three members on one key get 2 each and turn the channel to mode 1; a member alone on its
      // key gets 0.
      p->nat_share = uint8_t(std::min<uint32_t>(n - 1, 0xFF));
      p->flags |= CNIP_CSDEV_MARK;
    }
    if (n > 1) shared = true;
  }
  for (uint32_t i = 0; i < chnl->members; ++i) chnl->devs[i].flags &= uint16_t(~CNIP_CSDEV_MARK);
  chnl->mode = shared ? 1 : 0;
}

// Every local member takes the server's addresses; another member holding
// them is deleted.
void cnip_cs_chnl_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  bool any = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (!(d->flags & CNIP_CSDEV_LOCAL)) continue;
    any = true;
    cnip_chnl_devctx_set_ip(chnl, d, cs->ip, cs->member_port, cs->nat_ip, cs->nat_ip != 0 ? cs->member_port : 0);
  }
  if (!any) return;
  CNIP_DBG(CNIP_DBG_CS, ": check for conflicting members.\n");
  // The index does not advance after a deletion, because the array closes up and the next member
  // now stands at i.
  for (uint32_t i = 0; i < chnl->members;) {
    cnip_devctx* d = &chnl->devs[i];
    if (!(d->flags & CNIP_CSDEV_LOCAL) && d->ip == cs->ip && d->port == cs->member_port && d->nat_ip == cs->nat_ip) {
      cnip_cs_devctx_del(cs, chnl, d);
      continue;
    }
    ++i;
  }
}

}  // namespace

// Channel set-up, first half: the channel's memory and its stored state.
int cnip_cs_chnl_setup(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit) {
  chnl->capacity = capacity;
  chnl->uid = uid;
  // A member holds at most one DC buffer, so more buffers than members would never be used: with a
  // limit of 16 and a capacity of 10 the pool gets 10.
  chnl->dcbufs = std::min(dcbuf_limit, capacity);
  chnl->dcbuf_pool = OssiBufferPoolCreate(uint32_t(sizeof(cnip_dc)), chnl->dcbufs, chnl->dcbufs);
  if (chnl->dcbuf_pool == nullptr) return -12;
  chnl->dcbufs_free = chnl->dcbufs;
  chnl->devs = static_cast<cnip_devctx*>(std::calloc(capacity, sizeof(cnip_devctx)));
  if (chnl->devs == nullptr) return -12;
  chnl->dev_slots = capacity;
  chnl->cm = static_cast<cnip_cm*>(std::calloc(1, sizeof(cnip_cm)));
  if (chnl->cm == nullptr) return -12;
  chnl->cm->entries = static_cast<cnip_cm_entry*>(std::calloc(capacity, sizeof(cnip_cm_entry)));
  if (chnl->cm->entries == nullptr) {
    std::free(chnl->cm);
    chnl->cm = nullptr;
    return -1;
  }
  chnl->cm->capacity = uint16_t(std::min<uint32_t>(capacity, 0xFFFF));
  int r = cnip_cs_nvctx_chnl_read(cs, chnl, uid);
  return r < 0 ? r : 0;
}

// Second half, once every stored channel is loaded (so that new member
// UIDs meet none of theirs): mode, local members, authentication, the
// members' start and the lists.
int cnip_cs_chnl_begin(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  // Both stored datetimes are read first, because the calls below build new lists and may stamp
  // them anew.
  uint32_t stored_cm = chnl->stored_cm_datetime;
  uint32_t stored_sl = chnl->stored_sl_datetime;
  cnip_chnl_mode_calc(chnl);
  cnip_cs_chnl_local_addr_update(cs, chnl);
  if (!cnip_cs_is_special(chnl)) cnip_demux_set_security(cs->demux, chnl->md5 ? 1 : 0, chnl->secret, 16);
  bool new_uids = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    // UID 0 marks a member stored without one; cnip_csdev_start() then gives it the next free UID.
    // The member may now stand out of UID order, which the sort below puts right before any binary
    // search by UID relies on it.
    if (d->uid == 0) new_uids = true;
    cnip_csdev_start(cs, chnl, d, chnl->uid, d->uid);
  }
  if (new_uids) {
    // Members of an older store get their UIDs now; the array is sorted
    // again and the UIDs are stored.
    std::sort(chnl->devs, chnl->devs + chnl->members,
              [](const cnip_devctx& a, const cnip_devctx& b) { return a.uid < b.uid; });
  }
  // A restart keeps the datetimes the members know.
  chnl->cm->datetime = stored_cm;
  chnl->cm->count = 0;
  cnip_cs_update_cm(cs, chnl);
  // The stored datetime is put back over whatever the update set. Members that already hold this
  // list then compare as up to date in cnip_cs_update_dc_needed() and are not sent a new DC just
  // because the server restarted.
  chnl->cm->datetime = stored_cm;
  if (cnip_cs_update_sl(cs, chnl) > 0 && chnl->sl != nullptr) {
    if (stored_sl != 0) chnl->sl->datetime = stored_sl;
    chnl->cm->sl_datetime = chnl->sl->datetime;
  }
  chnl->stored_cm_datetime = stored_cm;
  chnl->stored_sl_datetime = chnl->sl != nullptr ? stored_sl : 0;
  if (new_uids) cnip_cs_nvctx_chnl_write(cs, chnl);
  // This is a bookkeeping figure by fixed weights, not a sum of sizeof values. With 4 buffers and
  // a capacity of 32 it is 80 + 3840 + 24 = 3944.
  chnl->static_alloc = 20 * chnl->dcbufs + 120 * chnl->capacity + 24;
  cs->static_alloc += chnl->static_alloc;
  return 0;
}

int cnip_cs_chnl_init(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit) {
  int r = cnip_cs_chnl_setup(cs, chnl, uid, capacity, dcbuf_limit);
  if (r < 0) return r;
  return cnip_cs_chnl_begin(cs, chnl);
}

// Releases what the members hold before the arrays and the pool they come from: timers, pending
// requests, kept answers and DC buffers are reached only through devs, and a buffer has to be
// returned while its pool exists. The closing memset leaves the channel all zero, its UID and
// capacity included.
void cnip_cs_chnl_shutdown(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->rto > 0) cnip_rto_del(d->rto);
    d->rto = 0;
    cnip_cs_pending_free(d);
    snapshot_drop(cs, d);
    if (d->dcbuf != nullptr) cnip_cs_dcbuf_put(cs, d);
  }
  if (chnl->sl != nullptr) {
    std::free(chnl->sl->entries);
    std::free(chnl->sl);
    chnl->sl = nullptr;
  }
  chnl->stored_sl_datetime = 0;
  if (chnl->cm != nullptr) {
    std::free(chnl->cm->entries);
    std::free(chnl->cm);
    chnl->cm = nullptr;
  }
  chnl->stored_cm_datetime = 0;
  if (chnl->devs != nullptr) {
    std::memset(chnl->devs, 0, sizeof(cnip_devctx) * chnl->dev_slots);
    std::free(chnl->devs);
    chnl->devs = nullptr;
  }
  OssiBufferPoolDestroy(chnl->dcbuf_pool);
  chnl->dcbuf_pool = nullptr;
  chnl->dcbufs_free = 0;
  if (chnl->nvblm != nullptr) cnip_nvblm_close(chnl->nvblm);
  std::memset(chnl, 0, sizeof *chnl);
}

// Adds a zeroed channel and returns its index, or -1 without memory. Ordinary channels come first
// in the table and special ones, known by the CNIP_CS_DEL_CHNL_UID bit, follow them; loops over
// special channels start at num_chnls and depend on this. The table may be reallocated here, so a
// cnip_chnl pointer taken earlier is stale afterwards.
int cnip_cs_chnl_elem_ins(cnip_cs_ctx* cs, uint32_t uid) {
  uint32_t all = cnip_cs_num_all_chnls(cs);
  // The table has room for the maximum of ordinary channels; a special
  // channel adds a slot.
  if (uid & CNIP_CS_DEL_CHNL_UID) {
    auto* t = static_cast<cnip_chnl*>(std::realloc(cs->chnls, sizeof(cnip_chnl) * (std::max(all, cs->max_chnls) + 1)));
    if (t == nullptr) return -1;
    cs->chnls = t;
    std::memset(&cs->chnls[all], 0, sizeof(cnip_chnl));
    ++cs->num_spchnls;
    return int(all);
  }
  uint32_t slots = cs->max_chnls + cs->num_spchnls;
  if (all + 1 > slots) {
    auto* t = static_cast<cnip_chnl*>(std::realloc(cs->chnls, sizeof(cnip_chnl) * (all + 1)));
    if (t == nullptr) return -1;
    cs->chnls = t;
  }
  // The new ordinary channel takes the place of the first special one, and the special ones move
  // up by one. With 3 ordinary and 1 special channel, the new one gets index 3 and the special one
  // goes from 3 to 4, so a saved index of a special channel changes too.
  uint32_t at = cs->num_chnls;
  std::memmove(&cs->chnls[at + 1], &cs->chnls[at], sizeof(cnip_chnl) * cs->num_spchnls);
  std::memset(&cs->chnls[at], 0, sizeof(cnip_chnl));
  ++cs->num_chnls;
  return int(at);
}

// Copies *dev into the array and returns its index; -7 means the channel is full, -1 that the UID
// is already there, -12 no memory. The copy is shallow, so timer, pending request and buffer pass
// to the array entry and the source must not release them. Pointers to members of this channel are
// stale after the call, and dev itself must not point into the array.
int cnip_cs_chnl_member_elem_ins(cnip_chnl* chnl, const cnip_devctx* dev) {
  if (chnl->members >= chnl->capacity) return -7;
  int lo = 0;
  int hi = int(chnl->members);
  // Finds the first UID not below the new one. For UIDs 3, 5, 9 and a new 7: mid 1 holds 5, so lo
  // becomes 2; mid 2 holds 9, so hi becomes 2; the member goes to index 2 and 9 moves up.
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (chnl->devs[mid].uid < dev->uid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (!CNIP_CHECK(kSrc, uint32_t(lo) >= chnl->members || chnl->devs[lo].uid != dev->uid)) return -1;
  if (chnl->members >= chnl->dev_slots) {
    uint32_t slots = chnl->dev_slots + 8;
    auto* grown = static_cast<cnip_devctx*>(std::realloc(chnl->devs, sizeof(cnip_devctx) * slots));
    if (grown == nullptr) return -12;
    // realloc leaves the added slots undefined, while unused slots are otherwise kept zero, as
    // calloc and the removal of a member leave them.
    std::memset(grown + chnl->dev_slots, 0, sizeof(cnip_devctx) * 8);
    chnl->devs = grown;
    chnl->dev_slots = slots;
  }
  std::memmove(&chnl->devs[lo + 1], &chnl->devs[lo], sizeof(cnip_devctx) * (chnl->members - uint32_t(lo)));
  chnl->devs[lo] = *dev;
  chnl->devs[lo].chnl_uid = chnl->uid;
  ++chnl->members;
  return lo;
}

// Only closes the gap in the array. Timer, pending request, kept answer and DC buffer must have
// been released or handed on by the caller, as the last pointers to them go with the entry.
// Afterwards dev points at the member that followed, or at a zeroed slot if it was the last.
void cnip_cs_chnl_member_elem_del(cnip_chnl* chnl, cnip_devctx* dev) {
  int at = cnip_cs_dev_index(chnl, dev);
  if (!CNIP_CHECK(kSrc, at >= 0)) return;
  std::memmove(&chnl->devs[at], &chnl->devs[at + 1], sizeof(cnip_devctx) * (chnl->members - uint32_t(at) - 1));
  --chnl->members;
  std::memset(&chnl->devs[chnl->members], 0, sizeof(cnip_devctx));
}

// Counts dev in without a full recount. Dev may already stand in the array or be a template
// outside it, because it is left out of the comparison by its pointer. This can raise the mode to
// 1 but never lowers it.
void cnip_chnl_mode_calc_incremental_add(cnip_chnl* chnl, cnip_devctx* dev) {
  dev->nat_share = 0;
  uint32_t key = cnip_cs_dev_key(dev);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* p = &chnl->devs[i];
    if (p == dev || cnip_cs_dev_key(p) != key) continue;
    // Each member of the same key gains one sharer, and dev takes over the raised count. Joining
    // two members that have 1 each makes them 2 and gives dev 2.
    ++p->nat_share;
    dev->nat_share = p->nat_share;
  }
  bool shared = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    // Leaving dev out loses nothing: if dev shares its key, the other members of that key have a
    // count above 0 by now.
    if (&chnl->devs[i] != dev && chnl->devs[i].nat_share > 0) shared = true;
  }
  if (shared) {
    if (chnl->mode == 0) {
      chnl->mode = 1;
      CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: switched to ext'd NAT mode (%d).\n", int(chnl->uid), chnl->mode);
    } else {
      CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: channel remains in ext'd NAT mode (%d).\n", int(chnl->uid),
               chnl->mode);
    }
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: channel remains in STD mode (%d).\n", int(chnl->uid), chnl->mode);
  }
}

// The reverse of the incremental add. It finds the sharers by dev's present key, so it has to run
// before dev's address is changed and before the entry is removed. When no other member shares a
// key any longer, the channel falls back to mode 0.
void cnip_chnl_mode_calc_incremental_del(cnip_chnl* chnl, cnip_devctx* dev) {
  uint32_t key = cnip_cs_dev_key(dev);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* p = &chnl->devs[i];
    if (p == dev || cnip_cs_dev_key(p) != key) continue;
    if (CNIP_CHECK(kSrc, p->nat_share > 0)) --p->nat_share;
  }
  dev->nat_share = 0;
  bool shared = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    if (&chnl->devs[i] != dev && chnl->devs[i].nat_share > 0) shared = true;
  }
  if (!shared && chnl->mode == 1) {
    chnl->mode = 0;
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: switched to STD mode (%d).\n", int(chnl->uid), chnl->mode);
  }
}

// ---------------------------------------------------------------- the member state machine

namespace {

// Returns the message only for a received packet; for timer and internal events ptr is something
// else and the result is null. A state handler may therefore use the message only once is_pkt()
// has matched.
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

// Common end for a member that does not answer or is disabled: no more retries, and its DC buffer
// is free for others. It does not set the state; the caller has to return CNIP_CSDEV_DONE. The
// list update is posted instead of being run within the handler.
void give_up(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): disable member (flags 0x%02x,  chnl 0x%x)\n", dev->name,
           unsigned(dev->ip), int(dev->port), unsigned(dev->flags), unsigned(chnl->uid));
  cnip_rto_stop(dev->rto);
  cnip_cs_dcbuf_put(cs, dev);
  cnip_cs_post_update_lists_sync(cs, chnl);
}

// A DC request 0x63; 0, or -1 when no request could be made.
int dc_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool start_timer = true) {
  if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_DC_REQ, 0) == nullptr) return -1;
  cnip_cs_send_request(cs, chnl, dev);
  if (start_timer) cnip_rto_start(dev->rto);
  return 0;
}

int cr_request(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  // The request names the member's own public address, so the device is asked for its own CR and
  // not for that of another member.
  if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_CR_REQ, cnip_cs_pub_ip(dev)) == nullptr) return -1;
  cnip_cs_send_request(cs, chnl, dev);
  cnip_rto_start(dev->rto);
  return 0;
}

// Sends the pending request again, or a new one of the kind when none is
// pending.
void resend(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t kind) {
  // A pending request is repeated whatever its kind; kind matters only when a new request has to
  // be made. A failure to make one is not reported, as the next timer event tries again.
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
    // A registration means that the device may have restarted, so its CR no longer counts as known
    // and is asked for again after the DC is acknowledged. A plain DC response leaves the CR
    // alone.
    if (is_pkt(ev, CNIP_PKT_DEVREG)) dev->cr_listed = 0;
    dev->retries = 0;
    return cnip_cs_update_dc(cs, chnl, dev, ev_msg(ev));
  }
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      ++dev->retries;
      // The first two expiries repeat the request. On the third, an automatically added member or
      // one of a special channel is given up. A configured member is never given up here: it
      // returns its DC buffer, so that others of the channel can be updated, and is asked again at
      // each further expiry.
      if (dev->retries <= 2) {
        resend(cs, chnl, dev, CNIP_PKT_DC_REQ);
        return CNIP_CSDEV_WAIT_DC;
      }
      if ((dev->flags & CNIP_CSDEV_AUTO) || cnip_cs_is_special(chnl)) {
        give_up(cs, chnl, dev);
        return CNIP_CSDEV_DONE;
      }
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
      // In mode 1 an accepting ACK without the NAT header means that the device did not handle the
      // extended form. The DC is not committed and the member keeps waiting, but the flag makes
      // the third expiry disable it. cnip_cs_devctx_del() and cnip_cs_devctx_move() enable such
      // members again once the channel is back in mode 0.
      if (chnl->mode == 1 && !has_nat_hdr(m)) {
        dev->flags |= CNIP_CSDEV_NO_EXTNAT;
        return CNIP_CSDEV_WAIT_DCACK;
      }
      dev->flags &= uint16_t(~CNIP_CSDEV_NO_EXTNAT);
      cnip_cs_update_dc_commit(cs, chnl, dev);
      dev->retries = 0;
      cnip_rto_stop(dev->rto);
      // The CR exchange is skipped when the CR is already listed and the device has not offered a
      // new one in the meantime. Otherwise the member goes on to WAIT_CR.
      if (dev->cr_listed != 0 && !(dev->state_flags & CNIP_CSDEV_UCR_PENDING)) return CNIP_CSDEV_READY;
      return cr_request(cs, chnl, dev) == 0 ? CNIP_CSDEV_WAIT_CR : CNIP_CSDEV_ERROR;
    }
    // A refusal stops the member without retries. A configured member stays in DONE until it is
    // enabled; an automatically added one is deleted by cnip_cs_chnl_purge_members().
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
    cnip_cs_pending_free(dev);
    cnip_cs_dcbuf_put(cs, dev);
    return CNIP_CSDEV_WAIT_DC;
  }
  // A whole CR that arrives early is stored at once, but the DC is still unacknowledged, so the
  // state and the timer stay as they are.
  if (is_pkt(ev, CNIP_PKT_CR)) {
    dev->retries = 0;
    cnip_cs_update_cr(cs, chnl, dev, m);
    return CNIP_CSDEV_WAIT_DCACK;
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    // Clearing ptr takes the message away from the event, so that whoever handed in the event does
    // not free it as well. The sender's address is copied before the call below, which takes over
    // the message.
    ev->ptr = nullptr;
    cnip_addr src = m->peer;
    cnip_sar_ctx* ctx = cnip_cs_build_unsolicited_cr_sar(cs, dev, m);
    // The segments are not collected here. The context only proves that the device has begun to
    // send a CR; it is acknowledged and dropped, and CNIP_CSDEV_UCR_PENDING makes the server ask
    // for the whole CR once the DC is acknowledged.
    if (ctx != nullptr) {
      dev->state_flags |= CNIP_CSDEV_UCR_PENDING;
      cnip_cs_send_ack(cs, chnl->mode, &src, CNIP_ACK_ACCEPTED);
      cnip_sar_free(ctx);
    }
    return CNIP_CSDEV_WAIT_DCACK;
  }
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      ++dev->retries;
      if (dev->retries <= 2) {
        cnip_cs_send_dev_config(cs, chnl, dev);
        return CNIP_CSDEV_WAIT_DCACK;
      }
      // Two expiries repeat the DC, the third gives up or falls back to WAIT_DC. The retry count
      // is not reset on the way, so WAIT_DC is already past its own limit and keeps asking without
      // a DC buffer until the device answers.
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
  // A CR that does not bring the member to READY leaves the pending request and the timer
  // untouched, so the next expiry asks again.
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
    // The open CR request belongs to the exchange that the registration has just overtaken; it is
    // dropped, and the member starts over with its DC.
    cnip_cs_pending_free(dev);
    dev->cr_listed = 0;
    dev->retries = 0;
    return cnip_cs_update_dc(cs, chnl, dev, m);
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    CNIP_DBG(CNIP_DBG_CS, ": SEGMENT\n");
    ev->ptr = nullptr;
    // The pending context owns each segment it accepts. If there is no context, or it refuses the
    // segment, the message has to be freed here, because the event no longer refers to it.
    if (dev->pending == nullptr || cnip_sar_add_seg(dev->pending, m) != 0) {
      cnip_free_msg(m);
      return CNIP_CSDEV_WAIT_CR;
    }
    cnip_msg* whole = cnip_sar_reassemble_msg(dev->pending);
    if (whole == nullptr) return CNIP_CSDEV_WAIT_CR;
    CNIP_DBG(CNIP_DBG_CS, ": CR response reassembled, handle it now.\n");
    uint32_t next = CNIP_CSDEV_WAIT_CR;
    // A reassembled message of another type is discarded and the member keeps waiting. The whole
    // message is separate from the pending context, which wait_cr_take() may have freed by then,
    // and is freed here in either case.
    if (cnip_cs_msg_type(whole) == CNIP_PKT_CR) next = wait_cr_take(cs, chnl, dev, whole);
    cnip_free_msg(whole);
    return next;
  }
  if (is_pkt(ev, CNIP_PKT_CR)) return wait_cr_take(cs, chnl, dev, m);
  switch (ev->type) {
    case CNIP_CS_EV_RTO:
      // There is no limit in this state: the member has its DC already, and the CR is asked for at
      // every expiry until it comes or another event ends the wait.
      ++dev->retries;
      resend(cs, chnl, dev, CNIP_PKT_CR_REQ);
      return CNIP_CSDEV_WAIT_CR;
    case CNIP_CS_EV_UPD_DC:
      // Without a free DC buffer the event has no effect. Nothing is lost: the member still counts
      // as outdated, so cnip_cs_chnl_propagate_lists() raises the event again later.
      if (!cnip_cs_dcbuf_take(chnl, dev)) return CNIP_CSDEV_WAIT_CR;
      CNIP_DBG(CNIP_DBG_CS, ": need to update DC.\n");
      cnip_rto_stop(dev->rto);
      cnip_cs_pending_free(dev);
      dev->retries = 0;
      if (dc_request(cs, chnl, dev) != 0) {
        cnip_cs_dcbuf_put(cs, dev);
        return CNIP_CSDEV_ERROR;
      }
      return CNIP_CSDEV_WAIT_DC;
    case CNIP_CS_EV_DISABLE_DEV:
      CNIP_DBG(CNIP_DBG_CS, ": disabling member.\n");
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
    dev->retries = 0;
    cnip_cs_update_cr(cs, chnl, dev, m);
    return CNIP_CSDEV_READY;
  }
  if (is_pkt(ev, CNIP_PKT_SEGMENT)) {
    ev->ptr = nullptr;
    cnip_sar_ctx* ctx = cnip_cs_build_unsolicited_cr_sar(cs, dev, m);
    if (ctx == nullptr) return CNIP_CSDEV_READY;
    cnip_cs_pending_free(dev);
    // Here, unlike in WAIT_DCACK, nothing else is open, so the context of the unsolicited CR
    // becomes the member's pending request and the usual WAIT_CR path collects the remaining
    // segments.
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

// Ends on an ACK or on the third expiry. Every other event passes the member on to WAIT_DCACK,
// where an ACK for a member of a special channel leads to DONE as well.
uint32_t cnip_csdev_state_del_wait(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  cnip_msg* m = ev_msg(ev);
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

// Any event moves the member on to DONE, and the event itself is not acted upon. To register again
// the member needs a CNIP_CS_EV_ENABLE_DEV after that.
uint32_t cnip_csdev_state_error(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d): %s in state ERROR -> DONE\n", dev->name, unsigned(dev->ip),
           int(dev->port), event_name(ev));
  cnip_cs_post_update_lists_sync(cs, chnl);
  return CNIP_CSDEV_DONE;
}

uint32_t cnip_csdev_state_done(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, evqueue_event* ev) {
  // A member in DONE ignores everything but being enabled, even a registration of its own device.
  if (ev->type != CNIP_CS_EV_ENABLE_DEV) return CNIP_CSDEV_DONE;
  CNIP_DBG(CNIP_DBG_CS, ": enable device '%s' (0x%08x:%d), it needs to register.\n", dev->name, unsigned(dev->ip),
           int(dev->port));
  // The request is sent even if no buffer is free. The zero datetime marks the member as never
  // configured, so it counts as outdated until a DC has been taken.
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

// Passes the event to the handler of the member's state, which returns the next state. That state
// is written through dev after the handler has returned, so a handler that moved or removed the
// member would have it land in another entry.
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
  // Only the three states of a DC exchange may hold a DC buffer. The pool can be smaller than the
  // channel, and a buffer kept in any other state would hold up the updates of other members.
  if (dev->dcbuf != nullptr && next != CNIP_CSDEV_WAIT_DC && next != CNIP_CSDEV_WAIT_DCACK &&
      next != CNIP_CSDEV_DEL_WAIT) {
    cnip_cs_say("*** WARNING: DC not freed; do it now.\n");
    cnip_cs_dcbuf_put(cs, dev);
  }
  dev->state = next;
}

// Gives the member its UID and timer and picks its first state without an event. Disabled members
// go to DONE, members with a stored DC and CR to READY, and all others, local ones included, are
// asked to register. The member may still be a template outside the array.
uint32_t cnip_csdev_start(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint32_t chnl_uid, uint32_t uid) {
  if (uid == 0) {
    // The highest UID of a channel is that of its last member, as the arrays are sorted. last_uid
    // also covers UIDs just given to members that are not in their sorted place yet, or not in an
    // array at all, and keeps the UID of a deleted member from being used again at once. UID 0
    // means none, so a wrap goes to 1.
    uint32_t top = cs->last_uid;
    for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
      const cnip_chnl* c = &cs->chnls[i];
      if (c->members > 0 && c->devs != nullptr) top = std::max(top, c->devs[c->members - 1].uid);
    }
    uid = top + 1;
    if (uid == 0) uid = 1;
    cs->last_uid = uid;
  }
  dev->uid = uid;
  dev->chnl_uid = chnl_uid;
  // The timer carries the UID and not a pointer, because members move whenever an array is sorted,
  // enlarged or shortened. The UID must therefore stay the same as long as the timer exists.
  dev->rto = cnip_rto_add_context(reinterpret_cast<void*>(uintptr_t(uid)), cs->api_queue, CNIP_CS_EV_RTO);
  if (dev->rto <= 0) {
    dev->rto = 0;
    CNIP_DBG(CNIP_DBG_CS, ": ERR: can't create RTO.\n");
    dev->state = CNIP_CSDEV_ERROR;
    return dev->state;
  }
  dev->retries = 0;
  if (dev->flags & CNIP_CSDEV_DISABLED) {
    CNIP_DBG(CNIP_DBG_CS, ": dev UID %d '%s' (0x%08x:%d) disabled by user.\n", int(uid), dev->name,
             unsigned(dev->ip), int(dev->port));
    dev->state = CNIP_CSDEV_DONE;
  } else if (dev->dc_datetime == 0 || dev->cr_datetime == 0 || (dev->flags & CNIP_CSDEV_LOCAL)) {
    CNIP_DBG(CNIP_DBG_CS, ": dev UID %d '%s' (0x%08x:%d) needs to register.\n", int(uid), dev->name,
             unsigned(dev->ip), int(dev->port));
    // With all buffers in use the member is set to READY for now. A member whose dc_datetime is 0
    // counts as outdated, so cnip_cs_chnl_propagate_lists() starts its exchange when a buffer is
    // free.
    if (!cnip_cs_dcbuf_take(chnl, dev)) {
      dev->state = CNIP_CSDEV_READY;
      return dev->state;
    }
    if (cnip_cs_alloc_request(cs, dev, CNIP_PKT_DC_REQ, 0) == nullptr) {
      cnip_cs_dcbuf_put(cs, dev);
      dev->state = CNIP_CSDEV_ERROR;
      return dev->state;
    }
    cnip_cs_send_request(cs, chnl, dev);
    if (cnip_rto_start(dev->rto) != 0) {
      CNIP_DBG(CNIP_DBG_CS, ": ERR: can't start RTO.\n");
      cnip_cs_dcbuf_put(cs, dev);
      dev->state = CNIP_CSDEV_ERROR;
      return dev->state;
    }
    dev->state = CNIP_CSDEV_WAIT_DC;
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": dev UID %d '%s' (0x%08x:%d) CS device is ready.\n", int(uid), dev->name,
             unsigned(dev->ip), int(dev->port));
    dev->state = CNIP_CSDEV_READY;
  }
  // cnip_cs_chnl_sp_del_conflicts: a device that is a member again no
  // longer waits for its deletion.
  for (uint32_t i = cs->num_chnls; i < cnip_cs_num_all_chnls(cs); ++i) {
    cnip_chnl* sp = &cs->chnls[i];
    if (sp == chnl) continue;
    for (uint32_t j = 0; j < sp->members;) {
      cnip_devctx* d = &sp->devs[j];
      // The same device is recognised by address, port and NAT address. The channel being started
      // is left out, so deletions here move entries of other arrays only and dev stays valid.
      if (d != dev && d->ip == dev->ip && d->port == dev->port && d->nat_ip == dev->nat_ip) {
        cnip_cs_devctx_del(cs, sp, d);
        continue;
      }
      ++j;
    }
  }
  return dev->state;
}

// Starts the member over under its old UID, as after a change of address. The timer is deleted
// because cnip_csdev_start() makes a new one, and clearing the datetimes makes it ask for DC and
// CR again unless the member is disabled. The stored CR goes too, since it came from before the
// change.
int cnip_cs_devctx_restart(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->rto > 0) cnip_rto_del(dev->rto);
  dev->rto = 0;
  cnip_cs_pending_free(dev);
  snapshot_drop(cs, dev);
  cnip_cs_dcbuf_put(cs, dev);
  dev->dc_datetime = 0;
  dev->cr_listed = 0;
  dev->cr_datetime = 0;
  cnip_cs_nvctx_cr_del(cs, chnl, dev);
  cnip_csdev_start(cs, chnl, dev, chnl->uid, dev->uid);
  cnip_cs_update_cm(cs, chnl);
  cnip_cs_update_sl(cs, chnl);
  return 0;
}

int cnip_cs_devctx_enable(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, bool on) {
  if (on) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: enable device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
             unsigned(dev->ip), int(dev->port));
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: disable device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
             unsigned(dev->ip), int(dev->port));
  }
  // The effect depends on the member's state: enabling acts only in DONE, and a member in any
  // other state but ERROR ignores it. The CNIP_CSDEV_DISABLED flag is not touched here.
  cnip_cs_internal_event(cs, chnl, dev, on ? CNIP_CS_EV_ENABLE_DEV : CNIP_CS_EV_DISABLE_DEV);
  return 0;
}

namespace {

int cnip_cs_chnl_enable_members(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t mask, bool on) {
  // Counts the members that carry the flag and were sent the event, whether or not their state
  // changed.
  int n = 0;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (!(d->flags & mask)) continue;
    cnip_cs_devctx_enable(cs, chnl, d, on);
    ++n;
  }
  return n;
}

}  // namespace


// ---------------------------------------------------------------- registration and membership

cnip_devctx* cnip_chnl_check_address_ambiguity(cnip_chnl* chnl, uint32_t ip, uint16_t port, uint32_t nat_ip,
                                               const cnip_devctx* self) {
  // Returns the first member that could not be told apart from the given address, or null. Behind
  // one NAT address the port alone tells devices apart: two on port 1628 clash even if their own
  // addresses differ, while 1628 and 1629 do not. A local member clashes on any port, and another
  // member also if its own address is the NAT address asked about. self is skipped, so that a
  // member does not clash with itself.
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* m = &chnl->devs[i];
    if (m == self) continue;
    bool local = (m->flags & CNIP_CSDEV_LOCAL) != 0;
    if (nat_ip != 0 && m->nat_ip == nat_ip && m->port == port) return m;
    if (local && m->nat_ip == nat_ip && m->ip == ip) return m;
    if (!local && ((m->ip == ip && m->port == port && m->nat_ip == nat_ip) || (nat_ip != 0 && m->ip == nat_ip))) {
      return m;
    }
  }
  return nullptr;
}

void cnip_chnl_devctx_set_ip(cnip_chnl* chnl, cnip_devctx* dev, uint32_t ip, uint16_t port, uint32_t nat_ip,
                             uint16_t nat_port) {
  // The member is taken out of the share counts while it still has its old address and counted in
  // again under the new one. In the other order the old sharers would keep a count too high. The
  // mode may drop to 0 in between and rise again.
  cnip_chnl_mode_calc_incremental_del(chnl, dev);
  dev->ip = ip;
  dev->port = port;
  dev->nat_ip = nat_ip;
  dev->nat_port = nat_ip != 0 ? (nat_port != 0 ? nat_port : port) : 0;
  cnip_chnl_mode_calc_incremental_add(chnl, dev);
}

// The member at *dev (in the channel's array, or a template outside it)
// gets the server's addresses; a member holding them is deleted, after
// which *dev is found again by its UID.  0 when nothing changed, 1 when
// the address was set.
int cnip_cs_devctx_local_addr_update(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx** devp) {
  cnip_devctx* dev = *devp;
  uint16_t nat_port = cs->nat_ip != 0 ? cs->member_port : 0;
  if (dev->ip == cs->ip && dev->port == cs->member_port && dev->nat_ip == cs->nat_ip) return 0;
  CNIP_DBG(CNIP_DBG_CS, ": member '%s' (0x%08x:%d): update to local addr 0x%08x:%d, NAT 0x%08x\n", dev->name,
           unsigned(dev->ip), int(dev->port), unsigned(cs->ip), int(cs->member_port), unsigned(cs->nat_ip));
  cnip_devctx* other = cnip_chnl_check_address_ambiguity(chnl, cs->ip, cs->member_port, cs->nat_ip, dev);
  // Only a member of the array is part of the share counts. A template just gets the fields;
  // cnip_cs_member_add_internal() counts it in afterwards.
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
    // Deleting the other member shifts the array, so dev may point at a different member
    // afterwards. The UID finds the right one again, and the caller must go on with *devp.
    uint32_t uid = dev->uid;
    cnip_cs_devctx_del(cs, chnl, other);
    if (in_array) {
      int at = cnip_cs_find_uid(chnl, uid);
      *devp = at >= 0 ? &chnl->devs[at] : nullptr;
    }
  }
  return 1;
}

// The order matters: the stored record and the share counts are found through dev and must be
// dealt with before the entry is removed. After the call dev points at the next member or an empty
// slot, which is why loops that delete do not advance their index.
int cnip_cs_devctx_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: delete device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
           unsigned(dev->ip), int(dev->port));
  if (dev->rto > 0) cnip_rto_del(dev->rto);
  dev->rto = 0;
  cnip_cs_pending_free(dev);
  snapshot_drop(cs, dev);
  if (chnl->nvblm != nullptr) cnip_cs_nvctx_member_del(cs, chnl, dev);
  cnip_cs_dcbuf_put(cs, dev);
  cnip_chnl_mode_calc_incremental_del(chnl, dev);
  cnip_cs_chnl_member_elem_del(chnl, dev);
  // Members that were given up because they cannot do extended NAT get another chance as soon as
  // the channel no longer needs it.
  if (chnl->mode == 0) cnip_cs_chnl_enable_members(cs, chnl, CNIP_CSDEV_NO_EXTNAT, true);
  cnip_cs_update_lists_sync(cs, chnl);
  return 0;
}

int cnip_cs_devctx_move(cnip_cs_ctx* cs, cnip_chnl* from, cnip_chnl* to, cnip_devctx** devp) {
  cnip_devctx* dev = *devp;
  // Returns the new index or a negative code: -22 for a local member, -1 if the address clashes in
  // the target channel, -2 if the member cannot be added there. In these cases the member stays in
  // its channel.
  if (dev->flags & CNIP_CSDEV_LOCAL) return -22;
  if (cnip_chnl_check_address_ambiguity(to, dev->ip, dev->port, dev->nat_ip, nullptr) != nullptr) return -1;
  if (to->members >= to->capacity) return -2;
  // A DC buffer goes back to the pool it came from now: that pool goes
  // with its channel, which may end first.
  cnip_cs_dcbuf_put(cs, dev);
  // The timer, pending request and kept answer go along with the copy, and the source entry is
  // removed without freeing them. The timer still fits because the UID is unchanged. The record
  // numbers are cleared, as they refer to the old channel's store.
  cnip_devctx copy = *dev;
  copy.rec = 0;
  copy.cr_rec = 0;
  copy.chnl_uid = to->uid;
  int pos = cnip_cs_chnl_member_elem_ins(to, &copy);
  if (pos < 0) return -2;
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: move device '%s' (0x%08x:%d) to chnl UID 0x%08x.\n", int(from->uid),
           dev->name, unsigned(dev->ip), int(dev->port), unsigned(to->uid));
  cnip_devctx* moved = &to->devs[pos];
  cnip_chnl_mode_calc_incremental_add(to, moved);
  cnip_chnl_mode_calc_incremental_del(from, dev);
  if (from->nvblm != nullptr) cnip_cs_nvctx_member_del(cs, from, dev);
  cnip_cs_chnl_member_elem_del(from, dev);
  if (from->mode == 0) cnip_cs_chnl_enable_members(cs, from, CNIP_CSDEV_NO_EXTNAT, true);
  cnip_cs_update_lists_sync(cs, from);
  cnip_cs_update_lists_sync(cs, to);
  // Enabling members and updating the lists came after the insertion, so the member is looked up
  // again by UID instead of trusting the earlier index. *devp becomes null if it is gone.
  int at = cnip_cs_find_uid(to, copy.uid);
  *devp = at >= 0 ? &to->devs[at] : nullptr;
  return at;
}

int cnip_cs_member_add_internal(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* info, uint32_t* uid_out) {
  // Returns 0 or a negative code: -22 for a missing address, port or channel, -7 for a full
  // channel, -17 when the address is taken. The address and port are required even for a local
  // member, whose own values are then replaced by the server's.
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
  d.nat_port = info->nat_ip != 0 ? (info->nat_port != 0 ? info->nat_port : info->port) : 0;
  d.flags = uint16_t(info->flags & ~CNIP_CSDEV_MARK);
  cnip_cs_take_name(d.name, info->name);
  d.chnl_uid = chnl->uid;
  if (d.flags & CNIP_CSDEV_LOCAL) {
    // Cleared addresses differ from the server's, so the update below does not return early as
    // unchanged and does look for a member that already holds them.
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
  // The member is started while still outside the array, because the start assigns the UID that
  // decides its place there. The share counts come before that, so that the entry is copied with
  // its final count.
  cnip_csdev_start(cs, chnl, &d, chnl->uid, 0);
  int pos = cnip_cs_chnl_member_elem_ins(chnl, &d);
  if (pos < 0) {
    // Undoes the steps above when the insertion fails: the other members' counts, the timer, the
    // request and the buffer belong to no array entry and would otherwise be left behind.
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
  if (d->cr_rec == 0) return 0;
  int n = cnip_cs_nvctx_cr_nid(cs, chnl, d->cr_rec, out, CNIP_DC_NID_MAX);
  // An id cut off at the end is not used: 16 bytes read give 12, that is two whole ids.
  return n > 0 ? n - n % 6 : 0;
}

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
  // A DC without one whole node id matches nobody. The search covers the special channels last, so
  // a member of an ordinary channel is preferred to one waiting for deletion.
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

bool addr_is(const cnip_devctx* d, uint32_t ip, uint16_t port) {
  return (cnip_cs_pub_ip(d) == ip && cnip_cs_pub_port(d) == port) || (d->ip == ip && d->port == port);
}

// The roaming rules: which member a registration belongs to.
cnip_devctx* cnip_cs_devctx_roam(cnip_cs_ctx* cs, const cnip_dc* dc, const cnip_cs_nat_addr& dev_addr, cnip_devctx* a,
                                 cnip_chnl* a_chnl, cnip_chnl** out_chnl) {
  uint32_t s_ip = dc->ip;
  uint16_t s_port = dc->port;
  // A member at the device's address whose node id is not known yet (its
  // CR listed none) takes no part in roaming, but stays the device's
  // member when no other member has the device's node ids: refusing it
  // would refuse a member at its own address.
  cnip_devctx* unknown_id = nullptr;
  // a is the member found by address, if there was one. If its node ids include one of the DC's
  // and the address agrees, nothing has moved, and this is the common case. If its ids are known
  // but different, it remains a candidate while the search below looks for the device elsewhere.
  if (a != nullptr) {
    uint8_t ids[CNIP_DC_NID_MAX];
    int n = member_nids(cs, a_chnl, a, ids);
    if (n > 0) {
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
  // From here the node id decides: m is the member that this device was so far, in whichever
  // channel, and it is to follow the device to its new address.
  cnip_chnl* m_chnl = nullptr;
  cnip_devctx* m = cnip_cs_find_devctx_dc_nid(cs, dc, &m_chnl);
  if (m != nullptr) {
    uint32_t m_uid = m->uid;
    // These values of a are read now, because the swap below overwrites its addresses.
    bool a_nat_is_dev = a != nullptr && a->nat_ip == dev_addr.ip;
    uint32_t a_nat_ip = a != nullptr ? a->nat_ip : 0;
    if (a != nullptr && a != m && !(a->flags & CNIP_CSDEV_LOCAL) && a->port == s_port) {
      // The two devices have swapped their addresses.
      cnip_chnl_devctx_set_ip(a_chnl, a, m->ip, m->port, m->nat_ip, m->nat_port);
      cnip_cs_devctx_restart(cs, a_chnl, a);
    }
    uint32_t ip, nat_ip;
    uint16_t port, nat_port;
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
    // Restarting the other member updates lists and may delete members waiting for deletion, so m
    // is looked up again by its UID before it is changed.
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
    // No member has the device's node ids, yet one is configured at this address. The device then
    // takes over that membership, as when a unit has been exchanged for another at the same
    // address.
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
  // The lookup can match on the NAT address and port alone. If the device's own address differs,
  // it is another device behind the same NAT, and the member must not be given its registration.
  if (d != nullptr && d->nat_ip == a.nat_ip && d->port == a.port && d->ip != a.ip) d = nullptr;
  return d;
}

bool cnip_cs_devctx_auto_add(cnip_cs_ctx* cs, const cnip_dc* dc, const cnip_cs_nat_addr& a) {
  if (cnip_cs_num_all_chnls(cs) == 0) return false;
  cnip_cs_member_info info{};
  info.ip = a.ip;
  info.port = a.port;
  info.nat_ip = a.nat_ip;
  info.nat_port = a.nat_ip != 0 ? a.port : 0;
  // The flag marks the member as removable: unlike a configured one, it is given up after
  // unanswered retries and deleted once it is in DONE. New members of this kind go to the channel
  // at index 0.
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

// Finds the member a registration belongs to and hands the event to its state machine. An unknown
// device is added if that is allowed, or else gets a refusing ACK. The message stays with the
// event, so this function does not free it.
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
  // A device must register with the address it sends from. The exception is a DC that carries the
  // server's own NAT address, which a device behind the same NAT may have while its packets arrive
  // from its inner address.
  if (dc.ip != msg->peer.ip && !(cs->nat_ip != 0 && dc.ip == cs->nat_ip)) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DEVREG: DC addr (0x%08x) != source (0x%08x)\n", unsigned(dc.ip),
             unsigned(msg->peer.ip));
    ++cs->cnt.foreign;
    return;
  }
  cnip_cs_nat_addr a = cnip_cs_fixup_dc_extnat(cs, msg, &dc);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = devctx_of_dc(cs, a, &chnl);
  if (cs->flags & CNIP_CS_ROAMING) dev = cnip_cs_devctx_roam(cs, &dc, a, dev, chnl, &chnl);
  if (dev != nullptr) {
    cnip_csdev_process_event(cs, chnl, dev, ev);
    return;
  }
  // The registration itself is not processed for a new member. Starting the member has already
  // sent it a DC request, and its answer comes in through cnip_cs_dc_response().
  if ((cs->flags & CNIP_CS_AUTO_ADD) && cnip_cs_devctx_auto_add(cs, &dc, a)) return;
  ++cs->cnt.foreign;
  cnip_cs_send_ack(cs, 0, &msg->peer, CNIP_ACK_NOT_AVAILABLE);
}

void cnip_cs_dc_response(cnip_cs_ctx* cs, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  cnip_dc dc{};
  if (cnip_buffer_to_dc(msg->payload, msg->payload_len, &dc) <= 0) {
    CNIP_DBG(CNIP_DBG_CS, ": DROP DC_RES: invalid message.\n");
    ++cs->cnt.undecodable;
    return;
  }
  // A response is only taken from a known member. Unlike a registration it causes neither roaming
  // nor the adding of a member, and an unknown sender gets no answer.
  cnip_cs_nat_addr a = cnip_cs_fixup_dc_extnat(cs, msg, &dc);
  cnip_chnl* chnl = nullptr;
  cnip_devctx* dev = devctx_of_dc(cs, a, &chnl);
  if (dev == nullptr) {
    ++cs->cnt.foreign;
    return;
  }
  cnip_csdev_process_event(cs, chnl, dev, ev);
}

// ---------------------------------------------------------------- update propagation and answers

namespace {

bool cnip_cs_update_dc_needed(const cnip_chnl* chnl, const cnip_devctx* d) {
  // A channel without an SL counts as datetime 0, so no member is behind it. A member with CM
  // datetime 100 in a channel at 105 needs an update, as does one that has never had a DC or is
  // marked for one.
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  return d->dc_datetime == 0 || d->cm_datetime < chnl->cm->datetime || d->sl_datetime < sl_dt ||
         (d->state_flags & CNIP_CSDEV_DC_UPDATE) != 0;
}

void cnip_cs_chnl_purge_members(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  for (uint32_t i = 0; i < chnl->members;) {
    cnip_devctx* d = &chnl->devs[i];
    // Configured members stay in the channel in DONE, so that they can be enabled again. Only
    // automatic members and those of special channels are removed.
    if (d->state == CNIP_CSDEV_DONE && ((d->flags & CNIP_CSDEV_AUTO) || cnip_cs_is_special(chnl))) {
      cnip_cs_devctx_del(cs, chnl, d);
      continue;
    }
    ++i;
  }
}

}  // namespace

// Goes round the members from where the last call stopped and returns the number of events raised,
// not of exchanges begun, as a member may ignore the event in its state. Members that hold a DC
// buffer are passed over, since their exchange is still running.
int cnip_cs_chnl_propagate_lists(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  if (chnl->members == 0) return 0;
  int n = 0;
  // The channel may have lost members since the last call, so the saved position is brought back
  // into range.
  chnl->prop_pos %= chnl->members;
  for (uint32_t visited = 0; visited < chnl->members; ++visited) {
    cnip_devctx* d = &chnl->devs[chnl->prop_pos];
    if (cnip_cs_update_dc_needed(chnl, d) && d->dcbuf == nullptr) {
      // Stops without moving on, so the member that found no buffer is first next time. With 5
      // outdated members in READY and 2 buffers, the first call serves 0 and 1 and the next one
      // starts at 2; a fixed start would let the first members crowd out the rest.
      if (chnl->dcbufs_free == 0) break;
      cnip_cs_internal_event(cs, chnl, d, CNIP_CS_EV_UPD_DC);
      ++n;
    }
    chnl->prop_pos = (chnl->prop_pos + 1) % chnl->members;
  }
  return n;
}

namespace {

void cnip_chnl_check_nvctx_update(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  // Writes the channel only if one of its lists is newer than what was last stored, which spares
  // the store a write on every pass.
  if (chnl->stored_cm_datetime < chnl->cm->datetime || chnl->stored_sl_datetime < sl_dt) {
    cnip_cs_nvctx_chnl_write(cs, chnl);
  }
}

void snapshot_drop(cnip_cs_ctx* cs, cnip_devctx* dev) {
  if (dev->snap == nullptr) return;
  cnip_free_msg(dev->snap->answer);
  std::free(dev->snap);
  dev->snap = nullptr;
  if (cs->snapshots > 0) --cs->snapshots;
}

cnip_msg* cnip_cs_alloc_cm_response(cnip_cs_ctx* cs, cnip_chnl* chnl, const cnip_devctx* req) {
  auto* wb = reinterpret_cast<cnip_cm_entry*>(cnip_cs_workbuf_alloc(cs, 12 * chnl->capacity));
  // Without the work buffer there is no answer: the requester asks again.
  if (wb == nullptr) return nullptr;
  cnip_cm cm{};
  cm.datetime = chnl->cm->datetime;
  // The list is made for this requester, so two members may get different entries. The datetimes
  // are those of the channel's own list, which members are compared against.
  cm.sl_datetime = chnl->cm->sl_datetime;
  cm.count = uint16_t(cnip_cs_fill_cm_list(wb, chnl->capacity, chnl, req));
  cm.entries = wb;
  cm.capacity = uint16_t(std::min<uint32_t>(chnl->capacity, 0xFFFF));
  cnip_msg* m = cnip_alloc_cm_response(&cm);
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  return m;
}

cnip_msg* cnip_cs_alloc_sl_response(cnip_cs_ctx* cs, cnip_chnl* chnl, const cnip_devctx* req) {
  if (chnl->sl == nullptr) return nullptr;
  auto* wb = reinterpret_cast<cnip_sl_entry*>(cnip_cs_workbuf_alloc(cs, 8 * chnl->capacity));
  if (wb == nullptr) return nullptr;
  cnip_sl sl{};
  sl.datetime = chnl->sl->datetime;
  int n = cnip_cs_fill_sl(wb, chnl->capacity, chnl, req);
  // The count is a single byte, so a longer list is cut: 300 entries are sent as 255.
  sl.count = uint8_t(std::min(n, 255));
  sl.entries = wb;
  sl.capacity = uint16_t(std::min<uint32_t>(chnl->capacity, 0xFFFF));
  cnip_msg* m = cnip_alloc_sl_response(&sl);
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  return m;
}

cnip_msg* cnip_cs_alloc_cr_response(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* req, const cnip_msg* msg,
                                    const cnip_req* r) {
  if (r->ip == 0) return nullptr;
  cnip_addr addr{r->ip, r->port, 0};
  cnip_devctx* m = nullptr;
  // The member is looked for by the requested address alone first. Only if that finds nothing is
  // the public address from the request's NAT header used to narrow it down.
  int hits = cnip_chnl_find_devctx(chnl, &addr, 0, &m);
  if (hits == 0) {
    cnip_exthdr_nat nat{};
    if (cnip_msg_get_exthdr_nat(&nat, msg) == 0) hits = cnip_chnl_find_devctx(chnl, &addr, nat.pub_ip, &m);
  }
  if (hits == 0) {
    CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d) req CR for unknown member 0x%08x:%d\n", req->name, unsigned(req->ip),
             int(req->port), unsigned(r->ip), int(r->port));
    return nullptr;
  }
  if (hits > 1) {
    CNIP_DBG(CNIP_DBG_CS, ": '%s' (0x%08x:%d) req CR w/ambiguities (1st member used)\n", req->name,
             unsigned(req->ip), int(req->port));
  }
  cnip_msg* out = nullptr;
  if (m->cr_rec != 0) {
    int size = cnip_cs_nvctx_cr_size(cs, chnl, m->cr_rec);
    if (size >= 28) {
      out = cnip_alloc_msg(CNIP_PKT_CR, size);
      if (out != nullptr && cnip_cs_nvctx_cr_read(cs, chnl, m->cr_rec, out->payload, size) != size) {
        cnip_free_msg(out);
        out = nullptr;
      }
      if (out != nullptr) {
        // The stored CR is patched in the outgoing copy only: address and port are replaced by
        // those under which this requester reaches the member.
        cnip_addr seen = cnip_csdev_cm_dest(m, req);
        cnip_wr32(out->payload + 12, seen.ip);
        cnip_wr16(out->payload + 6, seen.port);
      }
    }
  }
  if (out == nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": request CR from '%s' (0x%08x:%d) on behalv of '%s' (0x%08x:%d)\n", m->name,
             unsigned(m->ip), int(m->port), req->name, unsigned(req->ip), int(req->port));
    // Without a usable stored CR the requester gets no answer now. The member is asked for its CR,
    // which only has an effect in READY, and a later request can be answered from the store.
    cnip_cs_internal_event(cs, chnl, m, CNIP_CS_EV_QRY_CR);
  }
  return out;
}

// A CM or SL answer.  A device fetches a segmented list one request at a
// time, with the datetime of its first request in each: every segment of
// one fetch is cut from the list as it stood at the fetch's first request,
// so that a channel changing in between never hands the device a mix of
// two lists.  A request for the first segment, or with another datetime,
// starts a new fetch (devices without a clock send the same datetime in
// every request).
cnip_msg* list_answer(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint8_t req_type, const cnip_req* r) {
  uint8_t type = req_type == CNIP_PKT_CM_REQ ? CNIP_PKT_CM : CNIP_PKT_SL;
  cnip_cs_snapshot* sn = dev->snap;
  if (sn != nullptr && r->seg > 0 && sn->type == type && sn->req_datetime == r->datetime) {
    sn->last_use = rtems_clock_ticks_since_boot();
    // A clone is returned because sending cuts up and hands on the answer, while the kept one must
    // serve the remaining segments.
    return cnip_clone_msg(sn->answer);
  }
  snapshot_drop(cs, dev);
  cnip_msg* m =
      type == CNIP_PKT_CM ? cnip_cs_alloc_cm_response(cs, chnl, dev) : cnip_cs_alloc_sl_response(cs, chnl, dev);
  // An answer that fits in one segment, digest included, is complete with this reply and need not
  // be kept.
  if (m == nullptr || cnip_rd16(m->pkt + CNIP_HDR_SIZE_OFS) + m->digest_len <= CNIP_SAR_SEG_MAX) return m;
  // Without room for the copy the fetch is served from the current list.
  if (cs->snapshots >= kSnapshotsMax) return m;
  auto* keep = static_cast<cnip_cs_snapshot*>(std::calloc(1, sizeof(cnip_cs_snapshot)));
  cnip_msg* copy = keep != nullptr ? cnip_clone_msg(m) : nullptr;
  if (copy == nullptr) {
    std::free(keep);
    return m;
  }
  keep->type = type;
  keep->req_datetime = r->datetime;
  keep->list_datetime = m->payload_len >= 4 ? cnip_rd32(m->payload) : 0;
  keep->last_use = rtems_clock_ticks_since_boot();
  keep->answer = copy;
  dev->snap = keep;
  ++cs->snapshots;
  return m;
}

// Drops the kept answers of fetches that ended long ago.
void snapshots_expire(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  uint32_t now = rtems_clock_ticks_since_boot();
  uint32_t keep = kSnapshotIdleS * time_ticks_per_second();
  for (uint32_t i = 0; i < chnl->members && cs->snapshots > 0; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // is 32. At 100 ticks per second an answer is dropped after 3000 ticks without use.
    if (d->snap != nullptr && now - d->snap->last_use >= keep) snapshot_drop(cs, d);
  }
}

}  // namespace

// The periodic pass over all channels. Finished members are purged before the lists are
// propagated, so that no event is spent on them, and the store is checked last, when changes made
// by the purge are already in the lists.
int cnip_cs_propagate_updates(cnip_cs_ctx* cs) {
  for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
    cnip_chnl* c = &cs->chnls[i];
    if (cs->snapshots > 0) snapshots_expire(cs, c);
    cnip_cs_chnl_purge_members(cs, c);
    cnip_cs_chnl_propagate_lists(cs, c);
    cnip_chnl_check_nvctx_update(cs, c);
  }
  return 0;
}

// Answers a CM, SL or CR request. Returns the length of the whole answer before it is cut into
// segments, 0 when there is nothing to send, and -1 when the segments could not be built.
int cnip_cs_send_response(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, const cnip_msg* msg) {
  cnip_req r{};
  if (cnip_buffer_to_req(msg->payload, msg->payload_len, &r) == 0) {
    ++cs->cnt.undecodable;
    return 0;
  }
  uint8_t type = cnip_cs_msg_type(msg);
  uint32_t dev_uid = dev->uid;
  cnip_msg* answer = nullptr;
  switch (type) {
    case CNIP_PKT_CM_REQ:
    case CNIP_PKT_SL_REQ: answer = list_answer(cs, chnl, dev, type, &r); break;
    case CNIP_PKT_CR_REQ: answer = cnip_cs_alloc_cr_response(cs, chnl, dev, msg, &r); break;
    default: CNIP_CHECK(kSrc, type == CNIP_PKT_CM_REQ); return 0;
  }
  if (answer == nullptr) return 0;
  // The requester may have moved in its array while its CR was asked for.
  int at = cnip_cs_find_uid(chnl, dev_uid);
  if (at < 0) {
    cnip_free_msg(answer);
    return 0;
  }
  dev = &chnl->devs[at];
  cnip_wr32(answer->pkt + CNIP_HDR_SESSION_OFS, 0);
  cnip_wr32(answer->pkt + CNIP_HDR_SEQ_OFS, 0);
  // The requester's id, flags and segment number are echoed from the request, since an answer kept
  // from an earlier request must still match the present one.
  answer->reply_req_id = r.req_id;
  answer->reply_flags = r.flags;
  answer->reply_seg = r.seg;
  answer->xport_flags |= msg->xport_flags;
  cnip_cs_msg_to(answer, cnip_csdev_cc_dest_from_cs(cs, dev));
  int len = cnip_rd16(answer->pkt + CNIP_HDR_SIZE_OFS);
  CNIP_DBG(CNIP_DBG_CS, ": send response 0x%02x, len=%d to '%s' (0x%08x:%d).\n", unsigned(cnip_cs_msg_type(answer)), len,
           dev->name, unsigned(dev->ip), int(dev->port));
  // The single answer is replaced by a chain of segments linked by next. The loop below reads each
  // link before sending, as the message is given away to the transmit call.
  if (cnip_sar_build_segments(&answer, &r) < 0) {
    cnip_free_msg(answer);
    return -1;
  }
  while (answer != nullptr) {
    cnip_msg* next = answer->next;
    answer->next = nullptr;
    answer->xport_flags |= msg->xport_flags;
    cnip_cs_xmt_msg(cs, chnl->mode, answer);
    answer = next;
  }
  return len;
}
