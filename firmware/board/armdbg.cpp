/*
 * Probes at start which debug facilities answer, records them as bits in arm_dbg_mask, and offers
 * processor-state and FIQ helpers. The processor state is assembled rather than read: the IRQ bit
 * comes from the executive's interrupt level and the FIQ bit from g_fiq_masked. The disable
 * functions return the state before the change, and a caller hands that value to
 * arm_write_cpsr_thumb to undo it, so such pairs can nest.
 */
#include "firmware/board/armdbg.h"

#include <cstring>

#include "firmware/board/qn7k_hw.h"
#include "platform/executive/executive.h"
#include "platform/hw/bus.h"
#include "platform/hw/dbgunit.h"

uint32_t arm_dbg_mask;

namespace {

constexpr uint32_t kUndefVector = 0x04;
constexpr uint32_t kFiqVector = 0x1C;
constexpr uint32_t kHandlerTable = 0x1E0;  // the vectors' handler addresses
constexpr uint32_t kReturnNext = 0xE1B0F00E;  // movs pc, lr
constexpr uint32_t kFiqReturn = 0xE25EF004;   // subs pc, lr, #4
constexpr uint32_t kLoadPcNext = 0xE51FF004;  // ldr pc, [pc, #-4]

// The F bit has no other user on this board; it is kept here.
uint32_t g_fiq_masked = 0;
uint32_t g_fiq_regs[6];

// The exception vectors are at address 0 once internal RAM is remapped
// there; before that there is nothing to patch.
bool vectors_present() { return hw::bus_is_mapped(kUndefVector); }

}  // namespace

// The probe may hit an undefined instruction, so the undefined vector is replaced for its duration
// by a plain return, and the result then keeps its all-ones preset. Interrupts stay masked until
// the saved vector is back.
int arm_dbgen() {
  uint32_t cpsr = arm_irqfiq_disable_thumb();
  bool patch = vectors_present();
  uint32_t saved = patch ? hw::rd32(kUndefVector) : 0;
  if (patch) hw::wr32(kUndefVector, kReturnNext);
  uint32_t value = 0xFFFFFFFFu;
  if (!hw::dbgunit::dcc_ctrl(&value)) value = 0xFFFFFFFFu;  // undefined: returns to the next instruction
  if (patch) hw::wr32(kUndefVector, saved);
  arm_write_cpsr_thumb(cpsr);
  return value != 0xFFFFFFFFu ? 1 : 0;
}

// An unanswered call gives back its own operation number, so any other result counts as an answer.
int arm_semihosting_works() {
  uintptr_t block[1] = {0};
  uint32_t r = hw::dbgunit::semihost(hw::dbgunit::SYS_FLEN, block);
  return r != hw::dbgunit::SYS_FLEN ? 1 : 0;
}

// Bit 1 of the control word stays set until a host has taken the word, so turns must be long
// enough for a host to react.
int arm_dcc_works(uint32_t word, uint32_t turns) {
  hw::dbgunit::dcc_write(word);
  if (turns > 0) qn7k_clk_delay_raw(turns);
  uint32_t ctrl = 0;
  if (!hw::dbgunit::dcc_ctrl(&ctrl)) return 0;
  return (ctrl & 2) == 0 ? 1 : 0;
}

void arm_dbg_init(uint32_t word, uint32_t turns) {
  if (!arm_dbgen()) {
    arm_dbg_mask = 0;
    return;
  }
  uint32_t mask = ARM_DBG_DCC;
  if (arm_semihosting_works()) mask |= ARM_DBG_SEMIHOST;
  if (arm_dcc_works(word, turns)) mask |= ARM_DBG_HOST_READS;
  arm_dbg_mask = mask;
}

int arm_fiq_handler_set(arm_fiq_handler handler, uint32_t length) {
  auto addr = reinterpret_cast<uintptr_t>(handler);
  if (addr % 4 != 0) return 0;
  // At most 0x1E0 - 0x1C = 0x1C4 (452) bytes fit before the handler addresses.
  if (length > kHandlerTable - kFiqVector) return 0;
  if (handler == nullptr) {
    hw::wr32(kFiqVector, kFiqReturn);
  } else if (length == 0) {
    // The program counter reads 8 ahead, so this loads from 0x1C + 8 - 4 = 0x20, the word written
    // next.
    hw::wr32(kFiqVector, kLoadPcNext);
    hw::wr32(kFiqVector + 4, uint32_t(addr));
  } else {
    const auto* code = reinterpret_cast<const uint8_t*>(addr);
    for (uint32_t i = 0; i < length; ++i) hw::wr8(kFiqVector + i, code[i]);
  }
  return 1;
}

uint32_t arm_read_cpsr_thumb() {
  rtems_interrupt_level level = rtems_interrupt_disable();
  rtems_interrupt_enable(level);
  // With IRQ masked and FIQ open this gives 0x9F.
  return 0x1F | (level != 0 ? 0x80u : 0u) | (g_fiq_masked ? 0x40u : 0u);
}

void arm_write_cpsr_thumb(uint32_t value) {
  g_fiq_masked = (value & 0x40) != 0 ? 1 : 0;
  if (value & 0x80) {
    rtems_interrupt_disable();
  } else {
    rtems_interrupt_enable(0);
  }
}

uint32_t arm_irq_disable_thumb() {
  uint32_t old = arm_read_cpsr_thumb();
  rtems_interrupt_disable();
  return old;
}

uint32_t arm_irqfiq_disable_thumb() {
  uint32_t old = arm_read_cpsr_thumb();
  rtems_interrupt_disable();
  g_fiq_masked = 1;
  return old;
}

void arm_irq_flash_thumb(uint32_t value) {
  uint32_t old = arm_read_cpsr_thumb();
  arm_write_cpsr_thumb(value);
  arm_write_cpsr_thumb(old);
}

// Bit 1 of the level is IRQ masked, bit 0 FIQ masked; 3 means both.
uint32_t arm_irq_get_level_thumb() { return (arm_read_cpsr_thumb() >> 6) & 3; }

void arm_irq_set_level_thumb(uint32_t level) {
  uint32_t cpsr = arm_read_cpsr_thumb() & ~0xC0u;
  arm_write_cpsr_thumb(cpsr | ((level & 3) << 6));
}

void arm_fiq_regs_get(uint32_t regs[6]) {
  uint32_t cpsr = arm_irqfiq_disable_thumb();
  std::memcpy(regs, g_fiq_regs, sizeof g_fiq_regs);
  arm_write_cpsr_thumb(cpsr);
}

void arm_fiq_regs_set(const uint32_t regs[6]) {
  uint32_t cpsr = arm_irqfiq_disable_thumb();
  std::memcpy(g_fiq_regs, regs, sizeof g_fiq_regs);
  arm_write_cpsr_thumb(cpsr);
}

void arm_fiq_regs_get_thumb(uint32_t regs[6]) { arm_fiq_regs_get(regs); }
void arm_fiq_regs_set_thumb(const uint32_t regs[6]) { arm_fiq_regs_set(regs); }

uint32_t arm_dcc_poll_thumb() {
  uint32_t v = 0;
  return hw::dbgunit::dcc_ctrl(&v) ? v : 0;
}

void arm_dcc_write_thumb(uint32_t word) { hw::dbgunit::dcc_write(word); }

uint32_t arm_dcc_read_thumb() {
  uint32_t v = 0;
  return hw::dbgunit::dcc_read(&v) ? v : 0;
}
