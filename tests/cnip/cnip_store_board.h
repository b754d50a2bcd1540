// A board for the storage tests: the NOR boot flash with its FFS
// partitions mounted and the NV memory service running, inside the
// executive; and access to the files the stores write.
#pragma once

#include <cstdint>
#include <string>

#include "firmware/cnip/cnip_nvblm.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/storage_tags/flash_fixture.h"

namespace storetest {

using cniptest::Bytes;

// Mounts the partitions (as the image's start does) for the length of a
// scope; unmounts them and stops the NV memory service at its end.
struct StoreBoard {
  tagtest::BoardScope board;
  explicit StoreBoard(const tagtest::BoardSetup& s = {});
  ~StoreBoard();
  hw::norflash::Chip* chip() { return board.b.chip; }
};

// A board whose flash lives in a file, kept across StoreBoards (and
// executives): the second and later boards see what the last left.
tagtest::BoardSetup backed_by(const std::string& file, bool fresh);
std::string state_file(const char* name);

// The whole content of an FFS file (by the OSSI partition rule), empty when
// there is none.
Bytes file_bytes(uint32_t id);
// Replaces an FFS file's content (synced).
void put_file(uint32_t id, const Bytes& content);

// Gives the CPU to the lower-priority threads (the syncer, the NV
// write-back) until they have written what is dirty.
void settle();

// The control byte of block k of an open file's RAM area.
uint8_t ram_ctl(cnip_nvblm* h, uint16_t k);

}  // namespace storetest
