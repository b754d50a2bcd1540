// The presentation layer between two nodes: NV updates to every NV and
// alias of a selector, authentication-requiring NVs, merged updates, alias
// fan-out, polls, requests to an offline node, turnarounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/nodedata.h"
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

// An unacknowledged NV update of selector 0x100 from the tap (1/20) to B.
Bytes nv_update(uint8_t value, uint8_t auth_hdr = 0) {
  // The selector travels as 0x80 plus its high bits, then its low byte: 0x100 becomes 81 00. Node
  // numbers also have 0x80 added, so 0x94 is node 20 and 0x82 is node 2. The authenticated form
  // carries auth_hdr just before the selector.
  if (auth_hdr != 0) return {0x01, 0x09, 0x01, 0x94, 0x01, 0x82, 0x4B, auth_hdr, 0x81, 0x00, value};
  return {0x00, 0x39, 0x01, 0x94, 0x01, 0x82, 0x4B, 0x81, 0x00, value};
}

// Sorts the indexes so that the tests do not depend on the order in which the copies are
// delivered. The packets stay unconfirmed and readable; the caller confirms them later.
std::vector<int16_t> nv_indexes(const std::vector<void*>& got) {
  std::vector<int16_t> out;
  for (void* p : got) {
    auto* in = static_cast<TavroMsgIn*>(p);
    EXPECT_EQ(in->head.kind, TAVRO_PK_NV_IN);
    out.push_back(in->nv_index);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void confirm_all(const std::vector<void*>& got) {
  for (void* p : got) EXPECT_EQ(TavroConfirmPacket(p), 0);
}

TEST(Pres, AnUpdateReachesEveryInputNvAndAliasOfItsSelector) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    NvSpec in;
    ASSERT_EQ(make_nv(n.b, in), 0);
    ASSERT_EQ(make_nv(n.b, in), 1);
    NvSpec other;
    other.selector = 0x200;
    ASSERT_EQ(make_nv(n.b, other), 2);
    make_alias(n.b, 0, 2, in);  // NV 2 also hears selector 0x100
    uint32_t records = OssiBufferPoolUsage(msgInBuffer);
    send(&n, nv_update(0x55));
    std::vector<void*> got = packets(10);
    EXPECT_EQ(nv_indexes(got), (std::vector<int16_t>{0, 1, 2}));
    for (void* p : got) EXPECT_EQ(data_of(static_cast<TavroMsgIn*>(p)), Bytes{0x55});
    confirm_all(got);
    sleep_ms(5);
    // One record more than before is allowed, because the receive side may keep a spare for the
    // next frame.
    EXPECT_LE(OssiBufferPoolUsage(msgInBuffer), records + 1);
  });
}

// An NV that wants authenticated updates does not get an unauthenticated
// one; the other NVs of the selector still do.
TEST(Pres, OnlyTheAuthenticatedNvMissesAnUnauthenticatedUpdate) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    NvSpec plain, auth;
    // The authenticated NV gets index 1, between two plain ones, so the test also shows that
    // skipping it does not end the fan-out.
    auth.auth = true;
    ASSERT_EQ(make_nv(n.b, plain), 0);
    ASSERT_EQ(make_nv(n.b, auth), 1);
    ASSERT_EQ(make_nv(n.b, plain), 2);
    send(&n, nv_update(0x55));
    std::vector<void*> got = packets(10);
    EXPECT_EQ(nv_indexes(got), (std::vector<int16_t>{0, 2}));
    confirm_all(got);
  });
}

// A copy for one more NV that cannot be had: that NV misses the update,
// counted as a lost message; the others get theirs.
TEST(Pres, AFanOutCopyThatCannotBeHadIsCountedLost) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    NvSpec in;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(make_nv(n.b, in), i);
    // A frame dropped at once leaves the spare record behind for the next.
    send(&n, hex("01 09 01 94 01 82 4B"));
    sleep_ms(5);
    // With the limit at the current usage no new record can be allocated. The spare record still
    // carries the update to one NV, and the copies for the other two fail: one packet arrives and
    // the lost count is 2.
    msgInBuffer->limit = msgInBuffer->in_use;
    send(&n, nv_update(0x55));
    std::vector<void*> got = packets(10);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(GetQnCtxFromHandle(n.b)->stats.counters[3], 2u);
    // The limit is lifted before the packets are confirmed, so that the rest of the run can
    // allocate again.
    msgInBuffer->limit = 0xFFFFFFFF;
    confirm_all(got);
  });
}

// A's output NV 0 (selector 0x100) bound to B through address entry 0.
struct Bound {
  Nodes n;
  int32_t out = -1;
};
// Gives A an output and B a matching input, both with index 0, so an update of A's NV 0 arrives as
// B's NV 0. Expects an empty Bound, since it starts the nodes itself.
void bind_output(Bound* b, uint8_t service = TAVRO_SVC_ACKD, uint16_t selector = 0x100) {
  start_nodes(&b->n);
  // The entry names B as 1/2; the node number is stored shifted left by one bit.
  make_address(b->n.a, 0, {1, 2 << 1, 0x30, 0x50, 1, 0, 0, 0});
  NvSpec out;
  out.output = true;
  out.addr_index = 0;
  out.service = service;
  out.selector = selector;
  b->out = make_nv(b->n.a, out);
  ASSERT_EQ(b->out, 0);
  NvSpec in;
  in.selector = selector;
  ASSERT_EQ(make_nv(b->n.b, in), 0);
}

// Returns the sent packet so that a test can find its completion by pointer. With flush false the
// packet stays queued, and a later flush sends it together with what follows. Returns null if the
// packet cannot be built.
TavroMsgOut* update(KdiHandle h, int32_t nv, uint8_t value, bool flush = true) {
  TavroMsgOut* m = TavroInitNvOut(h, nullptr, 1, nv);
  if (m == nullptr) return nullptr;
  TavroGetDataPointer(m)[0] = value;
  EXPECT_EQ(TavroSendPacket(m), 0);
  if (flush) TavroFlushPackets();
  return m;
}

TEST(Pres, TwoUpdatesQueuedBeforeTheFirstLeftMerge) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // Entry 0: node 1/9, which does not answer (one retry, 16 ms).
    make_address(n.a, 0, {1, 9 << 1, 0x10, 0x00, 1, 0, 0, 0});
    NvSpec out;
    out.output = true;
    out.addr_index = 0;
    ASSERT_EQ(make_nv(n.a, out), 0);
    // A message to the node first keeps it busy.
    TavroMsgOut* busy = TavroInitMsgOut(n.a, nullptr, 0, 0, 0, 0, 0x10, TAVRO_SVC_ACKD);
    ASSERT_EQ(TavroSendPacket(busy), 0);
    // Not flushed, so the busy message and both updates reach the stack together with the flush of
    // the second. The updates then wait behind the busy message, which gives them time to merge.
    TavroMsgOut* u1 = update(n.a, 0, 0x11, false);
    TavroMsgOut* u2 = update(n.a, 0, 0x22);
    std::vector<void*> got = packets(100);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(busy->status, TAVRO_ST_FAILED);
    EXPECT_EQ(u1->status, TAVRO_ST_FAILED);
    // The second update gives its value to the first and completes with status 7 of its own. The
    // first one is transmitted and gets the real outcome, a failure because nobody answers.
    EXPECT_EQ(u2->status, 7);
    // The update's frames carry the second value.
    std::vector<Bytes> f = take_frames(&n);
    // Two messages go out, each sent once and retried once, which makes four frames: the first two
    // are the busy message and the last two the merged update. The value 0x11 is never
    // transmitted.
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[2], hex("01 09 01 81 01 89 4B 01 81 00 22"));
    EXPECT_EQ(f[3], hex("41 09 01 81 01 89 4B 01 81 00 22"));
    confirm_all(got);
  });
}

TEST(Pres, AnUpdateGoesToEveryAliasAndAFailingOneFailsIt) {
  for (bool alias_ok : {true, false}) {
    // Each case runs on a freshly started stack, so the bindings of the first cannot affect the
    // second.
    run(tavrotest::ports_board(), [&] {
      Bound b;
      bind_output(&b, TAVRO_SVC_UNACKD);
      NvSpec in2;
      in2.selector = 0x200;
      // B's NV 1 listens on the alias's selector 0x200, so its index in the result shows that the
      // alias's copy arrived.
      ASSERT_EQ(make_nv(b.n.b, in2), 1);
      // Entry 1 names the same node as entry 0, so B hears both the NV's own update and the
      // alias's.
      make_address(b.n.a, 1, {1, 2 << 1, 0x00, 0x00, 1, 0, 0, 0});
      NvSpec alias;
      alias.output = true;
      alias.selector = 0x200;
      alias.service = TAVRO_SVC_UNACKD;
      alias.addr_index = alias_ok ? 1 : 2;  // entry 2 is unbound
      make_alias(b.n.a, 0, 0, alias);
      TavroMsgOut* m = update(b.n.a, 0, 0x33);
      std::vector<void*> got = packets(20);
      std::vector<int16_t> at_b;
      bool completed = false;
      for (void* p : got) {
        // B's received updates and A's completion come out together, so the completion is picked
        // out by its pointer and the rest are read as incoming packets.
        if (p == m) {
          completed = true;
        } else {
          at_b.push_back(static_cast<TavroMsgIn*>(p)->nv_index);
        }
      }
      EXPECT_TRUE(completed);
      // The sender sees one completion for all the copies. A failing alias turns it into a failure
      // even though B still received the NV's own update.
      EXPECT_EQ(m->status, alias_ok ? TAVRO_ST_SUCCEEDED : TAVRO_ST_FAILED);
      std::sort(at_b.begin(), at_b.end());
      EXPECT_EQ(at_b, alias_ok ? (std::vector<int16_t>{0, 1}) : (std::vector<int16_t>{0}));
      std::vector<Bytes> f = take_frames(&b.n);
      ASSERT_FALSE(f.empty());
      // The last frame has selector 0x100 (81 00), so the alias's copy goes out ahead of the NV's
      // own.
      EXPECT_EQ(f.back(), hex("00 39 01 81 01 82 4B 81 00 33"));
      confirm_all(got);
      // Confirming the one completion leaves no output packet in use, so the alias copies have
      // been released too.
      EXPECT_EQ(OssiBufferPoolUsage(msgOutBuffer), 0u);
    });
  }
}

TEST(Pres, ASelectorAbove0x3000IsNotSent) {
  // The two sides of the limit: 0x3000 is the highest selector sent and 0x3001 the first one
  // refused.
  for (uint16_t sel : {uint16_t(0x3000), uint16_t(0x3001)}) {
    run(tavrotest::ports_board(), [&] {
      Bound b;
      bind_output(&b, TAVRO_SVC_UNACKD, sel);
      TavroMsgOut* m = update(b.n.a, 0, 0x44);
      std::vector<void*> got = packets(10);
      // In the 0x3000 case B's received update is in the list as well, so the completion is
      // searched for.
      ASSERT_NE(std::find(got.begin(), got.end(), m), got.end());
      std::vector<Bytes> f = take_frames(&b.n);
      if (sel == 0x3000) {
        EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
        // Selector 0x3000 is encoded as 0x80 + 0x30 = B0, then 00.
        EXPECT_EQ(f, std::vector<Bytes>{hex("00 39 01 81 01 82 4B B0 00 44")});
      } else {
        EXPECT_EQ(m->status, TAVRO_ST_FAILED);
        // The refused update fails locally, before any frame is put on the wire.
        EXPECT_TRUE(f.empty());
      }
      confirm_all(got);
    });
  }
}

TEST(Pres, APollIsAnsweredWithTheOutputsValue) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    make_address(n.a, 0, {1, 2 << 1, 0x30, 0x50, 1, 0, 0, 0});
    NvSpec in;
    // Here the input NV has the address entry, since the polling side must know whom to ask.
    in.addr_index = 0;
    ASSERT_EQ(make_nv(n.a, in), 0);
    NvSpec out;
    out.output = true;
    ASSERT_EQ(make_nv(n.b, out), 0);
    TavroMsgOut* m = TavroInitNvReqOut(n.a, nullptr, 0, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(TavroSendPacket(m), 0);
    TavroFlushPackets();
    auto* poll = static_cast<TavroMsgIn*>(next_packet(20));
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(poll->head.kind, TAVRO_PK_NVPOLL_IN);
    EXPECT_EQ(poll->nv_index, 0);
    TavroRespOut* r = TavroAllocNvRespOut(poll, 1);
    ASSERT_NE(r, nullptr);
    TavroGetDataPointer(r)[0] = 0x66;
    // Confirming the poll is what sends the attached response, so the value has to be written
    // before this.
    ASSERT_EQ(TavroConfirmPacket(poll), 0);
    std::vector<void*> got = packets(20);
    ASSERT_EQ(got.size(), 2u);
    auto* resp = static_cast<TavroMsgIn*>(got[0]);
    EXPECT_EQ(resp->head.kind, TAVRO_PK_NVRESP_IN);
    EXPECT_EQ(resp->nv_index, 0);
    // The response points back to the poll it answers and is delivered ahead of that poll's
    // completion.
    EXPECT_EQ(resp->request, m);
    EXPECT_EQ(data_of(resp), Bytes{0x66});
    EXPECT_EQ(got[1], m);
    EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
    // The poll carries C1 00 where the response has 81 00: the same selector with 0x40 added to
    // its first byte. The byte before it goes from 00 in the poll to 20 in the response.
    EXPECT_EQ(take_frames(&n), (std::vector<Bytes>{hex("01 19 01 81 01 82 4B 00 C1 00"),
                                                   hex("00 19 01 82 01 81 4B 20 81 00 66")}));
    confirm_all(got);
  });
}

TEST(Pres, AnOfflineNodeAnswersRequestsEmptyAndDropsMessages) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // From here on B answers for itself, and nothing is passed up to the application.
    on_stack([&] { TavroSetNodeState(GetQnCtxFromHandle(n.b), TAVRO_NODE_HARD_OFFLINE); });
    send(&n, hex("01 19 01 94 01 82 4B 01 20 01"));  // an application request
    send(&n, hex("01 19 01 94 01 82 4B 02 45 01"));  // a foreign frame
    sleep_ms(5);
    send(&n, hex("01 09 01 94 01 82 4B 03 10 01"));  // a message: taken, dropped
    sleep_ms(5);
    EXPECT_TRUE(packets(10).empty());
    // The first two frames are empty answers: code 0x20 gets 3F and code 0x45 gets 4F. The third
    // only acknowledges the message, so its sender sees a delivery although the data is dropped.
    // In each, the byte after 4B is the request's plus 0x20, so 01, 02 and 03 become 21, 22 and
    // 23.
    EXPECT_EQ(take_frames(&n), (std::vector<Bytes>{hex("00 19 01 82 01 94 4B 21 3F"), hex("00 19 01 82 01 94 4B 22 4F"),
                                                   hex("00 09 01 82 01 94 4B 23")}));
  });
}

TEST(Pres, AnUnconfiguredNodeSendsOnlyToItself) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    NodeCfg a;
    a.configured = false;
    start_nodes(&n, a);
    // The target is B, another node, so the message fails on A without reaching the wire.
    TavroMsgOut* lost = send_msg(n.a, TAVRO_SVC_ACKD, 1, 2, 0x10, {1});
    ASSERT_EQ(next_packet(10), lost);
    EXPECT_EQ(lost->status, TAVRO_ST_FAILED);
    TavroConfirmPacket(lost);
    // A request to itself: an unconfigured node answers it empty, locally.
    TavroMsgOut* q = send_to(n.a, TAVRO_SVC_REQUEST, {0, 1}, 0x20, {3});
    std::vector<void*> got = packets(10);
    ASSERT_EQ(got.size(), 2u);
    auto* resp = static_cast<TavroMsgIn*>(got[0]);
    EXPECT_EQ(resp->head.kind, TAVRO_PK_RESP_IN);
    // The same empty answer that an offline node gives to an application request. The test
    // confirms no request here, because none was delivered to it.
    EXPECT_EQ(resp->code, 0x3F);
    EXPECT_EQ(resp->request, q);
    EXPECT_EQ(got[1], q);
    EXPECT_EQ(q->status, TAVRO_ST_SUCCEEDED);
    confirm_all(got);
    // Covers both halves: neither the refused message nor the request to itself produced a frame.
    EXPECT_TRUE(take_frames(&n).empty());
  });
}

TEST(Pres, TurnaroundMessagesAndRequestsReachTheNodeItself) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // The address {0, 1} means the sending node itself, so one node plays both the sender and the
    // receiver.
    TavroMsgOut* m = send_to(n.a, TAVRO_SVC_ACKD, {0, 1}, 0x10, {2});
    std::vector<void*> got = packets(10);
    // The delivered message comes first and the completion of the sent packet second.
    ASSERT_EQ(got.size(), 2u);
    auto* in = static_cast<TavroMsgIn*>(got[0]);
    EXPECT_EQ(in->code, 0x10);
    EXPECT_EQ(data_of(in), Bytes{2});
    EXPECT_EQ(in->addr_byte >> 2, 4);  // local
    EXPECT_EQ(got[1], m);
    EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
    confirm_all(got);
    TavroMsgOut* q = send_to(n.a, TAVRO_SVC_REQUEST, {0, 1}, 0x20, {3});
    auto* req = static_cast<TavroMsgIn*>(next_packet(10));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->head.kind, TAVRO_PK_REQ_IN);
    TavroRespOut* r = TavroAllocRespOut(req, 1, 0x21);
    TavroGetDataPointer(r)[0] = 0x77;
    // As with a remote request, the confirm sends the response. It then returns to the same node
    // as an incoming packet, followed by the request's completion.
    ASSERT_EQ(TavroConfirmPacket(req), 0);
    got = packets(10);
    ASSERT_EQ(got.size(), 2u);
    auto* resp = static_cast<TavroMsgIn*>(got[0]);
    EXPECT_EQ(resp->head.kind, TAVRO_PK_RESP_IN);
    EXPECT_EQ(resp->code, 0x21);
    EXPECT_EQ(data_of(resp), Bytes{0x77});
    EXPECT_EQ(resp->request, q);
    EXPECT_EQ(got[1], q);
    EXPECT_EQ(q->status, TAVRO_ST_SUCCEEDED);
    confirm_all(got);
    // Confirmed without a response: the request fails at once, without
    // waiting for a batch of confirmations.
    q = send_to(n.a, TAVRO_SVC_REQUEST, {0, 1}, 0x20, {4});
    req = static_cast<TavroMsgIn*>(next_packet(10));
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(TavroConfirmPacket(req), 0);
    // The window is only 2 ms, so a completion held back for further confirmations would miss it.
    ASSERT_EQ(next_packet(2), q);
    EXPECT_EQ(q->status, TAVRO_ST_FAILED);
    TavroConfirmPacket(q);
    EXPECT_TRUE(take_frames(&n).empty());
    sleep_ms(5);
    // The one response allocated above must be back in the pool; the request confirmed without a
    // response never took one.
    EXPECT_EQ(OssiBufferPoolUsage(respOutBuffer), 0u);
  });
}

}  // namespace
