// The board's heap: the memory the image's allocations come from when the
// board process serves them itself (its allocator hooks), kept as the
// board's runtime heap keeps its memory: one region of blocks in address
// order, each a 16-byte header (the block's size, whether it and the block
// before it are used) and the caller's bytes, ended by a used block of
// size 0.  Free blocks are merged with free neighbours and kept in lists
// by size.
//
// The region is reserved in the host's memory at the first allocation;
// the heap starts as one free block of the size the board gives its
// runtime heap (the RAM above the executive's workspace) and grows beyond
// it should the allocations need more.  Any thread may free or resize a
// block of the heap; the heap has a lock of its own.  Without the hooks
// (the sanitizers' builds, programs that do not link them) the heap is not
// enabled and the runtime's heap figures come from the host's allocator.
#pragma once

#include <cstddef>

#include "platform/libc/heap_info.h"

namespace board_heap {

// The allocator hooks enable the heap once, before the board starts.
void enable();
bool enabled();

// nullptr when the heap cannot serve the request (its region is full or
// could not be made): the caller takes the host's allocator then.
void* allocate(size_t bytes);
void* allocate_zeroed(size_t count, size_t size);
// A block of this heap; another pointer is a programming error (the
// process ends with a message).
void release(void* p);
// Resizes in place or within the heap; nullptr (the block unchanged) when
// the heap cannot hold the new size.
void* resize(void* p, size_t bytes);
// Whether p lies in the heap's region (then it is a block of the heap).
bool owns(const void* p);
// The bytes the caller may use of a block of the heap.
size_t usable(const void* p);

void stats(libc_heap_info* info);
long walk(libc_heap_block* out, size_t max, bool* more);

}  // namespace board_heap
