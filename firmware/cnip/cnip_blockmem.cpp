// Block memory: records as chains of fixed-size blocks in one area.
#include "firmware/cnip/cnip_blockmem.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip.h"

namespace {

// Keeps variable-length records as singly linked chains of equal-sized blocks inside one flat
// area, with the bookkeeping held in the area itself. Public operations build a View from the area
// header, check the block number they are given, then walk links by number, where 0 means no
// block. Walks stop at links that do not continue the chain and are bounded by the block count, so
// a damaged area cannot trap them. Changes set a dirty flag per block; a caller finds heads with
// the scans, fetches dirty blocks with cnip_blm_iter_dirty and acknowledges them with
// cnip_blm_block_clean. Blocks put back raw can leave broken or ownerless chains, which
// cnip_blm_recover_orphans repairs.
constexpr const char* kSrc = "cnip_blockmem";

// Byte-wise little-endian access keeps the area's layout independent of the processor's byte order
// and needs no alignment.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// The area as the operations see it: count, block size and payload from
// its header.
struct View {
  uint8_t* base;
  uint16_t n;
  uint32_t bs;
  uint32_t pl;

  // Block numbers start at 1, so block 1 lies directly behind the area header. Passing 0 would
  // compute an address outside the blocks; callers check the range first.
  uint8_t* blk(uint16_t k) const { return base + CNIP_BLM_HDR_SIZE + (uint32_t(k) - 1) * bs; }
  uint8_t& ctl(uint16_t k) const { return blk(k)[0]; }
  // The stored length is clamped to the payload, so a damaged length byte cannot make a read run
  // into the following block.
  uint32_t used(uint16_t k) const {
    uint32_t u = blk(k)[1];
    return u < pl ? u : pl;
  }
  void set_used(uint16_t k, uint32_t u) const { blk(k)[1] = uint8_t(u); }
  uint16_t next(uint16_t k) const { return rd16(blk(k) + 2); }
  void set_next(uint16_t k, uint16_t nx) const { wr16(blk(k) + 2, nx); }
  uint8_t* data(uint16_t k) const { return blk(k) + CNIP_BLM_BLKHDR_SIZE; }
  bool in_range(uint16_t k) const { return k >= 1 && k <= n; }
  bool in_use(uint16_t k) const { return in_range(k) && (ctl(k) & CNIP_BLM_INUSE) != 0; }
  bool is_record(uint16_t k) const {
    return in_use(k) && (ctl(k) & CNIP_BLM_HEAD) != 0;
  }
  // The block after k on a chain whose blocks are in use (or free, for a
  // freed chain), or 0 where the chain ends or breaks.
  uint16_t chain_next(uint16_t k, bool in_use_chain) const {
    uint16_t nx = next(k);
    if (!in_range(nx)) return 0;
    uint8_t c = ctl(nx);
    if ((c & CNIP_BLM_HEAD) != 0) return 0;
    if (((c & CNIP_BLM_INUSE) != 0) != in_use_chain) return 0;
    return nx;
  }
  // A block with next != 0 whose successor does not continue the chain.
  bool broken_after(uint16_t k) const { return next(k) != 0 && chain_next(k, true) == 0; }
};

// Fills the view afresh on each call. The caller's function name is passed in so that the
// assertion reports the public operation rather than this helper.
bool view_of(cnip_blm* blm, View* v, const char* function) {
  if (blm == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, function);
    return false;
  }
  auto* b = reinterpret_cast<uint8_t*>(blm);
  v->base = b;
  v->n = rd16(b);
  // The header byte holds the block size in units of four bytes: a stored 8 means blocks of 32
  // bytes.
  v->bs = 4u * b[2];
  if (v->bs < CNIP_BLM_BLOCK_MIN || v->bs > CNIP_BLM_BLOCK_MAX) {
    // Not a mapped area.
    cnip_assert_failed(kSrc, __LINE__, function);
    return false;
  }
  v->pl = v->bs - CNIP_BLM_BLKHDR_SIZE;
  return true;
}

// The head flag and the link are kept, so a freed chain can still be walked from its old head and
// its dirty blocks reported. Only the in-use flag and the length are dropped.
void free_block(const View& v, uint16_t k) {
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": free block %d\n", k);
  v.ctl(k) = uint8_t((v.ctl(k) & ~CNIP_BLM_INUSE) | CNIP_BLM_DIRTY);
  v.set_used(k, 0);
}

// Frees k and the rest of its chain, up to (not including) `stop`.  Freed
// blocks are no longer in use, so a loop ends the walk by itself; `stop`
// keeps a loop in a damaged area from reaching the block that stays.
void free_chain(const View& v, uint16_t k, uint16_t stop = 0) {
  for (uint32_t steps = 0; k != 0 && k != stop && steps < v.n; ++steps) {
    uint16_t nx = v.chain_next(k, true);
    free_block(v, k);
    k = nx;
  }
}

uint32_t free_blocks(const View& v) {
  uint32_t f = 0;
  // The test for 0 ends the loop when the count is 65535, where the 16-bit counter wraps instead
  // of exceeding it.
  for (uint16_t k = 1; k <= v.n && k != 0; ++k) {
    if ((v.ctl(k) & CNIP_BLM_INUSE) == 0) ++f;
  }
  return f;
}

// Rounds up. With a payload of 28, 28 bytes give (28 + 27) / 28 = 1 block and 29 bytes give 2.
// Zero bytes still need one block.
uint32_t blocks_for(const View& v, uint32_t bytes) {
  uint32_t b = (bytes + v.pl - 1) / v.pl;
  return b == 0 ? 1 : b;
}

// Takes the lowest free block: in use and dirty, not a head, no next and
// nothing used.  0 when none is free.
uint16_t take_block(const View& v) {
  for (uint16_t k = 1; k <= v.n && k != 0; ++k) {
    uint8_t c = v.ctl(k);
    if ((c & CNIP_BLM_INUSE) != 0) continue;
    v.ctl(k) = uint8_t((c | CNIP_BLM_INUSE | CNIP_BLM_DIRTY) & ~CNIP_BLM_HEAD);
    // A freed block keeps its old link, so it must be cleared here or the new chain would run on
    // into stale blocks.
    v.set_next(k, 0);
    v.set_used(k, 0);
    return k;
  }
  return 0;
}

// A chain of blocks for `bytes` (at least one block), or 0 when too few
// blocks are free; then nothing is taken.
uint16_t take_chain(const View& v, uint32_t bytes) {
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": alloc blocks for %d bytes\n", int(bytes));
  uint32_t need = blocks_for(v, bytes);
  // Counting beforehand means the loop below cannot run out halfway and needs no rollback.
  if (need > free_blocks(v)) return 0;
  uint16_t first = take_block(v);
  uint16_t last = first;
  // The first block already covers one payload. For 60 bytes at a payload of 28, got runs 28, 56,
  // 84, so two more blocks are linked and the chain has three.
  for (uint32_t got = v.pl; got < bytes; got += v.pl) {
    uint16_t k = take_block(v);
    v.set_next(last, k);
    CNIP_DBG(CNIP_DBG_BLOCKMEM, ": BLM: block %d added.\n", k);
    last = k;
  }
  return first;
}

}  // namespace

// Prepares an area of the given size, or allocates a zeroed one when area is null. Block contents
// are not touched, so records already in a given area survive the mapping. Returns null for an
// unsuitable block size or an area too small for its header.
cnip_blm* cnip_blm_map(void* area, uint32_t size, uint32_t blocksize) {
  if (blocksize < CNIP_BLM_BLOCK_MIN || blocksize > CNIP_BLM_BLOCK_MAX || blocksize % 4 != 0 ||
      size < CNIP_BLM_HDR_SIZE)
    return nullptr;
  auto* b = static_cast<uint8_t*>(area);
  bool allocated = false;
  if (b == nullptr) {
    b = static_cast<uint8_t*>(std::calloc(1, size));
    if (b == nullptr) return nullptr;
    allocated = true;
  }
  uint8_t unit = uint8_t(blocksize / 4);
  uint16_t stored = rd16(b);
  // A header that is already filled in must agree with the request: same block size, and room for
  // at least the stored number of blocks. Zero fields count as not yet set and pass.
  if ((b[2] != 0 && b[2] != unit) || (stored != 0 && size < cnip_blm_calc_size(stored, blocksize))) {
    if (allocated) std::free(b);
    return nullptr;
  }
  b[2] = unit;
  // The count is derived again from the size, so mapping with a larger size adds blocks at the
  // end. A remainder smaller than one block stays unused.
  uint32_t n = (size - CNIP_BLM_HDR_SIZE) / blocksize;
  if (n > CNIP_BLM_COUNT_MAX) n = CNIP_BLM_COUNT_MAX;
  wr16(b, uint16_t(n));
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": BLM mapped: %d blocks of size %d.\n", int(n), int(blocksize));
  return reinterpret_cast<cnip_blm*>(b);
}

// Releases nothing; the caller gets the area's pointer back and still has to dispose of the
// memory.
void* cnip_blm_unmap(cnip_blm* blm) { return blm; }

uint32_t cnip_blm_calc_size(uint32_t count, uint32_t blocksize) { return count * blocksize + CNIP_BLM_HDR_SIZE; }

uint16_t cnip_blm_alloc(cnip_blm* blm, uint32_t bytes) {
  View v;
  if (!view_of(blm, &v, __func__)) return 0;
  if (bytes == 0) return 0;
  uint16_t first = take_chain(v, bytes);
  if (first != 0) v.ctl(first) |= CNIP_BLM_HEAD;
  return first;
}

// Changes a record's capacity in whole blocks and keeps its number. It returns 0 when rec is not a
// record or too few blocks are free, and the record is then unchanged. Used lengths of the blocks
// that stay are not adjusted, and added blocks start with length 0.
uint16_t cnip_blm_realloc(cnip_blm* blm, uint16_t rec, uint32_t bytes) {
  View v;
  if (!view_of(blm, &v, __func__)) return 0;
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": realloc block %d for %d bytes.\n", rec, int(bytes));
  if (rec == 0) return cnip_blm_alloc(blm, bytes);
  if (!v.is_record(rec)) return 0;
  // The head always stays; walk on while the blocks so far hold less than
  // the bytes.
  uint16_t last = rec;
  uint32_t room = v.pl;
  for (uint32_t steps = 1; room < bytes && steps < v.n; ++steps) {
    uint16_t nx = v.chain_next(last, true);
    if (nx == 0) break;
    last = nx;
    room += v.pl;
  }
  if (room < bytes) {
    CNIP_DBG(CNIP_DBG_BLOCKMEM, ": extend starting at block %d.\n", last);
    // Only the shortfall is requested. Two blocks of payload 28 give room 56, so growing to 70
    // bytes asks for 14 and adds one block.
    uint16_t more = take_chain(v, bytes - room);
    if (more == 0) return 0;
    // Linking comes after the allocation has succeeded. It also replaces a link that led nowhere
    // valid if the walk stopped at a break.
    v.set_next(last, more);
    v.ctl(last) |= CNIP_BLM_DIRTY;
    return rec;
  }
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": shrink from block %d on.\n", last);
  // The successor has to be read before the link is cleared on the next line, otherwise the tail
  // would stay in use with no record leading to it.
  free_chain(v, v.chain_next(last, true), last);
  v.set_next(last, 0);
  v.ctl(last) |= CNIP_BLM_DIRTY;
  return rec;
}

// Fills the chain from its head and returns the bytes stored, which is less than requested when
// the chain is too short, since writing never adds blocks. Blocks behind the last one written keep
// their contents and lengths, so cnip_blm_sizeof still counts them.
int cnip_blm_write(cnip_blm* blm, uint16_t rec, const void* data, uint32_t bytes) {
  View v;
  if (!view_of(blm, &v, __func__)) return -1;
  if (data == nullptr && bytes != 0) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return -1;
  }
  if (!v.is_record(rec)) return -1;
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": BLM: write %d bytes starting at block %d.\n", int(bytes), rec);
  const auto* src = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  uint16_t k = rec;
  for (uint32_t steps = 0; k != 0 && steps < v.n; ++steps) {
    uint32_t n = bytes - done < v.pl ? bytes - done : v.pl;
    // Compares the raw length byte, not the clamped one, so that correcting an oversized value
    // also marks the block dirty. Blocks whose length and data already match keep their flag as it
    // was.
    bool changed = v.blk(k)[1] != n;
    if (n != 0 && std::memcmp(v.data(k), src + done, n) != 0) {
      std::memcpy(v.data(k), src + done, n);
      changed = true;
    }
    v.set_used(k, n);
    if (changed) v.ctl(k) |= CNIP_BLM_DIRTY;
    CNIP_DBG(CNIP_DBG_BLOCKMEM, ": BLM: written %d bytes to block %d.\n", int(n), k);
    done += n;
    // Tested after the block is handled, so a write of 0 bytes still sets the head's length to 0.
    if (done == bytes) break;
    k = v.chain_next(k, true);
  }
  return int(done);
}

int cnip_blm_read(cnip_blm* blm, uint16_t rec, void* buffer, uint32_t size) {
  View v;
  if (!view_of(blm, &v, __func__)) return -1;
  if (buffer == nullptr && size != 0) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return -1;
  }
  if (!v.is_record(rec)) return -1;
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": BLM: read starting at block %d, max %d bytes\n", rec, int(size));
  auto* dst = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  uint16_t k = rec;
  for (uint32_t steps = 0; k != 0 && steps < v.n && done < size; ++steps) {
    // Each block contributes its own used length, so partly filled or empty blocks in the middle
    // of a chain are joined without gaps.
    uint32_t n = v.used(k);
    if (n > size - done) n = size - done;
    std::memcpy(dst + done, v.data(k), n);
    done += n;
    k = v.chain_next(k, true);
  }
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": BLM: read %d bytes from block %d\n", int(done), rec);
  return int(done);
}

// Stricter than reading: a broken chain gives -1 here, whereas cnip_blm_read returns the bytes up
// to the break.
int cnip_blm_sizeof(cnip_blm* blm, uint16_t rec) {
  View v;
  if (!view_of(blm, &v, __func__)) return -1;
  if (!v.is_record(rec)) return -1;
  uint32_t total = 0;
  uint16_t k = rec;
  for (uint32_t steps = 0; steps < v.n; ++steps) {
    total += v.used(k);
    if (v.next(k) == 0) return int(total);
    if (v.broken_after(k)) return -1;
    k = v.next(k);
  }
  return -1;  // more blocks than the area has: a loop
}

void cnip_blm_free(cnip_blm* blm, uint16_t rec) {
  View v;
  if (!view_of(blm, &v, __func__)) return;
  // A head that was freed before is no longer in use, so freeing it a second time does nothing.
  if (!v.is_record(rec)) return;
  free_chain(v, rec);
}

namespace {

// Returns the next block, in ascending order, that has all wanted flags, and moves the cursor
// behind it. With heads at 1 and 4 of 6 blocks, a cursor of 0 yields 1, then 4, then 0.
uint16_t scan(cnip_blm* blm, uint16_t* cursor, uint8_t want, const char* function) {
  View v;
  if (!view_of(blm, &v, function)) return 0;
  if (cursor == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, function);
    return 0;
  }
  for (uint32_t k = *cursor < 1 ? 1 : *cursor; k <= v.n; ++k) {
    if ((v.ctl(uint16_t(k)) & want) == want) {
      *cursor = uint16_t(k + 1);
      return uint16_t(k);
    }
  }
  return 0;
}

}  // namespace

uint16_t cnip_blm_scan(cnip_blm* blm, uint16_t* cursor) {
  return scan(blm, cursor, CNIP_BLM_HEAD | CNIP_BLM_INUSE, __func__);
}

// Without the in-use condition this also finds freed heads, whose chains may still hold dirty
// blocks to report.
uint16_t cnip_blm_scan_all(cnip_blm* blm, uint16_t* cursor) { return scan(blm, cursor, CNIP_BLM_HEAD, __func__); }

// The cursor must start at a chain's first block, not at 0. Each call returns the next dirty block
// and optionally its raw image, header included, cut to the buffer size. The flag in the area
// stays set until cnip_blm_block_clean is called.
uint16_t cnip_blm_iter_dirty(cnip_blm* blm, uint16_t* cursor, void* buffer, uint32_t size) {
  View v;
  if (!view_of(blm, &v, __func__)) return 0;
  if (cursor == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return 0;
  }
  uint16_t k = *cursor;
  if (!v.in_range(k)) return 0;
  // The starting block decides whether the walk follows used or freed blocks, so deletions can be
  // reported like changes.
  bool in_use_chain = (v.ctl(k) & CNIP_BLM_INUSE) != 0;
  for (uint32_t steps = 0; k != 0 && steps < v.n; ++steps) {
    if ((v.ctl(k) & CNIP_BLM_DIRTY) != 0) {
      if (buffer != nullptr) {
        uint32_t n = size < v.bs ? size : v.bs;
        std::memcpy(buffer, v.blk(k), n);
        // The image begins with the control byte, so this clears the flag in the copy only;
        // putting that image back later yields a clean block.
        if (n != 0) static_cast<uint8_t*>(buffer)[0] &= uint8_t(~CNIP_BLM_DIRTY);
      }
      *cursor = v.chain_next(k, in_use_chain);
      return k;
    }
    k = v.chain_next(k, in_use_chain);
  }
  return 0;
}

int cnip_blm_block_clean(cnip_blm* blm, uint16_t block) {
  View v;
  if (!view_of(blm, &v, __func__)) return -1;
  if (!v.in_range(block)) return -1;
  v.ctl(block) &= uint8_t(~CNIP_BLM_DIRTY);
  return 0;
}

// Starts at the given block, which need not be a head, and leaves earlier blocks of the chain
// alone.
int cnip_blm_chain_dirty(cnip_blm* blm, uint16_t block) {
  View v;
  if (!view_of(blm, &v, __func__)) return -1;
  if (!v.in_range(block)) return -1;
  bool in_use_chain = (v.ctl(block) & CNIP_BLM_INUSE) != 0;
  uint16_t k = block;
  for (uint32_t steps = 0; k != 0 && steps < v.n; ++steps) {
    v.ctl(k) |= CNIP_BLM_DIRTY;
    k = v.chain_next(k, in_use_chain);
  }
  return 0;
}

// Takes a raw image as cnip_blm_iter_dirty delivers it, so control byte, length and link are
// replaced along with the data. A shorter length replaces only the leading bytes.
int cnip_blm_block_put(cnip_blm* blm, uint16_t block, const void* data, uint32_t length) {
  View v;
  if (!view_of(blm, &v, __func__)) return -1;
  if (data == nullptr && length != 0) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return -1;
  }
  if (!v.in_range(block)) return -1;
  uint32_t n = length < v.bs ? length : v.bs;
  if (n != 0) std::memcpy(v.blk(block), data, n);
  CNIP_DBG(CNIP_DBG_BLOCKMEM, ": put block# %d: ctl=0x%02x, next_blockno=%d\n", block, v.ctl(block),
           v.next(block));
  // Only the link's range is checked, as its target may not have been put yet. On failure the
  // block keeps the new contents with its link cut.
  if (v.next(block) > v.n) {
    v.set_next(block, 0);
    return -1;
  }
  return int(n);
}

int cnip_blm_recover_orphans(cnip_blm* blm) {
  View v;
  if (!view_of(blm, &v, __func__)) return 0;
  // Raw images can bring in old marks, which would make intact chains look already claimed.
  for (uint32_t k = 1; k <= v.n; ++k) v.ctl(uint16_t(k)) &= uint8_t(~CNIP_BLM_MARK);
  // Mark every record's chain.  A chain ends where it meets a block that
  // cannot continue it: out of range, free, another head, or one marked
  // already (a loop, or a block an earlier chain claims).  Such a chain is
  // cut there, so that no block belongs to two records and every walk
  // ends.  A free head's blocks are free already: only the head is marked.
  for (uint32_t h = 1; h <= v.n; ++h) {
    uint16_t head = uint16_t(h);
    uint8_t c = v.ctl(head);
    if ((c & CNIP_BLM_HEAD) == 0) continue;
    v.ctl(head) = uint8_t(c | CNIP_BLM_MARK);
    if ((c & CNIP_BLM_INUSE) == 0) continue;
    for (uint16_t k = head;;) {
      uint16_t nx = v.next(k);
      if (nx == 0) break;
      // For head 1 linked 1, 3, 2, 3, blocks 3 and 2 get marked, then block 2 points at a marked
      // block and is cut. When two records share a block, the lower-numbered head keeps it.
      if (!v.in_use(nx) || (v.ctl(nx) & (CNIP_BLM_HEAD | CNIP_BLM_MARK)) != 0) {
        CNIP_DBG(CNIP_DBG_BLOCKMEM, ": cut chain of block %d behind block %d\n", head, k);
        v.set_next(k, 0);
        v.ctl(k) |= CNIP_BLM_DIRTY;
        break;
      }
      v.ctl(nx) |= CNIP_BLM_MARK;
      k = nx;
    }
  }
  int freed = 0;
  for (uint32_t k = 1; k <= v.n; ++k) {
    uint16_t b = uint16_t(k);
    uint8_t c = v.ctl(b);
    if ((c & CNIP_BLM_INUSE) != 0 && (c & CNIP_BLM_MARK) == 0) {
      // An in-use block without a mark was reached from no head. It becomes a freed head of its
      // own, so cnip_blm_scan_all finds it and the change can be reported as dirty.
      v.ctl(b) = uint8_t((c & ~CNIP_BLM_INUSE) | CNIP_BLM_HEAD | CNIP_BLM_DIRTY);
      v.set_next(b, 0);
      v.set_used(b, 0);
      ++freed;
    }
    v.ctl(b) &= uint8_t(~CNIP_BLM_MARK);
  }
  if (freed != 0) CNIP_DBG(CNIP_DBG_BLOCKMEM, ": %d orphan blocks recovered\n", freed);
  return freed;
}

void cnip_blm_stats(cnip_blm* blm, cnip_blm_stat* stat) {
  if (stat == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return;
  }
  *stat = cnip_blm_stat{};
  View v;
  if (!view_of(blm, &v, __func__)) return;
  stat->blocksize = v.bs;
  stat->payload = v.pl;
  stat->count = v.n;
  stat->total_payload = uint32_t(v.n) * v.pl;
  for (uint32_t k = 1; k <= v.n; ++k) {
    if (!v.in_use(uint16_t(k))) continue;
    ++stat->used;
    // Sums the bytes actually held, while total_payload is the capacity of all blocks, free ones
    // included.
    stat->stored += v.used(uint16_t(k));
  }
}
