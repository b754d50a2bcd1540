/*
 * Gives callers one interface to flash chips of different drivers. Opening finds or probes a
 * device and counts its users; reads, writes and erases are checked here and passed to the
 * driver's routines under the device's lock. A separate layer lock guards the device list and the
 * open counts, so fda_init has to run before the first open. Writes to sectors with a rate group
 * first draw tokens from its bucket and sleep while it holds too few. Failed argument checks
 * return -1 or null with errno set.
 */
#include "firmware/storage/fda.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "firmware/board/qn7k_hw.h"
#include "firmware/storage/fda_28fxxxj3.h"
#include "firmware/storage/fda_29fxxx.h"
#include "firmware/util/timeh.h"
#include "platform/hw/bus.h"

FdaData fda_data;

namespace {

bool g_initialized = false;

// The probing order: StrataFlash first, then AMD.
const FdaOpenFn fda_open_fn_table[] = {fda_28fxxxj3_open, fda_29fxxx_open};

int fail(int err) {
  errno = err;
  return -1;
}

// A counting semaphore has no owner, so a task that holds this lock and takes it again would block
// on itself. Helpers called under it must not take it.
bool layer_lock() { return rtems_semaphore_obtain(fda_data.lock, RTEMS_WAIT, RTEMS_NO_TIMEOUT) == RTEMS_SUCCESSFUL; }
bool layer_unlock() { return rtems_semaphore_release(fda_data.lock) == RTEMS_SUCCESSFUL; }

bool dev_lock(FdaDevice* dev, rtems_option option, uint32_t ticks) {
  if (rtems_semaphore_obtain(dev->lock, option, ticks) != RTEMS_SUCCESSFUL) return false;
  // Holder and depth change only while the semaphore is held. It is binary, so its owner can take
  // it again, and the depth counts how often.
  dev->lock_holder = rtems_task_self();
  ++dev->lock_depth;
  return true;
}

bool dev_unlock(FdaDevice* dev) {
  // Updated before the release, because afterwards the fields may belong to another task.
  if (dev->lock_depth > 0 && --dev->lock_depth == 0) dev->lock_holder = 0;
  return rtems_semaphore_release(dev->lock) == RTEMS_SUCCESSFUL;
}

// Gives the device lock back completely; returns the depth to take again.
uint32_t dev_unlock_all(FdaDevice* dev) {
  // The depth is copied first because each dev_unlock lowers it. A caller inside fda_lock that
  // calls fda_write has depth 2, and both levels must go before another task can enter.
  uint32_t depth = dev->lock_depth;
  for (uint32_t i = 0; i < depth; ++i) dev_unlock(dev);
  return depth;
}

void dev_relock(FdaDevice* dev, uint32_t depth) {
  for (uint32_t i = 0; i < depth; ++i) dev_lock(dev, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
}

void free_rate_groups(FdaDevice* dev) {
  // The list head is part of the device record, so freeing starts at the first real group. The
  // table only points to these groups and has to go with them.
  FdaRateGroup* g = dev->rate_head.next;
  while (g != nullptr) {
    FdaRateGroup* next = g->next;
    std::free(g);
    g = next;
  }
  dev->rate_head.next = nullptr;
  dev->rate_tail = &dev->rate_head;
  std::free(dev->rate_table);
  dev->rate_table = nullptr;
}

// Completes a record made by a driver's open routine and links it.
// Layer lock held.
FdaDevice* complete_device(FdaDevice* dev) {
  rtems_id lock = 0;
  if (rtems_semaphore_create(rtems_build_name('F', 'D', 'A', 'M'), 1, RTEMS_BINARY_SEMAPHORE | RTEMS_FIFO, 0,
                             &lock) != RTEMS_SUCCESSFUL) {
    // The record came from the driver, so a failure hands it back to the driver's close.
    dev->ops.close(dev);
    errno = ENOMEM;
    return nullptr;
  }
  // At least one entry is requested, since a request for none may return null without being out of
  // memory.
  auto** table = static_cast<FdaRateGroup**>(std::calloc(dev->sectors != 0 ? dev->sectors : 1, sizeof(FdaRateGroup*)));
  if (table == nullptr) {
    rtems_semaphore_delete(lock);
    dev->ops.close(dev);
    errno = ENOMEM;
    return nullptr;
  }
  dev->lock = lock;
  dev->lock_holder = 0;
  dev->lock_depth = 0;
  dev->rate_table = table;
  dev->rate_head = FdaRateGroup{};
  dev->rate_tail = &dev->rate_head;
  // Linked only once it is fully set up, because find_open returns whatever is in the list.
  dev->link = fda_data.devices;
  fda_data.devices = dev;
  dev->open_count = 1;
  return dev;
}

// The caller holds the layer lock, which keeps the list still during the walk.
FdaDevice* find_open(uint32_t id) {
  for (FdaDevice* d = fda_data.devices; d != nullptr; d = d->link) {
    if (d->id == id) return d;
  }
  return nullptr;
}

void dump(const uint8_t* data, uint32_t len, uint32_t offset) {
  for (uint32_t i = 0; i < len; i += 16) {
    std::printf("FDA:%04x %04x:", i, offset + i);
    for (uint32_t j = i; j < len && j < i + 16; ++j) std::printf("%02x ", data[j]);
    std::printf("\n");
  }
}

bool range_ok(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len) {
  if (sector >= dev->sectors) return false;
  // The room reaches to the end of the device, not of the sector, so a range may run on into
  // following sectors. The 64-bit sum keeps a large offset plus len from wrapping past the check.
  uint64_t room = uint64_t(dev->size) - dev->sector_table[sector].offset;
  return uint64_t(offset) + len <= room;
}

}  // namespace

int fda_init() {
  if (g_initialized) return 0;
  fda_data.devices = nullptr;
  if (rtems_semaphore_create(rtems_build_name('F', 'D', 'A', 'L'), 1, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0,
                             &fda_data.lock) != RTEMS_SUCCESSFUL) {
    return fail(ENOMEM);
  }
  g_initialized = true;
  return 0;
}

void fda_init_fn() {
  if (fda_init() != 0) qn7k_reset(7);
}

int fda_shutdown() {
  // Open devices still need the layer lock for their close, so shutdown is refused while one is
  // listed.
  if (fda_data.devices != nullptr) return fail(EBUSY);
  if (g_initialized && rtems_semaphore_delete(fda_data.lock) != RTEMS_SUCCESSFUL) errno = EFAULT;
  g_initialized = false;
  return 0;
}

FdaDevice* fda_open(uint32_t id) {
  // Only the start of a flash window can hold a chip; probing anywhere else
  // would send the identifier commands to whatever answers there.
  if (qn7k_flash_window(id) < 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (!layer_lock()) {
    errno = EFAULT;
    return nullptr;
  }
  // Callers with the same id share one record, and each open needs its own close. Only the first
  // one probes the chip.
  FdaDevice* dev = find_open(id);
  if (dev != nullptr) {
    ++dev->open_count;
  } else {
    for (FdaOpenFn open : fda_open_fn_table) {
      dev = open(id, nullptr);
      // A driver declines a chip by returning null, and the next in the table is tried.
      if (dev != nullptr) break;
    }
    if (dev == nullptr) {
      layer_unlock();
      errno = ENODEV;
      return nullptr;
    }
    // This can fail with errno set and return null; the layer lock is still released below.
    dev = complete_device(dev);
  }
  if (!layer_unlock()) errno = EFAULT;
  return dev;
}

// Uses the driver given by the caller and passes arg to it, without the window check and the
// probing table.
FdaDevice* fda_open_noprobe(FdaOpenFn open, uint32_t id, void* arg) {
  if (open == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!layer_lock()) {
    errno = EFAULT;
    return nullptr;
  }
  FdaDevice* dev = open(id, arg);
  if (dev == nullptr) {
    layer_unlock();
    errno = ENODEV;
    return nullptr;
  }
  dev = complete_device(dev);
  if (!layer_unlock()) errno = EFAULT;
  return dev;
}

int fda_close(FdaDevice* dev) {
  if (dev == nullptr) return fail(EINVAL);
  if (!layer_lock()) return fail(EFAULT);
  int result = 0;
  if (dev->open_count > 0) --dev->open_count;
  // Only the last close tears the device down. It is unlinked first, and the driver's close comes
  // last because dev is not used after it. An error is remembered but does not stop the remaining
  // steps.
  if (dev->open_count == 0) {
    for (FdaDevice** pp = &fda_data.devices; *pp != nullptr; pp = &(*pp)->link) {
      if (*pp == dev) {
        *pp = dev->link;
        break;
      }
    }
    if (rtems_semaphore_delete(dev->lock) != RTEMS_SUCCESSFUL) {
      errno = EFAULT;
      result = -1;
    }
    free_rate_groups(dev);
    if (dev->ops.close(dev) != 0) result = -1;
  }
  if (!layer_unlock()) {
    errno = EFAULT;
    result = -1;
  }
  return result;
}

// With ticks 0, which is RTEMS_NO_TIMEOUT, this waits without limit. The lock nests, so its holder
// can still call fda_read, fda_write and fda_erase.
int fda_lock(FdaDevice* dev, uint32_t ticks) {
  if (dev == nullptr) return fail(EINVAL);
  return dev_lock(dev, RTEMS_WAIT, ticks) ? 0 : -1;
}

// Fails at once if another task holds the lock; for the holder it just adds a level.
int fda_trylock(FdaDevice* dev) {
  if (dev == nullptr) return fail(EINVAL);
  return dev_lock(dev, RTEMS_NO_WAIT, 0) ? 0 : -1;
}

int fda_unlock(FdaDevice* dev) {
  if (dev == nullptr) return fail(EINVAL);
  return dev_unlock(dev) ? 0 : -1;
}

int fda_read(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, void* buf, uint32_t flags) {
  if (dev == nullptr || buf == nullptr || !range_ok(dev, sector, offset, len)) return fail(EINVAL);
  if (!dev_lock(dev, RTEMS_WAIT, RTEMS_NO_TIMEOUT)) return -1;
  int r = dev->ops.read(dev, sector, offset, len, buf, flags);
  // The driver's errno is kept aside because unlocking and the dump's printing may change it.
  int saved = errno;
  if (!dev_unlock(dev)) {
    saved = EFAULT;
    r = -1;
  }
  // Printed after the unlock, so slow output does not keep other tasks from the device.
  if (flags & FDA_DUMP) dump(static_cast<const uint8_t*>(buf), len, offset);
  errno = saved;
  return r;
}

int fda_write(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, const void* data, uint32_t flags) {
  if (dev == nullptr || data == nullptr || !range_ok(dev, sector, offset, len)) return fail(EINVAL);
  if (!dev_lock(dev, RTEMS_WAIT, RTEMS_NO_TIMEOUT)) return -1;
  // The group of the first sector pays for the whole length, even if the write runs into other
  // sectors.
  FdaRateGroup* g = dev->rate_table[sector];
  while (g != nullptr) {
    // A result of 0 means the tokens have been taken. Otherwise nothing was taken and the result
    // is the wait in seconds, so the loop asks again after sleeping, as other writers may have
    // used the tokens meanwhile.
    uint32_t wait = tbf_interval(&g->bucket, len, fda_time());
    if (wait == 0) break;
    g->waited += wait;
    // All levels are released for the sleep and taken again afterwards, so state that a caller
    // guards with fda_lock can change during a write.
    uint32_t depth = dev_unlock_all(dev);
    rtems_task_wake_after(wait * time_ticks_per_second());
    dev_relock(dev, depth);
  }
  int r = dev->ops.write(dev, sector, offset, len, data, flags);
  int saved = errno;
  bool unlocked = dev_unlock(dev);
  if (!unlocked) {
    saved = EFAULT;
    r = -1;
  }
  if ((flags & FDA_DUMP) && unlocked) {
    std::printf("FDA:fda_write(%p,%u,%u,%u,%p,%x) -> %i\n", static_cast<void*>(dev), sector, offset, len, data,
                flags, r);
    dump(static_cast<const uint8_t*>(data), len, offset);
  }
  errno = saved;
  return r;
}

int fda_erase(FdaDevice* dev, const uint32_t* sectors, uint32_t count, uint32_t flags) {
  if (dev == nullptr || sectors == nullptr || count == 0 || count > dev->sectors) return fail(EINVAL);
  // The whole list is checked before the driver is called, so one bad entry means that nothing is
  // erased.
  for (uint32_t i = 0; i < count; ++i) {
    if (sectors[i] >= dev->sectors) return fail(EINVAL);
  }
  if (!dev_lock(dev, RTEMS_WAIT, RTEMS_NO_TIMEOUT)) return -1;
  int r = dev->ops.erase(dev, sectors, count, flags);
  int saved = errno;
  if (!dev_unlock(dev)) {
    saved = EFAULT;
    r = -1;
  }
  errno = saved;
  return r;
}

int fda_devinfo(FdaDevice* dev, FdaDevInfo* info) {
  if (dev == nullptr || info == nullptr) return fail(EINVAL);
  *info = FdaDevInfo{dev->id,         dev->manufacturer, dev->device,   dev->sectors, dev->size,
                     dev->max_sector, dev->open_count,   dev->reserved, dev->endurance};
  return 0;
}

int fda_secinfo(FdaDevice* dev, uint32_t sector, FdaSecInfo* info) {
  if (dev == nullptr || info == nullptr || sector >= dev->sectors) return fail(EINVAL);
  *info = dev->sector_table[sector];
  return 0;
}

int32_t fda_offset2sector(FdaDevice* dev, uint32_t offset) {
  if (dev == nullptr || offset >= dev->size) return fail(EINVAL);
  uint32_t lo = 0;
  uint32_t hi = dev->sectors;
  // Keeps the start of lo at or below offset and that of hi above it, or hi at the end; the table
  // must be sorted by offset. With starts 0, 0x2000, 0x4000 and 0x8000, offset 0x5000 gives sector
  // 2.
  while (hi - lo > 1) {
    uint32_t mid = (lo + hi) / 2;
    if (dev->sector_table[mid].offset <= offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return int32_t(lo);
}

int fda_rate_limit(FdaDevice* dev, uint32_t group, const uint8_t* bitmap, uint32_t bitmap_bytes,
                   uint32_t lifetime_s) {
  if (dev == nullptr || bitmap == nullptr || bitmap_bytes == 0) return fail(EINVAL);
  // An existing group number is reused, so a second call can add sectors or give its bucket new
  // values.
  FdaRateGroup* g = dev->rate_head.next;
  while (g != nullptr && g->group != group) g = g->next;
  if (g == nullptr) {
    g = static_cast<FdaRateGroup*>(std::calloc(1, sizeof(FdaRateGroup)));
    if (g == nullptr) return fail(ENOMEM);
    g->group = group;
    g->prev = dev->rate_tail;
    dev->rate_tail->next = g;
    dev->rate_tail = g;
  }
  uint64_t bits = uint64_t(bitmap_bytes) * 8;
  // Bitmap bits beyond the last sector are ignored, and sectors beyond the bitmap keep their
  // group.
  uint32_t n = uint32_t(bits < dev->sectors ? bits : dev->sectors);
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The highest bit of a byte is its first sector: sector 10 is mask 0x20 of byte 1.
    if (bitmap[i / 8] & (0x80u >> (i % 8))) {
      dev->rate_table[i] = g;
      total += dev->sector_table[i].size;
    }
  }
  if (lifetime_s != 0) {
    // Bytes per second that use up the endurance over the lifetime; the divisors 1000 and 1024
    // match the 1024000 and keep the products small. Endurance 100000, 131072 bytes and 315360000
    // seconds give 100 * 128 / 308 = 41.
    uint32_t rate = ((dev->endurance / 1000) * (total / 1024)) / ((lifetime_s + 1023999u) / 1024000u);
    // The bucket starts with credit for writing the listed sectors twice. A lifetime of 0 skips
    // this, and a new group then keeps its zeroed bucket, which means no limit.
    tbf_init(&g->bucket, 2 * total, 0xF0000000u, rate, fda_time());
  }
  return 0;
}

FdaRateGroup* fda_rate_group(FdaDevice* dev, uint32_t sector) {
  if (dev == nullptr || sector >= dev->sectors) return nullptr;
  return dev->rate_table[sector];
}

// Whole seconds since boot.  The limiter only needs elapsed time, and a
// clock that setting the time of day does not move keeps its credit right.
uint32_t fda_time() { return rtems_clock_ticks_since_boot() / time_ticks_per_second(); }

// A rate of 0 is refused because tbf_interval divides by it. The bucket is then left as it was.
int tbf_init(TbfBucket* bucket, uint32_t tokens, uint32_t capacity, uint32_t rate, uint32_t now) {
  if (bucket == nullptr || capacity == 0 || rate == 0) return -1;
  *bucket = TbfBucket{tokens, capacity, rate, now};
  return 0;
}

namespace {

void tbf_refill(TbfBucket* b, uint32_t now) {
  if (b->tokens >= b->capacity || now == b->last) return;
  // If the time went backwards no credit is given, and counting restarts from the new time. The
  // product is 64 bits wide, so a long pause cannot wrap before the cap.
  if (now > b->last) {
    uint64_t t = uint64_t(b->tokens) + uint64_t(now - b->last) * b->rate;
    b->tokens = t < b->capacity ? uint32_t(t) : b->capacity;
  }
  b->last = now;
}

}  // namespace

// Hands out what is there, possibly less than wanted, while tbf_interval takes all or nothing.
// Capacity 0 marks a bucket without a limit in both.
uint32_t tbf_get(TbfBucket* bucket, uint32_t want, uint32_t now) {
  if (bucket->capacity == 0) return want;
  tbf_refill(bucket, now);
  uint32_t take = bucket->tokens < want ? bucket->tokens : want;
  bucket->tokens -= take;
  return take;
}

uint32_t tbf_interval(TbfBucket* bucket, uint32_t want, uint32_t now) {
  if (bucket->capacity == 0) return 0;
  tbf_refill(bucket, now);
  if (bucket->tokens >= want) {
    bucket->tokens -= want;
    return 0;
  }
  // Rounded up to whole seconds, so the wait is not too short: wanting 1000 with 200 tokens at
  // rate 41 gives 840 / 41 = 20.
  return (want - bucket->tokens + bucket->rate - 1) / bucket->rate;
}
