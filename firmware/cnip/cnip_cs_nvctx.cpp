// The configuration server's stored state.
#include "firmware/cnip/cnip_cs_nvctx.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"

namespace {

// Loads and saves a configuration server's channels, turning context, channel and member structs
// into fixed-layout records and back. The context functions keep the list of channel UIDs; the
// channel functions then open one block file per UID, and the member and CR functions work through
// the handle that leaves in the channel. Record numbers held in the structs tie memory to store,
// with 0 meaning not stored yet. Opening a channel first finishes or starts a conversion of the
// old layout where one is due. Volatile mode runs the same paths without files.
constexpr const char* kSrc = "cnip_cs_nvctx";
constexpr int kCrNidRead = 48;  // enough of a CR record for three node ids
constexpr int kCrHeadMin = 18;  // the compact form's fixed head

bool is_volatile(const cnip_cs_ctx* cs) { return (cs->flags & CNIP_CS_VOLATILE) != 0; }

// Fills a 16-byte name field from at most 15 source bytes. The clearing first guarantees a
// terminator even when the stored name has none.
void copy_name(char* dst, const uint8_t* src) {
  std::memset(dst, 0, 16);
  for (int i = 0; i < 15 && src[i] != 0; ++i) dst[i] = char(src[i]);
}

// Only UIDs the server hands out name channel files: a damaged list must
// not make the server open (or convert) another component's store.
bool valid_chnl_uid(const cnip_cs_ctx* cs, uint32_t uid) {
  uint32_t end = is_volatile(cs) ? CNIP_CS_CHNL_UID_END_VOLATILE : CNIP_CS_CHNL_UID_END;
  // The lower bound is tested first because the subtraction is unsigned: a UID below the first one
  // would wrap to a huge number and could still pass the step test.
  return uid >= CNIP_CS_FIRST_CHNL_UID && uid < end && (uid - CNIP_CS_FIRST_CHNL_UID) % CNIP_CS_CHNL_UID_STEP == 0;
}

bool file_exists(uint32_t id) {
  OssiFileHandle* h = nullptr;
  if (OssiFileOpen(id, "r", 0, 0, &h) != OSSI_OK || h == nullptr) return false;
  OssiFileClose(h);
  return true;
}

// The first little-endian word of a file.
bool first_word(uint32_t id, uint32_t* word) {
  OssiFileHandle* h = nullptr;
  if (OssiFileOpen(id, "r", 0, 0, &h) != OSSI_OK || h == nullptr) return false;
  uint8_t b[4] = {};
  uint32_t done = 0;
  bool ok = OssiFileRead(h, b, 4, &done) == OSSI_OK && done == 4;
  OssiFileClose(h);
  *word = cnip_rd32_le(b);
  return ok;
}

// Stores the context in record 1. The list record has to be written before this, because its
// number, cs->list_rec, is part of what is stored here.
void write_ctx_record(cnip_cs_ctx* cs) {
  uint8_t rec[CNIP_CS_CTX_REC_SIZE] = {};
  cnip_wr32_le(rec + 4, cs->num_chnls + cs->kept_cnt);
  cnip_wr16_le(rec + 8, cs->list_rec);
  cnip_wr16_le(rec + 10, uint16_t(cs->flags & ~(CNIP_CS_VOLATILE | CNIP_CS_EXACT_PORT)));
  uint16_t one = 1;
  int w = cnip_nvm_write(cs->nvctx, &one, rec, sizeof rec);
  CNIP_CHECK(kSrc, one == 1);
  if (w != int(sizeof rec)) {
    CNIP_DBG(CNIP_DBG_CS, ": error writing CS context to NV buffer.\n");
  }
}

}  // namespace

// Compares instead of subtracting, since UIDs are unsigned 32-bit: 0x80000001 minus 0, taken as an
// int, would be negative and put the larger UID first.
int cnip_cs_cmp_devctx_uid(const cnip_devctx* a, const cnip_devctx* b) {
  if (a->uid < b->uid) return -1;
  return a->uid > b->uid ? 1 : 0;
}

// ---------------------------------------------------------------- the server context

int cnip_cs_nvctx_read(cnip_cs_ctx* cs) {
  if (!CNIP_CHECK(kSrc, cnip_cs_check_ctx(cs) == 0)) return -1;
  int32_t id = CNIP_CS_NV_CTX_ID;
  if (is_volatile(cs)) {
    CNIP_DBG(CNIP_DBG_CS, ": read CS in volatile mode\n");
    id = CNIP_NVM_RAM_ONLY;
  }
  cs->nvctx = cnip_nvm_open(id);
  if (cs->nvctx == nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": Cannot open CS NV file.\n");
    return -1;
  }
  uint8_t rec[CNIP_CS_CTX_REC_SIZE] = {};
  int n = cnip_nvm_read(cs->nvctx, 1, rec, sizeof rec);
  // No context record yet: the server starts with roaming on and no channels. The defaults are
  // stored at once, so the next start finds a record and takes the other path, which also means
  // the old store is looked at only now.
  if (n <= 0) {
    cs->flags |= CNIP_CS_ROAMING;
    cs->list_rec = 0;
    cs->num_chnls = 0;
    // Number 0 asks the area for a new record. The check below matters because every later read
    // and write of the context names record 1 outright.
    uint16_t one = 0;
    cnip_nvm_write(cs->nvctx, &one, rec, sizeof rec);
    CNIP_CHECK(kSrc, one == 1);
    CNIP_DBG(CNIP_DBG_CS, ": use default CS ctx: %d channels.\n", int(cs->num_chnls));
    // Opening an area creates it (and would replace a file that is not
    // one): only an existing NV area is opened.  A channel file of UID 257
    // is adopted as it is.
    uint32_t word = 0;
    bool old_area = !is_volatile(cs) && first_word(CNIP_CS_NV_OLD_ID, &word) && word == OSSI_NVMEM_MAGIC;
    bool old_file = !is_volatile(cs) && !old_area && first_word(CNIP_CS_NV_OLD_ID, &word) && word == CNIP_NVBLM_COOKIE;
    if (old_area || old_file) {
      cnip_nvm* old = old_area ? cnip_nvm_open(CNIP_CS_NV_OLD_ID) : nullptr;
      // An old area counts only if its record 1 holds something; a block file is taken without
      // that test. With no channel slot at all there is nowhere to put the adopted channel, so
      // nothing is written.
      if ((old_file || (old != nullptr && cnip_nvm_sizeof(old, 1) > 0)) && cs->max_chnls > 0) {
        uint8_t list[4];
        cnip_wr32_le(list, CNIP_CS_FIRST_CHNL_UID);
        // The list goes first: this write turns list_rec from 0 into a real record number, which
        // write_ctx_record then stores.
        cnip_nvm_write(cs->nvctx, &cs->list_rec, list, sizeof list);
        cs->chnls[0].uid = CNIP_CS_FIRST_CHNL_UID;
        cs->num_chnls = 1;
        write_ctx_record(cs);
        CNIP_DBG(CNIP_DBG_CS, ": recovered old CS channel config: %d channels.\n", int(cs->num_chnls));
      }
      cnip_nvm_close(old);
    }
    cnip_nvm_sync(cs->nvctx, false);
    return 0;
  }
  cs->list_rec = cnip_rd16_le(rec + 8);
  uint32_t stored = cnip_rd32_le(rec + 4);
  // Stored bits are added to the flags the caller has set, never replacing them, and the mask lets
  // through only the API flags whatever the record holds.
  cs->flags |= uint16_t(cnip_rd16_le(rec + 10) & CNIP_CS_API_FLAGS);
  CNIP_DBG(CNIP_DBG_CS, ": read CS NV ctx: %d channels.\n", int(stored));
  cs->num_chnls = 0;
  if (cs->list_rec == 0) return n;
  int size = cnip_nvm_sizeof(cs->nvctx, cs->list_rec);
  if (size <= 0) return n;
  auto* list = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (list == nullptr) return n;
  int got = cnip_nvm_read(cs->nvctx, cs->list_rec, list, uint32_t(size));
  // Both the bytes really read and the stored count limit the loop: 12 bytes with a count of 5
  // give 3 UIDs, and a count of 2 with the same bytes gives 2.
  uint32_t uids = got > 0 ? std::min(uint32_t(got) / 4, stored) : 0;
  for (uint32_t i = 0; i < uids; ++i) {
    uint32_t uid = cnip_rd32_le(list + 4 * i);
    bool dup = false;
    // A UID may appear once across the loaded and the kept channels together; a second entry would
    // open the same channel file twice.
    for (uint32_t j = 0; j < cs->num_chnls && !dup; ++j) dup = cs->chnls[j].uid == uid;
    for (uint32_t j = 0; j < cs->kept_cnt && !dup; ++j) dup = cs->kept_uids[j] == uid;
    if (!valid_chnl_uid(cs, uid) || dup) {
      CNIP_DBG(CNIP_DBG_CS, ":    drop stored chnl UID %u.\n", unsigned(uid));
      continue;
    }
    if (cs->num_chnls < cs->max_chnls) {
      CNIP_DBG(CNIP_DBG_CS, ":    chnl idx %d is UID %d.\n", int(cs->num_chnls), int(uid));
      cs->chnls[cs->num_chnls++].uid = uid;
      continue;
    }
    // Beyond the maximum: not loaded, but kept in the store.
    auto* k = static_cast<uint32_t*>(std::realloc(cs->kept_uids, sizeof(uint32_t) * (cs->kept_cnt + 1)));
    if (k == nullptr) continue;
    cs->kept_uids = k;
    cs->kept_uids[cs->kept_cnt++] = uid;
  }
  std::free(list);
  return n;
}

int cnip_cs_nvctx_sync(cnip_cs_ctx* cs) {
  if (!CNIP_CHECK(kSrc, cnip_cs_check_ctx(cs) == 0 && cs->nvctx != nullptr)) return -1;
  uint32_t n = 0;
  for (uint32_t i = 0; i < cs->num_chnls + cs->num_spchnls; ++i) {
    // Channels marked deleted keep their slot in memory but get no entry in the stored list. The
    // same test has to be used in the counting and the filling loop, or the list would run past
    // its allocation.
    if (!(cs->chnls[i].uid & CNIP_CS_DEL_CHNL_UID)) ++n;
  }
  n += cs->kept_cnt;
  // One entry more than needed, so that an empty list does not ask for zero bytes, where a null
  // result would look like a failed allocation.
  auto* list = static_cast<uint8_t*>(std::calloc(n + 1, 4));
  if (list == nullptr) return -1;
  uint32_t at = 0;
  for (uint32_t i = 0; i < cs->num_chnls + cs->num_spchnls; ++i) {
    if (!(cs->chnls[i].uid & CNIP_CS_DEL_CHNL_UID)) cnip_wr32_le(list + 4 * at++, cs->chnls[i].uid);
  }
  for (uint32_t i = 0; i < cs->kept_cnt; ++i) cnip_wr32_le(list + 4 * at++, cs->kept_uids[i]);
  cnip_nvm_write(cs->nvctx, &cs->list_rec, list, 4 * n);
  std::free(list);
  uint8_t rec[CNIP_CS_CTX_REC_SIZE] = {};
  cnip_wr32_le(rec + 4, cs->num_chnls + cs->kept_cnt);
  cnip_wr16_le(rec + 8, cs->list_rec);
  // The volatile and exact-port bits are left out of the store, so a later start takes them from
  // the context it is handed and not from the last run.
  cnip_wr16_le(rec + 10, uint16_t(cs->flags & ~(CNIP_CS_VOLATILE | CNIP_CS_EXACT_PORT)));
  uint16_t one = 1;
  int w = cnip_nvm_write(cs->nvctx, &one, rec, sizeof rec);
  if (w != int(sizeof rec)) {
    CNIP_DBG(CNIP_DBG_CS, ": error writing CS context to NV buffer.\n");
    return -1;
  }
  cnip_nvm_sync(cs->nvctx, false);
  return w;
}

void cnip_cs_nvctx_close(cnip_cs_ctx* cs) {
  if (cs->nvctx != nullptr) cnip_nvm_close(cs->nvctx);
  cs->nvctx = nullptr;
}

// ---------------------------------------------------------------- members

namespace {

void member_record(const cnip_devctx* d, uint8_t* r) {
  // The gaps between fields must be zero, not stack contents: write_changed compares whole
  // records, and stray bytes would make an unchanged member look changed.
  std::memset(r, 0, CNIP_CS_MEMBER_REC_SIZE);
  r[0] = CNIP_CS_REC_MEMBER;
  cnip_wr16_le(r + 2, d->port);
  cnip_wr32_le(r + 4, d->uid);
  cnip_wr32_le(r + 8, d->ip);
  cnip_wr32_le(r + 12, d->nat_ip);
  // The NAT port, which the member's public address needs after a restart;
  // 0 when it is the member's own port.
  cnip_wr16_le(r + 16, d->nat_ip != 0 && d->nat_port != d->port ? d->nat_port : 0);
  // The mark bit is working state. It is stripped here and again on reading, so setting or
  // clearing it does not cause a flash write.
  cnip_wr16_le(r + 18, uint16_t(d->flags & ~CNIP_CSDEV_MARK));
  cnip_wr32_le(r + 20, d->dc_datetime);
  cnip_wr32_le(r + 24, d->cm_datetime);
  cnip_wr32_le(r + 28, d->sl_datetime);
  cnip_wr32_le(r + 32, d->mcast_ip);
  cnip_wr16_le(r + 36, d->mcast_port);
  for (int i = 0; i < 15 && d->name[i] != '\0'; ++i) r[44 + i] = uint8_t(d->name[i]);
}

// Writes a record unless it is stored with these bytes already: a write of
// the same bytes would still mark a block of it to go to the flash again,
// and the channel's records are written after every change of the list.
int write_changed(cnip_nvblm* h, uint16_t* rec, const uint8_t* r, uint32_t size) {
  // Cheapest test first: without a record number or with another stored size the bytes need no
  // comparing. The buffer fits the larger of the two record kinds passed in, 120 bytes for a
  // channel against 60 for a member. An unchanged record returns its size just as a written one
  // does, so callers cannot tell them apart.
  if (*rec != 0 && cnip_nvblm_sizeof(h, *rec) == int(size)) {
    uint8_t stored[CNIP_CS_CHNL_REC_SIZE];
    if (size <= sizeof stored && cnip_nvblm_read(h, *rec, stored, size) == int(size) &&
        std::memcmp(stored, r, size) == 0) {
      return int(size);
    }
  }
  return cnip_nvblm_write(h, rec, r, size);
}

// Members of the file that the channel's capacity leaves out: kept in the
// store, and their CRs with them.
struct kept_members {
  cnip_addr* addrs = nullptr;
  uint32_t cnt = 0;
  ~kept_members() { std::free(addrs); }
  void add(const cnip_addr& a) {
    auto* n = static_cast<cnip_addr*>(std::realloc(addrs, sizeof(cnip_addr) * (cnt + 1)));
    if (n == nullptr) return;
    addrs = n;
    addrs[cnt++] = a;
  }
  bool has(const cnip_addr& a) const {
    for (uint32_t i = 0; i < cnt; ++i) {
      // Only IP and port count here; the third field of the address is ignored.
      if (addrs[i].ip == a.ip && addrs[i].port == a.port) return true;
    }
    return false;
  }
};

int member_read(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec, kept_members* kept) {
  // One byte more than a record, so that an oversized one shows: it yields 61 bytes and fails the
  // test for exactly 60, where a 60-byte buffer would cut it to a valid-looking length.
  uint8_t r[CNIP_CS_MEMBER_REC_SIZE + 1] = {};
  int n = cnip_nvblm_read(chnl->nvblm, rec, r, sizeof r);
  if (n != int(CNIP_CS_MEMBER_REC_SIZE)) {
    CNIP_DBG(CNIP_DBG_CS, ": delete invalid member record at block %d\n", int(rec));
    cnip_nvblm_del(chnl->nvblm, rec);
    return 0;
  }
  cnip_devctx d{};
  d.rec = rec;
  d.port = cnip_rd16_le(r + 2);
  d.uid = cnip_rd32_le(r + 4);
  d.ip = cnip_rd32_le(r + 8);
  d.nat_ip = cnip_rd32_le(r + 12);
  if (d.nat_ip != 0) {
    uint16_t np = cnip_rd16_le(r + 16);
    d.nat_port = np != 0 ? np : d.port;
  }
  d.flags = uint16_t(cnip_rd16_le(r + 18) & ~CNIP_CSDEV_MARK);
  d.dc_datetime = cnip_rd32_le(r + 20);
  d.cm_datetime = cnip_rd32_le(r + 24);
  d.sl_datetime = cnip_rd32_le(r + 28);
  d.mcast_ip = cnip_rd32_le(r + 32);
  d.mcast_port = cnip_rd16_le(r + 36);
  copy_name(d.name, r + 44);
  d.chnl_uid = chnl->uid;
  // Done before the capacity test, so that last_uid also covers members that stay in the file
  // without being loaded.
  cs->last_uid = std::max(cs->last_uid, d.uid);
  if (chnl->members >= chnl->capacity) {
    if (kept != nullptr) {
      // Both the public and the own address are noted, because a CR may name its member by either,
      // as member_at allows for loaded members. Without them cr_link would take the CR for an
      // orphan and delete it.
      kept->add(cnip_addr{d.nat_ip != 0 ? d.nat_ip : d.ip, d.nat_ip != 0 ? d.nat_port : d.port, 0});
      kept->add(cnip_addr{d.ip, d.port, 0});
    }
    CNIP_DBG(CNIP_DBG_CS, ": member record at block %d beyond capacity, kept.\n", int(rec));
    return 0;
  }
  chnl->devs[chnl->members++] = d;
  return int(CNIP_CS_MEMBER_REC_SIZE);
}

// Finds the member a CR belongs to. Public addresses are tried across all members before any
// private one: two devices behind different NATs can share a private address, and a single mixed
// pass could return the wrong one of them.
cnip_devctx* member_at(cnip_chnl* chnl, const cnip_addr& a) {
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    uint32_t pip = d->nat_ip != 0 ? d->nat_ip : d->ip;
    uint16_t pport = d->nat_ip != 0 ? d->nat_port : d->port;
    if (pip == a.ip && pport == a.port) return d;
  }
  for (uint32_t i = 0; i < chnl->members; ++i) {
    cnip_devctx* d = &chnl->devs[i];
    if (d->ip == a.ip && d->port == a.port) return d;
  }
  return nullptr;
}

// A CR record: linked to its member, kept for a member the capacity left
// out, deleted when it belongs to nobody or is damaged.
int cr_link(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec, const kept_members& kept) {
  (void)cs;
  // Reads just the start of the record, which is enough for the address, datetime and node id. The
  // byte count returned at the end is therefore at most 48, however long the CR is.
  uint8_t head[kCrNidRead] = {};
  int n = cnip_nvblm_read(chnl->nvblm, rec, head, sizeof head);
  if (n <= kCrHeadMin - 1) {
    CNIP_DBG(CNIP_DBG_CS, ": delete short CR record at block %d\n", int(rec));
    cnip_nvblm_del(chnl->nvblm, rec);
    return 0;
  }
  cnip_addr a{};
  uint32_t dt = 0;
  int size = cnip_inflate_cr_buffer_info(head, n, &a, &dt);
  // The size is that of the expanded CR, not of the stored form. Answers to CR requests use the
  // same lower limit of 28 bytes.
  if (size < 28) {
    CNIP_DBG(CNIP_DBG_CS, ": delete CR record with bad head at block %d\n", int(rec));
    cnip_nvblm_del(chnl->nvblm, rec);
    return 0;
  }
  cnip_devctx* d = member_at(chnl, a);
  if (d == nullptr) {
    if (kept.has(a)) return 0;
    CNIP_DBG(CNIP_DBG_CS, ": delete orphan CR record at block %d\n", int(rec));
    cnip_nvblm_del(chnl->nvblm, rec);
    return 0;
  }
  if (d->cr_rec != 0) {
    // Two CRs of one member: the newer one stays.
    if (dt <= d->cr_datetime) {
      cnip_nvblm_del(chnl->nvblm, rec);
      return 0;
    }
    cnip_nvblm_del(chnl->nvblm, d->cr_rec);
  }
  d->cr_rec = rec;
  d->cr_datetime = dt;
  d->cr_listed = dt;
  uint8_t nid[6];
  // Anything but a full 6-byte node id leaves the member's old id bytes alone and clears the flag,
  // so the flag has to be tested before nid is used.
  if (cnip_inflate_cr_buffer_nid(head, n, nid, 6) == 6) {
    std::memcpy(d->nid, nid, 6);
    d->state_flags |= CNIP_CSDEV_NID_KNOWN;
  } else {
    d->state_flags &= uint8_t(~CNIP_CSDEV_NID_KNOWN);
  }
  return n;
}

// Resets what the channel file would have supplied. The UID, the member array with its capacity,
// the file handle and the live lists are left alone. With rec at 0 the next channel write creates
// a new record.
void chnl_defaults(cnip_chnl* chnl) {
  chnl->md5 = 0;
  chnl->mode = 0;
  chnl->cto = 0;
  chnl->ts_ip[0] = chnl->ts_ip[1] = 0;
  chnl->ts_port[0] = chnl->ts_port[1] = 0;
  std::memset(chnl->secret, 0, 16);
  std::memset(chnl->name, 0, 16);
  chnl->stored_cm_datetime = 0;
  chnl->stored_sl_datetime = 0;
  chnl->members = 0;
  chnl->rec = 0;
}

// Decodes the 120-byte channel record; the offsets must match those in cnip_cs_nvctx_chnl_write.
// The channel's mode is not in the record and keeps its value.
void chnl_settings(cnip_chnl* chnl, const uint8_t* r) {
  chnl->md5 = r[2] != 0 ? 1 : 0;
  chnl->cto = cnip_rd32_le(r + 4);
  chnl->ts_ip[0] = cnip_rd32_le(r + 8);
  chnl->ts_port[0] = cnip_rd32_le(r + 12);
  chnl->ts_ip[1] = cnip_rd32_le(r + 16);
  chnl->ts_port[1] = cnip_rd32_le(r + 20);
  std::memcpy(chnl->secret, r + 24, 16);
  copy_name(chnl->name, r + 40);
  chnl->stored_cm_datetime = cnip_rd32_le(r + 56);
  chnl->stored_sl_datetime = cnip_rd32_le(r + 60);
}

void sort_members(cnip_chnl* chnl) {
  std::sort(chnl->devs, chnl->devs + chnl->members,
            [](const cnip_devctx& a, const cnip_devctx& b) { return cnip_cs_cmp_devctx_uid(&a, &b) < 0; });
  // A UID stored twice is given anew to the later member at its start.
  for (uint32_t i = 1; i < chnl->members; ++i) {
    if (chnl->devs[i].uid != 0 && chnl->devs[i].uid == chnl->devs[i - 1].uid) chnl->devs[i].uid = 0;
  }
  // A cleared UID is now the smallest value, so the order has to be restored: 5, 7, 7 became 5, 7,
  // 0 and ends as 0, 5, 7.
  std::sort(chnl->devs, chnl->devs + chnl->members,
            [](const cnip_devctx& a, const cnip_devctx& b) { return cnip_cs_cmp_devctx_uid(&a, &b) < 0; });
}

// Reads the open block file into the channel.
int load_block_file(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid) {
  cnip_nvblm* h = chnl->nvblm;
  int total = 0;
  // Asks only for the number of records, to size the directory. The second call must then report
  // the same number, otherwise the directory cannot be relied on and the load ends with the file
  // closed.
  cnip_nvblm_dir(h, nullptr, 0, &total);
  cnip_nvblm_dirent* dir = nullptr;
  if (total > 0) {
    dir = static_cast<cnip_nvblm_dirent*>(std::calloc(size_t(total), sizeof(cnip_nvblm_dirent)));
    if (dir == nullptr) return -12;
  }
  int again = 0;
  int n = total > 0 ? cnip_nvblm_dir(h, dir, total, &again) : 0;
  if (n != total || (total > 0 && again != total)) {
    std::free(dir);
    cnip_nvblm_close(h);
    chnl->nvblm = nullptr;
    return -10000;
  }
  int chnl_rec = -1;
  for (int i = 0; i < n && chnl_rec < 0; ++i) {
    if (dir[i].data[0] == CNIP_CS_REC_CHNL) chnl_rec = i;
  }
  // A file without a channel record is not repaired: it is closed, removed and opened anew, and
  // any member or CR records in it go with it. The return value 0 then stands for a usable, empty
  // channel.
  if (chnl_rec < 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d read: use factory defaults\n", int(uid));
    std::free(dir);
    cnip_nvblm_close(h);
    chnl->nvblm = nullptr;
    bool vol = is_volatile(cs);
    if (!vol) OssiFileRemove(uid, 0, 0);
    int r = cnip_nvblm_open(vol ? CNIP_NVBLM_NO_FILE : int32_t(uid), CNIP_CS_CHNL_BLOCKS, CNIP_CS_CHNL_BLOCKSIZE,
                            &chnl->nvblm);
    if (r < 0) {
      chnl->nvblm = nullptr;
      std::printf("ERR: opening channel config: %d\n", r);
      std::fflush(stdout);
      return r;
    }
    chnl_defaults(chnl);
    return 0;
  }
  int bytes = 0;
  uint8_t r[CNIP_CS_CHNL_REC_SIZE + 1] = {};
  int got = cnip_nvblm_read(h, dir[chnl_rec].record, r, sizeof r);
  CNIP_CHECK(kSrc, got == int(CNIP_CS_CHNL_REC_SIZE));
  chnl_settings(chnl, r);
  chnl->rec = dir[chnl_rec].record;
  chnl->members = 0;
  bytes += got;
  kept_members kept;
  // Members are read in a pass of their own before the CRs, since records can come in any order
  // and cr_link deletes a CR whose member it cannot find.
  for (int i = 0; i < n; ++i) {
    if (dir[i].data[0] == CNIP_CS_REC_MEMBER) bytes += member_read(cs, chnl, dir[i].record, &kept);
  }
  for (int i = 0; i < n; ++i) {
    // Further channel records are never written; one left by damage is
    // deleted.
    if (dir[i].data[0] == CNIP_CS_REC_CHNL && i != chnl_rec) cnip_nvblm_del(h, dir[i].record);
  }
  for (int i = 0; i < n; ++i) {
    if (dir[i].data[0] == CNIP_CS_REC_CR) bytes += cr_link(cs, chnl, dir[i].record, kept);
  }
  std::free(dir);
  // Sorting comes last. Entries move as whole structs, so each member takes its record numbers and
  // CR link along.
  sort_members(chnl);
  return bytes;
}

// Copies every record of the staging file into the channel's file.
int copy_records(cnip_nvblm* from, cnip_nvblm* to) {
  int total = 0;
  cnip_nvblm_dir(from, nullptr, 0, &total);
  if (total <= 0) return 0;
  auto* dir = static_cast<cnip_nvblm_dirent*>(std::calloc(size_t(total), sizeof(cnip_nvblm_dirent)));
  // 768 blocks of 64 bytes make 49152 bytes, the size of a whole channel file, so any single
  // record fits.
  auto* buf = static_cast<uint8_t*>(std::malloc(CNIP_CS_CHNL_BLOCKS * CNIP_CS_CHNL_BLOCKSIZE));
  int r = 0;
  if (dir == nullptr || buf == nullptr) {
    r = -12;
  } else {
    int n = cnip_nvblm_dir(from, dir, total, nullptr);
    for (int i = 0; i < n && r == 0; ++i) {
      int len = cnip_nvblm_read(from, dir[i].record, buf, CNIP_CS_CHNL_BLOCKS * CNIP_CS_CHNL_BLOCKSIZE);
      if (len <= 0) continue;
      // Each record gets a new number in the target. That does no harm, as the channel is loaded
      // from the finished file afterwards and picks up the numbers from there.
      uint16_t rec = 0;
      if (cnip_nvblm_write(to, &rec, buf, uint32_t(len)) != len) r = -1;
    }
  }
  std::free(dir);
  std::free(buf);
  return r;
}

int open_chnl_file(uint32_t id, cnip_nvblm** h) {
  return cnip_nvblm_open(int32_t(id), CNIP_CS_CHNL_BLOCKS, CNIP_CS_CHNL_BLOCKSIZE, h);
}

// A staging file beside a channel file that is no longer the version-1
// area: the conversion was cut after the old area went; the staging file
// is whole, and the channel file is made from it again.
void finish_staging(uint32_t uid) {
  // UID 257 (0x101), for example, has its staging file at 0x02000101.
  uint32_t staging = CNIP_CS_STAGING_ID + uid;
  if (!file_exists(staging)) return;
  cnip_nvblm* h = nullptr;
  int r = open_chnl_file(uid, &h);
  if (r == -71) {
    // The old area is still there: the conversion starts over.
    OssiFileRemove(staging, 0, 0);
    return;
  }
  if (r == 0) cnip_nvblm_close(h);
  // Whatever the channel file holds may be half a copy, so it is dropped and rebuilt from the
  // staging file.
  OssiFileRemove(uid, 0, 0);
  cnip_nvblm* from = nullptr;
  cnip_nvblm* to = nullptr;
  if (open_chnl_file(staging, &from) != 0) return;
  if (open_chnl_file(uid, &to) == 0) {
    int c = copy_records(from, to);
    // The staging file goes only after both the copy and the close succeeded. In any other case it
    // stays, and the next read of this channel tries again.
    if (cnip_nvblm_close(to) == 0 && c == 0) {
      cnip_nvblm_close(from);
      OssiFileRemove(staging, 0, 0);
      CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: conversion finished from staging file.\n", int(uid));
      return;
    }
  }
  cnip_nvblm_close(from);
}

// The version-1 layout: read, written whole into a staging file, the old
// area removed, the channel file written and synced, the staging file
// removed.
int v1_convert(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid) {
  cnip_nvm* a = cnip_nvm_open(int32_t(uid));
  if (a == nullptr) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d read: cannot open NV file.\n", int(uid));
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(std::calloc(1, CNIP_CS_V1_SIZE));
  if (buf == nullptr) {
    cnip_nvm_close(a);
    return -12;
  }
  int n = cnip_nvm_read(a, 1, buf, CNIP_CS_V1_SIZE);
  // An old area without its record is converted too, into an empty channel with zero settings; the
  // function then returns 0.
  if (n <= 0) {
    CNIP_DBG(CNIP_DBG_CS, ": chnl UID 0x%x read: block 1 not allocated.\n", unsigned(uid));
    std::memset(buf, 0, CNIP_CS_V1_SIZE);
    n = 0;
  }
  chnl_defaults(chnl);
  chnl->md5 = buf[2] != 0 ? 1 : 0;
  chnl->cto = cnip_rd32_le(buf + 4);
  chnl->ts_ip[0] = cnip_rd32_le(buf + 8);
  chnl->ts_port[0] = cnip_rd32_le(buf + 12);
  chnl->ts_ip[1] = cnip_rd32_le(buf + 16);
  chnl->ts_port[1] = cnip_rd32_le(buf + 20);
  std::memcpy(chnl->secret, buf + 24, 16);
  copy_name(chnl->name, buf + 40);
  chnl->stored_cm_datetime = cnip_rd32_le(buf + 56);
  chnl->stored_sl_datetime = 0;
  // cnip_cs_nvctx_chnl_write takes the datetime from the live list when there is one, so the
  // converted value must be put there first or the write below would replace it.
  if (chnl->cm != nullptr) chnl->cm->datetime = chnl->stored_cm_datetime;
  // The stored count is not taken on trust: the buffer has room for 200 members, as 60 + 200 * 36
  // = 7260 bytes, and the channel may have fewer slots still.
  uint32_t count = std::min<uint32_t>({cnip_rd16_le(buf), CNIP_CS_V1_MEMBERS, chnl->capacity});
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* m = buf + 60 + 36 * i;
    cnip_devctx d{};
    d.ip = cnip_rd32_le(m + 0);
    d.nat_ip = cnip_rd32_le(m + 4);
    d.port = cnip_rd16_le(m + 8);
    // The old entry holds a single port, so a member behind NAT gets it as its public port too.
    d.nat_port = d.nat_ip != 0 ? d.port : 0;
    d.flags = (cnip_rd16_le(m + 10) & 0x8000) ? CNIP_CSDEV_AUTO : 0;
    d.dc_datetime = cnip_rd32_le(m + 12);
    d.cr_datetime = cnip_rd32_le(m + 16);
    copy_name(d.name, m + 20);
    d.chnl_uid = uid;
    chnl->devs[chnl->members++] = d;
  }
  std::free(buf);
  cnip_nvm_close(a);

  // Everything converted goes to flash before the old area goes.
  uint32_t staging = CNIP_CS_STAGING_ID + uid;
  OssiFileRemove(staging, 0, 0);
  cnip_nvblm* st = nullptr;
  if (open_chnl_file(staging, &st) != 0) return -1;
  chnl->nvblm = st;
  cnip_cs_nvctx_chnl_write(cs, chnl);
  chnl->nvblm = nullptr;
  // The numbers just assigned belong to the staging file. Set back to 0, they make the second
  // write create records in the channel's own file instead of addressing ones that do not exist
  // there.
  chnl->rec = 0;
  for (uint32_t i = 0; i < chnl->members; ++i) chnl->devs[i].rec = 0;
  // A failed close ends the conversion while the old area is still in place, so the next read
  // discards the staging file and starts over.
  if (cnip_nvblm_close(st) != 0) return -1;

  OssiNvMemDelete(uid);
  OssiFileRemove(uid, 0, 0);
  cnip_nvblm* h = nullptr;
  int r = open_chnl_file(uid, &h);
  if (r != 0) {
    std::printf("ERR: opening channel config: %d\n", r);
    std::fflush(stdout);
    return r;
  }
  chnl->nvblm = h;
  cnip_cs_nvctx_chnl_write(cs, chnl);
  // Closing reports whether the file was completed, which has to be known before the staging file
  // is removed. The reopened handle is the one the channel goes on using.
  if (cnip_nvblm_close(h) != 0 || open_chnl_file(uid, &chnl->nvblm) != 0) {
    chnl->nvblm = nullptr;
    return -1;
  }
  OssiFileRemove(staging, 0, 0);
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d: converted %d members of the old layout.\n", int(uid), int(chnl->members));
  return n;
}

}  // namespace

// ---------------------------------------------------------------- channels

int cnip_cs_nvctx_chnl_read(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid) {
  // chnl->uid must be set as well as the uid argument: the loaded members copy it, and the
  // conversion's writes test it.
  if (!CNIP_CHECK(kSrc, cnip_cs_check_ctx(cs) == 0 && chnl != nullptr && chnl->devs != nullptr)) return -1;
  if (int32_t(uid) < 0) return 0;
  bool vol = is_volatile(cs);
  if (vol) {
    CNIP_DBG(CNIP_DBG_CS, ": read channel in volatile mode\n");
  } else {
    CNIP_DBG(CNIP_DBG_CS, ": read channel from NVM ID 0x%x\n", unsigned(uid));
    // Has to run before the open below: a channel file left half written by a cut conversion would
    // otherwise be loaded as it is.
    finish_staging(uid);
  }
  cnip_nvblm* h = nullptr;
  int r = open_chnl_file(vol ? uint32_t(CNIP_NVBLM_NO_FILE) : uid, &h);
  if (r == -71) return v1_convert(cs, chnl, uid);
  if (r < 0) {
    std::printf("ERR: opening channel config: %d\n", r);
    std::fflush(stdout);
    return r;
  }
  chnl->nvblm = h;
  return load_block_file(cs, chnl, uid);
}

int cnip_cs_nvctx_chnl_write(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  if (chnl->uid & CNIP_CS_DEL_CHNL_UID) return 0;
  if (!CNIP_CHECK(kSrc, cnip_cs_check_ctx(cs) == 0 && chnl->nvblm != nullptr)) return 0;
  // These copies record what the store reflects. The propagation pass compares them with the live
  // datetimes and writes the channel again only when a list is newer.
  chnl->stored_cm_datetime = chnl->cm != nullptr ? chnl->cm->datetime : chnl->stored_cm_datetime;
  chnl->stored_sl_datetime = chnl->sl != nullptr ? chnl->sl->datetime : 0;
  uint8_t r[CNIP_CS_CHNL_REC_SIZE] = {};
  r[0] = CNIP_CS_REC_CHNL;
  r[2] = chnl->md5;
  cnip_wr32_le(r + 4, chnl->cto);
  cnip_wr32_le(r + 8, chnl->ts_ip[0]);
  cnip_wr32_le(r + 12, chnl->ts_port[0]);
  cnip_wr32_le(r + 16, chnl->ts_ip[1]);
  cnip_wr32_le(r + 20, chnl->ts_port[1]);
  std::memcpy(r + 24, chnl->secret, 16);
  for (int i = 0; i < 15 && chnl->name[i] != '\0'; ++i) r[40 + i] = uint8_t(chnl->name[i]);
  cnip_wr32_le(r + 56, chnl->stored_cm_datetime);
  cnip_wr32_le(r + 60, chnl->stored_sl_datetime);
  CNIP_DBG(CNIP_DBG_CS, ": chnl UID %d sync: %d(%d) members\n", int(chnl->uid), int(chnl->members),
           int(chnl->capacity));
  // The total counts unchanged records too: a channel with 3 members gives 120 + 3 * 60 = 300 even
  // if nothing went to flash. CRs are not part of this; they are stored through
  // cnip_cs_nvctx_cr_write.
  int bytes = write_changed(chnl->nvblm, &chnl->rec, r, sizeof r);
  CNIP_CHECK(kSrc, bytes == int(sizeof r));
  for (uint32_t i = 0; i < chnl->members; ++i) bytes += cnip_cs_nvctx_member_write(cs, chnl, &chnl->devs[i]);
  return bytes;
}

int cnip_cs_nvctx_member_write(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  (void)cs;
  if (chnl->uid & CNIP_CS_DEL_CHNL_UID) return 0;
  if (!CNIP_CHECK(kSrc, chnl->nvblm != nullptr && dev != nullptr)) return -1;
  uint8_t r[CNIP_CS_MEMBER_REC_SIZE];
  member_record(dev, r);
  // A first write puts the new record number into dev->rec, so dev must be the channel's own entry
  // and not a copy, or the next write would store the member a second time.
  int w = write_changed(chnl->nvblm, &dev->rec, r, sizeof r);
  return w == int(sizeof r) ? w : -1;
}

int cnip_cs_nvctx_member_read(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec) {
  // Without a kept list, a member beyond the capacity is merely logged and stays in the file. A
  // loaded one is appended at the end of the array, outside the UID order.
  return member_read(cs, chnl, rec, nullptr);
}

void cnip_cs_nvctx_member_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  if (chnl->nvblm != nullptr && dev->rec != 0) cnip_nvblm_del(chnl->nvblm, dev->rec);
  dev->rec = 0;
  cnip_cs_nvctx_cr_del(cs, chnl, dev);
}

// Forgets the stored CR only. The member's CR datetime and node id stay as they were, so a caller
// that needs them reset must do it.
void cnip_cs_nvctx_cr_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev) {
  (void)cs;
  if (chnl->nvblm != nullptr && dev->cr_rec != 0) cnip_nvblm_del(chnl->nvblm, dev->cr_rec);
  dev->cr_rec = 0;
}

int cnip_cs_nvctx_cr_write(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t* rec, const uint8_t* body, int len) {
  if (chnl->nvblm == nullptr || (chnl->uid & CNIP_CS_DEL_CHNL_UID)) return 0;
  if (!CNIP_CHECK(kSrc, body != nullptr && rec != nullptr)) return 0;
  uint8_t* wb = cnip_cs_workbuf_alloc(cs, uint32_t(len));
  if (wb == nullptr) return 0;
  // The work buffer belongs to the context, so every path after the allocation has to hand it
  // back, a failed compaction included.
  int n = cnip_deflate_cr_buffer(body, len, wb, int(cs->workbuf_size));
  int result = 0;
  if (n > 0) {
    // The type byte is set after compacting, which fills the buffer from its start. Loading
    // recognises a CR by this byte alone. The result is the compact size, not len, and 0 when
    // nothing was stored.
    wb[0] = CNIP_CS_REC_CR;
    if (cnip_nvblm_write(chnl->nvblm, rec, wb, uint32_t(n)) == n) result = n;
  }
  cnip_cs_workbuf_free(cs, wb);
  return result;
}

int cnip_cs_nvctx_cr_size(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec) {
  (void)cs;
  if (chnl->nvblm == nullptr || rec == 0) return -1;
  // The fixed head is enough to work out the expanded size, so a caller can size its buffer for
  // cnip_cs_nvctx_cr_read without reading the whole record.
  uint8_t head[kCrHeadMin] = {};
  int n = cnip_nvblm_read(chnl->nvblm, rec, head, sizeof head);
  if (n < kCrHeadMin) return -1;
  return cnip_inflate_cr_buffer_info(head, n, nullptr, nullptr);
}

int cnip_cs_nvctx_cr_read(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec, uint8_t* buffer, int len) {
  if (!CNIP_CHECK(kSrc, buffer != nullptr)) return -1;
  if (chnl->nvblm == nullptr || rec == 0) return -1;
  // The work buffer is sized by the stored, compact record, while len limits the expanded CR in
  // the caller's buffer; the two sizes are not interchangeable.
  int size = cnip_nvblm_sizeof(chnl->nvblm, rec);
  if (size <= 0) return -1;
  uint8_t* wb = cnip_cs_workbuf_alloc(cs, uint32_t(size));
  if (wb == nullptr) return -1;
  int n = cnip_nvblm_read(chnl->nvblm, rec, wb, uint32_t(size));
  int r = n > 0 ? cnip_inflate_cr_buffer(buffer, len, wb, n) : -1;
  cnip_cs_workbuf_free(cs, wb);
  return r;
}

int cnip_cs_nvctx_cr_nid(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec, uint8_t* out, int len) {
  (void)cs;
  if (chnl->nvblm == nullptr || rec == 0) return 0;
  uint8_t head[kCrNidRead] = {};
  int n = cnip_nvblm_read(chnl->nvblm, rec, head, sizeof head);
  if (n < kCrHeadMin) return 0;
  int got = cnip_inflate_cr_buffer_nid(head, n, out, len);
  // Errors are folded into 0, so callers see either a number of valid bytes or nothing.
  return got > 0 ? got : 0;
}

int cnip_cs_nvctx_chnl_del(cnip_cs_ctx* cs, cnip_chnl* chnl) {
  // The file is closed before it is removed. The stored channel list is not touched here; the UID
  // leaves it with the next cnip_cs_nvctx_sync, once the channel is marked deleted or gone from
  // the array.
  if (chnl->nvblm != nullptr) cnip_nvblm_close(chnl->nvblm);
  chnl->nvblm = nullptr;
  if (!is_volatile(cs) && !(chnl->uid & CNIP_CS_DEL_CHNL_UID)) OssiFileRemove(chnl->uid, 0, 0);
  return 0;
}
