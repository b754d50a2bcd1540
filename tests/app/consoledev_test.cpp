// The console's device menus: the product information with the ports'
// node ids, the firmware upgrade without its system tag, and the EIA-709
// configuration by port kind (RS-485, XF/TP-1250, PLT-22), with the DIP
// override, the auto-detection source and what "x" and "q" keep.
#include "firmware/app/consoledev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "firmware/app/console.h"
#include "firmware/app/devcfg.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

std::string typed(const std::string& keys, const std::function<void()>& menu) {
  apptest::type_on_console(keys);
  testing::internal::CaptureStdout();
  menu();
  return testing::internal::GetCapturedStdout();
}

void eia709() { UiEIA709ConfigMenu(); }

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

Board board(uint32_t platform, uint32_t xcvr_type, uint32_t dips = 0) {
  Board b;
  b.platform = platform;
  b.xcvr_type = xcvr_type;
  b.dips = dips;
  return b;
}

// Key 1: the product, the board's health and clocks, then every port's
// node id with its internal twin (unconfigured nodes are offline).
TEST(DeviceMenus, ProductInformationAndNodeIds) {
  apptest::run(board(7, 4), [] {
    ASSERT_TRUE(apptest::start_product());
    apptest::type_on_console("1\n");
    testing::internal::CaptureStdout();
    ConsoleMainMenu();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Product Information\n===================\n\nProduct code:  BRS-"), std::string::npos) << out;
    for (const char* l : {"\nFirmware:      ", "\nVersion:       ", "\nBuild date:    ", "\nSerial number: ",
                          "\nFree memory:   "}) {
      EXPECT_NE(out.find(l), std::string::npos) << l;
    }
    EXPECT_NE(out.find("K\nSystem temp:   25.0C\nSupply volt:   24.0V\nClock:         "), std::string::npos) << out;
    const std::string id = "( [0-9A-F]{2}){6}";
    EXPECT_TRUE(std::regex_search(out, std::regex("\nUnique Node IDs\n===============\nPort 1:" + id + " \\|" + id +
                                                  " Offline\nPort 2:" + id + " \\|" + id + " Offline\nEIA852:" + id +
                                                  " \\|" + id + " Offline\n")))
        << out;
  });
}

TEST(DeviceMenus, FirmwareUpgradeWithoutItsAreaTag) {
  Board b = board(9, 4);
  b.tags.push_back({11, {}});
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    EXPECT_EQ(typed("", UiConsoleFmwUpdate), "Cannot read primary application offset!\n");
  });
}

// The menu's lines by port kind; a rate the port does not list, a key of
// no port and a second character are refused.
TEST(Eia709Menu, LinesAndSubMenusByPortKind) {
  struct Case {
    uint32_t platform, kind;
    const char* port_line;  // port 1's
    const char* sub_menu;   // port 1's, up to its prompt
    bool source_line;
  } cases[] = {
      {9, 1, "[1]  Port 1: RS-485 (39.1 kBit)\n",
       "Change Port 1 RS-485 Configuration\n==================================\n\n[1]  39.1 kBit\n[2]  78.1 kBit\n"
       "[3]  1250 kBit\n[4]  2500 kBit\n[5]  Bit-rate auto-detection\n\nPlease choose: ",
       true},
      {7, 3, "[1]  Port 1: XF/TP-1250 (1250 kBit)\n",
       "Change Port 1 XF/TP-1250 Configuration\n======================================\n\n[1]  1250 kBit\n"
       "[2]  2500 kBit\n[3]  Backbone mode\n\nPlease choose: ",
       false},
      {9, 10, "[1]  Port 1: PLT-22 (CENELEC)\n",
       "Change Port 1 PLT-22 Configuration\n==================================\n\n[1]  PLT-22C (CENELEC)\n"
       "[2]  PLT-22N (FCC)\n\nPlease choose: ",
       false},
      {9, 4, "     Port 1: FT-10\n", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    apptest::run(board(c.platform, c.kind), [&] {
      ASSERT_TRUE(apptest::start_product());
      const std::string out = typed("1\n7\n3\n9\n12\nq\n", eia709);
      EXPECT_NE(out.find(std::string("\nEIA709 Configuration Menu\n=========================\n") + c.port_line),
                std::string::npos)
          << out;
      if (c.platform == 7) {
        EXPECT_NE(out.find("     Port 3: IP-852\n"), std::string::npos) << out;
      }
      if (c.sub_menu != nullptr) {
        EXPECT_NE(out.find(c.sub_menu), std::string::npos) << out;
      }
      EXPECT_EQ(out.find("[9]  Bit-rate auto-detection configuration source: DIP SWITCH\n") != std::string::npos,
                c.source_line)
          << out;
      EXPECT_EQ(out.find("[0]  Backbone"), std::string::npos) << out;
      // Key 1 on an FT-10 port, 7 (no port), 3 (the IP port or none), 9
      // when not offered, "12".
      EXPECT_EQ(count(out, "Invalid choice!\n"), (c.sub_menu != nullptr ? 4u : 5u) - (c.source_line ? 1u : 0u)) << out;
    });
  }
}

// RS-485: a fixed rate while the switches choose the detection needs the
// override, which hands the choice to the software for every port; the
// source back on the switches takes DIP switch 3 for all ports.
TEST(Eia709Menu, Rs485RatesDetectionAndItsSource) {
  apptest::run(board(9, 1, 0x04), [] {
    ASSERT_TRUE(apptest::start_product());
    // DIP switch 3 on: every RS-485 port detects its rate.
    ASSERT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0xFF);
    ASSERT_NE(deviceConfig.xcvr_cfg.source & 4, 0);
    std::string out = typed("1\n3\nn\nx\n", eia709);
    EXPECT_NE(out.find("Please choose: \nOverride DIP switch setting (y/n)? "), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0xFF);
    EXPECT_EQ(out.find("Changes will take effect"), std::string::npos) << out;

    out = typed("1\n3\ny\n2\n2\nx\n\n", eia709);
    EXPECT_NE(out.find("[1]  Port 1: RS-485 (1250 kBit)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[2]  Port 2: RS-485 (78.1 kBit)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[9]  Bit-rate auto-detection configuration source: SOFTWARE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Changes will take effect after a reset!\n"), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0xFC);
    EXPECT_EQ(deviceConfig.xcvr_cfg.source & 4, 0);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[0], 14u);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[1], 10u);

    // Detection on again for port 1, then undone by "q".
    out = typed("1\n5\nq\n", eia709);
    EXPECT_NE(out.find("[1]  Port 1: RS-485 (auto-detection in progress)\n"), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0xFC);

    // A rate found by the detection, and its restart.
    deviceConfig.xcvr_cfg.auto_mask = 0xFF;
    deviceConfig.xcvr_state.detected[0] = 15;
    out = typed("1\n5\nx\n\n", eia709);
    EXPECT_NE(out.find("[1]  Port 1: RS-485 (2500 kBit detected)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[5]  Restart bit-rate auto-detection\n"), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_state.detected[0], 0);

  });
}

// "[9]" then "[1]" with DIP switch 3 off: detection off on every port.
TEST(Eia709Menu, TheSwitchesSourceWithSwitchThreeOff) {
  apptest::run(board(9, 1, 0x00), [] {
    ASSERT_TRUE(apptest::start_product());
    deviceConfig.xcvr_cfg.source &= uint8_t(~4u);
    deviceConfig.xcvr_cfg.auto_mask = 0xFF;
    const std::string out = typed("9\n1\nx\n\n", eia709);
    EXPECT_NE(out.find("Bit-Rate Auto-Detection Configuration Source\n"
                       "============================================\n\n[1]  DIP switch\n[2]  Software\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[1]  Port 1: RS-485 (auto-detection in progress)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[1]  Port 1: RS-485 (39.1 kBit)\n"), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0);
    EXPECT_NE(deviceConfig.xcvr_cfg.source & 4, 0);
  });
}

// XF/TP-1250: backbone mode and its id (a digit 0-7), back to a rate.
TEST(Eia709Menu, Tp1250BackboneModeAndItsId) {
  apptest::run(board(9, 3), [] {
    ASSERT_TRUE(apptest::start_product());
    std::string out = typed("1\n3\n1\n4\n8\n1\n4\nx7\n1\n4\n5\nx\n\n", eia709);
    EXPECT_NE(out.find("[1]  Port 1: XF/TP-1250 (Backbone Mode ID 0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[4]  Change Backbone ID (0)\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Please enter backbone ID: Invalid backbone ID!\n"), 2u) << out;
    EXPECT_NE(out.find("[1]  Port 1: XF/TP-1250 (Backbone Mode ID 5)\n"), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_mask, 0x01);
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_id[0], 5);
    out = typed("1\n2\n2\n4\nx\n\n", eia709);
    EXPECT_NE(out.find("[1]  Port 1: XF/TP-1250 (2500 kBit)\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, "Invalid choice!\n"), 1u) << out;  // key 4 outside backbone mode
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_mask, 0);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[0], 115u);
  });
}

// The backbone source this product never offers, given to the menu: the
// switches choose the mode and the id for every port.
TEST(Eia709Menu, BackboneSourceFromTheSwitches) {
  apptest::run(board(9, 3, 0x3A), [] {
    ASSERT_TRUE(apptest::start_product());
    const Eia709DipSources all{2, 3, {4, 5, 6}};
    const std::string out = typed("0\n1\nx\n\n", [&] { UiEIA709ConfigMenu(all); });
    EXPECT_NE(out.find("[0]  Backbone mode configuration source: SOFTWARE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[0]  Backbone mode configuration source: DIP SWITCH\n"), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_mask, 0xFF);
    for (uint8_t id : deviceConfig.xcvr_cfg.backbone_id) EXPECT_EQ(id, 3);  // switches 5 and 6 on, 7 off
    EXPECT_EQ(deviceConfig.xcvr_cfg.source & 0x78, 0x78);
  });
}

// PLT-22 of kind 10: its own ids.  "x" without a change neither writes
// nor says anything.
TEST(Eia709Menu, Plt22AndXWithoutChanges) {
  apptest::run(board(9, 10), [] {
    ASSERT_TRUE(apptest::start_product());
    std::string out = typed("x\n", eia709);
    EXPECT_EQ(out.find("Changes will take effect"), std::string::npos) << out;
    out = typed("2\n2\nx\n\n", eia709);
    EXPECT_NE(out.find("[2]  Port 2: PLT-22 (FCC)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Changes will take effect after a reset!\n"), std::string::npos) << out;
    EXPECT_EQ(deviceConfig.xcvr_select.selected[1], 1106u);
    out = typed("1\n1\nx\n\n", eia709);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[0], 1105u);
  });
}

}  // namespace
