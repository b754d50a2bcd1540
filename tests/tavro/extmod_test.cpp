// The extension-module bus: delivery to every device handler, API calls
// that stop at the first taker, registration through the stack task,
// unregistration during a delivery, and a call whose caller gave up.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/ossi/ossi_wdt.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/executive.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::run;
using tavrotest::sleep_ms;
using tavrotest::start_stack;

std::vector<uintptr_t> g_calls;

int answer(uint32_t, void*, uintptr_t user) {
  g_calls.push_back(user);
  return int(user % 10);  // the user value's last digit is the answer
}

TEST(ExtModules, DeviceEventsReachEveryHandler) {
  run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    g_calls.clear();
    ASSERT_EQ(TavroExtModuleRegisterDevice(1, answer, 11), 0);
    ASSERT_EQ(TavroExtModuleRegisterDevice(1, answer, 20), 0);
    EXPECT_EQ(TavroExtModuleRegisterDevice(2, answer, 1), 1);  // = device count
    EXPECT_EQ(TavroExtModuleRegisterDevice(-1, answer, 1), 1);
    KdiHandle h = KDI_HANDLE_BASE + 1;
    EXPECT_EQ(TavroExtModulePostEventDevice(1, TAVRO_EXT_STARTED, &h, 1), 1);
    EXPECT_EQ(g_calls, (std::vector<uintptr_t>{11, 20}));
    EXPECT_EQ(TavroExtModulePostEventDevice(0, TAVRO_EXT_STARTED, &h, 1), 0);
    EXPECT_EQ(TavroExtModulePostEventDevice(2, TAVRO_EXT_STARTED, &h, 1), -1);
    // The same handler twice: two records; one unregistration takes the first.
    ASSERT_EQ(TavroExtModuleRegisterDevice(0, answer, 11), 0);
    ASSERT_EQ(TavroExtModuleRegisterDevice(0, answer, 11), 0);
    EXPECT_EQ(TavroExtModuleUnregisterDevice(0, answer, 11), 0);
    g_calls.clear();
    EXPECT_EQ(TavroExtModulePostEventDevice(0, TAVRO_EXT_STOPPED, &h, 1), 1);
    EXPECT_EQ(g_calls.size(), 1u);
    // -1 removes it from every device.
    EXPECT_EQ(TavroExtModuleUnregisterDevice(-1, answer, 11), 0);
    EXPECT_EQ(TavroExtModuleUnregisterDevice(-2, answer, 11), 1);
    g_calls.clear();
    TavroExtModulePostEventDevice(0, TAVRO_EXT_STOPPED, &h, 1);
    TavroExtModulePostEventDevice(1, TAVRO_EXT_STOPPED, &h, 1);
    EXPECT_EQ(g_calls, std::vector<uintptr_t>{20});
  });
}

// Modules that take their own range of API codes, as the router, the
// switch and the statistics do.
struct Range {
  uint32_t first, last;
};
const Range kRanges[] = {{1, 8}, {257, 266}, {513, 525}};
std::vector<uint32_t> g_taken;

int module(uint32_t event, void* arg, uintptr_t user) {
  if (event != TAVRO_EXT_API) return 0;
  auto* a = static_cast<TavroExtApiArgs*>(arg);
  const Range& r = kRanges[user];
  if (user == 0 && a->code == 5) return -1;  // the router ends this one
  if (a->code < r.first || a->code > r.last) return 0;
  g_taken.push_back(a->code);
  if (a->out != nullptr) *static_cast<uint32_t*>(a->out) = a->code * 2;
  return 1;
}

uint32_t g_init_word;
bool g_init_on_stack;
int g_own_call;
int register_modules(uint32_t event, void* arg, uintptr_t user) {
  if (event != TAVRO_EXT_INIT) return 0;
  g_init_word = *static_cast<uint32_t*>(arg);
  g_init_on_stack = rtems_task_self() == ossiStackTid;
  g_own_call = TavroExtModuleAPICall(3, nullptr, nullptr);  // the stack task may not call the mailbox
  for (uintptr_t i = 0; i < 3; ++i) TavroExtModuleRegisterGlobal(module, i);
  return int(user);  // ignored
}

TEST(ExtModules, ApiCallsStopAtTheFirstTaker) {
  run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    g_taken.clear();
    EXPECT_EQ(TavroExtModuleRegister(nullptr, 0, 0), 12);
    EXPECT_EQ(TavroExtModuleRegister(register_modules, 0x1234, 7), 0);
    EXPECT_EQ(g_init_word, 0x1234u);
    EXPECT_TRUE(g_init_on_stack);
    EXPECT_EQ(g_own_call, 20);
    uint32_t out = 0;
    EXPECT_EQ(TavroExtModuleAPICall(600, nullptr, &out), 23);
    EXPECT_EQ(TavroExtModuleAPICall(260, nullptr, &out), 0);
    EXPECT_EQ(out, 520u);
    EXPECT_EQ(TavroExtModuleAPICall(5, nullptr, &out), 23);  // -1 ends the delivery
    EXPECT_EQ(TavroExtModuleAPICall(3, nullptr, &out), 0);
    EXPECT_EQ(g_taken, (std::vector<uint32_t>{260, 3}));
  });
}

int g_second_runs;
int second(uint32_t, void*, uintptr_t) {
  ++g_second_runs;
  return 1;
}
int removes_next(uint32_t, void*, uintptr_t) {
  TavroExtModuleUnregisterDevice(0, second, 0);
  TavroExtModuleUnregisterDevice(0, removes_next, 0);  // and itself
  return 1;
}

TEST(ExtModules, AHandlerMayUnregisterOthersDuringADelivery) {
  run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    g_second_runs = 0;
    ASSERT_EQ(TavroExtModuleRegisterDevice(0, removes_next, 0), 0);
    ASSERT_EQ(TavroExtModuleRegisterDevice(0, second, 0), 0);
    ASSERT_EQ(TavroExtModuleRegisterDevice(0, answer, 31), 0);
    g_calls.clear();
    EXPECT_EQ(TavroExtModulePostEventDevice(0, TAVRO_EXT_RESET, nullptr, 1), 2);
    EXPECT_EQ(g_second_runs, 0);
    EXPECT_EQ(g_calls, std::vector<uintptr_t>{31});
    g_calls.clear();
    EXPECT_EQ(TavroExtModulePostEventDevice(0, TAVRO_EXT_RESET, nullptr, 1), 1);
    EXPECT_EQ(g_calls, std::vector<uintptr_t>{31});
  });
}

int32_t busy_row(uint32_t) {
  for (int i = 0; i < 65; ++i) {
    OssiWdtTickle();
    _OssiThreadDelay(1000);
  }
  return 1;
}

TEST(ExtModules, ACallWhoseCallerGaveUpIsNeverServed) {
  run({}, [] {
    ASSERT_EQ(start_stack(2), 0);
    g_taken.clear();
    ASSERT_EQ(TavroExtModuleRegister(register_modules, 0, 0), 0);
    tavroSchedData.rows[TAVRO_ROW_CLEANUP_TIMER].fn = busy_row;
    TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);
    sleep_ms(1);  // the stack task is in the busy row
    {
      uint32_t gone = 0;
      uint32_t t0 = rtems_clock_ticks_since_boot();
      EXPECT_EQ(TavroExtModuleAPICall(2, nullptr, &gone), 20);
      EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, 60000u);
    }
    sleep_ms(10000);  // the busy row ends; the stale call is dropped
    EXPECT_TRUE(g_taken.empty());
    uint32_t out = 0;
    EXPECT_EQ(TavroExtModuleAPICall(4, nullptr, &out), 0);
    EXPECT_EQ(out, 8u);
    EXPECT_EQ(g_taken, std::vector<uint32_t>{4});
  });
}

}  // namespace
