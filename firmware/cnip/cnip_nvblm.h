// NV block files: a block memory (cnip_blockmem) in RAM, mirrored block by
// block into an OSSI file of the flash file system.  Record operations work
// on the RAM copy under the handle's mutex and never wait for flash; a
// syncer thread per file writes the blocks marked dirty, each at its own
// offset, and syncs the file after each record's chain, so that a record
// reaches the flash whole or not at all.
//
// File layout, integers little-endian:
//   0  u32 cookie 0x6E76626C (bytes 6C 62 76 6E)
//   4  u16 block size in bytes
//   6  u8  version, 0
//   7  u8  reserved, 0
//   8  u32 reserved, 0
//  12 + (k - 1) x block size: block k as in the block memory, its dirty bit
//      clear; a free block is all zero bytes.
// The file holds no block count: it comes from the caller at open, and a
// file shorter than the area leaves the remaining blocks free.
//
// What a reader of a file written before a power loss sees: each record as
// it was at one of its syncs.  Blocks that no record reaches any more (the
// tail of a shrunk record, the rest of a record whose head block was
// reused) are freed at the next open.  One case comes back otherwise: when
// a block freed by shrinking a record went to a record of a lower head
// number and only that one reached the flash, the shrunk record ends where
// the other begins (its old first blocks); no block ever belongs to two
// records after the open.  A block the syncer could not write stays dirty
// and is written at the syncer's next wake-up; close writes every dirty
// block before the syncer ends.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_blockmem.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"

constexpr uint32_t CNIP_NVBLM_COOKIE = 0x6E76626C;
constexpr uint32_t CNIP_NVBLM_HDR_SIZE = 12;
constexpr uint8_t CNIP_NVBLM_VERSION = 0;
constexpr int32_t CNIP_NVBLM_NO_FILE = -1;  // records in RAM only
constexpr int CNIP_NVBLM_PRIORITY = 128;
constexpr uint32_t CNIP_NVBLM_STACK = 1024;
constexpr uint32_t CNIP_NVBLM_EV_DIRTY = 1;
constexpr uint32_t CNIP_NVBLM_EV_STOP = 2;
constexpr uint32_t CNIP_NVBLM_CLOSE_MS = 3000;  // close waits this long for the syncer
constexpr uint32_t CNIP_NVBLM_LOAD_CHUNK = 4096;

struct cnip_nvblm {
  int32_t file_id;       // CNIP_NVBLM_NO_FILE: no file, no syncer
  uint32_t blocksize;
  OssiFileHandle* file;
  cnip_blm* blm;
  uint32_t area_size;    // count x block size + 4
  OssiMutexId mutex;
  uint8_t* xfer;         // one block on its way to the file (the syncer's)
  OssiThreadId syncer;   // 0 when no syncer runs
  uint32_t syncer_tid;   // the syncer's task id, target of its events
  uint8_t stop;          // set by close: the syncer ends once nothing is dirty
  OssiSemId shdn_sem;    // released by the syncer as it ends
  uint8_t syncing;       // a pass is writing blocks taken clean (not yet on flash)
};

// One entry of cnip_nvblm_dir: the record number and the first two data
// bytes of the record as stored (the callers keep a record type in the
// first one).
struct cnip_nvblm_dirent {
  uint16_t record;
  uint8_t data[2];
};

// Opens (or creates) the file and loads it into an area of `count` blocks
// of `blocksize` bytes (a multiple of 4, 8 to 256).  0 and the handle;
// -22 bad block size or count; -12 no memory; -10000 no mutex; -9 the file
// cannot be opened or created, or its header cannot be read; -71 the first
// word is not the cookie (the file is left as it is); -2 the header of a
// new file cannot be written; -1 a read or seek failure, a partial block,
// more blocks than the count, a next number above the count, or no syncer.
int cnip_nvblm_open(int32_t file_id, uint32_t count, uint32_t blocksize, cnip_nvblm** out);
// Lets the syncer write what is dirty and end, then releases everything.
// 0 (also for null); -62 when the syncer did not end within 3 s (nothing
// is released then; close may be called again).
int cnip_nvblm_close(cnip_nvblm* h);
// Resizes record *rec (0: a new one, whose number is stored back) and
// writes the bytes.  Bytes written (fewer when the record cannot grow: it
// is written as far as its chain reaches); -1 when there is no record and
// none can be made.  Wakes the syncer.
int cnip_nvblm_write(cnip_nvblm* h, uint16_t* rec, const void* data, uint32_t bytes);
int cnip_nvblm_read(cnip_nvblm* h, uint16_t rec, void* buffer, uint32_t size);
int cnip_nvblm_sizeof(cnip_nvblm* h, uint16_t rec);
// Frees the record and wakes the syncer; 0, or the OSSI error of the
// wake-up.
int cnip_nvblm_del(cnip_nvblm* h, uint16_t rec);
// Waits (at most `ticks`) until the syncer has written every block that
// was dirty: 0, or -62 when some are still on their way.  A file without
// a syncer (RAM only) is always written.
int cnip_nvblm_flush(cnip_nvblm* h, uint32_t ticks);
// Lists the records in block order into at most `max` entries (none when
// entries is null); *total (when given) counts every record.  The number of
// entries filled.
int cnip_nvblm_dir(cnip_nvblm* h, cnip_nvblm_dirent* entries, int max, int* total);
