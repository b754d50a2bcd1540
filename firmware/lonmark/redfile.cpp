/*
 * Serves a fixed table of files to a transfer client. RedFileOpen hands out a heap handle with its
 * own position and counts it as reader or writer; reads and writes go through the slot's
 * callbacks, and RedFileClose commits or backs out a write, lowers the count and frees the handle.
 * The counts are kept without a lock, so the calls belong in one thread.
 */
#include "firmware/lonmark/redfile.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redmon.h"

namespace {

struct FileSlot {
  uint32_t used;
  uint32_t (*get_size)(int slot);
  int (*write)(int slot, uint32_t* position, const uint8_t* data, uint32_t length);
  int (*read)(int slot, uint32_t* position, uint8_t* buffer, uint32_t length);
  int (*backout)(int slot);
  int (*commit)(int slot);
  uint32_t exclusive;
  TavroFtFileInfo entry;
};

// The place in the table is the file's index, so slots 3 and 4 must match RED_FILE_NODE_MON_CFG
// and RED_FILE_ALARM_LOG.
FileSlot fileParam[RED_FILE_SLOTS] = {
    {},
    {},
    {},
    {.used = 1,
     .get_size = RedMonObjFileGetSize,
     .write = RedMonObjFileWrite,
     .read = RedMonObjFileRead,
     .backout = RedMonObjFileBackout,
     .commit = RedMonObjFileCommit,
     .exclusive = 1,
     .entry = {{'N', 'o', 'd', 'e', ' ', 'M', 'o', 'n', ' ', 'C', 'f', 'g'}, RED_MON_FILE_SIZE, 0x82}},
    {.used = 1,
     .get_size = RedAlarmFileGetSize,
     .write = RedAlarmFileWrite,
     .read = RedAlarmFileRead,
     .backout = RedAlarmFileBackout,
     .commit = RedAlarmFileCommit,
     .exclusive = 1,
     .entry = {{'A', 'l', 'a', 'r', 'm', ' ', 'L', 'o', 'g'}, 0, 0x83}},
};

struct FileState {
  uint32_t readers;
  uint32_t writers;
};
FileState fileState[RED_FILE_SLOTS];

struct FileHandle {
  int slot;
  uint32_t position;
  uint32_t* count;
  bool writing;
};

bool present(uint16_t index) { return index < RED_FILE_SLOTS && fileParam[index].used != 0; }

void redfile_reset() { std::memset(fileState, 0, sizeof fileState); }

}  // namespace

// Gives the number of files, not the highest index: here 2, although the files are 3 and 4.
uint16_t RedFileCnt(TavroFtClient*, uintptr_t) {
  uint16_t n = 0;
  for (const FileSlot& s : fileParam) n = uint16_t(n + (s.used != 0 ? 1 : 0));
  return n;
}

const TavroFtFileInfo* RedFileLookup(TavroFtClient*, uint16_t index, uintptr_t) {
  if (!present(index)) return nullptr;
  FileSlot& s = fileParam[index];
  // Asked for on each lookup, as the alarm log's entry has 0 in the table. The result points into
  // the table and is not the caller's to free.
  s.entry.size = s.get_size(index);
  return &s.entry;
}

void* RedFileOpen(TavroFtClient*, uint16_t index, uint8_t mode, uintptr_t) {
  if (!present(index) || mode > 1) return nullptr;
  const bool writing = mode == 1;
  FileState& st = fileState[index];
  // Readers may share a file, a writer needs it alone: with two readers open, mode 0 is let
  // through and mode 1 is refused.
  if (fileParam[index].exclusive != 0 && (st.writers != 0 || (writing && st.readers != 0))) return nullptr;
  auto* h = static_cast<FileHandle*>(std::calloc(1, sizeof(FileHandle)));
  if (h == nullptr) return nullptr;
  h->slot = index;
  h->writing = writing;
  h->count = writing ? &st.writers : &st.readers;
  ++*h->count;
  return h;
}

int RedFileClose(void* file, int abort, uintptr_t) {
  auto* h = static_cast<FileHandle*>(file);
  if (h == nullptr) return 0;
  int r = 0;
  if (h->writing) {
    const FileSlot& s = fileParam[h->slot];
    // An abandoned write is backed out, never committed.
    if (abort != 0) {
      if (s.backout != nullptr) s.backout(h->slot);
    } else if (s.commit != nullptr) {
      // Runs while the writer is still counted; whatever it returns, the handle is freed below.
      r = s.commit(h->slot);
    }
  }
  // The count can be 0 here if redfile_reset ran while the file was open; lowering it would wrap.
  if (*h->count > 0) --*h->count;
  std::free(h);
  return r;
}

int RedFileRead(void* file, uint8_t* buffer, int length, uintptr_t) {
  auto* h = static_cast<FileHandle*>(file);
  // A negative length would turn into a huge uint32_t.
  if (h == nullptr || length < 0) return -1;
  return fileParam[h->slot].read(h->slot, &h->position, buffer, uint32_t(length));
}

int RedFileWrite(void* file, const uint8_t* data, int length, uintptr_t) {
  auto* h = static_cast<FileHandle*>(file);
  if (h == nullptr || length < 0) return -1;
  return fileParam[h->slot].write(h->slot, &h->position, data, uint32_t(length));
}

BSP_STARTUP_ENTRY(lonmark_redfile, "redfile", 80, nullptr, redfile_reset);
