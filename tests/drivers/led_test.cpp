#include <gtest/gtest.h>

#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/led.h"
#include "firmware/storage/systag.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/sysctl.h"
#include "tests/support/exec_fixture.h"

namespace {

void board(unsigned platform) {
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::gpio::attach();
  hw::led_panel::attach(platform);
  platform_id = platform;
  led_reg = 0;
}

void unboard() {
  led_shutdown();
  hw::led_panel::detach();
  hw::gpio::detach();
  platform_id = 0;
}

unsigned shown(unsigned led) { return hw::led_panel::state(led); }

TEST(Led, MostUrgentActiveLevelDecides) {
  testenv::run_in_executive([] {
    board(7);
    ASSERT_EQ(led_init(3, 100), 0);
    EXPECT_EQ(max_reqs, 4u);
    EXPECT_EQ(shown(0), LED_OFF);
    led_set(0, 2, LED_FIRST);
    EXPECT_EQ(shown(0), LED_FIRST);
    led_set(0, 1, LED_SECOND);
    EXPECT_EQ(shown(0), LED_SECOND);
    led_set(0, 2, LED_BOTH);  // a less urgent level only remembers
    EXPECT_EQ(shown(0), LED_SECOND);
    led_release(0, 1);
    EXPECT_EQ(shown(0), LED_BOTH);
    led_release(0, 2);
    EXPECT_EQ(shown(0), LED_OFF);
    // Out of range: ignored.
    led_set(9, 0, LED_FIRST);
    led_set(0, 4, LED_FIRST);
    led_release(0, 3);  // the default level stays
    EXPECT_EQ(shown(0), LED_OFF);
    EXPECT_EQ(led_ctrl[0].current, 3u);
    unboard();
  });
}

TEST(Led, EveryLedOnItsPins) {
  testenv::run_in_executive([] {
    board(7);
    ASSERT_EQ(led_init(2, 100), 0);
    for (unsigned led = 0; led < LED_COUNT; ++led) {
      led_set(led, 0, LED_BOTH);
      unsigned expect = (hw_leds[led].pin1 >= 0 ? 1u : 0u) | (hw_leds[led].pin2 >= 0 ? 2u : 0u);
      EXPECT_EQ(shown(led), expect) << led;
      led_set(led, 0, LED_SECOND);
      EXPECT_EQ(shown(led), hw_leds[led].pin2 >= 0 ? 2u : 0u) << led;
      led_release(led, 0);
      EXPECT_EQ(shown(led), LED_OFF) << led;
    }
    // LED 6 is lit by a low pin.
    led_set(6, 0, LED_SECOND);
    EXPECT_FALSE(hw::gpio::pin_output_level(48));
    // Platform 7 has no shift register: the driver routine declines.
    EXPECT_EQ(KmpLed(1, 2), 0);
    unboard();
  });
}

TEST(Led, ShiftRegisterOnTheLargerPlatforms) {
  for (unsigned platform : {8u, 11u, 15u, 18u}) {
    testenv::run_in_executive([&] {
      board(platform);
      ASSERT_EQ(led_init(2, 100), 0);
      led_set(1, 0, LED_FIRST);
      led_set(2, 0, LED_SECOND);
      led_set(4, 0, LED_BOTH);
      EXPECT_EQ(led_reg, 0xC9);  // 11 00 10 01
      EXPECT_EQ(hw::led_panel::shift_register(), 0xC9);
      EXPECT_EQ(shown(1), LED_FIRST);
      EXPECT_EQ(shown(2), LED_SECOND);
      EXPECT_EQ(shown(3), LED_OFF);
      EXPECT_EQ(shown(4), LED_BOTH);
      led_release(2, 0);
      EXPECT_EQ(shown(2), LED_OFF);
      EXPECT_EQ(KmpLed(3, 5), 1);  // unknown mode: bits cleared, nothing shifted
      EXPECT_EQ(KmpLed(0, 2), 0);
      unboard();
    });
  }
}

TEST(Led, FlashShowsItsStateThenOffThenTheLevel) {
  testenv::run_in_executive([] {
    board(7);
    ASSERT_EQ(led_init(3, 100), 0);
    led_set(0, 2, LED_FIRST);
    hw::led_panel::clear_changes();
    uint64_t t0 = cpu::now_ns();
    led_flash(0, 0, LED_BOTH, 250);  // 3 periods each
    EXPECT_EQ(shown(0), LED_BOTH);
    led_set(0, 1, LED_SECOND);  // changes the level, not what the flash shows
    EXPECT_EQ(shown(0), LED_BOTH);
    led_flash(0, 0, LED_OFF, 100);  // a flash already runs: ignored
    rtems_task_wake_after(700);
    auto ch = hw::led_panel::changes();
    // (period, state) of LED 0; a change of both pins passes through one
    // of them for a moment, which is not counted.
    std::vector<std::pair<unsigned, unsigned>> seen;
    uint64_t last = 0;
    for (const auto& c : ch) {
      if (c.led != 0) continue;
      if (!seen.empty() && c.at_ns - last < 10000) seen.pop_back();
      seen.emplace_back(unsigned((c.at_ns - t0 + 50000000) / 100000000), c.state);
      last = c.at_ns;
    }
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned, unsigned>>{{0, LED_BOTH}, {3, LED_OFF}, {6, LED_SECOND}}));
    // At or below the current level: no flash.
    hw::led_panel::clear_changes();
    led_flash(0, 1, LED_FIRST, 300);
    led_flash(0, 2, LED_FIRST, 300);
    // No length: nothing shown, nothing left on the LED.
    led_flash(0, 0, LED_FIRST, 0);
    rtems_task_wake_after(400);
    EXPECT_TRUE(hw::led_panel::changes().empty());
    EXPECT_EQ(shown(0), LED_SECOND);
    unboard();
  });
}

// The flash timer keeps its grid of periods from led_init: a flash that
// starts inside a period, or after a long time without one, ends its
// halves on the grid's points, as a timer that never stopped would.
TEST(Led, FlashesKeepTheGridOfPeriods) {
  testenv::run_in_executive([] {
    board(7);
    ASSERT_EQ(led_init(3, 100), 0);
    const uint32_t t0 = rtems_clock_ticks_since_boot();
    const uint64_t ns0 = cpu::now_ns();
    struct Case {
      uint32_t start, ms;  // ticks after led_init; the flash's length
      uint32_t off;        // when it turns off
    } cases[] = {
        {30, 250, 300},      // 3 periods each, the first ends at 100
        {700, 150, 900},     // on a point: the first period is a whole one
        {60050, 150, 60200},  // a minute later
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.start);
      rtems_task_wake_after(t0 + c.start - rtems_clock_ticks_since_boot());
      hw::led_panel::clear_changes();
      led_flash(0, 0, LED_FIRST, c.ms);
      rtems_task_wake_after(2 * (c.off - c.start) + 100);
      std::vector<std::pair<unsigned, unsigned>> seen;
      for (const auto& ch : hw::led_panel::changes()) {
        if (ch.led == 0) seen.emplace_back(unsigned((ch.at_ns - ns0 + 500000) / 1000000), ch.state);
      }
      EXPECT_EQ(seen, (std::vector<std::pair<unsigned, unsigned>>{{c.start, LED_FIRST}, {c.off, LED_OFF}}));
    }
    unboard();
  });
}

// While no LED flashes the flash timer does not wake an idle board, nor
// the host's process.  The wake-ups are counted by what the board did; the
// host's sleeps can only be fewer when a loaded host falls behind.
TEST(Led, NoFlashNoWakeUps) {
  uint64_t idle = 0, idle_sleeps = 0, flashing = 0;
  testenv::run_in_executive([&] {
    board(7);
    ASSERT_EQ(led_init(3, 25), 0);
    rtems_task_wake_after(1);
    uint64_t w0 = cpu::idle_wakes(), s0 = cpu::idle_sleeps();
    rtems_task_wake_after(300);
    idle = cpu::idle_wakes() - w0;
    idle_sleeps = cpu::idle_sleeps() - s0;
    led_flash(0, 0, LED_FIRST, 100);
    w0 = cpu::idle_wakes();
    rtems_task_wake_after(300);
    flashing = cpu::idle_wakes() - w0;
    unboard();
  }, {.fast = false});
  EXPECT_LE(idle, 2u) << "the flash timer runs with nothing to flash";
  EXPECT_LE(idle_sleeps, 2u) << "the host is woken with nothing to flash";
  EXPECT_GE(flashing, 8u);  // one a period while the flash runs (200 ms)
}

TEST(Led, FlashPeriodLimit) {
  testenv::run_in_executive([] {
    board(7);
    EXPECT_EQ(led_init(3, 509), -1);
    EXPECT_EQ(led_init(3, 508), 0);
    EXPECT_EQ(flash_timeout, 508u);
    led_shutdown();
    EXPECT_EQ(led_ctrl, nullptr);
    led_shutdown();  // again: nothing to do
    led_set(0, 0, LED_FIRST);  // not initialised: ignored
    unboard();
  });
}

TEST(Led, FlashActivityLedThroughTheTable) {
  testenv::run_in_executive([] {
    board(7);
    ASSERT_EQ(led_init(2, 100), 0);
    // As the flash file system switches it: no driver routine, so the
    // entry's pin is driven by its polarity.
    const HwLed& l = hw_leds[LED_FLASH_ACTIVITY];
    EXPECT_EQ(l.driver, nullptr);
    ASSERT_EQ(l.pin1, 63);
    hw::wr32(qn7k_gpio_bank_base(63) + (l.active_high ? QN7K_GPIO_SET : QN7K_GPIO_CLR), 1u << (63 & 15));
    EXPECT_EQ(shown(LED_FLASH_ACTIVITY), LED_FIRST);
    hw::wr32(qn7k_gpio_bank_base(63) + (l.active_high ? QN7K_GPIO_CLR : QN7K_GPIO_SET), 1u << (63 & 15));
    EXPECT_EQ(shown(LED_FLASH_ACTIVITY), LED_OFF);
    unboard();
  });
}

TEST(Led, PlatformIdFromItsTag) {
  testenv::run_in_executive([] {
    board(0);
    static uint8_t area[1024];
    ASSERT_EQ(_systag_init_on(area, sizeof area), 0);
    EXPECT_EQ(led_platform_tag(), 0u);  // no tag: the default
    const uint8_t id[2] = {11, 0};
    ASSERT_GE(_systag_write_ext(SYSTAG_PLATFORM_ID, id, 2, SYSTAG_STORE_RAM), 0);
    EXPECT_EQ(led_platform_tag(), 11u);
    platform_id = 0;
    KmpLedInit();
    EXPECT_EQ(platform_id, 11u);
    _systag_cleanup();
    unboard();
  });
}

}  // namespace
