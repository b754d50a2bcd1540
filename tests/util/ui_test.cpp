#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <unistd.h>

#include "firmware/util/ui.h"
#include "tests/support/temp_dir.h"

namespace {

// Feeds the console input from a file and captures the console output.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = testenv::temp_root() + "/ui_test_XXXXXX";
    int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override {
    if (capturing_) Output();
    std::remove(path_.c_str());
  }
  void Feed(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ASSERT_NE(std::freopen(path_.c_str(), "rb", stdin), nullptr);
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  std::string Output() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }
  std::string path_;
  bool capturing_ = false;
};

TEST_F(Console, ChooseOneKey) {
  Feed("a\nab\n\nxyz\nq");
  EXPECT_EQ(ui_choose(), 'a');
  EXPECT_EQ(ui_choose(), -1);  // two characters typed; the rest of the line is gone
  EXPECT_EQ(ui_choose(), 10);
  EXPECT_EQ(ui_choose(), -1);
  EXPECT_EQ(ui_choose(), 'q');  // the input ends after the key
  EXPECT_EQ(ui_choose(), -1);   // no more input
  EXPECT_EQ(Output(), "\n\n\n\n\n\n");
}

TEST_F(Console, ConfirmPromptsAndSwallowsTheLine) {
  Feed("ignored text\nx\n");
  ui_confirm("Done.");
  EXPECT_EQ(ui_choose(), 'x');
  EXPECT_EQ(Output(), "Done.\nPress <RETURN> to continue \n");
}

TEST_F(Console, ScanStringCleansAndLimits) {
  Feed("ab\tc\x01\r\n0123456789abc\nnext\n");
  char buf[8];
  EXPECT_EQ(ui_scan_str(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ui_scan_str(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "0123456");
  // What the limit cut off is not taken for the next answer.
  EXPECT_EQ(ui_scan_str(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "next");
  EXPECT_EQ(ui_scan_str(buf, sizeof buf), -1);
}

TEST_F(Console, ScanInt) {
  Feed("0x1F\n31\n0x\nabc\n\n-5\n0XfF\n");
  unsigned int v = 77;
  EXPECT_EQ(ui_scan_int(&v), 0);
  EXPECT_EQ(v, 31u);
  v = 0;
  EXPECT_EQ(ui_scan_int(&v), 0);
  EXPECT_EQ(v, 31u);
  EXPECT_EQ(ui_scan_int(&v), 0);  // too short for hexadecimal: decimal 0
  EXPECT_EQ(v, 0u);
  v = 5;
  EXPECT_EQ(ui_scan_int(&v), -1);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(ui_scan_int(&v), 0);  // empty line keeps the value
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(ui_scan_int(&v), -1);  // no sign on an unsigned number
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(ui_scan_int(&v), 0);
  EXPECT_EQ(v, 255u);
  EXPECT_EQ(ui_scan_int(&v), -1);  // end of input
}

TEST_F(Console, ScanDouble) {
  Feed("2.5\n\nx\n");
  double d = 1.0;
  EXPECT_EQ(ui_scan_double(&d), 0);
  EXPECT_DOUBLE_EQ(d, 2.5);
  EXPECT_EQ(ui_scan_double(&d), 0);
  EXPECT_DOUBLE_EQ(d, 2.5);
  EXPECT_EQ(ui_scan_double(&d), -1);
}

TEST(ConsoleParse, HexBytes) {
  uint8_t b[6] = {};
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xbb, 0xCC};
  for (const char* text : {"00:11:22:aa:BB:cc", "001122AAbbcc", "00 11 22 aa bb cc", " 00:11:22:aa:bb:cc:dd"}) {
    std::fill(std::begin(b), std::end(b), 0xEE);
    EXPECT_EQ(ui_get_hex_addr(text, b, 6), 0) << text;
    EXPECT_EQ(0, std::memcmp(b, mac, 6)) << text;
  }
  EXPECT_EQ(ui_get_hex_addr("0:1:2:3:4:5", b, 6), 0);  // single digits before separators
  EXPECT_EQ(b[5], 0x05);
  EXPECT_EQ(ui_get_hex_addr("00:11:22:aa:bb", b, 6), -1);     // too few
  EXPECT_EQ(ui_get_hex_addr("00:11:22:aa:bb:c", b, 6), 0);    // the last one digit long
  EXPECT_EQ(b[5], 0x0C);
  EXPECT_EQ(ui_get_hex_addr("00-11-22-aa-bb-cc", b, 6), -1);  // foreign character
  EXPECT_EQ(ui_get_hex_addr("0x1122334455", b, 6), -1);
  EXPECT_EQ(ui_get_hex_addr(nullptr, b, 6), -1);
}

TEST_F(Console, ScanHexBytesRereadsShortLinesAndComplains) {
  Feed("12\n00:11:22:33:44:55\nzz:11:22:33:44:55\n\n");
  uint8_t b[6] = {};
  EXPECT_EQ(ui_scan_hex_addr(b, 6), 0);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[5], 0x55);
  EXPECT_EQ(ui_scan_hex_addr(b, 6), -1);
  EXPECT_EQ(b[5], 0x55);  // unchanged
  EXPECT_EQ(ui_scan_hex_addr(b, 6), 0);  // empty line
  EXPECT_EQ(ui_scan_hex_addr(b, 6), -1);  // end of input
  // More bytes than a line can hold is refused at once.
  uint8_t big[32];
  EXPECT_EQ(ui_scan_hex_addr(big, 32), -1);
  EXPECT_EQ(Output(), "Invalid input!\nInvalid input!\n");
}

// A secret is one line: the right number of bytes, or nothing (1).  Nothing of
// what was typed is printed, only the line end the unechoed line lacks.
TEST_F(Console, ScanSecretTakesOneLineOfExactlyItsBytes) {
  const uint8_t kKey[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct Case {
    const char* line;
    int result;
    bool taken;
  } cases[] = {{"a1b2c3d4", 0, true},      {"A1:B2:C3:D4", 0, true}, {"a1 b2 c3 d4", 0, true},
               {"", 1, false},             {"a1b2c3", -1, false},    {"a1b2c3d4e5", -1, false},
               {"a1b2c3zz", -1, false},    {"0xa1b2c3d4", -1, false}};
  std::string input;
  for (const Case& c : cases) input += std::string(c.line) + "\n";
  Feed(input);
  for (const Case& c : cases) {
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ui_scan_hex_secret(b, 4), c.result) << c.line;
    const uint8_t kept[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(b, c.taken ? kKey : kept, 4), 0) << c.line;
  }
  uint8_t b[4] = {};
  EXPECT_EQ(ui_scan_hex_secret(b, 4), -1);  // end of input
  EXPECT_EQ(Output(), std::string(std::size(cases) + 1, '\n'));
}

TEST(ConsoleParse, Dates) {
  std::tm t{};
  EXPECT_EQ(ui_get_date("2024-3-15", &t), 0);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_mday, 15);
  EXPECT_EQ(ui_get_date("2024-2-30", &t), 0);  // the day is compared with 1-31 only
  for (const char* bad : {"2002-12-31", "2024-13-01", "2024-0-10", "2024-1-32", "2024-1-0", "24-1-1", "2024/1/15",
                          "abcdefgh"}) {
    EXPECT_EQ(ui_get_date(bad, &t), -1) << bad;
  }
}

TEST(ConsoleParse, Times) {
  std::tm t{};
  EXPECT_EQ(ui_get_time("0:00", &t), 0);
  EXPECT_EQ(ui_get_time("23:59", &t), 0);
  EXPECT_EQ(t.tm_hour, 23);
  EXPECT_EQ(t.tm_min, 59);
  for (const char* bad : {"24:00", "12:60", "1:", "12", "ab:cd"}) EXPECT_EQ(ui_get_time(bad, &t), -1) << bad;
}

TEST_F(Console, ScanDateAndTime) {
  Feed("2024\n2024-06-01\n\n12:30\nxx:yy\n");
  std::tm t{};
  EXPECT_EQ(ui_scan_date(&t), 0);  // the short line is asked again
  EXPECT_EQ(t.tm_mon, 5);
  EXPECT_EQ(ui_scan_date(&t), -1);  // empty line
  EXPECT_EQ(ui_scan_time(&t), 0);
  EXPECT_EQ(t.tm_hour, 12);
  EXPECT_EQ(t.tm_min, 30);
  EXPECT_EQ(ui_scan_time(&t), -1);
  EXPECT_EQ(ui_scan_time(&t), -1);  // end of input
}

TEST(ConsoleParse, IpAddresses) {
  uint32_t a = 0;
  EXPECT_EQ(ui_get_ip_addr("192.168.1.254  ", &a), 0);
  EXPECT_EQ(a, 0xC0A801FEu);
  EXPECT_EQ(ui_get_ip_addr("0.0.0.0", &a), 0);
  EXPECT_EQ(a, 0u);
  for (const char* bad : {"192.168.1", "192.168.1.256", "192.168.1.1.1", "192.168..1", "192.168.1.1x", "a.b.c.d",
                          " 192.168.1.1", "1.2.3", "192.168.1.99999999999", "192.168.-1.1"}) {
    EXPECT_EQ(ui_get_ip_addr(bad, &a), -1) << bad;
  }
}

TEST_F(Console, ScanIpAddress) {
  Feed("1.2\n10.0.0.1\n\n10.0.0.300\n");
  uint32_t a = 7;
  EXPECT_EQ(ui_scan_ip_addr(&a), 0);
  EXPECT_EQ(a, 0x0A000001u);
  EXPECT_EQ(ui_scan_ip_addr(&a), 0);  // empty line keeps the address
  EXPECT_EQ(a, 0x0A000001u);
  EXPECT_EQ(ui_scan_ip_addr(&a), -1);
  EXPECT_EQ(a, 0x0A000001u);
  EXPECT_EQ(Output(), "Invalid input!\n");
}

}  // namespace
