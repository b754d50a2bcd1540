// Extended network management of node B (sub-commands of code 0x70): the
// reasons of its failures, Install, NV definition and removal, NV and node
// information, capabilities, Create and Update, Enumerate, Initialize,
// Set NV and Set Authentication.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;
using tavrotest::run;
using tavrotest::sleep_ms;

TavroUnitCtx* dev_b(const Nodes& n) { return GetQnCtxFromHandle(n.b); }

// A request to node B and its complete answer. Answers to code 70 start with 30 for success or 10
// for failure, and a byte after the 10 gives the reason. The name only labels a failed comparison.
struct Case {
  const char* name;
  Bytes apdu;
  Bytes answer;
};

TEST(Enm, ShortRequestsAndTheReasonsOfFailures) {
  // After 70 come the sub-command, the table or function and, for table entries, a two-byte index
  // with the high byte first: 70 21 03 00 0F is Create, addresses, entry 15. A request that is too
  // short gets a bare 10. Among the reasons, 02 stands for an unknown table or function, 03 for an
  // entry outside its table, 04 for a start index with nothing from there on, and 05 for a value
  // that is not accepted.
  const Case cases[] = {
      {"NV Define of 8 bytes", hex("70 02 00 0A 00 03 02 04 20"), hex("10")},
      {"NV Remove of 4 bytes", hex("70 03 00 0A 00"), hex("10")},
      {"Create of 6 bytes", hex("70 21 02 00 00 00"), hex("10")},
      {"Set Authentication of 11 bytes", hex("70 81 02 00 00 00 01 02 03 04 05"), hex("10")},
      {"Create of an unknown table", hex("70 21 09 00 00 00 00 00"), hex("10 02")},
      {"Initialize of an unknown part", hex("70 20 09 00 00 00 00"), hex("10 02")},
      {"Enumerate of an unknown table", hex("70 26 09 00 00"), hex("10 02")},
      {"Set Authentication, sub-function 1", hex("70 81 01 00 00 00 01 02 03 04 05 06 00"), hex("10 02")},
      {"Create of an address on domain 2", hex("70 21 03 00 00 01 82 00 00 01 00 02"), hex("10 03")},
      {"Create of an address past the table", hex("70 21 03 00 0F 01 82 00 00 01 00 00"), hex("10 03")},
      {"Create of domain 2", hex("70 21 02 00 02 4B 00 00 00 00 00 01 82 01 00 00 00 00 00 00"), hex("10 03")},
      {"Create of NV configuration 62", hex("70 21 05 00 3E 00 00 00 00 FF FF FF FF"), hex("10 03")},
      {"Enumerate domains from 2", hex("70 26 02 00 02"), hex("10 04")},
      {"Enumerate NVs with none", hex("70 26 05 00 00"), hex("10 04")},
      {"Enumerate aliases with none", hex("70 26 06 00 00"), hex("10 04")},
      {"Initialize domains from 2", hex("70 20 02 00 02 FF FF"), hex("10 04")},
      {"Create of a domain of length 2", hex("70 21 02 00 01 4B 00 00 00 00 00 01 82 02 00 00 00 00 00 00"),
       hex("10 05")},
      {"Set Authentication of domain 5", hex("70 81 02 00 05 00 01 02 03 04 05 06 00"), hex("10 05")},
      {"Query NV Info of an undefined NV", hex("70 04 00 00 07"), hex("10 00")},
      {"Query Node Info of type 2", hex("70 05 02 00 00 10"), hex("10")},
  };
  run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    // The cases share one pair of nodes, so a refused request must leave nothing behind that could
    // change a later answer.
    for (const Case& c : cases) EXPECT_EQ(ask(&n, to_b(), c.apdu), c.answer) << c.name;
    EXPECT_EQ(dev_b(n)->node.flags.last_error, 147);
  });
}

TEST(Enm, InstallAfterAServicePinMessageListsTheSecondPort) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    ASSERT_EQ(TavroSPMessageSend(n.a), 0);
    sleep_ms(5);
    Bytes second = hex("30");
    second.insert(second.end(), dev_b(n)->node.mem.ro, dev_b(n)->node.mem.ro + 6);
    second.insert(second.end(), 8, 0x00);
    EXPECT_EQ(ask(&n, to_b(), hex("70 01")), second);
    EXPECT_EQ(ask(&n, to_b(), hex("70 01")), hex("10"));
  });
}

TEST(Enm, NvDefineAndRemoveWithTheirIndications) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_listening_nodes(&n);
    // Removes the packets left over from the start, so that the next call returns only what the
    // commands below cause.
    packets(10);
    // A static NV 0.
    TavroNvAttributes attr = 1u << 6;
    TavroNvSnvtInfo info = 0;
    int32_t index = -1;
    // This NV makes the static count 1, which is what protects index 0 from the remove command
    // further down.
    ASSERT_EQ(TavroCreateNv(n.b, &index, 0, &attr, &info, nullptr), 0);
    ASSERT_EQ(index, 0);
    // Three NVs of 2 bytes from 10: priority, polled, type 5.
    EXPECT_EQ(ask(&n, to_b(), hex("70 02 00 0A 00 03 02 04 20 05")), hex("30"));
    std::vector<void*> got = packets(10);
    ASSERT_EQ(got.size(), 1u);
    // Defining three NVs gives a single indication with the first index, 10, whereas removing them
    // gives one for each index.
    EXPECT_EQ(static_cast<TavroIndication*>(got[0])->head.kind, TAVRO_PK_NV_DEFINED);
    EXPECT_EQ(static_cast<TavroIndication*>(got[0])->nv_index, 10);
    TavroConfirmPacket(got[0]);
    for (int i = 10; i <= 12; ++i) EXPECT_NE(GetNvTabEntry(dev_b(n), i), nullptr) << i;
    // The second element: dynamic, 2 bytes, priority, polled, type 5, its
    // offset in the array.
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 00 00 0B")), hex("30 12 04 20 05 00 00 00 00 01"));
    // Below the static count: nothing removed.
    EXPECT_EQ(ask(&n, to_b(), hex("70 03 00 00 00 01")), hex("10"));
    EXPECT_NE(GetNvTabEntry(dev_b(n), 0), nullptr);
    EXPECT_EQ(ask(&n, to_b(), hex("70 03 00 0A 00 03")), hex("30"));
    got = packets(10);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(static_cast<TavroIndication*>(got[i])->head.kind, TAVRO_PK_NV_REMOVED);
      EXPECT_EQ(static_cast<TavroIndication*>(got[i])->nv_index, 10 + i);
      TavroConfirmPacket(got[i]);
    }
    EXPECT_EQ(GetNvTabEntry(dev_b(n), 11), nullptr);
  });
}

// Passes -1 so that the stack picks the index, and returns it. The flags say which texts are
// present; with neither, the extension is still passed, with flags 0. Copying one byte less than
// each zeroed field keeps the strings terminated.
int32_t named_nv(KdiHandle h, const char* name, const char* text) {
  TavroNvAttributes attr = 2u << 6 | 16;  // an output of 2 bytes
  TavroNvSnvtInfo info = 1 | 44u << 7;    // with an extension, type 44
  TavroNvExtension ext{};
  ext.flags = (name != nullptr ? 0x04 : 0) | (text != nullptr ? 0x08 : 0);
  if (name != nullptr) std::strncpy(ext.name, name, sizeof ext.name - 1);
  if (text != nullptr) std::strncpy(ext.description, text, sizeof ext.description - 1);
  int32_t index = -1;
  EXPECT_EQ(TavroCreateDynamicNv(h, &index, 0, &attr, &info, &ext), 0);
  return index;
}

TEST(Enm, QueryAndUpdateNvInfo) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    ASSERT_EQ(named_nv(n.b, "Temperature", "outside, north"), 0);
    ASSERT_EQ(named_nv(n.b, nullptr, nullptr), 1);
    Bytes named = ask(&n, to_b(), hex("70 04 00 00 00"));
    ASSERT_EQ(named.size(), 26u);  // 25 with the name
    EXPECT_EQ(Bytes(named.begin(), named.begin() + 10), hex("30 12 10 00 2C 38 00 00 00 00"));
    EXPECT_EQ(std::string(named.begin() + 10, named.begin() + 21), "Temperature");
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 00 00 01")).size(), 10u);  // 9 without
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 03 00 00 00 08 05")), hex("30 05 20 6E 6F 72 74"));
    // Offset 12 leaves only the t and h of "outside, north", and zeros fill up the 6 bytes asked
    // for. The text has 14 characters, so offset 15 in the next request is beyond its terminator.
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 03 00 00 00 0C 06")), hex("30 06 74 68 00 00 00 00"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 03 00 00 00 0F 01")), hex("10 05"));  // past the text
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 04 00 00")), hex("30 2C"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 09 00 00")), hex("10 02"));
    // Both rate estimates set from the arguments.
    EXPECT_EQ(ask(&n, to_b(), hex("70 06 01 00 01 0F 11 22")), hex("30"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 01 00 01")), hex("30 11 22"));
    // The name ends at its first zero byte: the two 41 behind it must not appear when the 16-byte
    // field is read back.
    EXPECT_EQ(ask(&n, to_b(), hex("70 06 02 00 01 48 75 6D 69 64 00 41 41")), hex("30"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 02 00 01")), hex("30 48 75 6D 69 64 00 00 00 00 00 00 00 00 00 00 00"));
    // The update gives the count first and then the offset (03, 00 00), while the query after it
    // gives offset, then count.
    EXPECT_EQ(ask(&n, to_b(), hex("70 06 03 00 01 03 00 00 61 62 63")), hex("30"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 03 00 01 00 00 04")), hex("30 04 61 62 63 00"));
    // A text longer than a self-documentation string is refused.
    EXPECT_EQ(ask(&n, to_b(), hex("70 06 03 00 01 01 03 FF 41")), hex("10 05"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 06 04 00 01 33")), hex("30"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 04 04 00 01")), hex("30 33"));
  });
}

TEST(Enm, QueryNodeInfoReadsTheSelfDocumentation) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    on_stack([&] { std::strcpy(dev_b(n)->node.sd.sd, "Hello world"); });
    // 32 bytes are asked for, but the count says 11 characters, and 12 bytes follow because the
    // terminator is sent as well.
    EXPECT_EQ(ask(&n, to_b(), hex("70 05 03 00 00 20")), hex("30 0B 48 65 6C 6C 6F 20 77 6F 72 6C 64 00"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 05 03 00 06 03")), hex("30 03 77 6F 72"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 05 03 00 0C 01")), hex("10"));  // past the string
    EXPECT_EQ(ask(&n, to_b(), hex("70 05 03 00 00 FF")), hex("10"));
  });
}

TEST(Enm, CapabilityInfoWithManyAliases) {
  run(tavrotest::ports_board(), [] {
    ASSERT_EQ(tavrotest::start_stack(2), 0);
    TavroQnInitParams p = tavrotest::port_params();
    p.w[TAVRO_QN_ALIASES] = 70;
    KdiHandle h = tavrotest::start_port("KdiPort2", &p);
    ASSERT_NE(h, 0u);
    Nodes n;
    n.b = h;
    configure(h, {1, 2});
    media::cea709::tap_attach(&n.tap, "tv");
    Bytes cap = ask(&n, to_b(), hex("70 07 00 00 1B"));
    ASSERT_EQ(cap.size(), 28u);
    EXPECT_EQ(Bytes(cap.begin(), cap.begin() + 10), hex("30 FF 00 46 00 00 00 00 00 12"));
    EXPECT_EQ(Bytes(cap.begin() + 10, cap.end()), hex("01 00 01 03 01 00 00 00 00 00 00 02 00 0F 00 00 00 00"));
    // The image has 27 bytes, so offset 1A (26) is the last one. Two bytes from there would run
    // over the end, and the request is then refused, not cut short.
    EXPECT_EQ(ask(&n, to_b(), hex("70 07 00 1A 01")), hex("30 00"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 07 00 1A 02")), hex("10 05"));  // past the image
  });
}

TEST(Enm, CreateSetsTheExtendedFlagThatRefusesClassicTableCommands) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    EXPECT_EQ(ask(&n, to_b(), hex("66 00 01 83 35 B6 09")), hex("26"));
    // An address: subnet/node 1/9 on domain 0.
    EXPECT_EQ(ask(&n, to_b(), hex("70 21 03 00 01 01 09 35 B6 01 00 00")), hex("30"));
    // Once Create has set this flag, the address update that worked above fails, as do the classic
    // commands 6A and 68.
    EXPECT_EQ(dev_b(n)->node.flags.ecs_used, 1);
    EXPECT_EQ(ask(&n, to_b(), hex("66 00 01 83 35 B6 09")), hex("06"));
    EXPECT_EQ(ask(&n, to_b(), hex("6A 00")), hex("0A"));
    EXPECT_EQ(ask(&n, to_b(), hex("68 00")), hex("08"));
    // The entry made by the classic command, in extended form: its byte 83 is split into node 03
    // and domain index 00 01, taken from bit 7.
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 03 00 00")), hex("30 00 00 01 03 35 B6 09 00 01"));
    // The byte sent as B6 reads back as 06 in this entry, while the one made by the classic
    // command still shows B6.
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 03 00 01")), hex("30 00 01 01 09 35 06 01 00 00"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 03 00 02")), hex("10 04"));
  });
}

TEST(Enm, EnumerateAndUpdateNvsAndAliases) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroNvAttributes attr = 1u << 6;
    TavroNvSnvtInfo info = 0;
    TavroNvExtension ext{};
    int32_t index = 5;
    ASSERT_EQ(TavroCreateDynamicNv(n.b, &index, 0, &attr, &info, &ext), 0);
    ASSERT_EQ(index, 5);
    // Enumeration returns the first defined entry at or after the given index, so starting from 0
    // finds NV 5. Its first word is the selector, 0x3FFF - 5 = 0x3FFA.
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 05 00 00")), hex("30 00 05 3F FA 00 00 FF FF 00 00"));
    // The extended configuration: output, selector 0x123, every flag.
    EXPECT_EQ(ask(&n, to_b(), hex("70 25 05 00 05 C1 23 F0 A0 00 07 12 34")), hex("30"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 05 00 00")), hex("30 00 05 C1 23 F0 A0 00 07 12 34"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 05 00 06")), hex("10 04"));
    // Alias 3 of NV 5.
    EXPECT_EQ(ask(&n, to_b(), hex("70 21 06 00 03 01 00 00 00 00 00 FF FF 00 05")), hex("30"));
    // The last word of an alias is the NV it belongs to. The next request names NV 9, which is not
    // defined, and fails.
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 06 00 00")), hex("30 00 03 01 00 00 00 00 00 FF FF 00 05"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 21 06 00 04 01 00 00 00 00 00 FF FF 00 09")), hex("10 00"));
    // Initialize the NV configurations: the selector back to 0x3FFF - 5.
    EXPECT_EQ(ask(&n, to_b(), hex("70 20 05 00 00 FF FF")), hex("30"));
    // FF FA is selector 3FFA with both upper bits set, so these defaults differ from those of a
    // newly created NV.
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 05 00 00")), hex("30 00 05 FF FA 40 20 FF FF FF FF"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 20 06 00 00 FF FF")), hex("30"));
    EXPECT_EQ(ask(&n, to_b(), hex("70 26 06 00 00")), hex("10 04"));
  });
}

TEST(Enm, SetNvIsAnUpdateForTheApplicationWhichAnswers) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    NvSpec in;
    in.length = 2;
    ASSERT_EQ(make_nv(n.b, in), 0);
    EXPECT_EQ(ask(&n, to_b(), hex("70 08 00 00 55 66 77")), hex("10 03"));  // longer than the NV
    take_frames(&n);
    // Sent as a raw frame and not through ask, because the answer depends on a confirmation that
    // this same thread has yet to give.
    send(&n, hex("01 19 01 94 01 82 4B 04 70 08 00 00 55 66"));
    auto* in_pkt = static_cast<TavroMsgIn*>(next_packet(10));
    ASSERT_NE(in_pkt, nullptr);
    EXPECT_EQ(in_pkt->head.kind, TAVRO_PK_NV_IN);
    EXPECT_EQ(in_pkt->nm, 1);
    EXPECT_EQ(data_of(in_pkt), hex("55 66"));
    // No answer may be out yet: the confirmation in the next step is what releases it.
    EXPECT_TRUE(take_frames(&n).empty());
    ASSERT_EQ(TavroConfirmPacket(in_pkt), 0);
    sleep_ms(5);
    EXPECT_EQ(take_frames(&n), std::vector<Bytes>{hex("00 19 01 82 01 94 4B 24 30")});
  });
}

// Set Authentication writes the domain records: the keys survive a
// restart of the stack.
TEST(Enm, SetAuthenticationKeysSurviveARestart) {
  run(tavrotest::ports_board(), [] {
    {
      Nodes n;
      start_nodes(&n);
      EXPECT_EQ(ask(&n, to_b(), hex("70 81 02 00 00 00 11 22 33 44 55 66 00")), hex("30"));
      // The key bytes are added to the stored ones and do not replace them: 11 + 01 = 12, and so
      // on to 66 + 01 = 67. Index FF FF also reaches domain 0.
      EXPECT_EQ(ask(&n, to_b(), hex("70 81 02 FF FF 00 01 01 01 01 01 01 00")), hex("30"));
      // The classic query still answers here, so Set Authentication does not set the flag that
      // Create sets.
      EXPECT_EQ(ask(&n, to_b(), hex("6A 00")), hex("2A 4B 00 00 00 00 00 01 82 01 12 23 34 45 56 67"));
      tavrotest::stop_stack();
    }
    // The ports in their slots again.
    ASSERT_EQ(tavrotest::start_stack(2), 0);
    // KdiPort1 is started first although only the other port is examined: slots go in the order of
    // opening, and KdiPort2 needs slot 1 again to find its records.
    ASSERT_NE(tavrotest::start_port("KdiPort1"), 0u);
    KdiHandle h = tavrotest::start_port("KdiPort2");
    ASSERT_NE(h, 0u);
    uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
    ASSERT_EQ(TavroAccessDomain(h, 0, e), 0);
    // The node is held differently here than on the wire: 2 * 2 + 1 = 05, against 82 in the answer
    // to 6A.
    EXPECT_EQ(Bytes(e, e + 16), hex("4B 00 00 00 00 00 01 05 01 12 23 34 45 56 67 00"));
  });
}

TEST(Enm, InitializeTheWholeNode) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_listening_nodes(&n);
    packets(10);
    NvSpec in;
    ASSERT_EQ(make_nv(n.b, in), 0);
    make_address(n.b, 0, {1, 9 << 1, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(ask(&n, to_b(), hex("70 20 01 04")), hex("30"));
    TavroUnitCtx* b = dev_b(n);
    EXPECT_EQ(b->node.domains[0].length, 255);
    EXPECT_EQ(b->node.addrs[0].b[0], 0);
    EXPECT_EQ(GetNvTabEntry(b, 0), nullptr);
    EXPECT_EQ(TavroNodeState(b), TAVRO_NODE_CONFIGURED);
    std::vector<uint8_t> kinds;
    // The kind is read before TavroConfirmPacket gives the packet back. The order counts too: the
    // NV's removal first, then online.
    for (void* p : packets(10)) {
      kinds.push_back(static_cast<TavroPacketHead*>(p)->kind);
      TavroConfirmPacket(p);
    }
    EXPECT_EQ(kinds, (std::vector<uint8_t>{TAVRO_PK_NV_REMOVED, TAVRO_PK_ONLINE}));
  });
}

}  // namespace
