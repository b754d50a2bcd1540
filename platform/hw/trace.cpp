// The trace port: channel names kept as given, lines written whole to the
// host's standard error.
#include "platform/hw/trace.h"
#include "platform/hw/trace_model.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace hw::trace {
namespace {

std::mutex g_lock;
std::set<std::string> g_channels;
bool g_all = false;
std::vector<CountersFn> g_counters;

}  // namespace

void enable(const std::string& channels) {
  std::lock_guard<std::mutex> guard(g_lock);
  // A new list replaces the old one; nothing carries over.
  g_channels.clear();
  g_all = false;
  size_t pos = 0;
  // For "boot,cea709" pos goes 0, 5, 12 and stops past the length of 11. An empty string makes one
  // pass with an empty name, which adds nothing.
  while (pos <= channels.size()) {
    size_t comma = channels.find(',', pos);
    if (comma == std::string::npos) comma = channels.size();
    std::string name = channels.substr(pos, comma - pos);
    if (name == "all") g_all = true;
    else if (!name.empty() && name != "none") g_channels.insert(name);
    pos = comma + 1;
  }
}

bool on(const char* channel) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_all || (channel != nullptr && g_channels.count(channel) != 0);
}

void line(const char* channel, const char* format, ...) {
  if (!on(channel)) return;
  char text[512];
  int n = std::snprintf(text, sizeof text, "[%s] ", channel);
  va_list ap;
  va_start(ap, format);
  int m = std::vsnprintf(text + n, sizeof text - size_t(n) - 1, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would need, so a cut line must be capped here.
  // With "[boot] " n is 7: at most 503 characters fit, and the newline lands at index 510.
  size_t len = size_t(n) + (m < 0 ? 0 : std::min(size_t(m), sizeof text - size_t(n) - 2));
  text[len++] = '\n';
  ssize_t w = ::write(STDERR_FILENO, text, len);
  (void)w;
}

void add_counters(CountersFn fn) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (CountersFn f : g_counters) {
    if (f == fn) return;
  }
  g_counters.push_back(fn);
}

std::string counters() {
  std::vector<CountersFn> fns;
  {
    // The sources are called from a copy after the lock is let go, because one that calls line or
    // on would otherwise block on g_lock, which doesn't nest.
    std::lock_guard<std::mutex> guard(g_lock);
    fns = g_counters;
  }
  std::string all;
  for (CountersFn fn : fns) {
    char text[512] = {};
    fn(text, sizeof text);
    if (text[0] == '\0') continue;
    if (!all.empty()) all += "; ";
    all += text;
  }
  return all;
}

}  // namespace hw::trace
