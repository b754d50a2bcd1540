// hw_init: the partitions of the default board, missing partitions, and
// the start as the board process makes it (boot data, system tags, then
// hw_init).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/bsp_hooks.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_hwinit.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "platform/bootloader/bootdata.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/support/exec_fixture.h"

namespace {

using tagtest::BoardScope;
using tagtest::BoardSetup;

// Builds the bytes of a partition table tag: a count, then 16 bytes for each entry, holding id and
// device as 32-bit words and first, last, target first and target last as 16-bit words. One entry
// gives 4 + 16 = 20 bytes. The count goes into the first byte alone, so the helper serves up to
// 255 entries.
std::vector<uint8_t> table_tag(std::initializer_list<std::array<uint32_t, 6>> entries) {
  std::vector<uint8_t> t(4 + 16 * entries.size(), 0);
  t[0] = uint8_t(entries.size());
  uint32_t o = 4;
  for (const auto& e : entries) {
    _systag_write32(t.data(), o, e[0]);
    _systag_write32(t.data(), o + 4, e[1]);
    _systag_write16(t.data(), o + 8, e[2]);
    _systag_write16(t.data(), o + 10, e[3]);
    _systag_write16(t.data(), o + 12, e[4]);
    _systag_write16(t.data(), o + 14, e[5]);
    o += 16;
  }
  return t;
}

TEST(HwInit, MountsBothPartitionsAndStartsTheNvService) {
  testenv::run_in_executive([] {
    BoardScope board;
    ASSERT_EQ(hw_init(), 0);
    EXPECT_EQ(ossiUserPartition, PARTTAB_USR1);
    EXPECT_EQ(ossiSysPartition, PARTTAB_SYS0);
    _OssiThreadDelay(5);  // the write-back thread runs at a lower priority
    EXPECT_TRUE(ossi_sync_thread_running);
    // The NV service stops first because its thread writes to files on these partitions; they may
    // be released only after that.
    ossi_nvmem_exit();
    ffs_exit(PARTTAB_SYS0);
    ffs_exit(PARTTAB_USR1);
    // hw_init set this global and it outlives the board, so it goes back to "SYS0" for the tests
    // that follow.
    ossiUserPartition = PARTTAB_SYS0;
  });
}

// The two partitions are not equal in weight: without "USR1" the start succeeds on "SYS0" alone,
// while without "SYS0" hw_init fails.
TEST(HwInit, MissingPartitions) {
  testenv::run_in_executive([] {
    BoardSetup s;
    s.usr1 = false;
    BoardScope board(s);
    ASSERT_EQ(hw_init(), 0);  // no "USR1": user files live in "SYS0"
    EXPECT_EQ(ossiUserPartition, PARTTAB_SYS0);
    ossi_nvmem_exit();
    ffs_exit(PARTTAB_SYS0);
  });
  testenv::run_in_executive([] {
    BoardSetup s;
    // The replaced table has a single entry, blocks 1 to 34 for "USR1", with the target range
    // equal to the current one.
    s.ram_overrides = {{SYSTAG_PARTTAB, table_tag({{PARTTAB_USR1, 0x04000000, 1, 34, 1, 34}})}};
    BoardScope board(s);
    EXPECT_EQ(hw_init(), -1);  // "USR1" alone is not enough
    ffs_exit(PARTTAB_USR1);
    ossiUserPartition = PARTTAB_SYS0;
  });
}

TEST(HwInit, TheBoardProcessStartBootsThroughHwInit) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // The process id keeps runs side by side apart, and mkdir fails on an existing directory, so the
  // first round cannot start from an old flash file.
  dir += "hwinit-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Both rounds use the same directory. All devices are detached in between, so what round 1 finds
  // can only have come through the files of round 0.
  for (int power_on = 0; power_on < 2; ++power_on) {
    testenv::run_in_executive([&] {
      hw::gpio::attach();
      hw::sysctl::attach();
      hw::wdt::attach();
      bootloader::BoardDesc d = bootloader::default_board();
      std::string err;
      hw::norflash::Chip* chip = bootloader::attach_boot_flash(d, dir, &err);
      ASSERT_NE(chip, nullptr) << err;
      // What bsp_start does with the tag area, then the start-up constructor.
      hw::rd_block(bootloader::tag_area_address(d), bsp_boot_data, BSP_BOOT_DATA_SIZE);
      _systag_init_fn();
      ASSERT_EQ(hw_init(), 0);
      EXPECT_EQ(ossiUserPartition, PARTTAB_USR1);
      uint32_t size = 0;
      std::vector<uint8_t> cfg(100);
      ASSERT_EQ(OssiNvMemCreate(784, &size, 0), 0);
      ASSERT_EQ(OssiNvMemMap(784, cfg.data(), 100, OSSI_NVMEM_SHADOW, 0), 0);
      if (power_on == 0) {
        cfg[0] = 42;
        EXPECT_EQ(OssiNvMemSync(784), 0);
        // In shadow mode the sync only queues the write. An empty list may still leave a write in
        // progress, hence the busy flag; the loop limit keeps a stuck thread from hanging the
        // test.
        for (int i = 0; i < 10000 && (req_list != nullptr || ossi_sync_thread_busy); ++i) _OssiThreadDelay(1);
      } else {
        EXPECT_EQ(cfg[0], 42);  // the second power-on finds the first one's configuration
      }
      uint32_t build = 0;
      OssiGetBuildId(&build);
      EXPECT_NE(build, 0u);
      // The mapping refers to cfg, a local vector, so it is released before that memory goes away.
      OssiNvMemRelease(OSSI_NVMEM_ALL);
      ossi_nvmem_exit();
      ffs_exit(PARTTAB_SYS0);
      ffs_exit(PARTTAB_USR1);
      ossiUserPartition = PARTTAB_SYS0;
      _systag_cleanup();
      fda_shutdown();
      bootloader::release_boot_data();
      hw::norflash::detach(chip);
      hw::wdt::detach();
      hw::sysctl::detach();
      hw::gpio::detach();
    });
  }
  // rmdir removes only an empty directory, so both files go first.
  std::remove((dir + "/bootflash.bin").c_str());
  std::remove((dir + "/bootdata").c_str());
  rmdir(dir.c_str());
}

}  // namespace
