/*
 * Feeds short board descriptions to the boot loader's parser and checks the resulting fields or
 * the start of the error text. A description is built in two stages. parse_board or set_board_key
 * takes in single settings and rejects bad syntax and values, then finish_board looks at the
 * product and the platform together. The second stage has to wait for the whole description,
 * because the two keys may come in either order. The location handed in with a setting, a file
 * name or a command line text, comes back at the front of the message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/bootloader/board.h"

namespace {

using bootloader::BoardDesc;

// An empty text is a valid description. The getters already give device 10 on platform 7 here,
// without a call of finish_board.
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
  // Spaces around the equals sign are optional, a # ends the value, and numbers may be
  // hexadecimal: 0x0B is read as 11.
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
    // rfind from position 0 matches only at the start of the text, so the table may give just the
    // beginning of a message.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << "got: " << err;
  }
}

// A description that names no platform gets the product's own; one that
// names a platform the product is not made on is refused, where it was
// given.  Device ids of no product are the image's to refuse.
TEST(BoardDesc, EachProductStartsOnItsOwnPlatformAndOnlyOnItsPlatforms) {
  // The platform 0 marks a refused description. The message is read only then, which is why the
  // accepted rows leave it null.
  struct Case {
    const char* text;
    uint32_t platform;  // 0: refused
    const char* message;
  } cases[] = {
      {"", 7, nullptr},
      {"device_id = 11\n", 11, nullptr},
      {"device_id = 16\n", 7, nullptr},
      {"device_id = 11\nplatform = 18\n", 18, nullptr},
      {"platform = 9\ndevice_id = 11\n", 9, nullptr},
      {"device_id = 16\nplatform = 14\n", 14, nullptr},
      {"device_id = 12\n", 7, nullptr},
      {"device_id = 0\nplatform = 10\n", 10, nullptr},
      {"# a Dravel Max\ndevice_id = 11\nplatform = 7\n", 0,
       "b.txt:3: the Dravel Max (device id 11) is not made on platform 7; it is made on platforms 8, 9, 11, 15, 16 "
       "and 18 (11 unless one is given)"},
      {"platform = 14\ndevice_id = 11\n", 0, "b.txt:1: the Dravel Max (device id 11) is not made on platform 14"},
      {"platform = 10\n", 0,
       "b.txt:1: the Brisa (device id 10) is not made on platform 10; it is made on platforms 7, 8, 9, 11, 14, 15, "
       "16 and 18 (7 unless one is given)"},
      {"device_id = 16\nplatform = 2\n", 0, "b.txt:2: the Brisa Duo (device id 16) is not made on platform 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BoardDesc d;
    std::string err;
    ASSERT_TRUE(bootloader::parse_board(c.text, "b.txt", &d, &err)) << err;
    EXPECT_EQ(bootloader::finish_board(&d, &err), c.platform != 0) << err;
    if (c.platform != 0) {
      EXPECT_EQ(d.platform_id(), c.platform);
    } else {
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << "got: " << err;
    }
  }
  // From the command line: the message names the setting.
  BoardDesc d = bootloader::default_board();
  std::string err;
  // Platform 7 suits the default device 10, and the conflict arises only with device 11 below. The
  // message still names the platform setting, not the one entered last.
  ASSERT_TRUE(bootloader::set_board_key(&d, "platform", "7", &err, "--set platform=7"));
  ASSERT_TRUE(bootloader::set_board_key(&d, "device_id", "11", &err, "--set device_id=11"));
  EXPECT_FALSE(bootloader::finish_board(&d, &err));
  EXPECT_EQ(err.rfind("--set platform=7: the Dravel Max", 0), 0u) << err;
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
    // The 9 put in beforehand must be gone afterwards: parse_bytes replaces the contents, also for
    // "none", which leaves an empty vector.
    std::vector<uint8_t> got{9};
    EXPECT_TRUE(bootloader::parse_bytes(c.text, &got)) << c.text;
    EXPECT_EQ(got, c.bytes) << c.text;
  }
  std::vector<uint8_t> got;
  // An empty list has to be written as "none"; the empty string is an error, as is a missing
  // element between commas.
  for (const char* bad : {"", ",", "1,,2", "-1", "x"}) EXPECT_FALSE(bootloader::parse_bytes(bad, &got)) << bad;
}

}  // namespace
