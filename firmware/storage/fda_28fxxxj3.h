// Driver of Intel StrataFlash chips (28F J3, and P33 with parameter blocks,
// whose blocks power up locked and are unlocked at open).  Each buffered
// program is waited for before the next chunk, so only erases run on in
// the background; an access elsewhere on the chip suspends a running erase
// and resumes it afterwards.
#pragma once

#include <cstdint>

#include "firmware/storage/fda_dev.h"

struct Fda28Desc {
  uint32_t manufacturer;
  uint32_t device;
  uint32_t blocks;
  uint32_t flags;   // bit 0: P33 family
  uint32_t bottom;  // the first `bottom` blocks are 128 KiB / bottom
  uint32_t top;     // the last `top` blocks are 128 KiB / top
};
extern const Fda28Desc fda_28fxxxj3_desc[];
constexpr uint32_t FDA28_P33 = 0x1;

// The device record of this driver: the common fields, then its own.
struct Fda28Device {
  FdaDevice dev;
  uint32_t state;          // write state machine as last seen, 0-6 (below)
  int32_t erase_block;     // -1 none
  int32_t program_block;   // -1 none
  uint32_t bank;           // static-memory bank used for reads
  uint32_t flags;
  uint32_t bottom;
  uint32_t top;
  uint32_t buffer_bytes;   // 32 or 64
};
// States: 0 idle, 1 programming, 2 program suspended, 3 erasing, 4 erase
// suspended, 5 erasing and programming, 6 both suspended.

extern const FdaDevOps fda_28fxxxj3_devops;
// Set when the StrataFlash at 0x04000000 (the boot flash) has been opened.
extern bool fda_28fxxxj3_is_boot;

FdaDevice* fda_28fxxxj3_open(uint32_t base, void* arg);
int fda_28fxxxj3_close(FdaDevice* dev);
int fda_28fxxxj3_read(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, void* buf, uint32_t flags);
int fda_28fxxxj3_write(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, const void* data,
                       uint32_t flags);
int fda_28fxxxj3_erase(FdaDevice* dev, const uint32_t* sectors, uint32_t count, uint32_t flags);

// The board reset hook of the boot flash: leaves the chip in read-array
// mode with nothing suspended, for the boot loader.
void fda_28fxxxj3_reset_fn();
// The same sequence at a given address.
void fda_28fxxxj3_swreset(uint32_t address);
