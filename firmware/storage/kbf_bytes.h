// Byte order on unaligned buffers, for the image, boot-sector and update
// formats.
#pragma once

#include <cstdint>

// Byte order on unaligned buffers.
uint32_t kbf_r32l(const uint8_t* p);
uint32_t kbf_r16l(const uint8_t* p);
uint32_t kbf_r32b(const uint8_t* p);
uint32_t kbf_r16b(const uint8_t* p);
uint8_t* kbf_w32l(uint8_t* p, uint32_t v);
uint8_t* kbf_w16l(uint8_t* p, uint32_t v);
uint8_t* kbf_w32b(uint8_t* p, uint32_t v);
uint8_t* kbf_w16b(uint8_t* p, uint32_t v);
