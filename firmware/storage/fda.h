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

#include "platform/executive/executive.h"

// Operation flags, passed through to the chip driver.
constexpr uint32_t FDA_NOSUSPEND = 0x1;   // wait for an erase elsewhere instead of suspending it
constexpr uint32_t FDA_NOWAIT = 0x2;      // fail at once when the chip is busy
constexpr uint32_t FDA_CHECKBITS = 0x4;   // data may only clear bits of what is in flash
constexpr uint32_t FDA_VERIFY = 0x8;      // compare after the operation
constexpr uint32_t FDA_SYNC = 0x10;       // wait until the chip has finished
constexpr uint32_t FDA_DUMP = 0x80000000; // print the data on the console

// FdaSecInfo flags.
constexpr uint32_t FDA_SEC_PROTECTED = 0x1;
constexpr uint32_t FDA_SEC_UNINVERTED = 0x2;   // FFS stores its status words as they are
constexpr uint32_t FDA_SEC_ERASE_FAILED = 0x4;
constexpr uint32_t FDA_SEC_PROGRAM_FAILED = 0x8;

struct FdaSecInfo {
  uint32_t offset;  // from the device base
  uint32_t size;
  uint32_t flags;
};

struct FdaDevInfo {
  uint32_t id;           // base address
  uint32_t manufacturer;
  uint32_t device;
  uint32_t sectors;
  uint32_t size;
  uint32_t max_sector;
  uint32_t open_count;
  uint32_t reserved;     // 0
  uint32_t endurance;    // erase cycles per sector
};

// The token bucket of a rate group.
struct TbfBucket {
  uint32_t tokens;    // bytes of credit
  uint32_t capacity;  // 0: does not limit
  uint32_t rate;      // tokens per second
  uint32_t last;      // time of the last refill, seconds
};

struct FdaRateGroup {
  FdaRateGroup* next;
  FdaRateGroup* prev;
  uint32_t group;       // the partition id
  TbfBucket bucket;
  uint32_t waited;      // total seconds writers were made to wait
};

struct FdaDevice;

// A chip driver's operations.  open allocates the device record (with the
// driver's private state behind the common fields) and its sector table;
// close frees both.
using FdaOpenFn = FdaDevice* (*)(uint32_t base, void* arg);
struct FdaDevOps {
  FdaOpenFn open;
  int (*close)(FdaDevice* dev);
  int (*read)(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, void* buf, uint32_t flags);
  int (*write)(FdaDevice* dev, uint32_t sector, uint32_t offset, uint32_t len, const void* data, uint32_t flags);
  int (*erase)(FdaDevice* dev, const uint32_t* sectors, uint32_t count, uint32_t flags);
};

struct FdaDevice {
  FdaDevice* link;           // next open device
  FdaDevOps ops;
  uint32_t id;               // base address
  uint32_t manufacturer;
  uint32_t device;
  uint32_t sectors;
  uint32_t size;
  uint32_t max_sector;
  uint32_t open_count;
  uint32_t reserved;
  uint32_t endurance;
  FdaSecInfo* sector_table;
  rtems_id lock;             // "FDAM"
  FdaRateGroup rate_head;    // sentinel of the rate-group list
  FdaRateGroup* rate_tail;
  FdaRateGroup** rate_table; // per sector, null for none
  // Holder and depth of the device lock, so that the limiter can give it
  // back completely while it sleeps.
  rtems_id lock_holder;
  uint32_t lock_depth;
};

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
// For the chip drivers' verified erase: 0 when every word of the listed
// sectors reads erased (0xFFFFFFFF), else -1 with errno EIO.
int fda_verify_erased(const FdaDevice* dev, const uint32_t* sectors, uint32_t count);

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
