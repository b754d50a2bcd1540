// Start-up chain of the image: reset handler and interrupt entry.  The
// internal-RAM routines that the layers above call (tick handler, idle
// loop, delay loop) are iram, the executive's configuration tables
// exec_config; this header brings both in.
#pragma once

#include <cstdint>

#include "firmware/board/exec_config.h"
#include "firmware/board/iram.h"
#include "firmware/board/qn7k_hw.h"
#include "platform/executive/executive.h"

// Start environment: 0 normal, 2 started through the FPGA entry; 1 (never
// stored by the image) keeps the BSS.  Also indexes the CPU-load
// calibration table.
extern uint32_t bsp_environment;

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

// The remap register as the start code uses it.
constexpr uint32_t kRemapRegister = 0x54007400;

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
