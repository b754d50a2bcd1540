// The transaction engine in simulated time: retries on the transmit
// timer, the alternate path, destinations that are busy, slow mode, group
// reminders and acknowledgement matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/tavro/tcs.h"
#include "firmware/tavro/trans.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;
using tavrotest::run;
using tavrotest::sleep_ms;

struct Seen {
  uint32_t at;  // ms after the start
  Bytes frame;
};

// Frames on the wire until the packet p comes back (or ms pass), with
// the time each was seen; other packets that arrive meanwhile go to
// *others (confirmed when null).
std::vector<Seen> watch(Nodes* n, void* p, uint32_t ms, uint32_t* completed_at = nullptr,
                        std::vector<void*>* others = nullptr) {
  std::vector<Seen> out;
  const uint32_t t0 = TavroTicks();
  size_t have = 0;
  for (uint32_t waited = 0; waited <= ms; ++waited) {
    std::vector<Bytes> f = frames(n);
    for (; have < f.size(); ++have) out.push_back({TavroTicks() - t0, f[have]});
    if (void* q = TavroReceivePacket()) {
      if (q == p) {
        if (completed_at != nullptr) *completed_at = TavroTicks() - t0;
        return out;
      }
      if (others != nullptr) {
        others->push_back(q);
      } else {
        TavroConfirmPacket(q);
      }
    }
    sleep_ms(1);
  }
  ADD_FAILURE() << "no completion";
  return out;
}

TEST(Trans, RetriesAreSpacedByTheTransmitTimerAndTheLastTwoTakeTheOtherPath) {
  const uint32_t timer_ms[16] = {16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072};
  for (uint8_t t : {0, 5, 15}) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n);
      TavroMsgOut* m = send_msg(n.a, TAVRO_SVC_ACKD, 1, 9, 0x10, {0xAA}, 3, t);
      uint32_t done = 0;
      std::vector<Seen> s = watch(&n, m, 5 * timer_ms[t], &done);
      ASSERT_EQ(s.size(), 4u);
      const uint32_t T = timer_ms[t];
      for (uint32_t i = 1; i < 4; ++i) EXPECT_EQ(s[i].at - s[i - 1].at, T) << "timer " << int(t);
      EXPECT_EQ(done - s[0].at, 4 * T);
      EXPECT_EQ(s[0].frame, hex("01 09 01 81 01 89 4B 00 10 AA"));
      EXPECT_EQ(s[1].frame, hex("01 09 01 81 01 89 4B 00 10 AA"));
      EXPECT_EQ(s[2].frame, hex("41 09 01 81 01 89 4B 00 10 AA"));
      EXPECT_EQ(s[3].frame, hex("41 09 01 81 01 89 4B 00 10 AA"));
      EXPECT_EQ(m->status, TAVRO_ST_FAILED);
      TavroUnitCtx* dev = GetQnCtxFromHandle(n.a);
      EXPECT_EQ(dev->stats.counters[1], 1u);  // transaction timeouts
      EXPECT_EQ(dev->stats.counters[8], 3u);  // retries
      TavroConfirmPacket(m);
    });
  }
}

TEST(Trans, RepeatsOfARepeatedMessageCompleteItWithSuccess) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // Retry count 2, repeat timer 1 (24 ms).
    TavroMsgOut* m = send_to(n.a, TAVRO_SVC_REPEATED, {1, 2 << 1, 0x21, 0x00, 1}, 0x10, {0xAA});
    uint32_t done = 0;
    std::vector<void*> got;
    std::vector<Seen> s = watch(&n, m, 500, &done, &got);
    // Node B takes the first and drops the repeats as duplicates.
    ASSERT_EQ(s.size(), 3u);
    for (const Seen& x : s) EXPECT_EQ(x.frame, hex("00 09 01 81 01 82 4B 10 10 AA"));
    EXPECT_EQ(s[1].at - s[0].at, 24u);
    EXPECT_EQ(done - s[0].at, 72u);
    EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
    TavroConfirmPacket(m);
    EXPECT_EQ(got.size(), 1u);
    for (void* p : got) TavroConfirmPacket(p);
  });
}

TEST(Trans, ASecondMessageToABusyDestinationWaitsAndTakesAFreshTid) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroMsgOut* m1 = send_msg(n.a, TAVRO_SVC_ACKD, 1, 9, 0x10, {1}, 1, 0);
    TavroMsgOut* m2 = send_msg(n.a, TAVRO_SVC_ACKD, 1, 9, 0x10, {2}, 1, 0);
    TavroMsgOut* m3 = send_msg(n.a, TAVRO_SVC_ACKD, 1, 10, 0x10, {3}, 1, 0);  // another node: at once
    std::vector<Seen> s = watch(&n, m2, 500);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].frame, hex("01 09 01 81 01 89 4B 00 10 01"));
    EXPECT_EQ(s[1].frame, hex("01 09 01 81 01 8A 4B 01 10 03"));
    EXPECT_EQ(s[0].at, s[1].at);
    EXPECT_EQ(s[2].frame, hex("41 09 01 81 01 89 4B 00 10 01"));
    EXPECT_EQ(s[3].frame, hex("41 09 01 81 01 8A 4B 01 10 03"));
    // m1 has failed: m2 starts, with TID 2 (the device's next).
    EXPECT_EQ(s[4].frame, hex("01 09 01 81 01 89 4B 02 10 02"));
    EXPECT_EQ(s[4].at - s[0].at, 32u);
    EXPECT_EQ(s[5].frame, hex("41 09 01 81 01 89 4B 02 10 02"));
    EXPECT_EQ(m1->status, TAVRO_ST_FAILED);
    EXPECT_EQ(m3->status, TAVRO_ST_FAILED);
    for (TavroMsgOut* m : {m1, m2, m3}) TavroConfirmPacket(m);
  });
}

TEST(Trans, AUniqueIdRequestHoldsBackAcknowledgedMessagesOfItsPriorityAndDomain) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroMsgOut* q = send_to(n.a, TAVRO_SVC_REQUEST, {2, 0, 0x10, 0x00, 1, 1, 2, 3, 4, 5, 6}, 0x20, {});
    TavroMsgOut* m = send_msg(n.a, TAVRO_SVC_ACKD, 1, 9, 0x10, {1}, 0, 0);
    TavroMsgOut* hi = send_msg(n.a, TAVRO_SVC_ACKD, 1, 9, 0x10, {2}, 0, 0, 1);  // priority 1: not held
    std::vector<Seen> s = watch(&n, m, 500);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].frame, hex("01 1D 01 81 01 01 02 03 04 05 06 4B 00 20"));
    EXPECT_EQ(s[1].frame, hex("81 09 01 81 01 89 4B 00 10 02"));
    EXPECT_EQ(s[2].frame, hex("41 1D 01 81 01 01 02 03 04 05 06 4B 00 20"));
    EXPECT_EQ(s[3].frame, hex("01 09 01 81 01 89 4B 01 10 01"));
    EXPECT_EQ(s[3].at - s[0].at, 32u);
    for (TavroMsgOut* p : {q, m, hi}) TavroConfirmPacket(p);
    packets(10);
  });
}

// Node A's address entry 0: group 5 of 20 members, A member 0, retry 3,
// transmit timer 96 ms.
void group_entry(KdiHandle h) {
  const uint8_t e[8] = {128, 0 << 2, 0x30, 0x50, 5, 20, 0, 0};
  ASSERT_EQ(TavroUpdateAddress(h, 0, e), 0);
}

TavroMsgOut* send_group(KdiHandle h, const Bytes& data) {
  TavroMsgOut* m = TavroInitMsgOut(h, nullptr, int32_t(data.size()), 0, 0, 0, 0x10, TAVRO_SVC_ACKD);
  if (m == nullptr) return nullptr;
  std::memcpy(TavroGetDataPointer(m), data.data(), data.size());
  EXPECT_EQ(TavroSendPacket(m), 0);
  TavroFlushPackets();
  return m;
}

// A group acknowledgement of member k (node 10 + k) for TID tid.
Bytes group_ack(uint8_t k, uint8_t tid = 0) {
  return {0x00, 0x09, 0x01, uint8_t(10 + k), 0x01, 0x81, 0x05, k, 0x4B, uint8_t(0x20 | tid)};
}

struct ReminderCase {
  const char* name;
  std::vector<uint8_t> members;
  std::vector<const char*> frames;  // after the first timeout
};

TEST(Trans, GroupRetriesAreRemindersOfTheMembersThatAnswered) {
  const ReminderCase cases[] = {
      {"members 0-9: REM/MSG, L 2", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {"01 05 01 81 05 4B 50 02 FF 03 10 AA"}},
      {"member 30: REMINDER, L 4, then the message",
       {30},
       {"00 05 01 81 05 4B 40 04 00 00 00 40", "12 05 01 81 05 4B 00 10 AA"}},
      {"member 0 twice counts once", {0, 0}, {"12 05 01 81 05 4B 50 01 01 10 AA"}},
      {"member 70 does not count", {70}, {"13 05 01 81 05 4B 50 00 10 AA"}},
  };
  for (const ReminderCase& c : cases) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n);
      group_entry(n.a);
      TavroMsgOut* m = send_group(n.a, {0xAA});
      ASSERT_NE(m, nullptr);
      sleep_ms(5);
      std::vector<Bytes> first = take_frames(&n);
      ASSERT_EQ(first.size(), 1u) << c.name;
      EXPECT_EQ(first[0], hex("13 05 01 81 05 4B 00 10 AA")) << c.name;
      for (uint8_t k : c.members) send(&n, group_ack(k));
      sleep_ms(20);
      take_frames(&n);
      sleep_ms(96);
      std::vector<Bytes> f = take_frames(&n);
      ASSERT_EQ(f.size(), c.frames.size()) << c.name;
      for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i], hex(c.frames[i])) << c.name << " frame " << i;
      on_stack([&] { TerminateTrans(m, 0); });
      ASSERT_EQ(next_packet(10), m);
      TavroConfirmPacket(m);
    });
  }
}

TEST(Trans, AGroupTransactionEndsWhenEveryMemberAnswered) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    group_entry(n.a);
    TavroMsgOut* m = send_group(n.a, {0xAA});
    sleep_ms(5);
    for (uint8_t k = 1; k < 20; ++k) {
      send(&n, group_ack(k));
      sleep_ms(1);
    }
    ASSERT_EQ(next_packet(50), m);
    EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
    EXPECT_EQ(take_frames(&n).size(), 1u);  // no retry: the tap does not hear its own
    TavroConfirmPacket(m);
  });
}

// A reminder that the scratch buffer cannot hold ends the transaction
// with a failure at once, instead of keeping it for ever.
TEST(Trans, AReminderTooBigForTheScratchBufferFailsTheTransaction) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    group_entry(n.a);
    TavroMsgOut* m = send_group(n.a, Bytes(600, 0x5A));
    uint32_t done = 0;
    watch(&n, m, 400, &done);
    EXPECT_EQ(m->status, TAVRO_ST_FAILED);
    EXPECT_NEAR(done, 96, 1);  // at the first timeout
    TavroConfirmPacket(m);
    // The destination is free again.
    m = send_group(n.a, {1});
    sleep_ms(5);
    EXPECT_EQ(take_frames(&n).back(), hex("13 05 01 81 05 4B 01 10 01"));
    on_stack([&] { TerminateTrans(m, 0); });
    ASSERT_EQ(next_packet(10), m);
    TavroConfirmPacket(m);
  });
}

TEST(Trans, AcknowledgementsForNoTransactionAreCountedLate) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    send(&n, hex("00 09 01 82 01 81 4B 23"));  // an ACK of TID 3 from 1/2
    send(&n, group_ack(4, 1));
    sleep_ms(10);
    EXPECT_EQ(GetQnCtxFromHandle(n.a)->stats.counters[10], 2u);
    EXPECT_TRUE(packets(10).empty());
  });
}

// A group acknowledgement too short for its member byte matches nothing
// and is not read past its end.
TEST(Trans, AShortGroupAcknowledgementIsNotReadPastItsEnd) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    group_entry(n.a);
    TavroMsgOut* m = send_group(n.a, {0xAA});
    sleep_ms(5);
    TavroUnitCtx* dev = GetQnCtxFromHandle(n.a);
    on_stack([&] {
      const Bytes f = {0x00, 0x09, 0x01, 0x0A, 0x01, 0x81, 0x05};
      TavroMsgIn* r = AllocMsgIn(uint32_t(f.size()));
      ASSERT_NE(r, nullptr);
      std::memcpy(r->frame, f.data(), f.size());
      r->frame_length = uint16_t(f.size());
      r->dev = dev;
      r->status[0] = 2 << 5 | 0x10 | 0x02;  // group acknowledgement on domain 0
      r->status[1] = uint8_t(6 << 3);       // its PDU at byte 6
      ProcessTpduAck(r);
    });
    EXPECT_EQ(dev->stats.counters[10], 1u);
    EXPECT_EQ(m->received, 0);
    on_stack([&] { TerminateTrans(m, 0); });
    ASSERT_EQ(next_packet(10), m);
    TavroConfirmPacket(m);
  });
}

}  // namespace
