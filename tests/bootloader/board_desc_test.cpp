#include <gtest/gtest.h>

#include <vector>

#include "platform/bootloader/board.h"

namespace {

using bootloader::BoardDesc;

TEST(BoardDesc, DefaultsMakeABrisaOnPlatform7) {
  BoardDesc d;
  std::string err;
  ASSERT_TRUE(bootloader::parse_board("", "b.txt", &d, &err)) << err;
  EXPECT_EQ(d.device_id(), 10u);
  EXPECT_EQ(d.platform_id(), 7u);
  EXPECT_EQ(d.console(), "terminal");
  EXPECT_FALSE(d.fast());
}

TEST(BoardDesc, ValuesCommentsAndBlankLines) {
  BoardDesc d;
  std::string err;
  ASSERT_TRUE(bootloader::parse_board("# Dravel Max\n\ndevice_id = 11   # switch-router\nplatform=0x0B\n"
                                      "console = tcp:2323\npace = fast\nmac = 00:0C:4a:01:02:03\n",
                                      "b.txt", &d, &err))
      << err;
  EXPECT_EQ(d.device_id(), 11u);
  EXPECT_EQ(d.platform_id(), 11u);
  EXPECT_EQ(d.console(), "tcp:2323");
  EXPECT_TRUE(d.fast());
}

TEST(BoardDesc, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"platform = 7\nspeed = 3\n", "b.txt:2: unknown key \"speed\""},
      {"\n\nplatform = seven\n", "b.txt:3: bad value for platform: \"seven\" is not a number"},
      {"platform = -1\n", "b.txt:1: bad value for platform: \"-1\" is not a number"},
      {"device_id = 70000\n", "b.txt:1: bad value for device_id: 70000 is out of range 0..65535"},
      {"console = serial\n", "b.txt:1: bad value for console"},
      {"console = tcp:0\n", "b.txt:1: bad value for console"},
      {"mac = 00:11:22:33:44\n", "b.txt:1: bad value for mac"},
      {"ip = 127.0.0.256\n", "b.txt:1: bad value for ip"},
      {"pace = slow\n", "b.txt:1: bad value for pace"},
      {"just words\n", "b.txt:1: expected key = value"},
      {"port_avail = 0x100\n", "b.txt:1: bad value for port_avail"},
      {"port_avail = 1,2,3,4,5,6,7,8,9\n", "b.txt:1: bad value for port_avail"},
      {"port_mni = 1,\n", "b.txt:1: bad value for port_mni"},
      {"port2_fitted = 2\n", "b.txt:1: bad value for port2_fitted"},
      {"control = tcp\n", "b.txt:1: bad value for control"},
  };
  for (const Case& c : cases) {
    BoardDesc d;
    std::string err;
    EXPECT_FALSE(bootloader::parse_board(c.text, "b.txt", &d, &err)) << c.text;
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << "got: " << err;
  }
}

TEST(BoardDesc, ByteListsForThePortMaskTags) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"none", {}},
      {"3", {3}},
      {"0x01,0x03", {1, 3}},
      {"1, 2 ,3", {1, 2, 3}},
      {"1,2,3,4,5,6,7,255", {1, 2, 3, 4, 5, 6, 7, 255}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> got{9};
    EXPECT_TRUE(bootloader::parse_bytes(c.text, &got)) << c.text;
    EXPECT_EQ(got, c.bytes) << c.text;
  }
  std::vector<uint8_t> got;
  for (const char* bad : {"", ",", "1,,2", "-1", "x"}) EXPECT_FALSE(bootloader::parse_bytes(bad, &got)) << bad;
}

}  // namespace
