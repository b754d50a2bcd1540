// The console driver and the terminal layer on the board: UART 1 as the
// standard streams, UART 0, the dummy and debug channels, line statistics,
// flow control and the line discipline.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>

#include "firmware/board/armdbg.h"
#include "firmware/board/console.h"
#include "firmware/board/qn7k_hw.h"
#include "platform/executive/libio.h"
#include "platform/hw/dbgunit_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/uart0.h"
#include "platform/hw/uart1.h"
#include "tests/chip/chip_board.h"

namespace {

// On failure the caller gets an all-zero record and the test goes on, because EXPECT does not
// return.
termios_rec attrs(int fd = 0) {
  termios_rec t{};
  EXPECT_EQ(libio_tcgetattr(fd, &t), 0);
  return t;
}

// Starts from the descriptor's current attributes, so speed and character size stay as they were.
// extra_cflag can add bits but not remove them. With OPOST off, a newline is sent as it is instead
// of as "\r\n". A failed ASSERT leaves this helper only, not the calling test.
void set_raw(int fd, uint8_t vmin, uint8_t vtime, uint32_t extra_cflag = 0) {
  termios_rec t = attrs(fd);
  t.c_lflag &= ~(TERMIOS_ICANON | TERMIOS_ECHO | TERMIOS_ECHOE | TERMIOS_ECHOK | TERMIOS_ECHONL | TERMIOS_ECHOCTL);
  t.c_iflag &= ~(TERMIOS_ICRNL | TERMIOS_IXON | TERMIOS_IXOFF);
  t.c_oflag &= ~TERMIOS_OPOST;
  t.c_cflag |= extra_cflag;
  t.c_cc[TERMIOS_VMIN] = vmin;
  t.c_cc[TERMIOS_VTIME] = vtime;
  ASSERT_EQ(libio_tcsetattr(fd, LIBIO_TCSANOW, &t), 0);
}

// Everything sent so far, once the line is quiet.
std::string sent() {
  // Draining comes first, then five 1 ms ticks let the last characters leave the UART; at 38400
  // bit/s that is time for about 19 of them. take_tx also empties the record, so each call returns
  // just what was sent since the previous one.
  libio_tcdrain(1);
  rtems_task_wake_after(5);
  return hw::uart1::take_tx();
}

// An error and a read of no bytes both give an empty string, so callers cannot tell them apart.
std::string read_some(int fd, size_t n) {
  std::string s(n, '\0');
  long r = libio_read(fd, s.data(), n);
  s.resize(r > 0 ? size_t(r) : 0);
  return s;
}

// Goes straight to the driver, past the terminal layer: major 0 is the console driver and minor
// picks the channel, while the iop is descriptor 0's in each case. w[0] returns the flags as they
// were before the bits in w[1] are cleared, so a mask of 0 only reads.
uint32_t flags_and_clear(unsigned minor, uint32_t mask) {
  uint32_t w[2] = {0, mask};
  rtems_libio_ioctl_args a{libio_iop_of(0), CONSOLE_IOC_FLAGS, w, 0};
  EXPECT_EQ(rtems_io_control(0, minor, &a), RTEMS_SUCCESSFUL);
  return w[0];
}

// cmd decides whether the counters are kept or zeroed after they are copied to out, which must
// have room for CONSOLE_COUNTERS values.
void counters(unsigned minor, uint32_t cmd, uint32_t out[CONSOLE_COUNTERS]) {
  rtems_libio_ioctl_args a{libio_iop_of(0), cmd, out, 0};
  EXPECT_EQ(rtems_io_control(0, minor, &a), RTEMS_SUCCESSFUL);
  EXPECT_EQ(a.ioctl_return, 0u);
}

// ---- rate table -------------------------------------------------------------

TEST(ConsoleRates, SpeedCodesAndRates) {
  EXPECT_EQ(console_br_to_termios(112000), TERMIOS_B115200);
  // The match has a tolerance of 4500 on each side of 115200, both ends included; one less than
  // 110700 matches no speed.
  EXPECT_EQ(console_br_to_termios(110700), TERMIOS_B115200);
  EXPECT_EQ(console_br_to_termios(119700), TERMIOS_B115200);
  EXPECT_EQ(console_br_to_termios(110699), 0u);
  EXPECT_EQ(console_br_to_termios(100000), 0u);
  EXPECT_EQ(console_br_to_termios(9300), TERMIOS_B9600);
  // 39062 is what a divisor of 48 really gives from 30 MHz (30000000 / 16 / 48), so it has to be
  // recognised as 38400.
  EXPECT_EQ(console_br_to_termios(39062), TERMIOS_B38400);
  // Zero stands for a speed without a table entry as well as for B0, so a caller has to check for
  // B0 itself. Bits outside the speed field, such as CS8, do not disturb the lookup.
  EXPECT_EQ(console_termios_to_br(TERMIOS_B1800), 0u);
  EXPECT_EQ(console_termios_to_br(TERMIOS_B460800 | TERMIOS_CS8), 460800u);
  EXPECT_EQ(console_termios_to_br(TERMIOS_B0), 0u);
}

// ---- UART 1 ---------------------------------------------------------------------

TEST(ConsoleUart1, FirstOpenLeavesTheLineAt38400WithRtsOn) {
  chiptest::run_board([] {
    EXPECT_EQ(hw::uart1::divisor(), 48);  // 30 MHz / 38400 = 781, / 16
    EXPECT_EQ(hw::uart1::lcr(), 0x03);
    EXPECT_EQ(hw::uart1::mcr(), 0x02);
    EXPECT_EQ(hw::uart1::fcr(), 0xC1);
    EXPECT_EQ(hw::uart1::ier(), 0x0F);
    termios_rec t = attrs();
    EXPECT_EQ(t.c_cflag & TERMIOS_CBAUD, TERMIOS_B38400);
    EXPECT_EQ(t.c_cflag & TERMIOS_CSIZE, TERMIOS_CS8);
    EXPECT_EQ(t.c_cflag & (TERMIOS_PARENB | TERMIOS_CRTSCTS | TERMIOS_CSTOPB), 0u);
    // The odd parity bit is set although parity is off. It has to be cleared below, or enabling
    // PARENB would select odd parity instead of even.
    EXPECT_NE(t.c_cflag & TERMIOS_PARODD, 0u);

    t.c_iflag |= TERMIOS_IXON;
    ASSERT_EQ(libio_tcsetattr(0, LIBIO_TCSANOW, &t), 0);
    // The top two bits of a 16550-style FIFO control register set the receive trigger level. With
    // IXON they go to zero, so a single received byte raises the interrupt and a stop character is
    // not left waiting for more input.
    EXPECT_EQ(hw::uart1::fcr(), 0x01);
    t.c_cflag = (t.c_cflag & ~(TERMIOS_CBAUD | TERMIOS_CSIZE | TERMIOS_PARODD)) | TERMIOS_B9600 | TERMIOS_CS7 | TERMIOS_PARENB | TERMIOS_CSTOPB;
    ASSERT_EQ(libio_tcsetattr(0, LIBIO_TCSANOW, &t), 0);
    EXPECT_EQ(hw::uart1::lcr(), 0x02 | 0x04 | 0x18);  // 7 bits, two stop bits, even parity
    t.c_cflag = (t.c_cflag & ~TERMIOS_CBAUD) | TERMIOS_B1800;  // not in the table
    EXPECT_EQ(libio_tcsetattr(0, LIBIO_TCSANOW, &t), -1);
    EXPECT_EQ(hw::uart1::lcr(), 0x02 | 0x04 | 0x18);
    EXPECT_EQ(attrs().c_cflag & TERMIOS_CBAUD, TERMIOS_B9600);  // the refused attributes were not kept
  });
}

TEST(ConsoleUart1, WritesMoveAtMost256BytesAndTermiosSendsTheRest) {
  chiptest::run_board([] {
    // Discards the output of the start-up, so that the comparisons below see this test's bytes
    // alone.
    sent();
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(char('A' + i % 26));
    // The driver alone takes 256 of 300 bytes.
    console_ua1_callbacks.write(1, data.data(), 300);
    EXPECT_EQ(console_ctx[1].inflight, 256u);
    // At ten bits a character, 256 bytes take about 67 ms, so 100 ms is enough.
    rtems_task_wake_after(100);  // 256 bytes at 38400 bit/s
    EXPECT_EQ(hw::uart1::take_tx(), data.substr(0, 256));
    // Through the terminal layer all of them go out, in order.
    set_raw(1, 1, 0);
    uint32_t c[CONSOLE_COUNTERS];
    counters(1, CONSOLE_IOC_GETCLRCOUNTERS, c);
    ASSERT_EQ(libio_write(1, data.data(), data.size()), 300);
    EXPECT_LE(console_ctx[1].inflight, 256u);
    EXPECT_EQ(sent(), data);
    counters(1, CONSOLE_IOC_GETCOUNTERS, c);
    EXPECT_EQ(c[CONSOLE_CNT_TX], 300u);
    // 300 / 16 is 18 in integer arithmetic: the transmitter takes at most 16 bytes for each
    // interrupt.
    EXPECT_GE(c[CONSOLE_CNT_TXINT], 300u / 16);
  });
}

TEST(ConsoleUart1, SoftwareInputFlowControlSendsOneByteAtATime) {
  chiptest::run_board([] {
    termios_rec t = attrs();
    t.c_iflag |= TERMIOS_IXOFF;
    ASSERT_EQ(libio_tcsetattr(0, LIBIO_TCSANOW, &t), 0);
    EXPECT_EQ(console_ctx[1].txcap, 1u);
    EXPECT_EQ(console_ctx[1].burst, 1u);
    std::printf("one by one\n");
    std::fflush(stdout);
    // Output processing is still on here, so the newline goes out as two characters even when sent
    // byte by byte.
    EXPECT_EQ(sent(), "one by one\r\n");
  });
}

TEST(ConsoleUart1, HandshakeHoldsOutputUntilCts) {
  chiptest::run_board([] {
    sent();
    hw::uart1::set_cts(false);
    rtems_task_wake_after(1);
    EXPECT_EQ(flags_and_clear(1, 0) & CONSOLE_ST_CTS, 0u);
    // CTS is already low when the handshake is switched on, so no further change of the line will
    // announce it; the driver has to hold output because of the present level.
    set_raw(1, 1, 0, TERMIOS_CRTSCTS);
    EXPECT_EQ(console_ctx[1].txflags & CONSOLE_TX_RTSCTS, CONSOLE_TX_RTSCTS);
    ASSERT_EQ(libio_write(1, "hello", 5), 5);
    // Five characters need under 2 ms, so an empty record after 20 ms means that they were held
    // back.
    rtems_task_wake_after(20);
    EXPECT_EQ(hw::uart1::take_tx(), "");
    EXPECT_NE(console_ctx[1].txflags & CONSOLE_TX_STOPPED, 0u);
    // Raising CTS must restart the output by itself, since nothing is written after it.
    hw::uart1::set_cts(true);
    EXPECT_EQ(sent(), "hello");
    EXPECT_EQ(console_ctx[1].txflags & CONSOLE_TX_STOPPED, 0u);
    EXPECT_NE(flags_and_clear(1, 0) & CONSOLE_ST_CTS, 0u);
  });
}

TEST(ConsoleUart1, HardwareInputFlowControlLosesNothing) {
  chiptest::run_board([] {
    // With VMIN and VTIME both 0 a read returns at once, possibly empty, which is why the loop
    // below sleeps when it gets nothing.
    set_raw(0, 0, 0, TERMIOS_CRTSCTS);
    uint32_t c[CONSOLE_COUNTERS];
    counters(1, CONSOLE_IOC_GETCLRCOUNTERS, c);
    std::string data;
    // 7 and 256 share no factor, so each byte value occurs once in every 256 bytes and a lost or
    // swapped byte shows. The XON and XOFF codes are among them and must pass as data.
    for (int i = 0; i < 600; ++i) data.push_back(char(i * 7));
    hw::uart1::inject_rx(data);
    rtems_task_wake_after(500);  // far longer than 600 bytes take
    EXPECT_EQ(hw::uart1::mcr() & QN7K_UA1_MCR_RTS, 0);  // the far end was stopped
    // Bytes the driver has no room for wait at the sender instead of being dropped; reading below
    // makes room and brings RTS back.
    EXPECT_GT(hw::uart1::rx_pending(), 0u);
    std::string got;
    while (got.size() < data.size()) {
      std::string part = read_some(0, 64);
      if (part.empty()) rtems_task_wake_after(5);
      got += part;
    }
    EXPECT_EQ(got, data);
    EXPECT_NE(hw::uart1::mcr() & QN7K_UA1_MCR_RTS, 0);
    counters(1, CONSOLE_IOC_GETCOUNTERS, c);
    EXPECT_EQ(c[CONSOLE_CNT_DROPPED], 0u);
    EXPECT_EQ(c[CONSOLE_CNT_RX], 600u);
    EXPECT_EQ(flags_and_clear(1, 0) & 0x1F, 0u);
  });
}

TEST(ConsoleUart1, InputOverflowIsCountedAndFlagged) {
  chiptest::run_board([] {
    set_raw(0, 0, 0);
    // Nobody reads and no flow control is on, so the buffer fills and the 44 bytes beyond its size
    // are lost.
    hw::uart1::inject_rx(std::string(TERMIOS_RAW_INPUT_SIZE + 44, 'x'));
    rtems_task_wake_after(200);
    uint32_t c[CONSOLE_COUNTERS];
    counters(1, CONSOLE_IOC_GETCOUNTERS, c);
    EXPECT_EQ(c[CONSOLE_CNT_DROPPED], 44u);
    EXPECT_NE(flags_and_clear(1, 0) & CONSOLE_ST_RXOVERFLOW, 0u);
    uint32_t waiting = 0;
    libio_ioctl(0, TERMIOS_IOC_INQ, &waiting);
    EXPECT_EQ(waiting, TERMIOS_RAW_INPUT_SIZE);
  });
}

TEST(ConsoleUart1, LineErrorsAndModemLinesInTheFlags) {
  chiptest::run_board([] {
    set_raw(0, 0, 0);
    // A byte with a line error is still delivered and counted: all three show up in the RX count
    // and in the read at the end.
    hw::uart1::inject_rx("p", hw::uart1::kParity);
    hw::uart1::inject_rx("f", hw::uart1::kFraming);
    hw::uart1::inject_rx(std::string(1, '\0'), hw::uart1::kBreak);
    hw::uart1::ring_trailing_edge();
    // DCD goes down and up again, so the modem interrupt has a change to report while the final
    // level is high.
    hw::uart1::set_dcd(false);
    hw::uart1::set_dcd(true);
    rtems_task_wake_after(10);
    uint32_t c[CONSOLE_COUNTERS];
    counters(1, CONSOLE_IOC_GETCOUNTERS, c);
    EXPECT_EQ(c[CONSOLE_CNT_PARITY], 1u);
    EXPECT_EQ(c[CONSOLE_CNT_FRAMING], 1u);
    EXPECT_EQ(c[CONSOLE_CNT_RX], 3u);
    EXPECT_GE(c[CONSOLE_CNT_LSINT], 1u);
    EXPECT_GE(c[CONSOLE_CNT_MSINT], 1u);
    uint32_t f = flags_and_clear(1, 0xFFFFFFFF);
    EXPECT_EQ(f, CONSOLE_ST_BREAK | CONSOLE_ST_PARITY | CONSOLE_ST_FRAMING | CONSOLE_ST_RING | CONSOLE_ST_DCD |
                     CONSOLE_ST_DSR | CONSOLE_ST_CTS);
    // Events cleared, modem lines kept.
    EXPECT_EQ(flags_and_clear(1, 0), CONSOLE_ST_DCD | CONSOLE_ST_DSR | CONSOLE_ST_CTS);
    // The length is given because the byte received with the break is a NUL, which would end a
    // plain literal.
    EXPECT_EQ(read_some(0, 8), std::string("pf\0", 3));

    counters(1, CONSOLE_IOC_GETCLRCOUNTERS, c);
    EXPECT_EQ(c[CONSOLE_CNT_RX], 3u);
    counters(1, CONSOLE_IOC_GETCOUNTERS, c);
    for (uint32_t v : c) EXPECT_EQ(v, 0u);
  });
}

TEST(ConsoleUart1, BadMinorNumbers) {
  chiptest::run_board([] {
    // Minor 6 names no channel. The control call reports that twice, in its status and as -1 in
    // ioctl_return.
    libio_iop iop{9, 0, 0, 6, nullptr};
    rtems_libio_open_close_args oa{&iop, 0, 0};
    EXPECT_EQ(rtems_io_open(0, 6, &oa), RTEMS_INVALID_NUMBER);
    uint32_t w[2] = {0, 0};
    rtems_libio_ioctl_args a{&iop, CONSOLE_IOC_FLAGS, w, 0};
    EXPECT_EQ(rtems_io_control(0, 6, &a), RTEMS_INVALID_NUMBER);
    EXPECT_EQ(a.ioctl_return, uint32_t(-1));
    rtems_libio_ioctl_args n{libio_iop_of(0), CONSOLE_IOC_GETCOUNTERS, nullptr, 0};
    EXPECT_NE(rtems_io_control(0, 1, &n), RTEMS_SUCCESSFUL);
  });
}

// ---- the line discipline ------------------------------------------------------------

TEST(ConsoleLines, CanonicalInputWithEchoEraseKillAndEof) {
  chiptest::run_board([] {
    sent();
    // The literal is split because "\x7fc" would be read as one hex escape. DEL erases the b,
    // echoed as backspace, space, backspace, and the carriage return reaches the reader as a
    // newline.
    hw::uart1::inject_rx("ab\x7f" "c\r");
    EXPECT_EQ(read_some(0, 64), "ac\n");
    EXPECT_EQ(sent(), "ab\b \bc\r\n");
    hw::uart1::inject_rx("xyz\x15ok\r");
    EXPECT_EQ(read_some(0, 64), "ok\n");
    // End-of-file on an empty line completes the read with no bytes, where it would otherwise wait
    // for a line.
    hw::uart1::inject_rx("\x04");
    EXPECT_EQ(read_some(0, 64), "");
    // A long line is read out in pieces.
    hw::uart1::inject_rx("0123456789\r");
    EXPECT_EQ(read_some(0, 4), "0123");
    EXPECT_EQ(read_some(0, 64), "456789\n");
    // Through the C streams, as the console menus read it.
    hw::uart1::inject_rx("menu 3\r");
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stdin), nullptr);
    EXPECT_STREQ(line, "menu 3\n");
  });
}

TEST(ConsoleLines, RawReadsWithMinAndTime) {
  chiptest::run_board([] {
    // VTIME counts tenths of a second, so 2 is 200 ms or 200 ticks.
    set_raw(0, 0, 2);  // at most 0.2 s for a first byte
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(read_some(0, 8), "");
    EXPECT_NEAR(double(rtems_clock_ticks_since_boot() - t0), 200.0, 2.0);
    set_raw(0, 3, 0);
    hw::uart1::inject_rx("12345");
    std::string got = read_some(0, 8);
    // VMIN lets the read return with three, four or five bytes, depending on how many have
    // arrived; the second read asks for just the missing ones.
    EXPECT_GE(got.size(), 3u);
    got += read_some(0, size_t(5 - got.size()));
    EXPECT_EQ(got, "12345");
    set_raw(0, 0, 0);
    EXPECT_EQ(read_some(0, 8), "");
  });
}

// ---- UART 0, dummy and debug channels -------------------------------------------------

TEST(ConsoleOthers, Uart0KeepsTheRateTheLineHad) {
  chiptest::run_board([] {
    int fd = libio_open("/dev/ttyS0", O_RDWR);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(hw::uart0::control(), 194u | 0xC000u);  // 38400 bit/s
    EXPECT_EQ(hw::intc::config(30) & 0x40, 0x40);
    ASSERT_EQ(libio_write(fd, "hi\n", 3), 3);
    libio_tcdrain(fd);
    rtems_task_wake_after(2);
    EXPECT_EQ(hw::uart0::take_tx(), "hi\r\n");
    set_raw(fd, 1, 0);
    hw::uart0::inject_rx("k");
    EXPECT_EQ(read_some(fd, 4), "k");

    termios_rec t = attrs(fd);
    // Each refused case starts again from the good attributes, so exactly one setting is
    // unacceptable at a time.
    termios_rec bad = t;
    bad.c_cflag = (bad.c_cflag & ~TERMIOS_CSIZE) | TERMIOS_CS7;
    EXPECT_EQ(libio_tcsetattr(fd, LIBIO_TCSANOW, &bad), -1);
    bad = t;
    bad.c_cflag |= TERMIOS_PARENB;
    EXPECT_EQ(libio_tcsetattr(fd, LIBIO_TCSANOW, &bad), -1);
    bad = t;
    bad.c_cflag |= TERMIOS_CSTOPB;
    EXPECT_EQ(libio_tcsetattr(fd, LIBIO_TCSANOW, &bad), -1);
    bad = t;
    bad.c_cflag = (bad.c_cflag & ~TERMIOS_CBAUD) | TERMIOS_B300;  // does not fit the divisor at 60 MHz
    EXPECT_EQ(libio_tcsetattr(fd, LIBIO_TCSANOW, &bad), -1);
    EXPECT_EQ(hw::uart0::control(), 194u | 0xC000u);
    // B0 is accepted, unlike the rate before it, and switches the port off: the control register
    // goes to zero and bit 0x40 of interrupt source 30, set by the open, is cleared.
    bad.c_cflag = (bad.c_cflag & ~TERMIOS_CBAUD) | TERMIOS_B0;
    EXPECT_EQ(libio_tcsetattr(fd, LIBIO_TCSANOW, &bad), 0);
    EXPECT_EQ(hw::uart0::control(), 0u);
    EXPECT_EQ(hw::intc::config(30) & 0x40, 0);
    EXPECT_EQ(libio_close(fd), 0);
  });
}

TEST(ConsoleOthers, DummyAndDebugChannelsWithoutADebugger) {
  chiptest::run_board([] {
    for (const char* name : {"/dev/ttyDUMMY", "/dev/ttyDBG", "/dev/ttyANGEL", "/dev/ttyBDI"}) {
      int fd = libio_open(name, O_RDWR);
      ASSERT_GE(fd, 0) << name;
      // The write reports all four bytes as taken although they go nowhere, so a program printing
      // to such a channel does not stall.
      EXPECT_EQ(libio_write(fd, "gone", 4), 4) << name;
      // VTIME 1 limits the read to 0.1 s; with VMIN above 0 it would wait for input that does not
      // come.
      set_raw(fd, 0, 1);
      EXPECT_EQ(read_some(fd, 8), "") << name;  // no input, not a stream of NULs
      EXPECT_EQ(libio_close(fd), 0) << name;
    }
    EXPECT_EQ(hw::dbgunit::take_output(), "");
  });
}

TEST(ConsoleOthers, DebugChannelPicksTheSemihostingConsole) {
  chiptest::run_board([] {
    // Replaces the debug unit that attach_models set up, so it has to happen inside the body and
    // before the open, which chooses the channel. Both mask bits are set, and semihosting is the
    // one chosen.
    hw::dbgunit::attach({true, true, false});
    arm_dbg_mask = ARM_DBG_DCC | ARM_DBG_SEMIHOST;
    int fd = libio_open("/dev/ttyDBG", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dbg_real_cb, &console_angel_callbacks);
    EXPECT_EQ(libio_write(fd, "to the debugger", 15), 15);
    EXPECT_EQ(hw::dbgunit::take_output(), "to the debugger");
    hw::dbgunit::feed_input("q\r");
    EXPECT_EQ(read_some(fd, 8), "q\n");
    EXPECT_EQ(libio_close(fd), 0);
    // Closing drops the chosen callbacks and the console's input handle. The mask is a global that
    // outlives the run, so it is reset for the tests that follow.
    EXPECT_EQ(dbg_real_cb, nullptr);
    EXPECT_EQ(angel_console.in, -1);
    arm_dbg_mask = 0;
  });
}

}  // namespace
