// Board start hooks, the clock driver and the debug probes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "firmware/board/armdbg.h"
#include "firmware/board/bsp_hooks.h"
#include "firmware/board/clockdrv.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/start.h"
#include "platform/executive/libio.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/dbgunit_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/uart1.h"
#include "tests/chip/chip_board.h"

namespace {

// ---- bsp_start ---------------------------------------------------------------

class StartTest : public ::testing::Test {
 protected:
  // The workspace start is a global that one of the tests overwrites, so it is saved here and put
  // back in TearDown. A RAM size of 0 makes sure that a size seen later was set by the call under
  // test.
  void SetUp() override {
    chiptest::attach_models();
    bsp_ram_size = 0;
    saved_ws_ = _workspace_start;
  }
  void TearDown() override {
    _workspace_start = saved_ws_;
    bsp_ram_size = 0;
    // Zero means "not set" to bsp_start_user_hook. Values left over from one test would otherwise
    // change the configuration in the next.
    rtems_cfg_work_space_size = rtems_cfg_ticks_per_timeslice = 0;
    rtems_cfg_microseconds_per_tick = rtems_cfg_isr_stack_size = 0;
    libio_reset();
    chiptest::detach_models();
  }
  uint32_t saved_ws_ = 0;
};

TEST_F(StartTest, TablesClocksAndBootData) {
  hw::mpmc::set_reg(0x220, 0x80089);  // static bank 1: buffer and bit 3 on, bit 7 off
  bsp_start();
  // Of 0x80089, bits 19 and 3 are gone, while bits 7 and 0 are set.
  EXPECT_EQ(hw::mpmc::reg(0x220), 0x81u);
  EXPECT_EQ(hw::mpmc::reg(0x020), 0x4000u);
  EXPECT_EQ(qn7k_clk_get(0), 60000000u);
  EXPECT_EQ(arm_dbg_mask, 0u);

  EXPECT_EQ(BSP_Configuration.work_space_size, 1048576u);
  EXPECT_EQ(BSP_Configuration.maximum_devices, 8u);
  EXPECT_EQ(BSP_Configuration.maximum_drivers, 8u);
  EXPECT_EQ(BSP_Configuration.number_of_device_drivers, 2u);
  EXPECT_EQ(BSP_Configuration.device_driver_table, device_drivers);
  EXPECT_EQ(BSP_Configuration.microseconds_per_tick, Configuration.microseconds_per_tick);
  EXPECT_EQ(BSP_Configuration.ticks_per_timeslice, Configuration.ticks_per_timeslice);
  EXPECT_EQ(Cpu_table.pretasking_hook, bsp_pretasking_hook);
  EXPECT_EQ(Cpu_table.predriver_hook, bsp_predriver_hook);
  EXPECT_EQ(Cpu_table.postdriver_hook, bsp_postdriver_hook);
  EXPECT_EQ(Cpu_table.idle_task, bsp_idle_thread);
  EXPECT_TRUE(Cpu_table.do_zero_of_workspace);
  EXPECT_EQ(Cpu_table.interrupt_stack_size, 16384u);

  EXPECT_EQ(bsp_ram_start, 0x10000000u);
  EXPECT_EQ(bsp_ram_size, 32u << 20);
  // The expected bytes count up and wrap, so byte 256 is 0 again.
  for (size_t i = 0; i < BSP_BOOT_DATA_SIZE; ++i) ASSERT_EQ(bsp_boot_data[i], uint8_t(i)) << i;

  bsp_pretasking_hook();
  // The heap begins directly behind the 1 MB workspace and takes the rest of the RAM, up to
  // 0x10000000 + 32 MB = 0x12000000.
  EXPECT_EQ(libio_heap_start(), _workspace_start + 1048576);
  EXPECT_EQ(libio_heap_start() + libio_heap_size(), 0x12000000u);
}

// The end of the bss tells which memory region the program runs in, and the region's chip select
// gives the size. With 0x10400000 and 64 MB on chip select 0, the RAM starts at 0x10000000 and the
// boot data is taken from its last 1024 bytes, at 0x13FFFC00. In the regions that are not dynamic
// memory the size is fixed at 1 MB.
TEST_F(StartTest, RamSizeFromTheBssEnd) {
  struct Case {
    uint32_t bss_end;
    unsigned cs;      // chip select configured, or 9 for none
    uint32_t cs_mb;
    uint32_t ram_start;
    uint32_t ram_size;
  };
  const Case cases[] = {
      {0x10400000, 0, 32, 0x10000000, 32u << 20},
      {0x10400000, 0, 64, 0x10000000, 64u << 20},
      {0x20100000, 1, 8, 0x20000000, 8u << 20},
      {0x08100000, 9, 0, 0x08000000, 1u << 20},   // not dynamic memory: 1 MB
      {0x04100000, 9, 0, 0x04000000, 1u << 20},
      {0x51000000, 9, 0, 0x50000000, 1u << 20},
  };
  for (const Case& c : cases) {
    // Fresh models drop the chip select settings of the case before.
    chiptest::detach_models();
    chiptest::attach_models();
    if (c.cs <= 3) hw::mpmc::set_sdram_mb(c.cs, c.cs_mb);
    // A chip select the table is not meant to read holds nonsense.
    if (c.cs > 3) hw::mpmc::set_reg(0x100, 0xFFFFFFFF);
    std::array<uint8_t, 1024> tags{};
    tags[0] = 0x5A;
    hw::Ram ram{tags.data(), 1024};
    // Only the last 1 KB of the expected RAM is mapped to the tag bytes. The marker 0x5A therefore
    // reaches bsp_boot_data only if both the start and the size were worked out correctly.
    hw::bus_map(c.ram_start + c.ram_size - 1024, 1024, &hw::kRamOps, &ram, "tags");
    _workspace_start = c.bss_end;
    bsp_ram_size = 0;
    bsp_start();
    EXPECT_EQ(bsp_ram_start, c.ram_start) << std::hex << c.bss_end;
    EXPECT_EQ(bsp_ram_size, c.ram_size) << std::hex << c.bss_end;
    EXPECT_EQ(bsp_boot_data[0], 0x5A) << std::hex << c.bss_end;
    // The mapping points at the local array, so it must be removed before the array goes out of
    // scope at the end of the round.
    hw::bus_unmap(c.ram_start + c.ram_size - 1024);
  }
}

TEST_F(StartTest, WeakConfigurationVariables) {
  bsp_start();
  rtems_configuration_table before = BSP_Configuration;
  rtems_cpu_table cpu_before = Cpu_table;
  bsp_start_user_hook(&BSP_Configuration, &Cpu_table);  // all 0: nothing changes
  EXPECT_EQ(0, std::memcmp(&before, &BSP_Configuration, sizeof before));
  EXPECT_EQ(0, std::memcmp(&cpu_before, &Cpu_table, sizeof cpu_before));

  // The workspace and the interrupt stack can only grow: 512 KB is below the 1 MB already set and
  // 8192 below 16384, so both stay. The tick length and the timeslice have no such limit, and
  // further down 500 replaces the tick length although it is smaller.
  rtems_cfg_work_space_size = 512 * 1024;  // smaller: kept
  rtems_cfg_isr_stack_size = 8192;
  bsp_start_user_hook(&BSP_Configuration, &Cpu_table);
  EXPECT_EQ(BSP_Configuration.work_space_size, 1048576u);
  EXPECT_EQ(Cpu_table.interrupt_stack_size, 16384u);

  rtems_cfg_work_space_size = 4u << 20;
  rtems_cfg_ticks_per_timeslice = 5;
  rtems_cfg_microseconds_per_tick = 500;
  rtems_cfg_isr_stack_size = 32768;
  bsp_start_user_hook(&BSP_Configuration, &Cpu_table);
  EXPECT_EQ(BSP_Configuration.work_space_size, 4u << 20);
  EXPECT_EQ(BSP_Configuration.ticks_per_timeslice, 5u);
  EXPECT_EQ(BSP_Configuration.microseconds_per_tick, 500u);
  EXPECT_EQ(Cpu_table.interrupt_stack_size, 32768u);
}

// ---- debug probes ---------------------------------------------------------------

TEST_F(StartTest, DebugMaskFromWhatAnswers) {
  // The three flags correspond to mask bits 0, 1 and 2, so {true, false, true} gives 1 + 4 = 5.
  // The first is the condition for the others: without it the mask is 0 whatever they say.
  struct Case {
    hw::dbgunit::Config cfg;
    uint32_t mask;
  };
  const Case cases[] = {
      {{false, false, false}, 0},
      {{false, true, true}, 0},  // no channel: nothing else is asked
      {{true, false, false}, 1},
      {{true, true, false}, 3},
      {{true, false, true}, 5},
      {{true, true, true}, 7},
  };
  for (const Case& c : cases) {
    hw::dbgunit::attach(c.cfg);
    // A known word goes into the vector first, so that the check after the call can tell whether
    // it was restored.
    hw::wr32(0x04, 0xE59FF1D8);
    arm_dbg_init(10, 500);
    EXPECT_EQ(arm_dbg_mask, c.mask);
    EXPECT_EQ(hw::rd32(0x04), 0xE59FF1D8u);  // the vector word is put back
  }
  hw::dbgunit::attach({});
  EXPECT_EQ(arm_semihosting_works(), 0);
  // TearDown does not reset the mask, and the last case left it at 7.
  arm_dbg_mask = 0;
}

// Only the address of this function is used; the test does not raise an FIQ.
void fiq_handler() {}

TEST_F(StartTest, FiqHandlerInstallation) {
  // Handlers must be word-aligned. 0x1002 is not, and the result 0 means refused, whereas 1 means
  // installed.
  EXPECT_EQ(arm_fiq_handler_set(reinterpret_cast<arm_fiq_handler>(uintptr_t(0x1002)), 0), 0);
  // A null handler is accepted and gets a vector word of its own at 0x1C, the ARM's FIQ vector.
  EXPECT_EQ(arm_fiq_handler_set(nullptr, 0), 1);
  EXPECT_EQ(hw::rd32(0x1C), 0xE25EF004u);
  // The compiler need not align a function to 4 bytes, and an unaligned one would be refused as
  // above, so these checks run only when the address fits.
  if (reinterpret_cast<uintptr_t>(&fiq_handler) % 4 == 0) {
    EXPECT_EQ(arm_fiq_handler_set(fiq_handler, 0), 1);
    EXPECT_EQ(hw::rd32(0x1C), 0xE51FF004u);
    // The handler's address is stored in the word after the vector, cut to 32 bits where the
    // host's pointers are wider.
    EXPECT_EQ(hw::rd32(0x20), uint32_t(reinterpret_cast<uintptr_t>(&fiq_handler)));
    // Code that would run over the handler address table is refused.
    hw::wr32(0x1E0, 0x12345678);
    // A refusal must leave memory as it was, hence the marker word at the requested position.
    EXPECT_EQ(arm_fiq_handler_set(fiq_handler, 0x1E0), 0);
    EXPECT_EQ(hw::rd32(0x1E0), 0x12345678u);
  }
}

// ---- under the executive ---------------------------------------------------------

TEST(BoardRun, InterruptTableAndSpuriousVectors) {
  chiptest::run_board([] {
    EXPECT_EQ(_ISR_Vector_table[3], _BSP_Null_ISR);
    EXPECT_EQ(_ISR_Vector_table[29], Clock_isr);
    EXPECT_EQ(_ISR_Vector_table[25], _ISR_Vector_table[25]);  // the console's handler
    EXPECT_NE(_ISR_Vector_table[25], _BSP_Null_ISR);
    // Vector 3 still has the null handler. When the pulse arrives, that handler switches the
    // source off by clearing bit 0x40 and keeps the rest, so 0x42 becomes 0x02.
    qn7k_intc_cfg(3, 0xFF, 0x42);
    hw::intc::pulse(3);
    // Waiting a tick gives the interrupt time to be taken before its configuration is read.
    rtems_task_wake_after(1);
    EXPECT_EQ(hw::intc::config(3), 0x02);  // disabled, level kept
  });
}

TEST(BoardRun, ClockDriverTicksEveryMillisecond) {
  chiptest::run_board([] {
    // The timer runs at 60 MHz, so 1 ms is 60000 counts, and the reload value is one less.
    EXPECT_EQ(hw::rd32(QN7K_PIT_RELOAD), 59999u);
    EXPECT_EQ(hw::rd32(QN7K_PIT_CTRL), 1u);
    EXPECT_EQ(hw::intc::config(29), 0x47);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    uint32_t d0 = Clock_driver_ticks;
    uint64_t ns0 = cpu::now_ns();
    rtems_task_wake_after(250);
    // The executive's count and the driver's own must advance by the same amount. The checks below
    // allow one tick either way, because the wait can begin anywhere within a tick.
    EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, Clock_driver_ticks - d0);
    EXPECT_NEAR(double(cpu::now_ns() - ns0) / 1e6, 250.0, 1.0);
    EXPECT_NEAR(double(rtems_clock_ticks_since_boot() - t0), 250.0, 1.0);
  });
}

// An idle hour passes in one step, and the driver's count still has every
// tick of it.
TEST(BoardRun, AnIdleHourIsCountedByTheClockDriver) {
  chiptest::run_board([] {
    uint32_t t0 = rtems_clock_ticks_since_boot();
    uint32_t d0 = Clock_driver_ticks;
    uint64_t passed0 = cpu::ticks_passed();
    rtems_task_wake_after(3600000);
    EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, 3600000u);
    EXPECT_EQ(Clock_driver_ticks - d0, 3600000u);
    // Both counts above must be exact, but more than 3.5 of the 3.6 million ticks have to be
    // passed over in bulk. Fewer than 100000 may be handled singly.
    EXPECT_GT(cpu::ticks_passed() - passed0, 3500000u) << "ticks taken one by one";
  });
}

TEST(BoardRun, ClockControlCommands) {
  // The handler installed below is a lambda without captures, as a plain function pointer
  // requires, so its counter has to be static. It is cleared by hand because a static keeps its
  // value if the test is repeated.
  static uint32_t mine;
  mine = 0;
  chiptest::run_board([] {
    // A null argument block is accepted and does nothing.
    EXPECT_EQ(rtems_io_control(1, 0, nullptr), RTEMS_SUCCESSFUL);
    // With interrupts off no real tick can slip in between the readings, so the count must rise by
    // exactly the one tick asked for.
    rtems_interrupt_level level = rtems_interrupt_disable();
    uint32_t t0 = rtems_clock_ticks_since_boot();
    uint32_t d0 = Clock_driver_ticks;
    rtems_libio_ioctl_args args{nullptr, CLOCK_CTL_ISR, nullptr, 0};
    EXPECT_EQ(rtems_io_control(1, 0, &args), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_clock_ticks_since_boot(), t0 + 1);
    EXPECT_EQ(Clock_driver_ticks, d0 + 1);
    args.command = 0x12345678;  // nothing happens
    EXPECT_EQ(rtems_io_control(1, 0, &args), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_clock_ticks_since_boot(), t0 + 1);
    rtems_interrupt_enable(level);

    // This command replaces the tick's handler with the function passed in buffer.
    args.command = CLOCK_CTL_NEW;
    args.buffer = reinterpret_cast<void*>(+[](rtems_vector_number) { ++mine; });
    EXPECT_EQ(rtems_io_control(1, 0, &args), RTEMS_SUCCESSFUL);
    // The tick no longer reaches the executive: wait by simulated time.
    uint64_t until = cpu::now_ns() + 5000000;
    while (cpu::now_ns() < until) hw::rd32(QN7K_PIT_COUNT);
    // Five periods fit into the 5 ms; one less is accepted because the wait may start in
    // mid-period. The 3 ms wait below is held to 2 for the same reason.
    EXPECT_GE(mine, 4u);
    args.buffer = nullptr;  // refused: the tick keeps its handler
    EXPECT_EQ(rtems_io_control(1, 0, &args), RTEMS_SUCCESSFUL);
    uint32_t before = mine;
    until = cpu::now_ns() + 3000000;
    while (cpu::now_ns() < until) hw::rd32(QN7K_PIT_COUNT);
    EXPECT_GE(mine, before + 2);
    // The executive's handler has to be back before the task sleeps, since rtems_task_wake_after
    // counts ticks and would not return without them.
    args.buffer = reinterpret_cast<void*>(Clock_isr);
    EXPECT_EQ(rtems_io_control(1, 0, &args), RTEMS_SUCCESSFUL);
    rtems_task_wake_after(2);

    // This comes last because it stops the timer and takes the handler out, after which no tick
    // arrives.
    Clock_exit();
    EXPECT_EQ(_ISR_Vector_table[29], _BSP_Null_ISR);
    EXPECT_EQ(hw::rd32(QN7K_PIT_CTRL), 0u);
  });
}

TEST(BoardRun, ClockInitializeRefusesATickItCannotMake) {
  chiptest::attach_models();
  // At this rate 1 ms would still be a whole 60500 counts, yet the driver refuses: it is the clock
  // that must be a whole number of MHz.
  hw::sysctl::set_reg(0x08, 120);  // 60.5 MHz: no whole number of MHz
  hw::sysctl::set_reg(0x18, 1);
  ASSERT_EQ(qn7k_clk_init(4000000), 0);
  // bsp_start does not run in this test, so the tick length is put in directly.
  BSP_Configuration.microseconds_per_tick = 1000;
  EXPECT_EQ(Clock_initialize(1, 0, nullptr), RTEMS_INVALID_NUMBER);
  // The refusal must come before anything is started: no timer taken, the interrupt's enable bit
  // clear and the timer stopped.
  EXPECT_EQ(Clock_pit, nullptr);
  EXPECT_EQ(hw::intc::config(29) & 0x40, 0);
  EXPECT_EQ(hw::rd32(QN7K_PIT_CTRL), 0u);
  chiptest::detach_models();
}

TEST(BoardRun, StandardStreamsOnTheConsole) {
  chiptest::run_board([] {
    for (int fd = 0; fd < 3; ++fd) {
      ASSERT_TRUE(libio_is_open(fd));
      EXPECT_EQ(libio_iop_of(fd)->minor, 1u);
    }
    EXPECT_FALSE(libio_is_open(3));
    std::printf("hello %d\n", 42);
    // Flushing here puts the first line on the wire ahead of the one written to stderr, so the
    // order of the output is fixed.
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    libio_tcdrain(1);
    rtems_task_wake_after(2);  // the last byte's frame
  });
  // run_board gives the streams back, and the output reached the wire.
  std::string out = hw::uart1::take_tx();
  // The console sends each newline as carriage return and line feed.
  EXPECT_EQ(out, "hello 42\r\nerr\r\n");
}

TEST(BoardRun, StandardStreamsFallBackToTheDummyDevice) {
  char saved[32];
  // The device name is a global buffer, so it is restored at the end for the tests that follow.
  std::memcpy(saved, bsp_console_driver, sizeof saved);
  std::strcpy(bsp_console_driver, "/dev/ttyNONE");
  chiptest::run_board([] {
    ASSERT_TRUE(libio_is_open(2));
    EXPECT_EQ(libio_iop_of(0)->minor, 2u);
    std::printf("nowhere\n");
  });
  std::memcpy(bsp_console_driver, saved, sizeof saved);
}

// Without the console driver the fallback of the previous test is not available either. The start
// ends with a fatal code before the init task, whose body here does nothing but report a failure.
TEST(BoardRun, NoDeviceForStandardStreamsIsFatal) {
  chiptest::BoardOptions opt;
  opt.console_driver = false;
  uint32_t code = chiptest::run_board([] { ADD_FAILURE() << "the init task ran"; }, opt);
  EXPECT_EQ(code, BSP_FATAL_STD0);
  EXPECT_EQ(chiptest::stop().why, cpu::Stop::Fatal);
}

}  // namespace
