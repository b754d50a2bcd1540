// Digital inputs of the board (DIP switches, status button, two further
// inputs): a caller asks to be told when an input reaches a state, and is
// called at once when the input is already there, or later from the
// input's interrupt or from a polling timer.  Each callback is called once.
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"

constexpr uint32_t DINPUT_COUNT = 10;
constexpr uint32_t DINPUT_BUTTON = 7;  // the status button
constexpr uint32_t DINPUT_MAX_WAITERS = 16;

struct HwSwitch {
  uint32_t pin;
  uint32_t active_level;          // the pin level at which the state is 1
  int (*read)(uint32_t input);    // the state, when the input has its own reader
  uint32_t poll;                  // polled instead of interrupt-driven
};
extern const HwSwitch hw_switch[DINPUT_COUNT];

using DinputCallback = void (*)(uint32_t input, uint32_t state, uintptr_t user);

struct DinputWaiter {
  DinputCallback callback;
  uintptr_t user;
};

constexpr uint32_t DINPUT_MODE_NONE = 0;
constexpr uint32_t DINPUT_MODE_IRQ = 1;
constexpr uint32_t DINPUT_MODE_POLL = 2;

struct DinputRec {
  uint32_t mode;
  uint32_t vector;
  uint32_t count;    // waiting callbacks
  uint32_t awaited;  // the state they wait for
  DinputWaiter waiters[DINPUT_MAX_WAITERS];
};
extern DinputRec _dinput_table[DINPUT_COUNT];

// The polling timer "SBTN" (0 when no input is polled).
extern rtems_id _dinput_poll_tmr;

int dinput_init();
int dinput_shutdown();
// State 0 or 1, or -1 for the state other than the present one.
int dinput_reg_cb(uint32_t input, int32_t state, DinputCallback callback, uintptr_t user);

// The present state of an input (0 or 1).
uint32_t _dinput_state(uint32_t input);
void _dinput_isr(rtems_vector_number vector);
void _dinput_poll_cb(rtems_id timer, void* user);
