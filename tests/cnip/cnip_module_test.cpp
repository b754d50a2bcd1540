/*
 * Tests a registry that passes an event to registered callbacks, either offering it in turn until
 * one claims it or broadcasting it to all of them. Both callbacks log their call in g_calls and
 * return the result stored in the Module they get as user pointer. The tests clear that log before
 * a dispatch and then compare its size or contents with the modules that should have been reached.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/cnip/cnip_module.h"
#include "tests/cnip/cnip_testutil.h"

namespace {

// Each module records its calls and answers what its user value says.
struct Module {
  const char* name;
  int result;
};
std::vector<std::string> g_calls;
int g_owner;
int g_event;

int mod_a(void* owner, void* event, void* user) {
  EXPECT_EQ(owner, &g_owner);
  EXPECT_EQ(event, &g_event);
  auto* m = static_cast<Module*>(user);
  g_calls.push_back(std::string("a:") + m->name);
  return m->result;
}
int mod_b(void*, void*, void* user) {
  auto* m = static_cast<Module*>(user);
  g_calls.push_back(std::string("b:") + m->name);
  return m->result;
}

// claimed is a yes or no, not the callback's own result: for {0, 0, 5} the offer returns 1, while
// the broadcast returns the sum 5.
struct Case {
  const char* what;
  std::vector<int> results;  // one module per entry, registered in order
  int claimed;               // cnip_mod_process_event
  size_t offered;            // callbacks that process_event reached
  int sum;                   // cnip_mod_process_event_all
};

TEST(CnipModule, OfferAndBroadcast) {
  const Case cases[] = {
      {"empty registry", {}, 0, 0, 0},
      {"nobody claims", {0, 0}, 0, 2, 0},
      {"first of two claimers wins", {1, 1}, 1, 1, 2},
      {"a later module claims", {0, 0, 5}, 1, 3, 5},
      {"negative does not claim but counts", {-11, 2, -1}, 1, 2, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cnip_mod_registry* reg = nullptr;
    ASSERT_EQ(cnip_mod_init(&g_owner, &reg), 0);
    std::vector<Module> mods;
    // All modules are in place before the next loop registers their addresses; a vector that grew
    // later would move them and leave the registry with dangling user pointers.
    mods.reserve(c.results.size());
    for (size_t i = 0; i < c.results.size(); ++i) mods.push_back({"m", c.results[i]});
    for (Module& m : mods) ASSERT_EQ(cnip_mod_register(reg, mod_a, &m), 0);
    g_calls.clear();
    EXPECT_EQ(cnip_mod_process_event(reg, &g_event), c.claimed);
    EXPECT_EQ(g_calls.size(), c.offered);
    g_calls.clear();
    EXPECT_EQ(cnip_mod_process_event_all(reg, &g_event), c.sum);
    EXPECT_EQ(g_calls.size(), c.results.size());
    cnip_mod_shutdown(reg, nullptr);
  }
}

TEST(CnipModule, UnregisterRemovesTheEarlierOfTwoAndTheArrayNeverShrinks) {
  cnip_mod_registry* reg = nullptr;
  ASSERT_EQ(cnip_mod_init(&g_owner, &reg), 0);
  EXPECT_EQ(reg->count, 0u);
  EXPECT_EQ(reg->capacity, 0u);
  EXPECT_EQ(reg->modules, nullptr);
  Module first{"1", 0}, middle{"2", 0}, last{"3", 0};
  cnip_mod_register(reg, mod_a, &first);
  cnip_mod_register(reg, mod_b, &middle);
  cnip_mod_register(reg, mod_a, &last);
  EXPECT_EQ(reg->capacity, 3u);
  // Removal goes by callback, and mod_a is registered twice: only its first entry goes, so "2" and
  // "3" remain in their old order.
  cnip_mod_unregister(reg, mod_a);
  cnip_mod_unregister(reg, reinterpret_cast<cnip_mod_cb>(&g_owner));  // not registered: nothing
  EXPECT_EQ(reg->count, 2u);
  EXPECT_EQ(reg->capacity, 3u);
  g_calls.clear();
  cnip_mod_process_event_all(reg, &g_event);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b:2", "a:3"}));
  cnip_mod_shutdown(reg, nullptr);
}

TEST(CnipModule, ShutdownBroadcastsOnlyARealEvent) {
  Module m1{"x", 1}, m2{"y", -1};
  for (bool with_event : {true, false}) {
    cnip_mod_registry* reg = nullptr;
    ASSERT_EQ(cnip_mod_init(&g_owner, &reg), 0);
    cnip_mod_register(reg, mod_a, &m1);
    cnip_mod_register(reg, mod_b, &m2);
    cnip_mod_register(reg, nullptr, &m2);  // a NULL callback is skipped
    g_calls.clear();
    // m1 returns 1, which would end an offer after one call; two logged calls show that shutdown
    // broadcasts.
    cnip_mod_shutdown(reg, with_event ? &g_event : nullptr);
    EXPECT_EQ(g_calls.size(), with_event ? 2u : 0u);
  }
}

TEST(CnipModule, NullRegistryIsReported) {
  std::string err = cniptest::stderr_of([] {
    EXPECT_EQ(cnip_mod_process_event(nullptr, &g_event), 0);
    EXPECT_EQ(cnip_mod_register(nullptr, mod_a, nullptr), -22);
    cnip_mod_shutdown(nullptr, &g_event);
  });
  // One report from each of the three calls.
  EXPECT_EQ(cniptest::asserts_in(err), 3) << err;
  EXPECT_NE(err.find("ASSERT FAILED: cnip_module:"), std::string::npos);
}

}  // namespace
