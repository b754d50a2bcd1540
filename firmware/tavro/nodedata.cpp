/*
 * Keeps the node's own data consistent: error and statistics fields, the NV table, the alias
 * chains, the group index and the reset of a device. Each NV heads a linked list of its aliases
 * through first_alias and next, with -1 as the end, and the insert and remove functions keep both
 * sides in step. Lookups go through GetNvTabEntry, which hides undefined slots. Changes are made
 * in memory first and then queued or synced to the file. A reset clears the counters, configures
 * the chip again and puts the node state back into it.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/nodedata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/ossi/ossi.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nvindex.h"
#include "firmware/tavro/pktqueue.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/service.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/unitmem.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint32_t kSyncWarning = 0x00070004;

int32_t w(const TavroUnitCtx* dev, int i) { return dev->params.w[i]; }

void warn_sync() { _ErrorFunctionLong(kSyncWarning, "Could not sync configuration data"); }

// The NV count field of read-only byte 10 (held bits 7-2).
void set_ro_nv_count(TavroUnitCtx* dev, uint32_t count) {
  // Bits 1-0 belong to another field and must be kept: with 0x02 held, a count of 5 gives 0x16.
  uint8_t& b = dev->node.mem.ro[10];
  b = uint8_t((b & 0x03) | (count & 0x3F) << 2);
}

}  // namespace

// Changes memory only; UpdateLastError also writes the flags record to the file at once.
void _UpdateLastError(TavroUnitCtx* dev, uint8_t code) { dev->node.flags.last_error = code; }

void UpdateLastError(TavroUnitCtx* dev, uint8_t code) {
  dev->node.flags.last_error = code;
  if (WriteFlagsRecSync(dev) < 0) warn_sync();
}

void UpdateResetCause(TavroUnitCtx* dev, uint8_t cause) { dev->node.flags.reset_cause = cause; }

// Adds the chip's counters to the held totals. If the chip cannot be read, totals and lock stay as
// they were.
void UpdateNodeStatistics(TavroUnitCtx* dev) {
  uint32_t c[KDI_COUNTER_COUNT] = {};
  if (KdiGetCounters(dev->handle, c) != KDI_OK) {
    _ErrorFunctionLong((uint32_t(dev->index) << 24) + 0x0501000C, "Could not read from counter register ");
    return;
  }
  uint16_t* s = dev->stats.counters;
  // The cast keeps 16 bits, so a total wraps: 65535 plus 2 becomes 1.
  s[0] = uint16_t(s[0] + c[4]);
  s[4] = uint16_t(s[4] + c[8]);
  s[5] = uint16_t(s[5] + c[0]);
  s[6] = uint16_t(s[6] + c[1]);
  s[9] = uint16_t(s[9] + c[7]);
  s[11] = uint16_t(s[11] + c[2]);
  // Element i names the chip counter that is added to words[i]; counter 8 therefore feeds both
  // words[4] and counters[4].
  const int chip[6] = {3, 5, 6, 10, 8, 9};
  for (int i = 0; i < 6; ++i) dev->stats.words[i] += c[chip[i]];
  dev->stats.lock = 1;
}

// ---- NV tables -------------------------------------------------------------------------------

void IncreaseNvCount(TavroUnitCtx* dev, int is_static, int persist) {
  TavroNode& n = dev->node;
  if (is_static) {
    ++n.sd.static_nvs;
    set_ro_nv_count(dev, n.sd.static_nvs <= 61 ? n.sd.static_nvs : 0);
  }
  // nv_count covers all NVs, static or not, while static_nvs counts only the static ones. Callers
  // must pass the same is_static when the NV is removed, or the two drift apart.
  ++n.mem.nv_count;
  if (persist) {
    WriteSelfdocRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
    WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
  }
}

void DecreaseNvCount(TavroUnitCtx* dev, int is_static, int persist) {
  TavroNode& n = dev->node;
  if (is_static && n.sd.static_nvs > 0) {
    --n.sd.static_nvs;
    set_ro_nv_count(dev, n.sd.static_nvs > 61 ? 62 : n.sd.static_nvs);
  }
  // Stops at zero, as an unsigned count would otherwise wrap to a huge value.
  if (n.mem.nv_count > 0) --n.mem.nv_count;
  if (persist) {
    WriteSelfdocRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
    WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
  }
}

uint32_t GetCurrentNvCount(const TavroUnitCtx* dev) { return dev->node.mem.nv_count; }

uint16_t GetMaxNvIndex(const TavroUnitCtx* dev) {
  const TavroNode& n = dev->node;
  // Searches down from the top, so the first hit is the highest index. The test compares before it
  // decrements, so a table of 10 starts at 9 and an empty one is never read.
  for (uint32_t i = n.mem.nv_table_size; n.nvs != nullptr && i-- > 0;) {
    if (n.nvs[i].defined) return uint16_t(i);
  }
  return TAVRO_NONE16;
}

// Only hands out a free slot. It is not marked as defined, so GetNvTabEntry will not find it until
// the caller sets that field.
TavroNvEntry* CreateNvTabEntry(TavroUnitCtx* dev, int32_t index) {
  TavroNode& n = dev->node;
  if (n.nvs == nullptr || index < 0 || uint32_t(index) >= n.mem.nv_table_size) return nullptr;
  return n.nvs[index].defined ? nullptr : &n.nvs[index];
}

TavroNvEntry* GetNvTabEntry(TavroUnitCtx* dev, int32_t index) {
  TavroNode& n = dev->node;
  if (n.nvs == nullptr || index < 0 || uint32_t(index) >= n.mem.nv_table_size) return nullptr;
  return n.nvs[index].defined ? &n.nvs[index] : nullptr;
}

// Leaves the NV count, the alias chain and the selector index alone. A result of 0 can also mean
// that the entry is gone from memory but its record could not be queued.
int RemoveNvTabEntry(TavroUnitCtx* dev, int32_t index, int persist) {
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr) return 0;
  TavroNvText& t = dev->node.nv_texts[index];
  // nv_texts owns the string and e->text points to the same memory, so both pointers are cleared
  // together.
  std::free(t.text);
  t.text = nullptr;
  e->text = nullptr;
  e->defined = 0;
  if (persist && WriteNvRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED) < 0) return 0;
  return 1;
}

int UpdateFixedNvEntry(TavroUnitCtx* dev, int32_t index, const TavroNvDef* def, int persist) {
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr) return 0;
  e->cfg = def->cfg;
  e->len_sync = def->len_sync;
  e->ext_a = def->ext_a;
  e->ext_b = def->ext_b;
  // Later elements of an array keep their own descriptor flags and type; only a single NV or the
  // first element takes them from the definition.
  if (e->array_offset <= 0) {
    e->snvt_flags = def->snvt_flags;
    e->snvt_type = def->snvt_type;
  }
  if (persist && WriteNvRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED) < 0) return 0;
  return 1;
}

int UpdateSnvtExtEntry(TavroUnitCtx* dev, int32_t index, const TavroNvExtBlock* ext, int persist) {
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr || !(e->snvt_flags & 0x01)) return 0;
  // The copy is made before the entry is touched. Running out of memory then changes nothing, and
  // ext->text may even be the string the entry holds now, which is freed further down.
  char* copy = nullptr;
  if ((ext->ext_flags & 0x08) && ext->text != nullptr && ext->text[0] != '\0') {
    size_t len = std::strlen(ext->text);
    copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) return 0;
    std::memcpy(copy, ext->text, len + 1);
  }
  e->ext_flags = ext->ext_flags;
  e->max_rate = ext->max_rate;
  e->rate = ext->rate;
  std::memcpy(e->name, ext->name, TAVRO_NV_NAME);
  // The name is copied at full width and may arrive without a terminator; readers rely on finding
  // one.
  e->name[TAVRO_NV_NAME - 1] = '\0';
  e->array_count = ext->array_count;
  TavroNvText& t = dev->node.nv_texts[index];
  std::free(t.text);
  // Without a new text both pointers become null, so an old description does not outlive the
  // update.
  t.text = copy;
  e->text = copy;
  if (persist) {
    if (WriteNvRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED) < 0) return 0;
    if (copy != nullptr && WriteNvSdRec(UNITMEM_APPEND, dev, index, CFG_WRITE_QUEUED) < 0) return 0;
  }
  return 1;
}

uint32_t GetNvSdLen(TavroUnitCtx* dev, int32_t index) {
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr || !(e->snvt_flags & 0x01) || !(e->ext_flags & 0x08) || e->text == nullptr) return 0;
  return uint32_t(std::strlen(e->text));
}

// ---- aliases ---------------------------------------------------------------------------------------

int InsertAliasEntry(TavroUnitCtx* dev, int32_t alias) {
  TavroAliasEntry& a = dev->node.aliases[alias];
  TavroNvEntry* nv = GetNvTabEntry(dev, a.primary);
  if (nv == nullptr) {
    _ErrorFunctionLong(kSyncWarning, "Inconsistent NV tables!");
    return 0;
  }
  // The alias goes to the head of the chain: adding 5 to 3, 7 gives 5, 3, 7. Only the NV's record
  // is queued here; the alias's own record is left to the caller, as in UpdateAlias.
  a.next = nv->first_alias;
  nv->first_alias = int16_t(alias);
  if (WriteNvRec(UNITMEM_OWN, dev, a.primary, CFG_WRITE_QUEUED) < 0) warn_sync();
  return 1;
}

int RemoveAliasEntry(TavroUnitCtx* dev, int32_t alias) {
  TavroNode& n = dev->node;
  TavroAliasEntry& a = n.aliases[alias];
  // The chain is found through a.primary, so this must run before the alias is given a new primary
  // or marked free.
  if (!a.in_use) return 0;
  TavroNvEntry* nv = GetNvTabEntry(dev, a.primary);
  if (nv == nullptr) {
    a.next = -1;
    return 0;
  }
  if (nv->first_alias < 0) {
    _ErrorFunctionLong(kSyncWarning, "Alias Table consistency error (1)!");
    return 0;
  }
  uint32_t size = uint32_t(w(dev, 3));
  // The head is held by the NV, any other link by the preceding alias, so exactly that record is
  // queued. Taking 3 out of 5, 3, 7 sets the next of 5 to 7.
  if (nv->first_alias == alias) {
    nv->first_alias = a.next;
    if (WriteNvRec(UNITMEM_OWN, dev, a.primary, CFG_WRITE_QUEUED) < 0) warn_sync();
  } else {
    // The chain is walked at most once around the table.
    int32_t p = nv->first_alias;
    for (uint32_t guard = 0; p >= 0 && uint32_t(p) < size && guard < size; ++guard) {
      if (n.aliases[p].next == alias) {
        n.aliases[p].next = a.next;
        if (WriteAliasRec(UNITMEM_OWN, dev, p, CFG_WRITE_QUEUED) < 0) warn_sync();
        break;
      }
      p = n.aliases[p].next;
    }
  }
  a.next = -1;
  return 1;
}

void RemoveAliasList(TavroUnitCtx* dev, int32_t nv_index, int persist) {
  TavroNvEntry* nv = GetNvTabEntry(dev, nv_index);
  if (nv == nullptr) return;
  int32_t p = nv->first_alias;
  // The chain is detached first and then walked from the saved head. The guard ends the walk even
  // if damaged links form a loop.
  nv->first_alias = -1;
  uint32_t size = uint32_t(w(dev, 3));
  for (uint32_t guard = 0; p >= 0 && uint32_t(p) < size && guard < size; ++guard) {
    TavroAliasEntry& a = dev->node.aliases[p];
    // The link is read before it is cleared, or the walk would end after one alias.
    int32_t next = a.next;
    RemoveNvIndex(dev, tavro_sel_item(uint32_t(p), true));
    a.next = -1;
    a.in_use = 0;
    if (persist) WriteAliasRec(UNITMEM_OWN, dev, p, CFG_WRITE_QUEUED);
    p = next;
  }
}

// ---- index tables -------------------------------------------------------------------------------

void InitGroupTable(TavroUnitCtx* dev) {
  if (dev->group_index == nullptr) return;
  // Each domain has 256 slots, one per group number. At least one domain is assumed, also when the
  // parameter is 0.
  uint32_t domains = uint32_t(std::max(1, w(dev, 0)));
  for (uint32_t i = 0; i < 256 * domains; ++i) dev->group_index[i] = TAVRO_NONE16;
}

void RestoreGroupIndexTab(TavroUnitCtx* dev) {
  InitGroupTable(dev);
  if (dev->group_index == nullptr || dev->node.addrs == nullptr) return;
  uint32_t domains = uint32_t(std::max(1, w(dev, 0)));
  for (uint32_t i = 0; i < uint32_t(w(dev, 1)); ++i) {
    const uint8_t* b = dev->node.addrs[i].b;
    if (b[0] != TAVRO_ADDR_GROUP) continue;
    uint32_t domain = b[1] & 1;
    if (domain >= domains) continue;
    // The slot gives the address table index for a domain and group: domain 1, group 5 is slot
    // 261. If two entries name the same group, the later one wins.
    dev->group_index[256 * domain + b[4]] = uint16_t(i);
  }
}

// ---- the node in the chip ----------------------------------------------------------------------

void GoConfiguredNode(TavroUnitCtx* dev) {
  // A device that is not running is left alone; ResetInterface applies the stored state when it
  // configures the chip.
  if (dev->state != TAVRO_DEV_RUNNING) return;
  GoConfiguredQn(dev);
  SetServiceLedQn(dev);
}

void GoUnconfiguredNode(TavroUnitCtx* dev) {
  if (dev->state != TAVRO_DEV_RUNNING) return;
  GoUnconfiguredQn(dev);
  SetServiceLedQn(dev);
}

void SetNodeStateInQn(TavroUnitCtx* dev) {
  if (NodeConfigured(dev)) {
    GoConfiguredQn(dev);
  } else {
    GoUnconfiguredQn(dev);
  }
  SetServiceLedQn(dev);
}

namespace {

// Hands an indication to whoever listens; false when nobody does (the
// element goes back to its pool).
void deliver_indication(TavroUnitCtx* dev, uint8_t kind) {
  auto* ind = static_cast<TavroIndication*>(
      msgInBuffer != nullptr ? OssiBufferPoolAlloc(msgInBuffer, sizeof(TavroIndication)) : nullptr);
  if (ind == nullptr) {
    _ErrorFunctionLong(0x02070002, "Could not get memory for reset packet!");
    return;
  }
  std::memset(ind, 0, sizeof *ind);
  ind->head.kind = kind;
  ind->handle = dev->handle;
  // Without a callback or a replaced signal function nobody would empty the queue, so the element
  // is freed instead of queued.
  if (dev->callback != nullptr || globSignalFunc != TavroSignalPacketInDefault) {
    QueueIncomingPacket(dev, ind);
    SignalIncomingPacket(dev);
  } else {
    OssiBufferPoolFree(ind);
  }
}

}  // namespace

// Listeners get a begin and a done indication around the reset, the done one even when the chip
// refuses its configuration. The cause is written to the file before anything is torn down.
void ResetInterface(TavroUnitCtx* dev, TavroMsgIn* request) {
  deliver_indication(dev, TAVRO_PK_RESET_BEGIN);
  dev->node.flags.reset_cause = TAVRO_RESET_CAUSE_SOFTWARE;
  dev->node.flags.respond_to_query = 0;
  if (WriteFlagsRecSync(dev) < 0) warn_sync();
  ResetServiceLayer(dev, request);
  std::memset(dev->stats.counters, 0, sizeof dev->stats.counters);
  dev->stats.lock = 0;
  std::memset(dev->stats.words, 0, sizeof dev->stats.words);
  KdiConfig& cfg = dev->node.kdi.cfg;
  // Bit 0x20 is fixed, and each zero word adds its own bit: W(17) at 0 with W(16) at 3 gives 0x21.
  dev->xmt_flags = 0x20 | (cfg.W(17) == 0 ? 1 : 0) | (cfg.W(16) == 0 ? 2 : 0);
  cfg.W(8) = 0x20000;
  uint32_t seed = cfg.W(1);
  // The chip gets a fresh seed on each reset, but the held word is restored right after the call,
  // so the file written below keeps the configured value. W(8) is not restored and is stored as
  // set here.
  cfg.W(1) = OssiSeed();
  uint32_t r = KdiSetConfig(dev->handle, &cfg, nullptr);
  cfg.W(1) = seed;
  if (r != KDI_OK) {
    // A refused configuration closes the device, which also makes GoConfiguredNode and
    // GoUnconfiguredNode do nothing for it.
    dev->state = TAVRO_DEV_CLOSED;
  } else {
    SetSPMsgFilter(dev);
    ConfigureNodeId(dev);
    if (WriteKdiCfgRecSync(dev) < 0) warn_sync();
    RegisterKdiEvents(dev);
    // Comes after the chip has taken its configuration, and sets its mode and the service LED from
    // the node's stored state.
    SetNodeStateInQn(dev);
  }
  KdiHandle h = dev->handle;
  TavroExtModulePostEventDevice(dev->index, TAVRO_EXT_RESET, &h, 1);
  deliver_indication(dev, TAVRO_PK_RESET_DONE);
}

void ResetStack(TavroUnitCtx* dev, TavroMsgIn* request) {
  if (dev != nullptr) {
    ResetInterface(dev, request);
    return;
  }
  // Without a device every running unit is reset. No request is passed on, since it would belong
  // to one unit at most.
  for (int32_t i = 0; unitCtx != nullptr && i < iNumQnRequested; ++i) {
    if (unitCtx[i].state == TAVRO_DEV_RUNNING) ResetInterface(&unitCtx[i], nullptr);
  }
}
