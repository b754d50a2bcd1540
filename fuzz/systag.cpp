// System-tag blocks: the RAM area the boot loader hands over and the tag
// block in the boot sector that the flash store works on.  The input is the
// block (the rest of its area is erased); each input starts the tag stores
// on it, reads every tag the system uses, writes a tag and reads it back,
// deletes it again (flash), rescans, and takes the block apart and puts it
// together in an edit buffer.
//
// Input: a flags byte (bit 0: the block is the flash store's, else the RAM
// area's), the tag to write (16-bit id, length byte, data), the block.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/storage/fda.h"
#include "firmware/storage/systag.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/flash_board.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

constexpr uint32_t kFlashArea = 4096;  // the tag area of the boot sector, before its 16-byte trailer

fuzzboard::FlashBoard* g_board = nullptr;
uint32_t g_area_offset = 0;  // of the flash tag area in sector 0

[[noreturn]] void fail(const char* what, uint32_t id = 0) {
  std::fprintf(stderr, "fuzz: %s (tag %u)\n", what, id);
  std::abort();
}

void setup() {
  g_board = fuzzboard::flash_board_up(fuzzboard::boot_chip());
  if (g_board->chip == nullptr) std::abort();
  fda_init();
  g_area_offset = g_board->geo.sector_sizes[0] - 16 - kFlashArea;
  fuzzboard::snapshot(g_board);
}

constexpr uint32_t kIds[] = {0, 1, 2, 7, 8, 9, 11, 12, 14, 15, 17, 48, 49, 64, 72, 80, 96, 97, 104, 108,
                             516, 517, 519, 520, 2048, 2049, 0xFFFF};

int count_tag(void* user, uint32_t, uint32_t, const uint8_t*) {
  ++*static_cast<int*>(user);
  return 0;
}

void edit(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> copy = block;
  SystagList list;
  _systag_scan_ro(&list, copy.data(), uint32_t(copy.size()));
  int n = 0;
  _systag_iterate(copy.data(), uint32_t(copy.size()), count_tag, &n);
  SystagEditBuffer* e = _systag_edit_alloc(64);
  if (e == nullptr) return;
  if (_systag_edit_import(e, copy.data(), int32_t(copy.size())) >= 0) {
    std::vector<uint8_t> out(copy.size(), 0xFF);
    if (_systag_edit_export(e, out.data(), uint32_t(out.size())) == 0) {
      SystagEditBuffer* again = _systag_edit_alloc(64);
      if (again != nullptr && _systag_edit_import(again, out.data(), int32_t(out.size())) >= 0) {
        for (uint32_t id : kIds) {
          uint8_t a[256], b[256];
          int la = _systag_edit_read(e, id, a, sizeof a), lb = _systag_edit_read(again, id, b, sizeof b);
          if (la != lb || (la > 0 && std::memcmp(a, b, uint32_t(la)) != 0)) fail("an edited block reads back different", id);
        }
        static const uint8_t kOps[] = {SYSTAG_MERGE_ADD, SYSTAG_MERGE_REPLACE, SYSTAG_MERGE_MIRROR,
                                       SYSTAG_MERGE_KEEP, SYSTAG_MERGE_DELETE};
        _systag_edit_merge(e, again, kOps, sizeof kOps, 96);
      }
      _systag_edit_free(again);
    }
  }
  _systag_edit_free(e);
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  bool flash = in.u8() & 1;
  uint32_t wid = in.u16();
  auto wdata = in.chunk(255);
  std::vector<uint8_t> value(wdata.begin(), wdata.end());
  auto b = in.rest();

  fuzzboard::restore(g_board);
  std::vector<uint8_t> block(flash ? kFlashArea : bootloader::kTagAreaSize, 0xFF);
  std::memcpy(block.data(), b.data(), b.size() < block.size() ? b.size() : block.size());
  if (flash) {
    hw::norflash::poke(g_board->chip, g_area_offset, block.data(), block.size());
  } else {
    g_board->ram = block;
  }
  edit(block);
  if (_systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size())) != 0) {
    _systag_cleanup();
    return;
  }
  uint32_t mask = flash ? SYSTAG_STORE_FLASH : SYSTAG_STORE_RAM;
  uint8_t buf[256];
  for (uint32_t id : kIds) {
    _systag_read_ext(id, buf, sizeof buf, mask);
    _systag_read(id, buf, 16);
  }
  uint32_t total = 0, free_bytes = 0;
  _systag_stat(&total, &free_bytes);
  if (_systag_write_ext(wid, value.data(), uint32_t(value.size()), mask) == int(value.size())) {
    int got = _systag_read_ext(wid, buf, sizeof buf, mask);
    if (got != int(value.size()) || (!value.empty() && std::memcmp(buf, value.data(), value.size()) != 0))
      fail("a written tag reads back wrong", wid);
    if (flash) {
      _systag_delete_ext(wid, mask);
      if (_systag_read_ext(wid, buf, sizeof buf, mask) >= 0) fail("a deleted tag is still there", wid);
    }
  }
  SystagStore& s = _systag_api.stores[flash ? 1 : 0];
  if (s.ops.scan != nullptr && s.ctx != nullptr) s.ops.scan(s.ctx);
  for (uint32_t id : kIds) _systag_read_ext(id, buf, sizeof buf, mask);
  _systag_cleanup();
  if (fda_data.devices != nullptr) fail("a flash device stayed open");
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  bootloader::FlashGeometry geo;
  geo.sector_sizes = {0x4000, 0x2000, 0x2000, 0x8000};
  for (int i = 0; i < 15; ++i) geo.sector_sizes.push_back(0x10000);
  auto seed = [&](const char* name, bool flash, uint32_t id, std::vector<uint8_t> value,
                  const std::vector<bootloader::Tag>& tags, uint32_t len) {
    std::vector<uint8_t> block;
    bootloader::make_tag_block(tags, &block, len);
    while (!block.empty() && block.back() == 0xFF) block.pop_back();
    fuzzin::Writer w;
    w.u8(flash).u16(uint16_t(id)).chunk(value, 255).bytes(block);
    s.push_back({name, w.out});
  };
  auto board = bootloader::board_tags(bootloader::default_board(), geo);
  seed("ram-board", false, 517, {1, 0, 0, 0}, board, bootloader::kTagAreaSize);
  seed("flash-board", true, 2048, {0, 1, 2, 0, 0, 0}, board, kFlashArea);
  std::vector<bootloader::Tag> copies = {{14, {'A', 0}}, {14, {'B', 'C', 0}}, {200, std::vector<uint8_t>(255, 7)}, {1, {}}};
  seed("ram-copies", false, 14, {'Z', 0}, copies, bootloader::kTagAreaSize);
  seed("flash-copies", true, 14, std::vector<uint8_t>(200, 0x33), copies, kFlashArea);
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
