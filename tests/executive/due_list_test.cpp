// The lists of things due at given times under the CPU's timed events and
// the executive's timeouts, in both their orders (heap and sorted run):
// the order among equal times, taking one back, moving one, arming again,
// and slots used again.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "platform/executive/due_list.h"

namespace {

template <typename List>
class EventDueList : public ::testing::Test {};
using Orders = ::testing::Types<cpu::DueList<int>, cpu::DueRun<int>>;
TYPED_TEST_SUITE(EventDueList, Orders);

// What comes due up to and including `until`, first to last.
template <typename List>
std::vector<int> take_due(List& l, uint64_t until = UINT64_MAX) {
  std::vector<int> out;
  while (!l.empty() && l.first_at() <= until) out.push_back(l.value(l.pop_first()));
  return out;
}

TYPED_TEST(EventDueList, EqualTimesComeDueInTheOrderAdded) {
  TypeParam l;
  l.add(20, 1);
  l.add(10, 2);
  l.add(20, 3);
  l.add(10, 4);
  l.add(5, 5);
  l.add(20, 6);
  ASSERT_EQ(l.size(), 6u);
  // The first and the time of the one after it, as the idle loop looks.
  EXPECT_EQ(l.first_at(), 5u);
  EXPECT_EQ(l.value(l.first_slot()), 5);
  EXPECT_EQ(l.second_at(), 10u);
  EXPECT_EQ(take_due(l, 10), (std::vector<int>{5, 2, 4}));
  EXPECT_EQ(take_due(l), (std::vector<int>{1, 3, 6}));
}

TYPED_TEST(EventDueList, CancelTakesOutOnlyItsOwnEntry) {
  struct Case {
    const char* name;
    int cancel;  // the value whose entry is taken back
    std::vector<int> left;
  };
  // Values 1..5 due at 10, 20, 20, 20, 30.
  const Case cases[] = {
      {"the first due", 1, {2, 3, 4, 5}},
      {"the first of equals", 2, {1, 3, 4, 5}},
      {"the middle of equals", 3, {1, 2, 4, 5}},
      {"the last of equals", 4, {1, 2, 3, 5}},
      {"the last due", 5, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam l;
    const uint64_t at[] = {10, 20, 20, 20, 30};
    std::vector<uint32_t> slots;
    for (int v = 1; v <= 5; ++v) slots.push_back(l.add(at[v - 1], v));
    l.cancel(slots[size_t(c.cancel - 1)]);
    EXPECT_FALSE(l.pending(slots[size_t(c.cancel - 1)]));
    // A second cancel of the same slot does nothing.
    l.cancel(slots[size_t(c.cancel - 1)]);
    EXPECT_EQ(l.size(), 4u);
    EXPECT_EQ(take_due(l), c.left);
  }
}

// Arming again (cancel, then add at the same time) puts the entry after
// the others due then, as a fresh one; the freed slot is used again with a
// new use count, so that an old name no longer matches.
TYPED_TEST(EventDueList, ReArmGoesAfterEqualsAndUsesTheSlotAnew) {
  TypeParam l;
  const uint32_t a = l.add(10, 1);
  l.add(10, 2);
  l.add(10, 3);
  const uint32_t use = l.slot(a).use;
  l.cancel(a);
  const uint32_t again = l.add(10, 1);
  EXPECT_EQ(again, a);
  EXPECT_NE(l.slot(again).use, use);
  EXPECT_EQ(take_due(l), (std::vector<int>{2, 3, 1}));
  // Emptied, and cleared with entries pending: every slot is free again.
  l.add(7, 8);
  l.add(3, 9);
  l.clear();
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(take_due(l), std::vector<int>{});
  l.add(4, 10);
  EXPECT_EQ(take_due(l), std::vector<int>{10});
}

// Moving a pending entry to another time puts it where a cancel and an
// add would (after every entry already due then), keeping its slot and
// its name.
TYPED_TEST(EventDueList, MoveGoesWhereCancelAndAddWould) {
  struct Case {
    const char* name;
    int move;  // the value whose entry is moved
    uint64_t to;
    std::vector<int> order;
  };
  // Values 1..6 due at 20, 10, 20, 30, 10, 20: 2, 5, 1, 3, 6, 4.
  const Case cases[] = {
      {"to the time it has", 1, 20, {2, 5, 3, 6, 1, 4}},
      {"the first entry to the time it has", 2, 10, {5, 2, 1, 3, 6, 4}},
      {"earlier, among equals", 3, 10, {2, 5, 3, 1, 6, 4}},
      {"earlier than all", 4, 5, {4, 2, 5, 1, 3, 6}},
      {"the first entry later, among equals", 2, 20, {5, 1, 3, 6, 2, 4}},
      {"later than all", 1, 40, {2, 5, 3, 6, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam l;
    const uint64_t at[] = {20, 10, 20, 30, 10, 20};
    std::vector<uint32_t> slots;
    for (int v = 1; v <= 6; ++v) slots.push_back(l.add(at[v - 1], v));
    const uint32_t slot = slots[size_t(c.move - 1)];
    const uint32_t use = l.slot(slot).use;
    l.move(slot, c.to);
    EXPECT_TRUE(l.pending(slot));
    EXPECT_EQ(l.slot(slot).use, use);
    EXPECT_EQ(l.slot(slot).at, c.to);
    EXPECT_EQ(l.size(), 6u);
    EXPECT_EQ(take_due(l), c.order);
    // Taken out, it is not moved back in.
    l.move(slot, 1);
    EXPECT_TRUE(l.empty());
  }
}

// Many adds, cancels, moves and takes at few distinct times (many equal)
// and at many, beside a multimap (which keeps equal keys in the order
// inserted): the same order throughout.
TYPED_TEST(EventDueList, AgreesWithAMultimapOverAMixedRun) {
  for (const uint64_t spread : {uint64_t(4), uint64_t(1000)}) {
    SCOPED_TRACE(spread);
    TypeParam l;
    std::multimap<uint64_t, int> ref;
    std::map<int, uint32_t> slot_of;
    std::map<int, std::multimap<uint64_t, int>::iterator> it_of;
    std::mt19937 rng(54);
    uint64_t now = 0;
    int next_value = 0;
    for (int step = 0; step < 20000; ++step) {
      const unsigned what = rng() % 10;
      if (what < 5 || ref.empty()) {
        const uint64_t at = now + rng() % spread;
        const int v = next_value++;
        slot_of[v] = l.add(at, v);
        it_of[v] = ref.emplace(at, v);
      } else if (what < 6) {
        auto pick = it_of.begin();
        std::advance(pick, std::ptrdiff_t(rng() % it_of.size()));
        const uint64_t at = now + rng() % spread;
        l.move(slot_of[pick->first], at);
        ref.erase(pick->second);
        pick->second = ref.emplace(at, pick->first);
      } else if (what < 7) {
        auto pick = it_of.begin();
        std::advance(pick, std::ptrdiff_t(rng() % it_of.size()));
        l.cancel(slot_of[pick->first]);
        ref.erase(pick->second);
        slot_of.erase(pick->first);
        it_of.erase(pick);
      } else {
        ASSERT_EQ(l.first_at(), ref.begin()->first) << "step " << step;
        const int v = l.value(l.pop_first());
        ASSERT_EQ(v, ref.begin()->second) << "step " << step;
        now = ref.begin()->first;
        ref.erase(ref.begin());
        slot_of.erase(v);
        it_of.erase(v);
      }
      ASSERT_EQ(l.size(), ref.size());
    }
    // What is left, first to last, and the second's time on the way.
    while (!ref.empty()) {
      ASSERT_EQ(l.second_at(), ref.size() > 1 ? std::next(ref.begin())->first : UINT64_MAX);
      ASSERT_EQ(l.value(l.pop_first()), ref.begin()->second);
      ref.erase(ref.begin());
    }
    EXPECT_TRUE(l.empty());
  }
}

}  // namespace
