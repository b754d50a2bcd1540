// The enhanced communication test page on a Brisa in simulated time: a
// router without a configuration server cannot test; a router that serves
// its channel tests the server (" (CS)") and every member but itself, one
// after the other (a silent member: "Peer not reachable"), reloads while
// the test runs, shows the summary when it ends and starts a new test 30 s
// later; another user's restart is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/web/page_enhcom.h"
#include "tests/app/app_fixture.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Response;

bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

// A loopback address of this test process's own beside the board's.
uint32_t own_peer(uint32_t second_byte) {
  const uint32_t key = uint32_t(::getpid());
  return 0x7F000000u | second_byte << 16 | ((key / 250) % 256) << 8 | (1 + key % 250);
}

std::string dotted(uint32_t ip) {
  char t[16];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return t;
}

// A second CEA-852 device of the board, a member of the router's server.
cnip_ccrtr_inst* member_device(int number, uint32_t ip, uint16_t port) {
  cnip_ccrtr_init_cfg c{};
  c.ip = ip;
  c.port = port;
  c.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS;
  c.cs_ip = CnipConfig.ip;
  c.cs_port = 1629;
  cnip_ccrtr_inst* d = nullptr;
  EXPECT_EQ(cnip_ccrtr_init(number, &c, &d), 0);
  cnip_cs_member_info m{};
  m.ip = ip;
  m.port = port;
  std::snprintf(m.name, sizeof m.name, "m%u", unsigned(port));
  EXPECT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0);
  return d;
}

TEST(WebEnhComTest, WithoutAServerTheChannelIsNotConfigured) {
  webtest::on_board(webtest::board(), [] {
    Response r = webtest::get("/stat/enhcomtest");
    EXPECT_TRUE(has(r, "<strong>Error: </strong>EIA-852 channel not configured!")) << r.body;
    EXPECT_FALSE(bEnhComTestActive);
  });
}

TEST(WebEnhComTest, TheServerAndEveryMemberInTurnThenTheSummary) {
  webtest::on_board(webtest::board(), [] {
    const OssiTimeval t{1798000000, 0};
    _OssiClockSetTOD(&t);
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", {{"save", "Save Settings"}, {"cs_stat", "enabled"}, {"cs_port", ""}}, admin);
    ASSERT_NE(pCsCtx, nullptr);
    const uint32_t a = own_peer(250), b = own_peer(251), silent = own_peer(252);
    cnip_ccrtr_inst* one = member_device(1, a, 1700);
    cnip_ccrtr_inst* two = member_device(2, b, 1710);
    cnip_ccrtr_inst* three = member_device(3, silent, 1720);
    cnip_cm cm{};
    for (int i = 0; i < 300 && cm.count < 4; ++i) {
      apptest::sleep_ms(100);
      ASSERT_EQ(cnip_ccrtr_cm_get(pCnipCtx, &cm), 0);
    }
    std::free(cm.entries);
    ASSERT_EQ(cm.count, 4);
    cnip_ccrtr_shutdown(three);

    Response r = webtest::get("/stat/enhcomtest", admin);
    EXPECT_TRUE(has(r, "<title>Enh. Com. Test</title>"));
    EXPECT_TRUE(has(r, "Enhanced Communication Test running ...")) << r.body;
    EXPECT_TRUE(has(r, "content=\"3"));
    EXPECT_TRUE(has(r, "<tr><td>" + dotted(CnipConfig.ip) + ":1629 (CS)</td>"));
    for (const std::string& m : {dotted(a) + ":1700", dotted(b) + ":1710", dotted(silent) + ":1720"}) {
      EXPECT_TRUE(has(r, "<tr><td>" + m + "</td>")) << m;
    }
    EXPECT_EQ(iEnhComTestSize, 4);
    // Another user's restart while it runs.
    const std::string guest = webtest::cookie_of(webtest::get("/device_info/device_info"));
    EXPECT_TRUE(has(webtest::post("/stat/enhcomtest", {{"restart", "Restart"}}, guest),
                    "Can not restart enhanced communication test because the test is currently performed by another "
                    "user! Please try again later!"));
    // Ended (a peer without the K852 extension takes four NAT requests,
    // 500 ms apart): every row's result, the summary, no reload.
    apptest::sleep_ms(15000);
    r = webtest::get("/stat/enhcomtest", admin);
    EXPECT_TRUE(has(r, "Enhanced Communication Test finished")) << r.body;
    EXPECT_FALSE(has(r, "http-equiv=\"refresh\""));
    EXPECT_TRUE(has(r, dotted(a) + ":1700</td><td><img src=\"../images/sym_check.gif\" width=\"8\" height=\"8\" "
                                   "alt=\"\"></td><td></td><td>n/a</td><td>OK (return path not tested)</td>"))
        << r.body;
    EXPECT_TRUE(has(r, dotted(silent) + ":1720</td><td><img src=\"../images/sym_excla.gif\" width=\"8\" height=\"8\" "
                                        "alt=\"\"></td><td></td><td>n/a</td><td>Peer not reachable</td>"));
    EXPECT_TRUE(has(r, "Enhanced Communication Test Summary"));
    // The server is the router itself, whose server port answers the
    // diagnostics: its result depends on the router's own NAT view; the
    // summary counts every row once.
    EXPECT_TRUE(has(r, ":1629 (CS)</td>"));
    auto count = [&r](const std::string& label) {
      const std::string key = label + "</td><td>";
      size_t at = r.body.find(key);
      return at == std::string::npos ? -100 : std::atoi(r.body.c_str() + at + key.size());
    };
    const int ok = count("<td class=\"tabhead2\" width=\"250\">OK"), one_way = count("OK (return path not tested)"),
              failed = count("FAILED");
    EXPECT_GE(one_way, 2) << r.body;
    EXPECT_GE(failed, 1);
    EXPECT_EQ(ok + one_way + failed, 4);
    // 31 s after the end: a new test.
    apptest::sleep_ms(31000);
    EXPECT_FALSE(bEnhComTestActive);
    r = webtest::get("/stat/enhcomtest", admin);
    EXPECT_TRUE(has(r, "Enhanced Communication Test running ...")) << r.body;
    apptest::sleep_ms(35000);
    EXPECT_FALSE(bEnhComTestActive);
    cnip_ccrtr_shutdown(one);
    cnip_ccrtr_shutdown(two);
  });
}

}  // namespace
