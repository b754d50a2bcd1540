// The flash file system module 0x8E on a started Brisa: item lists of the
// system partition's statistics, a file and a sector (every item pinned
// to its field), the file list and its bounds, file reads, and the files
// with secrets that it never reads out.
#include "firmware/app/ffsmgmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/ossi/ossi_file.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/ffs_core.h"
#include "tests/app/app_fixture.h"
#include "tests/app/mgmt_fixture.h"

namespace {

using mgmttest::Bytes;
using mgmttest::esc;
using mgmttest::hex;
using mgmttest::hx;

Bytes ask(const Bytes& args) { return mgmttest::ask(1, esc(0x8E, args)); }

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The answer an item list should be: 3D, then item and value for each.
Bytes item_list(std::initializer_list<std::pair<uint8_t, uint32_t>> list) {
  Bytes b{0x3D};
  for (auto [item, v] : list) {
    b.push_back(item);
    for (uint8_t c : be32(v)) b.push_back(c);
  }
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FfsModule, ItemListsNameTheirFields) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    // Distinct values in sector 0's record pin every item of command 3;
    // its counters also make the sums of command 1.
    FfsSector& s = *ffs_sector_at(ffs_partition(FFS_PARTITION_SYS0), 0);
    const FfsSector kept = s;
    s.manufacturer = 0x0301;
    s.device = 0x0402;
    s.last_ms = 0x0D01;
    s.longest_ms = 0x0E01;
    s.avg_ms = 0x0F01;
    s.zero_fills = 0x1101;
    s.write_errors = 0x0501;
    s.erase_failures = 0x0601;
    s.read_errors = 0x07000001;
    s.error_total = 0x12000001;
    s.erase_count = 0x0C000001;
    FfsSectorInfo si{};
    ASSERT_EQ(ffs_sector_info(FFS_PARTITION_SYS0, 0, &si), 0);
    Bytes all;
    for (uint8_t i = 1; i <= 19; ++i) all.push_back(i);
    EXPECT_EQ(hx(ask(cat(hex("03 00 00 00 00"), all))),
              hx(item_list({{1, si.flags},
                            {2, si.index},
                            {3, 0x0301},
                            {4, 0x0402},
                            {5, 0x0501},
                            {6, 0x0601},
                            {7, 0x07000001},
                            {8, si.live},
                            {9, si.dead},
                            {10, si.dead_pct},
                            {11, si.status},
                            {12, 0x0C000001},
                            {13, 0x0D01},
                            {14, 0x0E01},
                            {15, 0x0F01},
                            {16, si.size},
                            {17, 0x1101},
                            {18, 0x12000001}})));
    FfsPartitionStat st{};
    ASSERT_EQ(ffs_stat(FFS_PARTITION_SYS0, &st), 0);
    EXPECT_EQ(hx(ask(cat(hex("01"), all))), hx(item_list({{1, st.sectors},
                                                           {2, st.files},
                                                           {3, st.data_nodes},
                                                           {4, st.free_bytes},
                                                           {5, st.live_bytes},
                                                           {6, st.dead_bytes},
                                                           {7, st.memory},
                                                           {8, st.read_errors},
                                                           {9, st.write_errors},
                                                           {10, st.erase_failures},
                                                           {11, st.bad_sectors}})));
    EXPECT_GE(st.write_errors, 0x0501u);
    s = kept;

    // No items: an empty list; unknown items skipped, repeats kept.
    EXPECT_EQ(hx(ask(hex("01"))), "3D");
    EXPECT_EQ(hx(ask(hex("01 01 63 02"))), hx(item_list({{1, st.sectors}, {2, st.files}})));
    EXPECT_EQ(ask(hex("01 01 63 02")).size(), 11u);
    // 60 known items: the first 46 (230 bytes).
    Bytes many = hex("01");
    for (int i = 0; i < 60; ++i) many.push_back(2);
    Bytes a = ask(many);
    ASSERT_EQ(a.size(), 1u + 230u);
    EXPECT_EQ(a[1 + 45 * 5], 2);

    // A file: NV area 784 (the device configuration).
    FfsFileInfo fi{};
    fi.form = 1;
    ASSERT_EQ(ffs_info(FFS_PARTITION_SYS0, 784, &fi), 0);
    EXPECT_EQ(hx(ask(hex("02 00 00 03 10 01 02 03 04 05 06 07"))),
              hx(item_list({{1, fi.flags}, {2, fi.data_nodes}, {3, fi.lowest}, {4, fi.current}, {5, 12 + 296},
                            {6, fi.changes}})));
    EXPECT_EQ(hx(ask(hex("02 00 12 34 56 01"))), "1D");   // no such file
    EXPECT_EQ(hx(ask(hex("03 00 01 00 00 01"))), "1D");   // no such sector
    EXPECT_EQ(ask(hex("02 00 00 03")), mgmttest::kNotTaken);  // too short for a file id
    mgmttest::detach();
  });
}

TEST(FfsModule, FileListAndReads) {
  apptest::run(apptest::Board{}, [] {
    ASSERT_TRUE(apptest::start_product());
    mgmttest::attach();
    uint32_t ids[64] = {};
    const int32_t files = ffs_readdir(FFS_PARTITION_SYS0, 0, 64, ids);
    ASSERT_GT(files, 2);
    Bytes list = be32(uint32_t(files));
    for (int32_t i = 0; i < files; ++i) list = cat(list, be32(ids[i]));
    EXPECT_EQ(hx(ask(hex("04 00 00 00 00 00 00 00 39"))), hx(cat({0x3D}, list)));  // 57
    EXPECT_EQ(hx(ask(hex("04 00 00 00 01 00 00 00 01"))), hx(cat(hex("3D 00 00 00 01"), be32(ids[1]))));
    EXPECT_EQ(hx(ask(hex("04 00 00 00 00 00 00 00 3A"))), "1D");  // 58
    EXPECT_EQ(hx(ask(hex("04 00 00 00 00 FF FF FF FF"))), "3D 00 00 00 00");
    EXPECT_EQ(hx(ask(hex("04 00 00 10 00 00 00 00 05"))), "3D 00 00 00 00");
    EXPECT_EQ(ask(hex("04 00 00 00 00 00 00 39")), mgmttest::kNotTaken);

    // A file of the tests' own: read whole, in part, past its end.
    const Bytes content = hex("10 11 12 13 14 15 16 17 18 19");
    tavrotest::write_file(0x4000, content);
    EXPECT_EQ(hx(ask(hex("05 00 00 40 00 00 00 00 00 0A"))), hx(cat({0x3D, 0x00}, content)));
    EXPECT_EQ(hx(ask(hex("05 00 00 40 00 00 00 00 06 03"))), "3D 00 16 17 18");
    EXPECT_EQ(hx(ask(hex("05 00 00 40 00 00 00 00 00 00"))), "3D 00");
    EXPECT_EQ(hx(ask(hex("05 00 00 40 00 00 00 00 08 03"))), "3D 01 00 00 00");  // short: nothing sent
    EXPECT_EQ(hx(ask(hex("05 00 00 40 01 00 00 00 00 02"))), "3D 01 00 00");     // no such file
    // A long read of a short file: the status and zeros.
    Bytes big = ask(hex("05 00 00 40 00 00 00 00 00 F0"));
    EXPECT_EQ(big.size(), 2u + 240u);
    EXPECT_EQ(hx(Bytes(big.begin(), big.begin() + 3)), "3D 01 00");
    // 240 bytes and the status are the most an answer carries to anyone:
    // a longer read is a failure, not an answer that never leaves.
    tavrotest::write_file(0x4001, Bytes(255, 0x5A));
    Bytes most = ask(hex("05 00 00 40 01 00 00 00 00 F0"));
    ASSERT_EQ(most.size(), 2u + 240u);
    EXPECT_EQ(hx(Bytes(most.begin(), most.begin() + 3)), "3D 00 5A");
    for (const char* longer : {"05 00 00 40 01 00 00 00 00 F1", "05 00 00 40 01 00 00 00 00 F9",
                               "05 00 00 40 01 00 00 00 00 FF"}) {
      EXPECT_EQ(hx(ask(hex(longer))), "1D") << longer;
    }
    // Files with secrets are never read out, whatever their partition bit.
    for (uint32_t id : {784u, 769u, 12u, 13u, 37u, 256u, 257u, 260u, 511u, 0x800310u}) {
      EXPECT_EQ(FFSMgmtFileWithheld(id), 1) << id;
    }
    for (uint32_t id : {0u, 1u, 11u, 38u, 258u, 259u, 512u, 1792u, 2048u, 0x2000310u}) {
      EXPECT_EQ(FFSMgmtFileWithheld(id), 0) << id;
    }
    EXPECT_EQ(hx(ask(hex("05 00 00 03 10 00 00 00 00 04"))), "3D 01 00 00 00 00");
    EXPECT_EQ(hx(ask(hex("05 00 00 02 00 00 00 00 00 04"))), "3D 01 00 00 00 00");  // 512: not there yet
    mgmttest::detach();
  });
}

}  // namespace
