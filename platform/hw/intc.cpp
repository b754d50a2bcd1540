#include "platform/hw/intc.h"

#include <array>
#include <vector>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"

namespace hw::intc {
namespace {

struct State {
  std::array<uint8_t, 32> cfg{};
  uint32_t enabled = 0;  // vectors whose configuration has bit 6
  uint32_t latched = 0;
  uint32_t lines = 0;
  uint32_t ivec_emu = 0;
  std::vector<unsigned> service;  // stack of vectors in service
  int best = -1;                  // what the CPU would take now
};
State g;

int level_of(unsigned v) { return g.cfg[v] & 7; }

// The most urgent enabled pending vector above the level in service, the
// lowest-numbered one among equals.  Only the pending vectors are looked at;
// the result is kept until something it depends on changes.
void update() {
  int floor = g.service.empty() ? -1 : level_of(g.service.back());
  int best = -1;
  for (uint32_t cand = g.latched & g.enabled; cand != 0; cand &= cand - 1) {
    unsigned v = unsigned(__builtin_ctz(cand));
    if (level_of(v) <= floor) continue;
    if (best < 0 || level_of(v) > level_of(unsigned(best))) best = int(v);
  }
  g.best = best;
}

bool line(void*) { return g.best >= 0; }

// update(), telling the CPU when its IRQ input rises (a line that drops
// asks nothing of it).
void update_line() {
  const bool was = g.best >= 0;
  update();
  if (!was && g.best >= 0) cpu::irq_changed();
}

void ack(void*) {
  if (g.best < 0) return;
  g.service.push_back(unsigned(g.best));
  update();
}

uint32_t reg_read(void*, uint32_t off, unsigned width) {
  if (off < 0x20) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint32_t(g.cfg[off + i]) << (8 * i);
    return v;
  }
  switch (off) {
    case kIstat:
      return g.latched;
    case kIvec:
      return g.service.empty() ? 0 : g.service.back();
    case kIvecEmu:
      return g.ivec_emu;
    default:
      return 0;
  }
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned width) {
  if (off < 0x20) {
    for (unsigned i = 0; i < width; ++i) {
      unsigned v = off + i;
      g.cfg[v] = uint8_t(value >> (8 * i));
      if (g.cfg[v] & 0x40) {
        g.enabled |= 1u << v;
      } else {
        g.enabled &= ~(1u << v);
      }
      // In an edge mode a source only pulses: a level it held no longer
      // counts.
      if (g.cfg[v] & 0x10) g.lines &= ~(1u << v);
    }
    update_line();
    return;
  }
  switch (off) {
    case kIstat:
      for (uint32_t bits = value; bits != 0; bits &= bits - 1) {
        const unsigned v = unsigned(__builtin_ctz(bits));
        g.latched &= ~(1u << v);
        for (auto it = g.service.rbegin(); it != g.service.rend(); ++it) {
          if (*it == v) {
            g.service.erase(std::next(it).base());
            break;
          }
        }
      }
      g.latched |= g.lines;
      update_line();
      break;
    case kIvecEmu:
      g.ivec_emu = value;
      break;
    default:
      break;
  }
}

void pulse_locked(unsigned vector) {
  // A vector latched already (a pin that pulses on every edge while its
  // vector is not served) changes nothing the CPU would take.
  if ((g.latched & (1u << vector)) != 0) return;
  g.latched |= 1u << vector;
  update_line();
}

void set_line_locked(unsigned vector, bool high) {
  const uint32_t latched = g.latched;
  if (high) {
    g.lines |= 1u << vector;
    g.latched |= 1u << vector;
  } else {
    g.lines &= ~(1u << vector);
  }
  // What the CPU would take depends on the latched vectors alone: a line
  // held while its vector is latched already, or dropped (it re-latches
  // only when its vector is cleared), changes nothing of it.
  if (g.latched == latched) return;
  update_line();
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  bus_map(kBase, 0x40, &kOps, nullptr, "intc");
  cpu::set_irq_line(line, ack, nullptr);
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  bus_unmap(kBase);
  cpu::set_irq_line(nullptr, nullptr, nullptr);
}

void pulse(unsigned vector) {
  if (vector >= 32) return;
  cpu::Guard lock(cpu::platform_mutex());
  pulse_locked(vector);
}

bool would_take(unsigned vector) {
  if (vector >= 32) return false;
  cpu::Guard lock(cpu::platform_mutex());
  if ((g.enabled & (1u << vector)) == 0) return false;
  return g.service.empty() || level_of(vector) > level_of(g.service.back());
}

void set_line(unsigned vector, bool high) {
  if (vector >= 32) return;
  cpu::Guard lock(cpu::platform_mutex());
  set_line_locked(vector, high);
}

void pin_changed_locked(unsigned vector, bool level) {
  if (vector >= 32) return;
  // The line the pin's level makes of the vector's trigger mode, and
  // whether this change pulses it: what set_line_locked and pulse_locked
  // would do, in one look at the latched vectors.
  const uint32_t bit = 1u << vector;
  const unsigned mode = g.cfg[vector] & 0x18;
  bool latch;
  if ((mode & 0x10) == 0) {
    const bool high = level != (mode == 0x08);
    g.lines = high ? g.lines | bit : g.lines & ~bit;
    latch = high;
  } else {
    g.lines &= ~bit;
    latch = level == (mode == 0x10);
  }
  if (!latch || (g.latched & bit) != 0) return;
  g.latched |= bit;
  update_line();
}

uint32_t pending() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.latched;
}

uint8_t config(unsigned vector) {
  cpu::Guard lock(cpu::platform_mutex());
  return vector < 32 ? g.cfg[vector] : 0;
}

int in_service() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.service.empty() ? -1 : int(g.service.back());
}

}  // namespace hw::intc
