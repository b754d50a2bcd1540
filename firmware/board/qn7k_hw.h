// QN7K chip support: the only code that programs the chip's own peripherals
// (system controller and clocks, interrupt controller, GPIO banks, the
// multiport memory controller, the periodic interval timer, UART 0 and the
// 16550-style UART 1, the watchdog), the reset path with its reset hooks and
// the handler of the undefined-instruction and abort exceptions.
//
// Every operation is a plain function over the memory-mapped registers.
// Errors are negative errno values: -22 invalid argument, -9 no such unit or
// handle; GPIO lookups give -1.  Nothing allocates or blocks, apart from
// short busy-waits on hardware flags and calibrated delays.
#pragma once

#include <cstdint>

#include "firmware/board/iram.h"

// ---- register blocks -------------------------------------------------------

// System controller.  Every write to PLL, dividers, PLL reset, clock source,
// divider and reset control is preceded by a write of the unlock key.
constexpr uint32_t QN7K_SYSC_BASE = 0x60000000;
constexpr uint32_t QN7K_SYSC_UNLOCK = QN7K_SYSC_BASE + 0x04;
constexpr uint32_t QN7K_SYSC_PLLCFG = QN7K_SYSC_BASE + 0x08;   // bits 0-6 M-1, bits 8-9 VCO range
constexpr uint32_t QN7K_SYSC_PLLDIV = QN7K_SYSC_BASE + 0x0C;   // bits 0-4 input div-1, 8-10 output div-1
constexpr uint32_t QN7K_SYSC_PLLRST = QN7K_SYSC_BASE + 0x10;   // 1 holds the PLL in reset
constexpr uint32_t QN7K_SYSC_CLKSRC = QN7K_SYSC_BASE + 0x14;   // bit 0: PLL clock is the PLL output
constexpr uint32_t QN7K_SYSC_CLKDIV = QN7K_SYSC_BASE + 0x18;   // bit 0: system clock = PLL clock / 2
constexpr uint32_t QN7K_SYSC_CAPS = QN7K_SYSC_BASE + 0x1C;     // read only
constexpr uint32_t QN7K_SYSC_RESET = QN7K_SYSC_BASE + 0x20;    // reset code; 7 resets everything
constexpr uint16_t QN7K_SYSC_UNLOCK_KEY = 0xA5C3;
constexpr uint32_t QN7K_SYSC_CAPS_PLL = 0x04;
constexpr uint32_t QN7K_SYSC_CAPS_MCLK = 0x02;

// Interrupt controller.
constexpr uint32_t ICBASE = 0x54006400;
constexpr uint32_t ICTRL = ICBASE + 0x00;  // one configuration byte per vector
constexpr uint32_t ISTAT = ICBASE + 0x20;  // write 1 << v: clear vector v
constexpr uint32_t IVEC = ICBASE + 0x24;   // the vector being serviced
constexpr uint8_t QN7K_INTC_LEVEL = 0x07;
constexpr uint8_t QN7K_INTC_TRIGGER = 0x18;
constexpr uint8_t QN7K_INTC_ENABLE = 0x40;

// GPIO: five banks of 16 pins; pin p is bit (p & 15) of bank p >> 4.
constexpr uint32_t QN7K_GPIO_BASE = 0x60001000;
constexpr uint32_t QN7K_GPIO_BANK_STRIDE = 0x40;
constexpr uint32_t QN7K_GPIO_DATA = 0x00;     // output data (read back as driven)
constexpr uint32_t QN7K_GPIO_DIR = 0x04;      // 1 = output
constexpr uint32_t QN7K_GPIO_CLR = 0x08;      // write 1s: drive low
constexpr uint32_t QN7K_GPIO_SET = 0x0C;      // write 1s: drive high
constexpr uint32_t QN7K_GPIO_MKIN = 0x10;     // write 1s: make inputs
constexpr uint32_t QN7K_GPIO_MKOUT = 0x14;    // write 1s: make outputs
constexpr uint32_t QN7K_GPIO_LEVEL = 0x18;    // pin levels
constexpr uint32_t QN7K_GPIO_PERIPH = 0x1C;   // 1 = pin handed to its peripheral
constexpr uint32_t QN7K_GPIO_FUNC2 = 0x20;    // 1 = the peripheral's second function
constexpr unsigned QN7K_GPIO_PINS = 74;       // pins 0-73
constexpr uint32_t qn7k_gpio_bank_base(unsigned pin) {
  return QN7K_GPIO_BASE + QN7K_GPIO_BANK_STRIDE * (pin >> 4);
}

// Multiport memory controller (PL172 register layout).
constexpr uint32_t QN7K_MPMC_BASE = 0x54003000;
constexpr uint32_t QN7K_MPMC_STATUS = QN7K_MPMC_BASE + 0x004;   // bit 0 busy, bit 1 write buffer
constexpr uint32_t QN7K_MPMC_CONFIG = QN7K_MPMC_BASE + 0x008;   // bit 8 memory clock ratio
constexpr uint32_t QN7K_MPMC_DYNCTRL = QN7K_MPMC_BASE + 0x020;
constexpr uint32_t QN7K_MPMC_DYNREF = QN7K_MPMC_BASE + 0x024;   // units of 16 clocks
constexpr uint32_t QN7K_MPMC_DYNRDCFG = QN7K_MPMC_BASE + 0x028;
constexpr uint32_t QN7K_MPMC_TRP = QN7K_MPMC_BASE + 0x030;      // then tRAS ... tMRD, 4 apart
constexpr uint32_t QN7K_MPMC_TRAS = QN7K_MPMC_BASE + 0x034;
constexpr uint32_t QN7K_MPMC_TSREX = QN7K_MPMC_BASE + 0x038;
constexpr uint32_t QN7K_MPMC_TAPR = QN7K_MPMC_BASE + 0x03C;
constexpr uint32_t QN7K_MPMC_TDAL = QN7K_MPMC_BASE + 0x040;
constexpr uint32_t QN7K_MPMC_TWR = QN7K_MPMC_BASE + 0x044;
constexpr uint32_t QN7K_MPMC_TRC = QN7K_MPMC_BASE + 0x048;
constexpr uint32_t QN7K_MPMC_TRFC = QN7K_MPMC_BASE + 0x04C;
constexpr uint32_t QN7K_MPMC_TXSR = QN7K_MPMC_BASE + 0x050;
constexpr uint32_t QN7K_MPMC_TRRD = QN7K_MPMC_BASE + 0x054;
constexpr uint32_t QN7K_MPMC_TMRD = QN7K_MPMC_BASE + 0x058;
constexpr uint32_t QN7K_MPMC_STEXTW = QN7K_MPMC_BASE + 0x080;   // units of 16 clocks
constexpr uint32_t QN7K_MPMC_DYNCTRL_NORMAL = 0x000;
constexpr uint32_t QN7K_MPMC_DYNCTRL_MODE = 0x083;
constexpr uint32_t QN7K_MPMC_DYNCTRL_PALL = 0x103;
constexpr uint32_t QN7K_MPMC_DYNCTRL_NOP = 0x183;
constexpr uint32_t qn7k_mpmc_dyncfg(unsigned cs) { return QN7K_MPMC_BASE + 0x100 + 0x20 * cs; }
constexpr uint32_t qn7k_mpmc_dynrascas(unsigned cs) { return QN7K_MPMC_BASE + 0x104 + 0x20 * cs; }
constexpr uint32_t qn7k_mpmc_stcfg(unsigned bank) { return QN7K_MPMC_BASE + 0x200 + 0x20 * bank; }
// Static waits of a bank: +0x04 write-enable, +0x08 output-enable, +0x0C read,
// +0x10 page, +0x14 write, +0x18 turn-around.
constexpr uint32_t qn7k_mpmc_stwait(unsigned bank, unsigned i) { return qn7k_mpmc_stcfg(bank) + 4 + 4 * i; }
constexpr uint32_t QN7K_DYNCFG_32BIT = 0x4000;    // bit 14
constexpr uint32_t QN7K_DYNCFG_BUFEN = 0x80000;   // bit 19
constexpr uint32_t qn7k_dmc_base(unsigned cs) { return 0x10000000u * (cs + 1); }
// The flash windows: static-memory banks 1-3, 64 MiB each from 0x04000000 up
// to the dynamic memory at 0x10000000 (bank 1 holds the boot flash), with a
// flash chip at the start of its bank.  Bank 0's window begins at address 0,
// where the internal RAM appears after the remap.  The bank whose window
// starts at the address, or -1 for any other address.
constexpr uint32_t QN7K_SMC_WINDOW = 0x04000000;
constexpr int qn7k_flash_window(uint32_t addr) {
  return addr >= QN7K_SMC_WINDOW && addr < qn7k_dmc_base(0) && addr % QN7K_SMC_WINDOW == 0
             ? int(addr / QN7K_SMC_WINDOW)
             : -1;
}

// Periodic interval timer.  The address of the block is the timer handle.
constexpr uint32_t QN7K_PIT_BASE = 0x54006C00;
constexpr uint32_t QN7K_PIT_COUNT = QN7K_PIT_BASE + 0x00;
constexpr uint32_t QN7K_PIT_RELOAD = QN7K_PIT_BASE + 0x04;
constexpr uint32_t QN7K_PIT_CTRL = QN7K_PIT_BASE + 0x08;
constexpr unsigned QN7K_PIT_VECTOR = 29;

// UART 0 (8-times oversampling).
constexpr uint32_t QN7K_UA0_BASE = 0x54006800;
constexpr uint32_t QN7K_UA0_RX = QN7K_UA0_BASE + 0x00;
constexpr uint32_t QN7K_UA0_TX = QN7K_UA0_BASE + 0x04;
constexpr uint32_t QN7K_UA0_STATUS = QN7K_UA0_BASE + 0x08;  // bit 0 rx waiting, bit 4 tx busy
constexpr uint32_t QN7K_UA0_CTRL = QN7K_UA0_BASE + 0x0C;    // bits 0-13 divisor-1, 14+15 enable
constexpr uint32_t QN7K_UA0_ST_RXRDY = 0x01;
constexpr uint32_t QN7K_UA0_ST_TXBUSY = 0x10;
constexpr unsigned QN7K_UA0_VECTOR_A = 30;
constexpr unsigned QN7K_UA0_VECTOR_B = 31;

// UART 1 (16550-style, registers 4 bytes apart).
constexpr uint32_t QN7K_UA1_BASE = 0x60004000;
constexpr uint32_t QN7K_UA1_RBR = QN7K_UA1_BASE + 0x00;  // receive / transmit holding, DLL
constexpr uint32_t QN7K_UA1_THR = QN7K_UA1_BASE + 0x00;
constexpr uint32_t QN7K_UA1_DLL = QN7K_UA1_BASE + 0x00;
constexpr uint32_t QN7K_UA1_IER = QN7K_UA1_BASE + 0x04;  // interrupt enable, DLH
constexpr uint32_t QN7K_UA1_DLH = QN7K_UA1_BASE + 0x04;
constexpr uint32_t QN7K_UA1_IIR = QN7K_UA1_BASE + 0x08;  // read
constexpr uint32_t QN7K_UA1_FCR = QN7K_UA1_BASE + 0x08;  // write
constexpr uint32_t QN7K_UA1_LCR = QN7K_UA1_BASE + 0x0C;
constexpr uint32_t QN7K_UA1_MCR = QN7K_UA1_BASE + 0x10;
constexpr uint32_t QN7K_UA1_LSR = QN7K_UA1_BASE + 0x14;
constexpr uint32_t QN7K_UA1_MSR = QN7K_UA1_BASE + 0x18;
constexpr uint32_t QN7K_UA1_RST = QN7K_UA1_BASE + 0x20;  // reset register (pulsed)
constexpr unsigned QN7K_UA1_VECTOR = 25;
// Register bits.
constexpr uint8_t QN7K_UA1_IER_RDA = 0x01;   // received data available
constexpr uint8_t QN7K_UA1_IER_THRE = 0x02;  // transmit holding register empty
constexpr uint8_t QN7K_UA1_IER_RLS = 0x04;   // receiver line status
constexpr uint8_t QN7K_UA1_IER_MS = 0x08;    // modem status
constexpr uint8_t QN7K_UA1_IIR_NOINT = 0x01;  // no interrupt pending
constexpr uint8_t QN7K_UA1_IIR_ID = 0x0E;     // 0x06 line status, 0x04 rx data, 0x0C rx timeout,
                                              // 0x02 THR empty, 0x00 modem status
constexpr uint8_t QN7K_UA1_IIR_FIFO = 0x80;   // FIFOs enabled
constexpr uint8_t QN7K_UA1_FCR_ENABLE = 0x01;
constexpr uint8_t QN7K_UA1_FCR_RXCLR = 0x02;
constexpr uint8_t QN7K_UA1_FCR_TXCLR = 0x04;
constexpr uint8_t QN7K_UA1_LCR_WLEN = 0x03;   // 0 5 bits .. 3 8 bits
constexpr uint8_t QN7K_UA1_LCR_STOP2 = 0x04;
constexpr uint8_t QN7K_UA1_LCR_PARITY = 0x08;
constexpr uint8_t QN7K_UA1_LCR_EVEN = 0x10;
constexpr uint8_t QN7K_UA1_LCR_STICK = 0x20;
constexpr uint8_t QN7K_UA1_LCR_BREAK = 0x40;
constexpr uint8_t QN7K_UA1_LCR_DLAB = 0x80;
constexpr uint8_t QN7K_UA1_MCR_DTR = 0x01;
constexpr uint8_t QN7K_UA1_MCR_RTS = 0x02;
constexpr uint8_t QN7K_UA1_MCR_OUT2 = 0x08;
constexpr uint8_t QN7K_UA1_LSR_DR = 0x01;
constexpr uint8_t QN7K_UA1_LSR_OE = 0x02;
constexpr uint8_t QN7K_UA1_LSR_PE = 0x04;
constexpr uint8_t QN7K_UA1_LSR_FE = 0x08;
constexpr uint8_t QN7K_UA1_LSR_BI = 0x10;
constexpr uint8_t QN7K_UA1_LSR_THRE = 0x20;
constexpr uint8_t QN7K_UA1_LSR_TEMT = 0x40;
constexpr uint8_t QN7K_UA1_MSR_DCTS = 0x01;
constexpr uint8_t QN7K_UA1_MSR_CTS = 0x10;
constexpr unsigned QN7K_UA1_FIFO_SIZE = 16;

// Watchdog: one 16-bit register, bits 0-11 timeout in units of 16384
// system-clock cycles, bits 12-15 the fixed start pattern.
constexpr uint32_t QN7K_WDT_BASE = 0x54007000;
constexpr uint16_t QN7K_WDT_START_PATTERN = 0xA;
constexpr uint32_t QN7K_WDT_CYCLES_PER_COUNT = 16384;

// ---- clocks ------------------------------------------------------------------

// 0 system clock, 1 PLL clock, 2 half the system clock (UART 1), 3 reference.
enum : unsigned { QN7K_CLK_SYS = 0, QN7K_CLK_PLL = 1, QN7K_CLK_UART1 = 2, QN7K_CLK_REF = 3 };
extern uint32_t qn7k_clks[4];

int32_t qn7k_clk_init(uint32_t ref_hz);
uint32_t qn7k_clk_get(unsigned index);
// Flag bit 0: run the system clock at half the PLL clock.
constexpr uint32_t QN7K_CLK_SET_HALF = 0x01;
uint32_t qn7k_clk_set(uint32_t hz, uint32_t flags);
// Busy-wait us microseconds with the calibrated delay loop.
void qn7k_clk_delay_us(uint32_t us);

// ---- reset and exceptions ----------------------------------------------------

using qn7k_reset_hook = void (*)();
extern qn7k_reset_hook qn7k_reset_slots[4];
[[noreturn]] void qn7k_reset(uint32_t code);
int32_t qn7k_atreset(qn7k_reset_hook hook);

// Registers saved by the abort handler: r0-r14 of the interrupted mode,
// the aborting instruction's address and the saved status word.
extern uint32_t _abort_usrregs[17];
[[noreturn]] void _abort_handler();
[[noreturn]] void _dabort_handler();
[[noreturn]] void _iabort_handler();
[[noreturn]] void _undef_handler();
[[noreturn]] void _abort_handler_done();
[[noreturn]] void do_abort_handler_done();

// ---- GPIO --------------------------------------------------------------------

// Flags of qn7k_gpio_cfg, and the states it returns (same encoding, so a
// returned state fed back restores the pin).
constexpr int QN7K_GPIO_F_INPUT = 0x01;
constexpr int QN7K_GPIO_F_OUTPUT = 0x02;
constexpr int QN7K_GPIO_F_LOW = 0x04;
constexpr int QN7K_GPIO_F_HIGH = 0x08;
constexpr int QN7K_GPIO_F_PERIPH = 0x10;
constexpr int QN7K_GPIO_F_FUNC2 = 0x20;
constexpr int QN7K_GPIO_ST_INPUT = 0x01;
constexpr int QN7K_GPIO_ST_OUT_LOW = 0x06;
constexpr int QN7K_GPIO_ST_OUT_HIGH = 0x0A;
constexpr int QN7K_GPIO_ST_PERIPH1 = 0x10;
constexpr int QN7K_GPIO_ST_PERIPH2 = 0x30;

// One entry of a configuration list (or of a save list, with the previous
// state in place of the flags).  A list ends with pin 0xFF (-1).
struct qn7k_gpio_cfgent {
  int8_t pin;
  int8_t flags;
  uint16_t spare;
};
constexpr int8_t QN7K_GPIO_LIST_END = -1;

extern const uint8_t qn7k_gpio_vec2pintab[32];
extern const uint8_t qn7k_gpio_pin2vectab[74];

int qn7k_gpio_cfg(unsigned pin, int flags);
int qn7k_gpio_cfgmany(const qn7k_gpio_cfgent* list, qn7k_gpio_cfgent* save);
int qn7k_gpio_pin2vec(unsigned pin);
int qn7k_gpio_vec2pin(unsigned vector);

// ---- interrupt controller ------------------------------------------------------

// Clears the mask bits of the vector's configuration byte, exclusive-ors the
// value bits in; returns the old byte (0-255), -22 for a vector above 31.
int qn7k_intc_cfg(unsigned vector, uint8_t mask, uint8_t value);

// ---- memory controller ---------------------------------------------------------

// SDRAM timings, in this order.
struct qn7k_mpmc_cfg {
  uint8_t rdcfg;          // written to the read configuration as it is
  uint32_t stextw_ns;     // static extended wait
  uint16_t refresh_us;    // refresh interval
  uint8_t trp_ns, tras_ns, tsrex_ns, tapr_ns;
  uint8_t tdal_clk, twr_clk;
  uint8_t trc_ns, trfc_ns, txsr_ns, trrd_ns;
  uint8_t tmrd_clk;
};

// Static memory bank timings.
struct qn7k_smc_ns {
  uint32_t cfg;  // static configuration word
  uint16_t wen_ns, oen_ns, rd_ns, page_ns, wr_ns, turn_ns;
};

struct qn7k_ns_to_ws {
  int32_t subtract;
  int32_t maximum;
};
extern const qn7k_ns_to_ws qn7k_ns_to_ws_tab[7];

// SDRAM geometry by address-mapping index.
struct qn7k_dmc_mapping {
  uint8_t rows;
  uint8_t cols;
  uint8_t width;  // 0 x8, 1 x16, 2 x32
  uint8_t banks;
};
extern const qn7k_dmc_mapping qn7k_dmc_mappings[32];
// Bytes of a chip select with the given configuration (mapping index in
// bits 7-11, bit 14 32-bit bus).
uint32_t qn7k_dmc_cfg_size(uint32_t cfg);

int32_t qn7k_mpmc_cfg_set(const qn7k_mpmc_cfg* cfg);
int32_t qn7k_dmc_bank_init(unsigned cs, uint32_t cfg, uint32_t rascas);
uint32_t qn7k_dmc_autoconfig(unsigned cs, uint32_t rascas);
int32_t qn7k_mpmc_drain();
int32_t qn7k_smc_bank_getcfg(unsigned bank);
int32_t qn7k_smc_bank_setcfg(unsigned bank, uint32_t word);
int32_t qn7k_smc_bank_getns(unsigned bank, qn7k_smc_ns* rec);
int32_t qn7k_smc_bank_setns(unsigned bank, const qn7k_smc_ns* rec);

// ---- periodic interval timer -----------------------------------------------------

using qn7k_pit_handle = void*;
extern uint8_t qn7k_pit_restore;

// setting bit 0 enables vector 29, bits 1-3 its level.
qn7k_pit_handle qn7k_pit_open(unsigned unit, uint32_t setting);
int32_t qn7k_pit_start(qn7k_pit_handle h, uint32_t reload);
int32_t qn7k_pit_close(qn7k_pit_handle h);
uint32_t qn7k_pit_us2load(uint32_t us);
volatile uint32_t* qn7k_pit_set_tickptr(qn7k_pit_handle h, volatile uint32_t* counter);

// ---- UARTs -------------------------------------------------------------------------

struct qn7k_uart_cfg {
  uint32_t baud;  // bits per second
  uint8_t lcr;    // line control (UART 1)
  uint8_t mcr;    // modem control (UART 1)
  uint8_t fcr;    // FIFO control (UART 1)
  uint8_t spare;
};
extern qn7k_uart_cfg qn7k_ua1_cfg_data;
extern const qn7k_gpio_cfgent qn7k_ua1_gpio_cfg[9];
extern qn7k_gpio_cfgent qn7k_ua1_gpio_restore[9];

int32_t qn7k_uart_open(unsigned unit, const qn7k_uart_cfg* cfg);
int32_t qn7k_uart_setcfg(unsigned unit, const qn7k_uart_cfg* cfg);
int32_t qn7k_uart_close(unsigned unit);
int32_t qn7k_uart_getcfg(unsigned unit, qn7k_uart_cfg* cfg);
int32_t qn7k_uart_puts(unsigned unit, const char* text);
int32_t qn7k_uart_write(unsigned unit, const uint8_t* bytes, uint32_t count);
int32_t qn7k_uart_write_raw(unsigned unit, const uint8_t* bytes, uint32_t count);

// ---- watchdog ------------------------------------------------------------------------

// Arms the watchdog; returns the timeout programmed in ms, or -22.
int32_t qn7k_wdt_init(uint32_t ms);
