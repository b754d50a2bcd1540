// OSSI files over a mounted FFS: modes, the read cache, seek and truncate,
// cookies and the partition rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/storage/ffs.h"
#include "tests/storage_tags/flash_fixture.h"

namespace {

using tagtest::with_partitions;

// Reads up to n bytes from the current position and cuts the string to what arrived, so a short
// read at the end of the file is not an error. The check is EXPECT_EQ because the fatal ASSERT
// forms need a function that returns void.
std::string read_all(OssiFileHandle* h, uint32_t n) {
  std::string s(n, '\0');
  uint32_t got = 0;
  EXPECT_EQ(OssiFileRead(h, s.data(), n, &got), 0);
  s.resize(got);
  return s;
}

// One file passes through the modes in turn, and each step relies on the contents the step before
// left: "hello", then "hello world", then "Jello world", then empty.
TEST(OssiFile, OpenModes) {
  with_partitions(true, [] {
    OssiFileHandle* h = nullptr;
    EXPECT_EQ(OssiFileOpen(0x100, "r", 0, 0, &h), OSSI_ENOENT);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(OssiFileOpen(0x100, "x", 0, 0, &h), OSSI_EINVAL);
    EXPECT_EQ(OssiFileOpen(0x100, nullptr, 0, 0, &h), OSSI_EINVAL);
    // "a" creates a missing file empty.
    ASSERT_EQ(OssiFileOpen(0x100, "a", 0, 0, &h), 0);
    uint32_t n = 0;
    EXPECT_EQ(OssiFileWrite(h, "hello", 5, &n), 0);
    EXPECT_EQ(n, 5u);
    char c;
    EXPECT_EQ(OssiFileRead(h, &c, 1, &n), OSSI_EBADF);  // write only
    EXPECT_EQ(OssiFileClose(h), 0);
    // "a" on an existing file appends.
    ASSERT_EQ(OssiFileOpen(0x100, "a", 0, 0, &h), 0);
    EXPECT_EQ(OssiFileWrite(h, " world", 6, &n), 0);
    EXPECT_EQ(OssiFileClose(h), 0);
    // "r+" reads and writes from position 0.
    ASSERT_EQ(OssiFileOpen(0x100, "r+", 0, 0, &h), 0);
    EXPECT_EQ(read_all(h, 5), "hello");
    // Reads and writes share one position. The read left it at 5, so without this seek the "J"
    // would replace the space.
    EXPECT_EQ(OssiFileSeek(h, 0, OSSI_SEEK_SET), 0);
    EXPECT_EQ(OssiFileWrite(h, "J", 1, &n), 0);
    EXPECT_EQ(OssiFileSeek(h, 0, OSSI_SEEK_SET), 0);
    // Asks for 100 bytes and gets the 11 there are.
    EXPECT_EQ(read_all(h, 100), "Jello world");
    EXPECT_EQ(read_all(h, 10), "");  // at the end: 0 bytes, result 0
    EXPECT_EQ(OssiFileEof(h), 1);
    EXPECT_EQ(OssiFileClose(h), 0);
    // "w" empties it; "r" cannot write.
    ASSERT_EQ(OssiFileOpen(0x100, "w", 0, 0, &h), 0);
    // Starts at 99 so that the 0 below proves that OssiFileStat stored a size.
    uint32_t size = 99;
    EXPECT_EQ(OssiFileStat(h, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(OssiFileClose(h), 0);
    ASSERT_EQ(OssiFileOpen(0x100, "r", 0, 0, &h), 0);
    EXPECT_EQ(OssiFileWrite(h, "x", 1, &n), OSSI_EBADF);
    EXPECT_EQ(OssiFileSync(h), OSSI_EBADF);
    EXPECT_EQ(OssiFileTruncate(h, 0), OSSI_EBADF);
    EXPECT_EQ(OssiFileClose(h), 0);
    EXPECT_EQ(OssiFileRemove(0x100, 0, 0), 0);
    EXPECT_EQ(OssiFileRemove(0x100, 0, 0), OSSI_ENOENT);
  });
}

TEST(OssiFile, CachedReadsSeeWritesAndCrossBlocks) {
  with_partitions(true, [] {
    OssiFileHandle* h = nullptr;
    ASSERT_EQ(OssiFileOpen(0x101, "w+", 0, 0, &h), 0);
    std::vector<uint8_t> data(3 * OSSI_FILE_BLOCK);
    // The term i * 7 alone repeats every 256 bytes, which would make all 4096-byte stretches
    // alike. Adding i / 4096 shifts each stretch by one, so byte 0 is 0 and byte 4096 is 1, and
    // data taken from the wrong stretch shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 4096);
    uint32_t n = 0;
    ASSERT_EQ(OssiFileWrite(h, data.data(), uint32_t(data.size()), &n), 0);
    ASSERT_EQ(OssiFileSeek(h, 0, OSSI_SEEK_SET), 0);
    // Record-by-record reads: the second small read in a block loads it.
    std::vector<uint8_t> out(data.size());
    uint32_t pos = 0;
    // The reads end at 100, 200, 4100, 4300, 8300, 8350 and 12150, so the third runs across offset
    // 4096 and the fifth across 8192.
    for (uint32_t rec : {100u, 100u, 3900u, 200u, 4000u, 50u, 3800u}) {
      ASSERT_EQ(OssiFileRead(h, out.data() + pos, rec, &n), 0);
      ASSERT_EQ(n, rec);
      pos += rec;
    }
    EXPECT_EQ(std::memcmp(out.data(), data.data(), pos), 0);
    // A value of -1 means no block is loaded; the reads above must have left one in the cache, or
    // the invalidation check below would prove nothing.
    EXPECT_GE(h->cached_block, 0);
    // A write invalidates the cache: the next read sees the new bytes.
    ASSERT_EQ(OssiFileSeek(h, 10, OSSI_SEEK_SET), 0);
    ASSERT_EQ(OssiFileWrite(h, "ZZ", 2, &n), 0);
    EXPECT_EQ(h->cached_block, -1);
    ASSERT_EQ(OssiFileSeek(h, 10, OSSI_SEEK_SET), 0);
    char two[2];
    ASSERT_EQ(OssiFileRead(h, two, 2, &n), 0);
    EXPECT_EQ(std::string(two, 2), "ZZ");
    EXPECT_EQ(OssiFileClose(h), 0);
  });
}

TEST(OssiFile, SeekTruncateAndGrowth) {
  with_partitions(true, [] {
    OssiFileHandle* h = nullptr;
    ASSERT_EQ(OssiFileOpen(0x102, "w+", 0, 0, &h), 0);
    uint32_t n = 0, size = 0, pos = 0;
    ASSERT_EQ(OssiFileWrite(h, "abcdef", 6, &n), 0);
    EXPECT_EQ(OssiFileSeek(h, 0, 0), OSSI_EINVAL);  // whence codes are 1, 2, 3
    // The offset counts from the end: 6 + 4 = 10. Seeking past the end is allowed and leaves the
    // size alone until something is written there, after which it is 10 + 2 = 12.
    EXPECT_EQ(OssiFileSeek(h, 4, OSSI_SEEK_END), 0);
    EXPECT_EQ(OssiFileTell(h, &pos), 0);
    EXPECT_EQ(pos, 10u);
    ASSERT_EQ(OssiFileWrite(h, "xy", 2, &n), 0);  // beyond the end: the file grows
    EXPECT_EQ(OssiFileStat(h, &size), 0);
    EXPECT_EQ(size, 12u);
    // The position is 12 after the write, so this would lead to -8.
    EXPECT_EQ(OssiFileSeek(h, -20, OSSI_SEEK_CUR), OSSI_EINVAL);  // before the start
    EXPECT_EQ(OssiFileTruncate(h, 3), 0);
    EXPECT_EQ(OssiFileTell(h, &pos), 0);
    EXPECT_EQ(pos, 3u);  // pulled back to the new size
    EXPECT_EQ(OssiFileTruncate(h, -1), OSSI_EINVAL);
    EXPECT_EQ(OssiFileClose(h), 0);
    // Works by file id, with no handle open, and keeps only the first byte.
    EXPECT_EQ(OssiFileResize(0x102, 0, 0, 1), 0);
    ASSERT_EQ(OssiFileOpen(0x102, "r", 0, 0, &h), 0);
    EXPECT_EQ(read_all(h, 10), "a");
    EXPECT_EQ(OssiFileClose(h), 0);
  });
}

TEST(OssiFile, BadHandles) {
  with_partitions(true, [] {
    OssiFileHandle bad{};
    bad.cookie = 0x12345678;
    // The mode allows reading, so the OSSI_EBADF below comes from the wrong cookie and not from
    // the mode.
    bad.mode = OSSI_FILE_READ;
    uint32_t n = 0;
    char c;
    EXPECT_EQ(OssiFileRead(&bad, &c, 1, &n), OSSI_EBADF);
    EXPECT_EQ(OssiFileClose(&bad), OSSI_EBADF);
    EXPECT_EQ(OssiFileRead(nullptr, &c, 1, &n), OSSI_EINVAL);
    // A null handle counts as being at the end, so a loop that runs until end of file stops.
    EXPECT_EQ(OssiFileEof(nullptr), 1);
    // Both arguments are bad; OSSI_EINVAL instead of OSSI_EBADF shows that the null pointer is
    // noticed before the cookie.
    EXPECT_EQ(OssiFileStat(&bad, nullptr), OSSI_EINVAL);
  });
}

TEST(OssiFile, PartitionRule) {
  with_partitions(true, [] {
    struct Case {
      uint32_t id;
      uint32_t part;
    };
    // 0x55535231 is "USR1" and 0x53595330 is "SYS0". The bit 0x00800000 does not decide alone:
    // 0x00800010 is a user file, while 0x01800010 has the same bit set and is a system file.
    for (Case c : {Case{0x00800010, 0x55535231}, Case{0x02000010, 0x55535231}, Case{0x01800010, 0x53595330},
                   Case{0x00000010, 0x53595330}}) {
      EXPECT_EQ(ossi_file_partition(c.id), c.part) << std::hex << c.id;
      OssiFileHandle* h = nullptr;
      ASSERT_EQ(OssiFileOpen(c.id, "w", 0, 0, &h), 0);
      EXPECT_EQ(OssiFileClose(h), 0);
      // Asks the file system directly, past the OSSI layer, so the file must really lie in the
      // expected partition.
      EXPECT_EQ(ffs_info(c.part, c.id, nullptr), 0) << std::hex << c.id;
    }
  });
  with_partitions(false, [] {  // without "USR1" every file is a system file
    EXPECT_EQ(ossi_file_partition(0x00800010), 0x53595330u);
  });
}

}  // namespace
