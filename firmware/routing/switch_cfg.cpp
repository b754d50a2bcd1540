/*
 * Changes go into the in-memory state of the switch first, then to the record file, and a sync
 * ends the pass. A failed write neither undoes the change in memory nor stops the remaining
 * writes; it only turns the result into 8. Locking a domain also drops it from the learned slots,
 * while the two read handlers copy from memory and leave the file alone. The switch object must
 * exist before these handlers run.
 */
#include "firmware/routing/switch_cfg.h"

#include <cstring>

#include "firmware/routing/switch_file.h"

int SwitchAddLockedDomainHandler(const TavroSwDomain* d) {
  if (d == nullptr || !sw_domain_length_ok(d->length)) return 1;
  int32_t free_entry = -1;
  // Every entry is searched: a hole left by a delete must not let the same
  // domain in twice.
  for (int32_t i = 0; i < TAVRO_SW_LOCKED_DOMAINS; ++i) {
    const SwLockedDomain& l = sw->locked[i];
    if (l.length == SW_FREE) {
      if (free_entry < 0) free_entry = i;
    } else if (sw_same_domain(l.length, l.id, d->length, d->id)) {
      return 0;
    }
  }
  // Tested before anything changes, so a full table leaves the learned slots as they were.
  if (free_entry < 0) return 6;
  int r = 0;
  for (int32_t k = 0; k < SW_SLOTS; ++k) {
    SwDomainSlot& s = sw->slots[k];
    // A fixed slot keeps its domain even when that domain becomes locked.
    if (!s.fixed && sw_same_domain(s.length, s.id, d->length, d->id)) {
      s.length = SW_FREE;
      ResetDomain(k);
      if (SwitchFileWriteDomainRec(k, 0) != 0) r = 8;
    }
  }
  SwLockedDomain& l = sw->locked[free_entry];
  l.length = d->length;
  // Clears all six bytes first, so a domain of length 1 leaves no bytes of an earlier entry in
  // id[1] to id[5].
  std::memset(l.id, 0, sizeof l.id);
  std::memcpy(l.id, d->id, d->length);
  l.spare = 0;
  if (SwitchFileWriteLDomainRec(free_entry, 0) != 0) r = 8;
  if (SwitchFileSync(&sw->file, 0) != 0) r = 8;
  return r;
}

int SwitchGetLockedDomainHandler(int32_t index, TavroSwDomain* out) {
  if (out == nullptr || index < 0 || index >= TAVRO_SW_LOCKED_DOMAINS) return 1;
  const SwLockedDomain& l = sw->locked[index];
  if (l.length == SW_FREE) return 1;
  out->length = l.length;
  std::memcpy(out->id, l.id, 6);
  out->spare = l.spare;
  return 0;
}

int SwitchDeleteLockedDomainHandler(const TavroSwDomain* d) {
  if (d == nullptr || !sw_domain_length_ok(d->length)) return 1;
  for (int32_t i = 0; i < TAVRO_SW_LOCKED_DOMAINS; ++i) {
    SwLockedDomain& l = sw->locked[i];
    if (l.length == SW_FREE || !sw_same_domain(l.length, l.id, d->length, d->id)) continue;
    l.length = SW_FREE;
    std::memset(l.id, 0, sizeof l.id);
    int r = SwitchFileWriteLDomainRec(i, 0);
    if (SwitchFileSync(&sw->file, 0) != 0) r = 8;
    return r != 0 ? 8 : 0;
  }
  return 0;
}

int SwitchGetConfigHandler(TavroSwConfig* out) {
  if (out == nullptr) return 1;
  *out = sw->cfg;
  return 0;
}

int SwitchSetConfigHandler(const TavroSwConfig* c) {
  if (c == nullptr) return 1;
  int r = 0;
  // Only the low four flag bits count: 0x13 against a stored 0x03 is no change and writes nothing.
  if ((c->flags & 0x0F) != (sw->cfg.flags & 0x0F)) {
    sw->cfg.flags = c->flags & 0x0F;
    if (SwitchFileWriteGlbCfgRec(0) != 0) r = 8;
  }
  for (int32_t p = 0; p < SW_PORTS; ++p) {
    // A port whose three settings are unchanged costs no file write.
    if (c->forward[p] == sw->cfg.forward[p] && c->flood[p] == sw->cfg.flood[p] &&
        c->learning[p] == sw->cfg.learning[p]) {
      continue;
    }
    sw->cfg.forward[p] = c->forward[p];
    sw->cfg.flood[p] = c->flood[p];
    sw->cfg.learning[p] = c->learning[p];
    if (SwitchFileWriteInstCfgRec(p, 0) != 0) r = 8;
  }
  if (SwitchFileSync(&sw->file, 0) != 0) r = 8;
  return r;
}
