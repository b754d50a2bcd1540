// The rules of the IP configuration, as the faces ask them of a copy: each
// breaks on the value it names and on nothing else, the static-address
// rules only without DHCP and BOOTP; and the two mending rules.
#include "firmware/app/cnipcfg.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

CnipConfigRecord good() {
  CnipConfigRecord c{};
  c.ip = 0xC0A80105;       // 192.168.1.5
  c.netmask = 0xFFFFFF00;
  c.gateway = 0xC0A80101;
  return c;
}

TEST(CnipCfgRules, EachRuleBreaksOnItsValueOnly) {
  struct Case {
    const char* what;
    std::function<void(CnipConfigRecord&)> edit;
    uint32_t breaks;
  } cases[] = {
      {"a good static record", [](CnipConfigRecord&) {}, 0},
      {"address 0", [](CnipConfigRecord& c) { c.ip = 0; }, CNIPCFG_BAD_IP | CNIPCFG_BAD_NETMASK | CNIPCFG_BAD_GATEWAY},
      // Neither the broadcast nor the network address fits a netmask.
      {"the subnet's broadcast address", [](CnipConfigRecord& c) { c.ip = 0xC0A801FF; },
       CNIPCFG_BAD_BROADCAST | CNIPCFG_BAD_NETMASK},
      {"a netmask with a hole", [](CnipConfigRecord& c) { c.netmask = 0xFF00FF00; }, CNIPCFG_BAD_NETMASK},
      {"a gateway of another subnet", [](CnipConfigRecord& c) { c.gateway = 0xC0A80201; }, CNIPCFG_BAD_GATEWAY},
      {"no gateway", [](CnipConfigRecord& c) { c.gateway = 0; }, 0},
      {"DNS 2 a multicast address", [](CnipConfigRecord& c) { c.dns[1] = 0xE0000001; }, CNIPCFG_BAD_DNS2},
      {"DNS servers 0: none", [](CnipConfigRecord& c) { c.dns[0] = c.dns[2] = 0; }, 0},
      {"a NAT address 255.255.255.255", [](CnipConfigRecord& c) { c.nat_ip = 0xFFFFFFFF; }, CNIPCFG_BAD_NAT},
      {"a multicast group that is not one", [](CnipConfigRecord& c) { c.mcast_cnt = 1, c.mcast_ip = 0x0A000001; },
       CNIPCFG_BAD_MCAST},
      {"a multicast group", [](CnipConfigRecord& c) { c.mcast_cnt = 1, c.mcast_ip = 0xEF000001; }, 0},
      {"keep-alive every 86400 s", [](CnipConfigRecord& c) { c.flags = CNIPCFG_KEEPALIVE, c.keepalive_interval = 86400; },
       0},
      {"keep-alive every 86401 s", [](CnipConfigRecord& c) { c.flags = CNIPCFG_KEEPALIVE, c.keepalive_interval = 86401; },
       CNIPCFG_BAD_INTERVAL},
      {"keep-alive to a multicast address",
       [](CnipConfigRecord& c) { c.flags = CNIPCFG_KEEPALIVE, c.keepalive_interval = 5, c.keepalive_ip = 0xE0000001; },
       CNIPCFG_BAD_KEEPALIVE_IP},
      {"automatic NAT beside the server", [](CnipConfigRecord& c) { c.flags = CNIPCFG_AUTO_NAT | CNIPCFG_CS; },
       CNIPCFG_BAD_AUTO_NAT},
      {"DHCP: the static address is not looked at",
       [](CnipConfigRecord& c) { c.flags = CNIPCFG_DHCP, c.ip = 0, c.dns[0] = 0xFFFFFFFF; }, 0},
  };
  for (const Case& k : cases) {
    // A fresh record for each case, so one edit cannot leak into the next.
    CnipConfigRecord c = good();
    k.edit(c);
    // Asking for all rules and comparing for equality also catches a bit too many.
    EXPECT_EQ(CnipCfgCheck(c, ~0u), k.breaks) << k.what;
    // The second argument selects the rules to test; with the expected bits masked out, the same
    // bad record must come back as 0.
    EXPECT_EQ(CnipCfgCheck(c, ~k.breaks), 0u) << k.what << ": a rule not asked for";
  }
}

TEST(CnipCfgRules, TheMendingRulesGuessWhatDoesNotFit) {
  CnipConfigRecord c = good();
  c.netmask = 0;
  EXPECT_FALSE(CnipCfgFitNetmask(&c));  // none: guessed without a warning
  EXPECT_EQ(c.netmask, 0xFFFFFF00u);
  c.netmask = 0xFF00FF00;
  EXPECT_TRUE(CnipCfgFitNetmask(&c));
  EXPECT_EQ(c.netmask, 0xFFFFFF00u);
  c.gateway = c.ip;
  EXPECT_FALSE(CnipCfgFitGateway(&c, true));  // the own address may stand
  c.gateway = 0x0A000001;
  EXPECT_TRUE(CnipCfgFitGateway(&c, false));
  EXPECT_EQ(c.gateway, 0xC0A80101u);
}

}  // namespace
