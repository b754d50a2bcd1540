#include "platform/hw/wdt.h"

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/sysctl.h"

namespace hw::wdt {
namespace {

struct State {
  bool armed = false;
  uint16_t reg = 0;
  uint64_t timeout_ns = 0;
  uint64_t expiry_ns = 0;
  uint64_t event = 0;
  uint32_t restarts = 0;
};
State g;

void on_expiry(void*, uint64_t) {
  // The event has fired, so its handle is dropped before anything tries to cancel it.
  g.event = 0;
  cpu::stop(cpu::Stop::Reset, 7);
}

// A kick moves the pending expiry in place.
void restart() {
  g.expiry_ns = cpu::now_ns() + g.timeout_ns;
  if (g.event != 0 && cpu::event_move(g.event, g.expiry_ns)) return;
  g.event = cpu::event_at(g.expiry_ns, on_expiry, nullptr);
}

uint32_t reg_read(void*, uint32_t, unsigned) { return g.reg; }

void reg_write(void*, uint32_t off, uint32_t value, unsigned) {
  if (off != 0) return;
  uint16_t v = uint16_t(value);
  if (v == 0) {
    if (g.armed) {
      ++g.restarts;
      restart();
    }
    return;
  }
  if ((v >> 12) != kStartPattern) return;
  uint32_t hz = sysctl::sys_hz();
  if (hz == 0) return;
  g.armed = true;
  g.reg = v;
  // The largest product, 4096 x 16384 x 10^9, fits in 64 bits; 0xA003 at 16,384,000 Hz gives 4 ms.
  g.timeout_ns = (uint64_t(v & 0xFFF) + 1) * 16384ull * 1000000000ull / hz;
  restart();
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
  bus_map(kBase, 4, &kOps, nullptr, "wdt");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.event != 0) cpu::event_cancel(g.event);
  // The other fields stay, so the accessors still report the last arming.
  g.event = 0;
  bus_unmap(kBase);
}

bool armed() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.armed;
}

uint16_t reg() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.reg;
}

uint64_t timeout_ns() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.timeout_ns;
}

uint64_t expiry_ns() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.expiry_ns;
}

uint32_t restarts() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.restarts;
}

}  // namespace hw::wdt
