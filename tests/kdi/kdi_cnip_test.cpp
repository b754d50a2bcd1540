// The virtual CN/IP port against a CEA-852 device that answers from its own
// thread: opening, the routing information it announces, frames both ways,
// and the CN/IP channel's sub-ports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_cnip.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_mni.h"
#include "tests/kdi/fake_cnip.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;

constexpr uint32_t kConfigured = 0x20010400;
constexpr uint32_t kUnconfigured = 0x20010403;
constexpr uint32_t kPromiscuous = 0x20001000;
constexpr uint32_t kBit29 = 0x20000000;
const std::vector<uint8_t> kDomain = {0x11};
const uint8_t kNid[6] = {0x00, 0x0C, 0x4A, 0x55, 0x66, 0x77};

void with_device(const std::function<void()>& body) {
  run_board(BoardSetup{}, [&] {
    fake_cnip().start(0);
    body();
    for (uint32_t i = KDI_DEVICE_COUNT; i-- > 0;) {
      if (KdiDevices[i].open_count != 0 && KdiDevices[i].cs != nullptr) KdiClose(KDI_HANDLE_BASE + i);
    }
    fake_cnip().stop();
  });
}

KdiHandle open_cnip(uint32_t filter) {
  KdiHandle h = KdiOpen("KdiCNIP1");
  if (h == 0) return 0;
  KdiConfig c = config_for(2001, 0, filter);
  return KdiSetConfig(h, &c, nullptr) == KDI_OK ? h : 0;
}

// A domain table entry: id, the subnet/node pairs A and B.
std::vector<uint8_t> domain(const std::vector<uint8_t>& id, uint8_t sa, uint8_t na, uint8_t sb, uint8_t nb) {
  std::vector<uint8_t> e(12, 0);
  e[0] = uint8_t(id.size() << 1 | 1);
  e[1] = uint8_t(na << 1 | 1);
  e[2] = uint8_t(nb << 1 | 1);
  for (size_t i = 0; i < id.size(); ++i) e[3 + i] = id[i];
  e[9] = sa;
  e[10] = sb;
  return e;
}

const FakeCri& slot_of_port() { return fake_cnip().slots[KdiCnipDevice.own_slot]; }

TEST(KdiCnip, OpensOnlyWithARunningDeviceAndAFreeSlot) {
  run_board(BoardSetup{}, [] {
    EXPECT_EQ(KdiOpen("KdiCNIP1"), 0u);  // nothing registered: no device
    FakeCnip& dev = fake_cnip();
    dev.start(1);
    EXPECT_EQ(KdiOpen("KdiCNIP1"), 0u);  // a device runs, but not number 0
    dev.stop();
    dev.start(0);
    for (int s = 1; s <= FakeCnip::kSlots; ++s) dev.slots[s].used = true;
    EXPECT_EQ(KdiOpen("KdiCNIP1"), 0u);  // no free slot
    EXPECT_EQ(KdiDevices[KDI_INDEX_CNIP].open_count, 0u);
    dev.slots[4].used = false;
    KdiHandle h = KdiOpen("KdiCNIP1");
    ASSERT_EQ(h, KDI_HANDLE_BASE + KDI_INDEX_CNIP);
    EXPECT_EQ(KdiCnipDevice.own_slot, 4);
    EXPECT_EQ(dev.used_slots(), 11);
    ASSERT_EQ(KdiClose(h), KDI_OK);
    EXPECT_EQ(dev.used_slots(), 10);
    EXPECT_EQ(dev.callback, nullptr);
    dev.stop();
  });
}

TEST(KdiCnip, TheRoutingInformationItAnnounces) {
  with_device([] {
    FakeCnip& dev = fake_cnip();
    // Without bit 29: no receive callback and an empty CRI.
    KdiHandle h = open_cnip(0x00010400);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(dev.callback, nullptr);
    EXPECT_EQ(slot_of_port().sets, 1);
    EXPECT_EQ(slot_of_port().nids.size(), 0u);
    ASSERT_EQ(KdiSetNodeId(h, kNid), KDI_OK);
    EXPECT_EQ(slot_of_port().nids.size(), 0u);
    EXPECT_EQ(slot_of_port().flags, 0);

    // Configured: the callback, and the node id (the configuration cleared
    // the table, so its zero node id left the slot as it was).
    KdiConfig c = config_for(2001, 0, kConfigured);
    const int sets = slot_of_port().sets;
    ASSERT_EQ(KdiSetConfig(h, &c, nullptr), KDI_OK);
    EXPECT_EQ(dev.callback, &KdiCnipCallback);
    EXPECT_EQ(dev.user, &KdiDevices[KDI_INDEX_CNIP]);
    EXPECT_EQ(slot_of_port().sets, sets);
    ASSERT_EQ(KdiSetNodeId(h, kNid), KDI_OK);
    ASSERT_EQ(slot_of_port().nids.size(), 1u);
    EXPECT_EQ(std::memcmp(slot_of_port().nids[0].data(), kNid, 6), 0);
    EXPECT_EQ(slot_of_port().dom.size(), 0u);
    EXPECT_EQ(slot_of_port().sn.size(), 0u);

    // Domain 1 valid and domain 0 not: one domain, both items refer to it.
    auto d1 = domain({0x12, 0x34, 0x56}, 9, 3, 10, 4);  // length code 2: 3 bytes
    ASSERT_EQ(KdiSetDomainTE(h, 1, d1.data()), KDI_OK);
    ASSERT_EQ(KdiSetGroup(h, 1, 9, 1), KDI_OK);  // subnet 9 in domain 1 only
    const FakeCri& s = slot_of_port();
    ASSERT_EQ(s.dom.size(), 1u);
    ASSERT_EQ(s.sn.size(), 2u);
    EXPECT_EQ(s.dom[0].len, 3);
    EXPECT_EQ(s.dom[0].id[0], 0x12);
    EXPECT_EQ(s.dom[0].id[2], 0x56);
    EXPECT_EQ(s.dom[0].group_mask[1], 0x02);
    for (uint8_t b : s.dom[0].subnet_mask) EXPECT_EQ(b, 0);
    EXPECT_EQ(s.sn[0].subnet, 9);
    EXPECT_EQ(s.sn[0].node, 3);
    EXPECT_EQ(s.sn[1].subnet, 10);
    EXPECT_EQ(s.sn[1].node, 4);
    for (const cnip_sn& sn : s.sn) {
      EXPECT_EQ(sn.dom_idx, 0);
      EXPECT_EQ(sn.nid_idx, 0);
    }
    // Both domains: domain 0 first, with a 6-byte id; subnet 9 only in
    // domain 1's entry.
    auto d0 = domain({1, 2, 3, 4, 5, 6}, 5, 7, 5, 8);
    ASSERT_EQ(KdiSetDomainTE(h, 0, d0.data()), KDI_OK);
    ASSERT_EQ(slot_of_port().dom.size(), 2u);
    EXPECT_EQ(slot_of_port().dom[0].len, 6);
    EXPECT_EQ(slot_of_port().dom[0].group_mask[1], 0x00);
    EXPECT_EQ(slot_of_port().dom[1].group_mask[1], 0x02);
    ASSERT_EQ(slot_of_port().sn.size(), 4u);
    EXPECT_EQ(slot_of_port().sn[0].node, 7);
    EXPECT_EQ(slot_of_port().sn[2].dom_idx, 1);
    EXPECT_EQ(slot_of_port().sn[3].subnet, 10);

    // A node id of all 0xFF is refused and announces nothing.
    const int before = slot_of_port().sets;
    const uint8_t ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(KdiSetNodeId(h, ff), KDI_ERROR_CRI);
    EXPECT_EQ(slot_of_port().sets, before);
    // A zero node id without bit 12 leaves the slot as it was.
    const uint8_t zero[6] = {};
    EXPECT_EQ(KdiSetNodeId(h, zero), KDI_OK);
    EXPECT_EQ(slot_of_port().sets, before);
    EXPECT_EQ(slot_of_port().nids.size(), 1u);
    // With bit 12 it announces that port without node id and domains;
    // bit 31 gives flag 0x40.
    ASSERT_EQ(KdiSetFilter(h, kPromiscuous | 0x80000000u), KDI_OK);
    EXPECT_EQ(slot_of_port().sets, before + 1);
    EXPECT_EQ(slot_of_port().nids.size(), 0u);
    EXPECT_EQ(slot_of_port().dom.size(), 0u);
    EXPECT_EQ(slot_of_port().flags, 0x40);
    // Bit 17 leaves the CEA-852 side alone.
    const int regs = dev.registrations;
    ASSERT_EQ(KdiSetFilter(h, 0x20020000), KDI_OK);
    EXPECT_EQ(slot_of_port().sets, before + 1);
    EXPECT_EQ(dev.registrations, regs);
    EXPECT_EQ(dev.callback, &KdiCnipCallback);
  });
}

TEST(KdiCnip, SwitchModeTurnsTheAutomaticRoutingInformationOn) {
  with_device([] {
    FakeCnip& dev = fake_cnip();
    constexpr uint32_t kSwitch = 0x40000000u | 0x1000 | kBit29;
    KdiHandle h = open_cnip(kSwitch | 0x1);  // unconfigured, in switch mode
    ASSERT_NE(h, 0u);
    ASSERT_EQ(KdiSetNodeId(h, kNid), KDI_OK);
    EXPECT_EQ(dev.options & CNIP_OPT_AUTO_CRI, CNIP_OPT_AUTO_CRI);
    EXPECT_EQ(slot_of_port().router_type, 3);
    EXPECT_EQ(slot_of_port().flags, 0x81);
    const int writes = dev.option_writes;
    ASSERT_EQ(KdiSetFilter(h, kSwitch | 0x1), KDI_OK);
    EXPECT_EQ(dev.option_writes, writes);  // written only when it changes
    ASSERT_EQ(KdiSetFilter(h, kSwitch), KDI_OK);  // configured
    EXPECT_EQ(dev.options & CNIP_OPT_AUTO_CRI, 0u);
    EXPECT_EQ(slot_of_port().flags, 0x80);
    // The device's option calls failing: 20, the callback stays.
    dev.fail_options = true;
    EXPECT_EQ(KdiSetFilter(h, kUnconfigured), KDI_ERROR_CRI);
    EXPECT_EQ(dev.callback, &KdiCnipCallback);
    dev.fail_options = false;
    EXPECT_EQ(KdiCnipSetDevFlags(KdiCnipDevice.instance, 0x2), KDI_OK);
    EXPECT_EQ(dev.options & CNIP_OPT_AUTO_CRI, CNIP_OPT_AUTO_CRI);
    EXPECT_EQ(KdiCnipSetDevFlags(KdiCnipDevice.instance, 0x1), KDI_OK);
    EXPECT_EQ(dev.options & CNIP_OPT_AUTO_CRI, 0u);
  });
}

TEST(KdiCnip, FramesFromTheIpSide) {
  with_device([] {
    FakeCnip& dev = fake_cnip();
    KdiHandle h = open_cnip(kPromiscuous);
    ASSERT_NE(h, 0u);
    uint32_t c[11] = {};
    ASSERT_EQ(KdiGetCounters(h, c), KDI_OK);
    // A payload of 10 bytes: an 8-byte frame, its CRC bytes the last two.
    auto f = frame_broadcast(1, 1, 0, {}, 3);
    ASSERT_EQ(f.size(), 8u);
    std::vector<uint8_t> payload = f;
    payload.push_back(0xAB);
    payload.push_back(0xCD);
    ASSERT_TRUE(dev.deliver(payload));
    auto rec = read_record(h);
    ASSERT_EQ(rec.size(), 14u);
    EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 8), f);
    EXPECT_EQ(rec[8], 0xAB);
    EXPECT_EQ(rec[9], 0xCD);
    // Payloads shorter than a frame and its CRC are counted and dropped;
    // one too long for the port is counted.
    for (size_t n : {0, 1, 2, 3}) ASSERT_TRUE(dev.deliver(std::vector<uint8_t>(payload.begin(), payload.begin() + long(n))));
    std::vector<uint8_t> big(256, 0);
    std::copy(f.begin(), f.end(), big.begin());
    ASSERT_TRUE(dev.deliver(big));
    EXPECT_TRUE(read_record(h).empty());
    uint32_t x[11] = {};
    ASSERT_EQ(KdiGetCounters(h, x), KDI_OK);
    EXPECT_EQ(x[5], 4u);
    EXPECT_EQ(x[6], 1u);
    EXPECT_EQ(x[0], 1u);
    // Without bit 29 the device has no callback to deliver to.
    ASSERT_EQ(KdiSetFilter(h, 0x00001000), KDI_OK);
    EXPECT_FALSE(dev.deliver(payload));
  });
}

TEST(KdiCnip, FramesToTheIpSide) {
  with_device([] {
    FakeCnip& dev = fake_cnip();
    KdiHandle h = open_cnip(kConfigured);
    ASSERT_NE(h, 0u);
    auto f = frame_broadcast(1, 1, 0, kDomain, 20);
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 0), KDI_OK);
    EXPECT_EQ(w, f.size());
    ASSERT_EQ(dev.queued.size(), 1u);
    std::vector<uint8_t> want = f;
    const uint16_t crc = L2CRC(f.data(), f.size());
    want.push_back(uint8_t(crc >> 8));
    want.push_back(uint8_t(crc));
    EXPECT_EQ(dev.queued[0], want);
    // Length 0 sends nothing.
    EXPECT_EQ(KdiWritePacket(h, f.data(), 0, &w, 0, 0), KDI_OK);
    EXPECT_EQ(dev.queued.size(), 1u);
    // What the device cannot queue is refused with 14.
    dev.queue_limit = 1;
    w = 99;
    EXPECT_EQ(KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 0), KDI_ERROR_QUEUE_FULL);
    EXPECT_EQ(w, 0u);
  });
}

// Two producers that meet at the port while its section is held (the
// sender waits in the device) each get their frame into the ring.
TEST(KdiCnip, ProducersHandOverTheirFramesOneAtATime) {
  with_device([] {
    FakeCnip& dev = fake_cnip();
    KdiHandle h = open_cnip(kPromiscuous);
    ASSERT_NE(h, 0u);
    static const std::vector<uint8_t> from_task = frame_broadcast(1, 1, 0, {}, 3);
    static const std::vector<uint8_t> from_ip = frame_broadcast(1, 2, 0, {}, 4);
    static int done = 0;
    done = 0;
    auto injector = [](rtems_task_argument) {
      const uint8_t trailer[6] = {};
      KdiL2Receive(&KdiDevices[KDI_INDEX_CNIP], from_task.data(), trailer, uint32_t(from_task.size()));
      ++done;
      rtems_task_delete(RTEMS_SELF);
    };
    auto deliverer = [](rtems_task_argument) {
      std::vector<uint8_t> p = from_ip;
      p.push_back(0);
      p.push_back(0);
      fake_cnip().deliver(p);
      ++done;
      rtems_task_delete(RTEMS_SELF);
    };
    rtems_id t1 = 0;
    rtems_id t2 = 0;
    rtems_task_create(rtems_build_name('I', 'N', 'J', '1'), 15, 16384, 0, 0, &t1);
    rtems_task_create(rtems_build_name('I', 'N', 'J', '2'), 16, 16384, 0, 0, &t2);
    rtems_task_start(t1, injector, 0);
    rtems_task_start(t2, deliverer, 0);
    dev.rcv_yield_ticks = 3;
    auto f = frame_broadcast(5, 7, 0, kDomain);
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(h, f.data(), uint32_t(f.size()), &w, 0, 0), KDI_OK);
    dev.rcv_yield_ticks = 0;
    for (int i = 0; i < 100 && done < 2; ++i) rtems_task_wake_after(1);
    ASSERT_EQ(done, 2);
    auto a = read_record(h);
    auto b = read_record(h);
    ASSERT_EQ(a.size(), from_task.size() + 6);
    ASSERT_EQ(b.size(), from_ip.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end() - 6), from_task);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end() - 6), from_ip);
  });
}

TEST(KdiCnip, SubPortsTakeOverTheSlotAndAnnounceThemselves) {
  with_device([] {
    FakeCnip& dev = fake_cnip();
    KdiHandle s0 = KdiOpen("KdiCNIP1-000");
    ASSERT_EQ(s0, KDI_HANDLE_BASE + KDI_INDEX_SUB_CNIP);
    EXPECT_EQ(KdiDevices[KDI_INDEX_CNIP].open_count, 1u);
    EXPECT_EQ(KdiCnipDevice.own_slot, -1);
    EXPECT_EQ(KdiCnipDevice.sub_slot[0], 1);  // the port's own
    EXPECT_EQ(dev.used_slots(), 9);
    KdiHandle s1 = KdiOpen("KdiCNIP1-001");
    KdiHandle s2 = KdiOpen("KdiCNIP1-002");
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(dev.used_slots(), 9);
    EXPECT_EQ(KdiOpen("KdiCNIP1-003"), 0u);
    // Each sub-port is a node of its own on the IP channel.
    KdiConfig c = config_for(2001, 0, kConfigured);
    ASSERT_EQ(KdiSetConfig(s0, &c, nullptr), KDI_OK);
    ASSERT_EQ(KdiSetConfig(s1, &c, nullptr), KDI_OK);
    auto e0 = domain(kDomain, 5, 7, 5, 7);
    auto e1 = domain(kDomain, 5, 8, 5, 8);
    ASSERT_EQ(KdiSetDomainTE(s0, 0, e0.data()), KDI_OK);
    ASSERT_EQ(KdiSetDomainTE(s1, 0, e1.data()), KDI_OK);
    ASSERT_EQ(KdiSetNodeId(s0, kNid), KDI_OK);
    uint8_t nid1[6];
    std::memcpy(nid1, kNid, 6);
    nid1[5] = 0x78;
    ASSERT_EQ(KdiSetNodeId(s1, nid1), KDI_OK);
    const FakeCri& c0 = dev.slots[KdiCnipDevice.sub_slot[0]];
    const FakeCri& c1 = dev.slots[KdiCnipDevice.sub_slot[1]];
    ASSERT_EQ(c0.sn.size(), 2u);
    ASSERT_EQ(c1.sn.size(), 2u);
    EXPECT_EQ(c0.sn[0].node, 7);
    EXPECT_EQ(c1.sn[0].node, 8);
    EXPECT_EQ(c1.nids[0][5], 0x78);
    // The owner's configuration drives the port, which takes every frame.
    uint32_t pf = 0;
    ASSERT_EQ(KdiGetFilter(KDI_HANDLE_BASE + KDI_INDEX_CNIP, &pf), KDI_OK);
    EXPECT_EQ(pf, KDI_MNI_PARENT_FILTER);
    // From the IP side to the addressed sub-port only.
    auto to8 = frame_subnet_node(1, 1, 5, 8, kDomain);
    std::vector<uint8_t> payload = to8;
    payload.push_back(0);
    payload.push_back(0);
    ASSERT_TRUE(dev.deliver(payload));
    EXPECT_TRUE(read_record(s0).empty());
    EXPECT_EQ(read_record(s1).size(), to8.size() + 6);
    // From a sub-port to the IP side and to its siblings.
    auto bc = frame_broadcast(5, 7, 0, kDomain);
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(s0, bc.data(), uint32_t(bc.size()), &w, 0, 0), KDI_OK);
    ASSERT_EQ(dev.queued.size(), 1u);
    EXPECT_EQ(read_record(s1).size(), bc.size() + 6);
    EXPECT_TRUE(read_record(s2).empty());  // not configured: flags 0
    // The last close gives every slot back.
    for (KdiHandle h : {s0, s1, s2}) ASSERT_EQ(KdiClose(h), KDI_OK);
    EXPECT_EQ(dev.used_slots(), 0);
    EXPECT_EQ(KdiDevices[KDI_INDEX_CNIP].open_count, 0u);
  });
}

TEST(KdiCnip, OneSlotShortReleasesThemAll) {
  with_device([] {
    FakeCnip& dev = fake_cnip();
    for (int s = 1; s <= 3; ++s) dev.slots[s].used = true;  // the router's
    EXPECT_EQ(KdiOpen("KdiCNIP1-000"), 0u);  // 1 + 8 of the 8 left
    EXPECT_EQ(dev.used_slots(), 3);
    EXPECT_EQ(KdiDevices[KDI_INDEX_CNIP].open_count, 0u);
    EXPECT_EQ(MniChannel[KDI_INDEX_CNIP].parent, 0u);
    dev.slots[3].used = false;
    KdiHandle s0 = KdiOpen("KdiCNIP1-000");
    EXPECT_NE(s0, 0u);
    EXPECT_EQ(dev.used_slots(), 11);
  });
}

}  // namespace
