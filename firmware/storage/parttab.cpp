/*
 * Builds the partition table from its system tag, mounts the FFS partitions it names and moves
 * them to new sector ranges. parttab_open opens every device named and works out which sectors
 * firmware occupies. parttab_mount then builds each entry's sector map from its current range and
 * starts the file systems, before parttab_repartition_main rebuilds the maps from the target
 * ranges and has FFS move what differs. The table owns the device handles until parttab_close, and
 * the maps live inside it, linked by pointers.
 */
#include "firmware/storage/parttab.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"

namespace {

constexpr uint32_t kBootFlash = 0x04000000;
constexpr uint32_t kReadFlags = FDA_NOSUSPEND | 0x20;
constexpr uint32_t kBitmapMax = FFS_BMAP_BYTES;

// Null until a routine is registered; parttab_fmw_resize then reports success without doing
// anything.
ParttabResizeFn g_resize_fn = nullptr;

uint32_t rd32(const uint8_t* p) { return _systag_read32(p, 0); }
uint32_t rd16(const uint8_t* p) { return _systag_read16(p, 0); }

// Sector 0 is the top bit of byte 0: sector 10 is byte 1, mask 0x20.
void set_bit(uint8_t* bitmap, uint32_t i) { bitmap[i / 8] |= uint8_t(0x80u >> (i % 8)); }
void clear_bit(uint8_t* bitmap, uint32_t i) { bitmap[i / 8] &= uint8_t(~(0x80u >> (i % 8))); }

// Clears the bits of every sector that [offset, offset + length) touches.
int clear_range(FdaDevice* dev, FfsSectorMap* map, uint32_t offset, uint32_t length) {
  if (length == 0) return 0;
  int s1 = fda_offset2sector(dev, offset);
  // Looks up the last byte, not the one after it, so a range that ends exactly on a sector
  // boundary leaves the next sector alone.
  int s2 = fda_offset2sector(dev, offset + length - 1);
  if (s1 < 0) return -1;
  if (s2 < 0) {
    FdaDevInfo info{};
    if (fda_devinfo(dev, &info) != 0) return -1;
    s2 = int(info.sectors) - 1;  // an image running past the device end
  }
  // Sectors beyond the bitmap's capacity are left out, which keeps clear_bit inside the array.
  for (int s = s1; s <= s2 && uint32_t(s) < 8 * kBitmapMax; ++s) clear_bit(map->bitmap, uint32_t(s));
  return 0;
}

PartitionRecord* find_part(PartitionTable* t, uint32_t id) {
  for (uint32_t i = 0; i < t->partitions; ++i) {
    if (t->part[i].id == id) return &t->part[i];
  }
  return nullptr;
}

PartitionDevice* find_device(PartitionTable* t, uint32_t id) {
  for (uint32_t i = 0; i < t->devices; ++i) {
    if (t->device[i].dev != nullptr && t->device[i].info.id == id) return &t->device[i];
  }
  return nullptr;
}

// The device's description: the first of tags 96-103 that is at least 8
// bytes long and names the device, else every sector usable.
void load_description(PartitionDevice* d) {
  std::memset(d->desc, 0xFF, sizeof d->desc);
  for (uint32_t tag = SYSTAG_FLASH_DEV; tag < SYSTAG_FLASH_DEV + 8; ++tag) {
    uint8_t buf[64];
    int n = _systag_read(tag, buf, sizeof buf);
    // The length is tested first because the id takes up bytes 4 to 7. In the description, byte 8
    // counts the bitmap bytes and the bitmap starts at byte 9.
    if (n >= 8 && rd32(buf + 4) == d->info.id) {
      std::memcpy(d->desc, buf, uint32_t(n));
      // A count that promises more bitmap bytes than the tag or the map
      // hold names only the bytes there are.
      uint32_t have = n > 9 ? uint32_t(n) - 9 : 0;
      if (n < 9) d->desc[8] = 0;
      // For example, a 12-byte tag holds 3 bitmap bytes, so a count of 8 is cut to 3.
      if (d->desc[8] > have) d->desc[8] = uint8_t(have);
      if (d->desc[8] > kBitmapMax) d->desc[8] = uint8_t(kBitmapMax);
      return;
    }
  }
  _systag_write32(d->desc, 0, 0);
  _systag_write32(d->desc, 4, d->info.id);
  // Rounded up to whole bytes: 20 sectors need 3. The spare bits at the end are set too, but
  // build_map stops at the device's sector count.
  uint32_t bytes = (d->info.sectors + 7) / 8;
  d->desc[8] = uint8_t(bytes > kBitmapMax ? kBitmapMax : bytes);
  std::memset(d->desc + 9, 0xFF, d->desc[8]);
}

// An entry's map from a range: its sectors, less the reserved ones and the
// boot sector and firmware images.
void build_map(PartitionEntry* e, uint32_t first, uint32_t last) {
  PartitionDevice* d = e->dev;
  FfsSectorMap& m = e->map;
  // Links the maps of one partition, so the first entry's map leads FFS to all its ranges. Every
  // entry's map must therefore be built before any is passed on.
  m.next = e->next_part != nullptr ? &e->next_part->map : nullptr;
  m.device = d->info.id;
  m.nbytes = d->desc[8];
  std::memset(m.bitmap, 0, sizeof m.bitmap);
  // A last sector of 0xFFFF, as in the default table, simply means up to the end of the device.
  for (uint32_t s = first; s <= last && s < d->info.sectors && s < 8 * kBitmapMax; ++s) set_bit(m.bitmap, s);
  // A sector stays usable only if the range, the description and the firmware map all allow it.
  // Sectors 2 to 5 give 0x3C; if sector 4 holds an image, 0x34 is left.
  for (uint32_t i = 0; i < m.nbytes; ++i) m.bitmap[i] &= d->desc[9 + i] & d->fmw_map.bitmap[i];
}

void free_table(PartitionTable* t) {
  // Also takes a half-built table: arrays not allocated are null, and a device that failed to open
  // is skipped.
  if (t == nullptr) return;
  for (uint32_t i = 0; i < t->devices; ++i) {
    if (t->device[i].dev != nullptr) fda_close(t->device[i].dev);
  }
  delete[] t->entry;
  delete[] t->part;
  delete[] t->device;
  delete t;
}

// Tag 104 from the table as it stands: current ranges.
int write_table(PartitionTable* t) {
  // The tag holds the entry count in byte 0 and 16 bytes per entry from offset 4, so two entries
  // make 36 bytes. A table of 16 or more entries is refused before the buffer is filled.
  if (t->entries >= 16) return SYSTAG_EIO;
  uint8_t buf[PARTTAB_TAG_SIZE];
  std::memset(buf, 0, sizeof buf);
  buf[0] = uint8_t(t->entries);
  uint32_t o = 4;
  for (PartitionEntry* e = t->entries ? &t->entry[0] : nullptr; e != nullptr; e = e->next, o += 16) {
    _systag_write32(buf, o, e->part->id);
    _systag_write32(buf, o + 4, e->dev->info.id);
    _systag_write16(buf, o + 8, e->first);
    _systag_write16(buf, o + 10, e->last);
    _systag_write16(buf, o + 12, e->target_first);
    _systag_write16(buf, o + 14, e->target_last);
  }
  uint32_t len = 4 + 16 * t->entries;
  return _systag_write(SYSTAG_PARTTAB, buf, len) == int(len) ? 0 : SYSTAG_EIO;
}

}  // namespace

int parttab_ffs_init_kbf(FfsSectorMap* map, uint32_t device_id) {
  if (map == nullptr) return SYSTAG_EINVAL;
  // Must come before the scan: without the CRC table kbf1_read answers as for a bad header, and
  // sectors holding images would be left marked as usable.
  if (kbf_init() != 0) return SYSTAG_ELOCK;
  FdaDevice* dev = fda_open(device_id);
  if (dev == nullptr) return SYSTAG_EIO;
  int result = 0;
  FdaDevInfo info{};
  FdaSecInfo si{};
  // Sector 0 is taken out whatever it holds, so the scan below starts at sector 1.
  if (fda_devinfo(dev, &info) != 0 || fda_secinfo(dev, 0, &si) != 0 || clear_range(dev, map, si.offset, si.size) != 0) {
    result = SYSTAG_EIO;
  } else {
    auto* buf = static_cast<uint8_t*>(std::malloc(KBF_HDR_READ));
    if (buf == nullptr) {
      result = SYSTAG_ENOMEM;
    } else {
      for (uint32_t j = 1; j < info.sectors; ++j) {
        if (fda_secinfo(dev, j, &si) != 0) break;
        if (fda_read(dev, j, 0, KBF_HDR_READ, buf, kReadFlags) != 0) break;
        KbfHeader h{};
        // Only the header is checked, so an image with damaged data still keeps its sectors. With
        // 64 KB sectors, a total length of 0x30000 found at sector 1 takes out sectors 1 to 3.
        if (kbf1_read(&h, buf, 0, 1) == 0) clear_range(dev, map, si.offset, h.total_length);
      }
      std::free(buf);
    }
  }
  fda_close(dev);
  return result;
}

int parttab_ffs_init(FfsSectorMap* map, uint32_t device_id) {
  if (map == nullptr) return SYSTAG_EINVAL;
  map->next = nullptr;
  map->device = device_id;
  map->nbytes = uint8_t(kBitmapMax);
  // Starts with every sector free, since the scan only clears bits.
  std::memset(map->bitmap, 0xFF, sizeof map->bitmap);
  int r = parttab_ffs_init_kbf(map, device_id);
  return r < 0 ? r : 0;
}

namespace {

// The table used without a usable tag 104: "SYS0" over the whole boot flash.
void default_table(uint8_t* buf) {
  std::memset(buf, 0, PARTTAB_TAG_SIZE);
  buf[0] = 1;
  _systag_write32(buf, 4, PARTTAB_SYS0);
  _systag_write32(buf, 8, kBootFlash);
  _systag_write16(buf, 12, 0);
  _systag_write16(buf, 14, 0xFFFF);
  _systag_write16(buf, 16, 0);
  _systag_write16(buf, 18, 0xFFFF);
}

// The open table of the n entries in buf, or null.  An entry whose device
// is not a flash device of the board (no chip there, or an id where none
// can be) sets *foreign to the device id: the table is of no use then.
PartitionTable* build_table(const uint8_t* buf, uint32_t n, bool* foreign, uint32_t* foreign_id) {
  *foreign = false;
  auto* t = new (std::nothrow) PartitionTable{};
  if (t == nullptr) return nullptr;
  t->capacity = n;
  // n slots are enough in all three arrays, because n entries can name at most n different
  // partitions and devices. Nothing is reallocated later, so pointers into the arrays hold until
  // the table is freed.
  t->entry = new (std::nothrow) PartitionEntry[n]();
  t->part = new (std::nothrow) PartitionRecord[n]();
  t->device = new (std::nothrow) PartitionDevice[n]();
  if (t->entry == nullptr || t->part == nullptr || t->device == nullptr) {
    free_table(t);
    return nullptr;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = buf + 4 + 16 * i;
    PartitionEntry* e = &t->entry[i];
    uint32_t pid = rd32(r), did = rd32(r + 4);
    // Entries with the same partition id are chained through next_part in tag order, which lets
    // one partition span several ranges or devices.
    PartitionRecord* p = find_part(t, pid);
    if (p == nullptr) {
      p = &t->part[t->partitions++];
      p->id = pid;
      p->first = p->last = e;
    } else {
      p->last->next_part = e;
      p->last = e;
    }
    // A device shared by several entries is opened, and its firmware scanned, only once.
    PartitionDevice* d = find_device(t, did);
    if (d == nullptr) {
      d = &t->device[t->devices++];
      d->dev = fda_open(did);
      // These two errors mean the board has no such flash device. Any other failure leaves
      // *foreign false, so that parttab_open does not fall back to the default table.
      if (d->dev == nullptr && (errno == EINVAL || errno == ENODEV)) {
        *foreign = true;
        *foreign_id = did;
      }
      if (d->dev == nullptr || fda_devinfo(d->dev, &d->info) != 0) {
        free_table(t);
        return nullptr;
      }
      load_description(d);
      if (parttab_ffs_init(&d->fmw_map, did) != 0) {
        free_table(t);
        return nullptr;
      }
    }
    e->part = p;
    e->dev = d;
    e->first = uint16_t(rd16(r + 8));
    e->last = uint16_t(rd16(r + 10));
    e->target_first = uint16_t(rd16(r + 12));
    e->target_last = uint16_t(rd16(r + 14));
  }
  // Written as i + 1 < n because n - 1 would wrap at 0. The last element of each list keeps its
  // null link.
  for (uint32_t i = 0; i + 1 < n; ++i) t->entry[i].next = &t->entry[i + 1];
  for (uint32_t i = 0; i + 1 < t->partitions; ++i) t->part[i].next = &t->part[i + 1];
  for (uint32_t i = 0; i + 1 < t->devices; ++i) t->device[i].next = &t->device[i + 1];
  t->entries = n;
  return t;
}

}  // namespace

PartitionTable* parttab_open() {
  uint8_t buf[PARTTAB_TAG_SIZE];
  std::memset(buf, 0, sizeof buf);
  int got = _systag_read(SYSTAG_PARTTAB, buf, sizeof buf);
  // Only whole entries that were read count; a table without any is the
  // default one.
  uint32_t n = got >= 4 ? buf[0] : 0;
  // With 36 bytes read and a count of 5, n becomes (36 - 4) / 16 = 2.
  if (got >= 4 && n > (uint32_t(got) - 4) / 16) n = (uint32_t(got) - 4) / 16;
  bool foreign = false;
  uint32_t foreign_id = 0;
  if (n != 0) {
    PartitionTable* t = build_table(buf, n, &foreign, &foreign_id);
    // A failure such as lack of memory returns null here rather than the default table, whose one
    // partition covers the whole boot flash.
    if (!foreign) return t;
    std::printf("Partition table names device %08x, which is not a flash device of this board: "
                "using the default table\n",
                foreign_id);
  }
  // build_table has already freed its partial table at this point, so buf can be reused.
  default_table(buf);
  return build_table(buf, 1, &foreign, &foreign_id);
}

int parttab_close(PartitionTable* table) {
  free_table(table);
  return 0;
}

int parttab_repartition_main(PartitionTable* t) {
  if (t == nullptr) return SYSTAG_EINVAL;
  bool any = false;
  for (uint32_t i = 0; i < t->entries; ++i) {
    PartitionEntry* e = &t->entry[i];
    // The map now describes where the entry should end up, while first and last still say where it
    // is.
    build_map(e, e->target_first, e->target_last);
    if (e->first != e->target_first || e->last != e->target_last) e->part->flags |= PARTTAB_RESIZE;
  }
  // The flag may also come from parttab_set_fmw_map, so a partition can need work although its
  // ranges have not changed.
  for (uint32_t i = 0; i < t->partitions; ++i) any = any || (t->part[i].flags & PARTTAB_RESIZE);
  if (!any) return 0;
  // A refused partition is tried again as long as the same pass moved another one, which may have
  // freed sectors it needs. Each further pass follows at least one cleared flag, so the loop ends;
  // a pass without any success returns SYSTAG_EIO.
  for (;;) {
    uint32_t left = 0, done = 0;
    for (uint32_t i = 0; i < t->partitions; ++i) {
      PartitionRecord* p = &t->part[i];
      if (!(p->flags & PARTTAB_RESIZE)) continue;
      if (ffs_repartition(p->id, &p->first->map, 3) > 0) {
        p->flags &= ~PARTTAB_RESIZE;
        for (PartitionEntry* e = p->first; e != nullptr; e = e->next_part) {
          // Only the table in memory changes here; the tag is written once every flagged partition
          // is done.
          e->first = e->target_first;
          e->last = e->target_last;
        }
        ++done;
      } else {
        ++left;
      }
    }
    if (left == 0) break;
    if (done == 0) return SYSTAG_EIO;
  }
  return write_table(t);
}

int parttab_mount(PartitionTable* t) {
  if (t == nullptr) return SYSTAG_EINVAL;
  // Mounting uses the current ranges, because that is where the file system's data still lies. The
  // targets are applied at the end.
  for (uint32_t i = 0; i < t->entries; ++i) build_map(&t->entry[i], t->entry[i].first, t->entry[i].last);
  auto* flags = static_cast<uint8_t*>(std::malloc(PARTTAB_FLAGS_SIZE));
  if (flags == nullptr) return SYSTAG_ENOMEM;
  std::memset(flags, 0, PARTTAB_FLAGS_SIZE);
  int got = _systag_read(SYSTAG_PARTFLAGS, flags, PARTTAB_FLAGS_SIZE);
  // The flags count only if the tag holds every entry it announces: 3 entries need 52 bytes.
  // Otherwise each partition mounts with flags 0.
  bool flags_ok = got >= 4 && uint32_t(got) >= 4 + 16u * flags[0];
  for (uint32_t i = 0; i < t->partitions; ++i) {
    PartitionRecord* p = &t->part[i];
    FfsPartitionStat st{};
    // A partition that FFS already knows is left as it is, so mounting twice does not start it
    // again.
    if (ffs_stat(p->id, &st) == 0) continue;
    uint32_t pflags = 0;
    for (uint32_t k = 0; flags_ok && k < flags[0]; ++k) {
      // Each 16-byte entry begins with the partition id, followed by its flags.
      if (rd32(flags + 4 + 16 * k) == p->id) {
        pflags = rd32(flags + 8 + 16 * k);
        break;
      }
    }
    // One partition failing to mount does not keep the others from mounting.
    if (ffs_init(p->id, &p->first->map, pflags) < 0) {
      std::printf("Cannot mount partition %08x\n", p->id);
      continue;
    }
    // The limit covers the partition's first entry only, with that entry's device and map. A
    // failure is printed and the partition stays mounted.
    if (fda_rate_limit(p->first->dev->dev, p->id, p->first->map.bitmap, p->first->map.nbytes, PARTTAB_LIFETIME) != 0)
      std::printf("Cannot set rate limiter for %08x\n", p->id);
    ffs_set_pflags(p->id, pflags);
  }
  std::free(flags);
  return parttab_repartition_main(t);
}

int parttab_unmount(PartitionTable* t) {
  if (t == nullptr) return SYSTAG_EINVAL;
  int r = 0;
  for (uint32_t i = 0; i < t->partitions; ++i) {
    // Goes on after a failure so that every partition is tried. The table itself stays allocated
    // until parttab_close.
    if (ffs_exit(t->part[i].id) != 0) r = SYSTAG_EIO;
  }
  return r;
}

int parttab_repartition(PartitionTable* t) {
  if (t == nullptr) return SYSTAG_EINVAL;
  // The tag is written before anything moves, so current and target ranges are both on record if
  // the move is cut short.
  if (write_table(t) != 0) return SYSTAG_EIO;
  return parttab_repartition_main(t);
}

int parttab_set_fmw_map(PartitionTable* t, uint32_t device_id, const FfsSectorMap* map) {
  if (t == nullptr || map == nullptr) return SYSTAG_EINVAL;
  PartitionDevice* d = find_device(t, device_id);
  if (d == nullptr) return -19;
  // The map is copied, and its link dropped because it serves only as a mask for this device; the
  // caller keeps its own.
  d->fmw_map = *map;
  d->fmw_map.next = nullptr;
  // Marks every partition, so the next parttab_repartition_main rebuilds the maps with the new
  // mask and passes each one to FFS.
  for (uint32_t i = 0; i < t->partitions; ++i) t->part[i].flags |= PARTTAB_RESIZE;
  return 0;
}

void parttab_set_fmw_resize_fn(ParttabResizeFn fn) { g_resize_fn = fn; }

int parttab_fmw_resize(void* ctx, uint32_t size) {
  if (ctx == nullptr) return SYSTAG_EINVAL;
  return g_resize_fn != nullptr ? g_resize_fn(ctx, size, 0) : 0;
}

int parttab_check(const PartitionTable* t) {
  if (t == nullptr) return SYSTAG_EINVAL;
  auto starts_inside = [](uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2) {
    // A range starting below the other's first sector and ending at or after it.
    (void)b2;
    // With sectors 0-9 against 5-12, 0 is below 5 and 9 reaches it, so they overlap; 0-4 against
    // 5-12 does not. The loops visit each pair in both orders, so testing one direction is enough.
    return a1 < b1 && a2 >= b1;
  };
  for (uint32_t i = 0; i < t->entries; ++i) {
    const PartitionEntry& e = t->entry[i];
    uint32_t n = e.dev->info.sectors;
    if (e.first > n || e.last > n || e.target_first > n || e.target_last > n) return SYSTAG_EINVAL;
    for (uint32_t j = 0; j < t->entries; ++j) {
      const PartitionEntry& o = t->entry[j];
      if (j == i || o.dev != e.dev) continue;
      // Ranges with equal starts escape starts_inside and are caught separately, once per pair.
      // Current ranges are compared with current ones and targets with targets, so a target may
      // overlap the place another partition has yet to leave.
      if (starts_inside(o.first, o.last, e.first, e.last) || (o.first == e.first && i < j) ||
          starts_inside(o.target_first, o.target_last, e.target_first, e.target_last) ||
          (o.target_first == e.target_first && i < j))
        return SYSTAG_EINVAL;
    }
  }
  return 0;
}
