// Garbage collection, sector errors, erase failures, wear and repartition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware/storage/ffs.h"
#include "firmware/storage/ffs_core.h"
#include "firmware/storage/ffs_file.h"
#include "firmware/storage/ffs_format.h"
#include "firmware/storage/ffs_gc.h"
#include "firmware/board/qn7k_hw.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "tests/storage_flash/ffs_env.h"

namespace nf = hw::norflash;
using ffsenv::Env;
using ffsenv::kPart;
using ffsenv::pattern;

namespace {

// The result of content() is dropped: a missing file gives an empty vector, and a failed read
// still gives one of the file's size. Callers therefore detect loss by comparing with the expected
// bytes.
std::vector<uint8_t> read_all(const Env& env, uint32_t file) {
  std::vector<uint8_t> v;
  env.content(file, &v);
  return v;
}

// The assertions return from this helper alone, so after a failure the calling test still runs on.
// The sync matters to callers: it puts the data in nodes on flash before they inspect sectors or
// remount.
void write_sync(uint32_t file, const std::vector<uint8_t>& data, uint32_t pos = 0) {
  ASSERT_EQ(ffs_write(kPart, file, pos, data.data(), uint32_t(data.size())), int32_t(data.size()));
  ASSERT_GE(ffs_sync(kPart, file), 0);
}

// Looks the record up anew at each call. Tests call it again after a collection pass or remount
// instead of keeping an older pointer.
FfsFile* file(uint32_t id) { return ffs_find_file(ffs_partition(kPart), id); }

// Counts the data nodes in the file's list in memory, covered ones included, until a collection
// drops them: two full writes of 4096 bytes count as 2. A missing file counts as 0.
uint32_t data_node_count(uint32_t id) {
  FfsFile* f = file(id);
  uint32_t n = 0;
  for (uint32_t i = 0; f != nullptr && i < f->nodes->count; ++i) {
    n += (obuf_at<FfsNodeRef>(f->nodes, int32_t(i))->flags & FFS_NODE_KIND) == FFS_NODE_DATA;
  }
  return n;
}

// The file must exist and hold a data node, since callers follow the sector pointer of the result.
// The ref is returned by value, so it keeps the offset the node had at the time of the call, even
// if a collection moves it later.
FfsNodeRef first_data(uint32_t id) {
  FfsFile* f = file(id);
  for (uint32_t i = 0; i < f->nodes->count; ++i) {
    FfsNodeRef* r = obuf_at<FfsNodeRef>(f->nodes, int32_t(i));
    if ((r->flags & FFS_NODE_KIND) == FFS_NODE_DATA) return *r;
  }
  return FfsNodeRef{};
}

// ffs_sector_info takes a position within the partition, while index is the sector's number on the
// chip, so the positions are searched until the call fails. No match yields a zeroed record, which
// also reads as live == 0.
FfsSectorInfo info_of_index(uint16_t index) {
  FfsSectorInfo si{};
  for (uint32_t i = 0; ffs_sector_info(kPart, i, &si) == 0; ++i) {
    if (si.index == index) return si;
  }
  return FfsSectorInfo{};
}

// The status word is stored inverted and big-endian: 0x8043 is held as the bytes 7F BC, and an
// erased FF FF reads as 0. Setting a status bit thus only clears a flash bit, which needs no
// erase.
uint16_t status_on_flash(const Env& env, uint16_t index) {
  auto b = env.peek(nf::sector_offset(env.chip, index), 2);
  return uint16_t(~ffs_be16(b.data()));
}

TEST(FfsErrors, AReadErrorEmptiesTheSectorWithoutLosingItsFiles) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto a = pattern(3000, 1);
    auto b = pattern(2000, 2);
    write_sync(1, a);
    write_sync(2, b);
    FfsNodeRef na = first_data(1);
    FfsNodeRef nb = first_data(2);
    // Both files must share the sector, or file 2 would say nothing about how intact nodes fare
    // beside a damaged one.
    ASSERT_EQ(na.sector, nb.sector);
    uint16_t index = na.sector->index;
    uint64_t erases = nf::stats(env.chip).sector_erases[index];
    // One flipped bit in the stored bytes of file 1.
    uint32_t at = nf::sector_offset(env.chip, index) + na.offset + 28 + 100;
    uint8_t byte;
    nf::peek(env.chip, at, &byte, 1);
    // Only clears bits, as a program would. Bit 7 goes first; if it was already 0 the byte is
    // unchanged and bit 6 is cleared instead: 0xC5 becomes 0x45, while 0x45 becomes 0x05.
    byte &= 0x7F;
    if (byte == env.peek(at, 1)[0]) byte &= 0xBF;
    nf::poke(env.chip, at, &byte, 1);
    std::vector<uint8_t> got(3000);
    EXPECT_EQ(ffs_read(kPart, 1, 0, got.data(), 3000), -1);
    EXPECT_TRUE(status_on_flash(env, index) & FFS_SS_ERRORS);
    EXPECT_EQ(read_all(env, 2), b);
    // The next pass moves the nodes out, zero-fills and erases the sector;
    // both files are still there.
    ASSERT_GT(ffs_clean(kPart), 0);
    EXPECT_EQ(nf::stats(env.chip).sector_erases[index], erases + 1);
    FfsSectorInfo si = info_of_index(index);
    EXPECT_EQ(si.zero_fills, 1);
    EXPECT_EQ(si.error_total, 1u);
    EXPECT_EQ(si.live, 0u);
    EXPECT_EQ(read_all(env, 2), b);
    EXPECT_EQ(ffs_info(kPart, 1, nullptr), 0);
    EXPECT_EQ(ffs_read(kPart, 1, 0, got.data(), 3000), -1);  // still damaged, still found out
    // The flipped byte is near the start of the node, yet a read of bytes 2000-2099 fails too: the
    // check covers the node, not just the range asked for.
    EXPECT_EQ(ffs_read(kPart, 1, 2000, got.data(), 100), -1);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(env, 2), b);
    // Rewriting the damaged file repairs it.
    write_sync(1, a);
    EXPECT_EQ(read_all(env, 1), a);
  });
}

TEST(FfsErrors, AMarkedSectorIsEmptiedAtMountNotReformatted) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto a = pattern(5000, 3);
    write_sync(1, a);
    uint16_t index = first_data(1).sector->index;
    ASSERT_EQ(env.unmount(), 0);
    // The error mark as a failed read leaves it: bit 12 in the status word.
    uint32_t off = nf::sector_offset(env.chip, index);
    // The mark is added to the current status and stored inverted: 0x8043 becomes 0x9043, held as
    // 6F BC. The partition is unmounted here, so the next mount is the first to see it.
    uint16_t st = status_on_flash(env, index) | FFS_SS_ERRORS;
    uint8_t b[2];
    ffs_put16(b, uint16_t(~st));
    nf::poke(env.chip, off, b, 2);
    ASSERT_GT(env.mount(), 0);
    // Intact content is what tells emptying from reformatting; the changed sector below shows that
    // the node was moved.
    EXPECT_EQ(read_all(env, 1), a);
    EXPECT_NE(first_data(1).sector->index, index);
    FfsSectorInfo si = info_of_index(index);
    // 0x8043 has bit 12 clear, so this equality also shows that the error mark is gone.
    EXPECT_EQ(si.status, 0x8043);
    EXPECT_EQ(si.live, 0u);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(env, 1), a);
  });
}

TEST(FfsErrors, AFailedNodeWriteMarksTheSectorAndTheNextWriteGoesElsewhere) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    write_sync(1, pattern(100, 1));
    FfsPartition* p = ffs_partition(kPart);
    FfsSector* s = ffs_sector_at(p, p->cursor);
    uint16_t index = s->index;
    // The cursor names the sector the next node goes to. The failure is planted 40 bytes past its
    // write offset, inside the 500-byte write that follows, so that write breaks off partway.
    nf::inject_program_failure(env.chip, nf::sector_offset(env.chip, index) + s->write_offset + 40);
    auto a = pattern(500, 4);
    EXPECT_EQ(ffs_write(kPart, 2, 0, a.data(), 500), -1);
    // With the injected failure gone, the old sector could be programmed again. The next write
    // going elsewhere is then due to the mark alone.
    nf::clear_failures(env.chip);
    EXPECT_TRUE(status_on_flash(env, index) & FFS_SS_ERRORS);
    EXPECT_EQ(info_of_index(index).write_errors, 1);
    write_sync(2, a);
    EXPECT_NE(first_data(2).sector->index, index);
    EXPECT_EQ(read_all(env, 1), pattern(100, 1));
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(env, 2), a);
    EXPECT_EQ(read_all(env, 1), pattern(100, 1));
    EXPECT_EQ(info_of_index(index).live, 0u);  // emptied and erased by the mount
  });
}

TEST(FfsErrors, ASectorThatWillNotEraseBecomesBadUntilTheNextMount) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    // Fill and obsolete most of one sector, then make it refuse to erase.
    FfsPartition* p = ffs_partition(kPart);
    uint16_t index = ffs_sector_at(p, p->cursor)->index;
    // 14 x 4000 is 56000 bytes, which fits in one 64 KiB sector. Each write covers the one before
    // and the removal kills the last, hence more than 50000 dead bytes in the sector the cursor
    // named.
    for (int i = 0; i < 14; ++i) write_sync(1, pattern(4000, uint32_t(i)));
    ASSERT_EQ(ffs_remove(kPart, 1), 0);
    ASSERT_GT(info_of_index(index).dead, 50000u);
    nf::inject_erase_failure(env.chip, index);
    ffs_clean(kPart);
    FfsPartitionStat st{};
    ASSERT_EQ(ffs_stat(kPart, &st), 0);
    EXPECT_EQ(st.bad_sectors, 1u);
    FfsSectorInfo si = info_of_index(index);
    EXPECT_TRUE(si.flags & FFS_SF_BAD);
    // Three failed erases are on record by the time the sector is given up as bad.
    EXPECT_EQ(si.erase_failures, 3);
    // Writing goes on in the other sectors.
    auto a = pattern(3000, 9);
    write_sync(2, a);
    EXPECT_NE(first_data(2).sector->index, index);
    nf::clear_failures(env.chip);
    ASSERT_GT(env.remount(), 0);  // the erase is tried again
    EXPECT_EQ(ffs_stat(kPart, &st), 0);
    EXPECT_EQ(st.bad_sectors, 0u);
    EXPECT_EQ(info_of_index(index).status, 0x8043);
    EXPECT_EQ(read_all(env, 2), a);
  });
}

TEST(FfsGc, ObsoleteSpaceIsReclaimedAThirdOfTheWorkAtATime) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto keep = pattern(30000, 77);
    write_sync(50, keep);
    // 240000 bytes are written and only the last 4000 stay live. The dead space exceeds three 64
    // KiB sectors, so one pass cannot reclaim it all and the limit checked below has something to
    // limit.
    for (int i = 0; i < 60; ++i) write_sync(1, pattern(4000, uint32_t(i)));
    auto before = nf::stats(env.chip);
    int32_t free_before = ffs_partition(kPart)->free;
    int32_t free_after = ffs_clean(kPart);
    auto after = nf::stats(env.chip);
    EXPECT_GT(after.erases, before.erases);
    EXPECT_LE(after.erases - before.erases, 3u);  // at most three sectors a pass
    EXPECT_GT(free_after, free_before);
    EXPECT_EQ(read_all(env, 50), keep);
    EXPECT_EQ(read_all(env, 1), pattern(4000, 59));
    // Every erase is counted in the sector's header, across mounts.
    ASSERT_GT(env.remount(), 0);
    // Taken after the remount, because a mount can erase sectors too. The chip model's own
    // counters are the independent measure for the counts kept by the partition.
    auto st = nf::stats(env.chip);
    FfsSectorInfo si{};
    for (uint32_t i = 0; ffs_sector_info(kPart, i, &si) == 0; ++i) {
      EXPECT_EQ(si.erase_count, st.sector_erases[si.index]) << i;
    }
    EXPECT_EQ(read_all(env, 50), keep);
  });
}

TEST(FfsGc, CoveredNodesGoAndPartlyCoveredNodesAreRewritten) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    auto a = pattern(4096, 1);
    write_sync(1, a);
    auto b = pattern(4096, 2);
    write_sync(1, b);
    EXPECT_EQ(data_node_count(1), 2u);
    ffs_clean(kPart);
    EXPECT_EQ(data_node_count(1), 1u);
    EXPECT_EQ(read_all(env, 1), b);

    auto c = pattern(4000, 3);
    write_sync(1, c);  // leaves bytes 4000-4095 of b uncovered
    EXPECT_EQ(data_node_count(1), 2u);
    FfsPartition* p = ffs_partition(kPart);
    // The change count is raised by hand before a pass that is to rewrite the file's nodes.
    // Dropping the fully covered node with ffs_clean above needed no such step.
    file(1)->changes = 1000;
    ffs_gc_run(p, 0);
    EXPECT_EQ(data_node_count(1), 2u);  // c and a 96-byte piece of b
    std::vector<uint8_t> want = c;
    want.insert(want.end(), b.begin() + 4000, b.end());
    EXPECT_EQ(read_all(env, 1), want);
    // The count was 2 before the pass as well, so it cannot tell a rewritten b from the old one.
    // Finding exactly one data node of length 96 (4096 - 4000) can.
    uint32_t small = 0;
    FfsFile* f = file(1);
    for (uint32_t i = 0; i < f->nodes->count; ++i) {
      FfsNodeRef* r = obuf_at<FfsNodeRef>(f->nodes, int32_t(i));
      if ((r->flags & FFS_NODE_KIND) == FFS_NODE_DATA && r->kind.a == 96) ++small;
    }
    EXPECT_EQ(small, 1u);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(env, 1), want);
  });
}

TEST(FfsGc, FragmentedFilesAreCompactedAndVersionsRenumbered) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    std::vector<uint8_t> all;
    // Each piece is synced by itself at the current end of the file, which leaves 40 nodes of 20
    // bytes. The pass must join them into a single node of 800 bytes.
    for (int i = 0; i < 40; ++i) {
      auto part = pattern(20, uint32_t(i));
      write_sync(1, part, uint32_t(all.size()));
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(data_node_count(1), 40u);
    FfsPartition* p = ffs_partition(kPart);
    file(1)->changes = 1000;
    ffs_gc_run(p, 0);
    EXPECT_EQ(data_node_count(1), 1u);
    EXPECT_EQ(read_all(env, 1), all);

    // Versions close to the limits are renumbered: lowest 0 goes on at
    // current + 1, lowest above 0 starts again at 0.
    auto b = pattern(300, 5);
    write_sync(2, b);
    FfsFile* f = file(2);
    // The version range is set by hand and written out with ffs_sync_file, sparing thousands of
    // real syncs. With lowest at 0 the pass continues upwards: 16001 + 1 = 16002, and lowest
    // follows since nothing older remains.
    f->lowest = 0;
    f->current = 16001;
    ASSERT_EQ(ffs_sync_file(f, 0, 16001), 1);
    file(2)->changes = 1000;
    ffs_gc_run(p, 0);
    EXPECT_EQ(file(2)->current, 16002);
    EXPECT_EQ(file(2)->lowest, 16002);
    ASSERT_GT(env.remount(), 0);
    EXPECT_EQ(read_all(env, 2), b);
    // After a remount this value comes from flash, so the renumbering was stored and not just kept
    // in memory.
    EXPECT_EQ(file(2)->current, 16002);
    f = file(2);
    f->lowest = 32001;
    f->current = 32001;
    ffs_sync_file(f, 32001, 32001);
    FfsFile* g = file(2);
    // The refs in memory get the same version as the record. Otherwise the file's data nodes would
    // lie outside the range 32001-32001 that was just set.
    for (uint32_t i = 0; i < g->nodes->count; ++i) obuf_at<FfsNodeRef>(g->nodes, int32_t(i))->version = 32001;
    g->changes = 1000;
    ffs_gc_run(ffs_partition(kPart), 0);  // a new record since the remount
    EXPECT_EQ(file(2)->current, 0);
    EXPECT_EQ(read_all(env, 2), b);
    EXPECT_EQ(read_all(env, 1), all);
  });
}

TEST(FfsGc, WearIsSpreadOverTheSectors) {
  ffsenv::run(ffsenv::j3_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    // 150 x 16000 is 2.4 million bytes, about one and a half times the 12 x 128 KiB partition,
    // while only 48000 stay live. Sectors must be erased and reused to take it all.
    for (int i = 0; i < 150; ++i) {
      write_sync(uint32_t(1 + i % 3), pattern(16000, uint32_t(i)));
    }
    std::vector<uint32_t> counts;
    FfsSectorInfo si{};
    for (uint32_t i = 0; ffs_sector_info(kPart, i, &si) == 0; ++i) counts.push_back(si.erase_count);
    uint32_t lo = *std::min_element(counts.begin(), counts.end());
    uint32_t hi = *std::max_element(counts.begin(), counts.end());
    EXPECT_GE(lo, 2u);
    EXPECT_LE(hi - lo, 3u);
    // Writes 147, 148 and 149 are the last to files 1, 2 and 3, as 147 % 3 is 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_all(env, uint32_t(1 + i)), pattern(16000, uint32_t(147 + i)));
  });
}

TEST(FfsPartitions, RepartitionMovesDataOffLeavingSectors) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    // Start on sectors 4-15, then move to 10-21.
    FfsSectorMap m{};
    ffs_bmap_init(&m, flashenv::kBase, 35, 1);
    ffs_bmap_sec_add(&m, 4, 12);
    // A successful mount returns the usable bytes: 20 of each 65536-byte sector are not counted,
    // giving 12 x 65516 = 786192.
    ASSERT_EQ(ffs_init(kPart, &m, 0), int32_t(12 * (0x10000 - 20)));
    std::vector<std::vector<uint8_t>> files;
    for (uint32_t i = 0; i < 8; ++i) {
      files.push_back(pattern(9000, i));
      write_sync(i, files.back());
    }
    FfsSectorMap n{};
    ffs_bmap_init(&n, flashenv::kBase, 35, 1);
    ffs_bmap_sec_add(&n, 10, 12);
    // Sectors 4-9 leave, 10-15 stay and 16-21 join. The count is 12 before and after, so the index
    // checks below are what show the change.
    EXPECT_EQ(ffs_repartition(kPart, &n, 3), 1);
    FfsPartitionStat st{};
    ASSERT_EQ(ffs_stat(kPart, &st), 0);
    EXPECT_EQ(st.sectors, 12u);
    FfsSectorInfo si{};
    for (uint32_t i = 0; ffs_sector_info(kPart, i, &si) == 0; ++i) {
      EXPECT_GE(si.index, 10);
      EXPECT_LE(si.index, 21);
    }
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(read_all(env, i), files[i]) << i;
    ASSERT_EQ(ffs_exit(kPart), 0);
    // Mounting with the new map alone shows that no file still depends on a sector that left.
    ASSERT_GT(ffs_init(kPart, &n, 0), 0);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(read_all(env, i), files[i]) << i;
    // A second partition cannot take sectors of the first, nor a
    // protected sector be part of a writable partition.
    FfsSectorMap o{};
    ffs_bmap_init(&o, flashenv::kBase, 35, 1);
    // Sectors 21-22 overlap the first partition in 21 alone, and that is enough to refuse the
    // mount. The same call with 25-27 then succeeds.
    ffs_bmap_sec_add(&o, 21, 2);
    EXPECT_EQ(ffs_init(FFS_PARTITION_USR1, &o, 0), -1);
    ffs_bmap_init(&o, flashenv::kBase, 35, 1);
    ffs_bmap_sec_add(&o, 25, 3);
    EXPECT_GT(ffs_init(FFS_PARTITION_USR1, &o, 0), 0);
    EXPECT_EQ(ffs_exit(FFS_PARTITION_USR1), 0);
  });
}

TEST(FfsPartitions, ProtectedSectorsOnlyInReadOnlyPartitions) {
  ffsenv::Layout l = ffsenv::amd_layout();
  // Sector 6 lies within the partition's 4-34. One protected sector makes the writable mount fail
  // as a whole, while the same map is accepted read-only.
  l.chip.protected_sectors = {6};
  ffsenv::run(l, [](Env& env) {
    EXPECT_EQ(env.mount(), -1);
    FfsSectorMap m = env.map;
    EXPECT_GT(ffs_init(kPart, &m, FFS_PFLAG_READONLY), 0);
  });
}

TEST(FfsLed, FlashActivityDrivesLedSeven) {
  ffsenv::run(ffsenv::amd_layout(), [](Env& env) {
    ASSERT_GT(env.mount(), 0);
    // Static so that the callback can reach it without a capture. It is reset separately because a
    // static keeps its value if the test is repeated in one process.
    static int changes;
    changes = 0;
    hw::gpio::watch(63, [](void*, unsigned, bool) { ++changes; }, nullptr);
    hw::wr32(qn7k_gpio_bank_base(63) + QN7K_GPIO_MKOUT, 1u << 15);
    write_sync(1, pattern(100, 1));
    // More than four level changes for one small write and sync show that the pin is switched
    // repeatedly; it must end low.
    EXPECT_GT(changes, 4);
    EXPECT_FALSE(hw::gpio::pin_output_level(63));
    // Removed before the harness unmounts the partition, so the callback does not outlive the
    // test.
    hw::gpio::watch(63, nullptr, nullptr);
  });
}

}  // namespace
