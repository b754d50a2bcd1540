// Boot's image checks and the platform's port counts: a board the boot
// loader did not accept, firmware of another product (which erases the
// primary image), an unknown platform and an unset device id.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/app/boardstate.h"
#include "firmware/routing/ports.h"
#include "firmware/storage/fda.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

struct Case {
  const char* what;
  Board board;
  const char* line;
};

TEST(Checks, EachFailedCheckPrintsItsLineAndResets) {
  Board accepted_not;
  accepted_not.bootldr_flags = 0x10;
  Board platform10;
  platform10.platform = 10;
  Board device0;
  device0.device_id = 0;
  Board vendor2;
  vendor2.tags = {{1, apptest::u16v(2)}};
  const Case cases[] = {
      {"board not accepted", accepted_not, "Fatal error: Wrong Board ID!\n"},
      {"platform 10", platform10, "Fatal error: Unknown platform ID!\n"},
      // An unset device id passes the image checks; the DIP evaluation
      // then refuses it.
      {"device id 0", device0, "Fatal Error/Reset 0x310010d: Illegal device ID detected"},
      {"vendor id 2", vendor2, "Wrong firmware - erasing primary image!\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(apptest::run_child(
                  c.board, [] { apptest::start_product(); }, &out),
              tavrotest::kChildReset)
        << c.what;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ":\n" << out;
    EXPECT_EQ(out.find("System has passed self-test"), std::string::npos) << c.what;
  }
}

TEST(Checks, PlatformGivesThePortCounts) {
  struct Counts {
    uint32_t platform;
    AppConfig expect;
  } cases[] = {{9, {2, 0, 0, 0}}, {16, {2, 0, 0, 0}}, {14, {2, 1, 3, 0}}, {7, {2, 1, 3, 0}}};
  for (const Counts& c : cases) {
    Board b;
    b.platform = c.platform;
    apptest::run(b, [&] {
      ASSERT_TRUE(apptest::start_product()) << c.platform;
      EXPECT_EQ(appConfig.uiQnPorts, c.expect.uiQnPorts) << c.platform;
      EXPECT_EQ(appConfig.uiIpPorts, c.expect.uiIpPorts) << c.platform;
      EXPECT_EQ(appConfig.uiInternalPorts, c.expect.uiInternalPorts) << c.platform;
      EXPECT_EQ(appConfig.uiReserved, 0u);
      EXPECT_EQ(PortMaxIdx() + 1, int32_t(AppPortCount())) << c.platform;
    });
  }
}

bool all_erased(const std::vector<uint8_t>& flash, uint32_t offset, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (flash[offset + i] != 0xFF) return false;
  }
  return true;
}

// Wrong firmware erases every sector but the boot loader's area (tags 8
// and 9) and the area of the second words of tags 11 and 12.
TEST(Checks, WrongFirmwareErasesAllButTheProtectedAreas) {
  Board b;
  b.backing_file = tavrotest::state_file("app-erase");
  static std::vector<FdaSecInfo> sectors;
  sectors.clear();
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());  // the partitions are formatted and hold files
    FdaDevice* dev = fda_open(0x04000000);
    ASSERT_NE(dev, nullptr);
    FdaDevInfo info{};
    ASSERT_EQ(fda_devinfo(dev, &info), 0);
    for (uint32_t s = 0; s < info.sectors; ++s) {
      FdaSecInfo si{};
      ASSERT_EQ(fda_secinfo(dev, s, &si), 0);
      sectors.push_back(si);
    }
    fda_close(dev);
  });
  ASSERT_GT(sectors.size(), 4u);
  // The second protected area: sector 1 (the running image).
  b.write_boot_flash = false;
  b.device_id = 12;
  b.tags = {{11, apptest::u32v({0, sectors[1].offset})}, {12, apptest::u32v({0, sectors[1].size})}};
  std::string out;
  EXPECT_EQ(apptest::run_child(
                b, [] { apptest::start_product(); }, &out),
            tavrotest::kChildReset);
  EXPECT_NE(out.find("Wrong firmware - erasing primary image!\n"), std::string::npos) << out;
  std::ifstream f(b.backing_file, std::ios::binary);
  std::vector<uint8_t> flash((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const FdaSecInfo& last = sectors.back();
  ASSERT_GE(flash.size(), size_t(last.offset + last.size));
  EXPECT_FALSE(all_erased(flash, sectors[0].offset, sectors[0].size)) << "the boot loader's sector";
  EXPECT_FALSE(all_erased(flash, sectors[1].offset, sectors[1].size)) << "the area of tags 11 and 12";
  for (size_t s = 2; s < sectors.size(); ++s) {
    EXPECT_TRUE(all_erased(flash, sectors[s].offset, sectors[s].size)) << "sector " << s;
  }
  std::remove(b.backing_file.c_str());
}

}  // namespace
