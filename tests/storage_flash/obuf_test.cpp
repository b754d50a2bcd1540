/*
 * Exercises an array of fixed-size objects through its public calls: sorted insertion and search
 * are compared with a std::vector model, and equal keys, capacity steps and out-of-range indexes
 * are checked directly. No array is shared between tests. Comparators receive the key first and
 * the stored object second.
 */
#include "firmware/storage/obuf.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int cmp_int(const void* key, const void* obj) {
  int a = *static_cast<const int*>(key);
  int b = *static_cast<const int*>(obj);
  // Comparing instead of subtracting keeps the sign right for ints too far apart for their
  // difference to fit.
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<int> contents(Obuf* a) {
  std::vector<int> v;
  for (int32_t i = 0; i < int32_t(a->count); ++i) v.push_back(*obuf_at<int>(a, i));
  return v;
}

TEST(Obuf, SortedInsertKeepsOrderForEveryArrivalOrder) {
  // Every permutation of a small set, and a longer pseudo-random sequence
  // with duplicates: the search must find every insert position.
  std::vector<int> base = {1, 2, 3, 4, 5};
  // Starting from sorted order, next_permutation visits all 120 orders before it returns false.
  do {
    Obuf* a = obuf_create(sizeof(int), 2);
    for (int v : base) ASSERT_NE(obuf_insert_obj_sorted(a, &v, cmp_int), nullptr);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3, 4, 5}));
    obuf_free(a);
  } while (std::next_permutation(base.begin(), base.end()));

  Obuf* a = obuf_create(sizeof(int), 4);
  std::vector<int> expect;
  uint32_t x = 12345;
  for (int i = 0; i < 500; ++i) {
    x = x * 1103515245u + 12345u;
    // The high bits are used because the low bits of this generator repeat quickly; 500 draws from
    // 97 values guarantee duplicates.
    int v = int((x >> 16) % 97);
    obuf_insert_obj_sorted(a, &v, cmp_int);
    // upper_bound inserts after equal values, the array before them; equal ints look the same, so
    // the contents still match.
    expect.insert(std::upper_bound(expect.begin(), expect.end(), v), v);
    ASSERT_EQ(contents(a), expect) << "after inserting " << v;
  }
  for (int v = 0; v < 97; ++v) {
    bool present = std::binary_search(expect.begin(), expect.end(), v);
    int* found = static_cast<int*>(obuf_locate_obj_sorted(a, &v, cmp_int));
    EXPECT_EQ(found != nullptr, present) << v;
    if (found != nullptr) {
      EXPECT_EQ(*found, v);
    }
  }
  int big = 1000;
  EXPECT_EQ(obuf_locate_obj_sorted(a, &big, cmp_int), nullptr);
  obuf_free(a);
}

TEST(Obuf, EqualKeyGoesBeforeTheObjectFound) {
  struct Rec {
    int key;
    int tag;
  };
  auto cmp = [](const void* k, const void* o) {
    return static_cast<const Rec*>(k)->key - static_cast<const Rec*>(o)->key;
  };
  Obuf* a = obuf_create(sizeof(Rec), 4);
  Rec r1{5, 1};
  Rec r2{5, 2};
  obuf_insert_obj_sorted(a, &r1, cmp);
  obuf_insert_obj_sorted(a, &r2, cmp);
  // Inserting r2 finds r1 equal and takes its index, moving r1 to 1; only the tags reveal this.
  EXPECT_EQ(obuf_at<Rec>(a, 0)->tag, 2);
  EXPECT_EQ(obuf_at<Rec>(a, 1)->tag, 1);
  obuf_free(a);
}

TEST(Obuf, GrowsAndShrinksBySixteen) {
  Obuf* a = obuf_create(sizeof(int), 16);
  for (int i = 0; i < 16; ++i) obuf_add_obj(a, &i);
  EXPECT_EQ(a->capacity, 16u);
  int v = 16;
  obuf_add_obj(a, &v);
  EXPECT_EQ(a->capacity, 32u);
  ASSERT_NE(obuf_resize(a, 64), nullptr);
  for (int i = 17; i < 20; ++i) obuf_add_obj(a, &i);
  EXPECT_EQ(a->capacity, 64u);
  // One removal gives back a single step, 64 to 48, although 19 objects would fit in 32.
  obuf_remove_obj(a, 0);  // 20 objects in 64: shrinks first
  EXPECT_EQ(a->capacity, 48u);
  EXPECT_EQ(a->count, 19u);
  obuf_free(a);
}

TEST(Obuf, RemoveAndLocateEdges) {
  Obuf* a = obuf_create(sizeof(int), 4);
  for (int i = 0; i < 3; ++i) obuf_add_obj(a, &i);
  EXPECT_EQ(obuf_locate_obj(a, -1), nullptr);
  EXPECT_EQ(obuf_locate_obj(a, 3), nullptr);
  EXPECT_EQ(obuf_remove_obj(a, 3), nullptr);
  // Removing the last object also returns null, so only the count shows that nothing was removed
  // here.
  EXPECT_EQ(a->count, 3u);
  int* next = static_cast<int*>(obuf_remove_obj(a, 0));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next, 1);
  EXPECT_EQ(obuf_remove_obj(a, 1), nullptr);  // the last object
  EXPECT_EQ(contents(a), std::vector<int>{1});
  EXPECT_EQ(obuf_obj_index(a, obuf_locate_obj(a, 0)), 0);
  int z = 9;
  obuf_insert_obj(a, &z, 99);  // clamped to the end
  obuf_insert_obj(a, nullptr, -5);  // clamped to the front, zero-filled
  EXPECT_EQ(contents(a), (std::vector<int>{0, 1, 9}));
  // Shrinking below the count drops objects: three become two.
  ASSERT_NE(obuf_resize(a, 2), nullptr);
  EXPECT_EQ(a->count, 2u);
  obuf_free(a);
}

}  // namespace
