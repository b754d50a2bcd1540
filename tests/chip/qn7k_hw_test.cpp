// QN7K chip support against the chip's models: clocks, reset hooks, GPIO,
// interrupt configuration, interval timer, memory controller, UARTs and
// watchdog.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "platform/executive/cpu.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/intc.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/uart0.h"
#include "platform/hw/uart1.h"
#include "platform/hw/wdt.h"
#include "tests/chip/chip_board.h"

namespace {

// Each test starts from freshly attached models with the clocks already read once for a 4 MHz
// reference, so expected cycle counts in the timer, UART, memory and watchdog tests assume 60 MHz
// unless the test changes the PLL. The ChipReset and ChipWatchdog tests do not use this fixture,
// because they run a whole board through chiptest::run_board.
class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chiptest::attach_models();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on clocks that were
    // never set up.
    ASSERT_EQ(qn7k_clk_init(4000000), 0);  // the boot loader's 60 MHz
  }
  void TearDown() override { chiptest::detach_models(); }
};

// ---- clocks ------------------------------------------------------------------

TEST_F(ChipTest, ClockInitReadsThePllAsTheBootLoaderLeftIt) {
  // The index picks the clock: 0 is the system clock, 1 the PLL output, 2 half the system clock, 3
  // the reference. Any other index, here 4, gives 0.
  EXPECT_EQ(qn7k_clk_get(0), 60000000u);
  EXPECT_EQ(qn7k_clk_get(1), 60000000u);
  EXPECT_EQ(qn7k_clk_get(2), 30000000u);
  EXPECT_EQ(qn7k_clk_get(3), 4000000u);
  EXPECT_EQ(qn7k_clk_get(4), 0u);
  // One delay turn per 5 MHz of system clock: 60 / 5 = 12.
  EXPECT_EQ(qn7k_delay_loops_per_us, 12u);
}

// Both ends are tested one hertz outside the limits, and 16000000 itself is accepted below. A
// refused call must leave the earlier clocks readable, since other drivers derive their divisors
// from them.
TEST_F(ChipTest, ClockInitRejectsReferencesOutsideTheRangeAndKeepsTheClocks) {
  EXPECT_EQ(qn7k_clk_init(1999999), -22);
  EXPECT_EQ(qn7k_clk_init(16000001), -22);
  EXPECT_EQ(qn7k_clk_get(3), 4000000u);
  EXPECT_EQ(qn7k_clk_get(0), 60000000u);
  // The boot setting multiplies the reference by 15, which would turn 16 MHz into 240 MHz; with
  // this register at 0 the PLL clock equals the reference.
  hw::sysctl::set_reg(0x14, 0);  // reference clock straight through
  EXPECT_EQ(qn7k_clk_init(16000000), 0);
  EXPECT_EQ(qn7k_clk_get(1), 16000000u);
}

// Each PLL field holds its value less one, so 29 means 30 and both halves of 0x101 mean 2.
// Registers are set behind the driver's back, and qn7k_clk_init has to be called again each time
// before qn7k_clk_get shows the change.
TEST_F(ChipTest, ClockArithmeticOfThePllFields) {
  // Multiplier field 29, input and output divider fields 1: 4 MHz x 30 / 2 / 2.
  hw::sysctl::set_reg(0x08, 29);
  hw::sysctl::set_reg(0x0C, 0x101);
  ASSERT_EQ(qn7k_clk_init(4000000), 0);
  EXPECT_EQ(qn7k_clk_get(1), 30000000u);
  EXPECT_EQ(qn7k_clk_get(0), 30000000u);
  hw::sysctl::set_reg(0x18, 1);  // system clock = PLL / 2
  ASSERT_EQ(qn7k_clk_init(4000000), 0);
  EXPECT_EQ(qn7k_clk_get(0), 15000000u);
  EXPECT_EQ(qn7k_clk_get(2), 7500000u);
  EXPECT_EQ(qn7k_delay_loops_per_us, 3u);
  // Below 5 MHz the calibration stays at one turn per microsecond.
  hw::sysctl::set_reg(0x14, 0);
  ASSERT_EQ(qn7k_clk_init(4000000), 0);
  // The divide-by-two bit set above is still in force, so 4 MHz straight through gives 2 MHz. By
  // the 5 MHz rule that would be 0 delay turns, hence the floor of 1.
  EXPECT_EQ(qn7k_clk_get(0), 2000000u);
  EXPECT_EQ(qn7k_delay_loops_per_us, 1u);
}

// The return value is the system clock reached, with 0 for failure. The registers hold M - 1 = 47
// and two divider fields of 1, and 4 MHz x 48 / 2 / 2 gives the 48 MHz back.
TEST_F(ChipTest, ClockSetProgramsThePllBehindTheUnlockKey) {
  EXPECT_EQ(qn7k_clk_set(48000000, 0), 48000000u);
  // VCO 96 MHz (range 0), M = 2 x 96 / 4 = 48, input divider 2, output 2.
  EXPECT_EQ(hw::sysctl::reg(0x08), 47u);
  EXPECT_EQ(hw::sysctl::reg(0x0C), 0x101u);
  // The key is used up by one protected write, so a count of 0 shows that the driver gave it anew
  // before each of them.
  EXPECT_EQ(hw::sysctl::locked_writes(), 0u);
  EXPECT_EQ(qn7k_clk_get(0), 48000000u);
  EXPECT_EQ(hw::sysctl::sys_hz(), 48000000u);
}

TEST_F(ChipTest, ClockSetThatCannotBeMadeStillReportsTheDividerItSet) {
  // Half speed doubles 60 MHz beyond 100 MHz: refused, but the divider bit
  // is already set; the clocks must follow the registers.
  EXPECT_EQ(qn7k_clk_set(60000000, QN7K_CLK_SET_HALF), 0u);
  EXPECT_EQ(hw::sysctl::reg(0x18), 1u);
  // The driver's own idea of the clock is compared with the model's, which works from the
  // registers. The PLL still runs at 60 MHz, so the divider bit alone makes it 30 MHz.
  EXPECT_EQ(qn7k_clk_get(0), hw::sysctl::sys_hz());
  EXPECT_EQ(qn7k_clk_get(0), 30000000u);
}

// ---- GPIO ------------------------------------------------------------------------

TEST_F(ChipTest, GpioStatesAndFlags) {
  // Pins run from 0 to 73, so 74 is the first one refused.
  EXPECT_EQ(qn7k_gpio_cfg(74, QN7K_GPIO_F_INPUT), -1);
  // Flags of 0 change nothing and only report the pin's state; the tests below use this as a
  // query. With other flags the return value is the state before the change, in the same encoding
  // as the flags.
  EXPECT_EQ(qn7k_gpio_cfg(5, 0), QN7K_GPIO_ST_INPUT);
  // An input configured as output driven high reports its old state.
  EXPECT_EQ(qn7k_gpio_cfg(5, 0x0A), QN7K_GPIO_ST_INPUT);
  EXPECT_TRUE(hw::gpio::pin_is_output(5));
  EXPECT_TRUE(hw::gpio::pin_output_level(5));
  EXPECT_EQ(qn7k_gpio_cfg(5, 0x06), QN7K_GPIO_ST_OUT_HIGH);
  EXPECT_FALSE(hw::gpio::pin_level(5));
  EXPECT_EQ(qn7k_gpio_cfg(40, 0x30), QN7K_GPIO_ST_INPUT);
  EXPECT_EQ(qn7k_gpio_cfg(40, 0), QN7K_GPIO_ST_PERIPH2);
  EXPECT_EQ(qn7k_gpio_cfg(41, 0x10), QN7K_GPIO_ST_INPUT);
  EXPECT_EQ(qn7k_gpio_cfg(41, 0), QN7K_GPIO_ST_PERIPH1);
  EXPECT_EQ(qn7k_gpio_cfg(41, QN7K_GPIO_F_INPUT), QN7K_GPIO_ST_PERIPH1);
  EXPECT_FALSE(hw::gpio::pin_is_peripheral(41));
}

// Bank 4 with pin 70 an output driven low, counting the writes it gets.
struct CountingBank {
  uint32_t writes = 0;
};
// Bank 4 starts at pin 64, so pin 70 is bit 6, the 0x40 returned for the direction register. Every
// other register reads 0, which makes the data bit low.
uint32_t bank_read(void*, uint32_t off, unsigned) { return off == QN7K_GPIO_DIR ? 0x40 : 0; }
// The value is dropped and only counted, so the bank goes on reading as an output driven low
// whatever is written.
void bank_write(void* ctx, uint32_t, uint32_t, unsigned) { ++static_cast<CountingBank*>(ctx)->writes; }
const hw::DeviceOps kBankOps = {
    .read = bank_read,
    .write = bank_write,
};

TEST_F(ChipTest, GpioFlagsEqualToTheStateWriteNothing) {
  CountingBank bank;
  // The counting bank is mapped over the fourth bank's 0x40 bytes so that register writes can be
  // counted, which pin levels alone would not reveal.
  hw::bus_map(QN7K_GPIO_BASE + 0x40 * 4, 0x40, &kBankOps, &bank, "bank 4");
  EXPECT_EQ(qn7k_gpio_cfg(70, QN7K_GPIO_ST_OUT_LOW), QN7K_GPIO_ST_OUT_LOW);
  EXPECT_EQ(qn7k_gpio_cfg(70, 0), QN7K_GPIO_ST_OUT_LOW);
  EXPECT_EQ(bank.writes, 0u);
  EXPECT_EQ(qn7k_gpio_cfg(70, QN7K_GPIO_ST_OUT_HIGH), QN7K_GPIO_ST_OUT_LOW);
  EXPECT_GT(bank.writes, 0u);
}

// The list ends at pin -1. The old state of each pin goes into the save list, which has the same
// form and can be passed back to undo the change; the save list therefore needs room for the end
// entry too.
TEST_F(ChipTest, GpioSaveListRestoresEveryPin) {
  qn7k_gpio_cfg(3, 0x0A);
  qn7k_gpio_cfg(17, 0x06);
  const qn7k_gpio_cfgent list[] = {{3, 0x01, 0}, {17, 0x0A, 0}, {20, 0x30, 0}, {90, 0x01, 0}, {-1, 0, 0}};
  qn7k_gpio_cfgent save[5];
  EXPECT_EQ(qn7k_gpio_cfgmany(list, save), -1);  // pin 90 is out of range
  EXPECT_EQ(save[0].flags, QN7K_GPIO_ST_OUT_HIGH);
  EXPECT_EQ(save[1].flags, QN7K_GPIO_ST_OUT_LOW);
  EXPECT_EQ(save[2].flags, QN7K_GPIO_ST_INPUT);
  EXPECT_EQ(save[3].flags, -1);
  EXPECT_EQ(save[4].pin, -1);
  EXPECT_EQ(qn7k_gpio_cfg(20, 0), QN7K_GPIO_ST_PERIPH2);
  // The bad entry was carried into the save list, so the restore also returns -1, yet the three
  // valid pins do get their old states back. A null save pointer means that nothing is to be
  // saved.
  EXPECT_EQ(qn7k_gpio_cfgmany(save, nullptr), -1);
  EXPECT_EQ(qn7k_gpio_cfg(3, 0), QN7K_GPIO_ST_OUT_HIGH);
  EXPECT_EQ(qn7k_gpio_cfg(17, 0), QN7K_GPIO_ST_OUT_LOW);
  EXPECT_EQ(qn7k_gpio_cfg(20, 0), QN7K_GPIO_ST_INPUT);
}

// The first loop takes each vector to its pin and back, the second each pin to its vector and
// back. Both are needed: the second would catch two pins claiming one vector. The count of 20
// keeps the loops from passing on empty tables.
TEST_F(ChipTest, GpioVectorTablesAreInverses) {
  EXPECT_EQ(qn7k_gpio_pin2vec(43), 12);
  EXPECT_EQ(qn7k_gpio_vec2pin(12), 43);
  EXPECT_EQ(qn7k_gpio_vec2pin(18), -1);
  EXPECT_EQ(qn7k_gpio_vec2pin(32), -1);
  EXPECT_EQ(qn7k_gpio_pin2vec(74), -1);
  EXPECT_EQ(qn7k_gpio_pin2vec(64), 20);
  EXPECT_EQ(qn7k_gpio_pin2vec(0), -1);
  int pins = 0;
  for (unsigned v = 0; v < 32; ++v) {
    int p = qn7k_gpio_vec2pin(v);
    if (p < 0) continue;
    ++pins;
    EXPECT_EQ(qn7k_gpio_pin2vec(unsigned(p)), int(v));
  }
  EXPECT_EQ(pins, 20);
  for (unsigned p = 0; p < 74; ++p) {
    int v = qn7k_gpio_pin2vec(p);
    if (v >= 0) {
      EXPECT_EQ(qn7k_gpio_vec2pin(unsigned(v)), int(p));
    }
  }
}

// ---- interrupt controller --------------------------------------------------------

TEST_F(ChipTest, IntcConfigChangesOnlyTheVectorsByteAndRestores) {
  // Vectors 28 to 31 get the distinct bytes 0x2C to 0x2F and lie in one aligned 32-bit word, so a
  // change to 29 that spilled into a neighbour would show.
  for (unsigned v = 28; v < 32; ++v) hw::wr8(ICTRL + v, uint8_t(0x10 + v));
  int old = qn7k_intc_cfg(29, 0xFF, 0x47);
  EXPECT_EQ(old, 0x10 + 29);
  EXPECT_EQ(hw::intc::config(29), 0x47);
  for (unsigned v : {28u, 30u, 31u}) EXPECT_EQ(hw::intc::config(v), 0x10 + v);
  EXPECT_EQ(qn7k_intc_cfg(29, 0xFF, uint8_t(old)), 0x47);
  EXPECT_EQ(hw::intc::config(29), 0x10 + 29);
  // Clear-then-exclusive-or: UART 1 clears trigger and enable.
  hw::wr8(ICTRL + 25, 0x5F);
  // The second argument is the mask of bits to clear, the third is exclusive-ored in afterwards:
  // 0x5F without 0x58 leaves 0x07. The old byte is returned, so a mask of 0xFF with that byte
  // restores it.
  EXPECT_EQ(qn7k_intc_cfg(25, 0x58, 0), 0x5F);
  EXPECT_EQ(hw::intc::config(25), 0x07);
  EXPECT_EQ(qn7k_intc_cfg(32, 0x40, 0x40), -22);
}

// ---- interval timer -----------------------------------------------------------------

TEST_F(ChipTest, TimerReloadValues) {
  // The reload value is cycles less one: 1000 us x 60 - 1 = 59999. A result of 0 stands for a time
  // that cannot be converted.
  EXPECT_EQ(qn7k_pit_us2load(1000), 59999u);
  EXPECT_EQ(qn7k_pit_us2load(0), 0u);
  // The quotient is 71582788, and one more microsecond times 60 is 4294967340, just past 32 bits;
  // the function must notice this instead of returning a wrapped, far too short period.
  EXPECT_EQ(qn7k_pit_us2load(0xFFFFFFFFu / 60 + 1), 0u);
  hw::sysctl::set_reg(0x08, 120);  // 4 MHz x 121 / 2 / 2 = 121 MHz, halved
  hw::sysctl::set_reg(0x18, 1);
  ASSERT_EQ(qn7k_clk_init(4000000), 0);
  ASSERT_EQ(qn7k_clk_get(0), 60500000u);
  // At 60.5 MHz a microsecond is not a whole number of cycles, and the answer is 0 although 1000
  // us would be exactly 60500 cycles.
  EXPECT_EQ(qn7k_pit_us2load(1000), 0u);
}

TEST_F(ChipTest, TimerOpenStartCloseAndTickPointer) {
  hw::wr8(ICTRL + 29, 0x03);
  EXPECT_EQ(qn7k_pit_open(1, 15), nullptr);
  qn7k_pit_handle h = qn7k_pit_open(0, 15);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hw::intc::config(29), 0x47);
  // Opening keeps the vector's previous byte in this global, and closing writes it back, as
  // checked at the end with 0x03.
  EXPECT_EQ(qn7k_pit_restore, 0x03);
  EXPECT_EQ(qn7k_pit_start(nullptr, 100), -9);
  EXPECT_EQ(qn7k_pit_start(h, 59999), 0);
  EXPECT_EQ(hw::rd32(QN7K_PIT_RELOAD), 59999u);
  EXPECT_EQ(hw::rd32(QN7K_PIT_CTRL), 1u);
  volatile uint32_t counter = 0;
  EXPECT_EQ(qn7k_pit_set_tickptr(nullptr, &counter), nullptr);
  EXPECT_EQ(qn7k_pit_set_tickptr(h, nullptr), nullptr);
  volatile uint32_t* old = qn7k_pit_set_tickptr(h, &counter);
  ASSERT_NE(old, nullptr);
  // The call swaps pointers and returns the previous one. The original has to go back in here
  // because counter is a local, and the driver must not keep its address after the test returns.
  EXPECT_EQ(qn7k_pit_set_tickptr(h, old), &counter);
  int dummy;
  // Handles are compared, not just checked for null, so the address of an unrelated variable is
  // refused with -9.
  EXPECT_EQ(qn7k_pit_close(&dummy), -9);
  EXPECT_EQ(qn7k_pit_close(h), 0);
  EXPECT_EQ(hw::rd32(QN7K_PIT_CTRL), 0u);
  EXPECT_EQ(hw::rd32(QN7K_PIT_RELOAD), 0xFFFFFFFFu);
  EXPECT_EQ(hw::intc::config(29), 0x03);
  // Setting without bit 0 leaves the vector off.
  qn7k_pit_open(0, 14);
  EXPECT_EQ(hw::intc::config(29), 0x00);
}

// ---- memory controller ----------------------------------------------------------------

TEST_F(ChipTest, StaticBankConfigurationAndTimings) {
  // Banks run from 0 to 3. A configuration with bit 31 set is refused as well, and the later read
  // of 0x82 comes from the one accepted write.
  EXPECT_EQ(qn7k_smc_bank_getcfg(4), -22);
  EXPECT_EQ(qn7k_smc_bank_setcfg(4, 0x81), -22);
  EXPECT_EQ(qn7k_smc_bank_setcfg(2, 0x80000081u), -22);
  EXPECT_EQ(qn7k_smc_bank_setcfg(2, 0x82), 0);
  EXPECT_EQ(qn7k_smc_bank_getcfg(2), 0x82);

  // 60 MHz: 16.67 ns a cycle.
  qn7k_smc_ns in{0x81, 50, 30, 120, 60, 100, 40};
  // Times are rounded up to whole cycles, so a device never gets less than it asked for: 120 ns is
  // 7.2 cycles and becomes 8. Bank 1's registers start at 0x220.
  ASSERT_EQ(qn7k_smc_bank_setns(1, &in), 0);
  // Cycles 3, 2, 8, 4, 6, 3, less the table's 1, 0, 1, 0, 2, 1.
  EXPECT_EQ(hw::mpmc::reg(0x220 + 0x04), 2u);
  EXPECT_EQ(hw::mpmc::reg(0x220 + 0x08), 2u);
  EXPECT_EQ(hw::mpmc::reg(0x220 + 0x0C), 7u);
  EXPECT_EQ(hw::mpmc::reg(0x220 + 0x10), 4u);
  EXPECT_EQ(hw::mpmc::reg(0x220 + 0x14), 4u);
  EXPECT_EQ(hw::mpmc::reg(0x220 + 0x18), 2u);
  qn7k_smc_ns out{};
  ASSERT_EQ(qn7k_smc_bank_getns(1, &out), 0);
  EXPECT_EQ(out.cfg, 0x81u);
  // Read back never shorter than asked, and within one cycle of it.
  const uint16_t asked[6] = {50, 30, 120, 60, 100, 40};
  const uint16_t got[6] = {out.wen_ns, out.oen_ns, out.rd_ns, out.page_ns, out.wr_ns, out.turn_ns};
  for (int i = 0; i < 6; ++i) {
    // The 1 allows for the fraction lost when cycles are turned into whole nanoseconds, and 17 is
    // one 16.67 ns cycle rounded up. For example, 120 ns becomes 8 cycles and reads back as about
    // 133 ns, below the limit of 137.
    EXPECT_GE(got[i] + 1, asked[i]) << i;
    EXPECT_LT(got[i], asked[i] + 17) << i;
  }
  EXPECT_EQ(qn7k_smc_bank_getns(1, nullptr), -22);
  EXPECT_EQ(qn7k_smc_bank_setns(0, nullptr), -22);
}

// 60000 ns is 3600 cycles. The write count must not move at all, so every timing has to be checked
// before the first register is written; otherwise the bank would be left with a mix of old and new
// timings.
TEST_F(ChipTest, StaticTimingOutOfRangeWritesNothing) {
  uint32_t before = hw::mpmc::writes();
  qn7k_smc_ns in{0x81, 50, 30, 60000, 60, 100, 40};  // read access far beyond 32 cycles
  EXPECT_EQ(qn7k_smc_bank_setns(3, &in), -22);
  EXPECT_EQ(hw::mpmc::writes(), before);
}

TEST_F(ChipTest, DynamicTimingsStopAtTheFirstOutOfRange) {
  EXPECT_EQ(qn7k_mpmc_cfg_set(nullptr), -22);
  qn7k_mpmc_cfg good{0x11, 100, 15, 20, 45, 70, 20, 2, 2, 65, 70, 70, 15, 2};
  ASSERT_EQ(qn7k_mpmc_cfg_set(&good), 0);
  EXPECT_EQ(hw::mpmc::reg(0x028), 0x11u);
  EXPECT_EQ(hw::mpmc::reg(0x030), 1u);   // tRP 20 ns = 2 cycles - 1
  EXPECT_EQ(hw::mpmc::reg(0x034), 2u);   // tRAS 45 ns = 3 cycles - 1
  EXPECT_EQ(hw::mpmc::reg(0x044), 1u);   // tWR 2 clocks - 1
  EXPECT_EQ(hw::mpmc::reg(0x048), 3u);   // tRC 65 ns = 4 cycles - 1
  EXPECT_EQ(hw::mpmc::reg(0x080), 1u);   // 100 ns = 6 cycles -> one unit of 16
  // This value rounds down, from 56.25 to 56, while the nanosecond timings above round up, such as
  // 45 ns from 2.7 cycles to 3.
  EXPECT_EQ(hw::mpmc::reg(0x024), 56u);  // 15 us = 900 cycles / 16
  EXPECT_EQ(hw::mpmc::reg(0x020), 0u);   // normal operation

  // The second call asks for the same tRC as the first, so without this marker a rewrite of the
  // register could not be told from no write. In contrast to the static banks, the registers
  // written before the bad value keep their new contents.
  hw::mpmc::set_reg(0x048, 0xAA);
  qn7k_mpmc_cfg bad = good;
  bad.twr_clk = 18;  // tWR 17 is out of range: stop there
  EXPECT_EQ(qn7k_mpmc_cfg_set(&bad), -22);
  EXPECT_EQ(hw::mpmc::reg(0x03C), 1u);    // tAPR before it was written
  EXPECT_EQ(hw::mpmc::reg(0x048), 0xAAu);  // tRC after it was not
}

// An SDRAM on chip select 1 whose contents repeat every `size` bytes, with
// a bus of `bits` data lines (16 loses the pattern the bus-width probe
// writes once other words have been read).
struct FakeSdram {
  // A size of 0 stands for no memory at all.
  uint32_t size;
  bool wide;
  // Only written words are stored, so a 16 MB memory costs next to nothing; words never written
  // read as 0.
  std::map<uint32_t, uint32_t> words;
  uint32_t last_read = 0;
};

// Offsets are taken modulo the size, so in a 16 MB memory an access at 16 MB lands on word 0,
// which is how a geometry that is too large gives itself away. Size 0 is handled first because the
// modulo would divide by zero. On a narrow bus, offset 0 returns the word of the previous read, if
// that was not 0.
uint32_t sdram_read(void* ctx, uint32_t off, unsigned) {
  auto* s = static_cast<FakeSdram*>(ctx);
  if (s->size == 0) return 0xDEADBEEF;
  uint32_t a = off % s->size;
  auto it = s->words.find(a);
  uint32_t v = it != s->words.end() ? it->second : 0;
  if (!s->wide && off == 0 && s->last_read != 0) v = s->last_read;  // the bus kept the last word
  s->last_read = v;
  return v;
}

void sdram_write(void* ctx, uint32_t off, uint32_t value, unsigned) {
  auto* s = static_cast<FakeSdram*>(ctx);
  if (s->size != 0) s->words[off % s->size] = value;
}

const hw::DeviceOps kSdramOps = {
    .read = sdram_read,
    .write = sdram_write,
};

// The probe tries geometries against a memory that repeats every 16 MB inside a 256 MB window. 22
// address bits of 32-bit words are 4M x 4 bytes = 16 MB. When two mappings give the same size the
// first one found is kept, so a later one must be strictly larger to replace it.
TEST_F(ChipTest, DynamicAutoconfigFindsTheLargestWorkingGeometry) {
  FakeSdram ram{16u << 20, true, {}, 0};
  hw::bus_map(0x20000000, 0x10000000, &kSdramOps, &ram, "sdram");
  uint32_t cfg = qn7k_dmc_autoconfig(1, 0x202);
  // 16 MB on a 32-bit bus: rows + columns + banks = 22.  Mappings 5
  // {12, 8, 1, 2} and 10 {12, 8, 2, 2} both give it; the lower one stays.
  EXPECT_EQ(cfg, (5u << 7) | QN7K_DYNCFG_32BIT);
  EXPECT_EQ(qn7k_dmc_cfg_size(cfg), 16u << 20);
  // The buffer enable bit is set in the register only; the returned value is the bare geometry,
  // which is also what qn7k_dmc_cfg_size takes.
  EXPECT_EQ(hw::mpmc::reg(0x120), cfg | QN7K_DYNCFG_BUFEN);
  EXPECT_EQ(hw::mpmc::reg(0x124), 0x202u);
}

TEST_F(ChipTest, DynamicAutoconfigWithNothingWorkingGivesZero) {
  FakeSdram ram{0, true, {}, 0};
  hw::bus_map(0x20000000, 0x10000000, &kSdramOps, &ram, "sdram");
  // Every read gives the same constant, so no pattern written by the probe comes back. The result
  // is 0 and the register is left with the buffer bit alone.
  EXPECT_EQ(qn7k_dmc_autoconfig(1, 0x202), 0u);
  EXPECT_EQ(hw::mpmc::reg(0x120), QN7K_DYNCFG_BUFEN);
}

TEST_F(ChipTest, DynamicBankInitWritesTheModeThroughAnAddress) {
  FakeSdram ram{1u << 20, true, {}, 0};
  hw::bus_map(0x20000000, 0x10000000, &kSdramOps, &ram, "sdram");
  EXPECT_EQ(qn7k_dmc_bank_init(1, (6u << 7), 0x101), 0);
  EXPECT_EQ(hw::mpmc::reg(0x120), (6u << 7) | QN7K_DYNCFG_BUFEN);
  EXPECT_EQ(hw::mpmc::reg(0x124), 0x101u);
  // The same mapping has the same number of words on either bus, so half the width gives half the
  // size: 8M words are 32 MB at 4 bytes and 16 MB at 2.
  EXPECT_EQ(qn7k_dmc_cfg_size((14u << 7) | QN7K_DYNCFG_32BIT), 32u << 20);
  EXPECT_EQ(qn7k_dmc_cfg_size(14u << 7), 16u << 20);
}

// ---- UARTs ------------------------------------------------------------------------------

TEST_F(ChipTest, Uart0DivisorAndConfiguration) {
  EXPECT_EQ(qn7k_uart_open(2, nullptr), -9);
  qn7k_uart_cfg c{9600, 0, 0, 0, 0};
  ASSERT_EQ(qn7k_uart_open(0, &c), 0);
  // 60 MHz / (8 x 9600) is 781.25, cut to 781 and stored less one as 780 in the low 14 bits, below
  // the two bits of 0xC000.
  EXPECT_EQ(hw::uart0::control(), 780u | 0xC000u);
  EXPECT_EQ(hw::intc::config(30) & 0x40, 0x40);
  EXPECT_EQ(hw::intc::config(31) & 0x40, 0x40);
  qn7k_uart_cfg back{};
  ASSERT_EQ(qn7k_uart_getcfg(0, &back), 0);
  // The rate is worked out from the register, so it is the real 9603 and not the 9600 asked for.
  EXPECT_EQ(back.baud, 60000000u / (8 * 781));
  EXPECT_EQ(back.lcr, 3);
  EXPECT_EQ(qn7k_uart_getcfg(0, nullptr), -22);
  // 60 MHz / (8 x 300) is 25000, more than the 16383 that fit. The refused call must leave the
  // running line as it was.
  qn7k_uart_cfg slow{300, 0, 0, 0, 0};  // divisor above 0x3FFF
  EXPECT_EQ(qn7k_uart_setcfg(0, &slow), -22);
  EXPECT_EQ(hw::uart0::control(), 780u | 0xC000u);
  ASSERT_EQ(qn7k_uart_close(0), 0);
  EXPECT_EQ(hw::uart0::control(), 0u);
  EXPECT_EQ(hw::intc::config(30) & 0x40, 0);
  ASSERT_EQ(qn7k_uart_getcfg(0, &back), 0);
  // A closed port reports 0; computing a rate from the cleared register would give 7.5 Mbit/s.
  EXPECT_EQ(back.baud, 0u);
}

TEST_F(ChipTest, Uart1OpenSetsTheLineAndItsPins) {
  // Gives pin 42 a state other than the default, so that the saved entry checked below must come
  // from the pin itself.
  qn7k_gpio_cfg(42, 0x0A);
  hw::wr8(ICTRL + 25, 0x18);
  qn7k_uart_cfg c{115200, 0x03, 0x02, 0xC1, 0};
  ASSERT_EQ(qn7k_uart_open(1, &c), 0);
  // 30 MHz / 16 / 115200 is 16.27, cut to 16.
  EXPECT_EQ(hw::uart1::divisor(), 16);
  EXPECT_EQ(hw::uart1::lcr(), 0x03);
  EXPECT_EQ(hw::uart1::mcr(), 0x02);
  EXPECT_EQ(hw::uart1::fcr(), 0xC1);
  EXPECT_EQ(hw::uart1::ier(), 0x0F);
  EXPECT_EQ(hw::intc::config(25), 0x40);
  EXPECT_EQ(hw::uart1::resets(), 2u);
  EXPECT_EQ(qn7k_gpio_cfg(40, 0), QN7K_GPIO_ST_PERIPH2);
  EXPECT_EQ(qn7k_ua1_gpio_restore[6].pin, 42);
  EXPECT_EQ(qn7k_ua1_gpio_restore[6].flags, QN7K_GPIO_ST_OUT_HIGH);
  // The end marker in entry 8 shows that opening saved eight pins; closing restores from this list
  // up to the marker.
  EXPECT_EQ(qn7k_ua1_gpio_restore[8].pin, -1);
  EXPECT_EQ(hw::uart1::take_tx(), "");  // the reset's test byte never left

  qn7k_uart_cfg bad{1000000, 0x03, 0x02, 0xC1, 0};  // 30 MHz / 1 Mbit = 30, / 16 = 1
  EXPECT_EQ(qn7k_uart_setcfg(1, &bad), -22);
  EXPECT_EQ(hw::uart1::divisor(), 16);
  qn7k_uart_cfg back{};
  // MCR is changed directly in the chip, and the driver reports it, so that value is read back.
  // The baud rate is the 115200 asked for, not the 117187 that divisor 16 gives, and FCR must come
  // from a kept copy because a 16550 cannot read it back.
  hw::wr32(QN7K_UA1_MCR, 0x03);
  ASSERT_EQ(qn7k_uart_getcfg(1, &back), 0);
  EXPECT_EQ(back.baud, 115200u);
  EXPECT_EQ(back.mcr, 0x03);
  EXPECT_EQ(back.fcr, 0xC1);

  ASSERT_EQ(qn7k_uart_close(1), 0);
  EXPECT_EQ(hw::uart1::ier(), 0);
  EXPECT_EQ(hw::intc::config(25) & 0x40, 0);
  EXPECT_EQ(qn7k_gpio_cfg(40, 0), QN7K_GPIO_ST_INPUT);
}

TEST_F(ChipTest, Uart1CloseWithoutOpenRestoresNothing) {
  qn7k_gpio_cfg(40, 0x0A);
  // The restore list is a global that may still hold the pins of an earlier open. An end marker in
  // the first entry makes it empty, so closing must leave pin 40 alone.
  qn7k_ua1_gpio_restore[0] = {QN7K_GPIO_LIST_END, 0, 0};
  EXPECT_EQ(qn7k_uart_close(1), 0);
  EXPECT_EQ(qn7k_gpio_cfg(40, 0), QN7K_GPIO_ST_OUT_HIGH);
  EXPECT_EQ(qn7k_uart_close(7), -9);
}

TEST_F(ChipTest, PolledOutputOnBothUarts) {
  qn7k_uart_cfg c0{38400, 0, 0, 0, 0};
  qn7k_uart_cfg c1{38400, 0x03, 0x02, 0xC1, 0};
  ASSERT_EQ(qn7k_uart_open(0, &c0), 0);
  ASSERT_EQ(qn7k_uart_open(1, &c1), 0);
  // The count returned is one more than the characters that reach the line: 6 for five, and 3 for
  // the two below.
  EXPECT_EQ(qn7k_uart_puts(1, "fatal"), 6);
  EXPECT_EQ(qn7k_uart_puts(0, "ab"), 3);
  EXPECT_EQ(qn7k_uart_puts(2, "x"), -9);
  const uint8_t bytes[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                             'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  EXPECT_EQ(qn7k_uart_write(1, bytes, 3), 3);
  while (!hw::uart1::tx_idle()) cpu::advance_ns(10000);
  // The raw write does not wait, it takes what fits at once and returns that number. The loop
  // before it lets the line go idle, since a partly filled FIFO would take fewer than 16. UART 0
  // takes a single byte.
  EXPECT_EQ(qn7k_uart_write_raw(1, bytes, 20), 16);  // FIFO on: a FIFO's worth
  EXPECT_EQ(qn7k_uart_write_raw(0, bytes, 20), 1);
  EXPECT_EQ(qn7k_uart_write_raw(3, bytes, 1), -9);
  while (!hw::uart1::tx_idle()) cpu::advance_ns(10000);
  // UART 0 was not waited for; at 38400 bit/s a 10-bit frame lasts about 260 us, so 1 ms is enough
  // for its last byte.
  cpu::advance_ns(1000000);
  EXPECT_EQ(hw::uart1::take_tx(), "fatal0120123456789abcdef");
  EXPECT_EQ(hw::uart0::take_tx(), "ab0");
}

// ---- watchdog -----------------------------------------------------------------------------

TEST_F(ChipTest, WatchdogTimeouts) {
  struct Case {
    uint32_t ms;
    int32_t result;
    uint16_t reg;
  };
  // A unit is 16384 cycles, 273.07 us at 60 MHz, and the register holds the units less one. 1000
  // ms gives 3662 units, or 999.97 ms, returned as 999. 1 ms gives 3 units, or 0.82 ms, returned
  // as 0, which is still success.
  const Case cases[] = {
      {1000, 999, 0xA000 | 3661},
      {1, 0, 0xA000 | 2},
      {20000, -22, 0},
      {0, -22, 0},
      {0xFFFFFFFFu, -22, 0},
  };
  for (const Case& c : cases) {
    // Fresh models clear the watchdog's register and armed state left by the previous case, so a
    // refused time can be seen to have written nothing.
    chiptest::detach_models();
    chiptest::attach_models();
    ASSERT_EQ(qn7k_clk_init(4000000), 0);
    EXPECT_EQ(qn7k_wdt_init(c.ms), c.result) << c.ms;
    EXPECT_EQ(hw::wdt::reg(), c.reg) << c.ms;
    EXPECT_EQ(hw::wdt::armed(), c.result >= 0) << c.ms;
  }
}

// ---- reset ------------------------------------------------------------------------------

std::vector<int> g_hook_order;
void hook1() { g_hook_order.push_back(1); }
void hook2() { g_hook_order.push_back(2); }
void hook3() { g_hook_order.push_back(3); }
void hook4() { g_hook_order.push_back(4); }

TEST(ChipReset, HooksRunLastRegisteredFirstThenTheChipResets) {
  g_hook_order.clear();
  // The slots are globals shared by the whole process, so they are emptied before the test, which
  // needs all four, and again after it, so that these hooks do not run in a later test's reset.
  for (auto& s : qn7k_reset_slots) s = nullptr;
  chiptest::run_board([] {
    EXPECT_EQ(qn7k_atreset(hook1), 0);
    EXPECT_EQ(qn7k_atreset(hook2), 0);
    EXPECT_EQ(qn7k_atreset(hook3), 0);
    EXPECT_EQ(qn7k_atreset(hook4), 0);
    // Four slots are full, so a fifth registration fails with -1, even for a hook already
    // registered.
    EXPECT_EQ(qn7k_atreset(hook1), -1);
    qn7k_reset(0);
  });
  EXPECT_EQ(g_hook_order, (std::vector<int>{4, 3, 2, 1}));
  ASSERT_TRUE(chiptest::stop().seen);
  EXPECT_EQ(chiptest::stop().why, cpu::Stop::Reset);
  // Code 0 resets nothing by itself: the loop with 7 does.
  EXPECT_EQ(chiptest::stop().code, 7u);
  for (auto& s : qn7k_reset_slots) s = nullptr;
}

TEST(ChipReset, AbortSavesTheStateAndResets) {
  for (auto& s : qn7k_reset_slots) s = nullptr;
  chiptest::run_board([] {
    // A marker that the handler has to overwrite; without it, an entry that happened to be 0
    // already would look like a saved register.
    _abort_usrregs[3] = 0x1234;
    _abort_handler();
  });
  ASSERT_TRUE(chiptest::stop().seen);
  EXPECT_EQ(chiptest::stop().why, cpu::Stop::Reset);
  EXPECT_EQ(chiptest::stop().code, 7u);
  EXPECT_EQ(_abort_usrregs[3], 0u);
  EXPECT_EQ(_abort_usrregs[16] & 0x1F, 0x1Fu);
}

TEST(ChipWatchdog, ExpiryResetsTheBoardUnlessRestarted) {
  // Static, so that the lambda can set it without a capture and the test can read it after
  // run_board has returned.
  static uint64_t last_restart;
  chiptest::run_board([] {
    ASSERT_EQ(qn7k_wdt_init(1000), 999);
    // Restarted every 700 ms for 5 s: no reset.
    for (int i = 0; i < 7; ++i) {
      // 700 ms stays below the 999 ms timeout, while two such waits without a restart would exceed
      // it.
      rtems_task_wake_after(700);
      hw::wr16(QN7K_WDT_BASE, 0);
      last_restart = cpu::now_ns();
    }
    EXPECT_FALSE(chiptest::stop().seen);
    // Five timeouts long, so the reset has to cut this wait short; the line after it is reached
    // only if the watchdog failed.
    rtems_task_wake_after(5000);
    ADD_FAILURE() << "the watchdog did not reset the board";
  });
  ASSERT_TRUE(chiptest::stop().seen);
  EXPECT_EQ(chiptest::stop().why, cpu::Stop::Reset);
  EXPECT_EQ(chiptest::stop().code, 7u);
  // 3662 units of 16384 cycles at 60 MHz after the last restart.
  const uint64_t timeout = 3662ull * 16384 * 1000000000ull / 60000000;
  // The timeout works out at 999970133 ns, and the reset must come within 1 us of that, which ties
  // it to the last restart and not to the time the watchdog was armed.
  EXPECT_NEAR(double(chiptest::stop().at_ns - last_restart), double(timeout), 1000.0);
}

}  // namespace
