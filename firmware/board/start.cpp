// Start-up chain: from the reset vector to the executive's start, and the
// interrupt entry that runs from internal RAM on the board (the routines
// of internal RAM that other layers call are iram).
//
// On the simulated board the processor's mode stacks are not used by the
// host (handlers run on the interrupted task's stack), but the table and
// its fill pattern are kept so that stack use can be inspected.
#include "firmware/board/start.h"

#include <cstring>

#include "firmware/board/bsp_hooks.h"
#include "firmware/board/qn7k_hw.h"
#include "platform/executive/cpu.h"
#include "platform/hw/bus.h"
#include "platform/hw/trace.h"

uint32_t bsp_environment = 0;

namespace {

constexpr uint32_t kFill = 0xDEADBEEF;

// The mode stacks, from low to high: supervisor, undefined, abort, IRQ, FIQ,
// system.
uint32_t svc_stack[_SVC_STACK_SIZE / 4];
uint32_t undef_stack[_UNDEF_STACK_SIZE / 4];
uint32_t abort_stack[_ABORT_STACK_SIZE / 4];
uint32_t irq_stack[_IRQ_STACK_SIZE / 4];
uint32_t fiq_stack[_FIQ_STACK_SIZE / 4];
uint32_t user_stack[_USER_STACK_SIZE / 4];

template <size_t N>
constexpr ModeStackRow row(uint32_t (&s)[N], uint32_t cpsr) {
  return ModeStackRow{s, s + N, kFill, cpsr};
}

// The start chain on the board's trace port.
void trace(const char* step) { hw::trace::line("boot", "%s", step); }

}  // namespace

const ModeStackRow mode_stack_table[7] = {
    row(svc_stack, 0xD3),   row(abort_stack, 0xD7), row(fiq_stack, 0xD1),  row(irq_stack, 0xD2),
    row(undef_stack, 0xDB), row(user_stack, 0xDF),  ModeStackRow{nullptr, nullptr, 0, 0},
};

void _memset64(uint32_t* start, uint32_t* end, uint32_t value) {
  while (start < end) {
    for (int i = 0; i < 16 && start < end; ++i) *start++ = value;
  }
}

void _memcpy64(void* dst, const void* src, uint32_t length) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (uint32_t done = 0; done < length; done += 64) std::memcpy(d + done, s + done, 64);
}

namespace {

// The internal-RAM image as the board holds it: eight vectors that load the
// program counter from the handler table at 0x1E0, then (on the board) the
// code of the routines below.  On the host the handlers are given to the
// CPU directly.
void install_iram_image() {
  for (uint32_t n = 0; n < 8; ++n) hw::wr32(0x54000000u + 4 * n, 0xE59FF1D8);  // ldr pc, [pc, #0x1d8]
  cpu::set_exception_vector(cpu::Vector::Reset, [] { _reset_handler(); });
  cpu::set_exception_vector(cpu::Vector::Undefined, _abort_handler);
  cpu::set_exception_vector(cpu::Vector::Swi, _swi_handler);
  cpu::set_exception_vector(cpu::Vector::PrefetchAbort, _abort_handler);
  cpu::set_exception_vector(cpu::Vector::DataAbort, _abort_handler);
  cpu::set_exception_vector(cpu::Vector::Reserved, _fiq_handler);
  cpu::set_exception_vector(cpu::Vector::Irq, _irq_handler);
  cpu::set_exception_vector(cpu::Vector::Fiq, _fiq_handler);
}

}  // namespace

void _reset_handler() {
  trace("_reset_handler");
  hw::wr8(kRemapRegister, 1);
  // The BSS is zero when the host loads the image; with environment 1 the
  // board would keep it, which the host does too.
  for (const ModeStackRow* r = mode_stack_table; r->low != nullptr; ++r) {
    if (bsp_environment != 1) _memset64(r->low, r->high, r->fill);
  }
  install_iram_image();
  cpu::irq_restore(0);
  trace("boot_card");
  boot_card_set_bsp({bsp_start, &BSP_Configuration, &Cpu_table});
  boot_card(0, nullptr);
  qn7k_reset(0);
  for (;;) cpu::idle_wait();
}

void _reset_handler_dbg() {
  bsp_environment = 0;
  _reset_handler();
}

void _reset_handler_fpga9ej() {
  bsp_environment = 2;
  _reset_handler();
}

void _irq_handler() {
  uint32_t vector = hw::rd8(kIcIvec);
  _ISR_Nest_level = _ISR_Nest_level + 1;
  _Thread_Dispatch_disable_level = _Thread_Dispatch_disable_level + 1;
  // Handlers run with IRQ enabled so that more urgent vectors nest.
  cpu::irq_restore(0);
  rtems_isr_entry h = vector < RTEMS_VECTOR_COUNT ? _ISR_Vector_table[vector] : nullptr;
  if (h != nullptr) h(vector);
  cpu::irq_disable();
  hw::wr32(kIcIstat, 1u << (vector & 31));
  _ISR_Nest_level = _ISR_Nest_level - 1;
  _Thread_Dispatch_disable_level = _Thread_Dispatch_disable_level - 1;
  if (_ISR_Nest_level != 0) return;
  if (_Thread_Dispatch_disable_level != 0) return;
  if (_ISR_Signals_to_thread_executing == 0 && _Context_Switch_necessary == 0) return;
  _ISR_Signals_to_thread_executing = 0;
  _Thread_Dispatch_disable_level = 1;
  cpu::exception_return_then(_ISR_Dispatch_arm);
}

void _ISR_Dispatch_arm() { _Thread_Dispatch(); }

void _swi_handler() {}

void _fiq_handler() { qn7k_reset(0); }
