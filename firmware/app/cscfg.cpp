#include "firmware/app/cscfg.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "firmware/app/csstart.h"

namespace {

bool local(const CsMemberEntry& m) { return (m.flags & CNIP_CSDEV_LOCAL) != 0; }

int get_record(void* copy) {
  if (pCsCtx != nullptr) return CsCfgRead(pCsCtx, static_cast<ServerSettings*>(copy));
  // A server that does not run: `running` 0 and nothing else.
  std::memset(copy, 0, sizeof(ServerSettings));
  return 0;
}

int put_record(const void* copy) {
  auto* s = static_cast<ServerSettings*>(std::malloc(sizeof(ServerSettings)));
  if (s == nullptr) return -1;
  std::memcpy(s, copy, sizeof *s);
  int r = 0;
  if (!s->running) {
    if (pCsCtx != nullptr) CSStop();
  } else {
    if (pCsCtx != nullptr && s->restart) CSStop();
    if (pCsCtx == nullptr) CSStart();
    r = pCsCtx != nullptr ? CsCfgWrite(pCsCtx, *s) : -1;
  }
  std::free(s);
  return r;
}

// ---- the merge: the copy's changes onto the server as it is now ----

constexpr size_t kHead = offsetof(ServerSettings, members);

void merge_record(const void* now_v, const void* base_v, const void* copy_v, void* out_v) {
  const auto* now = static_cast<const ServerSettings*>(now_v);
  const auto* base = static_cast<const ServerSettings*>(base_v);
  const auto* copy = static_cast<const ServerSettings*>(copy_v);
  auto* out = static_cast<ServerSettings*>(out_v);
  std::memcpy(out, now, sizeof *out);
  const auto* n = reinterpret_cast<const uint8_t*>(now);
  const auto* b = reinterpret_cast<const uint8_t*>(base);
  const auto* c = reinterpret_cast<const uint8_t*>(copy);
  auto* o = reinterpret_cast<uint8_t*>(out);
  for (size_t k = 0; k < kHead; ++k) o[k] = c[k] != b[k] ? c[k] : n[k];
  if (copy->replace) {
    out->count = copy->count;
    std::memcpy(out->members, copy->members, sizeof out->members);
    return;
  }
  out->count = now->count;
  auto find = [](ServerSettings* s, uint32_t uid) -> CsMemberEntry* { return CsCfgMember(s, uid); };
  // Members the copy removed or changed (by UID), then those it added.
  for (uint32_t i = 0; i < base->count; ++i) {
    const CsMemberEntry& was = base->members[i];
    if (was.uid == 0) continue;
    const CsMemberEntry* is = CsCfgMember(const_cast<ServerSettings*>(copy), was.uid);
    CsMemberEntry* at = find(out, was.uid);
    if (at == nullptr) continue;
    if (is == nullptr) {
      CsCfgRemove(out, at);
    } else if (std::memcmp(is, &was, sizeof was) != 0) {
      *at = *is;
    }
  }
  for (uint32_t i = 0; i < copy->count; ++i) {
    if (copy->members[i].uid != 0 || local(copy->members[i])) continue;
    CsMemberEntry* added = CsCfgAdd(out);
    if (added != nullptr) *added = copy->members[i];
  }
}

// ---- the journal's form: the head and the members the put changes ----
//
//   0      the record's head (up to its members) as the image has it
//   kHead  u8 form (kAll: the entries are every member; kChanges: the
//          members the put adds or changes, onto the others as they are)
//   +1     u8 0 | u16 entries | u16 removed (kChanges: UIDs the put deletes)
//   +6     the entries, laid out as in the record | the removed UIDs, u32
// Little-endian numbers; like the record it is this firmware's own.

constexpr uint8_t kAll = 0;
constexpr uint8_t kChanges = 1;
constexpr size_t kPackHead = kHead + 6;

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

uint32_t pack_record(const void* image_v, const void* against_v, uint8_t* out) {
  const auto* image = static_cast<const ServerSettings*>(image_v);
  auto* against = static_cast<ServerSettings*>(const_cast<void*>(against_v));
  const bool all = against == nullptr || image->replace;
  std::memcpy(out, image, kHead);
  uint32_t entries = 0;
  uint8_t* at = out + kPackHead;
  for (uint32_t i = 0; i < image->count; ++i) {
    const CsMemberEntry& e = image->members[i];
    const CsMemberEntry* was = all ? nullptr : CsCfgMember(against, e.uid);
    if (was != nullptr && std::memcmp(was, &e, sizeof e) == 0) continue;
    std::memcpy(at, &e, sizeof e);
    at += sizeof e;
    ++entries;
  }
  uint32_t removed = 0;
  for (uint32_t i = 0; !all && i < against->count; ++i) {
    const uint32_t uid = against->members[i].uid;
    if (uid == 0 || CsCfgMember(const_cast<ServerSettings*>(image), uid) != nullptr) continue;
    for (int b = 0; b < 4; ++b) at[b] = uint8_t(uid >> (8 * b));
    at += 4;
    ++removed;
  }
  out[kHead] = all ? kAll : kChanges;
  out[kHead + 1] = 0;
  put16(out + kHead + 2, entries);
  put16(out + kHead + 4, removed);
  return uint32_t(at - out);
}

int unpack_record(const uint8_t* bytes, uint32_t length, const void* now_v, void* image_v) {
  if (length < kPackHead || bytes[kHead] > kChanges) return -1;
  const bool all = bytes[kHead] == kAll;
  const uint32_t entries = get16(bytes + kHead + 2);
  const uint32_t removed = get16(bytes + kHead + 4);
  if (entries > CSCFG_MEMBERS || length != kPackHead + entries * sizeof(CsMemberEntry) + removed * 4) return -1;
  const auto* now = static_cast<const ServerSettings*>(now_v);
  auto* image = static_cast<ServerSettings*>(image_v);
  std::memset(image, 0, sizeof *image);
  const uint8_t* entry = bytes + kPackHead;
  const uint8_t* uids = entry + entries * sizeof(CsMemberEntry);
  auto entry_at = [&](uint32_t k) {
    CsMemberEntry e;
    std::memcpy(&e, entry + k * sizeof e, sizeof e);
    return e;
  };
  // The members as they are now, but those the change deletes.
  if (!all) {
    for (uint32_t i = 0; i < now->count; ++i) {
      const CsMemberEntry& m = now->members[i];
      bool gone = false;
      for (uint32_t r = 0; r < removed && !gone; ++r) {
        gone = m.uid == (uint32_t(uids[4 * r]) | uint32_t(uids[4 * r + 1]) << 8 | uint32_t(uids[4 * r + 2]) << 16 |
                         uint32_t(uids[4 * r + 3]) << 24);
      }
      if (!gone) image->members[image->count++] = m;
    }
  }
  for (uint32_t k = 0; k < entries; ++k) {
    const CsMemberEntry e = entry_at(k);
    CsMemberEntry* at = CsCfgMember(image, e.uid);
    if (at == nullptr && e.uid == 0 && !all) {
      // A member the change adds that a put cut short added already: the
      // one at its address that the change names nowhere else.
      for (uint32_t i = 0; i < image->count && at == nullptr; ++i) {
        CsMemberEntry& m = image->members[i];
        if (local(m) || m.ip != e.ip || m.port != e.port || m.nat_ip != e.nat_ip) continue;
        bool named = false;
        for (uint32_t q = 0; q < entries && !named; ++q) named = m.uid != 0 && entry_at(q).uid == m.uid;
        if (!named) at = &m;
      }
    }
    if (at == nullptr) at = CsCfgAdd(image);
    if (at == nullptr) return -1;
    *at = e;
  }
  // The head last: its count is the list's.
  const uint16_t count = image->count;
  std::memcpy(image, bytes, kHead);
  image->count = count;
  return 0;
}

}  // namespace

const CfgRecord kServerRecord{CFGREC_SERVER, sizeof(ServerSettings), 0,           CFGREC_IN_STEPS, get_record,
                              put_record,    merge_record,           pack_record, unpack_record};

ServerSettings* CsCfgEdit(CfgChange& change) { return static_cast<ServerSettings*>(change.edit(kServerRecord)); }

void CsCfgReady() { CfgReplay(kServerRecord); }
