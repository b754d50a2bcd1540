/*
 * Plays the sensor's side of I2C transfers through callbacks it hands to the bus. The first byte
 * of a write transfer picks one of four registers and later bytes fill it; a read transfer returns
 * the picked register. The pointer outlives STOP, while the byte index restarts at each START.
 */
#include "platform/hw/lm75.h"

#include <array>

#include "platform/executive/cpu_model.h"
#include "platform/hw/i2c_bus.h"

namespace hw::lm75 {
namespace {

struct State {
  bool present = true;
  uint8_t pointer = 0;
  bool first = false;     // the next written byte is the pointer
  unsigned index = 0;     // byte within the register
  std::array<uint16_t, 4> regs{};
  uint64_t temp_reads = 0;
};
State g;

unsigned width(uint8_t reg) { return reg == 1 ? 1 : 2; }

bool on_start(void*, bool read) {
  if (!g.present) return false;
  g.first = !read;
  g.index = 0;
  // Counted once per read transfer, however many bytes the master then takes.
  if (read && g.pointer == 0) ++g.temp_reads;
  return true;
}

bool on_write(void*, uint8_t byte) {
  if (g.first) {
    g.pointer = byte & 3;
    g.first = false;
    g.index = 0;
    return true;
  }
  uint16_t& r = g.regs[g.pointer];
  if (width(g.pointer) == 1) {
    r = byte;
  } else if (g.index == 0) {
    r = uint16_t((r & 0x00FF) | (byte << 8));
  } else {
    // Only bit 7 of the low byte is stored: 0x4B then 0xFF leaves 0x4B80.
    r = uint16_t((r & 0xFF00) | (byte & 0x80));
  }
  g.index = (g.index + 1) % width(g.pointer);
  return true;
}

uint8_t on_read(void*) {
  uint16_t r = g.regs[g.pointer];
  uint8_t v = width(g.pointer) == 1 ? uint8_t(r) : (g.index == 0 ? uint8_t(r >> 8) : uint8_t(r));
  // A two-byte register wraps, so a third byte read is the high byte again.
  g.index = (g.index + 1) % width(g.pointer);
  return v;
}

void on_stop(void*) {}

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  g.regs[0] = 0x1900;  // 25 degrees
  g.regs[2] = 0x4B00;  // 75
  g.regs[3] = 0x5000;  // 80
  i2c_bus::Device d;
  d.address = kAddress;
  d.start = on_start;
  d.write = on_write;
  d.read = on_read;
  d.stop = on_stop;
  i2c_bus::add_device(d);
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  i2c_bus::remove_device(kAddress);
}

void set_half_degrees(int half_degrees) {
  cpu::Guard lock(cpu::platform_mutex());
  // Nine bits, left-aligned: 50 (25 degrees) gives 0x1900, and -1 gives 0x1FF << 7 = 0xFF80.
  g.regs[0] = uint16_t(uint16_t(half_degrees & 0x1FF) << 7);
}

void set_raw(uint8_t msb, uint8_t lsb) {
  cpu::Guard lock(cpu::platform_mutex());
  g.regs[0] = uint16_t((msb << 8) | lsb);
}

void set_present(bool present) {
  cpu::Guard lock(cpu::platform_mutex());
  g.present = present;
}

uint8_t config() {
  cpu::Guard lock(cpu::platform_mutex());
  return uint8_t(g.regs[1]);
}

uint64_t temperature_reads() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.temp_reads;
}

}  // namespace hw::lm75
