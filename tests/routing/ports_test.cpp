// The port table: allocation, binding and activation with their refusals,
// and the neutral answers for ports that are not there.
#include "firmware/routing/ports.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

PortDesc desc(uint32_t type, uint32_t cls, const char* name = "KdiPort1") {
  PortDesc d{};
  std::strncpy(d.device_name, name, sizeof d.device_name - 1);
  std::strncpy(d.display_name, "Port 1", sizeof d.display_name - 1);
  d.xcvr_type = type;
  d.port_class = cls;
  return d;
}

TEST(Ports, ATableOfNoSlotsAnswersNeutrally) {
  ASSERT_EQ(PortMgmtInit(0), 0);
  EXPECT_EQ(PortMaxIdx(), -1);
  for (int32_t p : {-1, 0, 1}) {
    EXPECT_EQ(PortPresent(p), 0);
    EXPECT_EQ(PortActive(p), 0);
    EXPECT_EQ(PortGetClass(p), 0u);
    EXPECT_EQ(Port2Qn(p), 0u);
    EXPECT_EQ(Port2Idx(p), -1);
    EXPECT_EQ(PortGetMasterPort(p), -1);
    EXPECT_EQ(PortGetDeviceName(p), nullptr);
  }
  PortDesc d = desc(4, PORT_CLASS_CHIP);
  EXPECT_EQ(PortAlloc(0, &d), -1);
  EXPECT_EQ(Qn2Port(0x10000000), -1);
  EXPECT_EQ(Idx2Port(0), -1);
}

TEST(Ports, AllocBindActivateInOrderOnly) {
  ASSERT_EQ(PortMgmtInit(3), 0);
  PortDesc d = desc(4, PORT_CLASS_CHIP);
  EXPECT_EQ(PortInit(0, 0x10000000), -1);  // not present
  EXPECT_EQ(PortAlloc(0, nullptr), -1);
  // Type 0 is accepted but leaves the port absent, so it may be allocated again.
  PortDesc none = desc(0, PORT_CLASS_CHIP);
  EXPECT_EQ(PortAlloc(0, &none), 0);
  EXPECT_EQ(PortPresent(0), 0);
  EXPECT_EQ(PortAlloc(0, &d), 0);
  EXPECT_EQ(PortAlloc(0, &d), -1);
  EXPECT_EQ(PortActivate(0), -1);  // not bound
  EXPECT_EQ(PortInit(0, 0x10000000), 0);
  EXPECT_EQ(PortInit(0, 0x10000001), -1);
  EXPECT_EQ(PortGetMasterPort(0), 0);
  EXPECT_EQ(Qn2Port(0x10000000), 0);
  EXPECT_EQ(PortActivate(0), 0);
  EXPECT_EQ(PortActivate(0), -1);
  EXPECT_EQ(PortRemove(0), -1);  // active
  EXPECT_EQ(PortGetActiveCnt(), 1u);
  EXPECT_EQ(PortRemove(3), -1);
  // A class-4 port keeps its master.
  PortDesc slave = desc(4, PORT_CLASS_SLAVE, "KdiPort2");
  slave.master = 0;
  ASSERT_EQ(PortAlloc(2, &slave), 0);
  ASSERT_EQ(PortInit(2, 0x10000000), 0);
  EXPECT_EQ(PortGetMasterPort(2), 0);
  EXPECT_EQ(Qn2Port(0x10000000), 0);  // the lowest port of the handle
  EXPECT_EQ(PortRemove(2), 0);
  EXPECT_EQ(PortPresent(2), 0);
  EXPECT_STREQ(PortGetDeviceName(2), "");
}

TEST(Ports, ClassesFlagsAndTransceiverLists) {
  ASSERT_EQ(PortMgmtInit(4), 0);
  PortDesc chip = desc(1, PORT_CLASS_CHIP);
  PortDesc internal = desc(9, PORT_CLASS_INTERNAL, "KdiNull1-000");
  internal.flags = PORT_FLAG_HIDDEN;
  ASSERT_EQ(PortAlloc(0, &chip), 0);
  ASSERT_EQ(PortAlloc(3, &internal), 0);
  EXPECT_EQ(PortGetClassPort(PORT_CLASS_CHIP, 0), 0);
  EXPECT_EQ(PortGetClassPort(PORT_CLASS_CHIP, 1), -1);
  EXPECT_EQ(PortGetClassPort(PORT_CLASS_INTERNAL, 0), 3);
  EXPECT_EQ(PortHidden(3), 1);
  EXPECT_EQ(PortXcverPresent(9), 1);
  EXPECT_EQ(PortXcverPresent(4), 0);
  EXPECT_EQ(PortGetPresentCnt(), 2u);
  for (uint32_t id : {9u, 10u, 14u}) ASSERT_EQ(PortAddXcvrCfg(0, id), 0);
  EXPECT_EQ(PortXcvrCfgAvailable(0, 10), 1);
  EXPECT_EQ(PortXcvrCfgAvailable(0, 15), 0);
  const XcvrCfgNode* n = PortGetXcvrCfgList(0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->id, 9u);
  EXPECT_EQ(n->next->next->id, 14u);
  EXPECT_EQ(n->next->next->next, nullptr);
  EXPECT_EQ(PortGetXcvrCfgList(1), nullptr);
  // A name filling all 16 characters is cut to the 15 the record ends.
  PortDesc longname = desc(4, PORT_CLASS_CHIP);
  std::memcpy(longname.device_name, "0123456789ABCDEF", 16);
  ASSERT_EQ(PortAlloc(1, &longname), 0);
  EXPECT_EQ(std::strlen(PortGetDeviceName(1)), 15u);
}

}  // namespace
