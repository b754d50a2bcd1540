/*
 * Edits a device's address, domain and NV tables in memory and carries each change on to the QN
 * chip, the selector index and the stored records as far as they are concerned. The table in
 * memory changes first, the chip and the records follow, so a storage error (8) is returned with
 * the new values already in the table. NVs are either made afresh in free table slots or, when
 * static ones were stored, claimed through nv_bytes. The caller picks with flags or persist
 * whether address and NV changes are also stored.
 */
#include "firmware/tavro/nvtables.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nvapi.h"
#include "firmware/tavro/nvindex.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/unitmem.h"
#include "platform/executive/executive.h"

namespace {

int32_t size_of(const TavroUnitCtx* dev, int word) { return dev->params.w[word]; }

// An id is 0, 1, 3 or 6 bytes long; 255 marks an entry not in use, which TavroBindDomain refuses
// to send on.
bool domain_length_ok(uint8_t length) {
  return length == 0 || length == 1 || length == 3 || length == 6 || length == 255;
}

int update_domain(TavroUnitCtx* dev, int32_t index, const uint8_t* e, bool clone) {
  if (e == nullptr) return 12;
  if (!domain_length_ok(e[8])) return 12;
  if (!TavroDevRunning(dev)) return clone ? 1 : 4;
  if (!TavroDomainIndexOk(dev, index)) return 4;
  TavroDomainEntry& d = dev->node.domains[index];
  std::memcpy(d.id, e, 6);
  d.subnet = e[6];
  // Bit 0 is cleared for a clone domain and set otherwise, whatever the caller passed; the node
  // number sits above it. With e[7] = 0x0A a normal update stores 0x0B and a clone update 0x0A,
  // and both give the chip node 5.
  d.node = clone ? uint8_t(e[7] & ~1) : uint8_t(e[7] | 1);
  d.length = e[8];
  std::memcpy(d.key, e + 9, 6);
  // Id bytes past the length are zeroed so that no leftovers of the caller's buffer reach the
  // table, the chip or the record. Length 255 is left out because it is no byte count.
  if (d.length != 255) {
    for (uint32_t i = d.length; i < 6; ++i) d.id[i] = 0;
  }
  if (NodeConfigured(dev)) {
    uint8_t req[11] = {uint8_t(index), d.subnet, uint8_t(clone ? 0 : 1), uint8_t(d.node >> 1), d.length};
    std::memcpy(req + 5, d.id, 6);
    if (SetDomainEntryInQn(dev, req) != 0) return 6;
  }
  if (WriteDomRecSync(dev, index) < 0) {
    TavroSyncFailed();
    return 8;
  }
  return 0;
}

}  // namespace

// Fills the same layout update_domain reads: id in bytes 0-5, subnet 6, node 7, length 8, key
// 9-14. The buffer must hold TAVRO_DOMAIN_ENTRY bytes; the rest of it stays zero.
int AccessDomainInternal(TavroUnitCtx* dev, int32_t index, uint8_t* out) {
  if (!TavroDevRunning(dev)) return 1;
  if (!TavroDomainIndexOk(dev, index)) return 4;
  const TavroDomainEntry& d = dev->node.domains[index];
  std::memset(out, 0, TAVRO_DOMAIN_ENTRY);
  std::memcpy(out, d.id, 6);
  out[6] = d.subnet;
  out[7] = d.node;
  out[8] = d.length;
  std::memcpy(out + 9, d.key, 6);
  return 0;
}

int UpdateDomainInternal(TavroUnitCtx* dev, int32_t index, const uint8_t* e) { return update_domain(dev, index, e, false); }

int UpdateCloneDomainInternal(TavroUnitCtx* dev, int32_t index, const uint8_t* e) {
  return update_domain(dev, index, e, true);
}

int UpdateAddress(TavroUnitCtx* dev, int32_t index, const uint8_t* entry, uint32_t flags) {
  if (entry == nullptr || index < 0) return 12;
  if (!TavroDevRunning(dev)) return 1;
  if (index >= size_of(dev, 1) || dev->node.addrs == nullptr) return 3;
  uint8_t* b = dev->node.addrs[index].b;
  const int32_t domains = std::max(1, TavroDomainCount(dev));
  // The old entry's group has to be released while b still holds it, so this comes before the
  // copy. If the new entry names the same group, it is entered again below.
  if (b[0] == TAVRO_ADDR_GROUP && dev->group_index != nullptr && (b[1] & 1) < domains) {
    // The group keeps another entry of its number, or leaves the chip.
    uint32_t domain = b[1] & 1, group = b[4];
    uint16_t other = TAVRO_NONE16;
    for (int32_t i = 0; i < size_of(dev, 1); ++i) {
      const uint8_t* o = dev->node.addrs[i].b;
      if (i != index && o[0] == TAVRO_ADDR_GROUP && (o[1] & 1) == domain && o[4] == group) other = uint16_t(i);
    }
    // The index has 256 slots per domain: group 5 in domain 1 is slot 261. When several other
    // entries share the group, the one with the highest index takes over.
    dev->group_index[256 * domain + group] = other;
    if (other == TAVRO_NONE16) DisableGroupInQn(dev, group, domain);
  }
  std::memcpy(b, entry, TAVRO_ADDR_BYTES);
  if (b[0] == TAVRO_ADDR_GROUP && dev->group_index != nullptr && (b[1] & 1) < domains) {
    dev->group_index[256 * (b[1] & 1) + b[4]] = uint16_t(index);
    if (NodeConfigured(dev)) EnableGroupInQn(dev, b[4], b[1] & 1);
  }
  if ((flags & TAVRO_UPD_WRITE) && WriteAddrRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED) < 0) {
    TavroSyncFailed();
    return 8;
  }
  if ((flags & TAVRO_UPD_SYNC) && UnitMemFileSync(dev) < 0) {
    TavroSyncFailed();
    return 8;
  }
  return 0;
}

// A count of 0 makes a single NV with array_offset -1, while a count of 1 makes an array of one
// element with offset 0. An *index of -1 asks for the first run of free slots long enough and
// returns its start; any other value is the slot wanted.
int CreateNvInternal(TavroUnitCtx* dev, int32_t* index, int32_t count, const TavroNvDefinition* def, int dynamic,
                     int persist) {
  if (dev == nullptr) return 1;
  if (def == nullptr || def->fixed == nullptr || index == nullptr || count < 0) return 12;
  TavroNode& n = dev->node;
  const int32_t many = count == 0 ? 1 : count;
  // Without an NV table the size is 0, so a search ends in 7 and a given index in 5 before any
  // entry is touched.
  const int32_t size = n.nvs != nullptr ? int32_t(n.mem.nv_table_size) : 0;
  const TavroNvDef& f = *def->fixed;
  auto fits = [&](int32_t at) { return at >= 0 && many <= size && at <= size - many; };
  if (!dynamic && dev->stored) {
    // Stored static NVs are claimed, not made.
    int32_t at = *index;
    if (at == -1) {
      for (int32_t i = 0; i + many <= size && at == -1; ++i) {
        bool free = true;
        for (int32_t k = 0; k < many && free; ++k) free = dev->nv_bytes[i + k] == 0;
        if (free) at = i;
      }
      if (at == -1) return 7;
    } else if (!fits(at)) {
      return 5;
    }
    for (int32_t k = 0; k < many; ++k) {
      // Later elements of an array carry no type of their own.
      const TavroNvEntry& e = n.nvs[at + k];
      bool type_ok = e.array_offset > 0 || e.snvt_type == f.snvt_type;
      if (!e.defined || (e.len_sync >> 3) != (f.len_sync >> 3) || !type_ok || e.dynamic != 0) return 12;
    }
    // The slots are marked only after the whole run has matched, so a mismatch claims nothing.
    for (int32_t k = 0; k < many; ++k) dev->nv_bytes[at + k] = 1;
    *index = at;
    return 0;
  }
  int32_t at = *index;
  if (at == -1) {
    for (int32_t i = 0; i + many <= size && at == -1; ++i) {
      bool free = true;
      for (int32_t k = 0; k < many && free; ++k) free = !n.nvs[i + k].defined;
      if (free) at = i;
    }
    if (at == -1) return 7;
  } else {
    if (!fits(at)) return 5;
    for (int32_t k = 0; k < many; ++k) {
      if (n.nvs[at + k].defined) return 5;
    }
  }
  for (int32_t k = 0; k < many; ++k) {
    int32_t i = at + k;
    TavroNvEntry* e = CreateNvTabEntry(dev, i);
    bool made = e != nullptr;
    if (made) {
      e->defined = 1;
      e->dynamic = dynamic ? 1 : 0;
      e->array_offset = count == 0 ? -1 : k;
      e->first_alias = -1;
      TavroNvDef d = f;
      // An unbound NV gets a selector of its own, counted down from TAVRO_SELECTOR_UNBOUND by its
      // index, so that no two new NVs share one.
      d.cfg.selector = uint16_t(TAVRO_SELECTOR_UNBOUND - i);
      d.cfg.addr_index = TAVRO_NONE16;
      made = UpdateFixedNvEntry(dev, i, &d, persist) != 0;
      if (made && k == 0 && def->ext != nullptr) made = UpdateSnvtExtEntry(dev, i, def->ext, persist) != 0;
      if (made) e->array_count = uint16_t(count);
      if (!made) e->defined = 0;
    }
    if (!made) {
      for (int32_t j = at; persist && j < i; ++j) DeleteNvInternal(dev, j, TAVRO_UPD_WRITE);
      return 17;
    }
    IncreaseNvCount(dev, !dynamic, persist);
    // The index is sorted by selector, so the entry must already carry its selector here.
    InsertNvIndex(dev, tavro_sel_item(uint32_t(i), false));
    if (dev->nv_bytes != nullptr) dev->nv_bytes[i] = 1;
  }
  *index = at;
  if (persist && (WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0 || UnitMemFileSync(dev) < 0)) {
    TavroSyncFailed();
    return 8;
  }
  return 0;
}

// Only dynamic NVs can be deleted; a static one gives 5, like a missing one.
int DeleteNvInternal(TavroUnitCtx* dev, int32_t index, uint32_t flags) {
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr || !e->dynamic) return 5;
  int persist = (flags & TAVRO_UPD_WRITE) ? 1 : 0;
  RemoveAliasList(dev, index, persist);
  // Taken out while the entry still exists, since its place in the index follows from the selector
  // stored there.
  RemoveNvIndex(dev, tavro_sel_item(uint32_t(index), false));
  if (!RemoveNvTabEntry(dev, index, persist)) return 5;
  if (dev->nv_bytes != nullptr) dev->nv_bytes[index] = 0;
  DecreaseNvCount(dev, 0, persist);
  if ((flags & TAVRO_UPD_SYNC) && UnitMemFileSync(dev) < 0) {
    TavroSyncFailed();
    return 8;
  }
  return 0;
}
