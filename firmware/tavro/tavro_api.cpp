/*
 * Serves API requests that callers post in the shared block tavroApiData. On the stack task,
 * TavroApiCallBe claims a posted block, picks the back end from kRequests by request code, and
 * signals done_sem when it has finished. A back end reads its arguments from the block and leaves
 * its result code and records in the same block. TavroApiBatch is the caller's side of a batch: it
 * fills the block between TavroApiBegin and TavroApiEnd, and be_batch runs each item through the
 * same request table.
 */
#include "firmware/tavro/tavro_api.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/nvindex.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/unitmem.h"
#include "platform/executive/executive.h"

namespace {

TavroUnitCtx* dev_of(const TavroApiBlock* b) { return GetQnCtxFromHandle(b->handle); }
// Gives the raw open parameter, without the clamp of TavroTableSize; a negative size still works
// in the range checks, because every index from 0 up then fails them.
int32_t size_of(const TavroUnitCtx* dev, int word) { return dev->params.w[word]; }

void nv_config_out(const TavroNvCfgBlock& c, TavroNvConfig* o) {
  *o = {};
  // The selector sits above the two low bits of c0: selector 0x0123 with c0 = 2 gives 0x048C | 2 =
  // 0x048E.
  o->word = uint16_t((c.c0 & 0x03) | (c.selector & 0x3FFF) << 2);
  // Bit 0 comes from bit 0 of c1, bits 1 and 2 hold the service and bit 3 is authentication.
  // Service 2 with authentication gives 4 | 8 = 12.
  o->flags = uint8_t((c.c1 & 1) | ((c.c2 >> 1) & 3) << 1 | ((c.c1 >> 1) & 1) << 3);
  o->addr_index = int16_t(c.addr_index);
}

// ---- NV requests -----------------------------------------------------------------------

void be_access_nv(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  // The test accepts a null record, so an unknown handle and a device that is not running both
  // give result 1.
  if (!TavroDevRunning(dev)) {
    b->result = 1;
    return;
  }
  TavroNvEntry* e = GetNvTabEntry(dev, b->a[0]);
  if (e == nullptr) {
    b->result = 5;
    return;
  }
  nv_config_out(e->cfg, reinterpret_cast<TavroNvConfig*>(b->rec2));
  b->result = 0;
}

void be_update_nv(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (!TavroDevRunning(dev)) {
    b->result = 1;
    return;
  }
  int32_t index = b->a[0];
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr) {
    b->result = 5;
    return;
  }
  TavroNvConfig in{};
  std::memcpy(&in, b->rec2, sizeof in);
  // The index item is taken out while the entry still holds its old selector and is put back once
  // the new one is stored.
  RemoveNvIndex(dev, tavro_sel_item(uint32_t(index), false));
  TavroNvCfgBlock& c = e->cfg;
  bool output = (c.c0 & 0x02) != 0;
  uint32_t service = (in.flags >> 1) & 3;
  // An input always gets the request service, and an output asking for it gets the acknowledged
  // service instead of an error. Compare be_update_alias, which refuses that case.
  if (!output) {
    service = TAVRO_SVC_REQUEST;
  } else if (service == TAVRO_SVC_REQUEST) {
    service = TAVRO_SVC_ACKD;
  }
  // The direction bit stays as stored, whatever the caller passed, since this request cannot turn
  // an input into an output.
  c.c0 = uint8_t((in.word & 0x01) | (c.c0 & 0x02));
  c.c1 = uint8_t((c.c1 & 0x0C) | (in.flags & 1) | ((in.flags >> 3) & 1) << 1);
  c.c2 = uint8_t((c.c2 & 0x01) | service << 1);
  c.selector = uint16_t(in.word >> 2);
  c.addr_index = uint16_t(in.addr_index);
  InsertNvIndex(dev, tavro_sel_item(uint32_t(index), false));
  // The entry in memory has its new values by now and keeps them even when the write fails and the
  // result is 8.
  b->result = WriteNvRecSync(dev, index) < 0 ? (TavroSyncFailed(), 8) : 0;
}

// Unpacks the attribute word: service in bits 0-1, then authentication, priority, direction and
// sync in one bit each, and the length in bits 6-10. For example, 0xB0 is direction 1, sync 1 and
// length 2, which gives c0 = 2 and len_sync = 1 | 2 << 3 = 17. The new NV starts unbound and
// without an address.
TavroNvDef definition_from(TavroNvAttributes attr, bool have_info, TavroNvSnvtInfo info) {
  TavroNvDef d{};
  uint32_t service = attr & 3, auth = (attr >> 2) & 1, prio = (attr >> 3) & 1, dir = (attr >> 4) & 1;
  uint32_t sync = (attr >> 5) & 1, length = (attr >> 6) & 0x1F;
  d.cfg.c0 = uint8_t(prio | dir << 1);
  d.cfg.c1 = uint8_t(auth << 1);
  d.cfg.c2 = uint8_t(service << 1);
  d.cfg.selector = TAVRO_SELECTOR_UNBOUND;
  d.cfg.addr_index = TAVRO_NONE16;
  d.len_sync = uint8_t(sync | length << 3);
  if (!have_info) info = 0x38;  // offline, service and priority configurable
  // The low seven bits are flags and the next eight the SNVT type, so the default 0x38 leaves the
  // type 0.
  d.snvt_flags = uint8_t(info & 0x7F);
  d.snvt_type = uint8_t(info >> 7);
  return d;
}

TavroNvExtBlock extension_from(const TavroNvExtension& x, int32_t count) {
  TavroNvExtBlock e{};
  // The flag word holds flags in bits 0-3, the maximum rate from bit 4 and the rate from bit 12.
  // 0xC0A3 gives ext_flags 0x13, max_rate 0x0A and rate 0x0C.
  e.ext_flags = uint8_t((x.flags & 0x0F) | 0x10);
  e.max_rate = uint8_t(x.flags >> 4);
  e.rate = uint8_t(x.flags >> 12);
  std::memcpy(e.name, x.name, std::min<size_t>(sizeof x.name, TAVRO_NV_NAME));
  e.name[std::min<size_t>(sizeof x.name, TAVRO_NV_NAME) - 1] = '\0';
  e.array_count = uint16_t(count);
  // The text is not copied here: it points into the request block, which has to stay unchanged
  // until CreateNvInternal returns.
  e.text = x.description;
  return e;
}

// Requests 8 (static) and 23 (dynamic).
void create_nv(TavroApiBlock* b, bool dynamic) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  TavroNvAttributes attr = 0;
  TavroNvSnvtInfo info = 0;
  // rec2 carries the attributes in its first four bytes and the SNVT info in the next four;
  // given[0] and given[1] tell whether the caller supplied the info and the extension.
  std::memcpy(&attr, b->rec2, 4);
  std::memcpy(&info, b->rec2 + 4, 4);
  bool have_info = b->given[0] != 0, have_ext = b->given[1] != 0;
  auto* x = reinterpret_cast<TavroNvExtension*>(b->rec);
  // Both strings come from the caller, so they are terminated in place before anything reads them
  // as strings.
  x->description[sizeof x->description - 1] = '\0';
  x->name[sizeof x->name - 1] = '\0';
  // Only static NVs pass these checks. Missing info needs a non-zero word 9 in the open
  // parameters, info with bit 0 set needs an extension, and an extension with flag 0x08 needs a
  // description.
  if (!dynamic) {
    if (!have_info && dev->params.w[9] == 0) {
      b->result = 12;
      return;
    }
    if (have_info && (info & 1) && !have_ext) {
      b->result = 12;
      return;
    }
    if (have_ext && (x->flags & 0x08) && x->description[0] == '\0') {
      b->result = 12;
      return;
    }
  }
  TavroNvDef fixed = definition_from(attr, have_info, info);
  TavroNvExtBlock ext = extension_from(*x, b->a[1]);
  // An extension takes effect only when bit 0 of the info is set; otherwise it is ignored without
  // an error.
  TavroNvDefinition def{&fixed, have_ext && (info & 1) ? &ext : nullptr};
  int32_t index = b->a[0];
  b->result = uint8_t(CreateNvInternal(dev, &index, b->a[1], &def, dynamic ? 1 : 0, dynamic ? 1 : 0));
  // The index is passed in and out, so the caller reads the one CreateNvInternal left there.
  b->a[0] = index;
}

void be_create_nv(TavroApiBlock* b) { create_nv(b, false); }
void be_create_dynamic_nv(TavroApiBlock* b) { create_nv(b, true); }

void be_delete_dynamic_nv(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  b->result = uint8_t(DeleteNvInternal(dev, b->a[0], TAVRO_UPD_WRITE | TAVRO_UPD_SYNC));
}

void be_get_nv_info(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  TavroNvEntry* e = GetNvTabEntry(dev, b->a[0]);
  if (e == nullptr) {
    b->result = 5;
    return;
  }
  const TavroNvCfgBlock& c = e->cfg;
  // Packs the attributes in the bit order that definition_from unpacks, so the two must change
  // together.
  TavroNvAttributes attr = ((c.c2 >> 1) & 3) | ((c.c1 >> 1) & 1) << 2 | (c.c0 & 1) << 3 | ((c.c0 >> 1) & 1) << 4 |
                           (e->len_sync & 1) << 5 | uint32_t((e->len_sync >> 3) & 0x1F) << 6;
  TavroNvSnvtInfo info = uint32_t(e->snvt_flags & 0x7F) | uint32_t(e->snvt_type) << 7;
  // rec2 returns the attributes at offset 0, the info at 4 and the configuration from 8, while rec
  // returns the extension.
  std::memcpy(b->rec2, &attr, 4);
  std::memcpy(b->rec2 + 4, &info, 4);
  nv_config_out(c, reinterpret_cast<TavroNvConfig*>(b->rec2 + 8));
  auto* x = reinterpret_cast<TavroNvExtension*>(b->rec);
  std::memset(x, 0, sizeof *x);
  x->flags = uint32_t(e->ext_flags & 0x0F) | uint32_t(e->max_rate) << 4 | uint32_t(e->rate) << 12;
  x->element = e->array_offset;
  // The record was zeroed and the last byte is left out of the copy, so the name stays terminated;
  // the same holds for the description.
  std::memcpy(x->name, e->name, sizeof x->name - 1);
  if (e->text != nullptr) std::strncpy(x->description, e->text, sizeof x->description - 1);
  b->result = 0;
}

// The static count moves by one; the NV count field of read-only byte 10
// follows as when NVs are added or removed.
void set_static_count(TavroUnitCtx* dev, uint16_t count, bool grew) {
  dev->node.sd.static_nvs = count;
  uint32_t shown = grew ? (count <= 61 ? count : 0) : (count > 61 ? 62 : count);
  uint8_t& r10 = dev->node.mem.ro[10];
  // The count goes into the upper six bits: 5 is stored as 0x14, next to the two low bits, which
  // keep their value.
  r10 = uint8_t((r10 & 0x03) | (shown & 0x3F) << 2);
}

void make_static_or_dynamic(TavroApiBlock* b, bool to_static) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  int32_t index = b->a[0];
  int32_t statics = dev->node.sd.static_nvs;
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  // Static NVs fill the indices below the static count, so only the NV at the border may change
  // sides. With 10 static NVs, only index 10 can become static and only index 9 dynamic.
  if (e == nullptr || index != (to_static ? statics : statics - 1)) {
    b->result = 5;
    return;
  }
  if (to_static && e->dynamic) {
    e->dynamic = 0;
    set_static_count(dev, uint16_t(statics + 1), true);
  } else if (!to_static && !e->dynamic) {
    e->dynamic = 1;
    set_static_count(dev, uint16_t(statics - 1), false);
  }
  // All three records are queued even if one fails, and a single sync follows. Any failure along
  // the way gives result 8.
  int r = WriteNvRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED);
  if (WriteSelfdocRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) r = -1;
  if (WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) r = -1;
  if (UnitMemFileSync(dev) < 0) r = -1;
  b->result = r < 0 ? (TavroSyncFailed(), 8) : 0;
}

void be_make_nv_static(TavroApiBlock* b) { make_static_or_dynamic(b, true); }
void be_make_nv_dynamic(TavroApiBlock* b) { make_static_or_dynamic(b, false); }

void be_get_nv_size(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  TavroNvEntry* e = dev != nullptr ? GetNvTabEntry(dev, b->a[0]) : nullptr;
  // An unknown device or NV is reported as size 255 with result 0; a real size has five bits and
  // cannot exceed 31.
  b->a[1] = e != nullptr ? e->len_sync >> 3 : 255;
  b->result = 0;
}

void be_get_nv_resource_info(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  TavroNvResourceInfo info{};
  info.nv_table_size = dev->node.mem.nv_table_size;
  info.static_nvs = dev->node.sd.static_nvs;
  // The minimum keeps the unsigned subtraction from wrapping: an NV count of 4 with 5 static NVs
  // gives 0.
  info.dynamic_nvs = dev->node.mem.nv_count - std::min<uint32_t>(dev->node.mem.nv_count, info.static_nvs);
  info.alias_table_size = uint32_t(TavroAliasCount(dev));
  for (uint32_t i = 0; dev->node.aliases != nullptr && i < info.alias_table_size; ++i) {
    if (dev->node.aliases[i].in_use) ++info.aliases_in_use;
  }
  std::memcpy(b->rec2, &info, sizeof info);
  b->result = 0;
}

// ---- alias requests ----------------------------------------------------------------------

void be_access_alias(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (!TavroDevRunning(dev)) {
    b->result = 1;
    return;
  }
  int32_t index = b->a[0];
  // Only the range and the table are checked, so an alias that is not in use is returned like any
  // other.
  if (index < 0 || index >= size_of(dev, 3) || dev->node.aliases == nullptr) {
    b->result = 15;
    return;
  }
  const TavroAliasEntry& a = dev->node.aliases[index];
  TavroNvConfig c{};
  nv_config_out(a.cfg, &c);
  TavroAliasConfig o{c.word, c.flags, 0, c.addr_index, int16_t(a.primary)};
  std::memcpy(b->rec2, &o, sizeof o);
  b->result = 0;
}

void be_update_alias(TavroApiBlock* b) {
  TavroAliasConfig in{};
  std::memcpy(&in, b->rec2, sizeof in);
  uint32_t service = (in.flags >> 1) & 3;
  // Bit 1 of the word is the direction: an output alias with the request service is refused before
  // the device is looked up. The order of the checks decides which code the caller sees: 12, then
  // 15, then 1.
  if ((in.word & 0x02) && service == TAVRO_SVC_REQUEST) {
    b->result = 12;
    return;
  }
  TavroUnitCtx* dev = dev_of(b);
  int32_t index = b->a[0];
  if (dev != nullptr && (index < 0 || index >= size_of(dev, 3))) {
    b->result = 15;
    return;
  }
  if (!TavroDevRunning(dev) || dev->node.aliases == nullptr) {
    b->result = 1;
    return;
  }
  TavroAliasEntry& a = dev->node.aliases[index];
  uint32_t item = tavro_sel_item(uint32_t(index), true);
  // An alias in use leaves both indexes before its primary and selector change, so neither keeps
  // an item for the old values.
  if (a.in_use) {
    RemoveAliasEntry(dev, index);
    RemoveNvIndex(dev, item);
    a.in_use = 0;
  }
  a.cfg.c0 = uint8_t(in.word & 0x03);
  a.cfg.c1 = uint8_t((a.cfg.c1 & 0x0C) | (in.flags & 1) | ((in.flags >> 3) & 1) << 1);
  a.cfg.c2 = uint8_t((a.cfg.c2 & 0x01) | service << 1);
  a.cfg.selector = uint16_t(in.word >> 2);
  a.cfg.addr_index = uint16_t(in.addr_index);
  a.primary = uint16_t(in.primary);
  uint8_t result = 0;
  // A negative primary frees the alias: it stays out of both indexes with in_use at 0, and the
  // record is still written.
  if (in.primary >= 0) {
    if (InsertAliasEntry(dev, index)) {
      a.in_use = 1;
      InsertNvIndex(dev, item);
    } else {
      result = 12;
    }
  }
  if (WriteAliasRecSync(dev, index) < 0) {
    // A failed write gives 8 even where the insert has already set 12.
    TavroSyncFailed();
    result = 8;
  }
  b->result = result;
}

// ---- address and domain requests ------------------------------------------------------------

void be_access_address(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  int32_t index = b->a[0];
  // A negative index is an argument error, 12, whatever the device's state; an index past the
  // table gives 3 and needs a running device.
  if (index < 0) {
    b->result = 12;
  } else if (!TavroDevRunning(dev)) {
    b->result = 1;
  } else if (index >= size_of(dev, 1) || dev->node.addrs == nullptr) {
    b->result = 3;
  } else {
    std::memcpy(b->rec2, dev->node.addrs[index].b, TAVRO_ADDR_BYTES);
    b->result = 0;
  }
}

void be_update_address(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    // A bad argument wins over an unknown device, so a negative index gives 12 even without a
    // device record.
    b->result = b->a[0] < 0 ? 12 : 1;
    return;
  }
  b->result = uint8_t(UpdateAddress(dev, b->a[0], b->rec2, TAVRO_UPD_WRITE | TAVRO_UPD_SYNC));
}

void be_access_domain(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  b->result = dev == nullptr ? 1 : uint8_t(AccessDomainInternal(dev, b->a[0], b->rec2));
}

void be_update_domain(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    // Byte 8 of the record is the domain length. Even without a device it is checked, so a length
    // other than 0, 1, 3, 6 or 255 gives 12 rather than 1.
    uint8_t length = b->rec2[8];
    bool ok = length == 0 || length == 1 || length == 3 || length == 6 || length == 255;
    b->result = ok ? 1 : 12;
    return;
  }
  b->result = uint8_t(UpdateDomainInternal(dev, b->a[0], b->rec2));
}

void be_update_clone_domain(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  b->result = dev == nullptr ? 1 : uint8_t(UpdateCloneDomainInternal(dev, b->a[0], b->rec2));
}

// ---- batches --------------------------------------------------------------------------------
// The batch in the block: a[0] items, their slots at the head of rec and
// their records after the slots, each at its own offset.

struct BatchSlot {
  // TavroApiBatch fills code, handle, size and at; be_batch fills result. The field at counts from
  // the start of rec, not from the end of the slots.
  uint32_t code;
  KdiHandle handle;
  uint16_t size;
  uint16_t at;
  uint8_t result;
};

// Records begin behind room for the largest number of slots, however short the batch is. Items of
// 6 and 132 bytes lie at kBatchRecords and kBatchRecords + 6.
constexpr uint32_t kBatchRecords = TAVRO_API_BATCH_MAX * sizeof(BatchSlot);
static_assert(kBatchRecords < TAVRO_API_REC);

// The requests a batch may hold, with the size of the record each returns.
uint32_t batch_record_size(uint32_t code) {
  // Size 0 means that the code may not be in a batch, and TavroApiBatch refuses such an item.
  switch (code) {
    case TAVRO_API_GET_NODE_ID: return 6;
    case TAVRO_API_RETRIEVE_STATUS: return TAVRO_STATUS_SIZE;
    default: return 0;
  }
}

BatchSlot* batch_slots(TavroApiBlock* b) { return reinterpret_cast<BatchSlot*>(b->rec); }

// Each item is served in a block of its own, filled as its own front end
// fills the mailbox, so that its back end sees what it sees alone.
TavroApiBlock batchItem;

// Declared ahead because the table contains be_batch, which itself needs the table.
const TavroApiHandler* request_table();

void be_batch(TavroApiBlock* b) {
  BatchSlot* slots = batch_slots(b);
  for (int32_t i = 0; i < b->a[0]; ++i) {
    BatchSlot& s = slots[i];
    TavroApiBlock& one = batchItem;
    one.code = s.code;
    one.handle = s.handle;
    std::memset(one.a, 0, sizeof one.a);
    std::memset(one.p, 0, sizeof one.p);
    std::memset(one.given, 0, sizeof one.given);
    one.result = 0;
    // The code indexes the table unchecked here; TavroApiBatch has let through only the codes that
    // batch_record_size knows.
    request_table()[s.code](&one);
    s.result = one.result;
    // A failed item leaves its record area untouched and does not stop the items after it.
    if (s.result == 0) std::memcpy(b->rec + s.at, one.rec, s.size);
  }
  b->result = 0;
}

// The back ends, by request code.
const TavroApiHandler kRequests[TAVRO_API_BATCH + 1] = {
    nullptr,
    TavroOpenQnBe,           TavroCloseQnBe,         be_access_nv,           be_access_address,
    be_update_address,       be_access_domain,       be_update_domain,       be_create_nv,
    be_update_nv,            be_update_clone_domain, be_access_alias,        be_update_alias,
    TavroGoConfiguredBe,     TavroGoUnconfiguredBe,  TavroRetrieveStatusBe,  TavroSetChannelIdBe,
    TavroSetLocationBe,      TavroSetNonGroupTimerBe, TavroNMRequiresAuthBe, TavroSetSdStringBe,
    TavroSetProgIdBe,        TavroGetNodeIdBe,       be_create_dynamic_nv,   be_delete_dynamic_nv,
    be_get_nv_info,          be_make_nv_static,      be_make_nv_dynamic,     be_get_nv_size,
    TavroDownloadQnConfigBe, TavroStartBe,           TavroStopBe,            TavroGetLocationBe,
    TavroResetBe,            TavroResetExBe,         TavroGetCurrentXcvrBe,  be_get_nv_resource_info,
    TavroExtModuleRegisterBe, TavroExtModuleAPICallBe, be_batch,
};

// The position in the table is the request code, with entry 0 empty, so a new back end must go in
// at exactly the place of its code.
const TavroApiHandler* request_table() { return kRequests; }

}  // namespace

int32_t TavroApiCallBe(uint32_t) {
  TavroApiBlock& b = tavroApiData;
  // With dispatching disabled, no other task can run between the test for a posted request and the
  // change to serving.
  _Thread_Disable_dispatch();
  bool posted = b.state == TAVRO_API_POSTED;
  if (posted) b.state = TAVRO_API_SERVING;
  _Thread_Enable_dispatch();
  if (!posted) return 1;
  if (b.code == 0 || b.code > TAVRO_API_BATCH || kRequests[b.code] == nullptr) {
    TavroAssertFailed("known request code", "tavro_api");
  }
  kRequests[b.code](&b);
  _Thread_Disable_dispatch();
  // The state is set before the semaphore is released, so a caller that wakes up finds the request
  // done.
  b.state = TAVRO_API_DONE;
  _Thread_Enable_dispatch();
  if (_OssiSemRelease(b.done_sem) != OSSI_OK) TavroAssertFailed("_OssiSemRelease(done) == 0", "tavro_api");
  return 1;
}

int TavroApiBatch(TavroApiBatchItem* items, uint32_t count) {
  if (items == nullptr || count == 0 || count > TAVRO_API_BATCH_MAX) return 12;
  uint32_t at = kBatchRecords;
  // The whole list is checked before the lock is taken, so a refusal with 12 has served nothing
  // and leaves the items' results unset.
  for (uint32_t i = 0; i < count; ++i) {
    const TavroApiBatchItem& it = items[i];
    uint32_t most = batch_record_size(it.code);
    // The subtraction cannot wrap: at starts below TAVRO_API_REC, and each accepted size is at
    // most what is left.
    if (most == 0 || it.out == nullptr || it.size > most || it.size > TAVRO_API_REC - at) return 12;
    at += it.size;
  }
  if (TavroApiBegin(TAVRO_API_BATCH) != 0) {
    for (uint32_t i = 0; i < count; ++i) items[i].result = TAVRO_API_TIMEOUT;
    return TAVRO_API_TIMEOUT;
  }
  TavroApiBlock& b = tavroApiData;
  BatchSlot* slots = batch_slots(&b);
  // Lays the records out with the same running offset as the check above, now in the block that
  // this caller holds.
  at = kBatchRecords;
  for (uint32_t i = 0; i < count; ++i) {
    slots[i] = {items[i].code, items[i].handle, uint16_t(items[i].size), uint16_t(at), 0};
    at += items[i].size;
  }
  b.a[0] = int32_t(count);
  int w = TavroApiWait();
  for (uint32_t i = 0; i < count; ++i) {
    TavroApiBatchItem& it = items[i];
    // After a timeout the slots are not read, and since the result is then not 0, nothing is
    // copied to the callers' buffers either.
    it.result = w == 0 ? slots[i].result : TAVRO_API_TIMEOUT;
    if (it.result == 0) std::memcpy(it.out, b.rec + slots[i].at, it.size);
  }
  // The block is given up last, because the results and records above are read straight from it.
  TavroApiEnd();
  return w == 0 ? 0 : TAVRO_API_TIMEOUT;
}
