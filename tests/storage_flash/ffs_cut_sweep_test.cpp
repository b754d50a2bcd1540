// Power cut at every program and erase of an operation: for each, the
// partition is restored to the state before the operation, the operation
// is run with power cut at that point (in the middle of the program, and
// again just after it), and the next mount must show every file as it was
// before the operation or as it is after it.  The operations are the ones
// whose ordering of node writes makes them atomic: sync, shrink, removal,
// mapped write-back, and the collection passes that move, drop and rewrite
// nodes and renumber versions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "firmware/storage/ffs.h"
#include "firmware/storage/ffs_core.h"
#include "firmware/storage/ffs_file.h"
#include "firmware/storage/ffs_gc.h"
#include "tests/storage_flash/ffs_env.h"

namespace nf = hw::norflash;
using ffsenv::kPart;
using ffsenv::pattern;

namespace {

using Contents = std::map<uint32_t, std::vector<uint8_t>>;  // absent files are not in it

Contents all_files() {
  Contents c;
  uint32_t ids[64];
  int32_t n = ffs_readdir(kPart, 0, 64, ids);
  for (int32_t i = 0; i < n; ++i) {
    FfsFileInfo info{};
    info.form = 1;
    if (ffs_info(kPart, ids[i], &info) != 0) continue;
    std::vector<uint8_t> v(info.size);
    if (info.size != 0 && ffs_read(kPart, ids[i], 0, v.data(), info.size) != int32_t(info.size)) {
      v.assign(1, 0xEE);  // unreadable: never an allowed content
      v.resize(info.size + 1);
    }
    c[ids[i]] = v;
  }
  return c;
}

void write_sync(uint32_t file, const std::vector<uint8_t>& data, uint32_t pos = 0) {
  ASSERT_EQ(ffs_write(kPart, file, pos, data.data(), uint32_t(data.size())), int32_t(data.size()));
  ASSERT_GE(ffs_sync(kPart, file), 0);
}

struct Scenario {
  std::function<void()> setup;  // its results are synced
  std::function<void()> op;     // the operation that is cut; none: the mount
};

// A small partition keeps each of the many mounts quick: three J3 blocks.
ffsenv::Layout small_layout() {
  ffsenv::Layout l = ffsenv::j3_layout();
  l.count = 3;
  return l;
}

void sweep(const Scenario& sc, ffsenv::Layout layout = small_layout()) {
  ffsenv::run(layout, [&](ffsenv::Env& env) {
    uint32_t size = nf::size(env.chip);
    ASSERT_GT(env.mount(), 0);
    sc.setup();
    ASSERT_EQ(env.unmount(), 0);
    std::vector<uint8_t> image(size);
    nf::peek(env.chip, 0, image.data(), size);

    auto fresh_chip = [&](const std::vector<uint8_t>& img) {
      nf::detach(env.chip);
      env.chip = nf::attach(layout.chip);
      nf::poke(env.chip, 0, img.data(), img.size());
    };

    // The runs must repeat exactly: the drivers poll erases, so each run
    // starts on a tick.
    // The write cursor comes from the header CRCs summed by every mount of
    // this boot: each run starts from the same sum.
    auto on_tick = [] {
      rtems_task_wake_after(1);
      ffsc.seed = 0;
    };
    // The run without a cut: the contents before and after, and where the
    // programs and erases of the operation are.
    fresh_chip(image);
    ASSERT_GT(env.mount(), 0);
    Contents before = all_files();
    ASSERT_EQ(env.unmount(), 0);
    // The operation: sc.op after a mount, or the mount itself (its scan and
    // the collection that follows it).
    auto start = [&]() -> uint64_t {
      on_tick();
      if (!sc.op) return nf::stats(env.chip).bus_writes;
      EXPECT_GT(env.mount(), 0);
      on_tick();
      return nf::stats(env.chip).bus_writes;
    };
    auto run_op = [&] {
      if (sc.op) {
        sc.op();
      } else {
        env.mount();
      }
    };
    fresh_chip(image);
    uint64_t w0 = start();
    nf::record_operations(env.chip, true);
    run_op();
    std::vector<uint64_t> ops = nf::recorded_operations(env.chip);
    nf::record_operations(env.chip, false);
    Contents after = all_files();
    ASSERT_EQ(env.unmount(), 0);
    ASSERT_FALSE(ops.empty());

    std::set<uint32_t> ids;
    for (const auto& [id, v] : before) ids.insert(id);
    for (const auto& [id, v] : after) ids.insert(id);
    uint32_t cuts = 0;
    for (uint64_t at : ops) {
      for (uint64_t extra : {0u, 1u}) {
        fresh_chip(image);
        ASSERT_EQ(start(), w0) << "the runs must repeat exactly";
        nf::cut_power_after_writes(env.chip, at - w0 + extra);
        run_op();
        bool cut = !nf::powered(env.chip);
        env.unmount();
        fda_shutdown();
        fda_init();
        std::vector<uint8_t> left(size);
        nf::peek(env.chip, 0, left.data(), size);
        fresh_chip(left);
        ASSERT_GT(env.mount(), 0) << "write " << (at - w0 + extra);
        Contents now = all_files();
        for (uint32_t id : ids) {
          auto b = before.find(id);
          auto a = after.find(id);
          auto n = now.find(id);
          bool same_before = (b == before.end()) ? n == now.end() : (n != now.end() && n->second == b->second);
          bool same_after = (a == after.end()) ? n == now.end() : (n != now.end() && n->second == a->second);
          EXPECT_TRUE(same_before || same_after)
              << "file " << id << " after a cut at write " << (at - w0 + extra) << " of the operation";
        }
        for (const auto& [id, v] : now) EXPECT_TRUE(ids.count(id)) << "file " << id << " appeared";
        ASSERT_EQ(env.unmount(), 0);
        cuts += cut;
      }
      if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(cuts, ops.size());  // most cut points fall inside the operation
  });
}

TEST(FfsCutSweep, Sync) {
  sweep({[] { write_sync(1, pattern(700, 1)); },
         [] {
           auto b = pattern(900, 2);
           ffs_write(kPart, 1, 300, b.data(), 900);
           ffs_sync(kPart, 1);
         }});
}

TEST(FfsCutSweep, ShrinkWithPendingWrites) {
  sweep({[] { write_sync(1, pattern(5000, 1)); },
         [] {
           auto b = pattern(600, 3);
           ffs_write(kPart, 1, 100, b.data(), 600);
           ffs_resize(kPart, 1, 450);
         }});
}

TEST(FfsCutSweep, ShrinkOfAFileNeverSynced) {
  sweep({[] { write_sync(2, pattern(300, 2)); },
         [] {
           auto b = pattern(2000, 4);
           ffs_write(kPart, 1, 0, b.data(), 2000);
           ffs_resize(kPart, 1, 700);
         }});
}

TEST(FfsCutSweep, Remove) {
  sweep({[] {
           write_sync(1, pattern(5000, 1));
           write_sync(2, pattern(300, 2));
         },
         [] { ffs_remove(kPart, 1); }});
}

TEST(FfsCutSweep, MappedWriteBack) {
  sweep({[] { write_sync(1, pattern(3000, 1)); },
         [] {
           auto* m = static_cast<uint8_t*>(ffs_mmap(kPart, nullptr, 2000, 1, 500));
           if (m == nullptr) return;
           m[10] ^= 1;
           m[700] ^= 2;
           m[1999] ^= 4;
           ffs_msync(kPart, 1);
           ffs_munmap(kPart, 1);
         }});
}

TEST(FfsCutSweep, MountCollectionDropsCoveredNodesAndMovesLiveOnes) {
  sweep({[] {
           write_sync(1, pattern(3000, 1));
           write_sync(2, pattern(2000, 2));
           write_sync(1, pattern(3000, 3));  // the first version is covered
           write_sync(3, pattern(1000, 4));
           write_sync(2, pattern(500, 5), 700);
         },
         nullptr});
}

TEST(FfsCutSweep, CollectionRewritesPiecesAndCompactsFiles) {
  sweep({[] {
           write_sync(1, pattern(4096, 1));
           write_sync(1, pattern(4000, 2));  // 96 bytes of the first stay uncovered
           for (uint32_t i = 0; i < 12; ++i) write_sync(2, pattern(20, i), i * 20);  // fragmented
         },
         [] {
           FfsPartition* p = ffs_partition(kPart);
           for (uint32_t id : {1u, 2u}) ffs_find_file(p, id)->changes = 1000;
           ffs_gc_run(p, 0);
         }});
}

TEST(FfsCutSweep, CollectionRenumbersVersions) {
  // A file whose versions came near the top: current 32001, lowest not 0.
  sweep({[] {
           write_sync(1, pattern(2500, 1));
           ffs_find_file(ffs_partition(kPart), 1)->current = 32000;
           write_sync(1, pattern(2500, 2));  // version 32001 over version 0
           ffs_clean(kPart);                 // drops the covered node: lowest 32001
         },
         [] {
           FfsPartition* p = ffs_partition(kPart);
           ffs_find_file(p, 1)->changes = 1000;
           ffs_gc_run(p, 0);
         }});
}

TEST(FfsCutSweep, SyncOnTheAmdChip) {
  ffsenv::Layout l = ffsenv::amd_layout();
  l.count = 6;
  sweep({[] { write_sync(1, pattern(300, 1)); },
         [] {
           auto b = pattern(200, 2);
           ffs_write(kPart, 1, 250, b.data(), 200);
           ffs_sync(kPart, 1);
         }},
        l);
}

}  // namespace
