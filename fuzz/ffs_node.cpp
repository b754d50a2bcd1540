// FFS node decoding without a flash: node headers of both forms, stored
// either way up, and node data in each encoding (raw, run-length, pattern,
// the arithmetic coder), decoded from any offset.  The coder must also give
// back exactly what it coded, in both of its forms.
//
// Input: {mode, encoding, decoded length, offset, length} then the stored
// bytes (or the header bytes, or the bytes to code).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/storage/aari.h"
#include "firmware/storage/ffs_format.h"
#include "firmware/util/crc.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

CrcTable* g_crc16 = nullptr;

constexpr uint16_t kEncodings[] = {FFS_ENC_RAW, FFS_ENC_AARI, FFS_ENC_RLE, FFS_ENC_PATTERN};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void headers(std::span<const uint8_t> bytes) {
  uint8_t in[FFS_HDR_LEN];
  std::memset(in, 0xFF, sizeof in);
  std::memcpy(in, bytes.data(), bytes.size() < sizeof in ? bytes.size() : sizeof in);
  for (bool invert : {false, true}) {
    FfsNodeHeader h{};
    int r = ffs_buffer_to_node_hdr(in, invert, g_crc16, &h);
    if (r < FFS_HDR_OK || r > FFS_HDR_BADFORM) fail("node header judged outside the known results");
    if (r == FFS_HDR_OK) {
      // A good header written again gives the same bytes (28-byte form).
      if ((h.flags & FFS_HDR_FORM) != FFS_HDR_FORM_28) continue;
      uint8_t out[FFS_HDR_LEN];
      FfsNodeHeader again = h;
      ffs_node_hdr_to_buffer(&again, invert, g_crc16, out);
      if (std::memcmp(out + 6, in + 6, FFS_HDR_LEN - 6) != 0) fail("node header does not survive a round trip");
    }
  }
}

void decode(uint16_t encoding, uint32_t decoded, uint32_t offset, uint32_t length, std::span<const uint8_t> stored) {
  // Exactly the bytes asked for, so that a write past them is caught.
  std::vector<uint8_t> stored_copy(stored.begin(), stored.end());
  if (stored.empty()) stored_copy.reserve(1);  // the file system's node buffer is never null
  std::vector<uint8_t> out(length != 0 ? length : 1);  // the file system never reads into no buffer
  int32_t n = ffs_decode_data(encoding, stored_copy.data(), uint32_t(stored_copy.size()), decoded, out.data(), offset,
                              length);
  if (n > int32_t(length)) fail("decoded more than asked for");
  if (offset >= decoded && n != 0) fail("decoded past the end of the content");
}

void round_trip(std::span<const uint8_t> data, bool nibbles) {
  std::vector<uint8_t> input(data.begin(), data.end());
  uint32_t len = uint32_t(input.size());
  std::vector<uint8_t> coded(len + 16);
  uint32_t c = nibbles ? aari_encode(coded.data(), uint32_t(coded.size()), input.data(), len)
                       : aari8_encode(coded.data(), uint32_t(coded.size()), input.data(), len);
  if (c == 0) return;  // did not fit: of no use
  coded.resize(c);
  std::vector<uint8_t> back(len);
  uint32_t d = nibbles ? aari_decode(back.data(), coded.data(), c, 0, len) : aari8_decode(back.data(), coded.data(), c, 0, len);
  if (d != len || back != input) fail("the arithmetic coder does not give back what it coded");
  // From an offset, as FFS reads the middle of a node.
  if (len > 1) {
    uint32_t skip = len / 2;
    std::vector<uint8_t> part(len - skip);
    uint32_t p = nibbles ? aari_decode(part.data(), coded.data(), c, skip, len - skip)
                         : aari8_decode(part.data(), coded.data(), c, skip, len - skip);
    if (p != len - skip || std::memcmp(part.data(), input.data() + skip, p) != 0) fail("coder read from an offset differs");
  }
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, uint8_t mode, uint8_t enc, uint32_t decoded, uint32_t off, uint32_t len,
                  const std::vector<uint8_t>& bytes) {
    fuzzin::Writer w;
    w.u8(mode).u8(enc).u16(uint16_t(decoded)).u16(uint16_t(off)).u16(uint16_t(len)).bytes(bytes);
    s.push_back({name, w.out});
  };
  std::vector<uint8_t> text;
  for (const char* p = "config: port 1 on, port 2 off; config: port 1 on"; *p; ++p) text.push_back(uint8_t(*p));
  seed("raw", 0, 0, uint32_t(text.size()), 3, 20, text);
  seed("rle", 0, 2, 300, 10, 200, {9, 'a', 255, 0, 40, 'z'});
  seed("pattern", 0, 3, 64, 5, 50, {1, 2, 3});
  std::vector<uint8_t> coded(text.size() + 16);
  uint32_t c = aari_encode(coded.data(), uint32_t(coded.size()), text.data(), uint32_t(text.size()));
  coded.resize(c);
  seed("aari", 0, 1, uint32_t(text.size()), 7, 30, coded);
  seed("coder-round-trip", 2, 0, 0, 0, 0, text);
  seed("coder8-round-trip", 3, 0, 0, 0, 0, text);
  // A node header as FFS writes it.
  FfsNodeHeader h{};
  h.magic = FFS_MAGIC;
  h.flags = uint16_t(FFS_HDR_FORM_28 | FFS_NF_HDR_DONE | FFS_NODE_DATA | (FFS_ENC_RLE << 8));
  h.version = 3;
  h.seq = 17;
  h.file = 0x300;
  h.kind = FfsKind{300, 0, 0};
  h.dlen = 6;
  uint8_t img[FFS_HDR_LEN];
  ffs_node_hdr_to_buffer(&h, true, g_crc16, img);
  seed("header", 1, 0, 0, 0, 0, std::vector<uint8_t>(img, img + sizeof img));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_crc16 = crc_generate_table(CRC_TYPE_CRC16, 0x8801, 0x1234);
  fuzzseed::handle(argc, argv, make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t mode = in.u8() % 4;
  uint16_t encoding = kEncodings[in.u8() % std::size(kEncodings)];
  uint32_t decoded = in.u16(), offset = in.u16(), length = in.u16() % 4096;
  auto rest = in.rest();
  switch (mode) {
    case 0:
      decode(encoding, decoded, offset, length, rest);
      break;
    case 1:
      headers(rest);
      break;
    case 2:
      round_trip(rest, true);
      break;
    case 3:
      round_trip(rest, false);
      break;
  }
  return 0;
}
