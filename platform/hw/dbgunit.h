// The ARM debug unit of the board: the debug communication channel
// (coprocessor 14: control, write and read registers) and the semihosting
// software interrupt (0x123456) answered by an attached debugger.
//
// What the processor's instructions do, for the image:
// with no debug unit enabled, reading a coprocessor-14 register is an
// undefined instruction (the functions return false) and a semihosting
// call returns with its operation number untouched.  Each call is a
// scheduling point, like a bus access, so that a busy-wait on the channel's
// flags lets the rest of the board run.
//
// The model behind it is dbgunit_model.h.
#pragma once

#include <cstdint>

namespace hw::dbgunit {

// ---- CPU side ------------------------------------------------------------
// Control register: bit 0 a word from the host waits, bit 1 the image's
// last word has not been taken yet.
bool dcc_ctrl(uint32_t* value);
bool dcc_write(uint32_t word);
bool dcc_read(uint32_t* word);
// Semihosting: r0 = operation, r1 = parameter block; returns r0.
constexpr uint32_t SYS_OPEN = 0x01;
constexpr uint32_t SYS_CLOSE = 0x02;
constexpr uint32_t SYS_WRITE = 0x05;
constexpr uint32_t SYS_READ = 0x06;
constexpr uint32_t SYS_FLEN = 0x0C;
uint32_t semihost(uint32_t op, uintptr_t* params);

}  // namespace hw::dbgunit
