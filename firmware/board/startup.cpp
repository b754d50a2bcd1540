// The start-up table, walked in rank order.
#include "firmware/board/startup.h"

#include <algorithm>
#include <array>

// The linker's bounds of the section the entries are placed in; weak, so
// that an image without entries links.
extern "C" const BspStartupEntry __start_bsp_startup[] __attribute__((weak));
extern "C" const BspStartupEntry __stop_bsp_startup[] __attribute__((weak));
extern "C" const BspApplicationEntry __start_bsp_main[] __attribute__((weak));
extern "C" const BspApplicationEntry __stop_bsp_main[] __attribute__((weak));

namespace {

// Room for every module's entry: one left out would never be constructed
// nor put back (the image has some seventy).
constexpr uint32_t kMaxEntries = 256;

struct Sorted {
  std::array<const BspStartupEntry*, kMaxEntries> entries{};
  uint32_t count = 0;
};

Sorted sorted() {
  Sorted s;
  if (__start_bsp_startup == nullptr || __stop_bsp_startup == nullptr) return s;
  for (const BspStartupEntry* e = __start_bsp_startup; e < __stop_bsp_startup && s.count < kMaxEntries; ++e) {
    s.entries[s.count++] = e;
  }
  std::stable_sort(s.entries.begin(), s.entries.begin() + s.count,
                   [](const BspStartupEntry* a, const BspStartupEntry* b) { return a->rank < b->rank; });
  return s;
}

}  // namespace

uint32_t bsp_startup_count() { return sorted().count; }

const BspStartupEntry* bsp_startup_entry(uint32_t i) {
  Sorted s = sorted();
  return i < s.count ? s.entries[i] : nullptr;
}

void bsp_run_constructors() {
  Sorted s = sorted();
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.entries[i]->construct != nullptr) s.entries[i]->construct();
  }
}

void bsp_reset_modules() {
  Sorted s = sorted();
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.entries[i]->reset != nullptr) s.entries[i]->reset();
  }
}

int bsp_run_application(int argc, char** argv) {
  const BspApplicationEntry* first = __start_bsp_main;
  if (first == nullptr || first == &__stop_bsp_main[0]) return -1;
  return (*first)(argc, argv);
}
