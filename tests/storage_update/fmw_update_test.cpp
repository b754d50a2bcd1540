// The firmware update on the flash models: the image table, the choice of
// the image, making room (moving images, giving sectors between the FFS
// and the images), the checks of the incoming image, and the boot-sector
// rewrite with its tag merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "firmware/storage/bootsect.h"
#include "firmware/storage/fmw_update.h"
#include "firmware/storage/parttab.h"
#include "platform/bootloader/bootdata.h"
#include "platform/hw/norflash.h"
#include "tests/storage_update/fmw_fixture.h"

namespace nf = hw::norflash;
using fmwtest::Board;
using fmwtest::image;
using fmwtest::Layout;
using Images = std::vector<std::pair<uint32_t, uint32_t>>;

namespace {

constexpr uint32_t kBase = 4;  // first sector of the uniform region on every chip

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The image in flash at the sector, parsed with its data CRC.
bool valid_at(const Board& b, uint32_t sector, const std::vector<uint8_t>& img) {
  // Two separate checks: the bytes must equal img, and they must parse as an image. A whole but
  // different image fails the first. An img that the test damaged itself passes holds() and fails
  // only in kbf_read, which returns 0 on success.
  if (!b.holds(sector, img)) return false;
  auto bytes = b.peek(b.offset(sector), img.size());
  KbfHeader h{};
  return kbf_read(&h, bytes.data(), uint32_t(img.size()), 0) == 0;
}

// The cases run once for each chip in kChips. Image sizes are given as multiples of the sector
// size at kBase, so the sector counts are the same on chips with different sectors: 3 * u - 2000
// bytes cover three.
class FmwRoom : public ::testing::TestWithParam<fmwtest::ChipCase> {
 protected:
  Layout layout(std::vector<fmwtest::Placed> images = {}) {
    Layout s;
    s.chip = fmwtest::chip_config(GetParam());
    s.images = std::move(images);
    return s;
  }
  static uint32_t unit(const Layout& s) { return s.chip.sectors[kBase]; }
};

TEST_P(FmwRoom, IndexOneWithOneImageAppendsBehindIt) {
  Layout s = layout();
  auto img = image(100000, 1);
  fmwtest::run(s, [&](Board& b) {
    uint32_t n = 0;
    // Counted sector by sector, because those below kBase differ in size. With 8 KB in sector 2,
    // 32 KB in 3 and 64 KB in 4 the sum goes 8192, 40960, 106496, so 100000 bytes give n = 3.
    for (uint32_t covered = 0; covered < img.size(); ++n) covered += b.size(2 + n);
    testing::internal::CaptureStdout();
    // Only image 0 is stored, in sector 1, so index 1 is one past the end of the table and means
    // an append at sector 2.
    EXPECT_EQ(fmwtest::update(img, FMW_BY_INDEX | FMW_AUTOCOMMIT | FMW_VERBOSE), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"fmw_update: Stored images\nfmw_update:  #  Sectors  Size Name\n",
                             "fmw_update: [ 0] 1-1 4096 Brisa\n", "fmw_update: Update by index 1\n",
                             "fmw_update: Adding image 1\n", "fmw_update: Starting update by priority/index\n",
                             "fmw_update: Enough data to analyze file header\n", "fmw_update: Committed sector 2\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    EXPECT_NE(out.find("fmw_update: Image size changes by " + std::to_string(n) + " sectors\n"), std::string::npos)
        << out;
    EXPECT_TRUE(valid_at(b, 2, img));
    EXPECT_EQ(fmwtest::stored_images(), (Images{{1, 1}, {2, n}}));
    auto sys0 = b.partition_sectors(PARTTAB_SYS0);
    // The file system gives up just what the images cover. With n = 3, sectors 1 to 4 are no
    // longer its own and sector 5 still is.
    for (uint32_t k = 1; k < 2 + n; ++k) EXPECT_FALSE(contains(sys0, k)) << k;
    EXPECT_TRUE(contains(sys0, 2 + n));
    EXPECT_TRUE(b.files_intact());
  });
}

TEST_P(FmwRoom, GrowingImageOneMovesImageTwoUpAndErasesItsOldStart) {
  Layout s = layout();
  uint32_t u = unit(s);
  // The stored images cover sector 4 and sectors 5-7. The new image 1 needs three sectors, 4-6, so
  // image 2 has to go up by two to 7-9, and sector 7 is in both its old and its new range.
  auto img1 = image(u - 1000, 11);
  auto img2 = image(3 * u - 5000, 12, 0x01050000);
  s.images = {{kBase, img1}, {kBase + 1, img2}};
  auto grown = image(3 * u - 2000, 13);
  fmwtest::run(s, [&](Board& b) {
    ASSERT_EQ(fmwtest::stored_images(), (Images{{1, 1}, {kBase, 1}, {kBase + 1, 3}}));
    // The calls are made one by one and without FMW_AUTOCOMMIT, so that the flash can be looked at
    // after the room is made and before image 1 is written.
    FmwUpdateCtx* c = fmw_update_open();
    ASSERT_NE(c, nullptr);
    FmwUpdateRequest req{FMW_BY_INDEX | FMW_VERBOSE, 1, uint32_t(grown.size()), 0};
    testing::internal::CaptureStdout();
    // Start returns the room in the buffer, here one whole sector, not the length of the image.
    EXPECT_EQ(fmw_update_start(c, &req), int(u));
    // The first kilobyte brings the header: now the room is made.
    EXPECT_EQ(fmw_update_write(c, grown.data(), 1024), 1024);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fmw_update: Moving flash area [" + std::to_string(kBase + 1) + "-" +
                       std::to_string(kBase + 3) + "] -> [" + std::to_string(kBase + 3) + "-" +
                       std::to_string(kBase + 5) + "]\n"),
              std::string::npos)
        << out;
    // Image 2 overlapped its new place: only a copy from the top down
    // leaves it whole.
    EXPECT_TRUE(valid_at(b, kBase + 3, img2));
    EXPECT_TRUE(b.erased(kBase + 1));
    EXPECT_TRUE(b.erased(kBase + 2));
    EXPECT_TRUE(b.holds(kBase, img1));  // nothing of image 1 is written before its commit
    // Closing without a commit leaves both images whole, the old image 1 in sector 4 and image 2
    // from 7 on. The full update below finds sectors 4-6 clear of other images, so image 2 stays
    // where it is.
    fmw_update_close(c);
    EXPECT_TRUE(b.files_intact());
    // Then the whole of it.
    EXPECT_EQ(fmwtest::update(grown), 0);
    EXPECT_TRUE(valid_at(b, kBase, grown));
    EXPECT_TRUE(valid_at(b, kBase + 3, img2));
    EXPECT_EQ(fmwtest::stored_images(), (Images{{1, 1}, {kBase, 3}, {kBase + 3, 3}}));
    EXPECT_TRUE(b.files_intact());
  });
}

TEST_P(FmwRoom, ShrinkingGivesTheSectorsBackToTheFileSystem) {
  Layout s = layout();
  uint32_t u = unit(s);
  // The images cover sectors 4-6 and sector 7. The new image needs only sector 4, which leaves 5
  // and 6 over.
  auto img1 = image(3 * u - 100, 21);
  auto img2 = image(u / 2, 22);
  s.images = {{kBase, img1}, {kBase + 3, img2}};
  auto small = image(u / 3, 23);
  fmwtest::run(s, [&](Board& b) {
    auto before = b.partition_sectors(PARTTAB_SYS0);
    EXPECT_FALSE(contains(before, kBase + 1));
    EXPECT_EQ(fmwtest::update(small), 0);
    EXPECT_TRUE(valid_at(b, kBase, small));
    EXPECT_TRUE(valid_at(b, kBase + 3, img2));  // stays where it is
    auto after = b.partition_sectors(PARTTAB_SYS0);
    // The gap is not closed by moving image 2 down. It goes to the file system, so two neighbours
    // in the image table can have file system sectors between them.
    EXPECT_TRUE(contains(after, kBase + 1));
    EXPECT_TRUE(contains(after, kBase + 2));
    EXPECT_FALSE(contains(after, kBase));
    EXPECT_FALSE(contains(after, kBase + 3));
    EXPECT_EQ(fmwtest::stored_images(), (Images{{1, 1}, {kBase, 1}, {kBase + 3, 1}}));
    EXPECT_TRUE(b.files_intact());
  });
}

TEST_P(FmwRoom, GrowthThatReachesTheLastSectorIsRefusedBeforeAnythingMoves) {
  Layout s = layout();
  uint32_t u = unit(s);
  uint32_t n = uint32_t(s.chip.sectors.size());
  auto img1 = image(u / 2, 31);
  auto img2 = image(3 * u - 10, 32);
  // The last sector is n - 1. Image 1 fills n-6 and image 2 n-5 to n-3. A new image of 3 * u - 100
  // bytes needs three sectors and would push image 2 to n-3 to n-1; one of 2 * u - 100 needs two,
  // and image 2 then ends at n-2.
  s.images = {{n - 6, img1}, {n - 5, img2}};
  struct Case {
    uint32_t total;
    int result;
  };
  // Growing by one ends image 2 just before the last sector; by two it
  // would take the last sector.
  for (Case k : {Case{3 * u - 100, FMW_ENOSPC}, Case{2 * u - 100, 0}}) {
    fmwtest::run(s, [&](Board& b) {
      // The whole chip is copied, so the comparison after a refusal also catches a half-moved
      // image or a changed file system sector.
      auto before = b.flash();
      FmwUpdateCtx* c = fmw_update_open();
      ASSERT_NE(c, nullptr);
      auto grown = image(k.total, 33);
      FmwUpdateRequest req{FMW_BY_INDEX, 1, k.total, 0};
      // Start accepts both lengths; the lack of room shows only in the write that brings the
      // header.
      EXPECT_GT(fmw_update_start(c, &req), 0);
      EXPECT_EQ(fmw_update_write(c, grown.data(), 1024), k.result == 0 ? 1024 : k.result) << k.total;
      fmw_update_close(c);
      if (k.result != 0) {
        EXPECT_TRUE(b.flash() == before);
      } else {
        EXPECT_TRUE(valid_at(b, n - 4, img2));
      }
      EXPECT_TRUE(b.files_intact());
    });
  }
}

// The lambda supplies the last part of each test's name. GoogleTest wants these names unique and
// made of letters, digits and underscores, so the names in kChips have to keep to that.
INSTANTIATE_TEST_SUITE_P(Chips, FmwRoom, ::testing::ValuesIn(fmwtest::kChips),
                         [](const ::testing::TestParamInfo<fmwtest::ChipCase>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------ the table

TEST(FmwTable, EightImagesOpenAndANinthFailsTheOpen) {
  Layout s;
  s.chip = fmwtest::chip_config(fmwtest::kChips[1]);
  s.files = false;
  // Seven images in sectors 2 to 8, with the one already in sector 1, make eight table entries.
  for (uint32_t k = 0; k < 7; ++k) s.images.push_back({2 + k, image(4096, 40 + k)});
  fmwtest::run(s, [&](Board&) {
    FmwUpdateCtx* c = fmw_update_open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->images, 8u);
    // No ninth: appending is refused at once.
    FmwUpdateRequest req{FMW_BY_INDEX, 8, 4096, 0};
    // A full table is FMW_ENOMEM and comes from start, while too few flash sectors is FMW_ENOSPC
    // and comes from the write that brings the header.
    EXPECT_EQ(fmw_update_start(c, &req), FMW_ENOMEM);
    fmw_update_close(c);
  });
  // With a ninth image in sector 9 the open gives no context at all, so the first eight cannot be
  // updated through it either.
  s.images.push_back({9, image(4096, 49)});
  fmwtest::run(s, [&](Board&) { EXPECT_EQ(fmw_update_open(), nullptr); });
}

TEST(FmwTable, ImagesAreCountedInTheSectorsTheyReallyCover) {
  // On the bottom-boot chip a 20 KB image from sector 1 covers sectors 1
  // (8 KB), 2 (8 KB) and 3 (32 KB): an image appended behind it starts at
  // sector 4, not over its tail.
  Layout s;
  auto first = image(20000, 50, 0x01000000);
  s.images = {{1, first}};
  auto next = image(30000, 51);
  fmwtest::run(s, [&](Board& b) {
    // 8192 + 8192 = 16384 is short of 20000, so the third sector belongs to the image although
    // only 3616 bytes of it are used.
    EXPECT_EQ(fmwtest::stored_images(), (Images{{1, 3}}));
    EXPECT_EQ(fmwtest::update(next), 0);
    EXPECT_TRUE(valid_at(b, 1, first));
    EXPECT_TRUE(valid_at(b, 4, next));
    EXPECT_EQ(fmwtest::stored_images(), (Images{{1, 3}, {4, 1}}));
  });
}

// ------------------------------------------------------------------ writing

TEST(FmwWrite, EdgesOfTheBuffer) {
  Layout s;
  // Each image takes one sector and the new one is as long as the old, so no room has to be made.
  // A change in image 2 could then only come from writing past the end of image 1.
  auto img1 = image(30000, 60);
  auto img2 = image(20000, 61);
  s.images = {{kBase, img1}, {kBase + 1, img2}};
  fmwtest::run(s, [&](Board& b) {
    auto same = image(30000, 62);
    FmwUpdateCtx* c = fmw_update_open();
    ASSERT_NE(c, nullptr);
    FmwUpdateRequest req{FMW_BY_INDEX, 1, uint32_t(same.size()), 0};
    // Start reports the full 64 KB of sector 4. The write of no bytes below reports 30000, the
    // smaller of the sector and the image.
    ASSERT_EQ(fmw_update_start(c, &req), 0x10000);
    FmwUpdateInfo before{}, after{};
    fmw_update_info(c, &before);
    EXPECT_EQ(fmw_update_write(c, same.data(), 0), 30000);  // the room left: what is left of the image
    fmw_update_info(c, &after);
    // A write of no bytes is only a question and must leave the state as it was.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // Bytes written again at the same place count once.
    EXPECT_EQ(fmw_update_write_at(c, same.data(), 1024, 0), 1024);
    EXPECT_EQ(fmw_update_write_at(c, same.data(), 1024, 0), 1024);
    fmw_update_info(c, &after);
    // Adding up the calls would give 2048.
    EXPECT_EQ(after.received, 1024u);
    EXPECT_EQ(fmw_update_write_at(c, same.data(), 1, 30001), FMW_EINVAL);  // beyond the fill target
    // These 28976 bytes complete the image. FMW_AUTOCOMMIT is not set, so the commit has to be
    // called.
    EXPECT_EQ(fmw_update_write_at(c, same.data() + 1024, 30000 - 1024, 1024), 30000 - 1024);
    // After the last sector the fill target is 0 and nothing more is
    // taken or committed: the image behind stays.
    EXPECT_EQ(fmw_update_commit(c), 0);
    fmw_update_info(c, &after);
    EXPECT_EQ(after.received, 30000u);
    EXPECT_EQ(fmw_update_write(c, same.data(), 0), 0);
    EXPECT_EQ(fmw_update_write(c, same.data(), 4096), 0);
    EXPECT_EQ(fmw_update_commit(c), 0);
    fmw_update_close(c);
    EXPECT_TRUE(valid_at(b, kBase, same));
    EXPECT_TRUE(valid_at(b, kBase + 1, img2));
  });
}

TEST(FmwWrite, CommitWithoutAKnownLengthIsRefused) {
  fmwtest::run(Layout{}, [&](Board& b) {
    auto before = b.flash();
    FmwUpdateCtx* c = fmw_update_open();
    ASSERT_NE(c, nullptr);
    // The request gives no length (0), so it must come from the header. 500 bytes are too few for
    // the header to be analysed, though its 128 bytes are among them, and the commit has no length
    // to work with.
    FmwUpdateRequest req{FMW_BY_CONTENTS, 0, 0, 0};
    EXPECT_GT(fmw_update_start(c, &req), 0);
    auto img = image(8000, 70);
    EXPECT_EQ(fmw_update_write(c, img.data(), 500), 500);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fmw_update_commit(c), FMW_EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fmw_update: No valid header, commit aborted\n");
    fmw_update_close(c);
    EXPECT_TRUE(b.flash() == before);
  });
}

TEST(FmwWrite, UpdateByContentsReplacesTheImageOfTheSamePriority) {
  Layout s;
  // The last argument of image() is the priority. Every image here fits in one sector, so the case
  // is about choosing the target and not about making room.
  auto low = image(9000, 80, 0x01000000, 5);
  auto high = image(9000, 81, 0x01000000, 9);
  s.images = {{kBase, low}, {kBase + 1, high}};
  fmwtest::run(s, [&](Board& b) {
    auto next = image(12000, 82, 0x01010000, 9);
    // The request names neither an image nor a length; the 9 in the received header picks the
    // second image.
    EXPECT_EQ(fmwtest::update(next, FMW_BY_CONTENTS | FMW_AUTOCOMMIT, 0, 0), 0);
    EXPECT_TRUE(valid_at(b, kBase + 1, next));
    EXPECT_TRUE(valid_at(b, kBase, low));
    auto other = image(12000, 83, 0x01010000, 7);  // no image of priority 7: appended
    EXPECT_EQ(fmwtest::update(other, FMW_BY_PRIORITY | FMW_AUTOCOMMIT, 7), 0);
    EXPECT_TRUE(valid_at(b, kBase + 2, other));
  });
}

// ------------------------------------------------------------------ checks

TEST(FmwCheck, WhatShowsBeforeTheDataIsRefusedWithNothingErased) {
  auto good = image(40000, 90);
  auto bad_crc = good;
  // Byte 50 is among the 124 bytes under the header CRC, so the first kilobyte is enough to refuse
  // the image.
  bad_crc[50] ^= 0x01;
  auto huge = image(4096, 91);
  // A header that announces more data than the chip holds.
  {
    bootloader::ImageIdentity id;
    std::vector<uint8_t> h = bootloader::make_kbf_image(id, {});
    // 3 MB is 0x300000, stored low byte first at offset 24 as 00 00 30 00.
    uint32_t d = 3u << 20;
    for (int i = 0; i < 4; ++i) h[24 + i] = uint8_t(d >> (8 * i));
    // The header CRC is made anew over bytes 0 to 123 and its complement stored at 124. Without
    // this the case would end as FMW_EBADHDR and never reach the check for room.
    uint32_t reg = bootloader::kbf_crc(0xFFFFFFFF, h.data(), 124);
    for (int i = 0; i < 4; ++i) h[124 + i] = uint8_t(~reg >> (8 * i));
    // The loop below writes 1024 bytes of each case, so the 128-byte header is padded to that
    // length.
    h.resize(1024, 0);
    huge = h;
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t total;
    int result;
  };
  // Each case is meant to fail for one reason only. The total of "too large" is 128 + 3 MB =
  // 3145856, just what its header announces, so the length check passes and the room is what is
  // missing. In the third case the image is whole and the request asks for 4096 bytes more.
  const Case cases[] = {
      {"foreign file", fmwtest::pattern(40000, 92), 40000, FMW_EBADHDR},
      {"damaged header", bad_crc, 40000, FMW_EBADHDR},
      {"length unlike the header's", good, 40000 + 4096, FMW_EBADHDR},
      {"too large", huge, 128 + (3u << 20), FMW_ENOSPC},
  };
  fmwtest::run(Layout{}, [&](Board& b) {
    auto before = b.flash();
    for (const Case& k : cases) {
      FmwUpdateCtx* c = fmw_update_open();
      ASSERT_NE(c, nullptr);
      FmwUpdateRequest req{FMW_BY_INDEX | FMW_AUTOCOMMIT, 1, k.total, 0};
      EXPECT_GT(fmw_update_start(c, &req), 0) << k.what;
      EXPECT_EQ(fmw_update_write(c, k.data.data(), 1024), k.result) << k.what;
      // The error stays with the context: the commit returns it again instead of writing what was
      // received.
      EXPECT_EQ(fmw_update_commit(c), k.result) << k.what;
      fmw_update_close(c);
      EXPECT_TRUE(b.flash() == before) << k.what;
    }
    EXPECT_TRUE(b.files_intact());
  });
}

TEST(FmwCheck, AnImageDamagedInItsDataIsReportedAfterItIsWritten) {
  fmwtest::run(Layout{}, [&](Board& b) {
    auto img = image(50000, 95);
    // Byte 30000 lies behind the header, so the header check passes in the first kilobyte and the
    // sectors are written before the data CRC can be judged.
    img[30000] ^= 0x40;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fmwtest::update(img), FMW_EBADIMG);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("does not match its data CRC"), std::string::npos);
    // The two results together show the outcome: all bytes are in flash as received, but they do
    // not form a valid image.
    EXPECT_TRUE(b.holds(2, img));
    EXPECT_FALSE(valid_at(b, 2, img));
    EXPECT_TRUE(b.files_intact());
  });
}

// ------------------------------------------------------------------ boot sector

std::vector<uint8_t> new_boot_sector(const Board& b) {
  // The sector has only tags 1 and 14, the latter read below as SYSTAG_SERIAL. It has no device
  // ID, so one found after the update must come from the board's old sector.
  std::vector<bootloader::Tag> tags = {{1, {1, 0}}, {14, {'N', 'E', 'W', 0}}};
  return bootloader::make_boot_sector(tags, b.size(0));
}

// Each step runs only if the one before returned more than 0, so the caller gets the first error
// or the result of the commit, 0 on success. A failed open is -1000. The context is closed after a
// failed step too.
int write_sector0(const std::vector<uint8_t>& data, uint32_t op) {
  FmwUpdateCtx* c = fmw_update_open();
  if (c == nullptr) return -1000;
  FmwUpdateRequest req{FMW_BY_SECTOR, 0, uint32_t(data.size()), op};
  int r = fmw_update_start(c, &req);
  if (r > 0) r = fmw_update_write(c, data.data(), uint32_t(data.size()));
  if (r > 0) r = fmw_update_commit(c);
  fmw_update_close(c);
  return r;
}

// Gives the raw bytes of the tag, zeros included, up to 63 of them. "?" means the boot sector
// could not be read and "-" that the tag could not be read from it.
std::string tag_text(uint32_t id) {
  BootSectorImage* bs = _kbf_boot_open(256);
  std::string out = "?";
  if (_kbf_boot_read_flash(bs) == KBF_BOOT_OK) {
    char buf[64] = {};
    int n = _systag_edit_read(bs->edit, id, buf, sizeof buf - 1);
    out = n < 0 ? "-" : std::string(buf, size_t(n));
  }
  _kbf_boot_close(bs);
  return out;
}

TEST(FmwBootSector, MergeKeepsTheBoardsTagsAndKeepWritesTheSectorAsReceived) {
  fmwtest::run(Layout{}, [&](Board& b) {
    auto sector = new_boot_sector(b);
    std::string device = tag_text(SYSTAG_DEVICE_ID);
    // A length of two rules out the "?" and "-" of tag_text, so the comparison after the merge is
    // with a real value.
    ASSERT_EQ(device.size(), 2u);
    // Add: the board's tags join the new sector's, whose own stay.
    EXPECT_EQ(write_sector0(sector, SYSTAG_MERGE_ADD), 0);
    EXPECT_EQ(tag_text(SYSTAG_DEVICE_ID), device);
    // The length 4 is given because the closing zero belongs to the tag's value; built from the
    // literal alone the string would stop after "NEW".
    EXPECT_EQ(tag_text(SYSTAG_SERIAL), std::string("NEW\0", 4));
    EXPECT_EQ(_kbf_boot_version(), 2);
    // Keep: exactly as received.
    EXPECT_EQ(write_sector0(sector, SYSTAG_MERGE_KEEP), 0);
    EXPECT_TRUE(b.holds(0, sector));
    // With no merge the board's device ID is gone, which is the price of SYSTAG_MERGE_KEEP for a
    // sector that does not bring its own.
    EXPECT_EQ(tag_text(SYSTAG_DEVICE_ID), "-");
  });
}

TEST(FmwBootSector, DataThatIsNoBootSectorIsNeverWritten) {
  fmwtest::run(Layout{}, [&](Board& b) {
    auto before = b.peek(0, b.size(0));
    // SYSTAG_MERGE_KEEP leaves out the merge but not the check of the data.
    EXPECT_EQ(write_sector0(fmwtest::pattern(b.size(0), 99), SYSTAG_MERGE_KEEP), FMW_EBADHDR);
    auto damaged = new_boot_sector(b);
    damaged[100] ^= 1;  // the checksum no longer matches
    EXPECT_EQ(write_sector0(damaged, SYSTAG_MERGE_ADD), FMW_EBADHDR);
    EXPECT_TRUE(b.peek(0, b.size(0)) == before);
  });
}

}  // namespace
