// The device information, system, password and reset pages on a Brisa in
// simulated time: what each form changes, what it refuses (nothing
// changed, the submitted values shown back escaped), and the reset through
// the orderly shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/boardstate.h"
#include "firmware/app/devcfg.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/switch.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/web/page_device.h"
#include "firmware/web/webserver.h"
#include "platform/executive/executive.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Fields;
using webtest::Response;

bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

Fields system_form(const std::string& port, const std::string& delim = ",",
                   const std::string& mode = "Configured Router Mode") {
  return {{"save", "Save Settings"}, {"web_port", port},      {"csv_delim", delim},  {"router_mode", mode},
          {"sn_learning", "subnet"}, {"g_learning", "enabled"}, {"date", "2030-01-02"}, {"time", "03:04:05"}};
}

TEST(WebPages, SystemPageStoresThePortAndRefusesBadInput) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    ASSERT_FALSE(admin.empty());
    struct Case {
      const char* port;
      const char* delim;
      bool ok;
      uint16_t stored;
    } cases[] = {
        {"80", ";", true, 0},       {"8080", ",", true, 8080}, {"", ",", true, 0},        {"0", ",", true, 0},
        {"65535", ",", true, 65535}, {"65536", ",", false, 0}, {"abc", ",", false, 0},    {"8080abc", ",", false, 0},
        {"-1", ",", false, 0},      {"81", "x", false, 0},     {"81", "", false, 0},      {"81", ",;", false, 0},
    };
    for (const Case& c : cases) {
      deviceConfig.web_port = 1234;
      WebConfig.csv_delim = ',';
      Response r = webtest::post("/config/system", system_form(c.port, c.delim), admin);
      ASSERT_EQ(r.status, 200) << c.port;
      if (c.ok) {
        EXPECT_TRUE(has(r, "Successfully saved settings<br>\nChanges will take effect after \n"
                           "<a href=\"/reset/reset\">reset</a>"))
            << c.port;
        EXPECT_EQ(deviceConfig.web_port, c.stored) << c.port;
        EXPECT_EQ(WebConfig.csv_delim, c.delim[0]) << c.port;
      } else {
        EXPECT_EQ(deviceConfig.web_port, 1234) << c.port;
        EXPECT_EQ(WebConfig.csv_delim, ',') << c.port;
        if (std::strcmp(c.delim, ",") == 0) {
          EXPECT_TRUE(has(r, "<span class=\"warning\">Error: Webserver Port invalid!</span>")) << c.port;
        } else {
          EXPECT_TRUE(has(r, "<span class=\"warning\">Error: CSV delimiter invalid!</span>")) << c.delim;
        }
        EXPECT_FALSE(has(r, "Successfully"));
      }
    }
    // The submitted values are shown back, escaped.
    Response r = webtest::post("/config/system", system_form("<script>x</script>"), admin);
    EXPECT_TRUE(has(r, "value=\"&lt;script&gt;x&lt;/script&gt;\"")) << r.body;
    EXPECT_FALSE(has(r, "<script>x"));
    // A new router mode: the switch with subnet learning, then the DIP
    // switches, which set both config-source bits.
    r = webtest::post("/config/system", system_form("80", ",", "Smart Switch Mode"), admin);
    EXPECT_EQ(deviceConfig.mode & DEVCFG_MODE_ROUTER, 0);
    TavroSwConfig sw{};
    ASSERT_EQ(TavroSwGetConfig(&sw), 0);
    EXPECT_EQ(sw.flags & 7, 0x03);
    EXPECT_TRUE(has(r, "Smart Switch Mode  (Subnet learning, Group learning)")) << r.body;
    r = webtest::post("/config/system", system_form("80", ",", "According to DIP Switch"), admin);
    EXPECT_EQ(deviceConfig.xcvr_cfg.source & 3, 3);
    EXPECT_TRUE(has(r, "<option value=\"According to DIP Switch\" selected>"));
  });
}

TEST(WebPages, SystemPageSetsTheClockToTheMinute) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    Response r = webtest::post("/config/system",
                               {{"save_t", "Set Date/Time"}, {"date", "2031-07-15"}, {"time", "12:34:56"}}, admin);
    EXPECT_TRUE(has(r, "<strong>Successfully set date and time</strong>")) << r.body;
    OssiTimeval tv{};
    ASSERT_EQ(_OssiClockGetTOD(&tv), 0);
    // 2031-07-15 12:34:00 UTC, and the seconds since have run.
    EXPECT_GE(tv.tv_sec, 1941885240u);
    EXPECT_LT(tv.tv_sec, 1941885240u + 5);
    EXPECT_EQ(webtest::rtc_set_to(), 1941885240u);
    EXPECT_TRUE(has(r, "value=\"2031-07-15\""));
    struct Case {
      const char* date;
      const char* time;
      const char* error;
    } cases[] = {{"2031-02-30", "10:00", "Date invalid!"}, {"2002-01-01", "10:00", "Date invalid!"},
                 {"2031-13-01", "10:00", "Date invalid!"}, {"2031-01-01", "24:00", "Time invalid!"},
                 {"2031-01-01", "7", "Time invalid!"},     {"x<b>", "10:00", "Date invalid!"}};
    for (const Case& c : cases) {
      r = webtest::post("/config/system", {{"save_t", "Set Date/Time"}, {"date", c.date}, {"time", c.time}}, admin);
      EXPECT_TRUE(has(r, std::string("<span class=\"warning\">Error: ") + c.error + "</span>")) << c.date << c.time;
      OssiTimeval now{};
      _OssiClockGetTOD(&now);
      EXPECT_LT(now.tv_sec, 1941885240u + 60) << c.date;
    }
    EXPECT_TRUE(has(r, "value=\"x&lt;b&gt;\""));
    // Both errors together, one "<br>" between them.
    r = webtest::post("/config/system", {{"save_t", "Set Date/Time"}, {"date", "bad"}, {"time", "bad"}}, admin);
    EXPECT_TRUE(has(r, "<span class=\"warning\">Error: Date invalid!</span><br><span class=\"warning\">Error: "
                       "Time invalid!</span>"));
  });
}

// A clock never set: the fields are empty for what is typed, with
// "unknown" beside them; once set they hold the clock and nothing beside.
TEST(WebPages, SystemPageOfAClockNeverSetShowsUnknownBesideEmptyFields) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    const std::string unknown_date = "name=\"date\" size=\"12\" value=\"\"> unknown</td>";
    const std::string unknown_time = "name=\"time\" size=\"12\" value=\"\"> unknown</td>";
    Response r = webtest::get("/config/system", admin);
    EXPECT_TRUE(has(r, unknown_date)) << r.body;
    EXPECT_TRUE(has(r, unknown_time)) << r.body;
    EXPECT_FALSE(has(r, "value=\"unknown\""));
    r = webtest::post("/config/system", {{"get_t", "Get Date/Time"}}, admin);
    EXPECT_TRUE(has(r, unknown_date)) << r.body;
    // A refused date keeps what was typed, the clock still unknown.
    r = webtest::post("/config/system", {{"save_t", "Set Date/Time"}, {"date", "2031-02-30"}, {"time", "10:00"}},
                      admin);
    EXPECT_TRUE(has(r, "name=\"date\" size=\"12\" value=\"2031-02-30\"> unknown</td>")) << r.body;
    r = webtest::post("/config/system", {{"save_t", "Set Date/Time"}, {"date", "2031-07-15"}, {"time", "12:34"}},
                      admin);
    EXPECT_TRUE(has(r, "name=\"date\" size=\"12\" value=\"2031-07-15\"></td>")) << r.body;
    EXPECT_TRUE(has(r, "name=\"time\" size=\"12\" value=\"12:34:00\"></td>")) << r.body;
    EXPECT_FALSE(has(r, "unknown"));
  });
}

TEST(WebPages, PasswordsPage) {
  webtest::on_board(webtest::board(), [] {
    std::string admin = webtest::admin_login();
    Response r = webtest::get("/config/passwords", admin);
    EXPECT_TRUE(has(r, "An empty password field clears the password"));
    EXPECT_TRUE(has(r, "<option value=\"\"></option><option value=\"Guest\" >Guest</option>"
                       "<option value=\"Administrator\" >Administrator</option>"));
    struct Case {
      const char* account;
      std::string password, password2;
      const char* message;
    } cases[] = {
        {"Administrator", "abc", "abd", "<strong>Error: Passwords do not match</strong>"},
        {"Administrator", std::string(16, 'p'), std::string(16, 'p'), "<strong>Error: Passwords too long</strong>"},
        {"Nobody", "abc", "abc", "<strong> Error: No account selected</strong>"},
    };
    for (const Case& c : cases) {
      r = webtest::post("/config/passwords", {{"account", c.account}, {"password", c.password}, {"password2", c.password2}},
                        admin);
      EXPECT_TRUE(has(r, c.message)) << c.message;
      EXPECT_STREQ(WebConfig.account[WEB_ADMIN].password, web_default_admin_password);
    }
    const std::string fifteen(15, 'q');
    r = webtest::post("/config/passwords", {{"account", "Guest"}, {"password", fifteen}, {"password2", fifteen}},
                      admin);
    EXPECT_TRUE(has(r, "<br><br><strong>Password changed successfully</strong>\n"));
    EXPECT_EQ(std::string(WebConfig.account[WEB_GUEST].password), fifteen);
    EXPECT_FALSE(has(r, fifteen));
    // Now the Guest needs a login too, and comes first on its pages.
    r = webtest::get("/device_info/device_info");
    EXPECT_TRUE(webtest::is_login(r));
    EXPECT_TRUE(has(r, "<option value=\"Guest\">Guest</option><option value=\"Administrator\">Administrator</option>"));
    // Without an Administrator password every page opens as Administrator.
    r = webtest::post("/config/passwords", {{"account", "Administrator"}, {"password", ""}, {"password2", ""}}, admin);
    EXPECT_EQ(WebConfig.account[WEB_ADMIN].password[0], '\0');
    r = webtest::get("/config/system");
    EXPECT_FALSE(webtest::is_login(r));
    EXPECT_TRUE(has(r, "Logged in as<br><strong>Administrator</strong>"));
    // A stored password is never written into a page.
    std::strcpy(WebConfig.account[WEB_GUEST].password, "hidden-pw");
    for (const char* page : {"/config/passwords", "/config/system", "/device_info/device_info"}) {
      EXPECT_FALSE(has(webtest::get(page), "hidden-pw")) << page;
    }
  });
}

// A Brisa has more than two ports (two chip ports and the IP port): a table
// per external port with its own and its internal port's node id.
TEST(WebPages, DeviceInfoShowsEveryPortWithItsInternalPort) {
  webtest::on_board(webtest::board(), [] {
    Response r = webtest::post("/device_info/device_info", {{"send1", "Send Service Pin Message"}});
    ASSERT_EQ(r.status, 200);
    const char* texts[] = {
        "<td colspan=\"2\" class=\"tabhead1\">General Info</td>",
        "<td class=\"tabhead2\" width=\"200\">Product name</td><td>Brisa</td>",
        "<td class=\"tabhead2\">Status</td><td>Offline</td>",
        "<td colspan=\"2\" class=\"tabhead1\">EIA709 Port 1 Info</td>",
        "<td colspan=\"2\" class=\"tabhead1\">EIA709 Port 2 Info</td>",
        "<td colspan=\"2\" class=\"tabhead1\">EIA852 Port Info</td>",
        "<td class=\"tabhead2\" width=\"200\">External unique node ID</td><td>00 0C 4A 00 00 21</td>",
        "<td class=\"tabhead2\" width=\"200\">Internal unique node ID</td><td>00 0C 4A 00 00 72</td>",
        "name=\"send0\" value=\"Send Service Pin Message\"",
        "name=\"send2\" value=\"Send Service Pin Message\"",
        "<img src=\"../images/ws_button3.gif\" width=\"155\" height=\"31\"",
    };
    for (const char* text : texts) EXPECT_TRUE(has(r, text)) << text;
    EXPECT_FALSE(has(r, "name=\"send3\""));
    EXPECT_FALSE(has(r, "UNKNOWN"));
  });
}

// The reset page answers first, the board resets 2 s later; the reload
// after it (a login first: the sessions went with the reset) says so.
TEST(WebPages, ResetRestartsTheBoardAfterThePage) {
  apptest::Board b = webtest::board(10, "web-reset");
  int rc = apptest::run_child(b, [] {
    ASSERT_TRUE(webtest::start());
    const std::string admin = webtest::admin_login();
    EXPECT_TRUE(has(webtest::get("/reset/reset", admin), "Do you really want to reset the Device?"));
    // A link with the button's name in its URL does nothing.
    Response r = webtest::get("/reset/reset?reset=Reset", admin);
    EXPECT_TRUE(has(r, "Do you really want to reset the Device?"));
    apptest::sleep_ms(3000);
    const uint32_t t0 = rtems_clock_ticks_since_boot();
    r = webtest::post("/reset/reset", {{"reset", "Reset"}}, admin);
    EXPECT_TRUE(has(r, "<span class=\"std\"><strong>Resetting device...</strong><br>\nThe reset will take about 45 "
                       "seconds.</span>\n"));
    EXPECT_TRUE(has(r, "<meta http-equiv=\"refresh\" content=\"45;URL=?refreshed=refreshed\">"));
    apptest::sleep_ms(1900);
    EXPECT_LT(rtems_clock_ticks_since_boot() - t0, 2000u);
    apptest::sleep_ms(5000);
    ADD_FAILURE() << "no reset";
  });
  EXPECT_EQ(rc, tavrotest::kChildReset);
  b.write_boot_flash = false;
  webtest::on_board(b, [] {
    Response r = webtest::get("/reset/reset?refreshed=refreshed");
    EXPECT_TRUE(webtest::is_login(r));
    r = webtest::post("/reset/reset?refreshed=refreshed",
                      {{"username", "Administrator"}, {"password", web_default_admin_password}});
    EXPECT_TRUE(has(r, "<span class=\"std\"><strong>Successfully reset device</strong></span>\n"));
  });
  std::remove(b.backing_file.c_str());
}

// A port's table shows "Online" only when the port and its internal port
// are both configured; the other tables keep their own state.
TEST(WebPages, DeviceInfoIsOnlineOnlyWhenBothPortsAreConfigured) {
  webtest::on_board(webtest::board(), [] {
    const int32_t ext = int32_t(appConfig.uiQnPorts + appConfig.uiIpPorts);
    ASSERT_EQ(ext, 3);
    for (int32_t port = 0; port < 2 * ext; ++port) ASSERT_EQ(TavroGoUnconfiguredNode(Port2Qn(port)), 0) << port;
    // The ports configured in each step (they stay so), and the status of
    // the three tables.
    struct Case {
      std::vector<int32_t> configured;
      std::vector<const char*> status;
    } cases[] = {
        {{}, {"Offline", "Offline", "Offline"}},
        {{0, 3}, {"Online", "Offline", "Offline"}},
        {{1}, {"Online", "Offline", "Offline"}},         // the internal port of port 2 is not
        {{5}, {"Online", "Offline", "Offline"}},         // nor the external one of port 3
        {{1, 4, 2}, {"Online", "Online", "Online"}},
    };
    for (const Case& c : cases) {
      for (int32_t port : c.configured) ASSERT_EQ(TavroGoConfiguredNode(Port2Qn(port)), 0) << port;
      Response r = webtest::get("/device_info/device_info");
      ASSERT_EQ(r.status, 200);
      size_t at = r.body.find("EIA709 Port 1 Info");
      for (int i = 0; i < ext; ++i) {
        const std::string row = std::string("Status</td><td>") + c.status[i] + "</td>";
        at = r.body.find("Status</td><td>", at);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(r.body.compare(at, row.size(), row), 0) << "table " << i + 1;
        ++at;
      }
      EXPECT_FALSE(has(r, "UNKNOWN"));
    }
  });
}

// A two-port router (a Brisa without its second chip port): one table,
// "Online" only when the first and the last active port are both
// configured.
TEST(WebPages, DeviceInfoOfATwoPortRouterNeedsBothPortsConfigured) {
  apptest::Board b = webtest::board();
  b.port2_fitted = false;
  webtest::on_board(b, [] {
    ASSERT_FALSE(bMPRouter);
    ASSERT_FALSE(PortPresent(1));
    struct Case {
      bool first, last;  // which of ports 0 and 2 are configured
      const char* status;
    } cases[] = {{false, false, "Offline"}, {true, false, "Offline"}, {false, true, "Offline"}, {true, true, "Online"}};
    for (const Case& c : cases) {
      ASSERT_EQ(c.first ? TavroGoConfiguredNode(Port2Qn(0)) : TavroGoUnconfiguredNode(Port2Qn(0)), 0);
      ASSERT_EQ(c.last ? TavroGoConfiguredNode(Port2Qn(2)) : TavroGoUnconfiguredNode(Port2Qn(2)), 0);
      Response r = webtest::get("/device_info/device_info");
      ASSERT_EQ(r.status, 200);
      EXPECT_TRUE(has(r, "<td colspan=\"2\" class=\"tabhead1\">Router Info</td>"));
      EXPECT_EQ(r.body.find("EIA709 Port"), std::string::npos);
      EXPECT_TRUE(has(r, "EIA709 unique node ID</td><td>00 0C 4A"));
      EXPECT_TRUE(has(r, "EIA852 unique node ID</td><td>00 0C 4A"));
      EXPECT_TRUE(has(r, std::string("Status</td><td>") + c.status + "</td>")) << c.status;
      EXPECT_FALSE(has(r, "UNKNOWN"));
      EXPECT_TRUE(has(r, "name=\"send0\""));
    }
  });
}

}  // namespace
