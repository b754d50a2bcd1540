// Buffer pools.
#include "firmware/ossi/ossi_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/include/fw_assert.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// Prints the consistency failure, waits a second and ends the program.
// The message reads "<operation> called with <what>".
[[noreturn]] void consistency_failure(const char* what, const char* operation) {
  std::printf("%s called with %s\n", operation, what);
  std::fflush(stdout);
  // Failures are raised both inside and outside the sections with dispatching disabled, and a task
  // cannot sleep while it is disabled. One enable is enough because the functions here never nest
  // those sections.
  if (_Thread_Dispatch_disable_level != 0) _Thread_Enable_dispatch();
  rtems_task_wake_after(time_ticks_per_second());
  fw_assert_failed("pool lists consistent", "ossi_buffer");
}

OssiBufHeader* header_of(void* data) {
  // Valid only for a pointer that OssiBufferPoolAlloc returned; any other address yields a
  // meaningless header.
  return reinterpret_cast<OssiBufHeader*>(static_cast<uint8_t*>(data) - OSSI_BUF_HDR_SIZE);
}

void* data_of(OssiBufHeader* h) { return reinterpret_cast<uint8_t*>(h) + OSSI_BUF_HDR_SIZE; }

// Adding and removing both work at the head, so the buffer freed last is handed out first. The
// linked flag keeps a buffer from being in two lists at once.
void list_add_head(OssiBufHeader** head, OssiBufHeader* b) {
  if (b->flags & OSSI_BUF_LINKED) consistency_failure("a linked buffer", "OssiBufferListAddHead");
  b->prev = nullptr;
  b->next = *head;
  if (*head != nullptr) (*head)->prev = b;
  *head = b;
  b->flags |= OSSI_BUF_LINKED;
}

OssiBufHeader* list_remove_head(OssiBufHeader** head) {
  // The list must not be empty; OssiBufferPoolAlloc tests free_list before it calls.
  OssiBufHeader* b = *head;
  if (!(b->flags & OSSI_BUF_LINKED)) {
    consistency_failure("an unlinked first buffer", "OssiBufferListRemoveHead");
  }
  *head = b->next;
  if (*head != nullptr) (*head)->prev = nullptr;
  b->next = b->prev = nullptr;
  b->flags &= ~OSSI_BUF_LINKED;
  return b;
}

// The flag shows that the buffer is in a list but not in which one, so the caller must pass the
// head of the right list: a first buffer rewrites that head.
void list_remove(OssiBufHeader** head, OssiBufHeader* b) {
  if (!(b->flags & OSSI_BUF_LINKED)) consistency_failure("an unlinked buffer", "OssiBufferListRemove");
  if (b->prev != nullptr) {
    b->prev->next = b->next;
  } else {
    *head = b->next;
  }
  if (b->next != nullptr) b->next->prev = b->prev;
  b->next = b->prev = nullptr;
  b->flags &= ~OSSI_BUF_LINKED;
}

}  // namespace

OssiBufPool* OssiBufferPoolCreate(uint32_t buffer_size, uint32_t count, uint32_t limit) {
  auto* pool = static_cast<OssiBufPool*>(std::calloc(1, sizeof(OssiBufPool)));
  if (pool == nullptr) return nullptr;
  pool->buffer_size = buffer_size;
  pool->count = count;
  pool->limit = limit == 0 ? 0xFFFFFFFFu : limit;
  if (buffer_size != 0 && count != 0) {
    size_t stride = ossi_buffer_stride(buffer_size);
    // Dividing avoids the overflow that stride * count could have. For example, with a 16-byte
    // header and 8-byte alignment, a size of 10 rounds up to 16, the stride is 32 and four buffers
    // take 128 bytes.
    if (count > SIZE_MAX / stride) {
      std::free(pool);
      return nullptr;
    }
    pool->block_length = stride * count;
    pool->block = static_cast<uint8_t*>(std::calloc(1, pool->block_length));
    if (pool->block == nullptr) {
      std::free(pool);
      return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
      auto* h = reinterpret_cast<OssiBufHeader*>(pool->block + size_t(i) * stride);
      h->pool = pool;
      // The zeroed block gives every header clear flags, which list_add_head requires. Each buffer
      // goes in front of the previous one, so the last in the block is handed out first.
      list_add_head(&pool->free_list, h);
    }
  } else {
    // Without a block the free list stays empty and every request is served from the heap, still
    // counted against the limit.
    pool->count = 0;
  }
  return pool;
}

void* OssiBufferPoolAlloc(OssiBufPool* pool, uint32_t size) {
  if (pool == nullptr) return nullptr;
  _Thread_Disable_dispatch();
  if (!(pool->in_use < pool->limit)) {
    _Thread_Enable_dispatch();
    return nullptr;
  }
  // The buffer counts as in use from here, so that an allocator that runs
  // while this one is in the heap cannot take the pool past its limit.
  ++pool->in_use;
  OssiBufHeader* b = nullptr;
  if (size <= pool->buffer_size && pool->free_list != nullptr) {
    b = list_remove_head(&pool->free_list);
  } else {
    // The heap may have to wait for its own lock, so dispatching is enabled around malloc; the
    // place taken in in_use holds meanwhile.
    _Thread_Enable_dispatch();
    b = static_cast<OssiBufHeader*>(std::malloc(ossi_buffer_stride(size)));
    _Thread_Disable_dispatch();
    if (b == nullptr) {
      // Gives back the place reserved above, or failed requests would use up the limit for good.
      --pool->in_use;
      _Thread_Enable_dispatch();
      return nullptr;
    }
    b->next = b->prev = nullptr;
    // Memory from malloc is not zeroed, so the flags are set outright; a stray linked bit would
    // make list_add_head fail.
    b->flags = OSSI_BUF_HEAP;
    b->pool = pool;
  }
  // Heap buffers are listed here as well, since this list is how OssiBufferPoolDestroy finds them.
  list_add_head(&pool->used_list, b);
  b->flags |= OSSI_BUF_INUSE;
  _Thread_Enable_dispatch();
  return data_of(b);
}

void OssiBufferPoolFree(void* data) {
  if (data == nullptr) return;
  OssiBufHeader* b = header_of(data);
  OssiBufPool* pool = b->pool;
  if (pool == nullptr || pool->in_use == 0) {
    consistency_failure("no buffers allocated", "OssiBufferPoolFree");
  }
  _Thread_Disable_dispatch();
  // A buffer on the free list is linked too; only one that was handed out
  // may come back.
  if (!(b->flags & OSSI_BUF_INUSE)) consistency_failure("an unlinked buffer", "OssiBufferListRemove");
  // Clears the linked flag, which list_add_head below needs before it accepts the buffer into the
  // free list.
  list_remove(&pool->used_list, b);
  b->flags &= ~OSSI_BUF_INUSE;
  --pool->in_use;
  if (b->flags & OSSI_BUF_HEAP) {
    b->flags = 0;
    b->pool = nullptr;
    // The buffer is in no list by now, so no other thread can reach it through the pool and it can
    // be freed with dispatching enabled.
    _Thread_Enable_dispatch();
    std::free(b);
    return;
  }
  list_add_head(&pool->free_list, b);
  _Thread_Enable_dispatch();
}

uint32_t OssiBufferPoolUsage(const OssiBufPool* pool) { return pool != nullptr ? pool->in_use : 0; }

void OssiBufferPoolDestroy(OssiBufPool* pool) {
  if (pool == nullptr) return;
  _Thread_Disable_dispatch();
  // Heap buffers are gathered in a private chain through their next links, so that the freeing
  // itself runs with dispatching enabled. Preallocated ones are skipped because they go with the
  // block.
  OssiBufHeader* heap_list = nullptr;
  OssiBufHeader* b = pool->used_list;
  while (b != nullptr) {
    // Read first, because moving the buffer to the private chain overwrites its next link.
    OssiBufHeader* next = b->next;
    if (b->flags & OSSI_BUF_HEAP) {
      b->next = heap_list;
      heap_list = b;
    }
    b = next;
  }
  pool->used_list = nullptr;
  _Thread_Enable_dispatch();
  while (heap_list != nullptr) {
    OssiBufHeader* next = heap_list->next;
    std::free(heap_list);
    heap_list = next;
  }
  if (pool->block != nullptr) {
    std::memset(pool->block, 0, pool->block_length);
    std::free(pool->block);
  }
  std::memset(pool, 0, sizeof *pool);
  std::free(pool);
}
