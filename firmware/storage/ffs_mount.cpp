/*
 * Sector lists are built from maps, and the files' node lists from the headers found in those
 * sectors. ffs_scan can run again on a mounted partition: it discards the node lists, walks each
 * sector from its data start and recounts live, dead and free bytes, while mappings and notes are
 * carried across. ffs_resize_partition ties the parts together: it builds a second list with
 * ffs_create_partition, marks the differences by sector flags, rescans, lets ffs_gc_run empty the
 * leaving sectors and then drops them.
 */
#include "firmware/storage/ffs_mount.h"

#include <cstdlib>
#include <vector>

#include "firmware/storage/ffs_file.h"
#include "firmware/storage/ffs_gc.h"
#include "firmware/storage/ffs_node.h"
#include "firmware/storage/ffs_sector.h"

namespace {

// A partition's own sectors do not count, which lets ffs_resize_partition build a temporary list
// under the same id from sectors the partition already holds.
bool sector_taken_elsewhere(uint32_t part_id, uint32_t device, uint32_t index) {
  if (ffsc.partitions == nullptr) return false;
  for (uint32_t p = 0; p < ffsc.partitions->count; ++p) {
    FfsPartition* other = obuf_at<FfsPartition>(ffsc.partitions, int32_t(p));
    if (other->id == part_id) continue;
    for (uint32_t i = 0; i < ffs_sector_count(other); ++i) {
      FfsSector* s = ffs_sector_at(other, i);
      if (s->index == index && s->dev->id == device) return true;
    }
  }
  return false;
}

// Carries a file's mapping and note across ffs_free_files. While an entry has FFS_FF_MAPBUF in
// map_flags, it owns map_buf.
struct SavedFileState {
  uint32_t id;
  uint16_t map_flags;
  uint8_t* map_buf;
  uint32_t map_off;
  uint32_t map_len;
  uint32_t note;
};

}  // namespace

// Returns the number of sectors added, or -1. On failure all sectors in the list are closed, also
// any that were there before the call.
int ffs_create_partition(const FfsSectorMap* map, FfsPartition* part) {
  int added = 0;
  bool writable = (part->flags & FFS_PF_WRITABLE) != 0;
  for (const FfsSectorMap* m = map; m != nullptr; m = m->next) {
    FdaDevice* probe = fda_open(m->device);
    if (probe == nullptr) goto fail;
    {
      FdaDevInfo info{};
      fda_devinfo(probe, &info);
      uint32_t nbytes = m->nbytes < FFS_BMAP_BYTES ? m->nbytes : FFS_BMAP_BYTES;
      for (uint32_t i = 0; i < nbytes * 8; ++i) {
        // The highest bit of a byte stands for the lowest sector: sector 10 is byte 1, mask 0x20.
        if (!(m->bitmap[i / 8] & (0x80u >> (i % 8)))) continue;
        FdaSecInfo si{};
        if (fda_secinfo(probe, i, &si) != 0) continue;
        if ((si.flags & FDA_SEC_PROTECTED) && writable) {
          fda_close(probe);
          goto fail;
        }
        if (sector_taken_elsewhere(part->id, m->device, i)) {
          fda_close(probe);
          goto fail;
        }
        FfsSector s{};
        // Each sector holds its own device reference, so sectors can later be closed one by one;
        // probe serves only the queries and is closed on every path.
        s.dev = fda_open(m->device);
        if (s.dev == nullptr) {
          fda_close(probe);
          goto fail;
        }
        s.flags = (si.flags & FDA_SEC_UNINVERTED) ? FFS_SF_UNINVERTED : 0;
        s.index = uint16_t(i);
        s.size = si.size;
        s.manufacturer = uint16_t(info.manufacturer);
        s.device = uint16_t(info.device);
        if (obuf_add_obj(part->sectors, &s) == nullptr) {
          fda_close(s.dev);
          fda_close(probe);
          goto fail;
        }
        ++added;
      }
    }
    fda_close(probe);
  }
  return added;
fail:
  ffs_close_sectors(part->sectors);
  return -1;
}

uint32_t ffs_scan(FfsPartition* part) {
  // Mappings and notes belong to the mount, not to one scan.
  std::vector<SavedFileState> saved;
  for (uint32_t i = 0; i < part->files->count; ++i) {
    FfsFile* f = obuf_at<FfsFile>(part->files, int32_t(i));
    if (f->flags & FFS_FF_MAPPED || f->note != 0) {
      saved.push_back({f->id, uint16_t(f->flags & (FFS_FF_MAPPED | FFS_FF_MAPBUF)), f->map_buf, f->map_off,
                       f->map_len, f->note});
      f->flags &= uint16_t(~FFS_FF_MAPBUF);  // kept, not freed
    }
  }
  ffs_free_files(part);
  uint32_t free_bytes = 0;
  for (uint32_t k = 0; k < ffs_sector_count(part); ++k) {
    FfsSector* s = ffs_sector_at(part, k);
    s->write_offset = 0;
    s->live = 0;
    s->dead = 0;
    fda_lock(s->dev, 0);
    FfsStatusClass cls = ffs_classify_sector(s);
    if (cls == FfsStatusClass::Invalid || (s->flags & FFS_SF_NEW)) {
      // The lock is given up for the erase and taken again only if that fails; the sector is then
      // read like any other, and the unlock at the end of the round still matches.
      fda_unlock(s->dev);
      if (ffs_erase_sector(part, s) == 0) continue;  // passed over: holds no nodes
      s->flags &= uint16_t(~(FFS_SF_NEW | FFS_SF_GC | FFS_SF_ERASE));
      fda_lock(s->dev, 0);
    } else if (cls == FfsStatusClass::ErrorMarked || cls == FfsStatusClass::ReadFailed) {
      // Its nodes are still read; the collection that follows the mount
      // moves them away and erases the sector.
      s->flags |= FFS_SF_GC;
    }
    ffs_read_sector_header(s);
    uint32_t e = ffs_data_start(s->status);
    // Two modes: header by header while the chain is intact, then word by word once something
    // unreadable turns up, until FFS_MAGIC shows a possible header.
    bool skipping = false;
    for (;;) {
      if (!skipping) {
        FfsNodeHeader h{};
        int r = FFS_HDR_END;
        if (e + FFS_HDR_LEN <= s->size) {
          r = ffs_read_node_header(s, e, &h);
          if (r != FFS_HDR_READFAIL) ffsc.seed += h.crc;
        }
        if (r == FFS_HDR_OK) {
          uint32_t n = ffs_node_hdrlen(h.flags) + h.dlen;
          // The sum is taken in 64 bits so that it cannot wrap. A node reaching past the sector
          // end is not accepted and is stepped over by words.
          if (uint64_t(e) + n <= s->size) {
            // FFS_NF_DATA_DONE is the last thing write_node_impl writes, so a data node without it
            // was cut off. It still occupies its full length.
            bool dead = (h.flags & FFS_NF_OBSOLETE) || ((h.flags & FFS_NODE_DATA) && !(h.flags & FFS_NF_DATA_DONE));
            if (dead) {
              s->dead += n;
            } else {
              s->live += n;
              FfsFile* f = ffs_find_file(part, h.file);
              if (f == nullptr) {
                f = ffs_create_file(part, h.file);
                if (f != nullptr) f->flags &= uint16_t(~(FFS_FF_NEVER_SYNCED | FFS_FF_USABLE));
              }
              if (f != nullptr) {
                FfsNodeRef ref{s, e, h.flags, h.version, h.seq, h.kind};
                obuf_add_obj(f->nodes, &ref);
              }
            }
            e += n;
            continue;
          }
        } else if (r == FFS_HDR_END) {
          if (e + 4 >= s->size || ffs_blank_check(s, e + 4)) break;
        }
        // Anything else: step over it word by word.
        s->dead += 4;
        e += 4;
        skipping = true;
      }
      if (e + 4 > s->size) break;
      uint8_t w[4];
      if (fda_read(s->dev, s->index, e, 4, w, FDA_SYNC) != 0) {
        // The rest cannot be read, so e goes to the end and none of it is counted as free.
        if (s->read_errors == 0) s->read_errors = 1;
        e = s->size;
        break;
      }
      uint32_t word = ffs_be32(w);
      // An erased-looking word may also occur inside data; only a blank remainder ends the sector.
      if (word == ffs_erased_word(s) && (e + 4 >= s->size || ffs_blank_check(s, e + 4))) break;
      // e stays, so the header is read at this very word. If it proves bad, the branch above steps
      // over 4 bytes and skipping resumes, so the walk cannot get stuck.
      if (word == FFS_MAGIC) {
        skipping = false;
        continue;
      }
      s->dead += 4;
      e += 4;
    }
    // A remainder too short for a header is useless for nodes, so the sector counts as full, as in
    // account_write.
    s->write_offset = (s->size - e < FFS_HDR_LEN) ? s->size : e;
    free_bytes += s->size - s->write_offset;
    fda_unlock(s->dev);
  }
  // Only now, since the nodes of one file may be spread over all sectors.
  ffs_clean_files(part);
  part->free = free_bytes;
  if (part->cursor >= ffs_sector_count(part)) part->cursor = 0;
  // A usable file gets its mapping back and with it the buffer; if the file is gone or unusable,
  // the buffer is freed here.
  for (const SavedFileState& st : saved) {
    FfsFile* f = ffs_find_file(part, st.id);
    if (f != nullptr && (f->flags & FFS_FF_USABLE)) {
      f->flags |= st.map_flags;
      f->map_buf = st.map_buf;
      f->map_off = st.map_off;
      f->map_len = st.map_len;
      f->note = st.note;
    } else if (st.map_flags & FFS_FF_MAPBUF) {
      std::free(st.map_buf);
    }
  }
  return free_bytes;
}

// Bit 0 of flags has live nodes moved out of leaving sectors, bit 1 drops such sectors even with
// live nodes in them. Returns 1 if none had to stay, 0 if some did, and -1 if the new list could
// not be built, with the partition unchanged.
int ffs_resize_partition(const FfsSectorMap* map, FfsPartition* part, uint32_t flags) {
  FfsPartition tmp{};
  tmp.id = part->id;
  tmp.flags = part->flags;
  tmp.sectors = obuf_create(sizeof(FfsSector), 32);
  if (tmp.sectors == nullptr) return -1;
  if (ffs_create_partition(map, &tmp) < 0) {
    // ffs_create_partition has already closed the sectors, so only the list itself is left to
    // free.
    obuf_free(tmp.sectors);
    return -1;
  }
  auto same = [](const FfsSector* a, const FfsSector* b) { return a->index == b->index && a->dev->id == b->dev->id; };
  bool changed = false;
  for (uint32_t i = 0; i < ffs_sector_count(part); ++i) {
    FfsSector* s = ffs_sector_at(part, i);
    bool present = false;
    for (uint32_t j = 0; j < tmp.sectors->count && !present; ++j) present = same(s, obuf_at<FfsSector>(tmp.sectors, int32_t(j)));
    if (!present && !(s->flags & FFS_SF_LEAVING)) {
      s->flags |= FFS_SF_LEAVING;
      if (flags & 1) s->flags |= FFS_SF_GC;
      changed = true;
    }
  }
  for (uint32_t j = 0; j < tmp.sectors->count;) {
    FfsSector* t = obuf_at<FfsSector>(tmp.sectors, int32_t(j));
    bool present = false;
    for (uint32_t i = 0; i < ffs_sector_count(part) && !present; ++i) present = same(ffs_sector_at(part, i), t);
    if (!present) {
      FfsSector copy = *t;
      // Makes the rescan below erase the sector before use, whatever it holds.
      copy.flags |= FFS_SF_NEW;
      if (obuf_add_obj(part->sectors, &copy) != nullptr) {
        obuf_remove_obj(tmp.sectors, int32_t(j));  // its device reference now belongs to the partition
        changed = true;
        continue;
      }
    }
    ++j;
  }
  // Closes the references of sectors the partition already had or could not take in.
  ffs_close_sectors(tmp.sectors);
  obuf_free(tmp.sectors);
  if (changed) ffs_scan(part);

  auto any_leaving = [&]() {
    for (uint32_t i = 0; i < ffs_sector_count(part); ++i) {
      if (ffs_sector_at(part, i)->flags & FFS_SF_LEAVING) return true;
    }
    return false;
  };
  if (any_leaving() && (flags & 1)) {
    // Passes 0 to 2 are unforced, 3 and 4 forced. An emptied sector is marked FFS_SF_ERASING,
    // which keeps both the survey and new nodes away from it.
    for (int pass = 0; pass < 5; ++pass) {
      bool all_empty = true;
      for (uint32_t i = 0; i < ffs_sector_count(part); ++i) {
        FfsSector* s = ffs_sector_at(part, i);
        if (!(s->flags & FFS_SF_LEAVING)) continue;
        if (s->live == 0) {
          s->flags |= FFS_SF_ERASING;
        } else {
          all_empty = false;
        }
      }
      if (all_empty) break;
      ffs_gc_run(part, pass >= 3 ? 1 : 0);
    }
  }
  bool taken = false;
  bool some_stay = false;
  for (uint32_t i = 0; i < ffs_sector_count(part);) {
    FfsSector* s = ffs_sector_at(part, i);
    if (s->flags & FFS_SF_LEAVING) {
      if (s->live == 0 || (flags & 2)) {
        fda_close(s->dev);
        obuf_remove_obj(part->sectors, int32_t(i));
        taken = true;
        continue;
      }
      some_stay = true;
    }
    s->flags &= 0x0FFF;
    ++i;
  }
  // Node references point at sectors inside the list, and removing entries shifts the others, so
  // the files must be rebuilt.
  if (taken) ffs_scan(part);
  return some_stay ? 0 : 1;
}
