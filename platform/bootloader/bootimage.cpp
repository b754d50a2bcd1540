/*
 * Scans the boot flash for KBF1 images, picks the one to start and turns the result into text
 * lines. choose_image records each sector start that carries the magic words, with a fault text if
 * a check fails, and keeps the best valid one as an index into that list. choice_lines works from
 * the finished BootChoice alone, so it needs no chip. kbf_crc serves both the checks here and the
 * code that builds images.
 */
#include "platform/bootloader/bootimage.h"

#include <cstdio>
#include <cstring>

namespace bootloader {
namespace {

constexpr uint32_t kMagic = 0xA3D0FC18;
constexpr uint32_t kHeaderRead = 1024;
// 40 bytes of fields, 32 of name and 4 of CRC make 76.
constexpr uint32_t kMinHeader = 76;  // the fields, the name and the header CRC

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::string version_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF);
}

}  // namespace

uint32_t kbf_crc(uint32_t reg, const uint8_t* data, size_t length) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t r = v << 24;
      for (int step = 0; step < 9; ++step) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[v] = r;
    }
    return t;
  }();
  for (size_t i = 0; i < length; ++i) reg = table[(reg >> 24) ^ data[i]] ^ (reg << 8);
  return reg;
}

BootChoice choose_image(const hw::norflash::Chip* chip) {
  BootChoice c;
  uint32_t sectors = hw::norflash::sector_count(chip);
  uint32_t size = hw::norflash::size(chip);
  uint32_t number = 0;
  for (uint32_t s = 1; s < sectors; ++s) {
    uint32_t off = hw::norflash::sector_offset(chip, s);
    uint8_t h[kHeaderRead];
    uint32_t n = size - off < kHeaderRead ? size - off : kHeaderRead;
    // A sector start near the end of the flash may yield fewer than 1024 bytes; the rest then
    // reads as erased flash.
    std::memset(h, 0xFF, sizeof h);
    hw::norflash::peek(chip, off, h, n);
    if (le32(h) != kMagic || std::memcmp(h + 4, "KBF1", 4) != 0) continue;
    StoredImage img;
    img.sector = s;
    img.offset = off;
    uint32_t hl = uint32_t(h[10]) | uint32_t(h[11]) << 8;
    // The range test must come first: a length below 4 would wrap hl - 4, and one above 1024 would
    // read past h.
    if (hl < kMinHeader || hl > kHeaderRead || le32(h + hl - 4) != ~kbf_crc(0xFFFFFFFF, h, hl - 4)) {
      img.fault = "image header damaged";
      c.images.push_back(img);
      continue;
    }
    // Damaged headers use up no number, so they keep 0, which choice_lines tests for.
    img.number = ++number;
    uint32_t d = le32(h + 24);
    img.length = hl + d;
    img.priority = le32(h + 16);
    img.version = le32(h + 32);
    char name[33] = {};
    std::memcpy(name, h + 40, 32);
    img.name = name;
    // The 64-bit sum cannot wrap on a huge data length, and it bounds d before the buffer is
    // allocated.
    if (uint64_t(off) + hl + d > size) {
      img.fault = "runs past the end of the flash";
    } else {
      std::vector<uint8_t> data(d);
      hw::norflash::peek(chip, off + hl, data.data(), d);
      if (le32(h + 28) != ~kbf_crc(0xFFFFFFFF, data.data(), d)) img.fault = "data CRC does not match";
    }
    c.images.push_back(img);
    if (img.fault.empty()) {
      // With priorities 1, 3, 3 the third image wins, because an equal priority replaces the
      // earlier choice.
      if (c.chosen < 0 || img.priority >= c.images[size_t(c.chosen)].priority) c.chosen = int(c.images.size() - 1);
    }
  }
  return c;
}

std::vector<std::string> choice_lines(const BootChoice& c) {
  std::vector<std::string> out;
  if (!c.checked) return {"boot: starting the image without a KBF header"};
  for (size_t i = 0; i < c.images.size(); ++i) {
    const StoredImage& img = c.images[i];
    char head[160];
    if (img.number == 0) {
      std::snprintf(head, sizeof head, "boot: sector %u: image header damaged, skipped", img.sector);
      out.push_back(head);
      continue;
    }
    std::snprintf(head, sizeof head, "boot: image %u at %08x: %s %s, priority %u, %u bytes: ", img.number, img.offset,
                  img.name.c_str(), version_text(img.version).c_str(), img.priority, img.length);
    std::string line = head;
    if (int(i) == c.chosen) {
      line += "started";
    } else if (!img.fault.empty()) {
      line += "skipped (" + img.fault + ")";
    } else {
      // A valid image that was not started implies that another was chosen, so the index is not -1
      // here.
      line += "skipped (image " + std::to_string(c.images[size_t(c.chosen)].number) + " is preferred)";
    }
    out.push_back(line);
  }
  if (c.chosen < 0) out.push_back("boot: no valid firmware image in the boot flash");
  return out;
}

}  // namespace bootloader
