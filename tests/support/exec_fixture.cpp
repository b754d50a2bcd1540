/*
 * Boots the executive with one init task that runs the test's function, then detaches the
 * simulated devices. Body and options pass through file-scope variables, because the executive's
 * hooks have no parameter for them, so runs must follow one another and not overlap. Interrupts
 * enter at test_irq_entry, which calls the installed handler and may end in a thread switch.
 */
#include "tests/support/exec_fixture.h"

#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/pit.h"

namespace testenv {
namespace {

std::function<void()> g_body;
ExecOptions g_opt;

void tick_isr(rtems_vector_number) { rtems_clock_tick(); }

void predriver() {
  if (g_opt.tick) {
    rtems_isr_entry old;
    rtems_interrupt_catch(tick_isr, hw::pit::kVector, &old);
    exec_set_counting_tick_handler(hw::pit::kVector, tick_isr, nullptr);
    hw::wr8(hw::intc::kBase + hw::pit::kVector, 0x47);
    // The counter takes the period less one: a 1 MHz clock would give 999 for 1 ms. The handler is
    // already installed when the last write starts the timer.
    hw::wr32(hw::pit::kBase + 4, hw::pit::clock_hz() / 1000 - 1);
    hw::wr32(hw::pit::kBase + 0, hw::pit::clock_hz() / 1000 - 1);
    hw::wr32(hw::pit::kBase + 8, 1);
  }
}

void init_task(rtems_task_argument) {
  g_body();
  // Ends the executive, so that rtems_initialize_executive returns to run_in_executive with this
  // code.
  rtems_shutdown_executive(0);
}

}  // namespace

void test_irq_entry() {
  uint32_t v = hw::rd32(hw::intc::kBase + hw::intc::kIvec);
  // Both levels rise before interrupts are opened, so a nested interrupt returns early and leaves
  // the dispatch to the outermost one.
  _ISR_Nest_level = _ISR_Nest_level + 1;
  _Thread_Dispatch_disable_level = _Thread_Dispatch_disable_level + 1;
  cpu::irq_restore(0);
  if (_ISR_Vector_table[v] != nullptr) _ISR_Vector_table[v](v);
  cpu::irq_disable();
  // Acknowledged only after the handler has run, with interrupts disabled again.
  hw::wr32(hw::intc::kBase + hw::intc::kIstat, 1u << v);
  _ISR_Nest_level = _ISR_Nest_level - 1;
  _Thread_Dispatch_disable_level = _Thread_Dispatch_disable_level - 1;
  if (_ISR_Nest_level != 0) return;
  if (_Thread_Dispatch_disable_level != 0) return;
  if (!_ISR_Signals_to_thread_executing && !_Context_Switch_necessary) return;
  _ISR_Signals_to_thread_executing = 0;
  // Dispatching stays disabled until _Thread_Dispatch takes over, so an interrupt arriving in
  // between does not start a second dispatch.
  _Thread_Dispatch_disable_level = 1;
  cpu::exception_return_then(_Thread_Dispatch);
}

uint32_t run_in_executive(const std::function<void()>& body, const ExecOptions& opt) {
  g_body = body;
  g_opt = opt;
  cpu::reset_state();
  hw::bus_clear();
  cpu::set_pace(opt.fast ? cpu::Pace::Fast : cpu::Pace::WallClock);
  hw::intc::attach();
  hw::pit::attach();
  cpu::set_exception_vector(cpu::Vector::Irq, test_irq_entry);

  // The tables are static but assigned afresh on every call, so nothing carries over from an
  // earlier run.
  static rtems_initialization_tasks_table init;
  init = {rtems_build_name('T', 'E', 'S', 'T'), 8192, opt.priority, 0, init_task, opt.mode, 0};
  static rtems_api_configuration_table api;
  api = {};
  api.number_of_initialization_tasks = 1;
  api.user_initialization_tasks = &init;
  static rtems_configuration_table config;
  config = {};
  config.microseconds_per_tick = opt.microseconds_per_tick;
  config.ticks_per_timeslice = 10;
  config.maximum_devices = opt.maximum_devices;
  config.maximum_drivers = opt.maximum_drivers;
  config.number_of_device_drivers = opt.number_of_drivers;
  config.device_driver_table = opt.drivers;
  config.rtems_api_configuration = &api;
  static rtems_cpu_table cpu_table;
  cpu_table = {};
  cpu_table.predriver_hook = predriver;
  uint32_t code = rtems_initialize_executive(&config, &cpu_table);
  hw::pit::detach();
  hw::intc::detach();
  hw::bus_clear();
  return code;
}

}  // namespace testenv
