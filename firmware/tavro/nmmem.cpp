/*
 * Turns the byte-level memory requests of network management into accesses to the held node data,
 * whose bits are in places ordered differently from the network's. Read, write and compare first
 * check the range for their address mode, then go byte by byte through a conversion. A
 * configuration write is also carried into the chip's configuration block and queued for the file
 * before an optional reset. The SNVT queries build a whole image on the side and copy the
 * requested window out of it. Answers are collected in the NmWork record through NmPut.
 */
#include "firmware/tavro/nmmem.h"

#include <cstdlib>
#include <cstring>

#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nmshared.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/pktrec.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/unitmem.h"

namespace {

constexpr uint32_t kAbsoluteEnd = 0xF04C;       // reads below
constexpr uint32_t kConfigEnd = 0xF03D;         // writes below
constexpr uint32_t kConfigLast = 0xF03C;
constexpr uint32_t kReadOnlyRelative = 41;
constexpr uint32_t kQueryIdReadOnly = 77;
constexpr uint32_t kWriteFirst = 13;            // read-only bytes a tool may write: 13-28
constexpr uint32_t kWriteEnd = 29;
constexpr uint32_t kMemoryWarning = 0x00070002;


// The twelve 16-bit counters go out high byte first, then the lock byte at 24; the rest up to
// NM_MEM_STATS_SIZE reads as zero. Byte 5, for example, is the low half of counters[2].
uint8_t stats_byte(const TavroUnitCtx* dev, uint32_t k) {
  if (k < 24) {
    uint16_t v = dev->stats.counters[k / 2];
    return k % 2 == 0 ? uint8_t(v >> 8) : uint8_t(v);
  }
  return k == 24 ? dev->stats.lock : 0;
}


// Stores network byte k (13-28) of the read-only structure.
void write_read_only(TavroUnitCtx* dev, uint32_t k, uint8_t n) {
  uint8_t& h = dev->node.mem.ro[k];
  switch (k) {
    case 21:
      // The network's high nibble is mirrored into the held low nibble, and its low nibble moves
      // up unchanged: for 0xA5 the A mirrors to 5 and the 5 becomes 0x50, so 0x55 is held.
      h = uint8_t((n >> 7) | ((n >> 6) & 1) << 1 | ((n >> 5) & 1) << 2 | ((n >> 4) & 1) << 3 | (n & 0x0F) << 4);
      break;
    case 22:
      // Bytes 22 and 23 each replace one nibble, so the other held nibble must survive. With 0xAB
      // held, writing 0xC7 to byte 22 gives 0xAC; the 7 is dropped.
      h = uint8_t((h & 0xF0) | n >> 4);
      break;
    case 23:
      h = uint8_t((h & 0x0F) | (n & 0x0F) << 4);
      break;
    case 24: case 25: case 26: case 27: case 28:
      h = TavroSwapNibbles(n);
      break;
    default:
      h = n;
      break;
  }
}

bool is_reset_form(uint8_t form) { return form == 8 || form == 9 || form == 12; }

bool classic(const TavroUnitCtx* dev) { return dev->params.w[TAVRO_QN_CLASSIC] != 0; }
bool no_selfdoc(const TavroUnitCtx* dev) { return dev->params.w[TAVRO_QN_NO_SELFDOC] != 0; }

// The classic structure leaves these elements out, so an array takes one descriptor and one
// extension record there.
bool later_element(const TavroNvEntry& e) { return e.array_offset > 0; }

uint16_t alias_table_size(const TavroUnitCtx* dev) { return uint16_t(TavroAliasCount(dev)); }

}  // namespace

// Mirrors the byte: 0x13 becomes 0xC8. Applying it twice gives the first value back.
uint8_t NmDescriptorFlags(uint8_t h) {
  uint8_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (h & (1 << i)) n = uint8_t(n | 1 << (7 - i));
  }
  return n;
}

bool NmReadMemory(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, NmWork* w) {
  if (length < 4) return false;
  const uint8_t mode = data[0];
  const uint32_t offset = NmBe16(data + 1);
  const uint32_t count = data[3];
  switch (mode) {
    case NM_MEM_ABSOLUTE:
      // Offset 0 is answered with fixed bytes, without looking at the node. This has to come
      // before the range check, which would refuse it.
      if (offset == 0) {
        for (uint32_t i = 0; i < count; ++i) NmPut(w, i == 0 ? 0x80 : 0);
        return true;
      }
      // The end is exclusive: one byte at 0xF04B is read, two are refused. The sum is 32 bits
      // wide, so a 16-bit offset plus a one-byte count cannot wrap.
      if (offset < NM_MEM_RO_BASE || offset + count > kAbsoluteEnd) return false;
      if (offset >= NM_MEM_CFG_BASE && offset + count <= kConfigLast + 1) return false;
      for (uint32_t i = 0; i < count; ++i) NmPut(w, MapFixedStructInternalToNet(dev, offset - NM_MEM_RO_BASE + i));
      return true;
    case NM_MEM_READ_ONLY:
      if (offset + count > kReadOnlyRelative) return false;
      for (uint32_t i = 0; i < count; ++i) NmPut(w, MapFixedStructInternalToNet(dev, offset + i));
      return true;
    case NM_MEM_CONFIG:
      if (offset + count > TAVRO_CFG_SIZE) return false;
      for (uint32_t i = 0; i < count; ++i) NmPut(w, MapConfigStructInternalToNet(dev, offset + i));
      return true;
    case NM_MEM_STATISTICS:
      if (offset + count > NM_MEM_STATS_SIZE) return false;
      // Brings the counters up to date and sets the lock byte that offset 24 returns. If the chip
      // cannot be read, the totals held so far are sent.
      UpdateNodeStatistics(dev);
      for (uint32_t i = 0; i < count; ++i) NmPut(w, stats_byte(dev, offset + i));
      return true;
    default:
      // An unknown mode is still answered, with zeros, whereas NmWriteMemory refuses it.
      for (uint32_t i = 0; i < count; ++i) NmPut(w, 0);
      return true;
  }
}

// The range checks come before the first byte is stored, so a refused request leaves the node
// unchanged. A failed file write does not refuse the request: memory already holds the new bytes,
// so it is only reported through TavroSyncFailed.
int NmWriteMemory(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, TavroMsgIn* request) {
  if (length < 5) return 0;
  const uint8_t mode = data[0];
  const uint32_t offset = NmBe16(data + 1);
  const uint32_t count = data[3];
  const uint8_t form = data[4];
  // The bytes the request claims must be in it.
  if (length < 5 + count) return 0;
  const uint8_t* bytes = data + 5;
  bool config = false;
  uint32_t first = 0;
  switch (mode) {
    case NM_MEM_ABSOLUTE:
      if (offset < NM_MEM_CFG_BASE || offset + count > kConfigEnd) return 0;
      config = true;
      // Both address forms end in the same relative index: absolute 0xF030 becomes configuration
      // byte 12.
      first = offset - NM_MEM_CFG_BASE;
      break;
    case NM_MEM_READ_ONLY:
      if (offset < kWriteFirst || offset + count > kWriteEnd) return 0;
      for (uint32_t i = 0; i < count; ++i) write_read_only(dev, offset + i, bytes[i]);
      if (WriteNodeMemRecSync(dev) < 0) TavroSyncFailed();
      break;
    case NM_MEM_CONFIG:
      if (offset + count > TAVRO_CFG_SIZE) return 0;
      config = true;
      first = offset;
      break;
    default:
      return 0;
  }
  if (config) {
    bool changed = false;
    // The mapping call has to stand left of the ||. With changed first, the short circuit would
    // skip storing every byte after the first one that differs.
    for (uint32_t i = 0; i < count; ++i) changed = MapConfigStructNetToInternal(dev, first + i, bytes[i]) || changed;
    int res = 0;
    // The chip configuration is rebuilt and queued only after a real change; the node memory
    // record below is queued either way.
    if (changed) {
      MapEIAConfigToQnConfig(dev, &dev->node.kdi.cfg);
      res = WriteKdiCfgRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
    }
    if (WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) res = -1;
    if (res < 0 || UnitMemFileSync(dev) < 0) TavroSyncFailed();
  }
  if (is_reset_form(form)) {
    ResetStack(dev, request);
    return 2;
  }
  return 1;
}

bool NmQueryIdMatches(TavroUnitCtx* dev, const uint8_t* data, uint32_t length) {
  if (length < 4) return false;
  const uint8_t mode = data[0];
  const uint32_t offset = NmBe16(data + 1);
  const uint32_t count = data[3];
  if (length < 4 + count) return false;
  const uint8_t* cmp = data + 4;
  // An empty comparison matches whatever the mode and offset, even those the switch would refuse.
  if (count == 0) return true;
  auto each = [&](auto byte_at) {
    for (uint32_t i = 0; i < count; ++i) {
      if (byte_at(i) != cmp[i]) return false;
    }
    return true;
  };
  switch (mode) {
    case NM_MEM_ABSOLUTE:
      // A range must lie wholly in one structure, since each has its own mapping. From 0xF020, 4
      // bytes end exactly at 0xF024 and are compared, while 5 would cross over and do not match.
      if (offset >= NM_MEM_RO_BASE && offset + count <= NM_MEM_CFG_BASE) {
        return each([&](uint32_t i) { return MapFixedStructInternalToNet(dev, offset - NM_MEM_RO_BASE + i); });
      }
      if (offset >= NM_MEM_CFG_BASE && offset + count <= kConfigLast + 1) {
        return each([&](uint32_t i) { return MapConfigStructInternalToNet(dev, offset - NM_MEM_CFG_BASE + i); });
      }
      return false;
    case NM_MEM_READ_ONLY:
      if (offset + count > kQueryIdReadOnly) return false;
      return each([&](uint32_t i) { return MapFixedStructInternalToNet(dev, offset + i); });
    case NM_MEM_CONFIG:
      if (offset + count > TAVRO_CFG_SIZE) return false;
      return each([&](uint32_t i) { return MapConfigStructInternalToNet(dev, offset + i); });
    default:
      return false;
  }
}

// Measuring and writing share this one path, so the length NmQuerySNVT_V1 reserves is the length
// it later fills. An undefined NV gives 0; a defined one without an extension record still gives
// one zero flag byte.
uint32_t MapExtRecInternalToNet(TavroUnitCtx* dev, int32_t index, uint8_t* out) {
  const TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr) return 0;
  uint8_t flags = 0;
  if (e->snvt_flags & 0x01) {
    const uint8_t x = e->ext_flags;
    // Mirrors the low five held flags into bits 7-3, which then decide the optional fields and
    // their order. Held 0x0B becomes 0xD0: max_rate, rate and text follow.
    flags = uint8_t((x & 0x01) << 7 | (x & 0x02) << 5 | (x & 0x04) << 3 | (x & 0x08) << 1 | (x & 0x10) >> 1);
  }
  uint32_t n = 0;
  auto put = [&](uint8_t b) {
    if (out != nullptr) out[n] = b;
    ++n;
  };
  put(flags);
  if (flags & 0x80) put(e->max_rate);
  if (flags & 0x40) put(e->rate);
  if (flags & 0x20) {
    size_t len = strnlen(e->name, TAVRO_NV_NAME - 1);
    for (size_t i = 0; i < len; ++i) put(uint8_t(e->name[i]));
    put(0);
  }
  if (flags & 0x10) {
    const char* t = e->text != nullptr ? e->text : "";
    size_t len = strnlen(t, TAVRO_SD_STRING);
    for (size_t i = 0; i < len; ++i) put(uint8_t(t[i]));
    put(0);
  }
  if (flags & 0x08) {
    put(uint8_t(e->array_count >> 8));
    put(uint8_t(e->array_count));
  }
  return n;
}

bool NmQuerySNVT(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, NmWork* w) {
  if (length < 3 || no_selfdoc(dev)) return false;
  const uint32_t offset = NmBe16(data);
  const uint32_t count = data[2];
  if (classic(dev)) return NmQuerySNVT_V1(dev, offset, count, w);
  // Nothing beyond the summary's buffer is read.
  if (offset + count > NM_SNVT_BUFFER) return false;
  TavroSelfDocRec& sd = dev->node.sd;
  sd.header_length = 18;
  uint8_t img[NM_SNVT_SUMMARY] = {};
  const uint32_t nv_size = dev->node.mem.nv_table_size;
  auto put16 = [&](uint32_t at, uint32_t v) {
    img[at] = uint8_t(v >> 8);
    img[at + 1] = uint8_t(v);
  };
  put16(0, NM_SNVT_SUMMARY);
  // The table size is split around the version byte, low half at 2 and high half at 4: 300 entries
  // give 0x2C and 0x01.
  img[2] = uint8_t(nv_size);
  img[3] = sd.version;
  img[4] = uint8_t(nv_size >> 8);
  img[5] = sd.msg_tags;
  put16(6, sd.static_nvs);
  put16(8, GetCurrentNvCount(dev));
  put16(10, GetMaxNvIndex(dev));
  put16(12, sd.alias_count);
  put16(14, uint32_t(strnlen(sd.sd, TAVRO_SD_STRING)));
  img[16] = uint8_t((sd.alias_flags & 1) << 7 | (sd.alias_flags & 2) << 5);
  put16(17, 18);
  std::memcpy(img + 19, sd.cap, 6);
  put16(29, uint32_t(sd.domains));
  put16(31, uint32_t(sd.addresses));
  put16(33, uint32_t(sd.msg_tags16));
  // Offsets past the 35-byte summary are answered with zeros, up to the NM_SNVT_BUFFER limit
  // checked above.
  for (uint32_t i = 0; i < count; ++i) NmPut(w, offset + i < NM_SNVT_SUMMARY ? img[offset + i] : 0);
  return true;
}

// Works in two passes over the NV table. The first adds up the buffer size, the second fills it,
// so both must skip the same entries or the image would overrun its buffer.
bool NmQuerySNVT_V1(TavroUnitCtx* dev, uint32_t offset, uint32_t count, NmWork* w) {
  const TavroNode& node = dev->node;
  const uint32_t nv_size = node.mem.nv_table_size;
  uint32_t size = NM_SNVT_CLASSIC_BASE;
  uint32_t descriptors = 0;
  for (uint32_t i = 0; node.nvs != nullptr && i < nv_size; ++i) {
    if (!node.nvs[i].defined || later_element(node.nvs[i])) continue;
    size += 2 + MapExtRecInternalToNet(dev, int32_t(i), nullptr);
    ++descriptors;
  }
  // A request may end on the structure's last byte.
  if (offset + count > size) return false;
  auto* img = static_cast<uint8_t*>(std::calloc(size, 1));
  if (img == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, "Could not get memory for query snvt message!");
    return false;
  }
  uint32_t at = 2;
  img[at++] = uint8_t(descriptors);
  img[at++] = node.sd.version;
  img[at++] = uint8_t(descriptors >> 8);
  img[at++] = node.sd.msg_tags;
  for (uint32_t i = 0; node.nvs != nullptr && i < nv_size; ++i) {
    const TavroNvEntry& e = node.nvs[i];
    if (!e.defined || later_element(e)) continue;
    img[at++] = NmDescriptorFlags(e.snvt_flags);
    img[at++] = e.snvt_type;
  }
  size_t sd_len = strnlen(node.sd.sd, TAVRO_SD_STRING - 1);
  std::memcpy(img + at, node.sd.sd, sd_len);
  // The extra byte is the string's terminator, already zero from calloc.
  at += uint32_t(sd_len) + 1;
  for (uint32_t i = 0; node.nvs != nullptr && i < nv_size; ++i) {
    const TavroNvEntry& e = node.nvs[i];
    if (!e.defined || later_element(e)) continue;
    at += MapExtRecInternalToNet(dev, int32_t(i), img + at);
  }
  const uint16_t aliases = alias_table_size(dev);
  const uint8_t flags = uint8_t((node.sd.alias_flags & 1) << 7 | (node.sd.alias_flags & 2) << 5);
  // The low six bits hold the alias count up to 62; 63 announces a two-byte count instead. 300
  // aliases are written as 0x3F with the flags, then 0x01, 0x2C.
  if (aliases <= 62) {
    img[at++] = uint8_t(flags | aliases);
  } else {
    img[at++] = uint8_t(flags | 0x3F);
    img[at++] = uint8_t(aliases >> 8);
    img[at++] = uint8_t(aliases);
  }
  // The length is known only now, so it goes into the two bytes left free at the start. It counts
  // the bytes really used, which can be fewer than were allocated.
  img[0] = uint8_t(at >> 8);
  img[1] = uint8_t(at);
  for (uint32_t i = 0; i < count; ++i) NmPut(w, img[offset + i]);
  std::free(img);
  return true;
}
