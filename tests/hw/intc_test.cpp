#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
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

// The output follows every register write that changes what the CPU would
// take, whether or not the write touches the pending vector's own byte: a
// critical section's mask and unmask, a neighbour's byte in the same word,
// clears of vectors that are not pending.
TEST_F(Intc, TheOutputFollowsMasksClearsAndModes) {
  enum class Op { Cfg, Word, Pulse, LineHigh, LineLow, Clear };
  struct Step {
    Op op;
    uint32_t value;  // the byte (Cfg), the word of vectors 4-7 (Word), the bits (Clear)
    bool asserted;
  };
  const std::vector<std::vector<Step>> cases = {
      // A critical section around a pending vector 5, and writes that
      // leave it alone.
      {{Op::Cfg, 0x43, false},
       {Op::Pulse, 0, true},
       {Op::Word, 0x00000300, false},  // masked
       {Op::Word, 0x41000300, false},  // vector 7 enabled, nothing pending there
       {Op::Clear, 1u << 6, false},
       {Op::Word, 0x41004300, true},   // unmasked
       {Op::Clear, 1u << 4, true},
       {Op::Clear, 1u << 5, false}},
      // A held level latches again after each clear, once unmasked.
      {{Op::Cfg, 0x03, false},
       {Op::LineHigh, 0, false},
       {Op::Cfg, 0x43, true},
       {Op::Clear, 1u << 5, true},
       {Op::LineLow, 0, true},
       {Op::Clear, 1u << 5, false}},
      // Rewriting the byte in an edge mode drops the held level.
      {{Op::Cfg, 0x43, false},
       {Op::LineHigh, 0, true},
       {Op::Cfg, 0x53, true},
       {Op::Clear, 1u << 5, false},
       {Op::LineHigh, 0, true},  // a source that holds it latches it
       {Op::Word, 0x00005300, true},
       {Op::Cfg, 0x43, true},
       {Op::Clear, 1u << 5, false}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    intc::attach();
    for (size_t i = 0; i < cases[c].size(); ++i) {
      const Step& s = cases[c][i];
      switch (s.op) {
        case Op::Cfg: wr8(intc::kBase + 5, uint8_t(s.value)); break;
        case Op::Word: wr32(intc::kBase + 4, s.value); break;
        case Op::Pulse: intc::pulse(5); break;
        case Op::LineHigh: intc::set_line(5, true); break;
        case Op::LineLow: intc::set_line(5, false); break;
        case Op::Clear: wr32(intc::kBase + intc::kIstat, s.value); break;
      }
      EXPECT_EQ(intc::asserted(), s.asserted) << "case " << c << " step " << i;
    }
  }
}

std::vector<std::string>* g_log = nullptr;

void note(const char* what, unsigned v) {
  char line[64];
  std::snprintf(line, sizeof line, "%s %u, in service %d", what, v, intc::in_service());
  g_log->push_back(line);
}

// An IRQ handler as the image's: it reads the vector, lets more urgent
// vectors nest while it runs, and ends with a clear.  Vector 3 raises 9
// (more urgent), whose handler raises 12 (as urgent as 9), ends the
// service of 3 beneath it and raises 20 (below 3).
void nesting_handler() {
  const unsigned v = rd32(intc::kBase + intc::kIvec);
  note("enter", v);
  if (v == 3) intc::pulse(9);
  if (v == 9) {
    intc::pulse(12);
    wr32(intc::kBase + intc::kIstat, 1u << 3);
    intc::pulse(20);
  }
  cpu::irq_restore(0);
  cpu::irq_disable();
  wr32(intc::kBase + intc::kIstat, 1u << v);
  note("ended", v);
}

TEST(IntcService, VectorsNestByLevelAndAClearEndsTheServiceBeneath) {
  cpu::reset_state();
  bus_clear();
  intc::attach();
  cpu::set_exception_vector(cpu::Vector::Irq, nesting_handler);
  std::vector<std::string> log;
  g_log = &log;
  wr8(intc::kBase + 3, 0x42);
  wr8(intc::kBase + 9, 0x45);
  wr8(intc::kBase + 12, 0x45);
  wr8(intc::kBase + 20, 0x41);
  intc::pulse(3);
  for (int i = 0; i < 8 && intc::asserted(); ++i) {
    cpu::irq_restore(0);
    cpu::irq_disable();
  }
  g_log = nullptr;
  cpu::set_exception_vector(cpu::Vector::Irq, nullptr);
  intc::detach();
  // 12, as urgent as 9, waits for it to end, and 20 for 3's handler to
  // return; the clear inside 9 ended 3's service beneath it.
  const std::vector<std::string> want = {
      "enter 3, in service 3",  "enter 9, in service 9",   "ended 9, in service -1",
      "ended 3, in service -1", "enter 12, in service 12", "ended 12, in service -1",
      "enter 20, in service 20", "ended 20, in service -1"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(intc::pending(), 0u);
}

}  // namespace
