/*
 * Nodes are written, read, moved and deleted here, with sector and file counts kept in step. A new
 * node goes from ffs_link_node through ffs_write_node and write_node_impl to ffs_find_space, which
 * may run a collection, so a file pointer held before the write must be looked up again. Stored
 * data passes through the one buffer ffsc.work, behind room for a header; ffs_read_node_data uses
 * the same buffer and overwrites data waiting there. Done bits, written after the parts they vouch
 * for, tell a complete node from an interrupted one.
 */
#include "firmware/storage/ffs_node.h"

#include <cstdlib>
#include <cstring>

#include "firmware/storage/ffs_sector.h"

namespace {

// Rewrites only the two flag bytes, 4 bytes into the header, in the sector's stored polarity. The
// caller holds the device lock.
bool write_flags(FfsSector* s, uint32_t offset, uint16_t flags) {
  uint8_t b[2];
  ffs_put16(b, ffs_word_to_stored(flags, ffs_inverted(s)));
  return fda_write(s->dev, s->index, offset + 4, 2, b, FDA_SYNC | FDA_VERIFY) == 0;
}

// Does the sector take new nodes of `need` bytes?
bool qualifies(FfsSector* s, uint32_t need) {
  // The cheap tests come first; only a sector that passes them is locked and has its status
  // checked.
  if (s->flags & (FFS_SF_ERASING | FFS_SF_BAD | FFS_SF_GC | FFS_SF_ERASE)) return false;
  if (ffs_sector_free(s) < need) return false;
  fda_lock(s->dev, 0);
  uint16_t st = uint16_t(ffs_check_sector(s));
  fda_unlock(s->dev);
  return st != 0 && !(st & (FFS_SS_ERRORS | FFS_SS_ERASING));
}

void account_write(FfsPartition* part, FfsSector* s, uint32_t used, bool live) {
  s->write_offset += used;
  if (live) {
    s->live += used;
  } else {
    s->dead += used;  // a node that failed is dead space, for the collector to reclaim
  }
  uint32_t taken = used;
  // A tail too short for another header is given up: it leaves the free count but is neither live
  // nor dead. ffs_scan treats such a tail the same way.
  if (s->size - s->write_offset < FFS_HDR_LEN) {
    taken += s->size - s->write_offset;
    s->write_offset = s->size;
  }
  part->free = part->free > taken ? part->free - taken : 0;
  ++part->node_writes;
}

// Returns the bytes used, or 0 on failure. With area_ready the work buffer already holds data,
// padding and CRC, as in a move; otherwise just the kind.b stored bytes, and the rest is added
// here.
uint32_t write_node_impl(FfsPartition* part, FfsNodeHeader* hdr, FfsSector** sector, uint32_t* offset,
                         bool area_ready) {
  if (part->flags & FFS_PF_READONLY) return 0;
  hdr->flags = uint16_t((hdr->flags & ~(FFS_HDR_FORM | FFS_NF_HDR_DONE | FFS_NF_DATA_DONE | FFS_NF_OBSOLETE)) |
                        FFS_HDR_FORM_28);
  hdr->magic = FFS_MAGIC;
  hdr->dlen = 0;
  bool has_data = (hdr->flags & FFS_NODE_DATA) != 0;
  if (has_data) {
    uint32_t slen = hdr->kind.b;
    if (slen > FFS_STORED_MAX) return 0;
    hdr->dlen = uint16_t(ffs_data_area_len(slen));
    if (!area_ready) {
      uint8_t* area = ffsc.work + FFS_HDR_LEN;
      // For 10 stored bytes, two zero bytes pad to 12 and the CRC follows at 12. It covers the 10
      // bytes only, which is also what ffs_read_node_data checks.
      std::memset(area + slen, 0, ffs_pad4(slen) - slen);
      ffs_put32(area + ffs_pad4(slen), ffs_crc32(area, slen));
    }
  }
  if (ffs_find_space(part, hdr, sector, offset) != 0) return 0;
  FfsSector* s = *sector;
  uint32_t off = *offset;
  uint8_t img[FFS_HDR_LEN];
  // The image depends on the sector's polarity, so it cannot be built before a sector is found.
  ffs_node_hdr_to_buffer(hdr, ffs_inverted(s), ffsc.crc16, img);

  uint16_t flags = hdr->flags;
  bool header_ok = false;
  bool done = false;
  fda_lock(s->dev, 0);
  ffs_led_entry(true);
  // The order makes the node recoverable: header, header-done bit, data, data-done bit. If power
  // fails before the last step, ffs_scan counts a data node as dead.
  if (fda_write(s->dev, s->index, off, FFS_HDR_LEN, img, FDA_SYNC | FDA_VERIFY) == 0) {
    header_ok = true;
    flags |= FFS_NF_HDR_DONE;
    if (write_flags(s, off, flags)) {
      if (!has_data) {
        done = true;
      } else if (fda_write(s->dev, s->index, off + FFS_HDR_LEN, hdr->dlen, ffsc.work + FFS_HDR_LEN,
                           FDA_SYNC | FDA_VERIFY | FDA_NOSUSPEND) == 0) {
        flags |= FFS_NF_DATA_DONE;
        done = write_flags(s, off, flags);
      }
    }
  }
  ffs_led_entry(false);
  fda_unlock(s->dev);
  // Once the header is on flash its data area is taken, whatever followed:
  // a reader steps over it by the header's length.
  uint32_t used = FFS_HDR_LEN + (header_ok ? hdr->dlen : 0);
  account_write(part, s, used, done);
  if (!done) {
    ffs_handle_write_error(s);
    return 0;
  }
  // Handed back only on success, so that callers build their references with the done bits set.
  hdr->flags = flags;
  return used;
}

}  // namespace

// Returns 0 with a place for hdr->dlen bytes plus a header, or -1. A sector passed in is the
// preferred target; pass null to leave the choice open.
int ffs_find_space(FfsPartition* part, const FfsNodeHeader* hdr, FfsSector** sector, uint32_t* offset) {
  uint32_t need = FFS_HDR_LEN + hdr->dlen;
  uint32_t n = ffs_sector_count(part);
  FfsSector* kept = *sector;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Unlike qualifies, this accepts a sector marked FFS_SF_GC, which a forced collection may use
    // as a target.
    if (kept != nullptr && ffs_sector_free(kept) >= need &&
        !(kept->flags & (FFS_SF_ERASING | FFS_SF_BAD | FFS_SF_ERASE))) {
      *sector = kept;
      *offset = kept->write_offset;
      return 0;
    }
    FfsSector* chosen = nullptr;
    uint32_t chosen_k = 0;
    // Searches round the ring from the cursor: with 4 sectors and cursor 2 the order is 2, 3, 0,
    // 1.
    for (uint32_t i = 0; i < n && n > 0; ++i) {
      uint32_t k = (part->cursor + i) % n;
      FfsSector* s = ffs_sector_at(part, k);
      if (qualifies(s, need)) {
        chosen = s;
        chosen_k = k;
        break;
      }
    }
    if (chosen != nullptr) {
      *sector = chosen;
      *offset = chosen->write_offset;
      // The cursor stays while its sector keeps more than 27 bytes after this node; otherwise it
      // moves on to the next usable sector with that much left.
      if (chosen_k == part->cursor && ffs_sector_free(chosen) - need > 27) return 0;
      for (uint32_t j = 1; j < n; ++j) {
        uint32_t k = (part->cursor + j) % n;
        FfsSector* t = ffs_sector_at(part, k);
        uint32_t left = ffs_sector_free(t) - (t == chosen ? need : 0);
        if (left > 27 && !(t->flags & (FFS_SF_ERASING | FFS_SF_BAD | FFS_SF_GC | FFS_SF_ERASE))) {
          part->cursor = k;
          return 0;
        }
      }
      kept = chosen;  // no sector for the cursor: collect first, then use this one
    }
    // No nested collection: a sector already found is taken in the next round, otherwise the
    // search fails.
    if (part->flags & FFS_PF_GC) {
      if (kept == nullptr) return -1;
      continue;
    }
    // At most three collections; the fourth round only searches.
    if (attempt == 3) break;
    // The collection reuses the work buffer, which holds the node to write.
    auto* save = static_cast<uint8_t*>(std::malloc(FFS_WORK_SIZE));
    if (save == nullptr) return -1;
    std::memcpy(save, ffsc.work, FFS_WORK_SIZE);
    ffsc.collect(part, 1);
    std::memcpy(ffsc.work, save, FFS_WORK_SIZE);
    std::free(save);
  }
  return -1;
}

int ffs_read_node_header(FfsSector* s, uint32_t offset, FfsNodeHeader* hdr) {
  *hdr = FfsNodeHeader{};
  if (offset + FFS_HDR_LEN > s->size) return FFS_HDR_END;
  uint8_t buf[FFS_HDR_LEN];
  ffs_led_entry(true);
  int r = fda_read(s->dev, s->index, offset, FFS_HDR_LEN, buf, FDA_SYNC);
  ffs_led_entry(false);
  if (r != 0) {
    ffs_handle_read_error(s);
    return FFS_HDR_READFAIL;
  }
  return ffs_buffer_to_node_hdr(buf, ffs_inverted(s), ffsc.crc16, hdr);
}

// Returns the number of bytes decoded into buf, 0 if offset is at or behind the decoded end, or
// -1. offset counts from the start of the node's own data, not the file's.
int32_t ffs_read_node_data(FfsNodeRef* ref, uint8_t* buf, uint32_t offset, uint32_t length) {
  if (!(ref->flags & FFS_NODE_DATA)) return -1;
  if (offset >= ref->kind.a) return 0;
  uint32_t slen = ref->kind.b;
  uint32_t area = ffs_data_area_len(slen);
  FfsSector* s = ref->sector;
  // The length comes from a header on flash, so it is checked before the read can overrun the work
  // buffer.
  if (area > FFS_WORK_SIZE - FFS_HDR_LEN) {
    ffs_handle_read_error(s);
    return -1;
  }
  uint8_t* stored = ffsc.work + FFS_HDR_LEN;
  ffs_led(true);
  int r = fda_read(s->dev, s->index, ref->offset + ffs_node_hdrlen(ref->flags), area, stored,
                   FDA_SYNC | FDA_NOSUSPEND);
  ffs_led(false);
  // The CRC covers the whole stored data, so even a short request reads and checks all of it
  // before decoding.
  if (r != 0 || ffs_crc32(stored, slen) != ffs_be32(stored + ffs_pad4(slen))) {
    ffs_handle_read_error(s);
    return -1;
  }
  int32_t n = ffs_decode_data(uint16_t((ref->flags & FFS_ENC) >> 8), stored, slen, ref->kind.a, buf, offset, length);
  if (n < 0) ffs_handle_read_error(s);
  return n;
}

// For a data node the caller first puts its kind.b stored bytes into ffsc.work behind the header
// room.
uint32_t ffs_write_node(FfsPartition* part, FfsNodeHeader* hdr, FfsSector** sector, uint32_t* offset) {
  return write_node_impl(part, hdr, sector, offset, false);
}

// Returns the sector written to, or null. The sequence number is used up even if the write fails.
FfsSector* ffs_link_node(FfsFile* file, FfsNodeHeader* hdr) {
  FfsPartition* part = file->part;
  uint32_t id = file->id;
  hdr->seq = file->next_seq++;
  hdr->file = id;
  FfsSector* s = nullptr;
  uint32_t off = 0;
  if (ffs_write_node(part, hdr, &s, &off) == 0) return nullptr;
  file = ffs_find_file(part, id);  // the write may have collected garbage
  if (file == nullptr) return nullptr;
  FfsNodeRef ref{s, off, hdr->flags, hdr->version, hdr->seq, hdr->kind};
  uint16_t kind = hdr->flags & FFS_NODE_KIND;
  if (kind == FFS_NODE_STATE) {
    // A state node sits at position 0, one per file. The new one is on flash before the old is
    // marked obsolete, so a power loss does not leave the file without one.
    FfsNodeRef* first = obuf_at<FfsNodeRef>(file->nodes, 0);
    if (first != nullptr && (first->flags & FFS_NODE_KIND) == FFS_NODE_STATE) {
      FfsNodeRef old = *first;
      *first = ref;
      ffs_delete_node(part, &old);
      ++file->changes;
    } else if (obuf_insert_obj(file->nodes, &ref, 0) == nullptr) {
      return nullptr;
    }
  } else {
    if (obuf_add_obj(file->nodes, &ref) == nullptr) return nullptr;
    file->flags |= FFS_FF_CHANGED;
  }
  if (kind == FFS_NODE_DATA) {
    ++file->ndata;
    // Size only grows here: 1000 decoded bytes at offset 4096 raise a smaller size to 5096.
    uint32_t end = hdr->kind.c + hdr->kind.a;
    if (end > file->size) file->size = end;
  }
  ++file->changes;
  return s;
}

// Must agree with the length by which ffs_scan steps, or live and dead bytes would drift apart.
uint32_t ffs_node_size(const FfsNodeRef* ref) {
  uint32_t n = ffs_node_hdrlen(ref->flags);
  if (ref->flags & FFS_NODE_DATA) n += ffs_data_area_len(ref->kind.b);
  return n;
}

// Marks the node obsolete and moves its bytes from live to dead. The reference stays in the file's
// list; ffs_drop_node takes it out as well.
int ffs_delete_node(FfsPartition* part, FfsNodeRef* ref) {
  if (part->flags & FFS_PF_READONLY) return 0;
  FfsSector* s = ref->sector;
  fda_lock(s->dev, 0);
  ffs_led(true);
  bool ok = write_flags(s, ref->offset, uint16_t(ref->flags | FFS_NF_OBSOLETE));
  ffs_led(false);
  fda_unlock(s->dev);
  if (!ok) ffs_handle_write_error(s);
  uint32_t n = ffs_node_size(ref);
  s->live = s->live > n ? s->live - n : 0;
  s->dead += n;
  ++part->node_writes;
  return 1;
}

// Also lowers ndata, for callers that do not recount the data nodes themselves as collect_file
// does.
void ffs_unlink_node(FfsFile* file, int32_t index) {
  FfsNodeRef* r = obuf_at<FfsNodeRef>(file->nodes, index);
  if (r == nullptr) return;
  if ((r->flags & FFS_NODE_KIND) == FFS_NODE_DATA && file->ndata > 0) --file->ndata;
  ffs_drop_node(file, index);
}

void ffs_drop_node(FfsFile* file, int32_t index) {
  FfsNodeRef* r = obuf_at<FfsNodeRef>(file->nodes, index);
  if (r == nullptr) return;
  FfsNodeRef ref = *r;
  ffs_delete_node(file->part, &ref);
  obuf_remove_obj(file->nodes, index);
  ++file->changes;
}

// Returns the new offset, or 0 with ref unchanged. File, version and seq are copied, so the node
// keeps its rank among those it overlaps.
uint32_t ffs_move_node(FfsPartition* part, FfsNodeRef* ref, FfsSector* dest) {
  FfsNodeHeader h{};
  if (ffs_read_node_header(ref->sector, ref->offset, &h) != FFS_HDR_OK) return 0;
  FfsNodeHeader n = h;
  n.flags = h.flags & (FFS_NODE_KIND | FFS_ENC);
  if (h.flags & FFS_NODE_DATA) {
    // The data area moves as it is, its CRC with it, so that damage found
    // later is still found.
    if (h.dlen != ffs_data_area_len(h.kind.b) || h.dlen > FFS_WORK_SIZE - FFS_HDR_LEN) return 0;
    FfsSector* from = ref->sector;
    ffs_led(true);
    int r = fda_read(from->dev, from->index, ref->offset + ffs_node_hdrlen(h.flags), h.dlen, ffsc.work + FFS_HDR_LEN,
                     FDA_SYNC | FDA_NOSUSPEND);
    ffs_led(false);
    if (r != 0) {
      ffs_handle_read_error(from);
      return 0;
    }
  }
  FfsSector* s = dest;
  uint32_t off = 0;
  if (write_node_impl(part, &n, &s, &off, true) == 0) return 0;
  FfsNodeHeader check{};
  if (ffs_read_node_header(s, off, &check) != FFS_HDR_OK) {
    ffs_handle_read_error(s);
    return 0;
  }
  // The old copy goes only after the header of the new one has been read back, so a power loss in
  // between leaves two copies rather than none.
  ffs_delete_node(part, ref);
  ref->sector = s;
  ref->offset = off;
  ref->flags = n.flags;
  return off;
}
