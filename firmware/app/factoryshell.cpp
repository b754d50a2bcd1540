#include "firmware/app/factoryshell.h"

#include <md5.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/app/bootsupport.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/rtc.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/executive/termios.h"

FactoryShellData factoryShellData{};

namespace {

constexpr const char* kKeywordDigest = BRISA_SHELL_KEYWORD_MD5;
constexpr size_t kKeywordLength = 9;
constexpr size_t kLineSize = 160;  // a line holds at most 159 characters
constexpr uint32_t kDataSize = 64;
constexpr size_t kStoreWord = 31;
constexpr uint32_t kStoreAny = 255;
constexpr uint32_t kEchoFlags = TERMIOS_ICANON | TERMIOS_ECHO | TERMIOS_ECHOE | TERMIOS_ECHOK | TERMIOS_ECHONL |
                                TERMIOS_ECHOCTL | TERMIOS_ECHOPRT | TERMIOS_ECHOKE;
constexpr uint32_t kSettleMs = 50;
constexpr uint32_t kIdleMs = 100;  // between reads of a console that has gone

// Wipes a buffer that held what was typed, so that the keyword does not
// stay in memory.
void wipe(char* p, size_t n) {
  volatile char* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

enum class Line { Read, None, End };

// One line of at most kLineSize - 1 characters up to a carriage return
// or line feed; a longer one is read to its end and is no line.
Line read_line(char* out) {
  size_t n = 0;
  bool too_long = false;
  for (;;) {
    const int c = std::getchar();
    if (c == EOF) {
      wipe(out, kLineSize);
      return Line::End;
    }
    if (c == '\r' || c == '\n') break;
    if (n + 1 < kLineSize) {
      out[n++] = char(c);
    } else {
      too_long = true;
    }
  }
  out[n] = '\0';
  if (too_long) {
    wipe(out, kLineSize);
    return Line::None;
  }
  return Line::Read;
}

// Whether the line begins with the keyword; compares digests, so that the
// keyword itself is nowhere in the image.
bool opens(const char* line) {
  if (std::strlen(line) < kKeywordLength) return false;
  MD5_CTX ctx;
  uint8_t d[16];
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(line), kKeywordLength);
  MD5Final(d, &ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  unsigned diff = 0;
  for (int i = 0; i < 32; ++i) diff |= unsigned(hex[i] ^ kKeywordDigest[i]);
  wipe(hex, sizeof hex);
  return diff == 0;
}

// The console's descriptors and its settings as they were.
struct Terminal {
  int in = -1;
  int out = -1;
  bool saved = false;
  termios_rec before{};
};

void drain(const Terminal& t) {
  std::fflush(stdout);
  if (t.out >= 0) libio_tcdrain(t.out);
}

void set_mode(const Terminal& t, bool canonical, uint8_t vtime) {
  if (!t.saved) return;
  termios_rec r = t.before;
  r.c_lflag &= ~kEchoFlags;
  if (canonical) r.c_lflag |= TERMIOS_ICANON;
  r.c_cc[TERMIOS_VTIME] = vtime;
  r.c_cc[TERMIOS_VMIN] = 0;
  libio_tcsetattr(t.in, LIBIO_TCSANOW, &r);
}

void restore(const Terminal& t) {
  if (t.saved) libio_tcsetattr(t.in, LIBIO_TCSANOW, &t.before);
  std::clearerr(stdin);
}

// The store a word names (it contains the store's name): its mask, 0 for
// none; "any" only where reading.
uint32_t store_of(const char* word, bool reading) {
  if (std::strstr(word, "ram") != nullptr) return SYSTAG_STORE_RAM;
  if (std::strstr(word, "flash") != nullptr) return SYSTAG_STORE_FLASH;
  if (std::strstr(word, "eeprom") != nullptr) return SYSTAG_STORE_ONEWIRE;
  if (reading && std::strstr(word, "any") != nullptr) return kStoreAny;
  return 0;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The next word into out (at most size - 1 characters); false when there
// is none or it is longer.
bool word(const char** p, char* out, size_t size) {
  const char* s = skip_blanks(*p);
  size_t n = 0;
  while (s[n] != '\0' && s[n] != ' ' && s[n] != '\t') ++n;
  if (n == 0 || n >= size) return false;
  std::memcpy(out, s, n);
  out[n] = '\0';
  *p = s + n;
  return true;
}

// A hexadecimal number of at most `digits` digits, the whole word.
bool hex_word(const char** p, uint32_t digits, uint32_t* value) {
  char w[12];
  if (!word(p, w, sizeof w) || std::strlen(w) > digits) return false;
  uint32_t v = 0;
  for (const char* c = w; *c != '\0'; ++c) {
    if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
    v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(*c)) ? *c - '0' : (std::tolower(*c) - 'a' + 10));
  }
  *value = v;
  return true;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Whole pairs of hexadecimal digits (blanks between pairs allowed), 1 to
// 64 bytes, and nothing else.
bool data_of(const char* p, uint8_t* data, uint32_t* count) {
  uint32_t n = 0;
  for (p = skip_blanks(p); *p != '\0'; p = skip_blanks(p)) {
    const int hi = nibble(p[0]);
    const int lo = hi < 0 ? -1 : nibble(p[1]);
    if (lo < 0 || n == kDataSize) return false;
    data[n++] = uint8_t(hi << 4 | lo);
    p += 2;
  }
  *count = n;
  return n != 0;
}

bool at_end(const char* p) { return *skip_blanks(p) == '\0'; }

// "systag_write STORE ID DATA"
void tag_write(const char* p) {
  char store_word[kStoreWord + 1];
  uint32_t id = 0, count = 0;
  uint8_t data[kDataSize];
  uint32_t store = 0;
  if (!word(&p, store_word, sizeof store_word) || (store = store_of(store_word, false)) == 0 ||
      !hex_word(&p, 4, &id) || !data_of(p, data, &count)) {
    std::printf("FAIL\n");
    return;
  }
  std::printf(_systag_write_ext(id, data, count, store) == int(count) ? "OK\n" : "FAIL\n");
}

// "systag_read STORE ID"
void tag_read(const char* p) {
  char store_word[kStoreWord + 1];
  uint32_t id = 0, store = 0;
  if (!word(&p, store_word, sizeof store_word) || (store = store_of(store_word, true)) == 0 ||
      !hex_word(&p, 4, &id) || !at_end(p)) {
    std::printf("FAIL\n");
    return;
  }
  uint8_t data[kDataSize];
  const int n = _systag_read_ext(id, data, kDataSize, store);
  if (n == SYSTAG_ENOENT) {
    std::printf("FAIL Tag missing\n");
  } else if (n < 0) {
    std::printf("FAIL\n");
  } else {
    std::printf("OK   ");
    for (int i = 0; i < n && i < int(kDataSize); ++i) std::printf("%02x", data[i]);
    std::printf("\n");
  }
}

// "systag_clear STORE"
void tag_clear(const char* p) {
  char store_word[kStoreWord + 1];
  uint32_t store = 0;
  if (!word(&p, store_word, sizeof store_word) || (store = store_of(store_word, false)) == 0 || !at_end(p)) {
    std::printf("FAIL\n");
    return;
  }
  std::printf(_systag_clear(store) >= 0 ? "OK\n" : "FAIL\n");
}

// "time_set SECONDS" in hexadecimal.
void time_set(const char* p) {
  uint32_t seconds = 0;
  if (!hex_word(&p, 8, &seconds) || !at_end(p)) {
    std::printf("FAIL\n");
    return;
  }
  factoryShellData.time_value = seconds;
  factoryShellData.time_ticks = rtems_clock_ticks_since_boot();
  std::printf("OK\n");
}

void tag_stat() {
  uint32_t total = 0, free_bytes = 0;
  if (_systag_stat(&total, &free_bytes) < 0) {
    std::printf("FAIL\n");
  } else {
    std::printf("OK size=%d free=%d\n", int(total), int(free_bytes));
  }
}

void clock_halt() {
  RtcHandle* h = rtc_open("rtc_0");
  const bool ok = h != nullptr && rtc_halt(h) == 0;
  if (h != nullptr) rtc_close(h);
  std::printf(ok ? "OK\n" : "FAIL\n");
}

bool begins(const char* line, const char* command) { return std::strncmp(line, command, std::strlen(command)) == 0; }

// The first word is the command's and arguments follow.
bool command(const char** line, const char* name) {
  const size_t n = std::strlen(name);
  if (std::strncmp(*line, name, n) != 0 || ((*line)[n] != ' ' && (*line)[n] != '\t' && (*line)[n] != '\0')) {
    return false;
  }
  *line += n;
  return true;
}

void command_loop(const Terminal& t) {
  char line[kLineSize];
  for (bool exit = false; !exit;) {
    const Line r = read_line(line);
    if (r == Line::End) {
      // A console that has gone (a closed connection) is waited for.
      std::clearerr(stdin);
      rtems_task_wake_after(rtems_interval(time_ms_to_ticks(kIdleMs)));
      continue;
    }
    if (r == Line::None || line[0] == '\0') continue;
    FactoryShellCommand(line, &exit);
    drain(t);
  }
}

void reset_factoryshell() { factoryShellData = FactoryShellData{}; }

}  // namespace

void FactoryShellCommand(const char* line, bool* exit) {
  const char* p = line;
  if (command(&p, "systag_write")) {
    tag_write(p);
  } else if (command(&p, "systag_read")) {
    tag_read(p);
  } else if (command(&p, "systag_clear")) {
    tag_clear(p);
  } else if (command(&p, "time_set")) {
    time_set(p);
  } else if (begins(line, "systag_stat")) {
    tag_stat();
  } else if (begins(line, "bist")) {
    factoryShellData.bist = 1;
    std::printf("OK\n");
  } else if (begins(line, "ffs_erase")) {
    factoryShellData.erase = 1;
    std::printf("OK\n");
  } else if (begins(line, "clock_halt")) {
    clock_halt();
  } else if (begins(line, "exit")) {
    *exit = true;
    std::printf("OK\n");
  } else {
    std::printf("FAIL Unknown command\n");
  }
  std::fflush(stdout);
}

void StartFactoryShell() {
  PrintTestStatus(std::printf("\nStarting application") - 1, 1);
  factoryShellData = FactoryShellData{};
  Terminal t;
  t.in = libio_stream_fd(stdin);
  t.out = libio_stream_fd(stdout);
  drain(t);
  t.saved = t.in >= 0 && libio_tcgetattr(t.in, &t.before) == 0;
  // Only a terminal can time a read out; anything else (no console) is no
  // line.
  if (!t.saved) return;
  set_mode(t, false, 1);  // every read returns after 100 ms at the most

  char line[kLineSize];
  const bool open = read_line(line) == Line::Read && opens(line);
  wipe(line, sizeof line);
  if (!open) {
    restore(t);
    return;
  }
  set_mode(t, true, 0);
  std::printf("Factory shell started\n");
  drain(t);
  command_loop(t);
  drain(t);
  rtems_task_wake_after(rtems_interval(time_ms_to_ticks(kSettleMs)));
  restore(t);
  std::printf("Factory shell ended\n");
  std::fflush(stdout);
}

void EvalFactoryShell() {
  if (!factoryShellData.erase) return;
  uint32_t id = 0;
  while (ffs_readdir(PARTTAB_SYS0, 0, 1, &id) > 0) {
    if (ffs_remove(PARTTAB_SYS0, id) < 0) break;
  }
  ffs_clean(PARTTAB_SYS0);
}

BSP_STARTUP_ENTRY(app_factoryshell, "factoryshell", 90, nullptr, reset_factoryshell);
