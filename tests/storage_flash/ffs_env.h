// A mounted FFS partition on a chip model, inside the executive, for the
// FFS tests, the power-cut harness and the benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "platform/hw/norflash.h"
#include "tests/storage_flash/flash_env.h"
#include "tests/support/exec_fixture.h"

namespace ffsenv {

constexpr uint32_t kPart = FFS_PARTITION_SYS0;

struct Layout {
  hw::norflash::Config chip;
  uint32_t first = 4;   // sectors of the partition
  uint32_t count = 31;
};

// Erases of 20 ms keep the tests fast: the FFS sleeps 10 ticks between
// polls of a running erase.
inline Layout quick(Layout l) {
  l.chip.sector_erase_ns = 20000000;
  return l;
}
// The AMD 2 MiB chip with sectors 4-34 (31 x 64 KiB).
inline Layout amd_layout(const std::string& file = "") { return quick(Layout{flashenv::amd_2m(file), 4, 31}); }
// The 4 MiB J3 with blocks 1-12 (12 x 128 KiB).
inline Layout j3_layout(const std::string& file = "") { return quick(Layout{flashenv::j3_4m(file), 1, 12}); }

inline FfsSectorMap map_of(const Layout& l) {
  FfsSectorMap m{};
  ffs_bmap_init(&m, l.chip.base, uint32_t(l.chip.sectors.size()), 1);
  ffs_bmap_sec_add(&m, l.first, l.count);
  return m;
}

struct Env {
  Layout layout;
  hw::norflash::Chip* chip = nullptr;
  FfsSectorMap map{};
  uint32_t flags = 0;

  int32_t mount() { return ffs_init(kPart, &map, flags); }
  int unmount() { return ffs_exit(kPart); }
  int32_t remount() {
    unmount();
    return mount();
  }
  // Offset of sector i of the partition on the chip.
  uint32_t sector_offset(uint32_t i) const { return hw::norflash::sector_offset(chip, layout.first + i); }
  std::vector<uint8_t> peek(uint32_t off, size_t n) const {
    std::vector<uint8_t> v(n);
    hw::norflash::peek(chip, off, v.data(), n);
    return v;
  }
  // The whole content of a file, or nothing when it is not there.
  bool content(uint32_t file, std::vector<uint8_t>* out) const {
    FfsFileInfo info{};
    info.form = 1;
    if (ffs_info(kPart, file, &info) != 0) return false;
    out->assign(info.size, 0);
    if (info.size == 0) return true;
    return ffs_read(kPart, file, 0, out->data(), info.size) == int32_t(info.size);
  }
};

// Runs the body in the executive with the chip attached and the device
// layer up; the partition is not mounted yet.  Everything mounted is
// unmounted afterwards.
inline void run(const Layout& layout, const std::function<void(Env&)>& body, uint32_t flags = 0) {
  testenv::run_in_executive([&] {
    flashenv::attach_board();
    Env env;
    env.layout = layout;
    env.flags = flags;
    env.chip = hw::norflash::attach(layout.chip);
    if (env.chip == nullptr) return;
    env.map = map_of(layout);
    fda_init();
    body(env);
    ffs_exit(kPart);
    fda_shutdown();
    hw::norflash::detach(env.chip);
  });
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 24);
  }
  return v;
}

}  // namespace ffsenv
