// The clock driver (I/O manager major 1): the chip's periodic interval
// timer on vector 29 as the executive's tick.
#pragma once

#include <cstdint>

#include "firmware/board/qn7k_hw.h"
#include "platform/executive/executive.h"

// I/O-control commands (second word of the argument record).
constexpr uint32_t CLOCK_CTL_ISR = 0x49535220;  // "ISR ": one tick as the interrupt gives it
constexpr uint32_t CLOCK_CTL_NEW = 0x4E455720;  // "NEW ": install the handler in the buffer word

extern rtems_device_major_number rtems_clock_major;
extern rtems_device_minor_number rtems_clock_minor;
extern qn7k_pit_handle Clock_pit;
extern rtems_isr_entry Clock_old_isr;

// Starts the tick: 0, 26 (no timer) or 10 (tick length not representable).
rtems_status_code Clock_initialize(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
rtems_status_code Clock_control(rtems_device_major_number major, rtems_device_minor_number minor, void* arg);
// Closes the timer and puts the previous handler back on vector 29.
void Clock_exit();
