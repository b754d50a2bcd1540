/*
 * Serves tags from a RAM copy and carries changes through to flash. Init opens the device and runs
 * the scan, which reads the whole sector, finds the block and fills the list that the other
 * operations work on. Read and stat use the copy alone, while write and delete hold the sector
 * lock and program through put_header. A position in the copy plus list.offset is the position in
 * the sector.
 */
#include "firmware/storage/systag_flash.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "firmware/storage/bootsect.h"
#include "firmware/storage/fda.h"

const SystagStoreOps _systag_flash_ops = {
    .read = _systag_flash_read,
    .write = _systag_flash_write,
    .del = _systag_flash_delete,
    .stat = _systag_flash_stat,
    .scan = _systag_flash_scan,
    .free = _systag_flash_free,
    .clear = nullptr,
};

namespace {

constexpr uint32_t kBootFlash = 0x04000000;
constexpr uint32_t kWriteFlags = FDA_NOSUSPEND | FDA_CHECKBITS | FDA_VERIFY | FDA_SYNC;  // 0x1D
constexpr uint32_t kRepairFlags = FDA_NOSUSPEND | FDA_VERIFY | FDA_SYNC;                 // 0x19

struct FlashStore {
  SystagList list;     // list.block is the private copy
  FdaDevice* dev = nullptr;
};

// Programs a header word in the private copy and in flash.
int put_header(FlashStore* fs, uint32_t at, uint32_t header) {
  _systag_write32(fs->list.block, at, header);
  uint8_t b[4];
  _systag_write32(b, 0, header);
  return fda_write(fs->dev, 0, fs->list.offset + at, 4, b, kWriteFlags) == 0 ? 0 : SYSTAG_EIO;
}

}  // namespace

int _systag_flash_scan(void* ctx) {
  auto* fs = static_cast<FlashStore*>(ctx);
  if (fs == nullptr || fs->dev == nullptr) return SYSTAG_EIO;
  // The old list goes before anything can fail, so a failed rescan leaves a null block, which
  // write and delete refuse and stat reports as zero.
  std::free(fs->list.block);
  fs->list = SystagList{};
  FdaSecInfo si{};
  if (fda_secinfo(fs->dev, 0, &si) != 0 || si.size < 16) return SYSTAG_EIO;
  auto* sector = static_cast<uint8_t*>(std::malloc(si.size));
  if (sector == nullptr) return SYSTAG_EIO;
  int result = SYSTAG_EIO;
  if (fda_read(fs->dev, 0, 0, si.size, sector, FDA_NOSUSPEND) == 0) {
    // The trailer names the tag area: a big-endian offset (version 2) or a
    // little-endian address in the device (version 0).
    uint32_t t = _kbf_boot_tag_offset(sector, si.size);
    if (t < si.size) {
      SystagList l;
      int r = _systag_scan(&l, sector + t, si.size - t);
      if (r == 0 || r == SYSTAG_EREPAIRED) {
        // The scan counts from the tag area, the rest of the code from the sector start: t 0x1000
        // and a scan offset of 0x10 give 0x1010.
        l.offset += t;
        result = 0;
        // A repair has changed the sector buffer, so the block goes back to flash before it is
        // adopted; otherwise copy and flash would differ.
        if (r == SYSTAG_EREPAIRED &&
            fda_write(fs->dev, 0, l.offset, l.capacity, sector + l.offset, kRepairFlags) != 0) {
          result = SYSTAG_EIO;
        }
        if (result == 0) {
          // The sector buffer is freed below, so the block gets an allocation of its own, which
          // the next scan or the free releases.
          auto* copy = static_cast<uint8_t*>(std::malloc(l.capacity));
          if (copy == nullptr) {
            result = SYSTAG_EIO;
          } else {
            std::memcpy(copy, sector + l.offset, l.capacity);
            l.block = copy;
            fs->list = l;
          }
        }
      }
    }
  }
  std::free(sector);
  return result;
}

int _systag_flash_init(SystagStore* record) {
  if (record == nullptr) return SYSTAG_EIO;
  auto* fs = new (std::nothrow) FlashStore{};
  if (fs == nullptr) return SYSTAG_ENOMEM;
  fs->dev = fda_open(kBootFlash);
  if (fs->dev == nullptr || _systag_flash_scan(fs) != 0) {
    if (fs->dev != nullptr) fda_close(fs->dev);
    std::free(fs->list.block);
    delete fs;
    return SYSTAG_EIO;
  }
  record->ctx = fs;
  record->ops = _systag_flash_ops;
  return 0;
}

int _systag_flash_read(void* ctx, uint32_t id, void* buffer, uint32_t length, uint32_t) {
  auto* fs = static_cast<FlashStore*>(ctx);
  if (fs == nullptr) return SYSTAG_ENOENT;
  // Zeroed before the lookup: a tag of 6 bytes read into 8 leaves two zeros behind it and returns
  // 6, and a missing tag leaves the buffer zeroed.
  if (buffer != nullptr && length != 0) std::memset(buffer, 0, length);
  uint8_t* tag = _systag_find(&fs->list, id);
  if (tag == nullptr) return SYSTAG_ENOENT;
  uint32_t len = systag_hdr_len(_systag_readtag(tag));
  uint32_t n = length < len ? length : len;
  if (n != 0) std::memcpy(buffer, tag + 4, n);
  return int(n);
}

int _systag_flash_write(void* ctx, uint32_t id, const void* data, uint32_t length, uint32_t) {
  auto* fs = static_cast<FlashStore*>(ctx);
  if (fs == nullptr || fs->list.block == nullptr || length >= 256) return SYSTAG_EINVAL;
  SystagList& l = fs->list;
  uint8_t* cur = _systag_find(&l, id);
  if (cur != nullptr && systag_hdr_len(_systag_readtag(cur)) == length &&
      (length == 0 || std::memcmp(cur + 4, data, length) == 0))
    return int(length);
  uint32_t size = systag_tag_size(length);
  // Four bytes stay free behind the tag: capacity 256 and used 240 leave 12, so a tag of 12 bytes
  // fits and one of 16 does not.
  if (l.used >= l.capacity || l.capacity - l.used - 4 < size) return SYSTAG_ENOSPC;
  // Programming can clear bits but not set them, so the target must still be erased.
  for (uint32_t i = 0; i < size; ++i) {
    if (l.block[l.used + i] != 0xFF) return SYSTAG_EGENERIC;
  }
  if (fda_lock(fs->dev, 0) != 0) return SYSTAG_ELOCK;
  uint32_t at = l.used;
  uint32_t len16 = (length & 0xFF) << 16;
  // Each header just clears bits of the one before. For id 0x0012 with 6 bytes: 7FFFFFFF,
  // 7F06FFFF, 3F06FFFF, 3F060012, then 1F060012 and 0F060012 after the data. The state is the top
  // six bits: 31, 31, 15, 15, 7, 3.
  int r = put_header(fs, at, 0x7FFFFFFFu);
  if (r == 0) r = put_header(fs, at, 0x7F00FFFFu | len16);
  if (r == 0) r = put_header(fs, at, 0x3F00FFFFu | len16);
  if (r == 0) r = put_header(fs, at, 0x3F000000u | len16 | (id & 0xFFFF));
  if (r == 0) {
    if (length != 0) std::memcpy(l.block + at + 4, data, length);
    // The data goes in while the state is still 15, so a tag cut off here is stepped over and not
    // taken for valid.
    if (fda_write(fs->dev, 0, l.offset + at, size, l.block + at, kWriteFlags) != 0) r = SYSTAG_EIO;
  }
  if (r == 0) r = put_header(fs, at, 0x1F000000u | len16 | (id & 0xFFFF));
  if (r == 0) r = put_header(fs, at, 0x0F000000u | len16 | (id & 0xFFFF));
  // A half-written tag is stepped over from now on.
  l.used += size;
  if (fda_unlock(fs->dev) != 0) return SYSTAG_ELOCK;
  return r == 0 ? int(length) : r;
}

int _systag_flash_delete(void* ctx, uint32_t id) {
  auto* fs = static_cast<FlashStore*>(ctx);
  if (fs == nullptr || fs->list.block == nullptr) return SYSTAG_EINVAL;
  uint8_t* tag = _systag_find(&fs->list, id);
  if (tag == nullptr) return SYSTAG_ENOENT;
  if (fda_lock(fs->dev, 0) != 0) return SYSTAG_ELOCK;
  uint32_t at = uint32_t(tag - fs->list.block);
  uint32_t h = _systag_readtag(tag);
  // Both headers derive from h as read before the first step, because put_header overwrites the
  // tag in the copy.
  int r = put_header(fs, at, systag_with_state(h, SYSTAG_ST_DELETING));
  if (r == 0) r = put_header(fs, at, systag_with_state(h, SYSTAG_ST_DELETED));
  if (fda_unlock(fs->dev) != 0) return SYSTAG_ELOCK;
  return r;
}

int _systag_flash_stat(void* ctx, uint32_t* total, uint32_t* free_bytes) {
  auto* fs = static_cast<FlashStore*>(ctx);
  if (total == nullptr || free_bytes == nullptr) return SYSTAG_EINVAL;
  *total = 0;
  *free_bytes = 0;
  if (fs == nullptr || fs->list.block == nullptr) return 0;
  const SystagList& l = fs->list;
  *total = l.capacity >= SYSTAG_SIG_LEN ? l.capacity - SYSTAG_SIG_LEN : 0;
  *free_bytes = l.capacity >= l.used + 4 ? l.capacity - l.used - 4 : 0;
  return 0;
}

int _systag_flash_free(void* ctx) {
  auto* fs = static_cast<FlashStore*>(ctx);
  if (fs == nullptr) return SYSTAG_EINVAL;
  int r = 0;
  // A failed close is reported, but the memory is released all the same and ctx is dead
  // afterwards.
  if (fs->dev != nullptr && fda_close(fs->dev) != 0) r = SYSTAG_ELOCK;
  std::free(fs->list.block);
  delete fs;
  return r;
}
