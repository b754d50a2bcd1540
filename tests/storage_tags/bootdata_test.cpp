// The boot loader's hand-over, read back by the image's own readers: the
// RAM tag area, the boot sector's tag block and trailer, and the KBF1
// record of the running image.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "platform/bootloader/bootdata.h"
#include "platform/bootloader/board.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/norflash.h"
#include "tests/support/exec_fixture.h"

namespace {

using bootloader::FlashGeometry;

// The boot sector's trailer and checksum are read big-endian, while _systag_read32 takes a tag's
// first byte as the lowest. The top byte is widened before its shift, because a promoted byte of
// 0x80 or more shifted left by 24 would overflow a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads a payload word from behind the tag's 4-byte header, so word 1 starts 8 bytes into the tag.
// A missing tag gives 0xDEADDEAD instead of a read through null.
uint32_t tag_u32(const SystagList& l, uint32_t id, uint32_t word = 0) {
  uint8_t* t = _systag_find(&l, id);
  return t == nullptr ? 0xDEADDEAD : _systag_read32(t, 4 + 4 * word);
}

TEST(BootData, RamTagAreaCarriesTheBoardDescription) {
  bootloader::BoardDesc d = bootloader::default_board();
  std::string err;
  ASSERT_TRUE(bootloader::set_board_key(&d, "device_id", "16", &err)) << err;
  ASSERT_TRUE(bootloader::set_board_key(&d, "serial", "SN-42", &err)) << err;
  FlashGeometry geo;
  std::vector<uint8_t> area = bootloader::make_ram_tag_area(d, geo);
  ASSERT_EQ(area.size(), 1024u);
  SystagList l;
  ASSERT_EQ(_systag_scan(&l, area.data(), 1024), 0);  // clean: the RAM store keeps it
  // The device id is two bytes long; the mask drops the padding that fills up the word.
  EXPECT_EQ(tag_u32(l, 2) & 0xFFFF, 16u);
  EXPECT_EQ(tag_u32(l, 15) & 0xFFFF, 7u);
  EXPECT_EQ(tag_u32(l, 7, 1) & 0x80, 0x80u);  // board accepted
  // The tag is read as a C string, so the match also needs a zero byte right behind the text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(_systag_find(&l, 14) + 4)), "SN-42");
  EXPECT_EQ(tag_u32(l, 17, 1), geo.offset(1));  // running image header at sector 1
  uint8_t* mac = _systag_find(&l, 80);
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(systag_hdr_len(_systag_readtag(mac)), 6u);
  // Partition table: "SYS0" and "USR1" on the boot flash.
  uint8_t* pt = _systag_find(&l, 104);
  ASSERT_NE(pt, nullptr);
  // Payload byte 0 is the number of partitions. The 16-byte entries start at payload byte 4, each
  // with its name in the first word, so counting the tag header the names are at 4 + 4 = 8 and 4 +
  // 20 = 24.
  EXPECT_EQ(pt[4], 2);
  EXPECT_EQ(_systag_read32(pt, 4 + 4), 0x53595330u);
  EXPECT_EQ(_systag_read32(pt, 4 + 20), 0x55535231u);
  // The area's 1024 bytes (0x400) end exactly at 0x12000000.
  EXPECT_EQ(bootloader::tag_area_address(d), 0x11FFFC00u);
}

// Without a serial of its own a board's serial number carries its host
// address, in the form the image reads: boards on their defaults differ.
TEST(BootData, TheDefaultSerialNumberComesFromTheHostAddress) {
  struct Case {
    const char* ip;
    const char* serial;  // the key's value; null: the default
    const char* tag;
  };
  const Case cases[] = {
      {nullptr, nullptr, "000000-00007F000002"},
      {"127.100.0.17", nullptr, "000000-00007F640011"},
      {"127.100.0.18", nullptr, "000000-00007F640012"},
      {"127.100.0.18", "0A0B0C-000000000001", "0A0B0C-000000000001"},
  };
  for (const Case& c : cases) {
    bootloader::BoardDesc d = bootloader::default_board();
    std::string err;
    if (c.ip != nullptr) {
      ASSERT_TRUE(bootloader::set_board_key(&d, "ip", c.ip, &err)) << err;
    }
    if (c.serial != nullptr) {
      ASSERT_TRUE(bootloader::set_board_key(&d, "serial", c.serial, &err)) << err;
    }
    std::vector<uint8_t> area = bootloader::make_ram_tag_area(d, FlashGeometry{});
    SystagList l;
    ASSERT_EQ(_systag_scan(&l, area.data(), uint32_t(area.size())), 0);
    // Checked on its own first, because the next line adds 4 to the pointer and reads from there.
    ASSERT_NE(_systag_find(&l, 14), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(_systag_find(&l, 14) + 4)), c.tag) << (c.ip ? c.ip : "default");
  }
}

TEST(BootData, PortMaskTagsOnlyWhenDescribed) {
  bootloader::BoardDesc d = bootloader::default_board();
  FlashGeometry geo;
  {
    std::vector<uint8_t> area = bootloader::make_ram_tag_area(d, geo);
    SystagList l;
    ASSERT_EQ(_systag_scan(&l, area.data(), 1024), 0);
    // The tags must be missing altogether, not present with a zero mask.
    EXPECT_EQ(_systag_find(&l, 519), nullptr);
    EXPECT_EQ(_systag_find(&l, 520), nullptr);
  }
  std::string err;
  ASSERT_TRUE(bootloader::set_board_key(&d, "port_avail", "0x01,0x03", &err)) << err;
  ASSERT_TRUE(bootloader::set_board_key(&d, "port_mni", "2", &err)) << err;
  std::vector<uint8_t> area = bootloader::make_ram_tag_area(d, geo);
  SystagList l;
  ASSERT_EQ(_systag_scan(&l, area.data(), 1024), 0);
  uint8_t* avail = _systag_find(&l, 519);
  uint8_t* mni = _systag_find(&l, 520);
  ASSERT_NE(avail, nullptr);
  ASSERT_NE(mni, nullptr);
  // Each comma-separated mask becomes one payload byte, so port_avail gives length 2 and the
  // single port_mni value length 1. The length in the header does not count padding.
  EXPECT_EQ(systag_hdr_len(_systag_readtag(avail)), 2u);
  EXPECT_EQ(avail[4], 0x01);
  EXPECT_EQ(avail[5], 0x03);
  EXPECT_EQ(systag_hdr_len(_systag_readtag(mni)), 1u);
  EXPECT_EQ(mni[4], 0x02);
}

// Checks the layout by hand: code from 0, tags from offset t, and a 16-byte trailer with t at size
// - 12, the version at size - 8 and the checksum at size - 4.
TEST(BootData, BootSectorTrailerAndTagBlock) {
  bootloader::BoardDesc d = bootloader::default_board();
  FlashGeometry geo;
  std::vector<uint8_t> s = bootloader::make_boot_sector(bootloader::board_tags(d, geo), geo.sector_sizes[0]);
  uint32_t size = geo.sector_sizes[0];
  // The first byte is the high one of a big-endian ARM instruction, whose top four bits are the
  // condition; 0xE means always.
  EXPECT_EQ(s[0] >> 4, 0xEu);
  EXPECT_EQ(s[size - 8], 2);
  uint32_t t = be32(&s[size - 12]);
  // The trailer begins at size - 16, so a tag area starting there would be empty.
  EXPECT_LT(t, size - 16);
  uint32_t x = 0;
  // The checksum is the XOR of the words below t only, so tags written later do not change it. t
  // has to be a multiple of 4, or the last word would reach into the tags.
  for (uint32_t o = 0; o < t; o += 4) x ^= be32(&s[o]);
  EXPECT_EQ(x, be32(&s[size - 4]));
  SystagList l;
  ASSERT_EQ(_systag_scan(&l, s.data() + t, size - t), 0);
  // The offset counts from the scanned pointer, so 0 means the block starts right at t.
  EXPECT_EQ(l.offset, 0u);
  EXPECT_EQ(tag_u32(l, 1) & 0xFFFF, 1u);
  EXPECT_EQ(_systag_find(&l, 17), nullptr);  // only the RAM area names the running image
}

// Goes through the tag API instead of a bare scan. _systag_read returns the number of bytes, or
// SYSTAG_ENOENT when the tag is not there.
TEST(BootData, TheImageReadsTheHandedOverTags) {
  bootloader::BoardDesc d = bootloader::default_board();
  std::string err;
  ASSERT_TRUE(bootloader::set_board_key(&d, "platform", "8", &err)) << err;  // five chip ports
  std::vector<uint8_t> area = bootloader::make_ram_tag_area(d, FlashGeometry{});
  testenv::run_in_executive([&] {
    hw::gpio::attach();  // the one-wire store looks for its EEPROM on a GPIO pin
    ASSERT_EQ(_systag_init_on(area.data(), uint32_t(area.size())), 0);
    uint8_t b[64] = {};
    EXPECT_EQ(_systag_read(SYSTAG_VENDOR_ID, b, sizeof b), 2);
    EXPECT_EQ(_systag_read(SYSTAG_BOOTLDR_FLAGS, b, sizeof b), 8);
    EXPECT_EQ(_systag_read(SYSTAG_PLATFORM_ID, b, sizeof b), 2);
    EXPECT_EQ(b[0], 8);
    EXPECT_EQ(_systag_read(SYSTAG_RUNNING_IMAGE, b, sizeof b), 8);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(_systag_read(SYSTAG_XCVR_DEFAULT, b, sizeof b), 32);
    EXPECT_EQ(_systag_read(SYSTAG_RTC_MODE, b, sizeof b), 4);
    // Per-port tags have consecutive ids, base plus port. Five ports use 0 to 4, so base + 5 must
    // be absent.
    for (uint32_t port = 0; port < 5; ++port) {
      EXPECT_EQ(_systag_read(SYSTAG_PORT_XCVR + port, b, sizeof b), 6) << port;
      EXPECT_EQ(_systag_read(SYSTAG_NODE_ID + port, b, sizeof b), 8) << port;
    }
    EXPECT_EQ(_systag_read(SYSTAG_PORT_XCVR + 5, b, sizeof b), SYSTAG_ENOENT);
    EXPECT_EQ(_systag_read(SYSTAG_FLASH_DEV, b, sizeof b), 9 + 8);  // 64 sectors: 8 bitmap bytes
    // Undone in reverse order: the tag stores end before the GPIO model they were started on goes
    // away.
    _systag_cleanup();
    hw::gpio::detach();
  });
}

TEST(BootData, ImageRecordParsesWithItsCrcs) {
  bootloader::ImageIdentity id;
  id.version = 0x02030500;
  // The header takes 128 bytes, so 3968 bytes of data make an image of exactly 4096.
  std::vector<uint8_t> img = bootloader::make_kbf_image(id, bootloader::make_image_data(id, 4096 - 128));
  ASSERT_EQ(img.size(), 4096u);
  KbfHeader h{};
  ASSERT_EQ(kbf1_read(&h, img.data(), 0, 0), 0);
  EXPECT_EQ(h.version, 0x02030500u);
  EXPECT_STREQ(h.name, "Brisa");
  EXPECT_EQ(h.total_length, 4096u);
  // Another build tag gives another build id.
  bootloader::ImageIdentity other = id;
  other.build_tag = "other";
  std::vector<uint8_t> img2 = bootloader::make_kbf_image(other, bootloader::make_image_data(other, 4096 - 128));
  KbfHeader h2{};
  ASSERT_EQ(kbf1_read(&h2, img2.data(), 0, 0), 0);
  // The two identities differ in build_tag alone, so the tag must reach the data that this CRC
  // covers.
  EXPECT_NE(h.data_crc, h2.data_crc);
}

TEST(BootData, PowerOnWritesANewBoardsFlashOnceAndMapsTheRamArea) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // The process id keeps test runs side by side from sharing a directory; mkdir fails if the name
  // exists.
  dir += "bootdata-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  testenv::run_in_executive([&] {
    hw::norflash::Config cfg;
    ASSERT_TRUE(hw::norflash::preset(cfg.manufacturer, cfg.device, &cfg));
    hw::norflash::Chip* chip = hw::norflash::attach(cfg);
    ASSERT_NE(chip, nullptr);
    bootloader::BoardDesc d = bootloader::default_board();
    std::string err;
    ASSERT_TRUE(bootloader::prepare_boot_data(d, dir, chip, &err)) << err;
    bootloader::FlashGeometry geo = bootloader::geometry_of(chip);
    uint8_t version = 0;
    // Reads the version byte of the boot sector's trailer; 2 shows that the sector was written.
    hw::norflash::peek(chip, geo.sector_sizes[0] - 8, &version, 1);
    EXPECT_EQ(version, 2);
    std::vector<uint8_t> ram(1024);
    hw::rd_block(bootloader::tag_area_address(d), ram.data(), ram.size());
    // The expected area is built from the attached chip's geometry, because the tags carry flash
    // offsets and sector data.
    EXPECT_EQ(ram, bootloader::make_ram_tag_area(d, geo));
    // The next power-on keeps the flash as it is.
    const uint8_t zero = 0;
    // The zero is a marker: a second write of the boot sector would turn the version byte back
    // into 2.
    hw::norflash::poke(chip, geo.sector_sizes[0] - 8, &zero, 1);
    ASSERT_TRUE(bootloader::prepare_boot_data(d, dir, chip, &err)) << err;
    hw::norflash::peek(chip, geo.sector_sizes[0] - 8, &version, 1);
    EXPECT_EQ(version, 0);
    EXPECT_FALSE(bootloader::prepare_boot_data(d, dir, nullptr, &err));
    bootloader::release_boot_data();
    hw::norflash::detach(chip);
  });
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove((dir + "/bootdata").c_str());
  rmdir(dir.c_str());
}

}  // namespace
