/*
 * Turns register writes into word exchanges with the devices on the bus. A write to the send
 * register picks a device by the current chip-select levels, runs its callback and stores the
 * answer, all inside that one write, so the next read of the receive register already has it.
 * Registers and device list share one state under the platform lock.
 */
#include "platform/hw/csi.h"

#include <vector>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"

namespace hw::csi {
namespace {

struct State {
  bool attached = false;
  uint32_t control = 0, mode = 0, rx = 0;
  uint64_t transfers = 0;
  std::vector<Device> devices;
};
State g;

bool pins_given() {
  return gpio::pin_is_peripheral(16) && gpio::pin_is_peripheral(17) && gpio::pin_is_peripheral(18);
}

void send(uint32_t word) {
  ++g.transfers;
  unsigned bits = (g.control & 0x20) ? 16 : 8;
  uint32_t mask = bits == 16 ? 0xFFFF : 0xFF;
  // All ones is the answer of an undriven line. It stands when the pins are not handed over, no
  // chip select is active, or the selected device has no callback.
  g.rx = mask;
  if (!pins_given()) return;
  for (const Device& d : g.devices) {
    if (gpio::pin_level(d.cs_pin) != d.cs_active_high) continue;
    if (d.transfer != nullptr) g.rx = d.transfer(d.ctx, word & mask, bits) & mask;
    // The first selected device in the list ends the search, even if another is selected too.
    return;
  }
}

uint32_t reg_read(void*, uint32_t off, unsigned) {
  switch (off) {
    case 0x00: return g.control & ~1u;  // never busy for long
    case 0x04: return g.mode;
    case 0x08: return g.rx;
    default: return 0;
  }
}

void reg_write(void*, uint32_t off, uint32_t v, unsigned) {
  switch (off) {
    case 0x00: g.control = v; break;
    case 0x04: g.mode = v; break;
    case 0x0C: send(v); break;
    default: break;
  }
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  // Devices already fitted survive a repeated attach, while the registers and the transfer count
  // start again. After detach they must be added anew.
  std::vector<Device> keep = std::move(g.devices);
  g = State{};
  g.devices = std::move(keep);
  g.attached = true;
  bus_map(kBase, 0x10, &kOps, nullptr, "csi");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.attached) bus_unmap(kBase);
  g = State{};
}

void add_device(const Device& d) {
  cpu::Guard lock(cpu::platform_mutex());
  // A pin holds one device, so a new one replaces the old. The platform lock is taken again
  // inside, so it must be recursive.
  remove_device(d.cs_pin);
  g.devices.push_back(d);
}

void remove_device(unsigned cs_pin) {
  cpu::Guard lock(cpu::platform_mutex());
  std::erase_if(g.devices, [cs_pin](const Device& d) { return d.cs_pin == cs_pin; });
}

uint32_t control() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.control;
}

uint32_t mode() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.mode;
}

uint64_t transfers() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.transfers;
}

}  // namespace hw::csi
