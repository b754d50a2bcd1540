// Block memory: a memory area cut into numbered blocks of one size, in
// which a record is a chain of blocks.  The NV memory store (cnip_nvmem)
// keeps one in an NV area with 256-byte blocks; the NV block files
// (cnip_nvblm) keep one in RAM and mirror it block by block into a file.
//
// Layout of the area, integers little-endian, written and read byte by
// byte (the area may sit at any address):
//   0  u16 block count n
//   2  u8  block size / 4 (64-byte blocks: 16, 256-byte blocks: 64)
//   3  u8  spare, 0
//   4 + (k - 1) x block size: block k, k = 1 ... n
// Block:
//   0  u8  control (CNIP_BLM_*)
//   1  u8  used bytes of the payload
//   2  u16 next block of the record, 0 for the last
//   4  payload (block size - 4 bytes)
//
// A record is named by its head block (0 names none); its length is the
// sum of the used bytes along its chain, and every block but the last is
// full.  The chain of a record runs from an in-use head block through
// in-use blocks that are not heads; every walk ends at the first block that
// breaks that rule and after at most n blocks, so that a damaged area
// (next numbers out of range, loops, chains running into other records)
// can neither be walked endlessly nor read past.  Used bytes above the
// payload size count as the payload size.
//
// The block memory has no lock: its users serialise access.
#pragma once

#include <cstdint>

constexpr uint8_t CNIP_BLM_INUSE = 0x01;
constexpr uint8_t CNIP_BLM_HEAD = 0x02;   // first block of a record
constexpr uint8_t CNIP_BLM_DIRTY = 0x04;  // changed since it was last written out
constexpr uint8_t CNIP_BLM_MARK = 0x80;   // used only while orphans are recovered

constexpr uint32_t CNIP_BLM_HDR_SIZE = 4;    // the area's header
constexpr uint32_t CNIP_BLM_BLKHDR_SIZE = 4; // a block's header
constexpr uint32_t CNIP_BLM_BLOCK_MIN = 8;
constexpr uint32_t CNIP_BLM_BLOCK_MAX = 256;  // the used byte holds up to 252
constexpr uint32_t CNIP_BLM_COUNT_MAX = 65534;

// The area; a pointer to its first byte.
struct cnip_blm;

struct cnip_blm_stat {
  uint32_t blocksize;
  uint32_t payload;        // bytes of data per block
  uint16_t count;          // blocks
  uint16_t used;           // blocks in use
  uint32_t total_payload;  // count x payload
  uint32_t stored;         // sum of the used bytes
};

// The area laid over `area` (null: a zeroed area of `size` bytes is
// allocated with malloc; the caller frees it), or null.  A stored unit
// byte of 0 is set, another than the block size's is refused; a stored
// count that does not fit `size` is refused; otherwise the count becomes
// (size - 4) / blocksize (at most CNIP_BLM_COUNT_MAX), so that a larger
// area adds free blocks at the end.  The block size is a multiple of 4
// from 8 to 256.
cnip_blm* cnip_blm_map(void* area, uint32_t size, uint32_t blocksize);
// The area; does nothing else.
void* cnip_blm_unmap(cnip_blm* blm);
// count x blocksize + 4.
uint32_t cnip_blm_calc_size(uint32_t count, uint32_t blocksize);

// A new record with room for `bytes` (at least one block), or 0 for 0
// bytes or when too few blocks are free (nothing is changed then).
uint16_t cnip_blm_alloc(cnip_blm* blm, uint32_t bytes);
// Resizes record `rec` (0: makes a new one) to hold `bytes`: blocks are
// linked on when it is too short, the blocks behind the last one needed
// are freed when it is too long (a record keeps at least its head block).
// The record, or 0 when `rec` is not a record or too few blocks are free
// (nothing is changed then).
uint16_t cnip_blm_realloc(cnip_blm* blm, uint16_t rec, uint32_t bytes);
// Writes `bytes` along the chain, at most one block's payload per block;
// a block is copied and marked dirty only when its data or its used bytes
// change.  Bytes written (fewer when the chain ends first), -1 when `rec`
// is not a record.
int cnip_blm_write(cnip_blm* blm, uint16_t rec, const void* data, uint32_t bytes);
// Copies the record, at most `size` bytes; bytes copied, -1 when `rec` is
// not a record.
int cnip_blm_read(cnip_blm* blm, uint16_t rec, void* buffer, uint32_t size);
// The record's length; -1 for no record or a chain broken before its end.
int cnip_blm_sizeof(cnip_blm* blm, uint16_t rec);
// Frees the record's chain: each block loses its in-use bit and its used
// bytes and becomes dirty; head bits and next numbers stay, so that the
// freed chain can still be found and written out as free.
void cnip_blm_free(cnip_blm* blm, uint16_t rec);

// The next head block in use at or after max(*cursor, 1), *cursor set
// behind it; 0 at the end (*cursor unchanged).
uint16_t cnip_blm_scan(cnip_blm* blm, uint16_t* cursor);
// The same for every block with the head bit, in use or not.
uint16_t cnip_blm_scan_all(cnip_blm* blm, uint16_t* cursor);
// The first dirty block along the chain from *cursor (a freed chain is
// walked through free blocks), 0 when none.  Copies min(block size, size)
// raw bytes of it (control byte first, its dirty bit clear) into buffer
// when given, leaves the block dirty and sets *cursor to its next block.
uint16_t cnip_blm_iter_dirty(cnip_blm* blm, uint16_t* cursor, void* buffer, uint32_t size);
// 0 and the dirty bit cleared; -1 for block 0 or above the count.
int cnip_blm_block_clean(cnip_blm* blm, uint16_t block);
// Sets the dirty bit again on the blocks of the chain from `block` (as
// cnip_blm_iter_dirty walks it) whose write did not reach the flash; 0, or
// -1 for block 0 or above the count.
int cnip_blm_chain_dirty(cnip_blm* blm, uint16_t block);
// Copies min(block size, length) raw bytes over block `block` and returns
// the count; -1 for block 0 or above the count, and -1 (next set to 0)
// when the copied next number is above the count.
int cnip_blm_block_put(cnip_blm* blm, uint16_t block, const void* data, uint32_t length);
// Repairs the area after it was loaded: chains are cut where they meet a
// block that is free, another record's head or a block already reached
// (loops, blocks claimed by two chains), and every block in use that no
// chain reaches is freed with its head and dirty bits set, so that a
// syncer finds it and writes it out as free.  Cut blocks become dirty.
// The number of blocks freed.
int cnip_blm_recover_orphans(cnip_blm* blm);
void cnip_blm_stats(cnip_blm* blm, cnip_blm_stat* stat);
