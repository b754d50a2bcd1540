/*
 * Fills a device's node memory with start values taken from its parameter words, and allocates and
 * frees tables behind it. InitNodeMemory works on tables that already exist: it skips null table
 * pointers and keeps the file offset of each record. The index tables form a separate group that
 * is allocated together or not at all, and FreeNodeTables releases them along with the node's own
 * tables.
 */
#include "firmware/tavro/nodeinit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/tavro/nodeform.h"

namespace {

constexpr uint8_t kCapInit[6] = {1, 0, 1, 3, 1, 0};

int32_t w(const TavroUnitCtx* dev, int i) { return dev->params.w[i]; }

}  // namespace

void InitNodeMemory(TavroUnitCtx* dev) {
  TavroNode& n = dev->node;
  const uint32_t domains = uint32_t(w(dev, 0));
  const uint32_t addrs = uint32_t(w(dev, 1));
  const uint32_t nvs = uint32_t(w(dev, 2));
  const uint32_t aliases = uint32_t(w(dev, 3));
  const uint32_t tags = uint32_t(w(dev, 4));
  const bool no_sd = w(dev, 9) != 0;
  const bool classic = w(dev, 18) != 0;
  n.flags.ecs_used = 0;
  // The read-only structure; the unique id, the low nibble of byte 7 and
  // bytes 29-34 and 38-40 stay as they are.
  uint8_t* ro = n.mem.ro;
  ro[6] = TAVRO_MODEL_NUMBER;
  ro[7] &= 0x0F;
  ro[8] = ro[9] = 0;
  ro[10] = 0x01;  // protected, no NVs
  ro[11] = ro[12] = no_sd ? 0x00 : 0xFF;
  // Eight bytes are copied as they lie in memory, starting at word 5; query_id later sends them
  // behind the unique id.
  std::memcpy(ro + 13, &dev->params.w[5], 8);
  ro[21] = uint8_t(0x01 | (domains == 2 ? 0x02 : 0) | (tags > 0 ? 0x04 : 0) | TAVRO_NODE_UNCONFIGURED << 4);
  ro[22] = uint8_t(std::min<uint32_t>(addrs, 15));
  ro[23] = 0xF0;
  ro[24] = ro[25] = 0x00;
  ro[26] = ro[27] = ro[28] = 0xFF;
  ro[35] = 0x80;  // bit 1 of the two-bit field
  ro[36] = uint8_t((aliases > 62 ? 0 : aliases) << 2);
  bool over = addrs > 15 || aliases > 62 || tags > 15 || nvs > 62;
  // Limited fields hold a capped count, or 0 for too many aliases. With 20 addresses and no
  // self-documentation, byte 22 holds 15 and this sets bit 4 of byte 37.
  bool extended = classic || (no_sd && over);
  ro[37] = uint8_t(std::min<uint32_t>(tags, 15) | (extended ? 0x10 : 0));
  std::memset(n.mem.cfg, 0, sizeof n.mem.cfg);
  // Has to follow the memset, which would clear it; network byte 24 then reads 0x50.
  TavroCfgByte(dev, 24) = 5;  // the non-group timer
  n.flags.last_error = 0;
  n.flags.reset_cause = TAVRO_RESET_CAUSE_POWER;
  n.flags.respond_to_query = 0;
  for (uint32_t i = 0; n.domains != nullptr && i < domains; ++i) {
    TavroDomainEntry& d = n.domains[i];
    // The offset ties the entry to its record in the unit memory file, so it is carried across the
    // reset.
    uint32_t off = d.offset;
    d = {};
    d.offset = off;
    d.node = 0x01;  // non-clone, node 0
    d.length = 0xFF;
  }
  for (uint32_t i = 0; n.addrs != nullptr && i < addrs; ++i) std::memset(n.addrs[i].b, 0, TAVRO_ADDR_BYTES);
  TavroSelfDocRec& sd = n.sd;
  uint32_t sd_off = sd.offset;
  std::memset(&sd, 0, sizeof sd);
  sd.offset = sd_off;
  sd.constant = 31;
  sd.version = classic ? 1 : 2;
  sd.msg_tags = uint8_t(tags);
  sd.alias_flags = 0x03;
  sd.alias_count = uint16_t(aliases);
  sd.header_length = 18;
  std::memcpy(sd.cap, kCapInit, sizeof kCapInit);
  sd.domains = int16_t(domains);
  sd.addresses = int16_t(addrs);
  sd.msg_tags16 = int16_t(tags);
  sd.capability = int16_t(w(dev, 16));
  for (uint32_t i = 0; n.nvs != nullptr && i < nvs; ++i) {
    uint32_t off = n.nvs[i].offset;
    // The node owns these texts, so each slot must be null or a heap pointer when this runs.
    std::free(n.nv_texts != nullptr ? n.nv_texts[i].text : nullptr);
    n.nvs[i] = {};
    n.nvs[i].offset = off;
    n.nvs[i].first_alias = -1;
    if (n.nv_texts != nullptr) n.nv_texts[i].text = nullptr;
  }
  for (uint32_t i = 0; n.aliases != nullptr && i < aliases; ++i) {
    TavroAliasEntry& a = n.aliases[i];
    uint32_t off = a.offset;
    a = {};
    a.offset = off;
    a.primary = TAVRO_NONE16;
    a.next = -1;
    a.cfg.c0 = 0x02;  // output
    a.cfg.selector = TAVRO_SELECTOR_UNBOUND;
    a.cfg.addr_index = 15;
    a.cfg.ext_value = 0xFFFF;
  }
  // FreeNodeTables uses this size as the bound of the text array, so it must match the allocated
  // tables.
  n.mem.nv_table_size = nvs;
  n.mem.nv_count = 0;
}

int AllocIndexTables(TavroUnitCtx* dev) {
  // Releases an earlier set first, so the pointers must be null or heap pointers on entry.
  FreeIndexTables(dev);
  uint32_t nvs = uint32_t(w(dev, 2)), aliases = uint32_t(w(dev, 3));
  uint32_t domains = uint32_t(std::max(1, w(dev, 0)));
  // The extra element keeps the request above zero bytes, for which calloc may return null and
  // look like a shortage.
  dev->sel_index = static_cast<uint32_t*>(std::calloc(nvs + aliases + 1, sizeof(uint32_t)));
  dev->nv_pending = static_cast<TavroMsgOut**>(std::calloc(nvs + 1, sizeof(TavroMsgOut*)));
  dev->alias_pending = static_cast<TavroMsgOut**>(std::calloc(aliases + 1, sizeof(TavroMsgOut*)));
  // One block of 256 groups per domain: group 7 of domain 1 is entry 263.
  dev->group_index = static_cast<uint16_t*>(std::calloc(256 * domains, sizeof(uint16_t)));
  dev->nv_bytes = static_cast<uint8_t*>(std::calloc(nvs + 1, 1));
  dev->sel_count = 0;
  if (dev->sel_index == nullptr || dev->nv_pending == nullptr || dev->alias_pending == nullptr ||
      dev->group_index == nullptr || dev->nv_bytes == nullptr) {
    FreeIndexTables(dev);
    return -1;
  }
  return 0;
}

void FreeIndexTables(TavroUnitCtx* dev) {
  std::free(dev->sel_index);
  std::free(dev->nv_pending);
  std::free(dev->alias_pending);
  std::free(dev->group_index);
  std::free(dev->nv_bytes);
  dev->sel_index = nullptr;
  dev->nv_pending = nullptr;
  dev->alias_pending = nullptr;
  dev->group_index = nullptr;
  dev->nv_bytes = nullptr;
  dev->sel_count = 0;
}

void FreeNodeTables(TavroUnitCtx* dev) {
  TavroNode& n = dev->node;
  if (n.nv_texts != nullptr) {
    // The texts go first, while the array that points to them still exists.
    for (uint32_t i = 0; i < n.mem.nv_table_size; ++i) std::free(n.nv_texts[i].text);
  }
  std::free(n.nv_texts);
  std::free(n.nvs);
  std::free(n.aliases);
  std::free(n.addrs);
  std::free(n.domains);
  n.nv_texts = nullptr;
  n.nvs = nullptr;
  n.aliases = nullptr;
  n.addrs = nullptr;
  n.domains = nullptr;
  FreeIndexTables(dev);
}
