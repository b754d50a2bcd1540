// The executive's terminal layer: the line discipline between a serial
// device driver's channels and the tasks that read and write them.
//
// A driver opens a channel with a callback record (first open, last close,
// poll read, write, set attributes, stop and start the remote transmitter,
// whether output is interrupt driven).  Interrupt-driven channels hand
// received bytes in with termios_enqueue_raw_characters and report sent
// bytes with termios_dequeue_characters, both from interrupt context;
// polled channels are read through their poll-read callback.  The layer
// does canonical input (echo, erase, kill, end of file), raw input with
// TERMIOS_VMIN / TERMIOS_VTIME, output post-processing, XON/XOFF on output (TERMIOS_IXON) and
// input flow control (TERMIOS_IXOFF sends XOFF/XON, TERMIOS_CRTSCTS uses the remote
// transmitter callbacks) when its input buffer fills.
//
// The attribute record and flag names are this layer's own, with the
// layer's prefix, so that they live beside the host's <termios.h>.
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"

// ---- attributes ------------------------------------------------------------

constexpr unsigned TERMIOS_NCCS = 16;

struct termios_rec {
  uint32_t c_iflag;
  uint32_t c_oflag;
  uint32_t c_cflag;
  uint32_t c_lflag;
  uint8_t c_cc[TERMIOS_NCCS];
};

// Input flags.
constexpr uint32_t TERMIOS_IGNBRK = 0x0001;
constexpr uint32_t TERMIOS_BRKINT = 0x0002;
constexpr uint32_t TERMIOS_IGNPAR = 0x0004;
constexpr uint32_t TERMIOS_PARMRK = 0x0008;
constexpr uint32_t TERMIOS_INPCK = 0x0010;
constexpr uint32_t TERMIOS_ISTRIP = 0x0020;
constexpr uint32_t TERMIOS_INLCR = 0x0040;
constexpr uint32_t TERMIOS_IGNCR = 0x0080;
constexpr uint32_t TERMIOS_ICRNL = 0x0100;
constexpr uint32_t TERMIOS_IXON = 0x0400;
constexpr uint32_t TERMIOS_IXANY = 0x0800;
constexpr uint32_t TERMIOS_IXOFF = 0x1000;

// Output flags.
constexpr uint32_t TERMIOS_OPOST = 0x0001;
constexpr uint32_t TERMIOS_ONLCR = 0x0004;
constexpr uint32_t TERMIOS_OCRNL = 0x0008;

// Control flags.  The speed codes fill TERMIOS_CBAUD.
constexpr uint32_t TERMIOS_CBAUD = 0x001F;
constexpr uint32_t TERMIOS_B0 = 0, TERMIOS_B50 = 1, TERMIOS_B75 = 2, TERMIOS_B110 = 3, TERMIOS_B134 = 4, TERMIOS_B150 = 5, TERMIOS_B200 = 6, TERMIOS_B300 = 7, TERMIOS_B600 = 8,
                   TERMIOS_B1200 = 9, TERMIOS_B1800 = 10, TERMIOS_B2400 = 11, TERMIOS_B4800 = 12, TERMIOS_B9600 = 13, TERMIOS_B19200 = 14, TERMIOS_B38400 = 15,
                   TERMIOS_B57600 = 16, TERMIOS_B115200 = 17, TERMIOS_B230400 = 18, TERMIOS_B460800 = 19;
constexpr uint32_t TERMIOS_CSIZE = 0x0060;
constexpr uint32_t TERMIOS_CS5 = 0x0000;
constexpr uint32_t TERMIOS_CS6 = 0x0020;
constexpr uint32_t TERMIOS_CS7 = 0x0040;
constexpr uint32_t TERMIOS_CS8 = 0x0060;
constexpr uint32_t TERMIOS_CSTOPB = 0x0080;
constexpr uint32_t TERMIOS_CREAD = 0x0100;
constexpr uint32_t TERMIOS_PARENB = 0x0200;
constexpr uint32_t TERMIOS_PARODD = 0x0400;
constexpr uint32_t TERMIOS_HUPCL = 0x0800;
constexpr uint32_t TERMIOS_CLOCAL = 0x1000;
constexpr uint32_t TERMIOS_CRTSCTS = 0x80000000u;

// Local flags.
constexpr uint32_t TERMIOS_ISIG = 0x0001;
constexpr uint32_t TERMIOS_ICANON = 0x0002;
constexpr uint32_t TERMIOS_ECHO = 0x0008;
constexpr uint32_t TERMIOS_ECHOE = 0x0010;
constexpr uint32_t TERMIOS_ECHOK = 0x0020;
constexpr uint32_t TERMIOS_ECHONL = 0x0040;
constexpr uint32_t TERMIOS_NOFLSH = 0x0080;
constexpr uint32_t TERMIOS_ECHOCTL = 0x0200;
constexpr uint32_t TERMIOS_ECHOPRT = 0x0400;
constexpr uint32_t TERMIOS_ECHOKE = 0x0800;
constexpr uint32_t TERMIOS_IEXTEN = 0x8000;

// Control characters.
constexpr unsigned TERMIOS_VINTR = 0, TERMIOS_VQUIT = 1, TERMIOS_VERASE = 2, TERMIOS_VKILL = 3, TERMIOS_VEOF = 4, TERMIOS_VTIME = 5, TERMIOS_VMIN = 6, TERMIOS_VSTART = 8,
                   TERMIOS_VSTOP = 9, TERMIOS_VEOL = 11;

// I/O-control commands of the layer (the buffer is the caller's).
constexpr uint32_t TERMIOS_IOC_GETATTR = 0x5401;        // termios_rec out
constexpr uint32_t TERMIOS_IOC_SETATTR = 0x5402;        // termios_rec in, at once
constexpr uint32_t TERMIOS_IOC_SETATTR_DRAIN = 0x5403;  // after the output has gone
constexpr uint32_t TERMIOS_IOC_SETATTR_FLUSH = 0x5404;  // after the output has gone, input discarded
constexpr uint32_t TERMIOS_IOC_DRAIN = 0x5405;          // wait until the output has gone
constexpr uint32_t TERMIOS_IOC_FLUSH = 0x5406;          // uint32_t in: 0 input, 1 output, 2 both
constexpr uint32_t TERMIOS_IOC_INQ = 0x5407;            // uint32_t out: bytes waiting to be read

// ---- the driver side -------------------------------------------------------------

struct termios_callbacks {
  rtems_status_code (*first_open)(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
  rtems_status_code (*last_close)(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
  int (*poll_read)(int minor);                       // a byte, or -1 when none
  int (*write)(int minor, const char* buf, int len);
  int (*set_attributes)(int minor, const termios_rec* t);  // 0, or -1 refused
  int (*stop_remote_tx)(int minor);
  int (*start_remote_tx)(int minor);
  int output_uses_interrupts;
};

// One open channel.  Opaque to drivers.
struct termios_tty;

void rtems_termios_initialize();
rtems_status_code rtems_termios_reserve_resources(const rtems_configuration_table* config, uint32_t channels);

// arg is the I/O manager's open/close record; its iop is a descriptor of the
// runtime library (platform/executive/libio_iop.h), which then carries the
// channel (libio_iop_tty).  The first open of a channel runs first_open
// with the channel already attached to the descriptor, so that it can get
// and set the attributes through it.
rtems_status_code rtems_termios_open(rtems_device_major_number major, rtems_device_minor_number minor, void* arg,
                                     const termios_callbacks* callbacks);
rtems_status_code rtems_termios_close(void* arg);
rtems_status_code rtems_termios_read(void* arg);
rtems_status_code rtems_termios_write(void* arg);
rtems_status_code rtems_termios_ioctl(void* arg);

// From interrupt context.  Returns the number of bytes dropped because the
// input buffer was full.
int rtems_termios_enqueue_raw_characters(termios_tty* tty, const char* buf, int len);
// The driver has sent len bytes of the last write; termios hands it the next
// chunk (from inside this call) or lets the transmitter go idle.
int rtems_termios_dequeue_characters(termios_tty* tty, int len);

// Default attributes of a newly opened channel.
termios_rec termios_default_attributes();

// Sizes of the buffers, for drivers and tests.
constexpr unsigned TERMIOS_RAW_INPUT_SIZE = 256;
constexpr unsigned TERMIOS_RAW_OUTPUT_SIZE = 1024;
constexpr unsigned TERMIOS_LINE_SIZE = 256;
