// The product's start on a two-port board: the image checks, port
// detection, the device configuration and its stored form, and the ports
// as running nodes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "firmware/app/boardstate.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/mainthread.h"
#include "firmware/app/product.h"
#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/switch.h"
#include "tests/app/app_fixture.h"

extern "C" const BspStartupEntry __start_bsp_startup[];
extern "C" const BspStartupEntry __stop_bsp_startup[];

namespace {

using apptest::Board;

std::string status_line(const std::string& text, const char* status) {
  return text + std::string(59 - text.size(), ' ') + status + "\n";
}

TEST(Start, TwoPortBoardComesUpWithItsPortsAsNodes) {
  apptest::run(Board{}, [] {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apptest::start_product());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(status_line("Port 1 detected (FT-10)", "Passed")), std::string::npos) << out;
    EXPECT_NE(out.find(status_line("Port 2 detected (FT-10)", "Passed")), std::string::npos) << out;
    size_t banner = out.find("\nBrisa(c)\n");
    size_t active = out.find("System has passed self-test and is active ...\n");
    ASSERT_NE(banner, std::string::npos) << out;
    EXPECT_GT(active, banner) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;

    EXPECT_EQ(PortMaxIdx(), 1);
    for (int32_t p = 0; p < 2; ++p) {
      EXPECT_TRUE(PortActive(p));
      EXPECT_FALSE(PortHidden(p));
      EXPECT_EQ(PortGetClass(p), PORT_CLASS_CHIP);
      EXPECT_EQ(PortGetXcver(p), 4u);
      EXPECT_EQ(PortGetXcverPort(p), 1u);
      EXPECT_TRUE(PortXcvrCfgAvailable(p, 201));
    }
    EXPECT_STREQ(PortGetDisplayName(1), "Port 2");
    EXPECT_STREQ(PortGetDeviceName(1), "KdiPort2");
    EXPECT_STREQ(sTransceiverCodeString, "33");
    EXPECT_STREQ(GetProductCodeString(), "BRS-33");
    EXPECT_TRUE(bEia709Rtr);
    EXPECT_TRUE(bRtrAvailable);
    EXPECT_FALSE(bMPRouter);
    EXPECT_FALSE(bPostFailedCritical);
    EXPECT_FALSE(bPostFailedNonCritical);
  });
}

// The stored record of a new board, as flash keeps it: the NV area header
// (magic, build id, size) and the fields the start wrote.
TEST(Start, NewDeviceConfigIsStoredWithItsDefaults) {
  apptest::run(Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    std::vector<uint8_t> f = tavrotest::read_file(DEVCFG_NV_ID);
    ASSERT_EQ(f.size(), 12u + 296u);
    EXPECT_EQ(tavrotest::le32(f, 0), OSSI_NVMEM_MAGIC);
    EXPECT_EQ(tavrotest::le32(f, 8), 296u);
    const uint8_t* d = f.data() + 12;
    const uint8_t head[4] = {7, 0, 0x00, 0};  // DIP switch 3 off: no bit-rate detection
    EXPECT_EQ(std::memcmp(d, head, 4), 0);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(tavrotest::le32(f, 12 + 20 + 4 * p), 201u) << "downloaded " << p;
      EXPECT_EQ(tavrotest::le32(f, 12 + 52 + 4 * p), 201u) << "selected " << p;
      EXPECT_EQ(tavrotest::le32(f, 12 + 88 + 8 * p), 201u) << "applied " << p;
    }
    EXPECT_EQ(tavrotest::le32(f, 12 + 84), 0x0Cu);  // RTC and temperature sensor, board code 0
    EXPECT_EQ(d[172], 0x03);                        // configured router, web server on
    EXPECT_EQ(tavrotest::le32(f, 12 + 176), 0u);
    EXPECT_EQ(d[180] | d[181] << 8, 0);
  });
}

TEST(Start, LaterPowerOnKeepsTheStoredConfiguration) {
  Board b;
  b.backing_file = tavrotest::state_file("app-later");
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    deviceConfig.web_port = 8080;
    SyncDeviceConfig();
  });
  b.write_boot_flash = false;
  apptest::run(b, [] {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apptest::start_product());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(deviceConfig.web_port, 8080);
    EXPECT_EQ(deviceConfig.xcvr_state.downloaded[0], 201u);
    EXPECT_TRUE(PortActive(0) && PortActive(1));
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  });
  std::remove(b.backing_file.c_str());
}

// A record of another size is reported and resets the board at every
// start, and is never rewritten: the button's factory reset can still
// take it away.
TEST(Start, DeviceConfigOfAnotherSizeResetsAndIsKept) {
  Board b;
  b.backing_file = tavrotest::state_file("app-size");
  static uint8_t small[100];
  apptest::run(b, [] {
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(DEVCFG_NV_ID, &size, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemMap(DEVCFG_NV_ID, small, sizeof small, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
    for (size_t i = 0; i < sizeof small; ++i) small[i] = uint8_t(i);
    ASSERT_EQ(OssiNvMemSync(DEVCFG_NV_ID), OSSI_OK);
  });
  b.write_boot_flash = false;
  for (int start = 0; start < 2; ++start) {
    std::string out;
    EXPECT_EQ(apptest::run_child(
                  b, [] { apptest::start_product(); }, &out),
              tavrotest::kChildReset);
    EXPECT_NE(out.find("Fatal Error/Reset 0x3100009: Could not map NV memory area for device configuration"),
              std::string::npos)
        << out;
  }
  apptest::run(b, [] {
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(DEVCFG_NV_ID, &size, 0), OSSI_OK);
    EXPECT_EQ(size, 100u);
    std::vector<uint8_t> f = tavrotest::read_file(DEVCFG_NV_ID);
    ASSERT_EQ(f.size(), 112u);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(f[12 + i], uint8_t(i));
  });
  std::remove(b.backing_file.c_str());
}

// Every module linked into the image (here the whole product, more than
// 64 modules) is in the start-up table, so that each one's reset puts it
// back between power-ons: none is left out for want of room.
TEST(Start, EveryModuleLinkedIsInTheStartUpTable) {
  std::set<const BspStartupEntry*> linked, table;
  for (const BspStartupEntry* e = __start_bsp_startup; e < __stop_bsp_startup; ++e) linked.insert(e);
  for (uint32_t i = 0; i < bsp_startup_count(); ++i) table.insert(bsp_startup_entry(i));
  EXPECT_GT(linked.size(), 64u);
  EXPECT_EQ(table, linked);
  EXPECT_EQ(bsp_startup_entry(bsp_startup_count()), nullptr);
}

}  // namespace
