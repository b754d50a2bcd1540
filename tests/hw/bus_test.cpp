// The register bus: every access reaches the device mapped at its address,
// however the devices share pages, and a mapping changed between accesses
// is seen at once.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus.h"
#include "platform/hw/bus_model.h"

namespace {

struct Region {
  uint32_t base;
  std::array<uint8_t, 0x40> bytes{};
  hw::Ram ram{};
};

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu::reset_state();
    hw::bus_clear();
  }
  void TearDown() override { hw::bus_clear(); }
  void map(Region& r, uint8_t fill) {
    r.bytes.fill(fill);
    r.ram = hw::Ram{r.bytes.data(), uint32_t(r.bytes.size())};
    hw::bus_map(r.base, uint32_t(r.bytes.size()), &hw::kRamOps, &r.ram, "region");
  }
};

// Small windows 1 KiB apart in one 4 KiB page (as the interrupt controller
// and the network controller are), one 1 MiB away, one far off at the same
// offset in its page: accesses that alternate among them each reach their
// own, and the gaps between them answer nothing.
TEST_F(Bus, AlternatingAccessesReachEachDeviceOfASharedPage) {
  std::array<Region, 5> r = {{{0x54006000}, {0x54006400}, {0x54006C00}, {0x54106400}, {0x10100400}}};
  for (size_t i = 0; i < r.size(); ++i) map(r[i], uint8_t(0x10 * (i + 1)));
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(hw::rd8(r[i].base + 4), 0x10 * (i + 1)) << std::hex << r[i].base;
      hw::wr32(r[i].base + 8, 0xA0000000u + uint32_t(i));
      EXPECT_EQ(hw::rd32(r[i].base + 8), 0xA0000000u + uint32_t(i)) << std::hex << r[i].base;
    }
  }
  for (uint32_t gap : {0x54006040u, 0x540063FCu, 0x54006800u, 0x54007000u, 0x54006440u}) {
    EXPECT_FALSE(hw::bus_is_mapped(gap)) << std::hex << gap;
  }
  // An access that runs past the end of its window is not the window's.
  EXPECT_TRUE(hw::bus_is_mapped(0x5400603F));
  EXPECT_FALSE(hw::bus_is_mapped(0x54006040));
}

TEST_F(Bus, AMappingChangedBetweenAccessesIsSeenAtOnce) {
  Region a{0x60001000}, b{0x60001000};
  map(a, 0x11);
  EXPECT_EQ(hw::rd8(0x60001000), 0x11);
  hw::bus_unmap(0x60001000);
  EXPECT_FALSE(hw::bus_is_mapped(0x60001000));
  map(b, 0x22);
  EXPECT_EQ(hw::rd8(0x60001000), 0x22);
  hw::wr8(0x60001001, 0x33);
  EXPECT_EQ(b.bytes[1], 0x33);
  EXPECT_EQ(a.bytes[1], 0x11);
}

}  // namespace
