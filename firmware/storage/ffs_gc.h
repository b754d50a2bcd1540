// FFS garbage collection (the sector-level status and header I/O, erase and
// format and the reaction to read and write errors are ffs_sector, which
// this header brings in).
//
// A collection pass surveys the sectors, chooses at most three with much
// dead space, moves the live nodes out of the chosen ones (and out of those
// marked with errors), compacts badly fragmented files, rewrites the live
// parts of largely covered nodes, writes each changed file's state node and
// erases the emptied sectors.  The forced pass (mount, lack of space,
// ffs_clean, mapping write-back) also takes sectors with less dead space.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs_core.h"
#include "firmware/storage/ffs_sector.h"

int32_t ffs_gc_run(FfsPartition* part, uint32_t forced);
int ffs_gc_sn_list_cmp(const void* a, const void* b);
