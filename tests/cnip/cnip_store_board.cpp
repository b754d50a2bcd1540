/*
 * Sets up and tears down the flash storage a test runs on, and reads or replaces whole FFS files
 * beneath the stores. Both file helpers ask ossi_file_partition where an id lives, so callers pass
 * only the id. state_file and backed_by together let a later board reopen the flash an earlier one
 * left.
 */
#include "tests/cnip/cnip_store_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_hwinit.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "tests/support/temp_dir.h"

namespace storetest {

StoreBoard::StoreBoard(const tagtest::BoardSetup& s) : board(s) { EXPECT_EQ(hw_init(), 0); }

StoreBoard::~StoreBoard() {
  // The NV memory service stops before the partitions are unmounted.
  ossi_nvmem_exit();
  ffs_exit(PARTTAB_SYS0);
  ffs_exit(PARTTAB_USR1);
  ossiUserPartition = ossiSysPartition = PARTTAB_SYS0;
}

tagtest::BoardSetup backed_by(const std::string& file, bool fresh) {
  tagtest::BoardSetup s;
  s.backing_file = file;
  s.write_boot_flash = fresh;
  return s;
}

std::string state_file(const char* name) {
  static const std::string dir = testenv::temp_dir("cnip-state");
  return dir + "/" + name;
}

Bytes file_bytes(uint32_t id) {
  uint32_t part = ossi_file_partition(id);
  FfsFileInfo info{};
  info.form = 1;
  if (ffs_info(part, id, &info) != 0) return {};
  Bytes b(info.size);
  // A short read gives the same empty result as a missing file.
  if (info.size != 0 && ffs_read(part, id, 0, b.data(), info.size) != int32_t(info.size)) return {};
  return b;
}

void put_file(uint32_t id, const Bytes& content) {
  uint32_t part = ossi_file_partition(id);
  ASSERT_EQ(ffs_resize(part, id, 0), 0);
  if (!content.empty()) {
    ASSERT_EQ(ffs_write(part, id, 0, content.data(), uint32_t(content.size())), int32_t(content.size()));
  }
  ASSERT_GE(ffs_sync(part, id), 0);
}

void settle() { _OssiThreadDelay(2000); }

uint8_t ram_ctl(cnip_nvblm* h, uint16_t k) {
  // Blocks count from 1: with 64-byte blocks, block 3 starts 128 bytes past the header.
  return reinterpret_cast<uint8_t*>(h->blm)[CNIP_BLM_HDR_SIZE + (k - 1) * h->blocksize];
}

}  // namespace storetest
