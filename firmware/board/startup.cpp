// The start-up table, walked in rank order.
#include "firmware/board/startup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

// The linker's bounds of the section the entries are placed in; weak, so
// that an image without entries links.
extern "C" const BspStartupEntry __start_bsp_startup[] __attribute__((weak));
extern "C" const BspStartupEntry __stop_bsp_startup[] __attribute__((weak));
extern "C" const BspApplicationEntry __start_bsp_main[] __attribute__((weak));
extern "C" const BspApplicationEntry __stop_bsp_main[] __attribute__((weak));

namespace {

// Room for every module's entry; an image with more stops at its start
// rather than run without some constructors and resets.
constexpr uint32_t kMaxEntries = 256;

struct Sorted {
  std::array<const BspStartupEntry*, kMaxEntries> entries{};
  uint32_t count = 0;
};

Sorted sort_entries() {
  Sorted s;
  if (__start_bsp_startup == nullptr || __stop_bsp_startup == nullptr) return s;
  const auto linked = uint32_t(__stop_bsp_startup - __start_bsp_startup);
  if (linked > kMaxEntries) {
    std::fprintf(stderr, "startup: the image has %u start-up entries, the table holds %u\n", unsigned(linked),
                 unsigned(kMaxEntries));
    std::abort();
  }
  for (const BspStartupEntry* e = __start_bsp_startup; e < __stop_bsp_startup; ++e) s.entries[s.count++] = e;
  std::stable_sort(s.entries.begin(), s.entries.begin() + s.count,
                   [](const BspStartupEntry* a, const BspStartupEntry* b) { return a->rank < b->rank; });
  return s;
}

// The section does not change while the image runs: sorted once, and kept
// off the callers' stacks.
const Sorted& sorted() {
  static const Sorted s = sort_entries();
  return s;
}

}  // namespace

uint32_t bsp_startup_count() { return sorted().count; }

const BspStartupEntry* bsp_startup_entry(uint32_t i) {
  const Sorted& s = sorted();
  return i < s.count ? s.entries[i] : nullptr;
}

void bsp_run_constructors() {
  const Sorted& s = sorted();
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.entries[i]->construct != nullptr) s.entries[i]->construct();
  }
}

void bsp_reset_modules() {
  const Sorted& s = sorted();
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.entries[i]->reset != nullptr) s.entries[i]->reset();
  }
}

int bsp_run_application(int argc, char** argv) {
  const BspApplicationEntry* first = __start_bsp_main;
  if (first == nullptr || first == &__stop_bsp_main[0]) return -1;
  return (*first)(argc, argv);
}
