// The boot loader's choice of the firmware image to start: at every
// power-on and reset it looks for KBF1 images at the sector starts of the
// boot flash (behind the boot sector), checks each one's header CRC and
// data CRC, and starts the valid image of highest priority (the later one
// in the flash on a tie).  What it started goes into system tags 7 and 17
// of the RAM tag area; the image's code is the board program itself, so
// only its header (name, version, build id) is the image's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hw/norflash.h"

namespace bootloader {

struct StoredImage {
  uint32_t number = 0;      // 1, 2, ... in flash order (0: its header is damaged)
  uint32_t sector = 0;
  uint32_t offset = 0;      // of its header in the flash
  uint32_t length = 0;      // header and data
  uint32_t priority = 0;
  uint32_t version = 0;
  std::string name;
  std::string fault;        // empty: valid
};

struct BootChoice {
  bool checked = true;      // false: the description starts an image without header
  std::vector<StoredImage> images;
  int chosen = -1;          // index into images; -1: no valid image
};

// The KBF1 CRC: register after the bytes (start 0xFFFFFFFF, stored
// complemented).
uint32_t kbf_crc(uint32_t reg, const uint8_t* data, size_t length);

BootChoice choose_image(const hw::norflash::Chip* chip);
// A line per image (started, or skipped and why), or the one that says
// there is none; each without its line end.
std::vector<std::string> choice_lines(const BootChoice& choice);

}  // namespace bootloader
