// Flash device access: the only way the firmware touches NOR flash.  A chip
// is named by its device id, which is its base address (the boot flash is
// 0x04000000).  fda finds the chip driver that recognises the chip, keeps
// its sector table, serialises access with a per-device lock and limits the
// long-term write rate per group of sectors with a token bucket.
//
// Results: 0 (or a count, handle or index) on success, -1 (or null) on
// failure with the reason in errno: 22 invalid argument, 19 no driver
// recognised the chip, 12 no memory, 14 a lock was not obtained or not
// given back, 16 devices still open, 5 a chip operation failed its check.
//
// Locks: "FDAL" guards the list of open devices and the open counts and is
// held only inside fda_open and fda_close; "FDAM", one per device, is held
// for each read, write and erase and may be taken again by its holder (the
// FFS holds it across several calls).  A writer slowed by the rate limiter
// gives the device lock back completely while it sleeps.
#pragma once

#include <cstdint>

#include "firmware/storage/fda_dev.h"
#include "platform/executive/executive.h"

struct FdaData {
  FdaDevice* devices;  // newest first
  rtems_id lock;       // "FDAL"
};
extern FdaData fda_data;

int fda_init();
// The start-up form of fda_init: resets the board (code 7) when it fails.
void fda_init_fn();
int fda_shutdown();

// Null with 22 for an id that is not the start of a flash window
// (qn7k_flash_window), with 19 when no driver recognises a chip there.
FdaDevice* fda_open(uint32_t id);
FdaDevice* fda_open_noprobe(FdaOpenFn open, uint32_t id, void* arg);
int fda_close(FdaDevice* dev);

int fda_lock(FdaDevice* dev, uint32_t ticks);
int fda_trylock(FdaDevice* dev);
int fda_unlock(FdaDevice* dev);

int fda_read(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, void* buf, uint32_t flags);
int fda_write(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, const void* data, uint32_t flags);
int fda_erase(FdaDevice* dev, const uint32_t* sectors, uint32_t count, uint32_t flags);

int fda_devinfo(FdaDevice* dev, FdaDevInfo* info);
int fda_secinfo(FdaDevice* dev, uint32_t sector, FdaSecInfo* info);
int32_t fda_offset2sector(FdaDevice* dev, uint32_t offset);

// Limits writes to the sectors named in the bitmap (most significant bit of
// byte 0 is sector 0) to endurance x group size / lifetime bytes per second.
int fda_rate_limit(FdaDevice* dev, uint32_t group, const uint8_t* bitmap, uint32_t bitmap_bytes,
                   uint32_t lifetime_s);
// The rate group of a sector, null for none (for statistics and tests).
FdaRateGroup* fda_rate_group(FdaDevice* dev, uint32_t sector);

// The seconds clock of the limiter.
uint32_t fda_time();

int tbf_init(TbfBucket* bucket, uint32_t tokens, uint32_t capacity, uint32_t rate, uint32_t now);
uint32_t tbf_get(TbfBucket* bucket, uint32_t want, uint32_t now);
uint32_t tbf_interval(TbfBucket* bucket, uint32_t want, uint32_t now);

// The lifetime the partition table gives every partition: 20 years.
constexpr uint32_t FDA_LIFETIME_20Y = 630720000;
