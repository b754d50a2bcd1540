// Power cut while the syncer writes: a file of three records is changed
// (one rewritten, one shrunk, one deleted, one added, its blocks taken from
// the other two), and the flash loses power at points spread over the
// syncer's writes.  After the next power-on the file opens, every record
// reads as before or as after the change, and no block is left in use that
// no record holds.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "firmware/cnip/cnip_nvblm.h"
#include "platform/hw/norflash.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/cnip_store_testutil.h"
#include "tests/support/exec_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace nf = hw::norflash;
using cniptest::Bytes;
using storetest::backed_by;
using storetest::pattern;
using storetest::settle;
using storetest::StoreBoard;

constexpr uint32_t kFile = 259;

Bytes rec(char tag, int version, size_t n) {
  Bytes b = pattern(n, uint8_t(tag + 16 * version));
  b[0] = uint8_t(tag);
  b[1] = uint8_t(version);
  return b;
}

// Before: A (150 bytes, blocks 1-3), B (100, blocks 4-5), C (20, block 6).
const Bytes A0 = rec('A', 0, 150), B0 = rec('B', 0, 100), C0 = rec('C', 0, 20);
// After: A rewritten, B shrunk to one block, C deleted, D added in the
// blocks B and C gave up (5 and 6).
const Bytes A1 = rec('A', 1, 150), B1 = rec('B', 1, 50), D1 = rec('D', 1, 100);

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The change, made before the syncer gets the CPU.
void change(cnip_nvblm* h, std::map<char, uint16_t>& r) {
  ASSERT_EQ(cnip_nvblm_write(h, &r['A'], A1.data(), uint32_t(A1.size())), int(A1.size()));
  ASSERT_EQ(cnip_nvblm_write(h, &r['B'], B1.data(), uint32_t(B1.size())), int(B1.size()));
  ASSERT_EQ(cnip_nvblm_del(h, r['C']), 0);
  r['D'] = 0;
  ASSERT_EQ(cnip_nvblm_write(h, &r['D'], D1.data(), uint32_t(D1.size())), int(D1.size()));
  ASSERT_EQ(r['D'], 5);
}

std::map<char, uint16_t> records_of(cnip_nvblm* h) {
  std::map<char, uint16_t> r;
  cnip_nvblm_dirent e[8] = {};
  int n = cnip_nvblm_dir(h, e, 8, nullptr);
  for (int i = 0; i < n; ++i) r[char(e[i].data[0])] = e[i].record;
  return r;
}

Bytes read_record(cnip_nvblm* h, uint16_t r) {
  int n = cnip_nvblm_sizeof(h, r);
  if (n < 0) return {};
  Bytes b(static_cast<size_t>(n));
  cnip_nvblm_read(h, r, b.data(), uint32_t(b.size()));
  return b;
}

// What the file holds after a power-on: "A0 B1 C0" and so on; a record
// that is neither its old nor its new self shows as "?".
std::string outcome(cnip_nvblm* h) {
  std::string s;
  const std::map<char, std::vector<const Bytes*>> allowed = {
      {'A', {&A0, &A1}}, {'B', {&B0, &B1}}, {'C', {&C0}}, {'D', {&D1}}};
  int blocks = 0;
  for (const auto& [tag, r] : records_of(h)) {
    Bytes got = read_record(h, r);
    blocks += int((got.size() + 59) / 60);
    bool ok = false;
    auto it = allowed.find(tag);
    if (it != allowed.end()) {
      for (const Bytes* b : it->second) ok = ok || got == *b;
    }
    if (!s.empty()) s += ' ';
    s += ok ? std::string(1, tag) + char('0' + got[1]) : std::string("?") + tag;
  }
  cnip_blm_stat st{};
  cnip_blm_stats(h->blm, &st);
  if (st.used != blocks) s += " (blocks in use: " + std::to_string(st.used) + ")";
  return s;
}

TEST(NvBlockFilePowerCut, EveryRecordComesBackOldOrNew) {
  std::string flash = storetest::state_file("nvblm-cut-");
  // The file before the change.
  testenv::run_in_executive([&] {
    StoreBoard board(backed_by(flash, true));
    cnip_nvblm* h = nullptr;
    ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
    uint16_t r = 0;
    for (const Bytes* b : {&A0, &B0, &C0}) {
      r = 0;
      ASSERT_EQ(cnip_nvblm_write(h, &r, b->data(), uint32_t(b->size())), int(b->size()));
    }
    ASSERT_EQ(r, 6);
    ASSERT_EQ(cnip_nvblm_close(h), 0);
  });
  const Bytes base = read_file(flash);

  // One power-on: the change, with the power cut after `cut` bus writes
  // of the flash (0: not cut); the bus writes the syncer made.
  auto run = [&](uint64_t cut) {
    uint64_t writes = 0;
    write_file(flash, base);
    testenv::run_in_executive([&] {
      StoreBoard board(backed_by(flash, false));
      cnip_nvblm* h = nullptr;
      ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
      settle();
      std::map<char, uint16_t> r = records_of(h);
      ASSERT_EQ(r.size(), 3u);
      uint64_t w0 = nf::stats(board.chip()).bus_writes;
      if (cut != 0) nf::cut_power_after_writes(board.chip(), cut);
      change(h, r);
      settle();
      writes = nf::stats(board.chip()).bus_writes - w0;
#if defined(__SANITIZE_ADDRESS__)
      // A file whose last sync fails stays open: its handle is OSSI's.
      if (!nf::powered(board.chip())) __lsan_ignore_object(h->file);
#endif
      EXPECT_EQ(cnip_nvblm_close(h), 0);
    });
    return writes;
  };
  // The next power-on: what the file holds.
  auto look = [&] {
    std::string s;
    testenv::run_in_executive([&] {
      StoreBoard board(backed_by(flash, false));
      cnip_nvblm* h = nullptr;
      ASSERT_EQ(cnip_nvblm_open(kFile, 512, 64, &h), 0);
      s = outcome(h);
      EXPECT_EQ(cnip_nvblm_close(h), 0);
    });
    return s;
  };

  uint64_t total = run(0);
  ASSERT_GT(total, 100u);
  EXPECT_EQ(look(), "A1 B1 D1");
  std::set<std::string> seen;
  const int kCuts = 16;
  for (int i = 0; i < kCuts; ++i) {
    uint64_t cut = 1 + total * uint64_t(i) / kCuts;
    ::testing::internal::CaptureStdout();  // the syncer's write errors
    run(cut);
    ::testing::internal::GetCapturedStdout();
    std::string s = look();
    seen.insert(s);
    EXPECT_EQ(s.find('?'), std::string::npos) << "cut after " << cut << " of " << total << ": " << s;
    EXPECT_EQ(s.find("blocks"), std::string::npos) << "cut after " << cut << " of " << total << ": " << s;
  }
  // The cuts fall before, inside and after the syncer's work.
  EXPECT_TRUE(seen.count("A0 B0 C0")) << ::testing::PrintToString(seen);
  EXPECT_GE(seen.size(), 3u) << ::testing::PrintToString(seen);
  std::remove(flash.c_str());
}

}  // namespace
