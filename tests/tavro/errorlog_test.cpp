// The error log: its file by its bytes, repeats, the ring of 49 entries,
// clearing, persistence across a reset and a kill, and the printed forms
// and actions of the error classes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware/ossi/ossi_clock.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::le32;
using tavrotest::read_file;
using tavrotest::run;
using tavrotest::run_child;
using tavrotest::Board;

constexpr uint32_t kLogOnly = 0x01070055;  // class 1: logged, neither printed nor acted on

std::vector<uint32_t> entries() {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < GetErrorLogSize(); ++i) {
    ErrorLogEntry e{};
    EXPECT_EQ(ReadErrorLogEntry(i, &e), 0);
    v.push_back(e.code);
  }
  return v;
}

// The code of slot i as the file holds it.
uint32_t file_code(const std::vector<uint8_t>& f, uint32_t slot) { return le32(f, 40 + 24 * slot + 20); }

void set_clock(uint32_t seconds) {
  OssiTimeval tv{seconds, 0};
  ASSERT_EQ(_OssiClockSetTOD(&tv), 0);
}

TEST(ErrorLog, FreshFileByItsBytes) {
  run({}, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    EXPECT_EQ(InitErrorLog(0), 1);  // a second start changes nothing
    std::vector<uint8_t> f = read_file(ERRLOG_FILE_ID);
    ASSERT_EQ(f.size(), 1240u);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    const std::vector<uint8_t> head = {0x00, 0x76, 0x61, 0x54, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 12), head);
    EXPECT_EQ(le32(f, 12), build);
    EXPECT_EQ(le32(f, 16), 0u);
    // The index record: first 0, next 1 after the start marker.
    const std::vector<uint8_t> index = {20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xE5, 0xD2, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 20, f.begin() + 40), index);
    // Slot records 40 + 24 i: header, slot index, time, code.
    const std::vector<uint8_t> slot_head = {24, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x96, 0x40};
    for (uint32_t i = 0; i < ERRLOG_SLOTS; ++i) {
      EXPECT_EQ(std::vector<uint8_t>(f.begin() + 40 + 24 * i, f.begin() + 52 + 24 * i), slot_head) << i;
      EXPECT_EQ(le32(f, 52 + 24 * i), i);
    }
    EXPECT_EQ(file_code(f, 0), ERRLOG_MARK_START);
    EXPECT_EQ(file_code(f, 1), 0u);
    EXPECT_EQ(entries(), std::vector<uint32_t>{ERRLOG_MARK_START});
  });
}

TEST(ErrorLog, HundredRepeatsAreTheCodeAMarkerAndTheirCount) {
  run({}, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    for (int i = 0; i < 100; ++i) _ErrorFunctionShort(kLogOnly);
    EXPECT_EQ(entries(), (std::vector<uint32_t>{ERRLOG_MARK_START, kLogOnly, ERRLOG_MARK_REPEAT, 100}));
    // The count reaches the file when the burst ends.
    EXPECT_EQ(file_code(read_file(ERRLOG_FILE_ID), 3), 2u);
    _ErrorFunctionShort(kLogOnly + 1);
    std::vector<uint8_t> f = read_file(ERRLOG_FILE_ID);
    EXPECT_EQ(file_code(f, 3), 100u);
    EXPECT_EQ(file_code(f, 4), kLogOnly + 1);
  });
}

TEST(ErrorLog, RingKeepsFortyNineAndNeverAMarkerWithoutItsValue) {
  run({}, [] {
    set_clock(1700000000);
    ASSERT_EQ(InitErrorLog(0), 1);
    EXPECT_EQ(entries(), (std::vector<uint32_t>{ERRLOG_MARK_TIME, 1700000000, ERRLOG_MARK_START}));
    for (uint32_t i = 0; i < 46; ++i) _ErrorFunctionShort(kLogOnly + i);
    EXPECT_EQ(GetErrorLogSize(), 49u);
    // One more drops the oldest, the time marker, and with it its value.
    _ErrorFunctionShort(kLogOnly + 46);
    std::vector<uint32_t> e = entries();
    ASSERT_EQ(e.size(), 48u);
    EXPECT_EQ(e.front(), ERRLOG_MARK_START);
    EXPECT_EQ(e.back(), kLogOnly + 46);
    ErrorLogEntry next{};
    ASSERT_EQ(ReadErrorLogEntry(0xFFFF, &next), 0);  // the slot written next
    EXPECT_EQ(next.code, ERRLOG_MARK_TIME);  // the dropped marker, overwritten next
    _ErrorFunctionShort(kLogOnly + 47);
    EXPECT_EQ(GetErrorLogSize(), 49u);
  });
}

TEST(ErrorLog, ClearingKeepsTheSlotsInPlace) {
  std::string file = tavrotest::state_file("log-clear");
  Board s;
  s.backing_file = file;
  run(s, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    for (int round = 0; round < 5; ++round) {
      for (uint32_t i = 0; i < 20; ++i) _ErrorFunctionShort(kLogOnly + i);
      ClearErrorLog();
    }
    EXPECT_EQ(entries(), std::vector<uint32_t>{ERRLOG_CODE_CLEARED});
    for (uint32_t i = 0; i < 60; ++i) _ErrorFunctionShort(kLogOnly + i);
    EXPECT_EQ(read_file(ERRLOG_FILE_ID).size(), 1240u);
    EXPECT_EQ(CloseErrorLog(), 1);
  });
  s.write_boot_flash = false;
  run(s, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    std::vector<uint32_t> e = entries();
    ASSERT_EQ(e.size(), 49u);
    EXPECT_EQ(e[47], kLogOnly + 59);
    EXPECT_EQ(e[48], ERRLOG_MARK_START);
  });
  std::remove(file.c_str());
}

TEST(ErrorLog, DamagedFilesAreMadeFresh) {
  run({}, [] {
    tavrotest::write_file(ERRLOG_FILE_ID, std::vector<uint8_t>(1240, 0x55));  // wrong magic
    set_clock(1700000000);
    ASSERT_EQ(InitErrorLog(0), 1);
    EXPECT_EQ(entries(), (std::vector<uint32_t>{ERRLOG_MARK_TIME, 1700000000, ERRLOG_MARK_START}));
    EXPECT_EQ(read_file(ERRLOG_FILE_ID).size(), 1240u);
    ASSERT_EQ(CloseErrorLog(), 1);
    std::vector<uint8_t> f = read_file(ERRLOG_FILE_ID);
    f[40 + 24 * 3 + 4] ^= 1;  // a slot header's CRC no longer holds
    tavrotest::write_file(ERRLOG_FILE_ID, f);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(InitErrorLog(0), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: Could not map error log"), std::string::npos) << out;
    EXPECT_EQ(GetErrorLogSize(), 3u);  // fresh: a time marker pair and the start marker
    ASSERT_EQ(CloseErrorLog(), 1);
    // A slot record for slot 60 is passed over; a file cut short is fresh.
    f = read_file(ERRLOG_FILE_ID);
    std::vector<uint8_t> far(24, 0);
    CfgRecHeaderToBuffer(24, ERRLOG_REC_SLOT, far.data());
    far[12] = 60;
    far[20] = 0x77;
    f.insert(f.end(), far.begin(), far.end());
    tavrotest::write_file(ERRLOG_FILE_ID, f);
    ASSERT_EQ(InitErrorLog(0), 1);
    EXPECT_EQ(GetErrorLogSize(), 6u);
    ASSERT_EQ(CloseErrorLog(), 1);
    tavrotest::write_file(ERRLOG_FILE_ID, std::vector<uint8_t>(f.begin(), f.begin() + 30));
    ASSERT_EQ(InitErrorLog(0), 1);
    EXPECT_EQ(entries(), (std::vector<uint32_t>{ERRLOG_MARK_TIME, 1700000000, ERRLOG_MARK_START}));
    EXPECT_EQ(read_file(ERRLOG_FILE_ID).size(), 1240u);
  });
}

TEST(ErrorLog, EntriesSurviveAResetAndAKill) {
  std::string file = tavrotest::state_file("log-kill");
  Board s;
  s.backing_file = file;
  int r = run_child(s, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    _ErrorFunctionShort(kLogOnly);
    _ErrorFunctionShort(kLogOnly + 1);
    // A class 3 report resets the board, with its entry on flash first.
    _ErrorFunctionLong(0x03010203, "a reset");
  });
  EXPECT_EQ(r, tavrotest::kChildReset);
  s.write_boot_flash = false;
  r = run_child(s, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    _ErrorFunctionShort(kLogOnly + 2);
    tavrotest::flush();
    kill(getpid(), SIGKILL);
  });
  EXPECT_EQ(r, -SIGKILL);
  run(s, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    EXPECT_EQ(entries(), (std::vector<uint32_t>{ERRLOG_MARK_START, kLogOnly, kLogOnly + 1, 0x03010203,
                                                ERRLOG_MARK_START, kLogOnly + 2, ERRLOG_MARK_START}));
  });
  std::remove(file.c_str());
}

struct ClassCase {
  uint32_t code;
  const char* printed;  // null: nothing
  int end;              // how the board ends
};

TEST(ErrorLog, EachClassPrintsItsFormAndActs) {
  const ClassCase cases[] = {
      {0x00070004, "Warning 0x70004: the text", 0},
      {0x01070004, nullptr, 0},
      {0x02070002, "Fatal Error/Reset 0x2070002: the text", tavrotest::kChildReset},
      {0x03030001, "Fatal Error/Reset 0x3030001: the text", tavrotest::kChildReset},
      {0x04000014, "Fatal Error/Halt: 0x4000014: the text", tavrotest::kChildReset},  // halting resets the chip
      {0x06010012, "Fatal Error/Reset 0x6010012 on Quenel 1: the text", tavrotest::kChildReset},
  };
  for (const ClassCase& c : cases) {
    std::string file = tavrotest::state_file("log-class");
    Board s;
    s.backing_file = file;
    ::testing::internal::CaptureStdout();
    int r = run_child(s, [&] {
      ASSERT_EQ(InitErrorLog(0), 1);
      _ErrorFunctionLong(c.code, "the text");
      _ErrorFunctionShort(kLogOnly);  // reached only when the class goes on
    });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.end) << std::hex << c.code;
    if (c.printed != nullptr) {
      EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("the text"), std::string::npos) << out;
    }
    s.write_boot_flash = false;
    run(s, [&] {
      ASSERT_EQ(InitErrorLog(0), 1);
      std::vector<uint32_t> want{ERRLOG_MARK_START, c.code};
      if (c.end == 0) want.push_back(kLogOnly);
      want.push_back(ERRLOG_MARK_START);
      EXPECT_EQ(entries(), want) << std::hex << c.code;
    });
    std::remove(file.c_str());
  }
  // The application's entry puts its module byte in.
  run({}, [] {
    ASSERT_EQ(InitErrorLog(0), 1);
    _TavroErrorFunctionShort(0x01000005);
    EXPECT_EQ(entries().back(), 0x01100005u);
  });
}

}  // namespace
