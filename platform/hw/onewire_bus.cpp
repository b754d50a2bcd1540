/*
 * Turns the edges on one GPIO pin into reset and slot calls on the registered devices, and their
 * answers into low pulses on the same pin. A falling edge asks the devices whether to hold the
 * line; a rising edge classifies the low phase by its length. Everything shares g, whose single
 * release_event is either the end of a hold or the start of a presence pulse. The public functions
 * lock the platform mutex; the callbacks take no lock themselves.
 */
#include "platform/hw/onewire_bus.h"

#include <map>

#include "platform/executive/cpu_model.h"
#include "platform/hw/gpio.h"

namespace hw::onewire_bus {
namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kResetMin = 480 * kUs;
constexpr uint64_t kOneMax = 15 * kUs;
constexpr uint64_t kHold = 30 * kUs;
constexpr uint64_t kPresenceWait = 30 * kUs;
constexpr uint64_t kPresenceLength = 120 * kUs;

struct State {
  bool attached = false;
  unsigned pin = kDefaultPin;
  bool level = true;
  uint64_t fell_at = 0;
  bool holding = false;   // the devices pull the line low
  bool self = false;      // our own drive is changing the line
  bool in_slot = false;   // the master's low phase in progress
  uint64_t release_event = 0;
  std::map<int, Device> devices;
  int next_id = 1;
  Counts counts;
};
State g;

void hold(bool low) {
  if (low == g.holding) return;
  g.holding = low;
  // While self is set, on_pin only records the level, so the model's own pulls are not timed as
  // the master's.
  g.self = true;
  if (low) {
    gpio::drive_input(g.pin, false);
  } else {
    gpio::release_input(g.pin);
  }
  g.self = false;
}

void end_hold(void*, uint64_t) {
  // This event has fired, so its handle is cleared before anything could cancel it.
  g.release_event = 0;
  hold(false);
}

void hold_for(uint64_t ns) {
  hold(true);
  // A later hold replaces the pending release, so the line stays low until the newest end time.
  if (g.release_event != 0) cpu::event_cancel(g.release_event);
  g.release_event = cpu::event_at(cpu::now_ns() + ns, end_hold, nullptr);
}

void presence(void*, uint64_t) {
  g.release_event = 0;
  hold_for(kPresenceLength);
}

void on_pin(void*, unsigned, bool level) {
  if (g.self || level == g.level) {
    g.level = level;
    return;
  }
  g.level = level;
  uint64_t now = cpu::now_ns();
  if (!level) {
    // The master starts a low phase.
    g.fell_at = now;
    g.in_slot = true;
    bool zero = false;
    for (auto& [id, d] : g.devices) {
      // No early exit on the first 0: each device must see the slot begin to keep its place in the
      // bit sequence.
      if (d.slot_begin != nullptr && d.slot_begin(d.ctx)) zero = true;
    }
    if (zero) hold_for(kHold);
    return;
  }
  // A rise with no recorded fall, as when attach found the line low, has no length to measure.
  if (!g.in_slot) return;
  g.in_slot = false;
  uint64_t low = now - g.fell_at;
  if (low >= kResetMin) {
    ++g.counts.resets;
    if (g.release_event != 0) cpu::event_cancel(g.release_event);
    g.release_event = 0;
    hold(false);
    bool any = false;
    for (auto& [id, d] : g.devices) {
      if (d.reset != nullptr && d.reset(d.ctx)) any = true;
    }
    if (any) {
      ++g.counts.presence;
      g.release_event = cpu::event_at(now + kPresenceWait, presence, nullptr);
    }
    return;
  }
  ++g.counts.slots;
  // A 6 us low reads as 1 and a 60 us low as 0; exactly 15 us is already 0.
  bool bit = low < kOneMax;
  for (auto& [id, d] : g.devices) {
    if (d.slot_end != nullptr) d.slot_end(d.ctx, bit);
  }
}

}  // namespace

void attach(unsigned pin) {
  cpu::Guard lock(cpu::platform_mutex());
  // Devices and their ids survive a new attach, while the counts and line state start afresh.
  std::map<int, Device> keep = std::move(g.devices);
  int next = g.next_id;
  g = State{};
  g.devices = std::move(keep);
  g.next_id = next;
  g.attached = true;
  g.pin = pin;
  g.level = gpio::pin_level(pin);
  gpio::watch(pin, on_pin, nullptr);
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.attached) {
    gpio::watch(g.pin, nullptr, nullptr);
    if (g.release_event != 0) cpu::event_cancel(g.release_event);
    if (g.holding) gpio::release_input(g.pin);
  }
  g = State{};
}

int add_device(const Device& d) {
  cpu::Guard lock(cpu::platform_mutex());
  int id = g.next_id++;
  g.devices[id] = d;
  return id;
}

void remove_device(int id) {
  cpu::Guard lock(cpu::platform_mutex());
  g.devices.erase(id);
}

Counts counts() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.counts;
}

}  // namespace hw::onewire_bus
