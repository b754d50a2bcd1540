// The wink: the two light patterns by product with their steps, the
// winked port's blinks (also of a port index without a port on the
// Brisa's pattern), one wink at a time, and indexes outside the table.
#include "firmware/app/wink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "firmware/app/boardstate.h"
#include "firmware/drivers/led.h"
#include "firmware/routing/ports.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/led_panel.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;
using Timeline = std::vector<std::pair<uint32_t, unsigned>>;  // ms after the request, state

// Two chip ports (the second only when asked) and the LED service.
void ports(bool second = true) {
  appConfig = {2, 0, 0, 0};
  ASSERT_EQ(PortMgmtInit(2), 0);
  for (int32_t p = 0; p < (second ? 2 : 1); ++p) {
    PortDesc d{};
    std::snprintf(d.device_name, sizeof d.device_name, "KdiPort%c", char('1' + p));
    d.xcvr_type = 4;
    d.port_class = PORT_CLASS_CHIP;
    ASSERT_EQ(PortAlloc(p, &d), 0);
  }
  ASSERT_EQ(led_init(11, 25), 0);
}

// What each LED showed from the request on: the last state of each
// millisecond (the two pins of a colour pair change one after the other),
// repeats left out.
std::map<unsigned, Timeline> winked(int32_t port, uint32_t ms = 6000) {
  apptest::sleep_ms(10);
  hw::led_panel::clear_changes();
  const uint64_t t0 = cpu::now_ns();
  Wink(port);
  apptest::sleep_ms(ms);
  std::map<unsigned, Timeline> out;
  std::map<unsigned, unsigned> shown;
  for (const auto& c : hw::led_panel::changes()) {
    Timeline& t = out[c.led];
    const uint32_t at = uint32_t((c.at_ns - t0) / 1000000);
    if (!t.empty() && t.back().first == at) t.pop_back();
    const unsigned before = t.empty() ? 0 : t.back().second;
    if (before != c.state) t.emplace_back(at, c.state);
  }
  return out;
}

// Six rounds of green, both, red in steps of 150 ms on every LED, off,
// then six blinks of the winked LED.
Timeline pattern_b_round() {
  Timeline t;
  for (uint32_t k = 0; k < 18; ++k) t.emplace_back(150 * k, k % 3 == 0 ? 1u : k % 3 == 1 ? 3u : 2u);
  t.emplace_back(2700, 0);
  return t;
}
Timeline blinks(uint32_t from, uint32_t count, uint32_t step) {
  Timeline t;
  for (uint32_t k = 0; k < count; ++k) {
    t.emplace_back(from + step + 2 * step * k, 3);
    t.emplace_back(from + 2 * step + 2 * step * k, 0);
  }
  return t;
}

TEST(Wink, BrisaRunsPatternB) {
  for (uint32_t device : {10u, 16u}) {
    Board b;
    b.device_id = device;
    apptest::run(b, [] {
      ports();
      auto t = winked(1);
      EXPECT_EQ(t[0], pattern_b_round());
      Timeline one = pattern_b_round();
      for (auto& s : blinks(2700, 6, 150)) one.push_back(s);
      EXPECT_EQ(t[1], one);
      EXPECT_EQ(iActiveWink, -1);
    });
  }
}

TEST(Wink, DravelMaxRunsPatternA) {
  Board b;
  b.device_id = 11;
  apptest::run(b, [] {
    ports();
    auto t = winked(0);
    // Port 1 forward, port 2 there and back (two steps), port 1 back and
    // forward again: three rounds of 400 ms.
    Timeline p1 = {{0, 3}, {100, 0}, {300, 3}, {500, 0}, {700, 3}, {900, 0}, {1100, 3}, {1200, 0}};
    for (auto& s : blinks(1200, 3, 100)) p1.push_back(s);
    EXPECT_EQ(t[0], p1);
    EXPECT_EQ(t[1], (Timeline{{100, 3}, {300, 0}, {500, 3}, {700, 0}, {900, 3}, {1100, 0}}));
  });
}

// Winking the index of a missing port: pattern A leaves out the blinks,
// pattern B blinks that LED all the same.
TEST(Wink, APortIndexWithoutAPort) {
  for (uint32_t device : {11u, 10u}) {
    Board b;
    b.device_id = device;
    apptest::run(b, [device] {
      ports(false);
      auto t = winked(1);
      EXPECT_EQ(t[1], device == 10 ? blinks(2700, 6, 150) : Timeline{}) << device;
      EXPECT_EQ(t[0].back(), (std::pair<uint32_t, unsigned>{device == 10 ? 2700u : 600u, 0}));
    });
  }
}

// A request while a wink runs changes nothing; one after it starts a new
// wink; the pattern's level goes, so the LED shows what was below it.
TEST(Wink, OneAtATimeAndTheLevelBelowComesBack) {
  apptest::run(Board{}, [] {
    ports();
    led_set(0, 8, LED_FIRST);
    apptest::sleep_ms(10);
    hw::led_panel::clear_changes();
    Wink(0);
    apptest::sleep_ms(1000);
    Wink(1);
    EXPECT_EQ(iActiveWink, 0);
    apptest::sleep_ms(4000);
    EXPECT_EQ(iActiveWink, -1);
    EXPECT_EQ(hw::led_panel::state(0), LED_FIRST);
    // Only port 1's LED blinked at the end.
    auto t = winked(1);
    EXPECT_EQ(t[1].size(), 19u + 12u);
    EXPECT_EQ(t[0].back(), (std::pair<uint32_t, unsigned>{4500, 1}));
  });
}

TEST(Wink, IndexesOutsideThePortTableDoNothing) {
  apptest::run(Board{}, [] {
    ports();
    for (int32_t port : {-1, 2, 99}) {
      auto t = winked(port, 500);
      EXPECT_TRUE(t.empty()) << port;
      EXPECT_EQ(iActiveWink, -1);
    }
  });
}

}  // namespace
