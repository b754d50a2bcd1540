// The TCP console's telnet: commands taken out of the input whole, even
// when a chunk ends inside one; IAC BRK a break, IAC IAC the byte 255; a
// 255 sent doubled.
#include "platform/bootloader/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace telnet = bootloader::telnet;
using namespace std::string_literals;

// The line's bytes as text, a break as "<BRK>".
std::string line_of(const std::vector<std::string>& chunks) {
  telnet::Decoder d;
  std::string got;
  for (const std::string& c : chunks) {
    std::vector<hw::uart1::LineByte> out(c.size() + 1);
    const size_t n = telnet::decode(&d, reinterpret_cast<const uint8_t*>(c.data()), c.size(), out.data());
    for (size_t i = 0; i < n; ++i) {
      if (out[i].errors == hw::uart1::kBreak && out[i].byte == 0) {
        got += "<BRK>";
      } else {
        EXPECT_EQ(out[i].errors, 0);
        got += char(out[i].byte);
      }
    }
  }
  return got;
}

TEST(Telnet, CommandsLeaveTheInputAndBreakAndEscapeReachTheLine) {
  struct Case {
    std::vector<std::string> chunks;
    std::string line;
  } cases[] = {
      {{"2\r"}, "2\r"},
      {{"a\xff\xff" "b"}, "a\xff" "b"},
      {{"\xff\xf3"}, "<BRK>"},
      {{"x\xff", "\xf3y"}, "x<BRK>y"},                         // a chunk ends after IAC
      {{"\xff\xfb\x01" "a\xff\xfd", "\x03" "b\xff\xfc\x18\xff\xfe\x1f"}, "ab"},  // WILL, DO, WONT, DONT
      {{"\xff\xfa\x18\x00xterm\xff"s, "\xf0" "c"}, "c"},         // a subnegotiation, split
      {{"\xff\xfa\x1f\xff\xff\x01\xff\xf0" "d"}, "d"},          // IAC IAC inside one
      {{"\xff\xf1\xff\xf6\xff\xf4" "e"}, "e"},                  // NOP, AYT, IP: nothing on a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line_of(c.chunks), c.line);
  }
}

TEST(Telnet, A255SentGoesDoubled) {
  const std::string in = "ok\xff\r\n\xff";
  std::vector<uint8_t> out(2 * in.size());
  const size_t n = telnet::encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data());
  EXPECT_EQ(std::string(out.begin(), out.begin() + long(n)), "ok\xff\xff\r\n\xff\xff");
}

}  // namespace
