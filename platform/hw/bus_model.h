// The register bus as the platform builds it: address ranges mapped to
// device models.  The accessors the image uses are bus.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

// A device model's register window.  Offsets are relative to the base;
// width is 1, 2 or 4 bytes.  Called with the platform lock held.
struct DeviceOps {
  uint32_t (*read)(void* ctx, uint32_t offset, unsigned width);
  void (*write)(void* ctx, uint32_t offset, uint32_t value, unsigned width);
  // A burst read served in one piece (memory-like space in its read state);
  // false when the device must see every cycle, which it then does through
  // read.  Optional.
  bool (*read_block)(void* ctx, uint32_t offset, void* dst, size_t len) = nullptr;
  // A run of 8-bit accesses to one register (rd8_rep, wr8_rep), served a
  // piece at a time: up to n of them, stopping before the first that would
  // do more than move the register's data (change the interrupt output or
  // another register, start a timed event); returns how many it made.  The
  // bus makes the others through read and write.  Optional.
  size_t (*read_rep)(void* ctx, uint32_t offset, uint8_t* dst, size_t n) = nullptr;
  size_t (*write_rep)(void* ctx, uint32_t offset, const uint8_t* src, size_t n) = nullptr;
};

void bus_map(uint32_t base, uint32_t size, const DeviceOps* ops, void* ctx, const char* name);
void bus_unmap(uint32_t base);
// Remove every mapping (between tests and at power-off).
void bus_clear();

// A plain memory region on the bus (internal RAM, the boot loader's tag
// area at the end of RAM).  Little-endian, any width at any offset.
struct Ram {
  uint8_t* bytes;
  uint32_t size;
};
extern const DeviceOps kRamOps;

}  // namespace hw
