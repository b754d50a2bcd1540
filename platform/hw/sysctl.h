// Model of the QN7K system controller at 0x60000000: write-unlock key,
// PLL configuration and dividers, PLL reset, clock source, system-clock
// divider, capabilities and reset control.
//
// +0x04 unlock: a write of the key lets the next write to a protected
// register (+0x08, +0x0C, +0x10, +0x14, +0x18, +0x20) through; any other
// write to the block locks it again.  A protected write without the key
// is ignored.  +0x1C capabilities (read only): bit 1 memory-clock ratio,
// bit 2 PLL present.  +0x20 reset control: a code with bit 2 (the core
// domain) resets the board through cpu::stop(Reset, code); bits 0-1
// (peripheral and memory domains) alone reset nothing the model keeps.
//
// The clocks start as the boot loader leaves them: a 4 MHz reference
// multiplied to a 60 MHz PLL clock, the system clock undivided.  The
// system clock drives the interval timer, UART 0 and the watchdog; half of
// it clocks UART 1.
#pragma once

#include <cstdint>

namespace hw::sysctl {

constexpr uint32_t kBase = 0x60000000;
constexpr uint16_t kUnlockKey = 0xA5C3;

void attach(uint32_t ref_hz = 4000000);
void detach();

// The clocks that the registers give now.
uint32_t ref_hz();
uint32_t pll_hz();
uint32_t sys_hz();

// For tests: the registers as the image left them, the last reset code
// written (-1 when none), and the number of protected writes that were
// ignored for want of the key.
uint32_t reg(uint32_t offset);
void set_reg(uint32_t offset, uint32_t value);  // preset, bypassing the key
int64_t last_reset_code();
uint32_t locked_writes();

}  // namespace hw::sysctl
