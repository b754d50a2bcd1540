// The port management module 0x91 over the network: a request from the
// tap to half A and the answers of commands 1-6.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/routing/ports.h"
#include "tests/routing/router_fixture.h"

namespace {

using namespace rtrtest;
using tavrotest::run;

// An escape request to module 0x91 with its checksum byte.
Bytes esc(const char* args) {
  Bytes b = hex("7D 91");
  Bytes a = hex(args);
  b.insert(b.end(), a.begin(), a.end());
  uint8_t sum = 0;
  for (size_t i = 1; i < b.size(); ++i) sum = uint8_t(sum + b[i]);
  b.push_back(uint8_t(-sum));
  return b;
}

PortDesc desc(const char* device, const char* display, uint32_t xcvr, uint32_t flags, uint32_t cls) {
  PortDesc d{};
  std::strncpy(d.device_name, device, sizeof d.device_name);
  std::strncpy(d.display_name, display, sizeof d.display_name);
  d.xcvr_type = xcvr;
  d.flags = flags;
  d.port_class = cls;
  return d;
}

TEST(PortModule, CommandsOneToSixAnswerFromTheTable) {
  run(board(), [] {
    Router r;
    start(&r);
    ASSERT_EQ(PortMgmtInit(4), 0);
    PortDesc p0 = desc("KdiPort1", "Port 1", 4, 0, PORT_CLASS_CHIP);
    PortDesc p1 = desc("KdiPort2", "Port 2", 4, 0, PORT_CLASS_CHIP);
    PortDesc p2 = desc("KdiNull1-000", "Internal 1", 9, PORT_FLAG_HIDDEN, PORT_CLASS_INTERNAL);
    ASSERT_EQ(PortAlloc(0, &p0), 0);
    ASSERT_EQ(PortAlloc(1, &p1), 0);
    ASSERT_EQ(PortAlloc(2, &p2), 0);
    ASSERT_EQ(PortInit(0, r.a), 0);
    ASSERT_EQ(PortInit(1, r.b), 0);
    ASSERT_EQ(PortActivate(0), 0);
    ASSERT_EQ(PortActivate(1), 0);
    int reg = 0;
    on_stack([&] { reg = RegisterPortMgmtModule(); });
    ASSERT_EQ(reg, 1);
    struct Step {
      const char* args;
      const char* answer;
    };
    const Step steps[] = {
        {"01 00", "3D 03 07"},     // present
        {"01 01", "3D 02 03"},     // active, not hidden
        {"01 02", "3D 01 04"},     // hidden present
        {"01 03", "3D 03 07"},     // active and hidden
        {"01 00 00", "1D"},        // length 5: not taken here, the stack refuses it
        {"02 00", "3D 00 0D 00"},  // chip index 0, active, initialized, present, its own master
        {"02 02", "3D 00 0A FF"},  // hidden and present, not bound: index 0, no master
        {"02 09", "3D FF 00 FF"},  // out of range
        {"03 00", "3D 50 6F 72 74 20 31 00 00 00 00 00 00 00 00 00 00"},
        {"04 02", "3D 4B 64 69 4E 75 6C 6C 31 2D 30 30 30 00 00 00 00"},
        {"05 00", "3D 00 00 00 04"},
        {"05 07", "3D 00 00 00 00"},
        {"06", "3D 01"},
        {"09 00", "1D"},  // unknown command
    };
    for (const Step& s : steps) EXPECT_EQ(ask(&r.ta, to_a(), esc(s.args)), hex(s.answer)) << s.args;
  });
}

}  // namespace
