// The global memory file: the stack's record file for what belongs to no
// single device, the number of devices the stack was started with and,
// per device index, the name of the KDI device last opened on it (so that
// a port keeps its index, and its unit memory file, across restarts).  OSSI
// file id 0, record file kind 0.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi_file.h"

constexpr uint32_t GLOBMEM_FILE_ID = 0;
constexpr uint32_t GLOBMEM_REC_COUNT = 1;
constexpr uint32_t GLOBMEM_REC_NAME = 2;
constexpr uint32_t GLOBMEM_COUNT_LEN = 16;
constexpr uint32_t GLOBMEM_NAME_LEN = 84;
constexpr uint32_t GLOBMEM_NAME_SIZE = 65;  // up to 64 characters and the NUL
constexpr uint32_t GLOBMEM_COUNT_OFFSET = 20;
constexpr uint32_t GLOBMEM_FIRST_NAME = 36;

struct TavroDevName {
  uint32_t offset;  // of its record in the file
  char name[GLOBMEM_NAME_SIZE];
  uint8_t spare[3];
};

struct TavroGlbMem {
  uint32_t count_offset;
  uint32_t count;
  TavroDevName* names;  // one per requested device
};

extern OssiFileHandle* glbMemFile;

// Stores the device count and allocates the zeroed names; 0 or -1.
int GlobFlashMemInit(TavroGlbMem* g, uint32_t count);
// Frees the names and clears the record.
void GlobFlashMemFree(TavroGlbMem* g);
// Opens file id 0 (creating it); 1 kept, 0 new or emptied, or a negative
// error.  A file is kept only with a whole header, the magic, kind 0, the
// given version and, for version -1, the running firmware's build id.
int GlobMemFileInit(int32_t version, int32_t storage);
// Loads the kept file or builds a new one: 1 loaded, 0 built, -1 failure
// (a count other than the number of devices, or a name for an index at
// or above it).
int GlobMemFileMap(TavroGlbMem* g);
// Queue the name record of one device / the count record (offset -1: the
// record's own place); 0 or -1.
int WriteDevNameRec(int32_t offset, const TavroDevName* entry, uint32_t index);
int WriteDevCountRec(int32_t offset, const TavroGlbMem* g);
int GlobMemFileSync();
int GlobMemFileShutdown();
// Removes file id 0; a missing file counts as removed.  0 or -1.
int GlobMemFileDelete(int32_t storage);
