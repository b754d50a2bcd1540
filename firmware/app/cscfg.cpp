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

}  // namespace

const CfgRecord kServerRecord{CFGREC_SERVER, sizeof(ServerSettings), 0, CFGREC_IN_STEPS, get_record, put_record,
                              merge_record};

ServerSettings* CsCfgEdit(CfgChange& change) { return static_cast<ServerSettings*>(change.edit(kServerRecord)); }

void CsCfgReady() { CfgReplay(kServerRecord); }
