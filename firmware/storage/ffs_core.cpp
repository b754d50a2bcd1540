#include "firmware/storage/ffs_core.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/led.h"
#include "firmware/storage/ffs_file.h"
#include "firmware/storage/ffs_gc.h"
#include "platform/hw/bus.h"

FfsCore ffsc;
rtems_id ffs_core_mutex = 0;

namespace {

constexpr uint32_t kLedPin = 63;  // LED 7, the flash activity LED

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

bool write_flags(FfsSector* s, uint32_t offset, uint16_t flags) {
  uint8_t b[2];
  ffs_put16(b, ffs_word_to_stored(flags, ffs_inverted(s)));
  return fda_write(s->dev, s->index, offset + 4, 2, b, FDA_SYNC | FDA_VERIFY) == 0;
}

// Does the sector take new nodes of `need` bytes?
bool qualifies(FfsSector* s, uint32_t need) {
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
  if (s->size - s->write_offset < FFS_HDR_LEN) {
    taken += s->size - s->write_offset;
    s->write_offset = s->size;
  }
  part->free = part->free > taken ? part->free - taken : 0;
  ++part->node_writes;
}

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
      std::memset(area + slen, 0, ffs_pad4(slen) - slen);
      ffs_put32(area + ffs_pad4(slen), ffs_crc32(area, slen));
    }
  }
  if (ffs_find_space(part, hdr, sector, offset) != 0) return 0;
  FfsSector* s = *sector;
  uint32_t off = *offset;
  uint8_t img[FFS_HDR_LEN];
  ffs_node_hdr_to_buffer(hdr, ffs_inverted(s), ffsc.crc16, img);

  uint16_t flags = hdr->flags;
  bool header_ok = false;
  bool done = false;
  fda_lock(s->dev, 0);
  ffs_led_entry(true);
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
  hdr->flags = flags;
  return used;
}

struct SavedFileState {
  uint32_t id;
  uint16_t map_flags;
  uint8_t* map_buf;
  uint32_t map_off;
  uint32_t map_len;
  uint32_t note;
};

}  // namespace

void ffs_led(bool on) {
  // GPIO bank 3 bit 15: LED 7's pin, high for on.
  uint32_t bank = qn7k_gpio_bank_base(kLedPin);
  hw::wr32(bank + (on ? QN7K_GPIO_SET : QN7K_GPIO_CLR), 1u << (kLedPin & 15));
}

void ffs_led_entry(bool on) {
  const HwLed& led = hw_leds[LED_FLASH_ACTIVITY];
  if (led.driver != nullptr && led.driver(LED_FLASH_ACTIVITY, on ? 1 : 0) != 0) return;
  bool high = (led.active_high != 0) == on;
  for (int32_t pin : {led.pin1, led.pin2}) {
    if (pin < 0) continue;
    uint32_t bank = qn7k_gpio_bank_base(uint32_t(pin));
    hw::wr32(bank + (high ? QN7K_GPIO_SET : QN7K_GPIO_CLR), 1u << (uint32_t(pin) & 15));
  }
}

uint32_t ffs_crc32(const uint8_t* data, uint32_t len) { return crc_generate(ffsc.crc32, data, len); }

FfsPartition* ffs_partition(uint32_t id) {
  if (ffsc.partitions == nullptr) return nullptr;
  for (uint32_t i = 0; i < ffsc.partitions->count; ++i) {
    FfsPartition* p = obuf_at<FfsPartition>(ffsc.partitions, int32_t(i));
    if (p->id == id) return p;
  }
  return nullptr;
}

void ffs_fix_partition_links() {
  if (ffsc.partitions == nullptr) return;
  for (uint32_t i = 0; i < ffsc.partitions->count; ++i) {
    FfsPartition* p = obuf_at<FfsPartition>(ffsc.partitions, int32_t(i));
    if (p->files == nullptr) continue;
    for (uint32_t f = 0; f < p->files->count; ++f) obuf_at<FfsFile>(p->files, int32_t(f))->part = p;
  }
}

void ffs_close_sectors(Obuf* sectors) {
  if (sectors == nullptr) return;
  for (uint32_t i = 0; i < sectors->count; ++i) fda_close(obuf_at<FfsSector>(sectors, int32_t(i))->dev);
  sectors->count = 0;
}

void ffs_free_files(FfsPartition* part) {
  if (part->files == nullptr) return;
  for (uint32_t i = 0; i < part->files->count; ++i) {
    FfsFile* f = obuf_at<FfsFile>(part->files, int32_t(i));
    obuf_free(f->nodes);
    if (f->flags & FFS_FF_MAPBUF) std::free(f->map_buf);
  }
  part->files->count = 0;
}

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
          if (uint64_t(e) + n <= s->size) {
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
        if (s->read_errors == 0) s->read_errors = 1;
        e = s->size;
        break;
      }
      uint32_t word = ffs_be32(w);
      if (word == ffs_erased_word(s) && (e + 4 >= s->size || ffs_blank_check(s, e + 4))) break;
      if (word == FFS_MAGIC) {
        skipping = false;
        continue;
      }
      s->dead += 4;
      e += 4;
    }
    s->write_offset = (s->size - e < FFS_HDR_LEN) ? s->size : e;
    free_bytes += s->size - s->write_offset;
    fda_unlock(s->dev);
  }
  ffs_clean_files(part);
  part->free = free_bytes;
  if (part->cursor >= ffs_sector_count(part)) part->cursor = 0;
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

bool ffs_blank_check(FfsSector* s, uint32_t start) {
  if (start >= s->size) return true;
  uint32_t erased = ffs_erased_word(s);
  bool blank = true;
  ffs_led(true);
  for (uint32_t off = start; off < s->size && blank;) {
    uint32_t n = s->size - off < FFS_NODE_DATA_MAX ? s->size - off : FFS_NODE_DATA_MAX;
    if (fda_read(s->dev, s->index, off, n, ffsc.work, FDA_SYNC | FDA_NOSUSPEND) != 0) {
      blank = false;
      break;
    }
    for (uint32_t i = 0; i + 4 <= n; i += 4) {
      uint32_t w;
      std::memcpy(&w, ffsc.work + i, 4);
      if (w != erased) {
        blank = false;
        break;
      }
    }
    off += n;
  }
  ffs_led(false);
  return blank;
}

int ffs_find_space(FfsPartition* part, const FfsNodeHeader* hdr, FfsSector** sector, uint32_t* offset) {
  uint32_t need = FFS_HDR_LEN + hdr->dlen;
  uint32_t n = ffs_sector_count(part);
  FfsSector* kept = *sector;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (kept != nullptr && ffs_sector_free(kept) >= need &&
        !(kept->flags & (FFS_SF_ERASING | FFS_SF_BAD | FFS_SF_ERASE))) {
      *sector = kept;
      *offset = kept->write_offset;
      return 0;
    }
    FfsSector* chosen = nullptr;
    uint32_t chosen_k = 0;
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
    if (part->flags & FFS_PF_GC) {
      if (kept == nullptr) return -1;
      continue;
    }
    if (attempt == 3) break;
    // The collection reuses the work buffer, which holds the node to write.
    auto* save = static_cast<uint8_t*>(std::malloc(FFS_WORK_SIZE));
    if (save == nullptr) return -1;
    std::memcpy(save, ffsc.work, FFS_WORK_SIZE);
    ffs_gc_run(part, 1);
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

int32_t ffs_read_node_data(FfsNodeRef* ref, uint8_t* buf, uint32_t offset, uint32_t length) {
  if (!(ref->flags & FFS_NODE_DATA)) return -1;
  if (offset >= ref->kind.a) return 0;
  uint32_t slen = ref->kind.b;
  uint32_t area = ffs_data_area_len(slen);
  FfsSector* s = ref->sector;
  if (area > FFS_WORK_SIZE - FFS_HDR_LEN) {
    ffs_handle_read_error(s);
    return -1;
  }
  uint8_t* stored = ffsc.work + FFS_HDR_LEN;
  ffs_led(true);
  int r = fda_read(s->dev, s->index, ref->offset + ffs_node_hdrlen(ref->flags), area, stored,
                   FDA_SYNC | FDA_NOSUSPEND);
  ffs_led(false);
  if (r != 0 || ffs_crc32(stored, slen) != ffs_be32(stored + ffs_pad4(slen))) {
    ffs_handle_read_error(s);
    return -1;
  }
  int32_t n = ffs_decode_data(uint16_t((ref->flags & FFS_ENC) >> 8), stored, slen, ref->kind.a, buf, offset, length);
  if (n < 0) ffs_handle_read_error(s);
  return n;
}

uint32_t ffs_write_node(FfsPartition* part, FfsNodeHeader* hdr, FfsSector** sector, uint32_t* offset) {
  return write_node_impl(part, hdr, sector, offset, false);
}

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
    uint32_t end = hdr->kind.c + hdr->kind.a;
    if (end > file->size) file->size = end;
  }
  ++file->changes;
  return s;
}

uint32_t ffs_node_size(const FfsNodeRef* ref) {
  uint32_t n = ffs_node_hdrlen(ref->flags);
  if (ref->flags & FFS_NODE_DATA) n += ffs_data_area_len(ref->kind.b);
  return n;
}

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
  ffs_delete_node(part, ref);
  ref->sector = s;
  ref->offset = off;
  ref->flags = n.flags;
  return off;
}

int ffs_resize_partition(const FfsSectorMap* map, FfsPartition* part, uint32_t flags) {
  FfsPartition tmp{};
  tmp.id = part->id;
  tmp.flags = part->flags;
  tmp.sectors = obuf_create(sizeof(FfsSector), 32);
  if (tmp.sectors == nullptr) return -1;
  if (ffs_create_partition(map, &tmp) < 0) {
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
      copy.flags |= FFS_SF_NEW;
      if (obuf_add_obj(part->sectors, &copy) != nullptr) {
        obuf_remove_obj(tmp.sectors, int32_t(j));  // its device reference now belongs to the partition
        changed = true;
        continue;
      }
    }
    ++j;
  }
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
  if (taken) ffs_scan(part);
  return some_stay ? 0 : 1;
}
