// The runtime heap's records: given to the image by the runtime library
// (libc.h) and filled by the board's heap (heap.h).
#pragma once

#include <cstddef>

// The runtime heap's figures: bytes free and in use, and the counts of free
// and used blocks where the heap keeps them (0 where it does not).
struct libc_heap_info {
  size_t free_bytes;
  size_t used_bytes;
  size_t free_blocks;
  size_t used_blocks;
};

// One block of the heap.
struct libc_heap_block {
  const void* address;
  size_t size;  // of the whole block, its header included
  bool used;
};
