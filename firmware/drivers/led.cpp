/*
 * Shows on each LED the state of its most urgent active request level, with an optional one-shot
 * flash laid over it. Setting, releasing and flashing change the level table with interrupts
 * disabled and pass the result to _refresh, which uses the shift register or drives the pins. A
 * single timer counts down the flashes of all LEDs and puts the current level's state back when
 * one ends. led_init must have succeeded first; without it requests are ignored.
 */
#include "firmware/drivers/led.h"

#include <cstdlib>
#include <initializer_list>

#include "firmware/board/bsp_hooks.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/util/timeh.h"
#include "platform/hw/bus.h"

// Pins 55 and 56 are the colours of LED 1 and also the clock and data of the shift register. On
// platforms with the register KmpLed handles LEDs 1-4 itself, so _refresh never drives these pins
// as colours there.
const HwLed hw_leds[LED_COUNT] = {
    {53, 54, 1, nullptr}, {55, 56, 1, KmpLed}, {57, 58, 1, KmpLed}, {59, 60, 1, KmpLed}, {61, 62, 1, KmpLed},
    {49, 50, 1, nullptr}, {-1, 48, 0, nullptr}, {63, -1, 1, nullptr}, {51, -1, 1, nullptr},
};

LedCtrl* led_ctrl = nullptr;
uint32_t max_reqs = 0;
uint32_t flash_timeout = 0;
rtems_id flash_timer_id = 0;
uint8_t led_reg = 0;
uint32_t platform_id = 0;

namespace {

constexpr uint32_t kPlatformIdTag = 15;  // the platform id, two bytes

constexpr unsigned kClockPin = 55;  // bank 3 bit 7
constexpr unsigned kDataPin = 56;   // bank 3 bit 8

rtems_interval g_period_ticks = 0;
// The flash timer runs on a grid of periods from led_init: a flash that
// starts between two periods has its first period end at the next point
// of the grid.  While no LED flashes the timer only comes back after
// kIdlePeriods periods (about 2^31 ticks), so that the grid is known
// across the wrap of the 32-bit tick count; g_grid is the last point met.
uint32_t g_grid = 0;
bool g_flashing = false;  // the timer runs period by period

uint32_t idle_ticks() {
  // The largest whole number of periods within 2^31 ticks, which keeps the idle timer on the grid.
  // A period of 50 ticks gives 42949672 periods, or 2147483600 ticks.
  const uint32_t n = 0x80000000u / g_period_ticks;
  return n * g_period_ticks;
}

void pin_drive(unsigned pin, bool high) {
  hw::wr32(qn7k_gpio_bank_base(pin) + (high ? QN7K_GPIO_SET : QN7K_GPIO_CLR), 1u << (pin & 15));
}

void pin_active(int32_t pin, bool active, bool active_high) {
  if (pin < 0) return;
  // An active-low LED inverts the level: switching it off drives the pin high.
  pin_drive(unsigned(pin), active == active_high);
}

uint32_t mode_of(uint32_t state) {
  static constexpr uint32_t kModes[4] = {0, 2, 3, 4};
  return kModes[state & 3];
}

void arm_timer(rtems_interval ticks) {
  if (flash_timer_id != 0) rtems_timer_fire_after(flash_timer_id, ticks, _flash_timer_cb, nullptr);
}

// A flash began: the timer now ends each period, the first at the next
// point of the grid.
void start_periods() {
  if (g_flashing || flash_timer_id == 0) return;
  g_flashing = true;
  // Unsigned subtraction stays right across the tick wrap. With the grid at 1000, a period of 50
  // and the time at 1120, 20 ticks of the period are gone and the timer is set for 30. Firing it
  // again replaces the long idle wait.
  const uint32_t since = rtems_clock_ticks_since_boot() - g_grid;
  arm_timer(rtems_interval(g_period_ticks - since % g_period_ticks));
}

bool valid(uint32_t led, uint32_t level) { return led_ctrl != nullptr && led < LED_COUNT && level < max_reqs; }

}  // namespace

uint32_t led_platform_tag() {
  uint8_t b[2];
  if (bsp_read_tag(kPlatformIdTag, b, 2) != 2) return 0;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8;
}

bool led_has_shift_register(uint32_t p) { return p == 8 || p == 11 || p == 15 || p == 18; }

void KmpLedInit() {
  // Zero means not known yet, so a failed read is tried again at the next call.
  if (platform_id == 0) platform_id = led_platform_tag();
}

int KmpLed(uint32_t led, uint32_t mode) {
  if (!led_has_shift_register(platform_id) || led < 1 || led > 4) return 0;
  // Each LED owns two bits of the image. LED 3 in mode 3 has shift 4 and bit value 2, which sets
  // 0x20.
  unsigned shift = 2 * (led - 1);
  led_reg = uint8_t(led_reg & ~(3u << shift));
  if (mode > 4) return 1;
  static constexpr uint8_t kBits[5] = {0, 1, 1, 2, 3};
  led_reg = uint8_t(led_reg | (kBits[mode] << shift));
  // All eight bits are sent for any change, highest first. Data is set while the clock is low and
  // taken over on the rising edge.
  for (int i = 7; i >= 0; --i) {
    pin_drive(kClockPin, false);
    pin_drive(kDataPin, (led_reg >> i) & 1);
    pin_drive(kClockPin, true);
  }
  return 1;
}

void _refresh(uint32_t led, uint32_t state) {
  const HwLed& l = hw_leds[led];
  // A driver that returns zero declines the LED, and its pins are then driven directly.
  if (l.driver != nullptr && l.driver(led, mode_of(state)) != 0) return;
  bool ah = l.active_high != 0;
  switch (state & 3) {
    case LED_FIRST:
      // The unwanted colour goes off before the wanted one comes on, so that the mixed colour does
      // not show in between.
      pin_active(l.pin2, false, ah);
      pin_active(l.pin1, true, ah);
      break;
    case LED_SECOND:
      pin_active(l.pin1, false, ah);
      pin_active(l.pin2, true, ah);
      break;
    case LED_BOTH:
      pin_active(l.pin2, true, ah);
      pin_active(l.pin1, true, ah);
      break;
    default:
      pin_active(l.pin1, false, ah);
      pin_active(l.pin2, false, ah);
      break;
  }
}

void _flash_timer_cb(rtems_id, void*) {
  g_grid = rtems_clock_ticks_since_boot();
  bool more = false;
  for (uint32_t i = 0; i < LED_COUNT && led_ctrl != nullptr; ++i) {
    LedCtrl& c = led_ctrl[i];
    if (c.countdown == 0) continue;
    --c.countdown;
    // With half 3 the countdown runs from 6: the flash state shows until it reaches 3, the LED is
    // dark until 0, and then the current level's state returns, including any change made during
    // the flash.
    if (c.countdown == c.half) {
      _refresh(i, LED_OFF);
    } else if (c.countdown == 0) {
      _refresh(i, c.levels[c.current].state);
    }
    more = more || c.countdown != 0;
  }
  g_flashing = more;
  arm_timer(more ? g_period_ticks : idle_ticks());
}

int led_init(uint32_t levels, uint32_t period_ms) {
  // The platform id must be known before the first _refresh, because KmpLed decides by it whether
  // the register exists.
  KmpLedInit();
  if (uint64_t(period_ms) * 1000 > 508400 || period_ms == 0 || led_ctrl != nullptr) return -1;
  uint32_t reqs = levels + 1;
  auto* ctrl = static_cast<LedCtrl*>(std::calloc(LED_COUNT, sizeof(LedCtrl)));
  if (ctrl == nullptr) return -1;
  for (uint32_t i = 0; i < LED_COUNT; ++i) {
    ctrl[i].levels = static_cast<LedLevel*>(std::calloc(reqs, sizeof(LedLevel)));
    if (ctrl[i].levels == nullptr) {
      for (uint32_t k = 0; k < i; ++k) std::free(ctrl[k].levels);
      std::free(ctrl);
      return -1;
    }
    // The extra last level is active from the start and cannot be released, so the search in
    // led_release always ends on a valid entry.
    ctrl[i].levels[levels] = LedLevel{1, LED_OFF};
    ctrl[i].current = levels;
  }
  rtems_id timer = 0;
  if (rtems_timer_create(rtems_build_name('f', 'l', 'e', 'd'), &timer) != RTEMS_SUCCESSFUL) {
    for (uint32_t k = 0; k < LED_COUNT; ++k) std::free(ctrl[k].levels);
    std::free(ctrl);
    return -1;
  }
  // The LED pins are outputs, all LEDs off to begin with.
  for (uint32_t i = 0; i < LED_COUNT; ++i) {
    const HwLed& l = hw_leds[i];
    for (int32_t pin : {l.pin1, l.pin2}) {
      // The pins are configured with their unlit level, low for active-high LEDs and high for the
      // others.
      if (pin >= 0) qn7k_gpio_cfg(unsigned(pin), QN7K_GPIO_F_OUTPUT | (l.active_high ? QN7K_GPIO_F_LOW : QN7K_GPIO_F_HIGH));
    }
  }
  max_reqs = reqs;
  flash_timeout = period_ms;
  g_period_ticks = rtems_interval(time_ms_to_ticks(period_ms));
  // A period shorter than one tick becomes one tick, since the grid arithmetic divides by it.
  if (g_period_ticks == 0) g_period_ticks = 1;
  led_reg = 0;
  led_ctrl = ctrl;
  flash_timer_id = timer;
  for (uint32_t i = 0; i < LED_COUNT; ++i) _refresh(i, LED_OFF);
  g_grid = rtems_clock_ticks_since_boot();
  g_flashing = false;
  if (rtems_timer_fire_after(timer, idle_ticks(), _flash_timer_cb, nullptr) != RTEMS_SUCCESSFUL) {
    led_shutdown();
    return -1;
  }
  return 0;
}

void led_shutdown() {
  if (led_ctrl == nullptr) return;
  // The timer goes first so that no callback runs on memory about to be freed. The pointer is then
  // cleared with interrupts off, which makes valid() refuse later requests, and only after that is
  // the memory released.
  if (flash_timer_id != 0) rtems_timer_delete(flash_timer_id);
  flash_timer_id = 0;
  rtems_interrupt_level level = rtems_interrupt_disable();
  LedCtrl* ctrl = led_ctrl;
  led_ctrl = nullptr;
  rtems_interrupt_enable(level);
  for (uint32_t i = 0; i < LED_COUNT; ++i) std::free(ctrl[i].levels);
  std::free(ctrl);
  max_reqs = 0;
}

void led_set(uint32_t led, uint32_t level, uint32_t state) {
  rtems_interrupt_level irq = rtems_interrupt_disable();
  if (valid(led, level)) {
    LedCtrl& c = led_ctrl[led];
    c.levels[level] = LedLevel{1, state & 3};
    // A less urgent level is only stored. With level 2 shown, setting level 1 takes over, while
    // setting level 3 waits until the levels before it are released.
    if (level <= c.current) {
      c.current = level;
      // A running flash is not disturbed; the timer shows the new state when the flash ends.
      if (c.countdown == 0) _refresh(led, state & 3);
    }
  }
  rtems_interrupt_enable(irq);
}

void led_release(uint32_t led, uint32_t level) {
  rtems_interrupt_level irq = rtems_interrupt_disable();
  if (valid(led, level) && level != max_reqs - 1) {
    LedCtrl& c = led_ctrl[led];
    c.levels[level].active = 0;
    // Releasing a level that is not shown just marks it inactive; otherwise the next active level
    // in order takes its place.
    if (level == c.current) {
      uint32_t next = level + 1;
      while (next < max_reqs - 1 && !c.levels[next].active) ++next;
      c.current = next;
      if (c.countdown == 0) _refresh(led, c.levels[next].state);
    }
  }
  rtems_interrupt_enable(irq);
}

void led_flash(uint32_t led, uint32_t level, uint32_t state, uint32_t duration_ms) {
  rtems_interrupt_level irq = rtems_interrupt_disable();
  if (valid(led, level)) {
    LedCtrl& c = led_ctrl[led];
    // Rounded up to whole periods: 120 ms at a 50 ms period gives 3, so the flash lasts 3 periods
    // lit and 3 dark. A request is dropped if its level is not more urgent than the shown one or a
    // flash is already running.
    uint32_t half = (duration_ms + flash_timeout - 1) / flash_timeout;
    // A flash of no length shows nothing (its state would otherwise stay
    // on the LED with no flash running to end it).
    if (level < c.current && c.countdown == 0 && half != 0) {
      c.half = half;
      _refresh(led, state & 3);
      c.countdown = 2 * half;
      start_periods();
    }
  }
  rtems_interrupt_enable(irq);
}
