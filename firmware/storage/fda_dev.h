// The flash device record and the interface of the chip drivers, shared by
// the flash device access (fda) and the drivers it opens chips with.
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

// For the chip drivers' verified erase: 0 when every word of the listed
// sectors reads erased (0xFFFFFFFF), else -1 with errno EIO.
int fda_verify_erased(const FdaDevice* dev, const uint32_t* sectors, uint32_t count);
