// The redundant port pair on a ring-wired channel: port a at end a, port b
// at end b, a tap node on each half of the ring (the ring breaks between
// them), and an unplaced probe that hears the whole wire.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_drv.h"
#include "firmware/kdi/kdi_rdnt.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "tests/kdi/kdi_fixture.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kditest;
namespace ch = media::cea709;

constexpr const char* kRing = "pair-ring";
constexpr uint16_t kNearA = 100;
constexpr uint16_t kNearB = 3000;
constexpr uint16_t kCut = 2000;  // between the two taps
constexpr uint32_t kAll = 0x20001000;
constexpr uint32_t kBoth = 0x0C;  // config: ports a and b
constexpr KdiHandle kPortA = KDI_HANDLE_BASE + 0;
constexpr KdiHandle kPortB = KDI_HANDLE_BASE + 1;

struct Ring {
  ch::Tap ta;     // on port a's half
  ch::Tap tb;     // on port b's half
  ch::Tap probe;  // hears every half
};

struct PairEvents {
  int calls = 0;
  uint32_t pair = 99;
  uint32_t events = 0;
  uintptr_t user = 0;
};
PairEvents g_ev;
void on_pair_event(uint32_t pair, uint32_t events, uintptr_t user) {
  ++g_ev.calls;
  g_ev.pair = pair;
  g_ev.events |= events;
  g_ev.user = user;
}

// The counters add up here between reports.
std::vector<uint32_t> g_first(RDNT_STAT_WORDS, 0);
std::vector<uint32_t> g_second(RDNT_STAT2_WORDS, 0);

uint32_t loop_state() {
  return RdntGetStat(0, g_first.data(), g_second.data()) == KDI_OK ? g_first[0] : 0;
}

// The counters since the last call.
std::vector<uint32_t> stats(std::vector<uint32_t>* second = nullptr) {
  RdntGetStat(0, g_first.data(), g_second.data());
  std::vector<uint32_t> w = g_first;
  if (second != nullptr) *second = g_second;
  std::fill(g_first.begin(), g_first.end(), 0);
  std::fill(g_second.begin(), g_second.end(), 0);
  return w;
}

// A board whose two chip ports close one ring, with the taps attached.
void ring_board(const std::function<void(Ring&)>& body, uint32_t bit_rate = 0) {
  BoardSetup s;
  s.channel = "";
  s.mem_size = 4096;
  run_board(s, [&] {
    ch::connect_quenel_at(port_ids()[0], kRing, 0);
    ch::connect_quenel_at(port_ids()[1], kRing, ch::kRingEnd);
    ch::set_bit_rate(kRing, bit_rate);
    Ring r;
    ch::tap_attach_at(&r.ta, kRing, kNearA, "ta");
    ch::tap_attach_at(&r.tb, kRing, kNearB, "tb");
    ch::tap_attach(&r.probe, kRing, "probe");
    g_ev = {};
    stats();
    body(r);
    ch::tap_detach(&r.ta);
    ch::tap_detach(&r.tb);
    ch::tap_detach(&r.probe);
  });
}

// Opens and configures the pair with the config word (ports and mode).
// rx_buffer: the controllers' receive buffer size (0: the transceiver's).
KdiHandle open_pair(uint32_t config, uint32_t filter = kAll, uint32_t rx_buffer = 0) {
  if (RdntSetConfig(0, &config) != KDI_OK) return 0;
  KdiHandle h = KdiOpen("KdiPortR1R2");
  if (h == 0) return 0;
  KdiConfig c = config_for(10, 1, filter);
  if (rx_buffer != 0) {
    c.W(13) = 4096;
    c.W(15) = rx_buffer;
  }
  if (KdiSetConfig(h, &c, nullptr) != KDI_OK) return 0;
  if (RdntRegisterEvent(0, 3, on_pair_event, 77) != KDI_OK) return 0;
  return h;
}

std::vector<uint8_t> frame_n(uint8_t tag, size_t data = 4) {
  auto f = frame_broadcast(1, 1, 0, {}, data);
  f[4] = tag;
  return f;
}

// Every record delivered so far.
std::vector<std::vector<uint8_t>> records(KdiHandle h) {
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    auto r = read_record(h);
    if (r.empty()) return out;
    out.push_back(r);
  }
}

std::vector<uint8_t> frame_of(const std::vector<uint8_t>& record) {
  return std::vector<uint8_t>(record.begin(), record.end() - KDI_TRAILER_SIZE);
}

std::vector<std::vector<uint8_t>> heard(ch::Tap* t) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& f : ch::tap_frames(t)) out.emplace_back(f.begin(), f.end() - 2);  // without CRC
  ch::tap_clear(t);
  return out;
}

void settle(uint32_t ms = 5) { rtems_task_wake_after(ms); }

// Breaks the ring and sends ten frames from port a's half: the ring is open.
void open_the_ring(Ring& r, KdiHandle h) {
  ASSERT_TRUE(ch::ring_break(kRing, kCut));
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(uint8_t(0xA0 + i))));
    settle(1);
  }
  ASSERT_EQ(loop_state(), RDNT_LOOP_OPEN);
  records(h);
  stats();
  heard(&r.ta);
  heard(&r.tb);
  heard(&r.probe);
  g_ev = {};
}

TEST(KdiPair, OpensBothPortsAndConfiguresThemForThePair) {
  ring_board([](Ring&) {
    KdiHandle h = open_pair(kBoth, 0x20010400);
    ASSERT_EQ(h, kPortA);
    EXPECT_EQ(KdiOpen("KdiPortR1R2"), 0u);  // one pair only
    EXPECT_EQ(KdiDevices[0].pair_role, 3u);
    EXPECT_EQ(KdiDevices[1].pair_role, 3u);
    uint32_t a = 9, b = 9;
    EXPECT_EQ(KdiRdntGetIndices(&KdiDevices[1], &a, &b), 3u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    for (int port : port_ids()) {
      EXPECT_EQ(hw::quenel::reg(port, 96) & 0x50, 0x50) << port;  // every frame, marked whole
      EXPECT_EQ(hw::quenel::reg(port, 11), 0x20) << port;
    }
    // The caller's filter comes back without the bit the pair adds.
    uint32_t f = 0;
    ASSERT_EQ(KdiGetFilter(kPortB, &f), KDI_OK);
    EXPECT_EQ(f & 0x1000, 0u);
    ASSERT_EQ(KdiSetFilter(kPortB, kAll), KDI_OK);
    ASSERT_EQ(KdiGetFilter(kPortA, &f), KDI_OK);
    EXPECT_EQ(f & 0x1000, 0x1000u);
    EXPECT_EQ(hw::quenel::reg(port_ids()[0], 96) & 0x40, 0x40);
    EXPECT_EQ(KdiClose(kPortB), KDI_OK);  // either handle closes the pair
    EXPECT_EQ(KdiDevices[0].open_count, 0u);
    EXPECT_EQ(KdiDevices[1].open_count, 0u);
    EXPECT_EQ(RdntGetStat(0, nullptr, nullptr), 3u);
  });
}

TEST(KdiPair, BadNamesAndPortsAreRefusedBeforeAnyRecordChanges) {
  ring_board([](Ring&) {
    uint32_t none = 0;
    ASSERT_EQ(RdntSetConfig(0, &none), KDI_OK);
    EXPECT_EQ(KdiOpen("KdiPortR1R2"), 0u);  // no port chosen
    uint32_t both = kBoth;
    ASSERT_EQ(RdntSetConfig(0, &both), KDI_OK);
    for (const char* name : {"KdiPortR0R2", "KdiPortR1R1", "KdiPortR1R6", "KdiPortR9R1", "KdiPortR1R2-002"}) {
      EXPECT_EQ(KdiOpen(name), 0u) << name;
      for (uint32_t i = 0; i < KDI_CHIP_PORTS + 1; ++i) EXPECT_EQ(KdiDevices[i].pair_role, 0u) << name;
    }
    // A port open on its own keeps the pair from opening, and stays as it was.
    KdiHandle b = KdiOpen("KdiPort2");
    ASSERT_EQ(b, kPortB);
    EXPECT_EQ(KdiOpen("KdiPortR1R2"), 0u);
    EXPECT_EQ(KdiDevices[0].open_count, 0u);
    EXPECT_EQ(KdiDevices[1].pair_role, 0u);
    EXPECT_EQ(KdiClose(b), KDI_OK);
    EXPECT_EQ(KdiOpen("KdiPortR1R2"), kPortA);
  });
}

TEST(KdiPair, OnAClosedRingAFrameIsDeliveredOnceAndOwnEchoesNeedNoCopy) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth | 0x03);
    ASSERT_NE(h, 0u);
    const auto f = frame_n(1);
    ASSERT_TRUE(ch::tap_send(&r.ta, f));
    settle();
    auto got = records(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(frame_of(got[0]), f);
    EXPECT_EQ(got[0].back() & 0x03, 0x03);  // heard on both ports
    EXPECT_EQ(loop_state(), RDNT_LOOP_CLOSED);
    // An own frame goes out once; its echo returns on port b.
    const auto own = frame_n(2);
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(h, own.data(), uint32_t(own.size()), &w, 0, 0), KDI_OK);
    EXPECT_EQ(w, own.size());
    settle();
    EXPECT_EQ(heard(&r.probe), (std::vector<std::vector<uint8_t>>{f, own}));
    EXPECT_TRUE(records(h).empty());
    auto st = stats();
    EXPECT_EQ(st[0], RDNT_LOOP_CLOSED);
    for (uint32_t i = 1; i < RDNT_STAT_WORDS; ++i) EXPECT_EQ(st[i], 0u) << i;
    EXPECT_EQ(g_ev.calls, 0);
  });
}

TEST(KdiPair, TenSinglePortFramesOpenTheRingAndTheFirstOnBothClosesIt) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(ch::ring_break(kRing, kCut));
    for (uint8_t i = 1; i <= 10; ++i) {
      ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(i)));
      settle(1);
      if (i < 10) {
        EXPECT_EQ(loop_state(), RDNT_LOOP_FAILING) << int(i);
        EXPECT_EQ(g_ev.calls, 0);
      }
    }
    EXPECT_EQ(g_ev.calls, 1);
    EXPECT_EQ(g_ev.pair, 0u);
    EXPECT_EQ(g_ev.events, RDNT_EVENT_OPEN);
    EXPECT_EQ(g_ev.user, 77u);
    auto got = records(h);
    ASSERT_EQ(got.size(), 10u);  // port a's single frames are delivered
    EXPECT_EQ(got[9].back() & 0x03, 0x01);
    std::vector<uint32_t> second;
    auto st = stats(&second);
    EXPECT_EQ(st[0], RDNT_LOOP_OPEN);
    EXPECT_EQ(st[1], 1u);
    EXPECT_EQ(st[3], 10u);
    EXPECT_EQ(stats()[1], 0u);  // reported, then cleared
    g_ev = {};
    ASSERT_TRUE(ch::ring_mend(kRing, kCut));
    ASSERT_TRUE(ch::tap_send(&r.tb, frame_n(11)));
    settle();
    EXPECT_EQ(g_ev.calls, 1);
    EXPECT_EQ(g_ev.events, RDNT_EVENT_CLOSED);
    EXPECT_EQ(loop_state(), RDNT_LOOP_CLOSED);
    EXPECT_EQ(records(h).size(), 1u);
  });
}

// Which port's single frames reach the node: port a's, or with mode bit 5
// port b's; mode bit 2 delivers both.
TEST(KdiPair, ThePortChoiceDecidesWhichSingleFramesAreDelivered) {
  struct Case {
    uint32_t config;
    bool from_a;
    bool from_b;
  };
  for (const Case& c : {Case{kBoth, true, false}, Case{kBoth | 0x10, false, true}, Case{kBoth | 0x02, true, true}}) {
    ring_board([&](Ring& r) {
      KdiHandle h = open_pair(c.config);
      ASSERT_NE(h, 0u);
      ASSERT_TRUE(ch::ring_break(kRing, kCut));
      ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(1)));
      settle();
      EXPECT_EQ(records(h).size(), c.from_a ? 1u : 0u) << c.config;
      ASSERT_TRUE(ch::tap_send(&r.tb, frame_n(2)));
      settle();
      auto got = records(h);
      ASSERT_EQ(got.size(), c.from_b ? 1u : 0u) << c.config;
      if (c.from_b) {
        EXPECT_EQ(got[0].back() & 0x03, 0x02);
      }
      auto st = stats();
      EXPECT_EQ(st[3], 1u);
      EXPECT_EQ(st[4], 1u);
    });
  }
}

// A frame not addressed to the node is not delivered from either port.
TEST(KdiPair, FramesForOtherNodesAreNotDelivered) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth, 0x20010400);
    ASSERT_NE(h, 0u);
    auto e = domain_entry({0x11}, 5, 7);
    ASSERT_EQ(KdiSetDomainTE(h, 0, e.data()), KDI_OK);
    ASSERT_TRUE(ch::tap_send(&r.ta, frame_subnet_node(5, 1, 5, 9, {0x11})));
    ASSERT_TRUE(ch::tap_send(&r.ta, frame_subnet_node(5, 1, 5, 7, {0x11})));
    settle();
    auto got = records(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(frame_of(got[0]), frame_subnet_node(5, 1, 5, 7, {0x11}));
  });
}

TEST(KdiPair, OnAnOpenRingSingleFramesAreRepeatedOnTheOtherPort) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth | 0x02);
    ASSERT_NE(h, 0u);
    open_the_ring(r, h);
    auto normal = frame_n(1);
    auto flagged = frame_n(2);
    flagged[1] |= 0x30;
    auto prio = frame_n(3);
    prio[0] |= 0x80;
    for (const auto& f : {normal, flagged, prio}) ASSERT_TRUE(ch::tap_send(&r.ta, f));
    settle();
    auto inverted = flagged;
    inverted[0] ^= 0x40;
    // The priority frame goes out first, from the priority buffer.
    const std::vector<std::vector<uint8_t>> want_b = {normal, inverted, prio};
    auto got_b = heard(&r.tb);
    ASSERT_EQ(got_b.size(), 3u);
    for (const auto& f : want_b) EXPECT_NE(std::find(got_b.begin(), got_b.end(), f), got_b.end());
    EXPECT_TRUE(heard(&r.ta).empty());
    EXPECT_EQ(records(h).size(), 3u);
    // And the other way: both halves hear each other through the pair.
    ASSERT_TRUE(ch::tap_send(&r.tb, frame_n(4)));
    settle();
    EXPECT_EQ(heard(&r.ta), (std::vector<std::vector<uint8_t>>{frame_n(4)}));
    auto st = stats();
    EXPECT_EQ(st[6], 3u);
    EXPECT_EQ(st[7], 1u);
    EXPECT_EQ(st[0], RDNT_LOOP_OPEN);
  });
}

// Four long frames taken in one interrupt: the fourth repetition does not
// fit port b's pair queue (512 bytes) and is counted.
TEST(KdiPair, ARepetitionThatDoesNotFitThePairQueueIsCounted) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth | 0x02, kAll, 2048);
    ASSERT_NE(h, 0u);
    open_the_ring(r, h);
    hw::quenel::hold_receiver(port_ids()[0]);
    for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(i, 150 - 5)));
    settle();
    hw::quenel::release_receiver(port_ids()[0], true);
    settle();
    EXPECT_EQ(records(h).size(), 4u);
    EXPECT_EQ(heard(&r.tb).size(), 3u);
    auto st = stats();
    EXPECT_EQ(st[6], 3u);
    EXPECT_EQ(st[9], 1u);
  });
}

TEST(KdiPair, OnAnOpenRingOwnFramesAreCopiedAndTheNextWaitsForTheCopy) {
  // 4800 bit/s: a 14-byte frame takes 23 ms on the wire.
  ring_board(
      [](Ring& r) {
        KdiHandle h = open_pair(kBoth | 0x01);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(ch::ring_break(kRing, kCut));
        // Own frames whose echo never returns open the ring.
        for (uint8_t i = 0; i < 10; ++i) {
          auto f = frame_n(uint8_t(0x50 + i));
          ASSERT_EQ(KdiWritePacket(h, f.data(), uint32_t(f.size()), nullptr, 0, 0), KDI_OK);
          settle(60);
        }
        ASSERT_EQ(loop_state(), RDNT_LOOP_OPEN);
        EXPECT_EQ(stats()[2], 10u);
        heard(&r.ta);
        heard(&r.tb);
        heard(&r.probe);
        const auto f = frame_n(1);
        const auto g = frame_n(2);
        ASSERT_EQ(KdiWritePacket(h, f.data(), uint32_t(f.size()), nullptr, 0, 0), KDI_OK);
        ASSERT_EQ(KdiWritePacket(h, g.data(), uint32_t(g.size()), nullptr, 0, 0), KDI_OK);
        settle(35);  // f has left port a, its copy is on the wire from port b
        EXPECT_EQ(heard(&r.ta), (std::vector<std::vector<uint8_t>>{f}));
        uint8_t p[4];
        ASSERT_EQ(KdiReadRegister(kPortA, 154, p, 4), KDI_OK);
        EXPECT_EQ(p[0] << 8 | p[1], p[2] << 8 | p[3]);  // g waits in the queue, not in the chip
        settle(200);
        EXPECT_EQ(heard(&r.probe), (std::vector<std::vector<uint8_t>>{f, f, g, g}));
        EXPECT_EQ(heard(&r.tb), (std::vector<std::vector<uint8_t>>{f, g}));
        EXPECT_EQ(heard(&r.ta), (std::vector<std::vector<uint8_t>>{g}));
        auto st = stats();
        EXPECT_EQ(st[5], 2u);
        EXPECT_EQ(st[2], 2u);
      },
      4800);
}

// Duplicates are matched by content: a retry heard once on each port within
// the history is one frame to the node.
TEST(KdiPair, ARetryHeardOnceOnEachPortIsDeliveredOnce) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(ch::ring_break(kRing, kCut));
    const auto f = frame_n(1);
    // Port b's receiver is still taking the retry while port a has the
    // first: port a's record waits for its copy.
    hw::quenel::hold_receiver(port_ids()[1]);
    ASSERT_TRUE(ch::tap_send(&r.tb, f));
    ASSERT_TRUE(ch::tap_send(&r.ta, f));
    settle();
    EXPECT_TRUE(records(h).empty());
    hw::quenel::release_receiver(port_ids()[1], true);
    settle();
    auto got = records(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].back() & 0x03, 0x03);
    EXPECT_EQ(loop_state(), RDNT_LOOP_CLOSED);
  });
}

TEST(KdiPair, LongRecordsAndOverwrittenHistoryAreCounted) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    // 254 bytes with the CRC is 256: too long for the history, on both ports.
    ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(1, 254 - 5)));
    settle();
    ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(2, 253 - 5)));
    settle();
    auto got = records(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 253u + 6);
    std::vector<uint32_t> second;
    stats(&second);
    EXPECT_EQ(second, (std::vector<uint32_t>{1, 1, 0, 0}));
    // Port a's records wait while port b seems to take their copies; the
    // fifth overwrites the first.
    ASSERT_TRUE(ch::ring_break(kRing, kCut));
    hw::quenel::hold_receiver(port_ids()[1]);
    ASSERT_TRUE(ch::tap_send(&r.tb, frame_n(9, 40)));
    for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(uint8_t(10 + i))));
    settle();
    stats(&second);
    EXPECT_EQ(second, (std::vector<uint32_t>{0, 0, 1, 0}));
    hw::quenel::release_receiver(port_ids()[1], true);
    settle();
  });
}

TEST(KdiPair, ARecordLongerThanTheRingIsAReceiveBufferError) {
  BoardSetup s;
  s.channel = "";
  s.mem_size = 16384;
  run_board(s, [] {
    ch::connect_quenel_at(port_ids()[0], kRing, 0);
    ch::connect_quenel_at(port_ids()[1], kRing, ch::kRingEnd);
    uint32_t cfg = kBoth;
    ASSERT_EQ(RdntSetConfig(0, &cfg), KDI_OK);
    KdiHandle h = KdiOpen("KdiPortR1R2");
    KdiConfig c = config_for(10, 1, kAll);
    c.W(13) = 16384;
    c.W(15) = 8192;
    ASSERT_EQ(KdiSetConfig(h, &c, nullptr), KDI_OK);
    ch::Tap t;
    ch::tap_attach_at(&t, kRing, kNearA, "t");
    ASSERT_TRUE(ch::tap_send(&t, frame_n(1, 2041 - 5)));  // record of 2041 + 2 + 4 = 2047
    settle();
    uint32_t e = 0;
    ASSERT_EQ(KdiGetLastError(h, &e), KDI_OK);
    EXPECT_EQ(e, KDI_LAST_ERROR_RCV_BUFFER);
    ch::tap_detach(&t);
  });
}

TEST(KdiPair, RefusedWritesQueueNothing) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> big(8192, 0x11);
    uint32_t w = 5;
    EXPECT_EQ(KdiWritePacket(h, big.data(), 2, &w, 0, 0), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(KdiWritePacket(h, big.data(), 8192, &w, 0, 0), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiWritePacket(h, big.data(), 10, &w, KDI_XMT_WAIT_SENT, 0), KDI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(KdiWritePacket(h, big.data(), 3000, &w, 0, 0), KDI_ERROR_BUFFER_SIZE);
    EXPECT_EQ(KdiWritePacket(h, nullptr, 0, &w, 0, 0), KDI_OK);
    EXPECT_EQ(w, 0u);
    settle();
    EXPECT_TRUE(heard(&r.probe).empty());
  });
}

TEST(KdiPair, AFullQueueIsCountedAndAChangeOfPortChoiceEmptiesTheQueues) {
  ring_board(
      [](Ring& r) {
        KdiHandle h = open_pair(kBoth);
        ASSERT_NE(h, 0u);
        auto f = frame_n(1, 120);
        uint32_t res = KDI_OK;
        int queued = 0;
        for (int i = 0; i < 10 && res == KDI_OK; ++i) {
          f[4] = uint8_t(i);
          res = KdiWritePacket(h, f.data(), uint32_t(f.size()), nullptr, 0, 0);
          if (res == KDI_OK) ++queued;
        }
        EXPECT_EQ(res, KDI_ERROR_QUEUE_FULL);
        EXPECT_EQ(stats()[8], 1u);
        // Bit 5 changes: what waits in the queues is dropped, the frame on
        // the wire completes.
        uint32_t cfg = kBoth | 0x10;
        ASSERT_EQ(RdntSetConfig(0, &cfg), KDI_OK);
        settle(500);
        EXPECT_EQ(heard(&r.probe).size(), 1u);
        EXPECT_GT(queued, 1);
      },
      4800);
}

// Flag bit 7 (do not start) does not hold a pair's frame back.
TEST(KdiPair, AWriteThatAsksNotToStartIsSentAnyway) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    const auto f = frame_n(1);
    ASSERT_EQ(KdiWritePacket(h, f.data(), uint32_t(f.size()), nullptr, KDI_XMT_NO_START, 0), KDI_OK);
    settle();
    EXPECT_EQ(heard(&r.probe), (std::vector<std::vector<uint8_t>>{f}));
  });
}

// Records that port a's receive ring cannot take are counted as missed.
TEST(KdiPair, RecordsTheReceiveRingCannotTakeAreCounted) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    // A 100-byte frame takes 2 + 100 + 6 bytes of the 2048-byte ring: 18 fit.
    for (uint8_t i = 0; i < 21; ++i) {
      ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(i, 95)));
      settle(1);
    }
    uint32_t c[KDI_COUNTER_COUNT] = {};
    ASSERT_EQ(KdiGetCounters(h, c), KDI_OK);
    EXPECT_EQ(c[1], 18u);
    EXPECT_EQ(c[8], 3u);
    EXPECT_EQ(c[9], 3u);
    EXPECT_EQ(records(h).size(), 18u);
  });
}

// A change of the ports while the pair is open waits for the next open.
TEST(KdiPair, PortsChangedWhileOpenTakeEffectAtTheNextOpen) {
  ring_board([](Ring& r) {
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    uint32_t only_a = 0x04;
    ASSERT_EQ(RdntSetConfig(0, &only_a), KDI_OK);
    EXPECT_NE(KdiRdntGetIndices(&KdiDevices[1], nullptr, nullptr), 0u);
    ASSERT_TRUE(ch::tap_send(&r.ta, frame_n(1)));
    settle();
    auto got = records(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].back() & 0x03, 0x03);  // port b is still read
    ASSERT_EQ(KdiClose(h), KDI_OK);
    h = KdiOpen("KdiPortR1R2");
    EXPECT_EQ(h, kPortA);
    EXPECT_EQ(KdiDevices[1].open_count, 0u);
    EXPECT_EQ(KdiRdntGetIndices(&KdiDevices[0], nullptr, nullptr), 0u);
  });
}

TEST(KdiPair, TheApplicationCallsCheckThePair) {
  ring_board([](Ring&) {
    uint32_t w[RDNT_STAT_WORDS] = {};
    uint32_t cfg = kBoth;
    EXPECT_EQ(RdntGetStat(0, w, nullptr), 3u);
    EXPECT_EQ(RdntRegisterEvent(0, 3, on_pair_event, 0), 3u);
    EXPECT_EQ(RdntSetConfig(1, &cfg), 1u);
    KdiHandle h = open_pair(kBoth);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(RdntGetStat(1, w, nullptr), 1u);
    EXPECT_EQ(RdntRegisterEvent(1, 3, on_pair_event, 0), 1u);
    EXPECT_EQ(RdntGetStat(0, nullptr, nullptr), KDI_OK);
    // Counters are added into what the caller gives.
    w[3] = 5;
    EXPECT_EQ(RdntGetStat(0, w, nullptr), KDI_OK);
    EXPECT_EQ(w[0], RDNT_LOOP_CLOSED);
    EXPECT_EQ(w[3], 5u);
  });
}

TEST(KdiPair, SubPortsHearTheRingThroughThePairAndEachOther) {
  ring_board([](Ring& r) {
    uint32_t cfg = kBoth;
    ASSERT_EQ(RdntSetConfig(0, &cfg), KDI_OK);
    KdiHandle s0 = KdiOpen("KdiPortR1R2-000");
    KdiHandle s1 = KdiOpen("KdiPortR1R2-001");
    ASSERT_EQ(s0, KDI_HANDLE_BASE + KDI_INDEX_SUB_CHIP);
    ASSERT_EQ(s1, KDI_HANDLE_BASE + KDI_INDEX_SUB_CHIP + 1);
    EXPECT_EQ(KdiDevices[0].pair_role, 2u);
    KdiConfig c = config_for(10, 1, 0x20010400);
    ASSERT_EQ(KdiSetConfig(s0, &c, nullptr), KDI_OK);
    ASSERT_EQ(KdiSetConfig(s1, &c, nullptr), KDI_OK);
    EXPECT_EQ(KdiDevices[1].pair_role, 3u);
    auto e0 = domain_entry({0x11}, 5, 7);
    auto e1 = domain_entry({0x11}, 5, 8);
    ASSERT_EQ(KdiSetDomainTE(s0, 0, e0.data()), KDI_OK);
    ASSERT_EQ(KdiSetDomainTE(s1, 0, e1.data()), KDI_OK);
    const auto from_ring = frame_broadcast(1, 1, 0, {0x11}, 4);
    ASSERT_TRUE(ch::tap_send(&r.tb, from_ring));
    settle();
    auto r0 = records(s0);
    auto r1 = records(s1);
    ASSERT_EQ(r0.size(), 1u);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(frame_of(r0[0]), from_ring);
    const auto to_sibling = frame_subnet_node(5, 7, 5, 8, {0x11}, 2);
    ASSERT_EQ(KdiWritePacket(s0, to_sibling.data(), uint32_t(to_sibling.size()), nullptr, 0, 0), KDI_OK);
    settle();
    r1 = records(s1);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(frame_of(r1[0]), to_sibling);
    EXPECT_TRUE(records(s0).empty());
    EXPECT_EQ(heard(&r.probe).back(), to_sibling);  // once on the ring, its echo taken by the pair
    EXPECT_EQ(loop_state(), RDNT_LOOP_CLOSED);
  });
}

// What the pair reads of a controller's receiver: the buffer state in
// register 28, the receive pointers, receive progress in status 3.
TEST(KdiPairModel, TheReceiverShowsFramesPassingIntoItsBuffer) {
  BoardSetup s;
  s.channel = "plain";
  run_board(s, [] {
    const int port = port_ids()[0];
    KdiHandle h = open_port("KdiPort1", kAll);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(hw::quenel::reg(port, 100) & 0x0F, 4);
    ch::Tap t;
    ch::tap_attach(&t, "plain", "t");
    auto rx_fill = [&] {
      const uint32_t wr = uint32_t(hw::quenel::reg(port, 148)) << 8 | hw::quenel::reg(port, 149);
      const uint32_t rd = uint32_t(hw::quenel::reg(port, 144)) << 8 | hw::quenel::reg(port, 145);
      return wr - rd;
    };
    EXPECT_EQ(hw::quenel::reg(port, 28) & 0x34, 0x00);
    hw::quenel::hold_receiver(port);
    const auto f = frame_n(1);
    ASSERT_TRUE(ch::tap_send(&t, f));
    settle();
    EXPECT_EQ(hw::quenel::reg(port, 28) & 0x34, 0x14);  // passing, its bytes in the buffer
    EXPECT_EQ(rx_fill(), 2 + f.size() + 2 + 4);
    EXPECT_EQ(hw::quenel::reg(port, 3) & 0x20, 0);
    EXPECT_TRUE(records(h).empty());
    hw::quenel::release_receiver(port, true);
    settle();
    EXPECT_EQ(records(h).size(), 1u);
    EXPECT_EQ(hw::quenel::reg(port, 28) & 0x34, 0x00);
    EXPECT_EQ(rx_fill(), 0u);
    EXPECT_EQ(hw::quenel::reg(port, 3) & 0x20, 0x20);  // progress (the chip driver leaves it)
    // A frame damaged on its way in is progress too, and counted.
    hw::quenel::set_reg(port, 3, 0);
    hw::quenel::hold_receiver(port);
    ASSERT_TRUE(ch::tap_send(&t, f));
    settle();
    EXPECT_EQ(hw::quenel::reg(port, 3) & 0x20, 0);
    hw::quenel::release_receiver(port, false);
    settle();
    EXPECT_TRUE(records(h).empty());
    EXPECT_EQ(hw::quenel::reg(port, 3) & 0x20, 0x20);
    uint32_t c[KDI_COUNTER_COUNT] = {};
    ASSERT_EQ(KdiGetCounters(h, c), KDI_OK);
    EXPECT_EQ(c[4], 1u);
    ch::tap_detach(&t);
  });
}

std::string hex(const std::vector<uint8_t>& v) {
  std::string out;
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02X", x);
    out += b;
  }
  return out;
}

// Runs cea709-tap on the channel with the options, waiting (wall clock,
// inside the executive) until it ends; its exit status and output.
int run_tap(const std::string& dir, const std::string& channel, const std::string& options, std::string* out) {
  const std::string cmd = std::string(CEA709_TAP) + " --dir " + dir + " " + options + " " + channel;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) *out += line;
  return ::pclose(p);
}

bool wait_wall_for(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    rtems_task_wake_after(1);
  }
  return done();
}

// The ring and its break are shared with a cea709-tap process: it breaks
// the ring and sends from port a's half, then mends it and sends from port
// b's half.
TEST(KdiPairTap, ATapProcessBreaksTheRingAndMendsIt) {
  const std::string dir = testenv::temp_dir("kdi-pair-tap");
  ASSERT_FALSE(dir.empty());
  const std::string channel = "pair" + std::to_string(::getpid());
  ch::set_runtime_dir(dir);
  BoardSetup s;
  s.channel = "";
  std::string out;
  int first = -1;
  int second = -1;
  testenv::run_in_executive(
      [&] {
        power_on(s);
        ch::connect_quenel_at(port_ids()[0], channel.c_str(), 0);
        ch::connect_quenel_at(port_ids()[1], channel.c_str(), ch::kRingEnd);
        std::string error;
        ASSERT_TRUE(ch::share(channel.c_str(), &error)) << error;
        g_ev = {};
        KdiHandle h = open_pair(kBoth);
        ASSERT_NE(h, 0u);
        stats();
        std::string sends;
        for (uint8_t i = 1; i <= 10; ++i) sends += " --send " + hex(frame_n(i));
        first = run_tap(dir, channel, "--break " + std::to_string(kCut) + " --at " + std::to_string(kNearA) + sends,
                        &out);
        size_t got = 0;
        EXPECT_TRUE(wait_wall_for([&] { return (got += records(h).size()) >= 10; }, 5000));
        EXPECT_EQ(got, 10u);
        EXPECT_TRUE(wait_wall_for([] { return g_ev.calls == 1; }, 1000));
        EXPECT_EQ(g_ev.events, RDNT_EVENT_OPEN);
        EXPECT_EQ(loop_state(), RDNT_LOOP_OPEN);
        EXPECT_EQ(ch::ring_breaks(channel.c_str()), (std::vector<uint16_t>{kCut}));
        g_ev = {};
        second = run_tap(dir, channel,
                         "--mend " + std::to_string(kCut) + " --at " + std::to_string(kNearB) + " --send " +
                             hex(frame_n(11)),
                         &out);
        EXPECT_TRUE(wait_wall_for([] { return g_ev.calls == 1; }, 5000));
        EXPECT_EQ(g_ev.events, RDNT_EVENT_CLOSED);
        EXPECT_EQ(loop_state(), RDNT_LOOP_CLOSED);
        auto last = records(h);
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].back() & 0x03, 0x03);
        power_off();
      },
      {.priority = 10, .fast = false});
  EXPECT_EQ(first, 0) << out;
  EXPECT_EQ(second, 0) << out;
  EXPECT_NE(out.find("ring " + channel + ": broken after 2000"), std::string::npos) << out;
  EXPECT_NE(out.find("ring " + channel + ": closed"), std::string::npos) << out;
  ::unlink((dir + "/" + channel + "/ring").c_str());
  ::rmdir((dir + "/" + channel).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
