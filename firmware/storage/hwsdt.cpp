/*
 * Downloads a firmware image over the console line and hands it to the firmware update, which
 * programs the boot flash. HwSdtAccept claims the one shared state, sets up the streams, flash
 * device, buffer and raw terminal mode, then runs command_phase and, if that returns 0,
 * data_phase. The first waits for a WRITEBIN command and starts the update; the second collects
 * the announced bytes and writes them a buffer at a time. HwSdtAbort only leaves a request in the
 * state, which both phases poll after their reads. Each ending of a phase prints one line and
 * returns its code, or 0 after DONE, and the terminal settings are then restored.
 */
#include "firmware/storage/hwsdt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "firmware/board/bsp_hooks.h"
#include "firmware/board/console.h"
#include "firmware/board/startup.h"
#include "platform/executive/libio.h"

const HwSdtParams hwSdtAcceptDefault = {0, 0, 1, "SDT:", nullptr, nullptr, nullptr};
const HwSdtParams hwSdtAcceptUpdatePrimary = {0, 0, 1, "SDT:", HwSdtUpdatePrimaryCallback, nullptr, nullptr};

// Shared between the downloading task and callers of HwSdtAbort; active, abort_requested and
// data_phase are therefore tested and changed with interrupts disabled where the two can meet.
HwSdtState hwSdtStat{};
FdaDevice* hwSdtFd = nullptr;

namespace {

constexpr uint32_t kBootFlash = 0x04000000;
constexpr uint32_t kLineErrors =
    CONSOLE_ST_BREAK | CONSOLE_ST_PARITY | CONSOLE_ST_FRAMING | CONSOLE_ST_OVERRUN | CONSOLE_ST_RXOVERFLOW;
constexpr rtems_interval kSettle = 100;  // ticks
constexpr const char* kDefaultPrefix = "SDT:";
constexpr const char* kWriteBin = "WRITEBIN";

HwSdtState& st = hwSdtStat;

// Fetches and clears the console's line-status flags.
uint32_t line_flags() {
  uint32_t w[2] = {0, 0xFFFFFFFF};
  // A failed ioctl counts as "no flags", so the transfer goes on as if the line were quiet.
  if (libio_ioctl(st.in_fd, CONSOLE_IOC_FLAGS, w) < 0) return 0;
  return w[0];
}

bool abort_pending() {
  rtems_interrupt_level level = rtems_interrupt_disable();
  bool a = st.abort_requested != 0;
  rtems_interrupt_enable(level);
  return a;
}

void drain_output() {
  std::fflush(st.out);
  libio_tcdrain(st.out_fd);
}

// Reads and drops input until the line is quiet for one read timeout.
void discard_input() {
  uint8_t c = 0;
  while (libio_read(st.in_fd, &c, 1) > 0) {
  }
}

// The lines that end a download; each returns its code.
int abort_line(int code, const char* why) {
  std::fprintf(st.out, HWSDT_FMT_ABORT, st.prefix, code, why);
  std::fflush(st.out);
  return code;
}
int commfail_line(const char* why) {
  std::fprintf(st.out, HWSDT_FMT_COMM_FAIL, st.prefix, hwSdtCommFail.code, why);
  std::fflush(st.out);
  return hwSdtCommFail.code;
}
int parmfail_line() {
  std::fprintf(st.out, HWSDT_FMT_PARM_FAIL, st.prefix, hwSdtParmFail.code);
  std::fflush(st.out);
  return hwSdtParmFail.code;
}
int flashfail_line() {
  std::fprintf(st.out, HWSDT_FMT_FLASH_FAIL, st.prefix, hwSdtFlashFail.code, unsigned(st.reserved));
  std::fflush(st.out);
  return hwSdtFlashFail.code;
}
int fatal_line(const char* why) {
  std::fprintf(st.out, HWSDT_FMT_FATAL, st.prefix, hwSdtFatal.code, why);
  std::fflush(st.out);
  return hwSdtFatal.code;
}

// The line for an image the firmware update did not take.
int refused_line(int error) {
  switch (error) {
    case FMW_EBADHDR:
      return fatal_line("Error reading header");
    case FMW_ENOSPC:
    case FMW_ENOMEM:
      return fatal_line("Cannot open update module");
    case FMW_EBADIMG:
      return commfail_line("Checksum error");
    default:
      return flashfail_line();
  }
}

// Every byte of a buffer, across sectors if need be.
int write_all(const uint8_t* data, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    int r = fmw_update_write(st.upd, data + done, n - done);
    if (r < 0) return r;
    if (r == 0) return FMW_EINVAL;
    done += uint32_t(r);
  }
  return 0;
}

// The command after the prefix: a word and four hexadecimal numbers
// (missing ones are 0).  True for WRITEBIN.
bool parse_command(const char* q) {
  while (*q != '\0' && std::isspace(static_cast<unsigned char>(*q))) ++q;
  const char* word = q;
  while (*q != '\0' && *q != ';' && !std::isspace(static_cast<unsigned char>(*q))) ++q;
  // The length must match too: strncmp over the word's own length alone would accept "WRITE" or an
  // empty word. Case matters.
  bool writebin = size_t(q - word) == std::strlen(kWriteBin) && std::strncmp(word, kWriteBin, size_t(q - word)) == 0;
  uint32_t n[4] = {0, 0, 0, 0};
  for (uint32_t& v : n) {
    while (*q != '\0' && std::isspace(static_cast<unsigned char>(*q))) ++q;
    // The digit test stops at ";" and also keeps out a sign, which strtoul would accept. Example:
    // " WRITEBIN 40000 1F400;" gives address 0x40000 and length 0x1F400 (128000 bytes), with
    // checksum and flags left 0.
    if (!std::isxdigit(static_cast<unsigned char>(*q))) break;
    char* end = nullptr;
    v = uint32_t(std::strtoul(q, &end, 16));
    q = end;
  }
  st.address = n[0];
  st.length = n[1];
  st.checksum = n[2];
  st.flags = n[3];
  return writebin;
}

// Waits for the command line; 0 when the data phase may begin, else the
// code of the line that ended the download.
int command_phase() {
  // Reading the flags clears them, so a break from before this download is not taken for one now.
  line_flags();
  char ring[HWSDT_RING];
  // Spaces, not zeros: a zero in the unused part would end the string before strstr reached a
  // command shorter than the ring.
  std::memset(ring, ' ', sizeof ring);
  uint32_t pos = 0;
  for (;;) {
    uint8_t c = 0;
    long r = libio_read(st.in_fd, &c, 1);
    if (r < 0) return fatal_line("Error reading header");
    if (line_flags() & CONSOLE_ST_BREAK) {
      rtems_task_wake_after(kSettle);
      return abort_line(hwSdtAbort.code, "Break detected");
    }
    if (abort_pending()) return abort_line(hwSdtAbort.code, "User abort");
    if (r == 0) continue;
    ring[pos] = char(c);
    pos = (pos + 1) % HWSDT_RING;
    if (c != ';') continue;
    // The last 80 characters, the oldest first, ending with this ";".
    char text[HWSDT_RING + 1];
    // pos is the slot to be overwritten next, hence the oldest. With pos 5 the copy takes slots 5
    // to 79, then 0 to 4, and the ";" just stored in slot 4 comes last.
    for (uint32_t i = 0; i < HWSDT_RING; ++i) text[i] = ring[(pos + i) % HWSDT_RING];
    text[HWSDT_RING] = '\0';
    const char* at = std::strstr(text, st.prefix);
    // A ";" with no prefix before it is ordinary noise, and the wait goes on.
    if (at == nullptr) continue;
    if (!parse_command(at + std::strlen(st.prefix))) return parmfail_line();
    if (st.callback != nullptr) {
      // Any nonzero answer refuses the download and becomes the result of HwSdtAccept.
      int refusal = st.callback(st.address, st.length, st.flags);
      if (refusal != 0) return abort_line(refusal, "Download refused");
    }
    std::fprintf(st.out, HWSDT_FMT_PARMOK, st.prefix, hwSdtParmOK.code);
    std::fflush(st.out);
    // Nothing to download is no download: it must not end in DONE.
    if (fda_offset2sector(hwSdtFd, st.address) < 0 || st.length == 0) return parmfail_line();
    // The image is chosen by table index 1, not by the command's address. FMW_AUTOCOMMIT is needed
    // because data_phase never calls fmw_update_commit itself.
    FmwUpdateRequest req{FMW_BY_INDEX | FMW_AUTOCOMMIT, 1, st.length, 0};
    if (fmw_update_start(st.upd, &req) < 0) return fatal_line("Cannot open update module");
    // Testing for an abort and entering the data phase must be one step. Otherwise an abort
    // without flag bit 0 could be accepted between the two and break off a data phase it is not
    // allowed to stop.
    rtems_interrupt_level level = rtems_interrupt_disable();
    bool aborted = st.abort_requested != 0;
    if (!aborted) st.data_phase = 1;
    rtems_interrupt_enable(level);
    if (aborted) return abort_line(hwSdtAbort.code, "User abort");
    return 0;
  }
}

int data_phase() {
  int refused = 0;  // an image the update did not take: the rest is read and dropped
  while (st.received < st.length) {
    uint8_t c = 0;
    long r = libio_read(st.in_fd, &c, 1);
    if (r <= 0) {
      // Flags are looked at only when a read brings nothing; until then they gather in the driver.
      // A break counts as one only if it is the sole error flag, so break plus framing error
      // reports "Transmission error". An earlier refusal by the update takes precedence over both.
      uint32_t f = line_flags() & kLineErrors;
      if (f != 0) {
        rtems_task_wake_after(kSettle);
        int code = refused != 0                ? refused_line(refused)
                   : f == CONSOLE_ST_BREAK ? abort_line(hwSdtAbort.code, "Break detected")
                                           : commfail_line("Transmission error");
        discard_input();
        return code;
      }
    }
    if (abort_pending()) return abort_line(hwSdtAbort.code, "User abort");
    if (r <= 0) continue;
    // XOR of big-endian 32-bit words, the first byte being the highest. Bytes 12 34 56 78 9A give
    // 0x12345678 ^ 0x9A000000 = 0x88345678, so a short last word counts as padded with zeros.
    // Without flag bit 0 the sum stays 0.
    if (st.flags & 1) st.running ^= uint32_t(c) << (8 * (3 - st.received % 4));
    ++st.received;
    if (refused == 0) st.buffer[st.fill++] = c;
    if (st.received % HWSDT_BUFFER == 0) {
      std::fprintf(st.out, HWSDT_FMT_PROGRESS, st.prefix, hwSdtProgress.code, st.received, st.running);
      drain_output();
    }
    if (refused != 0) continue;
    // The second test keeps fill within the buffer; the first writes out a last piece that does
    // not fill it.
    if (st.received == st.length || st.fill == st.buffer_size) {
      std::fprintf(st.out, HWSDT_FMT_FLASHING, st.prefix, hwSdtFlashing.code, unsigned(st.reserved));
      std::fflush(st.out);
      int w = write_all(st.buffer, st.fill);
      st.fill = 0;
      if (w < 0) {
        // The sender is still transmitting, so the loop keeps counting its bytes and reports the
        // refusal once they are all in.
        refused = w;
        continue;
      }
      std::fprintf(st.out, HWSDT_FMT_FLASHOK, st.prefix, hwSdtFlashOK.code, unsigned(st.reserved));
      std::fflush(st.out);
    }
  }
  if (refused != 0) return refused_line(refused);
  if ((st.flags & 1) && st.running != st.checksum) return commfail_line("Checksum error");
  std::fprintf(st.out, HWSDT_FMT_DONE, st.prefix, hwSdtDone.code);
  std::fflush(st.out);
  return 0;
}

void clear_state() {
  rtems_interrupt_level level = rtems_interrupt_disable();
  st = HwSdtState{};
  // Zero would be a valid descriptor, so -1 marks them as unset.
  st.in_fd = st.out_fd = -1;
  rtems_interrupt_enable(level);
  hwSdtFd = nullptr;
}

}  // namespace

// Zero means no refusal, so every address, length and flags value is accepted.
int HwSdtUpdatePrimaryCallback(uint32_t, uint32_t, uint32_t) { return 0; }

// Returns 0 if the request was recorded, -1 if no download is active or if it is in its data phase
// and flag bit 0 is not set. It does not wait for the download to end.
int HwSdtAbort(uint32_t flags) {
  rtems_interrupt_level level = rtems_interrupt_disable();
  int r = -1;
  if (st.active && ((flags & 1) || !st.data_phase)) {
    st.abort_requested = 1;
    r = 0;
  }
  rtems_interrupt_enable(level);
  return r;
}

int HwSdtAccept(uint32_t offset, uint32_t size, const HwSdtParams* params) {
  const HwSdtParams* p = params != nullptr ? params : &hwSdtAcceptDefault;
  {
    // One download at a time: a second caller changes nothing.
    rtems_interrupt_level level = rtems_interrupt_disable();
    bool busy = st.active != 0;
    if (!busy) {
      st = HwSdtState{};
      // From here on every exit must pass through clear_state, or active stays set and later calls
      // are turned away.
      st.active = 1;
    }
    rtems_interrupt_enable(level);
    if (busy) return hwSdtFatal.code;
  }
  // Set-up: a failure prints nothing.
  st.offset = offset;
  st.size = size;
  st.accept_value = p->accept_value;
  st.callback = p->callback;
  st.in = p->in != nullptr ? p->in : stdin;
  st.out = p->out != nullptr ? p->out : stdout;
  st.in_fd = libio_stream_fd(st.in);
  st.out_fd = libio_stream_fd(st.out);
  FdaDevInfo info{};
  // fda_open comes last in the chain, so when any part fails there is no device to close.
  if (st.in_fd < 0 || st.out_fd < 0 || libio_tcgetattr(st.out_fd, &st.saved) != 0 ||
      (hwSdtFd = fda_open(kBootFlash)) == nullptr) {
    clear_state();
    return hwSdtFatal.code;
  }
  if (fda_devinfo(hwSdtFd, &info) != 0) {
    fda_close(hwSdtFd);
    clear_state();
    return hwSdtFatal.code;
  }
  std::strncpy(st.prefix, p->prefix != nullptr ? p->prefix : kDefaultPrefix, HWSDT_PREFIX_MAX);
  // strncpy leaves no terminator when the prefix fills the field.
  st.prefix[HWSDT_PREFIX_MAX] = '\0';
  st.buffer = static_cast<uint8_t*>(std::malloc(HWSDT_BUFFER));
  st.buffer_size = HWSDT_BUFFER;
  st.upd = st.buffer != nullptr ? fmw_update_open() : nullptr;
  if (st.upd == nullptr) {
    std::free(st.buffer);
    fda_close(hwSdtFd);
    clear_state();
    return hwSdtFatal.code;
  }
  std::fflush(stdout);
  // Earlier output must leave the line before its settings change.
  drain_output();
  rtems_task_wake_after(kSettle);

  // Raw input: every read returns after at most 0.1 s.
  termios_rec t = st.saved;
  if (p->cflag != 0) t.c_cflag = p->cflag;
  bool hardware_flow = std::strcmp(bsp_console_driver, "/dev/ttyS1") == 0;
  if (hardware_flow) t.c_cflag |= TERMIOS_CRTSCTS;
  t.c_lflag &= ~(TERMIOS_ICANON | TERMIOS_ECHO | TERMIOS_ECHOE | TERMIOS_ECHOK | TERMIOS_ECHONL | TERMIOS_ECHOCTL |
                 TERMIOS_ECHOPRT | TERMIOS_ECHOKE);
  // The image is binary: ICRNL would turn 0x0D bytes into 0x0A, and IXON would swallow 0x11 and
  // 0x13 as flow control.
  t.c_iflag &= ~(TERMIOS_ICRNL | TERMIOS_IXON | TERMIOS_IXOFF);
  // No input is read during a flash write, so without the hardware handshake the driver needs XOFF
  // to hold the sender back.
  if (!hardware_flow) t.c_iflag |= TERMIOS_IXOFF;
  // With VMIN 0, a read gives a byte at once or 0 on timeout, which lets the phases notice a break
  // or an abort on a silent line.
  t.c_cc[TERMIOS_VTIME] = 1;
  t.c_cc[TERMIOS_VMIN] = 0;
  libio_tcsetattr(st.out_fd, LIBIO_TCSANOW, &t);

  std::fprintf(st.out, HWSDT_FMT_ACCEPT, st.prefix, hwSdtAccept.code, offset, size, st.accept_value);
  std::fflush(st.out);

  int result = command_phase();
  if (result == 0) result = data_phase();

  // Clean-up, after every ending.
  std::free(st.buffer);
  st.buffer = nullptr;
  fmw_update_close(st.upd);
  st.upd = nullptr;
  fda_close(hwSdtFd);
  std::fflush(stdout);
  drain_output();
  rtems_task_wake_after(kSettle);
  libio_tcsetattr(st.out_fd, LIBIO_TCSANOW, &st.saved);
  // Last, because it clears active and so admits the next download, and because the restore above
  // still needs the saved settings and descriptor.
  clear_state();
  return result;
}

BSP_STARTUP_ENTRY(hwsdt, "hwsdt", 20, nullptr, clear_state);
