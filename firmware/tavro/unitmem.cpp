/*
 * Converts a device's node memory to file records and back, and writes either single records or
 * the whole file. A build_ function and its apply_ counterpart share one byte layout, so the two
 * must change together. UnitMemFileMap needs both the file opened by UnitMemFileInit and the
 * tables allocated by UnitFlashMemInit. Each in-memory structure keeps the file offset of its
 * record; the record writers overwrite at that place, and offset 0 means the record has none yet.
 * A rewrite gives out new offsets, and the magic, written last, makes the file valid again.
 */
#include "firmware/tavro/unitmem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/nodeinit.h"
#include "firmware/tavro/tavro_ctx.h"

namespace {

// Largest piece of an image handed to one CfgFileWrite call.
constexpr uint32_t kChunk = 4096;

// Each device has its own file id: device index 2 gives 12 + 2 = 14.
uint32_t file_id(int32_t index) { return UNITMEM_FILE_BASE + uint32_t(index); }

// These four give the table sizes the device has now, as unsigned values for loops and bounds
// checks. Indexes read from a file are checked against them, not against counts stored in the
// file.
uint32_t domains_of(const TavroUnitCtx* dev) { return uint32_t(TavroDomainCount(dev)); }
uint32_t addrs_of(const TavroUnitCtx* dev) { return uint32_t(TavroAddressCount(dev)); }
uint32_t nvs_of(const TavroUnitCtx* dev) { return uint32_t(TavroNvCount(dev)); }
uint32_t aliases_of(const TavroUnitCtx* dev) { return uint32_t(TavroAliasCount(dev)); }

// The whole record is zeroed before the header goes in, so bytes that a build_ function leaves out
// are written as zero and not as stale stack or heap contents.
void hdr(uint8_t* r, uint32_t length, uint32_t type) {
  std::memset(r, 0, length);
  CfgRecHeaderToBuffer(length, type, r);
}

// ---- records --------------------------------------------------------------------

void build_flags(const TavroUnitCtx* dev, uint8_t* r) {
  hdr(r, UNITMEM_LEN_FLAGS, UNITMEM_REC_FLAGS);
  const TavroFlagsRec& f = dev->node.flags;
  // Bytes 15 and 17 to 19 are not used by this layout and stay zero from hdr.
  r[12] = f.respond_to_query;
  r[13] = f.reset_cause;
  r[14] = f.last_error;
  r[16] = f.ecs_used;
}

void apply_flags(TavroUnitCtx* dev, const uint8_t* r) {
  TavroFlagsRec& f = dev->node.flags;
  f.respond_to_query = r[12];
  f.reset_cause = r[13];
  f.last_error = r[14];
  f.ecs_used = r[16];
}

// Configuration bytes: record place, network byte.
constexpr uint8_t kCfgPlaces[][2] = {{52, 8},  {53, 9},  {54, 24}, {56, 10}, {57, 11}, {58, 12}, {59, 13},
                                     {60, 14}, {61, 15}, {62, 16}, {64, 17}, {65, 18}, {66, 19}, {67, 20},
                                     {68, 21}, {69, 22}, {70, 23}, {72, 0},  {73, 1},  {74, 2},  {75, 3},
                                     {76, 4},  {77, 5},  {78, 6},  {79, 7}};

void build_nodemem(TavroUnitCtx* dev, uint8_t* r) {
  hdr(r, UNITMEM_LEN_NODEMEM, UNITMEM_REC_NODEMEM);
  const TavroNodeMemRec& m = dev->node.mem;
  const uint8_t* ro = m.ro;
  cfg_put32(r + 12, m.nv_table_size);
  cfg_put32(r + 16, m.nv_count);
  r[20] = ro[7];
  // Bit 1 of ro[10] is kept out of the file; apply_nodemem masks it again, so it is 0 after a load
  // whatever the file holds.
  r[21] = uint8_t(ro[10] & ~0x02);
  r[22] = ro[21];
  // Two half bytes share one record byte: the low half of ro[22] and the high half of ro[23]. With
  // ro[22] = 0x35 and ro[23] = 0xA7 the byte is 0xA5, which loads back as 0x05 and 0xA0; the other
  // halves are lost.
  r[23] = uint8_t((ro[22] & 0x0F) | (ro[23] & 0xF0));
  std::memcpy(r + 24, ro + 24, 5);
  r[29] = uint8_t(ro[35] & 0xC0);
  r[30] = uint8_t(ro[36] & 0xFC);
  r[31] = uint8_t(ro[37] & 0x1F);
  std::memcpy(r + 32, ro, 6);
  std::memcpy(r + 38, ro + 13, 8);
  std::memcpy(r + 46, ro + 8, 2);
  std::memcpy(r + 48, ro + 11, 2);
  r[50] = ro[6];
  // The table holds pairs of record place and configuration byte number, and apply_nodemem walks
  // the same pairs the other way, so a new pair takes effect in both directions.
  for (const auto& p : kCfgPlaces) r[p[0]] = TavroCfgByte(dev, p[1]);
}

void apply_nodemem(TavroUnitCtx* dev, const uint8_t* r) {
  TavroNodeMemRec& m = dev->node.mem;
  uint8_t* ro = m.ro;
  // The stored table size replaces the one UnitFlashMemInit set; map_record compares it with the
  // device's own right afterwards and rejects the file if they differ.
  m.nv_table_size = cfg_get32(r + 12);
  m.nv_count = cfg_get32(r + 16);
  ro[7] = r[20];
  ro[10] = uint8_t(r[21] & ~0x02);
  ro[21] = r[22];
  ro[22] = uint8_t(r[23] & 0x0F);
  ro[23] = uint8_t(r[23] & 0xF0);
  std::memcpy(ro + 24, r + 24, 5);
  ro[35] = uint8_t(r[29] & 0xC0);
  ro[36] = uint8_t(r[30] & 0xFC);
  ro[37] = uint8_t(r[31] & 0x1F);
  std::memcpy(ro, r + 32, 6);
  std::memcpy(ro + 13, r + 38, 8);
  std::memcpy(ro + 8, r + 46, 2);
  std::memcpy(ro + 11, r + 48, 2);
  ro[6] = r[50];
  for (const auto& p : kCfgPlaces) TavroCfgByte(dev, p[1]) = r[p[0]];
}

void build_kdicfg(const TavroUnitCtx* dev, uint8_t* r) {
  hdr(r, UNITMEM_LEN_KDICFG, UNITMEM_REC_KDICFG);
  // The record does not hold the block in its own order. Block bytes 0 to 5 go to 12, bytes 8 to
  // 83 to 20, byte 6 to 96, and bytes 84 to 110 to 100. Block byte 7, the spare, is not stored.
  uint8_t block[112];
  KdiConfigToBlock(&dev->node.kdi.cfg, block);
  std::memcpy(r + 12, block, 6);
  std::memcpy(r + 20, block + 8, 76);
  r[96] = block[6];
  std::memcpy(r + 100, block + 84, 27);
}

void apply_kdicfg(TavroUnitCtx* dev, const uint8_t* r) {
  // Zeroed because the record has no value for block byte 7; the spare field therefore becomes 0
  // on every load.
  uint8_t block[112] = {};
  std::memcpy(block, r + 12, 6);
  std::memcpy(block + 8, r + 20, 76);
  block[6] = r[96];
  std::memcpy(block + 84, r + 100, 27);
  BlockToKdiConfig(block, &dev->node.kdi.cfg);
}

void build_selfdoc(const TavroUnitCtx* dev, uint8_t* r) {
  hdr(r, UNITMEM_LEN_SELFDOC, UNITMEM_REC_SELFDOC);
  const TavroSelfDocRec& s = dev->node.sd;
  cfg_put16(r + 12, uint16_t(s.constant));
  r[14] = s.version;
  r[15] = s.msg_tags;
  cfg_put16(r + 16, s.alias_count);
  cfg_put16(r + 18, s.static_nvs);
  cfg_put16(r + 20, uint16_t(s.sd_length));
  cfg_put16(r + 22, uint16_t(s.domains));
  cfg_put16(r + 24, uint16_t(s.addresses));
  cfg_put16(r + 26, uint16_t(s.msg_tags16));
  cfg_put16(r + 28, uint16_t(s.capability));
  cfg_put16(r + 30, uint16_t(s.header_length));
  r[34] = uint8_t(s.alias_flags & 0x03);
  // The cap bytes are stored out of order: 0 to 2 at 35, 4 and 5 at 38, and byte 3 apart at 44.
  // apply_selfdoc undoes exactly this.
  std::memcpy(r + 35, s.cap, 3);
  std::memcpy(r + 38, s.cap + 4, 2);
  std::memcpy(r + 40, s.spare, 4);
  r[44] = s.cap[3];
  std::memcpy(r + 58, s.sd, TAVRO_SD_STRING);
  // The last byte of the string is forced to zero here and again on loading, so a string that
  // fills the whole field loses its last character but is always terminated.
  r[58 + TAVRO_SD_STRING - 1] = 0;
}

void apply_selfdoc(TavroUnitCtx* dev, const uint8_t* r) {
  TavroSelfDocRec& s = dev->node.sd;
  s.constant = int16_t(cfg_get16(r + 12));
  s.version = r[14];
  s.msg_tags = r[15];
  s.alias_count = cfg_get16(r + 16);
  s.static_nvs = cfg_get16(r + 18);
  s.sd_length = int16_t(cfg_get16(r + 20));
  s.domains = int16_t(cfg_get16(r + 22));
  s.addresses = int16_t(cfg_get16(r + 24));
  s.msg_tags16 = int16_t(cfg_get16(r + 26));
  s.capability = int16_t(cfg_get16(r + 28));
  s.header_length = int16_t(cfg_get16(r + 30));
  s.alias_flags = uint8_t(r[34] & 0x03);
  std::memcpy(s.cap, r + 35, 3);
  std::memcpy(s.cap + 4, r + 38, 2);
  std::memcpy(s.spare, r + 40, 4);
  s.cap[3] = r[44];
  std::memcpy(s.sd, r + 58, TAVRO_SD_STRING);
  s.sd[TAVRO_SD_STRING - 1] = '\0';
}

void build_domain(const TavroUnitCtx* dev, uint32_t i, uint8_t* r) {
  hdr(r, UNITMEM_LEN_DOMAIN, UNITMEM_REC_DOMAIN);
  const TavroDomainEntry& d = dev->node.domains[i];
  r[12] = uint8_t(i);
  r[13] = d.subnet;
  // The node byte is split into its upper seven bits and its lowest bit. For example 0x0B is
  // stored as 5 in r[14] and 1 in r[16], and apply_domain joins them as 5 << 1 | 1 = 0x0B.
  r[14] = uint8_t(d.node >> 1);
  r[15] = d.length;
  r[16] = uint8_t(d.node & 1);
  std::memcpy(r + 17, d.id, 6);
  std::memcpy(r + 23, d.key, 6);
}

void apply_domain(TavroDomainEntry& d, const uint8_t* r) {
  d.subnet = r[13];
  d.node = uint8_t(r[14] << 1 | (r[16] & 1));
  d.length = r[15];
  std::memcpy(d.id, r + 17, 6);
  std::memcpy(d.key, r + 23, 6);
}

void build_addr(const TavroUnitCtx* dev, uint32_t i, uint8_t* r) {
  hdr(r, UNITMEM_LEN_ADDRESS, UNITMEM_REC_ADDRESS);
  cfg_put32(r + 12, i);
  std::memcpy(r + 16, dev->node.addrs[i].b, 7);
}

void build_alias(const TavroUnitCtx* dev, uint32_t i, uint8_t* r) {
  hdr(r, UNITMEM_LEN_ALIAS, UNITMEM_REC_ALIAS);
  const TavroAliasEntry& a = dev->node.aliases[i];
  cfg_put32(r + 12, i);
  // Only the low 2, 4 and 3 bits of the three configuration bytes are kept; apply_alias uses the
  // same masks.
  r[16] = uint8_t(a.cfg.c0 & 0x03);
  r[17] = uint8_t(a.cfg.c1 & 0x0F);
  r[18] = uint8_t(a.cfg.c2 & 0x07);
  r[19] = a.in_use;
  cfg_put16(r + 20, a.cfg.selector);
  cfg_put16(r + 22, a.cfg.addr_index);
  cfg_put16(r + 24, a.cfg.ext_value);
  cfg_put16(r + 26, a.primary);
  cfg_put16(r + 28, uint16_t(a.next));
}

void apply_alias(TavroAliasEntry& a, const uint8_t* r) {
  a.cfg.c0 = uint8_t(r[16] & 0x03);
  a.cfg.c1 = uint8_t(r[17] & 0x0F);
  a.cfg.c2 = uint8_t(r[18] & 0x07);
  a.in_use = r[19];
  a.cfg.selector = cfg_get16(r + 20);
  a.cfg.addr_index = cfg_get16(r + 22);
  a.cfg.ext_value = cfg_get16(r + 24);
  a.primary = cfg_get16(r + 26);
  a.next = int16_t(cfg_get16(r + 28));
}

void build_nv(const TavroUnitCtx* dev, uint32_t i, uint8_t* r) {
  hdr(r, UNITMEM_LEN_NV, UNITMEM_REC_NV);
  const TavroNvEntry& e = dev->node.nvs[i];
  const TavroNvCfgBlock& c = e.cfg;
  cfg_put32(r + 12, i);
  cfg_put32(r + 16, e.defined);
  // Packs c0, c1, c2, len_sync and dynamic into two bytes. r[20] holds c0 in bits 0-1, c1 in bits
  // 2-5, the low bit of c2 in bit 6 and the low bit of len_sync in bit 7. With c0 = 2, c1 = 0x0D,
  // c2 = 5, len_sync = 0x21 and dynamic set, r[20] is 0xF6 and r[21] is 0xC4.
  r[20] = uint8_t((c.c0 & 0x03) | (c.c1 & 0x01) << 2 | ((c.c1 >> 1) & 1) << 3 | ((c.c1 >> 2) & 3) << 4 |
                  (c.c2 & 1) << 6 | (e.len_sync & 1) << 7);
  // r[21] takes len_sync bits 3 to 7 in its low five bits, c2 bits 1 and 2 in bits 5 and 6, and
  // dynamic in bit 7. Bits 1 and 2 of len_sync are not stored and load as 0.
  r[21] = uint8_t(((e.len_sync >> 3) & 0x1F) | ((c.c2 >> 1) & 3) << 5 | (e.dynamic ? 0x80 : 0));
  cfg_put16(r + 24, c.selector);
  cfg_put16(r + 26, c.addr_index);
  cfg_put16(r + 28, c.ext_value);
  cfg_put16(r + 30, uint16_t(e.first_alias));
  cfg_put32(r + 32, uint32_t(e.array_offset));
  r[36] = e.ext_a;
  r[37] = e.ext_b;
  r[40] = e.snvt_flags;
  r[41] = uint8_t(e.ext_flags & 0x1F);
  r[42] = e.max_rate;
  r[43] = e.rate;
  r[44] = e.snvt_type;
  cfg_put16(r + 46, e.array_count);
  std::memcpy(r + 48, e.name, 22);
}

void apply_nv(TavroNvEntry& e, const uint8_t* r) {
  // The record has 32 bits for this value; anything other than zero becomes 1.
  e.defined = uint8_t(cfg_get32(r + 16) != 0 ? 1 : 0);
  TavroNvCfgBlock& c = e.cfg;
  c.c0 = uint8_t(r[20] & 0x03);
  // Unpacks what build_nv packed. From 0xF6 and 0xC4, c1 is 1 | 0 << 1 | 3 << 2 = 0x0D, c2 is 1 |
  // 2 << 1 = 5, and len_sync is 1 | 4 << 3 = 0x21.
  c.c1 = uint8_t(((r[20] >> 2) & 1) | ((r[20] >> 3) & 1) << 1 | ((r[20] >> 4) & 3) << 2);
  c.c2 = uint8_t(((r[20] >> 6) & 1) | ((r[21] >> 5) & 3) << 1);
  e.len_sync = uint8_t((r[20] >> 7) | (r[21] & 0x1F) << 3);
  e.dynamic = (r[21] & 0x80) ? 1 : 0;
  c.selector = cfg_get16(r + 24);
  c.addr_index = cfg_get16(r + 26);
  c.ext_value = cfg_get16(r + 28);
  e.first_alias = int16_t(cfg_get16(r + 30));
  e.array_offset = int32_t(cfg_get32(r + 32));
  e.ext_a = r[36];
  e.ext_b = r[37];
  e.snvt_flags = r[40];
  e.ext_flags = uint8_t(r[41] & 0x1F);
  e.max_rate = r[42];
  e.rate = r[43];
  e.snvt_type = r[44];
  e.array_count = cfg_get16(r + 46);
  std::memcpy(e.name, r + 48, 22);
  // The record carries 22 name bytes without a guaranteed terminator, so one is added behind them.
  e.name[22] = '\0';
}

// A missing table, a missing text and an empty text all count as length 0, and for such an NV no
// text record is written.
uint32_t text_len(const TavroUnitCtx* dev, uint32_t i) {
  const char* t = dev->node.nv_texts != nullptr ? dev->node.nv_texts[i].text : nullptr;
  return t != nullptr ? uint32_t(std::strlen(t)) : 0;
}

void build_text(const TavroUnitCtx* dev, uint32_t i, uint8_t* r) {
  uint32_t len = text_len(dev, i);
  // The length is 12 header bytes, 4 for the index, the text without its terminator, and 4 closing
  // zero bytes. A text of 5 characters makes a record of 25. Callers skip empty texts, so the text
  // pointer is not null here.
  hdr(r, 20 + len, UNITMEM_REC_NVTEXT);
  cfg_put32(r + 12, i);
  std::memcpy(r + 16, dev->node.nv_texts[i].text, len);
}

// ---- writing ----------------------------------------------------------------------

int write_at(TavroUnitCtx* dev, uint32_t* own, int32_t offset, const uint8_t* rec, uint32_t length, uint32_t flags) {
  // The record's own offset stands in for UNITMEM_OWN. An offset of 0 is the file header and so
  // never a record's place; the write is then skipped and reported as success, even if no file is
  // open.
  int32_t at = offset == UNITMEM_OWN ? int32_t(*own) : offset;
  if (at == 0) return 0;
  if (dev->node.file == nullptr) return -1;
  // The local marker for appending is translated to the one CfgFileWrite understands. The new
  // place is not stored in the structure.
  if (at == UNITMEM_APPEND) at = CFG_OFFSET_END;
  return CfgFileWrite(dev->node.file, at, rec, length, flags);
}

// The sign is tested before the cast, since a negative index would otherwise turn into a large
// unsigned one.
bool table_index_ok(int32_t i, uint32_t size, const void* table) { return table != nullptr && i >= 0 && uint32_t(i) < size; }

// The sync is requested even when the write failed, so earlier writes still get one; the write's
// error takes precedence over the sync's result.
int sync_after(int r, TavroUnitCtx* dev) {
  int s = UnitMemFileSync(dev);
  return r < 0 ? r : s;
}

}  // namespace

void KdiConfigToBlock(const KdiConfig* cfg, uint8_t* b) {
  std::memset(b, 0, 112);
  std::memcpy(b, cfg->b, 7);
  b[7] = cfg->spare;
  // W is numbered from 1: W(1) goes to byte 8 and W(19) to byte 80, which ends the words at byte
  // 83, just before enables. Byte 111 is not assigned and stays zero.
  for (unsigned n = 1; n <= 19; ++n) cfg_put32(b + 8 + 4 * (n - 1), cfg->W(n));
  std::memcpy(b + 84, cfg->enables, 4);
  std::memcpy(b + 88, cfg->p7, 7);
  std::memcpy(b + 95, cfg->e, 16);
}

void BlockToKdiConfig(const uint8_t* b, KdiConfig* cfg) {
  std::memcpy(cfg->b, b, 7);
  cfg->spare = b[7];
  for (unsigned n = 1; n <= 19; ++n) cfg->W(n) = cfg_get32(b + 8 + 4 * (n - 1));
  std::memcpy(cfg->enables, b + 84, 4);
  std::memcpy(cfg->p7, b + 88, 7);
  std::memcpy(cfg->e, b + 95, 16);
}

int WriteFlagsRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags) {
  uint8_t r[UNITMEM_LEN_FLAGS];
  build_flags(dev, r);
  return write_at(dev, &dev->node.flags.offset, offset, r, sizeof r, flags);
}

int WriteNodeMemRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags) {
  uint8_t r[UNITMEM_LEN_NODEMEM];
  build_nodemem(dev, r);
  return write_at(dev, &dev->node.mem.offset, offset, r, sizeof r, flags);
}

int WriteKdiCfgRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags) {
  uint8_t r[UNITMEM_LEN_KDICFG];
  build_kdicfg(dev, r);
  return write_at(dev, &dev->node.kdi.offset, offset, r, sizeof r, flags);
}

int WriteSelfdocRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags) {
  uint8_t r[UNITMEM_LEN_SELFDOC];
  build_selfdoc(dev, r);
  return write_at(dev, &dev->node.sd.offset, offset, r, sizeof r, flags);
}

int WriteDomRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags) {
  // The index is checked before the entry's offset is touched, because the address of that offset
  // is passed to write_at.
  if (!table_index_ok(index, domains_of(dev), dev->node.domains)) return -1;
  uint8_t r[UNITMEM_LEN_DOMAIN];
  build_domain(dev, uint32_t(index), r);
  return write_at(dev, &dev->node.domains[index].offset, offset, r, sizeof r, flags);
}

int WriteAddrRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags) {
  if (!table_index_ok(index, addrs_of(dev), dev->node.addrs)) return -1;
  uint8_t r[UNITMEM_LEN_ADDRESS];
  build_addr(dev, uint32_t(index), r);
  return write_at(dev, &dev->node.addrs[index].offset, offset, r, sizeof r, flags);
}

int WriteAliasRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags) {
  if (!table_index_ok(index, aliases_of(dev), dev->node.aliases)) return -1;
  uint8_t r[UNITMEM_LEN_ALIAS];
  build_alias(dev, uint32_t(index), r);
  return write_at(dev, &dev->node.aliases[index].offset, offset, r, sizeof r, flags);
}

int WriteNvRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags) {
  if (!table_index_ok(index, dev->node.mem.nv_table_size, dev->node.nvs)) return -1;
  uint8_t r[UNITMEM_LEN_NV];
  build_nv(dev, uint32_t(index), r);
  return write_at(dev, &dev->node.nvs[index].offset, offset, r, sizeof r, flags);
}

int WriteNvSdRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags) {
  if (!table_index_ok(index, dev->node.mem.nv_table_size, dev->node.nv_texts)) return -1;
  uint32_t len = text_len(dev, uint32_t(index));
  // Nothing is written for an empty text, so a text already in the file is not superseded by
  // clearing it in memory.
  if (len == 0) return 0;
  auto* r = static_cast<uint8_t*>(std::malloc(20 + len));
  if (r == nullptr) return -1;
  build_text(dev, uint32_t(index), r);
  // Texts are appended; a record's own place is only known after a rewrite.
  uint32_t own = dev->node.nv_texts[index].offset;
  // A text without a known place is appended; passed on as UNITMEM_OWN with offset 0 it would be
  // skipped by write_at.
  int result = write_at(dev, &own, offset == UNITMEM_OWN && own == 0 ? UNITMEM_APPEND : offset, r, 20 + len, flags);
  std::free(r);
  return result;
}

int WriteFlagsRecSync(TavroUnitCtx* dev) { return sync_after(WriteFlagsRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED), dev); }
int WriteNodeMemRecSync(TavroUnitCtx* dev) { return sync_after(WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED), dev); }
int WriteKdiCfgRecSync(TavroUnitCtx* dev) { return sync_after(WriteKdiCfgRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED), dev); }
int WriteSelfdocRecSync(TavroUnitCtx* dev) { return sync_after(WriteSelfdocRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED), dev); }
int WriteDomRecSync(TavroUnitCtx* dev, int32_t i) { return sync_after(WriteDomRec(UNITMEM_OWN, dev, i, CFG_WRITE_QUEUED), dev); }
int WriteAddrRecSync(TavroUnitCtx* dev, int32_t i) { return sync_after(WriteAddrRec(UNITMEM_OWN, dev, i, CFG_WRITE_QUEUED), dev); }
int WriteAliasRecSync(TavroUnitCtx* dev, int32_t i) { return sync_after(WriteAliasRec(UNITMEM_OWN, dev, i, CFG_WRITE_QUEUED), dev); }
int WriteNvRecSync(TavroUnitCtx* dev, int32_t i) { return sync_after(WriteNvRec(UNITMEM_OWN, dev, i, CFG_WRITE_QUEUED), dev); }
// Unlike the other Sync forms this one appends. Texts vary in length, so a longer one would run
// over the record behind it if written at the old place. When the file is mapped, the later record
// wins.
int WriteNvSdRecSync(TavroUnitCtx* dev, int32_t i) {
  return sync_after(WriteNvSdRec(UNITMEM_APPEND, dev, i, CFG_WRITE_QUEUED), dev);
}

// ---- the file ------------------------------------------------------------------------

int UnitMemFileInit(int32_t version, TavroUnitCtx* dev, int32_t storage) {
  TavroNode& n = dev->node;
  n.file_valid = 0;
  n.file_version = version;
  n.storage = storage;
  // A close or writes of an earlier handle may still be queued.
  CfgFileFlush(OSSI_WAIT_FOREVER);
  n.file = nullptr;
  OssiFileHandle* f = nullptr;
  // An existing file is opened without being emptied. Only when it does not exist is it created
  // with "wb+", and a new file is returned as not valid.
  int r = OssiFileOpen(file_id(dev->index), "rb+", 0, 0, &f);
  if (r == OSSI_ENOENT) {
    r = OssiFileOpen(file_id(dev->index), "wb+", 0, 0, &f);
    if (r != OSSI_OK) return -r;
    n.file = f;
    return 0;
  }
  if (r != OSSI_OK) return -r;
  n.file = f;
  uint8_t hb[CFG_FILE_HEADER_SIZE];
  uint32_t got = 0;
  // A header that is too short or fails a check leads to the truncation below. This includes a
  // file whose rewrite never reached the commit, since its magic is still 0.
  if (CfgFileRead(f, 0, hb, sizeof hb, &got) == 0 && got == sizeof hb) {
    CfgFileHeader h{};
    CfgBufferToFileHeader(hb, &h);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    // The stored version must match. Version -1 also demands the same build id: with version 5 on
    // both sides another build may use the file, with -1 it may not.
    if (h.magic == CFG_FILE_MAGIC && h.kind == CFG_KIND_UNIT_MEM && h.version == version &&
        (version != -1 || h.build_id == build)) {
      n.file_valid = 1;
      return 1;
    }
  }
  r = OssiFileTruncate(f, 0);
  return r == OSSI_OK ? 0 : -r;
}

int UnitFlashMemInit(TavroUnitCtx* dev) {
  // Tables from an earlier start are released first, so this can be called again for the same
  // device.
  FreeNodeTables(dev);
  TavroNode& n = dev->node;
  n.mem.nv_table_size = nvs_of(dev);
  // One entry more than needed is allocated, so that a table size of 0 still asks for a nonzero
  // amount; calloc may return null for a size of zero, which would look like a failure below.
  n.domains = static_cast<TavroDomainEntry*>(std::calloc(domains_of(dev) + 1, sizeof(TavroDomainEntry)));
  n.addrs = static_cast<TavroAddrEntry*>(std::calloc(addrs_of(dev) + 1, sizeof(TavroAddrEntry)));
  n.aliases = static_cast<TavroAliasEntry*>(std::calloc(aliases_of(dev) + 1, sizeof(TavroAliasEntry)));
  n.nvs = static_cast<TavroNvEntry*>(std::calloc(nvs_of(dev) + 1, sizeof(TavroNvEntry)));
  n.nv_texts = static_cast<TavroNvText*>(std::calloc(nvs_of(dev) + 1, sizeof(TavroNvText)));
  if (n.domains == nullptr || n.addrs == nullptr || n.aliases == nullptr || n.nvs == nullptr || n.nv_texts == nullptr) {
    FreeNodeTables(dev);
    return -1;
  }
  return 0;
}

namespace {

// Collects what UnitMemFileMap must know after a scan: how many texts were superseded, whether a
// record was unusable, and which of the four single records were found.
struct MapState {
  TavroUnitCtx* dev;
  uint32_t replaced;
  bool damaged;
  bool have[4];  // flags, node memory, chip configuration, self-documentation
};

// Both the length in the header and the number of bytes actually read must fit the record type.
bool exact(const CfgRecHeader* rec, uint32_t length, uint32_t got) {
  return rec->length == length && got == length - CFG_REC_HEADER_SIZE;
}

// Called by CfgFileScan for each record, with b pointing behind the record header. Applies the
// record to the node memory and notes its place; a nonzero result makes UnitMemFileMap treat the
// file as damaged. If an index occurs twice, the later record overwrites the earlier one, place
// included.
int map_record(void* user, uint32_t pos, const CfgRecHeader* rec, const uint8_t* b, uint32_t got) {
  auto* st = static_cast<MapState*>(user);
  TavroUnitCtx* dev = st->dev;
  TavroNode& n = dev->node;
  auto bad = [st]() {
    st->damaged = true;
    return -1;
  };
  const uint32_t body = rec->length - CFG_REC_HEADER_SIZE;
  // A record cut short by the end of the file ends the scan by itself.
  if (b != nullptr && got < body && rec->type >= UNITMEM_REC_FLAGS && rec->type <= UNITMEM_REC_NVTEXT) return 0;
  // The fixed records as a whole, header included, for their layouts.
  uint8_t r[UNITMEM_LEN_SELFDOC] = {};
  // Body byte b[n] lands at r[12 + n], the place the apply_ functions expect. The
  // self-documentation record is the longest of the fixed ones, so r has room for each of them; a
  // longer body is not copied and then fails exact().
  if (b != nullptr && rec->type >= UNITMEM_REC_FLAGS && rec->type <= UNITMEM_REC_NV && got <= sizeof r - CFG_REC_HEADER_SIZE) {
    std::memcpy(r + CFG_REC_HEADER_SIZE, b, got);
  }
  switch (rec->type) {
    case UNITMEM_REC_FLAGS:
      if (!exact(rec, UNITMEM_LEN_FLAGS, got)) return bad();
      apply_flags(dev, r);
      n.flags.offset = pos;
      st->have[0] = true;
      break;
    case UNITMEM_REC_NODEMEM:
      if (!exact(rec, UNITMEM_LEN_NODEMEM, got)) return bad();
      apply_nodemem(dev, r);
      // The stored tables must be the size this device has.
      if (n.mem.nv_table_size != nvs_of(dev)) return bad();
      n.mem.offset = pos;
      st->have[1] = true;
      break;
    case UNITMEM_REC_KDICFG:
      if (!exact(rec, UNITMEM_LEN_KDICFG, got)) return bad();
      apply_kdicfg(dev, r);
      n.kdi.offset = pos;
      st->have[2] = true;
      break;
    case UNITMEM_REC_SELFDOC:
      if (!exact(rec, UNITMEM_LEN_SELFDOC, got)) return bad();
      apply_selfdoc(dev, r);
      n.sd.offset = pos;
      st->have[3] = true;
      break;
    case UNITMEM_REC_DOMAIN: {
      if (!exact(rec, UNITMEM_LEN_DOMAIN, got) || b[0] >= domains_of(dev)) return bad();
      apply_domain(n.domains[b[0]], r);
      n.domains[b[0]].offset = pos;
      break;
    }
    case UNITMEM_REC_ADDRESS: {
      if (!exact(rec, UNITMEM_LEN_ADDRESS, got)) return bad();
      uint32_t i = cfg_get32(b);
      if (i >= addrs_of(dev)) return bad();
      std::memcpy(n.addrs[i].b, b + 4, 7);
      n.addrs[i].b[7] = 0;
      n.addrs[i].offset = pos;
      break;
    }
    case UNITMEM_REC_ALIAS: {
      if (!exact(rec, UNITMEM_LEN_ALIAS, got)) return bad();
      uint32_t i = cfg_get32(b);
      if (i >= aliases_of(dev)) return bad();
      apply_alias(n.aliases[i], r);
      n.aliases[i].offset = pos;
      break;
    }
    case UNITMEM_REC_NV: {
      if (!exact(rec, UNITMEM_LEN_NV, got)) return bad();
      uint32_t i = cfg_get32(b);
      if (i >= nvs_of(dev)) return bad();
      char* text = n.nvs[i].text;
      apply_nv(n.nvs[i], r);
      n.nvs[i].text = text;
      n.nvs[i].offset = pos;
      break;
    }
    case UNITMEM_REC_NVTEXT: {
      // 20 is the length of a record with an empty text. A record of 25 bytes therefore yields 5
      // characters, taken from behind the 4 index bytes, and the terminator is added in memory.
      if (rec->length < 20 || b == nullptr || got != body) return bad();
      uint32_t i = cfg_get32(b);
      if (i >= nvs_of(dev)) return bad();
      uint32_t len = rec->length - 20;
      auto* t = static_cast<char*>(std::malloc(len + 1));
      if (t == nullptr) return bad();
      std::memcpy(t, b + 4, len);
      t[len] = '\0';
      // A later text replaces the earlier one, which is freed. The count tells UnitMemFileMap how
      // many dead text records the file carries.
      if (n.nv_texts[i].text != nullptr) ++st->replaced;
      std::free(n.nv_texts[i].text);
      n.nv_texts[i].text = t;
      n.nv_texts[i].offset = pos;
      break;
    }
    default:
      break;  // an unknown type is passed over
  }
  return 0;
}

// Every record of the node memory has its place in the file.
bool complete(const MapState& st) {
  // NV texts are not checked, because an NV without a text has no text record.
  const TavroUnitCtx* dev = st.dev;
  const TavroNode& n = dev->node;
  for (bool h : st.have) {
    if (!h) return false;
  }
  for (uint32_t i = 0; i < domains_of(dev); ++i) {
    if (n.domains[i].offset == 0) return false;
  }
  for (uint32_t i = 0; i < addrs_of(dev); ++i) {
    if (n.addrs[i].offset == 0) return false;
  }
  for (uint32_t i = 0; i < aliases_of(dev); ++i) {
    if (n.aliases[i].offset == 0) return false;
  }
  for (uint32_t i = 0; i < nvs_of(dev); ++i) {
    if (n.nvs[i].offset == 0) return false;
  }
  return true;
}

void clear_offsets(TavroUnitCtx* dev) {
  TavroNode& n = dev->node;
  // With all offsets at 0 the writers skip the fixed records until an image gives them places
  // again.
  n.flags.offset = n.mem.offset = n.kdi.offset = n.sd.offset = 0;
  for (uint32_t i = 0; i < domains_of(dev); ++i) n.domains[i].offset = 0;
  for (uint32_t i = 0; i < addrs_of(dev); ++i) n.addrs[i].offset = 0;
  for (uint32_t i = 0; i < aliases_of(dev); ++i) n.aliases[i].offset = 0;
  for (uint32_t i = 0; i < nvs_of(dev); ++i) {
    n.nvs[i].offset = 0;
    n.nv_texts[i].offset = 0;
  }
}

}  // namespace

int UnitMemFileMap(TavroUnitCtx* dev) {
  TavroNode& n = dev->node;
  if (n.file == nullptr || n.nvs == nullptr) return -1;
  if (n.file_valid) {
    MapState st{dev, 0, false, {}};
    int r = CfgFileScan(n.file, map_record, &st);
    if (r != 0) st.damaged = true;
    if (!st.damaged) {
      // The text pointer of an NV is borrowed from nv_texts, which owns the memory; an NV that is
      // not defined gets none. It is set only after the scan because a later record may have freed
      // an earlier text. Nine superseded texts are still tolerated below, the tenth causes a
      // rewrite.
      for (uint32_t i = 0; i < nvs_of(dev); ++i) n.nvs[i].text = n.nvs[i].defined ? n.nv_texts[i].text : nullptr;
      // Superseded texts, or records missing, make a compact file anew.
      if ((st.replaced > UNITMEM_MAX_REPLACED_TEXTS || !complete(st)) && UnitMemFileRewrite(dev, 1) != 0) return -1;
      return 1;
    }
    // A damaged file is discarded: the node starts unconfigured, and says so.
    _ErrorFunctionLong(0x00070004, "Damaged node data discarded");
    int t = OssiFileTruncate(n.file, 0);
    if (t != OSSI_OK) return -t;
    n.file_valid = 0;
    // The texts are freed through their owner before the tables are cleared, so no entry of nvs
    // keeps a pointer to freed memory.
    for (uint32_t i = 0; i < nvs_of(dev); ++i) {
      std::free(n.nv_texts[i].text);
      n.nv_texts[i].text = nullptr;
    }
    std::memset(n.domains, 0, sizeof(TavroDomainEntry) * domains_of(dev));
    std::memset(n.addrs, 0, sizeof(TavroAddrEntry) * addrs_of(dev));
    std::memset(n.aliases, 0, sizeof(TavroAliasEntry) * aliases_of(dev));
    std::memset(n.nvs, 0, sizeof(TavroNvEntry) * nvs_of(dev));
  }
  // Reached with a new or emptied file as well as a damaged one. The result 0 tells the caller
  // that the file holds no records yet, so a rewrite is needed before changes to fixed records are
  // stored.
  clear_offsets(dev);
  InitNodeMemory(dev);
  return 0;
}

uint8_t* UnitMemFileImage(TavroUnitCtx* dev, uint32_t* length) {
  TavroNode& n = dev->node;
  if (n.nvs == nullptr) return nullptr;
  // The fixed part ends at 1332 = 20 header + 20 + 80 + 128 + 1084. With 2 domains the addresses
  // start at 1332 + 64 = 1396, and with 15 addresses the aliases start at 1396 + 360 = 1756.
  uint32_t size = UNITMEM_AT_DOMAINS + UNITMEM_LEN_DOMAIN * domains_of(dev) + UNITMEM_LEN_ADDRESS * addrs_of(dev) +
                  UNITMEM_LEN_ALIAS * aliases_of(dev) + UNITMEM_LEN_NV * nvs_of(dev);
  for (uint32_t i = 0; i < nvs_of(dev); ++i) {
    if (text_len(dev, i) != 0) size += 20 + text_len(dev, i);
  }
  auto* img = static_cast<uint8_t*>(std::calloc(size, 1));
  if (img == nullptr) return nullptr;
  uint32_t build = 0;
  OssiGetBuildId(&build);
  CfgFileHeader h{0, CFG_KIND_UNIT_MEM, n.file_version, build, 0};  // the magic comes at the commit
  CfgFileHeaderToBuffer(&h, img);
  // From here on the offsets in memory describe the new layout, while the file still has the old
  // one. The image must therefore reach the file before any record write that uses these offsets.
  n.flags.offset = UNITMEM_AT_FLAGS;
  build_flags(dev, img + UNITMEM_AT_FLAGS);
  n.mem.offset = UNITMEM_AT_NODEMEM;
  build_nodemem(dev, img + UNITMEM_AT_NODEMEM);
  n.kdi.offset = UNITMEM_AT_KDICFG;
  build_kdicfg(dev, img + UNITMEM_AT_KDICFG);
  n.sd.offset = UNITMEM_AT_SELFDOC;
  build_selfdoc(dev, img + UNITMEM_AT_SELFDOC);
  uint32_t at = UNITMEM_AT_DOMAINS;
  for (uint32_t i = 0; i < domains_of(dev); ++i, at += UNITMEM_LEN_DOMAIN) {
    n.domains[i].offset = at;
    build_domain(dev, i, img + at);
  }
  for (uint32_t i = 0; i < addrs_of(dev); ++i, at += UNITMEM_LEN_ADDRESS) {
    n.addrs[i].offset = at;
    build_addr(dev, i, img + at);
  }
  for (uint32_t i = 0; i < aliases_of(dev); ++i, at += UNITMEM_LEN_ALIAS) {
    n.aliases[i].offset = at;
    build_alias(dev, i, img + at);
  }
  for (uint32_t i = 0; i < nvs_of(dev); ++i, at += UNITMEM_LEN_NV) {
    n.nvs[i].offset = at;
    build_nv(dev, i, img + at);
  }
  for (uint32_t i = 0; i < nvs_of(dev); ++i) {
    // Texts come last because their lengths vary. An empty one keeps offset 0 and takes no room,
    // matching the size computed above.
    n.nv_texts[i].offset = 0;
    uint32_t len = text_len(dev, i);
    if (len == 0) continue;
    n.nv_texts[i].offset = at;
    build_text(dev, i, img + at);
    at += 20 + len;
  }
  *length = size;
  return img;
}

int UnitMemFileWriteImage(TavroUnitCtx* dev, const uint8_t* img, uint32_t length, int commit) {
  OssiFileHandle* f = dev->node.file;
  if (f == nullptr) return -1;
  // Writes still queued carry places of the old layout and would land in the new file, so they are
  // completed before the truncation. The writer itself does not wait here.
  if (!CfgFileIsWriter()) CfgFileFlush(OSSI_WAIT_FOREVER);
  // The file counts as invalid from the truncation until UnitMemFileValidate has written the
  // magic; without commit it stays so.
  dev->node.file_valid = 0;
  if (OssiFileTruncate(f, 0) != OSSI_OK) return -1;
  for (uint32_t at = 0; at < length; at += kChunk) {
    // The last piece is shorter: a length of 5000 is written as 4096 and 904 bytes.
    uint32_t n = std::min(kChunk, length - at);
    if (CfgFileWrite(f, int32_t(at), img + at, n, CFG_WRITE_NOW) != 0) return -1;
  }
  if (!commit) return 0;
  return UnitMemFileValidate(dev, CFG_WRITE_NOW);
}

int UnitMemFileRewrite(TavroUnitCtx* dev, int commit) {
  uint32_t length = 0;
  uint8_t* img = UnitMemFileImage(dev, &length);
  if (img == nullptr) return -1;
  int r = UnitMemFileWriteImage(dev, img, length, commit);
  std::free(img);
  return r;
}

int UnitMemFileValidate(TavroUnitCtx* dev, uint32_t flags) {
  OssiFileHandle* f = dev->node.file;
  if (f == nullptr) return -1;
  uint8_t magic[4];
  cfg_put32(magic, CFG_FILE_MAGIC);
  // Replaces only the first four bytes of the header; the version and build id written with the
  // image stay as they are.
  if (CfgFileWrite(f, 0, magic, 4, flags) != 0) return -1;
  // The sync takes the same way as the write. A queued magic needs a queued sync behind it, as a
  // direct sync could run before the magic is written. In the queued case file_valid is set once
  // both are queued.
  if (flags & CFG_WRITE_QUEUED) {
    if (CfgFileSync(f) != 0) return -1;
  } else if (OssiFileSync(f) != OSSI_OK) {
    return -1;
  }
  dev->node.file_valid = 1;
  return 0;
}

int UnitMemFileSync(TavroUnitCtx* dev) { return dev->node.file != nullptr ? CfgFileSync(dev->node.file) : -1; }

int UnitMemFileShutdown(TavroUnitCtx* dev) {
  if (dev->node.file == nullptr) return 0;
  int r = CfgFileClose(dev->node.file);
  // The handle is dropped even if closing reports an error, so a second call finds no file and
  // returns 0.
  dev->node.file = nullptr;
  dev->node.file_valid = 0;
  return r;
}

int UnitMemFileDelete(int32_t index, int32_t) {
  uint32_t id = file_id(index);
  if (OssiFileRemove(id, 0, 0) == OSSI_OK) return 0;
  OssiFileHandle* f = nullptr;
  // Removal also fails for a file that does not exist, and that counts as deleted. If the file can
  // be opened or fails in another way, it is still there or its state is unknown, and the result
  // is -1.
  if (OssiFileOpen(id, "rb", 0, 0, &f) == OSSI_ENOENT) return 0;
  if (f != nullptr) OssiFileClose(f);
  return -1;
}

// The queued counterpart of UnitMemFileRewrite: the image is taken now, in the caller, and
// UnitMemFileWriteImage is passed along to write it later. Changes made to the node memory after
// this call are not in the image and need their own record writes.
int CfgFileRewrite(TavroUnitCtx* dev) {
  uint32_t length = 0;
  uint8_t* image = UnitMemFileImage(dev, &length);
  if (image == nullptr) return -1;
  const int r = CfgFileQueueRewrite(dev, image, length, UnitMemFileWriteImage);
  std::free(image);
  return r;
}

