// The NV memory block store: small sets of records in one OSSI NV area.
// The area's data is a block memory (cnip_blockmem) of 256-byte blocks,
// held in a RAM image that grows in steps of 16 blocks and is written back
// as a whole when the owner syncs it (OSSI shadow mode: the write-back
// thread writes it to flash).  An area id of -1 keeps the same store in
// RAM only.  A handle belongs to one thread and has no lock.
//
// Stored data (behind the OSSI area header), little-endian: u16 block
// count, u8 64 (256-byte blocks), u8 0, then the blocks; an area of n
// blocks holds 4 + 256 x n bytes.  The area never shrinks.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_blockmem.h"

constexpr int32_t CNIP_NVM_RAM_ONLY = -1;
constexpr uint32_t CNIP_NVM_BLOCK = 256;
constexpr uint32_t CNIP_NVM_PAYLOAD = CNIP_NVM_BLOCK - CNIP_BLM_BLKHDR_SIZE;
constexpr uint32_t CNIP_NVM_STEP = 16;  // blocks added at a time

struct cnip_nvm {
  uint32_t size;    // of the image in bytes
  uint32_t blocks;  // block count
  int32_t nvm_id;   // CNIP_NVM_RAM_ONLY: no NV area
  uint8_t* image;   // the area's data in RAM
  cnip_blm* blm;    // the block memory over the image; null when the
                    // stored data is no block memory of 256-byte blocks
};

// A handle, or null when the area cannot be created or mapped or memory
// runs out.  Stored data that is not a block memory of 256-byte blocks (or
// whose count exceeds the data) is reported; the handle is returned all
// the same, and its record operations fail without touching the data.
cnip_nvm* cnip_nvm_open(int32_t nvm_id);
// As cnip_blm_sizeof, cnip_blm_read.
int cnip_nvm_sizeof(cnip_nvm* h, uint16_t rec);
int cnip_nvm_read(cnip_nvm* h, uint16_t rec, void* buffer, uint32_t size);
// Resizes record *rec (0: a new one; the head is stored back), growing
// the area when blocks run out, and writes the bytes.  Bytes written, or
// -12 when the record cannot be made even after growing.  Does not sync.
int cnip_nvm_write(cnip_nvm* h, uint16_t* rec, const void* data, uint32_t bytes);
// Frees the record; the record number.
uint16_t cnip_nvm_purge(cnip_nvm* h, uint16_t rec);
// Writes the area back; with remap the area is then released and mapped
// again.  0, or -1.  RAM only: 0.
int cnip_nvm_sync(cnip_nvm* h, bool remap);
// Releases the area and frees the handle; changes not synced are lost.
// 0 (also for null), -1 when the area could not be released.
int cnip_nvm_close(cnip_nvm* h);
