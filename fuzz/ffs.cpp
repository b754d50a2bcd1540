// The flash file system over flash contents of arbitrary bytes, on both
// chip families: an AMD bottom-boot chip (sectors 0-3: 16, 8, 8 and 32 KiB,
// status words stored inverted) and a StrataFlash P33 (its four 32 KiB
// parameter blocks).  Each input mounts the partition, lists it, reads
// every file and every sector's record, collects garbage, writes and syncs
// a file, resizes and removes others, and mounts again: what was synced
// must read back the same, before and after the remount.
//
// Input: a flags byte (bit 0 the StrataFlash, bit 1 read-only, bit 2 no
// compression), for each sector of the partition its first bytes (a 16-bit
// length and the bytes; the rest of the sector is erased), then the file
// to write: id, position and its bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/hw/gpio.h"
#include "platform/hw/mpmc.h"
#include "platform/hw/norflash.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"

namespace {

constexpr uint32_t kPart = FFS_PARTITION_SYS0;
constexpr uint32_t kMaxRead = 256 * 1024;

// The partitions must leave room for the file system's 256 KiB reserve, so
// that writes are reached: 320 KiB on each chip.
struct Family {
  uint32_t base;
  uint16_t manufacturer, device;
  uint32_t sectors;
  hw::norflash::Chip* chip;
};
Family g_families[2] = {{0x04000000, 0x0001, 0x2258, 8, nullptr}, {0x08000000, 0x0089, 0x8820, 6, nullptr}};
std::vector<uint8_t> g_buf;

[[noreturn]] void fail(const char* what, uint32_t file = 0) {
  std::fprintf(stderr, "fuzz: %s (file %08x)\n", what, file);
  std::abort();
}

void setup() {
  hw::gpio::attach();
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::wdt::attach();
  hw::mpmc::attach();
  for (Family& f : g_families) {
    hw::norflash::Config c;
    hw::norflash::preset(f.manufacturer, f.device, &c);
    c.base = f.base;
    c.sector_erase_ns = 20000000;  // quick erases and programs keep the inputs
    c.word_program_ns = 100;
    c.buffer_program_ns = 200;
    f.chip = hw::norflash::attach(c);
    if (f.chip == nullptr) std::abort();
  }
  hw::mpmc::attach_empty_bank(3);
  fda_init();
  g_buf.resize(kMaxRead);
}

FfsSectorMap map_of(const Family& f) {
  FfsSectorMap m{};
  ffs_bmap_init(&m, f.base, hw::norflash::sector_count(f.chip), 1);
  ffs_bmap_sec_add(&m, 0, f.sectors);
  return m;
}

// The file's whole content, or false when it cannot be read.
bool content(uint32_t file, std::vector<uint8_t>* out) {
  FfsFileInfo info{};
  info.form = 1;
  if (ffs_info(kPart, file, &info) != 0) return false;
  out->clear();
  for (uint32_t pos = 0; pos < info.size && pos < kMaxRead;) {
    uint32_t want = info.size - pos < 65536 ? info.size - pos : 65536;
    int32_t n = ffs_read(kPart, file, pos, g_buf.data(), want);
    if (n <= 0) return n == 0;
    out->insert(out->end(), g_buf.begin(), g_buf.begin() + n);
    pos += uint32_t(n);
  }
  return true;
}

void walk(const Family& f) {
  FfsPartitionStat st{};
  ffs_stat(kPart, &st);
  for (uint32_t i = 0; i < f.sectors + 1; ++i) {
    FfsSectorInfo si{};
    ffs_sector_info(kPart, i, &si);
  }
  uint32_t ids[64];
  int32_t n = ffs_readdir(kPart, 0, 64, ids);
  std::vector<uint8_t> data;
  for (int32_t i = 0; i < n && i < 64; ++i) {
    content(ids[i], &data);
    ffs_getnote(kPart, ids[i]);
  }
  (void)f;
}

void one_input(const uint8_t* bytes, size_t size) {
  fuzzin::Reader in(bytes, size);
  uint8_t flags = in.u8();
  Family& f = g_families[flags & 1];
  uint32_t pflags = (flags >> 1) & (FFS_PFLAG_READONLY | FFS_PFLAG_NOCOMPRESS);
  for (uint32_t s = 0; s < f.sectors; ++s) {
    uint32_t sz = hw::norflash::sector_offset(f.chip, s + 1) - hw::norflash::sector_offset(f.chip, s);
    std::vector<uint8_t> sector(sz, 0xFF);
    auto head = in.chunk(sz);
    std::memcpy(sector.data(), head.data(), head.size());
    hw::norflash::poke(f.chip, hw::norflash::sector_offset(f.chip, s), sector.data(), sector.size());
  }
  uint32_t file = in.u32();
  uint32_t position = in.u16();
  auto rest = in.rest();
  std::vector<uint8_t> written(rest.begin(), rest.end());

  FfsSectorMap map = map_of(f);
  if (ffs_init(kPart, &map, pflags) >= 0) {
    walk(f);
    ffs_clean(kPart);
    std::vector<uint8_t> before, expect;
    bool had = content(file, &before);
    bool synced = false;
    if (!written.empty() && ffs_write(kPart, file, position, written.data(), uint32_t(written.size())) ==
                                int32_t(written.size())) {
      synced = ffs_sync(kPart, file) >= 0;
      if (synced) {
        expect = had ? before : std::vector<uint8_t>();
        if (expect.size() < position + written.size()) expect.resize(position + written.size(), 0);
        std::memcpy(expect.data() + position, written.data(), written.size());
        std::vector<uint8_t> now;
        if (expect.size() <= kMaxRead && (!content(file, &now) || now != expect)) fail("a synced write reads back wrong", file);
      }
    }
    uint32_t ids[64];
    int32_t n = ffs_readdir(kPart, 0, 64, ids);
    for (int32_t i = 0; i < n && i < 64; ++i) {
      if (ids[i] == file) continue;
      if (i % 2 == 0) {
        ffs_resize(kPart, ids[i], uint32_t(position) % 300);
        ffs_sync(kPart, ids[i]);
      } else {
        ffs_remove(kPart, ids[i]);
      }
    }
    walk(f);
    if (ffs_exit(kPart) != 0) fail("unmount failed");
    if (ffs_init(kPart, &map, pflags) >= 0) {
      std::vector<uint8_t> now;
      if (synced && expect.size() <= kMaxRead && (!content(file, &now) || now != expect))
        fail("a synced file differs after a remount", file);
      walk(f);
      if (ffs_exit(kPart) != 0) fail("unmount failed");
    } else if (synced) {
      fail("a partition that was written does not mount again");
    }
  }
  if (fda_data.devices != nullptr) fail("a flash device stayed open");
}

// ---- seeds: partitions as the file system leaves them -------------------------

std::vector<uint8_t> dump(const Family& f, uint8_t flags) {
  fuzzin::Writer w;
  w.u8(flags);
  for (uint32_t s = 0; s < f.sectors; ++s) {
    uint32_t off = hw::norflash::sector_offset(f.chip, s);
    uint32_t sz = hw::norflash::sector_offset(f.chip, s + 1) - off;
    std::vector<uint8_t> sector(sz);
    hw::norflash::peek(f.chip, off, sector.data(), sz);
    while (!sector.empty() && sector.back() == 0xFF) sector.pop_back();
    w.chunk(sector, sz);
  }
  return w.out;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 24);
  }
  return v;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds seeds;
  fuzzexec::run(setup, [&] {
    for (uint8_t fam = 0; fam < 2; ++fam) {
      Family& f = g_families[fam];
      const char* name = fam ? "p33" : "amd";
      std::vector<uint8_t> blank(hw::norflash::sector_offset(f.chip, f.sectors), 0xFF);
      hw::norflash::poke(f.chip, 0, blank.data(), blank.size());
      FfsSectorMap map = map_of(f);
      if (ffs_init(kPart, &map, 0) < 0) std::abort();
      ffs_exit(kPart);
      seeds.push_back({std::string(name) + "-formatted", dump(f, fam)});
      ffs_init(kPart, &map, 0);
      static const char kText[] = "port1 = on\nport2 = off\n";
      ffs_write(kPart, 0x100, 0, kText, sizeof kText);
      std::vector<uint8_t> runs(600, 'a');
      std::memset(runs.data() + 200, 'b', 300);
      ffs_write(kPart, 0x200, 0, runs.data(), uint32_t(runs.size()));
      std::vector<uint8_t> same(512, 0x5A);
      ffs_write(kPart, 0x300, 0, same.data(), uint32_t(same.size()));
      auto noise = pattern(700, fam);
      ffs_write(kPart, 0x400, 0, noise.data(), uint32_t(noise.size()));
      for (uint32_t id : {0x100u, 0x200u, 0x300u, 0x400u}) ffs_sync(kPart, id);
      ffs_setnote(kPart, 0x100, 7);
      ffs_write(kPart, 0x100, 5, "PORT", 4);  // a second version, synced
      ffs_sync(kPart, 0x100);
      ffs_resize(kPart, 0x200, 250);  // a shrink
      ffs_write(kPart, 0x500, 0, "never synced", 12);
      ffs_exit(kPart);
      seeds.push_back({std::string(name) + "-files", dump(f, fam)});
      // Rewrites until the collector has moved and erased sectors.
      ffs_init(kPart, &map, 0);
      for (uint32_t round = 0; round < 40; ++round) {
        auto v = pattern(2000, round);
        ffs_write(kPart, 0x600 + round % 3, 0, v.data(), uint32_t(v.size()));
        ffs_sync(kPart, 0x600 + round % 3);
      }
      ffs_remove(kPart, 0x601);
      ffs_exit(kPart);
      seeds.push_back({std::string(name) + "-collected", dump(f, fam)});
    }
  });
  // Never formatted: erased flash.
  seeds.push_back({"amd-erased", {0}});
  return seeds;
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
