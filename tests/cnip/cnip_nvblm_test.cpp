// NV block files on the board's flash: the file header and blocks in bytes,
// deleted and orphaned blocks, files that are not block files or are
// damaged, the directory, a syncer whose writes fail, and a close that
// must wait for its syncer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_nvblm.h"
#include "firmware/ossi/ossi.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "platform/executive/executive.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/cnip_store_testutil.h"
#include "tests/support/exec_fixture.h"

namespace {

using cniptest::Bytes;
using cniptest::hex;
using cniptest::to_hex;
using storetest::file_bytes;
using storetest::pattern;
using storetest::put_file;
using storetest::ram_ctl;
using storetest::settle;

constexpr uint32_t kFile = 259;  // the member CR file of device instance 0
const char* const kHeader64 = "6c 62 76 6e 40 00 00 00 00 00 00 00";

void on_board(const std::function<void()>& body) {
  testenv::run_in_executive([&] {
    storetest::StoreBoard board;
    body();
  });
}

// Block k of a file's bytes as hex (64-byte blocks).
std::string file_block(const Bytes& f, int k, size_t n = 64) {
  size_t at = 12 + size_t(k - 1) * 64;
  if (f.size() < at + n) return "(short)";
  return to_hex(f.data() + at, n);
}

Bytes block64(const std::string& head, const Bytes& data) {
  Bytes b = hex(head);
  b.insert(b.end(), data.begin(), data.end());
  b.resize(64, 0);
  return b;
}

Bytes record(uint8_t type, size_t n, uint8_t seed) {
  Bytes b = pattern(n, seed);
  b[0] = type;
  return b;
}

Bytes read_record(cnip_nvblm* h, uint16_t rec) {
  int n = cnip_nvblm_sizeof(h, rec);
  if (n < 0) return {};
  Bytes b(static_cast<size_t>(n));
  int got = cnip_nvblm_read(h, rec, b.data(), uint32_t(b.size()));
  b.resize(got < 0 ? 0 : size_t(got));
  return b;
}

TEST(NvBlockFile, ANewFileGetsItsHeaderAndRecordsReachItBlockByBlock) {
  on_board([] {
    cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(to_hex(file_bytes(kFile)), kHeader64);
    int total = -1;
    EXPECT_EQ(cnip_nvblm_dir(h, nullptr, 0, &total), 0);
    EXPECT_EQ(total, 0);
    Bytes data = record(1, 61, 0x20);
    uint16_t rec = 0;
    EXPECT_EQ(cnip_nvblm_write(h, &rec, data.data(), 61), 61);
    EXPECT_EQ(rec, 1);
    // Closed at once: the syncer has not run yet, the close lets it write.
    EXPECT_EQ(cnip_nvblm_close(h), 0);
    Bytes f = file_bytes(kFile);
    ASSERT_EQ(f.size(), 12u + 2 * 64);
    EXPECT_EQ(to_hex(f.data(), 12), kHeader64);
    // Block 1: in use and head (the dirty bit is not stored), 60 bytes,
    // next 2; block 2: in use, 1 byte, last, the rest of its payload zero.
    EXPECT_EQ(file_block(f, 1), to_hex(block64("03 3c 02 00", Bytes(data.begin(), data.begin() + 60))));
    EXPECT_EQ(file_block(f, 2), to_hex(block64("01 01 00 00", Bytes{data[60]})));

    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    EXPECT_EQ(read_record(h, 1), data);
    cnip_nvblm_dirent e[2] = {};
    EXPECT_EQ(cnip_nvblm_dir(h, e, 2, &total), 1);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(e[0].record, 1);
    EXPECT_EQ(e[0].data[0], 1);
    EXPECT_EQ(e[0].data[1], data[1]);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
  });
}

TEST(NvBlockFile, DeletedRecordsAreWrittenAsZeroBlocks) {
  on_board([] {
    cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    Bytes a = record(1, 61, 1), b = record(2, 10, 2);
    uint16_t ra = 0, rb = 0;
    cnip_nvblm_write(h, &ra, a.data(), uint32_t(a.size()));
    cnip_nvblm_write(h, &rb, b.data(), uint32_t(b.size()));
    ASSERT_EQ(rb, 3);
    settle();
    EXPECT_EQ(cnip_nvblm_del(h, ra), 0);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
    Bytes f = file_bytes(kFile);
    EXPECT_EQ(file_block(f, 1), to_hex(Bytes(64, 0)));
    EXPECT_EQ(file_block(f, 2), to_hex(Bytes(64, 0)));
    EXPECT_EQ(file_block(f, 3), to_hex(block64("03 0a 00 00", b)));
    // After the reload the blocks are free: a new record takes block 1.
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    int total = 0;
    cnip_nvblm_dir(h, nullptr, 0, &total);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(read_record(h, 3), b);
    uint16_t rc = 0;
    cnip_nvblm_write(h, &rc, a.data(), 5);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
  });
}

// Blocks that no record reaches when the file is closed: the tail of a
// shrunk record, and the rest of a deleted record whose head block a new
// record took before the syncer ran.  They stay in the file as they were
// and are freed at the next open.
TEST(NvBlockFile, BlocksNoRecordReachesAreFreedAtTheNextOpen) {
  struct Case {
    const char* what;
    std::function<void(cnip_nvblm*, uint16_t*)> change;
    int freed;
  } cases[] = {
      {"shrunk from 150 to 60 bytes",
       [](cnip_nvblm* h, uint16_t* r) {
         Bytes s = record(1, 60, 9);
         EXPECT_EQ(cnip_nvblm_write(h, r, s.data(), 60), 60);
       },
       2},
      {"deleted, its head reused at once",
       [](cnip_nvblm* h, uint16_t* r) {
         EXPECT_EQ(cnip_nvblm_del(h, *r), 0);
         Bytes c = record(2, 20, 5);
         *r = 0;
         EXPECT_EQ(cnip_nvblm_write(h, r, c.data(), 20), 20);
         EXPECT_EQ(*r, 1);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_board([&] {
      cnip_nvblm* h = nullptr;
      ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
      Bytes a = record(1, 150, 3);  // blocks 1, 2, 3
      uint16_t r = 0;
      cnip_nvblm_write(h, &r, a.data(), 150);
      settle();
      c.change(h, &r);
      EXPECT_EQ(cnip_nvblm_close(h), 0);
      Bytes before = file_bytes(kFile);
      EXPECT_EQ(file_block(before, 2, 4), "01 3c 03 00");  // as the first write left them
      EXPECT_EQ(file_block(before, 3, 4), "01 1e 00 00");

      cnip_set_dbg_mask(CNIP_DBG_BLOCKMEM);
      ::testing::internal::CaptureStdout();
      ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
      std::string out = ::testing::internal::GetCapturedStdout();
      cnip_set_dbg_mask(0);
      EXPECT_NE(out.find("cnip_blm_recover_orphans: " + std::to_string(c.freed) + " orphan blocks recovered\n"),
                std::string::npos)
          << out;
      int total = 0;
      cnip_nvblm_dir(h, nullptr, 0, &total);
      EXPECT_EQ(total, 1);
      EXPECT_EQ(ram_ctl(h, 2) & CNIP_BLM_INUSE, 0);
      EXPECT_EQ(cnip_nvblm_close(h), 0);
      Bytes after = file_bytes(kFile);
      EXPECT_EQ(file_block(after, 2), to_hex(Bytes(64, 0)));
      EXPECT_EQ(file_block(after, 3), to_hex(Bytes(64, 0)));
      EXPECT_EQ(file_block(after, 1, 4), file_block(before, 1, 4));
    });
  }
}

TEST(NvBlockFile, AnIdenticalRewriteMarksOnlyTheLastBlock) {
  on_board([] {
    cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    Bytes a = record(1, 150, 3);
    uint16_t r = 0;
    cnip_nvblm_write(h, &r, a.data(), 150);
    settle();
    for (uint16_t k = 1; k <= 3; ++k) EXPECT_EQ(ram_ctl(h, k) & CNIP_BLM_DIRTY, 0) << k;
    cnip_nvblm_write(h, &r, a.data(), 150);
    EXPECT_EQ(ram_ctl(h, 1) & CNIP_BLM_DIRTY, 0);
    EXPECT_EQ(ram_ctl(h, 2) & CNIP_BLM_DIRTY, 0);
    EXPECT_NE(ram_ctl(h, 3) & CNIP_BLM_DIRTY, 0);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
  });
}

// Files that are no block files, or damaged ones: the open's result, and
// the file as it was (a failed open writes nothing).
TEST(NvBlockFile, FilesThatAreNotSoundBlockFiles) {
  Bytes hdr = hex(kHeader64);
  auto file = [&](std::vector<Bytes> blocks, size_t extra = 0) {
    Bytes f = hdr;
    for (auto& b : blocks) f.insert(f.end(), b.begin(), b.end());
    f.resize(f.size() + extra, 0);
    return f;
  };
  Bytes one = block64("03 05 00 00", pattern(5, 1));
  struct Case {
    const char* what;
    Bytes content;
    uint32_t count;
    int result;
  } cases[] = {
      {"another first word", hex("6c 62 76 6f 40 00 00 00 00 00 00 00"), 512, -71},
      {"the cookie big-endian", hex("6e 76 62 6c 40 00 00 00 00 00 00 00 01 02 03"), 512, -71},
      {"one byte more than whole blocks", file({one, one, one}, 1), 512, -1},
      {"more blocks than the count", file({one, one, one, one, one}), 4, -1},
      {"a next number above the count", file({block64("03 3c 01 02", {}), one}), 512, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    on_board([&] {
      put_file(kFile, c.content);
      cnip_nvblm* h = reinterpret_cast<cnip_nvblm*>(1);
      EXPECT_EQ(cnip_nvblm_open(kFile, c.count, 64, &h), c.result);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(file_bytes(kFile), c.content);
    });
  }
}

TEST(NvBlockFile, AShortFileLeavesTheRestFree) {
  on_board([] {
    // Three one-block records; the file says nothing of the other 509.
    Bytes f = hex(kHeader64);
    for (uint8_t t = 1; t <= 3; ++t) {
      Bytes b = block64("03 02 00 00", Bytes{t, uint8_t(t * 16)});
      f.insert(f.end(), b.begin(), b.end());
    }
    put_file(kFile, f);
    cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    cnip_nvblm_dirent e[4] = {};
    int total = 0;
    EXPECT_EQ(cnip_nvblm_dir(h, e, 2, &total), 2);  // at most the entries given
    EXPECT_EQ(total, 3);
    EXPECT_EQ(e[1].record, 2);
    EXPECT_EQ(e[1].data[0], 2);
    EXPECT_EQ(e[1].data[1], 0x20);
    cnip_blm_stat st{};
    cnip_blm_stats(h->blm, &st);
    EXPECT_EQ(st.count, 512);
    EXPECT_EQ(st.used, 3);
    // A new record goes behind them, at the end of the file.
    uint16_t r = 0;
    Bytes d = record(4, 30, 1);
    cnip_nvblm_write(h, &r, d.data(), 30);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
    EXPECT_EQ(file_bytes(kFile).size(), 12u + 4 * 64);
    // A header cut short is taken for a new file.
    put_file(kFile, hex("6c 62 76"));
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
    EXPECT_EQ(to_hex(file_bytes(kFile)), kHeader64);
  });
}

TEST(NvBlockFile, WithoutAFileTheRecordsLiveInRam) {
  on_board([] {
    cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(CNIP_NVBLM_NO_FILE, 16, 64, &h), 0);
    EXPECT_EQ(h->syncer, 0u);
    Bytes a = record(3, 100, 1);
    uint16_t r = 0;
    EXPECT_EQ(cnip_nvblm_write(h, &r, a.data(), 100), 100);
    EXPECT_EQ(read_record(h, r), a);
    EXPECT_EQ(cnip_nvblm_del(h, r), 0);
    EXPECT_EQ(cnip_nvblm_sizeof(h, r), -1);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
    EXPECT_TRUE(file_bytes(0xFFFFFFFF).empty());
    EXPECT_EQ(cnip_nvblm_close(nullptr), 0);
    EXPECT_EQ(cnip_nvblm_open(kFile, 16, 260, &h), -22);
    EXPECT_EQ(cnip_nvblm_open(kFile, 16, 62, &h), -22);
    EXPECT_TRUE(file_bytes(kFile).empty());
    // A file that cannot be made.
    ASSERT_EQ(ffs_set_pflags(PARTTAB_SYS0, FFS_PFLAG_READONLY), 0);
    EXPECT_EQ(cnip_nvblm_open(kFile, 16, 64, &h), -9);
    ASSERT_EQ(ffs_set_pflags(PARTTAB_SYS0, 0), 0);
  });
}

// A block the syncer cannot write stays dirty, and is written with the
// next change that wakes the syncer.
TEST(NvBlockFile, ABlockWhoseWriteFailedIsWrittenLater) {
  on_board([] {
    cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    Bytes a = record(1, 20, 1), b = record(2, 20, 2), c = record(3, 20, 3);
    uint16_t ra = 0, rb = 0, rc = 0;
    cnip_nvblm_write(h, &ra, a.data(), 20);
    settle();
    ASSERT_EQ(ffs_set_pflags(PARTTAB_SYS0, FFS_PFLAG_READONLY), 0);
    ::testing::internal::CaptureStdout();
    cnip_nvblm_write(h, &rb, b.data(), 20);
    settle();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cnip_nvblm_sync: write error: 0 written.\n"), std::string::npos) << out;
    EXPECT_NE(ram_ctl(h, rb) & CNIP_BLM_DIRTY, 0);
    ASSERT_EQ(ffs_set_pflags(PARTTAB_SYS0, 0), 0);
    cnip_nvblm_write(h, &rc, c.data(), 20);
    settle();
    EXPECT_EQ(ram_ctl(h, rb) & CNIP_BLM_DIRTY, 0);
    Bytes f = file_bytes(kFile);
    EXPECT_EQ(file_block(f, rb), to_hex(block64("03 14 00 00", b)));
    EXPECT_EQ(file_block(f, rc), to_hex(block64("03 14 00 00", c)));
    EXPECT_EQ(cnip_nvblm_close(h), 0);
  });
}

// A syncer kept from ending: close gives up after 3 s and releases
// nothing; once the syncer is done a second close succeeds.
TEST(NvBlockFile, CloseWaitsThreeSecondsForItsSyncer) {
  on_board([] {
    static cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    Bytes a = record(1, 20, 1);
    uint16_t r = 0;
    cnip_nvblm_write(h, &r, a.data(), 20);
    // A thread above the syncer holds the file's mutex for 5 s.
    OssiThreadId t = 0;
    ASSERT_EQ(_OssiThreadCreate(
                  &t, 50, 4096,
                  [](uintptr_t, uintptr_t) {
                    _OssiMutexObtain(h->mutex, OSSI_WAIT_FOREVER);
                    _OssiThreadDelay(5000);
                    _OssiMutexRelease(h->mutex);
                  },
                  0, 0),
              0);
    ASSERT_EQ(_OssiThreadStart(t), 0);
    _OssiThreadDelay(10);
    uint32_t t0 = 0, t1 = 0;
    rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cnip_nvblm_close(h), -62);
    std::string out = ::testing::internal::GetCapturedStdout();
    rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t1);
    EXPECT_EQ(t1 - t0, 3000u);
    EXPECT_NE(out.find("cnip_nvblm_close: shutdown failed: 16\n"), std::string::npos) << out;
    EXPECT_EQ(read_record(h, r), a);  // still there
    _OssiThreadDelay(3000);
    EXPECT_EQ(cnip_nvblm_close(h), 0);
    EXPECT_EQ(file_block(file_bytes(kFile), 1), to_hex(block64("03 14 00 00", a)));
  });
}

}  // namespace
