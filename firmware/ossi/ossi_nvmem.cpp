/*
 * Keeps NV areas, files with a header of magic, build id and data size before the data, in step
 * with buffers of their callers. An area is created, mapped, synced and released in that order,
 * and deleted only while unmapped. OssiNvMemSync writes a direct area at once through its file
 * mapping; a shadow area it copies to the shadow and queues on req_list. The write-back thread
 * copies that shadow to sync_buffer and writes it with the mutex given back, so callers are not
 * held up by the flash. nvmem_mutex guards the lists, the records and the totals.
 */
#include "firmware/ossi/ossi_nvmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "firmware/include/fw_assert.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/storage/ffs.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

OssiNvMemArea* map_list = nullptr;
OssiNvMemArea* req_list = nullptr;
// Sum of the reservations of the mapped areas. Less total_used, the file bytes already counted for
// them, it is the space promised but not yet taken, which OssiNvMemMap adds to a new area's need.
uint32_t total_memory = 0;
uint32_t total_used = 0;
// Set while some area in map_list carries OSSI_NVMEM_WRITE_FAILED; worked out again after each
// finished write-back and whenever OssiNvMemSync reports a failure.
int ffs_full = 0;
volatile int ossi_sync_thread_running = 0;
volatile int ossi_sync_thread_quit = 0;
// Covers a request that the thread has already taken off req_list but not finished; an empty list
// alone does not mean that everything is written.
volatile int ossi_sync_thread_busy = 0;
OssiThreadId sync_thread_id = 0;

namespace {

OssiMutexId nvmem_mutex = 0;
// Touched only by that thread, which is why it can be resized and written from without the mutex.
uint8_t* sync_buffer = nullptr;  // owned by the write-back thread
uint32_t sync_buffer_size = 0;

constexpr uint32_t kLongestWait = 0xFFFFFFFFu;
constexpr uint32_t kWaitStep = 10;
constexpr uint32_t kThreadWait = 48000;
constexpr uint32_t kStack = 1024;

// A broken list ends the program: the areas' records are no longer
// trustworthy.
void check_magic(const OssiNvMemArea* e, const char* text) {
  fw_assert(e != nullptr && e->magic == OSSI_NVMEM_MAGIC, text, "ossi_nvmem");
}

void lock() { _OssiMutexObtain(nvmem_mutex, kLongestWait); }
void unlock() { _OssiMutexRelease(nvmem_mutex); }

// Holds the mutex for the rest of a scope; sleep() gives it back for a
// while so that the write-back thread can finish.
class Locked {
 public:
  Locked() { lock(); }
  ~Locked() { unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  // Other threads run during the delay, so the lists and flags may have changed on return; a
  // caller must test its condition again.
  static void sleep() {
    unlock();
    _OssiThreadDelay(kWaitStep);
    lock();
  }
};

uint32_t build_id() {
  uint32_t id = 0;
  OssiGetBuildId(&id);
  return id;
}

// The data plus 12 bytes for the three header words, plus a tenth of both, rounded down: size 1000
// gives 11132 / 10 = 1113. The 64-bit product keeps large sizes from wrapping.
uint32_t reservation(uint32_t size) { return uint32_t((11ull * size + 132) / 10); }

OssiNvMemArea* find(OssiNvMemArea* list, uint32_t id, const char* text) {
  for (OssiNvMemArea* e = list; e != nullptr; e = e->next) {
    check_magic(e, text);
    if (e->area_id == id) return e;
  }
  return nullptr;
}

OssiNvMemArea* find_area(uint32_t id) { return find(map_list, id, "map->magic == OSSI_NVMEM_MAGIC"); }
OssiNvMemArea* find_request(uint32_t id) { return find(req_list, id, "req->magic == OSSI_NVMEM_MAGIC"); }

void push_head(OssiNvMemArea** list, OssiNvMemArea* e) {
  e->prev = nullptr;
  e->next = *list;
  if (*list != nullptr) (*list)->prev = e;
  *list = e;
}

// New requests are pushed at the head, so taking the tail serves the oldest first.
OssiNvMemArea* tail(OssiNvMemArea* list) {
  OssiNvMemArea* t = list;
  while (t != nullptr && t->next != nullptr) t = t->next;
  return t;
}

struct Header {
  uint32_t magic, build, size;
};

// Header words are stored low byte first whatever the processor's order: 0x01020304 is kept as 04
// 03 02 01.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool read_header(uint32_t part, uint32_t id, Header* h) {
  uint8_t b[OSSI_NVMEM_HDR];
  if (ffs_read(part, id, 0, b, OSSI_NVMEM_HDR) < int(OSSI_NVMEM_HDR)) return false;
  *h = Header{rd32(b), rd32(b + 4), rd32(b + 8)};
  return true;
}

bool write_header(uint32_t part, uint32_t id, uint32_t size) {
  uint8_t b[OSSI_NVMEM_HDR];
  wr32(b, OSSI_NVMEM_MAGIC);
  wr32(b + 4, build_id());
  wr32(b + 8, size);
  return ffs_write(part, id, 0, b, OSSI_NVMEM_HDR) >= int(OSSI_NVMEM_HDR);
}

bool file_info(uint32_t part, uint32_t id, FfsFileInfo* info) {
  *info = FfsFileInfo{};
  info->form = 1;
  return ffs_info(part, id, info) == 0;
}

// A missing file counts as 0 bytes, so the totals can use the result without a check.
uint32_t file_size(uint32_t part, uint32_t id) {
  FfsFileInfo info;
  return file_info(part, id, &info) ? info.size : 0;
}

// The header's size field, corrected to the area's size when it differs.
bool check_header_size(uint32_t part, uint32_t id, uint32_t size) {
  Header h;
  if (!read_header(part, id, &h)) return false;
  if (h.size == size) return true;
  uint8_t b[4];
  wr32(b, size);
  // Only the third header word is rewritten, at offset 8; the magic and build id stay as they are.
  return ffs_write(part, id, 8, b, 4) == 4 && ffs_sync(part, id) >= 0;
}

void unlink_entry(OssiNvMemArea** list, OssiNvMemArea* e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  if (*list == e) *list = e->next;
  e->next = e->prev = nullptr;
}

bool request_queued(uint32_t id) { return find_request(id) != nullptr; }

// Waits, with the mutex given back in steps, until the area has no queued
// request and is not being written.
void wait_written(OssiNvMemArea* e) {
  while (request_queued(e->area_id) || (e->flags & OSSI_NVMEM_WRITING)) Locked::sleep();
}

// Needs the mutex held. The entry stays in map_list and the file stays on flash, so the area can
// be mapped again without a new create.
void unmap_locked(OssiNvMemArea* e) {
  uint32_t part = ossi_nvmem_partition(e->file_id);
  total_memory -= e->reserve;
  total_used -= e->file_size;
  if (e->flags & OSSI_NVMEM_MODE_DIRECT) {
    ffs_munmap(part, e->file_id);
    e->size = 0;
    e->buffer = nullptr;
    e->flags &= ~(OSSI_NVMEM_MODE_DIRECT | OSSI_NVMEM_MAPPED);
  } else {
    // Must come before the shadow is freed: write_back_one skips an area without a shadow, and the
    // last synced change would be lost.
    wait_written(e);
    std::free(e->shadow);
    e->shadow = nullptr;
    e->size = 0;
    e->buffer = nullptr;
    e->flags &= ~(OSSI_NVMEM_MODE_SHADOW | OSSI_NVMEM_MAPPED);
    // Lets the thread shrink its buffer if this was the largest area.
    _OssiEventSend(sync_thread_id, OSSI_NVMEM_EV_RESIZE);
  }
  e->reserve = 0;
  e->file_size = 0;
}

// ------------------------------------------------------------------ write-back

void resize_sync_buffer() {
  // The largest mapped shadow area sets the size, as one buffer serves them all in turn. Unsized
  // areas are left out; write_back_one grows the buffer when it meets one.
  uint32_t want = 0;
  {
    Locked l;
    for (OssiNvMemArea* e = map_list; e != nullptr; e = e->next) {
      check_magic(e, "map->magic == OSSI_NVMEM_MAGIC");
      if ((e->flags & OSSI_NVMEM_MODE_SHADOW) && (e->flags & OSSI_NVMEM_MAPPED) && !(e->flags & OSSI_NVMEM_UNSIZED) &&
          e->size > want)
        want = e->size;
    }
  }
  if (want == sync_buffer_size) return;
  if (want == 0) {
    std::free(sync_buffer);
    sync_buffer = nullptr;
    sync_buffer_size = 0;
    return;
  }
  auto* b = static_cast<uint8_t*>(std::realloc(sync_buffer, want));
  // A failed realloc leaves the old block valid, so the buffer and its recorded size are both
  // kept.
  if (b == nullptr) {
    std::printf("OSSI ERR: Could not realloc sync buffer to %d bytes\n", int(want));
    return;
  }
  sync_buffer = b;
  sync_buffer_size = want;
}

// Writes the data through a mapping of the sync buffer.
bool write_mapped(uint32_t part, uint32_t id, uint32_t size) {
  if (ffs_mmap(part, sync_buffer, size, id, OSSI_NVMEM_HDR) == nullptr) return false;
  bool ok = ffs_msync(part, id) == 0;
  ffs_munmap(part, id);
  return ok;
}

// Rewrites the whole file in place (header and data) when the mapped
// write-back failed.  The old contents stay valid until the sync of the new
// ones succeeds, so nothing is lost when this fails too; one garbage
// collection is tried in between.
bool rewrite_file(uint32_t part, uint32_t id, uint32_t size) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    OssiWdtTickle();
    // Only the second attempt pays for a collection.
    if (attempt > 0) ffs_clean(part);
    if (!write_header(part, id, size)) continue;
    if (size != 0 && ffs_write(part, id, OSSI_NVMEM_HDR, sync_buffer, size) != int(size)) continue;
    // Cuts off or adds whatever separates the file's old length from header plus data, before the
    // sync.
    if (ffs_resize(part, id, size + OSSI_NVMEM_HDR) != 0) continue;
    if (ffs_sync(part, id) >= 0) return true;
  }
  return false;
}

// Handles one request in three steps: a snapshot under the mutex, the flash work without it, and
// the outcome recorded under it again. The area pointer stays valid in between because
// OSSI_NVMEM_WRITING makes unmapping wait, and a mapped area cannot be deleted.
void write_back_one() {
  OssiNvMemArea* area = nullptr;
  uint32_t id = 0, size = 0;
  bool hdr_checked = false;
  {
    Locked l;
    OssiNvMemArea* req = tail(req_list);
    if (req == nullptr) return;
    check_magic(req, "req->magic == OSSI_NVMEM_MAGIC");
    // Taken off the list before the shadow is copied, so a sync that arrives during the write
    // queues a new request and its data is written afterwards.
    unlink_entry(&req_list, req);
    id = req->area_id;
    hdr_checked = (req->flags & OSSI_NVMEM_HDR_CHECKED) != 0;
    req->magic = 0;
    delete req;
    area = find_area(id);
    // The area may have gone or been unmapped since it was queued; the request is then simply
    // dropped.
    if (area == nullptr || !(area->flags & OSSI_NVMEM_MODE_SHADOW) || area->shadow == nullptr) return;
    size = area->size;
    if (size > sync_buffer_size) {
      auto* b = static_cast<uint8_t*>(std::realloc(sync_buffer, size));
      if (b == nullptr) {
        std::printf("OSSI ERR: Could not realloc sync buffer to %d bytes\n", int(size));
        // Nothing was written, so the failure is left on the area for its next OssiNvMemSync to
        // report.
        area->flags |= OSSI_NVMEM_WRITE_FAILED;
        ffs_full = 1;
        return;
      }
      sync_buffer = b;
      sync_buffer_size = size;
    }
    std::memcpy(sync_buffer, area->shadow, size);
    area->flags |= OSSI_NVMEM_WRITING;
    // Taken out until the new file size is known. In the meantime OssiNvMemMap sees a larger need,
    // not a smaller one.
    total_used -= area->file_size;
  }
  uint32_t part = ossi_nvmem_partition(id);
  OssiWdtTickle();
  bool ok = write_mapped(part, id, size);
  OssiWdtTickle();
  if (!ok) {
    ok = rewrite_file(part, id, size);
    hdr_checked = ok;  // the rewrite wrote the header with the right size
  } else if (!hdr_checked) {
    // The mapped write covers only the data, so the header's size is checked separately, once per
    // area until a remap changes the size.
    hdr_checked = check_header_size(part, id, size);
  }
  OssiWdtTickle();
  Locked l;
  area->flags &= ~OSSI_NVMEM_WRITING;
  if (ok) {
    area->flags &= ~OSSI_NVMEM_WRITE_FAILED;
    if (hdr_checked) area->flags |= OSSI_NVMEM_HDR_CHECKED;
  } else {
    area->flags |= OSSI_NVMEM_WRITE_FAILED;
  }
  // Other areas may still have a failure pending, so one success does not clear the flag by
  // itself.
  ffs_full = 0;
  for (OssiNvMemArea* e = map_list; e != nullptr; e = e->next) {
    if (e->flags & OSSI_NVMEM_WRITE_FAILED) ffs_full = 1;
  }
  area->file_size = file_size(part, id);
  total_used += area->file_size;
}

void ossi_sync_thread(uintptr_t, uintptr_t) {
  OssiWdtStart(uint32_t(time_ms_to_ticks(120000)), nullptr);
  ossi_sync_thread_running = 1;
  ossi_sync_thread_quit = 0;
  while (!ossi_sync_thread_quit) {
    OssiWdtTickle();
    ossi_sync_thread_busy = 0;
    uint32_t got = 0;
    // A timeout just loops, which tickles the watchdog even when no area is synced.
    if (_OssiEventWait(OSSI_NVMEM_EV_SYNC | OSSI_NVMEM_EV_QUIT | OSSI_NVMEM_EV_RESIZE, &got, OSSI_EVENT_ANY,
                       kThreadWait) != OSSI_OK)
      continue;
    // Tested before the sync event: requests still queued at this point are not written.
    if (got & OSSI_NVMEM_EV_QUIT) break;
    if (got & OSSI_NVMEM_EV_RESIZE) resize_sync_buffer();
    if (got & OSSI_NVMEM_EV_SYNC) {
      // Set before the first request leaves the list, so a waiter never sees an empty list and an
      // idle thread while a write is going on.
      ossi_sync_thread_busy = 1;
      for (;;) {
        {
          Locked l;
          if (req_list == nullptr) break;
        }
        write_back_one();
      }
    }
  }
  // The running flag is cleared after the buffer is freed, as ossi_nvmem_exit goes on to take
  // everything down as soon as it reads 0.
  OssiWdtStop();
  std::free(sync_buffer);
  sync_buffer = nullptr;
  sync_buffer_size = 0;
  ossi_sync_thread_running = 0;
  _OssiThreadDelete(0);
}

}  // namespace

// Only bit 0x800000 counts here, unlike in ossi_file_partition, which looks at the top byte as
// well.
uint32_t ossi_nvmem_partition(uint32_t id) { return (id & 0x800000) ? ossiUserPartition : ossiSysPartition; }

// Serves both lists. Clearing the magic makes a leftover pointer to the entry fail check_magic,
// and the shadow goes with it, so a request must never share its area's shadow.
void mmap_del(OssiNvMemArea** list, OssiNvMemArea* entry) {
  if (list == nullptr || *list == nullptr || entry == nullptr) return;
  check_magic(entry, "entry->magic == OSSI_NVMEM_MAGIC");
  unlink_entry(list, entry);
  entry->magic = 0;
  std::free(entry->shadow);
  delete entry;
}

int ossi_nvmem_init() {
  map_list = nullptr;
  req_list = nullptr;
  total_memory = 0;
  total_used = 0;
  ffs_full = 0;
  // The mutex must exist before the thread starts, because the thread locks it; each later failure
  // undoes the steps before it.
  if (_OssiMutexCreate(&nvmem_mutex, 1) != OSSI_OK) return OSSI_ENOMEM;
  if (_OssiThreadCreate(&sync_thread_id, OSSI_NVMEM_PRIORITY, kStack, ossi_sync_thread, 0, 0) != OSSI_OK) {
    _OssiMutexDelete(nvmem_mutex);
    nvmem_mutex = 0;
    return OSSI_ENOMEM;
  }
  if (_OssiThreadStart(sync_thread_id) != OSSI_OK) {
    _OssiThreadDelete(sync_thread_id);
    _OssiMutexDelete(nvmem_mutex);
    nvmem_mutex = 0;
    return OSSI_ENOMEM;
  }
  return OSSI_OK;
}

// Makes or adopts the area's file, then its entry. A file of this build is kept as it is; one of
// another build is kept and stamped with this build's id, or removed if the flags ask for that;
// one with a wrong magic or too short for a header is removed. A new file gets size 0, which
// OssiNvMemMap takes as "any size".
int OssiNvMemCreate(uint32_t id, uint32_t* size_out, uint32_t flags) {
  Locked l;
  uint32_t part = ossi_nvmem_partition(id);
  FfsFileInfo info;
  bool exists = file_info(part, id, &info);
  if (exists && (info.flags & 0x10)) return OSSI_EBUSY;
  bool keep = false, restamp = false;
  uint32_t dsize = 0;
  if (exists && info.size >= OSSI_NVMEM_HDR) {
    Header h;
    if (!read_header(part, id, &h)) return OSSI_EIO;
    if (h.magic == OSSI_NVMEM_MAGIC && h.build == build_id()) {
      keep = true;
    } else if (h.magic == OSSI_NVMEM_MAGIC && !(flags & OSSI_NVMEM_CREATE_DROP_OTHER_BUILD)) {
      keep = restamp = true;
    }
    if (keep) dsize = h.size;
  }
  if (exists && !keep) ffs_remove(part, id);
  if (!keep || restamp) {
    if (!write_header(part, id, dsize)) return OSSI_EIO;
    if (ffs_sync(part, id) < 0) return OSSI_EIO;
  }
  OssiNvMemArea* e = find_area(id);
  if (e != nullptr) {
    // A mapped area keeps the size it was mapped with, which its buffer and shadow depend on.
    if (!(e->flags & OSSI_NVMEM_MAPPED)) e->size = dsize;
  } else {
    e = new (std::nothrow) OssiNvMemArea{};
    if (e == nullptr) return OSSI_ENOMEM;
    e->magic = OSSI_NVMEM_MAGIC;
    e->area_id = id;
    e->file_id = id;
    e->size = dsize;
    push_head(&map_list, e);
  }
  if (size_out != nullptr) *size_out = dsize;
  return OSSI_OK;
}

int OssiNvMemMap(uint32_t id, void* buffer, uint32_t size, int mode, uint32_t flags) {
  if (size == 0 || buffer == nullptr) return OSSI_EINVAL;
  Locked l;
  OssiNvMemArea* e = find_area(id);
  if (e == nullptr) return OSSI_ENOENT;
  if (e->flags & OSSI_NVMEM_MAPPED) return OSSI_EBUSY;
  if (mode != OSSI_NVMEM_DIRECT && mode != OSSI_NVMEM_SHADOW) return OSSI_EINVAL;
  uint32_t part = ossi_nvmem_partition(id);
  Header h;
  if (!read_header(part, id, &h)) return OSSI_EIO;
  if (h.magic != OSSI_NVMEM_MAGIC) return OSSI_EINVAL;
  if ((flags & OSSI_NVMEM_MAP_SAME_BUILD) && h.build != build_id()) return OSSI_EINVAL;
  // A recorded size must match exactly; 0 means that none was recorded yet. The real size enters
  // the header only with the first successful sync.
  if (h.size != 0 && h.size != size) return OSSI_EINVAL;
  uint32_t reserve = reservation(size);
  uint32_t fsize = file_size(part, id);
  // Only a file without data needs the space check; one that already has data holds its room.
  if (fsize <= OSSI_NVMEM_HDR) {
    for (int cleans = 0;; ++cleans) {
      FfsPartitionStat st{};
      // With total_memory 5000, total_used 3000 and a reservation of 1113, the need is 3113 and
      // the free space must be greater. Up to three collections are tried before giving up.
      int64_t need = int64_t(total_memory) - int64_t(total_used) + reserve;
      if (ffs_stat(part, &st) == 0 && need < int64_t(st.free_bytes)) break;
      if (cleans == 3) return OSSI_ENOSPC;
      ffs_clean(part);
    }
  }
  if (ffs_resize(part, id, size + OSSI_NVMEM_HDR) != 0 || ffs_sync(part, id) < 0) return OSSI_EIO;
  // The caller's buffer is overwritten with the stored data, so defaults must be put in after the
  // map, not before.
  if (ffs_read(part, id, OSSI_NVMEM_HDR, buffer, size) < int(size)) return OSSI_EIO;
  if (mode == OSSI_NVMEM_DIRECT) {
    if (ffs_mmap(part, buffer, size, id, OSSI_NVMEM_HDR) == nullptr) return OSSI_EIO;
    e->flags |= OSSI_NVMEM_MODE_DIRECT | OSSI_NVMEM_MAPPED;
  } else {
    auto* shadow = static_cast<uint8_t*>(std::malloc(size));
    if (shadow == nullptr) return OSSI_ENOMEM;
    // The shadow starts equal to the file and later changes only in a sync or remap, so edits in
    // the caller's buffer are not written half done.
    std::memcpy(shadow, buffer, size);
    e->shadow = shadow;
    if (flags & OSSI_NVMEM_MAP_NO_RESERVE) {
      e->flags |= OSSI_NVMEM_UNSIZED;
    } else {
      _OssiEventSend(sync_thread_id, OSSI_NVMEM_EV_RESIZE);
    }
    e->flags |= OSSI_NVMEM_MODE_SHADOW | OSSI_NVMEM_MAPPED;
  }
  e->buffer = static_cast<uint8_t*>(buffer);
  e->size = size;
  e->reserve = reserve;
  e->file_size = fsize;
  total_memory += reserve;
  total_used += fsize;
  return OSSI_OK;
}

int OssiNvMemSync(uint32_t id) {
  Locked l;
  OssiNvMemArea* e = find_area(id);
  if (e == nullptr || !(e->flags & OSSI_NVMEM_MAPPED)) return OSSI_ENOENT;
  uint32_t part = ossi_nvmem_partition(id);
  int result = OSSI_OK;
  if (e->flags & OSSI_NVMEM_MODE_DIRECT) {
    // The old file size is replaced by the new one at the end, also when the sync fails.
    total_used -= e->file_size;
    if (ffs_msync(part, id) != 0) {
      result = OSSI_EIO;
    } else if (!(e->flags & OSSI_NVMEM_HDR_CHECKED)) {
      if (check_header_size(part, id, e->size)) {
        e->flags |= OSSI_NVMEM_HDR_CHECKED;
      } else {
        result = OSSI_EIO;
      }
    }
    e->file_size = file_size(part, id);
    total_used += e->file_size;
    return result;
  }
  std::memcpy(e->shadow, e->buffer, e->size);
  // A request already waiting will pick up the shadow just refreshed, so several quick syncs end
  // in one write of the newest data.
  if (!request_queued(id)) {
    auto* req = new (std::nothrow) OssiNvMemArea(*e);
    // Without a request record the change is not written: say so.
    if (req == nullptr) return OSSI_ENOMEM;
    // The copy carried the area's shadow pointer; cleared here so that deleting the request cannot
    // free it.
    req->shadow = nullptr;
    push_head(&req_list, req);
  }
  _OssiEventSend(sync_thread_id, OSSI_NVMEM_EV_SYNC);
  // A background write-back of this area that failed since its last sync
  // is reported once, to this area's owner; the change just made is queued
  // all the same.
  if (e->flags & OSSI_NVMEM_WRITE_FAILED) {
    e->flags &= ~OSSI_NVMEM_WRITE_FAILED;
    ffs_full = 0;
    for (OssiNvMemArea* a = map_list; a != nullptr; a = a->next) {
      if (a->flags & OSSI_NVMEM_WRITE_FAILED) ffs_full = 1;
    }
    result = OSSI_EIO;
  }
  return result;
}

int OssiNvMemRemap(uint32_t id, void* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return OSSI_EINVAL;
  Locked l;
  OssiNvMemArea* e = find_area(id);
  if (e == nullptr || !(e->flags & OSSI_NVMEM_MAPPED)) return OSSI_ENOENT;
  uint32_t part = ossi_nvmem_partition(id);
  total_memory -= e->reserve;
  total_used -= e->file_size;
  int result = OSSI_OK;
  if (e->flags & OSSI_NVMEM_MODE_DIRECT) {
    // The mapping is taken away before the resize; if that fails, the old buffer and size are
    // mapped again and the area stays usable.
    ffs_munmap(part, id);
    if (size != e->size) {
      if (ffs_resize(part, id, size + OSSI_NVMEM_HDR) != 0) {
        ffs_mmap(part, e->buffer, e->size, id, OSSI_NVMEM_HDR);
        result = OSSI_ENOSPC;
      } else {
        e->size = size;
        e->flags &= ~OSSI_NVMEM_HDR_CHECKED;
      }
    }
    if (result == OSSI_OK) {
      e->buffer = static_cast<uint8_t*>(buffer);
      if (ffs_mmap(part, buffer, e->size, id, OSSI_NVMEM_HDR) == nullptr) result = OSSI_EIO;
    }
  } else {
    // A queued write-back is finished first (its change would be lost if
    // it were dropped).
    wait_written(e);
    if (size != e->size) {
      // Allocated before the file is touched, so running out of memory leaves file and shadow as
      // they were. It starts zeroed, and the new buffer's contents reach it only with the next
      // OssiNvMemSync.
      auto* shadow = static_cast<uint8_t*>(std::calloc(1, size));
      if (shadow == nullptr) {
        result = OSSI_ENOMEM;
      } else if (ffs_resize(part, id, size + OSSI_NVMEM_HDR) != 0) {
        std::free(shadow);
        result = OSSI_ENOSPC;
      } else {
        std::free(e->shadow);
        e->shadow = shadow;
        e->size = size;
        e->flags &= ~OSSI_NVMEM_HDR_CHECKED;
        _OssiEventSend(sync_thread_id, OSSI_NVMEM_EV_RESIZE);
      }
    }
    if (result == OSSI_OK) e->buffer = static_cast<uint8_t*>(buffer);
  }
  e->reserve = reservation(e->size);
  e->file_size = file_size(part, id);
  total_memory += e->reserve;
  total_used += e->file_size;
  return result;
}

int OssiNvMemRelease(uint32_t id) {
  Locked l;
  if (id == OSSI_NVMEM_ALL) {
    for (OssiNvMemArea* e = map_list; e != nullptr; e = e->next) {
      check_magic(e, "map ->magic == OSSI_NVMEM_MAGIC");
      if (e->flags & OSSI_NVMEM_MAPPED) unmap_locked(e);
    }
    return OSSI_OK;
  }
  OssiNvMemArea* e = find_area(id);
  if (e == nullptr || !(e->flags & OSSI_NVMEM_MAPPED)) return OSSI_ENOENT;
  unmap_locked(e);
  return OSSI_OK;
}

int OssiNvMemDelete(uint32_t id) {
  Locked l;
  ffs_full = 0;
  if (id != OSSI_NVMEM_ALL) {
    OssiNvMemArea* e = find_area(id);
    if (e == nullptr) return OSSI_ENOENT;
    // Release comes first: it waits for the write-back thread, so no write can still be using the
    // entry freed below.
    if (e->flags & OSSI_NVMEM_MAPPED) return OSSI_EBUSY;
    ffs_remove(ossi_nvmem_partition(id), id);
    mmap_del(&map_list, e);
    return OSSI_OK;
  }
  while (map_list != nullptr) {
    OssiNvMemArea* e = map_list;
    check_magic(e, "map->magic == OSSI_NVMEM_MAGIC");
    // Stops at the first mapped area; entries ahead of it in the list have been deleted by then.
    if (e->flags & OSSI_NVMEM_MAPPED) return OSSI_EBUSY;
    ffs_remove(ossi_nvmem_partition(e->area_id), e->area_id);
    mmap_del(&map_list, e);
  }
  // Goes on to files that have no entry, such as those not created since the start. Ids with a
  // nonzero top byte are left alone.
  for (uint32_t part : {ossiUserPartition, ossiSysPartition}) {
    FfsPartitionStat st{};
    if (ffs_stat(part, &st) != 0 || st.files == 0) continue;
    auto* ids = static_cast<uint32_t*>(std::malloc(st.files * sizeof(uint32_t)));
    if (ids == nullptr) return OSSI_ENOMEM;
    int n = ffs_readdir(part, 0, st.files, ids);
    for (int i = 0; i < n; ++i) {
      if ((ids[i] >> 24) == 0) ffs_remove(part, ids[i]);
    }
    std::free(ids);
  }
  return OSSI_OK;
}

// Tests turns + 1 times, so 0 means one test and no delay. OSSI_OK returns with the mutex still
// held, which keeps new requests out; OSSI_EBUSY returns without it.
int ossi_nvmem_wait(uint32_t turns) {
  for (uint32_t i = 0; i <= turns; ++i) {
    lock();
    if (req_list == nullptr && !ossi_sync_thread_busy) return OSSI_OK;
    unlock();
    if (i < turns) _OssiThreadDelay(1);
  }
  return OSSI_EBUSY;
}

// The same test as ossi_nvmem_wait, but the mutex is given back in both cases, so a new request
// may be queued right after OSSI_OK.
int OssiNvMemSettle(uint32_t turns) {
  for (uint32_t i = 0; i <= turns; ++i) {
    lock();
    const bool idle = req_list == nullptr && !ossi_sync_thread_busy;
    unlock();
    if (idle) return OSSI_OK;
    if (i < turns) _OssiThreadDelay(1);
  }
  return OSSI_EBUSY;
}

// The thread is stopped first, because it uses the lists and the mutex taken down here. Requests
// it has not written are discarded, so a caller that needs them on flash must wait for them
// beforehand.
int ossi_nvmem_exit() {
  ossi_sync_thread_quit = 1;
  _OssiEventSend(sync_thread_id, OSSI_NVMEM_EV_QUIT);
  while (ossi_sync_thread_running) _OssiThreadDelay(kWaitStep);
  lock();
  while (req_list != nullptr) mmap_del(&req_list, req_list);
  while (map_list != nullptr) {
    OssiNvMemArea* e = map_list;
    // Direct areas are unmapped before their entries go, as the file system still refers to the
    // callers' buffers.
    if (e->flags & OSSI_NVMEM_MODE_DIRECT) ffs_munmap(ossi_nvmem_partition(e->area_id), e->area_id);
    mmap_del(&map_list, e);
  }
  total_memory = total_used = 0;
  unlock();
  _OssiMutexDelete(nvmem_mutex);
  nvmem_mutex = 0;
  return OSSI_OK;
}
