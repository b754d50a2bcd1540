// The data path's pure decisions: which member's channel routing takes a
// frame, and the routing mode a channel's structures call for.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_core.h"
#include "tests/support/bytes.h"
#include "tests/support/exec_fixture.h"

namespace {

using Frame = std::vector<uint8_t>;

// A frame: byte 1 address format and domain-length code, source subnet 1,
// source node with bit 7 set (no extra address bytes), then the rest.
Frame frame(int fmt, int dl_code, std::vector<uint8_t> rest, uint8_t src_subnet = 1) {
  Frame f{0x00, uint8_t((fmt << 2) | dl_code), src_subnet, 0x81};
  testbytes::append(f, rest);
  return f;
}

struct Cr {
  cnip_cr cr{};
  Cr() = default;
  Cr(const Cr&) = delete;
  ~Cr() { cri_clear(&cr.cri); }
  Cr& dom(std::vector<uint8_t> id, std::vector<int> subnets = {}, std::vector<int> groups = {}) {
    int i = cri_dom_add(&cr.cri, int(id.size()), id.data(), 0, 0);
    for (int s : subnets) cr.cri.doms[i].subnet_mask[s / 8] |= uint8_t(1 << (s % 8));
    for (int g : groups) cr.cri.doms[i].group_mask[g / 8] |= uint8_t(1 << (g % 8));
    return *this;
  }
  Cr& nid(std::vector<uint8_t> id) {
    cri_nid_add(&cr.cri, id.data());
    return *this;
  }
  Cr& sn(uint8_t subnet, uint8_t node, int dom) {
    if (cr.cri.nid_cnt == 0) nid({9, 9, 9, 9, 9, 9});
    cri_sn_add(&cr.cri, subnet, node, dom, 0);
    return *this;
  }
  bool wants(const Frame& f) const { return cnip_core_cr_wants(&cr, f.data(), int(f.size())); }
};

TEST(CnipCoreRules, TheFirstRuleThatHoldsDecides) {
  // Domain 0x42 (1 byte) at 2 + address length.
  Frame bcast = frame(0, 1, {0x00, 0x42});          // broadcast to all subnets
  Frame bcast5 = frame(0, 1, {0x05, 0x42});         // broadcast to subnet 5
  Frame group7 = frame(1, 1, {0x07, 0x42});         // group 7
  Frame sn5_3 = frame(2, 1, {0x05, 0x83, 0x42});    // subnet 5 node 3
  Frame nid = frame(3, 1, {0x05, 1, 2, 3, 4, 5, 6, 0x42});
  Frame pin = frame(0, 0, {0x00}, 0);               // service pin: no domain, source subnet 0
  Frame other_dom = frame(2, 1, {0x05, 0x83, 0x43});

  {
    Cr all;
    all.cr.cri.flags = CNIP_CRI_ALL_PACKETS;
    for (const Frame* f : {&bcast, &group7, &sn5_3, &nid, &other_dom}) EXPECT_TRUE(all.wants(*f));
  }
  {
    Cr rep;
    rep.cr.cri.router_type = CNIP_ROUTER_REPEATER;
    EXPECT_FALSE(rep.wants(sn5_3)) << "a repeater without domains";
    rep.dom({0x99});
    EXPECT_TRUE(rep.wants(other_dom));
  }
  {
    Cr bc;
    bc.cr.cri.flags = CNIP_CRI_ALL_BROADCASTS;
    EXPECT_TRUE(bc.wants(bcast5));
    EXPECT_FALSE(bc.wants(sn5_3));
    EXPECT_TRUE(bc.wants(pin));
  }
  {
    Cr none;  // no routing at all: only the service pin message
    EXPECT_TRUE(none.wants(pin));
    EXPECT_FALSE(none.wants(bcast));
  }
  {
    Cr router;  // a router for subnet 5 and group 7 of domain 0x42
    router.dom({0x41}, {5}, {7}).dom({0x42}, {5}, {7});
    EXPECT_TRUE(router.wants(bcast)) << "*/x";
    EXPECT_TRUE(router.wants(bcast5));
    EXPECT_TRUE(router.wants(group7));
    EXPECT_TRUE(router.wants(sn5_3));
    EXPECT_FALSE(router.wants(frame(2, 1, {0x06, 0x83, 0x42})));
    EXPECT_FALSE(router.wants(frame(1, 1, {0x08, 0x42})));
    EXPECT_FALSE(router.wants(other_dom));
  }
  {
    Cr dev;  // a device 5/3 in domain 0x42, node id 1-6
    dev.dom({0x42}).nid({1, 2, 3, 4, 5, 6}).sn(5, 3, 0);
    EXPECT_TRUE(dev.wants(sn5_3));
    EXPECT_FALSE(dev.wants(frame(2, 1, {0x05, 0x84, 0x42})));
    EXPECT_TRUE(dev.wants(nid));
    EXPECT_FALSE(dev.wants(frame(3, 1, {0x05, 1, 2, 3, 4, 5, 7, 0x42})));
    EXPECT_TRUE(dev.wants(bcast)) << "*/*";
    EXPECT_TRUE(dev.wants(bcast5)) << "5/*";
    EXPECT_FALSE(dev.wants(frame(0, 1, {0x06, 0x42})));
    EXPECT_FALSE(dev.wants(group7)) << "groups never by the device rule";
    EXPECT_FALSE(dev.wants(other_dom));
  }
  {
    Cr nodom;  // zero-length domains match each other
    nodom.dom({}, {5});
    EXPECT_TRUE(nodom.wants(frame(2, 0, {0x05, 0x83})));
    EXPECT_FALSE(nodom.wants(sn5_3));
  }
}

TEST(CnipCoreRules, RulesNeedingBytesAShortFrameLacksDoNotHold) {
  Cr dev;
  dev.dom({0x42}, {5}).nid({1, 2, 3, 4, 5, 6}).sn(5, 3, 0);
  Frame nid = frame(3, 1, {0x05, 1, 2, 3, 4, 5, 6, 0x42});
  ASSERT_TRUE(dev.wants(nid));
  for (size_t n = 0; n < nid.size(); ++n) {
    Frame cut(nid.begin(), nid.begin() + long(n));
    EXPECT_FALSE(dev.wants(cut)) << n << " bytes";
  }
  // Bit 7 clear in the source node: two more address bytes before the domain.
  Frame longer = frame(2, 1, {0x05, 0x83, 0x00, 0x00, 0x42});
  longer[3] = 0x01;
  EXPECT_TRUE(dev.wants(longer));
  longer.pop_back();
  EXPECT_FALSE(dev.wants(longer));
  Cr all;
  all.cr.cri.flags = CNIP_CRI_ALL_PACKETS;
  EXPECT_TRUE(all.wants(Frame{})) << "the flag needs no byte";
}

TEST(CnipCoreRules, TheModeOfTheChannelStructures) {
  struct Case {
    bool sl_ok, has_cr;
    int m, r, p, s;
    uint32_t mode;
  };
  const Case cases[] = {
      {false, true, 4, 3, 0, 2, CNIP_MODE_CR},  // no usable send list
      {true, false, 4, 0, 0, 2, CNIP_MODE_SL},  // no routing table
      {true, true, 4, 3, 0, 2, CNIP_MODE_CR},   // 4 + 1 - 6 = -1 < 2 (signed)
      {true, true, 4, 3, 2, 2, CNIP_MODE_SL},   // 4 + 1 + 4 - 6 = 3 >= 2
      {true, true, 3, 2, 0, 0, CNIP_MODE_SL},   // 0 >= 0
      {true, true, 3, 2, 0, 1, CNIP_MODE_CR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cnip_core_routing_mode_calc(c.sl_ok, c.has_cr, c.m, c.r, c.p, c.s), c.mode)
        << c.m << " " << c.r << " " << c.p << " " << c.s;
  }
  EXPECT_STREQ(cnip_core_str_mode(CNIP_MODE_OFFLINE), "offline");
  EXPECT_STREQ(cnip_core_str_mode(CNIP_MODE_SL), "SL");
  EXPECT_STREQ(cnip_core_str_mode(7), "err");
}

TEST(CnipCoreRules, SessionIdsStartRandomThenStepAndAreNeverZero) {
  testenv::run_in_executive([] {
    cnip_ccrtr_inst inst{};
    inst.tag = CNIP_CCRTR_TAG;
    cnip_core_reset_session(&inst, 2, true);
    EXPECT_NE(inst.session_id, 0u);
    EXPECT_EQ(inst.next_seq, 1u);
    uint32_t first = inst.session_id;
    inst.next_seq = 9;
    cnip_core_reset_session(&inst, 1, false);
    EXPECT_EQ(inst.session_id, first + 1);
    EXPECT_EQ(inst.next_seq, 1u) << "the common sequence restarts";
    inst.session_id = 0xFFFFFFFF;
    cnip_core_reset_session(&inst, 1, false);
    EXPECT_EQ(inst.session_id, 1u) << "0 is skipped";
    inst.session_id = 0xFFFFFFFE;
    cnip_core_reset_session(&inst, 2, false);
    EXPECT_EQ(inst.session_id, 1u);
  });
}

}  // namespace
