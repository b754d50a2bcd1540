/*
 * Drives the timer service on the test executive and checks when, in which order and with which
 * type and context its events reach a queue. run() sets up OSSI, a queue owned by the test task
 * and the service, hands the queue to the test body and takes them down again. A test adds
 * contexts, arms the returned handles and lets collect() turn the posted events into tick-stamped
 * records. A handle is the slot's index in rto_list plus one, which is how the tests look into a
 * slot.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/support/exec_fixture.h"

namespace {

using cniptest::asserts_in;
using cniptest::stderr_of;

// The queue signals its owner with this bit and collect() waits for it; with two different values
// a wait on an empty queue would last until its timeout.
constexpr uint32_t kBit = 0x100;

uint32_t now() { return rtems_clock_ticks_since_boot(); }

struct Seen {
  uint32_t at;  // ticks after the start of the collection
  uint8_t type;
  void* ctx;
};

// Takes the queue's events as they come, until `count` were seen or
// `ticks` have passed.
std::vector<Seen> collect(evqueue* q, size_t count, uint32_t ticks, uint32_t start = now()) {
  std::vector<Seen> seen;
  // The count is tested only between drains, so the result can hold more than count events, or
  // fewer after a timeout.
  while (seen.size() < count) {
    uint32_t elapsed = now() - start;
    if (elapsed >= ticks) break;
    uint32_t got = 0;
    // Waits only for the rest of the limit, so early events do not prolong the collection: with
    // 100 ticks allowed and 50 gone, at most 50 remain.
    _OssiEventWait(kBit, &got, OSSI_EVENT_ANY, ticks - elapsed);
    // One wake can stand for several posts, as an event bit does not count them, so the queue is
    // emptied before the next wait.
    evqueue_event e{};
    while (evqueue_get(q, &e) > 0) seen.push_back({now() - start, e.type, e.ptr});
  }
  return seen;
}

// Runs body on the executive with OSSI up and a queue of the test task.
template <typename F>
void run(F&& body, int order = 4) {
  bsp_reset_modules();
  // The callback is a global; it is cleared for the body and put back once the executive run is
  // over.
  OssiRtcCallback saved = ossiRtcCb;
  testenv::run_in_executive([&] {
    ossiRtcCb = nullptr;  // no RTC on this board
    ossiInitialized = 1;
    evqueue* q = evqueue_alloc(order, rtems_task_self(), kBit);
    ASSERT_EQ(cnip_rto_init(), 0);
    body(q);
    // The timer thread posts into q, so it has to end before the queue is freed. A body that
    // changes the service's user count must bring it back to one for this call.
    cnip_rto_shutdown();
    _OssiThreadDelay(2);  // the timer thread ends
    evqueue_free(q);
  });
  ossiRtcCb = saved;
  bsp_reset_modules();
}

// Only the addresses matter: they tell whose timer posted.
int g_ctx[8];

// The gaps double from 1000 to 32000 ticks and then stay there: 1000, then +2000 = 3000, +4000 =
// 7000, up to 63000, 95000 and so on. The ninth event at 159000 ends the collection before its
// limit of 200000.
TEST(CnipRto, BackOffPostsAt1_3_7_15_31_63SecondsThenEvery32) {
  run([](evqueue* q) {
    int h = cnip_rto_add_context(&g_ctx[0], q, 6);
    ASSERT_EQ(h, 1);
    uint32_t t0 = now();
    ASSERT_EQ(cnip_rto_start(h), 0);
    std::vector<Seen> seen = collect(q, 9, 200000, t0);
    std::vector<uint32_t> at;
    for (const Seen& s : seen) at.push_back(s.at);
    EXPECT_EQ(at, (std::vector<uint32_t>{1000, 3000, 7000, 15000, 31000, 63000, 95000, 127000, 159000}));
    EXPECT_EQ(seen[0].type, 6);
    EXPECT_EQ(seen[0].ctx, &g_ctx[0]);
    // Re-arming starts the doubling over.
    t0 = now();
    // If the back-off went on instead, the next gap would be 32000 ticks and nothing would arrive
    // within the limit of 10000.
    cnip_rto_start(h);
    seen = collect(q, 2, 10000, t0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].at, 1000u);
    EXPECT_EQ(seen[1].at, 3000u);
    cnip_rto_del(h);
  });
}

TEST(CnipRto, OneShotsPeriodicAndStoppedSlots) {
  run([](evqueue* q) {
    int zero = cnip_rto_add_context(&g_ctx[0], q, 1);
    int a = cnip_rto_add_context(&g_ctx[1], q, 2);
    int b = cnip_rto_add_context(&g_ctx[2], q, 3);
    int per = cnip_rto_add_context(&g_ctx[3], q, 4);
    int stopped = cnip_rto_add_context(&g_ctx[4], q, 5);
    uint32_t t0 = now();
    // A zero delay is expected at tick 1, from the next pass of the timer thread.
    EXPECT_EQ(cnip_rto_after(zero, 0), 0);
    // Two slots due in the same pass post in table order.
    EXPECT_EQ(cnip_rto_after(b, 10), 0);
    // Armed after b but held in the lower slot, so type 2 comes before type 3 at tick 10.
    EXPECT_EQ(cnip_rto_after(a, 10), 0);
    EXPECT_EQ(cnip_rto_set(per, CNIP_RTO_PERIODIC, 25), 0);
    EXPECT_EQ(cnip_rto_after(stopped, 5), 0);
    EXPECT_EQ(cnip_rto_stop(stopped), 0);
    // A count of 100 is out of reach, so the collection runs its full 80 ticks and would also show
    // an event of the stopped slot. The periodic timer fits in three times; its next expiry would
    // be at 100.
    std::vector<Seen> seen = collect(q, 100, 80, t0);
    std::vector<std::pair<uint32_t, uint8_t>> got;
    for (const Seen& s : seen) got.emplace_back(s.at, s.type);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint8_t>>{{1, 1}, {10, 2}, {10, 3}, {25, 4}, {50, 4}, {75, 4}}));
    EXPECT_EQ(rto_list[zero - 1].mode, CNIP_RTO_STOPPED) << "an expired one-shot stops";
    EXPECT_EQ(rto_list[stopped - 1].interval, 5u) << "a stopped slot keeps its interval";
    // The slot of a deleted context is taken again, lowest first.
    cnip_rto_del_context(&g_ctx[1], 2);
    // Slots 1, 3, 4 and 5 are still held, since a stopped timer keeps its context, which leaves
    // slot 2.
    EXPECT_EQ(cnip_rto_add_context(&g_ctx[5], q, 9), a);
    // Type 9 is in use, but with another context: both must match for a slot to be freed.
    cnip_rto_del_context(&g_ctx[7], 9);  // nothing matches: nothing changes
    EXPECT_EQ(rto_list[a - 1].ctx, &g_ctx[5]);
  });
}

TEST(CnipRto, ASixthSlotGrowsTheTableAndTheHandlesKeepTheirSlots) {
  run([](evqueue* q) {
    int h[6];
    for (int i = 0; i < 6; ++i) h[i] = cnip_rto_add_context(&g_ctx[i], q, uint8_t(10 + i));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h[i], i + 1);
    EXPECT_EQ(rto_capacity, 10u);
    uint32_t t0 = now();
    // Delays fall from 60 to 10 ticks, so the events come in reverse: slot 6 is first, with type
    // 15 at tick 10. A slot mixed up while the table grew would show as a wrong context, type or
    // time.
    for (int i = 0; i < 6; ++i) cnip_rto_after(h[i], uint32_t(60 - 10 * i));
    std::vector<Seen> seen = collect(q, 6, 100, t0);
    ASSERT_EQ(seen.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(seen[size_t(i)].ctx, &g_ctx[5 - i]);
      EXPECT_EQ(seen[size_t(i)].type, 15 - i);
      EXPECT_EQ(seen[size_t(i)].at, uint32_t(10 + 10 * i));
    }
  });
}

// Both one-shots fall due at tick 10, but only the first fits. The second stays armed until
// collect() takes the first event at tick 50.
TEST(CnipRto, AFullQueueKeepsTheExpiryDueUntilThereIsRoom) {
  // A ring of two slots holds one event: the watchdog one-shot behind it
  // must not be lost.
  run(
      [](evqueue* q) {
        int first = cnip_rto_add_context(&g_ctx[0], q, 7);
        int wdt = cnip_rto_add_context(&g_ctx[1], q, 8);
        uint32_t t0 = now();
        cnip_rto_after(first, 10);
        cnip_rto_after(wdt, 10);
        _OssiThreadDelay(50);  // the owner is busy
        EXPECT_EQ(rto_list[wdt - 1].mode, CNIP_RTO_ONESHOT) << "still due";
        std::vector<Seen> seen = collect(q, 2, 100, t0);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].type, 7);
        EXPECT_EQ(seen[1].type, 8);
        EXPECT_EQ(seen[1].at, 50u) << "posted by the pass of the tick the owner made room in";
        EXPECT_EQ(rto_list[wdt - 1].mode, CNIP_RTO_STOPPED);
      },
      1);
}

// Handle 0 is refused silently; the other refused calls print one assertion each, hence the exact
// count of five.
TEST(CnipRto, BadHandlesAndModes) {
  run([](evqueue* q) {
    int h = cnip_rto_add_context(&g_ctx[0], q, 1);
    std::string err = stderr_of([&] {
      EXPECT_EQ(cnip_rto_set(0, CNIP_RTO_ONESHOT, 1), -1);
      EXPECT_EQ(cnip_rto_stop(0), -1);
    });
    EXPECT_EQ(err, "") << "handle 0 names no timer";
    err = stderr_of([&] {
      EXPECT_EQ(cnip_rto_set(6, CNIP_RTO_ONESHOT, 1), -1);   // beyond the table
      EXPECT_EQ(cnip_rto_set(2, CNIP_RTO_ONESHOT, 1), -1);   // a free slot
      EXPECT_EQ(cnip_rto_stop(3), -1);                       // a free slot
      EXPECT_EQ(cnip_rto_set(h, CNIP_RTO_FREE, 1), -1);      // would free a held slot
      EXPECT_EQ(cnip_rto_set(h, 0x85, 1), -1);
    });
    EXPECT_EQ(asserts_in(err), 5) << err;
    EXPECT_NE(err.find("ASSERT FAILED: cnip_rto:"), std::string::npos);
    EXPECT_EQ(rto_list[h - 1].mode, CNIP_RTO_STOPPED);
    // Type 0 is reported, yet the slot is still handed out: handle 2, the next after h.
    err = stderr_of([&] { EXPECT_EQ(cnip_rto_add_context(&g_ctx[1], q, 0), 1 + 1); });
    EXPECT_EQ(asserts_in(err), 1) << "event type 0";
  });
}

// The init in run() is the first user, so two more make three. The shutdown that brings the count
// to zero ends the thread and drops the table.
TEST(CnipRto, TheServiceStopsAfterAsManyShutdownsAsInits) {
  run([](evqueue* q) {
    // This count already includes the timer thread started by run().
    uint32_t threads = ossiThreadCnt;
    OssiThreadId tid = rto_tid;
    EXPECT_EQ(cnip_rto_init(), 0);
    EXPECT_EQ(cnip_rto_init(), 0);
    EXPECT_EQ(ossiThreadCnt, threads) << "no second thread";
    EXPECT_EQ(rto_tid, tid);
    EXPECT_EQ(rto_users, 3u);
    cnip_rto_shutdown();
    cnip_rto_shutdown();
    int h = cnip_rto_add_context(&g_ctx[0], q, 1);
    EXPECT_GT(h, 0) << "one user left: still running";
    cnip_rto_after(h, 5);
    EXPECT_EQ(collect(q, 1, 20).size(), 1u);
    cnip_rto_shutdown();
    _OssiThreadDelay(2);
    EXPECT_EQ(rto_list, nullptr);
    EXPECT_EQ(ossiThreadCnt, threads - 1) << "the timer thread has ended";
    std::string err = stderr_of([&] {
      EXPECT_EQ(cnip_rto_add_context(&g_ctx[0], q, 1), -1);
      EXPECT_EQ(cnip_rto_set(1, CNIP_RTO_ONESHOT, 1), -1);
      cnip_rto_shutdown();
    });
    EXPECT_EQ(asserts_in(err), 3) << "the service is not running";
    // A new start after the stop runs again.  (The last OSSI thread of
    // this board ended with the timer thread, which closed OSSI.)
    ossiInitialized = 1;
    // This also provides the user that the closing shutdown in run() takes away.
    EXPECT_EQ(cnip_rto_init(), 0);
    h = cnip_rto_add_context(&g_ctx[0], q, 1);
    EXPECT_EQ(h, 1);
    cnip_rto_after(h, 3);
    EXPECT_EQ(collect(q, 1, 20).size(), 1u);
  });
}

}  // namespace
