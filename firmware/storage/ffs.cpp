/*
 * Turns the public calls into work on the shared core state: a call takes the core lock, looks up
 * the partition and usually a file by id, checks their flags, and hands the job to the mount, file
 * or collection code. The first mount builds the tables and buffers that the partitions share, and
 * the last unmount frees them. Data reaches flash through ffs_write or, for a mapped file, through
 * ffs_msync, and a state node written by a sync makes it count. Collection and writing can change
 * the file list, so a file pointer is looked up again after them.
 */
#include "firmware/storage/ffs.h"

#include <cstdlib>
#include <cstring>

#include "firmware/storage/ffs_core.h"
#include "firmware/storage/ffs_file.h"
#include "firmware/storage/ffs_gc.h"
#include "firmware/storage/ffs_mount.h"

namespace {

// Free bytes a write must leave over, 256 KiB, so that collection still has room to move live
// data.
constexpr uint32_t kReserve = 0x40000;
// Bytes of a mapped file that ffs_msync compares with flash at a time; also the size of its
// temporary buffer.
constexpr uint32_t kWindow = 4096;

// The core lock for the whole of one call.
class CoreLock {
 public:
  // Before the first mount and after the last unmount there is no mutex, so ok() is false and the
  // call fails instead of touching freed state.
  CoreLock()
      : ok_(ffs_core_mutex != 0 &&
            rtems_semaphore_obtain(ffs_core_mutex, RTEMS_WAIT, RTEMS_NO_TIMEOUT) == RTEMS_SUCCESSFUL) {}
  ~CoreLock() {
    if (ok_) rtems_semaphore_release(ffs_core_mutex);
  }
  // A copy would release the mutex a second time.
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Both bits are tested, though apply_pflags sets exactly one of them.
bool writable(const FfsPartition* p) { return (p->flags & FFS_PF_WRITABLE) && !(p->flags & FFS_PF_READONLY); }

// Accepts null, so the result of a lookup can be passed in directly.
bool usable(const FfsFile* f) { return f != nullptr && (f->flags & FFS_FF_USABLE) && !(f->flags & FFS_FF_REMOVED); }

// The version of writes between syncs.
uint16_t pending_version(const FfsFile* f) {
  // A file never synced keeps its current version for the first state node; later writes carry the
  // next one, which wraps from 65535 to 0.
  return (f->flags & FFS_FF_NEVER_SYNCED) ? f->current : uint16_t(f->current + 1);
}

// Collects more often as space runs out: with 1 MiB free the limit is 64 + 2, so the 67th counted
// node write triggers it; with nothing free the third does. The flag test keeps a collection from
// starting inside another.
void periodic_gc(FfsPartition* p) {
  if (!(p->flags & FFS_PF_GC) && p->free / 16384 + 2 < p->node_writes) {
    ffs_gc_run(p, 0);
    p->node_writes = 0;
  }
}

// Call only under the core lock and with no partition left, since the partitions share these
// objects. The null pointers tell the next ffs_init to build them again.
void free_core() {
  crc_free_table(ffsc.crc16);
  crc_free_table(ffsc.crc32);
  std::free(ffsc.work);
  obuf_free(ffsc.partitions);
  ffsc.crc16 = nullptr;
  ffsc.crc32 = nullptr;
  ffsc.work = nullptr;
  ffsc.partitions = nullptr;
  ffsc.collect = nullptr;
}

// Replaces only the mode bits and leaves the others, such as FFS_PF_GC, alone. Flags of 0 give a
// writable, compressing partition.
void apply_pflags(FfsPartition* p, uint32_t flags) {
  p->flags &= ~(FFS_PF_READONLY | FFS_PF_WRITABLE | FFS_PF_COMPRESS);
  p->flags |= (flags & FFS_PFLAG_READONLY) ? FFS_PF_READONLY : FFS_PF_WRITABLE;
  if (!(flags & FFS_PFLAG_NOCOMPRESS)) p->flags |= FFS_PF_COMPRESS;
}

}  // namespace

int32_t ffs_init(uint32_t partition, const FfsSectorMap* map, uint32_t flags) {
  // The mutex has to exist before CoreLock can take it, so it is made here, outside the lock.
  if (ffs_core_mutex == 0 &&
      rtems_semaphore_create(rtems_build_name('F', 'S', 'C', 'M'), 1,
                             RTEMS_BINARY_SEMAPHORE | RTEMS_INHERIT_PRIORITY | RTEMS_PRIORITY, 0,
                             &ffs_core_mutex) != RTEMS_SUCCESSFUL) {
    ffs_core_mutex = 0;
    return -1;
  }
  CoreLock lock;
  if (!lock.ok()) return -1;
  // Only the first mount gets here with a null list; later ones reuse the tables and the work
  // buffer.
  if (ffsc.partitions == nullptr) {
    ffsc.partitions = obuf_create(sizeof(FfsPartition), 4);
    ffsc.work = static_cast<uint8_t*>(std::malloc(FFS_WORK_SIZE));
    ffsc.crc16 = crc_generate_table(CRC_TYPE_CRC16, 0x8801, 0x1234);
    ffsc.crc32 = crc_generate_table(CRC_TYPE_CRC32, 0x04C11DB7, 0xFFFFFFFF);
    ffsc.collect = ffs_gc_run;
    if (ffsc.partitions == nullptr || ffsc.work == nullptr || ffsc.crc16 == nullptr || ffsc.crc32 == nullptr) {
      free_core();
      return -1;
    }
  }
  // An id can be mounted once; a second mount fails and leaves the existing one untouched.
  if (ffs_partition(partition) != nullptr) return -1;
  FfsPartition p{};
  p.id = partition;
  apply_pflags(&p, flags);
  p.sectors = obuf_create(sizeof(FfsSector), 32);
  p.files = obuf_create(sizeof(FfsFile), 32);
  // A failed allocation is folded into the same error path as a bad map.
  int n = (p.sectors != nullptr && p.files != nullptr) ? ffs_create_partition(map, &p) : -1;
  if (n <= 0) {
    // The sector records hold the device handles, so the devices are closed before the list is
    // freed.
    ffs_close_sectors(p.sectors);
    obuf_free(p.sectors);
    obuf_free(p.files);
    // Other mounted partitions still need the shared tables; they go only when this was the sole
    // mount.
    if (ffsc.partitions->count == 0) free_core();
    return -1;
  }
  FfsPartition* pp = static_cast<FfsPartition*>(obuf_add_obj(ffsc.partitions, &p));
  if (pp == nullptr) {
    ffs_close_sectors(p.sectors);
    obuf_free(p.sectors);
    obuf_free(p.files);
    return -1;
  }
  // Files point back at their partition record inside the list, so these links are set again
  // whenever the list has changed, and before the scan works on the record.
  ffs_fix_partition_links();
  ffs_scan(pp);
  std::srand(ffsc.seed);
  // The starting cursor is drawn from the seed and reduced to a valid sector index.
  pp->cursor = uint32_t(std::rand()) % ffs_sector_count(pp);
  if (pp->flags & FFS_PF_WRITABLE) ffs_gc_run(pp, 1);
  return int32_t(pp->free);
}

// Nothing is synced here: writes since the last ffs_sync are given up, so callers sync the files
// they want to keep first.
int ffs_exit(uint32_t partition) {
  // Remembers the outcome past the inner scope, which must end first: RTEMS does not delete a
  // binary semaphore that is still held.
  bool last = false;
  {
    CoreLock lock;
    if (!lock.ok()) return -1;
    FfsPartition* p = ffs_partition(partition);
    if (p == nullptr) return -1;
    // Contents go before their containers: node lists and owned map buffers before the file list,
    // open devices before the sector list.
    ffs_free_files(p);
    obuf_free(p->files);
    ffs_close_sectors(p->sectors);
    obuf_free(p->sectors);
    // After this p no longer refers to this partition; the records left may have moved, hence the
    // new links.
    obuf_remove_obj(ffsc.partitions, obuf_obj_index(ffsc.partitions, p));
    ffs_fix_partition_links();
    if (ffsc.partitions->count == 0) {
      free_core();
      last = true;
    }
  }
  if (last) {
    // Made again by the next mount.
    rtems_semaphore_delete(ffs_core_mutex);
    ffs_core_mutex = 0;
  }
  return 0;
}

// The partition must be writable as it is mounted now; the new flags are only handed on, not
// applied here.
int ffs_repartition(uint32_t partition, const FfsSectorMap* map, uint32_t flags) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || !writable(p)) return -1;
  return ffs_resize_partition(map, p, flags);
}

int ffs_stat(uint32_t partition, FfsPartitionStat* stat) {
  if (stat == nullptr) return -1;
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr) return -1;
  *stat = FfsPartitionStat{};
  stat->sectors = ffs_sector_count(p);
  stat->files = p->files->count;
  stat->data_nodes = p->gc_data_nodes;
  stat->free_bytes = p->free;
  stat->memory = p->sectors->objsize * p->sectors->capacity + p->files->objsize * p->files->capacity;
  for (uint32_t i = 0; i < ffs_sector_count(p); ++i) {
    const FfsSector* s = ffs_sector_at(p, i);
    // A bad sector counts as dead in full and adds nothing to the live bytes or the error totals.
    if (s->flags & FFS_SF_BAD) {
      stat->dead_bytes += s->size;
      ++stat->bad_sectors;
      continue;
    }
    stat->live_bytes += s->live;
    // Dead bytes are those written but no longer live: 50000 written with 20000 live gives 30000.
    // The test keeps the unsigned difference from wrapping.
    stat->dead_bytes += s->write_offset > s->live ? s->write_offset - s->live : 0;
    stat->read_errors += s->read_errors;
    stat->write_errors += s->write_errors;
    stat->erase_failures += s->erase_failures;
  }
  for (uint32_t i = 0; i < p->files->count; ++i) {
    const FfsFile* f = obuf_at<FfsFile>(p->files, int32_t(i));
    stat->memory += 16 + f->nodes->objsize * f->nodes->capacity;
  }
  return 0;
}

int ffs_sector_info(uint32_t partition, uint32_t sector, FfsSectorInfo* info) {
  if (info == nullptr) return -1;
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || sector >= ffs_sector_count(p)) return -1;
  *info = *ffs_sector_at(p, sector);
  // Multiplied in 64 bits, as 32 would overflow above about 42 MB. For example, 16384 dead bytes
  // of 65536 give 25.
  info->dead_pct = info->size != 0 ? uint32_t(uint64_t(info->dead) * 100 / info->size) : 0;
  return 0;
}

// Fills a page starting at list index first. A result of 0 means either the end of the list or a
// failure.
uint32_t ffs_readpartitions(uint32_t first, uint32_t max, uint32_t* ids) {
  if (ids == nullptr || ffs_core_mutex == 0) return 0;
  CoreLock lock;
  if (!lock.ok() || ffsc.partitions == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = first; i < ffsc.partitions->count && n < max; ++i) {
    ids[n++] = obuf_at<FfsPartition>(ffsc.partitions, int32_t(i))->id;
  }
  return n;
}

// The file list is sorted by id, so ids come out ascending. Since first is an index and not an id,
// creating or removing files between two pages shifts the rest.
int32_t ffs_readdir(uint32_t partition, uint32_t first, uint32_t max, uint32_t* ids) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || ids == nullptr) return -1;
  uint32_t n = 0;
  for (uint32_t i = first; i < p->files->count && n < max; ++i) {
    ids[n++] = obuf_at<FfsFile>(p->files, int32_t(i))->id;
  }
  return int32_t(n);
}

int32_t ffs_clean(uint32_t partition) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || !writable(p)) return -1;
  ffs_gc_run(p, 1);
  // A full collection has just run, so the count towards the next periodic one starts over.
  p->node_writes = 0;
  return int32_t(p->free);
}

int ffs_get_pflags(uint32_t partition, uint32_t* flags) {
  if (flags == nullptr) return -1;
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr) return -1;
  *flags = ((p->flags & FFS_PF_READONLY) ? FFS_PFLAG_READONLY : 0) |
           ((p->flags & FFS_PF_COMPRESS) ? 0 : FFS_PFLAG_NOCOMPRESS);
  return 0;
}

// Does not ask for a writable partition, otherwise a read-only one could not be switched back.
int ffs_set_pflags(uint32_t partition, uint32_t flags) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr) return -1;
  apply_pflags(p, flags);
  return 0;
}

int32_t ffs_read(uint32_t partition, uint32_t file, uint32_t position, void* buffer, uint32_t length) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || buffer == nullptr) return -1;
  FfsFile* f = ffs_find_file(p, file);
  if (!usable(f)) return -1;
  if (position >= f->size) return 0;
  // Clips to the end of the file: size 100, position 90 and length 50 give 10. Subtracting instead
  // of adding position and length avoids overflow.
  uint32_t n = f->size - position < length ? f->size - position : length;
  return ffs_read_file(f, static_cast<uint8_t*>(buffer), position, n);
}

int32_t ffs_write(uint32_t partition, uint32_t file, uint32_t position, const void* data, uint32_t length) {
  // An empty write succeeds before any check, even when the partition is not mounted, and creates
  // no file.
  if (length == 0) return 0;
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || data == nullptr || !writable(p)) return -1;
  FfsFile* f = ffs_create_file(p, file);
  if (f == nullptr) return -1;
  // Worst-case space with node overhead: 10000 bytes need 10000 + 2 * 28 + 28 = 10084, then the
  // reserve on top.
  uint64_t need = uint64_t(length) + uint64_t(length / 4096) * 28 + 28;
  // Writing past the end also has to cover the gap: 100000 missing bytes add 36 + 36.
  if (position > f->size) need += uint64_t((position - f->size) / 65535) * 36 + 36;
  need += kReserve;
  // One collection may not free enough, so up to three are tried before the write is refused.
  for (int i = 0; i < 3 && p->free <= need; ++i) ffs_gc_run(p, 1);
  if (p->free < need) return -1;
  f = ffs_create_file(p, file);  // the collection may have removed it
  if (f == nullptr) return -1;
  int32_t n = ffs_write_file(f, static_cast<const uint8_t*>(data), position, length, pending_version(f));
  // The write may have changed the file list, so the old pointer is not used. The mark is set even
  // after a short write, so that the next sync writes a state node.
  f = ffs_find_file(p, file);
  if (f != nullptr) f->flags |= FFS_FF_CHANGED;
  return n;
}

int32_t ffs_sync(uint32_t partition, uint32_t file) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || !writable(p)) return -1;
  FfsFile* f = ffs_create_file(p, file);
  if (f == nullptr) return -1;
  // A file never synced gets its first state node even when nothing was
  // written, so that it exists after the next mount.
  if (f->flags & (FFS_FF_CHANGED | FFS_FF_NEVER_SYNCED)) {
    if (!ffs_sync_file(f, f->lowest, pending_version(f))) return -1;
    f = ffs_find_file(p, file);
    if (f == nullptr) return -1;
  }
  // Taken before the collection, after which f may be stale.
  uint32_t size = f->size;
  periodic_gc(p);
  return int32_t(size);
}

int ffs_resize(uint32_t partition, uint32_t file, uint32_t size) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || !writable(p)) return -1;
  FfsFile* f = ffs_create_file(p, file);
  if (f == nullptr) return -1;
  return ffs_resize_file(f, size, pending_version(f));
}

int ffs_remove(uint32_t partition, uint32_t file) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || !writable(p)) return -1;
  return ffs_remove_file(p, file);
}

// With a null info this only tests whether the file exists and is usable. Otherwise the caller
// must set form to 1 beforehand.
int ffs_info(uint32_t partition, uint32_t file, FfsFileInfo* info) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr) return -1;
  FfsFile* f = ffs_find_file(p, file);
  if (!usable(f)) return -1;
  if (info != nullptr) {
    if (info->form != 1) return -1;
    info->flags = uint8_t(f->flags & (FFS_FF_NEVER_SYNCED | FFS_FF_CHANGED | FFS_FF_MAPPED));
    // Saturates at 65535 instead of wrapping in the 16-bit field.
    info->data_nodes = uint16_t(f->ndata > 0xFFFF ? 0xFFFF : f->ndata);
    info->lowest = f->lowest;
    info->current = f->current;
    info->id = f->id;
    info->size = f->size;
    info->map_buffer = reinterpret_cast<uintptr_t>(f->map_buf);
    info->map_offset = f->map_off;
    info->map_length = f->map_len;
    info->changes = f->changes;
  }
  return 0;
}

// The note is set in the file's RAM record; this call writes nothing to flash.
int ffs_setnote(uint32_t partition, uint32_t file, uint32_t value) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  FfsFile* f = p != nullptr ? ffs_find_file(p, file) : nullptr;
  if (f == nullptr) return -1;
  f->note = value;
  return 0;
}

// A result of 0 can be a stored zero or a failure.
uint32_t ffs_getnote(uint32_t partition, uint32_t file) {
  CoreLock lock;
  if (!lock.ok()) return 0;
  FfsPartition* p = ffs_partition(partition);
  FfsFile* f = p != nullptr ? ffs_find_file(p, file) : nullptr;
  return f != nullptr ? f->note : 0;
}

// A file has at most one mapping. With a null buffer one is allocated and filled from flash; a
// caller's buffer is taken as it is, unfilled, and must stay valid until ffs_munmap.
void* ffs_mmap(uint32_t partition, void* buffer, uint32_t length, uint32_t file, uint32_t offset) {
  CoreLock lock;
  if (!lock.ok()) return nullptr;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr) return nullptr;
  FfsFile* f = ffs_find_file(p, file);
  // The sum is formed in 64 bits, so a large offset cannot wrap past the size check.
  if (!usable(f) || (f->flags & FFS_FF_MAPPED) || uint64_t(offset) + length > f->size) return nullptr;
  auto* buf = static_cast<uint8_t*>(buffer);
  bool own = buf == nullptr;
  if (own) {
    // At least one byte is requested, so that an empty mapping still returns a non-null pointer.
    buf = static_cast<uint8_t*>(std::calloc(1, length != 0 ? length : 1));
    if (buf == nullptr) return nullptr;
    if (length != 0 && ffs_read_file(f, buf, offset, length) != int32_t(length)) {
      std::free(buf);
      return nullptr;
    }
    f->flags |= FFS_FF_MAPBUF;
  }
  f->map_buf = buf;
  f->map_off = offset;
  f->map_len = length;
  f->flags |= FFS_FF_MAPPED;
  return buf;
}

// Does not write back: changes since the last ffs_msync are lost. Only a buffer that ffs_mmap
// allocated is freed; a caller's stays the caller's.
int ffs_munmap(uint32_t partition, uint32_t file) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  FfsFile* f = p != nullptr ? ffs_find_file(p, file) : nullptr;
  if (f == nullptr || !(f->flags & FFS_FF_MAPPED)) return -1;
  if (f->flags & FFS_FF_MAPBUF) std::free(f->map_buf);
  f->map_buf = nullptr;
  f->map_off = 0;
  f->map_len = 0;
  f->flags &= uint16_t(~(FFS_FF_MAPPED | FFS_FF_MAPBUF));
  return 0;
}

// Compares the mapped RAM with flash and writes only the runs that differ, then one state node for
// all of them. On a failure the state node is left out and -1 returned.
int ffs_msync(uint32_t partition, uint32_t file) {
  CoreLock lock;
  if (!lock.ok()) return -1;
  FfsPartition* p = ffs_partition(partition);
  if (p == nullptr || !writable(p)) return -1;
  FfsFile* f = ffs_find_file(p, file);
  if (f == nullptr || !(f->flags & FFS_FF_MAPPED)) return -1;
  f->flags |= FFS_FF_MSYNC;
  // Copied out of the record because f is looked up again and again below, while the mapping stays
  // the same.
  const uint8_t* ram = f->map_buf;
  uint32_t base = f->map_off;
  uint32_t len = f->map_len;
  auto* flash = static_cast<uint8_t*>(std::malloc(kWindow));
  bool ok = flash != nullptr;
  for (uint32_t win = 0; ok && win < len; win += kWindow) {
    uint32_t wlen = len - win < kWindow ? len - win : kWindow;
    // Writes and collections of the previous window may have moved the record.
    f = ffs_find_file(p, file);
    if (f == nullptr || ffs_read_file(f, flash, base + win, wlen) != int32_t(wlen)) {
      ok = false;
      break;
    }
    for (uint32_t i = 0; ok && i < wlen;) {
      if (flash[i] == ram[win + i]) {
        ++i;
        continue;
      }
      // A run ends once 255 equal bytes follow its last difference.
      uint32_t last = i;
      // Short equal stretches are written along to save nodes: differences at 10 and 200 make one
      // run of 191 bytes, while one at 500 is more than 255 away and starts its own. A run stays
      // inside its window.
      for (uint32_t j = i + 1; j < wlen && j - last <= 255; ++j) {
        if (flash[j] != ram[win + j]) last = j;
      }
      uint32_t run = last - i + 1;
      // After four collections the write is tried anyway and its result decides. While a
      // collection is already running, none is started.
      for (int t = 0; t < 4 && p->free < uint64_t(run) + kReserve && !(p->flags & FFS_PF_GC); ++t) {
        ffs_gc_run(p, 1);
        p->node_writes = 0;
      }
      f = ffs_find_file(p, file);
      if (f == nullptr ||
          ffs_write_file(f, ram + win + i, base + win + i, run, uint16_t(f->current + 1)) != int32_t(run)) {
        ok = false;
        break;
      }
      periodic_gc(p);
      i = last + 1;
    }
  }
  std::free(flash);
  f = ffs_find_file(p, file);
  if (ok && f != nullptr) {
    // The changes become valid together, with this state node.
    ok = ffs_sync_file(f, f->lowest, uint16_t(f->current + 1)) != 0;
    periodic_gc(p);
  } else {
    ok = false;
  }
  f = ffs_find_file(p, file);
  // Cleared on success and failure alike, or the file would stay marked as being synced.
  if (f != nullptr) f->flags &= uint16_t(~FFS_FF_MSYNC);
  return ok ? 0 : -1;
}
