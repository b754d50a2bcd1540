/*
 * Checks the table-driven CRC functions of 8, 16 and 32 bits, the last two also in a reflected
 * form, against known values and a bitwise reference. A table is made from type, polynomial and
 * initial value, then passed to the generate and check calls, and has to be freed at the end. The
 * tests share no state, as each makes its own tables.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/util/crc.h"

namespace {

struct CrcCase {
  uint32_t type;
  uint32_t poly;
  uint32_t init;
  const char* data;
  uint32_t expected;
};

// Published check values over "123456789" (the types take no final
// inversion and no reflection of the result, so some are complements).
TEST(Crc, CheckValuesOfAllTypes) {
  const CrcCase cases[] = {
      {CRC_TYPE_CRC16, 0x8801, 0, "abc", 0x3F6C},
      {CRC_TYPE_CRC32, 0x04C11DB7, 0xFFFFFFFF, "123456789", 0x0376E6E7},  // CRC-32/MPEG-2
      {CRC_TYPE_CRC32_LSB, 0xEDB88320, 0xFFFFFFFF, "123456789", ~0xCBF43926u},  // CRC-32 before inversion
      {CRC_TYPE_CRC16, 0x1021, 0xFFFF, "123456789", 0x29B1},          // CRC-16/CCITT-FALSE
      {CRC_TYPE_CRC16_LSB, 0xA001, 0x0000, "123456789", 0xBB3D},      // CRC-16/ARC
      {CRC_TYPE_CRC16_LSB, 0x8408, 0xFFFF, "123456789", 0x6F91},      // CRC-16/MCRF4XX
      {CRC_TYPE_CRC8, 0x07, 0x00, "123456789", 0xF4},                 // CRC-8/SMBUS
      {CRC_TYPE_CRC8, 0x31, 0xFF, "123456789", 0xF7},                 // CRC-8/NRSC-5
  };
  for (const auto& c : cases) {
    CrcTable* t = crc_generate_table(c.type, c.poly, c.init);
    ASSERT_NE(t, nullptr) << c.type;
    EXPECT_EQ(crc_generate(t, c.data, std::strlen(c.data)), c.expected) << "type " << c.type << " poly " << c.poly;
    EXPECT_EQ(crc_check(t, c.data, std::strlen(c.data), c.expected), 1);
    // One flipped bit in the expected value must be noticed.
    EXPECT_EQ(crc_check(t, c.data, std::strlen(c.data), c.expected ^ 1), 0);
    crc_free_table(t);
  }
}

TEST(Crc, EmptyInputGivesTheInitialValue) {
  CrcTable* t = crc_generate_table(CRC_TYPE_CRC16, 0x8801, 0x1234);
  ASSERT_NE(t, nullptr);
  // With length 0 no byte is processed and the initial value comes back unchanged.
  EXPECT_EQ(crc_generate(t, "x", 0), 0x1234u);
  crc_free_table(t);
}

TEST(Crc, RefusesUnknownTypesAndWidePolynomials) {
  EXPECT_EQ(crc_generate_table(0, 0x07, 0), nullptr);
  EXPECT_EQ(crc_generate_table(6, 0x07, 0), nullptr);
  // 0x10000 and 0x100 are the first values that need more than 16 and 8 bits; 0xFFFF below still
  // fits.
  EXPECT_EQ(crc_generate_table(CRC_TYPE_CRC16, 0x10000, 0), nullptr);
  EXPECT_EQ(crc_generate_table(CRC_TYPE_CRC16_LSB, 0x10000, 0), nullptr);
  EXPECT_EQ(crc_generate_table(CRC_TYPE_CRC8, 0x100, 0), nullptr);
  CrcTable* t = crc_generate_table(CRC_TYPE_CRC16, 0xFFFF, 0);
  EXPECT_NE(t, nullptr);
  crc_free_table(t);
  EXPECT_EQ(crc_generate(nullptr, "abc", 3), 0u);
  // Without a table crc_generate gives 0, yet the check against 0 fails: a null table does not
  // count as a match.
  EXPECT_EQ(crc_check(nullptr, "abc", 3, 0), 0);
}

// Bytes are unsigned: a high byte indexes the table like any other.
TEST(Crc, HighBytesAreUnsigned) {
  CrcTable* t = crc_generate_table(CRC_TYPE_CRC32_LSB, 0xEDB88320, 0xFFFFFFFF);
  ASSERT_NE(t, nullptr);
  const unsigned char data[] = {0xFF, 0x80, 0x00, 0x7F};
  // Bitwise reference, reflected.
  uint32_t r = 0xFFFFFFFF;
  // Each byte goes into the low end, and eight shifts to the right XOR in the polynomial whenever
  // a 1 falls out.
  for (unsigned char b : data) {
    r ^= b;
    for (int i = 0; i < 8; ++i) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
  }
  EXPECT_EQ(crc_generate(t, data, sizeof data), r);
  crc_free_table(t);
}

}  // namespace
