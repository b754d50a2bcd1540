// OSSI files: FFS files addressed by a 32-bit id and opened in the manner of
// standard I/O ("r", "w", "a", each with an optional "+").  The id selects
// the partition: the user partition when its top byte is 0 and bit 0x800000
// is set, or when its top byte is 2; the system partition otherwise.  Small
// reads are served from a per-handle cache of one 4 KB block.
#pragma once

#include <cstdint>
#include <cstdio>

using OssiFileId = uint32_t;

// The partitions files and NV areas live in; both "SYS0" until hw_init
// finds a "USR1" partition.
extern uint32_t ossiUserPartition;
extern uint32_t ossiSysPartition;

constexpr uint32_t OSSI_FILE_COOKIE = 0x0551F11E;
constexpr uint32_t OSSI_FILE_BLOCK = 4096;
constexpr uint32_t OSSI_FILE_READ = 0x1;
constexpr uint32_t OSSI_FILE_WRITE = 0x2;

struct OssiFileHandle {
  uint32_t id;
  uint32_t position;
  uint32_t size;
  uint32_t mode;
  uint32_t cookie;
  uint8_t* cache;
  int32_t cached_block;
  int32_t last_block;
};

// Seek origins (1, 2 and 3, not 0, 1 and 2).
constexpr int OSSI_SEEK_SET = 1;
constexpr int OSSI_SEEK_CUR = 2;
constexpr int OSSI_SEEK_END = 3;

uint32_t ossi_file_partition(OssiFileId id);

int OssiFileOpen(OssiFileId id, const char* mode, uint32_t unused1, uint32_t unused2, OssiFileHandle** handle);
int OssiFileRead(OssiFileHandle* h, void* buffer, uint32_t length, uint32_t* done);
int OssiFileWrite(OssiFileHandle* h, const void* buffer, uint32_t length, uint32_t* done);
int OssiFileSync(OssiFileHandle* h);
int OssiFileStat(OssiFileHandle* h, uint32_t* size);
int OssiFileSeek(OssiFileHandle* h, int32_t offset, int whence);
int OssiFileTell(OssiFileHandle* h, uint32_t* position);
int OssiFileEof(OssiFileHandle* h);
int OssiFileTruncate(OssiFileHandle* h, int32_t size);
int OssiFileClose(OssiFileHandle* h);
int OssiFileRemove(OssiFileId id, uint32_t unused1, uint32_t unused2);
int OssiFileResize(OssiFileId id, uint32_t unused1, uint32_t unused2, uint32_t size);

int OssiStdioSync(FILE* stream);
constexpr uint32_t OSSI_FIONBIO = 0x8004667E;
constexpr int OSSI_O_NONBLOCK = 0x4000;
int _OssiSocketIoctl(int descriptor, uint32_t request, void* argument);
