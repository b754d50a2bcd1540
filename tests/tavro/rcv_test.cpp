// The receive side of node B (1/2 of domain 4B) with the tap as the other
// node (1/20): duplicates within the receive timers, acknowledgements and
// stored responses sent again, reminders, late responses, receive memory
// running out, and frames that are not what they claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;
using tavrotest::run;
using tavrotest::sleep_ms;

const Bytes kAckd = hex("01 09 01 94 01 82 4B 05 10 AA");  // ACKD, TID 5, from 1/20 to 1/2
const Bytes kAck = hex("00 09 01 82 01 94 4B 25");

// Packets for the application within ms; each confirmed.
size_t delivered(uint32_t ms) {
  std::vector<void*> got = packets(ms);
  for (void* p : got) TavroConfirmPacket(p);
  return got.size();
}

struct TimerCase {
  const char* name;
  Bytes frame;
  bool configured;  // node B
  uint32_t within, after;  // ms after the first: a duplicate, a new one
  bool acked;
};

TEST(Rcv, ADuplicateWithinItsReceiveTimerIsAcknowledgedAgainNotDelivered) {
  const TimerCase cases[] = {
      {"subnet/node: the non-group timer, 768 ms", kAckd, true, 700, 800, true},
      {"unique id: 8192 ms", hex("01 0D 01 94 01 00 00 00 00 00 00 4B 05 10 AA"), true, 8100, 8300, true},
  };
  for (const TimerCase& c : cases) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      NodeCfg b{1, 2};
      b.configured = c.configured;
      start_nodes(&n, {}, b);
      Bytes frame = c.frame;
      if (((frame[1] >> 2) & 3) == 3) {
        const uint8_t* id = GetQnCtxFromHandle(n.b)->node.mem.ro;
        std::copy(id, id + 6, frame.begin() + 5);
      }
      send(&n, frame);
      EXPECT_EQ(delivered(5), 1u) << c.name;
      sleep_ms(c.within - 5);
      send(&n, frame);
      EXPECT_EQ(delivered(5), 0u) << c.name;
      sleep_ms(c.after - c.within - 5);
      send(&n, frame);
      EXPECT_EQ(delivered(5), 1u) << c.name;
      std::vector<Bytes> f = take_frames(&n);
      if (c.acked) {
        // Acknowledged every time, the duplicate too.
        EXPECT_EQ(f.size(), 3u) << c.name;
      } else {
        EXPECT_TRUE(f.empty()) << c.name;
      }
    });
  }
}

TEST(Rcv, TheSameTidWithOtherDataIsANewMessage) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    send(&n, kAckd);
    sleep_ms(5);
    send(&n, hex("01 09 01 94 01 82 4B 05 10 BB"));
    std::vector<void*> got = packets(5);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(data_of(static_cast<TavroMsgIn*>(got[0])), Bytes{0xAA});
    EXPECT_EQ(data_of(static_cast<TavroMsgIn*>(got[1])), Bytes{0xBB});
    EXPECT_EQ(take_frames(&n), (std::vector<Bytes>{kAck, kAck}));
    for (void* p : got) TavroConfirmPacket(p);
  });
}

TEST(Rcv, ARetriedRequestGetsItsStoredResponseWithTheRetrysPriority) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    const Bytes req = hex("01 19 01 94 01 82 4B 07 20 01");
    send(&n, req);
    auto* in = static_cast<TavroMsgIn*>(next_packet(5));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->head.kind, TAVRO_PK_REQ_IN);
    EXPECT_EQ(in->service, TAVRO_SVC_REQUEST);
    send(&n, req);  // while the response is pending: nothing
    sleep_ms(5);
    EXPECT_TRUE(take_frames(&n).empty());
    EXPECT_EQ(next_packet(0), nullptr);
    TavroRespOut* r = TavroAllocRespOut(in, 1, 0x21);
    ASSERT_NE(r, nullptr);
    TavroGetDataPointer(r)[0] = 0x55;
    ASSERT_EQ(TavroConfirmPacket(in), 0);
    sleep_ms(5);
    EXPECT_EQ(take_frames(&n), (std::vector<Bytes>{hex("00 19 01 82 01 94 4B 27 21 55")}));
    Bytes retry = req;
    retry[0] = 0x41;  // on the alternate path
    send(&n, retry);
    sleep_ms(5);
    EXPECT_EQ(take_frames(&n), (std::vector<Bytes>{hex("40 19 01 82 01 94 4B 27 21 55")}));
    EXPECT_EQ(next_packet(0), nullptr);
  });
}

TEST(Rcv, AResponseAfterTheReceiveTimerIsNotSent) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    send(&n, hex("01 19 01 94 01 82 4B 07 20 01"));
    auto* in = static_cast<TavroMsgIn*>(next_packet(5));
    ASSERT_NE(in, nullptr);
    sleep_ms(800);
    TavroRespOut* r = TavroAllocRespOut(in, 0, 0x21);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(TavroConfirmPacket(in), 0);
    sleep_ms(5);
    EXPECT_TRUE(take_frames(&n).empty());
    EXPECT_EQ(OssiBufferPoolUsage(respOutBuffer), 0u);
  });
}

struct ReminderCase {
  const char* name;
  Bytes before;  // what comes before the message is sent again
  bool acked;
};

// B is member 3 of group 7 (of 5); the tap sends to the group.
TEST(Rcv, RemindersThatListTheMemberAreNotAcknowledgedAgain) {
  const Bytes msg = hex("04 05 01 94 07 4B 02 10 AA");
  const Bytes ack = hex("00 09 01 02 01 94 07 03 4B 22");
  const ReminderCase cases[] = {
      {"REMINDER listing member 3", hex("00 05 01 94 07 4B 42 01 08"), false},
      {"REMINDER not listing it", hex("00 05 01 94 07 4B 42 01 01"), true},
      {"REMINDER listing nobody, L 0", hex("00 05 01 94 07 4B 42 00"), true},
      {"REM/MSG listing member 3", hex("00 05 01 94 07 4B 52 01 08 10 AA"), false},
  };
  for (const ReminderCase& c : cases) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n);
      const uint8_t e[8] = {128, 3 << 2, 0x00, 0x05, 7, 5, 0, 0};
      ASSERT_EQ(TavroUpdateAddress(n.b, 0, e), 0);
      send(&n, msg);
      EXPECT_EQ(delivered(5), 1u);
      EXPECT_EQ(take_frames(&n), std::vector<Bytes>{ack}) << c.name;
      send(&n, c.before);
      sleep_ms(2);
      if (c.before[6] == 0x42) send(&n, msg);
      EXPECT_EQ(delivered(5), 0u) << c.name;
      std::vector<Bytes> f = take_frames(&n);
      EXPECT_EQ(f, c.acked ? std::vector<Bytes>{ack} : std::vector<Bytes>{}) << c.name;
    });
  }
}

// A group message for a group the node does not hold is not taken.
TEST(Rcv, AMessageForAGroupTheNodeDoesNotHoldIsDropped) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    const uint8_t e[8] = {128, 3 << 2, 0x00, 0x05, 7, 5, 0, 0};
    ASSERT_EQ(TavroUpdateAddress(n.b, 0, e), 0);
    // The chip still takes group 7 after the entry moved to group 8.
    on_stack([&] { GetQnCtxFromHandle(n.b)->group_index[7] = TAVRO_NONE16; });
    send(&n, hex("04 05 01 94 07 4B 02 10 AA"));
    EXPECT_EQ(delivered(5), 0u);
    EXPECT_TRUE(take_frames(&n).empty());
  });
}

// Receive memory that runs out loses frames (counted); the 100th failure
// in a row resets the board.
TEST(Rcv, TheHundredthAllocationFailureInARowResetsTheBoard) {
  for (int frames : {99, 100}) {
    int r = tavrotest::run_child(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n);
      // Frames above the standard size come from the pool.
      Bytes big = kAckd;
      big.insert(big.end(), 60, 0x11);
      msgInBuffer->limit = msgInBuffer->in_use;
      for (int i = 0; i < frames; ++i) {
        big[7] = uint8_t(i & 0x0F);
        send(&n, big);
        sleep_ms(2);
      }
      if (frames == 99) {
        EXPECT_EQ(GetQnCtxFromHandle(n.b)->stats.counters[2], 99u);
        EXPECT_TRUE(take_frames(&n).empty());
      }
    });
    EXPECT_EQ(r, frames == 100 ? tavrotest::kChildReset : 0) << frames;
  }
}

struct BadCase {
  const char* name;
  Bytes frame;
  uint32_t counted;  // receive errors
};

// Frames to B that are not what they claim: dropped, counted, nothing
// changes and nothing answers.
TEST(Rcv, MalformedFramesAreDroppedAndCounted) {
  const BadCase cases[] = {
      {"ends where its PDU should start", hex("01 09 01 94 01 82 4B"), 1},
      {"shorter than its addresses", hex("01 09 01 94 01"), 0},
      {"M_List longer than the frame", hex("00 09 01 94 01 82 4B 43 05 01"), 1},
      {"unknown TPDU type", hex("01 09 01 94 01 82 4B 33 10 AA"), 1},
      {"unknown SPDU type", hex("01 19 01 94 01 82 4B 53 10"), 1},
      {"repeated as a session PDU", hex("01 19 01 94 01 82 4B 13 10 AA"), 1},
      {"acknowledged without an APDU", hex("01 09 01 94 01 82 4B 03"), 1},
      {"challenge under 8 bytes", hex("00 29 01 94 01 82 4B 83 01 02 03"), 0},
      {"reply under 8 bytes", hex("00 29 01 94 01 82 4B A3 01 02"), 0},
  };
  for (const BadCase& c : cases) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n);
      TavroUnitCtx* dev = GetQnCtxFromHandle(n.b);
      uint32_t records = OssiBufferPoolUsage(msgInBuffer);
      send(&n, c.frame);
      EXPECT_EQ(delivered(10), 0u) << c.name;
      EXPECT_TRUE(take_frames(&n).empty()) << c.name;  // no answer, no service pin message
      EXPECT_EQ(dev->svc.rcv_errors, c.counted) << c.name;
      EXPECT_LE(OssiBufferPoolUsage(msgInBuffer), records + 1) << c.name;
      // B still works.
      send(&n, kAckd);
      EXPECT_EQ(delivered(5), 1u) << c.name;
    });
  }
}

}  // namespace
