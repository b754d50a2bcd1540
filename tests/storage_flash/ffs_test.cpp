// The FFS through its public calls, with the on-flash bytes checked where
// the format is fixed.
#include "firmware/storage/ffs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "firmware/storage/ffs_core.h"
#include "firmware/storage/ffs_file.h"
#include "firmware/storage/ffs_format.h"
#include "tests/storage_flash/ffs_env.h"

namespace nf = hw::norflash;
using ffsenv::Env;
using ffsenv::kPart;
using ffsenv::pattern;

namespace {

std::vector<uint8_t> read_all(uint32_t file) {
  std::vector<uint8_t> v;
  FfsFileInfo info{};
  info.form = 1;
  if (ffs_info(kPart, file, &info) != 0) return v;
  v.resize(info.size);
  if (!v.empty()) {
    EXPECT_EQ(ffs_read(kPart, file, 0, v.data(), info.size), int32_t(info.size));
  }
  return v;
}

void write_sync(uint32_t file, const std::vector<uint8_t>& data, uint32_t pos = 0) {
  ASSERT_EQ(ffs_write(kPart, file, pos, data.data(), uint32_t(data.size())), int32_t(data.size()));
  ASSERT_GE(ffs_sync(kPart, file), 0);
}

// The data nodes of a file, as linked in memory.
std::vector<FfsNodeRef> data_nodes(uint32_t file) {
  std::vector<FfsNodeRef> v;
  FfsFile* f = ffs_find_file(ffs_partition(kPart), file);
  if (f == nullptr) return v;
  for (uint32_t i = 0; i < f->nodes->count; ++i) {
    FfsNodeRef* r = obuf_at<FfsNodeRef>(f->nodes, int32_t(i));
    if ((r->flags & FFS_NODE_KIND) == FFS_NODE_DATA) v.push_back(*r);
  }
  return v;
}

// CRC-16 of the sector and node headers, bit by bit: polynomial 0x8801,
// initial value 0x1234, most significant bit first.
uint16_t reference_crc16(const uint8_t* p, size_t n) {
  uint16_t r = 0x1234;
  for (size_t i = 0; i < n; ++i) {
    r = uint16_t(r ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) r = uint16_t((r & 0x8000) ? (r << 1) ^ 0x8801 : r << 1);
  }
  return r;
}

TEST(FfsMount, ErasedPartitionIsFormattedSectorBySector) {
  ffsenv::Layout layout = ffsenv::amd_layout();
  layout.chip.sector_erase_ns = 150000000;  // long enough to be recorded
  ffsenv::run(layout, [](Env& env) {
    int32_t free_bytes = env.mount();
    EXPECT_EQ(free_bytes, int32_t(31 * (0x10000 - 20)));
    FfsPartitionStat st{};
    ASSERT_EQ(ffs_stat(kPart, &st), 0);
    EXPECT_EQ(st.sectors, 31u);
    EXPECT_EQ(st.files, 0u);
    // Status 0x8043 and its complement, stored inverted; the 16-byte header.
    auto head = env.peek(env.sector_offset(0), 20);
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 4), (std::vector<uint8_t>{0x7F, 0xBC, 0x80, 0x43}));
    EXPECT_EQ(ffs_be32(&head[4]), 1u);  // erase count
    uint16_t last_ms = ffs_be16(&head[8]);
    EXPECT_GE(last_ms, 150);
    EXPECT_LE(last_ms, 170);
    EXPECT_EQ(ffs_be16(&head[18]), reference_crc16(&head[4], 14));
    // A remount finds the same and erases nothing.
    uint64_t erases = nf::stats(env.chip).erases;
    EXPECT_EQ(env.remount(), free_bytes);
    EXPECT_EQ(nf::stats(env.chip).erases, erases);
    FfsSectorInfo si{};
    ASSERT_EQ(ffs_sector_info(kPart, 3, &si), 0);
    EXPECT_EQ(si.erase_count, 1u);
    EXPECT_EQ(si.status, 0x8043);
    EXPECT_EQ(si.write_offset, 20u);
  });
}

TEST(FfsFiles, SyncedContentSurvivesAndUnsyncedWritesDoNot) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto a = pattern(6000, 1);
    write_sync(10, a);
    auto b = pattern(3000, 2);
    ASSERT_EQ(ffs_write(kPart, 10, 1000, b.data(), 3000), 3000);  // not synced
    auto never = pattern(100, 3);
    ASSERT_EQ(ffs_write(kPart, 11, 0, never.data(), 100), 100);  // never synced
    auto c = pattern(50, 4);
    write_sync(12, c);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(10), a);
    FfsFileInfo info{};
    info.form = 1;
    EXPECT_EQ(ffs_info(kPart, 11, &info), -1);
    EXPECT_EQ(read_all(12), c);
    uint32_t ids[8];
    ASSERT_EQ(ffs_readdir(kPart, 0, 8, ids), 2);
    EXPECT_EQ(ids[0], 10u);
    EXPECT_EQ(ids[1], 12u);
    EXPECT_EQ(ffs_readdir(kPart, 2, 8, ids), 0);
  });
}

TEST(FfsFiles, WritesAreSplitAndEncodedAsSpecified) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto big = pattern(10000, 5);
    write_sync(1, big);
    auto n = data_nodes(1);
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].kind.a, 4096);
    EXPECT_EQ(n[1].kind.a, 4096);
    EXPECT_EQ(n[2].kind.a, 1808);
    EXPECT_EQ(n[2].kind.c, 8192u);

    std::vector<uint8_t> zeros(1000, 0);
    write_sync(2, zeros);
    n = data_nodes(2);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ((n[0].flags & FFS_ENC) >> 8, FFS_ENC_PATTERN);
    EXPECT_EQ(n[0].kind.b, 1);

    std::vector<uint8_t> runs(400);
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = uint8_t(i / 100);
    write_sync(3, runs);
    n = data_nodes(3);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ((n[0].flags & FFS_ENC) >> 8, FFS_ENC_RLE);
    EXPECT_EQ(n[0].kind.b, 8);

    std::string text;
    while (text.size() < 3000) text += "the flash file system keeps its nodes ";
    std::vector<uint8_t> t(text.begin(), text.end());
    write_sync(4, t);
    n = data_nodes(4);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ((n[0].flags & FFS_ENC) >> 8, FFS_ENC_AARI);
    EXPECT_LT(n[0].kind.b, t.size() * 230 / 256);

    auto tail = pattern(10, 6);
    write_sync(5, tail, 100000);  // a gap: zero fill first
    n = data_nodes(5);
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].kind.a, 65535);
    EXPECT_EQ(n[1].kind.a, 34465);
    EXPECT_EQ(n[1].kind.c, 65535u);

    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(1), big);
    EXPECT_EQ(read_all(2), zeros);
    EXPECT_EQ(read_all(3), runs);
    EXPECT_EQ(read_all(4), t);
    auto five = read_all(5);
    ASSERT_EQ(five.size(), 100010u);
    EXPECT_EQ(std::vector<uint8_t>(five.begin() + 100000, five.end()), tail);
    EXPECT_EQ(five[99999], 0);
    // Compression off: the same text is stored plain.
    ASSERT_EQ(ffs_set_pflags(kPart, FFS_PFLAG_NOCOMPRESS), 0);
    write_sync(6, t);
    n = data_nodes(6);
    EXPECT_EQ((n[0].flags & FFS_ENC) >> 8, FFS_ENC_RAW);
  });
}

// The bytes are written out here, not computed with the FFS's own tables:
// a change of a field, its byte order or a CRC's parameters breaks the
// flash of boards in the field, and must fail here.
TEST(FfsFormat, NodeBytesOnFlash) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    write_sync(0x01020304, data);
    auto n = data_nodes(0x01020304);
    ASSERT_EQ(n.size(), 1u);
    FfsSector* s = n[0].sector;
    uint32_t off = nf::sector_offset(env.chip, s->index) + n[0].offset;
    auto h = env.peek(off, 28 + 12 + 28);
    h[33] = h[34] = h[35] = 0;  // padding: not part of the format
    const std::vector<uint8_t> expected = {
        // Data node: "FFS0", flags 0xC021 inverted (header and data done,
        // 28-byte form, data), version 0, sequence 0, file 0x01020304,
        // decoded 5, stored 5, offset 0, data area 12, CRC-16 (0x8801 from
        // 0x1234) of bytes 6-25.
        0x46, 0x46, 0x53, 0x30, 0x3F, 0xDE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
        0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x09, 0x14,
        // Data area: the 5 bytes, padding, CRC-32 (0x04C11DB7 from all ones).
        0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0xE2, 0x8F, 0x4B, 0x83,
        // File-state node: flags 0x8022 inverted, version 0, sequence 1,
        // lowest 0, current 0, one data node, no data area, CRC-16.
        0x46, 0x46, 0x53, 0x30, 0x7F, 0xDD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x32, 0x01};
    EXPECT_EQ(h, expected);
    // The sector starts with status 0x8043 and its complement, stored
    // inverted, and a 16-byte header whose CRC-16 is that of the Part...
    auto head = env.peek(nf::sector_offset(env.chip, s->index), 20);
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 4), (std::vector<uint8_t>{0x7F, 0xBC, 0x80, 0x43}));
    EXPECT_EQ(ffs_be16(&head[18]), reference_crc16(&head[4], 14));
    // Deleting sets bit 13 in the flags word and nothing else.
    ASSERT_EQ(ffs_remove(kPart, 0x01020304), 0);
    h = env.peek(off, 6);
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + 4, h.begin() + 6), (std::vector<uint8_t>{0x1F, 0xDE}));
  });
}

// Flash of older firmware: a sector with the 8-byte header (form 2) and a
// file in 24-byte node headers.  Written out byte by byte.
TEST(FfsFormat, OlderFormsAreRead) {
  ffsenv::Layout layout = ffsenv::amd_layout();
  layout.count = 2;
  ffsenv::run(layout, [](Env& env) {
    const std::vector<uint8_t> sector = {
        // Status 0x8022 (formatted, form 2, two header words) and its
        // complement, stored inverted.
        0x7F, 0xDD, 0x80, 0x22,
        // Erase count 7, last erase 1234 ms, longest 3 and average 2 (x 100 ms).
        0x00, 0x00, 0x00, 0x07, 0x04, 0xD2, 0x03, 0x02,
        // Data node, 24-byte form: flags 0xC001 inverted, version 0, file
        // 0x0A0B0C0D, decoded 4, stored 4, offset 0, data area 8, CRC-16 of
        // bytes 6-21; then the data and its CRC-32.
        0x46, 0x46, 0x53, 0x30, 0x3F, 0xFE, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x04, 0x00, 0x04,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x68, 0x9B,  //
        0x6F, 0x6C, 0x64, 0x21, 0xE5, 0x2C, 0xDA, 0x2E,
        // File-state node, 24-byte form: lowest 0, current 0, one data node.
        0x46, 0x46, 0x53, 0x30, 0x7F, 0xFD, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xB6, 0x2A};
    nf::poke(env.chip, env.sector_offset(0), sector.data(), sector.size());
    env.flags = FFS_PFLAG_READONLY;  // as found: no collection moves the nodes
    ASSERT_GT(env.mount(), 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(env.content(0x0A0B0C0D, &got));
    EXPECT_EQ(got, (std::vector<uint8_t>{'o', 'l', 'd', '!'}));
    FfsSectorInfo si{};
    ASSERT_EQ(ffs_sector_info(kPart, 0, &si), 0);
    EXPECT_EQ(si.status, 0x8022);
    EXPECT_EQ(si.erase_count, 7u);
    EXPECT_EQ(si.last_ms, 1234);
    EXPECT_EQ(si.longest_ms, 300);
    EXPECT_EQ(si.avg_ms, 200);
    EXPECT_EQ(si.write_offset, 12u + 24 + 8 + 24);
  });
}

TEST(FfsFiles, ShrinkCutsNodesAndKeepsTheTruncationWhenItShortens) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto a = pattern(5000, 7);
    for (uint32_t size : {1000u, 4096u}) {
      uint32_t id = size == 1000 ? 1001 : 4196;
      write_sync(id, a);
      ASSERT_EQ(ffs_resize(kPart, id, size), 0);
      FfsFile* f = ffs_find_file(ffs_partition(kPart), id);
      ASSERT_NE(f, nullptr);
      auto n = data_nodes(id);
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].kind.a, std::min<uint32_t>(size, 4096));
      bool trunc = false;
      for (uint32_t i = 0; i < f->nodes->count; ++i) {
        trunc |= (obuf_at<FfsNodeRef>(f->nodes, int32_t(i))->flags & FFS_NODE_KIND) == FFS_NODE_TRUNC;
      }
      EXPECT_TRUE(trunc) << size;
      EXPECT_EQ(read_all(id), std::vector<uint8_t>(a.begin(), a.begin() + size));
    }
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(1001), std::vector<uint8_t>(a.begin(), a.begin() + 1000));
    EXPECT_EQ(read_all(4196), std::vector<uint8_t>(a.begin(), a.begin() + 4096));
    EXPECT_EQ(ffs_resize(kPart, 1001, 0), 0);
    ASSERT_GT(env.remount(), 0);
    EXPECT_TRUE(read_all(1001).empty());
    EXPECT_EQ(ffs_info(kPart, 1001, nullptr), 0);
  });
}

TEST(FfsFiles, ShrinkKeepsTheWritesMadeSinceTheLastSync) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    write_sync(7, pattern(5000, 8));
    auto b = pattern(8000, 9);
    ASSERT_EQ(ffs_write(kPart, 7, 0, b.data(), 8000), 8000);
    ASSERT_EQ(ffs_resize(kPart, 7, 3000), 0);
    std::vector<uint8_t> want(b.begin(), b.begin() + 3000);
    EXPECT_EQ(read_all(7), want);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(7), want);
  });
}

TEST(FfsFiles, EmptyFileExistsAfterItsFirstSync) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    EXPECT_EQ(ffs_resize(kPart, 9, 0), 0);
    EXPECT_EQ(ffs_sync(kPart, 9), 0);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(ffs_info(kPart, 9, nullptr), 0);
    // Syncing an unchanged file writes nothing.
    uint64_t ops = nf::stats(env.chip).program_ops;
    EXPECT_EQ(ffs_sync(kPart, 9), 0);
    EXPECT_EQ(nf::stats(env.chip).program_ops, ops);
  });
}

TEST(FfsApi, EdgeCases) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    EXPECT_EQ(ffs_write(kPart, 1, 0, "x", 0), 0);  // not mounted, but nothing to write
    EXPECT_EQ(ffs_write(kPart, 1, 0, "x", 1), -1);
    ASSERT_GT(env.mount(), 0);
    EXPECT_EQ(env.mount(), -1);  // mounted already
    write_sync(1, pattern(100, 1));
    uint8_t b[4];
    EXPECT_EQ(ffs_read(kPart, 1, 100, b, 4), 0);
    EXPECT_EQ(ffs_read(kPart, 1, 98, b, 4), 2);
    EXPECT_EQ(ffs_read(kPart, 2, 0, b, 4), -1);
    FfsFileInfo info{};
    info.form = 2;
    EXPECT_EQ(ffs_info(kPart, 1, &info), -1);
    info.form = 1;
    ASSERT_EQ(ffs_info(kPart, 1, &info), 0);
    EXPECT_EQ(info.size, 100u);
    EXPECT_EQ(info.data_nodes, 1);
    EXPECT_EQ(ffs_setnote(kPart, 1, 77), 0);
    EXPECT_EQ(ffs_getnote(kPart, 1), 77u);
    EXPECT_EQ(ffs_getnote(kPart, 5), 0u);
    uint32_t ids[4];
    EXPECT_EQ(ffs_readpartitions(0, 4, ids), 1u);
    EXPECT_EQ(ids[0], kPart);
    EXPECT_EQ(ffs_readpartitions(1, 4, ids), 0u);
    EXPECT_EQ(ffs_remove(kPart, 99), -1);
    // Read-only: nothing reaches the flash.
    ASSERT_EQ(ffs_set_pflags(kPart, FFS_PFLAG_READONLY), 0);
    uint32_t pf = 0;
    ASSERT_EQ(ffs_get_pflags(kPart, &pf), 0);
    EXPECT_EQ(pf, FFS_PFLAG_READONLY);
    uint64_t ops = nf::stats(env.chip).program_ops;
    EXPECT_EQ(ffs_write(kPart, 1, 0, "abc", 3), -1);
    EXPECT_EQ(ffs_sync(kPart, 1), -1);
    EXPECT_EQ(ffs_remove(kPart, 1), -1);
    EXPECT_EQ(ffs_clean(kPart), -1);
    EXPECT_EQ(nf::stats(env.chip).program_ops, ops);
    EXPECT_EQ(ffs_read(kPart, 1, 0, b, 4), 4);
  });
}

TEST(FfsApi, MappingWritesBackOnlyWhatChanged) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto a = pattern(10000, 11);
    write_sync(20, a);
    auto* m = static_cast<uint8_t*>(ffs_mmap(kPart, nullptr, 9000, 20, 500));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(m, a.data() + 500, 9000), 0);
    EXPECT_EQ(ffs_mmap(kPart, nullptr, 10, 20, 0), nullptr);  // mapped already
    m[0] ^= 0xFF;
    m[1000] ^= 0xFF;
    m[1100] ^= 0xFF;   // joins the run of 1000
    m[8999] ^= 0xFF;
    size_t before = data_nodes(20).size();
    ASSERT_EQ(ffs_msync(kPart, 20), 0);
    EXPECT_EQ(data_nodes(20).size(), before + 3);
    a[500] ^= 0xFF;
    a[1500] ^= 0xFF;
    a[1600] ^= 0xFF;
    a[9499] ^= 0xFF;
    EXPECT_EQ(ffs_munmap(kPart, 20), 0);
    EXPECT_EQ(ffs_munmap(kPart, 20), -1);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(20), a);
    EXPECT_EQ(ffs_mmap(kPart, nullptr, 9000, 20, 2000), nullptr);  // past the end
  });
}

TEST(FfsMount, AnInterruptedHeaderIsSteppedOverWordByWord) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    write_sync(1, pattern(64, 1));
    auto n = data_nodes(1);
    ASSERT_EQ(n.size(), 1u);
    uint16_t index = n[0].sector->index;
    uint32_t abs = nf::sector_offset(env.chip, index);
    uint32_t wo = n[0].sector->write_offset;
    ASSERT_EQ(env.unmount(), 0);
    // A header written without its bit 15, as a power loss leaves it, then
    // a good node after it.
    auto node = env.peek(abs + n[0].offset, 28 + 68);
    auto torn = node;
    torn[4] |= 0x80;  // stored inverted: bit 15 not programmed
    nf::poke(env.chip, abs + wo, torn.data(), torn.size());
    FfsNodeHeader h{};
    ASSERT_EQ(ffs_buffer_to_node_hdr(torn.data(), true, nullptr, &h), FFS_HDR_INCOMPLETE);
    ASSERT_GT(env.mount(), 0);
    EXPECT_EQ(read_all(1), pattern(64, 1));
    FfsSectorInfo si{};
    for (uint32_t i = 0; i < 31; ++i) {
      ffs_sector_info(kPart, i, &si);
      if (si.index == index) break;
    }
    EXPECT_EQ(si.write_offset, wo + uint32_t(torn.size()));
    EXPECT_GE(si.dead, uint32_t(torn.size()));
  });
}

TEST(FfsMount, FileWithALostDataNodeIsDropped) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    write_sync(3, pattern(12000, 3));
    write_sync(4, pattern(100, 4));
    auto n = data_nodes(3);
    ASSERT_EQ(n.size(), 3u);
    uint32_t abs = nf::sector_offset(env.chip, n[1].sector->index) + n[1].offset;
    ASSERT_EQ(env.unmount(), 0);
    uint8_t obsolete[2];
    nf::peek(env.chip, abs + 4, obsolete, 2);
    obsolete[0] &= uint8_t(~0x20);  // bit 13
    nf::poke(env.chip, abs + 4, obsolete, 2);
    ASSERT_GT(env.mount(), 0);
    EXPECT_EQ(ffs_info(kPart, 3, nullptr), -1);
    EXPECT_EQ(read_all(4), pattern(100, 4));
  });
}

TEST(FfsMount, TheWriteCursorMovesFromBootToBoot) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    std::set<uint32_t> cursors;
    for (uint32_t boot = 0; boot < 6; ++boot) {
      ffsc.seed = 0;  // what a reset leaves
      ASSERT_GT(env.mount(), 0);
      FfsPartition* p = ffs_partition(kPart);
      cursors.insert(p->cursor);
      write_sync(boot, pattern(200, boot));
      EXPECT_EQ(data_nodes(boot)[0].sector, ffs_sector_at(p, p->cursor));
      ASSERT_EQ(env.unmount(), 0);
    }
    EXPECT_GE(cursors.size(), 3u);
  });
}

TEST(FfsSectorMap, BitmapRoutines) {
  FfsSectorMap m{};
  ffs_bmap_init(&m, 0x04000000, 100, 0);
  EXPECT_EQ(m.nbytes, 13);
  for (uint8_t b : m.bitmap) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(ffs_bmap_sec_is_ffs(&m, 99), 1);
  EXPECT_EQ(ffs_bmap_sec_is_ffs(&m, 104), 0);
  ffs_bmap_sec_remove(&m, 0, 9);
  EXPECT_EQ(m.bitmap[0], 0x00);
  EXPECT_EQ(m.bitmap[1], 0x7F);
  ffs_bmap_init(&m, 0x04000000, 0, 1);
  EXPECT_EQ(m.nbytes, 59);
  EXPECT_EQ(m.bitmap[0], 0);
  ffs_bmap_sec_add(&m, 470, 10);  // stops at the end of the bitmap
  EXPECT_EQ(ffs_bmap_sec_is_ffs(&m, 471), 1);
  ffs_bmap_init(&m, 0x04000000, 1000, 0);
  EXPECT_EQ(m.nbytes, 59);
  EXPECT_EQ(ffs_bmap_sec_is_ffs(nullptr, 0), 0);
}

}  // namespace
