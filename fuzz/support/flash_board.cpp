/*
 * Builds the simulated board for targets that need flash: the peripherals, a NOR chip holding the
 * boot loader's image, and the RAM tag area. flash_board_up comes first and yields the FlashBoard
 * that the other calls work on. A target may take a snapshot once its set-up is done and restore
 * it before each input.
 */
#include "fuzz/support/flash_board.h"

#include <cstring>

#include "firmware/board/qn7k_hw.h"
#include "firmware/storage/systag.h"
#include "platform/hw/gpio.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"

namespace fuzzboard {
hw::norflash::Config boot_chip() {
  hw::norflash::Config c;
  hw::norflash::preset(0x0001, 0x2258, &c);
  c.sector_erase_ns = 20000000;  // quick erases and programs keep the inputs
  c.word_program_ns = 100;
  c.buffer_program_ns = 200;
  return c;
}

// Leaves out the bank whose window starts at except_base, where the chip itself sits.
void map_empty_banks(uint32_t except_base) {
  for (unsigned bank = 1; bank <= 3; ++bank) {
    if (bank * hw::mpmc::kStaticWindow != except_base) hw::mpmc::attach_empty_bank(bank);
  }
}

// An override replaces the data of a tag with the same id, otherwise it is appended; of two
// overrides with one id the later wins.
std::vector<uint8_t> ram_area(const bootloader::FlashGeometry& geo, const std::vector<bootloader::Tag>& overrides) {
  std::vector<bootloader::Tag> tags = bootloader::board_tags(bootloader::default_board(), geo);
  tags.push_back(bootloader::running_image_tag(1, geo.offset(1)));
  for (const auto& o : overrides) {
    bool replaced = false;
    for (auto& t : tags) {
      if (t.first == o.first) {
        t.second = o.second;
        replaced = true;
      }
    }
    if (!replaced) tags.push_back(o);
  }
  std::vector<uint8_t> area;
  // Overrides that do not fit still give an area of full size, filled with 0xFF.
  if (!bootloader::make_tag_block(tags, &area, bootloader::kTagAreaSize)) area.assign(bootloader::kTagAreaSize, 0xFF);
  return area;
}

FlashBoard* flash_board_up(const hw::norflash::Config& chip, const std::vector<bootloader::Tag>& overrides) {
  auto* b = new FlashBoard;
  hw::gpio::attach();
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::wdt::attach();
  hw::mpmc::attach();
  b->chip = hw::norflash::attach(chip);
  // The caller has to test chip: on this path geo and ram are not filled in.
  if (b->chip == nullptr) return b;
  map_empty_banks(chip.base);
  b->geo = bootloader::geometry_of(b->chip);
  std::vector<uint8_t> flash =
      bootloader::make_boot_flash(bootloader::default_board(), b->geo, bootloader::ImageIdentity{});
  hw::norflash::poke(b->chip, 0, flash.data(), flash.size());
  b->ram = ram_area(b->geo, overrides);
  return b;
}

void snapshot(FlashBoard* b) {
  b->flash_copy.resize(hw::norflash::size(b->chip));
  hw::norflash::peek(b->chip, 0, b->flash_copy.data(), b->flash_copy.size());
  b->ram_copy = b->ram;
}

// Needs an earlier snapshot. Only the flash contents and the RAM area go back, not the state of
// the peripherals.
void restore(FlashBoard* b) {
  hw::norflash::poke(b->chip, 0, b->flash_copy.data(), b->flash_copy.size());
  b->ram = b->ram_copy;
}

}  // namespace fuzzboard
