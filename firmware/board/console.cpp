// The console driver: UART 0, UART 1 and the debug channels as terminal
// channels, with their line statistics.
#include "firmware/board/console.h"

#include <cstring>
#include <initializer_list>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "platform/executive/libio.h"
#include "platform/hw/bus.h"
#include "platform/hw/dbgunit.h"

// Indexed by minor number. The UART interrupt handlers use entries 0 and 1 directly, and tty in an
// entry is null until console_open has succeeded, which is why they test it.
console_ctx_t console_ctx[CONSOLE_CHANNELS];
// A handle of -1 means not open: output is then discarded and reads find nothing.
angel_console_t angel_console = {-1, -1, {}, 0, 0};
const termios_callbacks* dbg_real_cb;

namespace {

int bsp_poll_read() { return -1; }
void bsp_output_char(char) {}

// Opens of each channel that succeeded and are not closed yet.
unsigned g_opens[CONSOLE_CHANNELS];

// Masks interrupts for the rest of the enclosing block and then restores the earlier level instead
// of simply enabling them, so it can be used where they are already masked. A return expression is
// still evaluated under the mask.
struct IrqMask {
  rtems_interrupt_level level;
  IrqMask() : level(rtems_interrupt_disable()) {}
  ~IrqMask() { rtems_interrupt_enable(level); }
  IrqMask(const IrqMask&) = delete;
  IrqMask& operator=(const IrqMask&) = delete;
};

void clear_ctx(console_ctx_t* c) { std::memset(c, 0, sizeof *c); }

// Word-length codes 0-3 of the line control.
constexpr uint32_t wltab[4] = {TERMIOS_CS5, TERMIOS_CS6, TERMIOS_CS7, TERMIOS_CS8};

constexpr rtems_status_code kFail = RTEMS_INVALID_NUMBER;

// ---- UART 0 ------------------------------------------------------------------

void ua0_tx_isr(rtems_vector_number) {
  console_ctx_t* c = &console_ctx[0];
  if (c->tty != nullptr) rtems_termios_dequeue_characters(c->tty, int(c->inflight));
  ++c->counters[CONSOLE_CNT_TXINT];
}

void ua0_rx_isr(rtems_vector_number) {
  console_ctx_t* c = &console_ctx[0];
  if (!(hw::rd32(QN7K_UA0_STATUS) & QN7K_UA0_ST_RXRDY)) return;
  char b = char(hw::rd8(QN7K_UA0_RX));
  if (c->tty != nullptr) rtems_termios_enqueue_raw_characters(c->tty, &b, 1);
}

void ua0_restore_handlers(console_ctx_t* c) {
  rtems_isr_entry displaced;
  rtems_interrupt_catch(c->old_tx_isr, QN7K_UA0_VECTOR_B, &displaced);
  rtems_interrupt_catch(c->old_rx_isr, QN7K_UA0_VECTOR_A, &displaced);
}

// Keeps the rate the UART already runs at, or 38400 if none can be read, and writes it into the
// terminal's attributes so that both agree. The context is cleared first because the two old
// handlers are then saved in it for ua0_restore_handlers.
rtems_status_code ua0_first_open(rtems_device_major_number, rtems_device_minor_number, void* arg) {
  console_ctx_t* c = &console_ctx[0];
  clear_ctx(c);
  rtems_interrupt_catch(ua0_tx_isr, QN7K_UA0_VECTOR_B, &c->old_tx_isr);
  rtems_interrupt_catch(ua0_rx_isr, QN7K_UA0_VECTOR_A, &c->old_rx_isr);
  qn7k_uart_open(0, nullptr);
  qn7k_uart_cfg cfg{};
  uint32_t rate = 38400;
  if (qn7k_uart_getcfg(0, &cfg) == 0 && cfg.baud != 0) rate = cfg.baud;
  uint32_t code = console_br_to_termios(rate);
  int fd = libio_iop_fd(static_cast<rtems_libio_open_close_args*>(arg)->iop);
  termios_rec t{};
  bool ok = code != 0 && libio_tcgetattr(fd, &t) == 0;
  if (ok) {
    // Stop and parity bits must go as well, since ua0_setattr refuses anything but eight data
    // bits, one stop bit and no parity.
    t.c_cflag &= ~(TERMIOS_CBAUD | TERMIOS_CSIZE | TERMIOS_CSTOPB | TERMIOS_PARENB | TERMIOS_PARODD);
    t.c_cflag |= code | TERMIOS_CS8;
    ok = libio_tcsetattr(fd, LIBIO_TCSANOW, &t) == 0;
  }
  if (!ok) {
    // Leave the vectors and the line as they were, so that a later open
    // starts again from the same state.
    qn7k_uart_close(0);
    ua0_restore_handlers(c);
    return kFail;
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code ua0_last_close(rtems_device_major_number, rtems_device_minor_number, void*) {
  console_ctx_t* c = &console_ctx[0];
  // The UART is closed before the vectors change, so that its interrupts do not reach the earlier
  // handlers.
  qn7k_uart_close(0);
  ua0_restore_handlers(c);
  return RTEMS_SUCCESSFUL;
}

// Sends one character whatever the length: inflight is set to 1, so ua0_tx_isr reports one
// character and the terminal layer offers the rest again. Completion goes through that interrupt,
// not through the result.
int ua0_write(int, const char* buf, int len) {
  if (len < 1) return 0;
  console_ctx_t* c = &console_ctx[0];
  while (hw::rd32(QN7K_UA0_STATUS) & QN7K_UA0_ST_TXBUSY) {
  }
  hw::wr8(QN7K_UA0_TX, uint8_t(buf[0]));
  c->inflight = 1;
  ++c->counters[CONSOLE_CNT_TX];
  return 0;
}

int ua0_setattr(int, const termios_rec* t) {
  uint32_t cflag = t->c_cflag;
  uint32_t rate = console_termios_to_br(cflag);
  // Both B0 and an unknown code give rate 0; only B0 may pass, as a baud rate of 0.
  if ((cflag & TERMIOS_CBAUD) != TERMIOS_B0 && rate == 0) return -1;
  if ((cflag & (TERMIOS_CSTOPB | TERMIOS_PARENB | TERMIOS_PARODD)) || (cflag & TERMIOS_CSIZE) != TERMIOS_CS8) return -1;
  IrqMask masked;
  qn7k_uart_cfg cfg{};
  cfg.baud = rate;
  return qn7k_uart_setcfg(0, &cfg) == 0 ? 0 : -1;
}

// ---- UART 1 ------------------------------------------------------------------

bool ua1_cts() { return (hw::rd32(QN7K_UA1_MSR) & QN7K_UA1_MSR_CTS) != 0; }

// Sends the next burst of the transmit buffer.
void ua1_send_burst(console_ctx_t* c) {
  // Takes what is left or one burst, whichever is less: 40 characters with a burst of 16 would go
  // out as 16, 16 and 8, the later parts from the transmit interrupt.
  uint32_t k = c->txlen - c->txpos;
  if (k > c->burst) k = c->burst;
  uint32_t from = c->txpos;
  c->txpos += k;
  IrqMask masked;
  for (uint32_t i = 0; i < k; ++i) hw::wr32(QN7K_UA1_THR, c->txbuf[from + i]);
}

// The line errors of one line-status value.
void ua1_record_errors(console_ctx_t* c, uint32_t lsr) {
  // Nothing here clears the flags, so they outlast the byte they came with, while the counters
  // count each event; a break sets its flag only.
  if (lsr & QN7K_UA1_LSR_OE) {
    c->flags |= CONSOLE_ST_OVERRUN;
    ++c->counters[CONSOLE_CNT_OVERRUN];
  }
  if (lsr & QN7K_UA1_LSR_PE) {
    c->flags |= CONSOLE_ST_PARITY;
    ++c->counters[CONSOLE_CNT_PARITY];
  }
  if (lsr & QN7K_UA1_LSR_FE) {
    c->flags |= CONSOLE_ST_FRAMING;
    ++c->counters[CONSOLE_CNT_FRAMING];
  }
  if (lsr & QN7K_UA1_LSR_BI) c->flags |= CONSOLE_ST_BREAK;
}

// Decides what follows an empty transmitter. A finished buffer is reported with the full inflight
// count, so the write is reported as a whole; otherwise the next burst goes out, unless the other
// side has withdrawn CTS under handshake, when sending stops until ua1_isr sees CTS return.
void ua1_tx_ready(console_ctx_t* c) {
  if (c->tty == nullptr) return;
  if (c->txpos >= c->txlen) {
    rtems_termios_dequeue_characters(c->tty, int(c->inflight));
  } else if ((c->txflags & CONSOLE_TX_HANDSHAKE) && !ua1_cts()) {
    c->txflags |= CONSOLE_TX_STOPPED;
  } else {
    ua1_send_burst(c);
  }
}

// Repeats until the identification register reports nothing pending, since several causes can
// stand behind one interrupt.
void ua1_isr(rtems_vector_number) {
  console_ctx_t* c = &console_ctx[1];
  for (;;) {
    uint32_t iir = hw::rd32(QN7K_UA1_IIR);
    if (iir & QN7K_UA1_IIR_NOINT) break;
    // Bits 1 and 2 give the cause: 3 line status, 2 received data, 1 transmitter empty, 0 modem
    // status. Bit 3 is dropped, so the receive timeout 0x0C also becomes 2 and its bytes are
    // fetched the same way.
    switch ((iir >> 1) & 3) {
      case 3:
        ua1_line_isr(QN7K_UA1_BASE, c);
        break;
      case 2: {
        char buf[32];
        int n = 0;
        while (n < int(sizeof buf)) {
          // The status must be read before the data: its error bits belong to the byte about to be
          // taken, and reading them clears them.
          uint32_t lsr = hw::rd32(QN7K_UA1_LSR);
          if (!(lsr & QN7K_UA1_LSR_DR)) break;
          ua1_record_errors(c, lsr);
          buf[n++] = char(hw::rd32(QN7K_UA1_RBR));
        }
        if (n > 0 && c->tty != nullptr) {
          int dropped = rtems_termios_enqueue_raw_characters(c->tty, buf, n);
          if (dropped > 0) {
            c->counters[CONSOLE_CNT_DROPPED] += uint32_t(dropped);
            c->flags |= CONSOLE_ST_RXOVERFLOW;
          }
        }
        c->counters[CONSOLE_CNT_RX] += uint32_t(n);
        ++c->counters[CONSOLE_CNT_RXINT];
        break;
      }
      case 1:
        ua1_tx_ready(c);
        ++c->counters[CONSOLE_CNT_TXINT];
        break;
      default: {
        uint32_t msr = hw::rd32(QN7K_UA1_MSR);
        // The CTS, DSR and DCD flags follow the line both ways; the ring flag below is only set
        // here.
        auto follow = [&](uint32_t bit, uint32_t flag) {
          if (msr & bit) {
            c->flags |= flag;
          } else {
            c->flags &= ~flag;
          }
        };
        follow(0x10, CONSOLE_ST_CTS);
        follow(0x20, CONSOLE_ST_DSR);
        follow(0x80, CONSOLE_ST_DCD);
        if (msr & 0x04) c->flags |= CONSOLE_ST_RING;
        // CTS is back after ua1_tx_ready or ua1_write held text up. The flag is cleared first,
        // because ua1_tx_ready sets it again if CTS has dropped once more.
        if ((c->txflags & CONSOLE_TX_STOPPED) && (msr & 0x10)) {
          c->txflags &= ~CONSOLE_TX_STOPPED;
          ua1_tx_ready(c);
        }
        ++c->counters[CONSOLE_CNT_MSINT];
        break;
      }
    }
  }
}

// Sets a known line, reads back what the UART took and turns that into terminal attributes, so
// that both sides describe the same line. Applying the attributes matters even when nothing
// differs, because ua1_setattr fills in txcap, burst and the flow-control flags, which clear_ctx
// has just zeroed.
rtems_status_code ua1_first_open(rtems_device_major_number, rtems_device_minor_number, void* arg) {
  console_ctx_t* c = &console_ctx[1];
  clear_ctx(c);
  // UART 1 has one vector for everything; its earlier handler is kept in old_tx_isr, and
  // old_rx_isr is not used.
  rtems_interrupt_catch(ua1_isr, QN7K_UA1_VECTOR, &c->old_tx_isr);
  const qn7k_uart_cfg line = {38400, 0x03, 0x02, 0xC1, 0};
  int fd = libio_iop_fd(static_cast<rtems_libio_open_close_args*>(arg)->iop);
  termios_rec t{};
  bool ok = qn7k_uart_open(1, nullptr) == 0 && qn7k_uart_setcfg(1, &line) == 0 && libio_tcgetattr(fd, &t) == 0;
  qn7k_uart_cfg cur{};
  if (ok) ok = qn7k_uart_getcfg(1, &cur) == 0;
  if (ok) {
    uint32_t code = console_br_to_termios(cur.baud);
    if (code != 0 && !(cur.lcr & QN7K_UA1_LCR_STOP2)) {
      t.c_cflag &= ~(TERMIOS_CBAUD | TERMIOS_CSIZE | TERMIOS_CSTOPB | TERMIOS_PARENB | TERMIOS_PARODD | TERMIOS_CRTSCTS);
      t.c_cflag |= code | wltab[cur.lcr & 3];
      if (cur.lcr & QN7K_UA1_LCR_PARITY) t.c_cflag |= TERMIOS_PARENB;
      if (!(cur.lcr & QN7K_UA1_LCR_EVEN)) t.c_cflag |= TERMIOS_PARODD;
    }
    ok = libio_tcsetattr(fd, LIBIO_TCSANOW, &t) == 0;
  }
  if (!ok) {
    qn7k_uart_close(1);
    rtems_isr_entry displaced;
    rtems_interrupt_catch(c->old_tx_isr, QN7K_UA1_VECTOR, &displaced);
    return kFail;
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code ua1_last_close(rtems_device_major_number, rtems_device_minor_number, void*) {
  console_ctx_t* c = &console_ctx[1];
  qn7k_uart_close(1);
  rtems_isr_entry displaced;
  rtems_interrupt_catch(c->old_tx_isr, QN7K_UA1_VECTOR, &displaced);
  return RTEMS_SUCCESSFUL;
}

// Takes at most txcap characters into the driver's own buffer, because later bursts are sent from
// the interrupt after this call has returned. The result is always 0; how much was taken reaches
// the terminal layer as inflight once everything is out, and it then offers the rest.
int ua1_write(int, const char* buf, int len) {
  if (len < 1) return 0;
  console_ctx_t* c = &console_ctx[1];
  uint32_t n = uint32_t(len) < c->txcap ? uint32_t(len) : c->txcap;
  std::memcpy(c->txbuf, buf, n);
  c->counters[CONSOLE_CNT_TX] += n;
  c->txpos = 0;
  c->txlen = n;
  c->inflight = n;
  if (c->tty == nullptr) return 0;
  if ((c->txflags & CONSOLE_TX_HANDSHAKE) && !ua1_cts()) {
    c->txflags |= CONSOLE_TX_STOPPED;
    return 0;
  }
  ua1_send_burst(c);
  return 0;
}

int ua1_setattr(int, const termios_rec* t) {
  console_ctx_t* c = &console_ctx[1];
  qn7k_uart_cfg u{};
  if (qn7k_uart_getcfg(1, &u) != 0) return -1;
  // Word length, stop bits and parity come from the attributes.
  u.lcr &= uint8_t(~0x3F);
  u.mcr |= QN7K_UA1_MCR_RTS;
  uint32_t cflag = t->c_cflag;
  uint32_t rate = console_termios_to_br(cflag);
  // Unlike on UART 0, B0 is refused here too, because it has no row in the rate table.
  if (rate == 0) return -1;
  if (cflag & TERMIOS_CSTOPB) u.lcr |= QN7K_UA1_LCR_STOP2;
  switch (cflag & TERMIOS_CSIZE) {
    case TERMIOS_CS5:
      break;
    case TERMIOS_CS6:
      u.lcr |= 1;
      break;
    case TERMIOS_CS7:
      u.lcr |= 2;
      break;
    default:
      u.lcr |= 3;
      break;
  }
  // 0x08 turns parity on, which alone means odd; 0x10 added to it selects even.
  if (cflag & TERMIOS_PARENB) u.lcr |= (cflag & TERMIOS_PARODD) ? 0x08 : 0x18;
  uint32_t txflags = 0;
  if (cflag & TERMIOS_CRTSCTS) {
    txflags = CONSOLE_TX_RTSCTS;
  } else {
    if (t->c_iflag & TERMIOS_IXON) txflags |= CONSOLE_TX_SWOUT;
    if (t->c_iflag & TERMIOS_IXOFF) txflags |= CONSOLE_TX_SWIN;
  }
  {
    IrqMask masked;
    c->txflags = txflags;
    // Unsent text is dropped, but inflight is kept, so the next transmit interrupt still reports
    // the whole write as done.
    c->txpos = c->txlen = 0;
    if (txflags & CONSOLE_TX_SWIN) {
      // One character per write, so that a start or stop character waits behind one character at
      // most.
      c->txcap = c->burst = 1;
    } else {
      c->txcap = CONSOLE_TXBUF_SIZE;
      c->burst = QN7K_UA1_FIFO_SIZE;
    }
  }
  if (txflags & CONSOLE_TX_SWOUT) u.fcr = 0x01;
  u.baud = rate;
  return qn7k_uart_setcfg(1, &u) == 0 ? 0 : -1;
}

// Raises RTS to let the other side send again; ua1_clear_rts is its counterpart. Both mask
// interrupts because the register is read, changed and written back.
int ua1_set_rts(int) {
  IrqMask masked;
  hw::wr32(QN7K_UA1_MCR, hw::rd32(QN7K_UA1_MCR) | QN7K_UA1_MCR_RTS);
  return 0;
}

int ua1_clear_rts(int) {
  IrqMask masked;
  hw::wr32(QN7K_UA1_MCR, hw::rd32(QN7K_UA1_MCR) & ~uint32_t(QN7K_UA1_MCR_RTS));
  return 0;
}

// ---- DUMMY -------------------------------------------------------------------

// No input ever arrives: a reader waits instead of receiving an endless
// stream of NUL characters.
int dummy_poll_read(int) { return -1; }
int dummy_write(int, const char*, int) { return 0; }

// ---- ANGEL (semihosting) -------------------------------------------------------

int32_t angel_open(uint32_t mode) {
  // The semihosting name for the debugger's console; the third word is its length without the
  // final NUL. Mode 0 opens it for reading and 4 for writing.
  static const char kName[] = ":tt";
  uintptr_t p[3] = {reinterpret_cast<uintptr_t>(kName), mode, 3};
  return int32_t(hw::dbgunit::semihost(hw::dbgunit::SYS_OPEN, p));
}

rtems_status_code angel_first_open(rtems_device_major_number, rtems_device_minor_number, void*) {
  angel_console = angel_console_t{-1, -1, {}, 0, 0};
  if (arm_dbg_mask & ARM_DBG_SEMIHOST) {
    angel_console.in = angel_open(0);
    angel_console.out = angel_open(4);
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code angel_last_close(rtems_device_major_number, rtems_device_minor_number, void*) {
  for (int32_t* h : {&angel_console.in, &angel_console.out}) {
    if (*h >= 0) {
      uintptr_t p[1] = {uintptr_t(*h)};
      hw::dbgunit::semihost(hw::dbgunit::SYS_CLOSE, p);
      *h = -1;
    }
  }
  return RTEMS_SUCCESSFUL;
}

int angel_write(int, const char* buf, int len) {
  if (len < 1 || angel_console.out < 0) return 0;
  uintptr_t p[3] = {uintptr_t(angel_console.out), reinterpret_cast<uintptr_t>(buf), uintptr_t(len)};
  hw::dbgunit::semihost(hw::dbgunit::SYS_WRITE, p);
  return 0;
}

int angel_poll_read(int) {
  if (angel_console.in < 0) return -1;
  if (angel_console.pos == angel_console.fill) {
    uintptr_t p[3] = {uintptr_t(angel_console.in), reinterpret_cast<uintptr_t>(angel_console.buf),
                      sizeof angel_console.buf};
    // The call returns the number of bytes not filled: with a buffer of 64, a result of 60 means 4
    // characters, and 64 means none. In that case pos and fill stay equal, so the next poll asks
    // again.
    uint32_t left = hw::dbgunit::semihost(hw::dbgunit::SYS_READ, p);
    if (left >= sizeof angel_console.buf) return -1;
    angel_console.fill = uint32_t(sizeof angel_console.buf) - left;
    angel_console.pos = 0;
  }
  if (angel_console.pos < angel_console.fill) return angel_console.buf[angel_console.pos++];
  return -1;
}

// ---- BDI (debug communication channel) -------------------------------------------

rtems_status_code bdi_first_open(rtems_device_major_number, rtems_device_minor_number, void*) {
  return RTEMS_SUCCESSFUL;
}
rtems_status_code bdi_last_close(rtems_device_major_number, rtems_device_minor_number, void*) {
  return RTEMS_SUCCESSFUL;
}

// Each character takes one channel word. Bit 1 is set while the host has not fetched the last
// word, so the loop waits for it; without a host found at start, the text is discarded instead of
// waiting for good.
int bdi_write(int, const char* buf, int len) {
  if (!(arm_dbg_mask & ARM_DBG_HOST_READS)) return 0;
  for (int i = 0; i < len; ++i) {
    uint32_t ctrl = 0;
    while (hw::dbgunit::dcc_ctrl(&ctrl) && (ctrl & 2)) {
    }
    hw::dbgunit::dcc_write(uint8_t(buf[i]));
  }
  return 0;
}

// Without a host on the channel there is no input (not a stream of NULs).
int bdi_poll_read(int) {
  if (!(arm_dbg_mask & ARM_DBG_HOST_READS)) return -1;
  uint32_t ctrl = 0;
  while (hw::dbgunit::dcc_ctrl(&ctrl) && !(ctrl & 1)) {
  }
  uint32_t w = 0;
  hw::dbgunit::dcc_read(&w);
  int32_t v = int32_t(w);
  // The word is taken as a signed number: 0x41 is the character A, and a word such as 0x80000000
  // becomes -1, no character.
  return v < -1 ? -1 : v;
}

// ---- DBG -------------------------------------------------------------------------

rtems_status_code dbg_first_open(rtems_device_major_number major, rtems_device_minor_number minor, void* arg) {
  // The choice rests on what arm_dbg_init found, semihosting first, and holds until the last
  // close. With neither facility the channel still opens, on the dummy callbacks.
  if (arm_dbg_mask & ARM_DBG_SEMIHOST) {
    dbg_real_cb = &console_angel_callbacks;
  } else if (arm_dbg_mask & ARM_DBG_HOST_READS) {
    dbg_real_cb = &console_bdi_callbacks;
  } else {
    dbg_real_cb = &console_dummy_callbacks;
  }
  return dbg_real_cb->first_open != nullptr ? dbg_real_cb->first_open(major, minor, arg) : RTEMS_SUCCESSFUL;
}

rtems_status_code dbg_last_close(rtems_device_major_number major, rtems_device_minor_number minor, void* arg) {
  rtems_status_code st = RTEMS_SUCCESSFUL;
  if (dbg_real_cb != nullptr && dbg_real_cb->last_close != nullptr) st = dbg_real_cb->last_close(major, minor, arg);
  dbg_real_cb = nullptr;
  return st;
}

int dbg_poll_read(int minor) {
  return dbg_real_cb != nullptr && dbg_real_cb->poll_read != nullptr ? dbg_real_cb->poll_read(minor) : -1;
}

int dbg_write(int minor, const char* buf, int len) {
  return dbg_real_cb != nullptr && dbg_real_cb->write != nullptr ? dbg_real_cb->write(minor, buf, len) : 0;
}

int dbg_setattr(int minor, const termios_rec* t) {
  return dbg_real_cb != nullptr && dbg_real_cb->set_attributes != nullptr ? dbg_real_cb->set_attributes(minor, t)
                                                                            : 0;
}

}  // namespace

int (*BSP_poll_char)() = bsp_poll_read;
void (*BSP_output_char)(char) = bsp_output_char;

// No poll_read and output_uses_interrupts set: input arrives through ua0_rx_isr, and a write is
// finished when ua0_tx_isr reports it.
const termios_callbacks console_ua0_callbacks = {
    .first_open = ua0_first_open,
    .last_close = ua0_last_close,
    .poll_read = nullptr,
    .write = ua0_write,
    .set_attributes = ua0_setattr,
    .stop_remote_tx = nullptr,
    .start_remote_tx = nullptr,
    .output_uses_interrupts = 1,
};
const termios_callbacks console_ua1_callbacks = {
    .first_open = ua1_first_open,
    .last_close = ua1_last_close,
    .poll_read = nullptr,
    .write = ua1_write,
    .set_attributes = ua1_setattr,
    .stop_remote_tx = ua1_clear_rts,
    .start_remote_tx = ua1_set_rts,
    .output_uses_interrupts = 1,
};
// Polled both ways: with output_uses_interrupts at 0 a write counts as finished when the callback
// returns, so the callback has to deal with the whole length.
const termios_callbacks console_dummy_callbacks = {
    .first_open = nullptr,
    .last_close = nullptr,
    .poll_read = dummy_poll_read,
    .write = dummy_write,
    .set_attributes = nullptr,
    .stop_remote_tx = nullptr,
    .start_remote_tx = nullptr,
    .output_uses_interrupts = 0,
};
const termios_callbacks console_angel_callbacks = {
    .first_open = angel_first_open,
    .last_close = angel_last_close,
    .poll_read = angel_poll_read,
    .write = angel_write,
    .set_attributes = nullptr,
    .stop_remote_tx = nullptr,
    .start_remote_tx = nullptr,
    .output_uses_interrupts = 0,
};
const termios_callbacks console_bdi_callbacks = {
    .first_open = bdi_first_open,
    .last_close = bdi_last_close,
    .poll_read = bdi_poll_read,
    .write = bdi_write,
    .set_attributes = nullptr,
    .stop_remote_tx = nullptr,
    .start_remote_tx = nullptr,
    .output_uses_interrupts = 0,
};
const termios_callbacks console_dbg_callbacks = {
    .first_open = dbg_first_open,
    .last_close = dbg_last_close,
    .poll_read = dbg_poll_read,
    .write = dbg_write,
    .set_attributes = dbg_setattr,
    .stop_remote_tx = nullptr,
    .start_remote_tx = nullptr,
    .output_uses_interrupts = 0,
};

// The position is the minor number, and it must match the console_ctx entry each UART's functions
// use: ttyS0 at 0 and ttyS1 at 1.
const console_init_t console_init[CONSOLE_CHANNELS] = {
    {"/dev/ttyS0", &console_ua0_callbacks},    {"/dev/ttyS1", &console_ua1_callbacks},
    {"/dev/ttyDUMMY", &console_dummy_callbacks}, {"/dev/ttyANGEL", &console_angel_callbacks},
    {"/dev/ttyBDI", &console_bdi_callbacks},   {"/dev/ttyDBG", &console_dbg_callbacks},
};

const console_tbr2br_t console_tbr2br[18] = {
    {TERMIOS_B50, 50},       {TERMIOS_B75, 75},       {TERMIOS_B110, 110},       {TERMIOS_B134, 134},       {TERMIOS_B150, 150},     {TERMIOS_B200, 200},
    {TERMIOS_B300, 300},     {TERMIOS_B600, 600},     {TERMIOS_B1200, 1200},     {TERMIOS_B2400, 2400},     {TERMIOS_B4800, 4800},   {TERMIOS_B9600, 9600},
    {TERMIOS_B19200, 19200}, {TERMIOS_B38400, 38400}, {TERMIOS_B57600, 57600},   {TERMIOS_B115200, 115200}, {TERMIOS_B230400, 230400},
    {TERMIOS_B460800, 460800},
};

uint32_t console_termios_to_br(uint32_t cflag) {
  uint32_t code = cflag & TERMIOS_CBAUD;
  for (const auto& row : console_tbr2br) {
    if (row.code == code) return row.rate;
  }
  return 0;
}

// Accepts a rate about 4 per cent either side, since a divider rarely hits the nominal value:
// B38400 covers 36900 to 39900. The ranges do not overlap, the closest being 134 (up to 139) and
// 150 (from 144), so the order of the rows does not matter.
uint32_t console_br_to_termios(uint32_t rate) {
  for (const auto& row : console_tbr2br) {
    if (uint64_t(row.rate) * 123 / 128 <= rate && rate <= uint64_t(row.rate) * 133 / 128) return row.code;
  }
  return 0;
}

void console_reserve_resources(rtems_configuration_table* config) {
  rtems_termios_reserve_resources(config, CONSOLE_CHANNELS);
}

void ua1_line_isr(uint32_t base, console_ctx_t* c) {
  uint32_t lsr = hw::rd32(base + (QN7K_UA1_LSR - QN7K_UA1_BASE));
  ++c->counters[CONSOLE_CNT_LSINT];
  // Reading the line status clears its error bits: whatever it reports
  // is counted here, or the errors of that byte would be lost.
  ua1_record_errors(c, lsr);
}

rtems_status_code console_initialize(rtems_device_major_number major, rtems_device_minor_number, void*) {
  rtems_termios_initialize();
  for (auto& o : g_opens) o = 0;
  for (unsigned minor = 0; minor < CONSOLE_CHANNELS; ++minor) {
    rtems_status_code st = rtems_io_register_name(console_init[minor].name, major, minor);
    if (st != RTEMS_SUCCESSFUL) return st;
  }
  return RTEMS_SUCCESSFUL;
}

rtems_status_code console_open(rtems_device_major_number major, rtems_device_minor_number minor, void* arg) {
  if (minor >= CONSOLE_CHANNELS) return RTEMS_INVALID_NUMBER;
  rtems_status_code st = rtems_termios_open(major, minor, arg, console_init[minor].callbacks);
  if (st == RTEMS_SUCCESSFUL) {
    // Set only after the open, because the UARTs' first_open clears the whole context; until then
    // their interrupt handlers see a null tty.
    console_ctx[minor].tty = libio_iop_tty(static_cast<rtems_libio_open_close_args*>(arg)->iop);
    ++g_opens[minor];
  }
  return st;
}

rtems_status_code console_close(rtems_device_major_number, rtems_device_minor_number minor, void* arg) {
  if (minor >= CONSOLE_CHANNELS) return RTEMS_INVALID_NUMBER;
  rtems_status_code st = rtems_termios_close(arg);
  // Other opens of the channel may remain, so the terminal is forgotten only at the last close;
  // the test for 0 keeps a surplus close from wrapping the count.
  if (g_opens[minor] > 0 && --g_opens[minor] == 0) console_ctx[minor].tty = nullptr;
  return st;
}

rtems_status_code console_read(rtems_device_major_number, rtems_device_minor_number minor, void* arg) {
  if (minor >= CONSOLE_CHANNELS) return RTEMS_INVALID_NUMBER;
  return rtems_termios_read(arg);
}

rtems_status_code console_write(rtems_device_major_number, rtems_device_minor_number minor, void* arg) {
  if (minor >= CONSOLE_CHANNELS) return RTEMS_INVALID_NUMBER;
  return rtems_termios_write(arg);
}

rtems_status_code console_control(rtems_device_major_number, rtems_device_minor_number minor, void* arg) {
  auto* args = static_cast<rtems_libio_ioctl_args*>(arg);
  if (args == nullptr) return RTEMS_INVALID_ADDRESS;
  if (minor >= CONSOLE_CHANNELS) {
    args->ioctl_return = uint32_t(-1);
    return RTEMS_INVALID_NUMBER;
  }
  if (args->command < CONSOLE_IOC_GETCOUNTERS || args->command > CONSOLE_IOC_FLAGS) return rtems_termios_ioctl(arg);
  if (args->buffer == nullptr) {
    args->ioctl_return = uint32_t(-1);
    return RTEMS_INVALID_ADDRESS;
  }
  console_ctx_t* c = &console_ctx[minor];
  // The interrupt handlers change the counters and flags, so copying and clearing must be one
  // step, or events in between would be lost.
  IrqMask masked;
  switch (args->command) {
    case CONSOLE_IOC_GETCOUNTERS:
    case CONSOLE_IOC_GETCLRCOUNTERS:
      std::memcpy(args->buffer, c->counters, sizeof c->counters);
      if (args->command == CONSOLE_IOC_GETCLRCOUNTERS) std::memset(c->counters, 0, sizeof c->counters);
      break;
    default: {
      // The buffer holds two words: the first returns the flags as they were, the second names
      // bits to clear. Only the low six can be cleared, so 0x41 clears bit 0 and leaves bit 6.
      auto* w = static_cast<uint32_t*>(args->buffer);
      w[0] = c->flags & 0x1FF;
      if (w[1] != 0) c->flags &= ~(w[1] & 0x3F);
      break;
    }
  }
  args->ioctl_return = 0;
  return RTEMS_SUCCESSFUL;
}
