// The register bus of the simulated board: address ranges mapped to device
// models, and the 8/16/32-bit accessors the drivers use.  Every access is a
// scheduling point of the CPU and advances simulated time by a small step,
// so a driver that busy-waits on a hardware flag lets the models progress.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

// A device model's register window.  Offsets are relative to the base;
// width is 1, 2 or 4 bytes.  Called with the platform lock held.
struct DeviceOps {
  uint32_t (*read)(void* ctx, uint32_t offset, unsigned width);
  void (*write)(void* ctx, uint32_t offset, uint32_t value, unsigned width);
};

void bus_map(uint32_t base, uint32_t size, const DeviceOps* ops, void* ctx, const char* name);
void bus_unmap(uint32_t base);
// Remove every mapping (between tests and at power-off).
void bus_clear();
bool bus_is_mapped(uint32_t addr);

uint8_t rd8(uint32_t addr);
uint16_t rd16(uint32_t addr);
uint32_t rd32(uint32_t addr);
void wr8(uint32_t addr, uint8_t value);
void wr16(uint32_t addr, uint16_t value);
void wr32(uint32_t addr, uint32_t value);
// A burst read of memory-like space (a flash array, RAM): len bytes, one
// bus cycle per 32-bit word.
void rd_block(uint32_t addr, void* dst, size_t len);

// A plain memory region on the bus (internal RAM, the boot loader's tag
// area at the end of RAM).  Little-endian, any width at any offset.
struct Ram {
  uint8_t* bytes;
  uint32_t size;
};
extern const DeviceOps kRamOps;

}  // namespace hw
