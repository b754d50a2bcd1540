// The server's own formatting against the C library's, for the conversions
// it writes itself and for those it leaves to the library.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/webs/webs_format.h"

namespace {

std::string ours(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string ours(const char* format, ...) {
  std::string out = "<";
  va_list ap;
  va_start(ap, format);
  const int n = webs_format_append(&out, format, ap);
  va_end(ap);
  EXPECT_EQ(n, int(out.size()) - 1) << format;
  return out;
}

std::string libc(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string libc(const char* format, ...) {
  static char text[16384];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return std::string("<") + text;
}

#define SAME(...) EXPECT_EQ(ours(__VA_ARGS__), libc(__VA_ARGS__))

TEST(WebsFormat, PlainConversionsAsTheCLibrary) {
  SAME("no conversion at all");
  SAME("%s|%s|%s", "", "text", "<b>&amp;</b>");
  SAME("%d %d %d %d %i", 0, 7, -7, INT_MAX, INT_MIN);
  SAME("%u %u %x %X %x", 0u, UINT_MAX, 0xbeefu, 0xbeefu, 0u);
  SAME("%ld %ld %lu %lu", LONG_MIN, 12L, ULONG_MAX, 0UL);
  SAME("%02X:%02X:%02X", 0x0u, 0xABu, 0x1FFu);
  SAME("%08x|%02d|%02d|%05d", 0x1234u, 3, 42, -42);
  SAME("[%12lu][%1u][%-6d][%6s][%-6s][%3s]", 1234UL, 99u, -5, "ab", "ab", "toolong");
  SAME("%c%c%c", 'a', ' ', 'z');
  SAME("100%% of %s%%", "it");
  // Texts longer than the formatter's own buffer, and a run of short
  // pieces across its end.
  const std::string big(3000, 'y');
  const std::string mid(2040, 'z');
  SAME("%s|%d|%s", big.c_str(), -12, big.c_str());
  SAME("%s%d%c%s%5u", mid.c_str(), 123456, 'q', "tail", 7u);
}

TEST(WebsFormat, OtherConversionsLeftToTheCLibrary) {
  SAME("%.2f and %s", 3.14159, "then text");
  SAME("%5.1s|%+d|% d|%#x|%hu", "abc", 5, 5, 255u, static_cast<unsigned short>(7));
  SAME("%s %*d %p", "a", 4, 9, static_cast<void*>(nullptr));
  SAME("%zu %lld", size_t(3), 1LL << 40);
  // A long text past the library's first buffer.
  const std::string big(3000, 'x');
  SAME("%s %.1f", big.c_str(), 1.5);
}

}  // namespace
