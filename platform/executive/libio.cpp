// Descriptors over the I/O manager, and the C streams bound to them.
#include "platform/executive/libio.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

// Maps small integer descriptors to devices of the I/O manager or to objects with their own
// operations, and runs the C standard streams on top. Opening takes the lowest free entry of
// g_fds; later calls resolve the number through slot_of and go either to the kind's function
// pointers or, packed in an argument record, to the driver. The streams are cookie streams whose
// callbacks come back into libio_read and libio_write. g_bound gates that path: until
// libio_bind_stdio sets it, and again once libio_reset clears it, stream output goes to the host's
// standard error.
struct Slot {
  bool used = false;
  libio_iop iop{};
  const libio_kind* kind = nullptr;  // null: a device of the I/O manager
  void* object = nullptr;
};
std::array<Slot, LIBIO_MAX_FDS> g_fds;
bool g_bound = false;

FILE* g_host_stdin = nullptr;
FILE* g_host_stdout = nullptr;
FILE* g_host_stderr = nullptr;
FILE* g_early = nullptr;
// These three outlive libio_reset: a later libio_bind_stdio finds g_in set and reuses them.
FILE* g_in = nullptr;
FILE* g_out = nullptr;
FILE* g_err = nullptr;

Slot* slot_of(int fd) {
  if (fd < 0 || fd >= LIBIO_MAX_FDS || !g_fds[size_t(fd)].used) return nullptr;
  return &g_fds[size_t(fd)];
}

int fail(int err) {
  errno = err;
  return -1;
}

// Writes to the host's standard error (early output, and threads that are
// not tasks of the executive).
ssize_t host_err_write(const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(2, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += size_t(r);
  }
  // Reports the full count even when the host refused the bytes, so the calling stream does not go
  // into its error state.
  return ssize_t(n);
}

ssize_t early_write(void*, const char* buf, size_t n) { return host_err_write(buf, n); }

// A stream bound to a board descriptor.
ssize_t fd_write(void* cookie, const char* buf, size_t n) {
  int fd = int(reinterpret_cast<intptr_t>(cookie));
  if (!g_bound || rtems_task_self() == 0 || !libio_is_open(fd)) return host_err_write(buf, n);
  long r = libio_write(fd, buf, n);
  return r < 0 ? -1 : ssize_t(r);
}

ssize_t fd_read(void* cookie, char* buf, size_t n) {
  int fd = int(reinterpret_cast<intptr_t>(cookie));
  if (!g_bound || rtems_task_self() == 0 || !libio_is_open(fd)) return 0;  // end of input
  long r = libio_read(fd, buf, n);
  return r < 0 ? -1 : ssize_t(r);
}

// The descriptor number itself travels as the cookie pointer, so nothing is allocated for it. No
// close callback is set: closing the stream would leave the descriptor open.
FILE* make_stream(int fd, const char* mode) {
  cookie_io_functions_t io{};
  io.read = fd_read;
  io.write = fd_write;
  return fopencookie(reinterpret_cast<void*>(intptr_t(fd)), mode, io);
}

void remember_host_streams() {
  // A second call must not save again: stdout may already be g_early or g_out, and the host's own
  // stream would be lost.
  if (g_host_stdout != nullptr) return;
  g_host_stdin = stdin;
  g_host_stdout = stdout;
  g_host_stderr = stderr;
}

int lowest_free() {
  for (int i = 0; i < LIBIO_MAX_FDS; ++i) {
    if (!g_fds[size_t(i)].used) return i;
  }
  return -1;
}

}  // namespace

// On failure the object is not closed and stays with the caller. The record's tty starts null, so
// libio_fsync returns 0 at once for such a descriptor.
int libio_open_object(const libio_kind* kind, void* object, int flags) {
  if (kind == nullptr) return fail(EFAULT);
  int fd = lowest_free();
  if (fd < 0) return fail(EMFILE);
  Slot& s = g_fds[size_t(fd)];
  s.used = true;
  s.iop = libio_iop{fd, uint32_t(flags), 0, 0, nullptr};
  s.kind = kind;
  s.object = object;
  return fd;
}

void* libio_object(int fd, const libio_kind* kind) {
  Slot* s = slot_of(fd);
  // Device slots have a null kind, so a null argument would match them without the last test.
  if (s == nullptr || s->kind != kind || kind == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  return s->object;
}

int libio_open(const char* name, int flags) {
  if (name == nullptr) return fail(EFAULT);
  rtems_device_major_number major = 0;
  rtems_device_minor_number minor = 0;
  if (rtems_io_lookup_name(name, &major, &minor) != RTEMS_SUCCESSFUL) return fail(ENOENT);
  int fd = lowest_free();
  if (fd < 0) return fail(EMFILE);
  // The slot is filled before the driver runs, because the driver gets a pointer to its iop and
  // the terminal layer stores the channel there.
  Slot& s = g_fds[size_t(fd)];
  s.used = true;
  s.iop = libio_iop{fd, uint32_t(flags), major, minor, nullptr};
  rtems_libio_open_close_args args{&s.iop, uint32_t(flags), 0};
  if (rtems_io_open(major, minor, &args) != RTEMS_SUCCESSFUL) {
    s = Slot{};
    return fail(EIO);
  }
  return fd;
}

int libio_close(int fd) {
  Slot* s = slot_of(fd);
  if (s == nullptr) return fail(EBADF);
  if (s->kind != nullptr) {
    // Copied out first: the slot is already free when the object's close runs, so that callback
    // may open descriptors itself.
    const libio_kind* kind = s->kind;
    void* object = s->object;
    *s = Slot{};
    return kind->close != nullptr ? kind->close(object) : 0;
  }
  rtems_libio_open_close_args args{&s->iop, s->iop.flags, 0};
  // The driver needs the record intact, so here the slot is cleared after the call. It is freed
  // even when the driver fails: the caller gets EIO and must not close the number again.
  rtems_status_code st = rtems_io_close(s->iop.major, s->iop.minor, &args);
  *s = Slot{};
  return st == RTEMS_SUCCESSFUL ? 0 : fail(EIO);
}

long libio_read(int fd, void* buf, size_t count) {
  Slot* s = slot_of(fd);
  if (s == nullptr) return fail(EBADF);
  // Flags 0x4001 leave 1 under the mask 3, which is write-only, so the read is refused.
  if ((s->iop.flags & LIBIO_O_ACCMODE) == LIBIO_O_WRONLY) return fail(EBADF);
  if (buf == nullptr && count != 0) return fail(EFAULT);
  if (s->kind != nullptr) {
    if (s->kind->read == nullptr) return fail(EBADF);
    return s->kind->read(s->object, buf, count, s->iop.flags);
  }
  rtems_libio_rw_args args{&s->iop, 0, static_cast<char*>(buf), uint32_t(count), s->iop.flags, 0};
  if (rtems_io_read(s->iop.major, s->iop.minor, &args) != RTEMS_SUCCESSFUL) return fail(EIO);
  return long(args.bytes_moved);
}

long libio_write(int fd, const void* buf, size_t count) {
  Slot* s = slot_of(fd);
  if (s == nullptr) return fail(EBADF);
  if ((s->iop.flags & LIBIO_O_ACCMODE) == LIBIO_O_RDONLY) return fail(EBADF);
  if (buf == nullptr && count != 0) return fail(EFAULT);
  if (s->kind != nullptr) {
    if (s->kind->write == nullptr) return fail(EBADF);
    return s->kind->write(s->object, buf, count, s->iop.flags);
  }
  // Reads and writes share one argument record with a non-const buffer, hence the cast.
  rtems_libio_rw_args args{&s->iop, 0, static_cast<char*>(const_cast<void*>(buf)), uint32_t(count), s->iop.flags, 0};
  if (rtems_io_write(s->iop.major, s->iop.minor, &args) != RTEMS_SUCCESSFUL) return fail(EIO);
  return long(args.bytes_moved);
}

int libio_ioctl(int fd, uint32_t command, void* buffer) {
  Slot* s = slot_of(fd);
  if (s == nullptr) return fail(EBADF);
  if (s->kind != nullptr) return fail(EINVAL);
  rtems_libio_ioctl_args args{&s->iop, command, buffer, 0};
  rtems_status_code st = rtems_io_control(s->iop.major, s->iop.minor, &args);
  // The terminal layer answers an unknown command or a refused attribute record with
  // RTEMS_INVALID_NUMBER.
  if (st != RTEMS_SUCCESSFUL) return fail(st == RTEMS_INVALID_NUMBER ? EINVAL : EIO);
  return int(args.ioctl_return);
}

bool libio_is_open(int fd) { return slot_of(fd) != nullptr; }

int libio_get_flags(int fd) {
  Slot* s = slot_of(fd);
  if (s == nullptr) return fail(EBADF);
  return int(s->iop.flags);
}

int libio_set_flags(int fd, int flags) {
  Slot* s = slot_of(fd);
  if (s == nullptr) return fail(EBADF);
  // With flags 0x4002, setting 1 gives 2: non-blocking is cleared and the access mode stays
  // read-write.
  s->iop.flags = (s->iop.flags & ~uint32_t(LIBIO_O_NONBLOCK)) | (uint32_t(flags) & LIBIO_O_NONBLOCK);
  return 0;
}

int libio_fsync(int fd) {
  Slot* s = slot_of(fd);
  if (s == nullptr) return fail(EBADF);
  // Only terminals hold output back; other devices write through.
  if (s->iop.tty == nullptr) return 0;
  return libio_tcdrain(fd);
}

int libio_stream_fd(FILE* stream) {
  if (stream != nullptr) {
    if (stream == g_in) return 0;
    if (stream == g_out) return 1;
    if (stream == g_err) return 2;
  }
  return fail(EBADF);
}

libio_iop* libio_iop_of(int fd) {
  Slot* s = slot_of(fd);
  return s != nullptr ? &s->iop : nullptr;
}

int libio_tcgetattr(int fd, termios_rec* t) {
  if (t == nullptr) return fail(EFAULT);
  return libio_ioctl(fd, TERMIOS_IOC_GETATTR, t) < 0 ? -1 : 0;
}

int libio_tcsetattr(int fd, int when, const termios_rec* t) {
  if (t == nullptr) return fail(EFAULT);
  uint32_t cmd;
  switch (when) {
    case LIBIO_TCSANOW:
      cmd = TERMIOS_IOC_SETATTR;
      break;
    case LIBIO_TCSADRAIN:
      cmd = TERMIOS_IOC_SETATTR_DRAIN;
      break;
    case LIBIO_TCSAFLUSH:
      cmd = TERMIOS_IOC_SETATTR_FLUSH;
      break;
    default:
      return fail(EINVAL);
  }
  // The cast is for the untyped ioctl buffer; the terminal layer only reads the record.
  return libio_ioctl(fd, cmd, const_cast<termios_rec*>(t)) < 0 ? -1 : 0;
}

int libio_tcdrain(int fd) { return libio_ioctl(fd, TERMIOS_IOC_DRAIN, nullptr) < 0 ? -1 : 0; }

int libio_tcflush(int fd, int queue) {
  if (queue < 0 || queue > 2) return fail(EINVAL);
  uint32_t q = uint32_t(queue);
  return libio_ioctl(fd, TERMIOS_IOC_FLUSH, &q) < 0 ? -1 : 0;
}

namespace {
uint32_t g_heap_start = 0;
uint32_t g_heap_size = 0;
}  // namespace

void bsp_libc_init(uint32_t heap_start, uint32_t size, uint32_t) {
  g_heap_start = heap_start;
  g_heap_size = size;
}
uint32_t libio_heap_start() { return g_heap_start; }
uint32_t libio_heap_size() { return g_heap_size; }

void libio_init() {
  remember_host_streams();
  if (g_early == nullptr) {
    cookie_io_functions_t io{};
    io.write = early_write;
    g_early = fopencookie(nullptr, "w", io);
    if (g_early == nullptr) return;
    setvbuf(g_early, nullptr, _IOLBF, 0);
  }
  if (!g_bound) {
    stdout = g_early;
    stderr = g_early;
  }
}

void libio_bind_stdio() {
  remember_host_streams();
  if (g_in == nullptr) {
    g_in = make_stream(0, "r");
    g_out = make_stream(1, "w");
    g_err = make_stream(2, "w");
    if (g_in == nullptr || g_out == nullptr || g_err == nullptr) return;
    setvbuf(g_in, nullptr, _IONBF, 0);
    // Every task reads it on the CPU's one host thread, where the stream's
    // own lock keeps nothing apart; a task that waits for a line must not
    // hold it against a host thread that flushes every stream (the
    // power-off does).
    __fsetlocking(g_in, FSETLOCKING_BYCALLER);
    setvbuf(g_out, nullptr, _IOLBF, 0);
    setvbuf(g_err, nullptr, _IONBF, 0);
  }
  // Text still buffered in the previous stream goes out before the switch, which keeps the output
  // in order.
  std::fflush(stdout);
  g_bound = true;
  stdin = g_in;
  stdout = g_out;
  stderr = g_err;
}

void libio_reset() {
  if (g_bound || g_early != nullptr) {
    if (g_host_stdout != nullptr) {
      // Cleared before the flush, so fd_write sends what g_out still holds to the host and not to
      // a driver whose executive has stopped.
      g_bound = false;
      std::fflush(g_out);
      stdin = g_host_stdin;
      stdout = g_host_stdout;
      stderr = g_host_stderr;
    }
  }
  g_bound = false;
  // The stream is reused by the next bind; an end of input that fd_read reported would otherwise
  // stick.
  if (g_in != nullptr) clearerr(g_in);
  for (Slot& s : g_fds) {
    if (s.used && s.kind != nullptr && s.kind->close != nullptr) s.kind->close(s.object);
  }
  g_fds = {};
}
