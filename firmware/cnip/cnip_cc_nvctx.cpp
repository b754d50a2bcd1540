// The device's stored context: the NV area image and the member CR file.
#include "firmware/cnip/cnip_cc_nvctx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cc_inst.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "cnip_cc_nvctx";
constexpr uint32_t kAreaFlags = 2;

// The null test comes first, so the tag and state are read only through a real pointer. A wrong
// tag, a state above CNIP_ST_DONE or a pointer not aligned to four bytes also fails the check.
bool valid(const cnip_ccrtr_inst* inst) {
  return CNIP_CHECK(kSrc, inst != nullptr && inst->tag == CNIP_CCRTR_TAG && inst->state <= CNIP_ST_DONE &&
                              (reinterpret_cast<uintptr_t>(inst) & 3) == 0);
}

// The functions that build an area or file id test this first, because a negative number cast to
// unsigned would give an id far away from the base.
bool is_volatile(const cnip_ccrtr_inst* inst) { return (inst->flags & CNIP_IF_VOLATILE) != 0 || inst->number < 0; }

// Ids step by four per device number, so number 3 gets the base plus 12. The CR file uses the same
// step from its own base.
uint32_t area_id(const cnip_ccrtr_inst* inst) { return CNIP_NVCTX_AREA_BASE + 4 * uint32_t(inst->number); }
uint32_t file_id(const cnip_ccrtr_inst* inst) { return CNIP_NVCTX_CR_FILE_BASE + 4 * uint32_t(inst->number); }

// ---------------------------------------------------------------- the DC image

void dc_to_image(const cnip_dc& dc, uint8_t* p) {
  // Every field goes to a fixed offset in little-endian order, so the stored form depends neither
  // on the struct's padding nor on the CPU. image_to_dc reads the same offsets, and the two must
  // change together, or areas already written will be misread.
  cnip_wr32_le(p + 0, dc.datetime);
  p[4] = dc.cnip_flags;
  p[5] = dc.router_type;
  p[6] = dc.cea709_flags;
  p[7] = dc.node_type;
  p[8] = dc.mcast_cnt;
  p[9] = dc.reserved;
  cnip_wr16_le(p + 10, dc.cto);
  cnip_wr16_le(p + 12, dc.nid_len);
  cnip_wr16_le(p + 14, dc.port);
  cnip_wr32_le(p + 16, dc.ip);
  cnip_wr32_le(p + 20, dc.cm_datetime);
  cnip_wr32_le(p + 24, dc.sl_datetime);
  cnip_wr32_le(p + 28, dc.cs_ip);
  cnip_wr16_le(p + 32, dc.cs_port);
  cnip_wr16_le(p + 34, dc.spare);
  cnip_wr32_le(p + 36, dc.ts_ip[0]);
  cnip_wr32_le(p + 40, dc.ts_ip[1]);
  cnip_wr16_le(p + 44, dc.ts_port[0]);
  cnip_wr16_le(p + 46, dc.ts_port[1]);
  cnip_wr32_le(p + 48, dc.reserved2);
  cnip_wr32_le(p + 52, dc.mcast.ip);
  cnip_wr16_le(p + 56, dc.mcast.port);
  cnip_wr16_le(p + 58, dc.mcast.spare);
  std::memcpy(p + 60, dc.nid, CNIP_DC_NID_MAX);
  // The name is stored with its terminating zero, hence the extra byte.
  std::memcpy(p + 78, dc.name, CNIP_DC_NAME_MAX + 1);
  p[94] = dc.dev_flags;
  p[95] = dc.eto;
  p[96] = dc.ato;
  std::memcpy(p + 97, dc.secret, 16);
  std::memcpy(p + 113, dc.spare2, 3);
}

void image_to_dc(const uint8_t* p, cnip_dc* dc) {
  dc->datetime = cnip_rd32_le(p + 0);
  dc->cnip_flags = p[4];
  dc->router_type = p[5];
  dc->cea709_flags = p[6];
  dc->node_type = p[7];
  dc->mcast_cnt = p[8];
  dc->reserved = p[9];
  dc->cto = cnip_rd16_le(p + 10);
  dc->nid_len = cnip_rd16_le(p + 12);
  // The length comes from storage and may be damaged. It is cut to the size of the nid array, so
  // later users of nid_len stay inside it.
  if (dc->nid_len > CNIP_DC_NID_MAX) dc->nid_len = CNIP_DC_NID_MAX;
  dc->port = cnip_rd16_le(p + 14);
  dc->ip = cnip_rd32_le(p + 16);
  dc->cm_datetime = cnip_rd32_le(p + 20);
  dc->sl_datetime = cnip_rd32_le(p + 24);
  dc->cs_ip = cnip_rd32_le(p + 28);
  dc->cs_port = cnip_rd16_le(p + 32);
  dc->spare = cnip_rd16_le(p + 34);
  dc->ts_ip[0] = cnip_rd32_le(p + 36);
  dc->ts_ip[1] = cnip_rd32_le(p + 40);
  dc->ts_port[0] = cnip_rd16_le(p + 44);
  dc->ts_port[1] = cnip_rd16_le(p + 46);
  dc->reserved2 = cnip_rd32_le(p + 48);
  dc->mcast.ip = cnip_rd32_le(p + 52);
  dc->mcast.port = cnip_rd16_le(p + 56);
  dc->mcast.spare = cnip_rd16_le(p + 58);
  std::memcpy(dc->nid, p + 60, CNIP_DC_NID_MAX);
  std::memcpy(dc->name, p + 78, CNIP_DC_NAME_MAX + 1);
  // The terminator is set again after the copy, so a damaged image cannot leave the name running
  // on without an end.
  dc->name[CNIP_DC_NAME_MAX] = 0;
  dc->dev_flags = p[94];
  dc->eto = p[95];
  dc->ato = p[96];
  std::memcpy(dc->secret, p + 97, 16);
  std::memcpy(dc->spare2, p + 113, 3);
}

// ---------------------------------------------------------------- the image

int sl_cap_of(const uint8_t* img) { return int(cnip_rd32_le(img + 152)); }

// Gives the image size for the lists' capacities, not their counts, so entries can come and go
// within a capacity without resizing the area. Capacities of 4 SL and 10 CM entries take 8 * 4 +
// 12 * 10 = 152 bytes between the fixed head and the own CR's record, whose length goes back
// through tlv_len.
int image_size_for(const cnip_ccrtr_inst* inst, int* tlv_len) {
  int cr_len = cnip_calc_cr_pkt_size(&inst->own_cr);
  *tlv_len = cnip_nvctx_tlv_len(cr_len > 0 ? cr_len : 0);
  return CNIP_NVCTX_HEAD + 8 * inst->sl.capacity + 12 * inst->cm.capacity + *tlv_len;
}

// Lays out the fixed head, the SL slots, the CM slots and last the own CR as a TLV record. The
// caller must pass the size and tlv_len from image_size_for with the capacities unchanged since,
// or the parts will not fit the buffer.
void write_image(cnip_ccrtr_inst* inst, uint8_t* img, int size, int tlv_len) {
  // Unused list slots and gaps between fields keep this 0xFF fill; the counts in the head tell a
  // reader how many slots are real.
  std::memset(img, 0xFF, size_t(size));
  cnip_wr32_le(img + 0, inst->session_id);
  cnip_wr16_le(img + 4, inst->req_id);
  // Works on a copy, so that putting the former server into the image does not change the DC in
  // use.
  cnip_dc dc = inst->dc;
  if (inst->roam_from_ip != 0) {
    // A server taken on a foreign DC is stored once it has answered; until
    // then a restart comes back to the one before it.
    dc.cs_ip = inst->roam_from_ip;
    dc.cs_port = inst->roam_from_port;
    // The datetime in use came with the new server's DC, so it is not stored beside the old
    // server's address.
    dc.datetime = 0;
  }
  dc_to_image(dc, img + CNIP_NVCTX_DC_OFS);
  cnip_wr32_le(img + 124, inst->cm.datetime);
  cnip_wr32_le(img + 128, inst->cm.sl_datetime);
  cnip_wr32_le(img + 132, 0);
  cnip_wr16_le(img + 136, inst->cm.count);
  cnip_wr16_le(img + 138, 0);
  cnip_wr32_le(img + 140, inst->cm.capacity);
  cnip_wr32_le(img + 144, inst->sl.datetime);
  img[148] = inst->sl.count;
  std::memcpy(img + 149, inst->sl.spare, 3);
  cnip_wr32_le(img + 152, inst->sl.capacity);
  const cnip_cr& cr = inst->own_cr;
  cnip_wr32_le(img + 156, cr.datetime);
  cnip_wr16_le(img + 160, cr.mcast_port);
  cnip_wr16_le(img + 162, cr.ucast_port);
  cnip_wr32_le(img + 164, cr.mcast_ip);
  cnip_wr32_le(img + 168, cr.ucast_ip);
  img[172] = cr.cnip_flags;
  img[173] = cr.node_type;
  cnip_wr16_le(img + 174, 0);
  uint8_t* p = img + CNIP_NVCTX_HEAD;
  for (int i = 0; i < inst->sl.count && i < inst->sl.capacity; ++i) {
    cnip_wr32_le(p + 8 * i, inst->sl.entries[i].ip);
    cnip_wr16_le(p + 8 * i + 4, inst->sl.entries[i].port);
    cnip_wr16_le(p + 8 * i + 6, inst->sl.entries[i].spare);
  }
  // Moves on by the capacity, not the count: with 2 entries in 4 slots the CM part still starts 32
  // bytes further on. cnip_ccrtr_nvctx_read steps the same way.
  p += 8 * inst->sl.capacity;
  for (int i = 0; i < inst->cm.count && i < inst->cm.capacity; ++i) {
    const cnip_cm_entry& e = inst->cm.entries[i];
    cnip_wr32_le(p + 12 * i, e.ip);
    cnip_wr16_le(p + 12 * i + 4, e.port);
    cnip_wr16_le(p + 12 * i + 6, e.spare);
    cnip_wr32_le(p + 12 * i + 8, e.cr_datetime);
  }
  p += 12 * inst->cm.capacity;
  if (img + size - p >= tlv_len) {
    p[0] = CNIP_NVCTX_TLV_CR;
    p[1] = 0;
    // The length includes the record's four header bytes. It is written with cnip_wr16, not the
    // little-endian helper used for the rest of the image, and the TLV reader uses the matching
    // cnip_rd16.
    cnip_wr16(p + 2, uint16_t(tlv_len));
    int cr_len = cnip_calc_cr_pkt_size(&cr);
    // A CR that has no size, does not fit or cannot be encoded turns the record into an end
    // marker, so the next start finds no CR record and keeps the CR fields of the fixed head.
    if (cr_len <= 0 || cr_len > tlv_len - 4 || cnip_cr_to_buffer(&cr, p + 4, cr_len) <= 0) {
      CNIP_CHECK(kSrc, false);
      p[0] = CNIP_NVCTX_TLV_END;
    }
  }
}

// Decodes into a local CR first, so an unreadable record leaves the own CR with the fields taken
// from the fixed head.
void cnip_ccrtr_nvctx_tlv_cr_read(cnip_ccrtr_inst* inst, const uint8_t* value, int len) {
  cnip_cr cr{};
  if (cnip_buffer_to_cr(value, len, &cr) == 0) {
    cri_clear(&cr.cri);
    return;
  }
  // The old cri is cleared before the assignment overwrites it. The decoded one then belongs to
  // own_cr, which is why the local is not cleared on this path.
  cri_clear(&inst->own_cr.cri);
  inst->own_cr = cr;
  CNIP_DBG(CNIP_DBG_DEVICE, ": read CR from NV, datetime=0x%x\n", unsigned(cr.datetime));
  // Brings the device's own entry in the CM into line with the CR just loaded. This needs the CM
  // entries in place, so the TLV list is read after them.
  for (int i = 0; i < inst->cm.count; ++i) {
    cnip_cm_entry& e = inst->cm.entries[i];
    if (e.ip == cr.ucast_ip && e.port == cr.ucast_port) e.cr_datetime = cr.datetime;
  }
}

void cnip_ccrtr_nvctx_tlv_list_read(cnip_ccrtr_inst* inst, const uint8_t* p, int left) {
  // A record has a four-byte header, so three bytes or fewer end the list.
  while (left > 3) {
    int len = cnip_rd16(p + 2);
    // A length beyond the remaining bytes would read past the image, and one below four would not
    // get past the header or, at zero, would loop forever. With 20 bytes left, a length of 12
    // passes an 8-byte value on and leaves 8 bytes.
    if (len > left || len < 4) break;
    if (p[0] == CNIP_NVCTX_TLV_END) {
      CNIP_DBG(CNIP_DBG_DEVICE, ": reached NV TLV list EOF marker.\n");
      break;
    }
    if (p[0] == CNIP_NVCTX_TLV_CR) {
      cnip_ccrtr_nvctx_tlv_cr_read(inst, p + 4, len - 4);
    } else {
      CNIP_DBG(CNIP_DBG_DEVICE, ": skip unknown NV type 0x%02x.\n", p[0]);
    }
    // Unknown types are stepped over by their length too, so records behind them are still read.
    p += len;
    left -= len;
  }
}

// Entry arrays of a loaded list; false when memory runs out.
template <typename Entry>
bool load_entries(Entry** entries, uint16_t* capacity, int cap) {
  // Pointer and capacity are emptied before the allocation, so a failure leaves an empty list
  // rather than a dangling pointer. A capacity of zero is a valid list without an array.
  std::free(*entries);
  *entries = nullptr;
  *capacity = 0;
  if (cap == 0) return true;
  *entries = static_cast<Entry*>(std::calloc(size_t(cap), sizeof(Entry)));
  if (*entries == nullptr) return false;
  *capacity = uint16_t(cap);
  return true;
}

}  // namespace

// Maps the device's NV area, keeps its image in the instance and fills the DC, CM, SL and own CR
// from it. Returns the image size, 0 for a volatile device and -1 on failure. It has to run before
// cnip_ccrtr_nvctx_chnl_cr_read, which judges stored CRs by the CM loaded here.
int cnip_ccrtr_nvctx_read(cnip_ccrtr_inst* inst) {
  if (!valid(inst)) return -1;
  // These defaults stand when the device is volatile or nothing has been stored yet; otherwise the
  // image replaces them, apart from the device flags, which are merged further down.
  inst->dc.router_type = 0;
  inst->dc.cea709_flags = 1;
  inst->dc.dev_flags = CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION;
  inst->dc.eto = 64;
  inst->dc.ato = 16;
  if (is_volatile(inst)) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": volatile option - don't create NV map\n");
    return 0;
  }
  // Taken before image_to_dc overwrites the whole DC, so the values of this start can be put back
  // afterwards.
  const cnip_dc running = inst->dc;
  uint32_t id = area_id(inst);
  uint32_t stored = 0;
  if (OssiNvMemCreate(id, &stored, kAreaFlags) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": Cannot create fixed-size CC nvmem ID=%d.\n", int(id));
    return -1;
  }
  // The buffer has at least the size of the fixed head, so the reads at fixed offsets below stay
  // inside it even when the stored area is shorter.
  uint32_t size = stored > uint32_t(CNIP_NVCTX_HEAD) ? stored : uint32_t(CNIP_NVCTX_HEAD);
  auto* img = static_cast<uint8_t*>(std::calloc(1, size));
  if (img == nullptr) return -1;
  if (OssiNvMemMap(id, img, size, OSSI_NVMEM_SHADOW, kAreaFlags) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": Cannot map CC nvmem ID=%d.\n", int(id));
    std::free(img);
    return -1;
  }
  std::free(inst->nv_image);
  inst->nv_image = img;
  inst->nv_image_size = int32_t(size);
  // Held in 64 bits, so that a damaged 32-bit capacity cannot wrap the size sum in the check below
  // and pass as a small one.
  int64_t cm_cnt = 0, cm_cap = 0, sl_cnt = 0, sl_cap = 0;
  if (stored != 0) {
    inst->session_id = cnip_rd32_le(img + 0);
    inst->req_id = cnip_rd16_le(img + 4);
    image_to_dc(img + CNIP_NVCTX_DC_OFS, &inst->dc);
    inst->cm.datetime = cnip_rd32_le(img + 124);
    inst->cm.sl_datetime = cnip_rd32_le(img + 128);
    inst->cm.reserved = cnip_rd32_le(img + 132);
    cm_cnt = cnip_rd16_le(img + 136);
    cm_cap = cnip_rd32_le(img + 140);
    inst->sl.datetime = cnip_rd32_le(img + 144);
    sl_cnt = img[148];
    std::memcpy(inst->sl.spare, img + 149, 3);
    sl_cap = cnip_rd32_le(img + 152);
    cnip_cr& cr = inst->own_cr;
    cr.datetime = cnip_rd32_le(img + 156);
    cr.mcast_port = cnip_rd16_le(img + 160);
    cr.ucast_port = cnip_rd16_le(img + 162);
    cr.mcast_ip = cnip_rd32_le(img + 164);
    cr.ucast_ip = cnip_rd32_le(img + 168);
    cr.cnip_flags = img[172];
    cr.node_type = img[173];
  }
  // What belongs to this start, not to the channel.
  inst->dc.cnip_flags = running.cnip_flags;
  inst->dc.node_type = running.node_type;
  inst->dc.mcast_cnt = running.mcast_cnt;
  inst->dc.port = running.port;
  inst->dc.ip = running.ip;
  inst->dc.mcast = running.mcast;
  // A flag set either in the image or at this start ends up set; only the low three bits are kept.
  // Stored 0x01 and running 0x06 give 0x07.
  inst->dc.dev_flags = uint8_t((inst->dc.dev_flags | running.dev_flags) & 0x07);
  // Capacities that the instance's records cannot hold count as corrupt too.
  if (sl_cap < sl_cnt || cm_cap < cm_cnt || sl_cap > 0xFFFF || cm_cap > 0xFFFF ||
      CNIP_NVCTX_HEAD + 8 * sl_cap + 12 * cm_cap > int64_t(stored)) {
    // A new area also comes this way, since a stored size of 0 is less than the fixed head. Only
    // the lists are dropped; the DC and the head fields already read stay in use.
    CNIP_DBG(CNIP_DBG_DEVICE, ": corrupt lists in NV map; reset lists\n");
    sl_cnt = sl_cap = cm_cnt = cm_cap = 0;
    auto* fresh = static_cast<uint8_t*>(std::calloc(1, CNIP_NVCTX_HEAD));
    // The area is moved to the new buffer before the old one is freed, so the mapping does not
    // point at freed memory. If that fails, the area is released first and the old image freed
    // after it.
    if (fresh == nullptr || OssiNvMemRemap(id, fresh, CNIP_NVCTX_HEAD) != OSSI_OK) {
      std::free(fresh);
      OssiNvMemRelease(id);
      std::free(inst->nv_image);
      inst->nv_image = nullptr;
      inst->nv_image_size = 0;
      return -1;
    }
    std::free(inst->nv_image);
    inst->nv_image = img = fresh;
    inst->nv_image_size = size = CNIP_NVCTX_HEAD;
    stored = CNIP_NVCTX_HEAD;
  }
  CNIP_DBG(CNIP_DBG_DEVICE, ": Reading CC ctx (nvm_id %d): SL=%d(%d), CM=%d(%d)\n", int(id), int(sl_cnt),
           int(sl_cap), int(cm_cnt), int(cm_cap));
  // When memory runs out, both counts are set to zero, so that no loop over a list reaches an
  // array that is not there.
  if (!load_entries(&inst->sl.entries, &inst->sl.capacity, int(sl_cap)) ||
      !load_entries(&inst->cm.entries, &inst->cm.capacity, int(cm_cap))) {
    inst->sl.count = 0;
    inst->cm.count = 0;
    return -1;
  }
  const uint8_t* p = img + CNIP_NVCTX_HEAD;
  inst->sl.count = uint8_t(sl_cnt);
  for (int i = 0; i < sl_cnt; ++i) {
    inst->sl.entries[i] = cnip_sl_entry{cnip_rd32_le(p + 8 * i), cnip_rd16_le(p + 8 * i + 4), cnip_rd16_le(p + 8 * i + 6)};
  }
  p += 8 * sl_cap;
  inst->cm.count = uint16_t(cm_cnt);
  for (int i = 0; i < cm_cnt; ++i) {
    inst->cm.entries[i] =
        cnip_cm_entry{cnip_rd32_le(p + 12 * i), cnip_rd16_le(p + 12 * i + 4), cnip_rd16_le(p + 12 * i + 6), cnip_rd32_le(p + 12 * i + 8)};
  }
  p += 12 * cm_cap;
  // The bytes left are counted from the stored size, not the buffer's. After a reset both are the
  // fixed head, so the rest is zero and no record is read.
  cnip_ccrtr_nvctx_tlv_list_read(inst, p, int(img + stored - p));
  return inst->nv_image_size;
}

// Writes the current state to the NV area, or puts it off. Returns the size written, 0 when
// nothing was written and -1 on failure. With CNIP_IF_NV_NOW set, each call writes; otherwise
// CNIP_NVCTX_SYNC_NOW writes at once, and other modes write only while nv_write_open is 1.
int cnip_ccrtr_nvctx_sync(cnip_ccrtr_inst* inst, int mode) {
  if (!valid(inst) || is_volatile(inst)) return 0;
  if ((inst->flags & CNIP_IF_NV_NOW) == 0) {
    if (mode == CNIP_NVCTX_SYNC_NOW) {
      // An immediate write also takes away the permission for a delayed one and starts the timer's
      // wait afresh.
      inst->nv_write_open = 0;
      if (inst->syncto_timer > 0) cnip_rto_after(inst->syncto_timer, CNIP_CCRTR_SYNCTO_S * time_ticks_per_second());
    } else if (inst->nv_write_open == 1) {
      // The permission is good for one write: the first delayed call uses it up, and the next one
      // is only noted as postponed.
      inst->nv_write_open = 0;
    } else {
      inst->nv_write_postponed = 1;
      CNIP_DBG(CNIP_DBG_DEVICE, ": sync postponed.\n");
      return 0;
    }
  }
  if (inst->nv_image == nullptr) return -1;
  uint32_t id = area_id(inst);
  int tlv_len = 0;
  int size = image_size_for(inst, &tlv_len);
  if (size != inst->nv_image_size) {
    // The list capacities or the own CR's length have changed. realloc may move the buffer, so the
    // area must be given the new address and size before it is synced.
    void* grown = std::realloc(inst->nv_image, size_t(size));
    if (grown == nullptr) return -1;
    inst->nv_image = grown;
    inst->nv_image_size = size;
    if (OssiNvMemRemap(id, grown, uint32_t(size)) != OSSI_OK) return -1;
  }
  write_image(inst, static_cast<uint8_t*>(inst->nv_image), size, tlv_len);
  CNIP_DBG(CNIP_DBG_DEVICE, ": Sync'ing NV ctx (nvm_id %d): SL=%d(%d), CM=%d(%d)\n", int(id), inst->sl.count,
           inst->sl.capacity, inst->cm.count, inst->cm.capacity);
  if (OssiNvMemSync(id) != OSSI_OK) return -1;
  // Cleared only after a successful sync, so a postponed write stays noted when this one fails.
  inst->nv_write_postponed = 0;
  return size;
}

// Tells whether the CM in use differs from the one in the image, so it must be asked before a sync
// overwrites that image. Returns 0 when the pointer is not the instance's current image. Entries
// are compared by position, so the same members in another order count as changed; their CR
// datetimes are not compared.
int cnip_ccrtr_nvctx_cm_changed(cnip_ccrtr_inst* inst, const void* image) {
  if (!valid(inst) || image == nullptr || image != inst->nv_image || inst->nv_image_size < CNIP_NVCTX_HEAD) return 0;
  const auto* img = static_cast<const uint8_t*>(image);
  if (cnip_rd16_le(img + 136) != inst->cm.count) return 1;
  // Uses the SL capacity written in the image, because the one in use may have changed since and
  // would point to the wrong place.
  int64_t at = CNIP_NVCTX_HEAD + 8 * int64_t(sl_cap_of(img));
  if (at + 12 * int64_t(inst->cm.count) > inst->nv_image_size) return 1;
  const uint8_t* p = img + at;
  for (int i = 0; i < inst->cm.count; ++i) {
    if (cnip_rd32_le(p + 12 * i) != inst->cm.entries[i].ip || cnip_rd16_le(p + 12 * i + 4) != inst->cm.entries[i].port) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- member CRs

namespace {

bool cr_file_used(const cnip_ccrtr_inst* inst) {
  return (inst->flags & CNIP_IF_CR_FILE) != 0 && !is_volatile(inst);
}

bool in_cm(const cnip_ccrtr_inst* inst, const cnip_addr& a) {
  for (int i = 0; i < inst->cm.count; ++i) {
    if (inst->cm.entries[i].ip == a.ip && inst->cm.entries[i].port == a.port) return true;
  }
  return false;
}

// Loads one stored record; true when a member record was added.
bool load_record(cnip_ccrtr_inst* inst, uint16_t rec, uint8_t* wb) {
  // The work buffer first holds the stored compact form; the CR inflated from it goes directly
  // behind, so both must fit into CNIP_CCRTR_WORKBUF together.
  int len = cnip_nvblm_read(inst->cr_file, rec, wb, CNIP_CCRTR_WORKBUF);
  int size = cnip_nvblm_sizeof(inst->cr_file, rec);
  // A record that could not be read whole is skipped but stays in the file, unlike the ones
  // dropped below.
  if (len <= 0 || len != size) return false;
  cnip_addr a{};
  int cr_len = cnip_inflate_cr_buffer_info(wb, len, &a, nullptr);
  // Drops a record whose address is no longer in the CM, or whose member already has a CR: of two
  // records for one address the first loaded wins.
  bool drop = cr_len <= 0 || !in_cm(inst, a) || cnip_ccrtr_cr_members_find(inst, a.ip, a.port) != nullptr ||
              len + cr_len > CNIP_CCRTR_WORKBUF;
  uint8_t* body = wb + len;
  if (!drop) drop = cnip_inflate_cr_buffer(body, CNIP_CCRTR_WORKBUF - len, wb, len) != cr_len;
  int at = -1;
  if (!drop) {
    at = cnip_ccrtr_cr_members_add_item(inst);
    drop = at < 0;
  }
  if (!drop) {
    cnip_cr& cr = inst->cr_members[at].cr;
    // The decoded CR must carry the address that was checked against the CM. If not, the member
    // just added is taken out again before the record is deleted.
    if (cnip_buffer_to_cr(body, cr_len, &cr) == 0 || cr.ucast_ip != a.ip || cr.ucast_port != a.port) {
      cnip_ccrtr_cr_members_del(inst, at);
      drop = true;
    }
  }
  if (drop) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": drop stored CR record %d\n", rec);
    cnip_nvblm_del(inst->cr_file, rec);
    return false;
  }
  // Remembers the record, so a later delete finds it. The member matches the file now, so it is
  // not marked for storing.
  inst->cr_members[at].block = rec;
  inst->cr_members[at].store_flags = 0;
  return true;
}

}  // namespace

// Opens the CR file and loads the members' CRs; returns how many, or a negative value on failure.
// The CM must already be loaded: with an empty CM no record matches, and every readable one would
// be deleted from the file.
int cnip_ccrtr_nvctx_chnl_cr_read(cnip_ccrtr_inst* inst) {
  if (!valid(inst) || !cr_file_used(inst)) return 0;
  if (!CNIP_CHECK(kSrc, inst->cr_file == nullptr)) return 0;
  uint32_t fid = file_id(inst);
  cnip_nvblm* f = nullptr;
  int r = cnip_nvblm_open(int32_t(fid), CNIP_NVCTX_CR_BLOCKS, CNIP_NVCTX_CR_BLOCKSIZE, &f);
  // For these two results the file is removed and opened once more, which loses the stored CRs but
  // not the device's start. Other errors go back to the caller.
  if (r == -71 || r == -1) {
    std::printf("WARNING: erasing corrupt CR storage.\n");
    std::fflush(stdout);
    OssiFileRemove(fid, 0, 0);
    r = cnip_nvblm_open(int32_t(fid), CNIP_NVCTX_CR_BLOCKS, CNIP_NVCTX_CR_BLOCKSIZE, &f);
  }
  if (r != 0) {
    std::printf("ERR: opening CR storage: %d\n", r);
    std::fflush(stdout);
    return r;
  }
  inst->cr_file = f;
  int total = 0;
  // The first call only counts the records, to size the array; the second fills it. If the numbers
  // differ, the file is closed again and CNIP_NVCTX_DIR_CHANGED returned.
  cnip_nvblm_dir(f, nullptr, 0, &total);
  if (total == 0) return 0;
  auto* dir = static_cast<cnip_nvblm_dirent*>(std::calloc(size_t(total), sizeof(cnip_nvblm_dirent)));
  if (dir == nullptr) return -12;
  int again = 0;
  int n = cnip_nvblm_dir(f, dir, total, &again);
  if (again != total || n != total) {
    std::free(dir);
    cnip_nvblm_close(f);
    inst->cr_file = nullptr;
    return CNIP_NVCTX_DIR_CHANGED;
  }
  uint8_t* wb = cnip_ccrtr_workbuf_alloc(inst, CNIP_CCRTR_WORKBUF);
  if (wb == nullptr) {
    std::free(dir);
    return -12;
  }
  int loaded = 0;
  // Walks the copied directory, so records that load_record deletes on the way do not upset the
  // loop.
  for (int i = 0; i < n; ++i) {
    if (dir[i].data[0] != CNIP_NVCTX_REC_CR) continue;
    if (load_record(inst, dir[i].record, wb)) ++loaded;
  }
  cnip_ccrtr_workbuf_free(inst, wb);
  std::free(dir);
  CNIP_DBG(CNIP_DBG_DEVICE, ": read %d CR infos.\n", loaded);
  return loaded;
}

// Stores one member's CR in the file. Returns the bytes written, 0 when it was only marked or
// could not be encoded, and a negative value when the file, memory or the write fails.
int cnip_ccrtr_nvctx_cr_write(cnip_ccrtr_inst* inst, int index, int lazy) {
  if (!valid(inst) || !cr_file_used(inst)) return 0;
  if (inst->cr_file == nullptr) return -5;
  if (!CNIP_CHECK(kSrc, index >= 0 && index < inst->cr_members_cnt)) return 0;
  cnip_cr_member& m = inst->cr_members[index];
  // A lazy call only marks the member, for cnip_ccrtr_nvctx_chnl_cr_write to store later;
  // CNIP_IF_NV_NOW overrides this.
  if ((lazy & 1) && (inst->flags & CNIP_IF_NV_NOW) == 0) {
    m.store_flags |= CNIP_CRM_STORE;
    return 0;
  }
  int wire = cnip_calc_cr_pkt_size(&m.cr);
  int compact = cnip_calc_dflt_cr_pkt_size(&m.cr);
  if (!CNIP_CHECK(kSrc, wire > 0 && compact > 0)) return 0;
  // One buffer for both forms: with 300 bytes on the wire and 80 compact it has 380, and the
  // compact form starts at offset 300.
  uint8_t* wb = cnip_ccrtr_workbuf_alloc(inst, wire + compact);
  if (wb == nullptr) return -12;
  int result = 0;
  if (!CNIP_CHECK(kSrc, cnip_cr_to_buffer(&m.cr, wb, wire) == wire) ||
      !CNIP_CHECK(kSrc, cnip_deflate_cr_buffer(wb, wire, wb + wire, compact) == compact)) {
    cnip_ccrtr_workbuf_free(inst, wb);
    return 0;
  }
  // The first byte of the compact form holds the record type, by which
  // cnip_ccrtr_nvctx_chnl_cr_read picks out the CR records.
  wb[wire] = CNIP_NVCTX_REC_CR;
  int w = cnip_nvblm_write(inst->cr_file, &m.block, wb + wire, uint32_t(compact));
  if (w != compact) {
    // An incomplete write leaves the member marked, so the next run over the marked members tries
    // it again.
    m.store_flags |= CNIP_CRM_STORE;
    result = -5;
  } else {
    m.store_flags &= uint16_t(~CNIP_CRM_STORE);
    result = w;
  }
  cnip_ccrtr_workbuf_free(inst, wb);
  return result;
}

int cnip_ccrtr_nvctx_cr_del(cnip_ccrtr_inst* inst, int index) {
  if (!valid(inst) || !cr_file_used(inst) || inst->cr_file == nullptr) return 0;
  if (!CNIP_CHECK(kSrc, index >= 0 && index < inst->cr_members_cnt)) return 0;
  cnip_cr_member& m = inst->cr_members[index];
  // Block 0 means the member has no record. It is reset after the delete, so a second call does
  // nothing.
  if (m.block != 0) cnip_nvblm_del(inst->cr_file, m.block);
  m.block = 0;
  return 0;
}

// Stores the marked members and returns how many were written. A failed one does not stop the
// rest. With a lazy call and no CNIP_IF_NV_NOW, the members merely stay marked and the result is
// 0.
int cnip_ccrtr_nvctx_chnl_cr_write(cnip_ccrtr_inst* inst, int lazy) {
  if (!valid(inst) || !cr_file_used(inst)) return 0;
  if (inst->cr_file == nullptr) return -5;
  int n = 0;
  for (int i = 0; i < inst->cr_members_cnt; ++i) {
    if ((inst->cr_members[i].store_flags & CNIP_CRM_STORE) == 0) continue;
    if (cnip_ccrtr_nvctx_cr_write(inst, i, lazy) > 0) ++n;
  }
  CNIP_DBG(CNIP_DBG_DEVICE, ": wrote %d CR infos\n", n);
  return n;
}

// Discards the whole CR file, even when CNIP_IF_CR_FILE is not set. The file is closed before it
// is removed, and the members forget their block numbers, which belonged to it; their CRs stay in
// memory.
void cnip_ccrtr_nvctx_chnl_cr_remove(cnip_ccrtr_inst* inst) {
  if (!valid(inst) || is_volatile(inst)) return;
  if (inst->cr_file != nullptr) {
    cnip_nvblm_close(inst->cr_file);
    inst->cr_file = nullptr;
  }
  for (int i = 0; i < inst->cr_members_cnt; ++i) inst->cr_members[i].block = 0;
  OssiFileRemove(file_id(inst), 0, 0);
  CNIP_DBG(CNIP_DBG_DEVICE, ": removed file 0x%x\n", unsigned(file_id(inst)));
}

// Gives up the mapping before freeing the buffer it refers to. Nothing is written here, so
// postponed changes need a sync beforehand, and the CR file is not closed. A second call finds no
// image and does nothing.
void cnip_ccrtr_nvctx_release(cnip_ccrtr_inst* inst) {
  if (inst == nullptr) return;
  if (inst->nv_image != nullptr && !is_volatile(inst)) OssiNvMemRelease(area_id(inst));
  std::free(inst->nv_image);
  inst->nv_image = nullptr;
  inst->nv_image_size = 0;
}
