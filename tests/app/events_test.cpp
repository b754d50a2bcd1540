// Application events and what the product does with them: the event
// registry, the values of the application network variables, the port
// indicators, and the status button (port selection, debounce, the long
// press).
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/app/appevent.h"
#include "firmware/app/application.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/product.h"
#include "firmware/drivers/led.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/routing/ports.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/switches.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

uint32_t g_calls[32];
void count(uint32_t bit) {
  for (int b = 0; b < 32; ++b) {
    if (bit == 1u << b) ++g_calls[b];
  }
}

TEST(Events, RegistryHandsOutTheLowestFreeBitAndCallsBitZeroFirst) {
  apptest::run(Board{}, [] {
    std::memset(g_calls, 0, sizeof g_calls);
    for (uint32_t b = 0; b < 32; ++b) EXPECT_EQ(AppEventRegister(count), 1u << b);
    EXPECT_EQ(AppEventRegister(count), 0u);  // all taken
    AppEventUnregister(0x11);
    EXPECT_EQ(AppEventGetMask(), 0xFFFFFFEEu);
    EXPECT_EQ(AppEventRegister(count), 0x1u);
    AppEventProcess(0x80000013);  // bit 4 has no callback now
    EXPECT_EQ(g_calls[0], 1u);
    EXPECT_EQ(g_calls[1], 1u);
    EXPECT_EQ(g_calls[4], 0u);
    EXPECT_EQ(g_calls[31], 1u);
  });
}

std::vector<uint8_t> value(int32_t k) {
  uint8_t out[7];
  uint32_t n = AppNvValue(k, out);
  return std::vector<uint8_t>(out, out + n);
}

TEST(Events, ApplicationVariablesAsTheirPollsAnswer) {
  apptest::run(Board{}, [] {
    FillBootArg(&bootArg);
    OssiTimeval now{1000000000, 0};  // 2001-09-09 01:46:40 UTC
    ASSERT_EQ(_OssiClockSetTOD(&now), OSSI_OK);
    bootTOD.tv_sec = now.tv_sec - (86400 + 2 * 3600 + 3 * 60 + 4);
    EXPECT_EQ(value(NV_UPTIME), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00}));
    // A start in the future counts from now.
    bootTOD.tv_sec = now.tv_sec + 100;
    EXPECT_EQ(value(NV_UPTIME), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bootTOD.tv_sec, now.tv_sec);
    nvoOverload[0] = 0x01;
    nvoOverload[1] = 0x80;
    EXPECT_EQ(value(NV_OVERLOAD), (std::vector<uint8_t>{0x80, 0x01}));
    EXPECT_EQ(value(NV_SYSTEM_TIME), (std::vector<uint8_t>{0x07, 0xD1, 9, 9, 1, 46, 40}));
    EXPECT_EQ(value(NV_SYSTEM_TEMP).size(), 2u);
    EXPECT_EQ(value(NV_SUPPLY_VOLT).size(), 2u);
    EXPECT_TRUE(value(5).empty());
    EXPECT_TRUE(value(-1).empty());
  });
}

// The indicator tables are as long as the port table, so that ports 8 to
// 15 report their overload into the second byte of nvoOverload.
TEST(Events, OverloadOfEveryPortOfTheTable) {
  apptest::run(Board{}, [] {
    FillBootArg(&bootArg);
    appConfig = {5, 0, 5, 0};
    ASSERT_EQ(PortMgmtInit(AppPortCount()), 0);
    bEia709Rtr = 1;
    InitStack();
    ASSERT_EQ(uiPortIndicators, 10u);
    StatStatusCb(9, 1, 0);
    StatStatusCb(0, 1, 0);
    EXPECT_EQ(nvoOverload[0], 0x01);
    EXPECT_EQ(nvoOverload[1], 0x02);
    uint8_t sent[2];
    OverloadBytes(sent);
    EXPECT_EQ(sent[0], 0x80);
    EXPECT_EQ(sent[1], 0x40);
    StatStatusCb(9, 0, 0);
    EXPECT_EQ(nvoOverload[1], 0x00);
    StatStatusCb(10, 1, 0);  // outside the table
    SetPortWarning(9, 1);    // only ports 0 to 7 have warnings
    EXPECT_EQ(bPortWarning[9], 0u);
    SetPortWarning(7, 1);
    EXPECT_EQ(bPortWarning[7], 1u);
  });
}

// Port flashes: flooding wins over everything, then errors, overload and
// warnings, else the plain colour.
TEST(Events, ActivityFlashesShowThePortsState) {
  apptest::run(Board{}, [] {
    FillBootArg(&bootArg);
    appConfig = {2, 0, 0, 0};
    ASSERT_EQ(PortMgmtInit(2), 0);
    InitStack();
    ASSERT_EQ(led_init(11, 25), 0);
    auto shown = [](uint32_t kind) {
      apptest::sleep_ms(60);  // the last flash is over
      hw::led_panel::clear_changes();
      StatActivityCb(0, kind, 0);
      auto ch = hw::led_panel::changes();
      return ch.empty() ? 99u : ch.back().state;  // both pins of a colour pair set one after the other
    };
    EXPECT_EQ(shown(0), LED_FIRST);
    EXPECT_EQ(shown(2), LED_SECOND);
    bPortWarning[0] = 1;
    EXPECT_EQ(shown(1), LED_SECOND);
    bPortFlooding[0] = 1;
    EXPECT_EQ(shown(2), LED_BOTH);
    bPortDisabled[0] = 1;
    EXPECT_EQ(shown(0), 99u);  // a disabled port shows nothing
  });
}

// The selection walks present, visible ports; it gives up after one round
// when there is none.
TEST(Events, PortSelectionTakesOneRoundAtMost) {
  apptest::run(Board{}, [] {
    ASSERT_EQ(PortMgmtInit(4), 0);
    EXPECT_EQ(NextSelectedPort(-1), -1);
    PortDesc hidden{};
    hidden.xcvr_type = 9;
    hidden.flags = PORT_FLAG_HIDDEN;
    ASSERT_EQ(PortAlloc(3, &hidden), 0);
    EXPECT_EQ(NextSelectedPort(-1), 3);
    EXPECT_EQ(NextSelectedPort(3), -1);
    PortDesc chip{};
    chip.xcvr_type = 4;
    ASSERT_EQ(PortAlloc(1, &chip), 0);
    EXPECT_EQ(NextSelectedPort(1), 1);
    ASSERT_EQ(PortAlloc(0, &chip), 0);
    EXPECT_EQ(NextSelectedPort(-1), 0);
    EXPECT_EQ(NextSelectedPort(0), 1);
    EXPECT_EQ(NextSelectedPort(1), 0);
    EXPECT_EQ(NextSelectedPort(3), 0);
  });
}

void press_for(uint32_t ms) {
  hw::switches::press_button(true);
  apptest::sleep_ms(ms);
  hw::switches::press_button(false);
}

TEST(Events, ASecondReleaseWithin200MsIsIgnored) {
  apptest::run(Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    EXPECT_FALSE(bReleaseTimeValid);
    press_for(100);
    apptest::sleep_ms(150);
    ASSERT_TRUE(bReleaseTimeValid);
    const uint32_t first = lastReleaseTime;
    press_for(100);  // released 250 ms after the first release
    apptest::sleep_ms(10);
    EXPECT_NE(lastReleaseTime, first);
    const uint32_t second = lastReleaseTime;
    apptest::sleep_ms(40);
    press_for(50);  // released 100 ms after the last accepted one
    apptest::sleep_ms(10);
    EXPECT_EQ(lastReleaseTime, second);
  });
}

TEST(Events, ALongPressArmsTheSwitchResetUnlessDisabled) {
  apptest::run(Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    deviceConfig.mode |= DEVCFG_MODE_NO_BUTTON_RESET;
    hw::switches::press_button(true);
    apptest::sleep_ms(5100);
    EXPECT_FALSE(bStatusButtonPressedLong);
    hw::switches::press_button(false);
    apptest::sleep_ms(10);
    EXPECT_TRUE(bReleaseTimeValid);  // a plain release: the service pin
  });
  std::string out;
  EXPECT_EQ(apptest::run_child(
                Board{},
                [] {
                  ASSERT_TRUE(apptest::start_product());
                  hw::switches::press_button(true);
                  apptest::sleep_ms(4900);
                  EXPECT_FALSE(bStatusButtonPressedLong);
                  apptest::sleep_ms(200);
                  EXPECT_TRUE(bStatusButtonPressedLong);
                  EXPECT_EQ(hw::led_panel::state(0), LED_BOTH);
                  EXPECT_EQ(hw::led_panel::state(1), LED_BOTH);
                  hw::switches::press_button(false);
                  apptest::sleep_ms(5000);
                },
                &out),
            tavrotest::kChildReset);
  size_t shut = out.find("\nShutting down system...\n");
  size_t clear = out.find("Clearing switching tables ...\n");
  size_t reset = out.find("Resetting device ...\n");
  ASSERT_NE(shut, std::string::npos) << out;
  EXPECT_LT(shut, clear) << out;
  EXPECT_LT(clear, reset) << out;
}

}  // namespace
