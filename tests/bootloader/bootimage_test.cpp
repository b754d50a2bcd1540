// The boot loader's choice of the image to start, and what it hands over
// in tags 7 and 17.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/bootloader/bootdata.h"
#include "platform/bootloader/bootimage.h"
#include "platform/hw/bus.h"
#include "platform/hw/norflash.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace nf = hw::norflash;

namespace {

// Raw bytes to write from the start of a sector. They are not checked on the way, so a test can
// place damaged images.
struct Placed {
  uint32_t sector;
  std::vector<uint8_t> bytes;
};

// Builds a well-formed image whose length is the data plus a header of 128 bytes: the default 3000
// bytes make the 3128 that the boot lines report.
std::vector<uint8_t> image(uint32_t version, uint32_t priority, uint32_t bytes = 3000) {
  bootloader::ImageIdentity id;
  id.name = "Brisa";
  id.version = version;
  id.priority = priority;
  return bootloader::make_kbf_image(id, bootloader::make_image_data(id, bytes));
}

// The default chip (bottom-boot AMD: sectors 1-3 are 8, 8 and 32 KB, then
// 64 KB) as a new board leaves it, with more images placed.
template <typename Body>
void with_flash(const std::vector<Placed>& images, Body body) {
  // An ASSERT in here leaves only this lambda, so after a failed setup the body does not run.
  testenv::run_in_executive([&] {
    nf::Config cfg;
    ASSERT_TRUE(nf::preset(0x01, 0x22D8, &cfg));
    nf::Chip* chip = nf::attach(cfg);
    ASSERT_NE(chip, nullptr);
    bootloader::FlashGeometry geo = bootloader::geometry_of(chip);
    auto flash = bootloader::make_boot_flash(bootloader::default_board(), geo, bootloader::ImageIdentity{});
    nf::poke(chip, 0, flash.data(), flash.size());
    // The extra images go in after the new board's contents and overwrite them. A test that uses
    // sector 1 thereby replaces the image the board came with.
    for (const Placed& p : images) nf::poke(chip, nf::sector_offset(chip, p.sector), p.bytes.data(), p.bytes.size());
    body(chip);
    nf::detach(chip);
  });
}

std::string lines(const bootloader::BootChoice& c) {
  std::string s;
  for (const std::string& l : bootloader::choice_lines(c)) s += l + "\n";
  return s;
}

// Byte 200 lies behind the 128-byte header, so flipping it breaks the data CRC; byte 20 lies
// inside the header. Neither image wins despite its priority of 9. The choice is then between the
// board's own image and the one in sector 4, both of priority 1.
TEST(BootImage, TheValidImageOfHighestPriorityStartsTheLaterOnATie) {
  auto damaged = image(0x03000000, 9);
  damaged[200] ^= 1;  // data
  auto bad_header = image(0x03000000, 9);
  bad_header[20] ^= 1;
  with_flash({{4, image(0x02000000, 1)}, {5, damaged}, {6, bad_header}}, [](nf::Chip* chip) {
    bootloader::BootChoice c = bootloader::choose_image(chip);
    // chosen counts from 0 but the printed lines count from 1, so 1 here is "image 2" below. The
    // image with the bad header is reported by its sector instead of an image number.
    ASSERT_EQ(c.chosen, 1);
    EXPECT_EQ(lines(c),
              "boot: image 1 at 00004000: Brisa 1.0.0, priority 1, 4096 bytes: skipped (image 2 is preferred)\n"
              "boot: image 2 at 00010000: Brisa 2.0.0, priority 1, 3128 bytes: started\n"
              "boot: image 3 at 00020000: Brisa 3.0.0, priority 9, 3128 bytes: skipped (data CRC does not match)\n"
              "boot: sector 6: image header damaged, skipped\n");
  });
  // The image furthest back in the flash has priority 0 and loses: being later decides only
  // between equal priorities.
  with_flash({{4, image(0x02000000, 1)}, {5, image(0x01050000, 0)}}, [](nf::Chip* chip) {
    bootloader::BootChoice c = bootloader::choose_image(chip);
    EXPECT_EQ(c.chosen, 1);  // priority 1, the later of the two
    EXPECT_EQ(c.images[size_t(c.chosen)].offset, 0x10000u);
  });
}

TEST(BootImage, NoValidImageIsSaid) {
  // With its header this image is exactly 4096 bytes, as long as the board's own image in sector
  // 1, which it covers completely. That leaves no valid image behind.
  auto damaged = image(0x01000000, 1, 4096 - 128);
  damaged[300] ^= 0x80;
  with_flash({{1, damaged}}, [](nf::Chip* chip) {
    bootloader::BootChoice c = bootloader::choose_image(chip);
    EXPECT_EQ(c.chosen, -1);
    EXPECT_EQ(bootloader::choice_lines(c).back(), "boot: no valid firmware image in the boot flash");
  });
}

TEST(BootImage, PowerOnHandsTheChosenImageOverInTags7And17) {
  const std::string dir = testenv::temp_dir("bootimage");
  ASSERT_FALSE(dir.empty());
  std::FILE* marker = std::fopen((dir + "/bootdata").c_str(), "w");  // not a new board: its flash stays
  ASSERT_NE(marker, nullptr);
  std::fclose(marker);
  with_flash({{4, image(0x02000000, 1)}}, [&](nf::Chip* chip) {
    bootloader::BoardDesc d = bootloader::default_board();
    std::string err;
    bootloader::BootChoice c;
    ASSERT_TRUE(bootloader::prepare_boot_data(d, dir, chip, &err, &c)) << err;
    EXPECT_EQ(c.chosen, 1);
    std::vector<uint8_t> ram(1024);
    // The tags are read back over the bus from the address the loader uses, then compared with a
    // separately built area. The offset 0x10000 is sector 4: 16 + 8 + 8 + 32 KB come before it.
    hw::rd_block(bootloader::tag_area_address(d), ram.data(), ram.size());
    EXPECT_EQ(ram, bootloader::make_ram_tag_area(d, bootloader::geometry_of(chip), 2, 0x10000));
    // Tag 7's first word: bit 0 clear, the image has a header.
    bootloader::BoardDesc headerless = d;
    ASSERT_TRUE(bootloader::set_board_key(&headerless, "bootloader_flags0", "1", &err)) << err;
    ASSERT_TRUE(bootloader::prepare_boot_data(headerless, dir, chip, &err, &c)) << err;
    // The flash is unchanged since the first call, but with the flag set the loader reports a
    // start without having checked the images.
    EXPECT_FALSE(c.checked);
    EXPECT_EQ(bootloader::choice_lines(c).front(), "boot: starting the image without a KBF header");
    bootloader::release_boot_data();
  });
  // rmdir removes only an empty directory, so the marker has to go first.
  std::remove((dir + "/bootdata").c_str());
  rmdir(dir.c_str());
}

}  // namespace
