// The board's LEDs: nine LEDs with up to two GPIO pins each (two colours,
// both on for the mixed colour).  Several users drive one LED at the same
// time through numbered request levels: the most urgent active level
// (the lowest number) decides what the LED shows, and a level can flash
// the LED once for a given time.  On the platforms with a shift register
// (8, 11, 15, 18) LEDs 1-4 sit behind it.
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"

// States: 0 off, 1 first colour, 2 second colour, 3 both.
constexpr uint32_t LED_OFF = 0;
constexpr uint32_t LED_FIRST = 1;
constexpr uint32_t LED_SECOND = 2;
constexpr uint32_t LED_BOTH = 3;
constexpr uint32_t LED_COUNT = 9;
constexpr uint32_t LED_FLASH_ACTIVITY = 7;  // switched by the flash file system

// A driver routine handles the LED when it returns non-zero.  Modes: 0 for
// state 0, 2, 3 and 4 for states 1-3; the flash file system calls it with
// 1 for on and 0 for off.
using LedDriver = int (*)(uint32_t led, uint32_t mode);

struct HwLed {
  int32_t pin1;          // first colour, -1 none
  int32_t pin2;          // second colour, -1 none
  uint32_t active_high;  // 1: lit when the pin is driven high
  LedDriver driver;
};
extern const HwLed hw_leds[LED_COUNT];

struct LedLevel {
  uint32_t active;
  uint32_t state;
};

struct LedCtrl {
  uint32_t current;    // the level shown
  uint32_t countdown;  // flash periods left, 0 = no flash
  uint32_t half;       // flash half-length in periods
  LedLevel* levels;    // max_reqs entries; the last is the default (off)
};

extern LedCtrl* led_ctrl;
extern uint32_t max_reqs;
extern uint32_t flash_timeout;   // the flash period in ms
extern rtems_id flash_timer_id;  // "fled": runs period by period while an LED flashes
extern uint8_t led_reg;          // image of the shift register
extern uint32_t platform_id;

int led_init(uint32_t levels, uint32_t period_ms);
void led_shutdown();
void led_set(uint32_t led, uint32_t level, uint32_t state);
void led_release(uint32_t led, uint32_t level);
void led_flash(uint32_t led, uint32_t level, uint32_t state, uint32_t duration_ms);
int KmpLed(uint32_t led, uint32_t mode);
void KmpLedInit();
void _refresh(uint32_t led, uint32_t state);
void _flash_timer_cb(rtems_id timer, void* user);

// The platform id from system tag 15 (2 bytes); 0 when it cannot be read.
uint32_t led_platform_tag();
// Platforms with the shift register.
bool led_has_shift_register(uint32_t platform);
