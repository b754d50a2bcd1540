// Model of the QN7K multiport memory controller at 0x54003000 (PL172
// register layout).  It keeps the registers the image programs: status
// (never busy, write buffer always empty), configuration, dynamic control,
// refresh, read configuration and timings, the static extended wait, the
// dynamic chip-select configuration and RAS/CAS registers (+0x100/+0x104 +
// 0x20 n) and the static bank registers (+0x200..+0x218 + 0x20 n).
//
// The boot loader leaves chip select 0 configured for the SDRAM fitted (by
// default 32 MB on a 32-bit bus, so RAM is 0x10000000..0x12000000) and the
// static banks with their flash timings.  The memory itself is not modelled
// here: the image's code and data live in the process.
#pragma once

#include <cstdint>

namespace hw::mpmc {

constexpr uint32_t kBase = 0x54003000;

void attach();
void detach();

// Configures dynamic chip select cs (0-3) for an SDRAM of the given size
// in MB on a 32-bit bus (8, 16, 32 or 64); false for any other size.
bool set_sdram_mb(unsigned cs, uint32_t mb);

// A static-memory bank (1-3: 64 MiB windows from 0x04000000) without a
// chip: the controller still makes the bus cycles, and with nothing to
// drive the bus a read gives all ones; writes go nowhere.  Without this a
// probe of an empty bank would abort, which the real board does not.
constexpr uint32_t kStaticWindow = 0x04000000;
void attach_empty_bank(unsigned bank);

// For tests: any register by offset.
uint32_t reg(uint32_t offset);
void set_reg(uint32_t offset, uint32_t value);
// Number of writes that reached the register block.
uint32_t writes();

}  // namespace hw::mpmc
