// The serial download's board for tests and benchmarks: UART 1 with the
// console driver and the terminal layer, the far end of the line played by
// the caller, and the bottom-boot boot flash with its partitions mounted.
// HwSdtAccept runs in a task of its own, as the console command will run
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/storage/hwsdt.h"
#include "platform/bootloader/bootdata.h"
#include "platform/hw/norflash.h"

namespace sdttest {

struct Flash {
  hw::norflash::Chip* chip = nullptr;
  bootloader::FlashGeometry geo;
  std::vector<uint8_t> ram;
  uint32_t primary = 0;  // offset of the primary firmware area (tag 11)
  std::vector<uint8_t> peek(uint32_t off, size_t n) const;
  std::vector<uint8_t> all() const { return peek(0, geo.size()); }
  bool image_at(uint32_t sector, const std::vector<uint8_t>& img) const {
    return peek(geo.offset(sector), img.size()) == img;
  }
};

// The far end of the console line, and the download task.
struct Host {
  const HwSdtParams* params = &hwSdtAcceptUpdatePrimary;
  uint32_t offset = 0;
  uint32_t size = 0;
  int result = -1;
  volatile bool running = false;
  std::string out;
  termios_rec before{};

  // Starts HwSdtAccept in its task.
  void start();
  void pump();
  // Waits (simulated time) until the console has shown the text.
  bool wait_for(const std::string& text, uint32_t ms = 120000);
  void send(const std::string& bytes, uint8_t errors = 0);
  void send(const std::vector<uint8_t>& bytes) { send(std::string(bytes.begin(), bytes.end())); }
  // Waits for HwSdtAccept to return and checks that the terminal settings
  // are back; its result.
  int finish(uint32_t ms = 300000);
  size_t count(const std::string& text) const;
};

std::string command(uint32_t address, size_t length, uint32_t checksum = 0, uint32_t flags = 0,
                    const char* prefix = "SDT:");
// XOR of the big-endian words, a partial last word padded with zeros.
uint32_t xor_words(const std::vector<uint8_t>& d);

void run(const std::function<void(Flash&, Host&)>& body);

}  // namespace sdttest
