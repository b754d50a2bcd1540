// The boot loader's hand-over, read back by the image's own readers: the
// RAM tag area, the boot sector's tag block and trailer, and the KBF1
// record of the running image.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/storage/systag.h"
#include "platform/bootloader/bootdata.h"
#include "platform/bootloader/board.h"

namespace {

using bootloader::FlashGeometry;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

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
  EXPECT_EQ(tag_u32(l, 2) & 0xFFFF, 16u);
  EXPECT_EQ(tag_u32(l, 15) & 0xFFFF, 7u);
  EXPECT_EQ(tag_u32(l, 7, 1) & 0x80, 0x80u);  // board accepted
  EXPECT_EQ(std::string(reinterpret_cast<char*>(_systag_find(&l, 14) + 4)), "SN-42");
  EXPECT_EQ(tag_u32(l, 17, 1), geo.sector_size);  // running image header at sector 1
  uint8_t* mac = _systag_find(&l, 80);
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(systag_hdr_len(_systag_readtag(mac)), 6u);
  // Partition table: "SYS0" and "USR1" on the boot flash.
  uint8_t* pt = _systag_find(&l, 104);
  ASSERT_NE(pt, nullptr);
  EXPECT_EQ(pt[4], 2);
  EXPECT_EQ(_systag_read32(pt, 4 + 4), 0x53595330u);
  EXPECT_EQ(_systag_read32(pt, 4 + 20), 0x55535231u);
  EXPECT_EQ(bootloader::tag_area_address(d), 0x11FFFC00u);
}

TEST(BootData, BootSectorTrailerAndTagBlock) {
  bootloader::BoardDesc d = bootloader::default_board();
  FlashGeometry geo;
  std::vector<uint8_t> s = bootloader::make_boot_sector(bootloader::board_tags(d, geo), geo.sector_size);
  uint32_t size = geo.sector_size;
  EXPECT_EQ(s[0] >> 4, 0xEu);
  EXPECT_EQ(s[size - 8], 2);
  uint32_t t = be32(&s[size - 12]);
  EXPECT_LT(t, size - 16);
  uint32_t x = 0;
  for (uint32_t o = 0; o < t; o += 4) x ^= be32(&s[o]);
  EXPECT_EQ(x, be32(&s[size - 4]));
  SystagList l;
  ASSERT_EQ(_systag_scan(&l, s.data() + t, size - t), 0);
  EXPECT_EQ(l.offset, 0u);
  EXPECT_EQ(tag_u32(l, 1) & 0xFFFF, 1u);
  EXPECT_EQ(_systag_find(&l, 17), nullptr);  // only the RAM area names the running image
}

}  // namespace
