#include "platform/hw/intc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"

namespace hw::intc {

detail::Core detail::core;

namespace {

struct State {
  uint32_t enabled = 0;  // vectors whose configuration has bit 6
  uint32_t ivec_emu = 0;
  // The stack of vectors in service, depth of them.  Each nests above
  // the level of the one before (levels 0-7), so it grows past eight only
  // when the image lowers the level of a vector in service.
  std::array<uint8_t, 32> service{};
  unsigned depth = 0;
  uint32_t serving = 0;           // the same as a set (a vector is never in it twice)
  int best = -1;                  // what the CPU would take now
};
State g;
using detail::core;

int level_of(unsigned v) { return core.cfg[v] & 7; }

// The most urgent enabled pending vector above the level in service, the
// lowest-numbered one among equals.  Only the pending vectors are looked at;
// the result is kept until something it depends on changes.
void update() {
  int floor = g.depth == 0 ? -1 : level_of(g.service[g.depth - 1]);
  int best = -1;
  for (uint32_t cand = core.latched & g.enabled; cand != 0; cand &= cand - 1) {
    unsigned v = unsigned(__builtin_ctz(cand));
    if (level_of(v) <= floor) continue;
    if (best < 0 || level_of(v) > level_of(unsigned(best))) best = int(v);
  }
  g.best = best;
}

bool line(void*) { return g.best >= 0; }

// update(), telling the CPU when its IRQ input rises (a line that drops
// asks nothing of it).  Out of line: the register writes and line changes
// that need it end with it, and those that do not then keep nothing
// across a call.
[[gnu::noinline]] void update_line() {
  const bool was = g.best >= 0;
  update();
  if (!was && g.best >= 0) cpu::irq_changed();
}

void ack(void*) {
  if (g.best < 0 || g.depth == g.service.size()) return;
  g.service[g.depth++] = uint8_t(g.best);
  g.serving |= 1u << g.best;
  // It was the most urgent vector above the level in service before (best
  // is kept up to date): nothing pending is above its level, so nothing
  // is to be taken now.
  g.best = -1;
}

// The four configuration bytes of vectors v..v+3 as a word, the first in
// the low byte (as the bus reads and writes them; the host is
// little-endian too).
static_assert(std::endian::native == std::endian::little);
uint32_t cfg_word(unsigned v) {
  uint32_t w;
  std::memcpy(&w, &core.cfg[v], sizeof w);
  return w;
}

// Bit `bit` of each byte of a word, as four bits (byte i to bit i).
constexpr uint32_t byte_bits(uint32_t word, unsigned bit) {
  return (((word >> bit) & 0x01010101u) * 0x01020408u) >> 24;
}

// A word written to four vectors' bytes at once (a driver's read, modify
// and write of one vector's byte): what the byte loop of reg_write does,
// in one pass over the word.
void write_cfg_word(unsigned v, uint32_t value) {
  const uint32_t diff = cfg_word(v) ^ value;
  std::memcpy(&core.cfg[v], &value, sizeof value);
  // In an edge mode a source only pulses: a level it held no longer
  // counts.
  core.lines &= ~(byte_bits(value, 4) << v);
  g.enabled = (g.enabled & ~(0xFu << v)) | (byte_bits(value, 6) << v);
  // The bytes that changed: a byte's two nibbles ORed, plus 0x0F, carry
  // into its bit 4 when it is not 0.
  const uint32_t nibbles = (diff | (diff >> 4)) & 0x0F0F0F0Fu;
  const uint32_t moved = byte_bits(nibbles + 0x0F0F0F0Fu, 4) << v;
  if ((moved & (core.latched | g.serving)) != 0) update_line();
}

uint32_t reg_read(void*, uint32_t off, unsigned width) {
  if (width == 4 && off <= 0x1C) return cfg_word(off);
  if (off < 0x20) {
    // One configuration byte per vector; a word covers four.
    uint32_t v = 0;
    for (unsigned i = 0; i < width && off + i < 0x20; ++i) v |= uint32_t(core.cfg[off + i]) << (8 * i);
    return v;
  }
  switch (off) {
    case kIstat:
      return core.latched;
    case kIvec:
      return g.depth == 0 ? 0 : g.service[g.depth - 1];
    case kIvecEmu:
      return g.ivec_emu;
    default:
      return 0;
  }
}

// Ends the service of the vectors in ended (each of them in service).
// An interrupt handler ends the vector it serves, the top of the stack.
void end_service(uint32_t ended) {
  g.serving &= ~ended;
  if (g.depth != 0 && ended == 1u << g.service[g.depth - 1]) {
    --g.depth;
    return;
  }
  for (uint32_t bits = ended; bits != 0; bits &= bits - 1) {
    const unsigned v = unsigned(__builtin_ctz(bits));
    unsigned i = g.depth;
    while (i > 0 && g.service[i - 1] != v) --i;
    if (i == 0) continue;
    std::copy(g.service.begin() + i, g.service.begin() + g.depth, g.service.begin() + (i - 1));
    --g.depth;
  }
}

// A write of ISTAT: the vectors of value's bits are cleared (and latched
// again where their lines are held); clearing a vector that is in
// service ends its service.
void clear_pending(uint32_t value) {
  const uint32_t latched = core.latched;
  const uint32_t ended = value & g.serving;
  core.latched = (latched & ~value) | core.lines;
  if (ended != 0) {
    end_service(ended);
  } else if (core.latched == latched) {
    // Neither the latched vectors nor the service moved: the output
    // stands.
    return;
  }
  update_line();
}

// Configuration bytes written one at a time (a byte or halfword write, or
// a word that runs past the last vector).  Out of line: the image writes
// the configuration a word at a time.
[[gnu::noinline]] void write_cfg_bytes(uint32_t off, uint32_t value, unsigned width) {
  uint32_t moved = 0;  // vectors whose configuration changed
  for (unsigned i = 0; i < width && off + i < 0x20; ++i) {
    const unsigned v = off + i;
    const uint8_t cfg = uint8_t(value >> (8 * i));
    // In an edge mode a source only pulses: a level it held no longer
    // counts.
    if (cfg & 0x10) core.lines &= ~(1u << v);
    if (cfg == core.cfg[v]) continue;
    core.cfg[v] = cfg;
    moved |= 1u << v;
    if (cfg & 0x40) {
      g.enabled |= 1u << v;
    } else {
      g.enabled &= ~(1u << v);
    }
  }
  // What the CPU would take hangs on the configuration of the latched
  // vectors and of the one in service alone (a driver's critical
  // section masks a vector that is mostly not pending).
  const uint32_t matters = core.latched | g.serving;
  if ((moved & matters) != 0) update_line();
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned width) {
  if (off == kIstat) return clear_pending(value);
  if (width == 4 && off <= 0x1C) return write_cfg_word(off, value);
  if (off < 0x20) return write_cfg_bytes(off, value, width);
  if (off == kIvecEmu) g.ivec_emu = value;
}

void pulse_locked(unsigned vector) {
  // A vector latched already (a pin that pulses on every edge while its
  // vector is not served) changes nothing the CPU would take.
  if ((core.latched & (1u << vector)) != 0) return;
  core.latched |= 1u << vector;
  update_line();
}

void set_line_locked(unsigned vector, bool high) {
  const uint32_t latched = core.latched;
  if (high) {
    core.lines |= 1u << vector;
    core.latched |= 1u << vector;
  } else {
    core.lines &= ~(1u << vector);
  }
  // What the CPU would take depends on the latched vectors alone: a line
  // held while its vector is latched already, or dropped (it re-latches
  // only when its vector is cleared), changes nothing of it.
  if (core.latched == latched) return;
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
  core = detail::Core{};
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
  return g.depth == 0 || level_of(vector) > level_of(g.service[g.depth - 1]);
}

void set_line(unsigned vector, bool high) {
  if (vector >= 32) return;
  cpu::Guard lock(cpu::platform_mutex());
  set_line_locked(vector, high);
}

void latch_locked(unsigned vector) {
  core.latched |= 1u << vector;
  update_line();
}

uint32_t pending() {
  cpu::Guard lock(cpu::platform_mutex());
  return core.latched;
}

uint8_t config(unsigned vector) {
  cpu::Guard lock(cpu::platform_mutex());
  return vector < 32 ? core.cfg[vector] : 0;
}

bool asserted() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.best >= 0;
}

int in_service() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.depth == 0 ? -1 : int(g.service[g.depth - 1]);
}

}  // namespace hw::intc
