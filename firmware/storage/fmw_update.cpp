/*
 * Replaces a firmware image, or a single sector, in the boot flash through a buffer of one sector.
 * Opening scans the flash for stored images, starting sets the target, writing fills the buffer,
 * preparing reads the image header, chooses the table entry and makes room, and each commit erases
 * and programs one sector and steps to the next. After the last commit an image is read back and
 * its CRC checked. The K852 callback at the end drives the same calls: it hands each received
 * piece to a flash task, which writes it and reports through the resume function.
 */
#include "firmware/storage/fmw_update.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/storage/bootsect.h"

namespace {

constexpr uint32_t kBootFlash = 0x04000000;
constexpr uint32_t kScanFlags = 0;
constexpr uint32_t kCommitFlags = FDA_NOSUSPEND | FDA_VERIFY | FDA_SYNC;  // 0x19
constexpr uint32_t kMoveReadFlags = FDA_NOSUSPEND;
constexpr uint32_t kMoveFlags = FDA_NOSUSPEND | FDA_VERIFY;             // 0x9
constexpr uint32_t kCheckFlags = FDA_NOSUSPEND;
constexpr uint32_t kEditSlots = 256;
constexpr uint32_t kTagIds = 65536;

bool verbose(const FmwUpdateCtx* c) { return (c->request.flags & FMW_VERBOSE) != 0; }
uint32_t mode_of(const FmwUpdateCtx* c) { return c->request.flags & FMW_MODE_MASK; }

// Prints nothing unless the request asks for verbose output, so callers need no test of their own.
__attribute__((format(printf, 2, 3))) void say(const FmwUpdateCtx* c, const char* fmt, ...) {
  if (!verbose(c)) return;
  std::fputs("fmw_update: ", stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
}

const char* error_text(int e) {
  switch (e) {
    case FMW_EIO: return "flash access failed";
    case FMW_ENOMEM: return "no memory or no room for another image";
    case FMW_EBADHDR: return "no valid firmware image header";
    case FMW_ESTORED: return "unexpected stored image header";
    case FMW_EINVAL: return "invalid argument";
    case FMW_ENOSPC: return "the images do not fit in the flash";
    case FMW_EBADIMG: return "the image does not match its data CRC";
    default: return "failure";
  }
}

uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A failed query yields a zeroed record, so callers see size 0 and offset 0 instead of leftovers.
FdaSecInfo sector_info(const FmwUpdateCtx* c, uint32_t s) {
  FdaSecInfo si{};
  if (fda_secinfo(c->dev, s, &si) != 0) si = FdaSecInfo{};
  return si;
}

// Also takes a context that was only partly built: it comes from calloc, so members that were not
// reached yet are null.
void free_ctx(FmwUpdateCtx* c) {
  if (c == nullptr) return;
  if (c->dev != nullptr) fda_close(c->dev);
  if (c->parttab != nullptr) parttab_close(c->parttab);
  _systag_edit_free(c->board_tags);
  _systag_edit_free(c->new_tags);
  std::free(c->buffer);
  std::free(c->table);
  std::free(c);
}

// The bytes the next commit programs: the sector, or what is left of the
// image when that is less.
uint32_t fill_for(const FmwUpdateCtx* c) {
  uint32_t size = c->secinfo.size;
  if (c->total_length == 0) return size;
  // The last sector is usually filled in part: with 65536-byte sectors and a 100000-byte image,
  // the first commit programs 65536 bytes and the second 34464.
  uint32_t left = c->total_length > c->committed ? c->total_length - c->committed : 0;
  return min_u(size, left);
}

// Room in the buffer before the fill target.  Until the image is chosen
// only its header is taken: the sector it goes to is not known yet.
uint32_t room_left(const FmwUpdateCtx* c) {
  uint32_t limit = c->fill_target;
  if (c->chosen == FMW_NONE && mode_of(c) != FMW_BY_SECTOR) limit = min_u(limit, FMW_HDR_BYTES);
  // fmw_update_write_at can place the offset beyond the limit, so the subtraction is guarded
  // against wrapping.
  return c->offset < limit ? limit - c->offset : 0;
}

// Makes s the next sector to commit. The fill target follows from the sector size and the bytes
// committed so far, so those must be up to date before the call.
int select_sector(FmwUpdateCtx* c, uint32_t s) {
  c->sector = s;
  if (fda_secinfo(c->dev, s, &c->secinfo) != 0) {
    c->secinfo = FdaSecInfo{};
    say(c, "Cannot get sector %i info", int(s));
    return FMW_EIO;
  }
  c->fill_target = fill_for(c);
  return 0;
}

// ------------------------------------------------------------------ choosing

int choose(FmwUpdateCtx* c) {
  // An index equal to the number of images stands for a new image at the end of the table; a
  // smaller one replaces the stored image.
  uint32_t index = 0;
  switch (mode_of(c)) {
    case FMW_BY_CONTENTS:
    case FMW_BY_PRIORITY: {
      // By contents, the wanted priority comes from the new image's own header, so that header
      // must have been read before. The first entry with the same priority is taken, and without a
      // match the image is appended.
      bool file = mode_of(c) == FMW_BY_CONTENTS;
      uint32_t want = file ? c->header.priority : c->request.value;
      say(c, "Update by priority %08x (%s)", want, file ? "file" : "cfg");
      index = c->images;
      for (uint32_t i = 0; i < c->images; ++i) {
        if (c->table[i].header.priority == want) {
          index = i;
          break;
        }
      }
      break;
    }
    case FMW_BY_INDEX:
      // Clamped, so an index past the end appends: value 7 with 3 stored images gives index 3.
      index = min_u(c->request.value, c->images);
      say(c, "Update by index %i", int(index));
      break;
    default:
      return FMW_EINVAL;
  }
  if (index == c->images) {
    say(c, "Adding image %i", int(index));
    if (c->images >= FMW_MAX_IMAGES) return FMW_ENOMEM;
    FmwImageEntry& e = c->table[index];
    e = FmwImageEntry{};
    // Behind the last image; the boot sector never holds one.  The entry
    // owns no sectors yet: all it needs is made room for.
    e.first_sector = 1;
    if (index > 0) e.first_sector = c->table[index - 1].first_sector + c->table[index - 1].sector_count;
    // One sector must fit ahead of the device's last one. With 64 sectors a start at 62 is
    // accepted, a start at 63 is not.
    if (e.first_sector + 1 >= c->info.sectors) return FMW_ENOSPC;
    // By priority or index the choice is made before data arrives, so there may be no header yet;
    // make_room fills it in later.
    if (c->header_valid) e.header = c->header;
    ++c->images;
  }
  say(c, "Replacing image %i", int(index));
  c->chosen = index;
  return select_sector(c, c->table[index].first_sector);
}

// ------------------------------------------------------------------ making room

void map_all_but_boot(const FmwUpdateCtx* c, FfsSectorMap* map) {
  // Flags 0 start the map with its bits set, so sectors are then taken out of it, beginning with
  // the boot sector.
  ffs_bmap_init(map, c->info.id, c->info.sectors, 0);
  ffs_bmap_sec_remove(map, 0, 1);
}

// Copies an image from its current to its new range, target sector by
// target sector: from the top down when it moves up, so that no sector is
// erased before what it holds has been copied.
int move_image(FmwUpdateCtx* c, const FmwImageEntry& e) {
  FdaSecInfo old_first{};
  if (fda_secinfo(c->dev, e.first_sector, &old_first) != 0) return FMW_EIO;
  auto* buf = static_cast<uint8_t*>(std::malloc(c->info.max_sector));
  if (buf == nullptr) return FMW_ENOMEM;
  uint32_t old_end = e.first_sector + e.sector_count;
  uint32_t new_end = e.new_first_sector + e.new_sector_count;
  uint32_t new_off = sector_info(c, e.new_first_sector).offset;
  // The size of the whole old sector range, not the image length; a copy stops there even when the
  // new range is longer.
  uint32_t old_bytes = sector_info(c, old_end - 1).offset + sector_info(c, old_end - 1).size - old_first.offset;
  bool up = e.new_first_sector > e.first_sector;
  int r = 0;
  // Example with equal sectors, 10-12 moving to 11-13: 12 is copied to 13, 11 to 12 and 10 to 11,
  // then 10 is erased. In the other order, erasing 11 first would destroy data not yet copied.
  for (uint32_t k = 0; k < e.new_sector_count && r == 0; ++k) {
    uint32_t t = up ? new_end - 1 - k : e.new_first_sector + k;
    FdaSecInfo ts{};
    if (fda_secinfo(c->dev, t, &ts) != 0) {
      r = FMW_EIO;
      break;
    }
    // The target sector's distance from the new start is also the distance of its data from the
    // old start. Beyond the old range n is 0 and the sector is just erased.
    uint32_t a = ts.offset - new_off;
    uint32_t n = a < old_bytes ? min_u(ts.size, old_bytes - a) : 0;
    if (n != 0 && fda_read(c->dev, e.first_sector, a, n, buf, kMoveReadFlags) != 0) r = FMW_EIO;
    if (r == 0 && fda_erase(c->dev, &t, 1, kMoveFlags) != 0) r = FMW_EIO;
    if (r == 0 && n != 0 && fda_write(c->dev, t, 0, n, buf, kMoveFlags) != 0) r = FMW_EIO;
  }
  // The old start the image no longer covers keeps no stale copy of its
  // header.
  for (uint32_t s = e.first_sector; r == 0 && up && s < e.new_first_sector && s < old_end; ++s) {
    if (fda_erase(c->dev, &s, 1, kMoveFlags) != 0) r = FMW_EIO;
  }
  std::free(buf);
  return r;
}

int make_room(FmwUpdateCtx* c) {
  FmwImageEntry* t = c->table;
  const uint32_t k = c->chosen;
  // Sectors can differ in size, so the number needed depends on where the image starts as well as
  // on its length.
  uint32_t want = fmw_update_span(c, t[k].first_sector, c->total_length);
  int diff = int(want) - int(t[k].sector_count);
  say(c, "Updating image %i", int(k));
  say(c, "Image size changes by %i sectors", diff);
  // With an unchanged sector count the partitions and the other images stay untouched, and just
  // the table entry is renewed below.
  if (diff != 0) {
    // The new ranges start as copies of the current ones, so images that the loop below does not
    // reach count as unmoved.
    for (uint32_t i = 0; i < c->images; ++i) {
      t[i].new_first_sector = t[i].first_sector;
      t[i].new_sector_count = t[i].sector_count;
    }
    t[k].new_sector_count = want;
    for (uint32_t i = k + 1; i < c->images; ++i) {
      uint32_t end = t[i - 1].new_first_sector + t[i - 1].new_sector_count;
      // A gap absorbs the growth. If the chosen image at 1-3 grows to 1-5, one at 4-5 moves to
      // 6-7, and one starting at 10 stays, because 8 < 10. A shrinking image leaves a gap at once,
      // so nothing behind it moves.
      if (end < t[i].first_sector) break;
      t[i].new_first_sector = end;
      t[i].new_sector_count = fmw_update_span(c, end, t[i].total_length);
    }
    // Everything that changes must end before the last sector; nothing has
    // been touched yet.
    for (uint32_t i = k; i < c->images; ++i) {
      bool changed = i == k || t[i].new_first_sector != t[i].first_sector;
      if (changed && t[i].new_first_sector + t[i].new_sector_count >= c->info.sectors) return FMW_ENOSPC;
    }
    // The FFS gives up every sector an image holds now or will hold.
    map_all_but_boot(c, &c->map);
    // Old and new ranges both leave the file system first, because the moves below read from one
    // and erase the other.
    for (uint32_t i = 0; i < c->images; ++i) {
      ffs_bmap_sec_remove(&c->map, t[i].first_sector, t[i].sector_count);
      ffs_bmap_sec_remove(&c->map, t[i].new_first_sector, t[i].new_sector_count);
    }
    if (parttab_set_fmw_map(c->parttab, c->info.id, &c->map) != 0 || parttab_repartition(c->parttab) != 0)
      return FMW_EIO;
    // The last image moves first, which vacates the sectors the image before it may need.
    for (uint32_t i = c->images; i-- > k + 1;) {
      FmwImageEntry& e = t[i];
      say(c, "Moving image %i", int(i));
      say(c, "Moving flash area [%i-%i] -> [%i-%i]", int(e.first_sector), int(e.first_sector + e.sector_count) - 1,
          int(e.new_first_sector), int(e.new_first_sector + e.new_sector_count) - 1);
      if (e.sector_count == 0 || e.new_first_sector == e.first_sector) continue;
      int r = move_image(c, e);
      if (r != 0) return r;
      // The entry is updated after each move, so the table still matches the flash if a later move
      // fails.
      e.first_sector = e.new_first_sector;
      e.sector_count = e.new_sector_count;
    }
    // A shrinking image gives sectors back that its old header still
    // claims: that header goes first, so that no later scan (nor the next
    // mount) takes the file system's new sectors for the old image's.
    if (want < t[k].sector_count && t[k].sector_count != 0) {
      uint32_t s = t[k].first_sector;
      if (fda_erase(c->dev, &s, 1, kMoveFlags) != 0) return FMW_EIO;
    }
    t[k].sector_count = want;
    // The partitions grow into what the images left.
    map_all_but_boot(c, &c->map);
    // This second map uses the final ranges alone, so sectors that were needed just for the moves
    // go back to the partitions.
    for (uint32_t i = 0; i < c->images; ++i) ffs_bmap_sec_remove(&c->map, t[i].first_sector, t[i].sector_count);
    if (parttab_set_fmw_map(c->parttab, c->info.id, &c->map) != 0) return FMW_EIO;
    if (parttab_fmw_resize(c->parttab, want) < 0) return FMW_EIO;
    say(c, "Repartitioning");
    if (parttab_repartition(c->parttab) != 0) return FMW_EIO;
  }
  // Recorded even when no sector changed hands, since the new image can have another length and
  // header in the same space.
  t[k].total_length = c->total_length;
  t[k].header = c->header;
  return 0;
}

// ------------------------------------------------------------------ checks

// The image just written, read back: its header and its data CRC.
int check_image(FmwUpdateCtx* c) {
  const FmwImageEntry& e = c->table[c->chosen];
  uint32_t head = min_u(FMW_HDR_BYTES, c->total_length);
  // The buffer is free for reuse here, as the whole image has been committed. Filling it with 0xFF
  // gives an image shorter than a header defined bytes behind its end.
  std::memset(c->buffer, 0xFF, c->info.max_sector);
  if (fda_read(c->dev, e.first_sector, 0, head, c->buffer, kCheckFlags) != 0) return FMW_EIO;
  KbfHeader h{};
  int r = kbf_read(&h, c->buffer, c->total_length, 1);
  uint32_t reg = KBF_CRC_INIT;
  uint32_t pos = h.header_length;
  // An unreadable header leaves nothing to sum, so the code falls through to the same failure
  // message as a wrong CRC.
  uint32_t left = r == 0 ? h.data_length : 0;
  while (r == 0 && left != 0) {
    uint32_t n = min_u(left, c->info.max_sector);
    if (fda_read(c->dev, e.first_sector, pos, n, c->buffer, kCheckFlags) != 0) return FMW_EIO;
    // The register is carried from chunk to chunk and inverted once, in the comparison at the end.
    reg = kbf1_crc32(reg, c->buffer, n);
    pos += n;
    left -= n;
  }
  std::memset(c->buffer, 0xFF, c->info.max_sector);
  if (r == 0 && h.data_crc == ~reg) return 0;
  std::printf("fmw_update: Image %u does not match its data CRC and will not be started\n", c->chosen);
  return FMW_EBADIMG;
}

// A new boot sector must parse as one before it replaces the boot loader.
// Its trailer version is returned in *version.
int check_boot_sector(FmwUpdateCtx* c, uint32_t* version) {
  BootSectorImage* b = _kbf_boot_open(kEditSlots);
  if (b == nullptr) return FMW_ENOMEM;
  // The whole sector is parsed, not just the bytes that were received.
  int r = _kbf_boot_read_memory(b, c->buffer, c->secinfo.size);
  *version = b->version;
  _kbf_boot_close(b);
  if (r == KBF_BOOT_OK) return 0;
  std::printf("fmw_update: Not a boot sector (%i), commit aborted\n", r);
  return FMW_EBADHDR;
}

// A version-0 trailer's checksum makes the XOR of every word 0; the merged
// tags change the words, so the checksum is made again.
void reseal_version0(FmwUpdateCtx* c) {
  uint32_t size = c->secinfo.size;
  uint32_t x = 0;
  // The last word is left out of the sum and then receives it: if the other words XOR to x,
  // storing x there makes the total 0.
  for (uint32_t o = 0; o + 4 <= size - 4; o += 4) x ^= kbf_r32b(c->buffer + o);
  kbf_w32b(c->buffer + size - 4, x);
}

// Must run before sector 0 is erased, since the board's current tags are read from there. The
// result is exported into the tag block found in the buffer, so the commit programs the merged
// tags.
int merge_tags(FmwUpdateCtx* c) {
  say(c, "Merging systags");
  FdaSecInfo s0{};
  if (fda_secinfo(c->dev, 0, &s0) != 0) return FMW_EIO;
  auto* board = static_cast<uint8_t*>(std::malloc(s0.size));
  if (board == nullptr) return FMW_ENOMEM;
  int r = 0;
  if (fda_lock(c->dev, 0) != 0) {
    std::free(board);
    return FMW_EIO;
  }
  if (fda_read(c->dev, 0, 0, s0.size, board, kCommitFlags) != 0) {
    r = FMW_EIO;
  } else {
    SystagList bl;
    int br = _systag_scan(&bl, board, s0.size);
    bool have = (br == 0 || br == SYSTAG_EREPAIRED) &&
                _systag_edit_import(c->board_tags, bl.block, int32_t(bl.capacity)) >= 0;
    // A board without a readable tag block gets the new sector as it is.
    if (have) {
      SystagList nl;
      int nr = _systag_scan(&nl, c->buffer, c->secinfo.size);
      // Once the board's tags are readable, the new sector must have a usable block too; otherwise
      // the merge fails and the commit stops before the erase.
      if ((nr != 0 && nr != SYSTAG_EREPAIRED) ||
          _systag_edit_import(c->new_tags, nl.block, int32_t(nl.capacity)) < 0 ||
          _systag_edit_merge(c->board_tags, c->new_tags, c->merge_ops, kTagIds, 0) < 0 ||
          _systag_edit_export(c->new_tags, nl.block, nl.capacity + 4) < 0)
        r = FMW_EIO;
    }
  }
  // An unlock failure is reported only if no earlier error would be hidden by it.
  if (fda_unlock(c->dev) != 0 && r == 0) r = FMW_EIO;
  std::free(board);
  return r;
}

// ------------------------------------------------------------------ buffer

int take(FmwUpdateCtx* c, const void* data, uint32_t n, bool stream) {
  say(c, "Rcvd %u bytes for sector %u offset %u", n, c->sector, c->offset);
  uint32_t room = room_left(c);
  // A call without data serves as a query: it returns the room left and changes nothing.
  if (n == 0) return int(room);
  // May take less than offered, for instance just the header while no image is chosen; callers go
  // on with the rest.
  uint32_t taken = min_u(n, room);
  std::memcpy(c->buffer + c->offset, data, taken);
  c->offset += taken;
  if (c->offset > c->high) c->high = c->offset;
  // What landed: bytes written again at the same place count once.
  c->received = c->committed + min_u(c->high, c->fill_target);
  say(c, "Buffered %u bytes", taken);
  bool all = c->total_length != 0 && c->received >= c->total_length;
  // Streamed data triggers the header analysis by itself, once a full header or the entire short
  // image is in. Data placed by offset leaves it to an explicit prepare or to the commit.
  if (stream && !c->header_valid && mode_of(c) != FMW_BY_SECTOR && (c->offset >= FMW_HDR_BYTES || all)) {
    say(c, "Enough data to analyze file header");
    int r = fmw_update_prepare(c);
    if (r < 0) {
      say(c, "Prepare failed: %i", r);
      return r;
    }
    // Preparing sets the real fill target and may replace the announced length with the header's,
    // so both values are worked out again.
    c->received = c->committed + min_u(c->high, c->fill_target);
    all = c->received >= c->total_length;
  }
  // After a successful prepare the room reaches to the end of the sector, so a buffer holding just
  // the header is not committed unless that is the whole image.
  if ((c->request.flags & FMW_AUTOCOMMIT) && c->header_valid && !c->complete && (room_left(c) == 0 || all)) {
    say(c, "Autocommitting sector %u", c->sector);
    int r = fmw_update_commit(c);
    if (r < 0) return r;
  }
  return int(taken);
}

}  // namespace

// Counts the sectors from first that are needed to cover length bytes, adding up their real sizes;
// a length of 0 needs none.
uint32_t fmw_update_span(const FmwUpdateCtx* c, uint32_t first, uint32_t length) {
  uint32_t n = 0;
  uint64_t covered = 0;
  for (uint32_t s = first; covered < length; ++s, ++n) {
    if (s >= c->info.sectors) {
      // Past the end of the device the rest is counted in the largest sector size: 100000 bytes
      // left at 65536 per sector add 2. The count then reaches beyond the device, and make_room
      // refuses it.
      uint64_t rest = length - covered;
      uint32_t big = c->info.max_sector != 0 ? c->info.max_sector : 1;
      return n + uint32_t((rest + big - 1) / big);
    }
    covered += sector_info(c, s).size;
  }
  return n;
}

// ------------------------------------------------------------------ API

FmwUpdateCtx* fmw_update_open() {
  auto* c = static_cast<FmwUpdateCtx*>(std::calloc(1, sizeof(FmwUpdateCtx)));
  if (c == nullptr) return nullptr;
  c->chosen = FMW_NONE;
  c->table = static_cast<FmwImageEntry*>(std::calloc(FMW_MAX_IMAGES, sizeof(FmwImageEntry)));
  // Each resource is opened only if the one before succeeded, so testing the device pointer covers
  // the whole chain.
  c->parttab = c->table != nullptr ? parttab_open() : nullptr;
  c->dev = c->parttab != nullptr ? fda_open(kBootFlash) : nullptr;
  if (c->dev == nullptr || fda_devinfo(c->dev, &c->info) != 0 || c->info.max_sector < FMW_HDR_BYTES) {
    free_ctx(c);
    return nullptr;
  }
  c->buffer = static_cast<uint8_t*>(std::malloc(c->info.max_sector));
  if (c->buffer == nullptr) {
    free_ctx(c);
    return nullptr;
  }
  for (uint32_t s = 0; s < c->info.sectors; ++s) {
    FdaSecInfo si{};
    uint32_t n = FMW_HDR_BYTES;
    if (fda_secinfo(c->dev, s, &si) != 0 || si.offset + n > c->info.size ||
        fda_read(c->dev, s, 0, n, c->buffer, kScanFlags) != 0) {
      free_ctx(c);
      return nullptr;
    }
    KbfHeader h{};
    int r = kbf_read(&h, c->buffer, 0, 1);
    // These two results mean that no image starts in this sector. Other errors, or more images
    // than the table holds, make the open fail.
    if (r == KBF_EBADHDR || r == KBF_EBADCRC) continue;
    if (r != 0 || c->images >= FMW_MAX_IMAGES) {
      free_ctx(c);
      return nullptr;
    }
    FmwImageEntry& e = c->table[c->images++];
    // Pointers set by the parser must not outlive the buffer contents, which the next sector
    // overwrites.
    h.raw = nullptr;
    h.data = nullptr;
    e.first_sector = s;
    e.total_length = h.total_length;
    e.sector_count = fmw_update_span(c, s, h.total_length);
    e.reserved = 0;
    e.header = h;
  }
  std::memset(c->buffer, 0xFF, c->info.max_sector);
  return c;
}

// Returns the size of the current target sector, or a negative error. It must precede the first
// write, because it sets the request, the fill target and the counters.
int fmw_update_start(FmwUpdateCtx* c, const FmwUpdateRequest* request) {
  if (c == nullptr || request == nullptr) return FMW_EINVAL;
  c->request = *request;
  say(c, "Stored images\nfmw_update:  #  Sectors  Size Name");
  for (uint32_t i = 0; i < c->images; ++i) {
    const FmwImageEntry& e = c->table[i];
    say(c, "[%2u] %i-%i %u %s", i, int(e.first_sector), int(e.first_sector + e.sector_count) - 1, e.total_length,
        e.header.name);
  }
  int result = 0;
  switch (mode_of(c)) {
    case FMW_BY_CONTENTS:
      say(c, "Starting update by contents");
      // The image cannot be chosen before its header is seen, so until prepare runs the target
      // sector is provisional.
      c->total_length = request->total_length;
      break;
    case FMW_BY_PRIORITY:
    case FMW_BY_INDEX:
      // The announced length is checked against the image's header once
      // its first bytes are in; the image is chosen now.
      c->total_length = request->total_length;
      result = choose(c);
      if (result < 0) {
        say(c, "Update preparation failed (%s)", error_text(result));
      } else {
        say(c, "Starting update by priority/index");
      }
      break;
    default:
      if (request->total_length == 0) return FMW_EINVAL;
      c->sector = request->value;
      c->total_length = request->total_length;
      // This mode has no image header to parse; setting the flag lets the commit pass its header
      // test.
      c->header_valid = 1;
      say(c, "Starting update by sector");
      if (c->sector == 0) {
        // The one requested operation is spread over the whole table, so it applies to each entry
        // alike.
        std::memset(c->merge_ops, int(request->merge_op & 0xFF), sizeof c->merge_ops);
        c->board_tags = _systag_edit_alloc(kEditSlots);
        c->new_tags = _systag_edit_alloc(kEditSlots);
        if (c->board_tags == nullptr || c->new_tags == nullptr) {
          _systag_edit_free(c->board_tags);
          _systag_edit_free(c->new_tags);
          c->board_tags = c->new_tags = nullptr;
          return FMW_ENOMEM;
        }
        say(c, "Will update boot sector");
      }
      break;
  }
  if (fda_secinfo(c->dev, c->sector, &c->secinfo) != 0) return FMW_EIO;
  if (c->request.flags & FMW_PURGE) {
    int purge = 0;
    if (fda_lock(c->dev, 0) != 0) return FMW_EIO;
    say(c, "Purging images");
    for (uint32_t i = 0; i < c->images; ++i) {
      const FmwImageEntry& e = c->table[i];
      for (uint32_t s = e.first_sector; s < e.first_sector + e.sector_count && s < c->info.sectors; ++s) {
        say(c, "Img %i: Erasing sector %i", int(i), int(s));
        if (fda_erase(c->dev, &s, 1, kCommitFlags) != 0) {
          purge = FMW_EIO;
          // Ends the current image only; the remaining images are still purged, and the error is
          // returned afterwards.
          break;
        }
      }
    }
    fda_unlock(c->dev);
    if (result == 0) result = purge;
  }
  c->fill_target = fill_for(c);
  c->offset = c->received = c->high = c->committed = 0;
  if (result < 0) return result;
  say(c, "Update prepared");
  return int(c->secinfo.size);
}

// Can be called repeatedly: the header, the choice and the room are each settled once, and later
// calls skip what is done.
int fmw_update_prepare(FmwUpdateCtx* c) {
  if (c == nullptr || mode_of(c) == FMW_BY_SECTOR) return FMW_EINVAL;
  if (!c->header_valid) {
    say(c, "Header not valid yet. Reading header now.");
    KbfHeader h{};
    if (kbf_read(&h, c->buffer, c->total_length, 1) != 0) return FMW_EBADHDR;
    h.raw = nullptr;
    h.data = nullptr;
    c->header = h;
    c->header_valid = 1;
    // From here the length in the header counts, not the one announced in the request.
    c->total_length = h.total_length;
  }
  int result = 0;
  if (c->chosen == FMW_NONE) {
    result = choose(c);
    if (result < 0) return result;
  }
  if (c->room_made == 0 && c->check_result == 0) {
    result = make_room(c);
    if (result == 0) {
      c->room_made = 1;
    } else {
      c->check_result = result;  // images may have moved: the choice is not made again
    }
  } else if (c->room_made == 0) {
    result = c->check_result;
  }
  // The chosen image's first sector is the next to commit.
  if (c->committed == 0) {
    int r = select_sector(c, c->table[c->chosen].first_sector);
    if (result == 0) result = r;
  }
  return result;
}

int fmw_update_write(FmwUpdateCtx* c, const void* data, uint32_t n) {
  if (c == nullptr || (data == nullptr && n != 0)) return FMW_EINVAL;
  return take(c, data, n, true);
}

// Places data anywhere up to the fill target. Received bytes follow the highest offset reached, so
// rewriting an earlier part does not lower or inflate the count.
int fmw_update_write_at(FmwUpdateCtx* c, const void* data, uint32_t n, uint32_t offset) {
  if (c == nullptr || (data == nullptr && n != 0) || offset > c->fill_target) return FMW_EINVAL;
  c->offset = offset;
  return take(c, data, n, false);
}

// Returns the number of bytes the next sector takes, or, after the last one, the result of the
// final check. Repeated calls after completion return that same result.
int fmw_update_commit(FmwUpdateCtx* c) {
  if (c == nullptr) return FMW_EINVAL;
  // Everything is in flash: a further commit would erase what follows.
  if (c->complete) return c->check_result;
  // Covers callers that placed the data by offset or never called prepare themselves.
  if (mode_of(c) != FMW_BY_SECTOR && !c->room_made && (c->header_valid || c->total_length != 0)) {
    int r = fmw_update_prepare(c);
    if (r < 0) {
      say(c, "Prepare failed: %i", r);
      return r;
    }
  }
  if (!c->header_valid) {
    std::printf("fmw_update: No valid header, commit aborted\n");
    return FMW_EINVAL;
  }
  say(c, "Committing sector %u", c->sector);
  if (mode_of(c) != FMW_BY_SECTOR) {
    const FmwImageEntry& e = c->table[c->chosen];
    // Keeps the commit inside the sectors that make_room reserved, so the neighbour behind the
    // image is not erased.
    if (c->sector >= e.first_sector + e.sector_count) return FMW_ENOSPC;
  }
  if (c->sector == 0) {
    uint32_t version = 0;
    int r = check_boot_sector(c, &version);
    if (r == 0 && (c->request.merge_op & 0xFF) != SYSTAG_MERGE_KEEP) {
      r = merge_tags(c);
      // Sealing comes after the merge, as the checksum has to cover the merged words.
      if (r == 0 && version == 0) reseal_version0(c);
      if (r < 0) say(c, "Cannot merge tags %i", r);
    }
    if (r < 0) return r;
  }
  if (fda_lock(c->dev, 0) != 0) {
    say(c, "Cannot lock flash");
    return FMW_EIO;
  }
  uint32_t s = c->sector;
  bool erased = fda_erase(c->dev, &s, 1, kCommitFlags) == 0;
  // One lock spans erase and write, so no other user of the device gets in between. The write is
  // skipped when there are no bytes to program.
  bool written = erased && (c->fill_target == 0 || fda_write(c->dev, s, 0, c->fill_target, c->buffer, kCommitFlags) == 0);
  bool unlocked = fda_unlock(c->dev) == 0;
  if (!erased) {
    say(c, "Cannot erase sector");
    return FMW_EIO;
  }
  if (!written) {
    say(c, "Cannot write sector");
    return FMW_EIO;
  }
  if (!unlocked) {
    say(c, "Cannot unlock sector");
    return FMW_EIO;
  }
  // The counters advance only after erase, write and unlock have succeeded; until then the sector
  // and the buffered data stand as they were.
  c->committed += c->fill_target;
  c->received = c->committed;
  c->offset = c->high = 0;
  ++c->sector;
  if (c->committed >= c->total_length) {
    c->complete = 1;
    c->fill_target = 0;
    // The image may end close to the end of the device, so a failed query for the next sector is
    // no error here.
    if (fda_secinfo(c->dev, c->sector, &c->secinfo) != 0) c->secinfo = FdaSecInfo{};
    say(c, "Committed sector %u", s);
    c->check_result = mode_of(c) == FMW_BY_SECTOR ? 0 : check_image(c);
    return c->check_result;
  }
  if (fda_secinfo(c->dev, c->sector, &c->secinfo) != 0) {
    c->secinfo = FdaSecInfo{};
    c->fill_target = 0;
    say(c, "Cannot get sector %i info", int(c->sector));
    return FMW_EIO;
  }
  c->fill_target = fill_for(c);
  std::memset(c->buffer, 0xFF, c->secinfo.size);
  say(c, "Committed sector %u", s);
  return int(c->fill_target);
}

int fmw_update_info(FmwUpdateCtx* c, FmwUpdateInfo* info) {
  if (c == nullptr || info == nullptr) return FMW_EINVAL;
  *info = FmwUpdateInfo{c->received, c->sector, c->total_length, c->secinfo.size, c->offset};
  return 0;
}

// Undoes nothing: committed sectors stay as they are, and the memory is released by
// fmw_update_close.
int fmw_update_abort(FmwUpdateCtx*) { return 0; }

int fmw_update_close(FmwUpdateCtx* c) {
  if (c == nullptr) return FMW_EINVAL;
  free_ctx(c);
  return 0;
}

// ------------------------------------------------------------------ K852 push

namespace {

// The one push download in progress, shared by the callback and the flash task. The data pointer
// is the sender's and is not copied, so the piece must stay valid until the resume function is
// called.
struct FmwDownload {
  uint32_t state;         // 0 idle, 1 ready for data, 2 writing a piece
  uint32_t session_id;
  void* be;
  uint8_t type;
  uint32_t id;
  uint32_t start_pending;
  const uint8_t* data;
  uint32_t length;
  uint32_t more;
};

FmwDownload download{};
FmwUpdateCtx* upd = nullptr;
FmwUpdateRequest upd_cfg{};
FmwResumeFn g_resume = nullptr;

// The state is the handover between callback and task: new data is accepted in state 1, and in
// state 2 the task owns the update.
void set_state(uint32_t s) {
  rtems_interrupt_level level = rtems_interrupt_disable();
  download.state = s;
  rtems_interrupt_enable(level);
}

void close_upd() {
  if (upd != nullptr) {
    fmw_update_abort(upd);
    fmw_update_close(upd);
  }
  upd = nullptr;
}

// Every byte of a piece, across as many sectors as it covers.
int write_piece(const uint8_t* data, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    // One call takes at most what the current sector has room for. Autocommit empties a full
    // buffer, so the loop can go on into the next sector.
    int r = fmw_update_write(upd, data + done, length - done);
    if (r < 0) return r;
    if (r == 0) return FMW_EINVAL;  // more data than the image announced
    done += uint32_t(r);
  }
  return 0;
}

void reset_push() {
  close_upd();
  download = FmwDownload{};
  upd_cfg = FmwUpdateRequest{};
}

}  // namespace

// Without a resume function a download cannot continue past its first piece: the flash task closes
// the update when it has nobody to report to.
void fmw_update_set_resume_fn(FmwResumeFn fn) { g_resume = fn; }

uint32_t fmw_push_state() { return download.state; }

// Returns -1 for a request that does not fit the current state or session, the window size for an
// accepted start, and 0 otherwise. The flash work itself is left to FlashThread.
int32_t KArm852FmwCb(void* be, k852_fmw_push* push, void*) {
  if (push == nullptr || push->type != FMW_PUSH_TYPE || push->download_id != FMW_PUSH_ID ||
      push->control > K852_FMW_ABORT)
    return -1;
  switch (push->control) {
    case K852_FMW_START: {
      if (download.state != 0) return -1;
      upd_cfg = FmwUpdateRequest{FMW_BY_INDEX | FMW_AUTOCOMMIT, 1, push->position, 0};
      upd = fmw_update_open();
      if (upd == nullptr) return -1;
      download.session_id = push->session_id;
      download.be = be;
      download.type = push->type;
      download.id = push->download_id;
      // fmw_update_start is put off to the flash task, which runs it ahead of the first piece.
      download.start_pending = 1;
      set_state(1);
      return int32_t(FMW_PUSH_WINDOW);
    }
    case K852_FMW_DATA:
    case K852_FMW_LAST: {
      if (download.state != 1 || push->session_id != download.session_id) return -1;
      download.data = push->data;
      download.length = push->length;
      download.more = push->control == K852_FMW_DATA ? 1 : 0;
      // Set before the task exists, because it may run as soon as it is started and sets the next
      // state itself. If it cannot be created or started, state 1 returns and the piece can be
      // sent again.
      set_state(2);
      rtems_id tid = 0;
      if (rtems_task_create(rtems_build_name('F', 'M', 'W', 'F'), FMW_FLASH_PRIORITY, FMW_FLASH_STACK,
                            RTEMS_PREEMPT | RTEMS_TIMESLICE, RTEMS_DEFAULT_ATTRIBUTES, &tid) != RTEMS_SUCCESSFUL) {
        set_state(1);
        return -1;
      }
      if (rtems_task_start(tid, FlashThread, 0) != RTEMS_SUCCESSFUL) {
        // A task that was created but not started has to be deleted here, since it will not reach
        // its own delete call.
        rtems_task_delete(tid);
        set_state(1);
        return -1;
      }
      return 0;
    }
    default:
      // An abort is refused while a piece is being written, because the task is still using the
      // update context.
      if (download.state != 1 || push->session_id != download.session_id) return -1;
      close_upd();
      set_state(0);
      return 0;
  }
}

// Writes one piece, reports its outcome and deletes itself; the callback creates a new task for
// each piece.
void FlashThread(rtems_task_argument) {
  uint8_t status = K852_FMW_ST_OK;
  bool failed = false;
  if (download.start_pending) {
    if (fmw_update_start(upd, &upd_cfg) < 0) {
      failed = true;
    } else {
      download.start_pending = 0;
    }
  }
  uint32_t next = 1;
  if (failed || write_piece(download.data, download.length) < 0) {
    status = K852_FMW_ST_FAILED;
    next = 0;
  } else if (download.more != 1) {
    // The last piece: the image is complete and checked, or the download
    // failed.
    status = upd->complete && upd->check_result == 0 ? K852_FMW_ST_ENDED : K852_FMW_ST_FAILED;
    next = 0;
  }
  // A finished or failed download closes the update before state 0 is published, since a new start
  // may then open another one.
  if (next == 0) close_upd();
  // Copied first: once the state is released, the callback may overwrite the record with a new
  // download.
  void* be = download.be;
  uint8_t type = download.type;
  uint32_t id = download.id;
  // Must come before the resume call, which can bring the next piece at once; that piece would be
  // refused in state 2.
  set_state(next);
  // A download whose session has ended meanwhile (the back-end aborted it
  // while this piece was written) gets no more data: the update closes.
  if ((g_resume == nullptr || g_resume(be, type, id, FMW_PUSH_WINDOW, status) == -1) && next == 1) {
    close_upd();
    set_state(0);
  }
  rtems_task_delete(RTEMS_SELF);
}

BSP_STARTUP_ENTRY(fmw_update, "fmw_update", 20, nullptr, reset_push);
