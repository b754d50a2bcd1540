// The NV memory block store: growth in steps of 16 blocks, the stored
// area in bytes, a reopen, RAM-only stores, and stored data that is no
// block memory of 256-byte blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/cnip/cnip_nvmem.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/cnip_store_testutil.h"
#include "tests/support/exec_fixture.h"

namespace {

using cniptest::Bytes;
using cniptest::hex;
using cniptest::to_hex;
using storetest::file_bytes;
using storetest::pattern;
using storetest::settle;

void on_board(const std::function<void()>& body) {
  testenv::run_in_executive([&] {
    storetest::StoreBoard board;
    body();
  });
}

Bytes read_record(cnip_nvm* h, uint16_t rec) {
  int n = cnip_nvm_sizeof(h, rec);
  if (n < 0) return {};
  Bytes b(static_cast<size_t>(n));
  int got = cnip_nvm_read(h, rec, b.data(), uint32_t(b.size()));
  b.resize(got < 0 ? 0 : size_t(got));
  return b;
}

std::string le32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return to_hex(b, 4);
}

TEST(NvMemStore, GrowsBySixteenBlocksPerStepOfShortfall) {
  struct Case {
    const char* what;
    std::vector<uint32_t> before;  // records written first
    uint32_t bytes;                // then a new record of this size
    uint32_t blocks;               // blocks afterwards
    uint16_t rec;
  } cases[] = {
      {"a first record of 100 bytes", {}, 100, 16, 1},
      {"20 blocks' worth with 10 of 16 free", {6 * 252}, 5040, 32, 7},
      {"a shortfall of 16 takes two steps", {}, 16 * 252, 32, 1},
      {"room enough: no growth", {252}, 15 * 252, 16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cnip_nvm* h = cnip_nvm_open(CNIP_NVM_RAM_ONLY);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, 4u);
    EXPECT_EQ(h->blocks, 0u);
    for (uint32_t n : c.before) {
      uint16_t r = 0;
      Bytes d = pattern(n, 1);
      ASSERT_EQ(cnip_nvm_write(h, &r, d.data(), n), int(n));
    }
    uint16_t rec = 0;
    Bytes d = pattern(c.bytes, 7);
    EXPECT_EQ(cnip_nvm_write(h, &rec, d.data(), c.bytes), int(c.bytes));
    EXPECT_EQ(rec, c.rec);
    EXPECT_EQ(h->blocks, c.blocks);
    EXPECT_EQ(h->size, 4 + 256 * c.blocks);
    EXPECT_EQ(read_record(h, rec), d);
    EXPECT_EQ(cnip_nvm_sync(h, false), 0);
    EXPECT_EQ(cnip_nvm_close(h), 0);
  }
}

TEST(NvMemStore, RecordsShrinkAndArePurgedInPlace) {
  cnip_nvm* h = cnip_nvm_open(CNIP_NVM_RAM_ONLY);
  ASSERT_NE(h, nullptr);
  uint16_t a = 0, b = 0;
  Bytes big = pattern(600, 1);  // 3 blocks
  cnip_nvm_write(h, &a, big.data(), 600);
  Bytes small = pattern(100, 2);
  EXPECT_EQ(cnip_nvm_write(h, &a, small.data(), 100), 100);
  EXPECT_EQ(a, 1);
  // The two freed blocks are the lowest free ones again.
  cnip_nvm_write(h, &b, big.data(), 400);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(cnip_nvm_purge(h, a), 1);
  EXPECT_EQ(cnip_nvm_sizeof(h, a), -1);
  EXPECT_EQ(read_record(h, b), Bytes(big.begin(), big.begin() + 400));
  // A number that names no record is not a reason to grow.
  uint16_t stale = 9;
  EXPECT_EQ(cnip_nvm_write(h, &stale, small.data(), 100), -12);
  EXPECT_EQ(h->blocks, 16u);
  uint16_t none = 0;
  EXPECT_EQ(cnip_nvm_write(h, &none, small.data(), 0), -12);  // no empty records
  EXPECT_EQ(cnip_nvm_close(h), 0);
  EXPECT_EQ(cnip_nvm_close(nullptr), 0);
}

TEST(NvMemStore, TheAreaHoldsTheBlockMemoryAsItIs) {
  on_board([] {
    cnip_nvm* h = cnip_nvm_open(511);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->blocks, 0u);
    Bytes ctx(200, 0);
    ctx[4] = 2;  // a context record: two channels
    uint16_t rec = 0;
    EXPECT_EQ(cnip_nvm_write(h, &rec, ctx.data(), 200), 200);
    EXPECT_EQ(rec, 1);
    EXPECT_EQ(cnip_nvm_sync(h, false), 0);
    settle();
    Bytes f = file_bytes(511);
    ASSERT_EQ(f.size(), 12u + 4 + 16 * 256);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    // The OSSI area header (magic, build, data size), then the block
    // memory: 16 blocks of 256 bytes, block 1 in use, head and dirty (no
    // syncer ever cleans it here), 200 bytes, last.
    EXPECT_EQ(to_hex(f.data(), 12), "01 cd 51 05 " + le32(build) + " 04 10 00 00");
    EXPECT_EQ(to_hex(f.data() + 12, 8), "10 00 40 00 07 c8 00 00");
    EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 220), ctx);
    EXPECT_EQ(Bytes(f.begin() + 220, f.end()), Bytes(f.size() - 220, 0));
    EXPECT_EQ(cnip_nvm_close(h), 0);

    h = cnip_nvm_open(511);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->blocks, 16u);
    EXPECT_EQ(read_record(h, 1), ctx);
    // With remap the area is released and mapped again; the image stays.
    ctx[4] = 3;
    EXPECT_EQ(cnip_nvm_write(h, &rec, ctx.data(), 200), 200);
    EXPECT_EQ(cnip_nvm_sync(h, true), 0);
    EXPECT_EQ(read_record(h, 1), ctx);
    // Unsynced changes are lost at close.
    ctx[4] = 4;
    cnip_nvm_write(h, &rec, ctx.data(), 200);
    EXPECT_EQ(cnip_nvm_close(h), 0);
    h = cnip_nvm_open(511);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_record(h, 1)[4], 3);
    // A close that works says nothing, unless the NV debug bit asks.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cnip_nvm_close(h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    h = cnip_nvm_open(511);
    ASSERT_NE(h, nullptr);
    cnip_dbg_mask = CNIP_DBG_NVMEM;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cnip_nvm_close(h), 0);
    cnip_dbg_mask = 0;
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NVM ID 511 is closed."), std::string::npos);
  });
}

// Stored data with another unit byte, or a count the data cannot hold: the
// open reports it and returns the handle, whose record operations refuse
// to work; the area keeps its data.
TEST(NvMemStore, StoredDataThatIsNoBlockMemoryIsLeftAlone) {
  for (const char* header : {"02 00 10 00", "05 00 40 00"}) {
    SCOPED_TRACE(header);
    on_board([&] {
      Bytes data(4 + 2 * 256);
      uint32_t size = 0;
      ASSERT_EQ(OssiNvMemCreate(511, &size, 0), 0);
      ASSERT_EQ(OssiNvMemMap(511, data.data(), uint32_t(data.size()), OSSI_NVMEM_SHADOW, 0), 0);
      std::fill(data.begin(), data.end(), 0x5A);
      Bytes h4 = hex(header);
      std::copy(h4.begin(), h4.end(), data.begin());
      ASSERT_EQ(OssiNvMemSync(511), 0);
      ASSERT_EQ(OssiNvMemRelease(511), 0);
      Bytes before = file_bytes(511);

      cnip_nvm* h = nullptr;
      std::string err = cniptest::stderr_of([&] { h = cnip_nvm_open(511); });
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(cniptest::asserts_in(err), 1);
      EXPECT_NE(err.find("ASSERT FAILED: cnip_nvmem:"), std::string::npos);
      uint8_t buf[16];
      uint16_t rec = 1;
      EXPECT_EQ(cnip_nvm_sizeof(h, 1), -1);
      EXPECT_EQ(cnip_nvm_read(h, 1, buf, sizeof buf), -1);
      EXPECT_EQ(cnip_nvm_write(h, &rec, buf, sizeof buf), -12);
      EXPECT_EQ(cnip_nvm_sync(h, false), 0);
      settle();
      EXPECT_EQ(cnip_nvm_close(h), 0);
      EXPECT_EQ(file_bytes(511), before);
    });
  }
}

}  // namespace
