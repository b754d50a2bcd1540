// The descriptor record of the runtime library as drivers and the terminal
// layer see it: handed as the iop of the I/O manager's argument records,
// it carries the open channel of a terminal.
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"

struct termios_tty;

struct libio_iop {
  int fd;
  uint32_t flags;  // open flags
  rtems_device_major_number major;
  rtems_device_minor_number minor;
  termios_tty* tty;  // set by the terminal layer while the channel is open
};

// The descriptor number of an iop handed to a driver.
inline int libio_iop_fd(const void* iop) { return static_cast<const libio_iop*>(iop)->fd; }
inline termios_tty* libio_iop_tty(const void* iop) { return static_cast<const libio_iop*>(iop)->tty; }
