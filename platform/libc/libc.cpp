// The runtime library's time zone, heap statistics and random bytes.
#include "platform/libc/libc.h"

#include "platform/libc/heap.h"

#include <malloc.h>
#include <sys/random.h>

#include <cerrno>

#include <atomic>
#include <cctype>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's heap counters.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
#endif

namespace {

std::atomic<int32_t> g_offset{0};

// "hh[:mm[:ss]]" into seconds; false when it is not that.
bool parse_hms(const char*& p, int32_t* secs) {
  int32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int v = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 2) {
      v = v * 10 + (*p++ - '0');
      ++digits;
    }
    parts[i] = v;
    if (*p != ':' || i == 2) break;
    ++p;
  }
  if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return false;
  *secs = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return true;
}

}  // namespace

bool libc_set_tz(const char* zone) {
  if (zone == nullptr || *zone == '\0') {
    g_offset = 0;
    return true;
  }
  const char* p = zone;
  int letters = 0;
  while (std::isalpha(static_cast<unsigned char>(*p))) {
    ++p;
    ++letters;
  }
  if (letters < 3) return false;
  int sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  int32_t west = 0;
  if (!parse_hms(p, &west) || *p != '\0') return false;
  g_offset = -sign * west;
  return true;
}

int32_t libc_tz_offset() { return g_offset; }

void libc_heap_stats(libc_heap_info* info) {
  if (info == nullptr) return;
  if (board_heap::enabled()) {
    board_heap::stats(info);
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's heap counts bytes only.
  info->free_bytes = __sanitizer_get_free_bytes();
  info->used_bytes = __sanitizer_get_current_allocated_bytes();
  info->free_blocks = 0;
  info->used_blocks = 0;
#else
  // The heap does not count its blocks in use apart from the ones it maps on
  // their own, so the used-block figure counts only those.
  struct mallinfo2 mi = mallinfo2();
  info->free_bytes = mi.fordblks;
  info->used_bytes = mi.uordblks + mi.hblkhd;
  info->free_blocks = mi.ordblks + mi.smblks;
  info->used_blocks = mi.hblks;
#endif
}

long libc_heap_walk(libc_heap_block* out, size_t max, bool* more) { return board_heap::walk(out, max, more); }

bool libc_random_bytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}
