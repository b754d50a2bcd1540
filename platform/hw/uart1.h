// Model of the QN7K's 16550-style UART 1 at 0x60004000 (registers 4 bytes
// apart, vector 25, clocked by half the system clock, 16-times
// oversampling).
//
//   +0x00 receive buffer / transmit holding (DLAB 0), divisor low (DLAB 1)
//   +0x04 interrupt enable (DLAB 0), divisor high (DLAB 1)
//   +0x08 interrupt identification (read) / FIFO control (write)
//   +0x0C line control   +0x10 modem control   +0x14 line status
//   +0x18 modem status   +0x1C scratch         +0x20 reset (non-zero resets)
//
// Interrupt sources in 16550 priority: line status (0x06), received data
// at the FIFO trigger level (0x04), character time-out (0x0C), transmit
// holding register empty (0x02), modem status (0x00); the interrupt
// controller line is held while one is pending.  Each character takes its
// frame time (start, data, parity, stop bits) at the programmed rate in
// simulated time, both ways.  The far end honours RTS: it sends only while
// modem-control bit 1 is set (set_remote_flow(false) makes it ignore it).
//
// The far end is a host connection (a terminal, a pty, a TCP client; see
// platform/bootloader/console_link.h) given as file descriptors: a host
// thread reads what arrives and feeds it to the line, another writes what
// the UART sends.  Without a connection the sent bytes are only kept for
// take_tx().
#pragma once

#include <cstdint>
#include <string>

namespace hw::uart1 {

constexpr uint32_t kBase = 0x60004000;
constexpr unsigned kVector = 25;

// Line errors of an injected byte (line-status bits).
constexpr uint8_t kOverrun = 0x02;
constexpr uint8_t kParity = 0x04;
constexpr uint8_t kFraming = 0x08;
constexpr uint8_t kBreak = 0x10;

void attach();
void detach();

// Host connection.  in_fd is read (bytes arrive on the line), out_fd is
// written (bytes the UART sends).  When reading in_fd ends (end of file),
// only the reading stops (sent bytes still reach out_fd) and on_eof runs on
// the reader thread, without the platform lock.  The descriptors stay the
// caller's.  The reader sleeps in the host until bytes come: an idle line
// costs nothing.
using EofFn = void (*)(void* ctx);
void connect(int in_fd, int out_fd, EofFn on_eof = nullptr, void* ctx = nullptr);

// A byte on its way in with its line errors (kBreak and byte 0 for a break).
struct LineByte {
  uint8_t byte;
  uint8_t errors;
};
// What a host connection speaks beside the bytes (the TCP console's telnet
// commands): decode turns n bytes read into at most n on the line and
// returns how many; encode writes the wire form of n bytes sent (at most
// 2n) and returns its length.  Both run on host threads, never together
// for one connection, without the platform lock.
struct HostCodec {
  size_t (*decode)(void* ctx, const uint8_t* in, size_t n, LineByte* out);
  size_t (*encode)(void* ctx, const uint8_t* in, size_t n, uint8_t* out);
  void* ctx;
};
struct ConnectOptions {
  EofFn on_eof = nullptr;
  void* ctx = nullptr;
  const HostCodec* codec = nullptr;  // null: bytes pass as they are
  // The far end first gets the last lines the UART sent (at most
  // kRecentMax bytes, from the start of a line), so that someone who comes
  // to the line sees what it shows.
  bool replay_recent = false;
};
constexpr size_t kRecentMax = 4096;
void connect(int in_fd, int out_fd, const ConnectOptions& o);
void disconnect();
bool connected();

// Far end, for tests and the host link.
void inject_rx(const std::string& bytes, uint8_t errors = 0);
// A break from the far end: the line held at space for longer than a
// character, which the UART receives as a NUL character with the break
// bit, after the bytes already on their way.
void inject_break();
// The last bytes sent (at most kRecentMax, from the start of a line).
std::string recent_tx();
std::string take_tx();       // bytes sent since the last call (kept up to 1 MB)
void set_cts(bool on);
void set_dsr(bool on);
void set_dcd(bool on);
void ring_trailing_edge();
void set_remote_flow(bool honour_rts);
// Completes the frame on the wire at once (the board is about to reset or
// power off: what the far end would have got is not cut short).
void finish_frame();

// Line state, for tests.
uint8_t ier();
uint8_t lcr();
uint8_t mcr();
uint8_t fcr();
uint16_t divisor();
uint32_t baud();             // clock / (16 x divisor)
uint64_t char_ns();          // frame time of one character
size_t rx_pending();         // bytes still on their way in
bool tx_idle();              // FIFO and shift register empty
uint32_t resets();           // reset pulses seen

}  // namespace hw::uart1
