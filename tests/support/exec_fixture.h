// Runs test code inside the executive on a minimal simulated board: the
// interrupt controller, the interval timer giving the 1 ms tick, and an
// interrupt entry like the image's.  Time runs as fast as possible.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/executive/executive.h"

namespace testenv {

struct ExecOptions {
  rtems_task_priority priority = 1;       // of the init task that runs the body
  rtems_mode mode = 0x200;                // preemptive, time-sliced
  bool fast = true;                       // simulated time as fast as possible
  bool tick = true;                       // start the 1 ms tick
  uint32_t microseconds_per_tick = 1000;  // as configured (the rate the executive reports)
  // The I/O manager's part of the configuration.
  const rtems_driver_address_table* drivers = nullptr;
  uint32_t number_of_drivers = 0;
  uint32_t maximum_drivers = 8;
  uint32_t maximum_devices = 8;
};

// Runs body in the init task and shuts the executive down when it returns.
// Returns the shutdown (or fatal) code.
uint32_t run_in_executive(const std::function<void()>& body, const ExecOptions& opt = {});

// The test's interrupt entry, the same steps as the image's.
void test_irq_entry();

}  // namespace testenv
