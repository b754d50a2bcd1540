// A boot flash written once by this firmware and kept in the tree
// (pinned_flash.bin beside this file): today's code must still read it, so
// that a change of an on-flash format (a CRC's initial value, a field's
// place or byte order, a tag state) shows here instead of on boards in the
// field.
//
// The chip is the 1 MiB bottom-boot AMD chip (sectors of 16, 8, 8, 32 and
// 15 x 64 KiB).  The file keeps the bytes that are not erased, as records
// {u32 offset, u32 length (both little-endian), the bytes} up to its end;
// everything else is erased.  The chip holds:
//   - sector 0: the boot sector made by the boot data (boot loader stand-in,
//     tag block, version-2 trailer) with the generator's tags; tag 104 (the
//     partition table: "SYS0" on sectors 4-8) was then written through the
//     flash tag store, and tag 600 written and deleted through it;
//   - sector 1: a KBF1 image ("Pinned", version 1.2.3), the running image
//     named by tag 17, whose data CRC is the build id of the NV area;
//   - sectors 4-8: the "SYS0" partition (the FFS keeps 256 KiB free) with
//     the files of expected_files() and the NV area 784, written through the
//     FFS and the NV memory service.
//
// How it was made: by the generator below, run by hand from the build
// directory (one command line):
//   PINNED_IMAGE_OUT=../../tests/storage_tags/pinned_flash.bin
//   tests/storage_tags/storage_pinned_image_test
//   --gtest_also_run_disabled_tests --gtest_filter='*Generate*'
// Do not make it again for a change of format: the point of the file is
// that it was written by earlier firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/bootsect.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "platform/bootloader/bootdata.h"
#include "platform/hw/gpio.h"
#include "platform/hw/norflash.h"
#include "platform/hw/onewire_bus.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/support/exec_fixture.h"

namespace {

constexpr uint32_t kBase = 0x04000000;
constexpr uint32_t kImageOffset = 0x4000;  // sector 1
constexpr uint16_t kFirst = 4, kLast = 8;   // the sectors of "SYS0"
constexpr uint32_t kNvArea = 784;
constexpr uint32_t kNvSize = 32;

// Deterministic contents.
std::vector<uint8_t> text_lines(uint32_t n) {
  std::string s;
  for (uint32_t i = 0; s.size() < n; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "line %04u of the pinned file\n", unsigned(i));
    s += line;
  }
  s.resize(n);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> bytes(const char* s) { return {s, s + std::strlen(s)}; }

std::vector<uint8_t> nv_contents() {
  std::vector<uint8_t> v(kNvSize);
  for (uint32_t i = 0; i < kNvSize; ++i) v[i] = uint8_t(0xA0 + i);
  return v;
}

// The files of "SYS0" as they read back.
struct PinnedFile {
  uint32_t id;
  std::vector<uint8_t> content;
};
std::vector<PinnedFile> expected_files() {
  std::vector<uint8_t> grown(1010, 0);  // 10 bytes written at 1000: the rest a zero fill
  for (int i = 0; i < 10; ++i) grown[1000 + size_t(i)] = uint8_t('0' + i);
  std::vector<uint8_t> shrunk = text_lines(40);
  return {
      {1, bytes("Brisa pinned flash image\n")},  // plain
      {2, text_lines(6000)},                      // two nodes, arithmetic coding
      {3, std::vector<uint8_t>(300, 0x5A)},       // repeated pattern
      {4, grown},                                 // zero fill and data
      {5, shrunk},                                // written longer, then truncated
  };
}

// The chip and the board models the storage code touches.
hw::norflash::Chip* attach_board() {
  hw::gpio::attach();
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::wdt::attach();
  hw::onewire_bus::attach();
  hw::norflash::Config cfg;
  hw::norflash::preset(0x0001, 0x2258, &cfg);
  cfg.sector_erase_ns = 20000000;
  return hw::norflash::attach(cfg);
}

void detach_board(hw::norflash::Chip* chip) {
  hw::norflash::detach(chip);
  hw::onewire_bus::detach();
  hw::wdt::detach();
  hw::sysctl::detach();
  hw::gpio::detach();
}

// An empty RAM tag block: every tag comes from the boot sector.
std::vector<uint8_t> empty_ram_tags() {
  std::vector<uint8_t> area;
  bootloader::make_tag_block({}, &area, 1024);
  return area;
}

std::string image_path() { return std::string(PINNED_IMAGE_DIR) + "/pinned_flash.bin"; }

struct Mounted {
  PartitionTable* table = nullptr;
  bool up() {
    table = parttab_open();
    if (table == nullptr || parttab_mount(table) != 0) return false;
    ossiSysPartition = ossiUserPartition = PARTTAB_SYS0;
    return true;
  }
  ~Mounted() {
    if (table != nullptr) {
      parttab_unmount(table);
      parttab_close(table);
    }
  }
};

TEST(PinnedImage, DISABLED_Generate) {
  const char* out = std::getenv("PINNED_IMAGE_OUT");
  ASSERT_NE(out, nullptr) << "PINNED_IMAGE_OUT names the file to write";
  testenv::run_in_executive([&] {
    hw::norflash::Chip* chip = attach_board();
    ASSERT_NE(chip, nullptr);
    bootloader::FlashGeometry geo = bootloader::geometry_of(chip);
    bootloader::ImageIdentity id;
    id.name = "Pinned";
    id.version = 0x01020300;
    id.timestamp = 1700000000;
    id.build_tag = "pinned";
    std::vector<uint8_t> kbf = bootloader::make_kbf_image(id, bootloader::make_image_data(id, 256));
    const std::vector<bootloader::Tag> tags = {
        {1, {0x34, 0x12}},
        {2, {10, 0}},
        {7, {0, 0, 0, 0, 0, 0, 0, 0}},
        {14, bytes("PIN-0001")},
        {15, {7, 0}},
        bootloader::running_image_tag(1, kImageOffset),
    };
    std::vector<uint8_t> boot = bootloader::make_boot_sector(tags, geo.sector_sizes[0]);
    hw::norflash::poke(chip, 0, boot.data(), boot.size());
    hw::norflash::poke(chip, kImageOffset, kbf.data(), kbf.size());
    std::vector<uint8_t> ram = empty_ram_tags();
    ASSERT_EQ(fda_init(), 0);
    ASSERT_EQ(_systag_init_on(ram.data(), uint32_t(ram.size())), 0);
    // Through the flash tag store: the partition table, and a deleted tag.
    std::vector<uint8_t> pt(20, 0);
    pt[0] = 1;
    _systag_write32(pt.data(), 4, PARTTAB_SYS0);
    _systag_write32(pt.data(), 8, kBase);
    _systag_write16(pt.data(), 12, kFirst);
    _systag_write16(pt.data(), 14, kLast);
    _systag_write16(pt.data(), 16, kFirst);
    _systag_write16(pt.data(), 18, kLast);
    ASSERT_EQ(_systag_write(SYSTAG_PARTTAB, pt.data(), uint32_t(pt.size())), int(pt.size()));
    ASSERT_EQ(_systag_write(600, bytes("gone").data(), 4), 4);
    ASSERT_EQ(_systag_delete(600), 0);
    {
      Mounted m;
      ASSERT_TRUE(m.up());
      for (const PinnedFile& f : expected_files()) {
        if (f.id == 4) {
          ASSERT_EQ(ffs_write(PARTTAB_SYS0, 4, 1000, f.content.data() + 1000, 10), 10);
        } else if (f.id == 5) {
          std::vector<uint8_t> longer = text_lines(100);
          ASSERT_EQ(ffs_write(PARTTAB_SYS0, 5, 0, longer.data(), 100), 100);
          ASSERT_GE(ffs_sync(PARTTAB_SYS0, 5), 0);
          ASSERT_EQ(ffs_resize(PARTTAB_SYS0, 5, uint32_t(f.content.size())), 0);
        } else {
          ASSERT_EQ(ffs_write(PARTTAB_SYS0, f.id, 0, f.content.data(), uint32_t(f.content.size())),
                    int32_t(f.content.size()));
        }
        ASSERT_GE(ffs_sync(PARTTAB_SYS0, f.id), 0);
      }
      // A file that was there and is gone.
      ASSERT_EQ(ffs_write(PARTTAB_SYS0, 6, 0, bytes("removed").data(), 7), 7);
      ASSERT_GE(ffs_sync(PARTTAB_SYS0, 6), 0);
      ASSERT_EQ(ffs_remove(PARTTAB_SYS0, 6), 0);
      // The NV area, stamped with the build id of the image in sector 3.
      ASSERT_EQ(ossi_nvmem_init(), 0);
      uint32_t size = 0;
      ASSERT_EQ(OssiNvMemCreate(kNvArea, &size, 0), 0);
      std::vector<uint8_t> nv(kNvSize, 0);
      ASSERT_EQ(OssiNvMemMap(kNvArea, nv.data(), kNvSize, OSSI_NVMEM_DIRECT, 0), 0);
      std::memcpy(nv.data(), nv_contents().data(), kNvSize);
      ASSERT_EQ(OssiNvMemSync(kNvArea), 0);
      ASSERT_EQ(OssiNvMemRelease(kNvArea), 0);
      ossi_nvmem_exit();
    }
    _systag_cleanup();
    fda_shutdown();
    std::vector<uint8_t> all(hw::norflash::size(chip));
    hw::norflash::peek(chip, 0, all.data(), all.size());
    std::vector<uint8_t> file;
    for (size_t at = 0; at < all.size();) {
      if (all[at] == 0xFF) {
        ++at;
        continue;
      }
      // A record runs until 64 erased bytes in a row.
      size_t end = at, erased = 0;
      while (end < all.size() && erased < 64) erased = all[end++] == 0xFF ? erased + 1 : 0;
      end -= erased;
      uint8_t head[8];
      _systag_write32(head, 0, uint32_t(at));
      _systag_write32(head, 4, uint32_t(end - at));
      file.insert(file.end(), head, head + 8);
      file.insert(file.end(), all.begin() + long(at), all.begin() + long(end));
      at = end;
    }
    FILE* f = std::fopen(out, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    kbf_img_no = -1;
    detach_board(chip);
  });
}

TEST(PinnedImage, IsReadByTodaysCode) {
  FILE* f = std::fopen(image_path().c_str(), "rb");
  ASSERT_NE(f, nullptr) << image_path();
  std::vector<uint8_t> file(1 << 20);
  file.resize(std::fread(file.data(), 1, file.size(), f));
  std::fclose(f);
  testenv::run_in_executive([&] {
    hw::norflash::Chip* chip = attach_board();
    ASSERT_NE(chip, nullptr);
    for (size_t at = 0; at + 8 <= file.size();) {
      uint32_t offset = _systag_read32(file.data(), uint32_t(at));
      uint32_t length = _systag_read32(file.data(), uint32_t(at + 4));
      ASSERT_LE(at + 8 + length, file.size());
      hw::norflash::poke(chip, offset, file.data() + at + 8, length);
      at += 8 + length;
    }
    std::vector<uint8_t> ram = empty_ram_tags();
    ASSERT_EQ(fda_init(), 0);
    ASSERT_EQ(_systag_init_on(ram.data(), uint32_t(ram.size())), 0);
    kbf_img_no = -1;
    {
      // The boot sector's tags.
      uint8_t v[16] = {};
      EXPECT_EQ(_systag_read(1, v, 2), 2);
      EXPECT_EQ(v[0] | v[1] << 8, 0x1234);
      EXPECT_EQ(_systag_read(2, v, 2), 2);
      EXPECT_EQ(v[0], 10);
      EXPECT_EQ(_systag_read(14, v, sizeof v), 8);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(v), 8), "PIN-0001");
      EXPECT_EQ(_systag_read(600, v, sizeof v), SYSTAG_ENOENT);
      BootSectorImage* bs = _kbf_boot_open(64);
      ASSERT_NE(bs, nullptr);
      EXPECT_EQ(_kbf_boot_read_flash(bs), KBF_BOOT_OK);
      EXPECT_EQ(bs->version, 2u);
      _kbf_boot_close(bs);
      // The running image.
      EXPECT_EQ(kbf_get_myhdr(), 1);
      EXPECT_STREQ(kbf_my_name(), "Pinned");
      EXPECT_EQ(kbf_my_version(), 0x01020300u);
      EXPECT_EQ(kbf_my_timestamp(), 1700000000u);
      EXPECT_EQ(kbf_my_chksum(), 0x8C3FB9C7u);  // the build id

      Mounted m;
      ASSERT_TRUE(m.up());
      FfsPartitionStat st{};
      ASSERT_EQ(ffs_stat(PARTTAB_SYS0, &st), 0);
      EXPECT_EQ(st.sectors, 5u);
      EXPECT_EQ(st.files, 6u);
      for (uint32_t s = 0; s < 5; ++s) {
        FfsSectorInfo si{};
        ASSERT_EQ(ffs_sector_info(PARTTAB_SYS0, s, &si), 0);
        EXPECT_EQ(si.index, kFirst + s);
        EXPECT_EQ(si.status, 0x8043) << s;
        // The statistics of a header whose CRC matched (erased once, in no
        // measurable time).
        EXPECT_EQ(si.erase_count, 1u) << s;
      }
      for (const PinnedFile& pf : expected_files()) {
        FfsFileInfo info{};
        info.form = 1;
        ASSERT_EQ(ffs_info(PARTTAB_SYS0, pf.id, &info), 0) << pf.id;
        std::vector<uint8_t> got(info.size);
        EXPECT_EQ(ffs_read(PARTTAB_SYS0, pf.id, 0, got.data(), info.size), int32_t(info.size)) << pf.id;
        EXPECT_EQ(got, pf.content) << "file " << pf.id;
      }
      FfsFileInfo gone{};
      gone.form = 1;
      EXPECT_NE(ffs_info(PARTTAB_SYS0, 6, &gone), 0);

      // The NV area: its header carries the build id of the running image.
      ASSERT_EQ(ossi_nvmem_init(), 0);
      uint32_t size = 0;
      ASSERT_EQ(OssiNvMemCreate(kNvArea, &size, OSSI_NVMEM_CREATE_DROP_OTHER_BUILD), 0);
      EXPECT_EQ(size, kNvSize);
      std::vector<uint8_t> nv(kNvSize, 0);
      ASSERT_EQ(OssiNvMemMap(kNvArea, nv.data(), kNvSize, OSSI_NVMEM_SHADOW, OSSI_NVMEM_MAP_SAME_BUILD), 0);
      EXPECT_EQ(nv, nv_contents());
      OssiNvMemRelease(kNvArea);
      ossi_nvmem_exit();
    }
    _systag_cleanup();
    fda_shutdown();
    kbf_img_no = -1;
    detach_board(chip);
  });
}

}  // namespace
