// Model of the QN7K watchdog at 0x54007000: one 16-bit register.  A write
// whose bits 12-15 hold the start pattern arms it with a timeout of
// (bits 0-11 + 1) x 16384 system-clock cycles; once armed it cannot be
// stopped.  A write of 0 restarts the count.  When the count runs out the
// board resets through cpu::stop(Reset, 7).
#pragma once

#include <cstdint>

namespace hw::wdt {

constexpr uint32_t kBase = 0x54007000;
constexpr uint16_t kStartPattern = 0xA;

void attach();
void detach();

// For tests.
bool armed();
uint16_t reg();            // the last arming value
uint64_t timeout_ns();     // of the armed watchdog
uint64_t expiry_ns();      // when it fires unless restarted
uint32_t restarts();

}  // namespace hw::wdt
