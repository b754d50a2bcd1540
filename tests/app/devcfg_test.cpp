// The device configuration: the DIP table and the config source, the
// transceiver defaults and the channel check, the port mask tags, and the
// DIP override of the switch configuration.
#include "firmware/app/devcfg.h"

#include <gtest/gtest.h>

#include <cstring>

#include "firmware/app/boardstate.h"
#include "firmware/app/mainthread.h"
#include "firmware/app/product.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/switch.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

void product_record() {
  FillBootArg(&bootArg);
  deviceConfig = DeviceConfig{};
  InitDevConfig();
}

TEST(DevCfg, DipSwitchesChooseRouterOrSwitchAndItsLearning) {
  struct Case {
    uint32_t device;
    uint8_t source;
    uint32_t dip0, dip1;
    bool router;
    uint32_t override_, sn, gp, sb;
  } cases[] = {
      {10, 7, 0, 0, true, 0, 0, 0, 0},
      {10, 7, 1, 0, false, 1, 0, 0, 1},
      {11, 7, 0, 1, false, 1, 1, 1, 0},
      {10, 7, 1, 1, false, 1, 1, 1, 1},
      {10, 1, 1, 0, false, 1, 0, 0, 1},
      {10, 2, 1, 1, false, 1, 1, 1, 1},
      // Config source 0: the switches change nothing.
      {10, 0, 1, 1, false, 0, 0, 0, 0},
      {11, 4, 1, 0, false, 0, 0, 0, 0},
      // The Brisa Duo always routes.
      {16, 7, 1, 1, true, 0, 0, 0, 0},
      {16, 0, 0, 0, true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Board b;
    b.device_id = c.device;
    apptest::run(b, [&] {
      product_record();
      deviceConfig.xcvr_cfg.source = c.source;
      deviceConfig.mode = 0;  // switch, so that "router" below is the switches' doing
      const uint32_t dip[7] = {c.dip0, c.dip1, 0, 0, 0, 0, 0};
      EvalDip(dip);
      SCOPED_TRACE(testing::Message() << "device " << c.device << " source " << int(c.source) << " dips " << c.dip0
                                      << c.dip1);
      EXPECT_EQ((deviceConfig.mode & DEVCFG_MODE_ROUTER) != 0, c.router);
      EXPECT_EQ(bDipOverride, c.override_);
      if (c.override_) {
        EXPECT_EQ(uiSNLearningOn, c.sn);
        EXPECT_EQ(uiGPLearningOn, c.gp);
        EXPECT_EQ(uiSBFloodingOn, c.sb);
      }
    });
  }
}

// Only DIP switch 3 acts on the transceivers: the bit-rate detection of
// every RS-485 port, when config source bit 2 says so.
TEST(DevCfg, DipSwitch3SwitchesTheBitRateDetection) {
  apptest::run(Board{}, [] {
    product_record();
    deviceConfig.xcvr_cfg.auto_mask = 0x12;
    uint32_t dip[7] = {1, 1, 1, 1, 1, 1, 1};
    EvalDip(dip);
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0xFF);
    EXPECT_EQ(deviceConfig.xcvr_cfg.backbone_mask, 0);
    for (uint8_t id : deviceConfig.xcvr_cfg.backbone_id) EXPECT_EQ(id, 0);
    dip[2] = 0;
    EvalDip(dip);
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0);
    deviceConfig.xcvr_cfg.source = 3;
    deviceConfig.xcvr_cfg.auto_mask = 0x12;
    dip[2] = 1;
    EvalDip(dip);
    EXPECT_EQ(deviceConfig.xcvr_cfg.auto_mask, 0x12);
  });
}

TEST(DevCfg, AnUnsetDeviceIdIsRefused) {
  Board b;
  b.device_id = 0;
  std::string out;
  EXPECT_EQ(apptest::run_child(
                b,
                [] {
                  product_record();
                  const uint32_t dip[7] = {};
                  EvalDip(dip);
                },
                &out),
            tavrotest::kChildReset);
  EXPECT_NE(out.find("Fatal Error/Reset 0x310010d: Illegal device ID detected"), std::string::npos) << out;
}

void one_port(uint32_t type) {
  appConfig = {2, 0, 0, 0};
  ASSERT_EQ(PortMgmtInit(2), 0);
  PortDesc d{};
  d.xcvr_type = type;
  d.port_class = PORT_CLASS_CHIP;
  ASSERT_EQ(PortAlloc(0, &d), 0);
}

TEST(DevCfg, ChannelCheckReplacesWhatTheTypeDoesNotAllow) {
  struct Case {
    uint32_t type;
    uint32_t tag516;  // the default of position 0 (0: no tag)
    uint32_t selected;
    uint32_t expect;
  } cases[] = {
      {1, 14, 12, 14},                          // RS-485: the tag's id when it is an RS-485 id
      {1, 201, 12, 9},                          // else the product's default
      {1, 0, 10, 10},                           // a valid id stays
      {3, 115, 0, 115},      {3, 0, 154, 114},  // backbone 154 is not a selection
      {6, 1102, 1105, 1102}, {10, 0, 0, 1101},  // type 10 gets the product's PLT-22 default
      {10, 1106, 0, 1106},   {2, 0, 0, 110},   {4, 0, 210, 201}, {5, 0, 0, 210},
      {7, 0, 0, 1214},       {8, 0, 0, 2001},  {9, 0, 3001, 0},  // a type without a list gets 0
  };
  for (const Case& c : cases) {
    Board b;
    if (c.tag516 != 0) {
      b.tags = {{516, apptest::u32v({c.tag516, 0, 0, 0, 0, 0, 0, 0})}};
    }
    apptest::run(b, [&] {
      product_record();
      one_port(c.type);
      deviceConfig.xcvr_select.selected[0] = c.selected;
      VerifyChannelConfig();
      EXPECT_EQ(deviceConfig.xcvr_select.selected[0], c.expect) << "type " << c.type << " selected " << c.selected;
      EXPECT_EQ(deviceConfig.xcvr_select.selected[1], 0u);  // no port there
    });
  }
}

TEST(DevCfg, PortMaskTagsAndDipSwitch7) {
  struct Case {
    std::vector<uint8_t> tag;  // empty: none
    uint32_t dips;
    uint32_t expect;
  } cases[] = {
      {{}, 0, 0xFF}, {{0x01}, 0x40, 0x01}, {{0x01, 0x03}, 0, 0x01}, {{0x01, 0x03}, 0x40, 0x03}, {{5, 6, 7}, 0x40, 6},
  };
  for (const Case& c : cases) {
    Board b;
    b.dips = c.dips;
    if (!c.tag.empty()) b.tags = {{519, c.tag}, {520, c.tag}};
    apptest::run(b, [&] {
      FillBootArg(&bootArg);
      EXPECT_EQ(GetPortAvailableMask(), c.expect) << c.tag.size() << " bytes, dips " << c.dips;
      EXPECT_EQ(GetPortMNIMask(), c.tag.empty() ? 0u : c.expect);
    });
  }
}

// DIP switch 1 on, 2 off on a Brisa with config source bit 0: the start
// runs as a learning switch with learning off and flooding on.
TEST(DevCfg, TheStartTakesTheSwitchModeFromTheDipSwitches) {
  struct Case {
    uint32_t dips;
    bool router;
    uint8_t flags;
  } cases[] = {{0, true, 0x07}, {1, false, 0x04}, {2, false, 0x03}, {3, false, 0x07}};
  for (const Case& c : cases) {
    Board b;
    b.dips = c.dips;
    apptest::run(b, [&] {
      ASSERT_TRUE(apptest::start_product());
      EXPECT_EQ(bool(bEia709Rtr), c.router) << c.dips;
      TavroSwConfig sw{};
      ASSERT_EQ(TavroSwGetConfig(&sw), 0);
      EXPECT_EQ(sw.flags, c.flags) << c.dips;
    });
  }
}

}  // namespace
