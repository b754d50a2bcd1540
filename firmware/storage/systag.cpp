// System tags: the store-independent API.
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

// The position here is the store number: _systag_init_on fills stores 0, 1 and 2 by number and
// _systag_stat uses store 1, so a change of order has to be made in all three places. The loops
// below stop at the 0 entry.
const uint32_t _systag_storeflags[SYSTAG_NSTORES + 1] = {SYSTAG_STORE_RAM, SYSTAG_STORE_FLASH, SYSTAG_STORE_ONEWIRE,
                                                         0};
// Starts with lock 0 and null operations, so before set-up an access gives -14.
SystagApi _systag_api;
// Grown by one entry at a time with realloc, so a pointer from find_info does not outlive the next
// new entry.
SystagInfo* _systag_info = nullptr;
uint32_t _systag_info_cnt = 0;

// ------------------------------------------------------------------ the API

namespace {

constexpr rtems_name kLockName = rtems_build_name('T', 'A', 'G', 'M');

SystagInfo* find_info(uint32_t id) {
  for (uint32_t i = 0; i < _systag_info_cnt; ++i) {
    if (_systag_info[i].id == id) return &_systag_info[i];
  }
  return nullptr;
}

// An id that was never given flags counts as unprotected.
uint32_t info_flags(uint32_t id) {
  SystagInfo* e = find_info(id);
  return e != nullptr ? e->flags : 0;
}

// Takes the lock for one access; the destructor gives it back and turns the
// result into -14 when that fails.
class LockedAccess {
 public:
  LockedAccess() : ok_(_systag_lock() == 0) {}
  // Releases nothing itself: finish() gives the lock back, so a path that got past ok() has to
  // leave through finish(), exactly once.
  ~LockedAccess() = default;
  LockedAccess(const LockedAccess&) = delete;
  LockedAccess& operator=(const LockedAccess&) = delete;
  bool ok() const { return ok_; }
  // A failed release replaces the store's own result, so -14 from a write or delete does not prove
  // that nothing was changed.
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

// May be called again: _systag_init_fn makes the lock first, and the call inside _systag_init_on
// then finds it and returns 0. The initial count of 1 means the lock starts free.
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
  // The lock is the one failure reported; the result is 0 even if no store came up. Testing
  // ops.read lets a later call set up just the stores still without operations, for example to add
  // the one-wire store.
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
  // The flash layer has to run before the flash store is set up further down.
  if (fda_init() != 0) qn7k_reset(7);
  if (systag_create_lock() != 0) qn7k_reset(7);
  // The result can be dropped, because a missing lock is the one error it reports and the lock was
  // made just above.
  _systag_init();
}

// Works without taking the lock, which it deletes, so no other task may be inside an access.
int _systag_cleanup() {
  for (SystagStore& s : _systag_api.stores) {
    if (s.ops.free != nullptr) s.ops.free(s.ctx);
    // Null operations make the access loops skip the store and let a later _systag_init_on set it
    // up again.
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

// The first chosen store that answers with 0 or more wins, and errors of the stores before it are
// dropped. If RAM gives -1 and flash gives 6, the result is 6; if every store fails, it is -2
// whatever they reported.
int _systag_read_ext(uint32_t id, void* buffer, uint32_t length, uint32_t mask) {
  if (length != 0 && buffer == nullptr) return SYSTAG_EGENERIC;
  LockedAccess lock;
  if (!lock.ok()) return SYSTAG_ELOCK;
  int result = SYSTAG_ENOENT;
  // The override is bit 8, outside SYSTAG_MASK_ALL, so _systag_read and _systag_read_array are
  // refused a read-protected tag.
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

// Unlike a read, this goes on to every chosen store and returns the last one's result. With mask
// 0x3, a RAM write that works followed by a flash write giving -28 returns -28, although RAM holds
// the new value.
int _systag_write_ext(uint32_t id, const void* data, uint32_t length, uint32_t mask) {
  if (length != 0 && data == nullptr) return SYSTAG_EGENERIC;
  LockedAccess lock;
  if (!lock.ok()) return SYSTAG_ELOCK;
  int result = SYSTAG_ENOENT;
  // A mask without a store means the flash store, and loses the override.
  if ((mask & 0xFF) == 0) mask = SYSTAG_STORE_FLASH;
  // Tested once before the loop, so a refused write reaches none of the stores.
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

// A mask that picks no store with a delete operation gives -22; there is no fallback to flash as
// in a write. With several stores the last result is returned.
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

// Applies to whole stores and does not look at the per-tag protection flags. The result is -134 if
// no chosen store can be cleared.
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
  // Reports on the flash store alone, whatever other stores are present.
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

// Takes the lock anew for each item, so another task may write between two items and the values
// need not belong together.
int _systag_read_array(SystagArrayItem* items, uint32_t count) {
  if (items == nullptr) {
    errno = SYSTAG_EINVAL;
    return 0;
  }
  int n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    int r = _systag_read_ext(items[i].id, items[i].buffer, items[i].size, SYSTAG_MASK_ALL);
    // A failed item keeps its size and flags, so the caller should clear bit 0 beforehand to tell
    // the items apart afterwards.
    if (r >= 0) {
      items[i].size = uint32_t(r);
      items[i].flags |= 1;
      ++n;
    }
  }
  return n;
}

// Replaces the flags rather than adding to them; passing 0 lifts the protection and keeps the
// entry.
int _systag_set_flags(uint32_t id, uint32_t flags) {
  SystagInfo* e = find_info(id);
  if (e != nullptr) {
    e->flags = flags;
    return 0;
  }
  // Kept in a separate pointer so that the old table survives a failed realloc. The first entry
  // works too, since realloc on null allocates.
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
