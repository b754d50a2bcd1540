// What the board's boot loader leaves behind for the image, made from the
// board description:
//   - the 1024-byte system-tag area at the end of RAM (every power-on),
//   - sector 0 of the boot flash: the boot loader, its tag block and its
//     trailer (version 2: word, tag-area offset, version byte 2, checksum,
//     all big-endian),
//   - a KBF1 record of the running image at the start of sector 1,
// the flash contents only when the state directory is new.
//
// Tag values are little-endian; tag blocks have the system-tag block format
// (signature, tags, end mark, 0xFF fill, four zero bytes at the end).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/bootloader/board.h"
#include "platform/bootloader/bootimage.h"
#include "platform/hw/norflash.h"

namespace bootloader {

constexpr uint32_t kRamBase = 0x10000000;
constexpr uint32_t kTagAreaSize = 1024;
constexpr uint32_t kBootFlashBase = 0x04000000;
constexpr uint32_t kFirstImage = 0xFFFFFFFF;  // the header offset of an image at sector 1

// The image's identity, set by the build.
#ifndef BRISA_IMAGE_NAME
#define BRISA_IMAGE_NAME "Brisa"
#endif
#ifndef BRISA_IMAGE_VERSION
#define BRISA_IMAGE_VERSION 0x01000000u  // 1.0.0
#endif
#ifndef BRISA_IMAGE_TIMESTAMP
#define BRISA_IMAGE_TIMESTAMP 0u
#endif
#ifndef BRISA_BUILD_TAG
#define BRISA_BUILD_TAG "dev"
#endif

struct ImageIdentity {
  std::string name = BRISA_IMAGE_NAME;
  uint32_t version = BRISA_IMAGE_VERSION;
  uint32_t timestamp = BRISA_IMAGE_TIMESTAMP;
  uint32_t priority = 1;
  std::string build_tag = BRISA_BUILD_TAG;  // changes the image data, so the build id
};

// The boot flash as the boot data lays it out: its sector sizes from the
// base upwards (by default 64 sectors of 64 KB).
struct FlashGeometry {
  std::vector<uint32_t> sector_sizes = std::vector<uint32_t>(64, 64u << 10);
  uint32_t sectors() const { return uint32_t(sector_sizes.size()); }
  uint32_t offset(uint32_t sector) const;
  uint32_t size() const { return offset(sectors()); }
};
// The geometry of a flash chip model.
FlashGeometry geometry_of(const hw::norflash::Chip* chip);

using Tag = std::pair<uint32_t, std::vector<uint8_t>>;

// The RAM address of the tag area (the last 1024 bytes of RAM).
uint32_t tag_area_address(const BoardDesc& desc);

// The KBF1 CRC: register after the bytes (start 0xFFFFFFFF, stored
// complemented).
uint32_t kbf_crc(uint32_t reg, const uint8_t* data, size_t length);
// A KBF1 image: 128-byte header and data.
std::vector<uint8_t> make_kbf_image(const ImageIdentity& id, const std::vector<uint8_t>& data);
// The data of the running image's stand-in (fills its sector after the
// header); its CRC is the build id.
std::vector<uint8_t> make_image_data(const ImageIdentity& id, uint32_t length);

// Chip ports of a platform (the platform ids of the product family); the
// first two are on the chip, the others are off-chip controllers at the
// bases and vectors of off_chip_port(0, 1, 2).
uint32_t chip_ports(uint32_t platform);
struct OffChipPort {
  uint32_t base;
  uint32_t vector;
};
OffChipPort off_chip_port(uint32_t k);

// The board's tags from the description (without the running-image tag).
std::vector<Tag> board_tags(const BoardDesc& desc, const FlashGeometry& geo);
// The running-image tag: image number and the header's offset in flash.
Tag running_image_tag(uint32_t image_no, uint32_t header_offset);
// A tag block over an area of the given length; false when the tags do not
// fit.
bool make_tag_block(const std::vector<Tag>& tags, std::vector<uint8_t>* area, uint32_t length);
// Sector 0: boot loader stand-in, tag block, version-2 trailer.
std::vector<uint8_t> make_boot_sector(const std::vector<Tag>& tags, uint32_t sector_size);
// The whole boot flash of a new board.
std::vector<uint8_t> make_boot_flash(const BoardDesc& desc, const FlashGeometry& geo, const ImageIdentity& id);
// The RAM tag area for this power-on: the board's tags and the image
// started (by default the one at sector 1).
std::vector<uint8_t> make_ram_tag_area(const BoardDesc& desc, const FlashGeometry& geo, uint32_t image_no = 1,
                                       uint32_t header_offset = kFirstImage);

// Power-on, with the boot flash chip attached: on a new state directory
// (no "bootdata" file in it yet) writes the boot flash contents into the
// chip's cells; every time chooses the image to start (unless the
// description starts one without header) and maps the RAM tag area at the
// end of RAM.  False and a message on failure; the choice (with no valid
// image: none chosen) in *choice when given.
bool prepare_boot_data(const BoardDesc& desc, const std::string& state_dir, hw::norflash::Chip* boot_flash,
                       std::string* error, BootChoice* choice = nullptr);
// The whole of it for the board process: attaches the boot flash model
// chosen by the description (key flash_device: manufacturer << 16 | device
// code; by default a 2 MB bottom-boot AMD chip) with its contents in
// <state_dir>/bootflash.bin, then prepares the boot data.  The chip, or
// null and a message.
hw::norflash::Chip* attach_boot_flash(const BoardDesc& desc, const std::string& state_dir, std::string* error,
                                      BootChoice* choice = nullptr);
// Unmaps the RAM tag area (power-off, tests).
void release_boot_data();

}  // namespace bootloader
