// The server's lookups, its work buffer, the DC buffers of its channels,
// the datetimes and the small helpers every part of the server shares.
#include "firmware/cnip/cnip_cs_ctx.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/ossi/ossi_clock.h"

namespace {

// Resolves packets, UIDs and indexes to channels and members, and keeps the counts and flags of
// the buffers they borrow. A received packet enters at cnip_cs_find_devctx_for_msg, which settles
// the addresses to look for; cnip_cs_find_devctx then walks the channels and cnip_chnl_find_devctx
// compares the members of one. Lookups return pointers into the live arrays, not copies. No lock
// is taken here, so the work buffer flag and the free counts rely on calls not overlapping.
constexpr const char* kSrc = "cnip_cs_ctx";
// 70 years with 17 leap days: 25567 days of 86400 seconds.
constexpr uint32_t kSecondsFrom1900To1970 = 2208988800u;

cnip_chnl* chnl_of_uid(cnip_cs_ctx* cs, uint32_t uid) { return cnip_cs_access_chnl_uid(cs, uid); }

}  // namespace

void cnip_cs_say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
}

// A name of at most 15 characters, taken up to its first NUL, the rest of
// the 16 bytes zero.
void cnip_cs_take_name(char* dst, const char* src) {
  std::memset(dst, 0, 16);
  if (src == nullptr) return;
  for (int i = 0; i < 15 && src[i] != '\0'; ++i) dst[i] = src[i];
}

// Zeroes a 16-byte name from its first NUL on (at most 15 characters stay).
void cnip_cs_clean_name(char* name) {
  bool end = false;
  for (int i = 0; i < 16; ++i) {
    // Byte 15 is cleared even without an earlier NUL, so the name always ends inside its 16 bytes.
    if (name[i] == '\0' || i == 15) end = true;
    if (end) name[i] = '\0';
  }
}

// Binary search by UID; the index or -1.
int cnip_cs_find_uid(const cnip_chnl* chnl, uint32_t uid) {
  // Works only while devs is sorted by ascending UID. An empty channel starts with hi = -1 and
  // falls straight through to -1.
  int lo = 0;
  int hi = int(chnl->members) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    uint32_t u = chnl->devs[mid].uid;
    if (u == uid) return mid;
    if (u < uid) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// ---- DC buffers ----

bool cnip_cs_dcbuf_take(cnip_chnl* chnl, cnip_devctx* dev) {
  if (dev->dcbuf != nullptr) return true;
  // dcbufs_free is the channel's budget and drops only once the pool has delivered, so a failed
  // allocation costs nothing. A member that already holds a buffer keeps it and is not counted
  // twice.
  if (chnl->dcbufs_free == 0 || chnl->dcbuf_pool == nullptr) return false;
  auto* b = static_cast<cnip_dc*>(OssiBufferPoolAlloc(chnl->dcbuf_pool, sizeof(cnip_dc)));
  if (b == nullptr) return false;
  std::memset(b, 0, sizeof *b);
  --chnl->dcbufs_free;
  dev->dcbuf = b;
  dev->dcbuf_uid = chnl->uid;
  return true;
}

// Returns the buffer to the pool of the channel it came from.
void cnip_cs_dcbuf_put(cnip_cs_ctx* cs, cnip_devctx* dev) {
  if (dev->dcbuf == nullptr) return;
  // The owner is looked up by the UID noted when the buffer was taken, not by the member's present
  // channel. If that channel no longer exists there is no count to restore, but the buffer is
  // still freed.
  cnip_chnl* owner = chnl_of_uid(cs, dev->dcbuf_uid);
  if (owner != nullptr) ++owner->dcbufs_free;
  OssiBufferPoolFree(dev->dcbuf);
  dev->dcbuf = nullptr;
  dev->dcbuf_uid = 0;
}

void cnip_cs_pending_free(cnip_devctx* dev) {
  cnip_sar_free(dev->pending);
  dev->pending = nullptr;
}


// ---------------------------------------------------------------- time

uint32_t cnip_cs_now() {
  OssiTimeval tv{};
  if (_OssiClockGetTOD(&tv) != OSSI_OK) return 0;
  return tv.tv_sec + kSecondsFrom1900To1970;
}

// The result moves forward even when the clock fails (cnip_cs_now gives 0) or was set back: old
// 1000 with now 900 gives 1001, with now 5000 it gives 5000.
uint32_t cnip_cs_update_datetime(uint32_t old) {
  uint32_t now = cnip_cs_now();
  uint32_t next = old + 1;
  return now > next ? now : next;
}

int cnip_cs_check_ctx(const cnip_cs_ctx* cs) {
  // Null and alignment are tested before the tag is read, because reading it dereferences the
  // handle.
  if (cs == nullptr || (reinterpret_cast<uintptr_t>(cs) & 3) != 0 || cs->tag != CNIP_CS_TAG) return -1;
  return 0;
}

// ---------------------------------------------------------------- lookups

cnip_chnl* cnip_cs_access_chnl(cnip_cs_ctx* cs, uint32_t index) {
  if (cs == nullptr || cs->chnls == nullptr || index >= cnip_cs_num_all_chnls(cs)) return nullptr;
  return &cs->chnls[index];
}

cnip_chnl* cnip_cs_access_chnl_uid(cnip_cs_ctx* cs, uint32_t uid) {
  if (cs == nullptr || cs->chnls == nullptr) return nullptr;
  for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
    if (cs->chnls[i].uid == uid) return &cs->chnls[i];
  }
  return nullptr;
}

// The first channel holding the UID wins. On a miss *chnl is left untouched, unlike in
// cnip_cs_find_devctx, which sets it to null.
cnip_devctx* cnip_cs_access_devctx_uid(cnip_cs_ctx* cs, uint32_t uid, cnip_chnl** chnl) {
  for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
    cnip_chnl* c = &cs->chnls[i];
    int at = cnip_cs_find_uid(c, uid);
    if (at >= 0) {
      if (chnl != nullptr) *chnl = c;
      return &c->devs[at];
    }
  }
  return nullptr;
}

// Returns how many members match, so a caller can tell an ambiguous address from a unique one;
// *out is the first match in array order, or null. In extended NAT mode addr is the private or
// sending address and compat_ip the public one. A member with a nat_ip then matches on its public
// address and port, or on its private ones if compat_ip confirms the router.
int cnip_chnl_find_devctx(cnip_chnl* chnl, const cnip_addr* addr, uint32_t compat_ip, cnip_devctx** out) {
  int hits = 0;
  cnip_devctx* first = nullptr;
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    bool match;
    if (chnl->mode == 0) {
      // cnip_chnl_find_devctx_compatible: the port is not looked at.
      uint32_t ip = compat_ip != 0 ? compat_ip : addr->ip;
      match = d->ip == ip || (d->nat_ip != 0 && d->nat_ip == ip);
    } else if (addr->port != 0) {
      // cnip_chnl_find_devctx_extnat
      match = (d->nat_ip == 0 && d->ip == compat_ip && d->port == addr->port) ||
              (d->nat_ip != 0 && d->nat_ip == addr->ip && d->nat_port == addr->port) ||
              (d->ip == addr->ip && d->port == addr->port && (d->nat_ip == 0 || d->nat_ip == compat_ip));
    } else {
      // The same three cases for an address without a port.
      match = (d->nat_ip == 0 && d->ip == compat_ip) || (d->nat_ip != 0 && d->nat_ip == addr->ip) ||
              (d->ip == addr->ip && (d->nat_ip == 0 || d->nat_ip == compat_ip));
    }
    if (match) {
      if (first == nullptr) first = d;
      ++hits;
    }
  }
  if (out != nullptr) *out = first;
  return hits;
}

// A member whose port equals addr->port ends the search. Otherwise a later channel's match
// replaces an earlier one: if channels 0 and 2 match by address alone, the member in channel 2 is
// returned.
cnip_devctx* cnip_cs_find_devctx(cnip_cs_ctx* cs, const cnip_addr* addr, uint32_t compat_ip, cnip_chnl** chnl) {
  cnip_devctx* kept = nullptr;
  cnip_chnl* kept_chnl = nullptr;
  for (uint32_t i = 0; i < cnip_cs_num_all_chnls(cs); ++i) {
    cnip_devctx* d = nullptr;
    if (cnip_chnl_find_devctx(&cs->chnls[i], addr, compat_ip, &d) == 0) continue;
    kept = d;
    kept_chnl = &cs->chnls[i];
    if (d->port == addr->port) break;
  }
  // An address-only match is good enough unless CNIP_CS_EXACT_PORT is set; then it counts as no
  // match, and the channel is reported as null too.
  if (kept != nullptr && kept->port != addr->port && (cs->flags & CNIP_CS_EXACT_PORT)) kept = nullptr;
  if (chnl != nullptr) *chnl = kept != nullptr ? kept_chnl : nullptr;
  return kept;
}

cnip_devctx* cnip_cs_find_devctx_for_msg(cnip_cs_ctx* cs, const cnip_msg* msg, cnip_chnl** chnl) {
  cnip_exthdr_nat nat{};
  if (cnip_msg_get_exthdr_nat(&nat, msg) == 0) {
    cnip_addr a{nat.priv_ip, nat.priv_port, 0};
    // The header's public address is the sender's claim; a packet that
    // comes neither from it nor from the private address is taken for the
    // address it really comes from, as registrations are.
    uint32_t pub = nat.pub_ip;
    if (msg->peer.ip != nat.pub_ip && msg->peer.ip != nat.priv_ip) pub = msg->peer.ip;
    return cnip_cs_find_devctx(cs, &a, pub, chnl);
  }
  // Without the NAT header no public address is known. With compat_ip 0, standard mode compares
  // the peer's own address, and extended mode finds a member with a nat_ip only through that
  // address and its nat_port.
  return cnip_cs_find_devctx(cs, &msg->peer, 0, chnl);
}

// ---------------------------------------------------------------- work buffer

uint8_t* cnip_cs_workbuf_alloc(cnip_cs_ctx* cs, uint32_t size) {
  // There is one buffer and one user at a time: a second request before cnip_cs_workbuf_free
  // fails, however small it is.
  if (size <= cs->workbuf_size && cs->workbuf_used == 0) {
    cs->workbuf_used = 1;
    return cs->workbuf + 4;
  }
  cnip_cs_say("*** workbuf alloc failed: sz=%d, used=%d\n", int(size), int(cs->workbuf_used));
  cnip_assert_failed(kSrc, __LINE__, __func__);
  return nullptr;
}

void cnip_cs_workbuf_free(cnip_cs_ctx* cs, uint8_t* p) {
  if (p == cs->workbuf + 4) cs->workbuf_used = 0;
}


// The order of the tests decides. A member that never stored a CR is unregistered even in the
// error state, and one with 3 retries is not responding although it registered before; with 2
// retries it still shows as registered.
uint32_t cnip_cs_devctx_cfg_state(const cnip_cs_ctx* cs, const cnip_devctx* dev) {
  (void)cs;
  if (dev->state == CNIP_CSDEV_DEL_WAIT || dev->state == CNIP_CSDEV_DONE) return CNIP_CS_CFG_DISABLED;
  if (dev->cr_datetime == 0 || dev->state > CNIP_CSDEV_DONE) return CNIP_CS_CFG_UNREGISTERED;
  if (dev->state == CNIP_CSDEV_ERROR) return CNIP_CS_CFG_INTERNAL_ERROR;
  if (dev->retries > 2) return CNIP_CS_CFG_NOT_RESPONDING;
  if (dev->dc_rsp > 0 || dev->regs > 0) return CNIP_CS_CFG_REGISTERED;
  return CNIP_CS_CFG_NOT_CONTACTED;
}

const char* cnip_cs_str_devcfgstate(uint32_t state) {
  // The order must follow the values of CNIP_CS_CFG_*, which index this table.
  static const char* const names[] = {"unregistered", "not contacted", "registered",
                                      "not responding", "disabled", "internal error"};
  return state < 6 ? names[state] : "unknown";
}

void cnip_cs_snapshot_drop(cnip_cs_ctx* cs, cnip_devctx* dev) {
  if (dev->snap == nullptr) return;
  // The answer is reachable only through the snapshot here, so it goes first.
  cnip_free_msg(dev->snap->answer);
  std::free(dev->snap);
  dev->snap = nullptr;
  if (cs->snapshots > 0) --cs->snapshots;
}
