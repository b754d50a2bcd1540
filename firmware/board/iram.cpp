// The internal-RAM routines and data that the layers above the start code
// call.  On the board they run from internal RAM, so that their speed does
// not depend on external-memory wait states and they survive the memory
// controller's reconfiguration.
#include "firmware/board/iram.h"

#include "platform/executive/cpu.h"
#include "platform/hw/bus.h"

volatile uint32_t Clock_driver_ticks = 0;
volatile uint32_t bsp_idle_cnt = 0;
volatile uint32_t qn7k_pit_tickptr_default = 0;
qn7k_pit_tickptr_rec qn7k_pit_tickptr = {&qn7k_pit_tickptr_default, kIcIstat};
volatile uint32_t qn7k_delay_loops_per_us;

void Clock_isr(rtems_vector_number) {
  Clock_driver_ticks = Clock_driver_ticks + 1;
  rtems_clock_tick();
}

void bsp_idle_loop() {
  uint32_t count = 0;
  for (;;) {
    count += cpu::idle_wait();
    bsp_idle_cnt = count;
  }
}

void qn7k_clk_delay_raw(uint32_t n) {
  // One turn of the delay loop is a few instructions; the simulated CPU
  // accounts for it in time.
  if (n == 0) n = 1;
  uint32_t per_us = qn7k_delay_loops_per_us != 0 ? qn7k_delay_loops_per_us : 1;
  cpu::spend_ns(uint64_t(n) * 1000 / per_us);
}

void qn7k_mpmc_w32(uint32_t address, uint32_t value) {
  while (hw::rd32(0x54003004) & 1) {
  }
  hw::wr32(address, value);
}

uint64_t qn7k_pit_ticks64(uint32_t timer) {
  uint32_t level = cpu::irq_disable();
  uint32_t count = hw::rd32(timer);
  uint32_t reload = hw::rd32(timer + 4);
  uint64_t ticks = *qn7k_pit_tickptr.ticks;
  if (hw::rd32(qn7k_pit_tickptr.istat) & (1u << kPitVector)) {
    count = hw::rd32(timer);
    ++ticks;
  }
  cpu::irq_restore(level);
  return ticks * (uint64_t(reload) + 1) + (reload - count);
}

uint32_t qn7k_pit_ticks32(uint32_t timer) { return uint32_t(qn7k_pit_ticks64(timer)); }
