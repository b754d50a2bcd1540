// Flash device access and the two chip drivers, against the chip models.
#include "firmware/storage/fda.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "firmware/board/qn7k_hw.h"
#include "firmware/storage/fda_28fxxxj3.h"
#include "firmware/storage/fda_29fxxx.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/mpmc.h"
#include "tests/storage_flash/flash_env.h"
#include "tests/support/exec_fixture.h"

namespace nf = hw::norflash;

namespace {

// The drivers spin on the chip while they wait for an erase, so the tests
// use short erases.
void with_chip(nf::Config cfg, const std::function<void(nf::Chip*, FdaDevice*)>& body) {
  cfg.sector_erase_ns = 5000000;
  // The chip model is attached before fda_init and fda_open, since the open identifies the chip
  // over the bus. It is detached last, after the driver has let go of it.
  testenv::run_in_executive([&] {
    flashenv::attach_board();
    nf::Chip* chip = nf::attach(cfg);
    ASSERT_NE(chip, nullptr);
    ASSERT_EQ(fda_init(), 0);
    FdaDevice* dev = fda_open(cfg.base);
    ASSERT_NE(dev, nullptr);
    // The body borrows the device with one open counted. Whatever it opens itself it must close,
    // or the fda_shutdown below fails with EBUSY.
    body(chip, dev);
    EXPECT_EQ(fda_close(dev), 0);
    EXPECT_EQ(fda_shutdown(), 0);
    nf::detach(chip);
  });
}

// Reads the model directly and not through fda_read, so a test can check what the driver wrote by
// independent means. off counts from the start of the chip, not from its bus address.
std::vector<uint8_t> peek(nf::Chip* chip, uint32_t off, size_t n) {
  std::vector<uint8_t> v(n);
  nf::peek(chip, off, v.data(), n);
  return v;
}

TEST(FdaOpen, FindsTheDriverAndTheLayoutOfEachKnownChip) {
  struct Case {
    uint16_t mfr, dev;
    // first and last are the sizes of the end sectors, which tell a top boot chip from a bottom
    // boot one. The P33 has 63 blocks of 0x20000 and four of 0x8000, together 67 sectors and
    // 0x800000 bytes.
    uint32_t sectors, size, first, last;
  } cases[] = {
      {0x01, 0x2258, 19, 0x100000, 0x4000, 0x10000},
      {0x01, 0x22D8, 35, 0x200000, 0x4000, 0x10000},
      {0x04, 0x22D7, 128, 0x800000, 0x10000, 0x10000},
      {0x89, 0x0016, 32, 0x400000, 0x20000, 0x20000},
      {0x89, 0x881D, 67, 0x800000, 0x20000, 0x8000},   // P33 top boot
      {0x89, 0x8820, 67, 0x800000, 0x8000, 0x20000},   // P33 bottom boot
  };
  for (const Case& c : cases) {
    with_chip(flashenv::chip(c.mfr, c.dev), [&](nf::Chip*, FdaDevice* dev) {
      FdaDevInfo info{};
      ASSERT_EQ(fda_devinfo(dev, &info), 0);
      EXPECT_EQ(info.id, flashenv::kBase);
      EXPECT_EQ(info.manufacturer, c.mfr);
      EXPECT_EQ(info.device, c.dev);
      EXPECT_EQ(info.sectors, c.sectors);
      EXPECT_EQ(info.size, c.size);
      EXPECT_EQ(info.endurance, 100000u);
      FdaSecInfo first{};
      FdaSecInfo last{};
      ASSERT_EQ(fda_secinfo(dev, 0, &first), 0);
      ASSERT_EQ(fda_secinfo(dev, c.sectors - 1, &last), 0);
      EXPECT_EQ(first.size, c.first);
      EXPECT_EQ(last.size, c.last);
      // The last sector must end exactly at the device size, which catches a layout whose sector
      // sizes do not add up.
      EXPECT_EQ(last.offset + last.size, c.size);
      EXPECT_EQ(fda_offset2sector(dev, c.size - 1), int32_t(c.sectors - 1));
      // Cleared first, so the EINVAL below can only come from this call.
      errno = 0;
      EXPECT_EQ(fda_offset2sector(dev, c.size), -1);
      EXPECT_EQ(errno, EINVAL);
    });
  }
}

// Only the start of a flash window (static-memory banks 1-3) can hold a
// chip: any other id is refused before a command reaches the bus.
TEST(FdaOpen, IdsOutsideTheFlashWindowsAreRefused) {
  testenv::run_in_executive([] {
    flashenv::attach_board();
    nf::Chip* chip = nf::attach(flashenv::amd_2m());
    ASSERT_EQ(fda_init(), 0);
    for (uint32_t id : {0xFF000002u, 0x53000800u, 0x04100000u, 0x04000002u, 0u, 0x10000000u}) {
      errno = 0;
      EXPECT_EQ(fda_open(id), nullptr) << std::hex << id;
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(fda_data.devices, nullptr);
    // Identifying a chip takes command writes, so a count of zero shows that the ids were turned
    // down before any probing.
    EXPECT_EQ(nf::stats(chip).bus_writes, 0u);
    FdaDevice* dev = fda_open(flashenv::kBase);
    EXPECT_NE(dev, nullptr);
    fda_close(dev);
    EXPECT_EQ(fda_shutdown(), 0);
    nf::detach(chip);
  });
}

TEST(FdaOpen, UnknownChipFailsWithNoDeviceAndLeavesNothingOpen) {
  testenv::run_in_executive([] {
    flashenv::attach_board();
    nf::Config cfg = flashenv::amd_2m();
    // The manufacturer stays a known one and the device code alone is unknown, so the match has to
    // use both.
    cfg.device = 0x1234;
    nf::Chip* chip = nf::attach(cfg);
    ASSERT_EQ(fda_init(), 0);
    errno = 0;
    EXPECT_EQ(fda_open(flashenv::kBase), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(fda_data.devices, nullptr);
    // Succeeds because the failed open left no record; with a device open it would return -1 and
    // EBUSY.
    EXPECT_EQ(fda_shutdown(), 0);
    nf::detach(chip);
  });
}

TEST(FdaOpen, SecondOpenSharesTheRecordUntilTheLastClose) {
  with_chip(flashenv::amd_2m(), [](nf::Chip*, FdaDevice* dev) {
    FdaDevice* again = fda_open(flashenv::kBase);
    EXPECT_EQ(again, dev);
    EXPECT_EQ(dev->open_count, 2u);
    errno = 0;
    // Refused while the device is open, and the device stays usable afterwards.
    EXPECT_EQ(fda_shutdown(), -1);
    EXPECT_EQ(errno, EBUSY);
    // Lowers the count from 2 to 1 and leaves the record in place, as the read through dev then
    // shows.
    EXPECT_EQ(fda_close(again), 0);
    uint8_t b = 0;
    EXPECT_EQ(fda_read(dev, 5, 0, 1, &b, 0), 0);
    EXPECT_EQ(dev->open_count, 1u);
    // A caller's open routine gets a record of its own, completed the same way.
    FdaDevice* own = fda_open_noprobe(fda_29fxxx_open, flashenv::kBase, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, dev);
    EXPECT_EQ(own->open_count, 1u);
    EXPECT_EQ(fda_lock(own, 0), 0);
    EXPECT_EQ(fda_lock(own, 0), 0);  // the holder may take it again
    // Two locks need two unlocks; after the first one the device is still held.
    EXPECT_EQ(fda_unlock(own), 0);
    EXPECT_EQ(fda_unlock(own), 0);
    // This record is not shared with dev, so it needs its own close before with_chip shuts the
    // driver down.
    EXPECT_EQ(fda_close(own), 0);
  });
}

TEST(FdaArgs, RangesAreCheckedBeforeTheDriver) {
  with_chip(flashenv::amd_2m(), [](nf::Chip* chip, FdaDevice* dev) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The offset may go beyond the sector as long as the range stays in the device. The third case
    // starts four bytes before the end of sector 33 and puts its other four into sector 34, while
    // the second starts exactly at the device end and fails.
    struct Case {
      uint32_t sector, offset, len;
      int result;
    } cases[] = {
        {35, 0, 1, -1},              // no such sector
        {34, 0x10000, 1, -1},        // past the device end
        {33, 0x10000 - 4, 8, 0},     // runs on into the next sector
        {34, 0x10000 - 8, 8, 0},     // the last bytes of the device
    };
    for (const Case& c : cases) {
      errno = 0;
      EXPECT_EQ(fda_write(dev, c.sector, c.offset, c.len, buf, FDA_SYNC), c.result) << c.sector;
      if (c.result != 0) {
        EXPECT_EQ(errno, EINVAL);
      }
    }
    // From sector 4 on, sector n of this chip starts at (n - 3) x 0x10000. Sector 33 is thus at
    // 0x1E0000, and the write across the boundary began at 0x1F0000 - 4.
    EXPECT_EQ(peek(chip, 0x1F0000 - 4, 8), std::vector<uint8_t>(buf, buf + 8));
    EXPECT_EQ(fda_read(nullptr, 0, 0, 1, buf, 0), -1);
    EXPECT_EQ(fda_read(dev, 0, 0, 1, nullptr, 0), -1);
    uint32_t list[1] = {40};
    // Sector 40 does not exist on a chip with 35 sectors; the call after it shows that an empty
    // list is an error too, not a successful erase of nothing.
    EXPECT_EQ(fda_erase(dev, list, 1, 0), -1);
    EXPECT_EQ(fda_erase(dev, list, 0, 0), -1);
  });
}

TEST(Amd, OddWritesPairBytesWithTheFlashNextToThem) {
  with_chip(flashenv::amd_2m(), [](nf::Chip* chip, FdaDevice* dev) {
    uint8_t pre[2] = {0x12, 0xFF};
    nf::poke(chip, 0x10000 + 10, pre, 1);  // the byte below the odd offset holds data
    uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    uint64_t before = nf::stats(chip).program_ops;
    // The bytes go to offsets 11, 12 and 13 of the sector. The chip is programmed in 16-bit words,
    // so the word at 10 becomes 12 A1, keeping the byte already there, and the word at 12 becomes
    // B2 C3.
    ASSERT_EQ(fda_write(dev, 4, 11, 3, data, FDA_SYNC | FDA_VERIFY), 0);
    EXPECT_EQ(nf::stats(chip).program_ops - before, 2u);  // the word below, one full word
    EXPECT_EQ(peek(chip, 0x10000 + 10, 5), (std::vector<uint8_t>{0x12, 0xA1, 0xB2, 0xC3, 0xFF}));
    // The same data again programs nothing.
    before = nf::stats(chip).program_ops;
    EXPECT_EQ(fda_write(dev, 4, 11, 3, data, FDA_SYNC | FDA_VERIFY), 0);
    EXPECT_EQ(nf::stats(chip).program_ops, before);
  });
}

TEST(Amd, BitsThatWouldNeedAnEraseAreRefused) {
  with_chip(flashenv::amd_2m(), [](nf::Chip* chip, FdaDevice* dev) {
    uint8_t zero[4] = {0, 0, 0, 0};
    ASSERT_EQ(fda_write(dev, 5, 0, 4, zero, FDA_SYNC), 0);
    // Programming can turn a 1 into a 0 but not back, so 0xFF over a zero byte would need an
    // erase.
    uint8_t ones[4] = {0xFF, 0, 0, 0};
    uint64_t before = nf::stats(chip).program_ops;
    errno = 0;
    EXPECT_EQ(fda_write(dev, 5, 0, 4, ones, FDA_CHECKBITS | FDA_SYNC), -1);
    EXPECT_EQ(errno, EINVAL);
    // With FDA_CHECKBITS the whole range is compared before the first program command, so a
    // refused write leaves the flash as it was.
    EXPECT_EQ(nf::stats(chip).program_ops, before);
    EXPECT_EQ(fda_write(dev, 5, 0, 4, ones, FDA_SYNC), -1);  // stopped at the first such word
  });
}

TEST(Amd, AccessElsewhereSuspendsARunningEraseAndAccessInsideWaits) {
  with_chip(flashenv::amd_2m(), [](nf::Chip* chip, FdaDevice* dev) {
    uint8_t data[16];
    for (int i = 0; i < 16; ++i) data[i] = uint8_t(i);
    // Sector 8 gets data to read while sector 6 is erasing. Sector 6 gets the same data, so that
    // the 0xFF found there later proves the erase.
    ASSERT_EQ(fda_write(dev, 8, 0, 16, data, FDA_SYNC), 0);
    ASSERT_EQ(fda_write(dev, 6, 0, 16, data, FDA_SYNC), 0);
    uint32_t list[1] = {6};
    // Without FDA_SYNC the call returns once the erase has started, which leaves the chip busy for
    // the accesses below.
    ASSERT_EQ(fda_erase(dev, list, 1, FDA_NOSUSPEND), 0);
    EXPECT_TRUE(nf::busy(chip));
    uint8_t got[16] = {};
    ASSERT_EQ(fda_read(dev, 8, 0, 16, got, 0), 0);
    EXPECT_EQ(std::memcmp(got, data, 16), 0);
    ASSERT_EQ(fda_write(dev, 9, 0, 16, data, FDA_SYNC | FDA_VERIFY), 0);
    auto st = nf::stats(chip);
    // One suspension for the read of sector 8 and one for the write to sector 9, whose verify pass
    // needs no further one. As many resumes mean that the erase was left running after both
    // accesses.
    EXPECT_EQ(st.suspends, 2u);
    EXPECT_EQ(st.resumes, 2u);
    EXPECT_TRUE(nf::busy(chip));
    // A poll with NOWAIT fails while the erase runs; a plain read of the
    // erasing sector waits for it.
    uint8_t b = 0;
    EXPECT_EQ(fda_read(dev, 6, 0, 1, &b, FDA_NOWAIT), -1);
    ASSERT_EQ(fda_read(dev, 6, 0, 16, got, 0), 0);
    EXPECT_FALSE(nf::busy(chip));
    EXPECT_EQ(got[0], 0xFF);
    // The suspended erase was continued and not started anew, or the count would be higher.
    EXPECT_EQ(nf::stats(chip).sector_erases[6], 1u);
  });
}

TEST(Amd, ChipFailuresAreReportedAsIoErrors) {
  with_chip(flashenv::amd_2m(), [](nf::Chip* chip, FdaDevice* dev) {
    // Sector 8 starts at 0x50000, so the failure hits the second word of the write below.
    nf::inject_program_failure(chip, 0x50002);
    uint8_t data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    errno = 0;
    EXPECT_EQ(fda_write(dev, 8, 0, 8, data, FDA_SYNC | FDA_VERIFY), -1);
    EXPECT_EQ(errno, EIO);
    nf::inject_erase_failure(chip, 9);
    uint32_t list[1] = {9};
    errno = 0;
    EXPECT_EQ(fda_erase(dev, list, 1, FDA_SYNC | FDA_VERIFY), -1);
    EXPECT_EQ(errno, EIO);
    nf::clear_failures(chip);
    // The same sector erases once the fault is gone, so a failed erase must not leave the chip or
    // the driver stuck in an error state.
    EXPECT_EQ(fda_erase(dev, list, 1, FDA_SYNC | FDA_VERIFY), 0);
  });
}

TEST(Amd, ProtectedSectorsAreReportedAtOpen) {
  nf::Config cfg = flashenv::amd_2m();
  cfg.protected_sectors = {0, 2};
  with_chip(cfg, [](nf::Chip*, FdaDevice* dev) {
    for (uint32_t s = 0; s < 4; ++s) {
      FdaSecInfo si{};
      fda_secinfo(dev, s, &si);
      EXPECT_EQ((si.flags & FDA_SEC_PROTECTED) != 0, s == 0 || s == 2) << s;
    }
  });
}

TEST(Intel, BufferedWritesFollowTheBufferWindows) {
  with_chip(flashenv::j3_4m(), [](nf::Chip* chip, FdaDevice* dev) {
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x40 + i);
    auto before = nf::stats(chip);
    // Sector 1 starts at 0x20000. Offset 30 lies two bytes before a 32-byte boundary, so the first
    // chunk is two bytes, and the last two bytes fall into a window of their own.
    ASSERT_EQ(fda_write(dev, 1, 30, 100, data.data(), FDA_SYNC | FDA_VERIFY), 0);
    auto after = nf::stats(chip);
    // Chunks of 2, 32, 32, 32 and 2 bytes: five buffer programs, 50 words.
    EXPECT_EQ(after.program_ops - before.program_ops, 5u);
    EXPECT_EQ(after.words_programmed - before.words_programmed, 50u);
    EXPECT_EQ(peek(chip, 0x20000 + 30, 100), data);
    EXPECT_EQ(peek(chip, 0x20000 + 29, 1)[0], 0xFF);
    EXPECT_EQ(peek(chip, 0x20000 + 130, 1)[0], 0xFF);
    // An odd start and an odd length.
    uint8_t odd[3] = {1, 2, 3};
    // Bytes 201 to 203 take the words at 200 and 202. The odd start is filled up with 0xFF, which
    // programs no bits, so bytes 200 and 204 stay erased.
    ASSERT_EQ(fda_write(dev, 1, 201, 3, odd, FDA_SYNC | FDA_VERIFY), 0);
    EXPECT_EQ(peek(chip, 0x20000 + 200, 5), (std::vector<uint8_t>{0xFF, 1, 2, 3, 0xFF}));
  });
}

TEST(Intel, WriteDuringAnEraseSuspendsProgramsAndResumes) {
  with_chip(flashenv::j3_4m(), [](nf::Chip* chip, FdaDevice* dev) {
    uint32_t list[1] = {3};
    ASSERT_EQ(fda_erase(dev, list, 1, FDA_NOSUSPEND), 0);
    uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_EQ(fda_write(dev, 5, 0, 8, data, FDA_SYNC | FDA_VERIFY), 0);
    auto st = nf::stats(chip);
    // The write and its verify pass share one suspension.
    EXPECT_EQ(st.suspends, 1u);
    EXPECT_EQ(st.resumes, 1u);
    EXPECT_TRUE(nf::busy(chip));
    // NOSUSPEND on a write while the erase runs: it waits for the erase.
    ASSERT_EQ(fda_write(dev, 6, 0, 8, data, FDA_SYNC | FDA_NOSUSPEND), 0);
    EXPECT_FALSE(nf::busy(chip));
    // Still one, so the second write did wait for the erase and did not suspend it.
    EXPECT_EQ(nf::stats(chip).suspends, 1u);
  });
}

TEST(Intel, ChipErrorsAreRecordedAndReported) {
  with_chip(flashenv::j3_4m(), [](nf::Chip* chip, FdaDevice* dev) {
    // Sector 2 starts at 0x40000, so the third word of the write below fails.
    nf::inject_program_failure(chip, 0x40004);
    uint8_t data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    errno = 0;
    // No FDA_VERIFY is given: the error comes from the chip's own status and not from comparing
    // the data.
    EXPECT_EQ(fda_write(dev, 2, 0, 8, data, FDA_SYNC), -1);
    EXPECT_EQ(errno, EIO);
    FdaSecInfo si{};
    fda_secinfo(dev, 2, &si);
    EXPECT_TRUE(si.flags & FDA_SEC_PROGRAM_FAILED);
    nf::inject_erase_failure(chip, 7);
    uint32_t list[1] = {7};
    EXPECT_EQ(fda_erase(dev, list, 1, FDA_SYNC), -1);
    fda_secinfo(dev, 7, &si);
    EXPECT_TRUE(si.flags & FDA_SEC_ERASE_FAILED);
    // Started in the background, the failure shows in the sector flags
    // when the next access finds the chip ready.
    nf::inject_erase_failure(chip, 8);
    list[0] = 8;
    // Returns 0 although the erase is going to fail, since at this point it has only been started.
    ASSERT_EQ(fda_erase(dev, list, 1, FDA_NOSUSPEND), 0);
    // The loop polls with FDA_NOWAIT and sleeps ten ticks between tries, so the erase can end
    // without the task spinning.
    uint8_t b;
    while (fda_read(dev, 8, 0, 1, &b, FDA_NOWAIT) != 0) rtems_task_wake_after(10);
    fda_secinfo(dev, 8, &si);
    EXPECT_TRUE(si.flags & FDA_SEC_ERASE_FAILED);
  });
}

TEST(Intel, P33BlocksAreUnlockedAtOpen) {
  with_chip(flashenv::p33_bottom(), [](nf::Chip* chip, FdaDevice* dev) {
    FdaSecInfo si{};
    fda_secinfo(dev, 4, &si);
    // Four boot blocks of 0x8000 come first, so the first large block is sector 4 at 0x20000.
    EXPECT_EQ(si.offset, 0x20000u);
    uint8_t data[4] = {1, 2, 3, 4};
    // The first and last boot block and the first and last large block. A block still locked would
    // refuse the write.
    for (uint32_t s : {0u, 3u, 4u, 66u}) {
      EXPECT_EQ(fda_write(dev, s, 0, 4, data, FDA_SYNC | FDA_VERIFY), 0) << s;
    }
    uint32_t list[2] = {0, 66};
    EXPECT_EQ(fda_erase(dev, list, 2, FDA_SYNC | FDA_VERIFY), 0);
    EXPECT_EQ(nf::stats(chip).sector_erases[66], 1u);
  });
}

TEST(Intel, ReadsSetThePageBitOfTheBootBankOnlyForTheCopy) {
  with_chip(flashenv::j3_4m(), [](nf::Chip*, FdaDevice* dev) {
    // The value to find again at the end. The register writes are counted as well, because an
    // unchanged value alone would not show that the bit had been set in between.
    uint32_t before = hw::mpmc::reg(0x220);
    uint32_t writes = hw::mpmc::writes();
    uint8_t buf[16];
    ASSERT_EQ(fda_read(dev, 0, 0, 16, buf, 0), 0);
    EXPECT_EQ(hw::mpmc::writes() - writes, 2u);  // set, then restore
    EXPECT_EQ(hw::mpmc::reg(0x220), before);
  });
}

TEST(Intel, ResetHookLeavesTheBootFlashReadableWithNothingSuspended) {
  with_chip(flashenv::j3_4m(), [](nf::Chip* chip, FdaDevice* dev) {
    // The reset hook acts on the boot flash alone, so without this flag the test would prove
    // nothing.
    ASSERT_TRUE(fda_28fxxxj3_is_boot);
    uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(fda_write(dev, 1, 0, 4, data, FDA_SYNC), 0);
    uint32_t list[1] = {1};
    ASSERT_EQ(fda_erase(dev, list, 1, FDA_NOSUSPEND), 0);
    // 0xB0 is the suspend command. It goes straight to the bus, past the driver, so the driver's
    // own state does not show the suspension.
    hw::wr16(flashenv::kBase, 0xB0);  // suspended, as a reset may find it
    rtems_task_wake_after(1);
    bool saved = fda_28fxxxj3_is_boot;
    fda_28fxxxj3_is_boot = false;
    fda_28fxxxj3_reset_fn();  // no boot device: nothing happens
    // A suspended erase counts as busy in the model, so the hook left the chip untouched.
    EXPECT_TRUE(nf::busy(chip));
    fda_28fxxxj3_is_boot = saved;
    fda_28fxxxj3_reset_fn();
    EXPECT_FALSE(nf::busy(chip));
    // Read over the bus and not through the driver, which might switch the mode first. In another
    // mode the chip would return status or id data, and had the erase not finished, the bytes
    // written above could still be there.
    EXPECT_EQ(hw::rd16(flashenv::kBase + 0x20000), 0xFFFF);  // read-array mode, erased
  });
}

TEST(FdaDump, PrintsTheWriteAndItsBytes) {
  with_chip(flashenv::amd_2m(), [](nf::Chip*, FdaDevice* dev) {
    uint8_t data[3] = {0xAB, 0xCD, 0xEF};
    testing::internal::CaptureStdout();
    fda_write(dev, 4, 16, 3, data, FDA_SYNC | FDA_DUMP);
    std::string out = testing::internal::GetCapturedStdout();
    // The call line gives the sector, offset and length in decimal; the dump line gives the same
    // offset 16 in hex as 0010.
    EXPECT_NE(out.find(",4,16,3,"), std::string::npos) << out;
    EXPECT_NE(out.find(") -> 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FDA:0000 0010:ab cd ef \n"), std::string::npos) << out;
  });
}

// ---- rate limiter ----------------------------------------------------------

TEST(Tbf, RefillsTakesAndComputesTheWait) {
  TbfBucket b{};
  // The arguments are the tokens, the capacity, the rate and the current time. A capacity or a
  // rate of zero is refused.
  EXPECT_EQ(tbf_init(&b, 100, 0, 10, 0), -1);
  EXPECT_EQ(tbf_init(&b, 100, 1000, 0, 0), -1);
  ASSERT_EQ(tbf_init(&b, 100, 1000, 10, 50), 0);
  EXPECT_EQ(tbf_interval(&b, 0, 50), 0u);
  EXPECT_EQ(tbf_interval(&b, 60, 50), 0u);  // 40 left
  EXPECT_EQ(tbf_interval(&b, 100, 50), 6u); // (100 - 40 + 9) / 10
  // The refused request for 100 took nothing: tbf_interval either takes the full amount and
  // returns 0, or takes none and returns the wait.
  EXPECT_EQ(b.tokens, 40u);
  // Six time units at rate 10 add 60 to the 40 left, just enough for the 100 asked for, so the
  // wait computed above was exact.
  EXPECT_EQ(tbf_interval(&b, 100, 56), 0u); // refilled by 60
  EXPECT_EQ(b.tokens, 0u);
  EXPECT_EQ(tbf_get(&b, 500, 200), 500u);   // 1440 capped at 1000
  EXPECT_EQ(b.tokens, 500u);
  // Unlike tbf_interval, tbf_get hands out what there is: 500 of the 800 asked for.
  EXPECT_EQ(tbf_get(&b, 800, 200), 500u);
  // A zeroed bucket sets no limit, so requests pass in full.
  TbfBucket off{};
  EXPECT_EQ(tbf_interval(&off, 1u << 30, 0), 0u);
  EXPECT_EQ(tbf_get(&off, 77, 0), 77u);
  // A full bucket does not move its refill time; a long gap cannot wrap.
  ASSERT_EQ(tbf_init(&b, 1000, 1000, 10, 0), 0);
  tbf_interval(&b, 0, 500);
  EXPECT_EQ(b.last, 0u);
  // The gap of 100 times the rate is 0x6400000000, more than 32 bits hold. The refill has to stop
  // at the capacity and not at a wrapped product.
  ASSERT_EQ(tbf_init(&b, 0, 0xF0000000u, 0x10000000u, 0), 0);
  tbf_interval(&b, 0, 100);
  EXPECT_EQ(b.tokens, 0xF0000000u);
}

TEST(FdaRate, GroupsGetTheLifetimeRateAndTheLaterGroupWins) {
  with_chip(flashenv::amd_2m(), [](nf::Chip*, FdaDevice* dev) {
    // Sectors 4-19: 16 x 64 KiB = 1 MiB.
    uint8_t bm[8] = {0x0F, 0xFF, 0xF0, 0, 0, 0, 0, 0xFF};  // bits past sector 34 name nothing
    // The highest bit of byte 0 is sector 0, so 0x0F starts the group at sector 4 and the 0xF0 in
    // byte 2 ends it at sector 19.
    ASSERT_EQ(fda_rate_limit(dev, 0x53595330, bm, 8, FDA_LIFETIME_20Y), 0);
    FdaRateGroup* g = fda_rate_group(dev, 4);
    ASSERT_NE(g, nullptr);
    // The rate spreads the group's erase endurance over its lifetime: 1 MiB x 100000 erases over
    // 20 years, about 631 million seconds, gives 166 bytes a second.
    EXPECT_EQ(g->bucket.rate, 166u);
    EXPECT_EQ(g->bucket.tokens, 2u * 1024 * 1024);
    EXPECT_EQ(g->bucket.capacity, 0xF0000000u);
    EXPECT_EQ(fda_rate_group(dev, 3), nullptr);
    EXPECT_EQ(fda_rate_group(dev, 20), nullptr);
    // A second group takes sector 19; lifetime 0 on the first keeps its bucket.
    uint8_t bm2[3] = {0, 0, 0x10};
    // Bit 0x10 of byte 2 is sector 16 + 3 = 19. The sector leaves the first group, since it can
    // draw from one bucket only.
    ASSERT_EQ(fda_rate_limit(dev, 0x55535231, bm2, 3, FDA_LIFETIME_20Y), 0);
    EXPECT_NE(fda_rate_group(dev, 19), g);
    // An odd amount as a marker: setting the bucket up anew would overwrite it.
    g->bucket.tokens = 7;
    ASSERT_EQ(fda_rate_limit(dev, 0x53595330, bm, 1, 0), 0);
    EXPECT_EQ(g->bucket.tokens, 7u);
    EXPECT_EQ(fda_rate_limit(dev, 1, nullptr, 1, 0), -1);
    EXPECT_EQ(fda_rate_limit(dev, 1, bm, 0, 0), -1);
  });
}

TEST(FdaRate, ASlowedWriterSleepsWithTheDeviceLockGivenBack) {
  with_chip(flashenv::amd_2m(), [](nf::Chip* chip, FdaDevice* dev) {
    uint8_t bm[3] = {0x0F, 0xFF, 0xF0};
    ASSERT_EQ(fda_rate_limit(dev, 1, bm, 3, FDA_LIFETIME_20Y), 0);
    FdaRateGroup* g = fda_rate_group(dev, 4);
    g->bucket.tokens = 1000;
    // With the refill time set to now, no time already passed adds tokens, so the wait depends on
    // the 1000 alone.
    g->bucket.last = fda_time();
    std::vector<uint8_t> data(4096, 0x00);
    uint32_t t0 = fda_time();
    // Held nested, as the FFS holds it across calls.
    ASSERT_EQ(fda_lock(dev, 0), 0);
    // The task entry is a plain function pointer, so its lambda can capture nothing and shares
    // these statics with the test.
    static FdaDevice* s_dev;
    static bool s_read_ok;
    s_dev = dev;
    s_read_ok = false;
    rtems_id reader = 0;
    rtems_task_create(rtems_build_name('R', 'E', 'A', 'D'), 50, 4096, 0, 0, &reader);
    rtems_task_start(
        reader,
        [](rtems_task_argument) {
          // The delay lets the writer reach its wait first, so that the read has to get in while
          // the writer sleeps.
          rtems_task_wake_after(1000);
          uint8_t b;
          s_read_ok = fda_read(s_dev, 30, 0, 1, &b, 0) == 0;
          rtems_task_delete(RTEMS_SELF);
        },
        0);
    // The write takes the lock a second time on top of the one held here. Both levels must be
    // given back for the sleep, or the reader would stay blocked.
    ASSERT_EQ(fda_write(dev, 5, 0, 4096, data.data(), FDA_SYNC), 0);
    ASSERT_EQ(fda_unlock(dev), 0);
    // 3096 bytes are missing, and at 166 a second, rounded up, that is a wait of 19.
    uint32_t wait = (4096 - 1000 + 165) / 166;
    EXPECT_EQ(g->waited, wait);
    EXPECT_GE(fda_time() - t0, wait);
    EXPECT_TRUE(s_read_ok);  // the reader got the chip while the writer slept
    EXPECT_EQ(peek(chip, 0x20000, 4), std::vector<uint8_t>(4, 0));
  });
}

}  // namespace
