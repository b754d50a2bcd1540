// Stored data fed in random and mutated, from fixed seeds: block memory
// areas (every operation on them), NV block files (opened, repaired,
// changed, closed and opened again) and NV memory areas.  Areas and images
// sit in exact-size buffers, so that the sanitizer build catches any access
// past them; damaged data must never trip a consistency check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_blockmem.h"
#include "firmware/cnip/cnip_nvblm.h"
#include "firmware/cnip/cnip_nvmem.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/cnip_store_testutil.h"
#include "tests/support/exec_fixture.h"

namespace {

using cniptest::Bytes;
using storetest::Area;

struct Rng {
  std::mt19937 g;
  explicit Rng(uint32_t seed) : g(seed) {}
  uint32_t next() { return uint32_t(g()); }
  int below(int n) { return n <= 0 ? 0 : int(next() % uint32_t(n)); }
  uint8_t byte() { return uint8_t(next()); }
};

// An area of n blocks filled by random record operations, then damaged:
// control bytes, used bytes and next numbers set to odd values.
Area damaged_area(Rng& r, uint16_t n, uint32_t bs) {
  Area a(n, bs);
  if (n == 0) return a;
  std::vector<uint16_t> recs;
  for (int i = 0, ops = r.below(3 * n); i < ops; ++i) {
    if (!recs.empty() && r.below(4) == 0) {
      size_t at = size_t(r.below(int(recs.size())));
      cnip_blm_free(a.blm(), recs[at]);
      recs.erase(recs.begin() + long(at));
      continue;
    }
    uint16_t rec = recs.empty() || r.below(2) ? 0 : recs[size_t(r.below(int(recs.size())))];
    Bytes d = storetest::pattern(size_t(1 + r.below(int(3 * bs))), r.byte());
    uint16_t got = storetest::put(a.blm(), rec, d);
    if (rec == 0 && got != 0) recs.push_back(got);
  }
  for (int e = 0, edits = r.below(6); e < edits; ++e) {
    uint16_t k = uint16_t(1 + r.below(n));
    switch (r.below(5)) {
      case 0:
        a.blk(k)[0] ^= uint8_t(1u << r.below(8));
        break;
      case 1:
        a.blk(k)[1] = r.byte();
        break;
      case 2: {
        uint16_t nx = r.below(3) ? uint16_t(r.below(n + 2)) : uint16_t(r.next());
        a.blk(k)[2] = uint8_t(nx);
        a.blk(k)[3] = uint8_t(nx >> 8);
        break;
      }
      case 3:
        a.blk(k)[0] = r.byte();
        break;
      default:
        for (uint32_t i = 0; i < bs; ++i) a.blk(k)[i] = r.byte();
        break;
    }
  }
  return a;
}

// After a repair: every block in use is on exactly one record's chain,
// every chain ends, and no mark bit is left.
void expect_sound(Area& a, uint16_t n, const std::string& where) {
  std::vector<int> owner(n + 1u, 0);
  for (uint16_t h = 1; h <= n; ++h) {
    if ((a.ctl(h) & (CNIP_BLM_INUSE | CNIP_BLM_HEAD)) != (CNIP_BLM_INUSE | CNIP_BLM_HEAD)) continue;
    uint16_t k = h;
    for (int steps = 0;; ++steps) {
      ASSERT_LT(steps, n) << where << ": chain of " << h << " does not end";
      ASSERT_EQ(owner[k], 0) << where << ": block " << k << " on two chains";
      owner[k] = h;
      uint16_t nx = a.next(k);
      if (nx == 0) break;
      ASSERT_LE(nx, n) << where;
      ASSERT_TRUE(a.ctl(nx) & CNIP_BLM_INUSE) << where << ": chain of " << h << " runs into free block " << nx;
      ASSERT_FALSE(a.ctl(nx) & CNIP_BLM_HEAD) << where << ": chain of " << h << " runs into head " << nx;
      k = nx;
    }
    EXPECT_GE(cnip_blm_sizeof(a.blm(), h), 0) << where;
  }
  for (uint16_t k = 1; k <= n; ++k) {
    EXPECT_FALSE(a.ctl(k) & CNIP_BLM_MARK) << where;
    if (a.ctl(k) & CNIP_BLM_INUSE) {
      EXPECT_NE(owner[k], 0) << where << ": block " << k << " in use, on no chain";
    }
  }
}

// Every operation, on every block number and around it.
void exercise(Rng& r, Area& a, uint16_t n) {
  cnip_blm* blm = a.blm();
  for (uint32_t k = 0; k <= n + 1u; ++k) {
    uint16_t rec = uint16_t(k);
    int size = cnip_blm_sizeof(blm, rec);
    Bytes buf(size > 0 ? size_t(size) : size_t(1 + r.below(int(3 * a.bs))));
    cnip_blm_read(blm, rec, buf.data(), uint32_t(buf.size()));
    if (r.below(4) == 0) {
      Bytes d = storetest::pattern(size_t(r.below(int(4 * a.bs))), r.byte());
      uint16_t got = cnip_blm_realloc(blm, rec, uint32_t(d.size()));
      if (got != 0) cnip_blm_write(blm, got, d.data(), uint32_t(d.size()));
    }
    if (r.below(8) == 0) cnip_blm_free(blm, rec);
  }
  uint16_t cur = 0;
  for (int i = 0; i <= n && cnip_blm_scan(blm, &cur) != 0; ++i) {
  }
  cur = 0;
  for (int i = 0; i <= n; ++i) {
    uint16_t head = cnip_blm_scan_all(blm, &cur);
    if (head == 0) break;
    Bytes img(a.bs);
    for (int j = 0; j <= n; ++j) {
      uint16_t at = head;
      uint16_t k = cnip_blm_iter_dirty(blm, &at, img.data(), uint32_t(img.size()));
      if (k == 0) break;
      cnip_blm_block_clean(blm, k);
    }
  }
  cnip_blm_stat st{};
  cnip_blm_stats(blm, &st);
  EXPECT_LE(st.used, n);
}

TEST(StoreFuzz, BlockMemoryAreas) {
  Rng r(0x5EED0163);
  int repaired = 0;
  std::string err = cniptest::stderr_of([&] {
    for (int round = 0; round < 4000; ++round) {
      uint16_t n = uint16_t(1 + r.below(24));
      uint32_t bs = r.below(3) ? 64 : 8 + 4 * uint32_t(r.below(63));
      Area a = damaged_area(r, n, bs);
      std::string where = "round " + std::to_string(round);
      if (r.below(2)) {
        Bytes before = a.bytes;
        cnip_blm_recover_orphans(a.blm());
        repaired += a.bytes != before;
        expect_sound(a, n, where);
        if (::testing::Test::HasFatalFailure()) return;
      }
      exercise(r, a, n);
    }
  });
  EXPECT_EQ(cniptest::asserts_in(err), 0) << err.substr(0, 500);
  EXPECT_GT(repaired, 200);  // the damage reaches the repair
}

std::map<uint16_t, Bytes> records(cnip_nvblm* h) {
  std::map<uint16_t, Bytes> m;
  int total = 0;
  cnip_nvblm_dir(h, nullptr, 0, &total);
  std::vector<cnip_nvblm_dirent> e(size_t(total) + 1);
  int n = cnip_nvblm_dir(h, e.data(), total, nullptr);
  for (int i = 0; i < n; ++i) {
    int size = cnip_nvblm_sizeof(h, e[size_t(i)].record);
    EXPECT_GE(size, 0);
    Bytes b(size > 0 ? size_t(size) : 0);
    EXPECT_EQ(cnip_nvblm_read(h, e[size_t(i)].record, b.data(), uint32_t(b.size())), size);
    m[e[size_t(i)].record] = b;
  }
  return m;
}

// A damaged file opens or is refused as a whole; once open, what the
// syncer writes of its repair opens again to the same records.
TEST(StoreFuzz, NvBlockFiles) {
  testenv::run_in_executive([] {
    storetest::StoreBoard board;
    Rng r(0x5EED1163);
    int opened = 0, refused = 0;
    std::string err = cniptest::stderr_of([&] {
      for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        uint16_t n = uint16_t(1 + r.below(40));
        Area a = damaged_area(r, n, 64);
        Bytes f = cniptest::hex("6c 62 76 6e 40 00 00 00 00 00 00 00");
        // The blocks as a syncer leaves them (free ones zero, no dirty
        // bits), some left out at the end, a few bytes cut or added.
        uint16_t stored = uint16_t(r.below(n + 1));
        for (uint16_t k = 1; k <= stored; ++k) {
          Bytes b = a.block(k);
          if (r.below(8) != 0) {
            b[0] &= uint8_t(~CNIP_BLM_DIRTY);
            if (!(b[0] & CNIP_BLM_INUSE)) b.assign(64, 0);
          }
          f.insert(f.end(), b.begin(), b.end());
        }
        if (r.below(10) == 0) f.resize(size_t(r.below(int(f.size()) + 1)));
        if (r.below(10) == 0) f.push_back(r.byte());
        storetest::put_file(259, f);
        uint32_t count = r.below(6) ? 512 : n;
        cnip_nvblm* h = nullptr;
        int res = cnip_nvblm_open(259, count, 64, &h);
        ASSERT_TRUE(res == 0 || res == -1 || res == -71) << res;
        if (res != 0) {
          ++refused;
          continue;
        }
        ++opened;
        std::map<uint16_t, Bytes> before = records(h);
        if (r.below(2)) {
          uint16_t rec = 0;
          Bytes d = storetest::pattern(size_t(1 + r.below(200)), r.byte());
          cnip_nvblm_write(h, &rec, d.data(), uint32_t(d.size()));
          if (!before.empty()) cnip_nvblm_del(h, before.begin()->first);
          before = records(h);
        }
        ASSERT_EQ(cnip_nvblm_close(h), 0);
        ASSERT_EQ(cnip_nvblm_open(259, count, 64, &h), 0);
        EXPECT_EQ(records(h), before);
        ASSERT_EQ(cnip_nvblm_close(h), 0);
      }
    });
    EXPECT_EQ(cniptest::asserts_in(err), 0) << err.substr(0, 500);
    EXPECT_GT(opened, 30);
    EXPECT_GT(refused, 10);
  });
}

// Random NV area data: the store opens (reporting data that is no block
// memory), reads, writes, grows and syncs without reading past its image.
TEST(StoreFuzz, NvMemoryAreas) {
  testenv::run_in_executive([] {
    storetest::StoreBoard board;
    Rng r(0x5EED2162);
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE(round);
      uint32_t id = 600 + uint32_t(round);
      uint16_t n = uint16_t(r.below(12));
      Area a = damaged_area(r, n, 256);
      if (r.below(8) == 0) a.bytes[2] = r.byte();                 // another unit byte
      if (r.below(8) == 0) a.bytes[0] = uint8_t(n + 1 + r.below(4));  // a count beyond the data
      Bytes image(a.bytes.size());
      uint32_t size = 0;
      ASSERT_EQ(OssiNvMemCreate(id, &size, 0), 0);
      ASSERT_EQ(OssiNvMemMap(id, image.data(), uint32_t(image.size()), OSSI_NVMEM_SHADOW, 0), 0);
      std::copy(a.bytes.begin(), a.bytes.end(), image.begin());  // over what the map loaded
      ASSERT_EQ(OssiNvMemSync(id), 0);
      ASSERT_EQ(OssiNvMemRelease(id), 0);
      cnip_nvm* h = nullptr;
      std::string err = cniptest::stderr_of([&] { h = cnip_nvm_open(int32_t(id)); });
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(cniptest::asserts_in(err), h->blm == nullptr ? 1 : 0);
      for (uint32_t k = 0; k <= n + 1u; ++k) {
        int s = cnip_nvm_sizeof(h, uint16_t(k));
        Bytes buf(s > 0 ? size_t(s) : 300);
        cnip_nvm_read(h, uint16_t(k), buf.data(), uint32_t(buf.size()));
      }
      uint16_t rec = 0;
      Bytes d = storetest::pattern(size_t(1 + r.below(3000)), r.byte());
      int w = cnip_nvm_write(h, &rec, d.data(), uint32_t(d.size()));
      if (h->blm != nullptr) {
        EXPECT_EQ(w, int(d.size()));
      }
      EXPECT_EQ(cnip_nvm_sync(h, false), 0);
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(cnip_nvm_close(h), 0);
      ::testing::internal::GetCapturedStdout();
    }
  });
}

}  // namespace
