// Chip configuration: the download into the controller and reading it back,
// range checks, controller faults, the settling wait, the special-purpose
// transceiver parameters, and the critical sections of the devices.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_sys.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "platform/hw/intc.h"
#include "platform/hw/quenel.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;

constexpr uint32_t kPromiscuous = 0x20001000;

// Joins three consecutive registers, high byte first, into a 22-bit value. The top two bits of the
// first register are not part of the number and are masked off: 0x80, 0x00, 0x6C gives 108.
uint32_t reg22(int port, unsigned r) {
  return uint32_t(hw::quenel::reg(port, r) & 0x3F) << 16 | uint32_t(hw::quenel::reg(port, r + 1)) << 8 |
         hw::quenel::reg(port, r + 2);
}

TEST(KdiConfigTest, WhatIsDownloadedReadsBack) {
  run_board(BoardSetup{}, [] {
    KdiHandle h = KdiOpen("KdiPort1");
    ASSERT_NE(h, 0u);
    for (uint32_t id : {3u, 10u, 114u, 154u, 201u, 210u, 1105u, 1214u, 2001u}) {
      KdiConfig c = config_for(id, 1, 0x20010400);
      // Wider than 16 bits on purpose: it has to come back as 0x2345, which the comparison below
      // allows for.
      c.W(9) = 0x12345;
      c.W(18) = 18;
      c.W(19) = 19;
      ASSERT_EQ(KdiSetConfig(h, &c, nullptr), KDI_OK) << id;
      KdiConfig r{};
      ASSERT_EQ(KdiGetConfig(h, &r, nullptr), KDI_OK) << id;
      EXPECT_EQ(std::memcmp(r.b, c.b, 7), 0) << id;
      for (unsigned n = 1; n <= 19; ++n) {
        uint32_t want = c.W(n);
        if (n == 9) want &= 0xFFFF;
        // The size is rounded up to whole pages of 256 bytes: 256 stays 256, while 257 would read
        // back as 512.
        if (n == 13) want = (want + 255) / 256 * 256;  // in pages
        EXPECT_EQ(r.W(n), want) << "id " << id << " W" << n;
      }
      EXPECT_EQ(std::memcmp(r.p7, c.p7, 7), 0) << id;
      EXPECT_EQ(std::memcmp(r.e, c.e, 16), 0) << id;
    }
  });
}

TEST(KdiConfigTest, InterpacketTimeAbove32MovesIntoThePrioritySlot) {
  run_board(BoardSetup{}, [] {
    KdiHandle h = KdiOpen("KdiPort1");
    KdiConfig c = config_for(10, 1, 0);
    // The register at 83 takes at most 32, so the excess of 40 - 32 = 8 is added to the priority
    // slot: 100 + 8 = 108. Reading the configuration back has to undo the move and give 40 and 100
    // again.
    c.W(4) = 40;
    c.W(6) = 100;
    ASSERT_EQ(KdiSetConfig(h, &c, nullptr), KDI_OK);
    const int p = port_ids()[0];
    EXPECT_EQ(reg22(p, 83), 32u);
    EXPECT_EQ(reg22(p, 89), 108u);
    EXPECT_EQ(hw::quenel::reg(p, 89) & 0x80, 0x80);  // revisions above 3 flag it
    KdiConfig r{};
    ASSERT_EQ(KdiGetConfig(h, &r, nullptr), KDI_OK);
    EXPECT_EQ(r.W(4), 40u);
    EXPECT_EQ(r.W(6), 100u);
    // The layout reached the controller's pointers.
    EXPECT_EQ(hw::quenel::reg(p, 103), 4);
    // The pointer is stored high byte first: 92 + 284 = 376 is 0x01 in register 150 and 0x78 in
    // 151.
    EXPECT_EQ(hw::quenel::reg(p, 150) << 8 | hw::quenel::reg(p, 151), 92 + 284);
    EXPECT_EQ(hw::quenel::reg(p, 98), 0x11);
  });
}

TEST(KdiConfigTest, RangeChecksChangeNothing) {
  struct Case {
    const char* what;
    void (*edit)(KdiConfig&);
    uint32_t result;
  };
  // The cases sit on the edges of the limits. The buffers take 92 + 284 + 260 = 636 bytes besides
  // W(17), so a total of 0x10000 is refused and 0xFFFF accepted. The preamble edits put 5 into
  // bits 3 to 5 of b[3], after which W(2) may be 34 but not 33. In the excess case 40 - 32 = 8 is
  // added to 0x400000 - 8, giving 0x400000, one more than 22 bits can hold.
  const Case cases[] = {
      {"buffers over 64 KB", [](KdiConfig& c) { c.W(17) = 0x10000 - 92 - 284 - 260; }, KDI_ERROR_OUT_OF_RANGE},
      {"buffers at 64 KB - 1", [](KdiConfig& c) { c.W(17) = 0xFFFF - 92 - 284 - 260; }, KDI_OK},
      {"frame memory word", [](KdiConfig& c) { c.W(13) = 0x10000; }, KDI_ERROR_OUT_OF_RANGE},
      {"preamble below 32 + 2", [](KdiConfig& c) { c.b[3] = uint8_t((c.b[3] & 0xC7) | 5 << 3), c.W(2) = 33; },
       KDI_ERROR_OUT_OF_RANGE},
      {"preamble of 32 + 2", [](KdiConfig& c) { c.b[3] = uint8_t((c.b[3] & 0xC7) | 5 << 3), c.W(2) = 34; }, KDI_OK},
      {"excess beyond 22 bits", [](KdiConfig& c) { c.W(4) = 40, c.W(6) = 0x400000 - 8; }, KDI_ERROR_OUT_OF_RANGE},
      {"second timing word beyond 22 bits", [](KdiConfig& c) { c.W(7) = 0x40000; }, KDI_ERROR_OUT_OF_RANGE},
  };
  run_board(BoardSetup{}, [&] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    EXPECT_EQ(KdiSetConfig(b, nullptr, nullptr), KDI_ERROR_POINTER_NULL);
    auto f = frame_broadcast(1, 1, 0, {});
    for (const Case& cs : cases) {
      // A frame waits in the ring: a refused configuration must leave it.
      KdiConfig good = config_for(10, 1, kPromiscuous);
      // Every round starts from a valid configuration, which undoes an edit accepted in the round
      // before and drops a frame that a refused one left in the ring.
      ASSERT_EQ(KdiSetConfig(b, &good, nullptr), KDI_OK);
      uint32_t w = 0;
      ASSERT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
      ASSERT_TRUE(wait_record(b, 10));
      KdiConfig c = config_for(10, 1, kPromiscuous);
      cs.edit(c);
      EXPECT_EQ(KdiSetConfig(b, &c, nullptr), cs.result) << cs.what;
      uint32_t len = 0;
      KdiGetPacketLength(b, &len);
      // The waiting frame tells the outcomes apart: an accepted configuration empties the ring, so
      // the length is 0, while a refused one leaves the frame and its length.
      EXPECT_EQ(len != 0, cs.result != KDI_OK) << cs.what;
    }
  });
}

TEST(KdiConfigTest, AControllerThatDoesNotAnswerGives6) {
  run_board(BoardSetup{}, [] {
    KdiHandle h = KdiOpen("KdiPort1");
    KdiConfig c = config_for(10, 1, 0);
    // The two faults are raised one at a time, since each must give the error by itself. The
    // configuration that succeeds afterwards shows that a failed attempt does not block later
    // ones.
    hw::quenel::set_answering(port_ids()[0], false);
    EXPECT_EQ(KdiSetConfig(h, &c, nullptr), KDI_ERROR_NO_CHIP);
    hw::quenel::set_answering(port_ids()[0], true);
    hw::quenel::set_layout_stuck(port_ids()[0], true);
    EXPECT_EQ(KdiSetConfig(h, &c, nullptr), KDI_ERROR_NO_CHIP);
    hw::quenel::set_layout_stuck(port_ids()[0], false);
    EXPECT_EQ(KdiSetConfig(h, &c, nullptr), KDI_OK);
    KdiHandle n = KdiOpen("KdiNull1");
    EXPECT_EQ(KdiGetConfig(n, &c, nullptr), KDI_ERROR_NOT_SUPPORTED);
  });
}

uint32_t g_wait_result;
uint32_t g_wait_events;
// Waits in a task of its own, so that the test can act while the call blocks. The events start at
// 99, which tells a 0 written by the call from a value left untouched.
void blocked_waiter(rtems_task_argument h) {
  g_wait_events = 99;
  g_wait_result = KdiWaitForEvent(KdiHandle(h), KDI_EVENT_RECEIVE, &g_wait_events, nullptr, 0, 10000);
}

TEST(KdiConfigTest, AConfigurationResetsRingCountersAndRegistrations) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    auto f = frame_broadcast(1, 1, 0, {});
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
    ASSERT_TRUE(wait_record(b));
    // The ring has to be empty before the waiter starts; otherwise the old frame would satisfy the
    // wait at once.
    read_record(b);
    rtems_id id = 0;
    rtems_task_create(rtems_build_name('W', 'A', 'I', 'T'), 5, 4096, 0, 0, &id);
    g_wait_result = 99;
    rtems_task_start(id, blocked_waiter, b);
    ASSERT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);  // wakes it once
    rtems_task_wake_after(5);
    EXPECT_EQ(g_wait_result, KDI_OK);
    EXPECT_EQ(g_wait_events, KDI_EVENT_RECEIVE);
    read_record(b);
    // Now one waits for good; the configuration lets it go with no events.
    g_wait_result = 99;
    rtems_task_create(rtems_build_name('W', 'A', 'I', '2'), 5, 4096, 0, 0, &id);
    rtems_task_start(id, blocked_waiter, b);
    KdiConfig c = config_for(10, 1, kPromiscuous);
    ASSERT_EQ(KdiSetConfig(b, &c, nullptr), KDI_OK);
    // Two ticks are far below the waiter's timeout of 10000, so a return by now is the work of the
    // configuration and not of the timeout.
    rtems_task_wake_after(2);
    EXPECT_EQ(g_wait_result, KDI_OK);
    EXPECT_EQ(g_wait_events, 0u);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint32_t len = 1;
    EXPECT_EQ(KdiGetPacketLength(b, &len), KDI_OK);
    EXPECT_EQ(len, 0u);
    uint32_t counters[11] = {};
    EXPECT_EQ(KdiGetCounters(b, counters), KDI_OK);
    EXPECT_EQ(counters[0], 0u);
  });
}

TEST(KdiConfigTest, TheSettlingWaitFollowsInterpacketTimeAndBitRate) {
  run_board(BoardSetup{}, [] {
    KdiHandle h = KdiOpen("KdiPort1");
    KdiConfig c = config_for(10, 1, 0);
    c.W(4) = 32;
    // Puts 15 into bits 2 to 5 of b[2], the bit rate code that becomes the shift in the expected
    // wait.
    c.b[2] = uint8_t((c.b[2] & 0xC3) | 15 << 2);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    ASSERT_EQ(KdiSetConfig(h, &c, nullptr), KDI_OK);
    uint32_t waited = rtems_clock_ticks_since_boot() - t0;
    // With interpacket time 32 and code 15 this is 1048576 / 625 = 1677 after truncation, so at
    // least 1678 ticks. The upper bound of 1679 leaves one tick for the rest of the call.
    EXPECT_GE(waited, (32u << 15) / 625 + 1);
    EXPECT_LE(waited, (32u << 15) / 625 + 2);
  });
}

TEST(KdiConfigTest, SpecialPurposeParametersReachTheTransceiver) {
  run_board(BoardSetup{}, [] {
    KdiHandle h = KdiOpen("KdiPort1");
    KdiConfig c = config_for(1105, 0, 0);  // power line: special-purpose mode
    ASSERT_EQ(KdiSetConfig(h, &c, nullptr), KDI_OK);
    auto got = hw::quenel::sti_params(port_ids()[0]);
    EXPECT_EQ(std::memcmp(got.data(), c.p7, 7), 0);
    KdiStatus st{};
    st.type = KDI_STATUS_XCVR_READBACK;
    ASSERT_EQ(KdiGetStatus(h, &st), KDI_OK);
    // The transceiver's seven parameter bytes start at offset 6 of the status data.
    EXPECT_EQ(std::memcmp(&st.data[6], c.p7, 7), 0);
    const uint8_t p7[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(KdiSetSTIConfig(h, p7), KDI_OK);
    got = hw::quenel::sti_params(port_ids()[0]);
    EXPECT_EQ(std::memcmp(got.data(), p7, 7), 0);
    hw::quenel::set_sti_failure(port_ids()[0], true);
    EXPECT_EQ(KdiSetSTIConfig(h, p7), KDI_ERROR_STI_ABORTED);
    // The simulated transfer failure is still on, so this result shows that the pointer is checked
    // before anything is sent.
    EXPECT_EQ(KdiSetSTIConfig(h, nullptr), KDI_ERROR_POINTER_NULL);
    KdiHandle n = KdiOpen("KdiNull1");
    EXPECT_EQ(KdiSetSTIConfig(n, p7), KDI_OK);
  });
}

int g_pins;
void count_pin(KdiHandle, uint32_t, KdiUser) { ++g_pins; }

TEST(KdiSections, AChipPortsSectionMasksItsVector) {
  run_board(BoardSetup{}, [] {
    KdiHandle h = open_port("KdiPort1", 0);
    g_pins = 0;
    // With a callback the call registers it and returns instead of blocking, so the test can go on
    // to press the pin.
    ASSERT_EQ(KdiWaitForEvent(h, KDI_EVENT_SERVICE_PIN, nullptr, count_pin, 0, 0xFFFFFFFFu), KDI_OK);
    KdiDevice* d = &KdiDevices[0];
    ASSERT_EQ(_KdiSysCSLock(d->cs), 1);
    EXPECT_EQ(hw::intc::config(22) & 0x40, 0);
    // Pressed while the vector is masked, the pin's interrupt has to stay pending: no callback
    // during the reads below, and exactly one after the unlock, neither lost nor repeated.
    hw::quenel::press_service_pin(port_ids()[0]);
    uint32_t s = 0;
    for (int i = 0; i < 100; ++i) s += hw::rd8(0x80000000 + 30);  // scheduling points
    EXPECT_EQ(g_pins, 0);
    ASSERT_EQ(_KdiSysCSUnlock(d->cs), 1);
    EXPECT_EQ(hw::intc::config(22) & 0x40, 0x40);
    rtems_task_wake_after(1);
    EXPECT_EQ(g_pins, 1);
    (void)s;
  });
}

TEST(KdiSections, ASubPortNeedsItsChipPort) {
  // One controller, described by a tag: entry 1 of the interface table stays empty.
  BoardSetup s;
  s.chip_id = 0x20;
  s.ports = 1;
  std::vector<uint8_t> rec(16, 0);
  // The record is little-endian, so base 0x80000000 needs just its fourth byte; 5 is the
  // controller kind and 22 the vector.
  rec[3] = 0x80;  // 0x80000000
  rec[8] = 5;
  rec[12] = 22;
  s.tags = {{32, rec}};
  run_board(s, [] {
    ASSERT_EQ(KdiCreateEnterInitLock(), 1);
    KdiHandle h = 0;
    EXPECT_EQ(KdiOpenInt("KdiPort1-000", &h, 1), KDI_OK);
    EXPECT_EQ(KdiCloseInt(h, 1), KDI_OK);
    // h still holds the handle from the first open, so finding 0 afterwards shows that a refused
    // open clears it.
    EXPECT_NE(KdiOpenInt("KdiPort2-000", &h, 1), KDI_OK);
    EXPECT_EQ(h, 0u);
    ASSERT_TRUE(KdiLeaveInitLock());
    // Sub-ports are named here by device index: 9 is KdiPort2-000, whose controller is absent, and
    // 7 is KdiPort1-000, whose section must mask vector 22 of the chip port it shares.
    EXPECT_EQ(_KdiSysCSCreate(9), nullptr);
    KdiSysCS* cs = _KdiSysCSCreate(7);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->nvec, 1u);
    EXPECT_EQ(cs->vec[0], 22u);
    EXPECT_EQ(_KdiSysCSClose(cs), 1);
    EXPECT_EQ(_KdiSysCSCreate(0), nullptr);           // chip ports go by their base
    EXPECT_EQ(_KdiSysCSCreate(0x80004000), nullptr);  // not a controller of this board
  });
}

}  // namespace
