// NV memory areas across a board reset and a kill of the process, and the
// failure paths of the write-back: a failure is reported to the area it
// belongs to, and the area's good contents stay in flash.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_hwinit.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/support/board_process.h"
#include "tests/support/exec_fixture.h"

namespace {

using tagtest::BoardScope;
using tagtest::BoardSetup;

// Waits until the write-back thread has written everything queued.
void drain() {
  for (int i = 0; i < 100000 && (req_list != nullptr || ossi_sync_thread_busy); ++i) _OssiThreadDelay(1);
}

int file_byte(uint32_t id, uint32_t offset) {
  uint8_t v = 0;
  return ffs_read(ossi_nvmem_partition(id), id, offset, &v, 1) == 1 ? v : -1;
}

void shutdown_storage() {
  ossi_nvmem_exit();
  ffs_exit(PARTTAB_SYS0);
  ffs_exit(PARTTAB_USR1);
  ossiUserPartition = ossiSysPartition = PARTTAB_SYS0;
}

std::string state_file(const char* name) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name + std::to_string(getpid());
}

// Maps area 784 (shadow mode, 64 bytes) after hw_init on the given setup.
void map_config(std::vector<uint8_t>& cfg) {
  uint32_t size = 0;
  ASSERT_EQ(OssiNvMemCreate(784, &size, 0), 0);
  ASSERT_EQ(OssiNvMemMap(784, cfg.data(), uint32_t(cfg.size()), OSSI_NVMEM_SHADOW, 0), 0);
}

TEST(NvMemPersist, SurvivesABoardReset) {
  std::string file = state_file("nv-reset-");
  testenv::run_in_executive([&] {
    BoardSetup s;
    s.backing_file = file;
    BoardScope board(s);
    ASSERT_EQ(hw_init(), 0);
    std::vector<uint8_t> cfg(64, 0);
    map_config(cfg);
    std::memcpy(cfg.data(), "synced", 6);
    ASSERT_EQ(OssiNvMemSync(784), 0);
    drain();
    std::memcpy(cfg.data(), "unsynced", 8);  // never synced: lost at the reset
    shutdown_storage();
  });
  testenv::run_in_executive([&] {
    BoardSetup s;
    s.backing_file = file;
    s.write_boot_flash = false;  // the flash as the last run left it
    BoardScope board(s);
    ASSERT_EQ(hw_init(), 0);
    std::vector<uint8_t> cfg(64, 0xEE);
    map_config(cfg);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cfg.data()), 6), "synced");
    EXPECT_EQ(cfg[6], 0);
    shutdown_storage();
  });
  std::remove(file.c_str());
}

TEST(NvMemPersist, SurvivesAKillOfTheProcess) {
  std::string file = state_file("nv-kill-");
  testenv::BoardProcess child;
  ASSERT_TRUE(child.fork([&] {
    testenv::run_in_executive([&] {
      BoardSetup s;
      s.backing_file = file;
      tagtest::Board b = tagtest::board_up(s);
      if (hw_init() != 0) _exit(3);
      std::vector<uint8_t> cfg(64, 0);
      uint32_t size = 0;
      if (OssiNvMemCreate(784, &size, 0) != 0) _exit(4);
      if (OssiNvMemMap(784, cfg.data(), 64, OSSI_NVMEM_SHADOW, 0) != 0) _exit(5);
      for (int round = 1; round <= 3; ++round) {
        cfg[0] = uint8_t(round);
        if (OssiNvMemSync(784) != 0) _exit(6);
        drain();
      }
      cfg[0] = 99;  // changed but not synced when the process dies
      kill(getpid(), SIGKILL);
    });
    return 7;
  }));
  const int status = child.wait_exit(60000);
  ASSERT_NE(status, -1) << child.seen();
  ASSERT_NE(child.term_signal(), 0) << "child exit " << status;
  testenv::run_in_executive([&] {
    BoardSetup s;
    s.backing_file = file;
    s.write_boot_flash = false;
    BoardScope board(s);
    ASSERT_EQ(hw_init(), 0);
    std::vector<uint8_t> cfg(64, 0xEE);
    map_config(cfg);
    EXPECT_EQ(cfg[0], 3);
    shutdown_storage();
  });
  std::remove(file.c_str());
}

// Fills a partition until not even the file system's reserve is left.
void fill_partition(uint32_t part) {
  // Data that does not compress.
  std::vector<uint8_t> chunk(4096);
  uint32_t x = 12345;
  for (uint32_t pos = 0;; pos += 4096) {
    for (auto& c : chunk) c = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    if (ffs_write(part, 0x100, pos, chunk.data(), 4096) != 4096) break;
    if (ffs_sync(part, 0x100) < 0) break;
  }
  // Mapped write-backs may use the reserve: eat it.
  for (uint32_t size = 4096;; size += 4096) {
    if (ffs_resize(part, 0x101, size) != 0 || ffs_sync(part, 0x101) < 0) break;
    auto* m = static_cast<uint8_t*>(ffs_mmap(part, nullptr, 4096, 0x101, size - 4096));
    if (m == nullptr) break;
    for (uint32_t i = 0; i < 4096; ++i) m[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    bool ok = ffs_msync(part, 0x101) == 0;
    ffs_munmap(part, 0x101);
    if (!ok) break;
  }
}

TEST(NvMemPersist, WriteBackFailureGoesToItsOwnAreaAndKeepsTheGoodContents) {
  testenv::run_in_executive([] {
    BoardScope board;
    ASSERT_EQ(hw_init(), 0);
    uint32_t size = 0;
    // Area 512 in "SYS0", area 0x800300 in "USR1".
    const uint32_t kUser = 0x800300;
    std::vector<uint8_t> a(16 * 1024), b(32);
    ASSERT_EQ(OssiNvMemCreate(512, &size, 0), 0);
    ASSERT_EQ(OssiNvMemCreate(kUser, &size, 0), 0);
    ASSERT_EQ(OssiNvMemMap(512, a.data(), uint32_t(a.size()), OSSI_NVMEM_SHADOW, 0), 0);
    ASSERT_EQ(OssiNvMemMap(kUser, b.data(), uint32_t(b.size()), OSSI_NVMEM_SHADOW, 0), 0);
    std::memset(a.data(), 0x11, a.size());
    ASSERT_EQ(OssiNvMemSync(512), 0);
    ASSERT_EQ(OssiNvMemSync(kUser), 0);
    drain();
    fill_partition(PARTTAB_SYS0);
    std::memset(a.data(), 0x22, a.size());
    ASSERT_EQ(OssiNvMemSync(512), 0);  // queued; the write-back fails later
    drain();
    // Another area's sync is not charged with that failure...
    b[0] = 7;
    EXPECT_EQ(OssiNvMemSync(kUser), 0);
    drain();
    EXPECT_EQ(file_byte(kUser, 12), 7);
    // ...the failing area hears of it, once.
    EXPECT_EQ(OssiNvMemSync(512), OSSI_EIO);
    drain();
    // Its file still holds the contents last written.
    EXPECT_EQ(file_byte(512, 12), 0x11);
    EXPECT_EQ(file_byte(512, 12 + 16 * 1024 - 1), 0x11);
    // The write-back queued by that sync failed as well (still full); with
    // room again, the next sync reports it and writes the new contents.
    ASSERT_EQ(ffs_remove(PARTTAB_SYS0, 0x100), 0);
    ASSERT_EQ(ffs_remove(PARTTAB_SYS0, 0x101), 0);
    EXPECT_EQ(OssiNvMemSync(512), OSSI_EIO);
    drain();
    EXPECT_EQ(OssiNvMemSync(512), 0);
    drain();
    EXPECT_EQ(file_byte(512, 12 + 100), 0x22);
    OssiNvMemRelease(OSSI_NVMEM_ALL);
    shutdown_storage();
  });
}

}  // namespace
