/*
 * Checks the 1-Wire bus driver and the DS2431 EEPROM access on top of it against modelled devices
 * on a GPIO pin. Each test runs in the simulated executive, sets up clock, GPIO and bus with
 * board, attaches one or more devices and gets its handle from a ROM search. Reads and writes
 * through that handle are compared with the model's own memory, copy count and bus traffic.
 * dow_open_count is the shared lock of the bus, and several tests check that it is back at zero
 * after success and failure alike.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/ds2431.h"
#include "firmware/drivers/onewire.h"
#include "platform/hw/ds2431.h"
#include "platform/hw/gpio.h"
#include "platform/hw/onewire_bus.h"
#include "platform/hw/sysctl.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// The GPIO and bus models come up before a device is attached to the bus. The driver's pin and
// lock count are globals, so they are set anew for every test and a lock left over from an earlier
// one cannot block the bus.
void board() {
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::gpio::attach();
  hw::onewire_bus::attach(24);
  dow_pin = 24;
  dow_open_count = 0;
}

// Takes the models down in reverse order, the devices before the bus they hang on.
void unboard() {
  hw::ds2431::detach_all();
  hw::onewire_bus::detach();
  hw::gpio::detach();
}

// The board's single EEPROM, found the way the system-tag store finds it.
DowDevice find_eeprom() {
  DowDevice t[4] = {};
  EXPECT_EQ(dow_init(t, 4), 1u);
  return t[0];
}

TEST(OneWire, OpeningNoDeviceIsAProgrammingErrorThatEndsTheProgram) {
  // Static, so that the lambda can set it without a capture; it is cleared again below in case the
  // test is repeated in one process.
  static bool went_on;
  went_on = false;
  ::testing::internal::CaptureStdout();
  uint32_t code = testenv::run_in_executive([] {
    board();
    dow_open_device(nullptr);
    went_on = true;
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  // Called out here because the assertion ends the program inside the lambda, before it could
  // clean up.
  unboard();
  EXPECT_FALSE(went_on);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(out, "assertion \"handle\" failed: module onewire\n");
  EXPECT_EQ(dow_open_count, 0u);  // the bus was never taken
}

TEST(OneWire, FindsTheEepromByRomSearch) {
  testenv::run_in_executive([] {
    board();
    int dev = hw::ds2431::attach();
    DowDevice d = find_eeprom();
    auto rom = hw::ds2431::rom(dev);
    EXPECT_EQ(std::memcmp(d.rom, rom.data(), 8), 0);
    EXPECT_EQ(d.rom[0], DOW_FAMILY_DS2431);
    // The eighth ROM byte is the CRC of the seven before it, the family code and the serial
    // number.
    EXPECT_EQ(hw::ds2431::crc8(d.rom, 7), d.rom[7]);
    EXPECT_EQ(d.pin, 24u);
    // Without a table or without room in it, nothing can be stored and the count is 0.
    EXPECT_EQ(dow_init(nullptr, 4), 0u);
    DowDevice t[1];
    EXPECT_EQ(dow_init(t, 0), 0u);
    unboard();
  });
}

TEST(OneWire, NoDeviceNoneFound) {
  testenv::run_in_executive([] {
    board();
    DowDevice t[4];
    EXPECT_EQ(dow_init(t, 4), 0u);
    // 0 means that no device answered the reset with a presence pulse.
    EXPECT_EQ(dow_reset(), 0);
    EXPECT_EQ(dow_init_by_pin(t, 4, 24), 0u);
    EXPECT_EQ(dow_open_count, 0u);
    unboard();
  });
}

TEST(OneWire, SearchFindsEveryDeviceOnTheBus) {
  testenv::run_in_executive([] {
    board();
    // Serial numbers that differ in their two lowest bits: the search has
    // to go down every branch of the tree.
    std::vector<std::array<uint8_t, 8>> roms;
    for (uint64_t s : {0x10ull, 0x11ull, 0x12ull, 0x13ull, 0x2313ull}) {
      hw::ds2431::Config c;
      c.serial = s;
      roms.push_back(hw::ds2431::rom(hw::ds2431::attach(c)));
    }
    // The table is compared in byte order of the ROM codes, so the order of attaching plays no
    // part.
    std::sort(roms.begin(), roms.end(), [](const auto& a, const auto& b) { return std::memcmp(a.data(), b.data(), 8) < 0; });
    DowDevice t[8] = {};
    ASSERT_EQ(dow_init_by_pin(t, 8, 24), roms.size());
    for (size_t i = 0; i < roms.size(); ++i) EXPECT_EQ(std::memcmp(t[i].rom, roms[i].data(), 8), 0) << i;
    // A table that is too small holds the first ones found.
    EXPECT_EQ(dow_init(t, 2), 2u);
    unboard();
  });
}

TEST(Ds2431, ReadsStopAtTheEndOfTheDataMemory) {
  testenv::run_in_executive([] {
    board();
    int dev = hw::ds2431::attach();
    // Every address gets a different value, so a read from the wrong place cannot pass.
    for (unsigned a = 0; a < 128; ++a) hw::ds2431::set_memory(dev, a, uint8_t(a ^ 0x5A));
    DowDevice d = find_eeprom();
    uint8_t buf[32] = {};
    // 120 + 20 would run past the 128 bytes, so the read is cut to 8 and returns that number. A
    // start at 128 leaves nothing to read and fails with -1 below.
    EXPECT_EQ(dow_read_eeprom(&d, buf, 120, 20), 8);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(buf[i], uint8_t((120 + i) ^ 0x5A));
    uint8_t all[128];
    EXPECT_EQ(dow_read_eeprom(&d, all, 0, 128), 128);
    for (unsigned a = 0; a < 128; ++a) EXPECT_EQ(all[a], uint8_t(a ^ 0x5A));
    EXPECT_EQ(dow_read_eeprom(&d, buf, 128, 1), -1);
    EXPECT_EQ(dow_open_count, 0u);
    unboard();
  });
}

// The device copies its scratchpad to memory in rows of 8 bytes, so a shorter write has to carry
// the row's old bytes along with the new ones.
TEST(Ds2431, PartialWritesKeepTheRestOfTheirRows) {
  testenv::run_in_executive([] {
    board();
    int dev = hw::ds2431::attach();
    for (unsigned a = 0; a < 128; ++a) hw::ds2431::set_memory(dev, a, uint8_t(0xA0 + a));
    DowDevice d = find_eeprom();
    const uint8_t x[3] = {1, 2, 3};
    EXPECT_EQ(dow_write_eeprom(&d, x, 5, 3), 3);
    // Addresses 5 to 7 lie within row 0, so one copy is enough.
    EXPECT_EQ(hw::ds2431::copies(dev), 1u);
    auto m = hw::ds2431::memory(dev);
    for (unsigned a = 0; a < 5; ++a) EXPECT_EQ(m[a], uint8_t(0xA0 + a));
    EXPECT_EQ(m[5], 1);
    EXPECT_EQ(m[7], 3);
    EXPECT_EQ(m[8], 0xA8);
    // Across a row boundary: rows 0 and 1.
    EXPECT_EQ(dow_write_eeprom(&d, x, 6, 3), 3);
    // Addresses 6 to 8 touch two rows, which adds two copies to the first one.
    EXPECT_EQ(hw::ds2431::copies(dev), 3u);
    m = hw::ds2431::memory(dev);
    EXPECT_EQ(m[5], 1);
    EXPECT_EQ(m[6], 1);
    EXPECT_EQ(m[8], 3);
    EXPECT_EQ(m[9], 0xA9);
    // A whole block, and reading it back.
    uint8_t block[128];
    for (unsigned i = 0; i < 128; ++i) block[i] = uint8_t(i * 7);
    EXPECT_EQ(dow_write_eeprom(&d, block, 0, 128), 128);
    uint8_t back[128];
    EXPECT_EQ(dow_read_eeprom(&d, back, 0, 128), 128);
    EXPECT_EQ(std::memcmp(back, block, 128), 0);
    EXPECT_EQ(dow_open_count, 0u);
    unboard();
  });
}

TEST(Ds2431, RefusedWithoutTouchingTheBus) {
  testenv::run_in_executive([] {
    board();
    hw::ds2431::attach();
    DowDevice d = find_eeprom();
    auto before = hw::onewire_bus::counts();
    uint8_t b[8] = {};
    // Unlike a read, a write past the end is not shortened: 121 + 8 = 129 is more than 128, so
    // nothing is written.
    EXPECT_EQ(dow_write_eeprom(&d, b, 121, 8), -1);  // 129
    EXPECT_EQ(dow_write_eeprom(&d, b, 0, 129), -1);
    DowDevice other = d;
    other.rom[0] = 0x28;  // another family
    EXPECT_EQ(dow_read_eeprom(&other, b, 0, 8), -1);
    EXPECT_EQ(dow_write_eeprom(&other, b, 0, 8), -1);
    auto after = hw::onewire_bus::counts();
    // Unchanged counts of resets and bit slots prove that the requests were refused before the bus
    // was used.
    EXPECT_EQ(after.resets, before.resets);
    EXPECT_EQ(after.slots, before.slots);
    unboard();
  });
}

TEST(Ds2431, AbsentDeviceFailsInsteadOfReadingOnes) {
  testenv::run_in_executive([] {
    board();
    int dev = hw::ds2431::attach();
    DowDevice d = find_eeprom();
    // Removed after the search, so the handle is valid but nobody answers. An idle bus reads as
    // ones, and without a check for presence the read would return eight bytes of 0xFF as data.
    hw::ds2431::set_present(dev, false);
    uint8_t b[8];
    EXPECT_EQ(dow_read_eeprom(&d, b, 0, 8), -1);
    EXPECT_EQ(dow_write_eeprom(&d, b, 0, 8), -1);
    EXPECT_EQ(dow_open_count, 0u);
    unboard();
  });
}

TEST(Ds2431, WriteThatDoesNotReachTheMemoryFails) {
  testenv::run_in_executive([] {
    board();
    int dev = hw::ds2431::attach();
    DowDevice d = find_eeprom();
    const uint8_t x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The two faults are tried one after the other: first the copy into memory fails, then the
    // data in the scratchpad is damaged. The write has to report both as -1.
    hw::ds2431::set_copy_fails(dev, true);
    EXPECT_EQ(dow_write_eeprom(&d, x, 16, 8), -1);
    hw::ds2431::set_copy_fails(dev, false);
    hw::ds2431::set_scratchpad_corruption(dev, 0x10);
    EXPECT_EQ(dow_write_eeprom(&d, x, 16, 8), -1);
    EXPECT_EQ(hw::ds2431::copies(dev), 0u);
    hw::ds2431::set_scratchpad_corruption(dev, 0);
    // With the faults removed the same write succeeds, so the failures left neither the bus nor
    // the device stuck.
    EXPECT_EQ(dow_write_eeprom(&d, x, 16, 8), 8);
    EXPECT_EQ(hw::ds2431::memory(dev)[16], 1);
    unboard();
  });
}

TEST(Ds2431, BusHeldByAnotherUserIsNotTakenOver) {
  testenv::run_in_executive([] {
    board();
    hw::ds2431::attach();
    DowDevice d = find_eeprom();
    dow_open_count = 1;  // another user holds the bus
    auto before = hw::onewire_bus::counts();
    uint32_t t0 = rtems_clock_ticks_since_boot();
    uint8_t b[8];
    EXPECT_EQ(dow_read_eeprom(&d, b, 0, 8), -1);
    uint32_t waited = rtems_clock_ticks_since_boot() - t0;
    // The driver waits for the lock for a limited time, between 13000 and 14100 ticks here, and
    // then gives up.
    EXPECT_GE(waited, 13000u);
    EXPECT_LE(waited, 14100u);
    EXPECT_EQ(hw::onewire_bus::counts().resets, before.resets);  // nothing sent
    EXPECT_EQ(dow_open_count, 1u);  // and the other user's lock kept
    // Drops the hold on behalf of the other user, after which the same read goes through.
    dow_close_device();
    EXPECT_EQ(dow_read_eeprom(&d, b, 0, 8), 8);
    unboard();
  });
}

TEST(Ds2431, MemoryKeptAcrossABoardReset) {
  // mkstemp replaces the X characters in place, so path points into name, which has to live until
  // the end of the test.
  std::string name = testenv::temp_root() + "/ds2431_XXXXXX";
  char* path = name.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Only the unique name is wanted; the model is to start without an existing file.
  std::remove(path);
  hw::ds2431::Config c;
  c.file = path;
  const uint8_t x[5] = {9, 8, 7, 6, 5};
  testenv::run_in_executive([&] {
    board();
    hw::ds2431::attach(c);
    DowDevice d = find_eeprom();
    EXPECT_EQ(dow_write_eeprom(&d, x, 40, 5), 5);
    unboard();
  });
  // A second run with a newly attached device: only the file can carry the five bytes across.
  testenv::run_in_executive([&] {
    board();
    hw::ds2431::attach(c);
    DowDevice d = find_eeprom();
    uint8_t back[5] = {};
    EXPECT_EQ(dow_read_eeprom(&d, back, 40, 5), 5);
    EXPECT_EQ(std::memcmp(back, x, 5), 0);
    unboard();
  });
  std::remove(path);
}

}  // namespace
