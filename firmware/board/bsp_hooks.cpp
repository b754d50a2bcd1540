/*
 * Prepares the board for the executive and supplies the hooks it calls while starting. bsp_start
 * fills BSP_Configuration and Cpu_table, finds the RAM range and lets bsp_start_user_hook override
 * the defaults; the executive then calls the hooks entered in Cpu_table. bsp_pretasking_hook turns
 * the RAM behind the workspace into the heap, so it depends on the range and sizes settled by
 * bsp_start. bsp_postdriver_hook needs the console devices registered, and bsp_read_tag gives data
 * only after a reader is set.
 */
#include <cstdio>
#include "firmware/board/bsp_hooks.h"

#include "firmware/board/armdbg.h"
#include "firmware/board/console.h"
#include "firmware/board/exec_config.h"
#include "firmware/board/iram.h"
#include "firmware/board/qn7k_hw.h"
#include "platform/executive/libio.h"
#include "platform/hw/bus.h"
#include "platform/hw/trace.h"

uint32_t rtems_work_space_size = 1048576;
uint32_t rtems_isr_stack_size = 16384;

__attribute__((weak)) uint32_t rtems_cfg_work_space_size = 0;
__attribute__((weak)) uint32_t rtems_cfg_ticks_per_timeslice = 0;
__attribute__((weak)) uint32_t rtems_cfg_microseconds_per_tick = 0;
__attribute__((weak)) uint32_t rtems_cfg_isr_stack_size = 0;
__attribute__((weak)) uint32_t bsp_ram_size = 0;
uint32_t bsp_ram_start;
__attribute__((weak)) uint32_t _workspace_start = 0x10400000;

uint8_t bsp_boot_data[BSP_BOOT_DATA_SIZE];
__attribute__((weak)) char bsp_console_driver[32] = "/dev/ttyS1";

namespace {

// The board's RAM start for the rounded end of the BSS.
uint32_t ram_start_for(uint32_t end) {
  // The mask keeps the 64 MB block, so the default 0x10400000 becomes 0x10000000 and falls in the
  // range that starts there.
  uint32_t r = end & 0xFC000000u;
  if (r <= 0x07FFFFFF) return 0x04000000;
  if (r <= 0x0BFFFFFF) return 0x08000000;
  if (r <= 0x0FFFFFFF) return 0x0C000000;
  if (r <= 0x1FFFFFFF) return 0x10000000;
  if (r <= 0x2FFFFFFF) return 0x20000000;
  if (r <= 0x3FFFFFFF) return 0x30000000;
  if (r <= 0x4FFFFFFF) return 0x40000000;
  if (r <= 0x53FFFFFF) return 0x50000000;
  return r;
}

}  // namespace

void bsp_start() {
  libio_init();
  hw::trace::line("boot", "bsp_start");
  BSP_Configuration = Configuration;

  // Static bank 1: buffer off, bit 3 off, bit 7 on.
  int32_t cfg = qn7k_smc_bank_getcfg(1);
  if (cfg >= 0) qn7k_smc_bank_setcfg(1, (uint32_t(cfg) & ~0x80008u) | 0x80u);

  // The DBG console channel picks its back end from the mask this sets, so it must come before the
  // first open.
  arm_dbg_init(10, 500000);
  qn7k_clk_init(4000000);

  uint32_t dc = hw::rd32(QN7K_MPMC_DYNCTRL) | 0x4000;
  hw::wr32(QN7K_MPMC_DYNCTRL, dc);
  hw::wr32(QN7K_MPMC_DYNCTRL, hw::rd32(QN7K_MPMC_DYNCTRL) & ~1u);

  BSP_Configuration.work_space_start = reinterpret_cast<void*>(uintptr_t(_workspace_start));
  BSP_Configuration.work_space_size = rtems_work_space_size;

  console_reserve_resources(&BSP_Configuration);

  Cpu_table = rtems_cpu_table{};
  Cpu_table.pretasking_hook = bsp_pretasking_hook;
  Cpu_table.predriver_hook = bsp_predriver_hook;
  Cpu_table.postdriver_hook = bsp_postdriver_hook;
  Cpu_table.idle_task = bsp_idle_thread;
  Cpu_table.do_zero_of_workspace = true;
  Cpu_table.interrupt_stack_size = rtems_isr_stack_size;
  Cpu_table.extra_mpci_receive_server_stack = 0;

  uint32_t rounded = _workspace_start & 0xFC000000u;
  bsp_ram_start = ram_start_for(_workspace_start);
  if (bsp_ram_size == 0) {
    if (rounded == 0x10000000 || rounded == 0x20000000 || rounded == 0x30000000 || rounded == 0x40000000) {
      // The chip select follows from the top digit: 0x10000000 gives 0, 0x40000000 gives 3.
      unsigned n = (bsp_ram_start >> 28) - 1;
      uint32_t dyn = hw::rd32(qn7k_mpmc_dyncfg(n));
      bsp_ram_size = qn7k_dmc_cfg_size(dyn);
    } else {
      bsp_ram_size = 1048576;
    }
  }

  bsp_start_user_hook(&BSP_Configuration, &Cpu_table);

  // The boot loader's system tags, before the heap reaches the end of RAM.
  hw::rd_block(bsp_ram_start + bsp_ram_size - BSP_BOOT_DATA_SIZE, bsp_boot_data, BSP_BOOT_DATA_SIZE);
}

// Workspace and interrupt stack can only grow here; a smaller override is ignored. The two tick
// settings replace the default whenever they are not 0.
void bsp_start_user_hook(rtems_configuration_table* config, rtems_cpu_table* cpu_table) {
  if (config->work_space_size < rtems_cfg_work_space_size) config->work_space_size = rtems_cfg_work_space_size;
  if (rtems_cfg_ticks_per_timeslice != 0) config->ticks_per_timeslice = rtems_cfg_ticks_per_timeslice;
  if (rtems_cfg_microseconds_per_tick != 0) config->microseconds_per_tick = rtems_cfg_microseconds_per_tick;
  if (cpu_table->interrupt_stack_size < rtems_cfg_isr_stack_size) {
    cpu_table->interrupt_stack_size = rtems_cfg_isr_stack_size;
  }
}

// With the default addresses the heap starts at 0x10400000 + 0x100000 = 0x10500000 and runs to the
// end of RAM.
void bsp_pretasking_hook() {
  uint32_t start = uint32_t(reinterpret_cast<uintptr_t>(BSP_Configuration.work_space_start)) +
                   BSP_Configuration.work_space_size;
  bsp_libc_init(start, bsp_ram_start + bsp_ram_size - start, 0);
}

void bsp_predriver_hook() {
  for (auto& entry : _ISR_Vector_table) entry = _BSP_Null_ISR;
}

// An interrupt without a handler switches its own vector off, so a source that stays active cannot
// interrupt endlessly.
void _BSP_Null_ISR(rtems_vector_number vector) { qn7k_intc_cfg(vector, QN7K_INTC_ENABLE, 0); }

// Standard input, output and error must get descriptors 0, 1 and 2, so nothing else may hold those
// when this runs. Each failed attempt closes what it opened, which gives the dummy device the same
// free descriptors; if that fails too, its code is the one reported.
void bsp_postdriver_hook() {
  const char* devices[2] = {bsp_console_driver, "/dev/ttyDUMMY"};
  uint32_t failure = 0;
  for (const char* dev : devices) {
    int in = libio_open(dev, LIBIO_O_RDONLY);
    if (in < 0) {
      failure = BSP_FATAL_STD0;
      continue;
    }
    int out = libio_open(dev, LIBIO_O_WRONLY);
    if (out < 0) {
      libio_close(in);
      failure = BSP_FATAL_STD1;
      continue;
    }
    int err = libio_open(dev, LIBIO_O_WRONLY);
    if (err < 0) {
      libio_close(out);
      libio_close(in);
      failure = BSP_FATAL_STD2;
      continue;
    }
    if (in != 0 || out != 1 || err != 2) {
      libio_close(err);
      libio_close(out);
      libio_close(in);
      failure = BSP_FATAL_STIO;
      continue;
    }
    libio_bind_stdio();
    return;
  }
  rtems_fatal_error_occurred(failure);
}

void bsp_idle_thread() { bsp_idle_loop(); }

namespace {
BspTagReader g_tag_reader = nullptr;
}  // namespace

void bsp_set_tag_reader(BspTagReader reader) { g_tag_reader = reader; }

int bsp_read_tag(uint32_t id, void* buffer, uint32_t length) {
  BspTagReader reader = g_tag_reader;
  return reader != nullptr ? reader(id, buffer, length) : -1;
}
