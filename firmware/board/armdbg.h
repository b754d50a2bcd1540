// ARM debug helpers: finding out at start whether a debugger is attached
// (debug communication channel, semihosting, a host reading the channel),
// the FIQ handler installer, and processor-state helpers with Thumb entries.
#pragma once

#include <cstdint>

// Debug facilities found at start.
constexpr uint32_t ARM_DBG_DCC = 0x1;         // the channel's registers exist
constexpr uint32_t ARM_DBG_SEMIHOST = 0x2;    // semihosting calls are answered
constexpr uint32_t ARM_DBG_HOST_READS = 0x4;  // a host reads words written to the channel
extern uint32_t arm_dbg_mask;

void arm_dbg_init(uint32_t word, uint32_t turns);
int arm_dbgen();
int arm_semihosting_works();
int arm_dcc_works(uint32_t word, uint32_t turns);

// Installs a FIQ handler: 0 makes FIQ return at once; length 0 jumps to the
// handler from the vector; otherwise length bytes of handler code are
// copied to the vector to run in place.  1, or 0 for a handler address
// that is not a multiple of 4 or code that does not fit below the handler
// address table.
using arm_fiq_handler = void (*)();
int arm_fiq_handler_set(arm_fiq_handler handler, uint32_t length);

// Processor state.  CPSR control byte: bit 7 I (IRQ masked), bit 6 F (FIQ
// masked), bits 0-4 the mode.
uint32_t arm_irq_disable_thumb();
uint32_t arm_irqfiq_disable_thumb();
void arm_write_cpsr_thumb(uint32_t value);
uint32_t arm_read_cpsr_thumb();
void arm_irq_flash_thumb(uint32_t value);
uint32_t arm_irq_get_level_thumb();
void arm_irq_set_level_thumb(uint32_t level);
// The six registers banked in FIQ mode (r8-r12 and the stack pointer).
void arm_fiq_regs_get(uint32_t regs[6]);
void arm_fiq_regs_set(const uint32_t regs[6]);
void arm_fiq_regs_get_thumb(uint32_t regs[6]);
void arm_fiq_regs_set_thumb(const uint32_t regs[6]);
// The debug communication channel.
uint32_t arm_dcc_poll_thumb();
void arm_dcc_write_thumb(uint32_t word);
uint32_t arm_dcc_read_thumb();
