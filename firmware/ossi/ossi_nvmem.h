// NV memory areas: configuration records that live in RAM and persist in
// an FFS file with a 12-byte header {magic 0x0551CD01, build id of the
// firmware that stamped it, data size} (little-endian) followed by the
// record.  The owner creates the area, maps it onto its buffer (which
// receives the stored contents) and syncs after every change.  Direct mode
// lets FFS keep the file mapped onto the buffer and syncs in the caller's
// thread; shadow mode snapshots the buffer and leaves the flash writing to
// the write-back thread ossi_sync_thread.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"

constexpr uint32_t OSSI_NVMEM_MAGIC = 0x0551CD01;
constexpr uint32_t OSSI_NVMEM_ALL = 0x00FFFFFF;
constexpr uint32_t OSSI_NVMEM_HDR = 12;

// Map modes and flags.
constexpr int OSSI_NVMEM_DIRECT = 0;
constexpr int OSSI_NVMEM_SHADOW = 1;
constexpr uint32_t OSSI_NVMEM_CREATE_DROP_OTHER_BUILD = 0x1;  // create: drop data of another firmware
constexpr uint32_t OSSI_NVMEM_MAP_SAME_BUILD = 0x1;           // map: refuse data of another firmware
constexpr uint32_t OSSI_NVMEM_MAP_NO_RESERVE = 0x8;           // map: size the sync buffer later

// Entry flags.
constexpr uint32_t OSSI_NVMEM_MAPPED = 0x001;
constexpr uint32_t OSSI_NVMEM_HDR_CHECKED = 0x002;
constexpr uint32_t OSSI_NVMEM_WRITE_FAILED = 0x004;  // a write-back of this area failed since its last sync
constexpr uint32_t OSSI_NVMEM_WRITING = 0x010;
constexpr uint32_t OSSI_NVMEM_MODE_DIRECT = 0x100;
constexpr uint32_t OSSI_NVMEM_MODE_SHADOW = 0x200;
constexpr uint32_t OSSI_NVMEM_UNSIZED = 0x400;

// Events of the write-back thread.
constexpr uint32_t OSSI_NVMEM_EV_SYNC = 1;
constexpr uint32_t OSSI_NVMEM_EV_QUIT = 2;
constexpr uint32_t OSSI_NVMEM_EV_RESIZE = 4;
constexpr int OSSI_NVMEM_PRIORITY = 196;

struct OssiNvMemArea {
  OssiNvMemArea* next;
  OssiNvMemArea* prev;
  uint32_t magic;
  uint32_t area_id;
  uint32_t file_id;
  uint8_t* buffer;
  uint8_t* shadow;
  uint32_t size;
  uint32_t reserve;    // (11 x size + 132) / 10: header and data plus ten per cent
  uint32_t file_size;
  uint32_t flags;
};

extern OssiNvMemArea* map_list;
extern OssiNvMemArea* req_list;
extern uint32_t total_memory;
extern uint32_t total_used;
extern int ffs_full;
extern volatile int ossi_sync_thread_running;
extern volatile int ossi_sync_thread_quit;
extern volatile int ossi_sync_thread_busy;
extern OssiThreadId sync_thread_id;

// The partition an area lives in: the user partition when bit 0x800000 of
// its id is set.
uint32_t ossi_nvmem_partition(uint32_t id);

int ossi_nvmem_init();
int OssiNvMemCreate(uint32_t id, uint32_t* size, uint32_t flags);
int OssiNvMemMap(uint32_t id, void* buffer, uint32_t size, int mode, uint32_t flags);
int OssiNvMemSync(uint32_t id);
int OssiNvMemRemap(uint32_t id, void* buffer, uint32_t size);
int OssiNvMemRelease(uint32_t id);
int OssiNvMemDelete(uint32_t id);
// Waits (at most turns ticks) until nothing is queued and the write-back
// thread is idle; 0 with the module's mutex kept locked, 16 otherwise.
int ossi_nvmem_wait(uint32_t turns);
// Waits (at most turns ticks) until the write-back thread has written
// every shadow-mode area synced before: 0, or 16 when it is still busy.
// Unlike ossi_nvmem_wait it keeps no lock.
int OssiNvMemSettle(uint32_t turns);
int ossi_nvmem_exit();
void mmap_del(OssiNvMemArea** list, OssiNvMemArea* entry);
