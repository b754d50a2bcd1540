// The server's channels and the member records in them.
#include "firmware/cnip/cnip_cs_chnl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_lists.h"
#include "firmware/cnip/cnip_cs_msg.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_cs_state.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// Keeps the server's table of channels and, inside each channel, an array of member records sorted
// by UID, and takes members through start, restart and deletion. A channel is set up first, with
// memory and stored state, and begun later, when missing UIDs can be handed out; shutdown releases
// both and also clears up after a set-up that failed halfway. Members with equal address keys
// count each other in nat_share, and the channel's mode follows from those counts. Insertions and
// deletions shift records, so pointers and indexes taken earlier must be looked up again.
constexpr const char* kSrc = "cnip_cs_chnl";

// cnip_chnl_mode_calc: share counts and mode from scratch.
void cnip_chnl_mode_calc(cnip_chnl* chnl) {
  bool shared = false;
  // The mark means "already counted" within this calculation. One left over from before would make
  // the loop below skip its member and keep an old share count.
  for (uint32_t i = 0; i < chnl->members; ++i) chnl->devs[i].flags &= uint16_t(~CNIP_CSDEV_MARK);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->flags & CNIP_CSDEV_MARK) continue;
    uint32_t key = cnip_cs_dev_key(d);
    uint32_t n = 0;
    // Counts the whole group, this member included. Three members with one key give n = 3, so each
    // gets nat_share 2 and the channel ends in mode 1; if all keys differ, each count is 0 and the
    // mode is 0.
    for (uint32_t j = 0; j < chnl->members; ++j) {
      if (cnip_cs_dev_key(&chnl->devs[j]) == key) ++n;
    }
    for (uint32_t j = 0; j < chnl->members; ++j) {
      cnip_devctx* p = &chnl->devs[j];
      if (cnip_cs_dev_key(p) != key) continue;
      // nat_share holds 8 bits, so the count stops at 255 instead of wrapping to a small number.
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
  // Runs after the addresses are set, so that it compares against the server's present ones. The
  // index advances only past a member that stays, because a deletion moves the next record into
  // the same place.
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
  // A failure from here on leaves what was already allocated in the channel; the caller releases
  // it with cnip_cs_chnl_shutdown.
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
  // The list's capacity is a 16-bit field: a channel capacity of 70000 is recorded as 65535.
  chnl->cm->capacity = uint16_t(std::min<uint32_t>(capacity, 0xFFFF));
  int r = cnip_cs_nvctx_chnl_read(cs, chnl, uid);
  return r < 0 ? r : 0;
}

// Second half, once every stored channel is loaded (so that new member
// UIDs meet none of theirs): mode, local members, authentication, the
// members' start and the lists.
int cnip_cs_chnl_begin(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  // Both datetimes are taken before anything below can update the lists, and are put back at the
  // end.
  uint32_t stored_cm = chnl->stored_cm_datetime;
  uint32_t stored_sl = chnl->stored_sl_datetime;
  cnip_chnl_mode_calc(chnl);
  cnip_cs_chnl_local_addr_update(cs, chnl);
  // The demultiplexer's authentication setting belongs to the endpoint, so a special channel must
  // not change it.
  if (!cnip_cs_is_special(chnl)) cnip_demux_set_security(cs->demux, chnl->md5 ? 1 : 0, chnl->secret, 16);
  bool new_uids = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->uid == 0) new_uids = true;
    // A UID of 0 asks cnip_csdev_start to choose one. New UIDs lie above the existing ones, so the
    // array can be out of order until the sort below.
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
  // Set again because the update may have stamped the list with a new datetime.
  chnl->cm->datetime = stored_cm;
  if (cnip_cs_update_sl(cs, chnl) > 0 && chnl->sl != nullptr) {
    if (stored_sl != 0) chnl->sl->datetime = stored_sl;
    // The cm carries the sl's datetime, so it is copied after the stored one has been restored;
    // otherwise the two would disagree.
    chnl->cm->sl_datetime = chnl->sl->datetime;
  }
  chnl->stored_cm_datetime = stored_cm;
  chnl->stored_sl_datetime = chnl->sl != nullptr ? stored_sl : 0;
  if (new_uids) cnip_cs_nvctx_chnl_write(cs, chnl);
  // A figure for the queries, not a measurement: 10 buffers and a capacity of 100 give 200 + 12000
  // + 24 = 12224.
  chnl->static_alloc = 20 * chnl->dcbufs + 120 * chnl->capacity + 24;
  cs->static_alloc += chnl->static_alloc;
  return 0;
}

// Both halves in one go, for a channel added while the server runs. After a negative result the
// caller still has to shut the channel down.
int cnip_cs_chnl_init(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid, uint32_t capacity, uint32_t dcbuf_limit) {
  int r = cnip_cs_chnl_setup(cs, chnl, uid, capacity, dcbuf_limit);
  if (r < 0) return r;
  return cnip_cs_chnl_begin(cs, chnl);
}

// Accepts a partly set up channel, hence the null tests. Members give up timers, requests,
// snapshots and buffers first, since this needs their records and the pool, which are released
// further down. The channel ends as all zeros but keeps its place in the table; closing the gap is
// the caller's work.
void cnip_cs_chnl_shutdown(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->rto > 0) cnip_rto_del(d->rto);
    d->rto = 0;
    cnip_cs_pending_free(d);
    cnip_cs_snapshot_drop(cs, d);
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

// Returns the index of a zeroed slot, or -1 without memory. Ordinary channels fill the front of
// the table and special ones follow, so a new ordinary channel goes between them: with 3 ordinary
// and 1 special, it takes index 3 and the special one moves to 4. Channel pointers held by callers
// may be stale afterwards.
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
  uint32_t at = cs->num_chnls;
  std::memmove(&cs->chnls[at + 1], &cs->chnls[at], sizeof(cnip_chnl) * cs->num_spchnls);
  std::memset(&cs->chnls[at], 0, sizeof(cnip_chnl));
  ++cs->num_chnls;
  return int(at);
}

// Returns the new index, -7 when the channel is full, -1 for a UID already present or -12 without
// memory. The record is copied after the array has shifted, so dev must not point into this
// channel's array. Share counts and mode are left to the caller.
int cnip_cs_chnl_member_elem_ins(cnip_chnl* chnl, const cnip_devctx* dev) {
  if (chnl->members >= chnl->capacity) return -7;
  int lo = 0;
  int hi = int(chnl->members);
  // Finds the first UID not below the new one. Inserting 7 into 3, 5, 9 looks at 5, then at 9, and
  // ends with lo = 2.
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

// Closes the gap and clears the vacated last slot. Afterwards dev points at the following member,
// or at the cleared slot if it was the last.
void cnip_cs_chnl_member_elem_del(cnip_chnl* chnl, cnip_devctx* dev) {
  int at = cnip_cs_dev_index(chnl, dev);
  if (!CNIP_CHECK(kSrc, at >= 0)) return;
  std::memmove(&chnl->devs[at], &chnl->devs[at + 1], sizeof(cnip_devctx) * (chnl->members - uint32_t(at) - 1));
  --chnl->members;
  std::memset(&chnl->devs[chnl->members], 0, sizeof(cnip_devctx));
}

// Expects the member's new address to be in place and its old one already taken out of the counts.
// Each peer with the same key goes up by one and dev takes the result: two peers at 1 become 2,
// and dev gets 2.
void cnip_chnl_mode_calc_incremental_add(cnip_chnl* chnl, cnip_devctx* dev) {
  dev->nat_share = 0;
  uint32_t key = cnip_cs_dev_key(dev);
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* p = &chnl->devs[i];
    if (p == dev || cnip_cs_dev_key(p) != key) continue;
    ++p->nat_share;
    dev->nat_share = p->nat_share;
  }
  bool shared = false;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    // Leaving dev out loses nothing, because a peer sharing with it has just been raised above 0.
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

// The peers are found through the member's current key, so this must run before its address
// changes or its record goes. With two sharers the remaining one drops from 1 to 0, and the
// channel returns to mode 0 if no other group is left.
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

// Gives the member its UID and timer, then picks the state: DONE if disabled, WAIT_DC once a
// request is out, READY if both datetimes are known and it is not local. The failure paths return
// early, before the special channels are searched.
uint32_t cnip_csdev_start(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev, uint32_t chnl_uid, uint32_t uid) {
  if (uid == 0) {
    uint32_t top = cs->last_uid;
    for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
      const cnip_chnl* c = &cs->chnls[i];
      // The arrays are sorted, so the last member has its channel's highest UID. Starting from
      // last_uid keeps the UID handed out last from being reused after its member is deleted.
      if (c->members > 0 && c->devs != nullptr) top = std::max(top, c->devs[c->members - 1].uid);
    }
    uid = top + 1;
    // After 0xFFFFFFFF the sum wraps to 0, which stands for "no UID yet".
    if (uid == 0) uid = 1;
    cs->last_uid = uid;
  }
  dev->uid = uid;
  dev->chnl_uid = chnl_uid;
  // The timer's context is the UID, not the record's address, so it still holds when records move.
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
    // Without a free buffer no request goes out and the member is left READY.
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
      if (d != dev && d->ip == dev->ip && d->port == dev->port && d->nat_ip == dev->nat_ip) {
        cnip_cs_devctx_del(cs, sp, d);
        continue;
      }
      ++j;
    }
  }
  return dev->state;
}

// The zeroed datetimes send cnip_csdev_start down its registration branch, unless the member is
// disabled. The old timer goes first because the start creates a new one. The result is 0 even if
// the start fails; dev->state tells.
int cnip_cs_devctx_restart(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->rto > 0) cnip_rto_del(dev->rto);
  dev->rto = 0;
  cnip_cs_pending_free(dev);
  cnip_cs_snapshot_drop(cs, dev);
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

// Returns the first clash, leaving out self so that a member can keep its own address. A local
// member clashes on the same addresses whatever the port; another one needs the port to match too,
// or has the wanted NAT address as its own ip.
cnip_devctx* cnip_chnl_check_address_ambiguity(cnip_chnl* chnl, uint32_t ip, uint16_t port, uint32_t nat_ip,
                                               const cnip_devctx* self) {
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
  // Taken out under the old key before the fields change and counted again under the new one; the
  // other order would lower the wrong peers.
  cnip_chnl_mode_calc_incremental_del(chnl, dev);
  dev->ip = ip;
  dev->port = port;
  dev->nat_ip = nat_ip;
  // Port 5000 with a NAT address but no NAT port is stored as NAT port 5000; without a NAT address
  // the NAT port is 0.
  dev->nat_port = nat_ip != 0 ? (nat_port != 0 ? nat_port : port) : 0;
  cnip_chnl_mode_calc_incremental_add(chnl, dev);
}

// Everything that needs the record comes before its removal: timer, request, snapshot, stored
// entry, buffer and share counts. Afterwards dev no longer names this member, so loops calling
// this look at the same index again.
int cnip_cs_devctx_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: delete device '%s' (0x%08x:%d).\n", int(chnl->uid), dev->name,
           unsigned(dev->ip), int(dev->port));
  if (dev->rto > 0) cnip_rto_del(dev->rto);
  dev->rto = 0;
  cnip_cs_pending_free(dev);
  cnip_cs_snapshot_drop(cs, dev);
  if (chnl->nvblm != nullptr) cnip_cs_nvctx_member_del(cs, chnl, dev);
  cnip_cs_dcbuf_put(cs, dev);
  cnip_chnl_mode_calc_incremental_del(chnl, dev);
  cnip_cs_chnl_member_elem_del(chnl, dev);
  // Done after each deletion that leaves mode 0, not just when the mode switches, for the members
  // carrying the NO_EXTNAT flag.
  if (chnl->mode == 0) cnip_cs_chnl_enable_members(cs, chnl, CNIP_CSDEV_NO_EXTNAT, true);
  cnip_cs_update_lists_sync(cs, chnl);
  return 0;
}
