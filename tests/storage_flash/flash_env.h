// Shared set-up of the flash tests: the board models the storage code
// touches besides the chip (memory controller, watchdog, GPIO for the
// activity LED) and chip configurations.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hw/gpio.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/norflash.h"
#include "platform/hw/wdt.h"

namespace flashenv {

// Models besides the chip; call inside the executive body (the executive
// clears the bus when it starts).
inline void attach_board() {
  hw::mpmc::attach();
  hw::wdt::attach();
  hw::gpio::attach();
}

inline hw::norflash::Config chip(uint16_t manufacturer, uint16_t device, const std::string& file = "") {
  hw::norflash::Config cfg;
  cfg.backing_file = file;
  hw::norflash::preset(manufacturer, device, &cfg);
  return cfg;
}

// The chips used most: a 2 MiB AMD bottom-boot chip and a 4 MiB J3.
inline hw::norflash::Config amd_2m(const std::string& file = "") { return chip(0x01, 0x22D8, file); }
inline hw::norflash::Config j3_4m(const std::string& file = "") { return chip(0x89, 0x0016, file); }
inline hw::norflash::Config p33_bottom(const std::string& file = "") { return chip(0x89, 0x8820, file); }

constexpr uint32_t kBase = 0x04000000;

}  // namespace flashenv
