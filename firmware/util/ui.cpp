// Console input helpers.
#include "firmware/util/ui.h"

#include <cstdio>
#include <cstring>

#include "platform/executive/libio.h"
#include "platform/executive/termios.h"

namespace {

// Deletes every character outside 32-126 in place; returns the length.
size_t clean_line(char* line) {
  // The write position never passes the read position, so no unread character is overwritten. The
  // line feed is deleted as well, which is how read_line drops the line end.
  size_t out = 0;
  for (size_t in = 0; line[in] != '\0'; ++in) {
    auto c = static_cast<unsigned char>(line[in]);
    if (c >= 32 && c <= 126) line[out++] = char(c);
  }
  line[out] = '\0';
  return out;
}

// One cleaned line of at most size - 1 characters; false at end of input.
bool read_line(char* buffer, size_t size) {
  std::fflush(stdout);
  // The end-of-file state is sticky and could otherwise make every later prompt fail at once.
  std::clearerr(stdin);
  if (buffer == nullptr || size < 2) return false;
  if (std::fgets(buffer, int(size), stdin) == nullptr) {
    buffer[0] = '\0';
    return false;
  }
  size_t n = std::strlen(buffer);
  // This also holds when the text exactly fills the buffer; the loop then takes just the line end
  // that is still waiting.
  if (n > 0 && buffer[n - 1] != '\n') {
    // The line is longer than the limit: the rest belongs to this line, not
    // to the next prompt.
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
  }
  clean_line(buffer);
  return true;
}

void invalid_input() {
  std::fputs("Invalid input!\n", stdout);
  std::fflush(stdout);
}

// Clears memory that held a secret (the compiler keeps the stores).
void wipe(void* p, size_t n) {
  volatile auto* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ui_get_hex_addr stops once it has stored count bytes, so ui_scan_hex_secret uses this total to
// reject longer entries. For two bytes, "001122" has six digits where four are allowed.
size_t hex_digits(const char* text) {
  size_t n = 0;
  for (; *text != '\0'; ++text) n += is_hex(*text) ? 1 : 0;
  return n;
}

}  // namespace

int ui_choose() {
  std::fflush(stdout);
  std::clearerr(stdin);
  int c = std::getchar();
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (c == EOF) return -1;
  // The line end has already been read, and another read would wait for a second line.
  if (c == '\n') return 10;
  int next = std::getchar();
  // Only a character followed directly by the line end is a choice. Otherwise the rest of the line
  // is discarded so that it does not answer the next prompt.
  if (next == '\n' || next == EOF) return c;
  while (next != '\n' && next != EOF) next = std::getchar();
  return -1;
}

void ui_confirm(const char* text) {
  if (text != nullptr) std::printf("%s\n", text);
  std::fputs("Press <RETURN> to continue ", stdout);
  char line[64];
  // The result is ignored, so the end of input continues as well.
  read_line(line, sizeof line);
}

int ui_scan_str(char* buffer, size_t size) { return read_line(buffer, size) ? 0 : -1; }

int ui_scan_int(unsigned int* value) {
  char line[16];
  if (!read_line(line, sizeof line)) return -1;
  // The caller's value stays as the default, and 0 does not tell it apart from a typed number.
  if (line[0] == '\0') return 0;
  unsigned int v = 0;
  int n;
  // The prefix is skipped before converting, so "0x1F" is read as "1F" and gives 31.
  if (std::strlen(line) > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) {
    n = std::sscanf(line + 2, "%x", &v);
  } else {
    // A sign is no part of an unsigned number ("-5" would wrap around).
    const char* p = line;
    while (*p == ' ') ++p;
    if (*p == '-' || *p == '+') return -1;
    n = std::sscanf(line, "%u", &v);
  }
  if (n != 1) return -1;
  if (value != nullptr) *value = v;
  return 0;
}

int ui_scan_double(double* value) {
  char line[16];
  if (!read_line(line, sizeof line)) return -1;
  if (line[0] == '\0') return 0;
  double v = 0;
  if (std::sscanf(line, "%lf", &v) != 1) return -1;
  if (value != nullptr) *value = v;
  return 0;
}

int ui_get_hex_addr(const char* text, uint8_t* bytes, size_t count) {
  if (text == nullptr || bytes == nullptr) return -1;
  // Checking all characters first means the conversion below meets only hexadecimal digits, blanks
  // and colons.
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != ' ' && *p != ':' && !is_hex(*p)) return -1;
  }
  size_t stored = 0;
  const char* p = text;
  while (stored < count) {
    if (*p == '\0') return -1;
    if (*p == ' ' || *p == ':') {
      ++p;
      continue;
    }
    unsigned int v = 0;
    int used = 0;
    // Takes at most two digits and reports how many it used, so "1:2" gives the bytes 1 and 2
    // while "12" gives one byte.
    if (std::sscanf(p, "%02x%n", &v, &used) != 1 || used < 1) return -1;
    bytes[stored++] = uint8_t(v);
    p += used;  // two digits, or one before a separator or the end
  }
  return 0;
}

int ui_scan_hex_addr(uint8_t* bytes, size_t count) {
  // 31 bytes need 62 digits, which fit the 63 characters of the line, and also fill tmp exactly.
  if (bytes == nullptr || count == 0 || count > 31) {
    invalid_input();
    return -1;
  }
  char line[64];
  for (;;) {
    if (!read_line(line, sizeof line)) return -1;
    size_t n = std::strlen(line);
    if (n == 0) return 0;
    // A shorter line is dropped without a message and the next one is read.
    if (n >= 2 * count) break;
  }
  // Parsing into a local array keeps the caller's bytes unchanged when the entry fails partway.
  uint8_t tmp[31];
  if (ui_get_hex_addr(line, tmp, count) != 0) {
    invalid_input();
    return -1;
  }
  std::memcpy(bytes, tmp, count);
  return 0;
}

int ui_scan_hex_secret(uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0 || count > 31) return -1;
  std::fflush(stdout);
  // Echo off for the line; a console that is no terminal echoes nothing.
  const int fd = libio_stream_fd(stdin);
  termios_rec before{};
  // Settings that can be read mark a terminal, and they are kept to be put back afterwards.
  const bool terminal = fd >= 0 && libio_tcgetattr(fd, &before) == 0;
  if (terminal) {
    termios_rec quiet = before;
    quiet.c_lflag &= ~(TERMIOS_ECHO | TERMIOS_ECHOE | TERMIOS_ECHOK | TERMIOS_ECHONL | TERMIOS_ECHOCTL |
                       TERMIOS_ECHOPRT | TERMIOS_ECHOKE);
    libio_tcsetattr(fd, LIBIO_TCSANOW, &quiet);
  }
  char line[64];
  const bool read = read_line(line, sizeof line);
  // There must be no return between switching the echo off and this line, or the console would
  // stay silent.
  if (terminal) libio_tcsetattr(fd, LIBIO_TCSANOW, &before);
  // The typed line end was not echoed, so the cursor is moved on here.
  std::fputc('\n', stdout);
  std::fflush(stdout);
  uint8_t tmp[31];
  int result = -1;
  if (read && line[0] == '\0') {
    result = 1;
  } else if (read && ui_get_hex_addr(line, tmp, count) == 0 && hex_digits(line) <= 2 * count) {
    std::memcpy(bytes, tmp, count);
    result = 0;
  }
  // Every outcome passes through here, and tmp can hold part of the secret even when parsing
  // failed.
  wipe(line, sizeof line);
  wipe(tmp, sizeof tmp);
  return result;
}

int ui_get_date(const char* text, std::tm* time) {
  // The shortest valid form, such as "2024-1-5", has eight characters.
  if (text == nullptr || time == nullptr || std::strlen(text) < 8) return -1;
  unsigned int y = 0, m = 0, d = 0;
  if (std::sscanf(text, "%4u-%u-%u", &y, &m, &d) != 3) return -1;
  if (y < 2003 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return -1;
  // The fields are written only after all checks, so a rejected text leaves them unchanged.
  // 2024-3-15 is stored as day 15, month 2 and year 124.
  time->tm_mday = int(d);
  time->tm_mon = int(m) - 1;
  time->tm_year = int(y) - 1900;
  return 0;
}

int ui_scan_date(std::tm* time) {
  char line[16];
  for (;;) {
    if (!read_line(line, sizeof line)) return -1;
    size_t n = std::strlen(line);
    // An empty line is an error here, unlike in the number and address scans, so it can serve to
    // cancel.
    if (n == 0) return -1;
    if (n >= 8) break;
  }
  return ui_get_date(line, time);
}

int ui_get_time(const char* text, std::tm* time) {
  // The shortest valid form, such as "9:5", has three characters.
  if (text == nullptr || time == nullptr || std::strlen(text) < 3) return -1;
  unsigned int h = 0, m = 0;
  if (std::sscanf(text, "%u:%u", &h, &m) != 2) return -1;
  if (h > 23 || m > 59) return -1;
  time->tm_hour = int(h);
  time->tm_min = int(m);
  return 0;
}

int ui_scan_time(std::tm* time) {
  char line[16];
  for (;;) {
    if (!read_line(line, sizeof line)) return -1;
    size_t n = std::strlen(line);
    if (n == 0) return -1;
    if (n >= 3) break;
  }
  return ui_get_time(line, time);
}

int ui_get_ip_addr(const char* text, uint32_t* addr) {
  if (text == nullptr || addr == nullptr || std::strlen(text) <= 4) return -1;
  const char* p = text;
  uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return -1;
      ++p;
    }
    if (*p < '0' || *p > '9') return -1;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint32_t(*p - '0');
      // Testing after each digit keeps v at 2559 or less, so a long run of digits cannot overflow.
      if (v > 255) return -1;
      ++p;
    }
    result = (result << 8) | v;
  }
  while (*p == ' ') ++p;
  if (*p != '\0') return -1;
  *addr = result;
  return 0;
}

int ui_scan_ip_addr(uint32_t* addr) {
  char line[32];
  for (;;) {
    if (ui_scan_str(line, sizeof line) != 0) return -1;
    size_t n = std::strlen(line);
    if (n == 0) return 0;
    if (n > 4) break;
  }
  uint32_t a = 0;
  if (ui_get_ip_addr(line, &a) != 0) {
    invalid_input();
    return -1;
  }
  if (addr != nullptr) *addr = a;
  return 0;
}
