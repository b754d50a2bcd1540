// Model of the QN7K interrupt controller at 0x54006400.
//
// ICTRL (+0x00..+0x1F): one configuration byte per vector (bits 0-2
// priority level, 7 the most urgent; bits 3-4 trigger mode; bit 6 enable).
// ISTAT (+0x20): reads the pending vectors; writing bit v clears vector v
// and ends its service.  IVEC (+0x24): the vector being serviced.
// The CPU takes the IRQ exception while an enabled vector is pending whose
// level is above the level of the vector in service (nesting).
#pragma once

#include <cstdint>

namespace hw::intc {

constexpr uint32_t kBase = 0x54006400;
constexpr uint32_t kIctrl = 0x00;
constexpr uint32_t kIstat = 0x20;
constexpr uint32_t kIvec = 0x24;
constexpr uint32_t kIvecEmu = 0x28;

void attach();  // map it and connect it to the CPU
void detach();

// Device side.  A pulse latches the vector; a line held high re-latches it
// after every clear until it drops.
void pulse(unsigned vector);
void set_line(unsigned vector, bool high);
// For a model that holds the platform lock and tells every change of a
// pin that can raise the vector (the GPIO): the pin's new level, taken by
// the vector's trigger mode (bits 3-4 of its configuration byte: 0 level
// high, 0x08 level low, 0x10 rising edge, 0x18 falling edge).  A level
// mode holds the line as the pin stands; an edge mode drops it and pulses
// on the edge.
void pin_changed_locked(unsigned vector, bool level);
// Whether a pulse of the vector would reach the CPU now (it is enabled, and
// nothing at its level or above is in service).
bool would_take(unsigned vector);

// For tests.
uint32_t pending();
uint8_t config(unsigned vector);
int in_service();  // the vector in service, -1 when none

}  // namespace hw::intc
