/*
 * Keeps a bitmap of the sectors that belong to a partition, where sectors past the bytes in use
 * are skipped by edits and read as not belonging.
 */
#include "firmware/storage/ffs_records.h"

#include <cstring>

void ffs_bmap_init(FfsSectorMap* map, uint32_t device, uint32_t sectors, uint32_t flags) {
  map->next = nullptr;
  map->device = device;
  // Rounded up to whole bytes: 10 sectors need (10 + 7) / 8 = 2.
  uint32_t n = sectors == 0 ? FFS_BMAP_BYTES : (sectors + 7) / 8;
  map->nbytes = uint8_t(n > FFS_BMAP_BYTES ? FFS_BMAP_BYTES : n);
  std::memset(map->bitmap, (flags & 1) ? 0x00 : 0xFF, FFS_BMAP_BYTES);
}

void ffs_bmap_sec_add(FfsSectorMap* map, uint32_t first, uint32_t count) {
  // The 64-bit sum keeps first + count from wrapping.
  for (uint64_t s = first; s < uint64_t(first) + count; ++s) {
    if (s / 8 >= map->nbytes) break;
    map->bitmap[s / 8] |= uint8_t(0x80u >> (s % 8));
  }
}

void ffs_bmap_sec_remove(FfsSectorMap* map, uint32_t first, uint32_t count) {
  for (uint64_t s = first; s < uint64_t(first) + count; ++s) {
    if (s / 8 >= map->nbytes) break;
    map->bitmap[s / 8] &= uint8_t(~(0x80u >> (s % 8)));
  }
}

int ffs_bmap_sec_is_ffs(const FfsSectorMap* map, uint32_t sector) {
  return (map != nullptr && sector / 8 < map->nbytes && (map->bitmap[sector / 8] & (0x80u >> (sector % 8)))) ? 1 : 0;
}
