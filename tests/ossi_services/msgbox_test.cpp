/*
 * Checks a bounded mailbox that queues messages through links inside them and wakes its owner with
 * event bits. A post that returns 1 puts the message in the box until the owner takes it out; a
 * post that returns 0 leaves it with the sender. One test plays sender and owner in a single task,
 * one has two threads post to a sleeping owner, and the last frees a box that still holds
 * messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/msgbox.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

namespace {

// The link has to stay the first member: the tests cast the MsgboxMessage pointer they get back
// straight to Msg.
struct Msg {
  MsgboxMessage link;
  int value;
};

// Two separate bits, 0x20 and 0x04, so waiting for all of them shows that a post sends the whole
// mask.
constexpr uint32_t kBits = 0x24;

TEST(Msgbox, FifoBoundedAndEveryPostWakesTheOwner) {
  testenv::run_in_executive([] {
    OssiThreadId self = rtems_task_self();
    MsgboxHandle* box = msgbox_init(2, self, kBits);
    ASSERT_NE(box, nullptr);
    Msg m[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    uint32_t got = 0;
    EXPECT_EQ(msgbox_post_message(box, &m[0].link), 1);
    // With a timeout of 0 the wait does not sleep, so success means the post just before it had
    // already sent the bits.
    EXPECT_EQ(_OssiEventWait(kBits, &got, OSSI_EVENT_ALL, 0), 0);
    EXPECT_EQ(got, kBits);
    EXPECT_EQ(msgbox_post_message(box, &m[1].link), 1);
    EXPECT_EQ(_OssiEventWait(kBits, &got, OSSI_EVENT_ALL, 0), 0);
    EXPECT_EQ(_OssiEventWait(kBits, &got, OSSI_EVENT_ANY, 0), OSSI_EBUSY);  // consumed
    // Full: the message stays with the sender, and the owner is still woken
    // to make room.
    EXPECT_EQ(msgbox_post_message(box, &m[2].link), 0);
    EXPECT_EQ(m[2].link.next, nullptr);
    EXPECT_EQ(box->count, 2);
    EXPECT_EQ(_OssiEventWait(kBits, &got, OSSI_EVENT_ALL, 0), 0);

    auto* a = reinterpret_cast<Msg*>(msgbox_get_message(box));
    auto* b = reinterpret_cast<Msg*>(msgbox_get_message(box));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ(b->value, 2);
    EXPECT_EQ(a->link.next, nullptr);  // links cleared on the way out
    EXPECT_EQ(a->link.prev, nullptr);
    EXPECT_EQ(msgbox_get_message(box), nullptr);
    EXPECT_EQ(box->count, 0);
    EXPECT_EQ(msgbox_post_message(box, &m[2].link), 1);  // room again
    EXPECT_EQ(reinterpret_cast<Msg*>(msgbox_get_message(box))->value, 3);
    msgbox_free(box);

    // A null box acts as a full one for posting and as an empty one for taking.
    EXPECT_EQ(msgbox_post_message(nullptr, &m[0].link), 0);
    EXPECT_EQ(msgbox_get_message(nullptr), nullptr);
    msgbox_free(nullptr);
  });
}

// Posters at a higher priority than the owner: the owner sleeps on its event
// bits and drains the box on each wake, in posting order.
MsgboxHandle* g_box;
std::vector<int> g_seen;

// Posts the values first to first + count - 1. While the box is full the message still belongs to
// this thread, so the same one is tried again a tick later; once posted, the owner frees it.
void poster(uintptr_t first, uintptr_t count) {
  for (uintptr_t i = 0; i < count; ++i) {
    auto* m = static_cast<Msg*>(std::calloc(1, sizeof(Msg)));
    m->value = int(first + i);
    while (msgbox_post_message(g_box, &m->link) == 0) _OssiThreadDelay(1);
    _OssiThreadDelay(3);
  }
}

TEST(Msgbox, OwnerDrainsWhatOtherThreadsPost) {
  g_seen.clear();
  testenv::run_in_executive([] {
    g_box = msgbox_init(4, rtems_task_self(), kBits);
    ASSERT_NE(g_box, nullptr);
    OssiThreadId t1 = 0, t2 = 0;
    ASSERT_EQ(_OssiThreadCreate(&t1, 50, 4096, poster, 100, 10), 0);
    ASSERT_EQ(_OssiThreadCreate(&t2, 50, 4096, poster, 200, 10), 0);
    _OssiThreadStart(t1);
    _OssiThreadStart(t2);
    int wakes = 0;
    while (g_seen.size() < 20) {
      uint32_t got = 0;
      // The timeout turns a lost wake-up into a failure instead of a hang.
      ASSERT_EQ(_OssiEventWait(kBits, &got, OSSI_EVENT_ANY, 1000), 0);
      ++wakes;
      // Event bits do not count posts: two posts before the owner runs leave one wake, so taking a
      // single message per wake could strand the other.
      while (MsgboxMessage* m = msgbox_get_message(g_box)) {
        g_seen.push_back(reinterpret_cast<Msg*>(m)->value);
        std::free(m);
      }
    }
    EXPECT_GE(wakes, 2);
    msgbox_free(g_box);
  }, {.priority = 100});
  ASSERT_EQ(g_seen.size(), 20u);
  // How the two threads interleave is left open; only the order within each, 100 to 109 and 200 to
  // 209, is checked.
  int next1 = 100, next2 = 200;
  for (int v : g_seen) {
    if (v < 200) {
      EXPECT_EQ(v, next1++);
    } else {
      EXPECT_EQ(v, next2++);
    }
  }
}

TEST(Msgbox, FreeLeavesQueuedMessagesToTheirOwners) {
  testenv::run_in_executive([] {
    MsgboxHandle* box = msgbox_init(8, rtems_task_self(), kBits);
    ASSERT_NE(box, nullptr);
    auto* m1 = static_cast<Msg*>(std::calloc(1, sizeof(Msg)));
    auto* m2 = static_cast<Msg*>(std::calloc(1, sizeof(Msg)));
    m1->value = 11;
    m2->value = 22;
    msgbox_post_message(box, &m1->link);
    msgbox_post_message(box, &m2->link);
    msgbox_free(box);
    // Still ours (the sanitizer build would catch a free by the box).
    EXPECT_EQ(m1->value, 11);
    EXPECT_EQ(m2->value, 22);
    std::free(m1);
    std::free(m2);
  });
}

}  // namespace
