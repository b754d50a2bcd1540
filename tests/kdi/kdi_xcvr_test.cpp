// Transceiver detection and selection, the self-test of a chip port and the
// device list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/board/qn7k_hw.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/hw/quenel.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;

// Each entry names its successor in next_id, so the walk needs no table of ids. It starts at the
// Detect entry, which is not counted among the 26, and ends at the entry whose next_id is 0.
TEST(KdiXcvrTable, TheListRunsFromDetectTo3001) {
  KdiXcvrInfo info{};
  uint32_t id = KDI_XCVR_DETECT;
  ASSERT_EQ(KdiSelectSetupInfo(id, &info), KDI_OK);
  EXPECT_STREQ(info.short_name, "Detect");
  std::vector<uint32_t> ids;
  for (id = info.next_id; id != 0; id = info.next_id) {
    // The assertion also guards the loop: an id missing from the table would yield the placeholder
    // entry, whose next_id leads back to Detect rather than to 0.
    ASSERT_EQ(KdiSelectSetupInfo(id, &info), KDI_OK) << id;
    ids.push_back(id);
  }
  EXPECT_EQ(ids.size(), 26u);
  EXPECT_EQ(ids.back(), 3001u);
  ASSERT_EQ(KdiSelectSetupInfo(201, &info), KDI_OK);
  EXPECT_STREQ(info.description, "Free Topology FT-10");
  EXPECT_EQ(info.ports[1], 1);
  EXPECT_EQ(info.ports[0], 0);
  EXPECT_EQ(info.bit_rate, 78125u);
  EXPECT_EQ(info.figure1, 225u);
  EXPECT_EQ(info.figure2, 93u);
  ASSERT_EQ(KdiSelectSetupInfo(10, &info), KDI_OK);
  EXPECT_EQ(info.rate_search, 1);
  EXPECT_STREQ(info.chip_text, "QN7K @ 60MHz");
  EXPECT_STREQ(info.chip_model, "QN7100");
  EXPECT_EQ(info.usable_rate, 20000000u);
  // An unknown id fails, yet the record is still filled with a displayable placeholder, so a
  // caller that ignores the result doesn't show the previous transceiver's data.
  EXPECT_EQ(KdiSelectSetupInfo(99, &info), KDI_ERROR_OUT_OF_RANGE);
  EXPECT_STREQ(info.short_name, "<not selected>");
  EXPECT_STREQ(info.description, "Please Select a Transceiver");
  EXPECT_EQ(info.bit_rate, 610u);
  EXPECT_EQ(info.next_id, KDI_XCVR_DETECT);
}

// One record is reused for every selection here, so values left from an earlier id would show up
// as wrong ones in a later check. Byte 0 combines the port, shifted left by one, with 0x10 for
// some ids: id 154 on port 1 gives 0x12, id 0 on port 2 gives 0x04.
TEST(KdiXcvrTable, ConfigurationRecordsPerId) {
  KdiConfig c{};
  c.enables[2] = 0x5A;  // not written by the selection
  ASSERT_EQ(KdiSelectConfig(154, 1, &c), KDI_OK);
  EXPECT_EQ(c.b[0], 0x10 | 1 << 1);
  EXPECT_EQ(c.b[4], 0xFC);
  EXPECT_EQ(c.W(15), 402u);
  EXPECT_EQ(c.W(16), 402u);
  EXPECT_EQ(c.W(17), 0u);
  EXPECT_EQ(c.e[6], 0);
  EXPECT_EQ(c.e[7], 15);
  EXPECT_EQ(c.e[10], 5);
  EXPECT_EQ(c.W(13), 896u);
  EXPECT_EQ(c.enables[2], 0x5A);
  ASSERT_EQ(KdiSelectConfig(1106, 0, &c), KDI_OK);
  const uint8_t p7[7] = {0x0E, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(c.p7, p7, 7), 0);
  EXPECT_EQ(c.e[5], 20);
  EXPECT_EQ(c.W(5), 160000u);
  ASSERT_EQ(KdiSelectConfig(0, 2, &c), KDI_OK);  // unknown ids: the common values
  EXPECT_EQ(c.b[0], 2 << 1);
  EXPECT_EQ(c.b[2], 0xB4);
  EXPECT_EQ(c.W(2), 1u);
  EXPECT_EQ(c.W(1), 0xAAAAu);
  ASSERT_EQ(KdiSelectConfig(10, 3, &c), KDI_OK);
  EXPECT_EQ(c.b[0], 0x10);  // port 3 is port 0
  uint8_t table[92];
  // The fill pattern shows which bytes are written: entry 0 must keep 0x77, while entries 1 to 91
  // must all be replaced, either by 0x80 or by 0.
  std::memset(table, 0x77, sizeof table);
  KdiSelectRefData(table);
  EXPECT_EQ(table[0], 0x77);
  for (uint32_t j = 1; j < 92; ++j) {
    uint8_t want = (j >= 4 && j <= 7) || j == 14 || j == 21 ? 0x80 : 0;
    EXPECT_EQ(table[j], want) << j;
  }
}

// Uses the virtual device, whose selection depends on no module pins, to check how a selection is
// turned into a type, a successor id and configuration bytes.
TEST(KdiXcvrSelect, VirtualPortsAndFamilies) {
  run_board(BoardSetup{}, [] {
    KdiHandle n = KdiOpen("KdiNull1");
    ASSERT_NE(n, 0u);
    KdiXcvrInfo info{};
    KdiConfig c{};
    // Without a selection the virtual device reports its own type 9, and next_id holds the first
    // id to offer, not the successor of a chosen one.
    ASSERT_EQ(KdiSelect(n, nullptr, &info, &c, nullptr), KDI_OK);
    EXPECT_EQ(info.next_id, 3001u);
    EXPECT_EQ(info.type, 9u);
    EXPECT_EQ(c.e[1] & 3, 0);
    uint32_t type = 0;
    // Starts at 9 so that the later check for 0 proves the call wrote the port.
    uint32_t port = 9;
    EXPECT_EQ(DetectXcvr(KDI_INDEX_CNIP, &type, &port), KDI_OK);
    EXPECT_EQ(KdiXcvrDefaultId(type), 2001u);
    EXPECT_EQ(port, 0u);
    struct Case {
      uint32_t id, type, next;
    };
    // Here next_id stays within one family, unlike the table walk, which runs across all of them:
    // id 3 leads to 4, but 15, 154 and 210 end their families with 0.
    for (const Case& k : {Case{210, 5, 0}, Case{114, 3, 115}, Case{154, 3, 0}, Case{15, 1, 0}, Case{3, 1, 4},
                          Case{1105, 10, 1106}, Case{2001, 8, 2002}}) {
      KdiSelection sel{};
      // The id array is indexed by transceiver port, so the id must stand in the slot that
      // sel.port names; with port 2 that is id[2].
      sel.id[2] = k.id;
      sel.port = 2;
      ASSERT_EQ(KdiSelect(n, &sel, &info, &c, nullptr), KDI_OK) << k.id;
      EXPECT_EQ(info.type, k.type) << k.id;
      EXPECT_EQ(info.next_id, k.next) << k.id;
      EXPECT_EQ(c.e[1] & 3, 2) << k.id;
      // The chosen id is stored in bytes 12 to 15, most significant first: 1105 is 0x451 and gives
      // 00 00 04 51.
      EXPECT_EQ(uint32_t(c.e[12]) << 24 | uint32_t(c.e[13]) << 16 | uint32_t(c.e[14]) << 8 | c.e[15], k.id);
    }
    KdiSelection sel{};
    sel.id[0] = KDI_XCVR_CHANNEL;
    EXPECT_EQ(KdiSelect(n, &sel, &info, &c, nullptr), KDI_ERROR_CHANNEL_NO_XCVR);
    // A selection accepts ports 0 to 2 only in this sense: port 3 is refused here, although
    // KdiSelectConfig called directly treats it as port 0.
    sel.port = 3;
    EXPECT_EQ(KdiSelect(n, &sel, &info, &c, nullptr), KDI_ERROR_OUT_OF_RANGE);
  });
}

// The pins a module shows and what selection must make of them. On a failing result the type, next
// and port fields are not looked at.
struct ProbeCase {
  uint8_t module;
  bool bit4;
  uint32_t result, type, next, port;
};

class KdiProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(KdiProbe, TheModulesPinsTellTheTransceiver) {
  const ProbeCase k = GetParam();
  run_board(BoardSetup{}, [&] {
    hw::quenel::set_module(port_ids()[0], k.module, k.bit4);
    KdiHandle h = KdiOpen("KdiPort1");
    KdiXcvrInfo info{};
    KdiConfig c{};
    uint32_t t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(KdiSelect(h, nullptr, &info, &c, nullptr), k.result);
    // Checked before the result, so the settling time is required of failed detections too.
    EXPECT_GE(rtems_clock_ticks_since_boot() - t0, 100u);  // the module is given 100 ms
    if (k.result != KDI_OK) return;
    EXPECT_EQ(info.type, k.type);
    EXPECT_EQ(info.next_id, k.next);
    EXPECT_EQ(c.e[1] & 3, k.port);
    // Detection is final until restart.
    hw::quenel::set_module(port_ids()[0], hw::quenel::kModuleNone, false);
    // The module is gone by now, so a second probe would fail; getting the same type shows that
    // the first result was kept. The configuration pointer may be null when only the information
    // is wanted.
    ASSERT_EQ(KdiSelect(h, nullptr, &info, nullptr, nullptr), KDI_OK);
    EXPECT_EQ(info.type, k.type);
  });
}

// The pins alone don't always decide: 0xE4 is type 3 with bit4 set and type 5 without it, and 0x88
// is recognised only with bit4 clear. Each next value is the id from which the detected family is
// offered, such as 201 for type 4.
INSTANTIATE_TEST_SUITE_P(
    Modules, KdiProbe,
    ::testing::Values(ProbeCase{0xCC, false, 0, 1, 3, 1}, ProbeCase{0xE4, true, 0, 3, 114, 1},
                      ProbeCase{0xE4, false, 0, 5, 210, 1}, ProbeCase{0xF0, false, 0, 4, 201, 1},
                      ProbeCase{0xA0, false, 0, 10, 1105, 0}, ProbeCase{0x88, false, 0, 7, 1214, 0},
                      ProbeCase{0x88, true, KDI_ERROR_XCVR_NOT_DETECTED, 0, 0, 0},
                      ProbeCase{0xFF, false, KDI_ERROR_XCVR_NOT_DETECTED, 0, 0, 0},
                      ProbeCase{0x12, false, KDI_ERROR_XCVR_NOT_DETECTED, 0, 0, 0}));

TEST(KdiXcvrSelect, AFixedTransceiverTagNeedsNoProbe) {
  BoardSetup s;
  s.tags = {{2048, {0, 1, 4, 0, 0, 0}}};  // port 1: FT-10 on transceiver port 1; port 2 has no tag
  run_board(s, [] {
    // Port 1 gets no module at all, so its type 4 can only come from the tag. Port 2 has a module
    // but no tag and shows that probing still works beside it.
    hw::quenel::set_module(port_ids()[0], hw::quenel::kModuleNone, false);
    hw::quenel::set_module(port_ids()[1], hw::quenel::kModulePowerLine, false);
    KdiHandle a = KdiOpen("KdiPort1");
    KdiHandle b = KdiOpen("KdiPort2");
    KdiXcvrInfo info{};
    uint32_t t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(KdiSelect(a, nullptr, &info, nullptr, nullptr), KDI_OK);
    // No tick may pass, in contrast to the 100 ms a probe takes.
    EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, 0u);
    EXPECT_EQ(info.type, 4u);
    EXPECT_EQ(info.next_id, 201u);
    ASSERT_EQ(KdiSelect(b, nullptr, &info, nullptr, nullptr), KDI_OK);
    EXPECT_EQ(info.type, 10u);
  });
}

TEST(KdiXcvrSelect, AnAbsentControllerIsNotDetected) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = KdiOpen("KdiPort1");
    // The controller falls silent only after the open, so the failure belongs to the selection and
    // not to KdiOpen.
    hw::quenel::set_answering(port_ids()[0], false);
    KdiXcvrInfo info{};
    EXPECT_EQ(KdiSelect(a, nullptr, &info, nullptr, nullptr), KDI_ERROR_XCVR_NOT_DETECTED);
    uint32_t type = 0;
    uint32_t port = 0;
    EXPECT_EQ(DetectXcvr(0, &type, &port), 1u);
  });
}

// An on-chip port leaves out successors that are too fast for its clock. At 5 MHz the limit of 625
// kbit/s is one eighth of the clock, so id 12 still leads to 13, but 13 leads to 0 because 14 and
// 15 are passed over.
TEST(KdiXcvrSelect, TheClockLimitsTheListOfTheOnChipPorts) {
  BoardSetup s;
  s.clock_hz = 5000000;
  run_board(s, [] {
    KdiHandle a = KdiOpen("KdiPort1");
    KdiXcvrInfo info{};
    KdiSelection sel{};
    sel.id[0] = 12;  // RS-485-312.5; 625 kbit/s is the most this clock carries
    ASSERT_EQ(KdiSelect(a, &sel, &info, nullptr, nullptr), KDI_OK);
    EXPECT_STREQ(info.chip_text, "QN7K @ 5000000Hz");
    EXPECT_EQ(info.clock_hz, 5000000u);
    EXPECT_EQ(info.usable_rate, 5000000u);
    EXPECT_EQ(info.next_id, 13u);
    sel.id[0] = 13;
    ASSERT_EQ(KdiSelect(a, &sel, &info, nullptr, nullptr), KDI_OK);
    EXPECT_EQ(info.next_id, 0u);  // 1250 and 2500 kbit/s are skipped, then the family ends
    // The same selection on the virtual device is the control: there 13 leads to 14, as the
    // board's clock doesn't count.
    KdiHandle n = KdiOpen("KdiNull1");
    ASSERT_EQ(KdiSelect(n, &sel, &info, nullptr, nullptr), KDI_OK);
    EXPECT_STREQ(info.chip_text, "QN7K @ 60MHz");  // not an on-chip port
    EXPECT_EQ(info.next_id, 14u);
  });
}

// Results are 0 for a device that passes, 1 for one that is absent, fails its test or is named by
// a sub-port, and 12 for one held open by someone else.
TEST(KdiSelfTest, AChipPortLoopsItsFrameBack) {
  run_board(BoardSetup{}, [] {
    EXPECT_EQ(DetectDevice("KdiPort1"), 0u);
    EXPECT_EQ(DetectDevice("KdiPort1-000"), 1u);
    EXPECT_EQ(DetectDevice("KdiCNIP2"), 1u);
    EXPECT_EQ(DetectDevice("KdiNull1"), 0u);
    EXPECT_EQ(DetectDevice("KdiPort3"), 1u);
    // The detections above open the device themselves; a count of 0 shows they also closed it.
    EXPECT_EQ(KdiDevices[0].open_count, 0u);
    KdiHandle h = KdiOpen("KdiPort1");
    EXPECT_EQ(DetectDevice("KdiPort1"), 12u);  // in use
    KdiClose(h);
    hw::quenel::set_answering(port_ids()[1], false);
    EXPECT_EQ(DetectDevice("KdiPort2"), 1u);
    EXPECT_EQ(DetectDeviceSimple("KdiPort2", 0), 0u);  // without the test it opens
  });
}

TEST(KdiDeviceList, ListsThePresentDevices) {
  run_board(BoardSetup{}, [] {
    char next[16];
    KdiDeviceInfo info{};
    ASSERT_EQ(KdiGetDeviceInfo("", next, &info), KDI_OK);
    EXPECT_STREQ(next, "KdiPort1");
    std::vector<std::string> seen;
    while (next[0] != '\0') {
      // The name is copied first because the call overwrites next with the name that follows, and
      // the assertion message and the record below still need the current one.
      std::string name = next;
      ASSERT_EQ(KdiGetDeviceInfo(name.c_str(), next, &info), KDI_OK) << name;
      seen.push_back(name + ":" + info.iface + ":" + info.medium + ":" + info.first_sub + ":" +
                     std::to_string(info.subports) + ":" + std::to_string(info.kind) + ":" +
                     std::to_string(info.free));
    }
    const std::vector<std::string> want = {
        "KdiPort1:MPI:QN7K:KdiPort1-000:2:1:1", "KdiPort2:MPI:QN7K:KdiPort2-000:2:1:1",
        "KdiCNIP1:CNIP:Ethernet:KdiCNIP1-000:3:2:1", "KdiNull1:NULL:Virtual:KdiNull1-000:6:3:1"};
    EXPECT_EQ(seen, want);
    // Only names the walk itself would produce are accepted: neither an absent port nor a sub-port
    // name has a record.
    EXPECT_EQ(KdiGetDeviceInfo("KdiPort3", next, &info), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiGetDeviceInfo("KdiPort1-000", next, &info), KDI_ERROR_OUT_OF_RANGE);
    KdiHandle h = KdiOpen("KdiPort2");
    ASSERT_EQ(KdiGetDeviceInfo("KdiPort2", next, &info), KDI_OK);
    EXPECT_EQ(info.free, 0);
    EXPECT_STREQ(info.chip, "QN7K");
    KdiClose(h);
  });
}

}  // namespace
