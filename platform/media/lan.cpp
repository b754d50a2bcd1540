/*
 * Delivers each frame by calling the other ports' receive functions in turn, inside send() and
 * under the platform lock. The controller model joins through two small adapters: macb_tx passes
 * what it transmits to send(), and macb_rx hands it what other ports send. Port list, frame count
 * and controller port are shared state guarded by that lock, which nests: callbacks and
 * connect_macb() take it again.
 */
#include "platform/media/lan.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/executive/cpu_model.h"
#include "platform/hw/macb.h"

namespace media::lan {

struct Port {
  RxFn fn;
  void* ctx;
  std::string name;
};

namespace {

constexpr size_t kMaxFrame = 1518;

struct Wire {
  std::vector<std::unique_ptr<Port>> ports;
  uint64_t carried = 0;
};
Wire g;

void tap_rx(void* ctx, std::span<const uint8_t> frame) {
  static_cast<Tap*>(ctx)->frames.emplace_back(frame.begin(), frame.end());
}

Port* g_macb_port = nullptr;

void macb_rx(void*, std::span<const uint8_t> frame) { hw::macb::wire_receive(frame); }
void macb_tx(void* ctx, std::span<const uint8_t> frame) { send(static_cast<Port*>(ctx), frame); }

}  // namespace

Port* connect_macb() {
  cpu::Guard lock(cpu::platform_mutex());
  // Drops an earlier controller port first, so that the wire never holds two and a frame is not
  // received twice.
  disconnect_macb();
  g_macb_port = attach(macb_rx, nullptr, "macb");
  hw::macb::set_wire(macb_tx, g_macb_port);
  return g_macb_port;
}

void disconnect_macb() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g_macb_port == nullptr) return;
  // Unhooked before the port is freed, since the controller holds that pointer as its transmit
  // context.
  hw::macb::set_wire(nullptr, nullptr);
  detach(g_macb_port);
  g_macb_port = nullptr;
}

Port* attach(RxFn fn, void* ctx, const char* name) {
  cpu::Guard lock(cpu::platform_mutex());
  // Each port has its own allocation, so the returned pointer stays valid when the vector grows or
  // other ports are erased.
  g.ports.push_back(std::make_unique<Port>(Port{fn, ctx, name != nullptr ? name : ""}));
  return g.ports.back().get();
}

void detach(Port* port) {
  cpu::Guard lock(cpu::platform_mutex());
  std::erase_if(g.ports, [port](const std::unique_ptr<Port>& p) { return p.get() == port; });
}

void reset() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g_macb_port != nullptr) hw::macb::set_wire(nullptr, nullptr);
  g_macb_port = nullptr;
  g.ports.clear();
  g.carried = 0;
}

bool send(Port* port, std::span<const uint8_t> frame) {
  if (frame.empty() || frame.size() > kMaxFrame) return false;
  cpu::Guard lock(cpu::platform_mutex());
  // A receiver may detach or attach ports; deliver to the ports present now.
  std::vector<Port*> targets;
  for (auto& p : g.ports) {
    if (p.get() != port) targets.push_back(p.get());
  }
  // Counts once per accepted frame, however many ports hear it: with three ports attached, one
  // send adds 1, not 2.
  ++g.carried;
  std::vector<uint8_t> copy(frame.begin(), frame.end());
  for (Port* p : targets) {
    // An earlier callback may have freed this port, so its address is looked up before it is
    // dereferenced.
    bool present = std::any_of(g.ports.begin(), g.ports.end(),
                               [p](const std::unique_ptr<Port>& q) { return q.get() == p; });
    if (present && p->fn != nullptr) p->fn(p->ctx, copy);
  }
  return true;
}

void tap_attach(Tap* tap, const char* name) {
  tap->frames.clear();
  tap->port = attach(tap_rx, tap, name);
}

void tap_detach(Tap* tap) {
  if (tap->port != nullptr) detach(tap->port);
  tap->port = nullptr;
}

std::vector<std::vector<uint8_t>> tap_frames(Tap* tap) {
  cpu::Guard lock(cpu::platform_mutex());
  return tap->frames;
}

void tap_clear(Tap* tap) {
  cpu::Guard lock(cpu::platform_mutex());
  tap->frames.clear();
}

uint64_t frames_carried() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.carried;
}

}  // namespace media::lan
