// The file-descriptor layer of the runtime library: devices of the I/O
// manager opened by name, read, written, controlled and closed through
// descriptors, and the C standard streams bound to descriptors 0, 1 and 2.
//
// libio_open looks the name up (rtems_io_lookup_name) and calls the
// driver's open with {descriptor, flags, mode}; the lowest free descriptor
// is used, so the first three opens of the board's start give 0, 1 and 2.
// Results are POSIX-like: a count or 0, and -1 with errno set.
//
// Descriptors of other kinds than devices (the network stack's sockets)
// come from libio_open_object: their kind's operations serve close, read
// and write, and the status flags work as for devices.
//
// Until descriptors 0-2 are bound (libio_bind_stdio), and from any thread
// that is not an executive task, stdout and stderr go to the host's
// standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/executive/executive.h"
#include "platform/executive/libio_iop.h"
#include "platform/executive/termios.h"

constexpr int LIBIO_MAX_FDS = 64;

// Open flags and status flags of a descriptor, in the runtime library's
// numbering (not the host's).
constexpr int LIBIO_O_RDONLY = 0;
constexpr int LIBIO_O_WRONLY = 1;
constexpr int LIBIO_O_RDWR = 2;
constexpr int LIBIO_O_ACCMODE = 3;
constexpr int LIBIO_O_NONBLOCK = 0x4000;

int libio_open(const char* name, int flags);

// A kind of descriptor that is not a device: its operations get the object
// given at the open (read and write may be null: EBADF).  close runs once,
// when the descriptor is closed or forgotten (libio_reset); its result is
// the close's.
struct libio_kind {
  int (*close)(void* object);
  long (*read)(void* object, void* buf, size_t count, uint32_t flags);
  long (*write)(void* object, const void* buf, size_t count, uint32_t flags);
};
// The lowest free descriptor for the object, or -1 and errno EMFILE.
int libio_open_object(const libio_kind* kind, void* object, int flags);
// The object of a descriptor of that kind, or null (errno EBADF).
void* libio_object(int fd, const libio_kind* kind);
int libio_close(int fd);
long libio_read(int fd, void* buf, size_t count);
long libio_write(int fd, const void* buf, size_t count);
// The driver's I/O control; its ioctl_return is the result (-1 and errno EIO
// when the driver call fails).
int libio_ioctl(int fd, uint32_t command, void* buffer);
bool libio_is_open(int fd);
// The status flags of a descriptor (its open flags); setting changes only
// LIBIO_O_NONBLOCK.  0 (or the flags) on success, -1 and errno EBADF.
int libio_get_flags(int fd);
int libio_set_flags(int fd, int flags);
// Waits until what was written to the descriptor has reached its device:
// a terminal's output has been sent.  0, or -1 with errno set.
int libio_fsync(int fd);
// The board descriptor a C stream is bound to (stdin, stdout and stderr once
// bound: 0, 1 and 2); -1 and errno EBADF for any other stream.
int libio_stream_fd(FILE* stream);
// The descriptor record of fd (libio_iop.h).
libio_iop* libio_iop_of(int fd);

// Terminal attributes of a descriptor (TERMIOS_IOC_* underneath).
constexpr int LIBIO_TCSANOW = 0;
constexpr int LIBIO_TCSADRAIN = 1;
constexpr int LIBIO_TCSAFLUSH = 2;
int libio_tcgetattr(int fd, termios_rec* t);
int libio_tcsetattr(int fd, int when, const termios_rec* t);
// Waits until everything written to fd has been sent.
int libio_tcdrain(int fd);
int libio_tcflush(int fd, int queue);  // 0 input, 1 output, 2 both

// The runtime library's heap, as the board's start hook gives it (start
// and size on the board).  The board process's heap takes its size
// (platform/libc/heap.h); the addresses are kept for the statistics.
void bsp_libc_init(uint32_t heap_start, uint32_t size, uint32_t sbrk_amount);
uint32_t libio_heap_start();
uint32_t libio_heap_size();

// Sends stdout and stderr to the host's standard error (before the board's
// descriptors exist).  Idempotent.
void libio_init();
// Binds stdin, stdout and stderr to descriptors 0, 1 and 2.
void libio_bind_stdio();
// Gives the streams back to the host (the executive has stopped) and
// forgets every descriptor without calling its driver (objects are closed
// by their kind).
void libio_reset();
