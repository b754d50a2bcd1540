// Model of the QN7K interrupt controller at 0x54006400.
//
// ICTRL (+0x00..+0x1F): one configuration byte per vector (bits 0-2
// priority level, 7 the most urgent; bits 3-4 trigger mode; bit 6 enable).
// ISTAT (+0x20): reads the pending vectors; writing bit v clears vector v
// and ends its service.  IVEC (+0x24): the vector being serviced.
// The CPU takes the IRQ exception while an enabled vector is pending whose
// level is above the level of the vector in service (nesting).
#pragma once

#include <array>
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
// on the edge.  Inline below: a bit-banged line's every edge comes here.
// True when the change latches the vector anew: the caller then hands it
// to latch_locked() (out of line, so that the common change, which
// latches nothing, calls nothing).
[[nodiscard]] inline bool pin_changed_locked(unsigned vector, bool level);
// Latches the vector (not latched yet) and looks at the output again.
void latch_locked(unsigned vector);
// Whether a pulse of the vector would reach the CPU now (it is enabled, and
// nothing at its level or above is in service).
bool would_take(unsigned vector);

// For tests.
uint32_t pending();
uint8_t config(unsigned vector);
int in_service();  // the vector in service, -1 when none
bool asserted();   // the IRQ output to the CPU

namespace detail {
// What a pin's change looks at: the configuration bytes, the lines the
// sources hold and the latched vectors (the rest of the controller's
// state is intc.cpp's own).
struct Core {
  std::array<uint8_t, 32> cfg{};
  uint32_t lines = 0;
  uint32_t latched = 0;
};
extern Core core;
}  // namespace detail

inline bool pin_changed_locked(unsigned vector, bool level) {
  if (vector >= 32) return false;
  // The line the pin's level makes of the vector's trigger mode, and
  // whether this change pulses it: what set_line and pulse would do, in
  // one look at the latched vectors.
  detail::Core& c = detail::core;
  const uint32_t bit = 1u << vector;
  const unsigned mode = c.cfg[vector] & 0x18u;
  bool latch;
  if ((mode & 0x10u) == 0) {
    latch = level != (mode == 0x08u);
    c.lines = latch ? c.lines | bit : c.lines & ~bit;
  } else {
    c.lines &= ~bit;
    latch = level == (mode == 0x10u);
  }
  return latch && (c.latched & bit) == 0;
}

}  // namespace hw::intc
