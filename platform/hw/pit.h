// Model of the QN7K periodic interval timer at 0x54006C00: +0x00 current
// count (counts down at the system clock), +0x04 reload value, +0x08 control
// (bit 0 run).  At the end of each period it raises vector 29 and reloads.
#pragma once

#include <cstdint>

namespace hw::pit {

constexpr uint32_t kBase = 0x54006C00;
constexpr unsigned kVector = 29;

void attach();
void detach();
// The timer's input clock (the system clock), set by the system controller.
void set_clock_hz(uint32_t hz);
uint32_t clock_hz();
// For tests: periods completed since attach.
uint64_t periods();

}  // namespace hw::pit
