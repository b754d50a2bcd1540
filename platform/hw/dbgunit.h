// The ARM debug unit of the board: the debug communication channel
// (coprocessor 14: control, write and read registers) and the semihosting
// software interrupt (0x123456) answered by an attached debugger.
//
// The first part is what the processor's instructions do, for the image:
// with no debug unit enabled, reading a coprocessor-14 register is an
// undefined instruction (the functions return false) and a semihosting
// call returns with its operation number untouched.  Each call is a
// scheduling point, like a bus access, so that a busy-wait on the channel's
// flags lets the rest of the board run.
//
// The second part is the model: a board has no debug unit unless its
// description enables one.  Words the image writes to the channel are
// taken by the host at once when the host reads the channel; semihosting
// console output is kept for take_output().
#pragma once

#include <cstdint>
#include <string>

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

// ---- model -----------------------------------------------------------------
struct Config {
  bool unit = false;         // the debug communication channel exists
  bool semihosting = false;  // a debugger answers semihosting calls
  bool host_reads = false;   // a host takes the words written to the channel
};
void attach(const Config& cfg);
void detach();
std::string take_output();           // semihosting and channel output
void feed_input(const std::string& bytes);  // for semihosting reads and channel reads

}  // namespace hw::dbgunit
