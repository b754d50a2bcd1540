/*
 * Drives the firmware's event queue from a single task that is both poster and owner, so each
 * return value and wake-up bit can be checked at once. Most tests allocate a ring by its log2
 * size, post with evqueue_add() or evqueue_save() and read back with evqueue_get(). A ring of n
 * slots takes n - 1 events, because equal read and write indexes mean empty. The last test passes
 * bad arguments and counts the assertion messages on standard error.
 */
#include <gtest/gtest.h>

#include "firmware/cnip/evqueue.h"
#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/support/exec_fixture.h"

namespace {

constexpr uint32_t kBit = 0x10;

// Flags start at 0; the queue itself marks an event EVQUEUE_VALID, which the get tests check on
// the way out.
evqueue_event ev(uint8_t type, void* p = nullptr, uint16_t aux = 0) { return evqueue_event{0, type, aux, p}; }

// The owner's event bits now pending (and consumed).
uint32_t pending_bits() {
  // Must run in the task given to evqueue_alloc(). The 0 stays when no bit is pending, since the
  // wait returns at once.
  uint32_t got = 0;
  _OssiEventWait(kBit, &got, OSSI_EVENT_ANY, OSSI_NO_WAIT);
  return got;
}

TEST(Evqueue, RingOfFourHoldsThreeAndAFullPostSignalsNothing) {
  testenv::run_in_executive([] {
    evqueue* q = evqueue_alloc(2, rtems_task_self(), kBit);
    ASSERT_NE(q, nullptr);
    evqueue_event e = ev(1);
    EXPECT_EQ(evqueue_add(q, &e), 2);
    EXPECT_EQ(evqueue_add(q, &e), 1);
    EXPECT_EQ(evqueue_add(q, &e), 0);
    // Three posts leave one pending bit, so a single read clears it and the next check sees only
    // what the refused post did.
    EXPECT_EQ(pending_bits(), kBit);
    EXPECT_EQ(evqueue_add(q, &e), -1);
    EXPECT_EQ(pending_bits(), 0u) << "a refused post must not wake the owner";
    EXPECT_EQ(evqueue_save(q, &e), -1);
    evqueue_free(q);
  });
}

TEST(Evqueue, GetGivesOldestFirstWithTheCountFoundAndLeavesOutAloneWhenEmpty) {
  testenv::run_in_executive([] {
    evqueue* q = evqueue_alloc(3, rtems_task_self(), kBit);
    int a, b, c;
    evqueue_event e1 = ev(1, &a, 7), e2 = ev(2, &b), e3 = ev(3, &c);
    evqueue_add(q, &e1);
    evqueue_add(q, &e2);
    evqueue_add(q, &e3);
    evqueue_event out{};
    // The count includes the event being taken: 3, 2, 1, then 0 for an empty ring.
    EXPECT_EQ(evqueue_get(q, &out), 3);
    EXPECT_EQ(out.type, 1);
    EXPECT_EQ(out.ptr, &a);
    EXPECT_EQ(out.aux, 7);
    EXPECT_EQ(out.flags, EVQUEUE_VALID);
    EXPECT_EQ(evqueue_get(q, &out), 2);
    EXPECT_EQ(out.type, 2);
    EXPECT_EQ(evqueue_get(q, &out), 1);
    EXPECT_EQ(out.type, 3);
    // Odd values in each field, so that any write by a get on an empty ring would show.
    evqueue_event untouched{0x55, 0x66, 0x7777, &a};
    EXPECT_EQ(evqueue_get(q, &untouched), 0);
    EXPECT_EQ(untouched.flags, 0x55);
    EXPECT_EQ(untouched.type, 0x66);
    EXPECT_EQ(untouched.ptr, &a);
    EXPECT_EQ(q->rd_idx, q->wr_idx);
    evqueue_free(q);
  });
}

TEST(Evqueue, SavedEventWaitsForUnsaveAndHoldsTheRingBack) {
  testenv::run_in_executive([] {
    evqueue* q = evqueue_alloc(2, rtems_task_self(), kBit);
    evqueue_event e1 = ev(1), e2 = ev(2), e3 = ev(3), out{};
    EXPECT_EQ(evqueue_save(q, &e1), 2);
    EXPECT_EQ(pending_bits(), 0u) << "a save does not wake the owner";
    evqueue_add(q, &e2);
    evqueue_add(q, &e3);
    // The count covers the slots from the read to the write index, the saved one included, while
    // the event returned is the first unsaved one.
    EXPECT_EQ(evqueue_get(q, &out), 3);
    EXPECT_EQ(out.type, 2);
    EXPECT_EQ(evqueue_get(q, &out), 3) << "the taken slot behind the saved one is not reclaimed yet";
    EXPECT_EQ(out.type, 3);
    EXPECT_EQ(evqueue_get(q, &out), 0);
    EXPECT_EQ(evqueue_add(q, &e2), -1) << "the saved event holds the read index back";

    evqueue_unsave_all(q);
    // Once the saved event is taken, the two holes behind it are passed as well: the count goes
    // from 3 to an empty ring.
    EXPECT_EQ(evqueue_get(q, &out), 3);
    EXPECT_EQ(out.type, 1);
    EXPECT_EQ(out.flags, EVQUEUE_VALID);
    EXPECT_EQ(q->rd_idx, q->wr_idx) << "the read index passes the reclaimed holes";
    EXPECT_EQ(evqueue_add(q, &e2), 2);
    evqueue_free(q);
  });
}

TEST(Evqueue, RingWrapsOverManyRounds) {
  testenv::run_in_executive([] {
    evqueue* q = evqueue_alloc(0, rtems_task_self(), kBit);  // one slot, no room
    evqueue_event e = ev(9), out{};
    EXPECT_EQ(evqueue_add(q, &e), -1);
    evqueue_free(q);

    q = evqueue_alloc(8, rtems_task_self(), kBit);
    ASSERT_NE(q, nullptr);
    // Each round moves the indexes by 255 in a ring of 256, so it starts one slot before the last
    // one and the wrap falls elsewhere.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 255; ++i) {
        e.aux = uint16_t(i);
        ASSERT_EQ(evqueue_add(q, &e), 254 - i);
      }
      for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(evqueue_get(q, &out), 255 - i);
        ASSERT_EQ(out.aux, i);
      }
    }
    evqueue_free(q);
  });
}

TEST(Evqueue, BadArgumentsAreReported) {
  using cniptest::asserts_in;
  using cniptest::stderr_of;
  EXPECT_EQ(evqueue_free(nullptr), 0);
  std::string err = stderr_of([] { EXPECT_EQ(evqueue_alloc(9, 1, kBit), nullptr); });
  EXPECT_EQ(asserts_in(err), 1);
  EXPECT_NE(err.find("ASSERT FAILED: evqueue:"), std::string::npos) << err;
  EXPECT_NE(err.find("in evqueue_alloc()"), std::string::npos) << err;
  err = stderr_of([] {
    evqueue_event out{};
    EXPECT_EQ(evqueue_get(nullptr, &out), 0);
    EXPECT_EQ(evqueue_add(nullptr, &out), -1);
    evqueue_unsave_all(nullptr);
  });
  EXPECT_EQ(asserts_in(err), 3);
}

}  // namespace
