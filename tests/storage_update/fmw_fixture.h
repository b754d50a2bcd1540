// A board for the firmware update tests: a boot flash chip with the boot
// sector and the running image of a new board, further KBF1 images placed
// where a test wants them, the system tags, and the "SYS0" and "USR1"
// partitions mounted with files in them.  Everything runs in the executive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/storage/fmw_update.h"
#include "platform/hw/norflash.h"
#include "tests/storage_tags/flash_fixture.h"

namespace fmwtest {

// The three kinds of boot flash: the default 2 MiB bottom-boot AMD chip
// (16, 8, 8, 32 KiB, then 64 KiB sectors), the 8 MiB uniform AMD chip
// (64 KiB sectors) and the 8 MiB StrataFlash J3 (128 KiB blocks), with
// short erases.
struct ChipCase {
  const char* name;
  uint16_t manufacturer;
  uint16_t device;
};
extern const ChipCase kChips[3];
hw::norflash::Config chip_config(const ChipCase& c);

// A KBF1 image of `total` bytes (128-byte header).
std::vector<uint8_t> image(uint32_t total, uint32_t seed, uint32_t version = 0x02000000, uint32_t priority = 1,
                           const std::string& name = "Update");
std::vector<uint8_t> pattern(size_t n, uint32_t seed);

struct Placed {
  uint32_t sector;
  std::vector<uint8_t> bytes;
};

struct Layout {
  hw::norflash::Config chip = chip_config(kChips[0]);
  std::vector<Placed> images;  // written before the partitions are mounted
  bool files = true;           // files in SYS0 and USR1
};

struct Board {
  tagtest::Board tb;
  hw::norflash::Chip* chip() const { return tb.chip; }
  uint32_t sectors() const;
  uint32_t offset(uint32_t sector) const;
  uint32_t size(uint32_t sector) const;
  std::vector<uint8_t> peek(uint32_t offset, size_t n) const;
  std::vector<uint8_t> flash() const;
  bool erased(uint32_t sector) const;
  // The bytes at the sector equal these.
  bool holds(uint32_t sector, const std::vector<uint8_t>& bytes) const;
  // The FFS sectors of a partition (device sector numbers).
  std::vector<uint32_t> partition_sectors(uint32_t partition) const;
  // The files written at set-up still read back as written.
  bool files_intact() const;
};

void run(const Layout& setup, const std::function<void(Board&)>& body);

// Runs a whole update in 1 KB pieces with automatic commit: the first
// negative result, or the last commit's.
int update(const std::vector<uint8_t>& data, uint32_t flags = FMW_BY_INDEX | FMW_AUTOCOMMIT, uint32_t value = 1,
           uint32_t total = 0xFFFFFFFF, uint32_t piece = 1024);

// The images a fresh update context finds: {first sector, sector count}.
std::vector<std::pair<uint32_t, uint32_t>> stored_images();

}  // namespace fmwtest
