// The partition table over the boot flash model: default table, device
// descriptions, firmware maps, flags and resizing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/support/exec_fixture.h"

namespace {

using tagtest::BoardScope;
using tagtest::BoardSetup;

// Builds a board with chosen tags, opens and mounts its partition table, and checks the sector
// maps, the partition flags and the table written back to flash. The bodies run in the executive,
// and the board is declared before the table so that the table is unmounted and closed while the
// flash model still exists. In a sector map the highest bit of a byte is the lowest sector: sector
// 5 is mask 0x04 of byte 0, and a set bit means the file system may use the sector.
bool bit(const FfsSectorMap& m, uint32_t s) { return (m.bitmap[s / 8] >> (7 - s % 8)) & 1; }

// Builds the bytes of tag 104: a 4-byte head with the count in byte 0, then 16 bytes for each
// entry. An entry holds partition id and device as 32-bit words, then first, last, target first
// and target last sector as 16-bit values. Two entries make 4 + 32 = 36 bytes, the second starting
// at offset 20.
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

// Unmounts before closing, so a test that ends early on a failed assertion does not leave
// partitions mounted for the next one. A table that was never mounted must be taken out with
// release() and closed directly.
struct TableCloser {
  void operator()(PartitionTable* t) const {
    if (t != nullptr) {
      parttab_unmount(t);
      parttab_close(t);
    }
  }
};
using TablePtr = std::unique_ptr<PartitionTable, TableCloser>;

TEST(Parttab, WithoutTag104TheBootFlashIsOneSys0Partition) {
  testenv::run_in_executive([] {
    BoardSetup s;
    s.ram_overrides = {{SYSTAG_PARTTAB, {}}};  // an empty copy: shorter than 4 bytes
    BoardScope board(s);
    TablePtr t(parttab_open());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->entries, 1u);
    EXPECT_EQ(t->part[0].id, PARTTAB_SYS0);
    ASSERT_EQ(parttab_mount(t.get()), 0);
    const FfsSectorMap& m = t->entry[0].map;
    uint32_t n = board.b.geo.sectors();
    EXPECT_FALSE(bit(m, 0));  // the boot sector
    EXPECT_FALSE(bit(m, 1));  // the running image
    for (uint32_t k = 2; k < n; ++k) EXPECT_TRUE(bit(m, k)) << k;
    FfsPartitionStat st{};
    ASSERT_EQ(ffs_stat(PARTTAB_SYS0, &st), 0);
    // The partition gets what the map leaves: all sectors but the boot sector and the running
    // image.
    EXPECT_EQ(st.sectors, n - 2);
  });
}

TEST(Parttab, DescriptionBitmapAndFlagsTag) {
  testenv::run_in_executive([] {
    BoardSetup s;
    // Sector 5 reserved by the description; "SYS0" read-only by tag 108,
    // "USR1" with a flags entry that the count does not cover.
    std::vector<uint8_t> desc = {0, 0, 0, 0, 0, 0, 0, 4, 3, 0xFB, 0xFF, 0xFF};
    // One full entry: a 4-byte head with the count, then 16 bytes with the partition id at 0 and
    // the flags at 4.
    std::vector<uint8_t> flags(4 + 16, 0);
    flags[0] = 1;
    _systag_write32(flags.data(), 4, PARTTAB_SYS0);
    _systag_write32(flags.data(), 8, 1);
    s.ram_overrides = {{SYSTAG_FLASH_DEV, desc}, {SYSTAG_PARTFLAGS, flags}};
    BoardScope board(s);
    TablePtr t(parttab_open());
    ASSERT_TRUE(t);
    ASSERT_EQ(parttab_mount(t.get()), 0);
    // Sector 5 is bit 7 - 5 = 2 of the first bitmap byte, the one bit that is clear in 0xFB. The
    // reservation holds for the whole device, so no partition on it may have the sector.
    for (uint32_t i = 0; i < t->entries; ++i) EXPECT_FALSE(bit(t->entry[i].map, 5));
    uint32_t f = 99;
    ASSERT_EQ(ffs_get_pflags(PARTTAB_SYS0, &f), 0);
    EXPECT_EQ(f, 1u);
    // f still holds 1 from the call before, so the 0 shows that it was written for a partition
    // without an entry.
    ASSERT_EQ(ffs_get_pflags(PARTTAB_USR1, &f), 0);
    EXPECT_EQ(f, 0u);
  });
  // A truncated tag: the id and the flags word are both present in its 12 bytes, but the 16-byte
  // entry is incomplete, so the flags must not be applied.
  testenv::run_in_executive([] {
    BoardSetup s;
    std::vector<uint8_t> flags(4 + 8, 0);  // promises one entry, holds half of it
    flags[0] = 1;
    _systag_write32(flags.data(), 4, PARTTAB_SYS0);
    _systag_write32(flags.data(), 8, 1);
    s.ram_overrides = {{SYSTAG_PARTFLAGS, flags}};
    BoardScope board(s);
    TablePtr t(parttab_open());
    ASSERT_EQ(parttab_mount(t.get()), 0);
    uint32_t f = 99;
    ASSERT_EQ(ffs_get_pflags(PARTTAB_SYS0, &f), 0);
    EXPECT_EQ(f, 0u);
  });
}

TEST(Parttab, ImageEndingAtASectorBoundaryTakesOnlyItsSectors) {
  testenv::run_in_executive([] {
    BoardScope board;
    // A second image filling sector 6 exactly.
    uint32_t size = board.b.geo.sector_sizes[6];
    bootloader::ImageIdentity id;
    // The data is 128 bytes short of the sector to leave room for the image header, so the image
    // ends on the last byte of sector 6. Counting one sector too many would also take sector 7,
    // which is checked below.
    auto img = bootloader::make_kbf_image(id, bootloader::make_image_data(id, size - 128));
    hw::norflash::poke(board.b.chip, board.b.geo.offset(6), img.data(), img.size());
    FfsSectorMap m{};
    ASSERT_EQ(parttab_ffs_init(&m, 0x04000000), 0);
    EXPECT_FALSE(bit(m, 0));
    EXPECT_FALSE(bit(m, 1));
    EXPECT_TRUE(bit(m, 5));
    EXPECT_FALSE(bit(m, 6));
    EXPECT_TRUE(bit(m, 7));
  });
}

TEST(Parttab, NewFirmwareMapResizesAndRewritesTheTable) {
  testenv::run_in_executive([] {
    BoardScope board;
    TablePtr t(parttab_open());
    ASSERT_TRUE(t);
    ASSERT_EQ(parttab_mount(t.get()), 0);
    FfsPartitionStat before{};
    ASSERT_EQ(ffs_stat(PARTTAB_SYS0, &before), 0);
    // A copy, so the table's own map stays as it is until parttab_set_fmw_map takes the change.
    FfsSectorMap m = t->device[0].fmw_map;
    // Sector 4 is bit 7 - 4 = 3 of byte 0, mask 0x08.
    m.bitmap[0] &= ~0x08;  // sector 4 now holds an image
    // A device the table does not use and a null map are both refused; the good call comes last,
    // so the flags checked next come from it.
    EXPECT_EQ(parttab_set_fmw_map(t.get(), 0x05000000, &m), -19);
    EXPECT_EQ(parttab_set_fmw_map(t.get(), 0x04000000, nullptr), SYSTAG_EINVAL);
    ASSERT_EQ(parttab_set_fmw_map(t.get(), 0x04000000, &m), 0);
    for (uint32_t i = 0; i < t->partitions; ++i) EXPECT_TRUE(t->part[i].flags & PARTTAB_RESIZE);
    EXPECT_EQ(parttab_mount(t.get()), 0);  // mounted already: only the resize runs
    for (uint32_t i = 0; i < t->partitions; ++i) EXPECT_FALSE(t->part[i].flags & PARTTAB_RESIZE);
    FfsPartitionStat after{};
    ASSERT_EQ(ffs_stat(PARTTAB_SYS0, &after), 0);
    // Sector 4 belonged to this partition, so it loses exactly one.
    EXPECT_EQ(after.sectors, before.sectors - 1);
    uint8_t tag[PARTTAB_TAG_SIZE];
    // The resize wrote the table to the flash store: a 4-byte head and two 16-byte entries.
    EXPECT_EQ(_systag_read_ext(SYSTAG_PARTTAB, tag, sizeof tag, SYSTAG_STORE_FLASH), 4 + 32);
  });
}

TEST(Parttab, TargetRangesMoveAPartition) {
  testenv::run_in_executive([] {
    BoardSetup s;
    uint32_t n = 35;  // the test chip's sectors
    // Sector 10 changes hands: "SYS0" grows from 1-9 to 1-10, and "USR1" shrinks from 10-34 to
    // 11-34.
    s.ram_overrides = {{SYSTAG_PARTTAB, table_tag({{PARTTAB_SYS0, 0x04000000, 1, 9, 1, 10},
                                                   {PARTTAB_USR1, 0x04000000, 10, n - 1, 11, n - 1}})}};
    BoardScope board(s);
    TablePtr t(parttab_open());
    ASSERT_TRUE(t);
    ASSERT_EQ(parttab_mount(t.get()), 0);
    // After the mount the current ranges are the target ranges.
    EXPECT_EQ(t->entry[0].last, 10);
    EXPECT_EQ(t->entry[1].first, 11);
    // Written back with current = target (to the flash store).
    uint8_t tag[PARTTAB_TAG_SIZE];
    ASSERT_EQ(_systag_read_ext(SYSTAG_PARTTAB, tag, sizeof tag, SYSTAG_STORE_FLASH), 4 + 32);
    // Entry 0 starts at 4, with its last sector at +10 and target first at +12; entry 1 starts at
    // 20, with its first sector at +8.
    EXPECT_EQ(_systag_read16(tag, 4 + 10), 10u);
    EXPECT_EQ(_systag_read16(tag, 4 + 12), 1u);
    EXPECT_EQ(_systag_read16(tag, 20 + 8), 11u);
  });
}

// A table naming a device that is not a flash chip of the board cannot be
// used: the default table stands in, with a report, and nothing is sent to
// the device named.  The first case is tag 104 as the fuzzer found it.
TEST(Parttab, AnEntryOnAForeignDeviceGivesTheDefaultTable) {
  // In the second and the last case the first entry is good and only the second names a wrong
  // device; the whole table is dropped all the same.
  const std::vector<std::vector<uint8_t>> tags = {
      {0x01, 0x00, 0x00, 0x00, 0xd0, 0xac, 0xa6, 0xad, 0x00, 0x08, 0x00, 0x53,
       0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0xff, 0xff},  // device 0x53000800
      table_tag({{PARTTAB_SYS0, 0x04000000, 1, 9, 1, 9}, {PARTTAB_USR1, 0xFF000002, 10, 34, 10, 34}}),
      table_tag({{PARTTAB_SYS0, 0x04100000, 1, 9, 1, 9}}),  // inside the boot flash, not its start
      table_tag({{PARTTAB_SYS0, 0, 0, 0xFFFF, 0, 0xFFFF}}),
      table_tag({{PARTTAB_SYS0, 0x04000000, 1, 9, 1, 9}, {PARTTAB_USR1, 0x08000000, 0, 9, 0, 9}}),  // empty bank
  };
  // The device each report must name, in the order of the tags above; a new case needs a value in
  // both lists.
  const uint32_t devices[] = {0x53000800, 0xFF000002, 0x04100000, 0, 0x08000000};
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    testenv::run_in_executive([&] {
      BoardSetup s;
      s.ram_overrides = {{SYSTAG_PARTTAB, tags[i]}};
      BoardScope board(s);
      ::testing::internal::CaptureStdout();
      // Only the open is captured, so the exact comparison below also shows that it reports once
      // and prints nothing else.
      TablePtr t(parttab_open());
      std::string out = ::testing::internal::GetCapturedStdout();
      char line[128];
      std::snprintf(line, sizeof line,
                    "Partition table names device %08x, which is not a flash device of this board: "
                    "using the default table\n",
                    devices[i]);
      EXPECT_EQ(out, line);
      ASSERT_TRUE(t);
      ASSERT_EQ(t->entries, 1u);
      EXPECT_EQ(t->part[0].id, PARTTAB_SYS0);
      EXPECT_EQ(t->device[0].info.id, 0x04000000u);
      EXPECT_EQ(t->entry[0].first, 0);
      // The default entry spans 0 to 0xFFFF, beyond the chip's 35 sectors, so it covers the device
      // whatever its sector count.
      EXPECT_EQ(t->entry[0].last, 0xFFFF);
      ASSERT_EQ(parttab_mount(t.get()), 0);
      FfsPartitionStat st{};
      EXPECT_EQ(ffs_stat(PARTTAB_SYS0, &st), 0);
      // Two of the refused tables also list "USR1"; none of their entries may survive into the
      // mount.
      EXPECT_NE(ffs_stat(PARTTAB_USR1, &st), 0);
    });
  }
}

TEST(Parttab, ConsistencyCheck) {
  testenv::run_in_executive([] {
    BoardSetup s;
    s.ram_overrides = {{SYSTAG_PARTTAB, table_tag({{PARTTAB_SYS0, 0x04000000, 1, 9, 1, 9},
                                                   {PARTTAB_USR1, 0x04000000, 9, 34, 10, 34}})}};
    BoardScope board(s);
    TablePtr t(parttab_open());
    ASSERT_TRUE(t);
    // Opening accepts overlapping ranges; it is parttab_check that finds them.
    EXPECT_EQ(parttab_check(t.get()), SYSTAG_EINVAL);  // sector 9 in both
    t->entry[1].first = 10;
    EXPECT_EQ(parttab_check(t.get()), 0);
    // The current ranges are now good, so this failure comes from the target range alone: the last
    // valid sector is 34.
    t->entry[1].target_last = 40;  // beyond the device's 35 sectors
    EXPECT_EQ(parttab_check(t.get()), SYSTAG_EINVAL);
    // This table was never mounted, so it is closed directly instead of through TableCloser, which
    // would unmount it first.
    parttab_close(t.release());
  });
}

}  // namespace
