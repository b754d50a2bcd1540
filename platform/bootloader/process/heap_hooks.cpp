// The board process's allocator: what the simulated CPU allocates (the
// image, and the models while they run for it) comes from the board's
// heap, which keeps its blocks as the board's runtime heap does (the
// console's memory map walks them); every other thread of the process
// allocates from the host's allocator as before.  A block goes back to
// the heap it came from, whichever thread frees it.  Aligned allocations
// stay the host's.
//
// Not built with the sanitizers, whose runtimes bring their own
// allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <cstddef>
#include <cstring>

#include "platform/executive/cpu_model.h"
#include "platform/libc/heap.h"

extern "C" {
void* __libc_malloc(size_t bytes) noexcept;
void __libc_free(void* p) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* p, size_t bytes) noexcept;

void* malloc(size_t bytes) noexcept {
  if (cpu::on_cpu_thread()) {
    if (void* p = board_heap::allocate(bytes)) return p;
  }
  return __libc_malloc(bytes);
}

void free(void* p) noexcept {
  if (board_heap::owns(p)) {
    board_heap::release(p);
  } else {
    __libc_free(p);
  }
}

void* calloc(size_t count, size_t size) noexcept {
  if (cpu::on_cpu_thread()) {
    if (void* p = board_heap::allocate_zeroed(count, size)) return p;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t bytes) noexcept {
  if (p == nullptr) return malloc(bytes);
  if (!board_heap::owns(p)) return __libc_realloc(p, bytes);
  if (bytes == 0) {
    board_heap::release(p);
    return nullptr;
  }
  if (void* q = board_heap::resize(p, bytes)) return q;
  // The heap is full: the host takes the block over.
  void* q = __libc_malloc(bytes);
  if (q == nullptr) return nullptr;
  const size_t have = board_heap::usable(p);
  std::memcpy(q, p, have < bytes ? have : bytes);
  board_heap::release(p);
  return q;
}
}

namespace {

struct Enable {
  Enable() { board_heap::enable(); }
} g_enable;

}  // namespace

#endif
