// The one-wire tag store on the DS2431 model.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/storage/systag.h"
#include "firmware/storage/systag_onewire.h"
#include "platform/hw/ds2431.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/support/exec_fixture.h"

namespace {

using tagtest::BoardScope;
using tagtest::BoardSetup;

constexpr uint32_t kOneWire = SYSTAG_STORE_ONEWIRE;

TEST(SystagOneWire, RecordsAppendRewriteAndClear) {
  testenv::run_in_executive([] {
    BoardSetup s;
    s.eeprom = true;
    BoardScope board(s);
    ASSERT_NE(_systag_api.stores[2].ops.read, nullptr);
    uint8_t v[125] = {};
    // A blank EEPROM (all 0xFF) holds no record list: nothing can be added.
    EXPECT_EQ(_systag_write_ext(80, v, 6, kOneWire), SYSTAG_EIO);
    EXPECT_EQ(_systag_clear(kOneWire), 128);
    EXPECT_EQ(hw::ds2431::memory(0)[5], 0);
    // 0 + 3 + 125 passes byte 126; 124 data bytes just fit.
    EXPECT_EQ(_systag_write_ext(600, v, 125, kOneWire), SYSTAG_ENOSPC);
    EXPECT_EQ(_systag_write_ext(600, v, 124, kOneWire), 124);
    EXPECT_EQ(_systag_write_ext(601, v, 0, kOneWire), SYSTAG_ENOSPC);
    EXPECT_EQ(_systag_clear(kOneWire), 128);
    const uint8_t mac[6] = {0, 0x0C, 0x4A, 1, 2, 3};
    ASSERT_EQ(_systag_write_ext(0x0150, mac, 6, kOneWire), 6);
    auto mem = hw::ds2431::memory(0);
    EXPECT_EQ(mem[0], 0x01);  // id high byte first
    EXPECT_EQ(mem[1], 0x50);
    EXPECT_EQ(mem[2], 6);
    EXPECT_EQ(mem[8], 3);
    uint8_t out[8] = {};
    EXPECT_EQ(_systag_read_ext(0x0150, out, sizeof out, kOneWire), 6);
    EXPECT_EQ(out[5], 3);
    EXPECT_EQ(_systag_read_ext(0x0151, out, sizeof out, kOneWire), SYSTAG_ENOENT);
    // A rewrite keeps the length; another length is refused and changes
    // nothing.
    const uint8_t mac2[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(_systag_write_ext(0x0150, mac2, 5, kOneWire), SYSTAG_EINVAL);
    EXPECT_EQ(hw::ds2431::memory(0)[3], 0);
    EXPECT_EQ(_systag_write_ext(0x0150, mac2, 6, kOneWire), 6);
    EXPECT_EQ(hw::ds2431::memory(0)[3], 9);
    const uint8_t two[2] = {1, 2};
    EXPECT_EQ(_systag_write_ext(7, two, 2, kOneWire), 2);
    EXPECT_EQ(hw::ds2431::memory(0)[9 + 1], 7);
    // The one-wire store has no delete.
    EXPECT_EQ(_systag_delete_ext(7, kOneWire), SYSTAG_EINVAL);
  });
}

TEST(SystagOneWire, FailedWritesRestoreTheCache) {
  testenv::run_in_executive([] {
    BoardSetup s;
    s.eeprom = true;
    BoardScope board(s);
    ASSERT_EQ(_systag_clear(kOneWire), 128);
    const uint8_t v[4] = {1, 2, 3, 4};
    ASSERT_EQ(_systag_write_ext(40, v, 4, kOneWire), 4);
    hw::ds2431::set_copy_fails(0, true);
    const uint8_t w[4] = {5, 6, 7, 8};
    EXPECT_EQ(_systag_write_ext(40, w, 4, kOneWire), SYSTAG_EGENERIC);
    EXPECT_EQ(_systag_write_ext(41, w, 4, kOneWire), SYSTAG_EIO);
    uint8_t out[4] = {};
    EXPECT_EQ(_systag_read_ext(40, out, 4, kOneWire), 4);
    EXPECT_EQ(out[0], 1);  // the cache holds what the EEPROM holds
    EXPECT_EQ(_systag_read_ext(41, out, 4, kOneWire), SYSTAG_ENOENT);
    hw::ds2431::set_copy_fails(0, false);
  });
}

TEST(SystagOneWire, NoEepromNoStore) {
  testenv::run_in_executive([] {
    BoardScope board;  // no DS2431 on the bus
    EXPECT_EQ(_systag_api.stores[2].ops.read, nullptr);
    EXPECT_EQ(_systag_clear(kOneWire), SYSTAG_ENOTSUP);
  });
}

}  // namespace
