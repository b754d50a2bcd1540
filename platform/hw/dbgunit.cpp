/*
 * Serves the debug channel and the semihosting console from one pair of byte stores. Input that
 * feed_input queues goes to whichever of the two reads it first, and output from both collects in
 * one string until take_output empties it. The calls of the CPU side pass their scheduling point
 * before they take the platform lock, so other work can run before the state is looked at.
 */
#include "platform/hw/dbgunit.h"
#include "platform/hw/dbgunit_model.h"

#include <cstring>
#include <deque>

#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"

namespace hw::dbgunit {
namespace {

struct State {
  Config cfg;
  // Once set, this stays set until attach or detach, so an image that waits for the bit to clear
  // keeps waiting.
  bool write_full = false;
  std::string out;
  std::deque<uint8_t> in;
};
State g;

}  // namespace

bool dcc_ctrl(uint32_t* value) {
  cpu::sched_point();
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.cfg.unit) return false;
  *value = (g.in.empty() ? 0u : 1u) | (g.write_full ? 2u : 0u);
  return true;
}

bool dcc_write(uint32_t word) {
  cpu::sched_point();
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.cfg.unit) return false;
  if (g.cfg.host_reads) {
    // The channel carries one character per word; the upper 24 bits are dropped.
    g.out.push_back(char(word & 0xFF));
  } else {
    g.write_full = true;  // nobody takes it
  }
  return true;
}

bool dcc_read(uint32_t* word) {
  cpu::sched_point();
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.cfg.unit) return false;
  // An empty queue still succeeds and gives 0, which looks like a real zero byte. Bit 0 of the
  // control register tells them apart, so it has to be read first.
  if (g.in.empty()) {
    *word = 0;
  } else {
    *word = g.in.front();
    g.in.pop_front();
  }
  return true;
}

uint32_t semihost(uint32_t op, uintptr_t* p) {
  cpu::sched_point();
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.cfg.semihosting) return op;  // the SWI vector returns at once
  switch (op) {
    case SYS_OPEN:
      // ":tt" opens the debugger's console: handle 1 for reading, 2 for writing.
      return (p[1] & 4) ? 2 : 1;
    case SYS_CLOSE:
      return 0;
    case SYS_WRITE:
      g.out.append(reinterpret_cast<const char*>(p[1]), size_t(p[2]));
      return 0;
    case SYS_READ: {
      auto* buf = reinterpret_cast<uint8_t*>(p[1]);
      size_t want = size_t(p[2]);
      size_t n = 0;
      while (n < want && !g.in.empty()) {
        buf[n++] = g.in.front();
        g.in.pop_front();
      }
      // The result counts the bytes not delivered: with 80 wanted and 5 queued it is 75, and 0
      // means the buffer was filled.
      return uint32_t(want - n);
    }
    case SYS_FLEN:
      return 0xFFFFFFFFu;
    default:
      return 0xFFFFFFFFu;
  }
}

void attach(const Config& cfg) {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  g.cfg = cfg;
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
}

std::string take_output() {
  cpu::Guard lock(cpu::platform_mutex());
  std::string s;
  s.swap(g.out);
  return s;
}

void feed_input(const std::string& bytes) {
  cpu::Guard lock(cpu::platform_mutex());
  for (char c : bytes) g.in.push_back(uint8_t(c));
}

}  // namespace hw::dbgunit
