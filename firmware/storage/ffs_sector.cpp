/*
 * Reads and writes the status pair and the header at the start of a flash sector, and erases and
 * reformats whole sectors. The sector record holds both status words in logical form, and they are
 * converted to the stored polarity on their way to flash. The form bits of the status select the
 * header layout, so a status must be in the record before the header is read. Reported read and
 * write errors are counted and marked in flash, and the partition's free space is corrected when a
 * sector is lost or erased.
 */
#include "firmware/storage/ffs_sector.h"

#include <cstdlib>
#include <cstring>

#include "firmware/util/timeh.h"

namespace {

constexpr uint32_t kErasePolls = 999;
constexpr uint32_t kErasePollTicks = 10;
constexpr int kEraseAttempts = 3;

// The product is formed in 64 bits so that it does not overflow; the result wraps at 32 bits,
// which the unsigned difference of two readings tolerates.
uint32_t now_ms() { return uint32_t(uint64_t(rtems_clock_ticks_since_boot()) * 1000 / time_ticks_per_second()); }

// Finds the owner by address: the sector records of a partition lie in one contiguous array, so a
// pointer inside that range identifies it. Null when no partition holds the record.
FfsPartition* partition_of(const FfsSector* s) {
  if (ffsc.partitions == nullptr) return nullptr;
  for (uint32_t i = 0; i < ffsc.partitions->count; ++i) {
    FfsPartition* p = obuf_at<FfsPartition>(ffsc.partitions, int32_t(i));
    if (p->sectors == nullptr || p->sectors->count == 0) continue;
    auto* first = static_cast<const FfsSector*>(p->sectors->storage);
    if (s >= first && s < first + p->sectors->count) return p;
  }
  return nullptr;
}

bool write_word(FfsSector* s, uint32_t offset, uint16_t logical) {
  uint8_t b[2];
  ffs_put16(b, ffs_word_to_stored(logical, ffs_inverted(s)));
  return fda_write(s->dev, s->index, offset, 2, b, FDA_SYNC | FDA_VERIFY) == 0;
}

// Sets the error bit in flash once; a sector already marked, or one of header form 1, is left
// alone, so repeated errors cost no further writes.
void mark_errors(FfsSector* s) {
  if ((s->status & FFS_SS_FORM) == 1 || (s->status & FFS_SS_ERRORS)) return;
  s->status |= FFS_SS_ERRORS;
  fda_lock(s->dev, 0);
  write_word(s, 0, s->status);  // the complement stays as it was
  fda_unlock(s->dev);
}

}  // namespace

FfsStatusClass ffs_classify_sector(FfsSector* s) {
  uint8_t b[4];
  if (fda_read(s->dev, s->index, 0, 4, b, FDA_SYNC) != 0) {
    ++s->read_errors;
    return FfsStatusClass::ReadFailed;
  }
  uint16_t st = 0;
  uint16_t co = 0;
  ffs_buffer_to_status(b, ffs_inverted(s), &st, &co);
  if (ffs_status_valid(st, co)) {
    s->status = st;
    s->complement = co;
    // A pair that passes the full check can still carry the error bit, so that bit is tested
    // before Valid is answered.
    return (st & FFS_SS_ERRORS) ? FfsStatusClass::ErrorMarked : FfsStatusClass::Valid;
  }
  if (ffs_status_error_marked(st, co)) {
    s->status = st;
    s->complement = co;
    return FfsStatusClass::ErrorMarked;
  }
  return FfsStatusClass::Invalid;
}

int ffs_read_sector_status(FfsSector* s) {
  uint8_t b[4];
  if (fda_read(s->dev, s->index, 0, 4, b, FDA_SYNC) != 0) return 0;
  uint16_t st = 0;
  uint16_t co = 0;
  ffs_buffer_to_status(b, ffs_inverted(s), &st, &co);
  if (ffs_status_believed(st, co)) {
    s->status = st;
    s->complement = co;
  }
  return 4;
}

int ffs_write_sector_status(FfsSector* s) {
  uint8_t b[4];
  ffs_status_to_buffer(s->status, s->complement, ffs_inverted(s), b);
  return fda_write(s->dev, s->index, 0, 4, b, FDA_SYNC | FDA_VERIFY) == 0 ? 4 : 0;
}

uint32_t ffs_check_sector(FfsSector* s) {
  uint8_t b[4];
  if (fda_read(s->dev, s->index, 0, 4, b, FDA_SYNC) != 0) return 0;
  uint16_t st = 0;
  uint16_t co = 0;
  ffs_buffer_to_status(b, ffs_inverted(s), &st, &co);
  if (!ffs_status_valid(st, co)) return 0;
  s->status = st;
  s->complement = co;
  return st;
}

int ffs_read_sector_header(FfsSector* s) {
  FfsSectorStats st{};
  int form = s->status & FFS_SS_FORM;
  if (form == 3) {
    uint8_t b[16];
    if (fda_read(s->dev, s->index, 4, 16, b, FDA_SYNC) != 0) return -1;
    ffs_buffer_to_sector_hdr3(b, ffsc.crc16, &st);
  } else if (form == 2) {
    uint8_t b[8];
    if (fda_read(s->dev, s->index, 4, 8, b, FDA_SYNC) != 0) return -1;
    ffs_buffer_to_sector_hdr2(b, &st);
  } else {
    return 0;
  }
  s->erase_count = st.erase_count;
  s->last_ms = st.last_ms;
  s->longest_ms = st.longest_ms;
  s->avg_ms = st.avg_ms;
  s->zero_fills = st.zero_fills;
  s->error_total = st.errors;
  return form == 3 ? 16 : 8;
}

int ffs_write_sector_header(FfsSector* s) {
  FfsSectorStats st{};
  st.erase_count = s->erase_count;
  st.last_ms = s->last_ms;
  st.longest_ms = s->longest_ms;
  st.avg_ms = s->avg_ms;
  st.zero_fills = s->zero_fills;
  // The header has one 16-bit error total, so the separate counters are summed into it here; the
  // record itself keeps them apart.
  st.errors = uint16_t(s->error_total + s->read_errors + s->write_errors + s->erase_failures);
  uint8_t b[16];
  ffs_sector_hdr3_to_buffer(st, ffsc.crc16, b);
  return fda_write(s->dev, s->index, 4, 16, b, FDA_SYNC | FDA_VERIFY) == 0 ? 16 : -1;
}

void ffs_handle_read_error(FfsSector* s) {
  ++s->read_errors;
  mark_errors(s);
}

void ffs_handle_write_error(FfsSector* s) {
  ++s->write_errors;
  mark_errors(s);
}

void ffs_handle_bad_sector(FfsSector* s) {
  // The flag guards the free space: a sector that is already bad has had its share taken off and
  // must not be subtracted twice.
  if (!(s->flags & FFS_SF_BAD)) {
    FfsPartition* p = partition_of(s);
    uint32_t counted = ffs_sector_free(s);
    if (p != nullptr) p->free = p->free > counted ? p->free - counted : 0;
  }
  s->status = uint16_t((s->status & ~FFS_SS_FORMATTED) | FFS_SS_ERRORS);
  s->complement = uint16_t(~s->status);
  s->flags |= FFS_SF_BAD;
}

uint32_t ffs_erase_sector(FfsPartition* part, FfsSector* s) {
  ffs_led(true);
  uint16_t keep_status = s->status;
  uint16_t keep_complement = s->complement;
  // The free space this sector contributes now, taken off the partition once the outcome is known.
  // A bad sector contributes nothing any more.
  uint32_t counted = (s->flags & FFS_SF_BAD) ? 0 : ffs_sector_free(s);
  s->flags |= FFS_SF_ERASING;
  fda_lock(s->dev, 0);
  if (ffs_read_sector_status(s) == 4) {
    keep_status = s->status;
    keep_complement = s->complement;
  }
  auto fail_bad = [&]() {
    s->status = keep_status;
    s->complement = keep_complement;
    fda_unlock(s->dev);
    ffs_handle_bad_sector(s);
    s->flags &= uint16_t(~FFS_SF_ERASING);
    ffs_led(false);
    return 0u;
  };
  // From here an interrupted erase leaves a status that is not believed.
  s->status = uint16_t(keep_status | FFS_SS_ERASING);
  s->complement = keep_complement;
  ffs_write_sector_status(s);
  s->complement = 0xFFFF;
  write_word(s, 2, s->complement);

  if (s->flags & FFS_SF_ZEROFILL) {
    auto* fill = static_cast<uint8_t*>(std::malloc(FFS_NODE_DATA_MAX));
    bool ok = fill != nullptr;
    if (ok) std::memset(fill, ffs_inverted(s) ? 0x00 : 0xFF, FFS_NODE_DATA_MAX);
    for (uint32_t off = 0; ok && off < s->size; off += FFS_NODE_DATA_MAX) {
      uint32_t n = s->size - off < FFS_NODE_DATA_MAX ? s->size - off : FFS_NODE_DATA_MAX;
      ok = fda_write(s->dev, s->index, off, n, fill, FDA_SYNC | FDA_VERIFY | FDA_NOSUSPEND) == 0;
    }
    std::free(fill);
    if (!ok) {
      ++s->write_errors;
      return fail_bad();
    }
    ++s->zero_fills;
    // The counters move into the lasting total before they are cleared, so the header written
    // after the erase still accounts for them.
    s->error_total += s->read_errors + s->write_errors + s->erase_failures;
    s->read_errors = 0;
    s->write_errors = 0;
    s->erase_failures = 0;
    s->flags &= uint16_t(~FFS_SF_ZEROFILL);
  }

  bool erased = false;
  for (int attempt = 0; attempt < kEraseAttempts && !erased; ++attempt) {
    uint32_t t0 = now_ms();
    uint32_t list[1] = {s->index};
    fda_erase(s->dev, list, 1, FDA_NOSUSPEND);
    bool answered = false;
    // The lock is released while waiting so that other tasks can reach the device. A one-byte read
    // that succeeds without waiting shows the erase is over; after 999 polls the attempt counts as
    // failed.
    for (uint32_t poll = 0; poll < kErasePolls && !answered; ++poll) {
      fda_unlock(s->dev);
      rtems_task_wake_after(kErasePollTicks);
      fda_lock(s->dev, 0);
      uint8_t b = 0;
      answered = fda_read(s->dev, s->index, 0, 1, &b, FDA_NOWAIT) == 0;
    }
    uint32_t t1 = now_ms();
    if (answered && ffs_blank_check(s, 0)) {
      uint32_t m = t1 - t0;
      // Durations outside this range are left out of the statistics; the upper bound also keeps
      // the value within 16 bits.
      if (m >= 101 && m <= 9999) {
        s->last_ms = uint16_t(m);
        if (m > s->longest_ms) s->longest_ms = uint16_t(m);
        // Running mean, weighted with the count before this erase: 3 erases averaging 200 ms and a
        // new one of 400 ms give (400 + 3 * 200) / 4 = 250.
        s->avg_ms = uint16_t((uint64_t(m) + uint64_t(s->erase_count) * s->avg_ms) / (uint64_t(s->erase_count) + 1));
      }
      ++s->erase_count;
      erased = true;
    } else {
      ++s->erase_failures;
    }
  }
  if (!erased) return fail_bad();

  // Format: the status with the header form, the header, the header length,
  // the formatted bit, and last the complement.
  uint32_t start = 0;
  // The complement goes last on purpose: if formatting is cut short at an earlier step, the status
  // has no matching complement in flash.
  s->status = 3;
  s->complement = 0;
  if (write_word(s, 0, s->status) && ffs_write_sector_header(s) == 16) {
    s->status |= 0x40;
    if (write_word(s, 0, s->status)) {
      s->status |= FFS_SS_FORMATTED;
      if (write_word(s, 0, s->status)) {
        s->complement = uint16_t(~s->status);
        if (write_word(s, 2, s->complement)) start = ffs_data_start(s->status);
      }
    }
  }
  s->write_offset = start;
  s->live = 0;
  s->dead = 0;
  s->dead_pct = 0;
  s->flags &= uint16_t(~FFS_SF_ERASING);
  bool valid = start != 0 && ffs_check_sector(s) != 0;
  fda_unlock(s->dev);
  ffs_led(false);
  if (valid) {
    uint32_t gained = s->size - start;
    // The old share goes out, clamped at zero, and the new one comes in: free 1000, counted 300
    // and gained 900 give 1600.
    part->free = part->free - (part->free > counted ? counted : part->free) + gained;
    return gained;
  }
  // The erase worked but the format did not. The record is made to look unformatted and marked
  // with errors, and is flagged for another erase.
  s->status = uint16_t((keep_status & ~FFS_SS_FORMATTED) | FFS_SS_ERRORS);
  s->complement = uint16_t(~s->status);
  ++s->erase_failures;
  s->flags |= FFS_SF_ERASE;
  s->write_offset = s->size;  // nothing goes into it
  part->free = part->free > counted ? part->free - counted : 0;
  return 0;
}
