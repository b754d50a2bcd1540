// Driver of 16-bit NOR chips with the AMD/JEDEC command set.  Command
// addresses are byte offsets 0xAAA and 0x1554 from the device base.  An
// erase started without FDA_SYNC goes on inside the chip after the call; a
// later access to another sector suspends it (0xB0) and resumes it (0x30)
// afterwards, an access to a sector being erased waits for its end.
#pragma once

#include <array>
#include <cstdint>

#include "firmware/storage/fda_dev.h"

struct Fda29Desc {
  uint32_t manufacturer;
  uint32_t device;
  uint32_t sectors;
  const uint32_t* table;  // sector count + 1 offsets
};
extern const Fda29Desc fda_29fxxx_desc[];
// Bottom boot block: 16, 8, 8, 32 KiB, then 64 KiB sectors up to 2 MiB (one
// table serves the 19- and 35-sector chips); uniform: 128 x 64 KiB.
extern const std::array<uint32_t, 36> fda_29fxxxb_sector_table;
extern const std::array<uint32_t, 129> fda_29f652ue_sector_table;

// The device record of this driver: the common fields, then its own.
struct Fda29Device {
  FdaDevice dev;
  uint32_t erase_bitmap[8];   // sectors whose erase was started and not seen finished
  uint32_t op;                // 0 idle, 1 programming, 2 erasing
  const uint32_t* table;
};

extern const FdaDevOps fda_29fxxx_devops;

FdaDevice* fda_29fxxx_open(uint32_t base, void* arg);
int fda_29fxxx_close(FdaDevice* dev);
int fda_29fxxx_read(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, void* buf, uint32_t flags);
int fda_29fxxx_write(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, const void* data,
                     uint32_t flags);
int fda_29fxxx_erase(FdaDevice* dev, const uint32_t* sectors, uint32_t count, uint32_t flags);

// The chip-state probe before a read or write at a sector: 0 busy and
// FDA_NOWAIT given (the caller fails), 1 go ahead, 2 waited for the chip,
// 3 an erase was suspended (the caller resumes it after its access).
int fda_29fxxx_get_op(FdaDevice* dev, uint32_t sector, uint32_t flags);
