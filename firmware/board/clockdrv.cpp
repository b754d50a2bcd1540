#include "firmware/board/clockdrv.h"

#include <cstdlib>

#include "firmware/board/exec_tables.h"
#include "firmware/board/iram.h"

rtems_device_major_number rtems_clock_major;
rtems_device_minor_number rtems_clock_minor;
qn7k_pit_handle Clock_pit;
rtems_isr_entry Clock_old_isr;

namespace {
bool g_exit_registered = false;
}  // namespace

rtems_status_code Clock_initialize(rtems_device_major_number major, rtems_device_minor_number minor, void*) {
  rtems_clock_major = major;
  rtems_clock_minor = minor;
  qn7k_pit_handle pit = qn7k_pit_open(0, 15);
  if (pit == nullptr) return RTEMS_NO_MEMORY;
  uint32_t load = qn7k_pit_us2load(BSP_Configuration.microseconds_per_tick);
  if (load == 0) {
    qn7k_pit_close(pit);
    return RTEMS_INVALID_NUMBER;
  }
  Clock_pit = pit;
  rtems_interrupt_catch(Clock_isr, QN7K_PIT_VECTOR, &Clock_old_isr);
  // The handler only counts: while it is installed, the simulated CPU may
  // account for idle ticks without taking each one.
  exec_set_counting_tick_handler(QN7K_PIT_VECTOR, Clock_isr, &Clock_driver_ticks);
  // The process outlives the executive on this board: register once, and
  // Clock_exit does nothing once the timer is closed.
  if (!g_exit_registered) {
    g_exit_registered = true;
    std::atexit(Clock_exit);
  }
  qn7k_pit_start(pit, load);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code Clock_control(rtems_device_major_number, rtems_device_minor_number, void* arg) {
  auto* args = static_cast<rtems_libio_ioctl_args*>(arg);
  if (args == nullptr) return RTEMS_SUCCESSFUL;
  if (args->command == CLOCK_CTL_ISR) {
    Clock_isr(QN7K_PIT_VECTOR);
  } else if (args->command == CLOCK_CTL_NEW && args->buffer != nullptr) {
    // (No handler at all would stop the tick for good: nothing is installed.)
    rtems_interrupt_level level = rtems_interrupt_disable();
    rtems_isr_entry displaced;
    rtems_interrupt_catch(reinterpret_cast<rtems_isr_entry>(args->buffer), QN7K_PIT_VECTOR, &displaced);
    rtems_interrupt_enable(level);
  }
  return RTEMS_SUCCESSFUL;
}

void Clock_exit() {
  if (Clock_pit == nullptr) return;
  qn7k_pit_close(Clock_pit);
  Clock_pit = nullptr;
  rtems_isr_entry displaced;
  rtems_interrupt_catch(Clock_old_isr, QN7K_PIT_VECTOR, &displaced);
}
