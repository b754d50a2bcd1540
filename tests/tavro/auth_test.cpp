// Authentication: the reply transform on worked vectors, the challenge and
// reply frames, a retry while challenged, a wrong reply, and two nodes
// with equal and unequal keys.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tavro/auth.h"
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

// Takes the challenge, the key and the APDU in that order. The raw pointers carry no lengths for
// the first two: h must hold 8 bytes and k 6, as in each call here.
Bytes transform(const Bytes& h, const Bytes& k, const Bytes& m) {
  Bytes out(8);
  TavroAuthTransform(h.data(), k.data(), m.data(), uint32_t(m.size()), out.data());
  return out;
}

TEST(Auth, TheReplyTransformOnWorkedVectors) {
  const Bytes h = hex("01 02 03 04 05 06 07 08");
  const Bytes k = hex("11 22 33 44 55 66");
  // An empty APDU still takes one pass of 48 steps.
  EXPECT_EQ(transform(h, Bytes(6, 0), {}), hex("46 98 FE 4F 3C A8 A9 C8"));
  EXPECT_EQ(transform(h, k, hex("10 AA")), hex("EE 6B 16 74 8F AB E3 59"));
  EXPECT_EQ(transform(h, k, hex("81 00 55")), hex("5A 57 FD A7 E0 E4 80 CC"));
  // 50 bytes: a second pass for the last two.
  Bytes m;
  for (int i = 0; i < 50; ++i) m.push_back(uint8_t(i));
  EXPECT_EQ(transform(hex("F0 0F A5 5A FF 00 80 01"), Bytes(6, 0xFF), m), hex("0E DB 32 9B 37 8B 5E D7"));
}

const Bytes kKey = hex("11 22 33 44 55 66");

// A node in subnet 1. The copy is bounded by the length of key alone, so key must not be longer
// than c.key.
NodeCfg keyed(uint8_t node, const Bytes& key) {
  NodeCfg c{1, node};
  std::copy(key.begin(), key.end(), c.key.begin());
  return c;
}

// B (key 11..66) gets an authenticated ACKD from the tap (1/20).
TEST(Auth, AChallengeTheSameForARetryAndAReplyThatPassesOrFails) {
  for (bool good : {true, false}) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n, {}, keyed(2, kKey));
      // From 1/20 (01 94, the node with its top bit set) to 1/2 (01 82) in domain 4B. In 85 the
      // top bit asks for authentication and the rest is transaction 5; the APDU is 10 AA.
      const Bytes msg = hex("01 09 01 94 01 82 4B 85 10 AA");
      send(&n, msg);
      sleep_ms(5);
      std::vector<Bytes> f = take_frames(&n);
      ASSERT_EQ(f.size(), 1u);
      // 8 bytes of header, which repeat the 85 of the message, then the 8 bytes of the challenge.
      ASSERT_EQ(f[0].size(), 16u);
      EXPECT_EQ(Bytes(f[0].begin(), f[0].begin() + 8), hex("00 29 01 82 01 94 4B 85"));
      const Bytes challenge(f[0].begin() + 8, f[0].end());
      EXPECT_EQ(next_packet(0), nullptr);  // nothing before the reply
      send(&n, msg);  // a retry while challenged: the same challenge
      sleep_ms(5);
      EXPECT_EQ(take_frames(&n), std::vector<Bytes>{f[0]});
      // The transform runs over the APDU alone, without the header in front of it. One flipped bit
      // in the result is enough to make the reply fail.
      Bytes reply = transform(challenge, kKey, hex("10 AA"));
      if (!good) reply[3] ^= 0x01;
      // A5 is the challenge's 85 with 0x20 added, which marks a reply; transaction 5 ties it to
      // the message that is waiting.
      Bytes r = hex("00 29 01 94 01 82 4B A5");
      r.insert(r.end(), reply.begin(), reply.end());
      send(&n, r);
      auto* in = static_cast<TavroMsgIn*>(next_packet(5));
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(in->authenticated, good ? 1 : 0);
      EXPECT_EQ(data_of(in), Bytes{0xAA});
      // The application takes unauthenticated messages too: acknowledged.
      EXPECT_EQ(take_frames(&n), std::vector<Bytes>{hex("00 09 01 82 01 94 4B 25")});
      TavroUnitCtx* dev = GetQnCtxFromHandle(n.b);
      // Two challenge frames went out but one challenge was made: the retry got the stored one
      // again, so a reply to either frame fits.
      EXPECT_EQ(dev->svc.challenges, 1u);
      EXPECT_EQ(dev->svc.auth_failures, good ? 0u : 1u);
      TavroConfirmPacket(in);
    });
  }
}

TEST(Auth, AGroupChallengeAndReplyCarryTheGroup) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n, {}, keyed(2, kKey));
    // Makes B member 3 (stored as 3 << 2) of group 7. Both numbers come back as 07 03 in the
    // challenge and in the acknowledgement.
    make_address(n.b, 0, {128, 3 << 2, 0x00, 0x05, 7, 5, 0, 0});
    // The destination is the single byte 07, the group. 82 is the authentication bit with
    // transaction 2.
    send(&n, hex("04 05 01 94 07 4B 82 10 AA"));
    sleep_ms(5);
    std::vector<Bytes> f = take_frames(&n);
    ASSERT_EQ(f.size(), 1u);
    // 10 bytes of header, 8 of challenge and the group in the last byte, so the challenge must be
    // cut out by position and not taken up to the end.
    ASSERT_EQ(f[0].size(), 19u);
    EXPECT_EQ(Bytes(f[0].begin(), f[0].begin() + 10), hex("00 29 01 02 01 94 07 03 4B 42"));
    EXPECT_EQ(f[0].back(), 0x07);
    const Bytes challenge(f[0].begin() + 10, f[0].begin() + 18);
    // The reply goes to node 1/2 and not to the group, so its header does not name the group; the
    // 07 appended below does. 62 is the 42 of the challenge with 0x20 added.
    Bytes r = hex("00 29 01 94 01 82 4B 62");
    Bytes reply = transform(challenge, kKey, hex("10 AA"));
    r.insert(r.end(), reply.begin(), reply.end());
    r.push_back(0x07);
    send(&n, r);
    auto* in = static_cast<TavroMsgIn*>(next_packet(5));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->authenticated, 1);
    EXPECT_EQ(take_frames(&n), std::vector<Bytes>{hex("00 09 01 02 01 94 07 03 4B 22")});
    TavroConfirmPacket(in);
  });
}

// The unequal key differs in every byte: keys one bit apart give the same
// reply to one random challenge in 256, which the transform allows.
TEST(Auth, TwoNodesWithEqualAndUnequalKeys) {
  for (bool equal : {true, false}) {
    run(tavrotest::ports_board(), [&] {
      Nodes n;
      start_nodes(&n, keyed(1, kKey), keyed(2, equal ? kKey : hex("EE DD CC BB AA 99")));
      TavroMsgOut* m = send_msg(n.a, TAVRO_SVC_ACKD, 1, 2, 0x10, {0xAA}, 3, 5, 0, 1);
      std::vector<void*> got = packets(100);
      ASSERT_EQ(got.size(), 2u);
      auto* in = static_cast<TavroMsgIn*>(got[0]);
      EXPECT_EQ(in->head.kind, TAVRO_PK_MSG_IN);
      EXPECT_EQ(in->authenticated, equal ? 1 : 0);
      EXPECT_EQ(got[1], m);
      EXPECT_EQ(m->status, TAVRO_ST_SUCCEEDED);
      // The message, the challenge, the reply, the acknowledgement.
      std::vector<Bytes> f = take_frames(&n);
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(f[0], hex("01 09 01 81 01 82 4B 80 10 AA"));
      EXPECT_EQ(Bytes(f[1].begin(), f[1].begin() + 8), hex("00 29 01 82 01 81 4B 80"));
      EXPECT_EQ(Bytes(f[2].begin(), f[2].begin() + 8), hex("00 29 01 81 01 82 4B A0"));
      EXPECT_EQ(f[3], hex("00 09 01 82 01 81 4B 20"));
      for (void* p : got) TavroConfirmPacket(p);
    });
  }
}

// An NV that takes only authenticated updates leaves a failed one not
// taken: no acknowledgement claims it arrived, and the sender fails.
TEST(Auth, AFailedReplyToAnAuthenticatedNvIsNotAcknowledged) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n, keyed(1, hex("01 01 01 01 01 01")), keyed(2, kKey));
    NvSpec in;
    in.auth = true;
    ASSERT_EQ(make_nv(n.b, in), 0);
    // Points at subnet 1, node 2 (stored as 2 << 1) with one retry, hence the two rounds counted
    // below.
    make_address(n.a, 0, {1, 2 << 1, 0x10, 0x00, 1, 0, 0, 0});
    NvSpec out;
    out.output = true;
    out.auth = true;
    out.addr_index = 0;
    ASSERT_EQ(make_nv(n.a, out), 0);
    TavroMsgOut* m = TavroInitNvOut(n.a, nullptr, 1, 0);
    ASSERT_NE(m, nullptr);
    TavroGetDataPointer(m)[0] = 0x55;
    ASSERT_EQ(TavroSendPacket(m), 0);
    TavroFlushPackets();
    // An update taken by B would be handed over here ahead of m, so this also checks that B
    // delivered nothing.
    ASSERT_EQ(next_packet(200), m);
    EXPECT_EQ(m->status, TAVRO_ST_FAILED);
    // Twice: the update, a challenge, a reply; no acknowledgement.
    std::vector<Bytes> f = take_frames(&n);
    EXPECT_EQ(f.size(), 6u);
    for (const Bytes& x : f) EXPECT_NE(x, hex("00 09 01 82 01 81 4B 20"));
    // Each of the two wrong replies counts as a failure, while the retry reuses the challenge of
    // the first round: 2 failures, 1 challenge.
    EXPECT_EQ(GetQnCtxFromHandle(n.b)->svc.auth_failures, 2u);
    EXPECT_EQ(GetQnCtxFromHandle(n.b)->svc.challenges, 1u);
    TavroConfirmPacket(m);
  });
}

TEST(Auth, AChallengeForAnUnauthenticatedTransactionGetsNoReply) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n, keyed(1, kKey));
    // No node 1/9 was started, so nothing acknowledges the message and the transaction is still
    // open when the challenge arrives.
    TavroMsgOut* m = send_msg(n.a, TAVRO_SVC_ACKD, 1, 9, 0x10, {0xAA}, 1, 8);
    sleep_ms(5);
    // Drops the message's own frame, so that the check for silence below sees only what follows
    // the challenge.
    take_frames(&n);
    // Looks like a challenge from 1/9 to A for transaction 0, the open one. Only the missing
    // authentication request on A's side is left as a reason not to reply.
    send(&n, hex("00 29 01 89 01 81 4B 80 01 02 03 04 05 06 07 08"));
    sleep_ms(5);
    EXPECT_TRUE(take_frames(&n).empty());
    // Waits until the tries have run out and the stack gives m back; it must not be confirmed
    // while it is still being sent.
    ASSERT_EQ(next_packet(600), m);
    TavroConfirmPacket(m);
  });
}

}  // namespace
