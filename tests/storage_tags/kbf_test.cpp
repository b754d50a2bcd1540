// KBF1 headers and their CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/storage/kbf.h"

namespace {

// A KBF1 image with the given data, header length and version.
std::vector<uint8_t> image(const std::vector<uint8_t>& data, uint32_t h = 128, uint32_t version = 0x02030500) {
  // Bytes not set below stay zero, which also ends the name at offset 40 when the header is longer
  // than 60 bytes.
  std::vector<uint8_t> img(h, 0);
  kbf_w32l(img.data(), KBF_MAGIC);
  std::memcpy(img.data() + 4, "KBF1", 4);
  img[8] = 7;
  kbf_w16l(img.data() + 10, h);
  kbf_w16l(img.data() + 12, 0x1234);
  kbf_w32l(img.data() + 16, 5);
  kbf_w32l(img.data() + 20, 1700000000);
  kbf_w32l(img.data() + 24, uint32_t(data.size()));
  // The CRC functions return the running value without a final inversion, so the complement is
  // taken here, as the format stores it.
  kbf_w32l(img.data() + 28, ~kbf1_crc32(KBF_CRC_INIT, data.data(), data.size()));
  kbf_w32l(img.data() + 32, version);
  kbf_w32l(img.data() + 36, 0xCAFEF00D);
  std::memcpy(img.data() + 40, "Brisa test image", 16);
  // This has to be the last write to the header, since it covers every field before it, the data
  // CRC included. With h = 128 it covers bytes 0 to 123 and lands in 124 to 127.
  kbf_w32l(img.data() + h - 4, ~kbf1_crc32(KBF_CRC_INIT, img.data(), h - 4));
  img.insert(img.end(), data.begin(), data.end());
  return img;
}

TEST(Kbf, CrcCheckValues) {
  ASSERT_EQ(kbf_init(), 0);
  EXPECT_EQ(kbf_crctab[1], 0x09823B6Eu);
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The KBF1, KBF0 and table-driven routines must all give this same uninverted value for "abc";
  // its complement is the 0xA7A8DD30 in the next check.
  EXPECT_EQ(kbf1_crc32(KBF_CRC_INIT, abc, 3), 0x585722CFu);
  EXPECT_EQ(~kbf1_crc32(KBF_CRC_INIT, abc, 3), 0xA7A8DD30u);
  EXPECT_EQ(kbf0_crc32(KBF_CRC_INIT, abc, 3), 0x585722CFu);
  uint32_t* t = kbf_crc32_alloc(KBF_CRC_POLY);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(kbf_crc32_calc(KBF_CRC_INIT, t, abc, 3), 0x585722CFu);
  kbf_crc32_free(t);
}

TEST(Kbf, ParseFillsTheRecord) {
  std::vector<uint8_t> data(300, 0x5A);
  auto img = image(data);
  KbfHeader h{};
  ASSERT_EQ(kbf1_read(&h, img.data(), 0, 0), 0);
  EXPECT_EQ(h.format, 1u);
  // The record points into the caller's buffer and holds no copy of header or data, so the image
  // must outlive it.
  EXPECT_EQ(h.raw, img.data());
  EXPECT_EQ(h.data, img.data() + 128);
  EXPECT_EQ(h.total_length, 428u);
  EXPECT_EQ(h.data_length, 300u);
  EXPECT_EQ(h.header_length, 128u);
  EXPECT_EQ(h.format_byte, 7u);
  EXPECT_EQ(h.kept16, 0x1234u);
  EXPECT_EQ(h.priority, 5u);
  EXPECT_EQ(h.timestamp, 1700000000u);
  EXPECT_EQ(h.version, 0x02030500u);
  EXPECT_EQ(h.kept32, 0xCAFEF00Du);
  EXPECT_STREQ(h.name, "Brisa test image");
  // An expected total of 0 skips the length comparison; here 128 + 300 = 428 is given and matches.
  EXPECT_EQ(kbf_read(&h, img.data(), 428, 0), 0);
}

TEST(Kbf, DamagedHeadersAreRefused) {
  std::vector<uint8_t> data(64, 1);
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
    uint32_t expected_total;
    int header_only;
    int result;
  };
  // Several cases pin the order of the checks. A changed magic or header length also makes the
  // header CRC wrong, yet the result is KBF_EBADHDR, so those fields are judged before the CRC.
  // The length case expects 193 for an image of 192 bytes. The two damaged-data cases differ only
  // in header_only, which leaves the data CRC unchecked.
  const Case cases[] = {
      {"magic", [](std::vector<uint8_t>& i) { i[0] ^= 1; }, 0, 0, KBF_EBADHDR},
      {"format tag", [](std::vector<uint8_t>& i) { i[7] = '2'; }, 0, 0, KBF_EBADHDR},
      {"header crc stored uncomplemented",
       [](std::vector<uint8_t>& i) { kbf_w32l(i.data() + 124, kbf1_crc32(KBF_CRC_INIT, i.data(), 124)); }, 0, 0,
       KBF_EBADCRC},
      {"header byte", [](std::vector<uint8_t>& i) { i[50] ^= 0x80; }, 0, 1, KBF_EBADCRC},
      {"length differs from expected", [](std::vector<uint8_t>&) {}, 128 + 64 + 1, 0, KBF_EBADHDR},
      {"damaged data", [](std::vector<uint8_t>& i) { i[128 + 3] ^= 1; }, 0, 0, KBF_EBADCRC},
      {"damaged data, header only", [](std::vector<uint8_t>& i) { i[128 + 3] ^= 1; }, 0, 1, 0},
      {"header length too short", [](std::vector<uint8_t>& i) { kbf_w16l(i.data() + 10, 4); }, 0, 1, KBF_EBADHDR},
      {"header length beyond a header read", [](std::vector<uint8_t>& i) { kbf_w16l(i.data() + 10, 4096); }, 0, 1,
       KBF_EBADHDR},
  };
  for (const Case& c : cases) {
    // Each case spoils a fresh image, so damage does not add up from one case to the next.
    auto img = image(data);
    c.spoil(img);
    KbfHeader h{};
    EXPECT_EQ(kbf1_read(&h, img.data(), c.expected_total, c.header_only), c.result) << c.what;
  }
}

TEST(Kbf, ByteOrderHelpers) {
  uint8_t b[5] = {};
  // Writing at b + 1 also covers an address that need not be aligned. The helper returns the
  // pointer it was given, not the one past the end.
  EXPECT_EQ(kbf_w32b(b + 1, 0x01020304), b + 1);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(kbf_r32b(b + 1), 0x01020304u);
  EXPECT_EQ(kbf_r32l(b + 1), 0x04030201u);
  // Overwrites b[0] and b[1] with A1 B2, which reads as 0xB2A1 in little-endian order.
  kbf_w16b(b, 0xA1B2);
  EXPECT_EQ(kbf_r16b(b), 0xA1B2u);
  EXPECT_EQ(kbf_r16l(b), 0xB2A1u);
}

TEST(Kbf, FlashDataCopies) {
  const char src[] = "page template";
  // sizeof counts the terminating zero, 14 bytes in all, so the copy can be compared as a string.
  void* copy = _kbf_flashdata_load(src, sizeof src);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(static_cast<char*>(copy), src);
  char out[4] = {};
  EXPECT_EQ(_kbf_flashdata_read(out, src, 3), 0);
  // The three bytes read carry no terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(out, 3), "pag");
  _kbf_flashdata_unload(copy);
  _kbf_flashdata_unload(nullptr);
}

}  // namespace
