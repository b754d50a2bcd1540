// The boot flash board of the storage targets: the models the storage code
// touches (memory controller, watchdog, GPIO for the activity LED, system
// controller), a NOR boot flash with the boot data a new board gets, and
// the RAM tag area with the board's tags.  The static-memory banks without
// a chip answer as on the board (hw::mpmc::attach_empty_bank).
//
// Set up once inside the executive; snapshot() keeps the flash and the RAM
// area as they are, restore() puts them back before every input.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/bootloader/bootdata.h"
#include "platform/hw/norflash.h"

namespace fuzzboard {

struct FlashBoard {
  hw::norflash::Chip* chip = nullptr;
  bootloader::FlashGeometry geo;
  std::vector<uint8_t> ram;        // the RAM tag area the tag store works on
  std::vector<uint8_t> flash_copy;  // snapshot
  std::vector<uint8_t> ram_copy;
};

// A 1 MiB AMD bottom-boot chip (19 sectors) as the boot flash.
hw::norflash::Config boot_chip();

// Attaches the models and the chip and writes the boot data; the tag
// overrides replace or add RAM-area tags.  The tag store is not started.
FlashBoard* flash_board_up(const hw::norflash::Config& chip, const std::vector<bootloader::Tag>& overrides = {});
// The board's RAM tags with the overrides, as a 1024-byte tag area.
std::vector<uint8_t> ram_area(const bootloader::FlashGeometry& geo, const std::vector<bootloader::Tag>& overrides);

void snapshot(FlashBoard* b);
void restore(FlashBoard* b);

// The static-memory banks 1-3 but the one at except_base hold no chip.
void map_empty_banks(uint32_t except_base);

}  // namespace fuzzboard
