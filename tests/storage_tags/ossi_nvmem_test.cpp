// NV memory areas over a mounted FFS: create and map, the write-back
// thread, build-id changes, failures of the write-back, and survival of a
// board reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "tests/storage_tags/flash_fixture.h"

namespace {

using tagtest::with_partitions;

// Drives NV memory areas through the OssiNvMem calls inside a mounted pair of partitions, then
// reads the backing files straight from the FFS to see what really reached the flash. Apart from
// the partition rule check, the tests run between ossi_nvmem_init and ossi_nvmem_exit and release
// their areas before the exit. A file is three little-endian words (magic, build id, content size)
// followed by the contents, so content byte k sits at file offset 12 + k. A failed read gives an
// empty vector, so a missing file and an empty one look the same here.
std::vector<uint8_t> file_bytes(uint32_t id) {
  uint32_t part = ossi_nvmem_partition(id);
  std::vector<uint8_t> b(4096);
  int n = ffs_read(part, id, 0, b.data(), uint32_t(b.size()));
  b.resize(n < 0 ? 0 : size_t(n));
  return b;
}

// Does not check bounds: b must hold at least o + 4 bytes, so an empty result of file_bytes must
// not reach it.
uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}

TEST(NvMem, CreateWritesAHeaderOnlyFile) {
  with_partitions(true, [] {
    ASSERT_EQ(ossi_nvmem_init(), 0);
    // A nonzero start value, so the 0 expected below can only come from the call.
    uint32_t size = 99;
    ASSERT_EQ(OssiNvMemCreate(784, &size, 0), 0);
    EXPECT_EQ(size, 0u);
    auto b = file_bytes(784);
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(le32(b, 0), OSSI_NVMEM_MAGIC);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    EXPECT_EQ(le32(b, 4), build);
    EXPECT_EQ(le32(b, 8), 0u);
    ossi_nvmem_exit();
  });
}

TEST(NvMem, ShadowSyncsCollapseAndPersist) {
  with_partitions(true, [] {
    ASSERT_EQ(ossi_nvmem_init(), 0);
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(512, &size, 0), 0);
    std::vector<uint8_t> cfg(200, 0);
    ASSERT_EQ(OssiNvMemMap(512, cfg.data(), 200, OSSI_NVMEM_SHADOW, 0), 0);
    // An area takes one mapping at a time; even the same buffer and size are refused until it is
    // released.
    EXPECT_EQ(OssiNvMemMap(512, cfg.data(), 200, OSSI_NVMEM_SHADOW, 0), OSSI_EBUSY);
    cfg[0] = 1;
    EXPECT_EQ(OssiNvMemSync(512), 0);
    cfg[0] = 2;
    EXPECT_EQ(OssiNvMemSync(512), 0);
    // A shadow sync only queues the write, so the file may be read only once the list is empty and
    // the thread idle. The bound of 10000 delays makes a stuck thread fail the checks below
    // instead of hanging the test.
    for (int i = 0; i < 10000 && (req_list != nullptr || ossi_sync_thread_busy); ++i) _OssiThreadDelay(1);
    auto b = file_bytes(512);
    // 12 header bytes plus the 200 mapped ones.
    ASSERT_EQ(b.size(), 212u);
    EXPECT_EQ(le32(b, 8), 200u);  // the first sync wrote the mapped size
    EXPECT_EQ(b[12], 2);          // the later contents
    EXPECT_EQ(OssiNvMemRelease(512), 0);
    EXPECT_EQ(OssiNvMemRelease(512), OSSI_ENOENT);
    // Mapped again with another size: refused; with the stored size: the
    // stored contents come back.
    std::vector<uint8_t> again(200, 0xEE);
    EXPECT_EQ(OssiNvMemMap(512, again.data(), 100, OSSI_NVMEM_SHADOW, 0), OSSI_EINVAL);
    // The buffer was filled with 0xEE, so the 2 and 0 read below show that mapping copied the
    // stored contents over it.
    ASSERT_EQ(OssiNvMemMap(512, again.data(), 200, OSSI_NVMEM_DIRECT, 0), 0);
    EXPECT_EQ(again[0], 2);
    EXPECT_EQ(again[1], 0);
    again[5] = 5;
    EXPECT_EQ(OssiNvMemSync(512), 0);
    // Direct mode writes before the sync returns, so no wait is needed; content byte 5 is at 12 +
    // 5 = 17.
    EXPECT_EQ(file_bytes(512)[17], 5);
    EXPECT_EQ(OssiNvMemRelease(OSSI_NVMEM_ALL), 0);
    // Deleting needs the area released first; a second delete finds nothing.
    EXPECT_EQ(OssiNvMemDelete(512), 0);
    EXPECT_EQ(OssiNvMemDelete(512), OSSI_ENOENT);
    ossi_nvmem_exit();
  });
}

TEST(NvMem, BuildIdChange) {
  with_partitions(true, [] {
    ASSERT_EQ(ossi_nvmem_init(), 0);
    uint32_t size = 0;
    for (uint32_t id : {769u, 770u}) {
      ASSERT_EQ(OssiNvMemCreate(id, &size, 0), 0);
      std::vector<uint8_t> d(16);
      ASSERT_EQ(OssiNvMemMap(id, d.data(), 16, OSSI_NVMEM_DIRECT, 0), 0);  // a new area: zeros
      // The fill is the low byte of the id: 769 is 0x301 and gives 1, 770 gives 2.
      std::fill(d.begin(), d.end(), uint8_t(id));
      ASSERT_EQ(OssiNvMemSync(id), 0);
      ASSERT_EQ(OssiNvMemRelease(id), 0);
      // Another firmware stamped the file.
      uint8_t other[4] = {1, 2, 3, 4};
      // Offset 4 is the build id word of the header; magic, size and contents stay valid, so only
      // the build differs.
      ASSERT_EQ(ffs_write(ossi_nvmem_partition(id), id, 4, other, 4), 4);
      ASSERT_GE(ffs_sync(ossi_nvmem_partition(id), id), 0);
    }
    std::vector<uint8_t> d(16);
    // The area is known and its size matches, so the refusal comes from the same-build flag alone.
    EXPECT_EQ(OssiNvMemMap(769, d.data(), 16, OSSI_NVMEM_DIRECT, OSSI_NVMEM_MAP_SAME_BUILD), OSSI_EINVAL);
    // Without flag bit 0 the data survive and the header is restamped.
    ASSERT_EQ(OssiNvMemCreate(769, &size, 0), 0);
    EXPECT_EQ(size, 16u);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    EXPECT_EQ(le32(file_bytes(769), 4), build);
    // The same call that failed above now succeeds, because the create put the running build id in
    // the header.
    ASSERT_EQ(OssiNvMemMap(769, d.data(), 16, OSSI_NVMEM_DIRECT, OSSI_NVMEM_MAP_SAME_BUILD), 0);
    EXPECT_EQ(d[0], 769 & 0xFF);
    // With it the area starts empty.
    ASSERT_EQ(OssiNvMemCreate(770, &size, OSSI_NVMEM_CREATE_DROP_OTHER_BUILD), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(file_bytes(770).size(), 12u);
    OssiNvMemRelease(OSSI_NVMEM_ALL);
    ossi_nvmem_exit();
  });
}

TEST(NvMem, DamagedHeaderStartsEmptyAndUnknownAreas) {
  with_partitions(true, [] {
    ASSERT_EQ(ossi_nvmem_init(), 0);
    // The first word reads 0x000000AB, which is not accepted as a header although the file is
    // longer than 12 bytes.
    uint8_t junk[20] = {0xAB};
    ASSERT_EQ(ffs_write(ossiSysPartition, 772, 0, junk, sizeof junk), int(sizeof junk));
    ASSERT_GE(ffs_sync(ossiSysPartition, 772), 0);
    std::vector<uint8_t> d(8);
    // A file in the FFS is not enough for a mapping: the create is what makes the area known to
    // the service.
    EXPECT_EQ(OssiNvMemMap(772, d.data(), 8, OSSI_NVMEM_DIRECT, 0), OSSI_ENOENT);  // never created
    uint32_t size = 7;
    ASSERT_EQ(OssiNvMemCreate(772, &size, 0), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(OssiNvMemMap(772, d.data(), 0, OSSI_NVMEM_DIRECT, 0), OSSI_EINVAL);
    EXPECT_EQ(OssiNvMemMap(772, d.data(), 8, 2, 0), OSSI_EINVAL);
    EXPECT_EQ(OssiNvMemSync(999), OSSI_ENOENT);
    // Releasing all areas succeeds even when none is mapped.
    EXPECT_EQ(OssiNvMemRelease(OSSI_NVMEM_ALL), 0);
    ossi_nvmem_exit();
  });
}

TEST(NvMem, UserPartitionRuleIgnoresTopByte) {
  with_partitions(true, [] {
    // Bit 23 picks the partition: without the top byte the ids are 0x800005 and 0x000005, and only
    // the first has it set.
    EXPECT_EQ(ossi_nvmem_partition(0x01800000 | 5), 0x55535231u);
    EXPECT_EQ(ossi_nvmem_partition(0x02000005), 0x53595330u);
  });
}

TEST(NvMem, RemapMovesTheAreaAndKeepsAQueuedChange) {
  with_partitions(true, [] {
    ASSERT_EQ(ossi_nvmem_init(), 0);
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(771, &size, 0), 0);
    std::vector<uint8_t> a(32), b(64);
    ASSERT_EQ(OssiNvMemMap(771, a.data(), 32, OSSI_NVMEM_SHADOW, 0), 0);
    a[0] = 0x5A;
    ASSERT_EQ(OssiNvMemSync(771), 0);  // queued, not yet written
    // The remap waits for that write instead of dropping it.
    ASSERT_EQ(OssiNvMemRemap(771, b.data(), 64), 0);
    EXPECT_EQ(file_bytes(771)[12], 0x5A);
    // The remap already grew the file to the new size, 12 + 64 = 76 bytes, with the byte from the
    // old buffer kept at offset 12.
    EXPECT_EQ(file_bytes(771).size(), 12u + 64);
    // The last byte of the new buffer lies beyond the old 32, so it reaches the file only if the
    // sync uses both the new address and the new size.
    b[63] = 0x77;
    ASSERT_EQ(OssiNvMemSync(771), 0);
    for (int i = 0; i < 10000 && (req_list != nullptr || ossi_sync_thread_busy); ++i) _OssiThreadDelay(1);
    EXPECT_EQ(le32(file_bytes(771), 8), 64u);  // the header follows the new size
    EXPECT_EQ(file_bytes(771)[12 + 63], 0x77);
    EXPECT_EQ(OssiNvMemRemap(999, b.data(), 64), OSSI_ENOENT);
    // Direct mode: the file follows the new buffer and size.
    ASSERT_EQ(OssiNvMemRelease(771), 0);
    std::vector<uint8_t> c(64), d(16);
    ASSERT_EQ(OssiNvMemMap(771, c.data(), 64, OSSI_NVMEM_DIRECT, 0), 0);
    EXPECT_EQ(c[63], 0x77);  // the contents last synced from the new buffer
    ASSERT_EQ(OssiNvMemRemap(771, d.data(), 16), 0);
    d[1] = 0x42;
    ASSERT_EQ(OssiNvMemSync(771), 0);
    // A smaller buffer shrinks the file too: from 76 bytes to 28, with no tail of the old contents
    // left.
    EXPECT_EQ(file_bytes(771).size(), 12u + 16);
    EXPECT_EQ(le32(file_bytes(771), 8), 16u);
    EXPECT_EQ(file_bytes(771)[13], 0x42);
    EXPECT_EQ(OssiNvMemDelete(771), OSSI_EBUSY);  // mapped
    OssiNvMemRelease(OSSI_NVMEM_ALL);
    ossi_nvmem_exit();
  });
}

TEST(NvMem, DeleteAllRemovesAreasAndTopByteZeroFiles) {
  with_partitions(true, [] {
    ASSERT_EQ(ossi_nvmem_init(), 0);
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(784, &size, 0), 0);
    ASSERT_EQ(OssiNvMemCreate(0x800300, &size, 0), 0);
    const uint8_t x = 1;
    // Plain files, not NV areas: two ids with top byte 0, one in each partition by bit 23, and one
    // with top byte 1.
    for (uint32_t id : {0x00000100u, 0x00800100u, 0x01000100u}) {
      ASSERT_EQ(ffs_write(ossi_file_partition(id), id, 0, &x, 1), 1);
      ASSERT_GE(ffs_sync(ossi_file_partition(id), id), 0);
    }
    std::vector<uint8_t> m(8);
    ASSERT_EQ(OssiNvMemMap(784, m.data(), 8, OSSI_NVMEM_DIRECT, 0), 0);
    EXPECT_EQ(OssiNvMemDelete(OSSI_NVMEM_ALL), OSSI_EBUSY);  // a mapped area ends the walk
    ASSERT_EQ(OssiNvMemRelease(OSSI_NVMEM_ALL), 0);
    ASSERT_EQ(OssiNvMemDelete(OSSI_NVMEM_ALL), 0);
    // The records of the areas are gone as well as their files.
    EXPECT_EQ(map_list, nullptr);
    EXPECT_NE(ffs_info(ossiSysPartition, 784, nullptr), 0);
    EXPECT_NE(ffs_info(ossiUserPartition, 0x800300, nullptr), 0);
    EXPECT_NE(ffs_info(ossiSysPartition, 0x100, nullptr), 0);
    EXPECT_NE(ffs_info(ossiUserPartition, 0x800100, nullptr), 0);
    EXPECT_EQ(ffs_info(ossiSysPartition, 0x01000100, nullptr), 0);  // top byte 1: kept
    ossi_nvmem_exit();
  });
}

}  // namespace
