/*
 * Stores the memory controller's registers as an array of 32-bit words behind a bus window, so
 * that values written read back, apart from the status word at 0x004. Bus accesses, test calls and
 * the SDRAM setup share that array. A second, stateless set of bus callbacks serves empty static
 * banks.
 */
#include "platform/hw/mpmc.h"

#include <array>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"

namespace hw::mpmc {
namespace {

constexpr uint32_t kSize = 0x300;

struct State {
  std::array<uint32_t, kSize / 4> regs{};
  uint32_t writes = 0;
};
State g;

uint32_t reg_read(void*, uint32_t off, unsigned) {
  if (off == 0x004) return 0;  // never busy, write buffer empty
  return g.regs[off / 4];
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned) {
  // Counts writes to the status register too, although their value is dropped.
  ++g.writes;
  if (off == 0x004) return;
  g.regs[off / 4] = value;
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

uint32_t open_bus_read(void*, uint32_t, unsigned width) { return width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu; }
void open_bus_write(void*, uint32_t, uint32_t, unsigned) {}
const DeviceOps kOpenBus = {
    .read = open_bus_read,
    .write = open_bus_write,
};

// Address-mapping index (bits 7-11) of a 32-bit-bus SDRAM of the size.
int mapping_for_mb(uint32_t mb) {
  switch (mb) {
    case 8:
      return 6;   // 11 rows, 8 columns, 2 bank bits
    case 16:
      return 10;  // 12, 8, 2
    case 32:
      return 14;  // 13, 8, 2
    case 64:
      return 13;  // 13, 9, 2 (x16 devices)
    default:
      return -1;
  }
}

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g = State{};
  // What the boot loader leaves: the SDRAM running, refresh set, the flash
  // banks with 16-bit buffered static configuration.
  g.regs[0x024 / 4] = 0x3A;
  g.regs[0x104 / 4] = 0x202;
  for (unsigned n = 0; n < 4; ++n) g.regs[(0x200 + 0x20 * n) / 4] = 0x81;
  bus_map(kBase, kSize, &kOps, nullptr, "mpmc");
  // Takes the platform lock again while it is held here, so that lock must allow nesting.
  set_sdram_mb(0, 32);
}

void detach() { bus_unmap(kBase); }

void attach_empty_bank(unsigned bank) {
  if (bank < 1 || bank > 3) return;
  bus_map(kStaticWindow * bank, kStaticWindow, &kOpenBus, nullptr, "empty static bank");
}

bool set_sdram_mb(unsigned cs, uint32_t mb) {
  int j = mapping_for_mb(mb);
  if (cs > 3 || j < 0) return false;
  cpu::Guard lock(cpu::platform_mutex());
  // For 32 MB the index is 14, which gives 0x700 | 0x4000 | 0x80000 = 0x84700; chip select 1 keeps
  // it at 0x120. A size without an index has returned above and leaves the register as it was.
  g.regs[(0x100 + 0x20 * cs) / 4] = (uint32_t(j) << 7) | 0x4000 | 0x80000;
  return true;
}

uint32_t reg(uint32_t offset) {
  cpu::Guard lock(cpu::platform_mutex());
  return offset < kSize ? g.regs[offset / 4] : 0;
}

void set_reg(uint32_t offset, uint32_t value) {
  cpu::Guard lock(cpu::platform_mutex());
  if (offset < kSize) g.regs[offset / 4] = value;
}

uint32_t writes() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.writes;
}

}  // namespace hw::mpmc
