// Table-driven CRC engine.  A table is made once for a (type, polynomial,
// initial value) and then used to compute or check buffers.  There is no
// final inversion and no reflection of the result: the result is the CRC
// register after the last byte.
//
// Types: 1 CRC-16, 2 CRC-32 and 3 CRC-8 most significant bit first;
// 4 CRC-16 and 5 CRC-32 least significant bit first (reflected).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t CRC_TYPE_CRC16 = 1;
constexpr uint32_t CRC_TYPE_CRC32 = 2;
constexpr uint32_t CRC_TYPE_CRC8 = 3;
constexpr uint32_t CRC_TYPE_CRC16_LSB = 4;
constexpr uint32_t CRC_TYPE_CRC32_LSB = 5;

// The header; the 256 entries (8, 16 or 32 bits wide) follow it in the same
// allocation and `entries` points at them.
struct CrcTable {
  uint32_t type;
  uint32_t initial;
  void* entries;
};

// The table, or null for an unknown type, a polynomial wider than the type
// (above 0xFFFF for types 1 and 4, above 0xFF for type 3) or no memory.
CrcTable* crc_generate_table(uint32_t type, uint32_t polynomial, uint32_t initial);
// The CRC register after the bytes, in the low bits; 0 without a table or
// for an unknown type.
uint32_t crc_generate(const CrcTable* table, const void* data, size_t length);
// 1 when the CRC of the bytes equals expected, else 0.
int crc_check(const CrcTable* table, const void* data, size_t length, uint32_t expected);
void crc_free_table(CrcTable* table);
