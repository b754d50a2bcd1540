// The NOR flash chip models: write-through to the backing file, power cuts
// in the middle of programs and erases, and the command-set details the
// drivers do not reach.
#include "platform/hw/norflash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/storage/fda.h"
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "tests/storage_flash/flash_env.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace nf = hw::norflash;

namespace {

constexpr uint32_t kBase = flashenv::kBase;

std::string temp_file(const char* tag) {
  std::string p = testenv::temp_path(std::string("norflash-test-") + tag + "-" + std::to_string(getpid()) + ".bin");
  unlink(p.c_str());
  return p;
}

std::vector<uint8_t> file_bytes(const std::string& path, uint32_t off, size_t n) {
  std::vector<uint8_t> v(n);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, v.data(), n, off), ssize_t(n));
  close(fd);
  return v;
}

void amd_program(uint32_t off, uint16_t v) {
  hw::wr16(kBase + 0xAAA, 0xAA);
  hw::wr16(kBase + 0x1554, 0x55);
  hw::wr16(kBase + 0xAAA, 0xA0);
  hw::wr16(kBase + off, v);
}

void amd_wait() {
  for (;;) {
    uint16_t a = hw::rd16(kBase);
    uint16_t b = hw::rd16(kBase);
    if (((a ^ b) & 0x40) == 0) return;
  }
}

TEST(NorFlash, ChangesAreInTheFileAsSoonAsTheyHappen) {
  std::string path = temp_file("wt");
  testenv::run_in_executive([&] {
    nf::Chip* chip = nf::attach(flashenv::amd_2m(path));
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(file_bytes(path, 0x30000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));  // a new file is erased
    amd_program(0x30000, 0x1234);
    amd_wait();
    EXPECT_EQ(file_bytes(path, 0x30000, 2), (std::vector<uint8_t>{0x34, 0x12}));  // no detach needed
    amd_program(0x30002, 0x00FF);
    amd_wait();
    amd_program(0x30002, 0xFF0F);  // programming only clears bits
    // Asking for a 0 to become a 1 runs out of time: DQ5, until a reset.
    uint16_t st = 0;
    for (int i = 0; i < 100000 && !(st & 0x20); ++i) st = hw::rd16(kBase);
    EXPECT_TRUE(st & 0x20);
    hw::wr16(kBase, 0xF0);
    EXPECT_EQ(hw::rd16(kBase + 0x30002), 0x000F);
    nf::detach(chip);
    chip = nf::attach(flashenv::amd_2m(path));
    EXPECT_EQ(hw::rd16(kBase + 0x30000), 0x1234);
    EXPECT_EQ(hw::rd16(kBase + 0x30002), 0x000F);
    nf::detach(chip);
  });
  unlink(path.c_str());
}

TEST(NorFlash, APowerCutDuringAnEraseLeavesItPartlyDone) {
  std::string path = temp_file("erase");
  testenv::run_in_executive([&] {
    flashenv::attach_board();
    nf::Config cfg = flashenv::j3_4m(path);
    cfg.sector_erase_ns = 16000000;  // 16 slices of 1 ms
    nf::Chip* chip = nf::attach(cfg);
    std::vector<uint8_t> zeros(0x20000, 0);
    nf::poke(chip, 0x40000, zeros.data(), zeros.size());
    fda_init();
    FdaDevice* dev = fda_open(kBase);
    uint32_t list[1] = {2};
    ASSERT_EQ(fda_erase(dev, list, 1, FDA_NOSUSPEND), 0);
    nf::cut_power_at(chip, cpu::now_ns() + 8500000);  // in the ninth slice
    rtems_task_wake_after(20);
    EXPECT_FALSE(nf::powered(chip));
    EXPECT_EQ(hw::rd16(kBase + 0x40000), 0x0080);      // a dead chip reads a constant
    hw::wr16(kBase, 0x70);                              // and ignores writes
    auto img = file_bytes(path, 0x40000, 0x20000);
    unsigned erased = 0;
    unsigned untouched = 0;
    unsigned mixed = 0;
    for (uint32_t s = 0; s < 16; ++s) {
      unsigned ff = 0;
      unsigned zero = 0;
      for (uint32_t i = 0; i < 0x2000; ++i) {
        uint8_t b = img[s * 0x2000 + i];
        ff += b == 0xFF;
        zero += b == 0x00;
      }
      if (ff == 0x2000) {
        ++erased;
      } else if (zero == 0x2000) {
        ++untouched;
      } else {
        ++mixed;
      }
    }
    EXPECT_EQ(erased, 8u);
    EXPECT_EQ(mixed, 1u);
    EXPECT_EQ(untouched, 7u);
    fda_close(dev);
    fda_shutdown();
    nf::detach(chip);
  });
  unlink(path.c_str());
}

TEST(NorFlash, APowerCutDuringAProgramProgramsPartOfTheBits) {
  testenv::run_in_executive([] {
    nf::Config cfg = flashenv::amd_2m();
    cfg.word_program_ns = 100000;
    nf::Chip* chip = nf::attach(cfg);
    unsigned partial = 0;
    for (uint32_t w = 0; w < 16; ++w) {
      nf::cut_power_after_writes(chip, 4);  // the data cycle of the program
      amd_program(0x40000 + 2 * w, 0x0000);
      EXPECT_FALSE(nf::powered(chip));
      uint16_t v = 0;
      nf::peek(chip, 0x40000 + 2 * w, &v, 2);
      partial += v != 0x0000 && v != 0xFFFF;
      nf::detach(chip);
      chip = nf::attach(cfg);  // in memory: erased again
    }
    EXPECT_GE(partial, 12u);
    nf::detach(chip);
  });
}

TEST(NorFlash, AmdStatusBitsDuringAnErase) {
  testenv::run_in_executive([] {
    nf::Config cfg = flashenv::amd_2m();
    nf::Chip* chip = nf::attach(cfg);
    hw::wr16(kBase + 0xAAA, 0xAA);
    hw::wr16(kBase + 0x1554, 0x55);
    hw::wr16(kBase + 0xAAA, 0x80);
    hw::wr16(kBase + 0xAAA, 0xAA);
    hw::wr16(kBase + 0x1554, 0x55);
    hw::wr16(kBase + 0x50000, 0x30);
    uint16_t a = hw::rd16(kBase + 0x50000);
    uint16_t b = hw::rd16(kBase + 0x50000);
    EXPECT_EQ((a ^ b) & 0x44, 0x44);   // DQ6 and DQ2 toggle in the erasing sector
    EXPECT_EQ(b & 0x08, 0);            // DQ3: still in the window for more sectors
    cpu::advance_ns(100000);
    a = hw::rd16(kBase + 0x10000);
    b = hw::rd16(kBase + 0x10000);
    EXPECT_EQ((a ^ b) & 0x44, 0x40);   // only DQ6 elsewhere
    EXPECT_EQ(b & 0x08, 0x08);         // the erase has started
    hw::wr16(kBase, 0xB0);
    cpu::advance_ns(50000);
    EXPECT_EQ(hw::rd16(kBase + 0x10000), 0xFFFF);  // suspended: array data elsewhere
    a = hw::rd16(kBase + 0x50000);
    b = hw::rd16(kBase + 0x50000);
    EXPECT_EQ((a ^ b) & 0x44, 0x04);   // DQ2 alone in the suspended sector
    hw::wr16(kBase, 0x30);
    EXPECT_TRUE(nf::busy(chip));
    nf::detach(chip);
  });
}

void amd_erase(uint32_t off) {
  hw::wr16(kBase + 0xAAA, 0xAA);
  hw::wr16(kBase + 0x1554, 0x55);
  hw::wr16(kBase + 0xAAA, 0x80);
  hw::wr16(kBase + 0xAAA, 0xAA);
  hw::wr16(kBase + 0x1554, 0x55);
  hw::wr16(kBase + off, 0x30);
}

bool amd_toggling() { return ((hw::rd16(kBase) ^ hw::rd16(kBase)) & 0x40) != 0; }

TEST(NorFlash, APollingLoopWaitsForTheEndOfAnEraseWithoutSpinning) {
  testenv::run_in_executive([] {
    nf::Chip* chip = nf::attach(flashenv::amd_2m());
    uint64_t t0 = cpu::now_ns();
    amd_erase(0x50000);
    uint32_t reads = 0;
    while (amd_toggling()) reads += 2;
    // The erase time and its window pass as they would, but the loop costs
    // a few reads per tick instead of one per scheduling point.
    EXPECT_GE(cpu::now_ns() - t0, 150050000u);
    EXPECT_LT(cpu::now_ns() - t0, 151000000u);
    EXPECT_LT(reads, 2000u);
    EXPECT_FALSE(nf::busy(chip));
    EXPECT_EQ(hw::rd16(kBase + 0x50000), 0xFFFF);
    nf::detach(chip);
  });
}

// A driver that sleeps between its looks at the chip sees the erase end at
// the same tick whether time is fast or paced; paced, the CPU does not wait
// for the wall clock while the chip works.
TEST(NorFlash, ASleepingPollSeesTheEraseEndAtItsTickInPacedTimeToo) {
  for (bool fast : {true, false}) {
    uint32_t ticks = 0;
    uint64_t sleeps = 0;
    testenv::run_in_executive([&] {
      nf::Chip* chip = nf::attach(flashenv::amd_2m());
      uint64_t s0 = cpu::idle_sleeps();
      uint32_t t0 = rtems_clock_ticks_since_boot();
      amd_erase(0x50000);
      do {
        rtems_task_wake_after(10);
      } while (amd_toggling());
      ticks = rtems_clock_ticks_since_boot() - t0;
      sleeps = cpu::idle_sleeps() - s0;
      nf::detach(chip);
    }, {.fast = fast});
    EXPECT_EQ(ticks, 160u) << (fast ? "fast" : "paced");
    EXPECT_EQ(sleeps, 0u) << (fast ? "fast" : "paced");
  }
}

TEST(NorFlash, IntelRefusesBadSequencesAndLockedBlocks) {
  testenv::run_in_executive([] {
    nf::Chip* chip = nf::attach(flashenv::p33_bottom());
    // P33 blocks power up locked.
    hw::wr16(kBase + 0x20000, 0xE8);
    hw::wr16(kBase + 0x20000, 0);
    hw::wr16(kBase + 0x20000, 0x1234);
    hw::wr16(kBase + 0x20000, 0xD0);
    EXPECT_EQ(hw::rd16(kBase) & 0xBA, 0x92);  // ready, program error, block locked
    hw::wr16(kBase, 0x50);
    hw::wr16(kBase + 0x20000, 0x60);
    hw::wr16(kBase + 0x20000, 0xD0);
    // A word outside the buffer window: improper sequence.
    hw::wr16(kBase + 0x20000, 0xE8);
    hw::wr16(kBase + 0x20000, 1);
    hw::wr16(kBase + 0x20000, 0x1111);
    hw::wr16(kBase + 0x20040, 0x2222);
    hw::wr16(kBase + 0x20000, 0xD0);
    EXPECT_EQ(hw::rd16(kBase) & 0xB0, 0xB0);
    hw::wr16(kBase, 0x50);
    hw::wr16(kBase, 0xFF);
    EXPECT_EQ(hw::rd16(kBase + 0x20000), 0xFFFF);
    hw::wr16(kBase, 0x90);
    EXPECT_EQ(hw::rd16(kBase), 0x89);
    EXPECT_EQ(hw::rd16(kBase + 2), 0x8820);
    EXPECT_EQ(hw::rd16(kBase + 0x20004), 0);      // unlocked
    EXPECT_EQ(hw::rd16(kBase + 0x40004), 1);      // still locked
    nf::detach(chip);
  });
}

}  // namespace
