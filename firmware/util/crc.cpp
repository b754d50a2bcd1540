// Table-driven CRC engine.
#include "firmware/util/crc.h"

#include <cstdlib>

namespace {

// Computes CRCs one byte per table lookup instead of one bit per step. Building runs each of the
// 256 byte values through eight shift-register steps and stores the results behind a small header
// in one allocation. Computing reads the type from that header to choose the loop, and comparing
// runs the same loop. The entries are untyped, so the switch that writes them and the switch that
// reads them must agree on the width and bit order of each type. Computing keeps its register in a
// local and leaves the table unchanged.
size_t entry_width(uint32_t type) {
  switch (type) {
    case CRC_TYPE_CRC8:
      return 1;
    case CRC_TYPE_CRC16:
    case CRC_TYPE_CRC16_LSB:
      return 2;
    case CRC_TYPE_CRC32:
    case CRC_TYPE_CRC32_LSB:
      return 4;
    default:
      return 0;
  }
}

// Eight steps of the shift register for one byte value, most significant
// bit first, in a register of `width` bits.
template <typename T>
T msb_entry(uint32_t i, T poly, unsigned width) {
  const T top = T(T(1) << (width - 1));
  // The byte starts in the top eight bits, where the next bits to leave the register are. Value 1
  // reaches the top bit after seven shifts and leaves on the eighth, so entry 1 equals the
  // polynomial.
  T r = T(T(i) << (width - 8));
  for (int step = 0; step < 8; ++step) {
    bool out = (r & top) != 0;
    r = T(r << 1);
    if (out) r ^= poly;
  }
  return r;
}

// Eight steps least significant bit first.
template <typename T>
T lsb_entry(uint32_t i, T poly) {
  // The polynomial is used as given, so the caller passes it already bit-reversed. Here entry 128
  // equals the polynomial, as its single bit leaves on the eighth step.
  T r = T(i);
  for (int step = 0; step < 8; ++step) {
    bool out = (r & 1) != 0;
    r = T(r >> 1);
    if (out) r ^= poly;
  }
  return r;
}

}  // namespace

CrcTable* crc_generate_table(uint32_t type, uint32_t polynomial, uint32_t initial) {
  size_t width = entry_width(type);
  if (width == 0) return nullptr;
  // The casts to the entry width further down would silently drop higher bits. The 32-bit types
  // need no such test.
  if ((type == CRC_TYPE_CRC16 || type == CRC_TYPE_CRC16_LSB) && polynomial > 0xFFFF) return nullptr;
  if (type == CRC_TYPE_CRC8 && polynomial > 0xFF) return nullptr;

  void* mem = std::malloc(sizeof(CrcTable) + 256 * width);
  if (mem == nullptr) return nullptr;
  auto* table = static_cast<CrcTable*>(mem);
  table->type = type;
  table->initial = initial;
  // The header size is a multiple of its own alignment, so entries up to 32 bits wide are aligned
  // behind it.
  table->entries = static_cast<uint8_t*>(mem) + sizeof(CrcTable);

  for (uint32_t i = 0; i < 256; ++i) {
    switch (type) {
      case CRC_TYPE_CRC16:
        static_cast<uint16_t*>(table->entries)[i] = msb_entry<uint16_t>(i, uint16_t(polynomial), 16);
        break;
      case CRC_TYPE_CRC32:
        static_cast<uint32_t*>(table->entries)[i] = msb_entry<uint32_t>(i, polynomial, 32);
        break;
      case CRC_TYPE_CRC8:
        static_cast<uint8_t*>(table->entries)[i] = msb_entry<uint8_t>(i, uint8_t(polynomial), 8);
        break;
      case CRC_TYPE_CRC16_LSB:
        static_cast<uint16_t*>(table->entries)[i] = lsb_entry<uint16_t>(i, uint16_t(polynomial));
        break;
      // Only CRC_TYPE_CRC32_LSB gets here, because unknown types have already returned.
      default:
        static_cast<uint32_t*>(table->entries)[i] = lsb_entry<uint32_t>(i, polynomial);
        break;
    }
  }
  return table;
}

uint32_t crc_generate(const CrcTable* table, const void* data, size_t length) {
  if (table == nullptr) return 0;
  if (entry_width(table->type) == 0) return 0;
  // Without data the result is the initial value, cut to the width of the type.
  if (data == nullptr) length = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t r = table->initial;
  switch (table->type) {
    case CRC_TYPE_CRC16: {
      const auto* e = static_cast<const uint16_t*>(table->entries);
      r &= 0xFFFF;
      // The register's top byte and the data byte choose the entry; the rest of the register moves
      // up by eight bits.
      for (size_t i = 0; i < length; ++i) r = (e[(p[i] ^ (r >> 8)) & 0xFF] ^ (r << 8)) & 0xFFFF;
      break;
    }
    case CRC_TYPE_CRC32: {
      const auto* e = static_cast<const uint32_t*>(table->entries);
      for (size_t i = 0; i < length; ++i) r = e[(p[i] ^ (r >> 24)) & 0xFF] ^ (r << 8);
      break;
    }
    case CRC_TYPE_CRC8: {
      const auto* e = static_cast<const uint8_t*>(table->entries);
      r &= 0xFF;
      // An 8-bit register is shifted out completely by each byte, so nothing is left to combine
      // with the entry.
      for (size_t i = 0; i < length; ++i) r = e[(p[i] ^ r) & 0xFF];
      break;
    }
    case CRC_TYPE_CRC16_LSB: {
      const auto* e = static_cast<const uint16_t*>(table->entries);
      // Without this mask the right shift would bring bits 16-23 of the initial value into the
      // result.
      r &= 0xFFFF;
      for (size_t i = 0; i < length; ++i) r = (e[(p[i] ^ r) & 0xFF] ^ (r >> 8)) & 0xFFFF;
      break;
    }
    default: {
      const auto* e = static_cast<const uint32_t*>(table->entries);
      for (size_t i = 0; i < length; ++i) r = e[(p[i] ^ r) & 0xFF] ^ (r >> 8);
      break;
    }
  }
  return r;
}

int crc_check(const CrcTable* table, const void* data, size_t length, uint32_t expected) {
  // crc_generate returns 0 without a table, which would match an expected value of 0.
  if (table == nullptr) return 0;
  return crc_generate(table, data, length) == expected ? 1 : 0;
}

void crc_free_table(CrcTable* table) { std::free(table); }
