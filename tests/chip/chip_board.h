// A simulated board for the chip-support, start-hook and console tests: the
// chip's models on the bus, and the image's own start hooks, interrupt
// entry and drivers under the executive, in fast simulated time.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"

namespace chiptest {

constexpr uint32_t kTagArea = 0x11FFFC00;  // the last 1 KB of the 32 MB RAM

// Maps the chip's models (system controller, interrupt controller, timer,
// GPIO, memory controller, UARTs, watchdog, internal RAM) and a boot-loader
// tag area filled with the bytes 0, 1, 2, ... at kTagArea.
void attach_models();
void detach_models();

struct BoardOptions {
  bool console_driver = true;   // the console driver in the driver table
  rtems_task_priority priority = 10;
};

struct StopSeen {
  bool seen = false;
  cpu::Stop why = cpu::Stop::Shutdown;
  uint32_t code = 0;
  uint64_t at_ns = 0;
};

// Models, bsp_start, then the executive with the board's drivers; body runs
// in the init task.  Returns the code the executive stopped with; stop()
// tells how it stopped.  Afterwards the clock driver is closed, the C
// streams are the host's again and the models are gone.
uint32_t run_board(const std::function<void()>& body, const BoardOptions& opt = {});
const StopSeen& stop();

}  // namespace chiptest
