// The image's assertion ending.
#include "firmware/include/fw_assert.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/exec_fixture.h"

namespace {

TEST(FwAssert, FailedCheckPrintsTheModuleAndEndsTheProgram) {
  struct Case {
    bool condition;
    bool goes_on;
    uint32_t code;
    const char* output;
  };
  const Case cases[] = {
      {true, true, 0, ""},
      {false, false, 1, "assertion \"count > 0\" failed: module lists\n"},
  };
  for (const Case& c : cases) {
    // Static, so the inner lambda can set it without a capture; cleared for each case because it
    // keeps its value from the one before.
    static bool went_on;
    went_on = false;
    ::testing::internal::CaptureStdout();
    uint32_t code = testenv::run_in_executive([&c] {
      fw_assert(c.condition, "count > 0", "lists");
      went_on = true;
    });
    // The capture ends before the checks, so that their own failure text still reaches the real
    // output.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(went_on, c.goes_on) << c.condition;
    EXPECT_EQ(code, c.code) << c.condition;
    EXPECT_EQ(out, c.output) << c.condition;
  }
}

}  // namespace
