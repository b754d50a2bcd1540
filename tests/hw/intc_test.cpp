/*
 * Sets vector modes and clears requests through the controller's bus registers, drives its input
 * lines by direct calls, and reads the result back as a mask with one bit per vector. The fixture
 * attaches the controller before each test and detaches it afterwards.
 */
#include <gtest/gtest.h>

#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"

namespace {

using namespace hw;

struct Intc : ::testing::Test {
  void SetUp() override { intc::attach(); }
  void TearDown() override { intc::detach(); }
};

TEST_F(Intc, ClearingEndsServiceAndALevelSourceLatchesAgain) {
  wr8(intc::kBase + 5, 0x43);  // vector 5, level 3, level trigger
  intc::set_line(5, true);
  EXPECT_EQ(intc::pending(), 1u << 5);
  wr32(intc::kBase + intc::kIstat, 1u << 5);
  EXPECT_EQ(intc::pending(), 1u << 5) << "the line is still high";
  intc::set_line(5, false);
  wr32(intc::kBase + intc::kIstat, 1u << 5);
  EXPECT_EQ(intc::pending(), 0u);
}

TEST_F(Intc, ALevelHeldBeforeASwitchToAnEdgeModeNoLongerLatches) {
  wr8(intc::kBase + 7, 0x42);
  intc::set_line(7, true);
  wr8(intc::kBase + 7, 0x52);  // rising edge from now on
  // The line is still high here, so only the new mode keeps the request from coming back.
  wr32(intc::kBase + intc::kIstat, 1u << 7);
  EXPECT_EQ(intc::pending(), 0u);
  intc::pulse(7);
  EXPECT_EQ(intc::pending(), 1u << 7);
}

TEST_F(Intc, ConfigurationBytesAreOnePerVector) {
  wr32(intc::kBase + 0x1C, 0x47000000);  // vectors 28-31: only 31 set
  EXPECT_EQ(intc::config(31), 0x47);
  EXPECT_EQ(intc::config(29), 0x00);
  wr8(intc::kBase + 29, 0x47);
  // Vector 29 is bits 8 to 15 of this word.
  EXPECT_EQ(rd32(intc::kBase + 0x1C), 0x47004700u);
}

}  // namespace
