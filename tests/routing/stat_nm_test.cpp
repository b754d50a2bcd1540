// The statistics' modules 0x87 and 0x88 on the wire, on a module of seven
// port slots of which the test board's two chip ports are 0 and 1.
#include <gtest/gtest.h>

#include "firmware/routing/stat.h"
#include "firmware/routing/stat_core.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;

Bytes esc(const Bytes& body) {
  Bytes a{0x7D};
  uint8_t sum = 0;
  for (uint8_t b : body) {
    a.push_back(b);
    sum = uint8_t(sum + b);
  }
  a.push_back(uint8_t(0x100 - sum));
  return a;
}

void start_stat_nodes(Nodes* n) {
  TavroInitParams p;
  TavroInitStackInitStruct(&p);
  int32_t devices = 2;
  ASSERT_EQ(TavroInit(&devices, &p, nullptr), 0);
  n->a = tavrotest::open_port("KdiPort1");
  n->b = tavrotest::open_port("KdiPort2");
  ASSERT_NE(n->b, 0u);
  TavroStatInitParams sp{7, nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(TavroStatInit(&sp), 0);
  // No interval of the module's own overwrites what the test sets.
  TavroStatConfig cfg{1000000000};
  ASSERT_EQ(TavroStatSetConfig(&cfg), 0);
  tavrotest::sleep_ms(2100);
  ASSERT_EQ(TavroStatAddPort(n->a, 0, 1), 0);
  ASSERT_EQ(TavroStatAddPort(n->b, 1, 1), 0);
  ASSERT_EQ(TavroStart(n->a, 0), 0);
  ASSERT_EQ(TavroStart(n->b, 0), 0);
  configure(n->a, {});
  configure(n->b, {1, 2});
  media::cea709::tap_attach(&n->tap, "tv");
}

TEST(StatNm, ChannelAndSystemModules) {
  tavrotest::run(tavrotest::ports_board(), [] {
    Nodes n;
    start_stat_nodes(&n);
    auto utilisation = [](uint16_t v) {
      on_stack([v] {
        pTavroStat->items[1].last.utilisation = v;
        pTavroStat->items[1].maxima.frames_per_s = 0x12345;
        pTavroStat->items[1].totals.overload_ratio = 42;
        pTavroStat->memory = 0x01020304;
        pTavroStat->peak_cpu = 77;
      });
    };
    utilisation(994);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("87 04 01"))), hex("3D 01 00 63"));
    utilisation(995);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("87 04 01"))), hex("3D 01 00 64"));
    // A 32-bit value by its low 16 bits.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("87 01 01"))), hex("3D 01 23 45"));
    Bytes all = ask(&n, to_b(), esc(hex("87 02 FF")));
    ASSERT_EQ(all.size(), 16u);  // the code, the count and 7 values
    EXPECT_EQ(all[1], 7);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("87 02 07"))), hex("1D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("87 0E"))), hex("3D 00 2A 00 00 00 00 00"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("88 02"))), hex("3D 01 02 03 04"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("88 03"))), hex("3D 4D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("88 05"))), hex("3D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("88 02"))), hex("3D 00 00 00 00"));
    // Wrong lengths and unknown commands are left to the stack.
    EXPECT_NE(ask(&n, to_b(), esc(hex("87 0D 00"))), hex("3D"));
    EXPECT_NE(ask(&n, to_b(), esc(hex("87 0F"))), hex("3D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("87 0D"))), hex("3D"));
    EXPECT_EQ(+pTavroStat->items[1].last.utilisation, 0);
  });
}

}  // namespace
