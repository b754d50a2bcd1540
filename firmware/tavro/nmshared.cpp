/*
 * Holds the steps that several management commands have in common: building an answer, reading an
 * index, deciding on authentication, and changing domains, NVs, aliases and the node mode. The
 * changing functions follow one pattern: alter the node data in memory, bring the chip or the
 * selector index into line, then queue the record for the file. File failures are reported but do
 * not undo the change. Events for the application travel in indication elements, which are taken
 * from the msgInBuffer pool and end up in the device's queue or back in the pool.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/nmshared.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nvindex.h"
#include "firmware/tavro/pktqueue.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/unitmem.h"

int32_t iNmInstallUnitIndex;

namespace {

void reset_nmshared() { iNmInstallUnitIndex = 0; }

constexpr uint32_t kMemoryWarning = 0x00070002;

void warn_sync() { TavroSyncFailed(); }
void sync_file(TavroUnitCtx* dev) {
  if (UnitMemFileSync(dev) < 0) warn_sync();
}


}  // namespace

BSP_STARTUP_ENTRY(tavro_nmshared, "nmshared", 60, nullptr, reset_nmshared);

void NmPut(NmWork* w, uint8_t byte) {
  // Bytes beyond NM_MAX_DATA are dropped silently, so callers can append without checking the room
  // left.
  if (w->length < NM_MAX_DATA) w->data[w->length++] = byte;
}
void NmPut16(NmWork* w, uint32_t v) {
  NmPut(w, uint8_t(v >> 8));
  NmPut(w, uint8_t(v));
}
void NmPutBytes(NmWork* w, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) NmPut(w, p[i]);
}

bool NmIndex(const uint8_t* data, uint32_t length, uint32_t* index, uint32_t* used) {
  if (length < 1) return false;
  // 255 is the escape value, so index 255 itself needs the long form: FF 00 FF. On short data the
  // outputs are left untouched.
  if (data[0] != 255) {
    *index = data[0];
    *used = 1;
    return true;
  }
  if (length < 3) return false;
  *index = NmBe16(data + 1);
  *used = 3;
  return true;
}

int32_t NmReceptionDomain(const TavroMsgIn* r) {
  // No domain index equals -1, so LeaveDomain never takes such a request for one that arrived on
  // the domain being left.
  if ((r->addr_byte & TAVRO_AB_FLEX) || (r->addr_byte >> 2) == 4) return -1;
  return r->addr_byte & TAVRO_AB_DOMAIN;
}

bool NmAuthRefused(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  // An unconfigured node, a clear 0x10 bit in configuration byte 24, or an authenticated request
  // each let it pass without touching the last error.
  if (!NodeConfigured(dev) || !(TavroCfgByte(dev, 24) & 0x10) || r->authenticated) return false;
  UpdateLastError(dev, NM_ERR_AUTH);
  return true;
}

TavroIndication* NmTakeIndication(TavroUnitCtx*) {
  if (msgInBuffer == nullptr) return nullptr;
  auto* ind = static_cast<TavroIndication*>(OssiBufferPoolAlloc(msgInBuffer, sizeof(TavroIndication)));
  if (ind != nullptr) std::memset(ind, 0, sizeof *ind);
  return ind;
}

// Takes over the element: after this call the caller must not use or free it.
void NmGiveIndication(TavroUnitCtx* dev, TavroIndication* ind, uint8_t kind, uint16_t nv_index) {
  ind->head.kind = kind;
  ind->handle = dev->handle;
  ind->nv_index = nv_index;
  if (dev->callback != nullptr || globSignalFunc != TavroSignalPacketInDefault) {
    QueueIncomingPacket(dev, ind);
    SignalIncomingPacket(dev);
  } else {
    OssiBufferPoolFree(ind);
  }
}

// The index is not checked here, so callers must pass a valid one.
void _QueryDomain(TavroUnitCtx* dev, int32_t index, uint8_t* out) {
  const TavroDomainEntry& d = dev->node.domains[index];
  std::memcpy(out, d.id, 6);
  out[6] = d.subnet;
  // The held byte is rotated right by one, moving its flag from bit 0 to bit 7: 0x0B goes out as
  // 0x85.
  out[7] = uint8_t((d.node & 1) << 7 | (d.node >> 1));
  out[8] = d.length;
  std::memcpy(out + 9, d.key, 6);
}

int LeaveDomain(TavroUnitCtx* dev, int32_t index, int32_t reception, int persist) {
  if (!TavroDomainIndexOk(dev, index)) {
    UpdateLastError(dev, NM_ERR_DOMAIN);
    return -1;
  }
  TavroDomainEntry& d = dev->node.domains[index];
  const uint32_t offset = d.offset;
  d = {};
  // The entry is wiped as a whole, but its offset must survive; length 255 then marks it as unused
  // for the scan below.
  d.offset = offset;
  d.node = 0x01;
  d.length = 255;
  if (persist && WriteDomRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED) < 0) warn_sync();
  const uint8_t none[12] = {};
  if (KdiSetDomainTE(dev->handle, uint32_t(index), none) != KDI_OK) {
    _ErrorFunctionLong(0x00010003, "Could not set domain table entry!");
  }
  bool in_use = false;
  for (int32_t i = 0; i < TavroDomainCount(dev); ++i) in_use = in_use || dev->node.domains[i].length != 255;
  int result;
  if (in_use) {
    // Leaving the domain the request came in on suppresses the answer. Leaving another one is
    // answered as long as some domain remains.
    result = index == reception && TavroNodeState(dev) == TAVRO_NODE_CONFIGURED ? 1 : 0;
  } else {
    // With the last domain gone the node cannot stay configured: its state is changed in memory,
    // then queued if persist is set, then applied to the chip.
    TavroSetNodeState(dev, TAVRO_NODE_UNCONFIGURED);
    if (persist && WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) warn_sync();
    GoUnconfiguredNode(dev);
    result = 1;
  }
  sync_file(dev);
  return result;
}

void UpdateNv(const TavroNvCfgBlock* cfg, int32_t index, TavroUnitCtx* dev) {
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr) return;
  const uint32_t item = tavro_sel_item(uint32_t(index), false);
  // The item leaves the index while the entry still holds the old block and returns under the new
  // one; swapping the block first would leave the old selector behind.
  RemoveNvIndex(dev, item);
  e->cfg = *cfg;
  InsertNvIndex(dev, item);
  if (WriteNvRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED) < 0) warn_sync();
}

int UpdateAlias(const TavroNvCfgBlock* cfg, uint16_t primary, int32_t alias, TavroUnitCtx* dev) {
  if (alias < 0 || alias >= TavroAliasCount(dev) || dev->node.aliases == nullptr) return 0;
  TavroAliasEntry& a = dev->node.aliases[alias];
  const uint32_t item = tavro_sel_item(uint32_t(alias), true);
  // An alias in use is first unhooked from its old primary and from the index, while a.primary and
  // a.cfg still describe that binding.
  if (a.in_use) {
    RemoveAliasEntry(dev, alias);
    RemoveNvIndex(dev, item);
  }
  int result = 1;
  // Freeing does not read cfg.
  if (primary == TAVRO_NONE16) {
    a.in_use = 0;
  } else {
    a.cfg = *cfg;
    a.primary = primary;
    a.in_use = 1;
    InsertNvIndex(dev, item);
    result = InsertAliasEntry(dev, alias);
    // When the new primary is not defined, the index insertion is taken back and the alias ends up
    // free, not on its old primary. The record is written in either case.
    if (!result) {
      RemoveNvIndex(dev, item);
      a.in_use = 0;
    }
  }
  if (WriteAliasRec(UNITMEM_OWN, dev, alias, CFG_WRITE_QUEUED) < 0) warn_sync();
  return result;
}

int NmSetNodeMode(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, uint8_t* code, TavroMsgIn* request) {
  *code = 0x0C;
  if (length < 1) return 1;
  const uint8_t mode = data[0];
  // A change of state names the state in a second byte.
  if (mode == 3 && length < 2) return 1;
  // The element is taken before anything changes, so running out of memory leaves the node state
  // as it was.
  TavroIndication* ind = NmTakeIndication(dev);
  if (ind == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, "Could not get memory for set node mode event!");
    return 0;
  }
  uint8_t kind = 0;
  switch (mode) {
    case 0:
      // Bit 0x08 is the offline mark on top of the state: 4 becomes 12 here, and mode 1 turns it
      // back into 4.
      TavroSetNodeState(dev, uint8_t(TavroNodeState(dev) | 0x08));
      kind = TAVRO_PK_OFFLINE;
      break;
    case 1:
      TavroSetNodeState(dev, uint8_t(TavroNodeState(dev) & ~0x08));
      kind = TAVRO_PK_ONLINE;
      break;
    case 2:
      // A reset sends its own indications, so this element goes back to the pool first.
      OssiBufferPoolFree(ind);
      ResetStack(dev, request);
      return 0;
    case 3: {
      const uint8_t s = data[1];
      const uint8_t state = s & 0x0F;
      TavroSetNodeState(dev, state);
      if (state == 2 || state == 3 || state == 6 || state == 12 || s == 0x8C) {
        kind = TAVRO_PK_OFFLINE;
      } else if (state == 4) {
        kind = TAVRO_PK_ONLINE;
      }
      if (state == 2 || state == 3) {
        GoUnconfiguredNode(dev);
      } else {
        GoConfiguredNode(dev);
      }
      break;
    }
    default:
      break;
  }
  if (kind != 0) {
    NmGiveIndication(dev, ind, kind);
  } else {
    OssiBufferPoolFree(ind);
  }
  int w = WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
  if (WriteFlagsRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) w = -1;
  if (w < 0 || UnitMemFileSync(dev) < 0) warn_sync();
  *code = 0x2C;
  return 1;
}
