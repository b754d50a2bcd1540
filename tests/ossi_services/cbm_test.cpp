#include <gtest/gtest.h>

#include <string>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/cbm.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

namespace {

std::string g_trace;

// Appends its name (the user value) to the trace.
int trace_cb(const char*, void*, void*, void* user) {
  g_trace += static_cast<const char*>(user);
  g_trace += ' ';
  return 0;
}

std::string order(const char* list) {
  std::string s;
  for (CbmList* l = cbm.lists; l != nullptr; l = l->next) {
    if (std::string(l->name) != list) continue;
    for (CbmEntry* e = l->first; e != nullptr; e = e->next) s += std::string(e->name) + " ";
  }
  return s;
}

int add(const char* list, const char* name, const char* deps) {
  return cbm_add_to_list(list, name, trace_cb, const_cast<char*>(name), deps);
}

// Runs the body inside the executive with a fresh manager and empties the
// manager afterwards.
void run(const std::function<void()>& body) {
  g_trace.clear();
  testenv::run_in_executive([&] {
    body();
    while (cbm.lists != nullptr) {
      CbmList* l = cbm.lists;
      ASSERT_EQ(cbm_remove_from_list(l->name, l->first->name, 0), 0);
    }
  }, {.priority = 100});
  cbm.mutex = 0;  // belonged to the executive that just ended
}

TEST(Cbm, DependencyOrderAndReverseCalls) {
  run([] {
    EXPECT_EQ(add("l", "b", "a"), 0);  // before "a" exists
    EXPECT_EQ(add("l", "a", nullptr), 0);
    EXPECT_EQ(order("l"), "a b ");
    EXPECT_EQ(cbm_call_list("l", nullptr, nullptr, CBM_REVERSE, nullptr, 0), 0);
    EXPECT_EQ(g_trace, "b a ");
    g_trace.clear();
    EXPECT_EQ(cbm_call_list("l", nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(g_trace, "a b ");
  });
}

// The system's shutdown list, registered in the order the components start;
// the shutdown runs it in reverse.
TEST(Cbm, ShutdownListStopsDependentsFirst) {
  run([] {
    EXPECT_EQ(add("shutdown", "tavro", "cnip_cc"), 0);
    EXPECT_EQ(add("shutdown", "kdi_rmtbe", "cnip_cc|tavro"), 0);
    EXPECT_EQ(add("shutdown", "cnip_cc", nullptr), 0);
    EXPECT_EQ(add("shutdown", "cnip_cs", "cnip_cc"), 0);
    EXPECT_EQ(order("shutdown"), "cnip_cc tavro kdi_rmtbe cnip_cs ");
    EXPECT_EQ(cbm_call_list("shutdown", nullptr, nullptr, CBM_REVERSE | CBM_BUSY, nullptr, 0), 0);
    EXPECT_EQ(g_trace, "cnip_cs kdi_rmtbe tavro cnip_cc ");
  });
}

TEST(Cbm, OrderKeepsRegistrationOrderAndFollowsTheLastDependency) {
  run([] {
    EXPECT_EQ(add("l", "a", nullptr), 0);
    EXPECT_EQ(add("l", "b", nullptr), 0);
    EXPECT_EQ(add("l", "c", "a"), 0);
    EXPECT_EQ(order("l"), "a c b ");
    EXPECT_EQ(add("l", "d", "c,b"), 0);
    EXPECT_EQ(order("l"), "a c b d ");
    // Every separator splits; empty and unknown names are satisfied.
    EXPECT_EQ(add("l", "e", "zz;;b||"), 0);
    EXPECT_EQ(order("l"), "a c b d e ");
  });
}

TEST(Cbm, CyclesAndBadArgumentsAreRefusedAndChangeNothing) {
  run([] {
    EXPECT_EQ(add("l", "a", nullptr), 0);
    EXPECT_EQ(add("l", "x", "x"), OSSI_EINVAL);
    EXPECT_EQ(add("l", "p", "q"), 0);
    EXPECT_EQ(add("l", "q", "p"), OSSI_EINVAL);
    EXPECT_EQ(add("l", "r", "a|r"), OSSI_EINVAL);
    EXPECT_EQ(order("l"), "a p ");
    EXPECT_EQ(add("l", "a", nullptr), CBM_EEXIST);
    EXPECT_EQ(add("l", "", nullptr), OSSI_EINVAL);
    EXPECT_EQ(add("", "n", nullptr), OSSI_EINVAL);
    EXPECT_EQ(add(nullptr, "n", nullptr), OSSI_EINVAL);
    EXPECT_EQ(cbm_add_to_list("l", "n", nullptr, nullptr, nullptr), OSSI_EINVAL);
    // A refused first entry leaves no list behind.
    EXPECT_EQ(add("other", "s", "s"), OSSI_EINVAL);
    EXPECT_EQ(cbm_call_list("other", nullptr, nullptr, 0, nullptr, 0), OSSI_EINVAL);
    EXPECT_EQ(order("l"), "a p ");
  });
}

TEST(Cbm, DependencyChainsDeeperThan254AreRefused) {
  run([] {
    char name[16], dep[16];
    EXPECT_EQ(add("deep", "e0", nullptr), 0);
    for (int i = 1; i < 254; ++i) {
      std::snprintf(name, sizeof name, "e%d", i);
      std::snprintf(dep, sizeof dep, "e%d", i - 1);
      ASSERT_EQ(cbm_add_to_list("deep", name, trace_cb, nullptr, dep), 0) << i;
    }
    EXPECT_EQ(cbm_add_to_list("deep", "e254", trace_cb, nullptr, "e253"), OSSI_ENOMEM);
    EXPECT_EQ(cbm_add_to_list("deep", "side", trace_cb, nullptr, "e0"), 0);
  });
}

int g_results[3];
int result_cb(const char*, void*, void*, void* user) {
  g_trace += "c";
  return g_results[reinterpret_cast<uintptr_t>(user)];
}
int done_cb(const char* list, void* arg, void* arg2, void* user) {
  g_trace += std::string("[done ") + list + " " + static_cast<const char*>(arg) + static_cast<const char*>(arg2) +
             (user == nullptr ? " 0]" : " ?]");
  return 9;
}

TEST(Cbm, ResultsFirstEntryAndDoneCallback) {
  run([] {
    for (uintptr_t i = 0; i < 3; ++i) {
      char n[4] = {char('a' + i), 0};
      ASSERT_EQ(cbm_add_to_list("r", n, result_cb, reinterpret_cast<void*>(i), nullptr), 0);
    }
    char x[] = "x", y[] = "y";
    g_results[0] = 0, g_results[1] = 5, g_results[2] = 7;
    EXPECT_EQ(cbm_call_list("r", x, y, 0, done_cb, 0), 5);  // every entry runs, the first error counts
    EXPECT_EQ(g_trace, "ccc[done r xy 0]");
    g_results[1] = 0, g_results[2] = 0;
    EXPECT_EQ(cbm_call_list("r", x, y, 0, done_cb, 0), 9);
    g_trace.clear();
    g_results[2] = 3;
    EXPECT_EQ(cbm_call_list("r", x, y, CBM_REVERSE | CBM_FIRST, nullptr, 0), 3);  // the last entry only
    EXPECT_EQ(g_trace, "c");
    g_trace.clear();
    // Unknown or emptied lists: nothing is called, not even the done callback.
    EXPECT_EQ(cbm_call_list("none", x, y, 0, done_cb, 0), OSSI_EINVAL);
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(cbm_remove_from_list("r", n, 0), 0);
    EXPECT_EQ(cbm_call_list("r", x, y, 0, done_cb, 0), OSSI_EINVAL);
    EXPECT_EQ(g_trace, "");
    EXPECT_EQ(cbm_remove_from_list("r", "a", 0), OSSI_EINVAL);
    EXPECT_EQ(cbm_remove_from_list("", "a", 0), OSSI_EINVAL);
  });
}

TEST(Cbm, NothingWorksBeforeTheFirstRegistration) {
  run([] {
    EXPECT_EQ(cbm_remove_from_list("l", "a", 0), OSSI_EINVAL);
    EXPECT_EQ(cbm_call_list("l", nullptr, nullptr, 0, nullptr, 0), OSSI_EINVAL);
  });
}

// A call in its own thread: it sleeps the delay first, a second call with the
// busy flag is refused meanwhile, and so is a removal with the busy flag.
// An entry removed without it is still called from the snapshot.
int slow_cb(const char*, void*, void*, void* user) {
  g_trace += std::string(static_cast<const char*>(user)) + "@" + std::to_string(rtems_clock_ticks_since_boot()) + " ";
  _OssiThreadDelay(50);
  return 0;
}

TEST(Cbm, ThreadedCallsAndBusyRefusals) {
  run([] {
    ASSERT_EQ(cbm_add_to_list("s", "a", slow_cb, const_cast<char*>("a"), nullptr), 0);
    ASSERT_EQ(cbm_add_to_list("s", "b", slow_cb, const_cast<char*>("b"), "a"), 0);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(cbm_call_list("s", nullptr, nullptr, CBM_THREAD | CBM_REVERSE, nullptr, 20), 0);
    EXPECT_EQ(g_trace, "");  // the thread sleeps its delay
    EXPECT_EQ(cbm_call_list("s", nullptr, nullptr, CBM_BUSY, nullptr, 0), CBM_EBUSY);
    EXPECT_EQ(cbm_remove_from_list("s", "a", CBM_REMOVE_BUSY), CBM_EBUSY);
    EXPECT_EQ(cbm_remove_from_list("s", "a", 0), 0);
    _OssiThreadDelay(200);
    EXPECT_EQ(g_trace, "b@" + std::to_string(t0 + 20) + " a@" + std::to_string(t0 + 70) + " ");
    // Done: the list is free again.
    g_trace.clear();
    EXPECT_EQ(cbm_remove_from_list("s", "b", CBM_REMOVE_BUSY), 0);
  });
}

// Callbacks run outside the manager's lock: one may register and remove.
int reentrant_cb(const char*, void*, void*, void*) {
  EXPECT_EQ(add("l", "late", nullptr), 0);
  EXPECT_EQ(cbm_call_list("l", nullptr, nullptr, CBM_BUSY, nullptr, 0), CBM_EBUSY);
  EXPECT_EQ(cbm_remove_from_list("l", "late", 0), 0);
  return 0;
}

TEST(Cbm, CallbacksMayChangeTheLists) {
  run([] {
    ASSERT_EQ(cbm_add_to_list("l", "r", reentrant_cb, nullptr, nullptr), 0);
    EXPECT_EQ(cbm_call_list("l", nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(order("l"), "r ");
  });
}

}  // namespace
