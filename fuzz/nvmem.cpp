// NV memory area files with hostile headers: the input is the file an area
// finds in flash (header and record), the area's id and how it is created
// and mapped.  Each input creates, maps (direct or shadow), changes and
// syncs the area, waits for the write-back, maps it again, then releases
// and deletes it: no area may stay in the lists.
//
// Input: area selector, create flags, map flags and mode, map size (16
// bits), then the file's bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/flash_board.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

constexpr uint32_t kAreas[] = {784, 512, 0x800000u | 769, 256};
fuzzboard::FlashBoard* g_board = nullptr;
std::vector<std::pair<uint32_t, FfsSectorMap>> g_maps;

[[noreturn]] void fail(const char* what, uint32_t id) {
  std::fprintf(stderr, "fuzz: %s (area %u)\n", what, id);
  std::abort();
}

void setup() {
  g_board = fuzzboard::flash_board_up(fuzzboard::boot_chip());
  if (g_board->chip == nullptr) std::abort();
  fda_init();
  _systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size()));
  // The partitions of the board's table, mounted without the wear rate
  // limiter: the inputs write far more than a board does, and its waits
  // would only slow them down.
  PartitionTable* t = parttab_open();
  if (t == nullptr || parttab_mount(t) != 0) std::abort();
  for (PartitionRecord* p = &t->part[0]; p != nullptr; p = p->next) {
    g_maps.push_back({p->id, p->first->map});
    g_maps.back().second.next = nullptr;
  }
  parttab_unmount(t);
  parttab_close(t);
  _systag_cleanup();  // the flash store's hold on the boot flash goes too, and its rate groups with it
  _systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size()));
  for (auto& [id, map] : g_maps) {
    if (ffs_init(id, &map, 0) < 0) std::abort();
  }
  ossiSysPartition = PARTTAB_SYS0;
  ossiUserPartition = PARTTAB_USR1;
  if (ossi_nvmem_init() != 0) std::abort();
}

void wait_write_back() {
  for (int i = 0; i < 2000 && (req_list != nullptr || ossi_sync_thread_busy); ++i) _OssiThreadDelay(1);
  if (req_list != nullptr || ossi_sync_thread_busy) fail("the write-back thread is still busy after 2 s", 0);
}

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  uint32_t id = kAreas[in.u8() % std::size(kAreas)];
  uint32_t cflags = in.u8() & OSSI_NVMEM_CREATE_DROP_OTHER_BUILD;
  uint8_t m = in.u8();
  uint32_t mflags = m & (OSSI_NVMEM_MAP_SAME_BUILD | OSSI_NVMEM_MAP_NO_RESERVE);
  int mode = (m & 0x80) ? OSSI_NVMEM_SHADOW : OSSI_NVMEM_DIRECT;
  uint32_t map_size = in.u16() % 4096;
  auto file = in.rest();
  uint32_t part = ossi_nvmem_partition(id);

  ffs_remove(part, id);
  if (!file.empty()) {
    if (ffs_write(part, id, 0, file.data(), uint32_t(file.size())) != int32_t(file.size()) || ffs_sync(part, id) < 0) return;
  }
  uint32_t stored = 0;
  if (OssiNvMemCreate(id, &stored, cflags) == 0) {
    // An owner maps its own record size; a stored size (which a hostile
    // header may set to anything) is taken only when it is a plausible one.
    uint32_t sz = map_size != 0 ? map_size : stored <= 65536 ? stored : 0;
    std::vector<uint8_t> buf(sz != 0 ? sz : 1, 0xA5);
    if (sz != 0 && OssiNvMemMap(id, buf.data(), sz, mode, mflags) == 0) {
      buf[0] ^= 0xFF;
      buf[sz - 1] ^= 0x0F;
      std::vector<uint8_t> want = buf;
      OssiNvMemSync(id);
      wait_write_back();
      if (OssiNvMemRelease(id) != 0) fail("a mapped area could not be released", id);
      std::vector<uint8_t> again(sz, 0);
      if (OssiNvMemMap(id, again.data(), sz, mode, 0) == 0) {
        if (again != want) fail("a synced area maps back different", id);
        OssiNvMemRemap(id, again.data(), sz);
        OssiNvMemRelease(id);
      }
    }
    OssiNvMemRelease(id);
    OssiNvMemDelete(id);
  }
  ffs_remove(part, id);
  if (map_list != nullptr || req_list != nullptr) fail("an area stayed in the lists", id);
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  uint32_t build = 0;  // of this firmware: its areas are taken as they are
  fuzzexec::run(setup, [&] { OssiGetBuildId(&build); });
  auto seed = [&](const char* name, uint8_t area, uint8_t cflags, uint8_t mflags, uint16_t map_size,
                  uint32_t magic, uint32_t stamp, uint32_t dsize, size_t record) {
    fuzzin::Writer w;
    w.u8(area).u8(cflags).u8(mflags).u16(map_size);
    if (magic != 0) {
      w.u32(magic).u32(stamp).u32(dsize);
      for (size_t i = 0; i < record; ++i) w.u8(uint8_t(i * 7));
    }
    s.push_back({name, w.out});
  };
  seed("new-direct", 0, 0, 0, 64, 0, 0, 0, 0);
  seed("new-shadow", 1, 0, 0x80, 200, 0, 0, 0, 0);
  seed("stored-direct", 0, 0, 0, 64, OSSI_NVMEM_MAGIC, build, 64, 64);
  seed("stored-shadow-user", 2, 0, 0x80, 100, OSSI_NVMEM_MAGIC, build, 100, 100);
  seed("other-build", 3, 1, 1, 32, OSSI_NVMEM_MAGIC, 0x12345678, 32, 32);
  seed("short-record", 0, 0, 0, 0, OSSI_NVMEM_MAGIC, build, 500, 20);
  seed("header-only", 1, 0, 0x88, 16, OSSI_NVMEM_MAGIC, build, 0, 0);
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
