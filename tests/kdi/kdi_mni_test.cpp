// MNI sub-ports: several CEA-709 nodes on one channel, sharing a chip port
// (or the null port) as their parent.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_mni.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;
namespace ch = media::cea709;

constexpr uint32_t kConfigured = 0x20010400;
constexpr uint32_t kPromiscuous = 0x20001000;
const std::vector<uint8_t> kDomain = {0x11};

// A sub-port as node subnet/node in domain 0x11.
KdiHandle open_node(const char* name, uint32_t filter, uint8_t subnet, uint8_t node, uint32_t xcvr = 10) {
  KdiHandle h = KdiOpen(name);
  if (h == 0) return 0;
  KdiConfig c = config_for(xcvr, 1, filter);
  if (KdiSetConfig(h, &c, nullptr) != KDI_OK) return 0;
  auto e = domain_entry(kDomain, subnet, node);
  if (KdiSetDomainTE(h, 0, e.data()) != KDI_OK) return 0;
  return h;
}

uint32_t write(KdiHandle h, const std::vector<uint8_t>& f, uint32_t* written = nullptr) {
  uint32_t w = 0;
  uint32_t r = KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 8);
  if (written != nullptr) *written = w;
  return r;
}

uint32_t pending(KdiHandle h) {
  uint32_t len = 0;
  KdiGetPacketLength(h, &len);
  return len;
}

// What configuring a device can change on a chip port: its mode and timing
// registers, the filter registers and the address table in frame memory.
std::vector<uint8_t> chip_image(int port) {
  std::vector<uint8_t> v;
  for (unsigned r = 64; r <= 112; ++r) v.push_back(hw::quenel::reg(port, r));
  for (uint32_t a = 0; a < KDI_TABLE_SIZE; ++a) v.push_back(hw::quenel::mem(port, a));
  return v;
}

TEST(KdiMni, SubPortNames) {
  struct Case {
    const char* name;
    int index;  // -1: refused
  };
  const Case cases[] = {
      {"KdiPort1-000", 7},  {"KdiPort2-001", 10}, {"KdiPort1-002", -1}, {"KdiPort1-01", -1},
      {"KdiPort1-0000", -1}, {"KdiPort3-000", -1}, {"KdiNull1-000", 20}, {"KdiNull1-005", 25},
      {"KdiNull1-006", -1}, {"KdiNull1-5", -1},
  };
  run_board(BoardSetup{}, [&] {
    for (const Case& c : cases) {
      KdiHandle h = KdiOpen(c.name);
      if (c.index < 0) {
        EXPECT_EQ(h, 0u) << c.name;
        continue;
      }
      EXPECT_EQ(h, KDI_HANDLE_BASE + uint32_t(c.index)) << c.name;
      EXPECT_EQ(KdiClose(h), KDI_OK) << c.name;
    }
    // Nothing stays open behind a refused name, and no parent behind a
    // closed sub-port.
    for (uint32_t i = 0; i < KDI_DEVICE_COUNT; ++i) EXPECT_EQ(KdiDevices[i].open_count, 0u) << i;
    // A parent that is open on its own cannot be shared.
    KdiHandle p = KdiOpen("KdiPort1");
    ASSERT_NE(p, 0u);
    EXPECT_EQ(KdiOpen("KdiPort1-000"), 0u);
    EXPECT_EQ(KdiClose(p), KDI_OK);
    EXPECT_NE(KdiOpen("KdiPort1-000"), 0u);
  });
}

TEST(KdiMni, TwoSubPortsShareAChipPort) {
  run_board(BoardSetup{}, [] {
    const int chip = port_ids()[0];
    ch::Tap tap;
    ch::tap_attach(&tap, "c1");
    KdiHandle a = KdiOpen("KdiPort1-000");
    KdiHandle b = KdiOpen("KdiPort1-001");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(KdiDevices[0].open_count, 1u);  // the parent, opened once
    // The first sub-port configured programs the chip, which then takes
    // every frame.
    KdiConfig ca = config_for(10, 1, kConfigured);
    ASSERT_EQ(KdiSetConfig(a, &ca, nullptr), KDI_OK);
    auto e = domain_entry(kDomain, 5, 7);
    ASSERT_EQ(KdiSetDomainTE(a, 0, e.data()), KDI_OK);
    EXPECT_EQ(MniChannel[0].owner, 0);
    EXPECT_EQ(hw::quenel::reg(chip, 96), 0x90);  // filter flags 0x20019000
    EXPECT_EQ(hw::quenel::reg(chip, 97), 0x00);
    EXPECT_EQ(hw::quenel::reg(chip, 99) & 1, 1);
    EXPECT_EQ(hw::quenel::reg(chip, 100) & 0x20, 0x20);
    EXPECT_EQ(hw::quenel::reg(chip, 82) & 0x0F, (ca.b[2] >> 2) & 0x0F);  // a's bit rate
    // The second changes nothing on the chip.
    const auto before = chip_image(chip);
    KdiConfig cb = config_for(14, 1, kConfigured);
    ASSERT_EQ(KdiSetConfig(b, &cb, nullptr), KDI_OK);
    auto eb = domain_entry(kDomain, 5, 8);
    ASSERT_EQ(KdiSetDomainTE(b, 0, eb.data()), KDI_OK);
    EXPECT_EQ(chip_image(chip), before);
    EXPECT_EQ(MniChannel[0].owner, 0);

    // Frames of the channel reach both; each one's own filter decides.
    struct Heard {
      std::vector<uint8_t> frame;
      bool a, b;
    };
    const Heard heard[] = {
        {frame_broadcast(1, 1, 0, kDomain), true, true},
        {frame_subnet_node(1, 1, 5, 7, kDomain), true, false},
        {frame_subnet_node(1, 1, 5, 8, kDomain), false, true},
        {frame_broadcast(1, 1, 0, {0x22}), false, false},
    };
    for (const Heard& h : heard) {
      ch::tap_send(&tap, h.frame);
      rtems_task_wake_after(5);
      auto ra = read_record(a);
      auto rb = read_record(b);
      EXPECT_EQ(!ra.empty(), h.a);
      EXPECT_EQ(!rb.empty(), h.b);
      if (!ra.empty()) {
        EXPECT_EQ(std::vector<uint8_t>(ra.begin(), ra.end() - 6), h.frame);
      }
    }

    // A frame sent on one goes on the wire and reaches its sibling with the
    // CRC the wire carries; the sender does not hear itself.
    ch::tap_clear(&tap);
    auto f = frame_subnet_node(5, 7, 5, 8, kDomain, 3);
    uint32_t w = 0;
    ASSERT_EQ(write(a, f, &w), KDI_OK);
    EXPECT_EQ(w, f.size());
    ASSERT_TRUE(wait_record(b, 20));
    auto rec = read_record(b);
    ASSERT_EQ(rec.size(), f.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + long(f.size())), f);
    const uint16_t crc = L2CRC(f.data(), f.size());
    EXPECT_EQ(rec[f.size()], crc >> 8);
    EXPECT_EQ(rec[f.size() + 1], crc & 0xFF);
    EXPECT_EQ(rec[f.size() + 3] & 1, 1);  // produced, not from the chip
    rtems_task_wake_after(5);
    ASSERT_EQ(ch::tap_frames(&tap).size(), 1u);
    EXPECT_EQ(ch::tap_frames(&tap)[0], ch::with_crc(f.data(), f.size()));
    EXPECT_EQ(pending(a), 0u);
    // Nothing else came back to the second port of the channel's board.
    ch::tap_detach(&tap);
  });
}

TEST(KdiMni, NullSubPortsHearOnlyEachOtherAndOnlyWithBit29) {
  run_board(BoardSetup{}, [] {
    ch::Tap tap;
    ch::tap_attach(&tap, "c1");
    KdiHandle s0 = open_node("KdiNull1-000", kPromiscuous, 1, 1);
    KdiHandle s1 = open_node("KdiNull1-001", kPromiscuous, 1, 2);
    KdiHandle s2 = KdiOpen("KdiNull1-002");  // never configured: flags 0
    KdiHandle s3 = open_node("KdiNull1-003", kPromiscuous & ~0x20000000u, 1, 3);
    KdiHandle null = KdiOpen("KdiNull1");
    ASSERT_TRUE(s0 && s1 && s2 && s3 && null);
    KdiConfig c = config_for(3001, 0, kPromiscuous);
    ASSERT_EQ(KdiSetConfig(null, &c, nullptr), KDI_OK);
    auto f = frame_broadcast(1, 1, 0, kDomain);
    uint32_t w = 0;
    ASSERT_EQ(write(s0, f, &w), KDI_OK);
    EXPECT_EQ(w, f.size());
    EXPECT_EQ(pending(s1), f.size() + 6);
    EXPECT_EQ(pending(s0), 0u);
    EXPECT_EQ(pending(s2), 0u);
    EXPECT_EQ(pending(s3), 0u);
    EXPECT_EQ(pending(null), 0u);  // the null port itself is not on the channel
    rtems_task_wake_after(5);
    EXPECT_TRUE(ch::tap_frames(&tap).empty());
    // Once it takes part, sub-port 2 hears too.
    KdiConfig c2 = config_for(3001, 0, kPromiscuous);
    ASSERT_EQ(KdiSetConfig(s2, &c2, nullptr), KDI_OK);
    ASSERT_EQ(write(s1, f), KDI_OK);
    EXPECT_EQ(pending(s2), f.size() + 6);
    EXPECT_EQ(pending(s0), f.size() + 6);
    // The null channel has no parent: no counters, registers or memory of one.
    uint32_t counters[11] = {};
    EXPECT_EQ(KdiGetCounters(s0, counters), KDI_OK);
    EXPECT_EQ(counters[0], 1u);  // its own receive path
    uint8_t v = 0;
    EXPECT_EQ(KdiReadRegister(s0, 0x80000000u | 5, &v, 1), KDI_ERROR_NOT_SUPPORTED);
    uint32_t done = 9;
    EXPECT_EQ(KdiReadRam(s0, &v, 0x80000000u, 1, &done), KDI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(done, 0u);
    // The channel stays open when its last sub-port closes.
    for (KdiHandle h : {s0, s1, s2, s3}) EXPECT_EQ(KdiClose(h), KDI_OK);
    EXPECT_EQ(MniChannel[KDI_INDEX_NULL].open, 1);
    EXPECT_NE(KdiOpen("KdiNull1-004"), 0u);
    ch::tap_detach(&tap);
  });
}

TEST(KdiMni, EachSubPortSeesEachParentCountOnce) {
  run_board(BoardSetup{}, [] {
    const int chip = port_ids()[0];
    KdiHandle a = open_node("KdiPort1-000", kConfigured, 5, 7);
    KdiHandle b = open_node("KdiPort1-001", kConfigured, 5, 8);
    ASSERT_TRUE(a && b);
    uint32_t ca[11] = {};
    uint32_t cb[11] = {};
    ASSERT_EQ(KdiGetCounters(a, ca), KDI_OK);
    ASSERT_EQ(KdiGetCounters(b, cb), KDI_OK);
    uint8_t n = 1;
    for (unsigned r = 48; r <= 56; ++r) hw::quenel::add_count(chip, r, n++);
    rtems_task_wake_after(2);
    uint32_t xa[11] = {};
    uint32_t xb[11] = {};
    ASSERT_EQ(KdiGetCounters(a, xa), KDI_OK);
    ASSERT_EQ(KdiGetCounters(b, xb), KDI_OK);
    // Registers 48..56 are words 2..10; word 6 is the sub-port's own.
    const uint32_t want[11] = {0, 0, 1, 2, 3, 4, 0, 6, 7, 8, 9};
    for (int i = 0; i < 11; ++i) {
      EXPECT_EQ(xa[i], want[i]) << i;
      EXPECT_EQ(xb[i], want[i]) << i;
    }
    uint32_t again[11] = {};
    ASSERT_EQ(KdiGetCounters(a, again), KDI_OK);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(again[i], 0u) << i;
    // New counts are seen again.
    hw::quenel::add_count(chip, 48, 4);
    rtems_task_wake_after(2);
    ASSERT_EQ(KdiGetCounters(a, again), KDI_OK);
    EXPECT_EQ(again[2], 4u);
  });
}

TEST(KdiMni, TheLastCloseClosesTheParent) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_node("KdiPort1-000", kConfigured, 5, 7);
    KdiHandle b = open_node("KdiPort1-001", kConfigured, 5, 8);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(KdiClose(a), KDI_OK);
    EXPECT_EQ(KdiDevices[0].open_count, 1u);
    EXPECT_EQ(MniChannel[0].owner, -1);  // the owner left; the chip keeps its configuration
    ASSERT_EQ(KdiClose(b), KDI_OK);
    EXPECT_EQ(KdiDevices[0].open_count, 0u);
    EXPECT_EQ(MniChannel[0].open, 0);
    EXPECT_EQ(MniChannel[0].parent, 0u);
    KdiHandle p = KdiOpen("KdiPort1");
    EXPECT_NE(p, 0u);
  });
}

TEST(KdiMni, TheChannelsTransceiver) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = KdiOpen("KdiPort1-000");
    KdiHandle b = KdiOpen("KdiPort1-001");
    ASSERT_TRUE(a && b);
    // Detection answers for the parent's module (RS-485 on transceiver port 1).
    uint32_t type = 0;
    uint32_t port = 0;
    EXPECT_EQ(DetectXcvr(KDI_INDEX_SUB_CHIP + 1, &type, &port), KDI_OK);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(port, 1u);
    KdiSelection sel{};
    sel.port = 1;
    sel.id[1] = KDI_XCVR_CHANNEL;
    KdiConfig c{};
    EXPECT_EQ(KdiSelect(b, &sel, nullptr, &c, nullptr), KDI_ERROR_CHANNEL_NO_XCVR);  // no owner yet
    // The owner's configuration chose RS-485-78.1 on port 1.
    KdiSelection own{};
    own.port = 1;
    own.id[1] = 10;
    ASSERT_EQ(KdiSelect(a, &own, nullptr, &c, nullptr), KDI_OK);
    c.W(8) = kConfigured;
    ASSERT_EQ(KdiSetConfig(a, &c, nullptr), KDI_OK);
    sel = KdiSelection{};
    sel.port = 0;
    sel.id[0] = KDI_XCVR_CHANNEL;
    KdiConfig cb{};
    ASSERT_EQ(KdiSelect(b, &sel, nullptr, &cb, nullptr), KDI_OK);
    EXPECT_EQ(sel.port, 1u);
    EXPECT_EQ(sel.id[1], 10u);
    EXPECT_EQ(cb.e[15], 10);
    // An owner whose record names no transceiver gives the one it selected.
    ASSERT_EQ(KdiClose(a), KDI_OK);
    KdiConfig none = config_for(14, 2, kConfigured);  // the tables leave E12-E15 zero
    sel = KdiSelection{};
    sel.port = 2;
    sel.id[2] = 14;
    ASSERT_EQ(KdiSelect(b, &sel, nullptr, nullptr, nullptr), KDI_OK);
    ASSERT_EQ(KdiSetConfig(b, &none, nullptr), KDI_OK);
    EXPECT_EQ(MniChannel[0].owner, 1);
    EXPECT_EQ(MniChannel[0].xcvr_id, 14u);
    EXPECT_EQ(MniChannel[0].xcvr_port, 2u);
  });
}

// A frame the parent refuses did not go out: the sender hears so, and its
// siblings still get it.
TEST(KdiMni, TransmitReportsWhatTheParentRefuses) {
  BoardSetup s;
  s.bit_rate = 1000;  // slow enough that the chip's buffer and queue fill
  run_board(s, [] {
    KdiHandle a = open_node("KdiPort1-000", kConfigured, 5, 7);
    KdiHandle b = open_node("KdiPort1-001", kPromiscuous, 5, 8);
    ASSERT_TRUE(a && b);
    auto f = frame_broadcast(5, 7, 0, kDomain, 90);
    uint32_t r = KDI_OK;
    int sent = 0;
    for (; sent < 20; ++sent) {
      uint32_t w = 99;
      r = write(a, f, &w);
      if (r != KDI_OK) {
        EXPECT_EQ(w, 0u);
        break;
      }
    }
    EXPECT_EQ(r, KDI_ERROR_QUEUE_FULL);
    int heard = 0;
    while (!read_record(b).empty()) ++heard;
    EXPECT_EQ(heard, sent + 1);
  });
}

// A configuration the parent refuses leaves the channel without owner, so
// the next sub-port configured takes it over.
TEST(KdiMni, AFailedConfigurationLeavesTheChannelWithoutOwner) {
  run_board(BoardSetup{}, [] {
    const int chip = port_ids()[0];
    KdiHandle a = KdiOpen("KdiPort1-000");
    KdiHandle b = KdiOpen("KdiPort1-001");
    ASSERT_TRUE(a && b);
    hw::quenel::set_answering(chip, false);
    KdiConfig ca = config_for(10, 1, kConfigured);
    EXPECT_EQ(KdiSetConfig(a, &ca, nullptr), KDI_ERROR_NO_CHIP);
    EXPECT_EQ(MniChannel[0].owner, -1);
    hw::quenel::set_answering(chip, true);
    KdiConfig cb = config_for(14, 1, kConfigured);
    ASSERT_EQ(KdiSetConfig(b, &cb, nullptr), KDI_OK);
    EXPECT_EQ(MniChannel[0].owner, 1);
    EXPECT_EQ(hw::quenel::reg(chip, 82) & 0x0F, (cb.b[2] >> 2) & 0x0F);
    // a's next configuration is its own only.
    const auto before = chip_image(chip);
    ASSERT_EQ(KdiSetConfig(a, &ca, nullptr), KDI_OK);
    EXPECT_EQ(chip_image(chip), before);
  });
}

TEST(KdiMni, ARecordTooLongForTheChannelBufferIsCountedNotRead) {
  run_board(BoardSetup{}, [] {
    ch::Tap tap;
    ch::tap_attach(&tap, "c1");
    KdiHandle a = open_node("KdiPort1-000", kPromiscuous | 0x10000, 5, 7);
    KdiHandle b = open_node("KdiPort1-001", kPromiscuous, 5, 8);
    ASSERT_TRUE(a && b);
    uint32_t c[11] = {};
    ASSERT_EQ(KdiGetCounters(a, c), KDI_OK);
    ASSERT_EQ(KdiGetCounters(b, c), KDI_OK);
    ch::tap_send(&tap, frame_broadcast(1, 1, 0, kDomain, 250));  // a record of 262 bytes
    rtems_task_wake_after(5);
    ch::tap_send(&tap, frame_broadcast(1, 1, 0, kDomain, 248));  // 260: still fits
    rtems_task_wake_after(5);
    auto ra = read_record(a);
    ASSERT_EQ(ra.size(), 260u);
    EXPECT_TRUE(read_record(a).empty());
    EXPECT_EQ(read_record(b).size(), 0u);  // 254 bytes is too long without bit 16
    uint32_t xa[11] = {};
    uint32_t xb[11] = {};
    ASSERT_EQ(KdiGetCounters(a, xa), KDI_OK);
    ASSERT_EQ(KdiGetCounters(b, xb), KDI_OK);
    EXPECT_EQ(xa[6], 1u);
    EXPECT_EQ(xb[6], 2u);
    ch::tap_detach(&tap);
  });
}

TEST(KdiMni, RegistersAndMemoryOfTheParentWithBit31) {
  run_board(BoardSetup{}, [] {
    const int chip = port_ids()[0];
    KdiHandle a = open_node("KdiPort1-000", kConfigured, 5, 7);
    ASSERT_NE(a, 0u);
    uint8_t v = 0;
    ASSERT_EQ(KdiReadRegister(a, 0x80000000u | 82, &v, 1), KDI_OK);
    EXPECT_EQ(v, hw::quenel::reg(chip, 82));
    uint8_t own = 0xAA;
    ASSERT_EQ(KdiReadRegister(a, 82, &own, 1), KDI_OK);
    EXPECT_EQ(own, 0);  // the sub-port has no chip of its own
    const uint8_t data[2] = {0x5A, 0xA5};
    uint32_t done = 0;
    ASSERT_EQ(KdiWriteRam(a, data, 0x80000000u | 0x200, 2, &done), KDI_OK);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(hw::quenel::mem(chip, 0x200), 0x5A);
    EXPECT_EQ(hw::quenel::mem(chip, 0x201), 0xA5);
    EXPECT_EQ(KdiReadRegister(a, 0x80000000u | 250, &v, 7), KDI_ERROR_OUT_OF_RANGE);
  });
}

}  // namespace
