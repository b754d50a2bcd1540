// FFS, the log-structured flash file system: the public calls.  Partitions
// are mounted from sector maps, files are addressed by partition id and
// 32-bit file id.  Every call takes the core lock "FSCM" for its whole
// duration, so calls from different threads are serialised; garbage
// collection runs inside ffs_init, ffs_write, ffs_sync, ffs_msync and
// ffs_clean.
//
// Results: 0 or a count on success, -1 on any failure (null for ffs_mmap).
// Changes made by ffs_write and ffs_resize (growing) become durable with
// the next ffs_sync; after a power loss a file shows the content of its
// last sync (or of a sync that was under way).  A shrink is synced at once.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs_records.h"

// ---- partitions ----------------------------------------------------------
int32_t ffs_init(uint32_t partition, const FfsSectorMap* map, uint32_t flags);
int ffs_exit(uint32_t partition);
int ffs_repartition(uint32_t partition, const FfsSectorMap* map, uint32_t flags);
int ffs_stat(uint32_t partition, FfsPartitionStat* stat);
int ffs_sector_info(uint32_t partition, uint32_t sector, FfsSectorInfo* info);
uint32_t ffs_readpartitions(uint32_t first, uint32_t max, uint32_t* ids);
int32_t ffs_readdir(uint32_t partition, uint32_t first, uint32_t max, uint32_t* ids);
int32_t ffs_clean(uint32_t partition);
int ffs_get_pflags(uint32_t partition, uint32_t* flags);
int ffs_set_pflags(uint32_t partition, uint32_t flags);

// ---- files ------------------------------------------------------------------
int32_t ffs_read(uint32_t partition, uint32_t file, uint32_t position, void* buffer, uint32_t length);
int32_t ffs_write(uint32_t partition, uint32_t file, uint32_t position, const void* data, uint32_t length);
int32_t ffs_sync(uint32_t partition, uint32_t file);
int ffs_resize(uint32_t partition, uint32_t file, uint32_t size);
int ffs_remove(uint32_t partition, uint32_t file);
int ffs_info(uint32_t partition, uint32_t file, FfsFileInfo* info);
int ffs_setnote(uint32_t partition, uint32_t file, uint32_t value);
uint32_t ffs_getnote(uint32_t partition, uint32_t file);

// ---- RAM mapping (NV memory areas) ---------------------------------------------
void* ffs_mmap(uint32_t partition, void* buffer, uint32_t length, uint32_t file, uint32_t offset);
int ffs_munmap(uint32_t partition, uint32_t file);
int ffs_msync(uint32_t partition, uint32_t file);
