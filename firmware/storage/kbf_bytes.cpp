/*
 * Assembles and splits 16- and 32-bit values one byte at a time, so neither the buffer's alignment
 * nor the processor's byte order matters; the writers return p itself, not the position after the
 * value.
 */
#include "firmware/storage/kbf_bytes.h"

uint32_t kbf_r32l(const uint8_t* p) {
  // Each byte is widened before its shift, as 0x80 << 24 would not fit an int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t kbf_r16l(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t kbf_r32b(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint32_t kbf_r16b(const uint8_t* p) { return uint32_t(p[0]) << 8 | uint32_t(p[1]); }
uint8_t* kbf_w32l(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  return p;
}
uint8_t* kbf_w16l(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  return p;
}
uint8_t* kbf_w32b(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
  return p;
}
uint8_t* kbf_w16b(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
  return p;
}
