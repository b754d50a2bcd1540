/*
 * Plays the serial line on the CPU's event clock: a byte written or injected leads to an event one
 * character time ahead, whose handler moves the byte and pulses the vector. Each direction has at
 * most one event pending, its handle in g non-zero while it waits, so injected bytes queue in
 * wire_in and a write during a transmission is dropped. Clearing either enable bit stops both
 * directions.
 */
#include "platform/hw/uart0.h"

#include <deque>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/sysctl.h"

namespace hw::uart0 {
namespace {

struct State {
  uint32_t control = 0;
  bool tx_busy = false;
  bool rx_full = false;
  uint8_t rx = 0;
  std::string sent;
  std::deque<uint8_t> wire_in;
  uint64_t tx_event = 0;
  uint64_t rx_event = 0;
};
State g;

bool enabled() { return (g.control & 0xC000) == 0xC000; }

uint64_t char_ns() {
  uint64_t hz = sysctl::sys_hz();
  uint64_t div = uint64_t(g.control & 0x3FFF) + 1;
  if (hz == 0) return 1000000;
  // Control 0xC04A gives divisor 75: at 60 MHz, 10 x 8 x 75 cycles take 100,000 ns, which is
  // 100,000 baud. The time is fixed when an event is scheduled, so a later clock or divisor change
  // doesn't move it.
  return 10ull * 8ull * div * 1000000000ull / hz;
}

void on_tx_done(void* ctx, uint64_t) {
  g.tx_event = 0;
  g.tx_busy = false;
  g.sent.push_back(char(uintptr_t(ctx)));
  intc::pulse(kTxVector);
}

void schedule_rx();

void on_rx(void*, uint64_t) {
  // Cleared first, since schedule_rx does nothing while a handle is set.
  g.rx_event = 0;
  if (g.wire_in.empty() || !enabled()) return;
  g.rx = g.wire_in.front();
  g.wire_in.pop_front();
  g.rx_full = true;
  intc::pulse(kRxVector);
  schedule_rx();
}

void schedule_rx() {
  if (g.rx_event != 0 || g.wire_in.empty() || !enabled()) return;
  g.rx_event = cpu::event_at(cpu::now_ns() + char_ns(), on_rx, nullptr);
}

uint32_t reg_read(void*, uint32_t off, unsigned) {
  switch (off) {
    case 0x00:
      g.rx_full = false;
      return g.rx;
    case 0x08:
      return (g.rx_full ? 0x01u : 0u) | (g.tx_busy ? 0x10u : 0u);
    case 0x0C:
      return g.control;
    default:
      return 0;
  }
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned) {
  switch (off) {
    case 0x04:
      if (!enabled() || g.tx_busy) return;
      g.tx_busy = true;
      g.tx_event = cpu::event_at(cpu::now_ns() + char_ns(), on_tx_done, reinterpret_cast<void*>(uintptr_t(value & 0xFF)));
      break;
    case 0x0C:
      g.control = value & 0xFFFF;
      if (!enabled()) {
        // A byte being sent is lost and never reaches sent; bytes in wire_in stay and resume when
        // the line is enabled again.
        if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
        if (g.rx_event != 0) cpu::event_cancel(g.rx_event);
        g.tx_event = g.rx_event = 0;
        g.tx_busy = false;
      }
      schedule_rx();
      break;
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
  // Events are cancelled while their handles are still known; the new State zeroes them.
  if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
  if (g.rx_event != 0) cpu::event_cancel(g.rx_event);
  g = State{};
  bus_map(kBase, 0x10, &kOps, nullptr, "uart0");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
  if (g.rx_event != 0) cpu::event_cancel(g.rx_event);
  g.tx_event = g.rx_event = 0;
  bus_unmap(kBase);
}

std::string take_tx() {
  cpu::Guard lock(cpu::platform_mutex());
  std::string s;
  s.swap(g.sent);
  return s;
}

void inject_rx(const std::string& bytes) {
  cpu::Guard lock(cpu::platform_mutex());
  for (char c : bytes) g.wire_in.push_back(uint8_t(c));
  schedule_rx();
  cpu::irq_changed();
}

uint32_t control() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.control;
}

uint32_t baud() {
  cpu::Guard lock(cpu::platform_mutex());
  if (!enabled()) return 0;
  return sysctl::sys_hz() / (8 * ((g.control & 0x3FFF) + 1));
}

}  // namespace hw::uart0
