// The remote back-end against a NIC module that makes its calls from its
// own thread: starting, exporting, mirroring, remote configuration, register
// and memory access, and the counters shared between the local and the
// remote reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_io.h"
#include "firmware/kdi/kdi_rmtbe.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/hw/quenel.h"
#include "tests/kdi/fake_nic.h"
#include "tests/kdi/kdi_fixture.h"

// Array allocations without exceptions fail on request, to show what a
// port export does when memory runs out.
namespace {
// The tests run KDI's remote back-end from both ends: local KDI calls on one side, and on the
// other the calls a fake NIC module makes through the table of functions it was given. The order
// needed is a started module, then KdiRmtBeInit, then KdiRmtBeSetIfc for an open port, and after
// that remote calls or mirrored frames. The fake module, the KdiRmtBeDev table and the simulated
// chips are shared state, so results are checked by what the module recorded, what the table holds
// and what the chip registers read. The flag on this line is a further piece of shared state, read
// by the replaced array allocator.
bool g_fail_nothrow_arrays = false;
}
// A request for zero bytes asks malloc for one, so a null result means failure and not an empty
// array. Both replaced forms of new[] use malloc, which is what lets the replaced delete[] hand
// any array to free.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (g_fail_nothrow_arrays) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// This form ignores the flag and reports a real shortage by exception, so setting the flag
// disturbs just the code that asked for the nothrow form and checks for null.
void* operator new[](std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

namespace {

using namespace kditest;

// Bits 10, 16 and 29 of W8. A remote configuration must replace this value: the test of the remote
// configuration later expects 0x20011000, with bit 10 gone and bit 12 set.
constexpr uint32_t kConfigured = 0x20010400;
const uint8_t kDescriptions[2 * 24] = {};
const std::vector<uint8_t> kDomain = {0x11};

// Port 1 has the XF family's module fixed on transceiver port 1: 114, 115 and
// 154.
BoardSetup xf_board() {
  BoardSetup s;
  s.tags.push_back({KDI_TAG_FIXED_XCVR, {0, 1, 3, 0, 0, 0}});
  return s;
}

// A failed ASSERT inside body returns from that lambda alone, so the module is still stopped
// before the board is taken down. The back-end is not started here; a test calls KdiRmtBeInit
// itself.
void with_nic(const BoardSetup& s, const std::function<void()>& body) {
  run_board(s, [&] {
    fake_nic().start();
    body();
    fake_nic().stop();
  });
}

// A ready chip port exported under the interface number with RS-485-78.1.
KdiHandle exported_port(const char* name, uint8_t iface) {
  // A failure to open and a failure to export both come back as 0, so callers need a single check.
  // KdiRmtBeInit must have succeeded before, or the export is refused.
  KdiHandle h = open_port(name, kConfigured);
  if (h == 0 || KdiRmtBeSetIfc(iface, h, 10, 1, 0, nullptr, 0, nullptr, 0) != KDI_OK) return 0;
  return h;
}

// The remote form of a configuration, written from the table field by field.
k852_nic_config remote_form(const KdiConfig& c) {
  // This is written separately from the back-end's own conversion, so a wrong bit position there
  // shows up as a difference. Bit 0 of B0, which selects filtering in software, has no place in
  // the remote form and is lost.
  k852_nic_config m{};
  auto b = [&](unsigned byte, unsigned bit) { return uint32_t(c.b[byte] >> bit) & 1; };
  // The fourteen flags are the single bits left over between the multi-bit fields, packed
  // downwards from bit 13. With B1 = 0x81, for example, bits 13 and 12 are set and the flags read
  // 0x3000.
  m.flags = b(1, 0) << 13 | b(1, 7) << 12 | b(2, 6) << 11 | b(2, 7) << 10 | b(3, 0) << 9 | b(3, 1) << 8 |
            b(3, 2) << 7 | b(3, 6) << 6 | b(3, 7) << 5 | b(4, 0) << 4 | b(4, 1) << 3 | b(4, 2) << 2 |
            b(4, 3) << 1 | b(4, 4);
  uint8_t* r = m.r;  // R4..R15
  // R4 sits at index 0, so the index is the field number less 4. With B0 = 0xE6, R4 gets bits 1
  // and 2 and is 3, R5 gets the top three bits and is 7, and R6 and R7 are 0.
  r[0] = uint8_t((c.b[0] >> 1) & 3);
  r[1] = uint8_t(c.b[0] >> 5);
  r[2] = uint8_t(b(0, 4));
  r[3] = uint8_t(b(0, 3));
  r[4] = uint8_t((c.b[1] >> 1) & 0x3F);
  r[5] = uint8_t(c.b[2] & 3);
  r[6] = uint8_t((c.b[2] >> 2) & 0xF);
  r[7] = uint8_t((c.b[3] >> 3) & 7);
  r[8] = uint8_t(c.b[4] >> 5);
  r[9] = uint8_t(c.b[5] & 0x1F);
  r[10] = uint8_t(c.b[5] >> 5);
  r[11] = c.b[6];
  std::memcpy(m.w, c.w, sizeof m.w);
  std::memcpy(m.enables, c.enables, sizeof m.enables);
  std::memcpy(m.p7, c.p7, sizeof m.p7);
  std::memcpy(m.e, c.e, sizeof m.e);
  return m;
}

// The refusals come first and the successful start last, so the table of functions is checked as
// the accepted start left it.
TEST(KdiRmtBe, Start) {
  run_board(BoardSetup{}, [] {
    FakeNic& nic = fake_nic();
    EXPECT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_ERROR_RMT_NIC_INIT);  // no module
    nic.start();
    EXPECT_EQ(KdiRmtBeInit(nic.context(), 0, kDescriptions), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiRmtBeInit(nic.context(), 2, nullptr), KDI_ERROR_RMT_NIC_INIT);
    // The module's own negative result does not reach the caller; it is turned into the same KDI
    // error as a missing module.
    nic.init_result = -10000;
    EXPECT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_ERROR_RMT_NIC_INIT);
    nic.init_result = 0;
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    EXPECT_EQ(nic.ops.count, 2u);
    EXPECT_EQ(nic.ops.capacity, 2u);
    // The same address must arrive, so the descriptions have to outlive the back-end's use of
    // them.
    EXPECT_EQ(static_cast<const void*>(nic.ops.descriptions), static_cast<const void*>(kDescriptions));
    EXPECT_EQ(nic.ops.user, 0u);
    // These pointers are the way in for the module's thread. A function left out or swapped with
    // another would misdirect remote calls without any local call failing.
    EXPECT_EQ(nic.ops.query_counters, &KdiRmtBeQueryCounters);
    EXPECT_EQ(nic.ops.set_config, &KdiRmtBeSetConfig);
    EXPECT_EQ(nic.ops.set_led_mode, &KdiRmtBeSetLedMode);
    EXPECT_EQ(nic.ops.read_register, &KdiRmtBeReadRegister);
    EXPECT_EQ(nic.ops.write_register, &KdiRmtBeWriteRegister);
    EXPECT_EQ(nic.ops.read_ram, &KdiRmtBeReadRam);
    // Stopping a running back-end gives 0 and reaches the module once; with no back-end running
    // the result is -1.
    EXPECT_EQ(KdiRmtBeShutdown(), 0);
    EXPECT_EQ(nic.shutdowns, 1);
    nic.stop();
  });
}

TEST(KdiRmtBe, ExportRefusals) {
  with_nic(xf_board(), [] {
    FakeNic& nic = fake_nic();
    KdiHandle p1 = open_port("KdiPort1", kConfigured);
    KdiHandle p2 = open_port("KdiPort2", kConfigured);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(KdiRmtBeSetIfc(0, p1, 10, 1, 0, nullptr, 0, nullptr, 0), KDI_ERROR_RMT_NIC_INIT);  // not started
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    KdiConfig c = config_for(10, 1, 0);
    const k852_nic_config rec = remote_form(c);
    struct Case {
      const char* what;
      KdiHandle handle;
      uint32_t xcvr;
      uint8_t port;
      uint32_t size;
      uint32_t result;
    };
    // The rows pin the edges. Handles run from the base to the base plus 25, so one below and 26
    // above are out of range, while base plus 6 is in range but was not opened. The record of 135
    // bytes is one short of the 136 in the other rows, and its row uses transceiver id 0, the form
    // that takes its configuration from a record.
    const Case cases[] = {
        {"below the handles", KDI_HANDLE_BASE - 1, 10, 1, 136, KDI_ERROR_OUT_OF_RANGE},
        {"above the handles", KDI_HANDLE_BASE + 26, 10, 1, 136, KDI_ERROR_OUT_OF_RANGE},
        {"a record of another size", p1, 0, 1, 135, KDI_ERROR_RMT_RECORD_SIZE},
        {"a device not open", KDI_HANDLE_BASE + 6, 10, 1, 136, KDI_ERROR_INVALID_HANDLE},
        {"transceiver port 3", p1, 10, 3, 136, KDI_ERROR_OUT_OF_RANGE},
    };
    for (const Case& k : cases) {
      EXPECT_EQ(KdiRmtBeSetIfc(0, k.handle, k.xcvr, k.port, 0, nullptr, 0, &rec, k.size), k.result) << k.what;
    }
    // Out of memory for the transceiver list, and a module that refuses:
    // nothing is exported.
    g_fail_nothrow_arrays = true;
    // The flag is up for this one call, because other nothrow array requests in the process would
    // fail as well. Result 3 must come back with the export undone.
    EXPECT_EQ(KdiRmtBeSetIfc(0, p1, 0, 0, 0, nullptr, 0, nullptr, 0), 3u);
    g_fail_nothrow_arrays = false;
    nic.iface_result = -62;
    EXPECT_EQ(KdiRmtBeSetIfc(0, p1, 0, 0, 0, nullptr, 0, nullptr, 0), KDI_ERROR_RMT_NIC_IFACE);
    nic.iface_result = 0;
    // The whole table is searched, since a half-finished export could leave its mark under any
    // device.
    for (const KdiRmtBeEntry& e : KdiRmtBeDev) EXPECT_EQ(e.exported, 0);
    EXPECT_TRUE(nic.ifaces.empty());
    // One interface number names one device.
    ASSERT_EQ(KdiRmtBeSetIfc(1, p1, 10, 1, 0, nullptr, 0, nullptr, 0), KDI_OK);
    EXPECT_EQ(KdiRmtBeSetIfc(1, p2, 10, 1, 0, nullptr, 0, nullptr, 0), KDI_ERROR_OUT_OF_RANGE);
    // The table is indexed by device and not by interface number: interface 1 is in use by port 1
    // here, yet entry 1, which belongs to port 2, must stay unexported.
    EXPECT_EQ(KdiRmtBeDev[1].exported, 0);
  });
}

TEST(KdiRmtBe, ExportHandsOverTheInterfaceAndItsTransceivers) {
  with_nic(xf_board(), [] {
    FakeNic& nic = fake_nic();
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    // Plain KdiOpen leaves the ports unconfigured, so the exports below have to find the
    // transceivers without a configuration to go by.
    KdiHandle p1 = KdiOpen("KdiPort1");
    KdiHandle p2 = KdiOpen("KdiPort2");
    ASSERT_TRUE(p1 && p2);
    // The detected family: three transceivers, each on transceiver port 1.
    ASSERT_EQ(KdiRmtBeSetIfc(0, p1, 0, 0, 0x5C, nullptr, 0, nullptr, 0), KDI_OK);
    ASSERT_EQ(nic.ifaces.size(), 1u);
    const FakeIface& f = nic.ifaces[0];
    EXPECT_EQ(f.iface, 0);
    ASSERT_EQ(f.xcvrs.size(), 3u);
    const uint32_t ids[3] = {114, 115, 154};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.xcvrs[i].id, ids[i]);
      // The mask has bit n set for transceiver port n: port 1 gives 1 << 1 = 0x02, and port 2
      // further down gives 1 << 2 = 0x04.
      EXPECT_EQ(f.xcvrs[i].ports, 0x02);
    }
    // The identification handed to the module carries the same node id and chip bytes that
    // KdiGetStatus reports for this port.
    const uint8_t nid[6] = {0x00, 0x0C, 0x4A, 0x10, 0x20, 0x30};
    EXPECT_EQ(std::memcmp(f.fixed.nid, nid, 6), 0);
    EXPECT_EQ(f.fixed.id22, 0x01);
    EXPECT_EQ(f.fixed.id23, 0x02);
    EXPECT_EQ(f.fixed.id24, 0x03);
    EXPECT_EQ(f.fixed.ident, 0x04);
    EXPECT_EQ(f.fixed.revision, 4);
    // The byte passed to KdiRmtBeSetIfc reaches the module unchanged.
    EXPECT_EQ(f.fixed.user_byte, 0x5C);
    EXPECT_EQ(KdiRmtBeDev[0].exported, 1);
    EXPECT_EQ(KdiRmtBeDev[0].handle, p1);
    // A transceiver given: that one, on its port only; nothing configured.
    ASSERT_EQ(KdiRmtBeSetIfc(1, p2, 1214, 2, 0, nullptr, 0, nullptr, 0), KDI_OK);
    ASSERT_EQ(nic.ifaces.size(), 2u);
    ASSERT_EQ(nic.ifaces[1].xcvrs.size(), 1u);
    EXPECT_EQ(nic.ifaces[1].xcvrs[0].id, 1214u);
    EXPECT_EQ(nic.ifaces[1].xcvrs[0].ports, 0x04);
  });
}

TEST(KdiRmtBe, FramesOfAnExportedPortAreMirrored) {
  with_nic(BoardSetup{}, [] {
    FakeNic& nic = fake_nic();
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    KdiHandle p1 = open_port("KdiPort1", 0x20001000);
    KdiHandle p2 = exported_port("KdiPort2", 1);
    ASSERT_TRUE(p1 && p2);
    // The exported port is given a domain entry with address 5/7, the source address of the frame
    // it sends further down.
    auto node = domain_entry(kDomain, 5, 7);
    ASSERT_EQ(KdiSetDomainTE(p2, 0, node.data()), KDI_OK);
    // Received: the frame and its 6-byte trailer as the ring holds them.
    auto f = frame_broadcast(1, 1, 0, kDomain, 5);
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(p1, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
    // Reception takes time. Waiting for the local record first makes sure that the mirror has been
    // delivered before its count is checked.
    ASSERT_TRUE(wait_record(p2, 20));
    auto rec = read_record(p2);
    ASSERT_EQ(nic.mirrored.size(), 1u);  // port 1 is not exported
    EXPECT_EQ(nic.mirrored[0].iface, 1);
    EXPECT_EQ(nic.mirrored[0].frame, f);
    // The trailer is compared with the end of the record the local reader got, so both readers
    // must see the same six bytes.
    EXPECT_EQ(nic.mirrored[0].trailer, std::vector<uint8_t>(rec.end() - 6, rec.end()));
    // Sent: with the CRC the chip appends, produced.
    auto g = frame_broadcast(5, 7, 0, kDomain, 3);
    ASSERT_EQ(KdiWritePacket(p2, g.data(), uint32_t(g.size()), &w, 0, 8), KDI_OK);
    ASSERT_EQ(nic.mirrored.size(), 2u);
    const uint16_t crc = L2CRC(g.data(), g.size());
    EXPECT_EQ(nic.mirrored[1].frame, g);
    // The CRC goes high byte first. A CRC of 0x1234 would give the trailer 12 34 00 01 00 00.
    EXPECT_EQ(nic.mirrored[1].trailer, (std::vector<uint8_t>{uint8_t(crc >> 8), uint8_t(crc), 0, 1, 0, 0}));
    // A record of 7 bytes holds no frame of 2 bytes: not mirrored; 8 is.
    const uint8_t seven[8] = {0x00, 0x01, 2, 3, 4, 5, 6, 7};
    // The trailer takes 6 bytes, so a length of 7 leaves 1 byte for the frame and is dropped,
    // while 8 leaves the 2 bytes that are mirrored. The array holds 8 bytes, so both calls stay
    // inside it.
    KdiRmtBeRcv(1, seven, 7);
    EXPECT_EQ(nic.mirrored.size(), 2u);
    KdiRmtBeRcv(1, seven, 8);
    ASSERT_EQ(nic.mirrored.size(), 3u);
    EXPECT_EQ(nic.mirrored[2].frame.size(), 2u);
    KdiRmtBeXmt(1, seven, 1);
    EXPECT_EQ(nic.mirrored.size(), 3u);
    // A refused write is not mirrored.
    EXPECT_EQ(KdiWritePacket(p2, g.data(), 2, &w, 0, 8), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(nic.mirrored.size(), 3u);
    // A new start ends every export.
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    // The write still succeeds because the port stays open and configured; what the new start took
    // away is the mirror.
    ASSERT_EQ(KdiWritePacket(p2, g.data(), uint32_t(g.size()), &w, 0, 8), KDI_OK);
    EXPECT_EQ(nic.mirrored.size(), 3u);
  });
}

TEST(KdiRmtBe, ExportingAgainMovesTheMirrorsAndKeepsTheCounts) {
  with_nic(BoardSetup{}, [] {
    FakeNic& nic = fake_nic();
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 4, kDescriptions), KDI_OK);
    KdiHandle p2 = exported_port("KdiPort2", 0);
    ASSERT_NE(p2, 0u);
    // Chip register 48 counts into word 2 of the counters, which is why rc[2] is examined.
    hw::quenel::add_count(port_ids()[1], 48, 2);
    rtems_task_wake_after(2);
    uint32_t rc[14];
    ASSERT_EQ(nic.query_counters(0, rc), 0);
    EXPECT_EQ(rc[2], 2u);
    // The same device under a new number: its entry is moved, and a second one is not made.
    ASSERT_EQ(KdiRmtBeSetIfc(3, p2, 10, 1, 0, nullptr, 0, nullptr, 0), KDI_OK);
    auto g = frame_broadcast(5, 7, 0, kDomain, 3);
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(p2, g.data(), uint32_t(g.size()), &w, 0, 8), KDI_OK);
    ASSERT_EQ(nic.mirrored.size(), 1u);
    EXPECT_EQ(nic.mirrored[0].iface, 3);
    uint8_t v = 0;
    EXPECT_EQ(nic.read_register(0, 30, &v, 1), -1);  // the old number is gone
    EXPECT_EQ(nic.read_register(3, 30, &v, 1), 1);
    ASSERT_EQ(nic.query_counters(3, rc), 0);
    // No count was added since the first query, so the 2 must come from totals kept with the
    // device. Totals started anew on export would give 0.
    EXPECT_EQ(rc[2], 2u);
  });
}

TEST(KdiRmtBe, ARemoteConfigurationOpensTheFilter) {
  with_nic(BoardSetup{}, [] {
    FakeNic& nic = fake_nic();
    const int chip = port_ids()[0];
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    struct Seen {
      int calls = 0;
      KdiHandle handle = 0;
      uint32_t size = 0;
      KdiUser user = 0;
    };
    // The callback captures nothing, so what it sees has to live in static storage. That storage
    // outlasts one run of the test, hence the reset on the next line.
    static Seen seen;
    seen = {};
    auto cb = [](KdiHandle h, const KdiRmtConfig*, uint32_t size, KdiUser user) -> uint32_t {
      ++seen.calls;
      seen.handle = h;
      seen.size = size;
      seen.user = user;
      return 0;
    };
    KdiHandle p1 = open_port("KdiPort1", kConfigured);
    ASSERT_EQ(KdiRmtBeSetIfc(0, p1, 10, 1, 0, cb, 42, nullptr, 0), KDI_OK);
    const KdiConfig c = config_for(10, 1, 0);
    const k852_nic_config m = remote_form(c);
    ASSERT_EQ(nic.set_config(0, m), 0);
    const KdiConfig& got = KdiRmtBeDev[0].config;
    // Bits 12, 16 and 29 are added to the W8 sent by the remote side, so this word is checked
    // apart from the others, which must arrive unchanged.
    EXPECT_EQ(got.W(8), 0x20011000u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got.b[i], c.b[i]) << i;
    for (unsigned n = 1; n <= 19; ++n) {
      if (n != 8) {
        EXPECT_EQ(got.W(n), c.W(n)) << n;
      }
    }
    EXPECT_EQ(std::memcmp(got.e, c.e, sizeof c.e), 0);
    EXPECT_EQ(hw::quenel::reg(chip, 96), 0xFF);
    EXPECT_EQ(hw::quenel::reg(chip, 97), 0xFF);
    EXPECT_EQ(hw::quenel::reg(chip, 98), 0x0F);
    EXPECT_EQ(hw::quenel::reg(chip, 99), 0x03);
    // Register 100 as the configuration leaves it (B3 bits 6 and 7 in its
    // bits 7 and 6, filter bit 29 in bit 5), with bits 4 and 5 set.
    const uint8_t r100 = uint8_t((c.b[3] >> 6 & 1) << 7 | (c.b[3] >> 7 & 1) << 6 | 0x14 | 0x20);
    EXPECT_EQ(hw::quenel::reg(chip, 100), r100 | 0x30);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.handle, p1);
    EXPECT_EQ(seen.size, 136u);
    EXPECT_EQ(seen.user, 42u);
    // A configuration the chip refuses is answered with KDI's result, and
    // the filter stays as it was.
    hw::quenel::set_reg(chip, 96, 0x00);
    hw::quenel::set_answering(chip, false);
    EXPECT_EQ(nic.set_config(0, m), int32_t(KDI_ERROR_NO_CHIP));
    EXPECT_EQ(hw::quenel::reg(chip, 96), 0x00);
    // The callback reports configurations that took effect, so a refused one must not add a call.
    EXPECT_EQ(seen.calls, 1);
    hw::quenel::set_answering(chip, true);
    // Exporting with transceiver id 0 and a record configures the port first.
    ASSERT_EQ(KdiRmtBeSetIfc(0, p1, 0, 0, 0, cb, 43, &m, sizeof m), KDI_OK);
    EXPECT_EQ(seen.calls, 2);
    // The second export replaces the user value as well: 43 arrives, and no longer 42.
    EXPECT_EQ(seen.user, 43u);
    EXPECT_EQ(hw::quenel::reg(chip, 96), 0xFF);
  });
}

TEST(KdiRmtBe, TheRemoteFormFieldByField) {
  // Each field of the remote form lands in its bits of the configuration.
  struct Case {
    const char* what;
    uint32_t flags;
    int r;  // R4..R15, -1 none
    uint8_t value;
    int byte;
    uint8_t want;
  };
  const Case cases[] = {
      {"F13", 1u << 13, -1, 0, 1, 0x01},   {"F12", 1u << 12, -1, 0, 1, 0x80},  {"F11", 1u << 11, -1, 0, 2, 0x40},
      {"F10", 1u << 10, -1, 0, 2, 0x80},   {"F9", 1u << 9, -1, 0, 3, 0x01},    {"F8", 1u << 8, -1, 0, 3, 0x02},
      {"F7", 1u << 7, -1, 0, 3, 0x04},     {"F6", 1u << 6, -1, 0, 3, 0x40},    {"F5", 1u << 5, -1, 0, 3, 0x80},
      {"F4", 1u << 4, -1, 0, 4, 0x01},     {"F3", 1u << 3, -1, 0, 4, 0x02},    {"F2", 1u << 2, -1, 0, 4, 0x04},
      {"F1", 1u << 1, -1, 0, 4, 0x08},     {"F0", 1u << 0, -1, 0, 4, 0x10},    {"R4", 0, 4, 0xFF, 0, 0x06},
      {"R5", 0, 5, 0xFF, 0, 0xE0},         {"R6", 0, 6, 0xFF, 0, 0x10},        {"R7", 0, 7, 0xFF, 0, 0x08},
      {"R8", 0, 8, 0xFF, 1, 0x7E},         {"R9", 0, 9, 0xFF, 2, 0x03},        {"R10", 0, 10, 0xFF, 2, 0x3C},
      {"R11", 0, 11, 0xFF, 3, 0x38},       {"R12", 0, 12, 0xFF, 4, 0xE0},      {"R13", 0, 13, 0xFF, 5, 0x1F},
      {"R14", 0, 14, 0xFF, 5, 0xE0},       {"R15", 0, 15, 0xA5, 6, 0xA5},
  };
  // The conversion is called directly on the null device, so neither a NIC module nor a started
  // back-end is needed.
  run_board(BoardSetup{}, [&] {
    KdiHandle n = KdiOpen("KdiNull1");
    ASSERT_NE(n, 0u);
    for (const Case& k : cases) {
      k852_nic_config m{};
      m.flags = k.flags;
      // One field at a time is filled, mostly with more bits than it has room for. R4 = 0xFF must
      // give 0x06, two bits placed at bit 1; a missing mask would spill into its neighbours.
      if (k.r >= 0) m.r[k.r - 4] = k.value;
      m.w[7] = 0x3;  // W8: kept, with bits 12, 16 and 29 added
      KdiConfig c{};
      // The marker shows that the conversion leaves alone the parts of the target it has no source
      // for.
      c.spare = 0x77;
      ASSERT_EQ(KdiRmtBeConvSetConfig(n, &m, &c), KDI_OK) << k.what;
      // The bytes outside the row's own must be 0, which catches a bit written in two places.
      for (int i = 0; i < 7; ++i) EXPECT_EQ(c.b[i], i == k.byte ? k.want : 0) << k.what << " B" << i;
      EXPECT_EQ(c.spare, 0x77) << k.what;
      EXPECT_EQ(c.W(8), 0x20011003u) << k.what;
    }
  });
}

TEST(KdiRmtBe, RemoteCallsActOnlyOnExportedInterfaces) {
  with_nic(BoardSetup{}, [] {
    FakeNic& nic = fake_nic();
    const int chip = port_ids()[0];
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    KdiHandle p1 = exported_port("KdiPort1", 0);
    ASSERT_NE(p1, 0u);
    uint8_t v[16] = {};
    const k852_nic_config m = remote_form(config_for(10, 1, 0));
    // Never exported, or asked through another back-end: refused, and
    // nothing done.
    EXPECT_EQ(nic.read_register(1, 30, v, 1), -1);
    // The interface is exported but the context is not the one the back-end was started with, so
    // the number alone must not be enough.
    EXPECT_EQ(nic.read_register(0, 30, v, 1, nic.stranger()), -1);
    const uint8_t ff = 0xFF;
    EXPECT_EQ(nic.write_register(1, 96, &ff, 1), -1);
    EXPECT_EQ(nic.write_register(0, 96, &ff, 1, nic.stranger()), -1);
    EXPECT_NE(hw::quenel::reg(chip, 96), 0xFF);
    // Refusals come in two forms: register and memory calls answer -1, while configuration,
    // counters and LED mode answer with a KDI error.
    EXPECT_EQ(nic.set_config(1, m), int32_t(KDI_ERROR_NO_XCVR_FOUND));
    EXPECT_EQ(nic.set_config(0, m, nic.stranger()), int32_t(KDI_ERROR_NO_XCVR_FOUND));
    EXPECT_NE(hw::quenel::reg(chip, 96), 0xFF);
    uint32_t rc[14];
    EXPECT_EQ(nic.query_counters(1, rc), int32_t(KDI_ERROR_NO_XCVR_FOUND));
    // The array was not initialised here, so the all-ones word was put there during the refused
    // call.
    EXPECT_EQ(rc[0], 0xFFFFFFFFu);
    EXPECT_EQ(nic.set_led_mode(1, 3), int32_t(KDI_ERROR_NO_XCVR_FOUND));
    // Registers beyond the controller's block, memory beyond its frame
    // memory.
    EXPECT_EQ(nic.read_register(0, 250, v, 7), -1);
    EXPECT_EQ(nic.write_register(0, 0xFFFFFFFFu, v, 2), -1);
    // 0xFFF8 + 9 = 0x10001 is one byte past the 64 KB of frame memory, and 0xFFFFFFFF + 1 on the
    // next line wraps to 0.
    EXPECT_EQ(nic.read_ram(0, 0xFFF8, v, 9), -1);
    EXPECT_EQ(nic.read_ram(0, 0xFFFFFFFFu, v, 1), -1);
    // Within them.
    EXPECT_EQ(nic.read_register(0, 22, v, 3), 3);
    EXPECT_EQ(v[0], 0x01);
    EXPECT_EQ(v[2], 0x03);
    const uint8_t data[2] = {0x12, 0x34};
    EXPECT_EQ(nic.write_register(0, 74, data, 2), 2);
    EXPECT_EQ(hw::quenel::reg(chip, 75), 0x34);
    const uint8_t nid[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(KdiSetNodeId(p1, nid), KDI_OK);
    EXPECT_EQ(nic.read_ram(0, 8, v, 6), 6);
    EXPECT_EQ(std::memcmp(v, nid, 6), 0);  // the address table in frame memory
    ASSERT_EQ(nic.set_led_mode(0, 3), 0);
    uint32_t led = 0;
    ASSERT_EQ(KdiGetNodeLed(p1, &led), KDI_OK);
    EXPECT_EQ(led, 3u);
    // The service button of an exported interface.
    KdiRmtBeNodeButton(nic.stranger(), p1);
    KdiRmtBeNodeButton(nic.context(), KDI_HANDLE_BASE + 1);
    KdiRmtBeNodeButton(nic.context(), p1);
    EXPECT_EQ(nic.buttons, std::vector<uint8_t>{0});
  });
}

TEST(KdiRmtBe, CountsDrainedByTheRemoteReaderReachTheLocalOne) {
  with_nic(BoardSetup{}, [] {
    FakeNic& nic = fake_nic();
    const int chip = port_ids()[0];
    ASSERT_EQ(KdiRmtBeInit(nic.context(), 2, kDescriptions), KDI_OK);
    KdiHandle p1 = exported_port("KdiPort1", 0);
    ASSERT_NE(p1, 0u);
    uint32_t local[11] = {};
    // This first read takes whatever was counted up to now. The record is then cleared because
    // KdiGetCounters adds to it.
    ASSERT_EQ(KdiGetCounters(p1, local), KDI_OK);
    std::memset(local, 0, sizeof local);
    hw::quenel::add_count(chip, 48, 5);  // five collisions
    rtems_task_wake_after(2);
    uint32_t rc[14];
    // The remote query is what empties the chip's counter here, so the local read below can find
    // the five just if they were kept for it.
    ASSERT_EQ(nic.query_counters(0, rc), 0);
    EXPECT_EQ(rc[2], 5u);
    for (int i = 11; i < 14; ++i) EXPECT_EQ(rc[i], 0xFFFFFFFFu);  // what KDI does not fill
    ASSERT_EQ(KdiGetCounters(p1, local), KDI_OK);
    EXPECT_EQ(local[2], 5u);
    ASSERT_EQ(KdiGetCounters(p1, local), KDI_OK);
    EXPECT_EQ(local[2], 5u);  // once
    hw::quenel::add_count(chip, 48, 1);
    rtems_task_wake_after(2);
    ASSERT_EQ(KdiGetCounters(p1, local), KDI_OK);
    EXPECT_EQ(local[2], 6u);
    // The other direction: the local read took the sixth collision from the chip, and the remote
    // total must include it all the same.
    ASSERT_EQ(nic.query_counters(0, rc), 0);
    EXPECT_EQ(rc[2], 6u);  // running totals
  });
}

}  // namespace
