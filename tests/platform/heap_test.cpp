// The board's heap: its blocks tile the region in address order with no
// two free ones side by side, and its figures agree with a walk of them,
// through allocations, frees and resizes in any order and from other
// threads; a bad free ends the process.
#include "platform/libc/heap.h"
#include "platform/libc/libc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Room for 65536 blocks, so `more` staying false shows the walk covered the whole heap. A negative
// result becomes an empty list, which check_heap() rejects.
std::vector<libc_heap_block> blocks() {
  std::vector<libc_heap_block> all(1 << 16);
  bool more = false;
  const long n = board_heap::walk(all.data(), all.size(), &more);
  EXPECT_FALSE(more);
  all.resize(n < 0 ? 0 : size_t(n));
  return all;
}

// The walk's blocks follow each other, free ones never meet, and the
// figures count them.
void check_heap() {
  const std::vector<libc_heap_block> all = blocks();
  ASSERT_FALSE(all.empty());
  libc_heap_info counted{};
  for (size_t i = 0; i < all.size(); ++i) {
    const libc_heap_block& b = all[i];
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b.address) % 16, 0u);
    ASSERT_GE(b.size, 32u);
    // The last block has no successor, so the tiling and merging checks stop one short of it.
    if (i + 1 < all.size()) {
      ASSERT_EQ(static_cast<const char*>(b.address) + b.size, all[i + 1].address) << i;
      ASSERT_FALSE(!b.used && !all[i + 1].used) << "free blocks side by side at " << i;
    }
    (b.used ? counted.used_blocks : counted.free_blocks)++;
    (b.used ? counted.used_bytes : counted.free_bytes) += b.size;
  }
  libc_heap_info kept{};
  board_heap::stats(&kept);
  EXPECT_EQ(kept.used_blocks, counted.used_blocks);
  EXPECT_EQ(kept.free_blocks, counted.free_blocks);
  EXPECT_EQ(kept.used_bytes, counted.used_bytes);
  EXPECT_EQ(kept.free_bytes, counted.free_bytes);
  libc_heap_info runtime{};
  libc_heap_stats(&runtime);
  EXPECT_EQ(runtime.used_blocks, kept.used_blocks);
}

// The test's own record of a block it holds: all n bytes from p equal fill, so a stray write by
// the heap or a neighbour shows up.
struct Live {
  uint8_t* p;
  size_t n;
  uint8_t fill;
};

void expect_intact(const Live& l) {
  for (size_t i = 0; i < l.n; ++i) ASSERT_EQ(l.p[i], l.fill) << "byte " << i << " of " << l.n;
}

TEST(BoardHeap, BlocksTileTheRegionThroughAnyOrderOfCalls) {
  board_heap::enable();
  ASSERT_TRUE(board_heap::enabled());
  // A fixed seed repeats the same sequence of calls on each run, so a failing step can be
  // reproduced.
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
  std::vector<Live> live;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t r = next();
    // Of eight values, 0 to 3 allocate, 4 and 5 release, 6 and 7 resize, so the live set tends to
    // grow. An empty set forces an allocation, which also keeps the `% live.size()` below from
    // dividing by zero.
    if (live.empty() || r % 8 < 4) {
      // Sizes are mostly 0 to 599, now and then up to 100000. Zero is included and must still give
      // a block.
      const size_t n = (r % 16 == 0) ? 1 + next() % 100000 : next() % 600;
      auto* p = static_cast<uint8_t*>(r % 3 == 0 ? board_heap::allocate_zeroed(1, n) : board_heap::allocate(n));
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(board_heap::owns(p));
      ASSERT_GE(board_heap::usable(p), n);
      if (r % 3 == 0) {
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0);
      }
      const uint8_t fill = uint8_t(step);
      std::memset(p, fill, n);
      live.push_back({p, n, fill});
    } else if (r % 8 < 6) {
      const size_t k = next() % live.size();
      expect_intact(live[k]);
      board_heap::release(live[k].p);
      // The last entry fills the gap, as order in the list does not matter.
      live[k] = live.back();
      live.pop_back();
    } else {
      Live& l = live[next() % live.size()];
      expect_intact(l);
      const size_t n = next() % 2000;
      auto* q = static_cast<uint8_t*>(board_heap::resize(l.p, n));
      ASSERT_NE(q, nullptr);
      // Only the common part survives a resize: going from 600 to 200 bytes checks 200, from 200
      // to 600 also 200.
      for (size_t i = 0; i < std::min(n, l.n); ++i) ASSERT_EQ(q[i], l.fill);
      // Refilling the whole block gives a grown tail the fill too, as expect_intact() will expect.
      std::memset(q, l.fill, n);
      l.p = q;
      l.n = n;
    }
    if (step % 1000 == 0) check_heap();
  }
  check_heap();
  // Another thread gives back what was allocated here.
  std::thread([&live] {
    for (const Live& l : live) board_heap::release(l.p);
  }).join();
  live.clear();
  check_heap();
  const std::vector<libc_heap_block> all = blocks();
  size_t used = 0;
  for (const auto& b : all) used += b.used ? 1 : 0;
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(all.size(), 1u);  // everything merged back into one block
}

TEST(BoardHeap, TheWalkStopsAtItsLimit) {
  board_heap::enable();
  std::vector<void*> held;
  for (int i = 0; i < 600; ++i) held.push_back(board_heap::allocate(48));
  std::vector<libc_heap_block> some(500);
  bool more = false;
  EXPECT_EQ(board_heap::walk(some.data(), some.size(), &more), 500);
  EXPECT_TRUE(more);
  for (void* p : held) board_heap::release(p);
  // With everything released, the free blocks merge into one, which fits the limit.
  EXPECT_EQ(board_heap::walk(some.data(), some.size(), &more), 1);
  EXPECT_FALSE(more);
}

TEST(BoardHeapDeathTest, AFreeOfABlockNotInUseEndsTheProcess) {
  board_heap::enable();
  void* p = board_heap::allocate(64);
  board_heap::release(p);
  // The second release runs in the death test's child process, so this process and its heap carry
  // on.
  EXPECT_DEATH(board_heap::release(p), "board heap: free of a block not in use");
}

}  // namespace
