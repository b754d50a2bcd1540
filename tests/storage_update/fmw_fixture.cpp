/*
 * Builds a simulated board in the executive, runs a test body on it, and offers helpers to inspect
 * the flash and drive an update. Images are placed in the chip first, then the partitions are
 * mounted and filled, and only then does the body run. File contents and places are computed from
 * the file number, so the later check recomputes what set-up wrote and nothing has to be stored.
 */
#include "tests/storage_update/fmw_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "platform/bootloader/bootdata.h"
#include "platform/hw/mpmc.h"
#include "tests/support/exec_fixture.h"

namespace nf = hw::norflash;

namespace fmwtest {

const ChipCase kChips[3] = {{"AmdBottomBoot", 0x0001, 0x22D8}, {"AmdUniform", 0x0004, 0x22D7},
                            {"StrataFlash", 0x0089, 0x0017}};

hw::norflash::Config chip_config(const ChipCase& c) {
  nf::Config cfg;
  nf::preset(c.manufacturer, c.device, &cfg);
  // Set after the preset has filled the configuration, so that it holds: 20 ms for each sector
  // erase.
  cfg.sector_erase_ns = 20000000;
  return cfg;
}

// Repeatable pseudo-random bytes: the same seed gives the same sequence, and a longer request
// begins with the shorter one. The top byte is taken because the low bits of such a generator
// repeat quickly.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 24);
  }
  return v;
}

std::vector<uint8_t> image(uint32_t total, uint32_t seed, uint32_t version, uint32_t priority,
                           const std::string& name) {
  bootloader::ImageIdentity id;
  id.name = name;
  id.version = version;
  id.priority = priority;
  // The data is 128 bytes short of the total to leave room for the header. A total below 128 would
  // wrap around to a huge size.
  return bootloader::make_kbf_image(id, pattern(total - 128, seed));
}

namespace {

constexpr uint32_t kFiles = 24;

std::vector<uint8_t> file_data(uint32_t partition, uint32_t file) {
  // Sizes run from 1500 to 7499 bytes; file 1 has 2477 and file 7 has 2339.
  return pattern(1500 + (file * 977) % 6000, partition ^ file);
}

// Every third file goes to USR1: 8 of the 24, with 16 in SYS0.
uint32_t file_partition(uint32_t file) { return file % 3 == 0 ? PARTTAB_USR1 : PARTTAB_SYS0; }

}  // namespace

uint32_t Board::sectors() const { return nf::sector_count(tb.chip); }
uint32_t Board::offset(uint32_t s) const { return nf::sector_offset(tb.chip, s); }
uint32_t Board::size(uint32_t s) const {
  // The last sector has no successor, so the end of the chip bounds it.
  return (s + 1 < sectors() ? offset(s + 1) : nf::size(tb.chip)) - offset(s);
}
std::vector<uint8_t> Board::peek(uint32_t off, size_t n) const {
  std::vector<uint8_t> v(n);
  nf::peek(tb.chip, off, v.data(), n);
  return v;
}
std::vector<uint8_t> Board::flash() const { return peek(0, nf::size(tb.chip)); }
bool Board::erased(uint32_t s) const {
  auto v = peek(offset(s), size(s));
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xFF; });
}
// Compares as many bytes as given, running on into the following sectors for a longer image.
bool Board::holds(uint32_t s, const std::vector<uint8_t>& bytes) const { return peek(offset(s), bytes.size()) == bytes; }

std::vector<uint32_t> Board::partition_sectors(uint32_t partition) const {
  std::vector<uint32_t> out;
  FfsPartitionStat st{};
  // A partition that can't be queried gives an empty list, the same as one without sectors.
  if (ffs_stat(partition, &st) != 0) return out;
  for (uint32_t i = 0; i < st.sectors; ++i) {
    FfsSectorInfo info{};
    if (ffs_sector_info(partition, i, &info) == 0) out.push_back(info.index);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Board::files_intact() const {
  for (uint32_t f = 1; f <= kFiles; ++f) {
    uint32_t p = file_partition(f);
    auto want = file_data(p, f);
    std::vector<uint8_t> got(want.size());
    FfsFileInfo info{};
    info.form = 1;
    // The size is compared first, because reading only the expected length would not notice a file
    // that had grown.
    if (ffs_info(p, f, &info) != 0 || info.size != want.size()) return false;
    if (ffs_read(p, f, 0, got.data(), uint32_t(got.size())) != int32_t(got.size()) || got != want) return false;
  }
  return true;
}

void run(const Layout& setup, const std::function<void(Board&)>& body) {
  testenv::run_in_executive([&] {
    hw::mpmc::attach();  // the StrataFlash driver sets the chip's bus timing
    tagtest::BoardSetup bs;
    bs.chip = setup.chip;
    tagtest::BoardScope scope(bs);
    Board board;
    board.tb = scope.b;
    ASSERT_NE(board.chip(), nullptr);
    // Images go in before the mount, so the partitions meet a chip that already holds them.
    for (const Placed& p : setup.images) nf::poke(board.chip(), board.offset(p.sector), p.bytes.data(), p.bytes.size());
    // The partitions go down however the body ends.
    struct Unmount {
      // Declared after the board's scope, so it is destroyed first and the partitions go down
      // while the chip still exists.
      ~Unmount() {
        ffs_exit(PARTTAB_SYS0);
        ffs_exit(PARTTAB_USR1);
      }
    } unmount;
    PartitionTable* t = parttab_open();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(parttab_mount(t), 0);
    parttab_close(t);
    if (setup.files) {
      for (uint32_t f = 1; f <= kFiles; ++f) {
        uint32_t p = file_partition(f);
        auto d = file_data(p, f);
        ASSERT_EQ(ffs_write(p, f, 0, d.data(), uint32_t(d.size())), int32_t(d.size()));
        ASSERT_GE(ffs_sync(p, f), 0);
      }
    }
    body(board);
  });
}

// Negative results from the update code pass through; -1000 to -1002 are the helper's own: no
// context, a write that took nothing, and data used up before the update was complete.
int update(const std::vector<uint8_t>& data, uint32_t flags, uint32_t value, uint32_t total, uint32_t piece) {
  FmwUpdateCtx* c = fmw_update_open();
  if (c == nullptr) return -1000;
  // The default total stands for the data's real size; another value announces a length that
  // differs from what is sent.
  FmwUpdateRequest req{flags, value, total == 0xFFFFFFFF ? uint32_t(data.size()) : total, 0};
  int r = fmw_update_start(c, &req);
  size_t done = 0;
  while (r >= 0 && done < data.size()) {
    uint32_t n = uint32_t(std::min<size_t>(piece, data.size() - done));
    r = fmw_update_write(c, data.data() + done, n);
    // Without this a write that takes nothing would repeat forever.
    if (r == 0) r = -1001;  // nothing taken
    // A write may take less than it was offered, and the next piece starts where it stopped.
    if (r > 0) done += uint32_t(r);
  }
  if (r >= 0) r = c->complete ? c->check_result : -1002;
  fmw_update_close(c);
  return r;
}

std::vector<std::pair<uint32_t, uint32_t>> stored_images() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  FmwUpdateCtx* c = fmw_update_open();
  if (c == nullptr) return out;
  // The entries are copied out before the close, as the table belongs to the context.
  for (uint32_t i = 0; i < c->images; ++i) out.emplace_back(c->table[i].first_sector, c->table[i].sector_count);
  fmw_update_close(c);
  return out;
}

}  // namespace fmwtest
