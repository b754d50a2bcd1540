// The records of FFS's calls, shared by its callers and its layers:
// partition ids, the sector maps and their helpers, the sector record and
// the statistics records.
#pragma once

#include <cstdint>

#include "firmware/storage/fda.h"

// Partition ids: four ASCII characters, most significant first.
constexpr uint32_t FFS_PARTITION_SYS0 = 0x53595330;  // "SYS0"
constexpr uint32_t FFS_PARTITION_USR1 = 0x55535231;  // "USR1"

// The set of sectors of one flash device that belong to a partition, in a
// chain over devices.  Bit 7 of bitmap[0] is sector 0 of the device.
constexpr uint32_t FFS_BMAP_BYTES = 59;
struct FfsSectorMap {
  FfsSectorMap* next;   // the map of the next device, null at the end
  uint32_t device;      // flash device id
  uint8_t nbytes;       // bitmap bytes in use (at most 59)
  uint8_t bitmap[FFS_BMAP_BYTES];
};

// Partition flags of ffs_init, ffs_set_pflags and ffs_get_pflags.
constexpr uint32_t FFS_PFLAG_READONLY = 0x1;
constexpr uint32_t FFS_PFLAG_NOCOMPRESS = 0x2;

// One flash sector of a partition (also the record ffs_sector_info fills).
struct FfsSector {
  FdaDevice* dev;         // own reference (one fda_open per sector)
  uint16_t flags;         // FFS_SF_*
  uint16_t index;         // sector index on the device
  uint16_t manufacturer;
  uint16_t device;
  uint16_t last_ms;       // erase durations from the sector header
  uint16_t longest_ms;
  uint16_t avg_ms;
  uint16_t zero_fills;
  uint16_t write_errors;
  uint16_t erase_failures;
  uint32_t read_errors;
  uint32_t error_total;
  uint32_t erase_count;
  uint32_t write_offset;  // first byte never written since the erase
  uint32_t size;
  uint32_t live;
  uint32_t dead;
  uint32_t dead_pct;
  uint16_t status;        // logical status word
  uint16_t complement;    // logical complement word
};
using FfsSectorInfo = FfsSector;

// Sector flags.
constexpr uint16_t FFS_SF_UNINVERTED = 0x1;  // status and flags stored as they are
constexpr uint16_t FFS_SF_ERASE = 0x2;       // must be erased
constexpr uint16_t FFS_SF_GC = 0x4;          // chosen to be emptied and erased
constexpr uint16_t FFS_SF_ZEROFILL = 0x8;    // fill with zeros before the next erase
constexpr uint16_t FFS_SF_BAD = 0x800;
constexpr uint16_t FFS_SF_LEAVING = 0x1000;  // leaving the partition
constexpr uint16_t FFS_SF_NEW = 0x2000;      // newly added: erase at the next scan
constexpr uint16_t FFS_SF_ERASING = 0x8000;

struct FfsPartitionStat {
  uint32_t sectors;
  uint32_t files;
  uint32_t data_nodes;    // counted by the last garbage collection
  uint32_t free_bytes;
  uint32_t live_bytes;    // of the good sectors
  uint32_t dead_bytes;    // written but not live in good sectors, plus bad sectors
  uint32_t memory;        // bytes held by the lists
  uint32_t read_errors;
  uint32_t write_errors;
  uint32_t erase_failures;
  uint32_t bad_sectors;
};

struct FfsFileInfo {
  uint8_t form;           // set to 1 by the caller
  uint8_t flags;          // 0x1 never synced, 0x8 changed since the last sync, 0x10 mapped
  uint16_t data_nodes;
  uint16_t lowest;
  uint16_t current;
  uint32_t id;
  uint32_t size;
  uintptr_t map_buffer;
  uint32_t map_offset;
  uint32_t map_length;
  uint32_t changes;
};

// ---- sector maps (firmware update keeps FFS out of the sectors it
// reprograms) ---------------------------------------------------------------------
void ffs_bmap_init(FfsSectorMap* map, uint32_t device, uint32_t sectors, uint32_t flags);
void ffs_bmap_sec_add(FfsSectorMap* map, uint32_t first, uint32_t count);
void ffs_bmap_sec_remove(FfsSectorMap* map, uint32_t first, uint32_t count);
int ffs_bmap_sec_is_ffs(const FfsSectorMap* map, uint32_t sector);
