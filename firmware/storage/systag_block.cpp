/*
 * Builds, checks, repairs and searches tag blocks held in a byte area. A block is first made by
 * _systag_list_initram or located by one of the scans, which fill a SystagList; _systag_start and
 * _systag_find then work from that list, while _systag_iterate takes a bare block pointer. Every
 * walk steps from header to header by a size derived from the header's state and length, and ends
 * at the end mark. _systag_scan may write to the area to finish interrupted state changes, whereas
 * _systag_scan_ro leaves the bytes alone.
 */
#include "firmware/storage/systag_block.h"

#include <cstring>

// Assembled from single bytes, so it works at any alignment and on any host byte order;
// find_signature depends on this at odd offsets. The bytes D2 06 8C 4E give 0x4E8C06D2.
uint32_t _systag_read32(const uint8_t* b, uint32_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}
uint32_t _systag_read16(const uint8_t* b, uint32_t o) { return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8; }
uint32_t _systag_read8(const uint8_t* b, uint32_t o) { return b[o]; }
void _systag_write32(uint8_t* b, uint32_t o, uint32_t v) {
  b[o] = uint8_t(v);
  b[o + 1] = uint8_t(v >> 8);
  b[o + 2] = uint8_t(v >> 16);
  b[o + 3] = uint8_t(v >> 24);
}
void _systag_write16(uint8_t* b, uint32_t o, uint32_t v) {
  b[o] = uint8_t(v);
  b[o + 1] = uint8_t(v >> 8);
}
void _systag_write8(uint8_t* b, uint32_t o, uint32_t v) { b[o] = uint8_t(v); }

uint32_t _systag_readtag(const uint8_t* p) { return _systag_read32(p, 0); }

namespace {

// The first word is itself a valid tag header: state 3, length 8, id 0. A walk can therefore start
// at the signature and step over it as a 12-byte tag.
bool has_signature(const uint8_t* p) {
  return _systag_read32(p, 0) == SYSTAG_SIG0 && _systag_read32(p, 4) == SYSTAG_SIG1 &&
         _systag_read32(p, 8) == SYSTAG_SIG2;
}

// Does a state carry a length that is used to step over the tag?
bool state_has_length(uint32_t header) {
  switch (systag_state(header)) {
    case SYSTAG_ST_LENGTH:
      // With id 0xFFFF the length is not used and the walk moves on by the 4 header bytes.
      return systag_hdr_id(header) != 0xFFFF;
    case SYSTAG_ST_WRITTEN:
    case SYSTAG_ST_VALID:
    case SYSTAG_ST_DELETING:
    case SYSTAG_ST_DELETED:
      return true;
    default:
      return false;
  }
}

bool state_known(uint32_t state) {
  switch (state) {
    case SYSTAG_ST_EMPTY:
    case SYSTAG_ST_RESERVED:
    case SYSTAG_ST_LENGTH:
    case SYSTAG_ST_WRITTEN:
    case SYSTAG_ST_VALID:
    case SYSTAG_ST_DELETING:
    case SYSTAG_ST_DELETED:
      return true;
    default:
      return false;
  }
}

// States 7 and 1 are read as what the repair in walk_block turns them into, 3 and 0, so a lookup
// gives the same answer before and after a repair.
bool state_counts_valid(uint32_t state) { return state == SYSTAG_ST_VALID || state == SYSTAG_ST_WRITTEN; }
bool state_counts_deleted(uint32_t state) { return state == SYSTAG_ST_DELETED || state == SYSTAG_ST_DELETING; }

// Finds the signature, byte by byte.  Returns its offset or -1.
int64_t find_signature(const uint8_t* area, uint32_t length) {
  if (length < SYSTAG_SIG_LEN) return -1;
  for (uint32_t o = 0; o + SYSTAG_SIG_LEN <= length; ++o) {
    if (has_signature(area + o)) return o;
  }
  // The int64_t result keeps -1 apart from every possible uint32_t offset.
  return -1;
}

}  // namespace

uint32_t _systag_get_len(uint32_t header) { return state_has_length(header) ? systag_hdr_len(header) : 0; }

uint32_t _systag_get_totallen(uint32_t header) {
  // Five data bytes are padded to 8 and give 12 in all; a state without a length gives 4.
  return state_has_length(header) ? systag_tag_size(systag_hdr_len(header)) : 4;
}

// Steps by *header, not by the bytes at p, so the two must belong together. It knows no area
// length, so the block needs an end mark, as a successful scan confirms. At the end *header holds
// the end mark, and a further call returns null again.
uint8_t* _systag_next(uint8_t* p, uint32_t* header) {
  if (p == nullptr || header == nullptr || *header == SYSTAG_ENDMARK) return nullptr;
  uint8_t* n = p + _systag_get_totallen(*header);
  *header = _systag_readtag(n);
  return *header == SYSTAG_ENDMARK ? nullptr : n;
}

int _systag_list_initram(SystagList* list, uint8_t* area, uint32_t length) {
  if (list == nullptr || area == nullptr || length < 8) return SYSTAG_EGENERIC;
  std::memset(area, 0xFF, length);
  // A shorter area gets no signature and a capacity of 0, so _systag_start refuses it. With 64
  // bytes the signature fills 0 to 11, the terminator 60 to 63, capacity is 48 and used is 12.
  if (length >= SYSTAG_SIG_LEN + 4) {
    _systag_write32(area, 0, SYSTAG_SIG0);
    _systag_write32(area, 4, SYSTAG_SIG1);
    _systag_write32(area, 8, SYSTAG_SIG2);
  }
  std::memset(area + length - 4, 0, 4);
  list->block = area;
  list->capacity = length >= 16 ? length - 16 : 0;
  list->offset = 0;
  list->used = SYSTAG_SIG_LEN;
  list->kind = SYSTAG_LIST_RAM;
  return 0;
}

uint8_t* _systag_start(const SystagList* list, uint32_t* header) {
  if (list == nullptr || list->block == nullptr || list->capacity < SYSTAG_SIG_LEN) return nullptr;
  if (!has_signature(list->block)) return nullptr;
  if (header != nullptr) *header = SYSTAG_SIG0;
  return list->block;
}

// The last copy in the block decides, so the walk cannot stop at the first match. A deleted copy
// at 12 and a valid one at 24 give 24; a valid copy followed by a deleted one gives null.
uint8_t* _systag_find(const SystagList* list, uint32_t id) {
  if (_systag_start(list, nullptr) == nullptr) return nullptr;
  uint8_t* found = nullptr;
  uint32_t o = 0;
  while (o + 4 <= list->capacity) {
    uint32_t h = _systag_readtag(list->block + o);
    if (h == SYSTAG_ENDMARK) break;
    uint32_t size = _systag_get_totallen(h);
    if (o + size > list->capacity) break;  // a tag running past the block
    if (systag_hdr_id(h) == (id & 0xFFFF)) {
      uint32_t st = systag_state(h);
      if (state_counts_valid(st)) found = list->block + o;
      if (state_counts_deleted(st)) found = nullptr;
    }
    o += size;
  }
  return found;
}

// Walks the block behind the signature at off; repairs states 7 and 1 when
// repair is set.  Returns 0, -16 (repaired) or -5, and the end-mark and
// terminator offsets from the block start.
// *whole is false when the block has no end mark or no terminator inside
// the area.
static int walk_block(uint8_t* area, uint32_t length, uint32_t off, bool repair, uint32_t* used,
                      uint32_t* capacity, bool* whole) {
  int result = 0;
  uint32_t o = off;
  *whole = false;
  for (;;) {
    if (o + 4 > length) return SYSTAG_EIO;  // area ends without an end mark
    uint32_t h = _systag_readtag(area + o);
    if (h == SYSTAG_ENDMARK) break;
    uint32_t st = systag_state(h);
    if (!repair) {
      if (!state_known(st)) return SYSTAG_EGENERIC;
    } else if (!state_known(st)) {
      // In repair mode an unknown state is noted as -5 and the walk goes on by 4 bytes, so the end
      // mark can still be found.
      result = SYSTAG_EIO;
    } else if (st == SYSTAG_ST_WRITTEN || st == SYSTAG_ST_DELETING) {
      // Rewrites just the state bits: 0x1F040050 becomes 0x0F040050. Both changes, 7 to 3 and 1 to
      // 0, only clear bits.
      _systag_write32(area, o, systag_with_state(h, st == SYSTAG_ST_WRITTEN ? SYSTAG_ST_VALID : SYSTAG_ST_DELETED));
      // Does not cover up a -5 noted earlier; an unknown state met later still replaces -16.
      if (result == 0) result = SYSTAG_EREPAIRED;
    }
    o += _systag_get_totallen(h);
  }
  *used = o - off;
  // The read-only walk does not look for a terminator: capacity ends right behind the end mark, so
  // an end mark at 40 gives 44.
  if (!repair) {
    *capacity = *used + 4;
    *whole = true;
    return 0;
  }
  uint32_t t = o;
  while (t < length && area[t] == 0xFF) ++t;
  // Nothing but 0xFF up to the end of the area means there is no terminator, and *whole stays
  // false.
  if (t >= length) return SYSTAG_EIO;
  *capacity = t - off;
  *whole = true;
  return result;
}

// The list is filled whenever the block is whole, even if the result is -5 for an unknown state;
// otherwise it is left as it was.
int _systag_scan(SystagList* list, uint8_t* area, uint32_t length) {
  if (list == nullptr || area == nullptr) return SYSTAG_EIO;
  int64_t sig = find_signature(area, length);
  if (sig < 0) return SYSTAG_EIO;
  uint32_t off = uint32_t(sig);
  uint32_t used = 0, capacity = 0;
  bool whole = false;
  int r = walk_block(area, length, off, true, &used, &capacity, &whole);
  if (!whole) return SYSTAG_EIO;
  list->offset = off;
  list->used = used;
  list->capacity = capacity;
  list->block = area + off;
  return r;
}

// Every failure becomes -1 and leaves the list unchanged.
int _systag_scan_ro(SystagList* list, uint8_t* area, uint32_t length) {
  if (list == nullptr || area == nullptr) return SYSTAG_EGENERIC;
  int64_t sig = find_signature(area, length);
  if (sig < 0) return SYSTAG_EGENERIC;
  uint32_t off = uint32_t(sig);
  uint32_t used = 0, capacity = 0;
  bool whole = false;
  if (walk_block(area, length, off, false, &used, &capacity, &whole) != 0 || !whole) return SYSTAG_EGENERIC;
  list->offset = off;
  list->used = used;
  list->capacity = capacity;
  list->block = area + off;
  return 0;
}

// Reports each valid copy in block order, so duplicates arrive one after another and a callback
// that overwrites ends with the newest. A block given from its signature reports that too, as id
// 0. The call that returns non-zero is not counted.
int _systag_iterate(const uint8_t* block, uint32_t length, SystagIterateFn callback, void* user) {
  if (block == nullptr || callback == nullptr) return 0;
  int count = 0;
  uint32_t o = 0;
  while (o + 4 <= length) {
    uint32_t h = _systag_readtag(block + o);
    if (h == SYSTAG_ENDMARK) break;
    uint32_t size = _systag_get_totallen(h);
    if (state_counts_valid(systag_state(h))) {
      uint32_t len = systag_hdr_len(h);
      if (o + 4 + len > length) break;  // data would run past the given length
      if (callback(user, systag_hdr_id(h), len, block + o + 4) != 0) break;
      ++count;
    }
    o += size;
  }
  return count;
}
