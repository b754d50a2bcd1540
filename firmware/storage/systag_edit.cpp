/*
 * Keeps a set of tags in fixed slots so that it can be changed freely and then written out as a
 * fresh block. Import empties the buffer and loads the tags of a block, write, delete and merge
 * work on the slots, and export lays the used slots out behind a new signature. The index leads
 * from a tag id to its slot number and the slot names its id, so both have to change together.
 */
#include "firmware/storage/systag_edit.h"

#include <cstring>
#include <new>

namespace {
// One index entry for each 16-bit id, which makes 128 KiB per buffer.
constexpr uint32_t kIndexSize = 65536;
}

// Slot numbers are kept as int16_t with -1 for none, so n has to stay at 32768 or below.
SystagEditBuffer* _systag_edit_alloc(uint32_t n) {
  if (n == 0) return nullptr;
  auto* b = new (std::nothrow) SystagEditBuffer{n, nullptr, nullptr};
  if (b == nullptr) return nullptr;
  b->index = new (std::nothrow) int16_t[kIndexSize];
  b->slots = new (std::nothrow) SystagEditSlot[n];
  if (b->index == nullptr || b->slots == nullptr) {
    // Both pointers start as null, so a half-made buffer can be freed the same way as a full one.
    _systag_edit_free(b);
    return nullptr;
  }
  for (uint32_t i = 0; i < kIndexSize; ++i) b->index[i] = -1;
  for (uint32_t i = 0; i < n; ++i) {
    b->slots[i].id = -1;
    b->slots[i].length = -1;
    std::memset(b->slots[i].data, 0xFF, sizeof b->slots[i].data);
  }
  return b;
}

void _systag_edit_free(SystagEditBuffer* b) {
  if (b == nullptr) return;
  delete[] b->index;
  delete[] b->slots;
  delete b;
}

// The pointer leads into the buffer itself; once the tag is deleted, the slot may be reused for
// another id.
SystagEditSlot* _systag_edit_access(SystagEditBuffer* b, uint32_t id) {
  if (b == nullptr || id >= kIndexSize) return nullptr;
  int16_t s = b->index[id];
  return s < 0 ? nullptr : &b->slots[s];
}

int _systag_edit_read(SystagEditBuffer* b, uint32_t id, void* data, uint32_t length) {
  if (data == nullptr || id >= kIndexSize) return SYSTAG_EGENERIC;
  SystagEditSlot* s = _systag_edit_access(b, id);
  if (s == nullptr) return SYSTAG_EGENERIC;
  // A short buffer gets the start of the value: 4 bytes asked of a 6-byte tag return 4, with no
  // sign of the rest.
  uint32_t n = length < uint32_t(s->length) ? length : uint32_t(s->length);
  std::memcpy(data, s->data, n);
  return int(n);
}

// An existing tag keeps its slot and so its place in an export; a new one takes the first free
// slot. With no slot free the buffer is unchanged.
int _systag_edit_write(SystagEditBuffer* b, uint32_t id, const void* data, uint32_t length) {
  if (b == nullptr || data == nullptr || length >= 256 || id >= kIndexSize) return SYSTAG_EGENERIC;
  SystagEditSlot* s = _systag_edit_access(b, id);
  if (s == nullptr) {
    for (uint32_t i = 0; i < b->n; ++i) {
      if (b->slots[i].id == -1) {
        s = &b->slots[i];
        s->id = int32_t(id);
        b->index[id] = int16_t(i);
        break;
      }
    }
    if (s == nullptr) return SYSTAG_EGENERIC;
  }
  // Wipes the rest of a longer old value. It runs before the copy, so data must not point into
  // this same slot, and a merge needs two different buffers.
  std::memset(s->data, 0xFF, sizeof s->data);
  std::memcpy(s->data, data, length);
  s->length = int32_t(length);
  return int(length);
}

// Deleting a tag that is not there also returns 0.
int _systag_edit_delete(SystagEditBuffer* b, uint32_t id) {
  if (b == nullptr || id >= kIndexSize) return SYSTAG_EGENERIC;
  int16_t i = b->index[id];
  if (i >= 0) {
    b->slots[i].id = -1;
    b->slots[i].length = -1;
    std::memset(b->slots[i].data, 0xFF, sizeof b->slots[i].data);
    b->index[id] = -1;
  }
  return 0;
}

int _systag_edit_import(SystagEditBuffer* b, const uint8_t* block, int32_t length) {
  if (b == nullptr || length < 0) return SYSTAG_EGENERIC;
  for (uint32_t i = 0; i < kIndexSize; ++i) b->index[i] = -1;
  for (uint32_t i = 0; i < b->n; ++i) {
    b->slots[i].id = -1;
    b->slots[i].length = -1;
    std::memset(b->slots[i].data, 0xFF, sizeof b->slots[i].data);
  }
  return _systag_iterate(
      block, uint32_t(length),
      [](void* user, uint32_t id, uint32_t len, const uint8_t* data) -> int {
        // Leaves out the signature, since export writes its own. The skipped tag still counts: a
        // signature and three tags return 4.
        if (id == 0 || id == 0xFFFF) return 0;
        // When the slots run out, the import stops there and returns the count reached so far.
        return _systag_edit_write(static_cast<SystagEditBuffer*>(user), id, data, len) < 0 ? -1 : 0;
      },
      b);
}

int _systag_edit_export(const SystagEditBuffer* b, uint8_t* area, uint32_t length) {
  if (b == nullptr || length < 16) return SYSTAG_EGENERIC;
  SystagList list;
  // Fills the area with 0xFF first, so the end mark is already in place behind the last tag.
  if (_systag_list_initram(&list, area, length) != 0) return SYSTAG_EGENERIC;
  for (uint32_t i = 0; i < b->n; ++i) {
    const SystagEditSlot& s = b->slots[i];
    if (s.id < 0) continue;
    uint32_t len = uint32_t(s.length);
    uint32_t size = systag_tag_size(len);
    // The 4 bytes taken off are for the end mark. In a 64-byte area 48 - 12 - 4 leaves 32, so a
    // first tag of 28 data bytes fits and one of 29, needing 36, gives -28. Tags placed before
    // that remain in the area.
    if (list.used >= list.capacity || list.capacity - list.used - 4 < size) return SYSTAG_ENOSPC;
    _systag_write32(area, list.used, systag_valid_header(uint32_t(s.id), len));
    std::memcpy(area + list.used + 4, s.data, len);
    list.used += size;
  }
  return 0;
}

int _systag_edit_merge(SystagEditBuffer* src, SystagEditBuffer* dst, const uint8_t* ops, uint32_t count,
                       uint32_t first_id) {
  if (src == nullptr || dst == nullptr || ops == nullptr) return SYSTAG_EGENERIC;
  // Added in 64 bits so that a large first_id cannot wrap past the check.
  if (uint64_t(first_id) + count > kIndexSize) return SYSTAG_EGENERIC;
  for (uint32_t i = 0; i < count; ++i) {
    // All operations are checked before the first change, so a bad one leaves dst untouched. A
    // failure in the second loop leaves the ids before it merged.
    if (ops[i] < SYSTAG_MERGE_ADD || ops[i] > SYSTAG_MERGE_DELETE) return SYSTAG_EGENERIC;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = first_id + i;
    SystagEditSlot* s = _systag_edit_access(src, id);
    SystagEditSlot* d = _systag_edit_access(dst, id);
    bool copy = false;
    switch (ops[i]) {
      case SYSTAG_MERGE_ADD:
        copy = s != nullptr && d == nullptr;
        break;
      case SYSTAG_MERGE_REPLACE:
        copy = s != nullptr;
        break;
      case SYSTAG_MERGE_MIRROR:
        copy = s != nullptr;
        // This is the difference from replace: a tag missing in src is also removed from dst.
        if (s == nullptr) _systag_edit_delete(dst, id);
        break;
      case SYSTAG_MERGE_KEEP:
        break;
      case SYSTAG_MERGE_DELETE:
        _systag_edit_delete(dst, id);
        break;
      default:
        break;
    }
    if (copy) {
      if (s->length < 0 || s->length > 255) return SYSTAG_EGENERIC;
      if (_systag_edit_write(dst, id, s->data, uint32_t(s->length)) < 0) return SYSTAG_EGENERIC;
    }
  }
  return 0;
}
