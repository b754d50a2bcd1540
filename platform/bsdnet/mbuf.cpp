/*
 * Runs the network stack's memory in two layers. Below is a 16 MB arena, mapped at first use,
 * whose first-fit allocator serves both bsdnet_malloc and the pools. Above it, fixed pools of
 * mbufs and clusters are cut from the arena, after which m_get, m_clget and m_free just move
 * entries off and onto the free lists. Each layer has its own mutex. Pool code enters the arena
 * with g_pool_mutex held, so arena code must not take that mutex.
 */
#include "platform/bsdnet/mbuf.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/executive/board_note.h"
#include "platform/executive/executive.h"

mbstat_rec mbstat;

namespace {

// ---- the arena below 4 GB ----------------------------------------------------

constexpr size_t kArenaSize = 16u << 20;
constexpr size_t kAlign = 16;

// Once mapped, the arena is split into blocks that each stand in one of the two maps, keyed by
// offset. Adjoining free blocks are merged when freed, so a large request can be met again later.
struct Arena {
  uint8_t* base = nullptr;
  std::map<size_t, size_t> free_blocks;  // offset -> size
  std::map<size_t, size_t> used_blocks;  // offset -> size
  // Above this offset the arena was never handed out: its pages are the
  // host's fresh zero pages, not yet touched (so not yet resident).
  size_t fresh = 0;
};

std::mutex g_arena_mutex;
Arena g_arena;

bool arena_map() {
  if (g_arena.base != nullptr) return true;
  // Try a few fixed places in the low 4 GB; MAP_FIXED_NOREPLACE never
  // replaces an existing mapping.
  for (uintptr_t hint = 0x40000000u; hint < 0xF0000000u; hint += 0x08000000u) {
    void* p = mmap(reinterpret_cast<void*>(hint), kArenaSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
    // elsewhere. The result is therefore checked: the arena's end, too, must fit in 32 bits.
    if (uint64_t(reinterpret_cast<uintptr_t>(p)) + kArenaSize > 0xFFFFFFFFull) {
      munmap(p, kArenaSize);
      continue;
    }
    g_arena.base = static_cast<uint8_t*>(p);
    g_arena.free_blocks[0] = kArenaSize;
    return true;
  }
  board_note::line("bsdnet: cannot place the network memory below 4 GB");
  return false;
}

void* arena_alloc(size_t size) {
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  if (!arena_map() || size == 0) return nullptr;
  // Rounds up to a multiple of 16, so 100 becomes 112. Block offsets stay multiples of 16 this
  // way, which keeps the returned pointers aligned.
  size = (size + kAlign - 1) & ~(kAlign - 1);
  for (auto it = g_arena.free_blocks.begin(); it != g_arena.free_blocks.end(); ++it) {
    if (it->second < size) continue;
    size_t off = it->first;
    size_t rest = it->second - size;
    g_arena.free_blocks.erase(it);
    if (rest != 0) g_arena.free_blocks[off + size] = rest;
    g_arena.used_blocks[off] = size;
    // Zeroed as handed out; fresh memory is zero already.
    if (off < g_arena.fresh) std::memset(g_arena.base + off, 0, std::min(size, g_arena.fresh - off));
    // This mark only rises. If a block at offset 0x100 of size 0x200 is handed out while the mark
    // is 0x180, just its first 0x80 bytes need clearing.
    g_arena.fresh = std::max(g_arena.fresh, off + size);
    return g_arena.base + off;
  }
  return nullptr;
}

void arena_free(void* p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  size_t off = size_t(static_cast<uint8_t*>(p) - g_arena.base);
  auto it = g_arena.used_blocks.find(off);
  if (g_arena.base == nullptr || it == g_arena.used_blocks.end()) {
    board_note::urgent("bsdnet: free of memory that is not the stack's (%p)", p);
    std::abort();
  }
  size_t size = it->second;
  g_arena.used_blocks.erase(it);
  // Merges with the free neighbours on both sides. With free blocks 0 (32 bytes) and 64 (16
  // bytes), freeing 32 bytes at 32 first absorbs the block at 64, giving 48, then grows the block
  // at 0 to 80. The erase leaves next behind the gap, so the entry before it is still the lower
  // neighbour.
  auto next = g_arena.free_blocks.lower_bound(off);
  if (next != g_arena.free_blocks.end() && next->first == off + size) {
    size += next->second;
    next = g_arena.free_blocks.erase(next);
  }
  if (next != g_arena.free_blocks.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      prev->second += size;
      return;
    }
  }
  g_arena.free_blocks[off] = size;
}

// ---- mbuf and cluster pools --------------------------------------------------

struct Pools {
  mbuf* mbufs = nullptr;
  uint8_t* clusters = nullptr;
  uint32_t n_mbufs = 0;
  uint32_t n_clusters = 0;
  mbuf* free_mbufs = nullptr;
  uint8_t** free_clusters = nullptr;  // stack of free clusters
  uint32_t cl_top = 0;
  bool made = false;
};
Pools g_pools;
std::mutex g_pool_mutex;

constexpr uint32_t kDefaultMbufs = 1024;
constexpr uint32_t kDefaultClusters = 512;

// Also undoes a half-made set of pools, since arena_free ignores null. The caller holds
// g_pool_mutex. The counters, m_drops and m_drain included, start again from zero.
void pools_free_locked() {
  arena_free(g_pools.mbufs);
  arena_free(g_pools.clusters);
  arena_free(g_pools.free_clusters);
  g_pools = Pools{};
  mbstat = mbstat_rec{};
}

bool pools_make_locked(uint32_t n_mbufs, uint32_t n_clusters) {
  g_pools.mbufs = static_cast<mbuf*>(arena_alloc(sizeof(mbuf) * n_mbufs));
  g_pools.clusters = static_cast<uint8_t*>(arena_alloc(size_t(MCLBYTES) * n_clusters));
  // The extra slot keeps the size above zero when no clusters are asked for; arena_alloc returns
  // null for size 0, which would look like a failure.
  g_pools.free_clusters = static_cast<uint8_t**>(arena_alloc(sizeof(uint8_t*) * (n_clusters + 1)));
  if (g_pools.mbufs == nullptr || (n_clusters != 0 && g_pools.clusters == nullptr) ||
      g_pools.free_clusters == nullptr) {
    pools_free_locked();
    return false;
  }
  g_pools.n_mbufs = n_mbufs;
  g_pools.n_clusters = n_clusters;
  for (uint32_t i = 0; i < n_mbufs; ++i) {
    mbuf* m = new (&g_pools.mbufs[i]) mbuf();
    m->m_next = g_pools.free_mbufs;
    g_pools.free_mbufs = m;
  }
  for (uint32_t i = 0; i < n_clusters; ++i) g_pools.free_clusters[i] = g_pools.clusters + size_t(i) * MCLBYTES;
  g_pools.cl_top = n_clusters;
  g_pools.made = true;
  mbstat.m_mbufs = n_mbufs;
  mbstat.m_clusters = n_clusters;
  mbstat.m_mbfree = n_mbufs;
  mbstat.m_clfree = n_clusters;
  return true;
}

bool pools_ready_locked() {
  return g_pools.made || pools_make_locked(kDefaultMbufs, kDefaultClusters);
}

}  // namespace

void* bsdnet_malloc(size_t size, int) { return arena_alloc(size); }
void bsdnet_free(void* p) { arena_free(p); }

bool bsdnet_is_dma(const void* p, size_t len) {
  std::lock_guard<std::mutex> lock(g_arena_mutex);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return g_arena.base != nullptr && b >= g_arena.base && b + len <= g_arena.base + kArenaSize;
}

uint32_t bsdnet_dma_addr(const void* p) {
  if (!bsdnet_is_dma(p, 1)) return 0;
  // The narrowing loses no bits because arena_map accepts only a mapping that ends below 4 GB.
  return uint32_t(reinterpret_cast<uintptr_t>(p));
}

bool mbuf_configure(uint32_t mbufs, uint32_t clusters) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (g_pools.made) pools_free_locked();
  return pools_make_locked(mbufs, clusters);
}

bool mbuf_pools_ensure(uint32_t mbufs, uint32_t clusters) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  // Existing pools are kept at their size, whatever counts are passed; mbuf_configure is the call
  // that replaces them.
  return g_pools.made ||
         pools_make_locked(mbufs != 0 ? mbufs : kDefaultMbufs, clusters != 0 ? clusters : kDefaultClusters);
}

mbuf* m_get(int, int type) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (!pools_ready_locked() || g_pools.free_mbufs == nullptr) {
    ++mbstat.m_drops;
    return nullptr;
  }
  mbuf* m = g_pools.free_mbufs;
  g_pools.free_mbufs = m->m_next;
  --mbstat.m_mbfree;
  *m = mbuf();
  m->m_type = type;
  m->m_data = m->m_dat;
  return m;
}

mbuf* m_gethdr(int how, int type) {
  mbuf* m = m_get(how, type);
  if (m != nullptr) m->m_flags = M_PKTHDR;
  return m;
}

bool m_clget(mbuf* m, int) {
  if (m == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (!pools_ready_locked() || g_pools.cl_top == 0) {
    ++mbstat.m_drops;
    return false;
  }
  m->m_ext_buf = g_pools.free_clusters[--g_pools.cl_top];
  --mbstat.m_clfree;
  // The data pointer now leads to the start of the cluster. Bytes already written to m_dat are not
  // carried over, and m_len is left alone, so attach the cluster before filling the mbuf.
  m->m_data = m->m_ext_buf;
  m->m_flags |= M_EXT;
  return true;
}

mbuf* m_free(mbuf* m) {
  if (m == nullptr) return nullptr;
  mbuf* next = m->m_next;
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  if (m < g_pools.mbufs || m >= g_pools.mbufs + g_pools.n_mbufs) {
    board_note::urgent("bsdnet: m_free of a buffer that is not an mbuf (%p)", static_cast<void*>(m));
    std::abort();
  }
  if (m->m_flags & M_EXT) {
    // The cluster goes back together with its mbuf: there is no share count, so a cluster must
    // belong to one mbuf only.
    g_pools.free_clusters[g_pools.cl_top++] = m->m_ext_buf;
    ++mbstat.m_clfree;
  }
  m->m_flags = 0;
  m->m_ext_buf = nullptr;
  m->m_next = g_pools.free_mbufs;
  g_pools.free_mbufs = m;
  ++mbstat.m_mbfree;
  return next;
}

void m_freem(mbuf* m) {
  while (m != nullptr) m = m_free(m);
}

void m_reclaim() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  ++mbstat.m_drain;
}

size_t m_copydata(const mbuf* m, uint8_t* dst, size_t max) {
  size_t n = 0;
  for (; m != nullptr && n < max; m = m->m_next) {
    size_t k = size_t(m->m_len);
    if (k > max - n) k = max - n;
    std::memcpy(dst + n, m->m_data, k);
    n += k;
  }
  return n;
}

mbuf* m_devget(const uint8_t* data, size_t len, ifnet* ifp) {
  mbuf* head = m_gethdr(M_DONTWAIT, MT_DATA);
  if (head == nullptr) return nullptr;
  head->m_pkthdr.len = int(len);
  head->m_pkthdr.rcvif = ifp;
  mbuf* m = head;
  size_t done = 0;
  for (;;) {
    size_t room = (m->m_flags & M_EXT) ? size_t(MCLBYTES) : size_t(MLEN);
    size_t k = len - done < room ? len - done : room;
    std::memcpy(m->m_data, data + done, k);
    m->m_len = int(k);
    done += k;
    if (done == len) return head;
    mbuf* n = m_get(M_DONTWAIT, MT_DATA);
    // Clusters are used only where the remainder exceeds a plain mbuf: 300 bytes become 224 and
    // 76, while 3000 become 224 in the head, then 2048 and 728 in clusters. The new mbuf is linked
    // after this check, so on failure it and the chain are freed separately.
    if (n == nullptr || (len - done > size_t(MLEN) && !m_clget(n, M_DONTWAIT))) {
      m_freem(n);
      m_freem(head);
      return nullptr;
    }
    m->m_next = n;
    m = n;
  }
}
