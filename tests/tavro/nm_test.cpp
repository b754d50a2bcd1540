// Network management of node B (1/2 of domain 4B) from the tap (1/20):
// the commands and their answers, the ones not answered, the domain of
// reception, NV configurations, node modes, authentication, the service
// pin message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/hw/quenel.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;
using tavrotest::run;
using tavrotest::sleep_ms;

TavroUnitCtx* dev_b(const Nodes& n) { return GetQnCtxFromHandle(n.b); }

// One request and its outcome. An error code of 0 means that the code is not compared, not that it
// must be 0.
struct NmCase {
  const char* name;
  Bytes apdu;
  Bytes answer;  // empty: none
  uint8_t last_error;
};

TEST(Nm, CommandsAnswerWithTheirCodesAndRefuseShortOrBadRequests) {
  // A whole domain record: six id bytes, subnet, node with its high bit set, id length and six key
  // bytes.
  const Bytes d15 = hex("4B 00 00 00 00 00 01 82 01 00 00 00 00 00 00");
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The cases run in this order on one node, and the end depends on it: Query ID 1 stays
  // unanswered until Respond to Query has been sent, so the last three must stay last. In the NV
  // Config case FF announces a two-byte index; 00 7C is 124.
  const NmCase cases[] = {
      {"Query ID 0 of a configured node", hex("61 00"), {}, 0},
      {"Query ID 1 while the node does not respond to queries", hex("61 01"), {}, 0},
      {"Query ID 3", hex("61 03"), hex("01"), 0},
      {"Query ID without a selector", hex("61"), hex("01"), 0},
      {"Respond to Query without its flag", hex("62"), hex("02"), 0},
      {"Update Domain of 15 bytes", with(hex("63"), Bytes(d15.begin(), d15.end() - 1)), hex("03"), 0},
      {"Update Domain index 2", with(hex("63 02"), d15), hex("03"), 138},
      {"Update Domain length 2", with(hex("63 01"), hex("4D 00 00 00 00 00 01 82 02 00 00 00 00 00 00")), hex("03"), 0},
      {"Update Key of 6 bytes", hex("65 00 01 02 03 04 05"), hex("05"), 0},
      {"Update Key of a domain the node does not have", hex("65 05 01 01 01 01 01 01"), hex("05"), 138},
      {"Update Address index 15", hex("66 0F 01 82 00 00 01"), hex("06"), 141},
      {"Update Address of 5 bytes", hex("66 00 01 82 00 00"), hex("06"), 0},
      {"Query Address index 15", hex("67 0F"), hex("07"), 141},
      {"Query NV Config of an undefined NV", hex("68 00"), hex("08"), 147},
      {"Query NV Config past the aliases", hex("68 FF 00 7C"), hex("08"), 147},
      {"Update Group Address of a group without entry", hex("69 85 00 00 00 09"), hex("09"), 0},
      {"Update Group Address of 4 bytes", hex("69 85 00 00 00"), hex("09"), 0},
      {"Query Domain index 2", hex("6A 02"), hex("0A"), 138},
      {"Update NV Config of 3 bytes", hex("6B 00 00 00"), hex("0B"), 0},
      {"Change State without the state", hex("6C 03"), hex("0C"), 0},
      {"Read Memory of 3 bytes", hex("6D 00 F0 00"), hex("0D"), 0},
      {"Write Memory of 4 bytes", hex("6E 01 00 0D 01"), hex("0E"), 0},
      {"Write Memory with fewer bytes than its count", hex("6E 01 00 0D 02 00 55"), hex("0E"), 0},
      {"Checksum Recalculate", hex("6F 00"), hex("2F"), 0},
      {"Checksum Recalculate without data", hex("6F"), hex("0F"), 0},
      {"Memory Refresh", hex("71 00 00 00 00"), hex("31"), 0},
      {"Memory Refresh of 3 bytes", hex("71 00 00 00"), hex("11"), 0},
      {"Query SNVT of 2 bytes", hex("72 00 00"), hex("12"), 0},
      {"NV Fetch of an undefined NV", hex("73 05"), hex("13"), 0},
      {"a code without a command", hex("74"), hex("14"), 0},
      {"Set Node Mode online", hex("6C 01"), hex("2C"), 0},
      {"Respond to Query", hex("62 01"), hex("22"), 0},
      {"Query ID 1 now", hex("61 01"), with(hex("21 00 00 00 00 00 00"), Bytes(8, 0)), 0},
  };
  run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    TavroUnitCtx* b = dev_b(n);
    for (const NmCase& c : cases) {
      // Cleared before each request, since several neighbours expect the same code, and one left
      // over from an earlier case would hide that the present one set none.
      on_stack([&] { b->node.flags.last_error = 0; });
      Bytes expect = c.answer;
      // The unique id is known only once the node runs, so the zeros in the table's identity
      // answer are replaced here. The length and code test picks out that case alone.
      if (expect.size() == 15 && expect[0] == 0x21) std::copy(b->node.mem.ro, b->node.mem.ro + 6, expect.begin() + 1);
      EXPECT_EQ(ask(&n, to_b(), c.apdu), expect) << c.name;
      if (c.last_error != 0) {
        EXPECT_EQ(b->node.flags.last_error, c.last_error) << c.name;
      }
    }
    // Neither the refusals nor the accepted commands may have taken the node out of its configured
    // state.
    EXPECT_EQ(TavroNodeState(b), TAVRO_NODE_CONFIGURED);
  });
}

TEST(Nm, UpdateDomainOfTheDomainOfReception) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // Domain 1 on another domain is answered on the domain of reception.
    EXPECT_EQ(ask(&n, to_b(), hex("63 01 4D 00 00 00 00 00 01 82 01 00 00 00 00 00 00")), hex("23"));
    // A new id for the domain of reception: the answer leaves on it.
    take_frames(&n);
    // Sent as a raw frame so that the whole answer frame can be compared. Source and destination
    // change places, and the domain byte is 4C although the request came on 4B: the new entry is
    // in force before the answer is built.
    send(&n, hex("01 19 01 94 01 82 4B 07 63 00 4C 00 00 00 00 00 01 82 01 00 00 00 00 00 00"));
    sleep_ms(10);
    EXPECT_EQ(take_frames(&n), std::vector<Bytes>{hex("00 19 01 82 01 94 4C 27 23")});
    // The entry is read back through the API to show that the table changed and not just the
    // answer.
    uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
    ASSERT_EQ(TavroAccessDomain(n.b, 0, e), 0);
    EXPECT_EQ(e[0], 0x4C);
    // Length 255 on the domain of reception: left, not answered.
    const Bytes head = hex("01 19 01 94 01 82 4C");
    EXPECT_EQ(ask(&n, head, hex("63 00 4C 00 00 00 00 00 01 82 FF 00 00 00 00 00 00")), Bytes{});
    // The silence is not a refusal: the entry has taken the new length, and with it the domain on
    // which an answer could have left is gone.
    ASSERT_EQ(TavroAccessDomain(n.b, 0, e), 0);
    EXPECT_EQ(e[8], 0xFF);
    // Length 255 of the other domain: answered.
    EXPECT_EQ(ask(&n, hex("01 19 01 94 01 82 4D"), hex("63 00 4C 00 00 00 00 00 01 82 01 00 00 00 00 00 00")),
              hex("23"));
    // The request before this one came in on 4D and gave domain 0 its id 4C back. Without that
    // step this one, sent on 4C, would not be received. Here domain 1 is left while the request
    // arrives on domain 0, so an answer is possible.
    EXPECT_EQ(ask(&n, head, hex("63 01 4D 00 00 00 00 00 01 82 FF 00 00 00 00 00 00")), hex("23"));
  });
}

TEST(Nm, LeaveDomainAnswersWhileAnotherDomainIsInUse) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // Gives the node a second domain first; with one alone, leaving it would unconfigure the node
    // at once.
    ASSERT_EQ(ask(&n, to_b(), hex("63 01 4D 00 00 00 00 00 01 82 01 00 00 00 00 00 00")), hex("23"));
    // The same addresses as before, but with the id of domain 1 as the last byte.
    const Bytes on_1 = hex("01 19 01 94 01 82 4D");
    // Leaving domain 0, asked on domain 1: the node stays configured.
    EXPECT_EQ(ask(&n, on_1, hex("64 00")), hex("24"));
    EXPECT_EQ(TavroNodeState(dev_b(n)), TAVRO_NODE_CONFIGURED);
    // An index past the two domains is refused and leaves error 138, as it does for the query and
    // update commands.
    EXPECT_EQ(ask(&n, on_1, hex("64 05")), hex("04"));
    EXPECT_EQ(dev_b(n)->node.flags.last_error, 138);
    // The last domain: unconfigured, not answered.
    EXPECT_EQ(ask(&n, on_1, hex("64 01")), Bytes{});
    EXPECT_EQ(TavroNodeState(dev_b(n)), TAVRO_NODE_UNCONFIGURED);
    // The chip's receive filter has to follow the node state, since an unconfigured node listens
    // differently from a configured one.
    uint32_t filter = 0;
    KdiGetFilter(n.b, &filter);
    EXPECT_EQ(filter, TAVRO_FILTER_UNCONFIGURED);
  });
}

TEST(Nm, LeavingTheDomainOfReceptionOfAConfiguredNodeIsNotAnswered) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    ASSERT_EQ(ask(&n, to_b(), hex("63 01 4D 00 00 00 00 00 01 82 01 00 00 00 00 00 00")), hex("23"));
    // Domain 0 is both the one left and the one the request came on, so there is nowhere to send
    // the answer. Domain 1 still holds, which keeps the node configured.
    EXPECT_EQ(ask(&n, to_b(), hex("64 00")), Bytes{});
    EXPECT_EQ(TavroNodeState(dev_b(n)), TAVRO_NODE_CONFIGURED);
  });
}

TEST(Nm, AddressEntriesAndGroupsInTheirNetworkLayout) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // A subnet/node entry: node 3 on domain 1, timers swapped in the table.
    EXPECT_EQ(ask(&n, to_b(), hex("66 00 01 83 35 B6 09")), hex("26"));
    uint8_t e[8] = {};
    ASSERT_EQ(TavroAccessAddress(n.b, 0, e), 0);
    // 83 is domain 1 in the high bit and node 3 below it; the table keeps that as 3 << 1 | 1 = 07.
    // The timer bytes 35 and B6 have their halves swapped to 53 and 6B, and 09 stays as it is.
    EXPECT_EQ(Bytes(e, e + 5), hex("01 07 53 6B 09"));
    // The query reverses the conversion and gives the bytes that were sent.
    EXPECT_EQ(ask(&n, to_b(), hex("67 00")), hex("27 01 83 35 B6 09"));
    // A group entry, then Update Group Address of its group.
    EXPECT_EQ(ask(&n, to_b(), hex("66 01 85 03 21 43 07")), hex("26"));
    EXPECT_EQ(ask(&n, to_b(), hex("67 01")), hex("27 85 03 21 43 07"));
    // This command carries no entry index. The entry is found by the group in the last byte, 7,
    // and it is entry 1 that changes.
    EXPECT_EQ(ask(&n, to_b(), hex("69 88 04 65 87 07")), hex("29"));
    EXPECT_EQ(ask(&n, to_b(), hex("67 01")), hex("27 88 04 65 87 07"));
    // A broadcast entry.
    EXPECT_EQ(ask(&n, to_b(), hex("66 02 03 85 00 50 00")), hex("26"));
    // A broadcast entry has to come back byte for byte as well, zeros included.
    EXPECT_EQ(ask(&n, to_b(), hex("67 02")), hex("27 03 85 00 50 00"));
  });
}

TEST(Nm, NvAndAliasConfigurations) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    NvSpec in;
    ASSERT_EQ(make_nv(n.b, in), 0);
    EXPECT_EQ(ask(&n, to_b(), hex("68 00")), hex("28 01 00 6F"));
    // An undefined NV: answered, unchanged.
    EXPECT_EQ(ask(&n, to_b(), hex("6B 05 80 44 0F")), hex("2B"));
    // The success code does not mean that an NV was made; the table slot is still empty.
    EXPECT_EQ(GetNvTabEntry(dev_b(n), 5), nullptr);
    EXPECT_EQ(ask(&n, to_b(), hex("6B 00 40 77 21")), hex("2B"));
    EXPECT_EQ(ask(&n, to_b(), hex("68 00")), hex("28 40 77 21"));
    // Alias 0 is index 62 (the NV table's size), bound to NV 0.
    EXPECT_EQ(ask(&n, to_b(), hex("6B 3E 00 88 0F 00")), hex("2B"));
    // An alias answer has six bytes: three of configuration, the primary in one byte, and two more
    // that stay 0 while the primary fits in one.
    EXPECT_EQ(ask(&n, to_b(), hex("68 3E")), hex("28 00 88 0F 00 00 00"));
    EXPECT_EQ(dev_b(n)->node.aliases[0].primary, 0);
    // An escaped index and a primary above 254 that does not exist.
    EXPECT_EQ(ask(&n, to_b(), hex("6B FF 00 3F 00 99 0F FF 01 2C")), hex("0B"));
    // Index 003F is 63, thus alias 1. Its primary, FF followed by 01 2C, is NV 300, which does not
    // exist, so the alias does not come into use.
    EXPECT_EQ(dev_b(n)->node.aliases[1].in_use, 0);
    // Although the update was refused, its bytes were stored and are shown by the query. Whether
    // an alias is in use is told by its own flag, not by its contents.
    EXPECT_EQ(ask(&n, to_b(), hex("68 FF 00 3F")), hex("28 00 99 0F FF 01 2C"));
  });
}

TEST(Nm, SetNodeModeStatesAndIndications) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_listening_nodes(&n);
    // Takes the indications left from starting the nodes, so that the lists below hold just what
    // each command causes.
    packets(10);
    TavroUnitCtx* b = dev_b(n);
    // Returns the kinds of the waiting packets in order of arrival. The kind is read before the
    // confirmation, because the packet is given back by it.
    auto kinds = [] {
      std::vector<uint8_t> k;
      for (void* p : packets(10)) {
        k.push_back(static_cast<TavroPacketHead*>(p)->kind);
        TavroConfirmPacket(p);
      }
      return k;
    };
    // Code 3 sets the state given in the next byte; the application is told just as with the
    // offline command, code 0.
    EXPECT_EQ(ask(&n, to_b(), hex("6C 03 8C")), hex("2C"));
    EXPECT_EQ(TavroNodeState(b), TAVRO_NODE_SOFT_OFFLINE);
    EXPECT_EQ(kinds(), std::vector<uint8_t>{TAVRO_PK_OFFLINE});
    EXPECT_EQ(ask(&n, to_b(), hex("6C 01")), hex("2C"));
    EXPECT_EQ(TavroNodeState(b), TAVRO_NODE_CONFIGURED);
    EXPECT_EQ(kinds(), std::vector<uint8_t>{TAVRO_PK_ONLINE});
    EXPECT_EQ(ask(&n, to_b(), hex("6C 00")), hex("2C"));
    EXPECT_EQ(TavroNodeState(b), TAVRO_NODE_SOFT_OFFLINE);
    EXPECT_EQ(kinds(), std::vector<uint8_t>{TAVRO_PK_OFFLINE});
    EXPECT_EQ(ask(&n, to_b(), hex("6C 03 04")), hex("2C"));
    // Leaving the soft offline state through a change of state is reported as going online.
    EXPECT_EQ(kinds(), std::vector<uint8_t>{TAVRO_PK_ONLINE});
    // A reset: not answered; the application sees it begin and end.
    EXPECT_EQ(ask(&n, to_b(), hex("6C 02")), Bytes{});
    // Begin comes before done, and the application has to see both, in this order.
    EXPECT_EQ(kinds(), (std::vector<uint8_t>{TAVRO_PK_RESET_BEGIN, TAVRO_PK_RESET_DONE}));
    EXPECT_EQ(b->node.flags.reset_cause, TAVRO_RESET_CAUSE_SOFTWARE);
    // Unconfigured by a change of state: the chip follows.
    EXPECT_EQ(ask(&n, to_b(), hex("6C 03 02")), hex("2C"));
    uint32_t filter = 0;
    KdiGetFilter(n.b, &filter);
    EXPECT_EQ(filter, TAVRO_FILTER_UNCONFIGURED);
  });
}

TEST(Nm, WinkAndUnknownExtendedCommandsGoToTheApplication) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_listening_nodes(&n);
    packets(10);
    // Without further data this is a wink. It has no answer on the network, so the packet to the
    // application is its one visible effect.
    EXPECT_EQ(ask(&n, to_b(), hex("70")), Bytes{});
    std::vector<void*> got = packets(10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(static_cast<TavroPacketHead*>(got[0])->kind, TAVRO_PK_WINK);
    TavroConfirmPacket(got[0]);
    // An extended command the node does not know is handed on as an ordinary message, with the
    // command code kept apart: the data begins at 55.
    EXPECT_EQ(ask(&n, to_b(), hex("70 55 01")), Bytes{});
    got = packets(10);
    ASSERT_EQ(got.size(), 1u);
    auto* in = static_cast<TavroMsgIn*>(got[0]);
    EXPECT_EQ(in->head.kind, TAVRO_PK_MSG_IN);
    EXPECT_EQ(in->code, 0x70);
    EXPECT_EQ(data_of(in), hex("55 01"));
    TavroConfirmPacket(in);
  });
}

TEST(Nm, NvFetchIsAnsweredByTheApplication) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    NvSpec out;
    out.output = true;
    ASSERT_EQ(make_nv(n.b, out), 0);
    take_frames(&n);
    // Sent raw because the test itself plays the application: the answer cannot come until the
    // poll below has been confirmed.
    send(&n, hex("01 19 01 94 01 82 4B 03 73 00"));
    auto* poll = static_cast<TavroMsgIn*>(next_packet(10));
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(poll->head.kind, TAVRO_PK_NVPOLL_IN);
    // Marks the poll as coming from a management command, which is why the answer must use the
    // fetch code 33 and repeat the index.
    EXPECT_EQ(poll->nm, 1);
    EXPECT_EQ(poll->nv_index, 0);
    // The response is tied to the poll and sent by confirming it, so the value has to be filled in
    // before the confirmation.
    TavroRespOut* r = TavroAllocNvRespOut(poll, 1);
    ASSERT_NE(r, nullptr);
    TavroGetDataPointer(r)[0] = 0x5A;
    ASSERT_EQ(TavroConfirmPacket(poll), 0);
    sleep_ms(5);
    EXPECT_EQ(take_frames(&n), std::vector<Bytes>{hex("00 19 01 82 01 94 4B 23 33 00 5A")});
  });
}

TEST(Nm, QueryDomainShowsTheKey) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    NodeCfg b{1, 2};
    b.key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    start_nodes(&n, {}, b);
    EXPECT_EQ(ask(&n, to_b(), hex("6A 00")), hex("2A 4B 00 00 00 00 00 01 82 01 11 22 33 44 55 66"));
    // Update Key adds byte by byte.
    EXPECT_EQ(ask(&n, to_b(), hex("65 00 01 01 01 01 01 FF")), hex("25"));
    // Each byte is added on its own, without a carry into its neighbour: 66 + FF gives 65, while
    // 55 + 01 is just 56.
    EXPECT_EQ(ask(&n, to_b(), hex("6A 00")), hex("2A 4B 00 00 00 00 00 01 82 01 12 23 34 45 56 65"));
  });
}

// A configured node that wants authenticated management serves only Query
// ID and Respond to Query without it.
TEST(Nm, UnauthenticatedManagementIsDroppedWhereAuthenticationIsRequired) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // Switched on after the nodes have started, so that the set-up itself is not affected by it.
    ASSERT_EQ(TavroNMRequiresAuth(n.b, 1), 0);
    TavroUnitCtx* b = dev_b(n);
    EXPECT_EQ(ask(&n, to_b(), hex("63 00 4C 00 00 00 00 00 01 82 01 00 00 00 00 00 00")), Bytes{});
    // The refusal leaves no answer, so the error code and the unchanged domain id are what tell it
    // apart from a lost or executed request.
    EXPECT_EQ(b->node.flags.last_error, 160);
    EXPECT_EQ(b->node.domains[0].id[0], 0x4B);
    EXPECT_EQ(ask(&n, to_b(), hex("62 01")), hex("22"));
    EXPECT_EQ(ask(&n, to_b(), hex("61 01")).size(), 15u);
    // A message too: refused, not acknowledged.
    take_frames(&n);
    // A message would normally be acknowledged. The empty frame list shows that the refusal comes
    // before the acknowledgement, and the state that the command was not carried out.
    tell(&n, to_b(), hex("6C 00"));
    EXPECT_EQ(TavroNodeState(b), TAVRO_NODE_CONFIGURED);
    EXPECT_TRUE(take_frames(&n).empty());
  });
}

TEST(Nm, TheServicePinMessage) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroUnitCtx* b = dev_b(n);
    // The expected frame ends in the unique id and an eight-byte program id, which is zero here as
    // none has been set.
    Bytes spm = hex("00 30 00 80 00 7F");
    spm.insert(spm.end(), b->node.mem.ro, b->node.mem.ro + 6);
    spm.insert(spm.end(), 8, 0x00);
    take_frames(&n);
    ASSERT_EQ(TavroSPMessageSend(n.b), 0);
    sleep_ms(5);
    EXPECT_EQ(take_frames(&n), std::vector<Bytes>{spm});
    // Pressing the pin on the second port must give the very frame that the API call gave.
    hw::quenel::press_service_pin(tavrotest::port_id(1));
    sleep_ms(5);
    EXPECT_EQ(take_frames(&n), std::vector<Bytes>{spm});
  });
}

}  // namespace
