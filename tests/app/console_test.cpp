// The console's main menu and the two menus it holds: what each product
// and platform lists, bad choices and the end of input; the system
// configuration's lines by device and mode, its changes kept by "x" and
// undone by "q", the zero-length domain that "x" always sets; and the
// reset of the configuration.
#include "firmware/app/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "firmware/app/devcfg.h"
#include "firmware/app/product.h"
#include "firmware/ossi/ossi.h"
#include "firmware/routing/switch.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "platform/hw/switches.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

// What the console shows while the menu reads the keys typed (then the
// end of input).
std::string typed(const std::string& keys, const std::function<void()>& menu) {
  apptest::type_on_console(keys);
  testing::internal::CaptureStdout();
  menu();
  return testing::internal::GetCapturedStdout();
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

bool has_line(const std::string& out, const std::string& line) {
  return out.find("\n" + line + "\n") != std::string::npos;
}

void main_menu_until_the_end() {
  while (ConsoleMainMenu()) {
  }
}

Board board(uint32_t device, uint32_t platform, uint32_t dips = 0) {
  Board b;
  b.device_id = device;
  b.platform = platform;
  b.dips = dips;
  return b;
}

bool locked_zero_domain() {
  for (int32_t i = 0; i < TAVRO_SW_LOCKED_DOMAINS; ++i) {
    TavroSwDomain d{};
    if (TavroSwGetLockedDomain(i, &d) == 0 && d.length == 0) return true;
  }
  return false;
}

TavroSwConfig switch_config() {
  TavroSwConfig sw{};
  EXPECT_EQ(TavroSwGetConfig(&sw), 0);
  return sw;
}

// The title and its underline by product; the IP keys only with
// Ethernet (each leads to its menu, left by "q"); choices that are none;
// and at the end of input the menu ends its pass without running
// anything.
TEST(MainMenu, EachProductListsItsMenuAndRefusesWhatItDoesNotOffer) {
  struct Case {
    uint32_t device, platform;
    const char* title;
  } cases[] = {
      {10, 7, "Brisa Configuration Menu\n========================\n"},
      {11, 9, "Dravel Max Configuration Menu\n=============================\n"},
      {16, 7, "Brisa Duo Configuration Menu\n============================\n"},
  };
  // A key not offered, two characters, a control and an 8-bit byte, a
  // line of 10 KB.
  const std::string bad = "q\nab\n\x01\n\xe9\n" + std::string(10240, '1') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    apptest::run(board(c.device, c.platform), [&] {
      ASSERT_TRUE(apptest::start_product());
      const DeviceConfig before = deviceConfig;
      const bool eth = c.platform == 7;
      const std::string out = typed((eth ? "5\nq\n6\nq\n7\nq\n9\nq\n" : "5\n6\n7\n9\n") + bad, main_menu_until_the_end);
      EXPECT_NE(out.find(std::string(c.title) + "\n[1]  Show device information\n[2]  Serial firmware upgrade\n"
                                                "[3]  System configuration\n[4]  EIA-709 configuration\n" +
                         (eth ? "[5]  IP configuration\n[6]  EIA-852 device configuration\n"
                                "[7]  EIA-852 server configuration\n"
                              : "") +
                         "[8]  Reset configuration (factory defaults)\n" + (eth ? "[9]  Device statistics\n" : "") +
                         "[0]  Reset device\nPlease choose: "),
                std::string::npos)
          << out;
      for (const char* menu : {"\nIP Configuration Menu\n", "\nEIA-852 Device Configuration Menu\n",
                               "\nEIA-852 Server Configuration Menu\n", "\nDevice Statistics Menu\n"}) {
        EXPECT_EQ(count(out, menu), eth ? 1u : 0u) << menu << out;
      }
      EXPECT_EQ(count(out, "Invalid choice!"), eth ? 5u : 9u) << out;
      // Nine passes of the main menu, the one that met the end of input and
      // with Ethernet one of each IP menu.
      EXPECT_EQ(count(out, "Please choose: "), eth ? 14u : 10u) << out;
      EXPECT_EQ(std::memcmp(&before, &deviceConfig, sizeof before), 0);
    });
  }
}

// Once the input has ended the console waits without printing, and shows
// the menu again when input comes back.
TEST(MainMenu, AtTheEndOfInputTheConsoleWaitsQuietly) {
  apptest::run(board(10, 9), [] {
    ASSERT_TRUE(apptest::start_product());
    apptest::type_on_console("1\n");
    testing::internal::CaptureStdout();
    OssiThreadId tid = 0;
    ASSERT_EQ(_OssiThreadCreate(&tid, 128, 16384, [](uintptr_t, uintptr_t) { Console(); }, 0, 0), OSSI_OK);
    ASSERT_EQ(_OssiThreadStart(tid), OSSI_OK);
    apptest::sleep_ms(60000);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "Please choose: "), 2u) << out;
    EXPECT_EQ(count(out, "Product Information"), 1u) << out;
    testing::internal::CaptureStdout();
    apptest::type_on_console("x\n");
    apptest::sleep_ms(5000);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "Please choose: "), 2u) << out;
    EXPECT_EQ(count(out, "Invalid choice!"), 1u) << out;
    _OssiThreadDelete(tid);
  });
}

// The system menu's lines by device, mode and platform, and the keys of
// lines not shown.
TEST(SystemMenu, LinesByDeviceModeAndPlatform) {
  struct Case {
    const char* name;
    uint32_t device, platform, dips;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    const char* refused;  // keys answered "Invalid choice!"
  } cases[] = {
      {"router by the DIP switches",
       10,
       7,
       0x00,
       {"[2]  Router mode                    : Configured Router Mode (DIP)",
        "[8]  Webserver                      : enabled", "[9]  Change webserver passwords",
        "[0]  Webserver Port                 : 80 (default)"},
        {"[3]", "[4]", "[6]", "[7]", "Factory reset"},
        "3467"},
      {"switch learning by the DIP switches",
       10,
       9,
       0x03,
       {"[2]  Router mode                    : Smart Switch Mode (DIP)",
        "[3]  Subnet/node learning           : subnet/node (DIP)",
        "[4]  Group learning                 : enabled (DIP)", "[6]  Block zero length domain       : disabled",
        "[7]  Block unknown domains          : disabled", "[8]  Factory reset w. status button : enabled"},
       {"Webserver"},
       "90"},
      {"switch without learning",
       11,
       7,
       0x01,
       {"[2]  Router mode                    : Smart Switch Mode (DIP)",
        "[3]  Subnet/node learning           : disabled (DIP)", "[4]  Group learning                 : disabled (DIP)"},
       {"Factory reset"},
       ""},
      {"the redundant router",
       16,
       9,
       0x03,
       {"     Router mode                    : Configured Route Mode (Redundant)"},
       {"[2]", "[3]", "(DIP)"},
       "2346"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apptest::run(board(c.device, c.platform, c.dips), [&] {
      ASSERT_TRUE(apptest::start_product());
      std::string keys;
      for (const char* k = c.refused; *k != '\0'; ++k) keys += std::string(1, *k) + "\n";
      const std::string out = typed(keys + "q\n", ConsoleSystemMenu);
      EXPECT_NE(out.find("\nSystem Configuration Menu\n=========================\n[1]  Set date/time (GMT)            : "),
                std::string::npos)
          << out;
      for (const std::string& l : c.lines) EXPECT_TRUE(has_line(out, l)) << l << "\n" << out;
      const std::string first = out.substr(0, out.find("Please choose: "));
      for (const std::string& a : c.absent) EXPECT_EQ(first.find(a), std::string::npos) << a << "\n" << out;
      EXPECT_EQ(count(out, "Invalid choice!"), std::strlen(c.refused)) << out;
      EXPECT_NE(out.find("\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: "), std::string::npos);
    });
  }
}

// Every change acts on the working copies: "q" puts everything back, "x"
// keeps it (and says when it takes effect); the zero-length domain is
// set or cleared by every "x", changed or not.
TEST(SystemMenu, QUndoesXKeepsAndTheZeroLengthDomainFollowsEveryX) {
  apptest::run(board(10, 7, 0x03), [] {
    ASSERT_TRUE(apptest::start_product());
    ASSERT_EQ(bEia709Rtr, 0u);
    const DeviceConfig before = deviceConfig;
    const TavroSwConfig sw_before = switch_config();
    ASSERT_EQ(sw_before.flags & 0x0F, TAVRO_SW_SN_LEARNING | TAVRO_SW_GP_LEARNING | TAVRO_SW_SB_FLOODING);
    const std::string changes = "3\n2\n4\n2\n7\n6\n8\n0\n8080\n";
    std::string out = typed(changes + "q\n", ConsoleSystemMenu);
    for (const char* said : {"Setting mode to subnet learning!", "Disabling group learning!", "Blocking unknown domains!",
                             "Blocking zero length domain!", "Disabling webserver!"}) {
      EXPECT_NE(out.find(said), std::string::npos) << said;
    }
    EXPECT_TRUE(has_line(out, "[3]  Subnet/node learning           : subnet ")) << out;
    EXPECT_TRUE(has_line(out, "[0]  Webserver Port                 : 8080")) << out;
    EXPECT_EQ(std::memcmp(&before, &deviceConfig, sizeof before), 0);
    const TavroSwConfig sw_after = switch_config();
    EXPECT_EQ(std::memcmp(&sw_before, &sw_after, sizeof sw_before), 0);
    EXPECT_FALSE(locked_zero_domain());

    out = typed(changes + "x\n\n", ConsoleSystemMenu);
    EXPECT_NE(out.find("Changes will take effect after a reset!\nPress <RETURN> to continue "), std::string::npos);
    EXPECT_EQ(deviceConfig.web_port, 8080);
    EXPECT_EQ(deviceConfig.mode & DEVCFG_MODE_WEB, 0);
    EXPECT_EQ(deviceConfig.xcvr_cfg.source, 4);  // the learning left the switches; detection still follows
    EXPECT_EQ(switch_config().flags & 0x0F, TAVRO_SW_SN_LEARNING | TAVRO_SW_BLOCK_DOMAINS);
    EXPECT_TRUE(locked_zero_domain());

    // Nothing changed: no message, and the domain stays.
    out = typed("6\n6\nx\n", ConsoleSystemMenu);
    EXPECT_EQ(out.find("Changes will take effect"), std::string::npos) << out;
    EXPECT_TRUE(locked_zero_domain());
    out = typed("6\nx\n", ConsoleSystemMenu);
    EXPECT_NE(out.find("Unblocking zero length domain!"), std::string::npos);
    EXPECT_FALSE(locked_zero_domain());

    // The end of input leaves as "q" does.
    const DeviceConfig kept = deviceConfig;
    typed("8\n2\n1\n", ConsoleSystemMenu);
    EXPECT_EQ(std::memcmp(&kept, &deviceConfig, sizeof kept), 0);
  });
}

// The web server's port: 0 and 80 are the default, what cannot be a port
// is refused, an empty line keeps the port.
TEST(SystemMenu, WebServerPort) {
  struct Case {
    const char* typed;
    uint16_t stored;
    const char* shown;
  } cases[] = {
      {"8080", 8080, "8080"},       {"80", 0, "80 (default)"},        {"0x1F91", 8081, "8081"},
      {"0", 0, "80 (default)"},     {"65535", 65535, "65535"},         {"65536", 65535, nullptr},
      {"http", 65535, nullptr},     {"-1", 65535, nullptr},            {"", 65535, "65535"},
  };
  apptest::run(board(11, 7), [&] {
    ASSERT_TRUE(apptest::start_product());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed);
      const std::string out = typed(std::string("0\n") + c.typed + "\nx\n\n", ConsoleSystemMenu);
      EXPECT_EQ(deviceConfig.web_port, c.stored);
      if (c.shown == nullptr) {
        EXPECT_NE(out.find("Enter new webserver port: Invalid port number!\n"), std::string::npos) << out;
      } else {
        EXPECT_TRUE(has_line(out, std::string("[0]  Webserver Port                 : ") + c.shown)) << out;
      }
    }
  });
}

// The router mode and the learning sub-menus: what each choice changes
// of the mode, the config source and the switch configuration, by device.
// "According to DIP switch" takes the switches as they are now, and
// writes the switch configuration they choose at once.
TEST(SystemMenu, RouterModeAndLearningChoices) {
  struct Case {
    const char* keys;
    uint32_t live_dips;
    uint8_t source, mode_router;   // after "x"
    uint8_t sw_flags;              // the learning bits after "x"
    const char* said;
  } cases[] = {
      {"2\n1\n", 0, 0x04, 1, 0x07, "Enabling Configured Router Mode!"},
      {"2\n2\n", 0, 0x04, 0, 0x07, "Enabling Smart Switch Mode!"},
      {"2\n3\n", 0x01, 0x07, 0, 0x04, "Setting router configuration according to DIP switch!"},
      {"2\n3\n", 0x00, 0x07, 1, 0x07, "Setting router configuration according to DIP switch!"},
      {"3\n1\n", 0, 0x04, 0, 0x07, "Setting mode to subnet/node learning!"},
      {"3\n3\n", 0, 0x04, 0, 0x06, "Disabling subnet/node learning!"},
      {"3\n4\n", 0x02, 0x07, 0, 0x03, "Setting router configuration according to DIP switch!"},
      {"4\n1\n", 0, 0x04, 0, 0x07, "Enabling group learning!"},
      {"4\n3\n", 0x03, 0x07, 0, 0x07, "Setting router configuration according to DIP switch!"},
      {"2\n9\n", 0, 0x07, 0, 0x07, "Invalid choice!"},
  };
  apptest::run(board(10, 9, 0x03), [&] {
    ASSERT_TRUE(apptest::start_product());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keys);
      // Every case starts from the switch mode with all learning, as the
      // switches chose it at start.
      deviceConfig.xcvr_cfg.source = 7;
      deviceConfig.mode &= uint8_t(~DEVCFG_MODE_ROUTER);
      TavroSwConfig sw = switch_config();
      sw.flags = uint8_t((sw.flags & ~0x07) | 0x07);
      ASSERT_EQ(TavroSwSetConfig(&sw), 0);
      hw::switches::set_dips(uint8_t(c.live_dips));
      apptest::sleep_ms(50);
      const std::string out = typed(std::string(c.keys) + "x\n\n", ConsoleSystemMenu);
      EXPECT_NE(out.find(c.said), std::string::npos) << out;
      EXPECT_EQ(deviceConfig.xcvr_cfg.source, c.source);
      EXPECT_EQ(deviceConfig.mode & DEVCFG_MODE_ROUTER, c.mode_router);
      EXPECT_EQ(switch_config().flags & 0x07, c.sw_flags);
    }
  });
}

// The switches chosen in the menu take the switch configuration at once:
// "q" cannot undo that, though it restores the device configuration.
TEST(SystemMenu, FollowingTheSwitchesIsWrittenAtOnce) {
  apptest::run(board(10, 9, 0x03), [] {
    ASSERT_TRUE(apptest::start_product());
    deviceConfig.xcvr_cfg.source = 4;
    hw::switches::set_dips(0x01);
    apptest::sleep_ms(50);
    const std::string out = typed("3\n4\nq\n", ConsoleSystemMenu);
    EXPECT_TRUE(has_line(out, "[3]  Subnet/node learning           : disabled (DIP)")) << out;
    EXPECT_EQ(deviceConfig.xcvr_cfg.source, 4);
    EXPECT_EQ(switch_config().flags & 0x07, TAVRO_SW_SB_FLOODING);
  });
}

uint32_t files() {
  uint32_t ids[64];
  int32_t a = ffs_readdir(PARTTAB_SYS0, 0, 64, ids);
  int32_t b = ffs_readdir(PARTTAB_USR1, 0, 64, ids);
  return uint32_t((a > 0 ? a : 0) + (b > 0 ? b : 0));
}

// Anything but "y" changes nothing; "y" resets the switch configuration
// or everything, and the device.
TEST(ResetMenu, OnlyYesResets) {
  Board b = board(10, 9, 0x03);
  b.backing_file = tavrotest::state_file("console-reset");
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    const std::string out = typed("1\nn\n2\nyes\n3\nq\n", ConsoleResetMenu);
    EXPECT_EQ(count(out, "\nReset Configuration Menu\n========================\n\n"
                         "[1]  Reset everything to factory defaults\n"
                         "[2]  Reset switch configuration to factory defaults\n\n[q]  Back to main menu\n"
                         "Please choose: "),
              4u)
        << out;
    EXPECT_NE(out.find("Reset everything to factory defaults (y/n)? "), std::string::npos);
    EXPECT_NE(out.find("Reset switch configuration to factory defaults (y/n)? "), std::string::npos);
    EXPECT_EQ(count(out, "Invalid choice!"), 1u) << out;
    EXPECT_EQ(out.find("Resetting"), std::string::npos) << out;
    EXPECT_GT(files(), 0u);
  });
  b.write_boot_flash = false;
  struct Case {
    const char* keys;
    const char* said;
    bool erased;
  } cases[] = {
      {"2\ny\n", "Resetting switch configuration to factory defaults ...\n", false},
      {"1\ny\n", "Resetting all configuration items to factory defaults ...\n", true},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(apptest::run_child(
                  b,
                  [&] {
                    ASSERT_TRUE(apptest::start_product());
                    apptest::type_on_console(c.keys);
                    ConsoleResetMenu();
                  },
                  &out),
              tavrotest::kChildReset);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_NE(out.find("Resetting device ...\n"), std::string::npos) << out;
    apptest::run(b, [&] {
      if (c.erased) {
        EXPECT_EQ(files(), 0u);
      } else {
        EXPECT_GT(files(), 0u);
      }
    });
  }
  std::remove(b.backing_file.c_str());
}

TEST(DeviceInfo, TemperatureKeepsItsSignBelowZero) {
  struct Case {
    uint16_t snvt;
    const char* text;
  } cases[] = {{2990, "25.0"}, {2740, "0.0"}, {2745, "0.5"}, {2735, "-0.5"}, {2615, "-12.5"}, {0, "-274.0"}, {3999, "125.9"}};
  for (const Case& c : cases) {
    char t[16];
    ConsoleTempText(c.snvt, t, sizeof t);
    EXPECT_STREQ(t, c.text) << c.snvt;
  }
}

}  // namespace
