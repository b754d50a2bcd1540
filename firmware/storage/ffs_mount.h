// FFS partitions: building a partition's sector list from its sector maps,
// the mount scan that rebuilds every file's node list from flash, and the
// change of a mounted partition's sectors.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs_core.h"

int ffs_create_partition(const FfsSectorMap* map, FfsPartition* part);
uint32_t ffs_scan(FfsPartition* part);
int ffs_resize_partition(const FfsSectorMap* map, FfsPartition* part, uint32_t flags);
