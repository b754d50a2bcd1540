// A simulated board for the storage tests: a NOR boot flash model with the
// boot data of a new board, and the RAM tag area handed to the system-tag
// API.  Everything runs inside the executive (testenv::run_in_executive).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bootloader/bootdata.h"
#include "platform/hw/norflash.h"

namespace tagtest {

inline hw::norflash::Config two_mb() {
  hw::norflash::Config c;
  c.manufacturer = 0x0001;
  c.device = 0x22D8;
  return c;
}

struct BoardSetup {
  bootloader::BoardDesc desc = bootloader::default_board();
  hw::norflash::Config chip = two_mb();  // a 2 MB bottom-boot AMD chip
  std::string backing_file;       // empty: in memory
  bool write_boot_flash = true;   // false: keep what the backing file holds
  bool usr1 = true;               // partition table with "USR1"
  std::vector<bootloader::Tag> ram_overrides;  // tags replaced or added in the RAM area
  bool eeprom = false;            // a DS2431 on the one-wire bus (blank: all 0xFF)
};

struct Board {
  hw::norflash::Chip* chip = nullptr;
  std::vector<uint8_t> ram;  // the RAM tag area (the RAM store works on it)
  bootloader::FlashGeometry geo;
  bool mpmc = false;  // the memory controller's model was attached for the chip
};

// Attaches the chip, writes the boot flash, starts fda and the system tags.
Board board_up(const BoardSetup& setup = {});
// Cleans the system tags up and detaches the chip.
void board_down(Board& b);

// A board for the length of a scope (also when an assertion ends the test
// body early).
struct BoardScope {
  Board b;
  explicit BoardScope(const BoardSetup& s = {}) : b(board_up(s)) {}
  ~BoardScope() { board_down(b); }
  BoardScope(const BoardScope&) = delete;
  BoardScope& operator=(const BoardScope&) = delete;
};

// The RAM tag area of a board, with a partition table of "SYS0" alone
// when usr1 is false.
std::vector<uint8_t> ram_tags(const bootloader::BoardDesc& desc, const bootloader::FlashGeometry& geo, bool usr1,
                              const std::vector<bootloader::Tag>& overrides = {});

// Runs body in the executive on a board whose partitions are mounted
// through the partition table, with ossiUserPartition set as hw_init sets
// it; unmounts afterwards.
void with_partitions(bool usr1, const std::function<void()>& body);

}  // namespace tagtest
