// The owner thread: its queues, the watchdog supervision, the NV write
// window timer.
#include <vector>

#include "firmware/cnip/cnip_cc_thread.h"
#include "tests/cnip/device_fixture.h"

namespace devtest {
namespace {

// Returns null for a thread without an entry, which is how the watchdog test below shows that
// stop(h) also ended the supervision.
HwWatchdogEntry* supervision_of(OssiThreadId tid) {
  for (HwWatchdogEntry* e = hwWatchdogList; e != nullptr; e = e->next) {
    if (e->thread == tid) return e;
  }
  return nullptr;
}

TEST_F(DeviceTest, TheThreadTicklesItsWatchdogEveryTwentySecondsUnderSixMinutesOfSupervision) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    HwWatchdogEntry* e = supervision_of(h->tid);
    ASSERT_NE(e, nullptr);
    // Limit and counter run in steps of 700 ms. 360000 / 700 gives a limit of 514, while a tickle
    // every 20 s must keep the counter at 28 + 1 = 29 or less.
    EXPECT_EQ(e->limit, 360000u / 700u);
    uint32_t most = 0;
    for (int i = 0; i < 20 * 60 / 5; ++i) {  // twenty quiet minutes
      sleep_ms(5000);
      most = std::max(most, e->counter);
    }
    EXPECT_LE(most, 20000u / 700u + 1);
    // Timer handles count from 1, so the entry in rto_list is at handle - 1.
    EXPECT_EQ(rto_list[h->wdt_timer - 1].interval, 20000u);
    EXPECT_FALSE(g_stop.stopped);
    OssiThreadId tid = h->tid;
    stop(h);
    EXPECT_EQ(supervision_of(tid), nullptr);
  });
}

TEST_F(DeviceTest, TheNvWriteWindowOpensOneSecondAfterTheStartThenEvery4096Seconds) {
  run([&] {
    uint32_t t0 = now();
    cnip_ccrtr_inst* h = start();
    const cnip_rto_timer& t = rto_list[h->syncto_timer - 1];
    EXPECT_EQ(t.mode, CNIP_RTO_ONESHOT);
    EXPECT_EQ(t.expiry - t0, 1000u);
    sleep_ms(1100);
    // The handle is read again because the one-shot has fired and been armed anew; the check then
    // does not depend on the timer keeping its slot.
    const cnip_rto_timer& again = rto_list[h->syncto_timer - 1];
    EXPECT_EQ(again.mode, CNIP_RTO_ONESHOT);
    EXPECT_EQ(again.expiry - t0, 1000u + 4096000u);
    stop(h);
  });
}

TEST_F(DeviceTest, AFrameFromThePortWithNoMessageLeftIsRefusedAndCounted) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    sleep_ms(100);
    std::vector<cnip_msg*> held;  // the pool, taken whole
    while (held.size() < 100000) {
      cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, CNIP_PAYLOAD_MAX);
      if (m == nullptr) break;
      held.push_back(m);
    }
    ASSERT_LT(held.size(), 100000u) << "the pool never ran out";
    uint8_t frame[12] = {0x01, 0x02};
    uint16_t crc = 0xBEEF;
    const uint32_t rcvd = h->stat[CNIP_STW_LT_RCVD];
    EXPECT_EQ(cnip_core_rcv_cn(h, frame, sizeof frame, &crc), -1);
    EXPECT_EQ(h->cn_alloc_fail, 1u);
    EXPECT_EQ(h->cn_queue_fail, 0u);
    // Without a message the frame is turned away before it counts as received. A frame refused by
    // a full queue does count, as the 70 in the last test shows.
    EXPECT_EQ(h->stat[CNIP_STW_LT_RCVD], rcvd);
    for (cnip_msg* m : held) cnip_free_msg(m);
    EXPECT_EQ(cnip_core_rcv_cn(h, frame, sizeof frame, &crc), 0);
    EXPECT_EQ(h->cn_alloc_fail, 1u);
    stop(h);
  });
}

TEST_F(DeviceTest, APacketFromTheChannelWithTheIpQueueFullIsDroppedAndCounted) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    sleep_ms(100);
    const uint32_t base = cnip_msg_alloc_cnt;
    // The test's task is the most urgent: nothing is taken meanwhile.
    for (int i = 0; i < 70; ++i) {
      cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 12);
      ASSERT_NE(m, nullptr);
      m->peer = cnip_addr{0x7F000001, 1628, 0};
      cnip_ccrtr_rcv_msg(m, h);
    }
    // The queue holds 63 messages, so the last 7 of the 70 are dropped. cnip_ccrtr_rcv_msg takes
    // over the message in both cases, so the test must not free any itself.
    EXPECT_EQ(h->ip_queue_fail, 7u);
    EXPECT_EQ(cnip_msg_alloc_cnt, base + 63);  // the dropped ones are freed
    // The sleep lets the owner thread run; the count returns to the base only if it frees what it
    // takes from the queue.
    sleep_ms(10);
    EXPECT_EQ(cnip_msg_alloc_cnt, base);
    stop(h);
  });
}

TEST_F(DeviceTest, RequestsGoBeforeQueuedFramesAndAFullFrameQueueRefusesTheRest) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    sleep_ms(100);
    uint32_t base = cnip_msg_alloc_cnt;
    uint8_t frame[12] = {0x01, 0x02};
    uint16_t crc = 0xBEEF;
    // The test's task is the most urgent: nothing is taken meanwhile.
    int ok = 0, refused = 0;
    for (int i = 0; i < 70; ++i) {
      if (cnip_core_rcv_cn(h, frame, sizeof frame, &crc) == 0) {
        ++ok;
      } else {
        ++refused;
      }
    }
    EXPECT_EQ(ok, 63);
    EXPECT_EQ(refused, 7);
    EXPECT_EQ(h->cn_queue_fail, 7u);
    // With 63 places, these are posts 48 (15 left) to 63 (none left), 16 in all.
    EXPECT_EQ(h->cn_yields, 16u);  // each post that left 15 to 0 free
    EXPECT_EQ(h->stat[CNIP_STW_LT_RCVD], 70u);
    EXPECT_EQ(cnip_msg_alloc_cnt, base + 63);
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    // The owner thread had to run to answer this call, yet all 63 frames still hold their
    // messages, so the request overtook them.
    EXPECT_EQ(cnip_msg_alloc_cnt, base + 63);  // answered before any frame
    sleep_ms(10);
    EXPECT_EQ(cnip_msg_alloc_cnt, base);
    stop(h);
  });
}

}  // namespace
}  // namespace devtest
