// NV block files: the RAM block memory, its file and the syncer thread.
#include "firmware/cnip/cnip_nvblm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

constexpr const char* kSrc = "cnip_nvblm";

// What the opener and the syncer hand each other at the start.
struct SyncerStart {
  OssiSemId sem;
  int result;
};

// Errors that must not pass unseen: the operation's name, then the text.
void report(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(const char* function, const char* format, ...) {
  FILE* f = cnip_dbg_stream != nullptr ? cnip_dbg_stream : stdout;
  std::fputs(function, f);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
}

void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void lock(cnip_nvblm* h) { _OssiMutexObtain(h->mutex, OSSI_WAIT_FOREVER); }
void unlock(cnip_nvblm* h) { _OssiMutexRelease(h->mutex); }

bool handle_ok(const cnip_nvblm* h, const char* function) {
  if (h != nullptr && h->blm != nullptr) return true;
  cnip_assert_failed(kSrc, __LINE__, function);
  return false;
}

int wake(cnip_nvblm* h) {
  if (h->syncer == 0) return 0;
  return _OssiEventSend(h->syncer_tid, CNIP_NVBLM_EV_DIRTY);
}

uint32_t ticks_of_ms(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// Writes the block image in the transfer buffer at its offset.
bool write_block(cnip_nvblm* h, uint16_t k) {
  uint8_t* img = h->xfer;
  if ((img[0] & CNIP_BLM_INUSE) == 0) std::memset(img, 0, h->blocksize);
  uint32_t pos = CNIP_NVBLM_HDR_SIZE + (uint32_t(k) - 1) * h->blocksize;
  int r = OssiFileSeek(h->file, int32_t(pos), OSSI_SEEK_SET);
  if (r != OSSI_OK) {
    report("cnip_nvblm_sync", ": seek error: %d\n", r);
    return false;
  }
  uint32_t done = 0;
  r = OssiFileWrite(h->file, img, h->blocksize, &done);
  if (r != OSSI_OK || done != h->blocksize) {
    report("cnip_nvblm_sync", ": write error: %d written.\n", int(done));
    return false;
  }
  CNIP_DBG(CNIP_DBG_NVMEM, ": wrote block %d to file at pos %d.\n", k, int(pos));
  return true;
}

// One pass over every chain, in block order: each dirty block is taken
// out under the mutex (its dirty bit cleared there, so that a change made
// while it is written marks it dirty again), written without the mutex,
// and the file is synced after each chain that had one.  A block or a
// chain whose write failed is marked dirty again and the pass ends.
// Blocks written, 0 after a failure.
int cnip_nvblm_sync(cnip_nvblm* h) {
  int written = 0;
  uint16_t cursor = 0;
  lock(h);
  h->syncing = 1;
  for (;;) {
    uint16_t head = cnip_blm_scan_all(h->blm, &cursor);
    if (head == 0) break;
    int chain = 0;
    bool failed = false;
    for (;;) {
      uint16_t at = head;  // from the head each time: the first dirty block left
      uint16_t k = cnip_blm_iter_dirty(h->blm, &at, h->xfer, h->blocksize);
      if (k == 0) break;
      if (chain == 0) CNIP_DBG(CNIP_DBG_NVMEM, ": sync record starting at block %d\n", head);
      cnip_blm_block_clean(h->blm, k);
      unlock(h);
      bool ok = write_block(h, k);
      lock(h);
      if (!ok) {
        cnip_blm_chain_dirty(h->blm, k);
        failed = true;
        break;
      }
      ++chain;
    }
    if (chain > 0) {
      unlock(h);
      int r = OssiFileSync(h->file);
      lock(h);
      if (r != OSSI_OK) {
        report("cnip_nvblm_sync", ": file sync error: %d\n", r);
        cnip_blm_chain_dirty(h->blm, head);
        failed = true;
      } else {
        CNIP_DBG(CNIP_DBG_NVMEM, ": %d were dirty.\n", chain);
        written += chain;
      }
    }
    if (failed) {
      h->syncing = 0;
      unlock(h);
      return 0;
    }
    unlock(h);  // writers get in between the records
    lock(h);
  }
  h->syncing = 0;
  unlock(h);
  return written;
}

// Any block still to be written (under the handle's mutex).
bool any_dirty(cnip_nvblm* h) {
  uint16_t cursor = 0;
  for (uint16_t head = cnip_blm_scan_all(h->blm, &cursor); head != 0; head = cnip_blm_scan_all(h->blm, &cursor)) {
    uint16_t at = head;
    if (cnip_blm_iter_dirty(h->blm, &at, nullptr, 0) != 0) return true;
  }
  return false;
}



void cnip_nvblm_syncer(uintptr_t arg1, uintptr_t arg2) {
  auto* h = reinterpret_cast<cnip_nvblm*>(arg1);
  auto* start = reinterpret_cast<SyncerStart*>(arg2);
  if (h == nullptr || start == nullptr || h->blm == nullptr || h->xfer == nullptr || h->file == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    if (start != nullptr) {
      start->result = -1;
      _OssiSemRelease(start->sem);
    }
    return;
  }
  CNIP_DBG(CNIP_DBG_NVMEM, ": background syncer thread starting ...\n");
  rtems_id self = 0;
  rtems_task_ident(RTEMS_SELF, RTEMS_SEARCH_ALL_NODES, &self);
  h->syncer_tid = self;
  start->result = 0;
  CNIP_DBG(CNIP_DBG_NVMEM, ": signal start_sem\n");
  _OssiSemRelease(start->sem);  // the opener's record is gone after this
  for (;;) {
    uint32_t got = 0;
    int r = _OssiEventWait(CNIP_NVBLM_EV_DIRTY | CNIP_NVBLM_EV_STOP, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    if (r == OSSI_EBUSY) continue;  // the longest wait ran out: wait again
    if (r != OSSI_OK) {
      report(__func__, ": OssiEventWait failed: %d\n", r);
      break;
    }
    // Also on the stop event: what is dirty is written before the end.
    while (cnip_nvblm_sync(h) > 0) {
    }
    if ((got & CNIP_NVBLM_EV_STOP) != 0 || h->stop != 0) break;
  }
  _Thread_Disable_dispatch();
  OssiSemId done = h->shdn_sem;
  h->syncer = 0;
  _Thread_Enable_dispatch();
  if (done != 0) {
    CNIP_DBG(CNIP_DBG_NVMEM, ": signal shdn_sem\n");
    _OssiSemRelease(done);  // the handle may be gone after this
  }
  _OssiCleanup();
}

void release(cnip_nvblm* h) {
  if (h->file != nullptr) {
    int r = OssiFileClose(h->file);
    if (r != OSSI_OK) report("cnip_nvblm_close", ": file close error: %d\n", r);
  }
  if (h->mutex != 0) _OssiMutexDelete(h->mutex);
  if (h->shdn_sem != 0) _OssiSemDelete(h->shdn_sem);
  std::free(h->xfer);
  if (h->blm != nullptr) {
    std::memset(h->blm, 0, h->area_size);
    std::free(h->blm);
  }
  std::free(h);
}

// Opens the file "r+", creating it when it is missing, and reads or
// writes its header.
int open_file(cnip_nvblm* h) {
  auto id = OssiFileId(h->file_id);
  OssiFileHandle* f = nullptr;
  if (OssiFileOpen(id, "r+", 0, 0, &f) != OSSI_OK) {
    if (OssiFileOpen(id, "a", 0, 0, &f) != OSSI_OK) return -9;
    OssiFileClose(f);
    f = nullptr;
    if (OssiFileOpen(id, "r+", 0, 0, &f) != OSSI_OK) return -9;
  }
  h->file = f;
  uint8_t hdr[CNIP_NVBLM_HDR_SIZE];
  uint32_t got = 0;
  if (OssiFileRead(f, hdr, sizeof hdr, &got) != OSSI_OK) return -9;
  if (got == sizeof hdr) {
    uint32_t cookie = rd32(hdr);
    if (cookie != CNIP_NVBLM_COOKIE) {
      CNIP_DBG(CNIP_DBG_NVMEM, ": invalid file cookie: 0x%08x!\n", cookie);
      return -71;
    }
    return 0;
  }
  // A new file (or one cut short before its header was whole).
  std::memset(hdr, 0, sizeof hdr);
  wr32(hdr, CNIP_NVBLM_COOKIE);
  wr16(hdr + 4, uint16_t(h->blocksize));
  hdr[6] = CNIP_NVBLM_VERSION;
  CNIP_DBG(CNIP_DBG_NVMEM, ": write file header: blocksz=%d, ver=%d\n", int(h->blocksize), CNIP_NVBLM_VERSION);
  uint32_t done = 0;
  if (OssiFileSeek(f, 0, OSSI_SEEK_SET) != OSSI_OK || OssiFileWrite(f, hdr, sizeof hdr, &done) != OSSI_OK ||
      done != sizeof hdr || OssiFileSync(f) != OSSI_OK)
    return -2;
  return 0;
}

// Puts every whole block of the file into blocks 1, 2, ...
int load_blocks(cnip_nvblm* h, uint32_t count) {
  if (OssiFileSeek(h->file, int32_t(CNIP_NVBLM_HDR_SIZE), OSSI_SEEK_SET) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_NVMEM, ": seek error.\n");
    return -1;
  }
  uint8_t* buf = nullptr;
  uint32_t chunk = CNIP_NVBLM_LOAD_CHUNK;
  for (; chunk >= h->blocksize; chunk /= 2) {
    buf = static_cast<uint8_t*>(std::malloc(chunk / h->blocksize * h->blocksize));
    if (buf != nullptr) break;
  }
  if (buf == nullptr) return -12;
  chunk = chunk / h->blocksize * h->blocksize;
  int result = 0;
  uint32_t k = 0;
  for (;;) {
    uint32_t got = 0;
    if (OssiFileRead(h->file, buf, chunk, &got) != OSSI_OK) {
      result = -1;
      break;
    }
    if (got == 0) break;
    if (got % h->blocksize != 0 || k + got / h->blocksize > count) {
      result = -1;  // a partial block, or more blocks than the area has
      break;
    }
    for (uint32_t at = 0; at < got && result == 0; at += h->blocksize) {
      ++k;
      if (cnip_blm_block_put(h->blm, uint16_t(k), buf + at, h->blocksize) < 0) result = -1;
    }
    if (result != 0) break;
  }
  std::free(buf);
  CNIP_DBG(CNIP_DBG_NVMEM, ": read up to block# %d from FFS.\n", int(k));
  return result;
}

int start_syncer(cnip_nvblm* h) {
  SyncerStart start{0, -1};
  if (_OssiSemCreate(&start.sem, 0) != OSSI_OK) return -1;
  OssiThreadId tid = 0;
  int result = -1;
  if (_OssiThreadCreate(&tid, CNIP_NVBLM_PRIORITY, CNIP_NVBLM_STACK, cnip_nvblm_syncer, uintptr_t(h),
                        uintptr_t(&start)) == OSSI_OK) {
    h->syncer = tid;
    if (_OssiThreadStart(tid) == OSSI_OK) {
      CNIP_DBG(CNIP_DBG_NVMEM, ": wait for syncer thread ...\n");
      while (_OssiSemObtain(start.sem, OSSI_WAIT_FOREVER) == OSSI_EBUSY) {
      }
      CNIP_DBG(CNIP_DBG_NVMEM, ": got start_sem!\n");
      result = start.result;
    } else {
      h->syncer = 0;
      _OssiThreadDelete(tid);
    }
  }
  _OssiSemDelete(start.sem);
  return result;
}

}  // namespace

int cnip_nvblm_flush(cnip_nvblm* h, uint32_t ticks) {
  if (h == nullptr || h->syncer == 0) return 0;
  for (uint32_t i = 0;; ++i) {
    lock(h);
    const bool done = h->syncing == 0 && !any_dirty(h);
    unlock(h);
    if (done) return 0;
    if (i >= ticks) return -62;
    wake(h);
    _OssiThreadDelay(1);
  }
}

int cnip_nvblm_open(int32_t file_id, uint32_t count, uint32_t blocksize, cnip_nvblm** out) {
  if (out == nullptr) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return -22;
  }
  *out = nullptr;
  if (blocksize > CNIP_BLM_BLOCK_MAX || blocksize < CNIP_BLM_BLOCK_MIN || blocksize % 4 != 0 ||
      count > CNIP_BLM_COUNT_MAX)
    return -22;
  auto* h = static_cast<cnip_nvblm*>(std::calloc(1, sizeof(cnip_nvblm)));
  if (h == nullptr) return -12;
  h->file_id = file_id;
  h->blocksize = blocksize;
  h->area_size = cnip_blm_calc_size(count, blocksize);
  h->blm = cnip_blm_map(nullptr, h->area_size, blocksize);
  h->xfer = static_cast<uint8_t*>(std::malloc(blocksize));
  if (h->blm == nullptr || h->xfer == nullptr) {
    release(h);
    return -12;
  }
  if (_OssiMutexCreate(&h->mutex, 1) != OSSI_OK) {
    h->mutex = 0;
    release(h);
    return -10000;
  }
  if (file_id == CNIP_NVBLM_NO_FILE) {
    *out = h;
    return 0;
  }
  int r = open_file(h);
  if (r == 0) r = load_blocks(h, count);
  if (r == 0 && start_syncer(h) != 0) r = -1;
  if (r != 0) {
    release(h);
    return r;
  }
  lock(h);
  cnip_blm_recover_orphans(h->blm);
  unlock(h);
  // Whatever the repair freed or cut, and any dirty bit a damaged file
  // brought along, goes out now.
  wake(h);
  *out = h;
  return 0;
}

int cnip_nvblm_close(cnip_nvblm* h) {
  if (h == nullptr) return 0;
  _Thread_Disable_dispatch();
  bool running = h->syncer != 0;
  _Thread_Enable_dispatch();
  if (running) {
    if (h->shdn_sem == 0 && _OssiSemCreate(&h->shdn_sem, 0) != OSSI_OK) {
      h->shdn_sem = 0;
      report(__func__, ": shutdown failed: %d\n", -12);
      return -62;
    }
    CNIP_DBG(CNIP_DBG_NVMEM, ": signal syncer to SHUTDOWN\n");
    h->stop = 1;
    _OssiEventSend(h->syncer_tid, CNIP_NVBLM_EV_STOP);
    CNIP_DBG(CNIP_DBG_NVMEM, ": waiting for syncer to shut down...\n");
    int r = _OssiSemObtain(h->shdn_sem, ticks_of_ms(CNIP_NVBLM_CLOSE_MS));
    if (r != OSSI_OK) {
      report(__func__, ": shutdown failed: %d\n", r);
      return -62;
    }
  }
  release(h);
  return 0;
}

int cnip_nvblm_write(cnip_nvblm* h, uint16_t* rec, const void* data, uint32_t bytes) {
  if (!handle_ok(h, __func__)) return -1;
  if (rec == nullptr || (data == nullptr && bytes != 0)) {
    cnip_assert_failed(kSrc, __LINE__, __func__);
    return -1;
  }
  lock(h);
  int n = -1;
  uint16_t r = cnip_blm_realloc(h->blm, *rec, bytes);
  if (r != 0) {
    *rec = r;
    n = cnip_blm_write(h->blm, r, data, bytes);
  } else if (*rec != 0) {
    n = cnip_blm_write(h->blm, *rec, data, bytes);  // as far as its chain reaches
  }
  unlock(h);
  if (n >= 0) wake(h);
  return n;
}

int cnip_nvblm_read(cnip_nvblm* h, uint16_t rec, void* buffer, uint32_t size) {
  if (!handle_ok(h, __func__)) return -1;
  lock(h);
  int n = cnip_blm_read(h->blm, rec, buffer, size);
  unlock(h);
  return n;
}

int cnip_nvblm_sizeof(cnip_nvblm* h, uint16_t rec) {
  if (!handle_ok(h, __func__)) return -1;
  lock(h);
  int n = cnip_blm_sizeof(h->blm, rec);
  unlock(h);
  return n;
}

int cnip_nvblm_del(cnip_nvblm* h, uint16_t rec) {
  if (!handle_ok(h, __func__)) return -1;
  lock(h);
  cnip_blm_free(h->blm, rec);
  unlock(h);
  return wake(h);
}

int cnip_nvblm_dir(cnip_nvblm* h, cnip_nvblm_dirent* entries, int max, int* total) {
  if (!handle_ok(h, __func__)) return 0;
  int filled = 0, all = 0;
  lock(h);
  uint16_t cursor = 0;
  for (uint16_t k; (k = cnip_blm_scan(h->blm, &cursor)) != 0;) {
    ++all;
    if (entries == nullptr || filled >= max) continue;
    cnip_nvblm_dirent& e = entries[filled++];
    e.record = k;
    uint8_t first[2] = {0, 0};
    cnip_blm_read(h->blm, k, first, 2);
    e.data[0] = first[0];
    e.data[1] = first[1];
  }
  unlock(h);
  if (total != nullptr) *total = all;
  return filled;
}
