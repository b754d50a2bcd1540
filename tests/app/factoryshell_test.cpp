// The factory shell's commands and their answers, what each leaves in the
// tag stores, the requests it records, bad input that changes nothing, and
// the erase of the system partition.  Typing at the shell on a console is
// the system tests' (tests/system/console_system_test.cpp).
#include "firmware/app/factoryshell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/ossi/ossi_file.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "platform/hw/ds1340.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

std::string answer(const std::string& line, bool* exit = nullptr) {
  bool done = false;
  testing::internal::CaptureStdout();
  FactoryShellCommand(line.c_str(), exit != nullptr ? exit : &done);
  return testing::internal::GetCapturedStdout();
}

std::vector<uint8_t> tag(uint32_t id, uint32_t store) {
  uint8_t b[256];
  int n = _systag_read_ext(id, b, sizeof b, store);
  return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(b, b + n);
}

// The tag commands, in a sequence whose each line sees what the ones
// before it left; a refused line leaves the stores as they were.
TEST(FactoryShell, TagCommands) {
  const std::string pairs64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "a5";
    return s;
  }();
  struct Step {
    std::string line;
    std::string answer;
  } steps[] = {
      {"systag_write flash 10 0102ff", "OK\n"},
      {"systag_read flash 10", "OK   0102ff\n"},
      {"systag_read any 10", "OK   0102ff\n"},
      {"systag_read eeprom 10", "FAIL Tag missing\n"},
      {"systag_read flash 311", "FAIL Tag missing\n"},
      {"systag_read disk 10", "FAIL\n"},
      {"systag_write ram 320 01 02", "OK\n"},
      {"systag_read ram 320", "OK   0102\n"},
      {"systag_write mainflash 321 ab", "OK\n"},  // a word that contains the store's name
      // Refused, and nothing written.
      {"systag_write any 311 01", "FAIL\n"},
      {"systag_write flash 311 012", "FAIL\n"},
      {"systag_write flash 311 01zz", "FAIL\n"},
      {"systag_write flash 311", "FAIL\n"},
      {"systag_write flash 311 " + pairs64 + "a5", "FAIL\n"},
      {"systag_write flash 1z 01", "FAIL\n"},
      {"systag_write flash 10000 01", "FAIL\n"},
      {"systag_write disk 311 01", "FAIL\n"},
      {"systag_write", "FAIL\n"},
      {"systag_read flash", "FAIL\n"},
      {"systag_read flash 311", "FAIL Tag missing\n"},
      // The most a line carries.
      {"systag_write flash 312 " + pairs64, "OK\n"},
      {"systag_read flash 312", "OK   " + pairs64 + "\n"},
      {"systag_clear any", "FAIL\n"},
      // Only the EEPROM can be cleared, and this board has none.
      {"systag_clear ram", "FAIL\n"},
      {"systag_clear eeprom", "FAIL\n"},
      {"systag_read ram 320", "OK   0102\n"},
      {"systag_read flash 10", "OK   0102ff\n"},
      {"systag_writex flash 10 01", "FAIL Unknown command\n"},
      {"hello", "FAIL Unknown command\n"},
  };
  apptest::run(Board{}, [&] {
    for (const Step& s : steps) EXPECT_EQ(answer(s.line), s.answer) << s.line;
    EXPECT_EQ(tag(0x10, SYSTAG_STORE_FLASH), (std::vector<uint8_t>{0x01, 0x02, 0xFF}));
    EXPECT_EQ(tag(0x321, SYSTAG_STORE_FLASH), (std::vector<uint8_t>{0xAB}));
    EXPECT_EQ(tag(0x311, SYSTAG_MASK_ALL), std::vector<uint8_t>{});
    EXPECT_EQ(tag(0x312, SYSTAG_STORE_FLASH).size(), 64u);
    const std::string stat = answer("systag_stat");
    uint32_t total = 0, free_bytes = 0;
    ASSERT_EQ(_systag_stat(&total, &free_bytes), 0);
    EXPECT_EQ(stat, "OK size=" + std::to_string(total) + " free=" + std::to_string(free_bytes) + "\n");
  });
}

// The requests wait in the record for the start; "exit" ends the loop.
TEST(FactoryShell, RequestsAreRecorded) {
  apptest::run(Board{}, [] {
    factoryShellData = FactoryShellData{};
    EXPECT_EQ(answer("time_set 65a0bc00"), "OK\n");
    EXPECT_EQ(factoryShellData.time_value, 0x65A0BC00u);
    EXPECT_NE(factoryShellData.time_ticks, 0u);
    for (const char* bad : {"time_set", "time_set 12345678 9", "time_set 123456789", "time_set noon"}) {
      EXPECT_EQ(answer(bad), "FAIL\n") << bad;
    }
    EXPECT_EQ(factoryShellData.time_value, 0x65A0BC00u);
    EXPECT_EQ(answer("bist"), "OK\n");
    EXPECT_EQ(factoryShellData.bist, 1u);
    EXPECT_EQ(answer("ffs_erase"), "OK\n");
    EXPECT_EQ(factoryShellData.erase, 1u);
    hw::ds1340::set_time({2024, 1, 12, 4, 0, 0, 5});
    EXPECT_EQ(answer("clock_halt"), "OK\n");
    EXPECT_FALSE(hw::ds1340::running());
    bool exit = false;
    EXPECT_EQ(answer("exit", &exit), "OK\n");
    EXPECT_TRUE(exit);
  });
  // Without the clock chip the halt fails.
  Board b;
  b.board_devices = false;
  apptest::run(b, [] { EXPECT_EQ(answer("clock_halt"), "FAIL\n"); });
}

// "ffs_erase" empties the system partition, and only it.
TEST(FactoryShell, EraseEmptiesTheSystemPartition) {
  for (uint32_t erase : {0u, 1u}) {
    apptest::run(Board{}, [erase] {
      const std::vector<uint8_t> data = {1, 2, 3};
      for (uint32_t id : {0x100u, 0x101u}) ASSERT_EQ(ffs_write(PARTTAB_SYS0, id, 0, data.data(), 3), 3);
      ASSERT_EQ(ffs_write(PARTTAB_USR1, 0x200, 0, data.data(), 3), 3);
      factoryShellData = FactoryShellData{};
      factoryShellData.erase = erase;
      EvalFactoryShell();
      uint32_t ids[4];
      EXPECT_EQ(ffs_readdir(PARTTAB_SYS0, 0, 4, ids) > 0, erase == 0);
      EXPECT_EQ(ffs_readdir(PARTTAB_USR1, 0, 4, ids), 1);
    });
  }
}

// Without a console of the board (standard input is no terminal) the
// offer is the line alone and the start goes on.
TEST(FactoryShell, OfferedWithoutATerminal) {
  apptest::run(Board{}, [] {
    factoryShellData.bist = 1;
    testing::internal::CaptureStdout();
    StartFactoryShell();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nStarting application" + std::string(39, ' ') + "Passed\n");
    EXPECT_EQ(factoryShellData.bist, 0u);
  });
}

}  // namespace
