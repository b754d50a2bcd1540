/*
 * Opens, reads, writes and closes FFS files through heap-allocated handles that hold the position,
 * the size and a one-block read cache. OssiFileOpen stamps the cookie as its last step; the calls
 * that take a handle check it before going on, and OssiFileClose frees the handle. Reads try the
 * cache first, while writes go straight to ffs_write and drop the cached block. Nothing here locks
 * a handle, so threads that share one must take turns. The last two functions serve stdio streams
 * and sockets instead.
 */
#include "firmware/ossi/ossi_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "firmware/ossi/ossi.h"
#include "firmware/storage/ffs.h"
#include "platform/executive/libio.h"

uint32_t ossiUserPartition = 0x53595330;  // "SYS0"
uint32_t ossiSysPartition = 0x53595330;

namespace {

// Checks the cookie; a wrong one is reported, and the caller slowed down.
bool valid(const OssiFileHandle* h, const char* op) {
  if (h->cookie == OSSI_FILE_COOKIE) return true;
  std::printf("%s: BADF cookie 0x%08x!\n", op, h->cookie);
  _OssiThreadDelay(100);
  return false;
}

bool file_exists(uint32_t part, uint32_t id, uint32_t* size) {
  FfsFileInfo info{};
  info.form = 1;
  if (ffs_info(part, id, &info) != 0) return false;
  if (size != nullptr) *size = info.size;
  return true;
}

// The cache is freed first because the memset clears the pointer to it. A handle whose open failed
// can come here too: its cache is still null.
void release(OssiFileHandle* h) {
  std::free(h->cache);
  std::memset(h, 0, sizeof *h);
  delete h;
}

}  // namespace

// For example, 0x00812345 (top byte 0, bit set) and 0x02000001 (top byte 2) give the user
// partition, while 0x01800000 gives the system one, as the bit counts only under a zero top byte.
uint32_t ossi_file_partition(OssiFileId id) {
  uint32_t top = id >> 24;
  if ((top == 0 && (id & 0x800000)) || top == 2) return ossiUserPartition;
  return ossiSysPartition;
}

int OssiFileOpen(OssiFileId id, const char* mode, uint32_t, uint32_t, OssiFileHandle** handle) {
  if (mode == nullptr || handle == nullptr) return OSSI_EINVAL;
  auto* h = new (std::nothrow) OssiFileHandle{};
  if (h == nullptr) return OSSI_ENOMEM;
  h->id = id;
  // Block -1 means none. Both markers at -1 also tell OssiFileRead that it may allocate the cache.
  h->cached_block = -1;
  h->last_block = -1;
  uint32_t part = ossi_file_partition(id);
  int result = OSSI_OK;
  switch (mode[0]) {
    case 'r':
      if (!file_exists(part, id, &h->size)) result = OSSI_ENOENT;
      h->mode = OSSI_FILE_READ;
      break;
    case 'w':
      if (ffs_resize(part, id, 0) != 0) result = OSSI_ENOENT;
      h->mode = OSSI_FILE_WRITE;
      break;
    case 'a':
      // Appending to a missing file starts it with a resize to 0; an existing one keeps its data
      // and the position starts at its end.
      if (!file_exists(part, id, &h->size)) {
        if (ffs_resize(part, id, 0) != 0) result = OSSI_ENOENT;
        h->size = 0;
      }
      h->position = h->size;
      h->mode = OSSI_FILE_WRITE;
      break;
    default:
      result = OSSI_EINVAL;
      break;
  }
  // The '+' may stand anywhere in the mode string; it adds the missing direction but leaves the
  // position and size set above.
  if (result == OSSI_OK && std::strchr(mode, '+') != nullptr) h->mode = OSSI_FILE_READ | OSSI_FILE_WRITE;
  if (result == OSSI_OK && ffs_sync(part, id) < 0) result = OSSI_EIO;
  if (result != OSSI_OK) {
    release(h);
    return result;
  }
  // Set only once nothing can fail any more. On the error paths *handle is left untouched.
  h->cookie = OSSI_FILE_COOKIE;
  *handle = h;
  return OSSI_OK;
}

int OssiFileRead(OssiFileHandle* h, void* buffer, uint32_t length, uint32_t* done) {
  if (h == nullptr) return OSSI_EINVAL;
  if (!valid(h, "OssiFileRead")) return OSSI_EBADF;
  if (!(h->mode & OSSI_FILE_READ)) return OSSI_EBADF;
  if (done != nullptr) *done = 0;
  uint32_t p = h->position;
  // Clamped by subtraction, so that p + length cannot wrap. With size 10000, position 9000 and
  // length 4000, n is 1000.
  uint32_t n = p >= h->size ? 0 : (h->size - p < length ? h->size - p : length);
  if (n == 0) return OSSI_OK;
  if (buffer == nullptr) return OSSI_EINVAL;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t part = ossi_file_partition(h->id);
  // If malloc fails, the markers stay at -1 and the next read tries again; meanwhile reads go
  // directly to the file system.
  if (h->cache == nullptr && h->cached_block == -1 && h->last_block == -1) {
    h->cache = static_cast<uint8_t*>(std::malloc(OSSI_FILE_BLOCK));
  }
  int32_t first = int32_t(p / OSSI_FILE_BLOCK);
  // The block of the last byte read, hence the -1: p = 4000 and n = 96 end at byte 4095, still in
  // block 0.
  int32_t last = int32_t((p + n - 1) / OSSI_FILE_BLOCK);
  // Reads of a block or more bypass the cache and leave its markers alone. A short count is
  // accepted here and reported through done.
  if (n >= OSSI_FILE_BLOCK || h->cache == nullptr) {
    int r = ffs_read(part, h->id, p, out, n);
    if (r < 0) return OSSI_EIO;
    h->position += uint32_t(r);
    if (done != nullptr) *done = uint32_t(r);
    return OSSI_OK;
  }
  auto direct = [&](uint32_t pos, uint8_t* dst, uint32_t len) {
    return len == 0 || ffs_read(part, h->id, pos, dst, len) == int(len);
  };
  uint32_t first_end = uint32_t(first + 1) * OSSI_FILE_BLOCK;  // end of the first block
  bool ok = true;
  // With block 0 cached, p = 4000 and n = 200, 96 bytes come from the cache and 104 from the file.
  if (h->cached_block == first) {
    uint32_t in = first_end - p < n ? first_end - p : n;
    std::memcpy(out, h->cache + (p - uint32_t(first) * OSSI_FILE_BLOCK), in);
    ok = direct(p + in, out + in, n - in);
  } else if (h->cached_block == last) {
    // Here first and last differ, or the case above would have matched. With block 1 cached, p =
    // 4000 and n = 200, the file gives the 96-byte head and the cache the other 104.
    uint32_t start = uint32_t(last) * OSSI_FILE_BLOCK;
    uint32_t head = start - p;
    ok = direct(p, out, head);
    if (ok) std::memcpy(out + head, h->cache, n - head);
  } else if (h->last_block == first && first == last) {
    // A block is loaded only when the previous small read ended in it too, so a single small read
    // costs no full block. At the end of the file a short block is enough if it covers the bytes
    // asked for.
    int r = ffs_read(part, h->id, uint32_t(first) * OSSI_FILE_BLOCK, h->cache, OSSI_FILE_BLOCK);
    if (r < 0 || uint32_t(r) < (p + n) - uint32_t(first) * OSSI_FILE_BLOCK) {
      // The failed read may have overwritten the cache, so whatever block it held is forgotten.
      h->cached_block = h->last_block = -1;
      return OSSI_EIO;
    }
    h->cached_block = first;
    std::memcpy(out, h->cache + (p - uint32_t(first) * OSSI_FILE_BLOCK), n);
  } else {
    ok = direct(p, out, n);
  }
  if (!ok) return OSSI_EIO;
  h->last_block = last;
  h->position += n;
  if (done != nullptr) *done = n;
  return OSSI_OK;
}

int OssiFileWrite(OssiFileHandle* h, const void* buffer, uint32_t length, uint32_t* done) {
  if (h == nullptr) return OSSI_EINVAL;
  if (!valid(h, "OssiFileWrite")) return OSSI_EBADF;
  if (!(h->mode & OSSI_FILE_WRITE)) {
    std::printf("OssiFileWrite: BADF, mode=0x%08x, file_id=%d (%p)\n", h->mode, int(h->id), static_cast<void*>(h));
    return OSSI_EBADF;
  }
  if (done != nullptr) *done = 0;
  // Dropped before the write, whatever its outcome, since it may change the cached block.
  h->cached_block = -1;
  h->last_block = -1;
  if (length != 0 && buffer == nullptr) return OSSI_EINVAL;
  int r = ffs_write(ossi_file_partition(h->id), h->id, h->position, buffer, length);
  if (r < 0) return OSSI_EIO;
  if (done != nullptr) *done = uint32_t(r);
  h->position += uint32_t(r);
  if (h->position > h->size) h->size = h->position;
  return OSSI_OK;
}

int OssiFileSync(OssiFileHandle* h) {
  if (h == nullptr) return OSSI_EINVAL;
  if (!valid(h, "OssiFileSync")) return OSSI_EBADF;
  if (!(h->mode & OSSI_FILE_WRITE)) return OSSI_EBADF;
  return ffs_sync(ossi_file_partition(h->id), h->id) < 0 ? OSSI_EIO : OSSI_OK;
}

// Reports the handle's own size; a change made through another handle or OssiFileResize does not
// show here.
int OssiFileStat(OssiFileHandle* h, uint32_t* size) {
  if (h == nullptr || size == nullptr) return OSSI_EINVAL;
  if (!valid(h, "OssiFileStat")) return OSSI_EBADF;
  *size = h->size;
  return OSSI_OK;
}

int OssiFileSeek(OssiFileHandle* h, int32_t offset, int whence) {
  if (h == nullptr) return OSSI_EINVAL;
  if (!valid(h, "OssiFileSeek")) return OSSI_EBADF;
  int64_t base;
  switch (whence) {
    case OSSI_SEEK_SET:
      base = 0;
      break;
    case OSSI_SEEK_CUR:
      base = h->position;
      break;
    case OSSI_SEEK_END:
      base = h->size;
      break;
    default:
      return OSSI_EINVAL;
  }
  // A position before the start of the file is refused (it would wrap to
  // a huge offset); beyond the end is allowed.
  int64_t pos = base + offset;
  if (pos < 0 || pos > 0xFFFFFFFFll) return OSSI_EINVAL;
  h->position = uint32_t(pos);
  return OSSI_OK;
}

int OssiFileTell(OssiFileHandle* h, uint32_t* position) {
  if (h == nullptr || position == nullptr) return OSSI_EINVAL;
  if (!valid(h, "OssiFileTell")) return OSSI_EBADF;
  *position = h->position;
  return OSSI_OK;
}

// A null handle counts as at the end, but a bad cookie gives OSSI_EBADF, so the result is not just
// 0 or 1.
int OssiFileEof(OssiFileHandle* h) {
  if (h == nullptr) return 1;
  if (!valid(h, "OssiFileEof")) return OSSI_EBADF;
  return h->position >= h->size ? 1 : 0;
}

int OssiFileTruncate(OssiFileHandle* h, int32_t size) {
  if (h == nullptr || size < 0) return OSSI_EINVAL;
  if (!valid(h, "OssiFileTruncate")) return OSSI_EBADF;
  if (!(h->mode & OSSI_FILE_WRITE)) return OSSI_EBADF;
  if (ffs_resize(ossi_file_partition(h->id), h->id, uint32_t(size)) != 0) return OSSI_EIO;
  h->size = uint32_t(size);
  // The position never stays beyond the new end. A size above the old one grows the file and
  // leaves the position alone.
  if (h->position > h->size) h->position = h->size;
  h->cached_block = -1;
  h->last_block = -1;
  return OSSI_OK;
}

int OssiFileClose(OssiFileHandle* h) {
  if (h == nullptr) return OSSI_EINVAL;
  if (!valid(h, "OssiFileClose")) return OSSI_EBADF;
  if (!(h->mode & (OSSI_FILE_READ | OSSI_FILE_WRITE))) return OSSI_EBADF;
  // When this sync fails the handle is not released, so it is still open and the close can be
  // repeated.
  if ((h->mode & OSSI_FILE_WRITE) && ffs_sync(ossi_file_partition(h->id), h->id) < 0) return OSSI_EIO;
  release(h);
  return OSSI_OK;
}

int OssiFileRemove(OssiFileId id, uint32_t, uint32_t) {
  return ffs_remove(ossi_file_partition(id), id) != 0 ? OSSI_ENOENT : OSSI_OK;
}

int OssiFileResize(OssiFileId id, uint32_t, uint32_t, uint32_t size) {
  return ffs_resize(ossi_file_partition(id), id, size) != 0 ? OSSI_EIO : OSSI_OK;
}

int OssiStdioSync(FILE* stream) {
  if (stream == nullptr) return OSSI_EBADF;
  // Flushes the stream's own buffer before the descriptor is synced; otherwise those bytes would
  // miss the sync. Failures return errno, not an OSSI code.
  if (std::fflush(stream) != 0) return errno;
  int fd = libio_stream_fd(stream);
  if (fd < 0) return errno;
  if (libio_fsync(fd) != 0) return errno;
  return OSSI_OK;
}

int _OssiSocketIoctl(int descriptor, uint32_t request, void* argument) {
  if (request != OSSI_FIONBIO || argument == nullptr) return -1;
  bool on = *static_cast<int*>(argument) != 0;
  return libio_set_flags(descriptor, on ? OSSI_O_NONBLOCK : 0) == 0 ? 0 : -1;
}
