/*
 * Checks a pool that serves fixed-size buffers from one preallocated block and turns to the heap
 * when the block is used up or a request is too big. Buffers of both kinds count as in use, and a
 * limit, where given, applies to their sum. The tests also read the pool's own fields to see where
 * a buffer came from. The last test frees buffers wrongly, which ends the executive, and then
 * inspects the pool from outside.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/ossi/ossi_buffer.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

namespace {

// The end of the block is exclusive. Without a block the answer is false, so every buffer of such
// a pool counts as a heap buffer.
bool in_block(const OssiBufPool* pool, const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  return pool->block != nullptr && b >= pool->block && b < pool->block + pool->block_length;
}

TEST(BufferPool, PreallocatedBuffersGoOutLastFirstThenTheHeap) {
  testenv::run_in_executive([] {
    OssiBufPool* pool = OssiBufferPoolCreate(100, 3, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(OssiBufferPoolUsage(pool), 0u);
    EXPECT_EQ(pool->block_length, 3 * ossi_buffer_stride(100));
    void* a = OssiBufferPoolAlloc(pool, 100);
    void* b = OssiBufferPoolAlloc(pool, 100);
    void* c = OssiBufferPoolAlloc(pool, 1);
    void* d = OssiBufferPoolAlloc(pool, 100);
    const size_t stride = ossi_buffer_stride(100);
    // Slot i starts at i * stride and the caller's pointer lies one header further on. The slots
    // go out as 2, 1, 0, and the 1-byte request for c takes a whole slot too.
    EXPECT_EQ(static_cast<uint8_t*>(a), pool->block + 2 * stride + OSSI_BUF_HDR_SIZE);
    EXPECT_EQ(static_cast<uint8_t*>(b), pool->block + 1 * stride + OSSI_BUF_HDR_SIZE);
    EXPECT_EQ(static_cast<uint8_t*>(c), pool->block + OSSI_BUF_HDR_SIZE);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(in_block(pool, d));
    EXPECT_EQ(OssiBufferPoolUsage(pool), 4u);
    std::memset(d, 0x5A, 100);  // the heap buffer holds the full size
    std::memset(a, 0x5A, 100);

    // A returned preallocated buffer is the next one handed out.
    OssiBufferPoolFree(b);
    // Only b has come back, so the block has no other buffer to give; asking for 50 of the 100
    // bytes still gets it.
    EXPECT_EQ(OssiBufferPoolAlloc(pool, 50), b);
    OssiBufferPoolFree(d);
    OssiBufferPoolFree(a);
    OssiBufferPoolFree(b);
    OssiBufferPoolFree(c);
    EXPECT_EQ(OssiBufferPoolUsage(pool), 0u);
    OssiBufferPoolFree(nullptr);
    OssiBufferPoolDestroy(pool);
    OssiBufferPoolDestroy(nullptr);
  });
}

TEST(BufferPool, OversizeRequestsComeFromTheHeapAndCountAgainstTheLimit) {
  testenv::run_in_executive([] {
    OssiBufPool* pool = OssiBufferPoolCreate(16, 2, 2);
    ASSERT_NE(pool, nullptr);
    void* big = OssiBufferPoolAlloc(pool, 1000);  // preallocated ones are free, still from the heap
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(in_block(pool, big));
    std::memset(big, 1, 1000);
    void* small = OssiBufferPoolAlloc(pool, 16);
    EXPECT_TRUE(in_block(pool, small));
    EXPECT_EQ(OssiBufferPoolAlloc(pool, 16), nullptr);  // at the limit with a free buffer left
    EXPECT_EQ(OssiBufferPoolAlloc(pool, 1000), nullptr);
    EXPECT_EQ(OssiBufferPoolUsage(pool), 2u);
    // Usage drops from 2 to 1, and the room left by a heap buffer can be filled from the block:
    // the limit does not tell the two kinds apart.
    OssiBufferPoolFree(big);
    void* again = OssiBufferPoolAlloc(pool, 16);
    EXPECT_TRUE(in_block(pool, again));
    OssiBufferPoolFree(again);
    OssiBufferPoolFree(small);
    OssiBufferPoolDestroy(pool);
  });
}

TEST(BufferPool, WithoutCountOrLimitItIsACountedHeap) {
  testenv::run_in_executive([] {
    OssiBufPool* pool = OssiBufferPoolCreate(64, 0, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->block, nullptr);
    // A limit of 0 is stored as the largest 32-bit value, which means no limit in practice.
    EXPECT_EQ(pool->limit, 0xFFFFFFFFu);
    std::vector<void*> v;
    for (int i = 0; i < 500; ++i) {
      void* p = OssiBufferPoolAlloc(pool, 64);
      ASSERT_NE(p, nullptr);
      v.push_back(p);
    }
    EXPECT_EQ(OssiBufferPoolUsage(pool), 500u);
    // Freeing every second buffer takes entries out from between others that stay in use, and
    // leaves 250 for the destroy below.
    for (size_t i = 0; i < v.size(); i += 2) OssiBufferPoolFree(v[i]);
    EXPECT_EQ(OssiBufferPoolUsage(pool), 250u);
    // Destroy gives back the heap buffers still in use.
    OssiBufferPoolDestroy(pool);

    OssiBufPool* empty = OssiBufferPoolCreate(0, 5, 0);  // size 0: nothing preallocated
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->block, nullptr);
    void* p = OssiBufferPoolAlloc(empty, 0);
    EXPECT_NE(p, nullptr);
    OssiBufferPoolFree(p);
    OssiBufferPoolDestroy(empty);
    EXPECT_EQ(OssiBufferPoolAlloc(nullptr, 4), nullptr);
  });
}

// A consistency failure prints what it found, waits a second and ends the
// program: the body does not go on.
struct Misuse {
  const char* name;
  // A plain function pointer: the lambdas in the table capture nothing and get all they work on as
  // arguments.
  void (*act)(OssiBufPool* pool, void* held, void* spare);
  const char* message;
};

TEST(BufferPool, DoubleFreeIsCaughtBeforeTheListsAreTouched) {
  const Misuse cases[] = {
      // Freed twice while another buffer is still in use: the buffer is on
      // the free list by then.
      {"preallocated twice", [](OssiBufPool*, void*, void* spare) {
         // The buffer held keeps the count at 1 after the first free, so the second one passes the
         // count check and is stopped by the list check.
         OssiBufferPoolFree(spare);
         OssiBufferPoolFree(spare);
       },
       "OssiBufferListRemove called with an unlinked buffer\n"},
      // Freed into a pool with nothing in use.
      {"nothing in use", [](OssiBufPool*, void* held, void* spare) {
         // The count goes 2, 1, 0, so the third call already fails the count check, hence the
         // different message.
         OssiBufferPoolFree(spare);
         OssiBufferPoolFree(held);
         OssiBufferPoolFree(held);
       },
       "OssiBufferPoolFree called with no buffers allocated\n"},
  };
  for (const auto& c : cases) {
    OssiBufPool* pool = nullptr;
    bool went_on = false;
    uint32_t started = 0;
    // Static because the stop hook is a lambda without captures; it is cleared for each case, as
    // the value would otherwise carry over.
    static uint32_t ended;
    ended = 0;
    // Notes the tick at which the processor stops, the end point for measuring the wait after the
    // failure.
    cpu::set_stop_hook([](cpu::Stop, uint32_t) { ended = rtems_clock_ticks_since_boot(); });
    ::testing::internal::CaptureStdout();
    uint32_t code = testenv::run_in_executive([&] {
      pool = OssiBufferPoolCreate(32, 4, 0);
      void* held = OssiBufferPoolAlloc(pool, 32);
      void* spare = OssiBufferPoolAlloc(pool, 32);
      started = rtems_clock_ticks_since_boot();
      c.act(pool, held, spare);
      went_on = true;
    });
    // The hook is global and would stay active for later runs.
    cpu::set_stop_hook(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(went_on) << c.name;
    EXPECT_EQ(code, 1u) << c.name;
    // Searching backwards from position 0 can match only at the start, so the message must be the
    // first thing printed.
    EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.name << ": " << out;
    EXPECT_NE(out.find("ossi_buffer"), std::string::npos) << out;
    EXPECT_GE(ended - started, 1000u) << c.name;
    // The lists are as they were before the bad free.
    ASSERT_NE(pool, nullptr);
    uint32_t free_count = 0;
    for (OssiBufHeader* h = pool->free_list; h != nullptr; h = h->next) ++free_count;
    // All 4 preallocated buffers must be accounted for: 3 free and 1 in use in the first case, 4
    // and 0 in the second. A bad free that lowered the count before failing would break the sum.
    EXPECT_EQ(free_count + pool->in_use, 4u) << c.name;
    OssiBufferPoolDestroy(pool);
  }
}

}  // namespace
