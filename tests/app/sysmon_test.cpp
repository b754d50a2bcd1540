// The system monitor: the supply and temperature limits with their
// warnings, the variables' values, the NV updates of a change to every
// registered node, and a board without sensor and converter.
#include "firmware/app/sysmon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hw/adcs7477.h"
#include "platform/hw/lm75.h"
#include "tests/app/app_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using apptest::Board;
using wiretest::Bytes;

constexpr uint32_t kPeriod = 2000;

// The warnings a step of the monitor printed (their numbers, in order).
std::vector<uint32_t> warnings(const std::string& out) {
  std::vector<uint32_t> w;
  for (size_t at = out.find("Warning 0x10"); at != std::string::npos; at = out.find("Warning 0x10", at + 1)) {
    w.push_back(uint32_t(std::stoul(out.substr(at + 12, 4), nullptr, 16)));
  }
  return w;
}

struct Step {
  int value;  // tenths of a volt, or half degrees Celsius
  std::vector<uint32_t> warned;
  int nv;  // the variable afterwards
};

void run_steps(bool temperature, const std::vector<Step>& steps) {
  apptest::run(Board{}, [&] {
    SysMonParams p{kPeriod};
    ASSERT_EQ(SysMonStart(&p), 0);
    // Each step's value is set just after a pass and read by the next.
    apptest::sleep_ms(10);
    for (const Step& s : steps) {
      testing::internal::CaptureStdout();
      if (temperature) {
        hw::lm75::set_half_degrees(s.value);
      } else {
        hw::adcs7477::set_supply_decivolts(uint32_t(s.value));
      }
      apptest::sleep_ms(kPeriod);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(warnings(out), s.warned) << s.value << "\n" << out;
      EXPECT_EQ(temperature ? int(nvoSystemTemp) : int(nvoSupplyVolt), s.nv) << s.value;
    }
  });
}

// 40.0 V is no over-voltage, 40.1 V is; each warning comes again only
// after the other one.
TEST(SysMon, SupplyWarningsEachAgainOnlyAfterTheOther) {
  run_steps(false, {{240, {}, 240},
                    {400, {}, 400},
                    {401, {54}, 401},
                    {450, {}, 450},
                    {401, {}, 401},
                    {90, {}, 90},
                    {89, {55}, 89},
                    {50, {}, 50},
                    {401, {54}, 401},
                    {89, {55}, 89}});
}

// The limits lie 1 degree below their texts; each warning is given once,
// and a jump past several gives only the highest.
TEST(SysMon, TemperatureWarningsOnceEachTheHighestAlone) {
  // SNVT_temp: 2740 + tenths of a degree Celsius.
  run_steps(true, {{50, {}, 2990},
                   {108, {}, 3280},
                   {109, {53}, 3285},
                   {131, {52}, 3395},
                   {150, {51}, 3490},
                   {110, {}, 3290},
                   {150, {}, 3490}});
  run_steps(true, {{160, {51}, 3540}, {120, {}, 3340}, {140, {}, 3440}, {-10, {}, 2690}});
}

// A board without sensor and converter runs no monitor, keeps both
// variables at 0, and its nodes still register.
TEST(SysMon, WithoutSensorAndConverterNodesStillRegister) {
  Board b;
  b.board_devices = false;
  apptest::run(b, [] {
    testing::internal::CaptureStdout();
    SysMonParams p{kPeriod};
    EXPECT_EQ(SysMonStart(&p), 0);
    EXPECT_EQ(SysMonAddIf(0x10000000, 0, 1), 0);
    apptest::sleep_ms(2 * kPeriod);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(warnings(out), (std::vector<uint32_t>{28, 29})) << out;
    EXPECT_NE(out.find("Could not open temperature sensor"), std::string::npos) << out;
    EXPECT_NE(out.find("Could not open ADC"), std::string::npos) << out;
    EXPECT_EQ(nvoSystemTemp, 0);
    EXPECT_EQ(nvoSupplyVolt, 0);
  });
  // The product's start goes through every port.
  apptest::run(b, [] {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(apptest::start_product());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("System has passed self-test and is active ..."), std::string::npos) << out;
    EXPECT_EQ(out.find("Could not add interface for monitoring"), std::string::npos) << out;
  });
}

// Node A's two outputs bound to node B: a change goes as one update of
// two bytes, most significant first, to every node registered; a node
// registered later hears only the next change.
TEST(SysMon, AChangeGoesToEveryRegisteredNode) {
  Board b;
  b.channel = "tv";
  apptest::run(b, [] {
    wiretest::Nodes n;
    wiretest::start_nodes(&n);
    wiretest::make_address(n.a, 0, {1, 2 << 1, 0x30, 0x50, 1, 0, 0, 0});
    wiretest::make_address(n.b, 0, {1, 1 << 1, 0x30, 0x50, 1, 0, 0, 0});
    wiretest::NvSpec temp{true, 0x100, 2, false, 0, TAVRO_SVC_UNACKD};
    wiretest::NvSpec volt{true, 0x101, 2, false, 0, TAVRO_SVC_UNACKD};
    const int32_t ta = wiretest::make_nv(n.a, temp), va = wiretest::make_nv(n.a, volt);
    const int32_t tb = wiretest::make_nv(n.b, temp), vb = wiretest::make_nv(n.b, volt);
    ASSERT_GE(ta, 0);
    ASSERT_GE(vb, 0);
    SysMonParams p{kPeriod};
    ASSERT_EQ(SysMonStart(&p), 0);
    ASSERT_EQ(SysMonAddIf(n.a, ta, va), 0);
    apptest::sleep_ms(10);
    // The updates of one pass, as the APDUs their frames end with.
    auto pass = [&] {
      wiretest::take_frames(&n);
      apptest::sleep_ms(kPeriod);
      std::vector<Bytes> apdus;
      for (const Bytes& f : wiretest::take_frames(&n)) apdus.emplace_back(f.end() - 4, f.end());
      return apdus;
    };
    EXPECT_TRUE(pass().empty()) << "no change, nothing sent";
    hw::adcs7477::set_supply_decivolts(380);
    EXPECT_EQ(pass(), (std::vector<Bytes>{{0x81, 0x01, 0x01, 0x7C}}));
    ASSERT_EQ(SysMonAddIf(n.b, tb, vb), 0);
    EXPECT_TRUE(pass().empty());
    hw::lm75::set_half_degrees(61);  // 30.5 degrees
    EXPECT_EQ(pass(), (std::vector<Bytes>{{0x81, 0x00, 0x0B, 0xE5}, {0x81, 0x00, 0x0B, 0xE5}}));
    // A converter taken off the board reads as nothing.
    hw::adcs7477::set_present(false);
    EXPECT_EQ(pass(), (std::vector<Bytes>{{0x81, 0x01, 0x00, 0x00}, {0x81, 0x01, 0x00, 0x00}}));
    EXPECT_EQ(nvoSupplyVolt, 0);
    // One update to one node.
    EXPECT_EQ(SysMonSendNvoSystemTemp(n.b, tb), 0);
    apptest::sleep_ms(10);
    std::vector<Bytes> f = wiretest::take_frames(&n);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(Bytes(f[0].end() - 4, f[0].end()), (Bytes{0x81, 0x00, 0x0B, 0xE5}));
  });
}

}  // namespace
