// The alarm log in NV area 772 and the node's file directory: a new log,
// repeated and cleared alarms, the ring's wrap, clearing with open alarms,
// a restart, the 60 s sync rule with its deferred sync, a stored area of
// another size, and the "Alarm Log" file's bounds and exclusive opens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redfile.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::sleep_ms;

std::vector<RedAlarmLogRec> log_of() {
  std::vector<RedAlarmLogRec> r(RED_ALARM_COUNT);
  EXPECT_EQ(RedAlarmLogGet(r.data(), int32_t(r.size())), 0);
  while (!r.empty() && r.back().code == 0) r.pop_back();
  return r;
}

std::string text(const RedAlarmLogRec& r) { return std::string(reinterpret_cast<const char*>(r.text), strnlen(reinterpret_cast<const char*>(r.text), 22)); }

void set_clock(uint32_t s) {
  OssiTimeval t{s, 0};
  ASSERT_EQ(_OssiClockSetTOD(&t), 0);
}

const RedAlarmInitParams kParams{RED_ALARM_COUNT};

TEST(AlarmLog, ANewLogHoldsOneClosedLogClearedAndRepeatsOfAnOpenAlarmAddNothing) {
  tavrotest::run({}, [] {
    set_clock(1600000000);
    ASSERT_EQ(RedAlarmInit(&kParams), 0);
    auto l = log_of();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].code, RED_ALARM_LOG_CLEARED);
    EXPECT_EQ(text(l[0]), "Log Cleared");
    EXPECT_EQ(l[0].clear.tv_sec, l[0].set.tv_sec);
    RedAlarmPost(0, RED_ALARM_RING_OPEN, nullptr);
    RedAlarmPost(0, RED_ALARM_RING_OPEN, nullptr);
    RedAlarmPost(0, RED_ALARM_DEVICE, "Pump 1");
    RedAlarmPost(0, RED_ALARM_DEVICE, "A very long device name");
    ASSERT_EQ(log_of().size(), 4u);
    EXPECT_EQ(text(log_of()[2]), "Pump 1 error");
    EXPECT_EQ(text(log_of()[3]), "A very long device nam");  // 22 characters
    RedAlarmClear(0, RED_ALARM_RING_OPEN, nullptr);
    RedAlarmClear(0, RED_ALARM_TWIN_ERR_IP, nullptr);  // not open: nothing changes
    RedAlarmPost(0, RED_ALARM_RING_OPEN, nullptr);
    l = log_of();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_NE(l[1].clear.tv_sec, 0u);
    EXPECT_EQ(l[4].code, RED_ALARM_RING_OPEN);
    EXPECT_EQ(l[4].clear.tv_sec, 0u);
    // Clearing keeps the open ones behind a new "Log Cleared".
    ASSERT_EQ(RedAlarmLogClear(), 0);
    l = log_of();
    ASSERT_EQ(l.size(), 4u);  // Log Cleared, the two device alarms, Ring open
    EXPECT_EQ(l[0].code, RED_ALARM_LOG_CLEARED);
    for (size_t k = 1; k < l.size(); ++k) EXPECT_EQ(l[k].clear.tv_sec, 0u);
  });
}

// On a board whose clock was never set the log still starts, and an alarm
// is kept with the time since the start, closed as any other.
TEST(AlarmLog, WithoutATimeOfDayAlarmsCarryTheTimeSinceStart) {
  tavrotest::run({}, [] {
    OssiTimeval t{};
    ASSERT_NE(_OssiClockGetTOD(&t), 0);
    ASSERT_EQ(RedAlarmInit(&kParams), 0);
    sleep_ms(5000);
    RedAlarmPost(0, RED_ALARM_RING_OPEN, nullptr);  // no node object here
    sleep_ms(2000);
    RedAlarmClear(0, RED_ALARM_RING_OPEN, nullptr);
    const auto l = log_of();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_GE(l[1].set.tv_sec, 5u);
    EXPECT_LT(l[1].set.tv_sec, 100u);
    EXPECT_EQ(l[1].clear.tv_sec, l[1].set.tv_sec + 2);
  });
}

TEST(AlarmLog, TheRingOverwritesItsOldestAndARestartClosesOpenAlarms) {
  const std::string file = tavrotest::state_file("alarmlog");
  tavrotest::Board board;
  board.backing_file = file;
  tavrotest::run(board, [] {
    set_clock(1600000000);
    ASSERT_EQ(RedAlarmInit(&kParams), 0);
    for (int i = 0; i < 256; ++i) {
      RedAlarmPost(0, RED_ALARM_DEVICE, std::to_string(i).c_str());
      RedAlarmClear(0, RED_ALARM_DEVICE, std::to_string(i).c_str());
    }
    RedAlarmPost(0, RED_ALARM_RING_OPEN, nullptr);
    auto l = log_of();
    ASSERT_EQ(l.size(), 256u);
    EXPECT_EQ(text(l[0]), "1 error");  // "Log Cleared" and "0 error" went
    EXPECT_EQ(l[255].code, RED_ALARM_RING_OPEN);
    sleep_ms(61000);  // the deferred sync writes the rest
    ASSERT_EQ(RedAlarmSyncIdle(1000), 0);
    tavrotest::flush();
  });
  board.write_boot_flash = false;
  tavrotest::run(board, [] {
    set_clock(1700000000);
    ASSERT_EQ(RedAlarmInit(&kParams), 0);
    auto l = log_of();
    ASSERT_EQ(l.size(), 256u);
    EXPECT_EQ(l[255].code, RED_ALARM_RING_OPEN);
    EXPECT_EQ(l[255].clear.tv_sec, 1700000000u);  // closed at the restart
    RedAlarmPost(0, RED_ALARM_SIDE1_DISC, nullptr);
    l = log_of();
    EXPECT_EQ(text(l[0]), "2 error");
    EXPECT_EQ(l[255].code, RED_ALARM_SIDE1_DISC);
  });
}

TEST(AlarmLog, AStoredLogOfAnotherSizeIsLeftAsItIs) {
  tavrotest::run({}, [] {
    set_clock(1600000000);
    ASSERT_EQ(RedAlarmInit(&kParams), 0);
    sleep_ms(100);
    tavrotest::flush();
    const std::vector<uint8_t> before = tavrotest::read_file(RED_ALARM_NV_AREA);
    ASSERT_EQ(before.size(), 12u + 256u * 48u);
    RedAlarmTestReset();
    const RedAlarmInitParams other{10};
    EXPECT_EQ(RedAlarmInit(&other), 10000);
    tavrotest::flush();
    EXPECT_EQ(tavrotest::read_file(RED_ALARM_NV_AREA), before);
    const RedAlarmInitParams none{0};
    EXPECT_EQ(RedAlarmInit(&none), 22);
  });
}

TEST(AlarmLog, TheAlarmLogFileHasItsBoundsAndIsOpenedExclusively) {
  tavrotest::run({}, [] {
    set_clock(1600000000);
    ASSERT_EQ(RedAlarmInit(&kParams), 0);
    EXPECT_EQ(RedFileCnt(nullptr, 0), 2);
    const TavroFtFileInfo* info = RedFileLookup(nullptr, RED_FILE_ALARM_LOG, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, 8704u);
    EXPECT_EQ(info->type, 0x83);
    EXPECT_STREQ(reinterpret_cast<const char*>(info->name), "Alarm Log");
    EXPECT_EQ(RedFileLookup(nullptr, 0, 0), nullptr);
    EXPECT_EQ(RedFileLookup(nullptr, 5, 0), nullptr);
    ASSERT_EQ(RedFileLookup(nullptr, RED_FILE_NODE_MON_CFG, 0)->size, 3072u);

    uint8_t buf[100];
    uint32_t pos = 0;
    ASSERT_EQ(RedAlarmFileRead(RED_FILE_ALARM_LOG, &pos, buf, 34), 34);
    const uint8_t first[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0x5F, 0x5E, 0x10, 0x00, 0x5F, 0x5E, 0x10, 0x00};
    EXPECT_EQ(std::memcmp(buf, first, 12), 0);  // Log Cleared, set = clear = 1600000000
    EXPECT_EQ(std::memcmp(buf + 12, "Log Cleared", 11), 0);
    struct Case {
      uint32_t at;
      int got;
    };
    for (Case c : {Case{8700, 4}, Case{8704, 0}, Case{8705, -1}}) {
      pos = c.at;
      EXPECT_EQ(RedAlarmFileRead(RED_FILE_ALARM_LOG, &pos, buf, 100), c.got) << c.at;
    }
    void* w = RedFileOpen(nullptr, RED_FILE_ALARM_LOG, 1, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(RedFileOpen(nullptr, RED_FILE_ALARM_LOG, 0, 0), nullptr);
    EXPECT_EQ(RedFileOpen(nullptr, RED_FILE_ALARM_LOG, 1, 0), nullptr);
    EXPECT_EQ(RedFileOpen(nullptr, RED_FILE_ALARM_LOG, 5, 0), nullptr);
    RedAlarmPost(0, RED_ALARM_RING_OPEN, nullptr);
    RedAlarmClear(0, RED_ALARM_RING_OPEN, nullptr);
    // Abandoned, the write clears nothing; kept, it clears the log.
    EXPECT_EQ(RedFileClose(w, 1, 0), 0);
    EXPECT_EQ(log_of().size(), 2u);
    w = RedFileOpen(nullptr, RED_FILE_ALARM_LOG, 1, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(RedFileWrite(w, buf, 100, 0), 100);
    EXPECT_EQ(RedFileClose(w, 0, 0), 0);
    EXPECT_EQ(log_of().size(), 1u);
    // The device list stands in: zeros to read, writes refused.
    void* m = RedFileOpen(nullptr, RED_FILE_NODE_MON_CFG, 1, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(RedFileWrite(m, buf, 10, 0), -1);
    EXPECT_NE(RedFileClose(m, 0, 0), 0);
  });
}

}  // namespace
