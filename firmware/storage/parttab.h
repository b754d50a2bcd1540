// The partition table: which sectors of which flash devices form each FFS
// partition.  Kept in system tag 104 (count byte, then 16-byte entries
// {partition id, device id, first, last, target first, target last}, all
// little-endian); the sectors of a partition are its ranges minus the
// sectors the device description (tags 96-103) reserves and minus those
// holding the boot sector or a KBF firmware image.  Opening builds the
// records, mounting hands each partition's sector maps to the FFS and sets
// its wear rate limit, resizing moves partitions to their target ranges and
// rewrites the tag.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs.h"
#include "firmware/storage/fda.h"

constexpr uint32_t PARTTAB_SYS0 = 0x53595330;  // "SYS0"
constexpr uint32_t PARTTAB_USR1 = 0x55535231;  // "USR1"
constexpr uint32_t PARTTAB_MAX_ENTRIES = 15;
constexpr uint32_t PARTTAB_TAG_SIZE = 4 + 16 * PARTTAB_MAX_ENTRIES;  // 244
constexpr uint32_t PARTTAB_FLAGS_SIZE = 132;
constexpr uint32_t PARTTAB_DESC_SIZE = 68;
constexpr uint32_t PARTTAB_LIFETIME = 630720000;  // 20 years of 365 days
constexpr uint32_t PARTTAB_RESIZE = 0x1;          // partition flag: must be resized

struct PartitionTable;
struct PartitionRecord;
struct PartitionDevice;

struct PartitionEntry {
  PartitionEntry* next;       // table order
  PartitionEntry* next_part;  // next entry of the same partition
  PartitionRecord* part;
  PartitionDevice* dev;
  uint16_t first;
  uint16_t last;
  uint16_t target_first;
  uint16_t target_last;
  FfsSectorMap map;
};

struct PartitionRecord {
  PartitionRecord* next;
  uint32_t id;
  uint32_t flags;
  PartitionEntry* first;
  PartitionEntry* last;
};

struct PartitionDevice {
  PartitionDevice* next;
  FdaDevice* dev;
  FdaDevInfo info;
  uint8_t desc[PARTTAB_DESC_SIZE];  // u32 0, u32 device id, u8 bitmap bytes, bitmap; unused 0xFF
  FfsSectorMap fmw_map;             // a cleared bit: boot sector or firmware image
};

struct PartitionTable {
  uint32_t entries;
  uint32_t capacity;
  uint32_t partitions;
  uint32_t devices;
  PartitionEntry* entry;      // arrays of capacity records, chained
  PartitionRecord* part;
  PartitionDevice* device;
};

PartitionTable* parttab_open();
int parttab_close(PartitionTable* table);
int parttab_mount(PartitionTable* table);
int parttab_unmount(PartitionTable* table);
int parttab_repartition(PartitionTable* table);
int parttab_repartition_main(PartitionTable* table);
int parttab_set_fmw_map(PartitionTable* table, uint32_t device_id, const FfsSectorMap* map);
using ParttabResizeFn = int (*)(void* ctx, uint32_t size, uint32_t arg);
void parttab_set_fmw_resize_fn(ParttabResizeFn fn);
int parttab_fmw_resize(void* ctx, uint32_t size);
int parttab_check(const PartitionTable* table);
int parttab_ffs_init_kbf(FfsSectorMap* map, uint32_t device_id);
int parttab_ffs_init(FfsSectorMap* map, uint32_t device_id);
