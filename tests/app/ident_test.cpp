// Identity strings and code tables, the node serial of the escape modules
// and the start-up status lines.
#include "firmware/app/ident.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/app/boot.h"
#include "firmware/app/mainthread.h"
#include "firmware/routing/ports.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

TEST(Ident, ChannelCodesBothWays) {
  EXPECT_EQ(Xcvr2Chnl(210), 3);
  EXPECT_EQ(Chnl2Xcvr(3), 201u);
  EXPECT_EQ(Chnl2Xcvr(10), 0u);
  // The low byte only: 0x105 is code 5, 0x108 code 8.
  EXPECT_EQ(Chnl2Xcvr(0x105), 10u);
  EXPECT_EQ(Chnl2Xcvr(0x108), 1105u);
  EXPECT_EQ(Chnl2Xcvr(15), 0u);
  const uint32_t ids[] = {114, 115, 201, 9, 10, 14, 15, 1105, 1106, 110, 1214, 1215, 2001};
  for (uint32_t id : ids) EXPECT_EQ(Chnl2Xcvr(Xcvr2Chnl(id)), id) << id;
  EXPECT_EQ(Xcvr2Chnl(1101), 8);
  EXPECT_EQ(Xcvr2Chnl(1102), 9);
  EXPECT_EQ(Xcvr2Chnl(154), 0);
  EXPECT_STREQ(GetTransceiverName(10), "PLT-22");
  EXPECT_STREQ(GetTransceiverName(11), "unknown");
  EXPECT_STREQ(GetBitrateStr(7), "78.1");
  EXPECT_STREQ(GetBitrateStr(15), "unknown");
  EXPECT_STREQ(GetDefaultBitrateString(6), "156.3");
}

TEST(Ident, ProductNamesByDeviceId) {
  struct Case {
    uint32_t device;
    const char* name;
    const char* menu;
  } cases[] = {{10, "Brisa", "Brisa"},
               {11, "Dravel Max", "Dravel Max"},
               {16, "Brisa Duo", "Brisa Duo"},
               {13, "Mestor Max Trio", "Brisa"},
               {17, "unknown", "unknown"}};
  for (const Case& c : cases) {
    Board b;
    b.device_id = c.device;
    apptest::run(b, [&] {
      EXPECT_STREQ(GetProductNameString(), c.name);
      EXPECT_STREQ(GetProductMenuString(), c.menu);
    });
  }
}

std::vector<uint8_t> text_tag(const std::string& s, bool terminated = true) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (terminated) v.push_back(0);
  return v;
}

TEST(Ident, SerialNumberTextAndBytes) {
  struct Case {
    std::vector<uint8_t> tag;
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {text_tag("UNKNOWN-0123456789AB"), "UNKNOWN-0123456789AB", {0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
      {text_tag("0a1b2c-0d0e0f101112"), "0A1B2C-0D0E0F101112", {0x0A, 0x1B, 0x2C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12}},
      {text_tag("000000000001"), "000000000001", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {text_tag("Unknown"), "UNKNOWN", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Board b;
    b.tags = {{14, c.tag}};
    apptest::run(b, [&] {
      EXPECT_STREQ(GetSerialString(), c.text);
      uint8_t bytes[9];
      Serial2Array(bytes);
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 9), c.bytes) << c.text;
    });
  }
}

// A serial tag of 64 characters without its end is cut to fit the text.
TEST(Ident, ASerialTagWithoutItsEndStaysInItsBuffer) {
  Board b;
  b.tags = {{14, text_tag(std::string(64, 'a'), false)}};
  apptest::run(b, [] { EXPECT_EQ(std::string(GetSerialString()), std::string(63, 'A')); });
}

// Without a serial tag the first present port's unique id stands in.
TEST(Ident, WithoutASerialTagThePortsNodeIdStandsIn) {
  Board b;
  b.tags = {{14, {}}};
  apptest::run(b, [] {
    ASSERT_EQ(PortMgmtInit(2), 0);
    EXPECT_STREQ(GetSerialString(), "UNKNOWN");
    PortDesc d{};
    std::strcpy(d.device_name, "KdiPort2");
    d.xcvr_type = 4;
    ASSERT_EQ(PortAlloc(1, &d), 0);
    // Port 2's unique id, from its system tag: the board's MAC address
    // (00:0C:4A:00:00:01) plus 0x20.
    EXPECT_STREQ(GetSerialString(), "UNKNOWN-000C4A000021");
  });
}

TEST(Ident, NodeSerialStaysInTheString) {
  struct Case {
    const char* serial;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"123456-0A0B0C0D0E0F", {1, 2, 3, 4, 5, 6, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"12", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Every character counts as a digit, '-' (0xFD) and 'A' (17) too.
      {"9-A", {9, 0xFD, 17, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0}},
      {"1-", {1, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"UNKNOWN-0123456789AB", {0, 0, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
      {"UNKNOWN", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Exactly as long as the text, so that a read past its end shows.
    std::vector<char> exact(c.serial, c.serial + std::strlen(c.serial) + 1);
    uint8_t out[12];
    NodeSerial(exact.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), c.bytes) << c.serial;
  }
}

TEST(Ident, StatusLinesEndAtColumn59) {
  struct Case {
    int printed;
    int status;
    std::string line;
  } cases[] = {{20, 3, std::string(39, ' ') + "NA\n"},
               {0, 1, std::string(59, ' ') + "Passed\n"},
               {58, 0, " Failed\n"},
               {59, 2, "Not Present\n"},
               {80, 1, "Passed\n"},
               {10, -1, std::string(49, ' ') + "NA\n"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    PrintTestStatus(c.printed, c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.printed << " " << c.status;
  }
}

}  // namespace
