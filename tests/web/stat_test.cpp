// The statistics pages on a Brisa in simulated time: the CEA-852
// statistics of the router's own device and their clear (read with flags
// 8, then 0), the Ethernet and TCP/IP statistics with the record of a
// station that uses the router's address and its clear.  A Guest sees the
// pages; a clear asks for the Administrator's login and changes nothing
// until then.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/bsdnet/netif.h"
#include "platform/hw/macb.h"
#include "firmware/web/webserver.h"
#include "tests/app/app_fixture.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Response;

bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

// The number in the cell after a row's label (-1 without the row).
long cell(const Response& r, const std::string& label) {
  size_t at = r.body.find(label + "</td><td>");
  if (at == std::string::npos) return -1;
  at += label.size() + 9;
  if (r.body.compare(at, 5, "<pre>") == 0) at += 5;
  return std::strtol(r.body.c_str() + at, nullptr, 10);
}

bool is_admin_login(const Response& r) {
  return has(r, "<select name=\"username\"><option value=\"Administrator\">Administrator</option></select>");
}

uint32_t seconds_since_cleared() {
  cnip_stat st{};
  EXPECT_EQ(cnip_ccrtr_stat_get(pCnipCtx, &st, 0), 0);
  return st.body[CNIP_STW_SECS_CLEARED];
}

TEST(WebStat, DeviceStatisticsClearedByTheAdministratorOnly) {
  webtest::on_board(webtest::board(), [] {
    OssiTimeval t{1798000000, 0};  // Wed Dec 23 04:26:40 2026 UTC
    ASSERT_EQ(_OssiClockSetTOD(&t), 0);
    ASSERT_EQ(cnip_ccrtr_stat_get(pCnipCtx, nullptr, CNIP_STAT_CLEAR), 0);
    apptest::sleep_ms(20000);
    // A Guest (no password: no login) sees the statistics.
    Response r = webtest::get("/stat/eia852");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "<title>Status EIA-852</title>"));
    EXPECT_GE(cell(r, "Seconds since cleared"), 20);
    EXPECT_TRUE(has(r, "Date/Time of clear (GMT)</td><td>Wed Dec 23 04:26:40 2026"));
    EXPECT_TRUE(has(r, "Extended EIA-852 Device Statistics"));
    EXPECT_TRUE(has(r, "<td class=\"tabhead2\" width=\"250\">Session ID</td><td>0x"));
    EXPECT_TRUE(has(r, "Current channel routing mode</td><td>"));
    EXPECT_TRUE(has(r, "CR packets sent to CS</td><td>"));
    // The Guest's clear: the Administrator's login, nothing cleared.
    const std::string guest = webtest::cookie_of(r);
    r = webtest::post("/stat/eia852", {{"clear", "Clear"}}, guest);
    EXPECT_TRUE(is_admin_login(r)) << r.body;
    EXPECT_GE(seconds_since_cleared(), 20u);
    // The login from there, then the clear: read with flags 8, then 0.
    r = webtest::post("/stat/eia852", {{"username", "Administrator"}, {"password", web_default_admin_password}},
                      guest);
    EXPECT_TRUE(has(r, "<strong>Administrator</strong>")) << r.body;
    EXPECT_GE(cell(r, "Seconds since cleared"), 20);
    const std::string admin = webtest::cookie_of(r);
    ASSERT_FALSE(admin.empty());
    r = webtest::post("/stat/eia852", {{"clear", "Clear"}}, admin);
    EXPECT_EQ(cell(r, "Seconds since cleared"), 0) << r.body;
    EXPECT_TRUE(has(r, "Date/Time of clear (GMT)</td><td>Wed Dec 23 04:27:0"));
    EXPECT_LE(seconds_since_cleared(), 1u);
  });
}

// An ARP reply from another station that gives the router's address.
std::vector<uint8_t> arp_claim(const uint8_t* mac, uint32_t ip) {
  std::vector<uint8_t> f(14 + 28, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, mac, 6);
  f[12] = 0x08;
  f[13] = 0x06;
  uint8_t* a = f.data() + 14;
  const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 2};
  std::memcpy(a, head, sizeof head);
  std::memcpy(a + 8, mac, 6);
  for (int i = 0; i < 4; ++i) a[14 + i] = uint8_t(ip >> (24 - 8 * i));
  return f;
}

TEST(WebStat, IpStatisticsAndTheRecordOfAnAddressInUseElsewhere) {
  webtest::on_board(webtest::board(), [] {
    Response r = webtest::get("/stat/ip");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "<title>Status IP</title>"));
    EXPECT_FALSE(has(r, "Ethernet Interface Error History"));
    for (const char* label : {"Rx packets", "Rx CRC errors", "Tx resends", "Tx dropped", "Total IP packets received",
                              "TCP data bytes sent", "UDP packets sent"}) {
      EXPECT_GE(cell(r, label), 0) << label;
    }
    EXPECT_EQ(cell(r, "Tx resends"), 0);
    const long rx = cell(r, "Rx packets");

    const uint8_t other[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_NE(CnipConfig.ip, 0u);
    hw::macb::wire_receive(arp_claim(other, CnipConfig.ip));
    apptest::sleep_ms(100);
    char ip[16];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", CnipConfig.ip >> 24, (CnipConfig.ip >> 16) & 255,
                  (CnipConfig.ip >> 8) & 255, CnipConfig.ip & 255);
    const std::string row = std::string("\nWARNING: Conflicting IP address detected!\n         IP address ") + ip +
                            " also used by device with MAC address 02 AA BB CC DD EE!\n";
    r = webtest::get("/stat/ip");
    EXPECT_TRUE(has(r, "Ethernet Interface Error History"));
    EXPECT_TRUE(has(r, row)) << r.body;
    EXPECT_TRUE(has(r, "<input type=\"submit\" name=\"clear0\" value=\"Clear\">"));
    EXPECT_GT(cell(r, "Rx packets"), rx);
    // The Guest's clear: the Administrator's login; the record stays.
    const std::string guest = webtest::cookie_of(r);
    EXPECT_TRUE(is_admin_login(webtest::post("/stat/ip", {{"clear0", "Clear"}}, guest)));
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0), 1);
    r = webtest::post("/stat/ip", {{"clear0", "Clear"}}, webtest::admin_login());
    EXPECT_FALSE(has(r, "Ethernet Interface Error History")) << r.body;
    EXPECT_EQ(rtems_bsdnet_ip_conflict("eth0", nullptr, nullptr, 0), 0);
    EXPECT_TRUE(has(webtest::get("/stat/overview"), "<a href=\"enhcomtest\">Enh. Com. Test</a>"));
  });
}

}  // namespace
