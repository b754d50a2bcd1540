// The code and data of the internal-RAM image that the drivers, the hooks
// and the CPU-load meter use: the tick handler and its counter, the idle
// loop and its counter, the calibrated delay loop, the memory-controller
// store and the interval-timer reader.
#pragma once

#include <cstdint>

#include "platform/executive/executive.h"

// The interrupt controller as the internal-RAM code uses it.
constexpr uint32_t kIcBase = 0x54006400;
constexpr uint32_t kIcIstat = kIcBase + 0x20;
constexpr uint32_t kIcIvec = kIcBase + 0x24;
constexpr uint32_t kPitVector = 29;

// Counters read by the CPU-load meter.
extern volatile uint32_t Clock_driver_ticks;
extern volatile uint32_t bsp_idle_cnt;

// The private zero word the interval-timer tick pointer starts at.
extern volatile uint32_t qn7k_pit_tickptr_default;

// {tick counter, ISTAT}: read by the timer reader below; the tick pointer
// starts at the private zero word.
struct qn7k_pit_tickptr_rec {
  volatile uint32_t* ticks;
  uint32_t istat;
};
extern qn7k_pit_tickptr_rec qn7k_pit_tickptr;

// Turns of qn7k_clk_delay_raw per microsecond: system clock / 5,000,000, >= 1.
extern volatile uint32_t qn7k_delay_loops_per_us;

// Busy loop of n turns; waits until the memory controller is idle, then
// stores a word.
void qn7k_clk_delay_raw(uint32_t n);
void qn7k_mpmc_w32(uint32_t addr, uint32_t value);

// The tick: counts Clock_driver_ticks and announces the tick to the executive.
void Clock_isr(rtems_vector_number vector);
// The body of the executive's idle task: counts bsp_idle_cnt, never returns.
[[noreturn]] void bsp_idle_loop();
// Timer counts since start of a periodic timer (its registers {count, reload}).
uint64_t qn7k_pit_ticks64(uint32_t timer);
uint32_t qn7k_pit_ticks32(uint32_t timer);
