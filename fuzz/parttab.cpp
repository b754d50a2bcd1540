// The partition table from the RAM tag area as the boot loader hands it
// over: tag 104 (the table), tags 96-103 (flash device descriptions) and
// tag 108 (partition flags) are the input.  Each input opens, checks and
// mounts the table as the start-up does, writes a file into every mounted
// partition, then unmounts and closes; no flash device may stay open.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/flash_board.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

fuzzboard::FlashBoard* g_board = nullptr;

constexpr uint32_t kIds[] = {SYSTAG_PARTTAB, 96, 97, 98, 99, 100, 101, 102, 103, SYSTAG_PARTFLAGS};

// Input: records {selector, length byte, bytes}; the selector picks the tag.
std::vector<bootloader::Tag> tags_of(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  std::vector<bootloader::Tag> tags;
  while (!in.empty()) {
    uint32_t id = kIds[in.u8() % std::size(kIds)];
    auto b = in.chunk(255);
    tags.push_back({id, std::vector<uint8_t>(b.begin(), b.end())});
  }
  return tags;
}

void setup() {
  g_board = fuzzboard::flash_board_up(fuzzboard::boot_chip());
  if (g_board->chip == nullptr) std::abort();
  fda_init();
  // Format the partitions once, so that inputs start from a mounted board.
  _systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size()));
  PartitionTable* t = parttab_open();
  if (t == nullptr || parttab_mount(t) != 0) std::abort();
  parttab_unmount(t);
  parttab_close(t);
  _systag_cleanup();
  fuzzboard::snapshot(g_board);
}

void one_input(const uint8_t* data, size_t size) {
  fuzzboard::restore(g_board);
  g_board->ram = fuzzboard::ram_area(g_board->geo, tags_of(data, size));
  if (_systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size())) != 0) std::abort();
  PartitionTable* t = parttab_open();
  if (t != nullptr) {
    parttab_check(t);
    parttab_mount(t);
    uint32_t ids[16];
    uint32_t n = ffs_readpartitions(0, 16, ids);
    static const uint8_t kText[] = "partition table fuzz";
    for (uint32_t i = 0; i < n && i < 16; ++i) {
      FfsPartitionStat st{};
      ffs_stat(ids[i], &st);
      if (ffs_write(ids[i], 7, 0, kText, sizeof kText) == int32_t(sizeof kText)) ffs_sync(ids[i], 7);
    }
    parttab_unmount(t);
    parttab_close(t);
  }
  _systag_cleanup();
  if (fda_data.devices != nullptr) {
    std::fprintf(stderr, "fuzz: a flash device stayed open\n");
    std::abort();
  }
}

std::vector<uint8_t> entry_table(std::initializer_list<std::array<uint32_t, 6>> entries) {
  std::vector<uint8_t> t(4 + 16 * entries.size(), 0);
  t[0] = uint8_t(entries.size());
  uint32_t o = 4;
  for (const auto& e : entries) {
    _systag_write32(t.data(), o, e[0]);
    _systag_write32(t.data(), o + 4, e[1]);
    _systag_write16(t.data(), o + 8, e[2]);
    _systag_write16(t.data(), o + 10, e[3]);
    _systag_write16(t.data(), o + 12, e[4]);
    _systag_write16(t.data(), o + 14, e[5]);
    o += 16;
  }
  return t;
}

std::vector<uint8_t> record(uint8_t selector, const std::vector<uint8_t>& bytes) {
  fuzzin::Writer w;
  w.u8(selector).chunk(bytes, 255);
  return w.out;
}

fuzzseed::Seeds make_seeds() {
  constexpr uint32_t kBoot = 0x04000000;
  fuzzseed::Seeds s;
  // The board's own table (none given: the boot loader's tags stand).
  s.push_back({"board-table", {}});
  s.push_back({"sys0-only", record(0, entry_table({{PARTTAB_SYS0, kBoot, 0, 0xFFFF, 0, 0xFFFF}}))});
  // Small partitions on the small sectors keep the inputs quick.
  s.push_back({"small", record(0, entry_table({{PARTTAB_SYS0, kBoot, 1, 3, 1, 3}, {PARTTAB_USR1, kBoot, 4, 5, 4, 5}}))});
  s.push_back({"resize", record(0, entry_table({{PARTTAB_SYS0, kBoot, 1, 3, 1, 4},
                                                {PARTTAB_USR1, kBoot, 4, 6, 5, 6}}))});
  s.push_back({"two-ranges", record(0, entry_table({{PARTTAB_SYS0, kBoot, 2, 3, 2, 3},
                                                    {PARTTAB_USR1, kBoot, 4, 5, 4, 5},
                                                    {PARTTAB_SYS0, kBoot, 6, 7, 6, 7}}))});
  std::vector<uint8_t> desc = {0, 0, 0, 0, 0, 0, 0, 4, 3, 0xFB, 0xFF, 0xFF};
  std::vector<uint8_t> flags(4 + 16, 0);
  flags[0] = 1;
  _systag_write32(flags.data(), 4, PARTTAB_USR1);
  _systag_write32(flags.data(), 8, FFS_PFLAG_NOCOMPRESS);
  auto d = record(1, desc);
  auto f = record(9, flags);
  d.insert(d.end(), f.begin(), f.end());
  s.push_back({"description-and-flags", d});
  // The crash of the issue: an entry naming a device that is no flash chip.
  s.push_back({"foreign-device",
               record(0, entry_table({{PARTTAB_SYS0, kBoot, 1, 9, 1, 9}, {PARTTAB_USR1, 0xFF000002, 10, 18, 10, 18}}))});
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
