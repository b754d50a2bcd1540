// Device names, handles, opening and closing, the interrupt vector of a chip
// port and the result codes of the API.
#include <gtest/gtest.h>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/hw/intc.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using kditest::BoardSetup;
using kditest::run_board;

// index is the offset from KDI_HANDLE_BASE, so the expected handle follows from it directly.
struct NameCase {
  const char* name;
  int index;  // -1: refused
};

// Probing mode opens no back-end, so it shows how names map to devices on
// their own.
TEST(KdiNames, NamesMapToTheirIndexOrAreRefused) {
  // Sub-ports follow the seven plain devices, two to a chip port: KdiPort2-001 is 7 + 2 * 1 + 1 =
  // 10. KdiCNIP1-002 is 17 + 2 = 19 and KdiNull1-005 is 20 + 5 = 25. A pair name leads to the
  // sub-port of its first port, so KdiPortR1R2-001 is 8.
  const NameCase cases[] = {
      {"KdiPort1", 0},          {"KdiPort2", 1},          {"KdiPort3", -1},  // absent controller
      {"KdiPort6", -1},         {"KdiPort0", -1},         {"KdiCNIP1", 5},
      {"KdiCNIP2", -1},         {"KdiNull1", 6},          {"KdiNull2", -1},
      {"KdiPort1-000", 7},      {"KdiPort2-001", 10},     {"KdiPort1-002", -1},
      {"KdiPort1-01", -1},      {"KdiPort1-0001", -1},    {"KdiPort1-0a1", -1},
      {"KdiCNIP1-002", 19},     {"KdiCNIP1-003", -1},     {"KdiNull1-005", 25},
      {"KdiNull1-006", -1},     {"KdiPortR1R2-001", 8},   {"KdiPortR0R9-000", -1},
      {"KdiPortR1R1-000", -1},  {"KdiPortR6R1-000", -1},  {"KdiNull1-005xyzw", -1},  // cut at 15 characters
      {"kdiport1", -1},         {"KdiPort1 ", -1},        {"", -1},
  };
  run_board(BoardSetup{}, [&] {
    for (const NameCase& c : cases) {
      // The internal open and close run with the init lock held. Each round takes and returns it
      // and closes what it opened, so no name is refused because of an earlier one.
      ASSERT_EQ(KdiCreateEnterInitLock(), 1);
      KdiHandle h = 0;
      uint32_t r = KdiOpenInt(c.name, &h, 1);
      if (c.index < 0) {
        EXPECT_NE(r, KDI_OK) << c.name;
        EXPECT_EQ(h, 0u) << c.name;
      } else {
        EXPECT_EQ(r, KDI_OK) << c.name;
        EXPECT_EQ(h, KDI_HANDLE_BASE + uint32_t(c.index)) << c.name;
        // Character 7 is the digit in a plain name such as KdiPort1 and the first R in a pair
        // name.
        if (c.index >= 7 && c.name[7] == 'R') {
          EXPECT_EQ(KdiDevices[c.index].pair_sub, 1) << c.name;
        }
        EXPECT_EQ(KdiCloseInt(h, 1), KDI_OK) << c.name;
      }
      ASSERT_TRUE(KdiLeaveInitLock());
    }
  });
}

// The order of the calls matters: the sub-port and pair names are refused because both ports are
// still open from the first lines. The second close shows that a handle is dead once closed, and
// the last open that the same name then gets the same value again.
TEST(KdiNames, OpenReturnsHandlesAndZeroOnEveryFailure) {
  run_board(BoardSetup{}, [] {
    EXPECT_EQ(KdiOpen("KdiPort1"), KDI_HANDLE_BASE + 0);
    EXPECT_EQ(KdiOpen("KdiPort2"), KDI_HANDLE_BASE + 1);
    EXPECT_EQ(KdiOpen("KdiNull1"), KDI_HANDLE_BASE + 6);
    EXPECT_EQ(KdiOpen("KdiPort1"), 0u);      // opened once only
    EXPECT_EQ(KdiOpen("KdiPort3"), 0u);      // no controller
    EXPECT_EQ(KdiOpen("KdiCNIP1"), 0u);      // no CEA-852 device runs
    EXPECT_EQ(KdiOpen("KdiPort1-000"), 0u);  // its parent is open on its own
    EXPECT_EQ(KdiOpen("KdiPortR1R2"), 0u);   // its ports are open on their own
    EXPECT_EQ(KdiOpen(nullptr), 0u);
    EXPECT_EQ(KdiClose(KDI_HANDLE_BASE + 0), KDI_OK);
    EXPECT_EQ(KdiClose(KDI_HANDLE_BASE + 0), KDI_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KdiOpen("KdiPort1"), KDI_HANDLE_BASE + 0);  // again after the close
  });
}

TEST(KdiNames, EveryCallChecksTheHandle) {
  run_board(BoardSetup{}, [] {
    KdiHandle open = KdiOpen("KdiNull1");
    ASSERT_NE(open, 0u);
    // These values sit on both edges of the range: the last device is at offset 25, so 26 is the
    // first beyond it. Offset 2 lies inside the table but is closed, which a range check alone
    // would let through.
    const KdiHandle bad[] = {0, KDI_HANDLE_BASE - 1, KDI_HANDLE_BASE + 26, 0xFFFFFFFFu,
                             KDI_HANDLE_BASE + 2 /* not open */};
    for (KdiHandle h : bad) {
      uint32_t u = 0;
      uint8_t b[16] = {};
      KdiConfig c{};
      KdiStatus st{};
      KdiRamInfo ram{};
      uint32_t counters[11] = {};
      EXPECT_EQ(KdiSetConfig(h, &c, nullptr), 1u);
      EXPECT_EQ(KdiGetConfig(h, &c, nullptr), 1u);
      EXPECT_EQ(KdiSetSTIConfig(h, b), 1u);
      EXPECT_EQ(KdiClearRefData(h), 1u);
      EXPECT_EQ(KdiSetNodeId(h, b), 1u);
      EXPECT_EQ(KdiGetNodeId(h, b), 1u);
      EXPECT_EQ(KdiSetDomainTE(h, 0, b), 1u);
      EXPECT_EQ(KdiGetDomainTE(h, 0, b), 1u);
      EXPECT_EQ(KdiSetGroup(h, 0, 1, 1), 1u);
      EXPECT_EQ(KdiGetGroup(h, 0, 1, b), 1u);
      EXPECT_EQ(KdiSetFilter(h, 0), 1u);
      EXPECT_EQ(KdiGetFilter(h, &u), 1u);
      EXPECT_EQ(KdiWaitForEvent(h, KDI_EVENT_RECEIVE, &u, nullptr, 0, 0), 1u);
      EXPECT_EQ(KdiGetPacketLength(h, &u), 1u);
      EXPECT_EQ(KdiReadPacket(h, b, sizeof b, &u), 1u);
      EXPECT_EQ(KdiWritePacket(h, b, 4, &u, 0, 8), 1u);
      EXPECT_EQ(KdiGetCounters(h, counters), 1u);
      EXPECT_EQ(KdiGetStatus(h, &st), 1u);
      EXPECT_EQ(KdiGetLastError(h, &u), 1u);
      EXPECT_EQ(KdiSetNodeLed(h, 1), 1u);
      EXPECT_EQ(KdiGetNodeLed(h, &u), 1u);
      EXPECT_EQ(KdiSetCommPortDir(h, 1), 1u);
      EXPECT_EQ(KdiGetCommPortOut(h, &u), 1u);
      EXPECT_EQ(KdiGetCommPortIn(h, &u), 1u);
      EXPECT_EQ(KdiSetSprom(h, 1), 1u);
      EXPECT_EQ(KdiGetRamInfo(h, &ram), 1u);
      EXPECT_EQ(KdiReadRam(h, b, 0, 1, &u), 1u);
      EXPECT_EQ(KdiWriteRegister(h, 0, b, 1), 1u);
      // The handle is judged even though every pointer here is null.
      EXPECT_EQ(KdiSelect(h, nullptr, nullptr, nullptr, nullptr), 1u);
      EXPECT_EQ(KdiClose(h), 1u);
      // Download gives the same result for a bad handle as for the open one below, so it is the
      // exception to result 1.
      EXPECT_EQ(KdiDownload(h, b, 1), KDI_ERROR_NOT_SUPPORTED);
    }
    EXPECT_EQ(KdiDownload(open, nullptr, 0), KDI_ERROR_NOT_SUPPORTED);
  });
}

void old_isr(rtems_vector_number) {}

TEST(KdiNames, AChipPortOwnsItsVectorFromOpenToClose) {
  run_board(BoardSetup{}, [] {
    rtems_isr_entry prev = nullptr;
    // A known handler goes in first, so that the close can be seen to put back the previous entry
    // and not merely clear it.
    ASSERT_EQ(rtems_interrupt_catch(old_isr, 22, &prev), RTEMS_SUCCESSFUL);
    KdiHandle h = KdiOpen("KdiPort1");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(_ISR_Vector_table[22], KdiIsr);
    // 0x47 is the enable bit 0x40 plus level 7. A section that is held clears the enable bit, so
    // finding it set also shows that the open has left its section.
    EXPECT_EQ(hw::intc::config(22), 0x47);  // level 7, enabled once the open left its section
    EXPECT_EQ(KdiInterruptMask, 1u << 22);
    EXPECT_EQ(KdiIsrTable[22], &KdiDevices[0]);
    EXPECT_EQ(KdiClose(h), KDI_OK);
    EXPECT_EQ(_ISR_Vector_table[22], old_isr);
    EXPECT_EQ(hw::intc::config(22) & 0x40, 0);  // nothing delivers on it any more
    EXPECT_EQ(KdiInterruptMask, 0u);
    EXPECT_EQ(KdiIsrTable[22], nullptr);
  });
}

TEST(KdiNames, ControllersComeFromTheChipAndTheSystemTags) {
  // Tag 32: an off-chip controller at 0x80002000 on vector 5; tag 33 is not a
  // port controller; tag 34 has the wrong size.
  auto rec = [](uint32_t base, uint32_t kind, uint32_t vector) {
    // Builds a 16-byte little-endian record: base at offset 0, kind at 8, vector at 12, with bytes
    // 4 to 7 left zero. Base 0x80002000 becomes 00 20 00 80.
    std::vector<uint8_t> v(16, 0);
    for (int i = 0; i < 4; ++i) {
      v[size_t(i)] = uint8_t(base >> (8 * i));
      v[size_t(8 + i)] = uint8_t(kind >> (8 * i));
      v[size_t(12 + i)] = uint8_t(vector >> (8 * i));
    }
    return v;
  };
  BoardSetup s;
  auto bad = rec(0x80004000, 5, 6);
  bad.push_back(0);
  // Kinds 5 and 6 are accepted and kind 7 is skipped, as is the 17-byte record. Skipped tags leave
  // no gap, so tag 35 lands in entry 3, right after tag 32. Vector 0x25 is expected back as 5,
  // without its upper bits.
  s.tags = {{32, rec(0x80002000, 5, 0x25)}, {33, rec(0x80003000, 7, 7)}, {34, bad}, {35, rec(0x80005000, 6, 8)}};
  run_board(s, [] {
    // Taking and leaving the init lock is enough to fill the interface table; no device has to be
    // opened.
    ASSERT_EQ(KdiCreateEnterInitLock(), 1);
    ASSERT_TRUE(KdiLeaveInitLock());
    EXPECT_EQ(KdiInterface[0].base, 0x80000000u);
    EXPECT_EQ(KdiInterface[0].vector, 22u);
    EXPECT_EQ(KdiInterface[1].base, 0x80001000u);
    EXPECT_EQ(KdiInterface[2].base, 0x80002000u);
    EXPECT_EQ(KdiInterface[2].vector, 5u);
    EXPECT_EQ(KdiInterface[3].base, 0x80005000u);
    EXPECT_EQ(KdiInterface[4].base, 0u);
  });
  // With neither on-chip controllers nor tags the table stays empty, and even the first port is
  // refused.
  BoardSetup none;
  none.chip_id = 0x20;  // a chip without on-chip controllers
  run_board(none, [] {
    EXPECT_EQ(KdiOpen("KdiPort1"), 0u);
    EXPECT_EQ(KdiInterface[0].base, 0u);
  });
}

}  // namespace
