// Frames on the wire between two nodes: headers, address formats and
// backlogs, acknowledgements, the chip refusing a frame, transaction ids
// and their records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/tavro/tcs.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;
using tavrotest::run;
using tavrotest::sleep_ms;

// Counts frames sent and refused per device.
uint32_t g_sent[2];
uint32_t g_refused[2];
uint32_t g_refused_result;
// Returns 1 for the two events it counts and 0 for others. Only the refusal event makes it read
// arg, taken there as the frame record whose kdi_result is kept; a later refusal on either device
// overwrites it.
int count_frames(uint32_t event, void* arg, uintptr_t user) {
  if (event == TAVRO_EXT_FRAME_SENT) ++g_sent[user];
  if (event == TAVRO_EXT_XMIT_ERROR) {
    ++g_refused[user];
    g_refused_result = static_cast<TavroExtFrame*>(arg)->kdi_result;
  }
  return event == TAVRO_EXT_FRAME_SENT || event == TAVRO_EXT_XMIT_ERROR ? 1 : 0;
}
// Acts on the init event alone and hooks count_frames to both devices, passing the device number
// as user so that each device counts in its own slot.
int register_counters(uint32_t event, void*, uintptr_t) {
  if (event != TAVRO_EXT_INIT) return 0;
  TavroExtModuleRegisterDevice(0, count_frames, 0);
  TavroExtModuleRegisterDevice(1, count_frames, 1);
  return 0;
}

TEST(Wire, AnAcknowledgedMessageIsDeliveredOnceAndAcknowledged) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    g_sent[0] = g_sent[1] = 0;
    ASSERT_EQ(TavroExtModuleRegister(register_counters, 0, 0), 0);
    TavroMsgOut* m = send_msg(n.a, TAVRO_SVC_ACKD, 1, 2, 0x10, {0xAA});
    ASSERT_NE(m, nullptr);
    auto* in = static_cast<TavroMsgIn*>(next_packet());
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->head.kind, TAVRO_PK_MSG_IN);
    EXPECT_EQ(in->code, 0x10);
    EXPECT_EQ(in->service, TAVRO_SVC_ACKD);
    EXPECT_EQ(in->src_subnet, 1);
    EXPECT_EQ(in->src_node, 1 << 1);
    EXPECT_EQ(in->addr_byte, 2 << 2);  // subnet/node on domain 0
    EXPECT_EQ(data_of(in), Bytes{0xAA});
    // The indication at node B is expected first; the second packet is the very message node A
    // sent, handed back with its status.
    void* done = next_packet();
    ASSERT_EQ(done, m);
    EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
    // First frame: backlog 1, format 09, source 1/1 as 01 81, destination 1/2 as 01 82, domain 4B,
    // transport header 00 (acknowledged, id 0), code, data. The acknowledgement swaps source and
    // destination and has backlog 0 and header 20 with the same id.
    EXPECT_EQ(take_frames(&n), (std::vector<Bytes>{hex("01 09 01 81 01 82 4B 00 10 AA"), hex("00 09 01 82 01 81 4B 20")}));
    // Device event 4 once per frame, the acknowledgement included.
    EXPECT_EQ(g_sent[0], 1u);
    EXPECT_EQ(g_sent[1], 1u);
    EXPECT_EQ(TavroConfirmPacket(in), 0);
    EXPECT_EQ(TavroConfirmPacket(m), 0);
  });
}

struct FrameCase {
  const char* name;
  uint8_t service;
  Bytes dest;  // the explicit address
  uint8_t priority;
  const char* frame;  // the first frame node A sends; "" none
  uint8_t status;     // its completion
};

// Node A (1/1 of domain 4B) sends code 0x10 with one data byte 0xAA.
TEST(Wire, FramesAsBuiltPerAddressTypeAndService) {
  // The first byte carries priority in bit 7 and the backlog in the low six bits, so backlog 1
  // with priority is 81 and 63 is 3F. An explicit address starts with its type, or with 128 for a
  // group, whose number and size end it. Node 9 does not exist here, so acknowledged messages to
  // it get no answer and end with 8, while unacknowledged and repeated ones end with 9 once sent.
  const FrameCase cases[] = {
      {"subnet/node acknowledged", TAVRO_SVC_ACKD, {1, 9 << 1, 0x00, 0x00, 1}, 0, "01 09 01 81 01 89 4B 00 10 AA", 8},
      {"priority", TAVRO_SVC_ACKD, {1, 9 << 1, 0x00, 0x00, 1}, 1, "81 09 01 81 01 89 4B 00 10 AA", 8},
      {"repeated, retry 2: backlog 1 AND 2", TAVRO_SVC_REPEATED, {1, 9 << 1, 0x20, 0x00, 1}, 0,
       "00 09 01 81 01 89 4B 10 10 AA", 9},
      {"repeated, retry 3: backlog 1", TAVRO_SVC_REPEATED, {1, 9 << 1, 0x30, 0x00, 1}, 0,
       "01 09 01 81 01 89 4B 10 10 AA", 9},
      {"unique id", TAVRO_SVC_ACKD, {2, 0, 0x00, 0x00, 3, 0x00, 0x0C, 0x4A, 0x99, 0x88, 0x77}, 0,
       "01 0D 01 81 03 00 0C 4A 99 88 77 4B 00 10 AA", 8},
      {"broadcast unacknowledged", TAVRO_SVC_UNACKD, {3, 0, 0, 0, 0}, 0, "00 31 01 81 00 4B 10 AA", 9},
      {"broadcast request, count 0: backlog 15", TAVRO_SVC_REQUEST, {3, 0, 0, 0, 0}, 0, "0F 11 01 81 00 4B 00 10 AA",
       8},
      {"broadcast request, count 5", TAVRO_SVC_REQUEST, {3, 5 << 2, 0, 0, 2}, 0, "05 11 01 81 02 4B 00 10 AA", 8},
      {"responses collected, count 0: backlog 63", TAVRO_SVC_REQUEST, {127, 0, 0, 0, 0}, 0,
       "3F 11 01 81 00 4B 00 10 AA", 8},
      {"group of 0, unacknowledged: backlog 0", TAVRO_SVC_UNACKD, {128, 0, 0, 0, 5, 0}, 0, "00 35 01 81 05 4B 10 AA", 9},
      {"group of 4, acknowledged: backlog 3", TAVRO_SVC_ACKD, {128, 0, 0, 0, 5, 4}, 0, "03 05 01 81 05 4B 00 10 AA",
       8},
      {"group of 0, acknowledged: refused", TAVRO_SVC_ACKD, {128, 0, 0, 0, 5, 0}, 0, "", 8},
      {"broadcast, acknowledged: refused", TAVRO_SVC_ACKD, {3, 0, 0, 0, 0}, 0, "", 8},
      {"responses collected, not a request: refused", TAVRO_SVC_UNACKD, {127, 0, 0, 0, 0}, 0, "", 8},
      {"unknown address type: refused", TAVRO_SVC_UNACKD, {9, 0, 0, 0, 0}, 0, "", 8},
  };
  // Each case gets a fresh board, so its first transaction id is 0 and the expected frames need no
  // running count.
  for (const FrameCase& c : cases) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n);
      TavroMsgOut* m = send_to(n.a, c.service, c.dest, 0x10, {0xAA}, c.priority);
      ASSERT_NE(m, nullptr) << c.name;
      // Node B may receive a broadcast too.
      std::vector<void*> got = packets(200);
      ASSERT_NE(std::find(got.begin(), got.end(), m), got.end()) << c.name;
      EXPECT_EQ(m->status, c.status) << c.name;
      std::vector<Bytes> f = take_frames(&n);
      if (c.frame[0] == '\0') {
        EXPECT_TRUE(f.empty()) << c.name;
      } else {
        ASSERT_FALSE(f.empty()) << c.name;
        EXPECT_EQ(f[0], hex(c.frame)) << c.name;
      }
      for (void* p : got) TavroConfirmPacket(p);
    });
  }
}

// The low two bits of the second byte tell the domain length: 0, 2 and 3 stand for zero, three and
// six bytes, and 1 for the one byte used elsewhere. Only that many leading bytes of the configured
// domain go into the frame, so length 3 sends 4B 01 02.
TEST(Wire, DomainLengthsOfZeroThreeAndSixBytes) {
  struct Case {
    uint8_t length;
    const char* frame;
  };
  const Case cases[] = {{0, "00 30 01 81 02 10 AA"}, {3, "00 32 01 81 02 4B 01 02 10 AA"},
                        {6, "00 33 01 81 02 4B 01 02 03 04 05 10 AA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.length));
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      NodeCfg a;
      a.domain = {0x4B, 1, 2, 3, 4, 5};
      a.domain_length = c.length;
      start_nodes(&n, a);
      TavroMsgOut* m = send_to(n.a, TAVRO_SVC_UNACKD, {3, 0, 0, 0, 2}, 0x10, {0xAA});
      ASSERT_EQ(next_packet(200), m);
      EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
      std::vector<Bytes> f = take_frames(&n);
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0], hex(c.frame));
      TavroConfirmPacket(m);
    });
  }
}

// A frame the chip cannot take fails on its own: the message completes
// with 8, the device reports it on the bus and counts it, the board stays.
TEST(Wire, AFrameTooBigForTheChipFailsAloneAndTheBoardStays) {
  tavrotest::StopSeen st = run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    g_refused[0] = 0;
    ASSERT_EQ(TavroExtModuleRegister(register_counters, 0, 0), 0);
    TavroUnitCtx* dev = GetQnCtxFromHandle(n.a);
    // The data alone is made as long as this configured value, so the headers push the frame
    // beyond it.
    uint32_t normal = dev->node.kdi.cfg.W(17);
    ASSERT_GT(normal, 0u);
    Bytes big(normal, 0x55);
    TavroMsgOut* m = send_to(n.a, TAVRO_SVC_UNACKD, {3, 0, 0, 0, 0}, 0x10, big);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(next_packet(200), m);
    EXPECT_EQ(m->status, TAVRO_ST_FAILED);
    EXPECT_EQ(g_refused[0], 1u);
    EXPECT_EQ(g_refused_result, KDI_ERROR_BUFFER_SIZE);
    EXPECT_EQ(dev->svc.xmt_errors, 1u);
    EXPECT_TRUE(take_frames(&n).empty());
    TavroConfirmPacket(m);
    // The node goes on sending.
    m = send_to(n.a, TAVRO_SVC_UNACKD, {3, 0, 0, 0, 0}, 0x10, {1});
    ASSERT_EQ(next_packet(200), m);
    EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
    TavroConfirmPacket(m);
  });
  // A board that ran to the end may still report a stop, but only an ordinary shutdown is
  // accepted.
  EXPECT_TRUE(!st.stopped || st.why == cpu::Stop::Shutdown);
}

// ---- transaction ids ---------------------------------------------------------------

// A frame from node 1/1 to subnet/node s/n (the part that names it).
Bytes to_node(uint8_t subnet, uint8_t node) { return {0x01, 0x09, 1, 0x81, subnet, uint8_t(0x80 | node), 0x4B}; }
Bytes to_group(uint8_t group) { return {0x03, 0x05, 1, 0x81, group, 0x4B}; }

// NewTrans opens a transaction to the frame's destination and returns its id; TransDone closes it,
// and until then the same destination and priority get -1. The calls run on the stack task, and
// the results are compared as one list at the end.
TEST(Wire, TransactionIdsCycleAndNeverRepeatADestinationsLast) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroUnitCtx* dev = GetQnCtxFromHandle(n.a);
    std::vector<int> tids;
    on_stack([&] {
      Bytes x = to_node(1, 9), y = to_node(1, 10), g = to_group(7);
      // The first is 0, then 1-15 and never 0 again.
      for (int i = 0; i < 17; ++i) {
        tids.push_back(NewTrans(x.data(), 0, dev));
        TransDone(x.data(), 0, dev);
      }
      // x's last TID is 1; fourteen others bring the counter to 15, and
      // the next, 1, is x's last: x gets 2.
      for (int i = 0; i < 14; ++i) {
        NewTrans(y.data(), 0, dev);
        TransDone(y.data(), 0, dev);
      }
      // Stays open, so that the next call on priority 0 finds x busy and gets -1.
      tids.push_back(NewTrans(x.data(), 0, dev));
      // Busy on priority 0, free on priority 1 (a counter of its own).
      tids.push_back(NewTrans(x.data(), 0, dev));
      tids.push_back(NewTrans(x.data(), 1, dev));
      TransDone(x.data(), 0, dev);
      TransDone(x.data(), 1, dev);
      // A group counts on its own record.
      tids.push_back(NewTrans(g.data(), 0, dev));
      TransDone(g.data(), 0, dev);
      tids.push_back(NewTrans(g.data(), 0, dev));
      TransDone(g.data(), 0, dev);
    });
    // The loop gives 0 to 15 and then 1; after it come 2 for x, -1 for busy, 0 on priority 1, and
    // 0 and 1 for the group.
    EXPECT_EQ(tids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1, 2, -1, 0, 0, 1}));
  });
}

TEST(Wire, TransactionRecordsAreSharedAndRecycledAfter24Seconds) {
  run(tavrotest::ports_board(), [] {
    // Two records serve both devices, so one open transaction on each uses them up.
    ASSERT_EQ(tavrotest::start_stack(2, [](TavroInitParams& p) { p.w[TAVRO_IP_TRANSACTIONS] = 2; }), 0);
    KdiHandle a = tavrotest::start_port("KdiPort1");
    KdiHandle b = tavrotest::start_port("KdiPort2");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    TavroUnitCtx* da = GetQnCtxFromHandle(a);
    TavroUnitCtx* db = GetQnCtxFromHandle(b);
    int r[4] = {};
    on_stack([&] {
      Bytes x = to_node(1, 9), y = to_node(1, 10), z = to_node(1, 11);
      r[0] = NewTrans(x.data(), 0, da);
      r[1] = NewTrans(y.data(), 0, db);  // the second record, from another device
      TransDone(x.data(), 0, da);
      // -2 means that no record could be had, unlike -1, which means that the destination is busy.
      // It counts in no_record of the device that asked.
      r[2] = NewTrans(z.data(), 0, da);  // x ended just now: not yet recycled
    });
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2], -2);
    EXPECT_EQ(da->svc.no_record, 1u);
    sleep_ms(24001);
    on_stack([&] {
      Bytes z = to_node(1, 11);
      r[3] = NewTrans(z.data(), 0, da);
    });
    EXPECT_GE(r[3], 0);
    // Only x's record can be reused, since y's transaction is still open. Reuse counts as recycled
    // and not as taken, which leaves one taken record on each device.
    EXPECT_EQ(da->svc.recs_recycled, 1u);
    EXPECT_EQ(da->svc.recs_taken, 1u);
    EXPECT_EQ(db->svc.recs_taken, 1u);
  });
}

// Without a record a message fails at once.
TEST(Wire, AMessageWithoutATransactionRecordFails) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    ASSERT_NO_FATAL_FAILURE(start_nodes(&n));
    on_stack([&] {
      // Every record in use by other destinations.
      TavroUnitCtx* dev = GetQnCtxFromHandle(n.a);
      // Each i names another destination: 250 gives subnet 4, node 51. Subnets start at 2, so 1/2
      // is not among them, and without TransDone the records stay in use.
      for (uint32_t i = 0; i < iMaxTransactionSpaces; ++i) {
        Bytes f = to_node(uint8_t(2 + i / 100), uint8_t(1 + i % 100));
        NewTrans(f.data(), 0, dev);
      }
    });
    TavroMsgOut* m = send_msg(n.a, TAVRO_SVC_ACKD, 1, 2, 0x10, {1});
    ASSERT_EQ(next_packet(50), m);
    EXPECT_EQ(m->status, TAVRO_ST_FAILED);
    EXPECT_TRUE(take_frames(&n).empty());
    TavroConfirmPacket(m);
  });
}

}  // namespace
