/*
 * Builds a simulated board from hardware models, starts flash access and the system tags on it,
 * and takes it all down again. board_up attaches the models, fills the flash from the board
 * description and has ram_tags build the RAM area before the tag API starts on it; board_down
 * stops the software before it detaches the hardware. with_partitions adds a mounted partition
 * table and sets the global partition ids around the caller's body.
 */
#include "tests/storage_tags/flash_fixture.h"

#include <gtest/gtest.h>

#include "firmware/board/qn7k_hw.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "platform/hw/ds2431.h"
#include "platform/hw/gpio.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/onewire_bus.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/support/exec_fixture.h"

namespace tagtest {

std::vector<uint8_t> ram_tags(const bootloader::BoardDesc& desc, const bootloader::FlashGeometry& geo, bool usr1,
                              const std::vector<bootloader::Tag>& overrides) {
  std::vector<bootloader::Tag> tags = bootloader::board_tags(desc, geo);
  if (!usr1) {
    for (auto& [id, data] : tags) {
      if (id != SYSTAG_PARTTAB) continue;
      // Keeps the 4-byte count field and the first 16-byte entry, then stretches that entry to the
      // chip's last sector. The number is stored low byte first: with 64 sectors, last is 63 and
      // the bytes are 63 and 0.
      data.resize(4 + 16);
      data[0] = 1;
      uint32_t last = geo.sectors() - 1;
      data[14] = data[18] = uint8_t(last);
      data[15] = data[19] = uint8_t(last >> 8);
    }
  }
  tags.push_back(bootloader::running_image_tag(1, geo.offset(1)));
  // The running image tag is already in the list, so an override can replace it too. If overrides
  // repeat an id, the last one wins.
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
  bootloader::make_tag_block(tags, &area, 1024);
  return area;
}

Board board_up(const BoardSetup& setup) {
  Board b;
  // The file system shows its activity on an LED; the NV write-back thread
  // registers with the watchdog supervision, which starts the chip's
  // watchdog (clocked by the system controller).
  hw::gpio::attach();
  hw::sysctl::attach();
  qn7k_clk_init(4000000);  // the one-wire slots are timed by the delay loop
  hw::wdt::attach();
  hw::onewire_bus::attach();
  if (setup.eeprom) hw::ds2431::attach();
  hw::norflash::Config cfg = setup.chip;
  // A caller's own sector layout is kept; the preset fills in the rest of the cases.
  if (cfg.sectors.empty()) hw::norflash::preset(cfg.manufacturer, cfg.device, &cfg);
  cfg.backing_file = setup.backing_file;
  b.chip = hw::norflash::attach(cfg);
  EXPECT_NE(b.chip, nullptr);
  if (b.chip == nullptr) return b;
  // The Intel driver reads its bank's configuration from the memory
  // controller.
  b.mpmc = cfg.family != hw::norflash::Family::Amd;
  if (b.mpmc) hw::mpmc::attach();
  // Banks 2 and 3 are not fitted, as on the board.
  hw::mpmc::attach_empty_bank(2);
  hw::mpmc::attach_empty_bank(3);
  b.geo = bootloader::geometry_of(b.chip);
  if (setup.write_boot_flash) {
    std::vector<uint8_t> flash = bootloader::make_boot_flash(setup.desc, b.geo, bootloader::ImageIdentity{});
    hw::norflash::poke(b.chip, 0, flash.data(), flash.size());
  }
  b.ram = ram_tags(setup.desc, b.geo, setup.usr1, setup.ram_overrides);
  EXPECT_EQ(fda_init(), 0);
  EXPECT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size()), true), 0);
  // The tag API goes on using ram's buffer. Returning b moves or elides it, which keeps that
  // buffer in place; a copy would leave the API with freed memory.
  return b;
}

void board_down(Board& b) {
  _systag_cleanup();
  fda_shutdown();  // the next test starts a new executive
  if (b.chip != nullptr) hw::norflash::detach(b.chip);
  if (b.mpmc) hw::mpmc::detach();
  b.mpmc = false;
  b.chip = nullptr;
  hw::ds2431::detach_all();
  hw::onewire_bus::detach();
  hw::wdt::detach();
  hw::sysctl::detach();
  hw::gpio::detach();
}

void with_partitions(bool usr1, const std::function<void()>& body) {
  testenv::run_in_executive([&] {
    BoardSetup s;
    s.usr1 = usr1;
    BoardScope board(s);
    PartitionTable* t = parttab_open();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(parttab_mount(t), 0);
    ossiSysPartition = PARTTAB_SYS0;
    ossiUserPartition = usr1 ? PARTTAB_USR1 : PARTTAB_SYS0;
    // A fatal assertion in body returns from body alone, so the unmount below still runs, and
    // before the BoardScope detaches the chip.
    body();
    parttab_unmount(t);
    parttab_close(t);
    ossiUserPartition = ossiSysPartition = PARTTAB_SYS0;
  });
}

}  // namespace tagtest
