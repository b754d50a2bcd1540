// The boot sector (boot loader, tag block, trailer of either version) and
// the running image's KBF1 record behind it, as the flash holds them.  Each
// input parses the sector from memory and from flash, edits a tag and
// commits it into the image, writes the sector back (the boot-loader
// update's path), and looks the running image up through tags 7 and 17.
//
// Input: a flags byte (bit 0: write the sector back), the sector's first
// bytes, its last bytes (the trailer end), the first bytes of sector 1 (the
// image record) and tag 17 (running image) for the RAM area; each a 16-bit
// length and the bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/storage/bootsect.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/flash_board.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

fuzzboard::FlashBoard* g_board = nullptr;
std::vector<uint8_t> g_sector0, g_sector1;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void setup() {
  g_board = fuzzboard::flash_board_up(fuzzboard::boot_chip());
  if (g_board->chip == nullptr) std::abort();
  fda_init();
  fuzzboard::snapshot(g_board);
}

void parse_memory(std::vector<uint8_t> image) {
  BootSectorImage* c = _kbf_boot_open(64);
  if (c == nullptr) return;
  if (_kbf_boot_read_memory(c, image.data(), uint32_t(image.size())) == KBF_BOOT_OK) {
    static const uint8_t kSerial[] = "FUZZ-1";
    _systag_edit_write(c->edit, SYSTAG_SERIAL, kSerial, sizeof kSerial);
    if (_kbf_boot_commit(c) == KBF_BOOT_OK) {
      BootSectorImage* again = _kbf_boot_open(64);
      if (again != nullptr && _kbf_boot_read_memory(again, image.data(), uint32_t(image.size())) == KBF_BOOT_OK) {
        uint8_t back[16];
        int n = _systag_edit_read(again->edit, SYSTAG_SERIAL, back, sizeof back);
        if (n != int(sizeof kSerial) || std::memcmp(back, kSerial, sizeof kSerial) != 0)
          fail("a committed tag is not in the image");
      }
      _kbf_boot_close(again);
    }
  }
  _kbf_boot_close(c);
  _kbf_boot_tag_offset(image.data(), uint32_t(image.size()));
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint8_t flags = in.u8();
  uint32_t s0 = g_board->geo.sector_sizes[0], s1 = g_board->geo.sector_sizes[1];
  auto head = in.chunk(s0), tail = in.chunk(s0), img = in.chunk(s1), tag17 = in.chunk(64);

  fuzzboard::restore(g_board);
  std::vector<uint8_t> sector(s0, 0xFF), record(s1, 0xFF);
  std::memcpy(sector.data() + s0 - tail.size(), tail.data(), tail.size());
  std::memcpy(sector.data(), head.data(), head.size());
  std::memcpy(record.data(), img.data(), img.size());
  hw::norflash::poke(g_board->chip, 0, sector.data(), sector.size());
  hw::norflash::poke(g_board->chip, s0, record.data(), record.size());
  if (!tag17.empty()) {
    g_board->ram = fuzzboard::ram_area(g_board->geo, {{SYSTAG_RUNNING_IMAGE, std::vector<uint8_t>(tag17.begin(), tag17.end())}});
  }

  parse_memory(sector);
  _systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size()));
  BootSectorImage* c = _kbf_boot_open(64);
  if (c != nullptr) {
    if (_kbf_boot_read_flash(c) == KBF_BOOT_OK && _kbf_boot_commit(c) == KBF_BOOT_OK && (flags & 1)) {
      _kbf_boot_write(c, KBF_BOOT_WRITE_GUARD);
    }
    _kbf_boot_close(c);
  }
  _kbf_boot_version();
  kbf_forget_myhdr();
  if (kbf_get_myhdr() >= 0) {
    kbf_my_chksum();
    kbf_my_version();
    kbf_my_name();
    kbf_my_length();
  }
  _systag_cleanup();
  if (fda_data.devices != nullptr) fail("a flash device stayed open");
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  bootloader::FlashGeometry geo;
  geo.sector_sizes = {0x4000, 0x2000, 0x2000, 0x8000};
  for (int i = 0; i < 15; ++i) geo.sector_sizes.push_back(0x10000);
  auto flash = bootloader::make_boot_flash(bootloader::default_board(), geo, bootloader::ImageIdentity{});
  auto seed = [&](const char* name, uint8_t flags, uint32_t head_len, uint32_t tail_len, uint32_t img_len,
                  const std::vector<uint8_t>& tag17) {
    uint32_t s0 = geo.sector_sizes[0];
    fuzzin::Writer w;
    w.u8(flags);
    w.chunk(std::span<const uint8_t>(flash.data(), head_len), s0);
    w.chunk(std::span<const uint8_t>(flash.data() + s0 - tail_len, tail_len), s0);
    w.chunk(std::span<const uint8_t>(flash.data() + s0, img_len), geo.sector_sizes[1]);
    w.chunk(tag17, 64);
    s.push_back({name, w.out});
  };
  // The whole tag area and trailer: the boot loader's text, then the tags.
  uint32_t tail = 16 + 4096;
  seed("board", 0, 64, tail, 256, {});
  seed("board-rewrite", 1, 64, tail, 256, {});
  seed("image-tag", 0, 64, tail, 128, bootloader::running_image_tag(1, geo.offset(1)).second);
  // Version 0: no trailer words, the checksum makes the XOR of all words 0.
  std::vector<uint8_t> v0(flash.begin(), flash.begin() + geo.sector_sizes[0]);
  std::memset(v0.data() + v0.size() - 16, 0, 16);
  uint32_t x = 0;
  for (uint32_t o = 0; o + 4 < v0.size(); o += 4) x ^= kbf_r32b(v0.data() + o);
  kbf_w32b(v0.data() + v0.size() - 4, x);
  fuzzin::Writer w;
  w.u8(0).chunk(std::span<const uint8_t>(v0.data(), 64), v0.size()).chunk(std::span<const uint8_t>(v0.data() + v0.size() - tail, tail), v0.size());
  w.chunk(std::span<const uint8_t>(flash.data() + v0.size(), 128), geo.sector_sizes[1]).chunk(std::vector<uint8_t>{}, 64);
  s.push_back({"version0", w.out});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}
