// Buffer pools: buffers of one size handed out quickly and without
// fragmenting the heap.  A number of buffers is allocated in one block when
// the pool is made; beyond them the pool grows from the heap up to its
// limit.  Allocation and release are short sections with task dispatching
// disabled, so any thread may use a pool; interrupt handlers must not.
//
// Every buffer is a header (links, owning pool, flags) followed by the
// caller's data; callers see only the data pointer.  A pool whose lists are
// found inconsistent (a buffer freed twice, or into a pool with nothing in
// use) prints what it found, waits a second and ends the program through a
// failed assertion in ossi_buffer.
#pragma once

#include <cstddef>
#include <cstdint>

struct OssiBufHeader {
  OssiBufHeader* next;
  OssiBufHeader* prev;
  struct OssiBufPool* pool;
  uint32_t flags;
};

// Header flags.
constexpr uint32_t OSSI_BUF_HEAP = 0x1;    // allocated alone from the heap
constexpr uint32_t OSSI_BUF_LINKED = 0x2;  // linked in one of the pool's lists
constexpr uint32_t OSSI_BUF_INUSE = 0x4;   // handed out (on the used list)

// Data follows the header at this distance, aligned as the heap aligns.
constexpr size_t OSSI_BUF_HDR_SIZE = (sizeof(OssiBufHeader) + alignof(std::max_align_t) - 1) &
                                     ~(alignof(std::max_align_t) - 1);

struct OssiBufPool {
  uint32_t buffer_size;  // largest data size of a preallocated buffer
  uint32_t count;        // preallocated buffers
  uint32_t limit;        // most buffers in use at once; 0xFFFFFFFF no limit
  uint32_t in_use;       // handed out and not yet returned
  size_t block_length;   // bytes of the preallocated block
  uint8_t* block;        // the preallocated block, or null
  OssiBufHeader* free_list;
  OssiBufHeader* used_list;
};

// Bytes one buffer takes for a data size (header and rounded-up data).
constexpr size_t ossi_buffer_stride(size_t size) {
  return OSSI_BUF_HDR_SIZE + ((size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1));
}

// The pool, or null when memory is short.  The block is allocated (zeroed)
// only when size and count are both non-zero.  limit 0 means no limit.
OssiBufPool* OssiBufferPoolCreate(uint32_t buffer_size, uint32_t count, uint32_t limit);
// A data pointer, or null when the pool is at its limit or the heap is
// exhausted.  A request larger than the buffer size, or one that finds no
// free preallocated buffer, is served from the heap.
void* OssiBufferPoolAlloc(OssiBufPool* pool, uint32_t size);
// Returns the buffer to the pool it came from; null does nothing.
void OssiBufferPoolFree(void* data);
uint32_t OssiBufferPoolUsage(const OssiBufPool* pool);
// Frees the heap buffers still in use, the block and the pool; null does
// nothing.  Preallocated buffers still in use become invalid.
void OssiBufferPoolDestroy(OssiBufPool* pool);
