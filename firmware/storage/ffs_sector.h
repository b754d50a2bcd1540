// FFS sectors: sector-level status and header I/O, erase and format, and the
// reaction to read and write errors.
//
// A read or write error marks the sector (status bit 12, complement left as
// it was): its nodes stay readable, the next collection empties and erases it.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs_core.h"

enum class FfsStatusClass {
  Valid,        // believed, formatted, not being erased
  ErrorMarked,  // formatted, marked with errors: nodes good, to be emptied
  Invalid,      // not believed, not formatted, or an erase had started
  ReadFailed,   // the status could not be read
};

// Reads the status pair (device lock held by the caller or not) and keeps
// it in the sector record when it is believed or error-marked.
FfsStatusClass ffs_classify_sector(FfsSector* sector);

uint32_t ffs_erase_sector(FfsPartition* part, FfsSector* sector);
int ffs_read_sector_status(FfsSector* sector);
int ffs_write_sector_status(FfsSector* sector);
uint32_t ffs_check_sector(FfsSector* sector);
int ffs_read_sector_header(FfsSector* sector);
int ffs_write_sector_header(FfsSector* sector);

void ffs_handle_read_error(FfsSector* sector);
void ffs_handle_write_error(FfsSector* sector);
void ffs_handle_bad_sector(FfsSector* sector);
