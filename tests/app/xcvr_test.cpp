// Loading a port's transceiver: the RS-485 bit-rate detection, the
// backbone mode of an XF/TP-1250 port, and a chip that has lost its
// configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "firmware/app/devcfg.h"
#include "firmware/drivers/led.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/tavro_dev.h"
#include "platform/hw/led_panel.h"
#include "platform/media/cea709.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

// The LED's states as they were shown: the pins of one state change
// within a microsecond.
std::vector<hw::led_panel::Change> changes_of(unsigned led) {
  std::vector<hw::led_panel::Change> out;
  for (const auto& c : hw::led_panel::changes()) {
    if (c.led != led) continue;
    if (!out.empty() && c.at_ns - out.back().at_ns < 1000) {
      out.back() = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An RS-485 port with the detection on and no traffic blinks (both
// colours 1 s, off 1 s) and stays out of the start; the first frame on the
// channel ends the search, and the port starts with the setup it heard.
TEST(Xcvr, BitRateDetectionBlinksUntilTheChannelSpeaks) {
  Board b;
  b.xcvr_type = 1;
  b.dips = 0x04;  // DIP switch 3: detection on
  b.backing_file = tavrotest::state_file("xcvr-detect");
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    hw::led_panel::clear_changes();
    apptest::sleep_ms(6000);
    EXPECT_FALSE(PortInitialized(0));
    EXPECT_FALSE(PortInitialized(1));
    auto ch = changes_of(0);
    ASSERT_GE(ch.size(), 4u);
    // On for 1 s, off for 1 s and the time the next setup takes to load.
    for (size_t i = 1; i < ch.size(); ++i) {
      uint64_t ms = (ch[i].at_ns - ch[i - 1].at_ns + 500000) / 1000000;
      if (ch[i - 1].state == LED_BOTH) {
        EXPECT_EQ(ch[i].state, LED_OFF) << i;
        EXPECT_EQ(ms, 1000u) << i;
      } else {
        EXPECT_EQ(ch[i].state, LED_BOTH) << i;
        EXPECT_GE(ms, 1000u) << i;
        EXPECT_LT(ms, 1200u) << i;
      }
    }
    media::cea709::Endpoint* tester = media::cea709::attach("app", nullptr, nullptr, "tester");
    const uint8_t frame[] = {0x80, 0x09, 1, 0x81, 5, 0x87, 0x11, 0x3D};
    std::vector<uint8_t> wire = media::cea709::with_crc(frame, sizeof frame);
    ASSERT_TRUE(media::cea709::send(tester, wire.data(), wire.size(), nullptr, nullptr));
    apptest::sleep_ms(3000);
    for (int p = 0; p < 2; ++p) {
      EXPECT_TRUE(PortActive(p)) << p;
      EXPECT_NE(deviceConfig.xcvr_state.detected[p], 0) << p;
      EXPECT_EQ(deviceConfig.xcvr_state.downloaded[p], deviceConfig.xcvr_state.detected[p]) << p;
    }
    hw::led_panel::clear_changes();
    apptest::sleep_ms(3000);
    // The search's blinking is over; what the LED shows now is the port's
    // own state (an unconfigured node blinks green).
    for (const auto& c : changes_of(0)) EXPECT_NE(c.state, LED_BOTH);
    media::cea709::detach(tester);
  });
  // The rate found is kept: the next start loads it without searching.
  b.write_boot_flash = false;
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product());
    EXPECT_TRUE(PortActive(0));
    EXPECT_TRUE(PortActive(1));
  });
  std::remove(b.backing_file.c_str());
}

void backbone_defaults() {
  InitDevConfig();
  deviceConfig.xcvr_cfg.backbone_mask = 0x01;
  deviceConfig.xcvr_cfg.backbone_id[0] = 2;
}

// Backbone mode: the real-time setup with the priority slot start at
// T x id + 3 (T the slot width) and the priority channel time behind it.
TEST(Xcvr, BackbonePortGetsItsPrioritySlots) {
  Board b;
  b.xcvr_type = 3;
  apptest::run(b, [] {
    ASSERT_TRUE(apptest::start_product([](BootArg& a) { a.pfnInitDevConfig = backbone_defaults; }));
    EXPECT_TRUE(PortActive(0));
    EXPECT_EQ(deviceConfig.xcvr_state.downloaded[0], 154u);
    EXPECT_EQ(deviceConfig.applied[0].flags, 0x05);  // backbone on, id 2
    EXPECT_EQ(deviceConfig.xcvr_state.downloaded[1], 114u);
    EXPECT_EQ(deviceConfig.applied[1].flags, 0x00);
    KdiConfig plain{};
    ASSERT_EQ(KdiSelectConfig(154, 1, &plain), KDI_OK);
    const uint32_t t = plain.W(7), k = plain.W(2);
    KdiConfig loaded{};
    ASSERT_EQ(KdiGetConfig(Port2Qn(0), &loaded, nullptr), KDI_OK);
    EXPECT_EQ(loaded.W(6), t * 2 + 3);
    EXPECT_EQ(loaded.W(5), 7 * t + std::max(std::max(t, 3u), 8 * k + 56) + 3 - (t * 2 + 3));
    EXPECT_EQ(loaded.b[4] & 1, 0);
  });
}

// The stored transceiver says "loaded", but the chip has nothing to keep
// (its stored node data is gone): the port is loaded again.
TEST(Xcvr, APortWhoseChipHasNothingToKeepIsLoaded) {
  Board b;
  b.backing_file = tavrotest::state_file("xcvr-keep");
  apptest::run(b, [] { ASSERT_TRUE(apptest::start_product()); });
  b.write_boot_flash = false;
  apptest::run(b, [] { ASSERT_EQ(TavroClearNVMem(0), 0); });
  apptest::run(b, [] {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apptest::start_product());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(PortActive(0));
    EXPECT_TRUE(PortActive(1));
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  });
  std::remove(b.backing_file.c_str());
}

}  // namespace
