/*
 * Answers the management sub-commands that arrive with their sub-code in the first data byte.
 * NmWink looks the sub-code up in kSubs, refuses unknown, too short or disallowed ones, and passes
 * the message r and the answer w to one handler. A handler reads its fields from r->data, changes
 * the node tables of r->dev in memory, and where the change must persist queues records to the
 * writer and then syncs. It leaves a code and answer bytes in w; failed and reason discard what
 * was put before. Changes the application must know of are announced through indicate. Setting
 * w->send to 0 suppresses the answer, and w->handed marks a message that was passed on to the
 * incoming queue.
 */
#include "firmware/tavro/enm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nmmem.h"
#include "firmware/tavro/nmshared.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/nvapi.h"
#include "firmware/tavro/nvindex.h"
#include "firmware/tavro/nvtables.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_mbox.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/unitmem.h"

namespace {

constexpr uint32_t kMemoryWarning = 0x00070002;
constexpr uint32_t kSyncWarning = 0x00070004;
constexpr uint32_t kCapabilityImage = 25;
constexpr uint32_t kNameBytes = 16;
// The longest NV text a tool may write: the self-documentation limit.
constexpr uint32_t kMaxText = 1023;

// One row per known sub-code. min is the least r->length, sub-code byte included; refused_classic
// rows fail while the device's TAVRO_QN_CLASSIC parameter is nonzero.
struct Sub {
  uint8_t sub;
  uint8_t min;
  bool refused_classic;
};
// The handlers index r->data directly and rely on these minimum lengths, so a handler that reads a
// further fixed byte needs a larger min here or a length test of its own. For example nv_define
// reads up to d[8] and has 9; query_nv_info has 4 and tests for 7 itself in its text case.
constexpr Sub kSubs[] = {{1, 1, false},    {2, 9, false},    {3, 5, false},    {4, 4, false},   {5, 5, false},
                         {6, 5, false},    {7, 4, true},     {8, 4, true},     {0x20, 3, true}, {0x21, 7, true},
                         {0x25, 7, true},  {0x26, 4, true},  {0x81, 12, true}};


uint32_t nv_size(const TavroUnitCtx* d) { return d->node.mem.nv_table_size; }
uint8_t* node_key(TavroUnitCtx* dev, int32_t index) { return dev->node.domains[index].key; }

void ok(NmWork* w) { w->code = ENM_OK; }
// Resetting the length drops answer bytes put earlier, so a handler may call ok, start its answer
// and still fail later.
void failed(NmWork* w) {
  w->code = ENM_FAILED;
  w->length = 0;
}
// The reason byte must be put after failed, which empties the answer; it is then the answer's only
// content.
void reason(NmWork* w, uint8_t why) {
  failed(w);
  NmPut(w, why);
}

// A sync that fails is reported but does not change the answer: the tables in memory already hold
// the new values.
void sync_or(TavroUnitCtx* dev, const char* text) {
  if (UnitMemFileSync(dev) < 0) _ErrorFunctionLong(kSyncWarning, text);
}

// An indication for the application: false (reported) when no element.
bool indicate(TavroUnitCtx* dev, uint8_t kind, uint16_t nv, const char* text = "Could not get memory for wink message!") {
  TavroIndication* ind = NmTakeIndication(dev);
  if (ind == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, text);
    return false;
  }
  NmGiveIndication(dev, ind, kind, nv);
  return true;
}

// ---- the extended NV configuration (8 bytes) --------------------------------------------

TavroNvCfgBlock ext_block(const uint8_t* n) {
  // Flag bits are mirrored: the topmost bit on the wire becomes bit 0 of its field. With n[0] =
  // 0x9F and n[1] = 0xFF, c0 is 1 and the selector 0x1FFF; n[3] = 0xC0 gives c2 = 5, because bits
  // 5-6 are a two-bit number that keeps its bit order.
  TavroNvCfgBlock c{};
  c.c0 = uint8_t((n[0] >> 7) | ((n[0] >> 6) & 1) << 1);
  c.c1 = uint8_t((n[2] >> 7) | ((n[2] >> 6) & 1) << 1 | ((n[2] >> 5) & 1) << 2 | ((n[2] >> 4) & 1) << 3);
  c.c2 = uint8_t((n[3] >> 7) | ((n[3] >> 5) & 3) << 1);
  c.selector = uint16_t((n[0] & 0x3F) << 8 | n[1]);
  c.addr_index = uint16_t(NmBe16(n + 4));
  c.ext_value = uint16_t(NmBe16(n + 6));
  return c;
}

// The exact inverse of ext_block; both must change together, or a configuration read by enumerate
// could not be sent back through create. The unused low bits of the third and fourth bytes go out
// as zero.
void put_ext_block(NmWork* w, const TavroNvCfgBlock& c) {
  NmPut(w, uint8_t((c.c0 & 1) << 7 | ((c.c0 >> 1) & 1) << 6 | ((c.selector >> 8) & 0x3F)));
  NmPut(w, uint8_t(c.selector));
  NmPut(w, uint8_t((c.c1 & 1) << 7 | ((c.c1 >> 1) & 1) << 6 | ((c.c1 >> 2) & 1) << 5 | ((c.c1 >> 3) & 1) << 4));
  NmPut(w, uint8_t((c.c2 & 1) << 7 | ((c.c2 >> 1) & 3) << 5));
  NmPut16(w, c.addr_index);
  NmPut16(w, c.ext_value);
}

// ---- the commands -----------------------------------------------------------------------

void install(TavroMsgIn* r, NmWork* w) {
  int32_t opened = 0;
  for (int32_t i = 0; i < iNumQnRequested; ++i) opened += unitCtx[i].state != TAVRO_DEV_CLOSED ? 1 : 0;
  ++iNmInstallUnitIndex;
  if (iNmInstallUnitIndex > opened) {
    iNmInstallUnitIndex = 0;
    return failed(w);
  }
  int32_t counted = 0;
  for (int32_t i = 0; i < iNumQnRequested; ++i) {
    TavroUnitCtx& d = unitCtx[i];
    // Closed slots are skipped here as in the count above, so the index counts open devices and
    // not positions in unitCtx.
    if (d.state == TAVRO_DEV_CLOSED) continue;
    if (++counted == iNmInstallUnitIndex + 1) {
      ok(w);
      NmPutBytes(w, d.node.mem.ro, 6);
      NmPutBytes(w, d.node.mem.ro + 13, 8);
      return;
    }
  }
  (void)r;
  iNmInstallUnitIndex = 0;
  failed(w);
}

void nv_define(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  // Not const because CreateNvInternal gets its address; the indication below uses the value it
  // leaves there.
  int32_t index = int32_t(NmBe16(d + 1));
  const int32_t count = int32_t(NmBe16(d + 3));
  const uint8_t length = d[5] & 0x1F, flags = d[6], desc = d[7], type = d[8];
  TavroNvDef def{};
  // The flag bits move to the places that query_nv_info reads back: flags bit 2 to c0 bit 0, bit 4
  // to c0 bit 1, bit 3 to c1 bit 1. Either of flags bits 0-1 sets c2 bit 1.
  def.cfg.c0 = uint8_t(((flags >> 2) & 1) | ((flags >> 4) & 1) << 1);
  def.cfg.c1 = uint8_t(((flags >> 3) & 1) << 1 | 0x04);
  def.cfg.c2 = uint8_t(0x01 | ((flags & 3) != 0 ? 1 : 0) << 1);
  def.cfg.ext_value = 0xFFFF;
  // Bit 0 takes desc bit 6 and the length sits from bit 3 up: 2 bytes with desc bit 6 set give
  // 0x11. Readers get the length back with len_sync >> 3.
  def.len_sync = uint8_t(((desc >> 6) & 1) | length << 3);
  def.ext_a = def.ext_b = 255;
  uint8_t held = 0;
  // Reverses desc bits 0-5 into bits 7-2, so desc 0x03 becomes 0xC0. Bit 0 stays clear, which
  // tells query_nv_info that there is no extended information yet.
  for (int bit = 0; bit <= 5; ++bit) {
    if (desc & (1 << bit)) held = uint8_t(held | 1 << (7 - bit));
  }
  def.snvt_flags = held;
  def.snvt_type = type;
  TavroNvDefinition dd{&def, nullptr};
  if (CreateNvInternal(dev, &index, count, &dd, 1, 1) != 0) return failed(w);
  if (!indicate(dev, TAVRO_PK_NV_DEFINED, uint16_t(index))) return failed(w);
  ok(w);
}

void nv_remove(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint32_t index = NmBe16(r->data + 1), count = NmBe16(r->data + 3);
  // Only variables behind the static ones can be removed; a range that starts lower is refused
  // whole, before anything is deleted.
  if (index < dev->node.sd.static_nvs) return failed(w);
  bool lost = false;
  // The range is cut at the table size, and entries that DeleteNvInternal refuses are passed over,
  // so gaps in the range do not stop the removal.
  for (uint32_t i = index; i < index + count && i < nv_size(dev); ++i) {
    if (DeleteNvInternal(dev, int32_t(i), TAVRO_UPD_WRITE) != 0) continue;
    // indicate stands left of the || so that it still runs after an earlier indication was lost;
    // swapping the operands would silence all later ones. The loop goes on, and the loss only
    // turns the final answer into a failure.
    lost = !indicate(dev, TAVRO_PK_NV_REMOVED, uint16_t(i)) || lost;
  }
  sync_or(dev, "Could not sync configuration data (ENMNvRemove)");
  if (lost) return failed(w);
  ok(w);
}

// Bytes [offset, offset + count) of a text, zero-filled beyond its end;
// false for an offset past its end.
bool put_text(NmWork* w, const char* text, uint32_t offset, uint32_t count) {
  const uint32_t len = text != nullptr ? uint32_t(strnlen(text, kMaxText + 1)) : 0;
  // An offset equal to the length is accepted and yields zeros only. For \"abc\", offset 2 and
  // count 4 put 'c', 0, 0, 0. A null text counts as length 0, so only offset 0 passes.
  if (offset > len) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = offset + i;
    NmPut(w, at < len ? uint8_t(text[at]) : 0);
  }
  return true;
}

void put_name(NmWork* w, const TavroNvEntry& e) {
  // Always 16 bytes, with no stop at a zero, so what follows a name has a fixed place.
  for (uint32_t i = 0; i < kNameBytes; ++i) NmPut(w, uint8_t(e.name[i]));
}

void query_nv_info(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  const uint8_t type = d[1];
  const int32_t index = int32_t(NmBe16(d + 2));
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr) return reason(w, 0);
  // An element of an array describes itself by its first element.
  const TavroNvEntry* f = e;
  // An element with array_offset 2 at index 12 is described by entry 10. Length, configuration and
  // array_offset still come from e, the descriptive fields from f. If the first element is
  // missing, the element describes itself.
  if (e->array_offset > 0) {
    const TavroNvEntry* first = GetNvTabEntry(dev, index - e->array_offset);
    if (first != nullptr) f = first;
  }
  // Bit 0 of snvt_flags guards the whole extended part: while it is clear, ext_flags and the
  // fields behind it are not reported. In ext_flags 0x01 stands for max_rate, 0x02 for rate, 0x04
  // for the name and 0x08 for the text.
  const bool ext = (f->snvt_flags & 0x01) != 0;
  ok(w);
  switch (type) {
    case 0: {
      // Low bits 2 for a dynamic and 1 for a static variable, the length from bit 3 up: a dynamic
      // one of 2 bytes answers 0x12.
      NmPut(w, uint8_t((e->dynamic ? 2 : 1) | (e->len_sync >> 3) << 3));
      const TavroNvCfgBlock& c = e->cfg;
      NmPut(w, uint8_t(((c.c0 >> 1) & 1) << 4 | ((c.c1 >> 1) & 1) << 3 | (c.c0 & 1) << 2 | ((c.c2 >> 1) & 3)));
      NmPut(w, uint8_t(NmDescriptorFlags(f->snvt_flags) & 0x7F));
      NmPut(w, f->snvt_type);
      if (ext) {
        const uint8_t x = f->ext_flags;
        // The five flags go out in reverse order from bit 7 down, so ext_flags 0x05 is sent as
        // 0xA0.
        NmPut(w, uint8_t((x & 0x01) << 7 | (x & 0x02) << 5 | (x & 0x04) << 3 | (x & 0x08) << 1 | (x & 0x10) >> 1));
        NmPut16(w, f->array_count);
      } else {
        // Zeros keep array_offset at the same place whether or not there is extended information;
        // only the name at the end makes the answer longer.
        NmPut(w, 0);
        NmPut16(w, 0);
      }
      NmPut16(w, e->array_offset < 0 ? 0 : uint32_t(e->array_offset));
      if (ext && (f->ext_flags & 0x04)) put_name(w, *f);
      return;
    }
    case 1:
      NmPut(w, ext && (f->ext_flags & 0x02) ? f->rate : 0);
      NmPut(w, ext && (f->ext_flags & 0x01) ? f->max_rate : 0);
      return;
    case 2:
      if (ext && (f->ext_flags & 0x04)) {
        put_name(w, *f);
      } else {
        for (uint32_t i = 0; i < kNameBytes; ++i) NmPut(w, 0);
      }
      return;
    case 3: {
      if (r->length < 7) return failed(w);
      const uint32_t offset = NmBe16(d + 4), count = d[6];
      NmPut(w, uint8_t(count));
      const char* text = ext && (f->ext_flags & 0x08) ? f->text : nullptr;
      // The count byte is already in the answer here; reason removes it again.
      if (!put_text(w, text, offset, count)) return reason(w, ENM_BAD_ARGUMENT);
      return;
    }
    case 4:
      NmPut(w, f->snvt_type);
      return;
    default:
      return reason(w, ENM_UNKNOWN);
  }
}

void query_node_info(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  const uint8_t type = d[1];
  const uint32_t offset = NmBe16(d + 2), count = d[4];
  // Type 3, the self-documentation string, is the only one answered. A count of 255 is refused.
  if (type != 3 || count >= 255) return failed(w);
  const char* s = dev->node.sd.sd;
  const uint32_t len = uint32_t(strnlen(s, TAVRO_SD_STRING - 1));
  if (offset > len) return failed(w);
  ok(w);
  const uint32_t n = std::min(count, len);
  NmPut(w, uint8_t(n));
  // The string and its terminating zero when shorter than count.
  const uint32_t bytes = len < count ? len + 1 : count;
  for (uint32_t i = 0; i < bytes; ++i) NmPut(w, offset + i < len ? uint8_t(s[offset + i]) : 0);
}

void update_nv_info(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  const uint32_t len = r->length;
  const uint8_t type = d[1];
  const int32_t index = int32_t(NmBe16(d + 2));
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  if (e == nullptr) return failed(w);
  // The block starts as a copy of the entry's present values, because UpdateSnvtExtEntry is given
  // all fields at once; each case then replaces only its own.
  TavroNvExtBlock x{};
  x.ext_flags = e->ext_flags;
  x.max_rate = e->max_rate;
  x.rate = e->rate;
  std::memcpy(x.name, e->name, TAVRO_NV_NAME);
  x.array_count = e->array_count;
  x.text = e->text;
  switch (type) {
    case 1: {
      if (len < 7) return failed(w);
      const uint8_t flag = d[4];
      // The clear bits are handled before the set bits, so when a message carries both for one
      // rate, the new value wins.
      if (flag & 0x04) x.ext_flags = uint8_t(x.ext_flags & ~0x02);
      if (flag & 0x08) x.ext_flags = uint8_t(x.ext_flags & ~0x01);
      if (flag & 0x01) {
        x.ext_flags |= 0x02;
        x.rate = d[5];
      }
      if (flag & 0x02) {
        x.ext_flags |= 0x01;
        x.max_rate = d[6];
      }
      break;
    }
    case 2: {
      std::memset(x.name, 0, sizeof x.name);
      // The table's minimum length of 5 keeps len - 4 from wrapping. The name was cleared first,
      // so a shorter one leaves nothing of the old behind.
      const uint32_t n = std::min<uint32_t>(kNameBytes, len - 4);
      for (uint32_t i = 0; i < n && d[4 + i] != 0; ++i) x.name[i] = char(d[4 + i]);
      x.ext_flags |= 0x04;
      break;
    }
    case 3: {
      if (len < 7) return failed(w);
      const uint32_t n = d[4], offset = NmBe16(d + 5);
      if (len < 7 + n) return failed(w);
      const uint32_t old = e->text != nullptr ? uint32_t(strnlen(e->text, kMaxText + 1)) : 0;
      // The text is patched, not replaced: 4 bytes at offset 4 over a 6-character text give 8
      // characters, the first four unchanged. The result never shrinks, and calloc fills a gap
      // between the old end and the offset with zeros.
      const uint32_t size = std::max(old, offset + n);
      if (size > kMaxText) return reason(w, ENM_BAD_ARGUMENT);
      char* text = static_cast<char*>(std::calloc(size + 1, 1));
      if (text == nullptr) {
        _ErrorFunctionLong(kMemoryWarning, "Could not get memory for query info sd textmessage!");
        return failed(w);
      }
      if (old != 0) std::memcpy(text, e->text, old);
      std::memcpy(text + offset, d + 7, n);
      x.ext_flags |= 0x08;
      x.text = text;
      e->snvt_flags |= 0x01;
      // The buffer is freed right after this call whatever its result, so UpdateSnvtExtEntry must
      // not keep the pointer in x.text.
      int done = UpdateSnvtExtEntry(dev, index, &x, 1);
      std::free(text);
      if (!done) return failed(w);
      break;
    }
    case 4:
      e->snvt_type = d[4];
      break;
    default:
      return failed(w);
  }
  // Without this bit query_nv_info would go on hiding the extended values just stored.
  e->snvt_flags |= 0x01;
  // Type 3 has made its update above and type 4 changed the entry directly, so only types 1 and 2
  // still need UpdateSnvtExtEntry; the record is queued here for all but type 3.
  if (type != 3) {
    if (type != 4 && !UpdateSnvtExtEntry(dev, index, &x, 0)) return failed(w);
    if (WriteNvRec(UNITMEM_OWN, dev, index, CFG_WRITE_QUEUED) < 0) TavroSyncFailed();
  }
  sync_or(dev, "Could not sync configuration data (ENMUpdateNvInfo)");
  if (!indicate(dev, TAVRO_PK_NV_INFO, uint16_t(index))) return failed(w);
  ok(w);
}

void capability_info(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint32_t offset = NmBe16(r->data + 1), count = r->data[3];
  const TavroSelfDocRec& sd = dev->node.sd;
  // The two extra bytes are for the long form of the alias count. put does not check the bound, so
  // a field added below needs a larger kCapabilityImage.
  uint8_t img[kCapabilityImage + 2] = {};
  uint32_t n = 0;
  auto put = [&](uint8_t b) { img[n++] = b; };
  auto put16 = [&](uint32_t v) {
    put(uint8_t(v >> 8));
    put(uint8_t(v));
  };
  const uint8_t flags = uint8_t((sd.alias_flags & 1) << 7 | (sd.alias_flags & 2) << 5);
  // Six bits hold counts up to 62; 0x3F is the mark that a 16-bit count follows. A count of 63
  // thus already takes the long form and moves every later field by two bytes.
  if (sd.alias_count < 63) {
    put(uint8_t(flags | sd.alias_count));
  } else {
    put(uint8_t(flags | 0x3F));
    put16(sd.alias_count);
  }
  put16(uint32_t(strnlen(sd.sd, TAVRO_SD_STRING)));
  put16(sd.static_nvs);
  put16(18);
  for (uint8_t c : sd.cap) put(c);
  for (int i = 0; i < 4; ++i) put(0);
  put16(uint32_t(sd.domains));
  put16(uint32_t(sd.addresses));
  put16(uint32_t(sd.msg_tags16));
  put16(uint32_t(sd.capability));
  // Nothing beyond the image is answered.
  if (offset + count > n) return reason(w, ENM_BAD_ARGUMENT);
  ok(w);
  NmPutBytes(w, img + offset, count);
}

void set_nv(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (NodeApplLess(dev)) {
    w->send = 0;
    return;
  }
  const int32_t index = int32_t(NmBe16(r->data + 1));
  TavroNvEntry* e = GetNvTabEntry(dev, index);
  // The table's minimum of 4 leaves at least one value byte. A value shorter than the variable is
  // accepted, a longer one refused.
  const uint32_t value = r->length - 3u;
  if (e == nullptr || (e->len_sync >> 3) < value) return reason(w, ENM_BAD_INDEX);
  // The application's confirmation of the update sends the answer.
  if (r->service == TAVRO_SVC_REQUEST && TavroAllocRespOut(r, 0, ENM_OK) == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, "Could not get memory for resp message!");
    w->send = 0;
    return;
  }
  // The same message is turned into an incoming variable update. Everything must be filled in, and
  // the three bytes of sub-code and index skipped, before it is queued, since from then on it
  // belongs to the receive path.
  r->head.kind = TAVRO_PK_NV_IN;
  r->nm = 1;
  r->nv_index = int16_t(index);
  r->nv_selector = int16_t(e->cfg.selector);
  IncPDUPtr(r, 3);
  QueueIncomingPacket(dev, r);
  SignalIncomingPacket(dev);
  w->code = ENM_OK;
  w->handed = 1;
}

struct Range {
  uint32_t first, last;  // last inclusive
};
Range range_of(const uint8_t* p, uint32_t size) {
  uint32_t first = NmBe16(p), last = NmBe16(p + 2);
  // For 15 entries, 3 to 0xFFFF becomes 3 to 14. An empty table gives last = 0 instead of
  // wrapping, so callers must still test against the size. first is not limited; a first beyond
  // last makes an empty range.
  if (last == 0xFFFF || last >= size) last = size == 0 ? 0 : size - 1;
  return {first, last};
}
// True only for the literal 0 to 0xFFFF; an explicit range that happens to cover the table takes
// the entry-by-entry path.
bool whole(const uint8_t* p) { return NmBe16(p) == 0 && NmBe16(p + 2) == 0xFFFF; }

void reset_nv_config(TavroUnitCtx* dev, int32_t i, bool move_item, int persist) {
  TavroNvEntry* e = GetNvTabEntry(dev, i);
  if (e == nullptr) return;
  const uint32_t item = tavro_sel_item(uint32_t(i), false);
  // The item leaves the index while the entry still has its old selector and returns after the new
  // one is set. With move_item false the index is left stale, and the caller must run
  // RestoreSelectorIndexTab afterwards.
  if (move_item) RemoveNvIndex(dev, item);
  TavroNvCfgBlock& c = e->cfg;
  // Only c0, bit 1 of c1 and bits 1-2 of c2 survive the reset. Subtracting the index gives each
  // variable a selector of its own.
  c.c1 = uint8_t(c.c1 & 0x02);
  c.c2 = uint8_t(c.c2 & 0x06);
  c.selector = uint16_t(TAVRO_SELECTOR_UNBOUND - i);
  c.addr_index = TAVRO_NONE16;
  c.ext_value = TAVRO_NONE16;
  if (move_item) InsertNvIndex(dev, item);
  if (persist && WriteNvRec(UNITMEM_OWN, dev, i, CFG_WRITE_QUEUED) < 0) TavroSyncFailed();
}

void reset_alias(TavroUnitCtx* dev, int32_t i, bool move_item, int persist) {
  TavroAliasEntry& a = dev->node.aliases[i];
  // An unused alias has nothing to take out of the tables, but its record is still written when
  // persist is set. Unlike a variable, the alias is not put back into the index.
  if (a.in_use) {
    RemoveAliasEntry(dev, i);
    if (move_item) RemoveNvIndex(dev, tavro_sel_item(uint32_t(i), true));
  }
  a.in_use = 0;
  if (persist && WriteAliasRec(UNITMEM_OWN, dev, i, CFG_WRITE_QUEUED) < 0) {
    _ErrorFunctionLong(kSyncWarning, "Could not sync configuration data (_ENMInitNvAliasConfig)");
  }
}

void initialize(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  const uint32_t len = r->length;
  const uint8_t what = d[1];
  if (what != 1 && len < 6) return failed(w);
  switch (what) {
    case 1: {
      // Everything is reset in memory with persist off, because a single rewrite of the file at
      // the end replaces the many single records.
      for (int32_t i = 0; i < TavroDomainCount(dev); ++i) LeaveDomain(dev, i, -1, 0);
      const uint8_t none[TAVRO_ADDR_BYTES] = {};
      for (int32_t i = 0; i < TavroAddressCount(dev); ++i) UpdateAddress(dev, i, none, 0);
      for (int32_t i = 0; i < TavroAliasCount(dev); ++i) reset_alias(dev, i, false, 0);
      for (uint32_t i = 0; i < nv_size(dev); ++i) reset_nv_config(dev, int32_t(i), false, 0);
      // One rebuild for all the resets above, which left the index alone. It comes before the
      // dynamic variables are deleted one by one.
      RestoreSelectorIndexTab(dev);
      TavroCfgByte(dev, 24) = uint8_t(TavroCfgByte(dev, 24) & ~0x10);
      TavroCfgByte(dev, 15) = 0;
      MapEIAConfigToQnConfig(dev, &dev->node.kdi.cfg);
      bool lost = false;
      for (uint32_t i = 0; i < nv_size(dev); ++i) {
        TavroNvEntry* e = GetNvTabEntry(dev, int32_t(i));
        if (e == nullptr || !e->dynamic) continue;
        if (DeleteNvInternal(dev, int32_t(i), 0) == 0) lost = !indicate(dev, TAVRO_PK_NV_REMOVED, uint16_t(i)) || lost;
      }
      if (len >= 3 && d[2] != 0) {
        const uint8_t state = d[2];
        TavroSetNodeState(dev, state);
        // States 2 and 3 make the node unconfigured, all others configured. The indication is
        // chosen separately: state 6 is configured yet reported offline, and a state other than 2,
        // 3, 4 and 6 gives none.
        if (state == 2 || state == 3) {
          GoUnconfiguredNode(dev);
        } else {
          GoConfiguredNode(dev);
        }
        uint8_t kind = state == 4 ? TAVRO_PK_ONLINE : (state == 2 || state == 3 || state == 6) ? TAVRO_PK_OFFLINE : 0;
        if (kind != 0 && !indicate(dev, kind, 0, "Could not get memory for change node mode event!")) {
          w->send = 0;
          return;
        }
      }
      // The image is taken at this call, so changes that belong in the file have to be made before
      // it.
      if (CfgFileRewrite(dev) < 0) _ErrorFunctionLong(kMemoryWarning, "Could not write node memory to file!");
      if (lost) return failed(w);
      return ok(w);
    }
    case 2: {
      Range g = range_of(d + 2, uint32_t(TavroDomainCount(dev)));
      // Passing this test means the table is not empty, so g.last is a valid index and the loop
      // needs no further bound. The other ranges test inside their loops instead and answer ok
      // when nothing lies in range.
      if (int32_t(g.first) >= TavroDomainCount(dev)) return reason(w, ENM_NO_MORE);
      for (uint32_t i = g.first; i <= g.last; ++i) LeaveDomain(dev, int32_t(i), -1, 1);
      sync_or(dev, "Could not sync configuration data (ENMInitDomain)");
      return ok(w);
    }
    case 3: {
      Range g = range_of(d + 2, uint32_t(TavroAddressCount(dev)));
      const uint8_t none[TAVRO_ADDR_BYTES] = {};
      for (uint32_t i = g.first; int32_t(i) < TavroAddressCount(dev) && i <= g.last; ++i) {
        UpdateAddress(dev, int32_t(i), none, TAVRO_UPD_WRITE);
      }
      sync_or(dev, "Could not sync configuration data (ENMInitAddress)");
      return ok(w);
    }
    case 5: {
      const bool all = whole(d + 2);
      Range g = range_of(d + 2, nv_size(dev));
      for (uint32_t i = g.first; i < nv_size(dev) && i <= g.last; ++i) reset_nv_config(dev, int32_t(i), !all, 1);
      // Resetting everything skips the index item by item and rebuilds it once here.
      if (all) RestoreSelectorIndexTab(dev);
      sync_or(dev, "Could not sync configuration data (ENMUpdateNvConfig)");
      return ok(w);
    }
    case 6: {
      const bool all = whole(d + 2);
      Range g = range_of(d + 2, uint32_t(TavroAliasCount(dev)));
      for (uint32_t i = g.first; int32_t(i) < TavroAliasCount(dev) && i <= g.last; ++i) {
        reset_alias(dev, int32_t(i), !all, 1);
      }
      if (all) RestoreSelectorIndexTab(dev);
      sync_or(dev, "Could not sync configuration data (ENMInitNvAliasConfig)");
      return ok(w);
    }
    default:
      return reason(w, ENM_UNKNOWN);
  }
}

// Create and Update.
void create(TavroMsgIn* r, NmWork* w, bool request) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  const uint32_t len = r->length;
  const bool is_create = d[0] == 0x21;
  // Set and queued before the request is checked, so even a create or update that is refused below
  // leaves the flag on.
  dev->node.flags.ecs_used = 1;
  if (WriteFlagsRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) {
    _ErrorFunctionLong(kSyncWarning, is_create ? "Could not sync configuration data (ENMCreate)"
                                               : "Could not sync configuration data (ENMUpdate)");
  }
  const uint32_t index = NmBe16(d + 2);
  switch (d[1]) {
    case 2: {
      if (len < 4 + 15) return failed(w);
      const uint8_t* n = d + 4;
      if (int32_t(index) >= TavroDomainCount(dev)) return reason(w, ENM_BAD_INDEX);
      const uint8_t length = n[8];
      // The length is checked before the entry is built, so a refused request leaves the domain
      // unchanged.
      if (!(length == 0 || length == 1 || length == 3 || length == 6 || length == 255)) {
        return reason(w, ENM_BAD_ARGUMENT);
      }
      uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
      std::memcpy(e, n, 6);
      e[6] = n[6];
      // The low seven bits move up by one and the top bit picks the update function: 0x85 stores
      // 0x0A and goes to UpdateDomainInternal, 0x05 stores the same and goes to
      // UpdateCloneDomainInternal.
      e[7] = uint8_t((n[7] & 0x7F) << 1);
      e[8] = length;
      std::memcpy(e + 9, n + 9, 6);
      int res = (n[7] & 0x80) ? UpdateDomainInternal(dev, int32_t(index), e)
                              : UpdateCloneDomainInternal(dev, int32_t(index), e);
      if (res != 0 && res != 8) return reason(w, ENM_BAD_ARGUMENT);
      const int32_t reception = NmReceptionDomain(r);
      sync_or(dev, "Could not sync configuration data (ENMUpdateDomain)");
      // When length 255 is written to the very domain the message came in on, no answer is sent.
      // For another length, a request's message is adapted to the changed entry below, unless it
      // is marked TAVRO_AB_FLEX.
      if (length == 255 && int32_t(index) == reception) {
        w->send = 0;
        return;
      }
      if (request && int32_t(index) == reception && !(r->addr_byte & TAVRO_AB_FLEX)) {
        ChangeDomain(&dev->node.domains[index], r);
      }
      return ok(w);
    }
    case 3: {
      if (len < 4 + 7) return failed(w);
      const uint8_t* n = d + 4;
      const uint32_t domain = NmBe16(n + 5);
      if (int32_t(index) >= TavroAddressCount(dev) || int32_t(domain) >= TavroDomainCount(dev)) {
        return reason(w, ENM_BAD_INDEX);
      }
      uint8_t e[TAVRO_ADDR_BYTES] = {};
      const uint8_t kind = n[0], target = n[1];
      const uint8_t dbit = uint8_t(domain & 1);
      // A group's size is in the low bits of kind and its number is split. Kind 0x85, target 0x43
      // and domain 1 store e[5] = 5, e[1] = 0x0D and e[6] = 1, from which enumerate rebuilds 0x85
      // and 0x43.
      if (kind & 0x80) {
        e[0] = TAVRO_ADDR_GROUP;
        e[5] = kind & 0x7F;
        e[1] = uint8_t((target & 0x3F) << 2 | dbit);
        e[6] = uint8_t(target >> 6);
        e[2] = TavroSwapNibbles(n[2]);
        e[3] = TavroSwapNibbles(n[3]);
      } else {
        e[0] = kind;
        e[1] = kind == TAVRO_ADDR_SUBNET_NODE ? uint8_t((target & 0x7F) << 1 | dbit)
               : kind == TAVRO_ADDR_BROADCAST ? uint8_t((target & 0x3F) << 2 | dbit)
               : kind == TAVRO_ADDR_UNBOUND   ? target
                                              : dbit;
        // Nibbles are stored swapped and enumerate swaps them back. Of n[3] only the low nibble is
        // kept here, so 0x04 is stored as 0x40.
        e[2] = TavroSwapNibbles(n[2]);
        e[3] = uint8_t((n[3] & 0x0F) << 4);
      }
      e[4] = n[4];
      // TAVRO_UPD_SYNC is passed along, which is why this case has no sync_or of its own.
      int res = UpdateAddress(dev, int32_t(index), e, TAVRO_UPD_WRITE | TAVRO_UPD_SYNC);
      if (res != 0 && res != 8) return reason(w, ENM_BAD_INDEX);
      return ok(w);
    }
    case 5: {
      if (len < 4 + 8) return failed(w);
      if (index >= nv_size(dev)) {
        UpdateLastError(dev, NM_ERR_NV);
        return reason(w, ENM_BAD_INDEX);
      }
      TavroNvCfgBlock c = ext_block(d + 4);
      UpdateNv(&c, int32_t(index), dev);
      sync_or(dev, "Could not sync configuration data (ENMUpdateNvConfig)");
      return ok(w);
    }
    case 6: {
      if (len < 4 + 10) return failed(w);
      if (int32_t(index) >= TavroAliasCount(dev)) return failed(w);
      TavroNvCfgBlock c = ext_block(d + 4);
      // The primary index follows the 8-byte configuration block that starts at d + 4.
      const uint16_t primary = uint16_t(NmBe16(d + 12));
      if (!UpdateAlias(&c, primary, int32_t(index), dev)) return reason(w, 0);
      sync_or(dev, "Could not sync configuration data (ENMUpdateNvAliasConfig)");
      return ok(w);
    }
    default:
      return reason(w, ENM_UNKNOWN);
  }
}

void enumerate(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  uint32_t index = NmBe16(d + 2);
  const TavroNode& node = dev->node;
  switch (d[1]) {
    case 2: {
      // Domains are read at exactly the index given. The other kinds search from it for the next
      // entry to report and answer with the index found, so a tool can continue from that index
      // plus one until ENM_NO_MORE.
      if (int32_t(index) >= TavroDomainCount(dev)) return reason(w, ENM_NO_MORE);
      uint8_t q[15];
      _QueryDomain(dev, int32_t(index), q);
      ok(w);
      NmPut16(w, index);
      NmPutBytes(w, q, 15);
      return;
    }
    case 3:
      for (; int32_t(index) < TavroAddressCount(dev); ++index) {
        const uint8_t* b = node.addrs[index].b;
        if (b[0] == 0 && b[1] == 0) continue;
        ok(w);
        NmPut16(w, index);
        if (b[0] == TAVRO_ADDR_GROUP) {
          NmPut(w, uint8_t(0x80 | (b[5] & 0x7F)));
          NmPut(w, uint8_t(((b[1] >> 2) & 0x3F) | (b[6] & 1) << 6));
        } else {
          NmPut(w, b[0]);
          NmPut(w, b[0] == TAVRO_ADDR_SUBNET_NODE ? uint8_t(b[1] >> 1)
                   : b[0] == TAVRO_ADDR_BROADCAST ? uint8_t(b[1] >> 2)
                                                  : b[1]);
        }
        NmPut(w, TavroSwapNibbles(b[2]));
        NmPut(w, TavroSwapNibbles(b[3]));
        NmPut(w, b[4]);
        NmPut(w, 0);
        NmPut(w, b[1] & 1);
        return;
      }
      return reason(w, ENM_NO_MORE);
    case 5:
      for (; index < nv_size(dev); ++index) {
        const TavroNvEntry* e = GetNvTabEntry(dev, int32_t(index));
        if (e == nullptr) continue;
        ok(w);
        NmPut16(w, index);
        put_ext_block(w, e->cfg);
        return;
      }
      return reason(w, ENM_NO_MORE);
    case 6:
      for (; int32_t(index) < TavroAliasCount(dev); ++index) {
        const TavroAliasEntry& a = node.aliases[index];
        // An alias in use is also passed over when its selector is above 8191 and it has no
        // address entry.
        if (!a.in_use || (a.cfg.selector > 8191 && a.cfg.addr_index == TAVRO_NONE16)) continue;
        ok(w);
        NmPut16(w, index);
        put_ext_block(w, a.cfg);
        NmPut16(w, a.primary);
        return;
      }
      return reason(w, ENM_NO_MORE);
    default:
      return reason(w, ENM_UNKNOWN);
  }
}

void set_auth(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t* d = r->data;
  if (d[1] != 2) return reason(w, ENM_UNKNOWN);
  const uint32_t index = NmBe16(d + 2);
  const uint8_t* key = d + 5;
  if (index == 0xFFFF) {
    for (int32_t i = 0; i < TavroDomainCount(dev); ++i) {
      // For index 0xFFFF the bytes are increments added to every domain's key, each modulo 256
      // with no carry to its neighbour: 0xF0 plus 0x20 gives 0x10. A single index replaces the key
      // instead.
      for (int k = 0; k < 6; ++k) node_key(dev, i)[k] = uint8_t(node_key(dev, i)[k] + key[k]);
    }
  } else if (int32_t(index) < TavroDomainCount(dev)) {
    std::memcpy(node_key(dev, int32_t(index)), key, 6);
  } else {
    return reason(w, ENM_BAD_ARGUMENT);
  }
  // The keys are stored: a reset keeps them.
  bool failed_write = false;
  for (int32_t i = 0; i < TavroDomainCount(dev); ++i) {
    // The loop goes on after a failed write, so the other selected domains are still queued.
    if ((index == 0xFFFF || int32_t(index) == i) && WriteDomRec(UNITMEM_OWN, dev, i, CFG_WRITE_QUEUED) < 0) {
      failed_write = true;
    }
  }
  // The sync is not tried once a write has failed. Either failure is only reported; the new keys
  // are in effect in memory and the answer is ok.
  if (failed_write || UnitMemFileSync(dev) < 0) TavroSyncFailed();
  ok(w);
}

}  // namespace

bool EnmKnows(uint8_t sub) {
  for (const Sub& s : kSubs) {
    if (s.sub == sub) return true;
  }
  return false;
}

void NmWink(TavroMsgIn* r, NmWork* w, bool request) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t sub = r->data[0];
  const Sub* s = nullptr;
  for (const Sub& x : kSubs) {
    if (x.sub == sub) s = &x;
  }
  if (s == nullptr) return reason(w, ENM_UNKNOWN);
  // Both refusals answer without a reason byte, unlike an unknown sub-code. The length test has to
  // come before the switch, as the handlers read their fixed fields unchecked.
  if (r->length < s->min || (s->refused_classic && dev->params.w[TAVRO_QN_CLASSIC] != 0)) return failed(w);
  switch (sub) {
    case 1:
      return install(r, w);
    case 2:
      return nv_define(r, w);
    case 3:
      return nv_remove(r, w);
    case 4:
      return query_nv_info(r, w);
    case 5:
      return query_node_info(r, w);
    case 6:
      return update_nv_info(r, w);
    case 7:
      return capability_info(r, w);
    case 8:
      return set_nv(r, w);
    case 0x20:
      return initialize(r, w);
    case 0x21:
    case 0x25:
      // Both codes share one handler, which tells them apart only for its error text. It alone
      // needs request, to decide whether the message must follow a changed domain.
      return create(r, w, request);
    case 0x26:
      return enumerate(r, w);
    case 0x81:
      return set_auth(r, w);
    default:
      return reason(w, ENM_UNKNOWN);
  }
}
