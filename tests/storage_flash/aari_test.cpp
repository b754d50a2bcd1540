/*
 * Codes buffers in memory, decodes them again and compares the bytes, for the 4-bit coder and for
 * the byte form. The encode and decode helpers cut their vectors to the length the coder returns,
 * so an empty result from encode means the output did not fit and a short one from decode means
 * decoding stopped early. Random input comes from fixed seeds and repeats from run to run.
 */
#include "firmware/storage/aari.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// With room 0 the buffer is twice the input plus 16 bytes, so even empty input has space for its
// one coded byte.
std::vector<uint8_t> encode(const std::vector<uint8_t>& in, uint32_t room = 0) {
  std::vector<uint8_t> out(room != 0 ? room : in.size() * 2 + 16);
  uint32_t n = aari_encode(out.data(), uint32_t(out.size()), in.data(), uint32_t(in.size()));
  out.resize(n);
  return out;
}

// skip and count are in decoded bytes; the whole coded buffer is passed whatever the start.
std::vector<uint8_t> decode(const std::vector<uint8_t>& coded, uint32_t skip, uint32_t count) {
  std::vector<uint8_t> out(count);
  uint32_t n = aari_decode(out.data(), coded.data(), uint32_t(coded.size()), skip, count);
  out.resize(n);
  return out;
}

TEST(Aari, EmptyInputCodesToOneByte) {
  EXPECT_EQ(encode({}), std::vector<uint8_t>{0x02});
  EXPECT_TRUE(decode({0x02}, 0, 0).empty());
}

TEST(Aari, RoundTripsWithSkipAcrossModelHalvings) {
  // 4096 bytes of text-like data: 8192 symbols drive the total past 16383
  // several times, so encoder and decoder must halve in step.
  std::mt19937 rng(7);
  std::vector<uint8_t> in(4096);
  const char* words[] = {"flash ", "node ", "sector ", "erase ", "FFS0 ", "\n"};
  size_t p = 0;
  while (p < in.size()) {
    const char* w = words[rng() % 6];
    for (const char* c = w; *c && p < in.size(); ++c) in[p++] = uint8_t(*c);
  }
  auto coded = encode(in);
  ASSERT_FALSE(coded.empty());
  // Below the 90 percent at which the FFS keeps the coded form.
  EXPECT_LT(coded.size() * 256, in.size() * 230);
  EXPECT_EQ(decode(coded, 0, 4096), in);
  // The last case ends exactly at the input's end: 4000 + 96 = 4096.
  for (uint32_t skip : {1u, 100u, 4000u}) {
    auto part = decode(coded, skip, 96);
    EXPECT_EQ(part, std::vector<uint8_t>(in.begin() + skip, in.begin() + skip + 96)) << skip;
  }
}

TEST(Aari, RepeatedBytesCompressWell) {
  // Two alternating 4-bit symbols cost about a bit each; one repeated
  // symbol almost nothing.
  std::vector<uint8_t> in(4096, 0x5A);
  auto coded = encode(in);
  // 8192 symbols at about one bit each come to some 1024 bytes, under the limit of 1365.
  EXPECT_LT(coded.size(), 4096u / 3);
  EXPECT_EQ(decode(coded, 0, 4096), in);
  in.assign(4096, 0x55);
  coded = encode(in);
  EXPECT_LT(coded.size(), 100u);
  EXPECT_EQ(decode(coded, 0, 4096), in);
}

TEST(Aari, RandomDataRoundTripsOrReportsNoRoom) {
  std::mt19937 rng(3);
  std::vector<uint8_t> in(4096);
  for (auto& b : in) b = uint8_t(rng());
  auto coded = encode(in);
  EXPECT_EQ(decode(coded, 0, 4096), in);
  // Less room than the coded form needs: 0, and nothing written past it.
  std::vector<uint8_t> small(4096 + 8, 0xEE);
  // Random bytes do not shrink, so the coded form cannot fit in 4096 bytes.
  EXPECT_EQ(aari_encode(small.data(), 4096, in.data(), 4096), 0u);
  for (size_t i = 4096; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE);
}

TEST(Aari, TruncatedOrForeignInputStopsEarly) {
  std::vector<uint8_t> in(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
  auto coded = encode(in);
  coded.resize(coded.size() / 2);
  auto out = decode(coded, 0, 1000);
  EXPECT_LT(out.size(), 1000u);
  // Half of the output is compared, because symbols near the cut may have been decoded from bits
  // that are gone.
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + long(out.size() / 2)),
            std::vector<uint8_t>(out.begin(), out.begin() + long(out.size() / 2)));
}

TEST(Aari, ByteFormRoundTrips) {
  std::vector<uint8_t> in(3000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t((i * i) >> 3);
  std::vector<uint8_t> coded(8000);
  uint32_t n = aari8_encode(coded.data(), uint32_t(coded.size()), in.data(), uint32_t(in.size()));
  ASSERT_GT(n, 0u);
  std::vector<uint8_t> out(in.size());
  // The coded length passed is n, not the size of the 8000-byte buffer.
  EXPECT_EQ(aari8_decode(out.data(), coded.data(), n, 0, uint32_t(in.size())), in.size());
  EXPECT_EQ(out, in);
}

}  // namespace
