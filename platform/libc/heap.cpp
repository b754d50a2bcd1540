// The board's heap: boundary-tagged blocks in one reserved region, free
// blocks in size-class lists with a bitmap of the lists that hold any.
#include "platform/libc/heap.h"

#include "platform/executive/libio.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

namespace board_heap {
namespace {

constexpr size_t kAlign = 16;
constexpr size_t kHeader = 16;  // prev_size, size word (padded on 32-bit hosts)
constexpr size_t kMinBlock = 32;  // the header and the two links of a free block
constexpr size_t kUsed = 1;
constexpr size_t kPrevUsed = 2;
constexpr size_t kFlags = kUsed | kPrevUsed;
// The address space reserved; only what the allocations reach is used.
constexpr size_t kReserve = sizeof(void*) == 8 ? size_t(1) << 30 : size_t(256) << 20;
constexpr size_t kGrow = size_t(1) << 20;
// The first growth gives the heap the size the board's start hook gave
// the runtime library (the RAM above the executive's workspace), or this
// before that hook has run.
constexpr size_t kFirstSize = size_t(30) << 20;
// Sizes below 1024 have a list per 16 bytes; above, two lists per power
// of two.
constexpr size_t kSmallLimit = 1024;
constexpr int kSmallBins = int(kSmallLimit / kAlign);
constexpr int kBins = kSmallBins + 2 * 64;

struct Links {
  char* next;
  char* prev;
};

size_t& prev_size(char* b) { return *reinterpret_cast<size_t*>(b); }
size_t& word(char* b) { return *reinterpret_cast<size_t*>(b + sizeof(size_t)); }
size_t size_of(char* b) { return word(b) & ~kFlags; }
bool used(char* b) { return (word(b) & kUsed) != 0; }
Links& links(char* b) { return *reinterpret_cast<Links*>(b + kHeader); }
char* next_block(char* b) { return b + size_of(b); }

std::atomic<bool> g_enabled{false};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<char*> g_base{nullptr};
std::atomic<char*> g_limit{nullptr};  // the end of the reserved region
char* g_top = nullptr;                // the end marker
char* g_bins[kBins] = {};
uint64_t g_nonempty[(kBins + 63) / 64] = {};
libc_heap_info g_stats{};
bool g_no_region = false;  // the reservation failed: the host serves everything

struct Guard {
  Guard() { pthread_mutex_lock(&g_lock); }
  ~Guard() { pthread_mutex_unlock(&g_lock); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

[[noreturn]] void corrupt(const char* what) {
  static const char head[] = "board heap: ";
  ssize_t r = ::write(2, head, sizeof head - 1);
  r = ::write(2, what, std::strlen(what));
  r = ::write(2, "\n", 1);
  (void)r;
  std::abort();
}

int bin_of(size_t size) {
  if (size < kSmallLimit) return int(size / kAlign);
  const int lg = int(std::bit_width(size)) - 1;  // 10 and up
  const int bin = kSmallBins + 2 * (lg - 10) + int((size >> (lg - 1)) & 1);
  return bin < kBins ? bin : kBins - 1;
}

void mark(int bin, bool on) {
  const uint64_t bit = uint64_t(1) << (bin % 64);
  if (on) {
    g_nonempty[bin / 64] |= bit;
  } else {
    g_nonempty[bin / 64] &= ~bit;
  }
}

void insert(char* b) {
  const int bin = bin_of(size_of(b));
  Links& l = links(b);
  l.prev = nullptr;
  l.next = g_bins[bin];
  if (l.next != nullptr) links(l.next).prev = b;
  g_bins[bin] = b;
  mark(bin, true);
  g_stats.free_blocks++;
  g_stats.free_bytes += size_of(b);
}

void unlink(char* b) {
  const int bin = bin_of(size_of(b));
  Links& l = links(b);
  if (l.prev != nullptr) {
    links(l.prev).next = l.next;
  } else {
    g_bins[bin] = l.next;
  }
  if (l.next != nullptr) links(l.next).prev = l.prev;
  if (g_bins[bin] == nullptr) mark(bin, false);
  g_stats.free_blocks--;
  g_stats.free_bytes -= size_of(b);
}

// A free block of at least size bytes, or nullptr.
char* find(size_t size) {
  int bin = bin_of(size);
  if (bin >= kSmallBins) {
    for (char* b = g_bins[bin]; b != nullptr; b = links(b).next) {
      if (size_of(b) >= size) return b;
    }
    ++bin;
  }
  // Every block of a later list is large enough.
  for (int w = bin / 64; w < int(sizeof g_nonempty / sizeof g_nonempty[0]); ++w) {
    uint64_t bits = g_nonempty[w];
    if (w == bin / 64) bits &= ~uint64_t(0) << (bin % 64);
    if (bits != 0) return g_bins[w * 64 + std::countr_zero(bits)];
  }
  return nullptr;
}

// Makes b (of its size word's flags) a free block of size bytes, tells the
// block after it, and lists it.
void make_free(char* b, size_t size) {
  word(b) = size | (word(b) & kPrevUsed);
  char* n = b + size;
  prev_size(n) = size;
  word(n) &= ~kPrevUsed;
  insert(b);
}

bool reserve() {
  void* m = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  char* base = static_cast<char*>(m);
  // The end marker at the start: the first growth turns it into a block.
  g_top = base;
  prev_size(g_top) = 0;
  word(g_top) = kUsed | kPrevUsed;
  g_limit = base + kReserve;
  g_base = base;
  return true;
}

// Moves the end marker on so that a free block of at least size bytes
// lies before it.
bool grow(size_t size) {
  char* top = g_top;
  char* limit = g_limit.load();
  size_t want = (size + kHeader + kGrow - 1) / kGrow * kGrow;
  if (top == g_base.load()) {
    const size_t board = libio_heap_size();
    const size_t first = (board != 0 ? board : kFirstSize) & ~(kAlign - 1);
    if (want < first) want = first;
  }
  if (want > size_t(limit - top) - kHeader) return false;
  char* start = top;
  if (!(word(top) & kPrevUsed)) {
    start = top - prev_size(top);
    unlink(start);
  }
  char* marker = top + want;
  g_top = marker;
  prev_size(marker) = 0;
  word(marker) = kUsed;
  if (start != top) {
    make_free(start, size_t(marker - start));
  } else {
    word(top) = word(top) & kPrevUsed;
    make_free(top, want);
  }
  return true;
}

size_t block_size(size_t bytes) {
  if (bytes > kReserve) return 0;
  size_t s = (bytes + kHeader + kAlign - 1) & ~(kAlign - 1);
  return s < kMinBlock ? kMinBlock : s;
}

// Takes size bytes of the free block b (unlisted already) and lists the
// rest when it can be a block.
char* carve(char* b, size_t size) {
  const size_t have = size_of(b);
  if (have - size >= kMinBlock) {
    word(b) = size | kUsed | (word(b) & kPrevUsed);
    char* rest = b + size;
    word(rest) = kPrevUsed;
    make_free(rest, have - size);
  } else {
    word(b) |= kUsed;
    word(b + have) |= kPrevUsed;
  }
  g_stats.used_blocks++;
  g_stats.used_bytes += size_of(b);
  return b;
}

char* block_of(const void* p) { return static_cast<char*>(const_cast<void*>(p)) - kHeader; }

void lock_for_fork() { pthread_mutex_lock(&g_lock); }
void unlock_after_fork() { pthread_mutex_unlock(&g_lock); }

}  // namespace

void enable() {
  if (g_enabled.exchange(true)) return;
  pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
}

bool enabled() { return g_enabled.load(); }

bool owns(const void* p) {
  const char* c = static_cast<const char*>(p);
  const char* base = g_base.load(std::memory_order_acquire);
  return base != nullptr && c > base && c < g_limit.load(std::memory_order_relaxed);
}

size_t usable(const void* p) { return size_of(block_of(p)) - kHeader; }

void* allocate(size_t bytes) {
  const size_t size = block_size(bytes);
  if (size == 0 || !enabled()) return nullptr;
  Guard g;
  if (g_base.load() == nullptr) {
    if (g_no_region) return nullptr;
    if (!reserve()) {
      g_no_region = true;
      return nullptr;
    }
  }
  char* b = find(size);
  if (b == nullptr) {
    if (!grow(size)) return nullptr;
    b = find(size);
    if (b == nullptr) return nullptr;
  }
  unlink(b);
  return carve(b, size) + kHeader;
}

void* allocate_zeroed(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = allocate(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  char* b = block_of(p);
  Guard g;
  if (!owns(p) || (reinterpret_cast<uintptr_t>(p) & (kAlign - 1)) != 0 || !used(b)) corrupt("free of a block not in use");
  size_t size = size_of(b);
  g_stats.used_blocks--;
  g_stats.used_bytes -= size;
  char* n = b + size;
  if (!used(n)) {
    unlink(n);
    size += size_of(n);
  }
  if (!(word(b) & kPrevUsed)) {
    char* p0 = b - prev_size(b);
    unlink(p0);
    size += size_of(p0);
    b = p0;
  }
  // Its neighbours are used now: the one before it has always been.
  word(b) = kPrevUsed;
  make_free(b, size);
}

void* resize(void* p, size_t bytes) {
  const size_t size = block_size(bytes);
  if (size == 0) return nullptr;
  char* b = block_of(p);
  {
    Guard g;
    if (!owns(p) || !used(b)) corrupt("resize of a block not in use");
    const size_t have = size_of(b);
    char* n = b + have;
    const bool absorb = !used(n);
    const size_t room = absorb ? have + size_of(n) : have;
    if (room >= size) {
      // A free neighbour joins the block, so that what is left over is
      // one free block again.
      if (absorb) unlink(n);
      // Treated as free for the carve: the same counts come back.
      g_stats.used_blocks--;
      g_stats.used_bytes -= have;
      word(b) = (word(b) & kPrevUsed) | room;
      word(b + room) &= ~kPrevUsed;
      carve(b, size);
      return p;
    }
  }
  void* q = allocate(bytes);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, size_of(b) - kHeader);
  release(p);
  return q;
}

void stats(libc_heap_info* info) {
  Guard g;
  *info = g_stats;
}

long walk(libc_heap_block* out, size_t max, bool* more) {
  if (more != nullptr) *more = false;
  if (!enabled()) return -1;
  Guard g;
  char* base = g_base.load();
  if (base == nullptr) return 0;
  size_t n = 0;
  for (char* b = base; b != g_top; b = next_block(b)) {
    if (n == max) {
      if (more != nullptr) *more = true;
      break;
    }
    out[n++] = {b, size_of(b), used(b)};
  }
  return long(n);
}

}  // namespace board_heap
