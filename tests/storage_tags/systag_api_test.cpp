// The system-tag API over the RAM store: lookups through the store order,
// protection flags and masks, the lock, and the RAM store's own rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/storage/systag.h"
#include "firmware/storage/systag_ram.h"
#include "platform/hw/gpio.h"
#include "tests/support/exec_fixture.h"

namespace {

std::vector<uint8_t> ram_block(std::initializer_list<std::pair<uint32_t, std::vector<uint8_t>>> tags,
                               uint32_t state = SYSTAG_ST_VALID) {
  std::vector<uint8_t> area(1024);
  SystagList l;
  _systag_list_initram(&l, area.data(), uint32_t(area.size()));
  for (const auto& [id, data] : tags) {
    _systag_write32(area.data(), l.used, (state << 26) | 0x03000000u | uint32_t(data.size()) << 16 | id);
    std::memcpy(area.data() + l.used + 4, data.data(), data.size());
    l.used += systag_tag_size(uint32_t(data.size()));
  }
  return area;
}

// Runs body with the API set up on the area (RAM store only).
template <typename F>
void with_tags(std::vector<uint8_t>& area, F body) {
  testenv::run_in_executive([&] {
    hw::gpio::attach();  // the one-wire store looks for its EEPROM on a GPIO pin
    ASSERT_EQ(_systag_init_on(area.data(), uint32_t(area.size())), 0);
    body();
    _systag_cleanup();
    hw::gpio::detach();
  });
}

TEST(SystagApi, ReadCopiesAtMostTheBufferAndClearsIt) {
  auto area = ram_block({{2, {10, 0}}, {14, {'S', 'N', '1', '2', '3'}}});
  with_tags(area, [] {
    uint8_t buf[8];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(_systag_read(14, buf, 3), 3);
    EXPECT_EQ(std::memcmp(buf, "SN1", 3), 0);
    EXPECT_EQ(buf[3], 0xAA);  // beyond the given length nothing is touched
    EXPECT_EQ(_systag_read(14, buf, sizeof buf), 5);
    EXPECT_EQ(buf[5], 0);     // the rest of the buffer is cleared
    EXPECT_EQ(_systag_read(99, buf, sizeof buf), SYSTAG_ENOENT);
    EXPECT_EQ(_systag_read(2, nullptr, 2), SYSTAG_EGENERIC);
    EXPECT_EQ(_systag_read(2, nullptr, 0), 0);
  });
}

TEST(SystagApi, ProtectionFlagsAndOverride) {
  auto area = ram_block({{7, {1, 2, 3, 4, 5, 6, 7, 8}}});
  with_tags(area, [] {
    uint8_t buf[8];
    ASSERT_EQ(_systag_set_flags(7, SYSTAG_READ_PROTECTED | SYSTAG_WRITE_PROTECTED), 0);
    uint32_t f = 0;
    EXPECT_EQ(_systag_get_flags(7, &f), 0);
    EXPECT_EQ(f, 3u);
    EXPECT_EQ(_systag_get_flags(8, &f), 0);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(_systag_get_flags(8, nullptr), SYSTAG_EINVAL);
    EXPECT_EQ(_systag_read(7, buf, 8), SYSTAG_EGENERIC);
    EXPECT_EQ(_systag_read_ext(7, buf, 8, SYSTAG_MASK_ALL | SYSTAG_OVERRIDE), 8);
    EXPECT_EQ(_systag_write_ext(7, buf, 8, SYSTAG_STORE_RAM), SYSTAG_EGENERIC);
    EXPECT_EQ(_systag_delete_ext(7, SYSTAG_STORE_RAM), SYSTAG_EGENERIC);
    // The override with the RAM store selected writes there.
    EXPECT_EQ(_systag_write_ext(7, buf, 8, SYSTAG_STORE_RAM | SYSTAG_OVERRIDE), 8);
    // A mask of 0x100 alone becomes the flash store (absent here), without
    // the override: the protection holds.
    EXPECT_EQ(_systag_write_ext(7, buf, 8, SYSTAG_OVERRIDE), SYSTAG_EGENERIC);
    ASSERT_EQ(_systag_set_flags(7, 0), 0);
    EXPECT_EQ(_systag_write_ext(7, buf, 8, SYSTAG_OVERRIDE), SYSTAG_ENOENT);  // no flash store: none called
  });
}

TEST(SystagApi, RamStoreAppendsCopiesAndHasNoDelete) {
  auto area = ram_block({{15, {7, 0}}});
  with_tags(area, [] {
    const uint8_t v[2] = {14, 0};
    EXPECT_EQ(_systag_write_ext(15, v, 2, SYSTAG_STORE_RAM), 2);
    uint8_t buf[2] = {};
    EXPECT_EQ(_systag_read(15, buf, 2), 2);
    EXPECT_EQ(buf[0], 14);
    EXPECT_EQ(_systag_delete_ext(15, SYSTAG_STORE_RAM), SYSTAG_ENOTSUP);
    EXPECT_EQ(_systag_delete(15), SYSTAG_EINVAL);  // the flash store is absent: none called
    std::vector<uint8_t> big(256);
    EXPECT_EQ(_systag_write_ext(20, big.data(), 256, SYSTAG_STORE_RAM), SYSTAG_EINVAL);
    EXPECT_EQ(_systag_clear(SYSTAG_MASK_ALL), SYSTAG_ENOTSUP);
    uint32_t total = 0, free_bytes = 0;
    EXPECT_EQ(_systag_stat(&total, &free_bytes), SYSTAG_ENOTSUP);
    // Fill the block: each 255-byte tag takes 260 bytes.
    int ok = 0;
    while (_systag_write_ext(30, big.data(), 255, SYSTAG_STORE_RAM) == 255) ++ok;
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(_systag_write_ext(30, big.data(), 255, SYSTAG_STORE_RAM), SYSTAG_ENOSPC);
    SystagStore& ram = _systag_api.stores[0];
    EXPECT_EQ(ram.ops.stat(ram.ctx, &total, &free_bytes), 0);
    EXPECT_EQ(ram.ops.scan(ram.ctx), 0);
  });
}

TEST(SystagApi, RamAreaWithoutCleanBlockIsReformatted) {
  // A handed-over block with a tag in state 7 counts as damaged.
  auto area = ram_block({{2, {10, 0}}}, SYSTAG_ST_WRITTEN);
  with_tags(area, [] {
    uint8_t buf[2];
    EXPECT_EQ(_systag_read(2, buf, 2), SYSTAG_ENOENT);
    SystagStore& ram = _systag_api.stores[0];
    uint32_t total = 0, free_bytes = 0;
    ASSERT_EQ(ram.ops.stat(ram.ctx, &total, &free_bytes), 0);
    EXPECT_EQ(total, 1024u - 16 - 12);
    EXPECT_EQ(free_bytes, 1024u - 16 - 12 - 4);
  });
  std::vector<uint8_t> garbage(1024, 0x00);
  with_tags(garbage, [] {
    const uint8_t v = 1;
    EXPECT_EQ(_systag_write_ext(3, &v, 1, SYSTAG_STORE_RAM), 1);
  });
}

TEST(SystagApi, ReadArray) {
  auto area = ram_block({{1, {1, 0}}, {2, {11, 0}}});
  with_tags(area, [] {
    uint8_t a[2], b[2], c[2];
    SystagArrayItem items[3] = {{1, a, 2, 0}, {5, b, 2, 0}, {2, c, 1, 0}};
    EXPECT_EQ(_systag_read_array(items, 3), 2);
    EXPECT_EQ(items[0].flags, 1u);
    EXPECT_EQ(items[1].flags, 0u);
    EXPECT_EQ(items[2].size, 1u);
    EXPECT_EQ(c[0], 11);
    EXPECT_EQ(_systag_read_array(nullptr, 3), 0);
  });
}

TEST(SystagApi, CallsWithoutTheLockFail) {
  testenv::run_in_executive([] {
    uint8_t buf[2];
    EXPECT_EQ(_systag_read(2, buf, 2), SYSTAG_ELOCK);
    EXPECT_EQ(_systag_write(2, buf, 2), SYSTAG_ELOCK);
  });
}

}  // namespace
