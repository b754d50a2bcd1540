// The stack task: TavroInit's results and record rules, a start that
// comes too late or fails, the shutdown, and the credit scheduler in
// simulated time.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_wdt.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/executive.h"
#include "tests/tavro/tavro_fixture.h"

// A pool too large for the heap must fail, not end the test program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using tavrotest::run;
using tavrotest::sleep_ms;
using tavrotest::start_stack;
using tavrotest::stop_stack;

TEST(StackStart, ArgumentsAndTheRecordRules) {
  run({}, [] {
    TavroInitParams p;
    TavroInitStackInitStruct(&p);
    int32_t n = 2;
    EXPECT_EQ(TavroInit(nullptr, &p, nullptr), 10);
    EXPECT_EQ(TavroInit(&n, nullptr, nullptr), 10);
    int32_t zero = 0;
    EXPECT_EQ(TavroInit(&zero, &p, nullptr), 10);
    // -1 in the marked words takes the default, in the caller's record too.
    for (int i = 0; i <= 11; ++i) p.w[i] = -1;
    p.w[TAVRO_IP_STORAGE] = 3;
    p.w[TAVRO_IP_API_TIMEOUT] = 1234;
    p.w[TAVRO_IP_MARKER] = 1;
    ASSERT_EQ(TavroInit(&n, &p, nullptr), 0);
    const int32_t want[12] = {20, 10, 20, 10, 20, 10, 1024, 20, 1, -1, 1, 30000};
    for (int i = 0; i <= 11; ++i) EXPECT_EQ(p.w[i], want[i]) << i;
    EXPECT_EQ(stackInitGlobals.w[TAVRO_IP_STORAGE], 3);
    EXPECT_EQ(apiCallTimeout, 1234u);
    // Without the marker: version -1, word 15 0, word 16 from bit 0 of word 8.
    EXPECT_EQ(stackInitGlobals.w[14], -1);
    EXPECT_EQ(stackInitGlobals.w[15], 0);
    EXPECT_EQ(stackInitGlobals.w[16], 1);
    EXPECT_EQ(TavroInit(&n, &p, nullptr), 11);
    stop_stack();
    TavroInitStackInitStruct(&p);
    p.w[TAVRO_IP_MARKER] = TAVRO_INIT_MARKER;
    p.w[14] = 5;
    p.w[15] = 6;
    p.w[16] = 0;
    ASSERT_EQ(TavroInit(&n, &p, nullptr), 0);
    EXPECT_EQ(stackInitGlobals.w[14], 5);
    EXPECT_EQ(stackInitGlobals.w[15], 6);
    EXPECT_EQ(stackInitGlobals.w[16], 0);
    EXPECT_EQ(tavroSchedData.row_count, 12u);
    EXPECT_EQ(tavroSchedData.words, 1u);
  });
}

TEST(StackStart, ALateStartLeavesNoTaskBesideTheNextOne) {
  run({}, [] {
    // No time to report: 13, and the task that comes up ends by itself.
    EXPECT_EQ(start_stack(2, [](TavroInitParams& p) { p.w[TAVRO_IP_START_WAIT] = 0; }), 13);
    EXPECT_EQ(stackRunning, 0u);
    EXPECT_EQ(TavroStackAlive(), 1);
    // The next start waits for it to be gone.
    ASSERT_EQ(start_stack(2), 0);
    uint32_t threads = ossiThreadCnt;
    stop_stack();
    sleep_ms(5);  // the writer's thread ends after the stack's
    EXPECT_EQ(ossiThreadCnt, threads - 2);  // one stack task and the writer were left
    EXPECT_EQ(TavroStackAlive(), 0);
    EXPECT_EQ(feSemId, 0u);
    EXPECT_EQ(beSemId, 0u);
  });
}

TEST(StackStart, NoMemoryForThePoolsGivesEightAndFreesEverything) {
  run({}, [] {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(start_stack(2, [](TavroInitParams& p) { p.w[0] = 0x7FFFFFFF; }), 8);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Warning 0x20006: Could not create buffers!"), std::string::npos) << out;
    EXPECT_EQ(TavroStackAlive(), 0);
    EXPECT_EQ(unitCtx, nullptr);
    ASSERT_EQ(start_stack(2), 0);
  });
}

// A row that keeps the stack task busy for a while (tickling its watchdog).
uint32_t g_busy_ms;
int32_t busy_row(uint32_t) {
  for (uint32_t t = 0; t < g_busy_ms; t += 1000) {
    OssiWdtTickle();
    _OssiThreadDelay(1000);
  }
  return 1;
}

TEST(StackStart, AShutdownThatTimesOutLeavesTheEndToTheTask) {
  run({}, [] {
    ASSERT_EQ(start_stack(2, [](TavroInitParams& p) { p.w[TAVRO_IP_API_TIMEOUT] = 100; }), 0);
    g_busy_ms = 5000;
    tavroSchedData.rows[TAVRO_ROW_MSG].fn = busy_row;
    TavroFlushPackets();
    sleep_ms(10);  // the task is inside the busy row
    TavroShutdown();
    EXPECT_EQ(TavroStackAlive(), 1);
    EXPECT_NE(beSemId, 0u);  // not deleted under the live task
    EXPECT_EQ(TavroWaitStackGone(10000), 1);
    EXPECT_EQ(beSemId, 0u);
    EXPECT_EQ(stackRunning, 0u);
    ASSERT_EQ(start_stack(2), 0);
  });
}

// ---- the scheduler -----------------------------------------------------------

uint32_t g_row0_runs;
uint32_t g_row0_limit;
std::vector<uint32_t> g_marks;
std::vector<uint32_t> g_order;
uint32_t g_runs;
uint32_t g_self_signals;

int32_t row0(uint32_t) {
  ++g_row0_runs;
  return g_row0_runs >= g_row0_limit ? 1 : 0;
}

int32_t mark_row(uint32_t) {
  g_marks.push_back(g_row0_runs);
  return g_marks.size() >= 4 ? 1 : 0;
}

int32_t order3(uint32_t) {
  g_order.push_back(3);
  g_marks.push_back(g_row0_runs);
  return 1;
}
int32_t order4(uint32_t) {
  g_order.push_back(4);
  g_marks.push_back(g_row0_runs);
  return 1;
}

int32_t count_row(uint32_t) {
  ++g_runs;
  if (g_self_signals > 0) {
    --g_self_signals;
    TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);  // while the row runs
  }
  return 1;
}

void reset_marks() {
  g_row0_runs = 0;
  g_marks.clear();
  g_order.clear();
  g_runs = 0;
  g_self_signals = 0;
}

TEST(Scheduler, AReloadTwentyRowBesideAnAlwaysPendingRowRunsEveryTwentyFirstPass) {
  run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    reset_marks();
    g_row0_limit = 100;
    tavroSchedData.rows[0].fn = row0;
    tavroSchedData.rows[tavro_row_service_pin(0)].fn = mark_row;
    TavroSchedSignal(0);
    TavroSchedSignal(tavro_row_service_pin(0));
    sleep_ms(10);
    EXPECT_EQ(g_marks, (std::vector<uint32_t>{21, 42, 63, 84}));
    EXPECT_EQ(g_row0_runs, 100u);
  });
}

TEST(Scheduler, RowsOfEqualCreditRunInOnePassInRowOrder) {
  run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    reset_marks();
    g_row0_limit = 30;
    tavroSchedData.rows[0].fn = row0;
    tavroSchedData.rows[TAVRO_ROW_MSG].fn = order3;
    tavroSchedData.rows[TAVRO_ROW_API].fn = order4;
    TavroSchedSignal(TAVRO_ROW_API);
    TavroSchedSignal(TAVRO_ROW_MSG);
    TavroSchedSignal(0);
    sleep_ms(10);
    EXPECT_EQ(g_order, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(g_marks, (std::vector<uint32_t>{11, 11}));  // both in pass 11
  });
}

TEST(Scheduler, SignalsOfOneRowCoalesceAndOneDuringItsRunCountsAgain) {
  run({}, [] {
    ASSERT_EQ(start_stack(3), 0);
    EXPECT_EQ(tavroSchedData.row_count, 14u);
    reset_marks();
    tavroSchedData.rows[TAVRO_ROW_CLEANUP_TIMER].fn = count_row;
    for (int i = 0; i < 10; ++i) TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);
    sleep_ms(10);
    EXPECT_EQ(g_runs, 1u);
    g_self_signals = 1;
    TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);
    sleep_ms(10);
    EXPECT_EQ(g_runs, 3u);
    // Rows at or beyond 2n + 8 are ignored: no bit, no wake.
    TavroSchedSignal(14);
    TavroSchedSignal(1000);
    EXPECT_EQ(tavroSchedData.wake, 0);
    EXPECT_EQ(tavroSchedData.bits[1], 0u);
  });
}

void timer_signal(OssiTimerId timer, void* user) {
  auto* left = static_cast<uint32_t*>(user);
  TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);
  if (--*left > 0) _OssiTimerFireAfter(timer, 3, timer_signal, user);
}

TEST(Scheduler, SignalsFromTheTickInterruptAreNeverLost) {
  run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    reset_marks();
    tavroSchedData.rows[TAVRO_ROW_CLEANUP_TIMER].fn = count_row;
    static uint32_t left;
    left = 300;
    OssiTimerId t = 0;
    ASSERT_EQ(_OssiTimerCreate(&t), 0);
    ASSERT_EQ(_OssiTimerFireAfter(t, 3, timer_signal, &left), 0);
    sleep_ms(1000);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(g_runs, 300u);
    _OssiTimerDelete(t);
  });
}

TEST(Scheduler, AnIdleTaskWakesAndTicklesItsWatchdog) {
  tavrotest::StopSeen st = run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    HwWatchdogEntry* stack_entry = nullptr;
    for (HwWatchdogEntry* e = hwWatchdogList; e != nullptr; e = e->next) {
      if (e->thread == ossiStackTid) stack_entry = e;
    }
    ASSERT_NE(stack_entry, nullptr);
    EXPECT_EQ(stack_entry->limit, 28u);  // 20000 ms in 700 ms cycles
    for (int i = 0; i < 12; ++i) {
      sleep_ms(5000);  // a minute without any signal
      EXPECT_LE(stack_entry->counter, 1u);
    }
  });
  EXPECT_EQ(st.why, cpu::Stop::Shutdown) << st.code;  // no watchdog reset
}

}  // namespace
