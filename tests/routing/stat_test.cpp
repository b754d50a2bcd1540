// The statistics module's arithmetic, exact: one interval is computed on
// the stack task with a known elapsed time, from frames handed to it as
// the stack does and chip counters the test sets.
#include <gtest/gtest.h>

#include "firmware/routing/stat.h"
#include "firmware/routing/stat_core.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/executive.h"
#include "tests/routing/switch_fixture.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace swtest;
using wiretest::on_stack;

void no_chip(TavroUnitCtx*) {}

std::vector<uint32_t> g_status;
void status(int32_t, uint32_t flags, uintptr_t) { g_status.push_back(flags); }

// Channel timing of port 0: 78125 bit/s (input clock 6, divider 5), a
// preamble of 10 and 5 bit times of gap: 18 bits per frame beyond its
// bytes.
void timing(int port) {
  TavroUnitCtx& d = unitCtx[port];
  d.params.w[13] = 6;
  KdiConfig& c = d.node.kdi.cfg;
  c.b[0] = 0;
  c.b[2] = 5 << 2;
  c.W(2) = 10;
  c.W(3) = 8;
  c.W(4) = 16;
  c.W(5) = 0;
  c.W(6) = 2;
}

// One interval of exactly ms milliseconds.
void tick(uint32_t ms = 2000) {
  on_stack([ms] {
    pTavroStat->last_tick = rtems_clock_ticks_since_boot() - ms;
    StatTimerEventHandler();
  });
}

template <typename Body>
void with_stat(int32_t ports, Body body) {
  tavrotest::run({}, [&] {
    rtems_time_of_day tod{2026, 1, 2, 3, 4, 5, 0};
    ASSERT_EQ(rtems_clock_set(&tod), RTEMS_SUCCESSFUL);
    start_devices();
    StatSetUpdateFn(no_chip);
    g_status.clear();
    TavroStatInitParams p{ports, nullptr, status, nullptr, 0};
    ASSERT_EQ(TavroStatInit(&p), 0);
    EXPECT_EQ(TavroStatInit(&p), 5);
    // The module's own timer stays out of the way.
    TavroStatConfig cfg{0};
    EXPECT_EQ(TavroStatSetConfig(&cfg), 1);
    cfg.interval = 1000000000;
    ASSERT_EQ(TavroStatSetConfig(&cfg), 0);
    tavrotest::sleep_ms(2100);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(TavroStatAddPort(handle(i), i, 1), 0);
    on_stack([] { timing(0); });
    start_port(0);
    tick();  // the first interval after a reset only starts the counting
    body();
    stop_port(0);
    EXPECT_EQ(TavroStatShutdown(), 0);
    StatSetUpdateFn(nullptr);
    end();
  });
}

TavroStatIval last_of(int port, TavroStatTotals* t = nullptr, TavroStatIval* m = nullptr) {
  TavroStatIval v{};
  EXPECT_EQ(TavroStatGetChannelStats(handle(port), t, &v, m), 0);
  return v;
}

TEST(Stat, OneIntervalByEveryFormula) {
  with_stat(2, [] {
    Frame f = unicast(1, 5, 1, 9);
    f.bytes.resize(10);
    Frame alt = f;
    alt.bytes[0] |= 0x40;
    for (int i = 0; i < 90; ++i) receive(0, f);
    for (int i = 0; i < 10; ++i) receive(0, alt);
    on_stack([] {
      TavroNodeStats& s = unitCtx[0].stats;
      s.counters[0] = uint16_t(s.counters[0] + 3);  // CRC errors
      s.counters[11] = uint16_t(s.counters[11] + 7);
      s.words[0] += 5;  // missed preambles
      s.words[4] += 1;  // missed messages
    });
    tavrotest::sleep_ms(4000);
    tick();
    TavroStatTotals t{};
    TavroStatIval m{};
    TavroStatIval v = last_of(0, &t, &m);
    // 100 frames of 12 bytes (two for the CRC) and 18 bits each.
    EXPECT_EQ(+v.bits_per_s, 4800u + 900u);
    EXPECT_EQ(+v.frames_per_s, 50u);
    EXPECT_EQ(+v.utilisation, 73u);  // 5700000 / 78125, rounded
    EXPECT_EQ(+v.crc_per_s, 2u);     // 1.5 rounds up
    EXPECT_EQ(+v.crc_ratio, 30u);
    EXPECT_EQ(+v.collisions_per_s, 4u);
    EXPECT_EQ(+v.collision_ratio, 70u);
    EXPECT_EQ(+v.preambles_per_s, 3u);
    EXPECT_EQ(+v.missed_per_s, 1u);
    EXPECT_EQ(+v.missed_ratio, 10u);
    EXPECT_EQ(+v.alt_path_per_s, 5u);
    EXPECT_EQ(+v.alt_path_ratio, 100u);
    EXPECT_EQ(+t.frames, 100u);
    EXPECT_EQ(+t.crc, 3u);
    EXPECT_EQ(+t.collisions, 7u);
    EXPECT_EQ(+t.preambles, 5u);
    EXPECT_EQ(+t.missed, 1u);
    EXPECT_EQ(+t.alt_path, 10u);
    EXPECT_EQ(+t.seconds, 4u);
    EXPECT_EQ(+t.avg_fps, 25u);
    EXPECT_EQ(+t.overload, 1u);  // collisions 70 per mille, limit 50
    EXPECT_EQ(+t.overload_ratio, 100u);
    EXPECT_EQ(+m.collision_ratio, 70u);
    EXPECT_EQ(g_status.back(), 1u);
    // A quiet interval: zero rates, the maxima stay.
    tick();
    v = last_of(0, &t, &m);
    EXPECT_EQ(+v.bits_per_s, 0u);
    EXPECT_EQ(+v.utilisation, 0u);
    EXPECT_EQ(+v.crc_ratio, 0u);
    EXPECT_EQ(+m.frames_per_s, 50u);
    EXPECT_EQ(+t.overload, 0u);
    EXPECT_EQ(+t.overload_ratio, 50u);
    // No frames but a CRC error: a ratio of 1000.
    on_stack([] { ++unitCtx[0].stats.counters[0]; });
    tick();
    EXPECT_EQ(+last_of(0).crc_ratio, 1000u);
    // More than the channel carries is reported as 1000.
    for (int i = 0; i < 2000; ++i) receive(0, f);
    tick();
    EXPECT_EQ(+last_of(0).utilisation, 1000u);
  });
}

TEST(Stat, TheFrameOverheadByModeAndTransceiver) {
  with_stat(2, [] {
    struct Case {
      const char* name;
      uint8_t mode;
      uint32_t xcvr;
      uint32_t bits;
      uint16_t utilisation;
    };
    const Case cases[] = {
        // 5 bit times of gap and the preamble: 18 bits a frame.
        {"mode 0", 0, 1, 4800 + 900, 73},
        // Both low mode bits: ((8 + 16 + 0 + 1) / 2 + 4) / 8 = 2 bit times.
        {"mode 3", 3, 1, 4800 + 750, 71},
        // Power line: 42 bits a frame at 3987 bit/s, more than it carries.
        {"power line", 0, 6, 4800 + 2100, 1000},
    };
    Frame f = unicast(1, 5, 1, 9);
    f.bytes.resize(10);
    for (const Case& c : cases) {
      on_stack([&c] {
        unitCtx[0].node.kdi.cfg.b[0] = c.mode;
        pTavroStat->items[0].xcvr_type = c.xcvr;
      });
      for (int i = 0; i < 100; ++i) receive(0, f);
      tick();
      TavroStatIval v = last_of(0);
      EXPECT_EQ(+v.bits_per_s, c.bits) << c.name;
      EXPECT_EQ(+v.utilisation, c.utilisation) << c.name;
    }
  });
}

TEST(Stat, AnIntervalWithinOneClockTickChangesNothing) {
  with_stat(2, [] {
    receive(0, unicast(1, 5, 1, 9));
    TavroSysStats s{};
    ASSERT_EQ(TavroStatGetSysStats(&s), 0);
    const uint32_t before = s.memory;
    // A megabyte more free at the start than now.
    on_stack([] {
      PerfmonMemStat heap{}, ws{};
      _perfmon_memstat(PERFMON_HEAP, &heap);
      _perfmon_memstat(PERFMON_WORKSPACE, &ws);
      pTavroStat->mem_start[0].free_bytes = heap.free_bytes + 1000000;
      pTavroStat->mem_start[1].free_bytes = ws.free_bytes;
    });
    tick(0);
    TavroStatTotals t{};
    last_of(0, &t);
    EXPECT_EQ(+t.frames, 0u);
    ASSERT_EQ(TavroStatGetSysStats(&s), 0);
    EXPECT_EQ(+s.memory, before);
    tick();
    last_of(0, &t);
    EXPECT_EQ(+t.frames, 1u);
    ASSERT_EQ(TavroStatGetSysStats(&s), 0);
    EXPECT_GE(+s.memory, 900000u);
    EXPECT_LE(+s.memory, 1100000u);
    // More free than at the start: no memory in use, not a wrapped count.
    on_stack([] {
      pTavroStat->mem_start[0].free_bytes = 0;
      pTavroStat->mem_start[1].free_bytes = 0;
    });
    tick();
    ASSERT_EQ(TavroStatGetSysStats(&s), 0);
    EXPECT_EQ(+s.memory, 0u);
    EXPECT_GT(+s.peak_memory, 0u);
    ASSERT_EQ(TavroStatResetSysStats(), 0);
    ASSERT_EQ(TavroStatGetSysStats(&s), 0);
    EXPECT_EQ(+s.peak_memory, 0u);
  });
}

TEST(Stat, TheOverloadHistoryOfTwelveHours) {
  with_stat(2, [] {
    // Thirty overloaded intervals of the first sixty: 50 percent.
    for (int i = 0; i < 60; ++i) {
      if (i % 2 == 0) {
        on_stack([] { ++unitCtx[0].stats.counters[0]; });
      }
      tick();
    }
    TavroStatTotals t{};
    last_of(0, &t);
    EXPECT_EQ(+t.overload_ratio, 50u);
    on_stack([] {
      TavroStatPortItem& it = pTavroStat->items[0];
      for (uint32_t i = 60; i < 1801; ++i) {
        pTavroStat->last_tick = rtems_clock_ticks_since_boot() - 2000;
        StatTimerEventHandler();
      }
      EXPECT_EQ(it.slot, 1u);
      EXPECT_EQ(it.slot_intervals, 1u);
      // 30 of 1801: one and two thirds percent.
      EXPECT_EQ(+it.totals.overload_ratio, 2u);
      for (uint32_t i = 1801; i < 24 * 1800 + 1; ++i) {
        pTavroStat->last_tick = rtems_clock_ticks_since_boot() - 2000;
        StatTimerEventHandler();
      }
      // Slot 0 again, with its old counts dropped.
      EXPECT_EQ(it.slot, 0u);
      EXPECT_EQ(it.slot_overloads[0], 0u);
      EXPECT_EQ(+it.totals.overload_ratio, 0u);
    });
  });
}

int g_calls = 0;
void ival(KdiHandle, const TavroStatTotals*, const TavroStatIval*, const TavroStatIval*, uintptr_t user) {
  g_calls += int(user);
}

TEST(Stat, PortsCallbacksAndLimits) {
  with_stat(2, [] {
    for (uintptr_t k = 1; k <= 8; ++k) ASSERT_EQ(TavroStatRegisterIvalCb(handle(0), ival, k), 0);
    EXPECT_EQ(TavroStatRegisterIvalCb(handle(0), ival, 9), 3);
    EXPECT_EQ(TavroStatUnregisterIvalCb(handle(0), ival, 9), 1);
    EXPECT_EQ(TavroStatUnregisterIvalCb(handle(0), ival, 8), 0);
    g_calls = 0;
    tick();
    EXPECT_EQ(g_calls, 28);  // 1 + ... + 7
    TavroStatPortCfg c{};
    ASSERT_EQ(TavroStatGetPortConfig(handle(0), &c), 0);
    EXPECT_EQ(c.bandwidth, 700);
    EXPECT_EQ(c.crc, 50);
    EXPECT_EQ(c.missed, 1u);
    c.collisions = 1001;
    EXPECT_EQ(TavroStatSetPortConfig(handle(0), &c), 1);
    TavroStatPortCfg again{};
    ASSERT_EQ(TavroStatGetPortConfig(handle(0), &again), 0);
    EXPECT_EQ(+again.collisions, 50);
    EXPECT_EQ(TavroStatSetPortConfig(handle(3), &again), 1);
    // Port 1 is added but never started; a running device is refused.
    EXPECT_EQ(TavroStatAddPort(handle(1), 1, 1), 6);
    on_stack([] { unitCtx[2].state = TAVRO_DEV_RUNNING; });
    EXPECT_EQ(TavroStatAddPort(handle(2), 1, 1), 6);
    EXPECT_EQ(TavroStatAddPort(handle(3), 2, 1), 1);  // index past the ports
    on_stack([] { unitCtx[2].state = TAVRO_DEV_OPENED; });
    // A shutdown while port 0 is active changes nothing.
    EXPECT_EQ(TavroStatShutdown(), 7);
    EXPECT_EQ(TavroStatRemovePort(handle(0)), 7);
    EXPECT_EQ(TavroStatRemovePort(handle(1)), 0);
    EXPECT_EQ(TavroStatAddPort(handle(2), 1, 6), 0);
    ASSERT_EQ(TavroStatGetPortConfig(handle(2), &c), 0);
    EXPECT_EQ(c.crc, 150);  // power line
  });
}

}  // namespace
