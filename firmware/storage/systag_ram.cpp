/*
 * Works in place on the caller's area: the list set up by init describes the block there, and a
 * write appends its tag to it directly. Init takes over a block that scans well or formats a new
 * one; the other operations reach it through the RamStore left in ctx.
 */
#include "firmware/storage/systag_ram.h"

#include <cstring>
#include <new>

const SystagStoreOps _systag_ram_ops = {
    .read = _systag_ram_read,
    .write = _systag_ram_write,
    .del = _systag_ram_delete,
    .stat = _systag_ram_stat,
    .scan = _systag_ram_scan,
    .free = _systag_ram_free,
    .clear = nullptr,
};

namespace {

// The RAM store's context: the list and the area it was made from.
struct RamStore {
  SystagList list;
  // Stays the caller's memory: it must outlive the store.
  uint8_t* area;
  uint32_t length;
};

}  // namespace

int _systag_ram_init(SystagStore* record, uint8_t* area, uint32_t length) {
  if (record == nullptr || area == nullptr) return SYSTAG_EIO;
  auto* rs = new (std::nothrow) RamStore{};
  if (rs == nullptr) return SYSTAG_ENOMEM;
  rs->area = area;
  rs->length = length;
  rs->list.block = area;
  rs->list.capacity = length;
  if (_systag_scan(&rs->list, area, length) < 0) {
    if (_systag_list_initram(&rs->list, area, length) != 0) {
      delete rs;
      return SYSTAG_EIO;
    }
  }
  record->ctx = rs;
  record->ops = _systag_ram_ops;
  return 0;
}

int _systag_ram_read(void* ctx, uint32_t id, void* buffer, uint32_t length, uint32_t) {
  auto* rs = static_cast<RamStore*>(ctx);
  if (rs == nullptr) return SYSTAG_EGENERIC;
  // Clears the whole buffer first, so a tag shorter than length is followed by zeros.
  if (buffer != nullptr && length != 0) std::memset(buffer, 0, length);
  uint8_t* tag = _systag_find(&rs->list, id);
  // A missing tag gives SYSTAG_EGENERIC here, where the flash store gives SYSTAG_ENOENT.
  if (tag == nullptr) return SYSTAG_EGENERIC;
  uint32_t len = systag_hdr_len(_systag_readtag(tag));
  uint32_t n = length < len ? length : len;
  if (n != 0) std::memcpy(buffer, tag + 4, n);
  return int(n);
}

int _systag_ram_write(void* ctx, uint32_t id, const void* data, uint32_t length, uint32_t) {
  auto* rs = static_cast<RamStore*>(ctx);
  if (length >= 256 || rs == nullptr || rs->list.block == nullptr) return SYSTAG_EINVAL;
  SystagList& l = rs->list;
  uint32_t size = systag_tag_size(length);
  // Four bytes are held back: capacity 64 and used 40 leave 20 for header and data.
  if (l.used >= l.capacity || l.capacity - l.used - 4 < size) return SYSTAG_ENOSPC;
  // The header is valid at once, without the steps that flash needs. Writing an equal value again
  // still takes new space.
  _systag_write32(l.block, l.used, systag_valid_header(id, length));
  if (length != 0) std::memcpy(l.block + l.used + 4, data, length);
  l.used += size;
  return int(length);
}

int _systag_ram_delete(void*, uint32_t) { return SYSTAG_ENOTSUP; }

int _systag_ram_stat(void* ctx, uint32_t* total, uint32_t* free_bytes) {
  auto* rs = static_cast<RamStore*>(ctx);
  if (total == nullptr || free_bytes == nullptr) return SYSTAG_EINVAL;
  *total = 0;
  *free_bytes = 0;
  if (rs == nullptr || rs->list.block == nullptr) return 0;
  // Free space follows the rule of write: capacity 64 and used 40 report 20.
  const SystagList& l = rs->list;
  *total = l.capacity >= SYSTAG_SIG_LEN ? l.capacity - SYSTAG_SIG_LEN : 0;
  *free_bytes = l.capacity >= l.used + 4 ? l.capacity - l.used - 4 : 0;
  return 0;
}

int _systag_ram_scan(void* ctx) {
  auto* rs = static_cast<RamStore*>(ctx);
  if (rs == nullptr || rs->list.block == nullptr) return SYSTAG_EIO;
  // Rescan the whole area: a block made in RAM ends with its terminator
  // at the end of the area, behind the capacity it was given.
  return _systag_scan(&rs->list, rs->area, rs->length) < 0 ? SYSTAG_EIO : 0;
}

int _systag_ram_free(void* ctx) {
  auto* rs = static_cast<RamStore*>(ctx);
  if (rs == nullptr) return SYSTAG_EINVAL;
  // Just the context goes; the tag area keeps its contents.
  delete rs;
  return 0;
}
