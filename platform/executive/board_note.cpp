// The board's own lines on the host's standard error, kept out of the
// console's lines where both share a terminal.
#include "platform/executive/board_note.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace board_note {
namespace {

using Clock = std::chrono::steady_clock;

// How long a console may sit in the middle of a line before the lines that
// wait for it are written anyway.
constexpr auto kMaxWait = std::chrono::seconds(1);
// The longest line; longer ones are cut.
constexpr size_t kMaxLine = 1024;

// A text of fixed room (the lines come from the simulated CPU's thread as
// well, whose allocations are the board's heap: these take none of it).
template <size_t N>
struct Text {
  std::array<char, N> bytes{};
  size_t size = 0;
  bool empty() const { return size == 0; }
  void clear() { size = 0; }
  // False when it does not fit (nothing is added then).
  bool append(const char* p, size_t n) {
    if (n > N - size) return false;
    std::memcpy(bytes.data() + size, p, n);
    size += n;
    return true;
  }
  // Keeps the last bytes: for the console's unfinished line.
  void append_tail(const char* p, size_t n) {
    if (n >= N) {
      p += n - N;
      n = N;
    }
    if (n > N - size) {
      const size_t drop = n - (N - size);
      std::memmove(bytes.data(), bytes.data() + drop, size - drop);
      size -= drop;
    }
    append(p, n);
  }
};

std::mutex g_m;
std::condition_variable g_cv;
bool g_shares = false;          // the console's host side is standard error's file
Text<kMaxLine> g_partial;       // the console's bytes since its last line end
Text<64 * 1024> g_held;         // lines waiting for the console's line end
Clock::time_point g_held_since;
pid_t g_flusher = 0;            // the process whose flusher thread runs

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the far end is gone: the rest is lost, as on a wire
    p += w;
    n -= size_t(w);
  }
}

template <size_t N>
void write_all(int fd, const Text<N>& t) {
  write_all(fd, t.bytes.data(), t.size);
}

bool same_file(int a, int b) {
  struct stat x{}, y{};
  if (fstat(a, &x) != 0 || fstat(b, &y) != 0) return false;
  if (S_ISCHR(x.st_mode) && S_ISCHR(y.st_mode)) return x.st_rdev == y.st_rdev;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The waiting lines, on a line of their own, and the console's unfinished
// line again after them.  Under g_m.
void write_held_locked() {
  if (g_held.empty()) return;
  if (!g_partial.empty()) write_all(STDERR_FILENO, "\n", 1);
  write_all(STDERR_FILENO, g_held);
  g_held.clear();
  write_all(STDERR_FILENO, g_partial);
}

void flusher_main() {
  std::unique_lock<std::mutex> lk(g_m);
  for (;;) {
    g_cv.wait(lk, [] { return !g_held.empty(); });
    if (g_cv.wait_until(lk, g_held_since + kMaxWait, [] { return g_held.empty(); })) continue;
    write_held_locked();
  }
}

// The formatted text and its line end in line; its length.
__attribute__((format(printf, 2, 0))) size_t format(char (&line)[kMaxLine], const char* fmt, va_list ap) {
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  size_t len = n < 0 ? 0 : std::min(size_t(n), sizeof line - 2);
  line[len++] = '\n';
  return len;
}

}  // namespace

void write_line(const char* text, size_t n) {
  std::lock_guard<std::mutex> lk(g_m);
  if (!g_shares || g_partial.empty()) {
    write_all(STDERR_FILENO, text, n);
    return;
  }
  if (g_held.empty()) g_held_since = Clock::now();
  if (!g_held.append(text, n)) {
    // Too much waits: out with it now.
    write_held_locked();
    write_all(STDERR_FILENO, text, n);
    return;
  }
  if (g_flusher != ::getpid()) {
    g_flusher = ::getpid();
    std::thread(flusher_main).detach();
  }
  g_cv.notify_all();
}

void line(const char* fmt, ...) {
  char text[kMaxLine];
  va_list ap;
  va_start(ap, fmt);
  const size_t n = format(text, fmt, ap);
  va_end(ap);
  write_line(text, n);
}

void urgent(const char* fmt, ...) {
  char text[kMaxLine];
  va_list ap;
  va_start(ap, fmt);
  const size_t n = format(text, fmt, ap);
  va_end(ap);
  // Never waits for the lock either: the caller may hold what the console's
  // writer waits for, and the process ends next.
  std::unique_lock<std::mutex> lk(g_m, std::try_to_lock);
  if (lk.owns_lock()) {
    const bool mid = g_shares && !g_partial.empty();
    write_held_locked();
    if (mid) write_all(STDERR_FILENO, "\n", 1);
  }
  write_all(STDERR_FILENO, text, n);
}

void console_write(int fd, const char* data, size_t n) {
  const bool shares = same_file(fd, STDERR_FILENO);
  std::lock_guard<std::mutex> lk(g_m);
  if (shares != g_shares) {
    write_held_locked();
    g_partial.clear();
    g_shares = shares;
  }
  if (!shares) {
    write_all(fd, data, n);
    return;
  }
  size_t at = 0;
  while (at < n) {
    const void* nl = std::memchr(data + at, '\n', n - at);
    const size_t end = nl != nullptr ? size_t(static_cast<const char*>(nl) - data) + 1 : n;
    write_all(fd, data + at, end - at);
    if (nl != nullptr) {
      g_partial.clear();
      write_all(STDERR_FILENO, g_held);
      g_held.clear();
    } else {
      g_partial.append_tail(data + at, end - at);
    }
    at = end;
  }
}

void flush() {
  std::lock_guard<std::mutex> lk(g_m);
  if (g_held.empty()) return;
  if (!g_partial.empty()) write_all(STDERR_FILENO, "\n", 1);
  write_all(STDERR_FILENO, g_held);
  g_held.clear();
  g_partial.clear();
}

}  // namespace board_note
