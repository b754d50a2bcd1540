// KBF1 firmware image headers and their data checks.  The input is what
// the flash holds at an image's start (the rest of the 1024 bytes a reader
// takes are erased flash): checked header only, then header and data with
// the total length known, then with the data taken to follow in memory
// when the header says it fits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/storage/kbf.h"
#include "fuzz/support/seeds.h"
#include "platform/bootloader/bootdata.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void check(const KbfHeader& h, int r, uint32_t room) {
  if (r != 0) return;
  if (h.format != 1 || h.header_length < KBF_MIN_HDR || h.header_length > KBF_HDR_READ) fail("accepted a bad header length");
  if (uint64_t(h.header_length) + h.data_length != h.total_length) fail("lengths do not add up");
  if (h.name[KBF_NAME_LEN] != '\0') fail("name not terminated");
  (void)room;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  bootloader::ImageIdentity id;
  s.push_back({"image-64", bootloader::make_kbf_image(id, bootloader::make_image_data(id, 64))});
  s.push_back({"image-1000", bootloader::make_kbf_image(id, bootloader::make_image_data(id, 1000))});
  id.name = "a name of thirty-two characters.";
  id.version = 0x02030500;
  auto img = bootloader::make_kbf_image(id, {});
  s.push_back({"image-empty", img});
  img.resize(100);
  s.push_back({"header-cut", img});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  kbf_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the bytes there are, so that a read past them is caught.
  std::vector<uint8_t> buf(size > KBF_HDR_READ ? size : KBF_HDR_READ, 0xFF);
  if (size != 0) std::memcpy(buf.data(), data, size);
  uint32_t room = uint32_t(buf.size());
  KbfHeader h{};
  check(h, kbf1_read(&h, buf.data(), 0, 1), room);
  KbfHeader full{};
  int r = kbf_read(&full, buf.data(), room, 0);
  check(full, r, room);
  if (r == 0 && full.total_length != room) fail("the total length was not held to");
  if (kbf1_read(&h, buf.data(), 0, 1) == 0 && h.total_length <= room) {
    KbfHeader inline_data{};
    check(inline_data, kbf1_read(&inline_data, buf.data(), 0, 0), room);
  }
  return 0;
}
