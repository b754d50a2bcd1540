// Start-up chain of the image: reset handler, interrupt entry, tick
// handler, idle loop and the executive's configuration tables.
#pragma once

#include <cstdint>

#include "firmware/board/qn7k_hw.h"
#include "platform/executive/executive.h"

// Start environment: 0 normal, 2 started through the FPGA entry; 1 (never
// stored by the image) keeps the BSS.  Also indexes the CPU-load
// calibration table.
extern uint32_t bsp_environment;

// Counters read by the CPU-load meter.
extern volatile uint32_t Clock_driver_ticks;
extern volatile uint32_t bsp_idle_cnt;

// The private zero word the interval-timer tick pointer starts at.
extern volatile uint32_t qn7k_pit_tickptr_default;

// The executive's configuration (copied to BSP_Configuration by bsp_start).
extern rtems_configuration_table Configuration;
extern rtems_api_configuration_table rtems_api_config;
extern rtems_driver_address_table device_drivers[2];
extern rtems_initialization_tasks_table initial_tasks[1];

// Mode stack table: {low end, high end, fill word, CPSR}, ended by a row
// whose low end is 0.
struct ModeStackRow {
  uint32_t* low;
  uint32_t* high;
  uint32_t fill;
  uint32_t cpsr;
};
constexpr uint32_t _SVC_STACK_SIZE = 256;
constexpr uint32_t _ABORT_STACK_SIZE = 256;
constexpr uint32_t _FIQ_STACK_SIZE = 256;
constexpr uint32_t _IRQ_STACK_SIZE = 4096;
constexpr uint32_t _UNDEF_STACK_SIZE = 256;
constexpr uint32_t _USER_STACK_SIZE = 8192;
extern const ModeStackRow mode_stack_table[7];

// Size of the internal-RAM image and where the delay calibration sits.
constexpr uint32_t _iram_copy_size = 0xBC0;
constexpr uint32_t kIramDelayLoopsAddr = 0x54000000 + _iram_copy_size;

// The interrupt controller and remap register as the start code uses them.
constexpr uint32_t kRemapRegister = 0x54007400;
constexpr uint32_t kIcBase = 0x54006400;
constexpr uint32_t kIcIstat = kIcBase + 0x20;
constexpr uint32_t kIcIvec = kIcBase + 0x24;
constexpr uint32_t kPitVector = 29;

// Entry points.
[[noreturn]] void _reset_handler();
[[noreturn]] void _reset_handler_dbg();
[[noreturn]] void _reset_handler_fpga9ej();
void _memset64(uint32_t* start, uint32_t* end, uint32_t value);
void _memcpy64(void* dst, const void* src, uint32_t length);
void _irq_handler();
void _swi_handler();
void _fiq_handler();
void _ISR_Dispatch_arm();
void Clock_isr(rtems_vector_number vector);
[[noreturn]] void bsp_idle_loop();
uint64_t qn7k_pit_ticks64(uint32_t timer);
uint32_t qn7k_pit_ticks32(uint32_t timer);
void user_main(rtems_task_argument arg);

