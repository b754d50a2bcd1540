// System-tag block format, store-independent API and edit buffers.
#include "firmware/storage/systag.h"

#include "firmware/board/bsp_hooks.h"
#include "firmware/board/startup.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/systag_flash.h"
#include "firmware/storage/systag_onewire.h"
#include "firmware/storage/systag_ram.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

const uint32_t _systag_storeflags[SYSTAG_NSTORES + 1] = {SYSTAG_STORE_RAM, SYSTAG_STORE_FLASH, SYSTAG_STORE_ONEWIRE,
                                                         0};
SystagApi _systag_api;
SystagInfo* _systag_info = nullptr;
uint32_t _systag_info_cnt = 0;

// ------------------------------------------------------------------ block helpers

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

bool has_signature(const uint8_t* p) {
  return _systag_read32(p, 0) == SYSTAG_SIG0 && _systag_read32(p, 4) == SYSTAG_SIG1 &&
         _systag_read32(p, 8) == SYSTAG_SIG2;
}

// Does a state carry a length that is used to step over the tag?
bool state_has_length(uint32_t header) {
  switch (systag_state(header)) {
    case SYSTAG_ST_LENGTH:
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

bool state_counts_valid(uint32_t state) { return state == SYSTAG_ST_VALID || state == SYSTAG_ST_WRITTEN; }
bool state_counts_deleted(uint32_t state) { return state == SYSTAG_ST_DELETED || state == SYSTAG_ST_DELETING; }

// Finds the signature, byte by byte.  Returns its offset or -1.
int64_t find_signature(const uint8_t* area, uint32_t length) {
  if (length < SYSTAG_SIG_LEN) return -1;
  for (uint32_t o = 0; o + SYSTAG_SIG_LEN <= length; ++o) {
    if (has_signature(area + o)) return o;
  }
  return -1;
}

}  // namespace

uint32_t _systag_get_len(uint32_t header) { return state_has_length(header) ? systag_hdr_len(header) : 0; }

uint32_t _systag_get_totallen(uint32_t header) {
  return state_has_length(header) ? systag_tag_size(systag_hdr_len(header)) : 4;
}

uint8_t* _systag_next(uint8_t* p, uint32_t* header) {
  if (p == nullptr || header == nullptr || *header == SYSTAG_ENDMARK) return nullptr;
  uint8_t* n = p + _systag_get_totallen(*header);
  *header = _systag_readtag(n);
  return *header == SYSTAG_ENDMARK ? nullptr : n;
}

int _systag_list_initram(SystagList* list, uint8_t* area, uint32_t length) {
  if (list == nullptr || area == nullptr || length < 8) return SYSTAG_EGENERIC;
  std::memset(area, 0xFF, length);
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
      result = SYSTAG_EIO;
    } else if (st == SYSTAG_ST_WRITTEN || st == SYSTAG_ST_DELETING) {
      _systag_write32(area, o, systag_with_state(h, st == SYSTAG_ST_WRITTEN ? SYSTAG_ST_VALID : SYSTAG_ST_DELETED));
      if (result == 0) result = SYSTAG_EREPAIRED;
    }
    o += _systag_get_totallen(h);
  }
  *used = o - off;
  if (!repair) {
    *capacity = *used + 4;
    *whole = true;
    return 0;
  }
  uint32_t t = o;
  while (t < length && area[t] == 0xFF) ++t;
  if (t >= length) return SYSTAG_EIO;
  *capacity = t - off;
  *whole = true;
  return result;
}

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

// ------------------------------------------------------------------ the API

namespace {

constexpr rtems_name kLockName = rtems_build_name('T', 'A', 'G', 'M');

SystagInfo* find_info(uint32_t id) {
  for (uint32_t i = 0; i < _systag_info_cnt; ++i) {
    if (_systag_info[i].id == id) return &_systag_info[i];
  }
  return nullptr;
}

uint32_t info_flags(uint32_t id) {
  SystagInfo* e = find_info(id);
  return e != nullptr ? e->flags : 0;
}

// Takes the lock for one access; the destructor gives it back and turns the
// result into -14 when that fails.
class LockedAccess {
 public:
  LockedAccess() : ok_(_systag_lock() == 0) {}
  ~LockedAccess() = default;
  LockedAccess(const LockedAccess&) = delete;
  LockedAccess& operator=(const LockedAccess&) = delete;
  bool ok() const { return ok_; }
  int finish(int result) { return _systag_unlock() == 0 ? result : SYSTAG_ELOCK; }

 private:
  bool ok_;
};

}  // namespace

int _systag_lock() {
  if (_systag_api.lock == 0) return SYSTAG_ELOCK;
  return rtems_semaphore_obtain(_systag_api.lock, RTEMS_WAIT, RTEMS_NO_TIMEOUT) == RTEMS_SUCCESSFUL ? 0
                                                                                                    : SYSTAG_ELOCK;
}

int _systag_unlock() {
  if (_systag_api.lock == 0) return SYSTAG_ELOCK;
  return rtems_semaphore_release(_systag_api.lock) == RTEMS_SUCCESSFUL ? 0 : SYSTAG_ELOCK;
}

namespace {

int systag_create_lock() {
  if (_systag_api.lock != 0) return 0;
  rtems_id id = 0;
  if (rtems_semaphore_create(kLockName, 1, RTEMS_BINARY_SEMAPHORE | RTEMS_FIFO, 0, &id) != RTEMS_SUCCESSFUL)
    return SYSTAG_ENOMEM;
  _systag_api.lock = id;
  return 0;
}

}  // namespace

int _systag_init_on(uint8_t* ram_area, uint32_t ram_length, bool with_onewire) {
  if (systag_create_lock() != 0) return SYSTAG_ENOMEM;
  // A store whose set-up fails stays without operations and is skipped.
  SystagStore* s = _systag_api.stores;
  if (s[0].ops.read == nullptr) _systag_ram_init(&s[0], ram_area, ram_length);
  if (s[1].ops.read == nullptr) _systag_flash_init(&s[1]);
  if (with_onewire && s[2].ops.read == nullptr) _systag_onewire_init(&s[2]);
  bsp_set_tag_reader(_systag_read);
  return 0;
}

int _systag_init() { return _systag_init_on(bsp_boot_data, BSP_BOOT_DATA_SIZE, true); }

void _systag_init_fn() {
  if (fda_init() != 0) qn7k_reset(7);
  if (systag_create_lock() != 0) qn7k_reset(7);
  _systag_init();
}

int _systag_cleanup() {
  for (SystagStore& s : _systag_api.stores) {
    if (s.ops.free != nullptr) s.ops.free(s.ctx);
    s = SystagStore{};
  }
  if (_systag_api.lock != 0) rtems_semaphore_delete(_systag_api.lock);
  _systag_api.lock = 0;
  std::free(_systag_info);
  _systag_info = nullptr;
  _systag_info_cnt = 0;
  bsp_set_tag_reader(nullptr);
  return 0;
}

// The tag store is set up before the application starts.
BSP_STARTUP_ENTRY(systag, "systag", 0, _systag_init_fn, nullptr);

int _systag_read_ext(uint32_t id, void* buffer, uint32_t length, uint32_t mask) {
  if (length != 0 && buffer == nullptr) return SYSTAG_EGENERIC;
  LockedAccess lock;
  if (!lock.ok()) return SYSTAG_ELOCK;
  int result = SYSTAG_ENOENT;
  if ((info_flags(id) & SYSTAG_READ_PROTECTED) && !(mask & SYSTAG_OVERRIDE)) {
    result = SYSTAG_EGENERIC;
  } else {
    for (size_t i = 0; _systag_storeflags[i] != 0; ++i) {
      SystagStore& s = _systag_api.stores[i];
      if (!(mask & _systag_storeflags[i]) || s.ops.read == nullptr) continue;
      int r = s.ops.read(s.ctx, id, buffer, length, 0);
      if (r >= 0) {
        result = r;
        break;
      }
    }
  }
  return lock.finish(result);
}

int _systag_write_ext(uint32_t id, const void* data, uint32_t length, uint32_t mask) {
  if (length != 0 && data == nullptr) return SYSTAG_EGENERIC;
  LockedAccess lock;
  if (!lock.ok()) return SYSTAG_ELOCK;
  int result = SYSTAG_ENOENT;
  // A mask without a store means the flash store, and loses the override.
  if ((mask & 0xFF) == 0) mask = SYSTAG_STORE_FLASH;
  if ((info_flags(id) & SYSTAG_WRITE_PROTECTED) && !(mask & SYSTAG_OVERRIDE)) {
    result = SYSTAG_EGENERIC;
  } else {
    for (size_t i = 0; _systag_storeflags[i] != 0; ++i) {
      SystagStore& s = _systag_api.stores[i];
      if (!(mask & _systag_storeflags[i]) || s.ops.write == nullptr) continue;
      result = s.ops.write(s.ctx, id, data, length, 0);
    }
  }
  return lock.finish(result);
}

int _systag_delete_ext(uint32_t id, uint32_t mask) {
  LockedAccess lock;
  if (!lock.ok()) return SYSTAG_ELOCK;
  int result = SYSTAG_EINVAL;
  if ((info_flags(id) & SYSTAG_WRITE_PROTECTED) && !(mask & SYSTAG_OVERRIDE)) {
    result = SYSTAG_EGENERIC;
  } else {
    for (size_t i = 0; _systag_storeflags[i] != 0; ++i) {
      SystagStore& s = _systag_api.stores[i];
      if (!(mask & _systag_storeflags[i]) || s.ops.del == nullptr) continue;
      result = s.ops.del(s.ctx, id);
    }
  }
  return lock.finish(result);
}

int _systag_clear(uint32_t mask) {
  LockedAccess lock;
  if (!lock.ok()) return SYSTAG_ELOCK;
  int result = SYSTAG_ENOTSUP;
  for (size_t i = 0; _systag_storeflags[i] != 0; ++i) {
    SystagStore& s = _systag_api.stores[i];
    if (!(mask & _systag_storeflags[i]) || s.ops.clear == nullptr) continue;
    result = s.ops.clear(s.ctx);
  }
  return lock.finish(result);
}

int _systag_stat(uint32_t* total, uint32_t* free_bytes) {
  if (total == nullptr || free_bytes == nullptr) return SYSTAG_EINVAL;
  LockedAccess lock;
  if (!lock.ok()) return SYSTAG_ELOCK;
  SystagStore& s = _systag_api.stores[1];
  int result = s.ops.stat != nullptr ? s.ops.stat(s.ctx, total, free_bytes) : SYSTAG_ENOTSUP;
  return lock.finish(result);
}

int _systag_read(uint32_t id, void* buffer, uint32_t length) {
  return _systag_read_ext(id, buffer, length, SYSTAG_MASK_ALL);
}
int _systag_write(uint32_t id, const void* data, uint32_t length) {
  return _systag_write_ext(id, data, length, SYSTAG_STORE_FLASH);
}
int _systag_delete(uint32_t id) { return _systag_delete_ext(id, SYSTAG_STORE_FLASH); }

int _systag_read_array(SystagArrayItem* items, uint32_t count) {
  if (items == nullptr) {
    errno = SYSTAG_EINVAL;
    return 0;
  }
  int n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    int r = _systag_read_ext(items[i].id, items[i].buffer, items[i].size, SYSTAG_MASK_ALL);
    if (r >= 0) {
      items[i].size = uint32_t(r);
      items[i].flags |= 1;
      ++n;
    }
  }
  return n;
}

int _systag_set_flags(uint32_t id, uint32_t flags) {
  SystagInfo* e = find_info(id);
  if (e != nullptr) {
    e->flags = flags;
    return 0;
  }
  auto* grown = static_cast<SystagInfo*>(std::realloc(_systag_info, (_systag_info_cnt + 1) * sizeof(SystagInfo)));
  if (grown == nullptr) return SYSTAG_ENOMEM;
  _systag_info = grown;
  _systag_info[_systag_info_cnt++] = SystagInfo{id, flags};
  return 0;
}

int _systag_get_flags(uint32_t id, uint32_t* flags) {
  if (flags == nullptr) return SYSTAG_EINVAL;
  *flags = info_flags(id);
  return 0;
}

// ------------------------------------------------------------------ edit buffers

namespace {
constexpr uint32_t kIndexSize = 65536;
}

SystagEditBuffer* _systag_edit_alloc(uint32_t n) {
  if (n == 0) return nullptr;
  auto* b = new (std::nothrow) SystagEditBuffer{n, nullptr, nullptr};
  if (b == nullptr) return nullptr;
  b->index = new (std::nothrow) int16_t[kIndexSize];
  b->slots = new (std::nothrow) SystagEditSlot[n];
  if (b->index == nullptr || b->slots == nullptr) {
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

SystagEditSlot* _systag_edit_access(SystagEditBuffer* b, uint32_t id) {
  if (b == nullptr || id >= kIndexSize) return nullptr;
  int16_t s = b->index[id];
  return s < 0 ? nullptr : &b->slots[s];
}

int _systag_edit_read(SystagEditBuffer* b, uint32_t id, void* data, uint32_t length) {
  if (data == nullptr || id >= kIndexSize) return SYSTAG_EGENERIC;
  SystagEditSlot* s = _systag_edit_access(b, id);
  if (s == nullptr) return SYSTAG_EGENERIC;
  uint32_t n = length < uint32_t(s->length) ? length : uint32_t(s->length);
  std::memcpy(data, s->data, n);
  return int(n);
}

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
  std::memset(s->data, 0xFF, sizeof s->data);
  std::memcpy(s->data, data, length);
  s->length = int32_t(length);
  return int(length);
}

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
        if (id == 0 || id == 0xFFFF) return 0;
        return _systag_edit_write(static_cast<SystagEditBuffer*>(user), id, data, len) < 0 ? -1 : 0;
      },
      b);
}

int _systag_edit_export(const SystagEditBuffer* b, uint8_t* area, uint32_t length) {
  if (b == nullptr || length < 16) return SYSTAG_EGENERIC;
  SystagList list;
  if (_systag_list_initram(&list, area, length) != 0) return SYSTAG_EGENERIC;
  for (uint32_t i = 0; i < b->n; ++i) {
    const SystagEditSlot& s = b->slots[i];
    if (s.id < 0) continue;
    uint32_t len = uint32_t(s.length);
    uint32_t size = systag_tag_size(len);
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
  if (uint64_t(first_id) + count > kIndexSize) return SYSTAG_EGENERIC;
  for (uint32_t i = 0; i < count; ++i) {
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
