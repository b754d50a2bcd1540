// The chip's 8 KB internal RAM at 0x54000000 and the remap register at
// 0x54007400: writing the byte 1 makes the internal RAM appear at address
// 0 as well, where the processor takes its exceptions.
#pragma once

#include <cstdint>

namespace hw::iram {

constexpr uint32_t kBase = 0x54000000;
constexpr uint32_t kSize = 8192;
constexpr uint32_t kRemap = 0x54007400;

void attach();
void detach();
bool remapped();
uint8_t* bytes();

}  // namespace hw::iram
