// Block memory: the area and block layout in bytes, chains made, grown,
// shrunk and freed, change detection, and damaged areas (loops, next
// numbers out of range or into other records, used bytes above the
// payload) walked to their end and never read past.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/cnip/cnip_blockmem.h"
#include "tests/cnip/cnip_store_testutil.h"

namespace {

using cniptest::Bytes;
using cniptest::hex;
using cniptest::to_hex;
using storetest::Area;
using storetest::get;
using storetest::pattern;
using storetest::put;

TEST(BlockMem, MapWritesTheHeaderAndRefusesAnotherLayout) {
  // A new area: count and unit byte written, little-endian.
  cnip_blm* blm = cnip_blm_map(nullptr, cnip_blm_calc_size(300, 64), 64);
  ASSERT_NE(blm, nullptr);
  EXPECT_EQ(to_hex(reinterpret_cast<uint8_t*>(blm), 4), "2c 01 10 00");
  std::free(cnip_blm_unmap(blm));

  struct Case {
    const char* what;
    std::string header;  // the stored first 4 bytes
    uint32_t size, blocksize;
    bool ok;
    std::string after;
  } cases[] = {
      {"zero area, 256-byte blocks", "00 00 00 00", 4 + 2 * 256, 256, true, "02 00 40 00"},
      {"a larger buffer adds free blocks", "02 00 10 00", 4 + 5 * 64, 64, true, "05 00 10 00"},
      {"a stored count of 0 takes any size", "00 00 10 00", 4 + 64, 64, true, "01 00 10 00"},
      {"unit byte of another block size", "02 00 40 00", 4 + 8 * 64, 64, false, "02 00 40 00"},
      {"stored count above the size", "05 00 10 00", 4 + 4 * 64, 64, false, "05 00 10 00"},
      {"block size not a multiple of 4", "00 00 00 00", 4 + 2 * 62, 62, false, "00 00 00 00"},
      {"block size below 8", "00 00 00 00", 4 + 2 * 4, 4, false, "00 00 00 00"},
      {"block size above 256", "00 00 00 00", 4 + 2 * 260, 260, false, "00 00 00 00"},
  };
  for (const auto& c : cases) {
    Bytes area(c.size, 0);
    Bytes h = hex(c.header);
    std::copy(h.begin(), h.end(), area.begin());
    cnip_blm* m = cnip_blm_map(area.data(), c.size, c.blocksize);
    EXPECT_EQ(m != nullptr, c.ok) << c.what;
    EXPECT_EQ(to_hex(area.data(), 4), c.after) << c.what;
  }
}

TEST(BlockMem, SixtyOneBytesTakeTwoBlocksAndSixtyFreeTheSecond) {
  Area a(4, 64);
  ASSERT_NE(cnip_blm_map(a.bytes.data(), uint32_t(a.bytes.size()), 64), nullptr);
  Bytes data = pattern(61, 1);
  uint16_t rec = put(a.blm(), 0, data);
  ASSERT_EQ(rec, 1);
  // Block 1: in use, head, dirty; 60 bytes used; next 2.  Block 2: in use,
  // dirty, 1 byte, last.
  EXPECT_EQ(a.head(1), "07 3c 02 00");
  EXPECT_EQ(a.head(2), "05 01 00 00");
  EXPECT_EQ(Bytes(a.blk(1) + 4, a.blk(1) + 64), Bytes(data.begin(), data.begin() + 60));
  EXPECT_EQ(a.blk(2)[4], data[60]);
  EXPECT_EQ(cnip_blm_sizeof(a.blm(), rec), 61);
  EXPECT_EQ(get(a.blm(), rec), data);

  a.clean_all();
  Bytes sixty(data.begin(), data.begin() + 60);
  EXPECT_EQ(put(a.blm(), rec, sixty), rec);
  // The first block ends the chain (and is dirty for it); the second is
  // free and dirty, so that it is written out as free.
  EXPECT_EQ(a.head(1), "07 3c 00 00");
  EXPECT_EQ(a.head(2), "04 00 00 00");
  EXPECT_EQ(get(a.blm(), rec), sixty);
  cnip_blm_stat st{};
  cnip_blm_stats(a.blm(), &st);
  EXPECT_EQ(st.used, 1);
  EXPECT_EQ(st.stored, 60u);
}

TEST(BlockMem, OnlyChangedBlocksAndTheLastBecomeDirty) {
  Area a(5, 64);
  Bytes data = pattern(150, 3);  // 60 + 60 + 30
  uint16_t rec = put(a.blm(), 0, data);
  ASSERT_EQ(rec, 1);
  a.clean_all();
  // The same data again: the resize marks the last block (it ends the
  // chain); nothing else changed.
  EXPECT_EQ(put(a.blm(), rec, data), rec);
  EXPECT_EQ(a.dirty_count(), 1);
  EXPECT_TRUE(a.ctl(3) & CNIP_BLM_DIRTY);
  // One byte of the middle block.
  a.clean_all();
  data[70] ^= 0xFF;
  put(a.blm(), rec, data);
  EXPECT_EQ(a.dirty_count(), 2);
  EXPECT_TRUE(a.ctl(2) & CNIP_BLM_DIRTY);
  // A write of the same bytes with another length changes the used byte:
  // that block is written out too (even without the resize before it).
  a.clean_all();
  EXPECT_EQ(cnip_blm_write(a.blm(), rec, data.data(), 140), 140);
  EXPECT_EQ(a.used(3), 20);
  EXPECT_TRUE(a.ctl(3) & CNIP_BLM_DIRTY);
}

TEST(BlockMem, GrowingLinksNewBlocksAndTakesTheLowestFree) {
  Area a(6, 64);
  uint16_t r1 = put(a.blm(), 0, pattern(60, 1));
  uint16_t r2 = put(a.blm(), 0, pattern(60, 2));
  ASSERT_EQ(r1, 1);
  ASSERT_EQ(r2, 2);
  a.clean_all();
  // Record 1 grows by two blocks: 3 and 4, its old last block relinked.
  Bytes big = pattern(150, 9);
  EXPECT_EQ(put(a.blm(), r1, big), r1);
  EXPECT_EQ(a.head(1), "07 3c 03 00");
  EXPECT_EQ(a.head(3), "05 3c 04 00");
  EXPECT_EQ(a.head(4), "05 1e 00 00");
  EXPECT_EQ(get(a.blm(), r1), big);
  // Freeing record 2 makes block 2 the lowest free one again.
  cnip_blm_free(a.blm(), r2);
  EXPECT_EQ(put(a.blm(), 0, pattern(10, 4)), 2);
}

TEST(BlockMem, AFreedChainKeepsItsHeadAndLinksForTheSyncer) {
  Area a(4, 64);
  uint16_t rec = put(a.blm(), 0, pattern(130, 5));  // blocks 1, 2, 3
  a.clean_all();
  cnip_blm_free(a.blm(), rec);
  EXPECT_EQ(a.head(1), "06 00 02 00");
  EXPECT_EQ(a.head(2), "04 00 03 00");
  EXPECT_EQ(a.head(3), "04 00 00 00");
  uint16_t cur = 0;
  EXPECT_EQ(cnip_blm_scan(a.blm(), &cur), 0);  // no record left
  cur = 0;
  EXPECT_EQ(cnip_blm_scan_all(a.blm(), &cur), 1);  // the freed head is found
  EXPECT_EQ(cur, 2);
  EXPECT_EQ(cnip_blm_scan_all(a.blm(), &cur), 0);
  EXPECT_EQ(cur, 2);
  // The syncer's walk: each dirty block of the freed chain, copied with
  // its dirty bit clear and left dirty in the area.
  Bytes img(64, 0xEE);
  uint16_t at = 1;
  EXPECT_EQ(cnip_blm_iter_dirty(a.blm(), &at, img.data(), uint32_t(img.size())), 1);
  EXPECT_EQ(to_hex(img.data(), 4), "02 00 02 00");
  EXPECT_EQ(at, 2);
  EXPECT_TRUE(a.ctl(1) & CNIP_BLM_DIRTY);
  EXPECT_EQ(cnip_blm_block_clean(a.blm(), 1), 0);
  EXPECT_EQ(cnip_blm_block_clean(a.blm(), 2), 0);
  at = 1;
  EXPECT_EQ(cnip_blm_iter_dirty(a.blm(), &at, nullptr, 0), 3);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(cnip_blm_block_clean(a.blm(), 0), -1);
  EXPECT_EQ(cnip_blm_block_clean(a.blm(), 5), -1);
}

TEST(BlockMem, TooFewFreeBlocksChangeNothing) {
  Area a(3, 64);
  uint16_t rec = put(a.blm(), 0, pattern(60, 1));
  Bytes before = a.bytes;
  EXPECT_EQ(cnip_blm_alloc(a.blm(), 121), 0);           // needs 3 blocks, 2 free
  EXPECT_EQ(cnip_blm_realloc(a.blm(), rec, 181), 0);    // needs 2 more
  EXPECT_EQ(cnip_blm_alloc(a.blm(), 0), 0);             // an empty record is not made
  EXPECT_EQ(a.bytes, before);
  // Exactly the free blocks: taken.
  EXPECT_EQ(cnip_blm_realloc(a.blm(), rec, 180), rec);
  EXPECT_EQ(cnip_blm_sizeof(a.blm(), rec), 60);  // not written yet
}

TEST(BlockMem, NumbersThatNameNoRecordAreRefused) {
  Area a(4, 64);
  put(a.blm(), 0, pattern(100, 1));  // blocks 1 (head) and 2
  put(a.blm(), 0, pattern(10, 2));   // block 3
  cnip_blm_free(a.blm(), 3);
  Bytes before = a.bytes;
  uint8_t buf[8];
  for (uint16_t rec : {0, 2, 3, 4, 5, 65535}) {
    SCOPED_TRACE(rec);
    EXPECT_EQ(cnip_blm_sizeof(a.blm(), rec), -1);
    EXPECT_EQ(cnip_blm_read(a.blm(), rec, buf, sizeof buf), -1);
    EXPECT_EQ(cnip_blm_write(a.blm(), rec, buf, sizeof buf), -1);
    if (rec != 0) {
      EXPECT_EQ(cnip_blm_realloc(a.blm(), rec, 10), 0);
    }
    cnip_blm_free(a.blm(), rec);
    EXPECT_EQ(a.bytes, before);
  }
}

// Damaged areas: each walk ends, and reads stay inside the record's blocks
// and the caller's buffer.
TEST(BlockMem, DamagedChainsEndAndAreNotReadPast) {
  struct Case {
    const char* what;
    std::vector<std::array<int, 3>> blocks;  // ctl, used, next of blocks 1...
    int size;                                // cnip_blm_sizeof of record 1
    int read;                                // bytes read of record 1
  } cases[] = {
      {"loop back to the head", {{0x03, 60, 2}, {0x01, 60, 1}}, -1, 120},
      {"loop behind the head", {{0x03, 60, 2}, {0x01, 60, 3}, {0x01, 60, 2}}, -1, 180},
      {"next above the count", {{0x03, 60, 9}}, -1, 60},
      {"next into a free block", {{0x03, 60, 2}, {0x00, 60, 0}}, -1, 60},
      {"next into another record", {{0x03, 60, 2}, {0x03, 5, 0}}, -1, 60},
      {"used above the payload", {{0x03, 200, 2}, {0x01, 255, 0}}, 120, 120},
      {"whole chain", {{0x03, 60, 2}, {0x01, 7, 0}}, 67, 67},
  };
  uint16_t at_start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Area a(3, 64);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      a.set(uint16_t(i + 1), uint8_t(c.blocks[i][0]), uint8_t(c.blocks[i][1]), uint16_t(c.blocks[i][2]));
    }
    EXPECT_EQ(cnip_blm_sizeof(a.blm(), 1), c.size);
    // An exact-size buffer for what the walk may read: all 3 blocks.
    std::vector<uint8_t> buf(3 * 60);
    EXPECT_EQ(cnip_blm_read(a.blm(), 1, buf.data(), uint32_t(buf.size())), c.read);
    std::vector<uint8_t> small(10);
    EXPECT_EQ(cnip_blm_read(a.blm(), 1, small.data(), uint32_t(small.size())), 10);
    Bytes data = pattern(400, 7);
    int w = cnip_blm_write(a.blm(), 1, data.data(), uint32_t(data.size()));
    EXPECT_GE(w, 60);
    EXPECT_LE(w, 180);
    // Resizing and freeing end too.
    cnip_blm_realloc(a.blm(), 1, 400);
    cnip_blm_realloc(a.blm(), 1, 10);
    cnip_blm_free(a.blm(), 1);
    // The syncer's walk from the head, as often as there are blocks.
    for (int i = 0; i < 4; ++i) {
      uint16_t at = 1;
      uint16_t k = cnip_blm_iter_dirty(a.blm(), &at, nullptr, 0);
      if (k == 0) break;
      EXPECT_EQ(cnip_blm_block_clean(a.blm(), k), 0);
    }
    EXPECT_EQ(cnip_blm_iter_dirty(a.blm(), &(at_start = 1), nullptr, 0), 0);
  }
}

TEST(BlockMem, OrphanRecoveryFreesUnreachedBlocksAndCutsBadLinks) {
  struct Case {
    const char* what;
    std::vector<std::array<int, 3>> blocks;  // ctl, used, next of blocks 1..5
    int freed;
    std::vector<std::string> after;          // headers of blocks 1..5 afterwards
  } cases[] = {
      {"sound records",
       {{0x03, 60, 2}, {0x01, 5, 0}, {0x03, 9, 0}},
       0,
       {"03 3c 02 00", "01 05 00 00", "03 09 00 00", "00 00 00 00", "00 00 00 00"}},
      // The head of a chain was reused before the rest reached the file.
      {"blocks no head reaches",
       {{0x03, 10, 0}, {0x01, 60, 3}, {0x01, 20, 0}},
       2,
       {"03 0a 00 00", "06 00 00 00", "06 00 00 00", "00 00 00 00", "00 00 00 00"}},
      {"a stray mark bit is dropped",
       {{0x83, 10, 0}},
       0,
       {"03 0a 00 00", "00 00 00 00", "00 00 00 00", "00 00 00 00", "00 00 00 00"}},
      {"a loop is cut where it closes",
       {{0x03, 60, 2}, {0x01, 60, 3}, {0x01, 60, 2}},
       0,
       {"03 3c 02 00", "01 3c 03 00", "05 3c 00 00", "00 00 00 00", "00 00 00 00"}},
      {"two records claiming one block: the later one is cut",
       {{0x03, 60, 3}, {0x03, 60, 3}, {0x01, 8, 0}},
       0,
       {"03 3c 03 00", "07 3c 00 00", "01 08 00 00", "00 00 00 00", "00 00 00 00"}},
      {"a chain into another head is cut",
       {{0x03, 60, 2}, {0x03, 8, 0}},
       0,
       {"07 3c 00 00", "03 08 00 00", "00 00 00 00", "00 00 00 00", "00 00 00 00"}},
      {"a chain into a free block is cut; what followed is freed",
       {{0x03, 60, 2}, {0x00, 0, 3}, {0x01, 8, 0}},
       1,
       {"07 3c 00 00", "00 00 03 00", "06 00 00 00", "00 00 00 00", "00 00 00 00"}},
      {"a free head does not hold blocks in use",
       {{0x02, 0, 2}, {0x01, 8, 0}},
       1,
       {"02 00 02 00", "06 00 00 00", "00 00 00 00", "00 00 00 00", "00 00 00 00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Area a(5, 64);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      a.set(uint16_t(i + 1), uint8_t(c.blocks[i][0]), uint8_t(c.blocks[i][1]), uint16_t(c.blocks[i][2]));
    }
    EXPECT_EQ(cnip_blm_recover_orphans(a.blm()), c.freed);
    for (uint16_t k = 1; k <= 5; ++k) EXPECT_EQ(a.head(k), c.after[k - 1]) << "block " << k;
  }
}

TEST(BlockMem, BlockPutRefusesNumbersAboveTheCount) {
  Area a(2, 64);
  Bytes raw = hex("03 05 00 00 01 02 03 04 05");
  EXPECT_EQ(cnip_blm_block_put(a.blm(), 1, raw.data(), uint32_t(raw.size())), 9);
  EXPECT_EQ(a.head(1), "03 05 00 00");
  Bytes full(100, 0x11);  // longer than a block: one block is copied
  full[2] = full[3] = 0;
  EXPECT_EQ(cnip_blm_block_put(a.blm(), 2, full.data(), uint32_t(full.size())), 64);
  EXPECT_EQ(a.bytes.size(), 4u + 2 * 64);
  EXPECT_EQ(cnip_blm_block_put(a.blm(), 3, raw.data(), 4), -1);
  EXPECT_EQ(cnip_blm_block_put(a.blm(), 0, raw.data(), 4), -1);
  Bytes bad = hex("01 00 03 00");  // next 3 of 2 blocks: put, next cleared
  EXPECT_EQ(cnip_blm_block_put(a.blm(), 2, bad.data(), 4), -1);
  EXPECT_EQ(a.head(2), "01 00 00 00");
}

TEST(BlockMem, StatsCountBlocksAndBytes) {
  Area a(8, 256);
  put(a.blm(), 0, pattern(300, 1));  // 252 + 48
  put(a.blm(), 0, pattern(10, 2));
  cnip_blm_stat st{};
  cnip_blm_stats(a.blm(), &st);
  EXPECT_EQ(st.blocksize, 256u);
  EXPECT_EQ(st.payload, 252u);
  EXPECT_EQ(st.count, 8);
  EXPECT_EQ(st.used, 3);
  EXPECT_EQ(st.total_payload, 8u * 252);
  EXPECT_EQ(st.stored, 310u);
  uint16_t cur = 0;
  EXPECT_EQ(cnip_blm_scan(a.blm(), &cur), 1);
  EXPECT_EQ(cnip_blm_scan(a.blm(), &cur), 3);
  EXPECT_EQ(cnip_blm_scan(a.blm(), &cur), 0);
}

TEST(BlockMem, ANullAreaIsReported) {
  std::string err = cniptest::stderr_of([] {
    EXPECT_EQ(cnip_blm_sizeof(nullptr, 1), -1);
    EXPECT_EQ(cnip_blm_alloc(nullptr, 10), 0);
    uint8_t b = 0;
    EXPECT_EQ(cnip_blm_read(nullptr, 1, &b, 1), -1);
  });
  EXPECT_EQ(cniptest::asserts_in(err), 3);
  EXPECT_NE(err.find("ASSERT FAILED: cnip_blockmem:"), std::string::npos);
  Area a(2, 64);
  uint16_t rec = put(a.blm(), 0, pattern(5, 1));
  err = cniptest::stderr_of([&] { EXPECT_EQ(cnip_blm_write(a.blm(), rec, nullptr, 5), -1); });
  EXPECT_EQ(cniptest::asserts_in(err), 1);
}

}  // namespace
