// Identity strings and code tables, the node serial of the escape modules
// and the start-up status lines.
#include "firmware/app/ident.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/app/boardstate.h"
#include "firmware/app/bootsupport.h"
#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/mainthread.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/routing/ports.h"
#include "firmware/storage/kbf.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;

TEST(Ident, ChannelCodesBothWays) {
  EXPECT_EQ(Xcvr2Chnl(210), 3);
  EXPECT_EQ(Chnl2Xcvr(3), 201u);
  EXPECT_EQ(Chnl2Xcvr(10), 0u);
  // The low byte only: 0x105 is code 5, 0x108 code 8.
  EXPECT_EQ(Chnl2Xcvr(0x105), 10u);
  EXPECT_EQ(Chnl2Xcvr(0x108), 1105u);
  EXPECT_EQ(Chnl2Xcvr(15), 0u);
  const uint32_t ids[] = {114, 115, 201, 9, 10, 14, 15, 1105, 1106, 110, 1214, 1215, 2001};
  for (uint32_t id : ids) EXPECT_EQ(Chnl2Xcvr(Xcvr2Chnl(id)), id) << id;
  EXPECT_EQ(Xcvr2Chnl(1101), 8);
  EXPECT_EQ(Xcvr2Chnl(1102), 9);
  EXPECT_EQ(Xcvr2Chnl(154), 0);
  EXPECT_STREQ(GetTransceiverName(10), "PLT-22");
  EXPECT_STREQ(GetTransceiverName(11), "unknown");
  EXPECT_STREQ(GetBitrateStr(7), "78.1");
  EXPECT_STREQ(GetBitrateStr(15), "unknown");
  EXPECT_STREQ(GetDefaultBitrateString(6), "156.3");
}

TEST(Ident, ProductNamesByDeviceId) {
  struct Case {
    uint32_t device;
    const char* name;
    const char* menu;
  } cases[] = {{10, "Brisa", "Brisa"},
               {11, "Dravel Max", "Dravel Max"},
               {16, "Brisa Duo", "Brisa Duo"},
               {13, "Mestor Max Trio", "Brisa"},
               {17, "unknown", "unknown"}};
  for (const Case& c : cases) {
    Board b;
    b.device_id = c.device;
    apptest::run(b, [&] {
      EXPECT_STREQ(GetProductNameString(), c.name);
      EXPECT_STREQ(GetProductMenuString(), c.menu);
    });
  }
}

std::vector<uint8_t> text_tag(const std::string& s, bool terminated = true) {
  std::vector<uint8_t> v(s.begin(), s.end());
  if (terminated) v.push_back(0);
  return v;
}

TEST(Ident, SerialNumberTextAndBytes) {
  struct Case {
    std::vector<uint8_t> tag;
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {text_tag("UNKNOWN-0123456789AB"), "UNKNOWN-0123456789AB", {0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
      {text_tag("0a1b2c-0d0e0f101112"), "0A1B2C-0D0E0F101112", {0x0A, 0x1B, 0x2C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12}},
      {text_tag("000000000001"), "000000000001", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {text_tag("Unknown"), "UNKNOWN", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Board b;
    b.tags = {{14, c.tag}};
    apptest::run(b, [&] {
      EXPECT_STREQ(GetSerialString(), c.text);
      uint8_t bytes[9];
      Serial2Array(bytes);
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 9), c.bytes) << c.text;
    });
  }
}

// A serial tag of 64 characters without its end is cut to fit the text.
TEST(Ident, ASerialTagWithoutItsEndStaysInItsBuffer) {
  Board b;
  b.tags = {{14, text_tag(std::string(64, 'a'), false)}};
  apptest::run(b, [] { EXPECT_EQ(std::string(GetSerialString()), std::string(63, 'A')); });
}

// Without a serial tag the first present port's unique id stands in.
TEST(Ident, WithoutASerialTagThePortsNodeIdStandsIn) {
  Board b;
  b.tags = {{14, {}}};
  apptest::run(b, [] {
    ASSERT_EQ(PortMgmtInit(2), 0);
    EXPECT_STREQ(GetSerialString(), "UNKNOWN");
    PortDesc d{};
    std::strcpy(d.device_name, "KdiPort2");
    d.xcvr_type = 4;
    ASSERT_EQ(PortAlloc(1, &d), 0);
    // Port 2's unique id, from its system tag: the board's MAC address
    // (00:0C:4A:00:00:01) plus 0x20.
    EXPECT_STREQ(GetSerialString(), "UNKNOWN-000C4A000021");
  });
}

TEST(Ident, NodeSerialStaysInTheString) {
  struct Case {
    const char* serial;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"123456-0A0B0C0D0E0F", {1, 2, 3, 4, 5, 6, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"12", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Every character counts as a digit, '-' (0xFD) and 'A' (17) too.
      {"9-A", {9, 0xFD, 17, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0}},
      {"1-", {1, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"UNKNOWN-0123456789AB", {0, 0, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
      {"UNKNOWN", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Exactly as long as the text, so that a read past its end shows.
    std::vector<char> exact(c.serial, c.serial + std::strlen(c.serial) + 1);
    uint8_t out[12];
    NodeSerial(exact.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), c.bytes) << c.serial;
  }
}

// The text tables by index, and the names that read them.
TEST(Ident, TablesAndTheirGetters) {
  EXPECT_STREQ(sBitrate[0], "0.6");
  EXPECT_STREQ(sBitrate[14], "unknown");
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(GetBitrateStr(i), sBitrate[i]);
  struct Kind {
    uint32_t kind;
    const char* name;
    const char* rate;
  } kinds[] = {{0, "none", "unknown"},      {1, "RS-485", "39.1"},     {2, "XF/TP-78", "78.1"},
               {3, "XF/TP-1250", "1250"},   {4, "FT-10", "78.1"},      {5, "FT", "78.1"},
               {6, "PLT-22", "156.3"},      {7, "FiberOptic", "1250"}, {8, "IP-852", "unknown"},
               {9, "VBACKPLANE", "1250"},   {10, "PLT-22", "1250"},    {11, "unknown", "unknown"},
               {0xFFFFFFFF, "unknown", "unknown"}};
  for (const Kind& k : kinds) {
    EXPECT_STREQ(GetTransceiverName(k.kind), k.name) << k.kind;
    EXPECT_STREQ(GetDefaultBitrateString(k.kind), k.rate) << k.kind;
  }
  EXPECT_STREQ(sXcverName[1], "unknown");
  EXPECT_STREQ(sProductNameString[13], "Mestor Max Trio");
  EXPECT_STREQ(sProductMenuString[13], "Brisa");
}

// The running image's version and time stamp as texts and bytes.
TEST(Ident, FirmwareVersionAndBuildDate) {
  apptest::run(Board{}, [] {
    const KbfHeader kept = kbf_img_hdr;
    const int kept_no = kbf_img_no;
    kbf_img_no = 0;
    kbf_img_hdr.version = 0x02030405;
    kbf_img_hdr.timestamp = 1709210096;  // 2024-02-29 12:34:56
    std::snprintf(kbf_img_hdr.name, sizeof kbf_img_hdr.name, "brisa-test");
    EXPECT_STREQ(GetFmwVersionString(), "2.3.4");
    uint8_t v[4];
    FmwVersion2Array(v);
    EXPECT_EQ(std::vector<uint8_t>(v, v + 4), (std::vector<uint8_t>{2, 3, 4, 5}));
    EXPECT_STREQ(GetBuildDateString(), "Thu Feb 29 12:34:56 2024");
    EXPECT_STREQ(GetFmwNameString(), "brisa-test");
    kbf_img_hdr = kept;
    kbf_img_no = kept_no;
  });
}

// Members behind one NAT router come together, groups in the order of
// their first member, every other order kept.
TEST(ChnlList, MembersBehindOneNatRouterComeTogether) {
  constexpr uint32_t X = 0x0A000001, Y = 0x0A000002;
  struct Case {
    std::vector<uint32_t> nats;  // per member in list order; uid = position + 1
    std::vector<uint32_t> uids;  // grouped
  } cases[] = {
      {{X, 0, X, Y, Y}, {1, 3, 2, 4, 5}},
      {{0, 0, 0}, {1, 2, 3}},
      {{X, Y, X, Y, X}, {1, 3, 5, 2, 4}},
      {{0, Y, 0, X, Y, X}, {1, 2, 5, 3, 4, 6}},
      {{X}, {1}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<cnip_cs_member_index_entry> e(c.nats.size());
    for (size_t i = 0; i < e.size(); ++i) e[i] = {uint32_t(i + 100), 1628, c.nats[i], 1628, uint32_t(i + 1)};
    GroupByNatRouter(e.data(), uint32_t(e.size()));
    std::vector<uint32_t> got;
    for (const auto& m : e) {
      got.push_back(m.uid);
      EXPECT_EQ(m.ip, m.uid + 99) << "an entry stays whole";
    }
    EXPECT_EQ(got, c.uids);
  }
}

// Without a server and a device every function says so and nothing fails.
TEST(ChnlList, WithoutAServerThereIsNothingToShow) {
  apptest::run(Board{}, [] {
    EXPECT_EQ(GetNumChnls(), 0u);
    EXPECT_EQ(GetNumChnlMembers(), 0u);
    EXPECT_STREQ(GetCSChnlModeStr(), "");
    EXPECT_STREQ(GetCCChnlModeStr(), "");
    cnip_cs_member_info m{};
    EXPECT_EQ(GetLocalMember(&m), -1);
    cnip_cs_member_index* list = reinterpret_cast<cnip_cs_member_index*>(1);
    BuildChnlList(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ChnlIdx2Uid(&list, 0), 0u);
    FreeChnlList(&list);
    EXPECT_EQ(list, nullptr);
  });
}

// The router's own server: its first member is the router itself, the
// others follow grouped; a uid is found by its index in that list.
TEST(ChnlList, TheRoutersOwnServerListsItsMembers) {
  Board b;
  b.platform = 7;
  apptest::run(b, [] {
    const OssiTimeval t{1798000000, 0};
    _OssiClockSetTOD(&t);
    ASSERT_TRUE(apptest::start_product());
    EXPECT_STREQ(GetCCChnlModeStr(), "Standard");
    ASSERT_EQ(CSStart(), 0);
    EXPECT_EQ(GetNumChnls(), 1u);
    EXPECT_STREQ(GetCSChnlModeStr(), "Standard");
    cnip_cs_member_info local{};
    EXPECT_EQ(GetLocalMember(&local), 0);
    EXPECT_STREQ(local.name, "local");
    const uint32_t nats[] = {0x0A000001, 0, 0x0A000001};
    for (uint32_t i = 0; i < 3; ++i) {
      cnip_cs_member_info m{};
      m.ip = 0xC0A80110 + i;
      m.port = uint16_t(1628 + i);  // behind one NAT router each has its own port
      m.nat_ip = nats[i];
      std::snprintf(m.name, sizeof m.name, "m%u", unsigned(i + 1));
      ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0);
    }
    EXPECT_EQ(GetNumChnlMembers(), 4u);
    cnip_cs_member_index* list = nullptr;
    std::vector<uint32_t> ips;
    for (uint32_t i = 0; i < 4; ++i) {
      cnip_cs_member_info m{};
      const uint32_t uid = ChnlIdx2Uid(&list, i);
      ASSERT_GE(cnip_cs_member_get(pCsCtx, uid, &m), 0) << i;
      ips.push_back(m.ip);
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ChnlIdx2Uid(&list, 4), 0u);
    EXPECT_EQ(ips, (std::vector<uint32_t>{0xC0A801FE, 0xC0A80110, 0xC0A80112, 0xC0A80111}));
    FreeChnlList(&list);
    EXPECT_EQ(list, nullptr);
    // Another member first: no longer the router's own.
    ASSERT_GE(cnip_cs_member_del(pCsCtx, local.uid), 0);
    cnip_cs_member_info first{};
    EXPECT_EQ(GetLocalMember(&first), -1);
    EXPECT_STREQ(first.name, "m1");
  });
}

TEST(Ident, StatusLinesEndAtColumn59) {
  struct Case {
    int printed;
    int status;
    std::string line;
  } cases[] = {{20, 3, std::string(39, ' ') + "NA\n"},
               {0, 1, std::string(59, ' ') + "Passed\n"},
               {58, 0, " Failed\n"},
               {59, 2, "Not Present\n"},
               {80, 1, "Passed\n"},
               {10, -1, std::string(49, ' ') + "NA\n"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    PrintTestStatus(c.printed, c.status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.printed << " " << c.status;
  }
}

}  // namespace
