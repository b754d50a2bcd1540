// The flash tag store, the boot sector and the running image on a NOR
// flash model with the boot data of a new board.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/storage/bootsect.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "firmware/storage/systag_flash.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/support/exec_fixture.h"

namespace {

using tagtest::Board;
using tagtest::BoardSetup;

// Offset of the boot sector's tag area, from its trailer.
uint32_t tag_area(const Board& b) {
  uint8_t t[4];
  hw::norflash::peek(b.chip, b.geo.sector_sizes[0] - 12, t, 4);
  return kbf_r32b(t);
}

uint32_t flash_word(const Board& b, uint32_t off) {
  uint8_t w[4];
  hw::norflash::peek(b.chip, off, w, 4);
  return kbf_r32l(w);
}

TEST(SystagFlash, WriteAppendsDeleteMarksAndSameValueProgramsNothing) {
  testenv::run_in_executive([] {
    tagtest::BoardScope scope;
    Board& b = scope.b;
    ASSERT_NE(_systag_api.stores[1].ops.write, nullptr);  // the flash store found its block
    uint32_t total = 0, free_before = 0, free_after = 0;
    ASSERT_EQ(_systag_stat(&total, &free_before), 0);
    const uint8_t v[3] = {1, 2, 3};
    EXPECT_EQ(_systag_write(600, v, 3), 3);
    ASSERT_EQ(_systag_stat(&total, &free_after), 0);
    EXPECT_EQ(free_before - free_after, 8u);
    uint8_t out[3] = {};
    EXPECT_EQ(_systag_read_ext(600, out, 3, SYSTAG_STORE_FLASH), 3);
    EXPECT_EQ(out[2], 3);
    uint64_t programmed = hw::norflash::stats(b.chip).words_programmed;
    EXPECT_EQ(_systag_write(600, v, 3), 3);  // same value: nothing programmed
    EXPECT_EQ(hw::norflash::stats(b.chip).words_programmed, programmed);
    const uint8_t w[3] = {9, 9, 9};
    EXPECT_EQ(_systag_write(600, w, 3), 3);
    EXPECT_EQ(_systag_read(600, out, 3), 3);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(_systag_delete(600), 0);
    EXPECT_EQ(_systag_read(600, out, 3), SYSTAG_ENOENT);
    EXPECT_EQ(_systag_delete(600), SYSTAG_ENOENT);
    std::vector<uint8_t> big(256);
    EXPECT_EQ(_systag_write(601, big.data(), 256), SYSTAG_EINVAL);
    // What is in flash survives a rescan (a new start).
    EXPECT_EQ(_systag_write(602, w, 2), 2);
    _systag_cleanup();
    ASSERT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size())), 0);
    EXPECT_EQ(_systag_read(602, out, 3), 2);
    EXPECT_EQ(_systag_read(600, out, 3), SYSTAG_ENOENT);
  });
}

TEST(SystagFlash, FailedDataWriteLeavesAnIgnoredTagAndTheOldValue) {
  testenv::run_in_executive([] {
    tagtest::BoardScope scope;
    Board& b = scope.b;
    const uint8_t v[4] = {1, 1, 1, 1};
    ASSERT_EQ(_systag_write(610, v, 4), 4);
    uint32_t total = 0, free_bytes = 0;
    ASSERT_EQ(_systag_stat(&total, &free_bytes), 0);
    // The next tag goes where the end mark is now: make its data word fail.
    SystagList* l = static_cast<SystagList*>(_systag_api.stores[1].ctx);
    uint32_t at = tag_area(b) + l->used;
    hw::norflash::inject_program_failure(b.chip, at + 4);
    const uint8_t w[4] = {2, 2, 2, 2};
    EXPECT_EQ(_systag_write(610, w, 4), SYSTAG_EIO);
    hw::norflash::clear_failures(b.chip);
    EXPECT_EQ(systag_state(flash_word(b, at)), SYSTAG_ST_LENGTH);
    // A rescan steps over the half-written copy and reads the old value.
    _systag_cleanup();
    ASSERT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size())), 0);
    uint8_t out[4] = {};
    EXPECT_EQ(_systag_read_ext(610, out, 4, SYSTAG_STORE_FLASH), 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(_systag_write(611, w, 4), 4);  // and writes go on behind it
  });
}

TEST(SystagFlash, StateSevenIsConfirmedOnceAtTheNextStart) {
  testenv::run_in_executive([] {
    tagtest::BoardScope scope;
    Board& b = scope.b;
    const uint8_t v[2] = {5, 5};
    SystagList* l = static_cast<SystagList*>(_systag_api.stores[1].ctx);
    uint32_t at = tag_area(b) + l->used;
    ASSERT_EQ(_systag_write(620, v, 2), 2);
    // Power failed before the last step: the header is still in state 7.
    uint8_t h7[4];
    kbf_w32l(h7, 0x1F000000u | 2u << 16 | 620);
    hw::norflash::poke(b.chip, at, h7, 4);
    _systag_cleanup();
    uint64_t erases = hw::norflash::stats(b.chip).erases;
    ASSERT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size())), 0);
    EXPECT_EQ(systag_state(flash_word(b, at)), SYSTAG_ST_VALID);
    EXPECT_EQ(hw::norflash::stats(b.chip).erases, erases);  // repaired by programming, no erase
    uint8_t out[2] = {};
    EXPECT_EQ(_systag_read(620, out, 2), 2);
    uint64_t programmed = hw::norflash::stats(b.chip).words_programmed;
    _systag_cleanup();
    ASSERT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size())), 0);
    EXPECT_EQ(hw::norflash::stats(b.chip).words_programmed, programmed);  // nothing left to repair
  });
}

TEST(SystagFlash, NoBlockInTheBootSectorLeavesTheStoreAbsent) {
  testenv::run_in_executive([] {
    BoardSetup s;
    s.write_boot_flash = false;  // an erased chip
    tagtest::BoardScope scope(s);
    EXPECT_EQ(_systag_api.stores[1].ops.read, nullptr);
    uint8_t out[2];
    EXPECT_EQ(_systag_read(SYSTAG_DEVICE_ID, out, 2), 2);  // the RAM store still answers
    EXPECT_EQ(_systag_write(630, out, 2), SYSTAG_ENOENT);
  });
}

// The board's sector turned into a version-0 one: the boot loader keeps the
// tag area's address (little-endian, in the device at 0x04000000) at S-12,
// the version word 0 at S-8 and the whole-sector checksum at S-4.
std::vector<uint8_t> as_version0(std::vector<uint8_t> sector, uint32_t address) {
  uint32_t size = uint32_t(sector.size());
  kbf_w32l(&sector[size - 12], address);
  kbf_w32b(&sector[size - 8], 0);
  kbf_w32b(&sector[size - 4], 0);
  uint32_t x = 0;
  for (uint32_t o = 0; o < size; o += 4) x ^= kbf_r32b(&sector[o]);
  kbf_w32b(&sector[size - 4], x);
  return sector;
}

TEST(SystagFlash, FindsItsBlockThroughEitherTrailer) {
  testenv::run_in_executive([] {
    tagtest::BoardScope scope;
    Board& b = scope.b;
    const uint32_t size = b.geo.sector_sizes[0];
    const uint32_t t = tag_area(b);  // the board's version-2 trailer
    std::vector<uint8_t> v2(size);
    hw::norflash::peek(b.chip, 0, v2.data(), size);
    struct Case {
      const char* what;
      std::vector<uint8_t> sector;
      bool found;
    };
    const Case cases[] = {
        {"version 2", v2, true},
        {"version 0", as_version0(v2, 0x04000000 + t), true},
        {"version 0, address past the sector", as_version0(v2, 0x04000000 + size), false},
        {"version 0, an offset where the address belongs", as_version0(v2, t), false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      _systag_cleanup();
      hw::norflash::poke(b.chip, 0, c.sector.data(), size);
      ASSERT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size())), 0);
      if (!c.found) {
        EXPECT_EQ(_systag_api.stores[1].ops.read, nullptr);
        continue;
      }
      // The boot sector's own reader agrees on where the tags are.
      std::vector<uint8_t> copy = c.sector;
      BootSectorImage* img = _kbf_boot_open(16);
      ASSERT_NE(img, nullptr);
      EXPECT_EQ(_kbf_boot_read_memory(img, copy.data(), size), 0);
      EXPECT_EQ(img->tag_offset, t);
      _kbf_boot_close(img);
      ASSERT_NE(_systag_api.stores[1].ops.write, nullptr);
      auto* l = static_cast<SystagList*>(_systag_api.stores[1].ctx);
      EXPECT_EQ(l->offset, t);
      uint8_t id[2] = {};
      EXPECT_EQ(_systag_read_ext(SYSTAG_DEVICE_ID, id, 2, SYSTAG_STORE_FLASH), 2);
      EXPECT_EQ(id[0], 10);  // a Brisa
      // A write lands in the sector's tag area and is found again by a
      // new start.
      uint32_t at = t + l->used;
      const uint8_t v[2] = {0x5A, 0xA5};
      ASSERT_EQ(_systag_write(640, v, 2), 2);
      EXPECT_EQ(flash_word(b, at), 0x0F000000u | 2u << 16 | 640);
      _systag_cleanup();
      ASSERT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size())), 0);
      uint8_t out[2] = {};
      EXPECT_EQ(_systag_read_ext(640, out, 2, SYSTAG_STORE_FLASH), 2);
      EXPECT_EQ(out[1], 0xA5);
    }
  });
}

// ---------------------------------------------------------------- boot sector

std::vector<uint8_t> v2_image(uint32_t size, uint32_t t) {
  std::vector<uint8_t> img(size, 0xFF);
  img.at(0) = 0xEA;
  for (uint32_t i = 1; i < t; ++i) img[i] = uint8_t(i * 13);
  std::vector<uint8_t> block;
  bootloader::make_tag_block({{1, {1, 0}}, {2, {10, 0}}}, &block, size - 16 - t);
  if (size - 16 > t) std::memcpy(img.data() + t, block.data(), block.size());
  kbf_w32b(&img[size - 16], 0x00010000);
  kbf_w32b(&img[size - 12], t);
  img[size - 8] = 2;
  img[size - 7] = img[size - 6] = img[size - 5] = 0;
  uint32_t x = 0;
  for (uint32_t o = 0; o < t; o += 4) x ^= kbf_r32b(&img[o]);
  kbf_w32b(&img[size - 4], x);
  return img;
}

std::vector<uint8_t> v0_image(uint32_t size) {
  std::vector<uint8_t> img(size, 0xFF);
  img[0] = 0xE5;
  std::vector<uint8_t> block;
  bootloader::make_tag_block({{7, {1, 2, 3, 4, 5, 6, 7, 8}}}, &block, 256);
  std::memcpy(img.data() + 1024, block.data(), block.size());
  kbf_w32b(&img[size - 8], 0);
  kbf_w32b(&img[size - 4], 0);
  uint32_t x = 0;
  for (uint32_t o = 0; o < size; o += 4) x ^= kbf_r32b(&img[o]);
  kbf_w32b(&img[size - 4], x);
  return img;
}

struct BootDeleter {
  void operator()(BootSectorImage* c) const { _kbf_boot_close(c); }
};
using BootPtr = std::unique_ptr<BootSectorImage, BootDeleter>;

TEST(BootSector, ParsesBothTrailers) {
  auto v0 = v0_image(4096);
  BootPtr c(_kbf_boot_open(16));
  ASSERT_TRUE(c);
  ASSERT_EQ(_kbf_boot_read_memory(c.get(), v0.data(), 4096), 0);
  EXPECT_EQ(c->version, 0u);
  EXPECT_EQ(c->tag_offset, 1024u);
  uint8_t out[8];
  EXPECT_EQ(_systag_edit_read(c->edit, 7, out, 8), 8);
  v0[100] ^= 1;
  BootPtr c2(_kbf_boot_open(16));
  EXPECT_EQ(_kbf_boot_read_memory(c2.get(), v0.data(), 4096), KBF_BOOT_ECHECKSUM);
  EXPECT_EQ(_systag_edit_access(c2->edit, 7), nullptr);  // nothing imported

  auto v2 = v2_image(4096, 2048);
  BootPtr c3(_kbf_boot_open(16));
  ASSERT_EQ(_kbf_boot_read_memory(c3.get(), v2.data(), 4096), 0);
  EXPECT_EQ(c3->version, 2u);
  EXPECT_EQ(c3->tag_end, 4096u - 16);
  EXPECT_EQ(_systag_edit_read(c3->edit, 2, out, 2), 2);
  // Commit rewrites the tag area; the checksum stays right.
  uint8_t v = 42;
  ASSERT_EQ(_systag_edit_write(c3->edit, 99, &v, 1), 1);
  ASSERT_EQ(_kbf_boot_commit(c3.get()), 0);
  BootPtr c4(_kbf_boot_open(16));
  ASSERT_EQ(_kbf_boot_read_memory(c4.get(), v2.data(), 4096), 0);
  EXPECT_EQ(_systag_edit_read(c4->edit, 99, out, 1), 1);
  EXPECT_EQ(out[0], 42);
}

TEST(BootSector, TrailerErrors) {
  BootPtr c(_kbf_boot_open(4));
  EXPECT_EQ(_kbf_boot_read_memory(nullptr, nullptr, 0), KBF_BOOT_ESIZE);
  uint8_t tiny[3] = {0xE0, 0, 0};
  EXPECT_EQ(_kbf_boot_read_memory(c.get(), tiny, 3), KBF_BOOT_ESIZE);
  auto empty_area = v2_image(4096, 4096 - 16);  // T = S - 16: an empty tag area
  EXPECT_EQ(_kbf_boot_read_memory(c.get(), empty_area.data(), 4096), 0);
  EXPECT_EQ(c->tag_offset, c->tag_end);
  auto bad = v2_image(4096, 2048);
  bad[0] = 0x12;  // not an ARM instruction
  EXPECT_EQ(_kbf_boot_read_memory(c.get(), bad.data(), 4096), KBF_BOOT_ETRAILER);
  auto ones = v2_image(4096, 2048);
  kbf_w32b(&ones[4096 - 16], 0xFFFFFFFF);
  EXPECT_EQ(_kbf_boot_read_memory(c.get(), ones.data(), 4096), KBF_BOOT_ECHECKSUM);
  auto past = v2_image(4096, 2048);
  kbf_w32b(&past[4096 - 12], 4090);
  EXPECT_EQ(_kbf_boot_read_memory(c.get(), past.data(), 4096), KBF_BOOT_ETRAILER);
  auto full = v2_image(4096, 2048);
  BootPtr one(_kbf_boot_open(1));  // two tags, one slot
  EXPECT_EQ(_kbf_boot_read_memory(one.get(), full.data(), 4096), 0);  // a full buffer ends the import early
  EXPECT_EQ(_kbf_boot_open(0), nullptr);
  EXPECT_EQ(_kbf_boot_close(nullptr), 1);
}

TEST(BootSector, FlashReadWriteAndVersion) {
  testenv::run_in_executive([] {
    tagtest::BoardScope scope;
    Board& b = scope.b;
    EXPECT_EQ(_kbf_boot_version(), 2);
    BootPtr cur(_kbf_boot_open(256));
    ASSERT_EQ(_kbf_boot_read_flash(cur.get()), 0);
    uint8_t out[2];
    EXPECT_EQ(_systag_edit_read(cur->edit, SYSTAG_DEVICE_ID, out, 2), 2);
    // Replacing the boot loader keeps the board's tags.
    auto fresh = v2_image(b.geo.sector_sizes[0], 0x1000);
    BootPtr next(_kbf_boot_open(256));
    ASSERT_EQ(_kbf_boot_read_memory(next.get(), fresh.data(), uint32_t(fresh.size())), 0);
    std::vector<uint8_t> ops(65536, SYSTAG_MERGE_REPLACE);
    ASSERT_EQ(_systag_edit_merge(cur->edit, next->edit, ops.data(), 65536, 0), 0);
    ASSERT_EQ(_kbf_boot_commit(next.get()), 0);
    uint64_t erases = hw::norflash::stats(b.chip).erases;
    EXPECT_EQ(_kbf_boot_write(next.get(), 0x12345678), -1);
    EXPECT_EQ(hw::norflash::stats(b.chip).erases, erases);  // a wrong guard touches nothing
    ASSERT_EQ(_kbf_boot_write(next.get(), KBF_BOOT_WRITE_GUARD), 0);
    BootPtr back(_kbf_boot_open(256));
    ASSERT_EQ(_kbf_boot_read_flash(back.get()), 0);
    EXPECT_EQ(back->tag_offset, 0x1000u);
    EXPECT_EQ(_systag_edit_read(back->edit, SYSTAG_PARTTAB, nullptr, 0), SYSTAG_EGENERIC);
    uint8_t pt[64];
    EXPECT_GT(_systag_edit_read(back->edit, SYSTAG_PARTTAB, pt, sizeof pt), 4);
    // The flash store finds the tags at the new place.
    _systag_cleanup();
    ASSERT_EQ(_systag_init_on(b.ram.data(), uint32_t(b.ram.size())), 0);
    EXPECT_EQ(_systag_read_ext(SYSTAG_PARTTAB, pt, sizeof pt, SYSTAG_STORE_FLASH), 4 + 32);
  });
}

// ---------------------------------------------------------------- running image

TEST(KbfRunning, AccessorsReadTheImageNamedByTheTags) {
  testenv::run_in_executive([] {
    tagtest::BoardScope scope;
    Board& b = scope.b;
    kbf_forget_myhdr();
    EXPECT_EQ(kbf_get_myhdr(), 1);
    bootloader::ImageIdentity id;
    EXPECT_STREQ(kbf_my_name(), id.name.c_str());
    EXPECT_EQ(kbf_my_version(), id.version);
    EXPECT_EQ(kbf_my_length(), 4096u);
    EXPECT_EQ(kbf_my_vma(), 0u);
    std::vector<uint8_t> img(4096);
    hw::norflash::peek(b.chip, b.geo.offset(1), img.data(), img.size());
    KbfHeader h{};
    ASSERT_EQ(kbf1_read(&h, img.data(), 0, 0), 0);
    EXPECT_EQ(kbf_my_chksum(), h.data_crc);
    // Later calls read only the record: even with the image gone.
    std::vector<uint8_t> zero(64, 0);
    hw::norflash::poke(b.chip, b.geo.offset(1), zero.data(), zero.size());
    EXPECT_EQ(kbf_my_chksum(), h.data_crc);
    // Looked up again, the damaged header gives -1 and a zero record.
    kbf_forget_myhdr();
    EXPECT_EQ(kbf_my_chksum(), 0u);
    EXPECT_EQ(kbf_img_no, -1);
  });
}

TEST(KbfRunning, ImageWithoutHeader) {
  testenv::run_in_executive([] {
    BoardSetup s;
    s.ram_overrides = {{SYSTAG_BOOTLDR_FLAGS, {1, 0, 0, 0, 0x90, 0, 0, 0}}};
    tagtest::BoardScope scope(s);
    kbf_forget_myhdr();
    EXPECT_EQ(kbf_get_myhdr(), -2);
    EXPECT_EQ(kbf_my_chksum(), 0u);
    EXPECT_EQ(kbf_img_no, -2);
    kbf_forget_myhdr();
  });
}

}  // namespace
