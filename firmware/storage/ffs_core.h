// FFS core: the in-memory model of mounted partitions that every layer of
// FFS works on (sectors, nodes, files, collection, mount), with the lookups,
// the blank check and the flash activity LED they share.  The node layer
// is ffs_node, the sector-level I/O ffs_sector, the mount ffs_mount.
// Everything here runs under the core lock "FSCM"; flash
// access takes the device lock of the sector around each header read,
// node write, deletion and erase.
//
// Records are kept by value in object arrays: a pointer to a file or a
// node reference goes stale when its list changes.  Anything that writes a
// node may run garbage collection (to find space), which can move nodes
// and remove files, so callers find their file again by id afterwards.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs_format.h"
#include "firmware/storage/ffs_records.h"
#include "firmware/storage/obuf.h"
#include "firmware/util/crc.h"

// Partition flags (in memory).
constexpr uint32_t FFS_PF_READONLY = 0x2;
constexpr uint32_t FFS_PF_WRITABLE = 0x4;   // garbage collection runs at mount
constexpr uint32_t FFS_PF_COMPRESS = 0x8;
constexpr uint32_t FFS_PF_GC = 0x8000;      // a garbage collection is running

struct FfsPartition {
  uint32_t id;
  Obuf* sectors;      // FfsSector
  Obuf* files;        // FfsFile, sorted by id
  uint32_t cursor;    // sector new nodes go to first
  uint32_t free;      // bytes after the write offsets (bad sectors excluded)
  uint32_t gc_data_nodes;
  uint32_t node_writes;  // node writes and deletions since the last collection
  uint32_t flags;
};

// File flags.
constexpr uint16_t FFS_FF_NEVER_SYNCED = 0x1;
constexpr uint16_t FFS_FF_HAS_STATE = 0x2;
constexpr uint16_t FFS_FF_USABLE = 0x4;
constexpr uint16_t FFS_FF_CHANGED = 0x8;
constexpr uint16_t FFS_FF_MAPPED = 0x10;
constexpr uint16_t FFS_FF_MAPBUF = 0x20;     // the mapping buffer belongs to FFS
constexpr uint16_t FFS_FF_MSYNC = 0x40;
constexpr uint16_t FFS_FF_INCOMPLETE = 0x4000;
constexpr uint16_t FFS_FF_REMOVED = 0x8000;

// In-memory marks of garbage collection on node references.
constexpr uint16_t FFS_NREF_REWRITTEN = 0x1000;
constexpr uint16_t FFS_NREF_COVERED = 0x2000;

struct FfsNodeRef {
  FfsSector* sector;
  uint32_t offset;    // of the node in the sector
  uint16_t flags;     // logical node flags
  uint16_t version;
  uint32_t seq;
  FfsKind kind;       // a data node's decoded length is shortened by truncations
};

struct FfsFile {
  uint32_t id;
  uint16_t flags;
  uint16_t lowest;    // lowest valid version
  uint16_t current;   // current version
  uint32_t ndata;     // data nodes
  uint32_t size;
  Obuf* nodes;        // FfsNodeRef
  uint8_t* map_buf;
  uint32_t map_off;
  uint32_t map_len;
  uint32_t note;
  FfsPartition* part;
  uint32_t changes;   // node writes and deletions since its last collection
  uint32_t next_seq;
};

// The work buffer: one node being read or written (28-byte header, data
// area of up to 4096 coded bytes and the room the coder may need), and the
// 4096-byte chunks of blank checks.
constexpr uint32_t FFS_WORK_SIZE = 4537;
constexpr uint32_t FFS_NODE_DATA_MAX = 4096;
constexpr uint32_t FFS_STORED_MAX = FFS_WORK_SIZE - FFS_HDR_LEN - 4 - 3;

struct FfsCore {
  CrcTable* crc16;    // type 1, 0x8801, 0x1234
  CrcTable* crc32;    // type 2, 0x04C11DB7, 0xFFFFFFFF
  Obuf* partitions;   // FfsPartition
  uint8_t* work;
  uint32_t seed;      // sum of the header CRCs read by mount scans
  // The garbage collection that the search for space runs when no sector
  // takes a node (ffs_gc_run, installed by ffs_init: the collector stands on
  // the node layer).
  int32_t (*collect)(FfsPartition* part, uint32_t forced);
};
extern FfsCore ffsc;
extern rtems_id ffs_core_mutex;

// ---- partitions and files ----------------------------------------------------
FfsPartition* ffs_partition(uint32_t id);
// Keeps the files' partition pointers right after the partition list moved.
void ffs_fix_partition_links();
void ffs_free_files(FfsPartition* part);
void ffs_close_sectors(Obuf* sectors);
// The file of an id (a partition's files are sorted by id), null when none.
int cmp_file(const void* key, const void* obj);
FfsFile* ffs_find_file(FfsPartition* part, uint32_t id);
// Whether the sector reads erased from start to its end.
bool ffs_blank_check(FfsSector* sector, uint32_t start);

inline FfsSector* ffs_sector_at(FfsPartition* p, uint32_t i) { return obuf_at<FfsSector>(p->sectors, int32_t(i)); }
inline uint32_t ffs_sector_count(const FfsPartition* p) { return p->sectors->count; }
inline bool ffs_inverted(const FfsSector* s) { return !(s->flags & FFS_SF_UNINVERTED); }
inline uint32_t ffs_erased_word(const FfsSector* s) { return ffs_inverted(s) ? 0xFFFFFFFFu : 0; }
inline uint32_t ffs_sector_free(const FfsSector* s) { return s->size - s->write_offset; }

// ---- flash activity LED (LED 7) ---------------------------------------------
// Header reads and node writes go through LED 7's entry of the board LED
// table (its driver routine, else its pins by their polarity); the other
// accesses drive GPIO bank 3 bit 15 directly.
void ffs_led_entry(bool on);
void ffs_led(bool on);

// The CRC-32 of stored bytes.
uint32_t ffs_crc32(const uint8_t* data, uint32_t len);
