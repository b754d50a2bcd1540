/*
 * Runs a test body as the init task of the board's own image, with the chip's models on the bus.
 * run_board leaves the body and a blank stop record in globals, since the stop hook and the init
 * task are plain functions that cannot capture anything. It then attaches the models, calls
 * bsp_start, puts its own task and driver tables into the configuration and starts the executive.
 * Once that returns, the clock, the streams, the hook and the models are taken down in that order.
 */
#include "tests/chip/chip_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "firmware/board/bsp_hooks.h"
#include "firmware/board/clockdrv.h"
#include "firmware/board/start.h"
#include "platform/executive/cpu.h"
#include "platform/executive/libio.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/dbgunit_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/intc.h"
#include "platform/hw/iram.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/pit.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/uart0.h"
#include "platform/hw/uart1.h"
#include "platform/hw/wdt.h"

namespace chiptest {
namespace {

std::array<uint8_t, 1024> g_tags;
hw::Ram g_tag_ram{g_tags.data(), 1024};
StopSeen g_stop;
std::function<void()> g_body;

// The first stop wins: later calls return early, so a stop that follows from another one cannot
// overwrite its cause, code or time.
void on_stop(cpu::Stop why, uint32_t code) {
  if (g_stop.seen) return;
  g_stop.seen = true;
  g_stop.why = why;
  g_stop.code = code;
  g_stop.at_ns = cpu::now_ns();
}

// While the board runs, stdout is the board's console: failures are also
// written straight to the host's standard error so that they are seen.
class HostErrorListener : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    std::string text = std::string(r.file_name() != nullptr ? r.file_name() : "?") + ":" +
                       std::to_string(r.line_number()) + ": Failure\n" + r.message() + "\n";
    ssize_t n = ::write(2, text.data(), text.size());
    (void)n;
  }
};

// Runs as a static constructor, before the tests start. The listener list takes ownership, so
// nothing here deletes the object.
struct ListenerInstaller {
  ListenerInstaller() { ::testing::UnitTest::GetInstance()->listeners().Append(new HostErrorListener); }
} g_listener_installer;

void init_task(rtems_task_argument) {
  g_body();
  rtems_shutdown_executive(0);
}

}  // namespace

void attach_models() {
  cpu::reset_state();
  hw::bus_clear();
  hw::iram::attach();
  hw::intc::attach();
  hw::pit::attach();
  hw::sysctl::attach();
  hw::gpio::attach();
  hw::mpmc::attach();
  hw::uart0::attach();
  hw::uart1::attach();
  hw::wdt::attach();
  hw::dbgunit::attach({});
  // The cast wraps at 256, so the pattern repeats four times: offset 257 holds 1 again.
  for (size_t i = 0; i < g_tags.size(); ++i) g_tags[i] = uint8_t(i);
  hw::bus_map(kTagArea, 1024, &hw::kRamOps, &g_tag_ram, "tags");
  hw::wr8(hw::iram::kRemap, 1);
}

void detach_models() {
  hw::uart1::detach();
  hw::uart0::detach();
  hw::wdt::detach();
  hw::gpio::detach();
  hw::pit::detach();
  hw::intc::detach();
  hw::dbgunit::detach();
  hw::bus_clear();
}

uint32_t run_board(const std::function<void()>& body, const BoardOptions& opt) {
  g_body = body;
  g_stop = StopSeen{};
  attach_models();
  cpu::set_pace(cpu::Pace::Fast);
  cpu::set_stop_hook(on_stop);
  cpu::set_exception_vector(cpu::Vector::Irq, _irq_handler);

  bsp_start();
  // These tables are static because BSP_Configuration still points at them after the return; the
  // next run reads api through that pointer.
  static rtems_initialization_tasks_table init;
  init = {rtems_build_name('T', 'E', 'S', 'T'), 8192, opt.priority, 0, init_task, 0x200, 0};
  static rtems_api_configuration_table api;
  api = *BSP_Configuration.rtems_api_configuration;
  api.number_of_initialization_tasks = 1;
  api.user_initialization_tasks = &init;
  BSP_Configuration.rtems_api_configuration = &api;
  static rtems_driver_address_table drivers[2];
  drivers[0] = device_drivers[0];
  drivers[1] = device_drivers[1];
  // Blanked in place, so the other driver keeps its major number 1.
  if (!opt.console_driver) drivers[0] = rtems_driver_address_table{};
  BSP_Configuration.device_driver_table = drivers;

  uint32_t code = rtems_initialize_executive(&BSP_Configuration, &Cpu_table);
  Clock_exit();
  libio_reset();
  cpu::set_stop_hook(nullptr);
  detach_models();
  return code;
}

const StopSeen& stop() { return g_stop; }

}  // namespace chiptest
