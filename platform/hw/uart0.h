// Model of the QN7K's own UART 0 at 0x54006800 (8-times oversampling).
// +0x00 received byte (8-bit read), +0x04 byte to send (8-bit write), +0x08
// status (bit 0 a received byte waiting, bit 4 transmitter busy), +0x0C
// control (bits 0-13 baud divisor minus 1; bits 14 and 15 both set enable
// the line).  A byte takes ten bit times at system clock / (8 x divisor);
// vector 31 pulses when the transmitter has sent a byte, vector 30 when a
// byte has been received.  A byte that arrives while the previous one is
// still waiting replaces it.  The line of this board is not wired to a
// host connection: tests read what was sent and inject what arrives.
#pragma once

#include <cstdint>
#include <string>

namespace hw::uart0 {

constexpr uint32_t kBase = 0x54006800;
constexpr unsigned kRxVector = 30;
constexpr unsigned kTxVector = 31;

void attach();
void detach();

// For tests.
std::string take_tx();                 // bytes sent since the last call
void inject_rx(const std::string& bytes);  // arrive one after the other
uint32_t control();
uint32_t baud();                       // 0 while the line is off

}  // namespace hw::uart0
