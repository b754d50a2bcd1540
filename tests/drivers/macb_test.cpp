/*
 * Runs the MACB Ethernet driver against models of its controller, PHY and wire, inside the
 * simulated executive. Each network test keeps its state in a Net: start_net attaches the models
 * and brings up the stack, and stop_net takes it down again before the Net goes away. Frames enter
 * through wire_send and end in Net::input by way of the input hook; frames from stack_send are
 * looked for at the tap. The driver works in tasks and interrupts, so the tests sleep some ticks
 * between a stimulus and its check, and calls into the driver are made with the network semaphore
 * held. The closing test needs no network and checks that the stack's allocator hands out zeroed
 * memory.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/drivers/macb.h"
#include "firmware/storage/systag.h"
#include "platform/bsdnet/netif_model.h"
#include "platform/executive/cpu.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/macb.h"
#include "platform/hw/mii_phy.h"
#include "platform/media/lan.h"
#include "tests/support/exec_fixture.h"

namespace {

const uint8_t kMac[6] = {0x00, 0x0C, 0x4A, 0x00, 0x00, 0x01};

// The tap, the input hook and the stack are all given addresses inside this object, and cfg points
// to ifc. It must therefore stay in place from start_net until stop_net.
struct Net {
  media::lan::Tap tap;
  bsdnet_ifconfig ifc;
  rtems_bsdnet_config cfg;
  std::vector<std::vector<uint8_t>> input;  // what reached Ethernet input
};
Net* g_net = nullptr;

// ctx is the Net that start_net registered with the hook. The span is only a view, so the bytes
// are copied to be compared long after the call.
void on_input(void* ctx, ifnet*, std::span<const uint8_t> frame) {
  static_cast<Net*>(ctx)->input.emplace_back(frame.begin(), frame.end());
}

// The board's Ethernet side: controller, PHY and wire; then the stack
// with the driver attached the way the application's configuration does.
struct BoardOptions {
  hw::mii_phy::Config phy{};
  // With false, start_net prepares everything but does not bring up the stack. A test can then set
  // faults in the models and call macb_driver_attach itself.
  bool start = true;
  // Selects the attach entry that runs without a PHY.
  bool ignore_phy = false;
  uint32_t clusters = 512;
  // A null pointer makes the driver choose the address itself, from the system tag or from its
  // default.
  const uint8_t* mac = kMac;
};

// Returns the result of the stack's start, or 0 when o.start is false. The models are attached
// before the stack because the driver probes the controller and the PHY while it attaches.
int start_net(Net* net, const BoardOptions& o) {
  hw::mii_phy::attach(o.phy);
  hw::macb::attach();
  media::lan::reset();
  media::lan::connect_macb();
  media::lan::tap_attach(&net->tap);
  // The driver's unit and vector tables are globals that outlive one network. They are emptied
  // here so that nothing left by an earlier test is taken for a live unit.
  macb_devs[0] = MacbUnit{};
  for (auto& p : macb_dev_by_vector) p = nullptr;
  mbuf_configure(1024, o.clusters);
  // A copy of the application's configuration, so that the changes below stay within this test.
  net->ifc = ethmac_ifconfig;
  if (o.ignore_phy) net->ifc.attach = macb_driver_attach_ignorephy;
  net->ifc.hardware_address = o.mac;
  // MacbArp depends on this address: it is the one another station claims there.
  net->ifc.ip_address = "127.0.0.2";
  net->cfg = rtems_bsdnet_config{};
  net->cfg.ifconfig = &net->ifc;
  // Set before the stack starts, so that no frame can arrive unrecorded.
  bsdnet_set_input_hook(on_input, net);
  g_net = net;
  if (!o.start) return 0;
  int r = rtems_bsdnet_initialize_network(&net->cfg);
  // Let the driver task start (it switches the receiver on).
  rtems_task_wake_after(1);
  return r;
}

// Takes the wire away first and the controller and PHY models last, so that the stack shuts down
// while its hardware is still there.
void stop_net(Net* net) {
  media::lan::tap_detach(&net->tap);
  media::lan::reset();
  bsdnet_shutdown();
  hw::macb::detach();
  hw::mii_phy::detach();
}

// Builds an Ethernet frame without checksum: 14 bytes of header and then payload bytes counting up
// from fill, wrapping after 255. A payload of 46 gives a frame of 60 bytes, and 986 gives 1000.
std::vector<uint8_t> frame_to(const uint8_t* dst, size_t payload, uint8_t fill = 0) {
  std::vector<uint8_t> f(14 + payload);
  std::memcpy(f.data(), dst, 6);
  const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(f.data() + 6, src, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  for (size_t i = 0; i < payload; ++i) f[14 + i] = uint8_t(fill + i);
  return f;
}

void wire_send(Net* net, const std::vector<uint8_t>& f) { media::lan::send(net->tap.port, f); }

// The stack may only be entered with its semaphore held. It is released before returning, so the
// caller can sleep and let the driver finish the frame before looking at the tap.
bool stack_send(const std::vector<uint8_t>& f) {
  rtems_bsdnet_semaphore_obtain();
  bool ok = bsdnet_send_frame(ifunit("eth0"), f);
  rtems_bsdnet_semaphore_release();
  return ok;
}

MacbUnit& unit() { return macb_devs[0]; }

TEST(MacbAttach, ProbesTestsAndStartsTheInterface) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    // 0 means the self-test during attach passed; MacbPhy.FailedSelfTestFailsTheAttach shows a
    // negative result.
    EXPECT_EQ(macb_test_result(0), 0);
    ifnet* ifp = ifunit("eth0");
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->if_flags & (BSD_IFF_UP | BSD_IFF_RUNNING), BSD_IFF_UP | BSD_IFF_RUNNING);
    EXPECT_NE(rtems_task_name(unit().task), 0u);
    EXPECT_EQ(rtems_task_name(unit().task), rtems_build_name('M', 'C', 'B', '0'));
    // After the self-test: advertise all four modes and restart negotiation.
    auto w = hw::mii_phy::writes();
    ASSERT_GE(w.size(), 2u);
    bool adv = false;
    // The self-test writes PHY registers too, so the pair is searched for in the whole log. The
    // two writes must be adjacent and in this order, since negotiation has to start with the new
    // advertisement already in place.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == std::pair<unsigned, uint16_t>{4, 0x01E1} && w[i + 1] == std::pair<unsigned, uint16_t>{0, 0x1200})
        adv = true;
    }
    EXPECT_TRUE(adv);
    // The station address in specific address 1.
    EXPECT_EQ(hw::macb::reg(0x98), 0x004A0C00u);
    EXPECT_EQ(hw::macb::reg(0x9C), 0x0100u);
    // The two lowest bits are masked out because they carry speed and duplex, which follow the
    // link.
    EXPECT_EQ(hw::macb::reg(0x04) & ~3u, 0x28040u);
    stop_net(&net);
  });
}

// Each case breaks one thing between attaching the models and attaching the driver, which is why
// the stack is not started by start_net.
TEST(MacbAttach, FailsWithoutControllerOrPhy) {
  struct Case {
    const char* what;
    bool controller;
    bool phy;
    bool stuck;
  } cases[] = {{"wrong module id", false, true, false},
               {"no PHY answers", true, false, false},
               {"management port never idle", true, true, true}};
  for (const Case& c : cases) {
    Net net;
    testenv::run_in_executive([&] {
      BoardOptions o;
      o.phy.present = c.phy;
      o.start = false;
      start_net(&net, o);
      if (!c.controller) hw::macb::set_module_id(0x0002010A);
      if (c.stuck) hw::macb::set_mdio_stuck(true);
      rtems_bsdnet_semaphore_obtain();
      // The attach returns 0 even when it gives up, so the missing interface is what shows the
      // failure.
      EXPECT_EQ(macb_driver_attach(&net.ifc, 1), 0) << c.what;
      EXPECT_EQ(ifunit("eth0"), nullptr) << c.what;
      rtems_bsdnet_semaphore_release();
      stop_net(&net);
    });
  }
}

// The PHY model answers at address 5, and the driver must end up with that address in its unit.
TEST(MacbAttach, PhyFoundAtFirstAnsweringAddress) {
  Net net;
  testenv::run_in_executive([&] {
    BoardOptions o;
    o.phy.address = 5;
    ASSERT_EQ(start_net(&net, o), 0);
    EXPECT_EQ(unit().phy.addr, 5);
    stop_net(&net);
  });
}

TEST(MacbAttach, StationAddressFromDefaultWithoutTag) {
  Net net;
  testenv::run_in_executive([&] {
    BoardOptions o;
    o.mac = nullptr;
    ASSERT_EQ(start_net(&net, o), 0);
    uint8_t expect[6];
    std::memcpy(expect, macb_default_mac, 6);
    expect[5] = uint8_t(expect[5] + 0);
    EXPECT_EQ(std::memcmp(unit().ac.ac_enaddr, expect, 6), 0);
    stop_net(&net);
  });
}

// The tag has to be in the store before start_net, because the address is settled while the driver
// attaches.
TEST(MacbAttach, StationAddressFromItsSystemTag) {
  Net net;
  testenv::run_in_executive([&] {
    static uint8_t area[1024];
    ASSERT_EQ(_systag_init_on(area, sizeof area), 0);
    const uint8_t tag[6] = {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56};
    ASSERT_GE(_systag_write_ext(SYSTAG_MAC, tag, 6, SYSTAG_STORE_RAM), 0);
    BoardOptions o;
    o.mac = nullptr;
    ASSERT_EQ(start_net(&net, o), 0);
    EXPECT_EQ(std::memcmp(unit().ac.ac_enaddr, tag, 6), 0);
    // Same byte order as for a configured address: 00 0C 4A 12 becomes 0x124A0C00 and 34 56
    // becomes 0x5634.
    EXPECT_EQ(hw::macb::reg(0x98), 0x124A0C00u);
    EXPECT_EQ(hw::macb::reg(0x9C), 0x5634u);
    stop_net(&net);
    // Closes the store so that later tests, such as the one for the default address, find no tag.
    _systag_cleanup();
  });
}

TEST(MacbData, FramesGoOutOnTheWireAndComeIn) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Out: short, one mbuf; long, a chain of several.
    auto small = frame_to(bcast, 46, 1);
    auto big = frame_to(bcast, 1500, 7);
    ASSERT_TRUE(stack_send(small));
    ASSERT_TRUE(stack_send(big));
    rtems_task_wake_after(5);
    auto seen = media::lan::tap_frames(&net.tap);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], small);
    EXPECT_EQ(seen[1], big);
    // In: to us, broadcast, and one for another station that is filtered.
    auto mine = frame_to(kMac, 100, 3);
    const uint8_t other[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    wire_send(&net, mine);
    wire_send(&net, frame_to(other, 60));
    wire_send(&net, big);
    rtems_task_wake_after(5);
    // Three frames were sent but two arrive: the unicast frame for the other station must stop at
    // the address filter and not be counted as delivered either.
    ASSERT_EQ(net.input.size(), 2u);
    EXPECT_EQ(net.input[0], mine);
    EXPECT_EQ(net.input[1], big);
    MacbStats* s = macb_get_stats(0);
    EXPECT_EQ(s->rx_delivered, 2u);
    // The byte counters include the 14-byte header: 114 + 1514 = 1628 received here, and 60 + 1514
    // = 1574 sent in the next check.
    EXPECT_EQ(s->rx_bytes, uint32_t(mine.size() + big.size()));
    EXPECT_EQ(s->tx_bytes, uint32_t(small.size() + big.size()));
    stop_net(&net);
  });
}

TEST(MacbData, ManyFramesWrapTheRingIntact) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    // 256 descriptors of 128 bytes: 40 frames of 1000 bytes pass the ring
    // end several times.
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 40; ++i) {
      // Each frame starts its payload with another value, so a lost, swapped or stale buffer shows
      // in the comparison below.
      sent.push_back(frame_to(kMac, 986, uint8_t(i)));
      wire_send(&net, sent.back());
      // One tick per frame lets the driver task empty the ring as it goes; this test is about
      // wrapping and not about overload.
      rtems_task_wake_after(1);
    }
    rtems_task_wake_after(5);
    ASSERT_EQ(net.input.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(net.input[i], sent[i]) << i;
    stop_net(&net);
  });
}

TEST(MacbData, ShortFrameIsDroppedAndCounted) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    // Ten bytes, less than an Ethernet header. The full destination address is there, so the frame
    // passes the filter and it is the driver that has to refuse it.
    std::vector<uint8_t> runt(kMac, kMac + 6);
    runt.resize(10, 0xAB);
    wire_send(&net, runt);
    // A good frame right behind the runt shows that the ring position is still right after the
    // drop.
    auto good = frame_to(kMac, 50);
    wire_send(&net, good);
    rtems_task_wake_after(5);
    ASSERT_EQ(net.input.size(), 1u);
    EXPECT_EQ(net.input[0], good);
    EXPECT_EQ(macb_get_stats(0)->rx_io_err, 1u);
    stop_net(&net);
  });
}

TEST(MacbData, NoClustersDropsFramesAndReceptionGoesOn) {
  Net net;
  testenv::run_in_executive([&] {
    BoardOptions o;
    o.clusters = 20;  // the reserve stops refilling at 15 free
    ASSERT_EQ(start_net(&net, o), 0);
    // Hold clusters so that none can be had.
    std::vector<mbuf*> held;
    rtems_bsdnet_semaphore_obtain();
    // Takes clusters until the pool is empty. M_DONTWAIT makes an empty pool return at once, where
    // waiting would block with the semaphore held. A header that gets no cluster is freed, so held
    // contains only mbufs with one.
    for (;;) {
      mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
      if (m == nullptr) break;
      if (!m_clget(m, M_DONTWAIT)) {
        m_freem(m);
        break;
      }
      held.push_back(m);
    }
    rtems_bsdnet_semaphore_release();
    for (int i = 0; i < 30; ++i) {
      wire_send(&net, frame_to(kMac, 60, uint8_t(i)));
      rtems_task_wake_after(1);
    }
    rtems_task_wake_after(5);
    MacbStats* s = macb_get_stats(0);
    size_t delivered = net.input.size();
    EXPECT_GT(s->rx_dropped, 0u);
    // How many frames still get through depends on the clusters the driver already owns, so only
    // the sum is fixed: each of the 30 frames is either delivered or counted as dropped.
    EXPECT_EQ(delivered + s->rx_dropped, 30u);
    // Giving the clusters back must be enough for reception to recover, without restarting the
    // interface.
    for (mbuf* m : held) m_freem(m);
    auto after = frame_to(kMac, 60, 0xEE);
    wire_send(&net, after);
    rtems_task_wake_after(5);
    ASSERT_EQ(net.input.size(), delivered + 1);
    EXPECT_EQ(net.input.back(), after);
    stop_net(&net);
  });
}

TEST(MacbData, FrameQueuedWhileAListIsInFlightIsSent) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto a = frame_to(bcast, 1400, 1);
    auto b = frame_to(bcast, 60, 2);
    // The first list is on the wire (about 115 us) when the second frame
    // is queued; nothing else follows.
    ASSERT_TRUE(stack_send(a));
    ASSERT_TRUE(stack_send(b));
    rtems_task_wake_after(5);
    auto seen = media::lan::tap_frames(&net.tap);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], b);
    // Both frames have left and their descriptors have been reclaimed. Had the second frame waited
    // for another send to push it, it would still be queued here.
    EXPECT_EQ(unit().tx.in_use, 0u);
    stop_net(&net);
  });
}

// Each pass makes the model report one error bit for the next transmission, on a fresh network.
// The failed frame has to be sent again without help from the stack.
TEST(MacbData, TransmitErrorsRestartFromTheFailedFrame) {
  for (uint32_t bit : {29u, 28u, 27u}) {
    Net net;
    testenv::run_in_executive([&] {
      ASSERT_EQ(start_net(&net, {}), 0);
      const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      hw::macb::fail_next_tx(bit);
      auto a = frame_to(bcast, 200, 9);
      ASSERT_TRUE(stack_send(a));
      rtems_task_wake_after(5);
      auto seen = media::lan::tap_frames(&net.tap);
      // Exactly one copy on the wire: the frame was neither lost nor sent twice.
      ASSERT_EQ(seen.size(), 1u) << "bit " << bit;
      EXPECT_EQ(seen[0], a);
      EXPECT_EQ(unit().tx.in_use, 0u);
      // The interface keeps sending.
      ASSERT_TRUE(stack_send(a));
      rtems_task_wake_after(5);
      // The tap keeps what it has seen, so the second frame brings the total to two.
      EXPECT_EQ(media::lan::tap_frames(&net.tap).size(), 2u);
      stop_net(&net);
    });
  }
}

TEST(MacbData, OverloadPausesReceptionFor100ms) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    // Hold the driver task off the CPU so that the ring fills up.
    rtems_task_priority old;
    // With the test at priority 1 and holding the network semaphore, the driver task cannot empty
    // the ring, while interrupts are still taken.
    rtems_task_set_priority(RTEMS_SELF, 1, &old);
    rtems_bsdnet_semaphore_obtain();
    // Each frame arrives on its own, the interrupt taken in between.
    for (int i = 0; i < 400; ++i) {
      wire_send(&net, frame_to(kMac, 200, uint8_t(i)));
      cpu::sched_point();
    }
    rtems_bsdnet_semaphore_release();
    EXPECT_EQ(macb_get_stats(0)->rx_overload, 1u);
    EXPECT_EQ(hw::macb::reg(0x00) & 4u, 0u);  // receiver off
    // 50 ticks into the pause the receiver must still be off; after 60 more, 110 in all, the 100
    // ms are over and it must be on again.
    rtems_task_wake_after(50);
    EXPECT_EQ(hw::macb::reg(0x00) & 4u, 0u);
    rtems_task_wake_after(60);
    EXPECT_EQ(hw::macb::reg(0x00) & 4u, 4u);
    EXPECT_EQ(unit().overload, 0u);
    rtems_task_set_priority(RTEMS_SELF, old, &old);
    stop_net(&net);
  });
}

// Several groups can share one bit of the hash filter, so the driver counts users per bit and
// clears the bit only when the last one leaves.
TEST(MacbIoctl, MulticastHashKeepsReferenceCounts) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    ifnet* ifp = ifunit("eth0");
    bsd_ifreq r{};
    uint32_t group = 0;
    // Only the low 23 bits of a group address go into the Ethernet address, so 0x81 loses its top
    // bit and becomes 0x01.
    const uint8_t g[4] = {224, 0x81, 2, 3};  // maps to 01:00:5E:01:02:03
    std::memcpy(&group, g, 4);
    bsd_sockaddr_in_set(&r.addr, group);
    const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    uint32_t idx = macb_mcast_hash(mac);
    // The 64 filter bits lie in two registers: indexes 0 to 31 at 0x90 and 32 to 63 at 0x94. Index
    // 37, for example, would be bit 5 of 0x94.
    uint32_t reg = idx < 32 ? 0x90 : 0x94;
    uint32_t bit = 1u << (idx % 32);
    rtems_bsdnet_semaphore_obtain();
    EXPECT_EQ(macb_ioctl(ifp, BSD_SIOCADDMULTI, &r), 0);
    EXPECT_EQ(macb_ioctl(ifp, BSD_SIOCADDMULTI, &r), 0);
    EXPECT_EQ(hw::macb::reg(reg) & bit, bit);
    EXPECT_EQ(macb_ioctl(ifp, BSD_SIOCDELMULTI, &r), 0);
    // Two adds and one delete leave one user, so the bit stays set.
    EXPECT_EQ(hw::macb::reg(reg) & bit, bit);
    EXPECT_EQ(macb_ioctl(ifp, BSD_SIOCDELMULTI, &r), 0);
    EXPECT_EQ(hw::macb::reg(reg) & bit, 0u);
    // Nobody is left to remove, so the delete is refused and the count does not go below zero.
    EXPECT_EQ(macb_ioctl(ifp, BSD_SIOCDELMULTI, &r), -1);
    // An unknown command is answered with the positive error number 22, unlike the -1 for a
    // refused delete.
    EXPECT_EQ(macb_ioctl(ifp, 0x12345678, &r), 22);
    rtems_bsdnet_semaphore_release();
    // A multicast frame for the group passes the filter once added.
    rtems_bsdnet_semaphore_obtain();
    macb_ioctl(ifp, BSD_SIOCADDMULTI, &r);
    rtems_bsdnet_semaphore_release();
    auto f = frame_to(mac, 60);
    wire_send(&net, f);
    rtems_task_wake_after(5);
    ASSERT_EQ(net.input.size(), 1u);
    stop_net(&net);
  });
}

// Returns the text the driver prints for its statistics command, which takes the output stream as
// its data argument.
std::string show_stats() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  rtems_bsdnet_semaphore_obtain();
  macb_ioctl(ifunit("eth0"), SIO_RTEMS_SHOW_STATS, f);
  rtems_bsdnet_semaphore_release();
  // The stream must be closed before buf and len are used, since open_memstream sets them on flush
  // or close. The buffer then belongs to the caller, hence the free below.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(MacbIoctl, ShowStatisticsPrintsEveryCounter) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    wire_send(&net, frame_to(kMac, 60));
    rtems_task_wake_after(5);
    std::string s = show_stats();
    // rfind with position 0 can only match at the start, so this checks that the text begins with
    // the title.
    EXPECT_EQ(s.rfind("MACB driver statistics (unit 0)\n", 0), 0u);
    char line[128];
    // Labels are right-aligned in 20 columns, so "Interrupts" is preceded by ten blanks.
    std::snprintf(line, sizeof line, "\n%20s:", "Interrupts");
    EXPECT_NE(s.find(line), std::string::npos) << s;
    std::snprintf(line, sizeof line, " %20s:%9u %20s:%9u\n", "Single collisions", 0u, "Multiple collisions", 0u);
    EXPECT_NE(s.find(line), std::string::npos) << s;
    // The labels here and below are spelled exactly as the driver prints them, because the search
    // is literal.
    std::snprintf(line, sizeof line, "%20s:%9u %20s:%9u", "RX symbol erors", 0u, "Excess length errors", 0u);
    EXPECT_NE(s.find(line), std::string::npos);
    EXPECT_NE(s.find("RX lenght mismatch"), std::string::npos);
    EXPECT_NE(s.find("\n\nExtended statistics:\n"), std::string::npos);
    std::snprintf(line, sizeof line, "%20s:%9u\n", "RX overload", 0u);
    EXPECT_NE(s.find(line), std::string::npos);
    EXPECT_NE(s.find("\nPHY        0        1        2        3        4        5        6        7\n  0 "),
              std::string::npos);
    // The hardware counters were added up: one frame received.
    EXPECT_EQ(macb_get_stats(0)->hw[3], 1u);
    // 8 + 7 lines of pairs, each label once.
    for (unsigned i = 0; i < MACB_STATS_COUNT; ++i) {
      // Entries without a label are skipped: the search would be for a lone colon, which proves
      // nothing.
      if (macb_stat_labels[i][0] == '\0') continue;
      EXPECT_NE(s.find(std::string(macb_stat_labels[i]) + ":"), std::string::npos) << macb_stat_labels[i];
    }
    stop_net(&net);
  });
}

TEST(MacbIoctl, PhyRegisterAccess) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    ifnet* ifp = ifunit("eth0");
    MacbPhyRegReq req{};
    req.reg = 3;
    rtems_bsdnet_semaphore_obtain();
    EXPECT_EQ(macb_ioctl(ifp, MACB_IOCTL_PHY_READ, &req), 0);
    // Register 3 holds the low half of the PHY identifier, here the 0xC0C3 of 0x0007C0C3, which
    // PhyNamesByIdentifier maps to a name.
    EXPECT_EQ(req.result, 0xC0C3);
    req.reg = 17;
    req.value = 0x1234;
    EXPECT_EQ(macb_ioctl(ifp, MACB_IOCTL_PHY_WRITE, &req), 0);
    // Read from the model and not through the driver, so a write that never left the driver would
    // be noticed.
    EXPECT_EQ(hw::mii_phy::reg(17), 0x1234);
    rtems_bsdnet_semaphore_release();
    stop_net(&net);
  });
}

}  // namespace

namespace {

// Returns the driver's answer: 0 when the mode was taken, -1 when it was refused.
int set_media(uint32_t word) {
  bsd_ifreq r{};
  r.media = int32_t(word);
  rtems_bsdnet_semaphore_obtain();
  int res = macb_ioctl(ifunit("eth0"), BSD_SIOCSIFMEDIA, &r);
  rtems_bsdnet_semaphore_release();
  return res;
}

// Returns the current media word. The request starts zeroed, and 0 is also what the tests expect
// without a link.
uint32_t get_media() {
  ifmediareq req{};
  rtems_bsdnet_semaphore_obtain();
  macb_ioctl(ifunit("eth0"), BSD_SIOCGIFMEDIA, &req);
  rtems_bsdnet_semaphore_release();
  return uint32_t(req.ifm_current);
}

TEST(MacbPhy, PhyNamesByIdentifier) {
  EXPECT_STREQ(macb_io_getphyname(0x0007C0C3), "SMSC LAN8700");
  EXPECT_STREQ(macb_io_getphyname(0x00225612), "AMD79C874");
  EXPECT_STREQ(macb_io_getphyname(0x0016F84F), "LSI80227");
  // An undriven management bus reads as all ones, so this identifier means that no PHY answered.
  EXPECT_STREQ(macb_io_getphyname(0xFFFFFFFF), "N/A");
  EXPECT_STREQ(macb_io_getphyname(0x12345678), "Unknown");
}

TEST(MacbPhy, NegotiatedMediaFollowsThePartner) {
  // partner is the ability word of the other end: 0x20 is 10 half, 0x40 is 10 full, 0x80 is 100
  // half and 0x100 is 100 full. 0x00A1 contains 0x80 and 0x20, so 100 half is chosen. In cfg_bits,
  // bit 0 stands for 100 Mbit/s and bit 1 for full duplex, which gives 1 for that case.
  struct Case {
    uint16_t partner;
    uint32_t media;
    uint32_t cfg_bits;
  } cases[] = {
      {0x0041, IFM_ETHER | IFM_10_T | IFM_FDX, 2},    // only 10 full
      {0x01E1, IFM_ETHER | IFM_100_TX | IFM_FDX, 3},  // everything
      {0x00A1, IFM_ETHER | IFM_100_TX | IFM_HDX, 1},  // 100 half and 10 half
      {0x0021, IFM_ETHER | IFM_10_T | IFM_HDX, 0},
  };
  for (const Case& c : cases) {
    Net net;
    testenv::run_in_executive([&] {
      BoardOptions o;
      o.phy.partner = c.partner;
      ASSERT_EQ(start_net(&net, o), 0);
      // The ioctl must already report the negotiated link here, before the controller's own
      // register has caught up.
      EXPECT_EQ(get_media(), c.media) << std::hex << c.partner;
      // The task starts the controller at 100 Mbit/s full duplex; its
      // once-a-second media update brings the controller to the link.
      rtems_task_wake_after(1100);
      EXPECT_EQ(hw::macb::reg(0x04) & 3u, c.cfg_bits) << std::hex << c.partner;
      stop_net(&net);
    });
  }
}

TEST(MacbPhy, SelectingOneModeForcesIt) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    // 10 Mbit/s half duplex: forced, and the controller follows.
    EXPECT_EQ(set_media(IFM_ETHER | IFM_10_T | IFM_HDX), 0);
    EXPECT_EQ(hw::mii_phy::reg(0), 0x0000);
    // A forced mode reaches the controller within the ioctl; there is no sleep here for the
    // periodic media update.
    EXPECT_EQ(hw::macb::reg(0x04) & 3u, 0u);
    EXPECT_EQ(get_media(), IFM_ETHER | IFM_10_T | IFM_HDX);
    // Empties the log so that the next check sees only the writes of this one mode change.
    hw::mii_phy::clear_writes();
    EXPECT_EQ(set_media(IFM_ETHER | IFM_100_TX | IFM_FDX), 0);
    auto w = hw::mii_phy::writes();
    ASSERT_EQ(w.size(), 2u);
    // The advertisement is cut down to 100 full before the control register is written. 0x2100
    // there selects 100 Mbit/s and full duplex with negotiation switched off.
    EXPECT_EQ(w[0], (std::pair<unsigned, uint16_t>{4, 0x0101}));
    EXPECT_EQ(w[1], (std::pair<unsigned, uint16_t>{0, 0x2100}));
    EXPECT_EQ(get_media(), IFM_ETHER | IFM_100_TX | IFM_FDX);
    EXPECT_EQ(hw::macb::reg(0x04) & 3u, 3u);
    // Automatic: every mode advertised, negotiation restarted.
    EXPECT_EQ(set_media(IFM_ETHER | IFM_AUTO), 0);
    EXPECT_EQ(hw::mii_phy::reg(4), 0x01E1);
    EXPECT_EQ(get_media(), IFM_ETHER | IFM_100_TX | IFM_FDX);
    stop_net(&net);
  });
}

TEST(MacbPhy, UnsupportedMediaIsRefusedAndChangesNothing) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    hw::mii_phy::clear_writes();
    EXPECT_EQ(set_media(IFM_ETHER | IFM_10_2), -1);                    // 10BASE2
    EXPECT_EQ(set_media(IFM_ETHER | IFM_100_TX | IFM_FDX | IFM_HDX), -1);  // nothing left
    EXPECT_EQ(set_media(0x40 | IFM_100_TX), -1);                        // not Ethernet
    // The refusals must come before the first PHY write, or a bad request would disturb a working
    // link.
    EXPECT_TRUE(hw::mii_phy::writes().empty());
    EXPECT_EQ(set_media(get_media()), 0);  // the current one: nothing to do
    stop_net(&net);
  });
}

// The partner offers 10 Mbit/s only, so a forced 100 full never gets a link. The ioctl waits for
// it nearly five seconds, 4900 to 4999 ticks, and still returns 0.
TEST(MacbPhy, UnreachableModeEndsAfterTheLinkWait) {
  Net net;
  testenv::run_in_executive([&] {
    BoardOptions o;
    o.phy.partner = 0x0061;  // 10 Mbit/s only
    ASSERT_EQ(start_net(&net, o), 0);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(set_media(IFM_ETHER | IFM_100_TX | IFM_FDX), 0);
    uint32_t waited = rtems_clock_ticks_since_boot() - t0;
    EXPECT_GE(waited, 4900u);
    EXPECT_LT(waited, 5000u);
    rtems_task_wake_after(1100);  // the media update sees no link
    EXPECT_EQ(get_media(), 0u);
    stop_net(&net);
  });
}

TEST(MacbPhy, NoPhyVariantRunsFixed100Full) {
  Net net;
  testenv::run_in_executive([&] {
    BoardOptions o;
    o.ignore_phy = true;
    ASSERT_EQ(start_net(&net, o), 0);
    EXPECT_EQ(unit().phy.addr, MACB_NO_PHY);
    // Without a PHY the attach must not write to the management bus at all, although the model
    // would answer.
    EXPECT_TRUE(hw::mii_phy::writes().empty());
    rtems_task_wake_after(1100);  // the idle task's media update
    EXPECT_EQ(get_media(), IFM_ETHER | IFM_100_TX | IFM_FDX);
    MacbPhyRegReq req{};
    rtems_bsdnet_semaphore_obtain();
    EXPECT_EQ(macb_ioctl(ifunit("eth0"), MACB_IOCTL_PHY_READ, &req), -1);
    rtems_bsdnet_semaphore_release();
    // The refused read leaves the zeroed request as it was.
    EXPECT_EQ(req.result, 0);
    EXPECT_EQ(set_media(IFM_ETHER | IFM_AUTO), -1);  // several modes, nothing to negotiate
    stop_net(&net);
  });
}

TEST(MacbPhy, FailedSelfTestFailsTheAttach) {
  Net net;
  testenv::run_in_executive([&] {
    BoardOptions o;
    o.start = false;
    start_net(&net, o);
    // Armed after the models are attached and before the driver is, so the error hits a frame of
    // the self-test.
    hw::macb::fail_next_tx(28);
    rtems_bsdnet_semaphore_obtain();
    EXPECT_EQ(macb_driver_attach(&net.ifc, 1), 0);
    rtems_bsdnet_semaphore_release();
    // The attach call again returns 0, so the reason has to be read from the stored test result.
    EXPECT_EQ(macb_test_result(0), -5);
    stop_net(&net);
  });
}

}  // namespace

namespace {

// Builds an unpadded 42-byte broadcast ARP reply in which the station sha claims the address spa.
// The target fields stay zero, since a claim is recognised by its sender.
std::vector<uint8_t> arp_claim(const uint8_t* sha, const char* spa) {
  std::vector<uint8_t> f(14 + 28, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, sha, 6);
  f[12] = 0x08;
  f[13] = 0x06;
  uint8_t* a = f.data() + 14;
  // ARP header in network byte order: hardware type 1 (Ethernet), protocol 0x0800 (IPv4), address
  // lengths 6 and 4, operation 2 (reply). The high bytes that are 0 come from the vector's fill.
  a[1] = 1;
  a[2] = 0x08;
  a[4] = 6;
  a[5] = 4;
  a[7] = 2;
  std::memcpy(a + 8, sha, 6);
  in_addr ia{};
  // inet_pton already gives network byte order, so the four bytes are copied as they are.
  inet_pton(AF_INET, spa, &ia);
  std::memcpy(a + 14, &ia.s_addr, 4);
  return f;
}

TEST(MacbArp, StationUsingOurAddressIsRecorded) {
  Net net;
  testenv::run_in_executive([&] {
    ASSERT_EQ(start_net(&net, {}), 0);
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0), 0);
    const uint8_t other[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    testing::internal::CaptureStdout();
    wire_send(&net, arp_claim(other, "127.0.0.9"));  // somebody else's address
    // Our own address coming back with our own MAC is no conflict.
    wire_send(&net, arp_claim(kMac, "127.0.0.2"));   // ourselves
    wire_send(&net, arp_claim(other, "127.0.0.2"));
    rtems_task_wake_after(5);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Comparing the whole output also proves that the first two claims were not reported.
    EXPECT_EQ(out, "arp: 02:aa:bb:cc:dd:ee is using my IP address 127.0.0.2!\n");
    uint32_t addr = 0;
    uint8_t mac[6] = {};
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", &addr, mac, 0), 1);
    EXPECT_EQ(addr, htonl(0x7F000002));
    EXPECT_EQ(std::memcmp(mac, other, 6), 0);
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0), 1);  // kept
    // The last argument clears the record, but only after this call has reported it; the next call
    // then returns 0.
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 1), 1);  // cleared
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0), 0);
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth1", nullptr, nullptr, 0), 0);
    stop_net(&net);
  });
}

}  // namespace

// The stack's memory comes zeroed, whether it was used before or never.
TEST(NetworkMemory, EveryBlockComesZeroedFreshOrReused) {
  constexpr size_t kSize = 8192;
  auto zero = [&](const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + kSize, [](uint8_t x) { return x == 0; });
  };
  void* a = bsdnet_malloc(kSize, M_NOWAIT);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(zero(a));
  // Dirties the block, so that finding zeros after reuse proves the allocator clears it.
  std::memset(a, 0xA5, kSize);
  bsdnet_free(a);
  void* again = bsdnet_malloc(kSize, M_NOWAIT);  // where a was
  void* fresh = bsdnet_malloc(4 * kSize, M_NOWAIT);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(fresh, nullptr);
  // Only if the same block comes back does the next check cover reused memory.
  EXPECT_EQ(again, a);
  EXPECT_TRUE(zero(again));
  EXPECT_TRUE(zero(fresh));
  std::memset(again, 0x5A, kSize);
  std::memset(fresh, 0x5A, 4 * kSize);
  bsdnet_free(again);
  bsdnet_free(fresh);
  // Over what was used and on into what never was.
  void* wide = bsdnet_malloc(8 * kSize, M_NOWAIT);
  // The request is for 65536 bytes, while 40960 were dirtied above. Starting at a again shows that
  // the freed space was joined with what lies behind it.
  ASSERT_EQ(wide, a);
  const auto* w = static_cast<const uint8_t*>(wide);
  EXPECT_TRUE(std::all_of(w, w + 8 * kSize, [](uint8_t x) { return x == 0; }));
  bsdnet_free(wide);
}
