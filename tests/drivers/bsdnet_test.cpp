/*
 * Checks the DHCP client and the ping calls of the network stack against a settable lease and the
 * loopback network. The registered callbacks append to g_seen, which outlives the executive run,
 * so the tests clear it before the run and judge it afterwards. Callbacks, lease, message size and
 * stack settings are global as well, which is why the tests put back what they change. Checks of
 * plain settings and arguments run without the executive; those that need ticks or a socket run
 * inside it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/bsdnet/dhcp.h"
#include "platform/bsdnet/dhcp_model.h"
#include "platform/bsdnet/icmp.h"
#include "platform/bsdnet/netconf.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"
#include "platform/bsdnet/socket_model.h"
#include "tests/support/exec_fixture.h"

namespace {

struct Seen {
  uint32_t state;
  uintptr_t arg;
  uint32_t tick;
  uint32_t addr;
};
std::vector<Seen> g_seen;

void record(rtems_bsdnet_dhcp_event* ev) {
  g_seen.push_back({ev->state, ev->arg, rtems_clock_ticks_since_boot(), ev->lease[0]});
}
// Adds 100 to the state so that the entries of the two callbacks can be told apart in g_seen; the
// client's own states seen here stay far below that.
void record2(rtems_bsdnet_dhcp_event* ev) { g_seen.push_back({ev->state + 100, ev->arg, 0, 0}); }

// Gives the address in network byte order, as in_addr holds it, and 0 for text that does not
// parse. rtems_ping_open below takes host order instead: 0x7F000001 is 127.0.0.1.
uint32_t ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

TEST(Dhcp, MessageSizeAcceptsOnlyAbove239) {
  uint32_t v = 0;
  EXPECT_EQ(rtems_bsdnet_dhcpc_get_cfg(&v), 0);
  EXPECT_EQ(v, 548u);
  uint32_t small = 239, ok = 240;
  EXPECT_EQ(rtems_bsdnet_dhcpc_set_cfg(&small), -1);
  EXPECT_EQ(dhcp_cfg, 548u);
  EXPECT_EQ(rtems_bsdnet_dhcpc_set_cfg(&ok), 0);
  EXPECT_EQ(dhcp_cfg, 240u);
  EXPECT_EQ(rtems_bsdnet_dhcpc_set_cfg(nullptr), -1);
  EXPECT_EQ(rtems_bsdnet_dhcpc_get_cfg(nullptr), -1);
  uint32_t def = 548;
  rtems_bsdnet_dhcpc_set_cfg(&def);
}

// An entry is the pair of callback and argument: removing (record, 1) leaves (record, 2) in place,
// and removing a pair that is not in the chain is an error.
TEST(Dhcp, ChainRegistrationAndRemoval) {
  EXPECT_EQ(rtems_bsdnet_dhcpc_register(nullptr, 1), -1);
  EXPECT_EQ(rtems_bsdnet_dhcpc_unregister(record, 1), -1);
  EXPECT_EQ(rtems_bsdnet_dhcpc_register(record, 1), 0);
  EXPECT_EQ(rtems_bsdnet_dhcpc_register(record, 2), 0);
  EXPECT_EQ(rtems_bsdnet_dhcpc_unregister(record, 1), 0);
  EXPECT_EQ(rtems_bsdnet_dhcpc_unregister(record, 1), -1);
  EXPECT_EQ(rtems_bsdnet_dhcpc_unregister(record, 2), 0);
}

// The client on a stack without interfaces of its own: the lease is still
// reported; the states come in the order of the protocol.
TEST(Dhcp, LeaseStatesInOrderWithRenewals) {
  g_seen.clear();
  testenv::run_in_executive([] {
    rtems_bsdnet_dhcpc_register(record, 7);
    rtems_bsdnet_dhcpc_register(record2, 8);
    bsdnet_dhcp_lease lease;
    ASSERT_TRUE(bsdnet_dhcp_parse_lease("192.168.7.20/255.255.255.0/192.168.7.1/60", &lease, nullptr));
    // Only the second name server slot is filled. The stack's list closes the gap: one entry, at
    // index 0.
    lease.dns[1] = ip("192.168.7.3");
    bsdnet_dhcp_set_lease(&lease);
    ASSERT_EQ(bsdnet_dhcp_start(), 0);
    // Renewal falls at half the 60 s lease, and each renewal starts a new lease: 30 s, then 60 s.
    // 65000 ticks of 1 ms cover both.
    rtems_task_wake_after(65000);
    // The stack shows the lease's gateway and name servers.
    EXPECT_EQ(rtems_bsdnet_default_gateway.s_addr, ip("192.168.7.1"));
    EXPECT_EQ(rtems_bsdnet_nameserver_count, 1);
    EXPECT_EQ(rtems_bsdnet_nameserver[0].s_addr, ip("192.168.7.3"));
    bsdnet_conf_reset();
    bsdnet_dhcp_stop();
    bsdnet_dhcp_set_lease(nullptr);
    rtems_bsdnet_dhcpc_unregister(record, 7);
    rtems_bsdnet_dhcpc_unregister(record2, 8);
  });
  std::vector<uint32_t> states;
  for (const Seen& s : g_seen) {
    if (s.state < 100) {
      states.push_back(s.state);
      EXPECT_EQ(s.arg, 7u);
    } else {
      EXPECT_EQ(s.arg, 8u);
    }
  }
  // discover, request, bound; renewal at 30 s and 60 s
  EXPECT_EQ(states, (std::vector<uint32_t>{0, 1, 2, 3, 2, 3, 2}));
  // The second callback runs after the first one for every state.
  EXPECT_EQ(g_seen.size(), 2 * states.size());
  ASSERT_GE(g_seen.size(), 8u);
  // Each state leaves two entries, with record's at the even index: [4] is the third state, the
  // first bound one, and [6] is the renewal that follows it.
  EXPECT_EQ(g_seen[4].addr, ip("192.168.7.20"));
  EXPECT_GE(g_seen[6].tick - g_seen[4].tick, 30000u);
}

TEST(Dhcp, WithoutLeaseDiscoveryRepeats) {
  g_seen.clear();
  testenv::run_in_executive([] {
    rtems_bsdnet_dhcpc_register(record, 1);
    bsdnet_dhcp_set_lease(nullptr);
    ASSERT_EQ(bsdnet_dhcp_start(), 0);
    rtems_task_wake_after(25000);
    bsdnet_dhcp_stop();
    rtems_bsdnet_dhcpc_unregister(record, 1);
  });
  // The count is exact. With an even interval T, discoveries at 0, T and 2T but not 3T fit into
  // 25000 ticks only if T lies between about 8.4 s and 12.5 s.
  ASSERT_EQ(g_seen.size(), 3u);
  for (const Seen& s : g_seen) EXPECT_EQ(s.state, 0u);
}

TEST(Dhcp, LeaseSettingParses) {
  bsdnet_dhcp_lease l;
  bool none = false;
  EXPECT_TRUE(bsdnet_dhcp_parse_lease("none", &l, &none));
  EXPECT_TRUE(none);
  EXPECT_TRUE(bsdnet_dhcp_parse_lease("10.0.0.5/255.0.0.0/10.0.0.1", &l, &none));
  EXPECT_FALSE(none);
  EXPECT_EQ(l.addr, ip("10.0.0.5"));
  EXPECT_EQ(l.seconds, 3600u);
  for (const char* bad : {"", "10.0.0.5", "10.0.0.5/255.0.0.0", "10.0.0.5/x/10.0.0.1", "1.2.3.4/1.2.3.4/1.2.3.4/0",
                          "1.2.3.4/1.2.3.4/1.2.3.4/5/6"}) {
    EXPECT_FALSE(bsdnet_dhcp_parse_lease(bad, &l, &none)) << bad;
  }
}

TEST(Ping, LoopbackAnswersWithRoundTrip) {
  testenv::run_in_executive([] {
    rtems_ping_settings s{1, 0, 20};
    rtems_ping_handle* h = rtems_ping_open(0x7F000001, &s);
    ASSERT_NE(h, nullptr);
    const bsdnet_stats counted = bsdnet_stats_get();
    EXPECT_EQ(h->data_length, 56u);  // never fewer than 56 bytes
    EXPECT_EQ(h->packet_length, 64u);
    for (int i = 0; i < 3; ++i) {
      uint32_t rtt = 12345;
      EXPECT_EQ(rtems_ping_send(h, &rtt), RTEMS_PING_OK);
      EXPECT_LT(rtt, 100u);
    }
    EXPECT_EQ(bsdnet_stats_get().icmp_echo_sent - counted.icmp_echo_sent, 3u);
    EXPECT_EQ(bsdnet_stats_get().icmp_echo_replies - counted.icmp_echo_replies, 3u);
    // The echo request as sent: identifier, sequence and data pattern.
    uint32_t seq = h->seq;
    EXPECT_EQ(h->tx[0], 8);
    EXPECT_EQ((h->tx[6] << 8) | h->tx[7], int(seq & 0xFFFF));
    // The data counts up from sequence - 1 + 129, cut to a byte: for sequence 3 it runs from 131
    // to 186. Index 8 + 55 = 63 is the last byte of the packet.
    EXPECT_EQ(h->tx[8], uint8_t(seq - 1 + 129));
    EXPECT_EQ(h->tx[8 + 55], uint8_t(seq - 1 + 129 + 55));
    // Summed with its own checksum field included, an intact packet gives 0.
    EXPECT_EQ(bsdnet_in_cksum(h->tx, h->packet_length), 0);
    EXPECT_EQ(rtems_ping_close(h), 0);
  });
}

TEST(Ping, NoAnswerTimesOutAfterTheDeadline) {
  testenv::run_in_executive([] {
    // The loopback network's broadcast address: no station answers it.
    rtems_ping_handle* h = rtems_ping_open(0x7FFFFFFF, nullptr);
    ASSERT_NE(h, nullptr);
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(rtems_ping_send(h, nullptr), RTEMS_PING_TIMEOUT);
    uint32_t waited = rtems_clock_ticks_since_boot() - t0;
    EXPECT_GE(waited, 1000u);
    rtems_ping_close(h);
  }, {.fast = false});  // the socket waits in real time: let the clock follow it
}

TEST(Ping, ArgumentsChecked) {
  EXPECT_EQ(rtems_ping_send(nullptr, nullptr), RTEMS_PING_EINVAL);
  EXPECT_EQ(rtems_ping_close(nullptr), 0);
}

}  // namespace
