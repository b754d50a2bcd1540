// The channel's lists.
#include "firmware/cnip/cnip_cs_lists.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs_nvctx.h"

namespace {

// Builds the two lists from the channel's member array and gives a list a new datetime only when
// its content changed. The fill functions write entries into a caller's array, for a given
// destination or, with null, for the server itself. The update functions fill the shared work
// buffer, compare it with the list in force and copy it over if they differ.
// cnip_cs_update_lists_sync runs both updates, send list first, and then stores the channel.
constexpr const char* kSrc = "cnip_cs_lists";

}  // namespace

// Members behind the same NAT router see each other at their private addresses. If A and B share a
// nat_ip, B's list shows A at A's ip and port but B itself at the public address, while an
// outsider gets the public address of both.
cnip_addr cnip_csdev_cm_dest(const cnip_devctx* d, const cnip_devctx* dest) {
  if (d->nat_ip == 0 || (dest != nullptr && d != dest && d->nat_ip == dest->nat_ip)) return {d->ip, d->port, 0};
  return {d->nat_ip, d->nat_port, 0};
}

int cnip_cs_fill_cm_list(cnip_cm_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest) {
  // Too small an array yields 0 entries, not a shortened list.
  if (!CNIP_CHECK(kSrc, capacity >= chnl->members)) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < chnl->members && n < capacity; ++i) {
    const cnip_devctx* d = &chnl->devs[i];
    if (!cnip_cs_dev_listed(d)) continue;
    cnip_addr a = cnip_csdev_cm_dest(d, dest);
    entries[n++] = cnip_cm_entry{a.ip, a.port, 0, d->cr_listed};
  }
  return int(n);
}

// Multicast groups come first, each once, then the listed members without a group at their own
// addresses. Five listed members of which three share one group and port give 1 + 2 = 3 entries.
int cnip_cs_fill_sl(cnip_sl_entry* entries, uint32_t capacity, const cnip_chnl* chnl, const cnip_devctx* dest) {
  if (!CNIP_CHECK(kSrc, capacity >= chnl->members)) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < chnl->members && n < capacity; ++i) {
    const cnip_devctx* d = &chnl->devs[i];
    if (!cnip_cs_dev_listed(d) || d->mcast_ip == 0) continue;
    bool dup = false;
    for (uint32_t j = 0; j < n && !dup; ++j) dup = entries[j].ip == d->mcast_ip && entries[j].port == d->mcast_port;
    if (!dup) entries[n++] = cnip_sl_entry{d->mcast_ip, d->mcast_port, 0};
  }
  for (uint32_t i = 0; i < chnl->members && n < capacity; ++i) {
    const cnip_devctx* d = &chnl->devs[i];
    if (!cnip_cs_dev_listed(d) || d->mcast_ip != 0) continue;
    cnip_addr a = cnip_csdev_cm_dest(d, dest);
    entries[n++] = cnip_sl_entry{a.ip, a.port, 0};
  }
  return int(n);
}

int cnip_cs_update_cm(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  cnip_cm* cm = chnl->cm;
  if (!CNIP_CHECK(kSrc, cm != nullptr)) return 0;
  // 12 bytes is one CM entry, and there is room for a full channel. The buffer must be free on
  // entry, so cnip_cs_update_sl has to have released it.
  auto* wb = reinterpret_cast<cnip_cm_entry*>(cnip_cs_workbuf_alloc(cs, 12 * chnl->capacity));
  // Without the work buffer the list stays as it is: an empty list under a
  // new datetime would reach every member.
  if (wb == nullptr) return cm->count;
  int n = cnip_cs_fill_cm_list(wb, chnl->capacity, chnl, nullptr);
  uint32_t sl_dt = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  // A newer send list, or one that has gone away, also counts as a change, since the CM carries
  // the send list's datetime. With sl_datetime 500 here and 501 in the send list, the CM gets a
  // new datetime even if its entries are equal.
  bool changed = uint32_t(n) != cm->count ||
                 (n > 0 && std::memcmp(wb, cm->entries, sizeof(cnip_cm_entry) * size_t(n)) != 0) ||
                 (chnl->sl != nullptr && cm->sl_datetime < sl_dt) || (chnl->sl == nullptr && cm->sl_datetime != 0);
  if (changed) {
    std::memcpy(cm->entries, wb, sizeof(cnip_cm_entry) * size_t(n));
    cm->sl_datetime = sl_dt;
    cm->count = uint16_t(n);
    cm->datetime = cnip_cs_update_datetime(cm->datetime);
  }
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  // The callback runs after the work buffer is released, so it may itself call functions that need
  // the buffer.
  if (changed && chnl->cb != nullptr) chnl->cb(cs, cnip_cs_chnl_index_of(cs, chnl), chnl->cb_user);
  return n;
}

// Returns the number of entries, -2 when the channel has no separate send list, or -1 when memory
// for it ran out.
int cnip_cs_update_sl(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  auto* wb = reinterpret_cast<cnip_sl_entry*>(cnip_cs_workbuf_alloc(cs, 8 * chnl->capacity));
  if (wb == nullptr) return chnl->sl != nullptr ? chnl->sl->count : -2;
  int n = cnip_cs_fill_sl(wb, chnl->capacity, chnl, nullptr);
  int result = n;
  // The list's count is kept in 8 bits, where 256 would become 0, so longer lists are dropped
  // altogether.
  if (uint32_t(n) == chnl->cm->count || n > 255) {
    if (chnl->sl != nullptr) {
      std::free(chnl->sl->entries);
      std::free(chnl->sl);
      chnl->sl = nullptr;
    }
    chnl->stored_sl_datetime = 0;
    result = -2;
  } else {
    bool fresh = false;
    if (chnl->sl == nullptr) {
      chnl->sl = static_cast<cnip_sl*>(std::calloc(1, sizeof(cnip_sl)));
      // A send list made anew counts on from the membership list's
      // datetime, which is never behind any send list the members saw.
      if (chnl->sl != nullptr) chnl->sl->datetime = chnl->cm->datetime;
      fresh = true;
    }
    if (chnl->sl == nullptr) {
      result = -1;
    } else if (chnl->sl->capacity < uint32_t(n)) {
      // Eight spare slots save a reallocation for each new entry: 10 entries give a capacity of
      // 18. The old array stays in place if realloc fails.
      uint32_t cap = uint32_t(n) + 8;
      auto* e = static_cast<cnip_sl_entry*>(std::realloc(chnl->sl->entries, sizeof(cnip_sl_entry) * cap));
      if (e == nullptr) {
        result = -1;
      } else {
        chnl->sl->entries = e;
        chnl->sl->capacity = uint16_t(cap);
      }
    }
    if (result >= 0) {
      cnip_sl* sl = chnl->sl;
      // A fresh list is stamped even when empty, because its count of 0 would otherwise look
      // unchanged.
      if (fresh || uint32_t(n) != sl->count ||
          (n > 0 && std::memcmp(wb, sl->entries, sizeof(cnip_sl_entry) * size_t(n)) != 0)) {
        if (n > 0) std::memcpy(sl->entries, wb, sizeof(cnip_sl_entry) * size_t(n));
        sl->count = uint8_t(n);
        sl->datetime = cnip_cs_update_datetime(sl->datetime);
      }
    }
  }
  cnip_cs_workbuf_free(cs, reinterpret_cast<uint8_t*>(wb));
  return result;
}

int cnip_cs_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  // The send list must come first: the CM update reads its datetime, and in the other order the CM
  // would carry the old one.
  int sl = cnip_cs_update_sl(cs, chnl);
  int cm = cnip_cs_update_cm(cs, chnl);
  // An empty CM is not stored when the send list is empty or failed, but it is stored when there
  // is no separate send list (-2).
  if (!(cm == 0 && (sl == 0 || sl == -1))) cnip_cs_nvctx_chnl_write(cs, chnl);
  return cm;
}

int cnip_cs_post_update_lists_sync(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  CNIP_DBG(CNIP_DBG_CS, ": enqueue UPD_LISTS event\n");
  // The event carries the channel's UID in its pointer field, not an address, so it holds no
  // reference to the channel while it waits in the queue.
  evqueue_event ev{0, CNIP_CS_EV_UPD_LISTS, 0, reinterpret_cast<void*>(uintptr_t(chnl->uid))};
  return evqueue_add(cs->api_queue, &ev);
}
