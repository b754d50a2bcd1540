#include "platform/hw/pit.h"

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"

namespace hw::pit {
namespace {

struct State {
  uint32_t reload = 0xFFFFFFFF;
  uint32_t control = 0;
  uint32_t stopped_count = 0xFFFFFFFF;
  uint64_t period_start_ns = 0;  // when the count was last loaded
  uint64_t event = 0;
  uint64_t periods = 0;
  uint64_t period_ns = 0;  // of the reload and the clock, kept as they change
};
State g;
// Kept outside State, so attach resets the registers but not the clock rate.
uint32_t g_clock_hz = 60000000;

void note_period() { g.period_ns = (uint64_t(g.reload) + 1) * 1000000000ull / (g_clock_hz ? g_clock_hz : 1); }
uint64_t period_ns() { return g.period_ns; }

void schedule();

void on_expiry(void*, uint64_t) {
  g.event = 0;
  ++g.periods;
  // Advances from the old start, not from the current time, so a late event does not make the
  // period drift.
  g.period_start_ns += period_ns();
  intc::pulse(kVector);
  schedule();
}

// The idle CPU passes over n periods: they end without a pulse, since the
// executive accounts for them (only while the pulse would be taken).
bool on_pass(void*, uint64_t n) {
  if (!intc::would_take(kVector)) return false;
  g.periods += n;
  g.period_start_ns += n * period_ns();
  // The tick keeps its period: it moves to the end of the period now begun.
  if (g.event != 0 && cpu::event_move(g.event, g.period_start_ns + period_ns())) return true;
  schedule();
  return true;
}

void schedule() {
  if (g.event != 0) cpu::event_cancel(g.event);
  g.event = 0;
  if (!(g.control & 1)) return;
  g.event = cpu::tick_event_at(g.period_start_ns + period_ns(), period_ns(), on_expiry, nullptr, kVector, on_pass);
}

uint32_t current_count() {
  if (!(g.control & 1)) return g.stopped_count;
  uint64_t elapsed = cpu::now_ns() - g.period_start_ns;
  uint64_t counts = elapsed * g_clock_hz / 1000000000ull;
  // Keeps the subtraction from wrapping when the expiry has not been handled yet. With reload
  // 59999 at 60 MHz, 250000 ns is 15000 counts, which reads as 44999.
  if (counts > g.reload) counts = g.reload;
  return uint32_t(g.reload - counts);
}

uint32_t reg_read(void*, uint32_t off, unsigned) {
  switch (off) {
    case 0x00:
      return current_count();
    case 0x04:
      return g.reload;
    case 0x08:
      return g.control;
    default:
      return 0;
  }
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned) {
  switch (off) {
    case 0x00:
      g.stopped_count = value;
      g.period_start_ns = cpu::now_ns();
      break;
    case 0x04:
      g.reload = value;
      note_period();
      break;
    case 0x08: {
      bool was = g.control & 1;
      g.control = value;
      if (!(value & 1) && was) g.stopped_count = current_count();
      if ((value & 1) && !was) g.period_start_ns = cpu::now_ns();
      schedule();
      break;
    }
    default:
      break;
  }
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.event != 0) cpu::event_cancel(g.event);
  g = State{};
  note_period();
  bus_map(kBase, 0x10, &kOps, nullptr, "pit");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.event != 0) cpu::event_cancel(g.event);
  // The other state stays, so periods() still gives the total until the next attach.
  g.event = 0;
  bus_unmap(kBase);
}

void set_clock_hz(uint32_t hz) {
  cpu::Guard lock(cpu::platform_mutex());
  g_clock_hz = hz;
  note_period();
  schedule();
}

uint32_t clock_hz() {
  cpu::Guard lock(cpu::platform_mutex());
  return g_clock_hz;
}

uint64_t periods() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.periods;
}

}  // namespace hw::pit
