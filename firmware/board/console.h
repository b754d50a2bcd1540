// The console driver (I/O manager major 0): six serial devices as channels
// of the terminal layer.  Minor 0 "/dev/ttyS0" is UART 0, minor 1
// "/dev/ttyS1" UART 1 with flow control (both interrupt driven); 2
// "/dev/ttyDUMMY" discards output and gives no input; 3 "/dev/ttyANGEL" is
// the semihosting console of an attached debugger, 4 "/dev/ttyBDI" the debug
// communication channel, 5 "/dev/ttyDBG" whichever of those two is there
// (else DUMMY); 2-5 are polled.  Each channel keeps line statistics and
// line-error flags, read and cleared through the I/O controls below.
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"
#include "platform/executive/termios.h"

constexpr unsigned CONSOLE_CHANNELS = 6;

// Status flags of a channel.  Bits 0-5 are events kept until cleared; bits
// 6-8 follow the modem lines.
constexpr uint32_t CONSOLE_ST_BREAK = 0x001;
constexpr uint32_t CONSOLE_ST_PARITY = 0x002;
constexpr uint32_t CONSOLE_ST_FRAMING = 0x004;
constexpr uint32_t CONSOLE_ST_OVERRUN = 0x008;
constexpr uint32_t CONSOLE_ST_RXOVERFLOW = 0x010;
constexpr uint32_t CONSOLE_ST_RING = 0x020;
constexpr uint32_t CONSOLE_ST_DCD = 0x040;
constexpr uint32_t CONSOLE_ST_DSR = 0x080;
constexpr uint32_t CONSOLE_ST_CTS = 0x100;

// The ten counters, in the order I/O control 0x10000 copies them.
enum : unsigned {
  CONSOLE_CNT_DROPPED,
  CONSOLE_CNT_RX,
  CONSOLE_CNT_TX,
  CONSOLE_CNT_PARITY,
  CONSOLE_CNT_FRAMING,
  CONSOLE_CNT_OVERRUN,
  CONSOLE_CNT_RXINT,
  CONSOLE_CNT_TXINT,
  CONSOLE_CNT_MSINT,
  CONSOLE_CNT_LSINT,
  CONSOLE_COUNTERS
};

// Transmit control flags (UART 1).
constexpr uint32_t CONSOLE_TX_RTSCTS = 0x03;  // 0x02 is tested: send only while CTS is present
constexpr uint32_t CONSOLE_TX_HANDSHAKE = 0x02;
constexpr uint32_t CONSOLE_TX_SWIN = 0x04;    // TERMIOS_IXOFF: one byte at a time
constexpr uint32_t CONSOLE_TX_SWOUT = 0x08;   // TERMIOS_IXON: receive interrupt at every byte
constexpr uint32_t CONSOLE_TX_STOPPED = 0x10; // waiting for CTS

// The driver's own I/O controls (the argument buffer is the caller's).
constexpr uint32_t CONSOLE_IOC_GETCOUNTERS = 0x10000;    // 40 bytes: the ten counters
constexpr uint32_t CONSOLE_IOC_GETCLRCOUNTERS = 0x10001; // the same, then zeroed
constexpr uint32_t CONSOLE_IOC_FLAGS = 0x10002;          // {flags out, clear mask in}

constexpr unsigned CONSOLE_TXBUF_SIZE = 256;

// Channel record.
struct console_ctx_t {
  termios_tty* tty;  // null while closed
  uint32_t inflight;
  uint32_t flags;
  uint32_t counters[CONSOLE_COUNTERS];
  uint32_t txflags;
  uint32_t burst;
  uint32_t txpos;
  uint32_t txlen;
  uint32_t txcap;
  rtems_isr_entry old_tx_isr;
  rtems_isr_entry old_rx_isr;
  uint8_t txbuf[CONSOLE_TXBUF_SIZE];
};
extern console_ctx_t console_ctx[CONSOLE_CHANNELS];

struct console_init_t {
  const char* name;
  const termios_callbacks* callbacks;
};
extern const console_init_t console_init[CONSOLE_CHANNELS];

extern const termios_callbacks console_ua0_callbacks;
extern const termios_callbacks console_ua1_callbacks;
extern const termios_callbacks console_dummy_callbacks;
extern const termios_callbacks console_angel_callbacks;
extern const termios_callbacks console_bdi_callbacks;
extern const termios_callbacks console_dbg_callbacks;

struct console_tbr2br_t {
  uint32_t code;
  uint32_t rate;
};
extern const console_tbr2br_t console_tbr2br[18];

// Semihosting console of the debugger.
struct angel_console_t {
  int32_t in;   // -1 none
  int32_t out;  // -1 none
  uint8_t buf[16];
  uint32_t fill;
  uint32_t pos;
};
extern angel_console_t angel_console;
extern const termios_callbacks* dbg_real_cb;

// The executive's kernel-print hooks; kernel prints are discarded.
extern int (*BSP_poll_char)();
extern void (*BSP_output_char)(char);

// I/O-manager entry points.
rtems_status_code console_initialize(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code console_open(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code console_close(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code console_read(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code console_write(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code console_control(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);

void console_reserve_resources(rtems_configuration_table* config);
uint32_t console_termios_to_br(uint32_t cflag);
uint32_t console_br_to_termios(uint32_t rate);

// UART 1's line-status step, given its register block and channel record.
void ua1_line_isr(uint32_t base, console_ctx_t* ctx);
