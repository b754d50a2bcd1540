// System shutdown: the "shutdown" list in its order and what a request
// asks afterwards, and the factory reset by the status button at start.
#include "firmware/app/karm.h"

#include <gtest/gtest.h>

#include <string>

#include "firmware/app/devcfg.h"
#include "firmware/ossi/cbm.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "platform/hw/switches.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

uint32_t files() {
  uint32_t ids[64];
  int32_t a = ffs_readdir(PARTTAB_SYS0, 0, 64, ids);
  int32_t b = ffs_readdir(PARTTAB_USR1, 0, 64, ids);
  return uint32_t((a > 0 ? a : 0) + (b > 0 ? b : 0));
}

std::string g_order;
int stop_a(const char*, void*, void*, void*) {
  g_order += "a";
  return 0;
}
int stop_b(const char*, void*, void*, void*) {
  g_order += "b";
  return 0;
}

// An entry stops before the entries it depends on; without a reset asked
// for, the call comes back.
TEST(Karm, EntriesStopBeforeWhatTheyDependOn) {
  apptest::run(Board{}, [] {
    g_order.clear();
    ASSERT_EQ(cbm_add_to_list("shutdown", "test-b", stop_b, nullptr, "test-a"), 0);
    ASSERT_EQ(cbm_add_to_list("shutdown", "test-a", stop_a, nullptr, nullptr), 0);
    testing::internal::CaptureStdout();
    KarmShutdownRequest req{0, KARM_QUIET};
    EXPECT_EQ(karm_shutdown(&req), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_order, "ba");
  });
}

// Flags 0x0C: the list, the NV areas written back and released, every
// partition emptied, a reset; the three lines in this order.
TEST(Karm, EraseAndResetEmptiesEveryPartition) {
  Board b;
  b.backing_file = tavrotest::state_file("karm-erase");
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    EXPECT_GT(files(), 0u);
  });
  b.write_boot_flash = false;
  std::string out;
  EXPECT_EQ(apptest::run_child(
                b,
                [] {
                  ASSERT_TRUE(apptest::start_product());
                  KarmShutdownRequest req{0, KARM_ERASE | KARM_RESET};
                  karm_shutdown(&req);
                },
                &out),
            tavrotest::kChildReset);
  size_t shut = out.find("\nShutting down system...\n");
  size_t clear = out.find("Clearing configuration data...\n");
  size_t reset = out.find("Resetting device ...\n");
  ASSERT_NE(shut, std::string::npos) << out;
  EXPECT_LT(shut, clear) << out;
  EXPECT_LT(clear, reset) << out;
  apptest::run(b, [] { EXPECT_EQ(files(), 0u); });
  std::remove(b.backing_file.c_str());
}

// Flags 0x0B (as the discovery's configuration asks): the call returns at
// once, and the list and the reset run in the callback manager's thread
// without a word.
TEST(Karm, AsynchronousQuietResetReturnsAtOnce) {
  std::string out;
  EXPECT_EQ(apptest::run_child(
                Board{},
                [] {
                  ASSERT_TRUE(apptest::start_product());
                  KarmShutdownRequest req{7, KARM_ASYNC | KARM_QUIET | KARM_RESET};
                  EXPECT_EQ(karm_shutdown(&req), 0);
                  std::printf("returned\n");
                  std::fflush(stdout);
                  apptest::sleep_ms(5000);
                },
                &out),
            tavrotest::kChildReset);
  EXPECT_NE(out.find("returned\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Shutting down"), std::string::npos) << out;
  EXPECT_EQ(out.find("Resetting device"), std::string::npos) << out;
}

// With nothing in the list the completion still does what was asked.
TEST(Karm, AnEmptyListStillErases) {
  apptest::run(Board{}, [] {
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(DEVCFG_NV_ID, &size, 0), OSSI_OK);
    ASSERT_GT(files(), 0u);
    testing::internal::CaptureStdout();
    KarmShutdownRequest req{0, KARM_ERASE};
    EXPECT_EQ(karm_shutdown(&req), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nShutting down system...\nClearing configuration data...\n");
    EXPECT_EQ(files(), 0u);
    EXPECT_EQ(karm_erase_all_ffs_partitions(), 0);
  });
}

// The status button held at power-on with the boot loader's permission:
// let go within 10 s, the partitions are emptied and the board resets;
// held longer, the start goes on and nothing is lost; without the
// permission the button is not looked at.
TEST(Karm, ButtonAtPowerOnClearsTheConfiguration) {
  Board b;
  b.backing_file = tavrotest::state_file("karm-button");
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    deviceConfig.web_port = 8080;
    SyncDeviceConfig();
  });
  b.write_boot_flash = false;
  // Held 12 s: a normal start.
  apptest::run(b, [] {
    hw::switches::press_button(true);
    ASSERT_TRUE(apptest::launch_product());
    apptest::sleep_ms(12000);
    hw::switches::press_button(false);
    ASSERT_TRUE(apptest::wait_started());
    EXPECT_EQ(deviceConfig.web_port, 8080);
  });
  // Without the permission: the start does not wait for the button.
  Board refused = b;
  refused.bootldr_flags = 0x80;
  apptest::run(refused, [] {
    hw::switches::press_button(true);
    ASSERT_TRUE(apptest::start_product({}, true, 9000));
    hw::switches::press_button(false);
    EXPECT_EQ(deviceConfig.web_port, 8080);
  });
  // Let go after 3 s.
  std::string out;
  EXPECT_EQ(apptest::run_child(
                b,
                [] {
                  hw::switches::press_button(true);
                  ASSERT_TRUE(apptest::launch_product());
                  apptest::sleep_ms(3000);
                  hw::switches::press_button(false);
                  apptest::sleep_ms(5000);
                },
                &out),
            tavrotest::kChildReset);
  size_t clear = out.find("Clearing configuration data...\n");
  size_t reset = out.find("Resetting device ...\n");
  ASSERT_NE(clear, std::string::npos) << out;
  EXPECT_LT(clear, reset) << out;
  EXPECT_EQ(out.find("Port 1 detected"), std::string::npos) << out;
  apptest::run(b, [] { EXPECT_EQ(files(), 0u); });
  std::remove(b.backing_file.c_str());
}

}  // namespace
