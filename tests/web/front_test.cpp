// The web front end on a Brisa in simulated time: the Guest's pages open
// without a login, the Administrator's ask for one, sessions live while
// they are used within 600 s, the table of 20 sessions, the documents and
// levels of the prefixes, the menu of each product, the stored accounts,
// and the web flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/devcfg.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/web/webserver.h"
#include "platform/webs/webs_model.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Response;

bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

TEST(WebFront, GuestPagesOpenAdministratorPagesAskForALogin) {
  webtest::on_board(webtest::board(), [] {
    Response r = webtest::get("/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/device_info/device_info");

    r = webtest::get("/device_info/device_info");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "<head> <title>Device Info</title> ")) << r.body.substr(0, 400);
    EXPECT_TRUE(has(r, "<span class=\"navuser\">Logged in as<br><strong>Guest</strong></span><hr>\n"));
    const std::string guest = webtest::cookie_of(r);
    ASSERT_EQ(guest.rfind("id=", 0), 0u);
    EXPECT_EQ(r.header("Set-Cookie"), guest + "; Path=/; HttpOnly; SameSite=Strict");
    // The id only in the header, where scripts cannot read it.
    EXPECT_FALSE(has(r, guest));
    EXPECT_FALSE(has(r, "http-equiv=\"Set-Cookie\""));
    EXPECT_TRUE(has(r, "<p><a href=\"/device_info/device_info\" class=\"nav1sel\">Device Info</a></p>"));
    EXPECT_TRUE(has(r, "<p><a href=\"/config/overview\"  class=\"nav1\">Config</a></p>"));
    EXPECT_FALSE(has(r, "Redundant"));

    // An Administrator page: the login with the one account that has a
    // password.
    r = webtest::get("/config/system", guest);
    ASSERT_TRUE(webtest::is_login(r)) << r.body.substr(0, 300);
    EXPECT_TRUE(has(r, "<strong>Enter your username and password</strong>"));
    EXPECT_TRUE(has(r, "<select name=\"username\"><option value=\"Administrator\">Administrator</option></select>"));
    // The Guest, even with its right (empty) password, and a wrong
    // password are refused; credentials in the URL are not read.
    for (const webtest::Fields& f : std::vector<webtest::Fields>{{{"username", "Guest"}, {"password", ""}},
                                                                 {{"username", "Administrator"}, {"password", "x"}},
                                                                 {{"username", "administrator"},
                                                                  {"password", web_default_admin_password}}}) {
      r = webtest::post("/config/system", f, guest);
      EXPECT_TRUE(has(r, "<strong>The password you entered is not valid.</strong>")) << f[0].second;
    }
    r = webtest::get(std::string("/config/system?username=Administrator&password=") + web_default_admin_password);
    EXPECT_TRUE(has(r, "<strong>Enter your username and password</strong>"));

    // The login brings the page it was asked for, and the session is kept
    // across pages.
    r = webtest::post("/config/system", {{"username", "Administrator"}, {"password", web_default_admin_password}});
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "<title>Config System</title>"));
    EXPECT_TRUE(has(r, "Logged in as<br><strong>Administrator</strong>"));
    const std::string admin = webtest::cookie_of(r);
    ASSERT_FALSE(admin.empty());
    EXPECT_NE(admin, guest);
    for (const char* page : {"/config/overview", "/config/passwords", "/reset/reset", "/device_info/device_info"}) {
      r = webtest::get(page, admin);
      EXPECT_FALSE(webtest::is_login(r)) << page;
      EXPECT_TRUE(has(r, "Logged in as<br><strong>Administrator</strong>")) << page;
    }

    r = webtest::get("/logout/logout", admin);
    EXPECT_TRUE(has(r, "<span class=\"std\"><strong>User Administrator logged out</strong></span>"));
    EXPECT_TRUE(r.header("Set-Cookie").empty());
    EXPECT_FALSE(has(r, "Logged in as"));
    r = webtest::get("/logout/logout", admin);
    EXPECT_TRUE(has(r, "<span class=\"std\"><strong>Not logged in</strong></span>"));
    EXPECT_TRUE(webtest::is_login(webtest::get("/config/system", admin)));
  });
}

TEST(WebFront, SessionsLiveWhileUsedWithinTenMinutes) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    ASSERT_FALSE(admin.empty());
    for (int i = 0; i < 2; ++i) {
      apptest::sleep_ms(599000);
      EXPECT_FALSE(webtest::is_login(webtest::get("/config/overview", admin))) << i;
    }
    apptest::sleep_ms(601000);
    EXPECT_TRUE(webtest::is_login(webtest::get("/config/overview", admin)));
    // Idle past its time, the logout finds no session.
    const std::string other = webtest::admin_login();
    apptest::sleep_ms(601000);
    EXPECT_TRUE(has(webtest::get("/logout/logout", other), "<strong>Not logged in</strong>"));

    // The cookie must begin with the id.
    const std::string live = webtest::admin_login();
    const std::string id = live.substr(3);
    struct Case {
      std::string cookie;
      bool session;
    } cases[] = {{live, true}, {"lang=de; " + live, false}, {"id=abc", false}, {"id=", false},
                 {live + "; lang=de", true}, {"id=" + id + "9", false}};
    for (const Case& c : cases) {
      EXPECT_EQ(!webtest::is_login(webtest::get("/config/overview", c.cookie)), c.session) << c.cookie;
    }
  });
}

// A login always gets a session that its cookie leads to: with 20 live
// logins the least recently used one gives way.
TEST(WebFront, TwentyLiveSessionsAndTheTwentyFirst) {
  webtest::on_board(webtest::board(), [] {
    std::vector<std::string> ids;
    for (int i = 0; i < WEB_SESSIONS; ++i) {
      ids.push_back(webtest::admin_login());
      ASSERT_FALSE(ids.back().empty()) << i;
      apptest::sleep_ms(10);
    }
    // The first is used again: the second is now the least recently used.
    EXPECT_FALSE(webtest::is_login(webtest::get("/config/overview", ids[0])));
    const std::string extra = webtest::admin_login();
    ASSERT_FALSE(extra.empty());
    EXPECT_FALSE(webtest::is_login(webtest::get("/config/overview", extra)));
    EXPECT_TRUE(webtest::is_login(webtest::get("/config/overview", ids[1])));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i != 1) {
        EXPECT_FALSE(webtest::is_login(webtest::get("/config/overview", ids[i]))) << i;
      }
    }
    // A slot that expired is taken by the next login.
    apptest::sleep_ms(601000);
    const std::string after = webtest::admin_login();
    EXPECT_FALSE(webtest::is_login(webtest::get("/config/overview", after)));
  });
}

// Views without a cookie (a monitoring script, anyone) cannot lock the
// Administrator out: they take only free slots, give way to a login and
// are served without a stored session when none is free; every cookie
// handed out leads to its session.
TEST(WebFront, CookielessViewsDoNotLockTheAdministratorOut) {
  webtest::on_board(webtest::board(), [] {
    std::vector<std::string> handed;
    for (int i = 0; i < 1000; ++i) {
      Response r = webtest::get("/device_info/device_info");
      ASSERT_EQ(r.status, 200) << i;
      ASSERT_TRUE(has(r, "Logged in as<br><strong>Guest</strong>")) << i;
      if (!webtest::cookie_of(r).empty()) handed.push_back(webtest::cookie_of(r));
    }
    EXPECT_EQ(handed.size(), size_t(WEB_SESSIONS));
    for (const std::string& c : handed) {
      Response r = webtest::get("/device_info/device_info", c);
      EXPECT_TRUE(webtest::cookie_of(r) == c) << c;
    }
    const std::string admin = webtest::admin_login();
    ASSERT_FALSE(admin.empty());
    const char* const pages[] = {"/config/overview", "/config/system", "/config/passwords", "/reset/reset",
                                 "/device_info/device_info"};
    for (int i = 0; i < 10; ++i) {
      for (int k = 0; k < 50; ++k) ASSERT_EQ(webtest::get("/device_info/device_info").status, 200);
      Response r = webtest::get(pages[i % 5], admin);
      EXPECT_FALSE(webtest::is_login(r)) << i;
      EXPECT_TRUE(has(r, "Logged in as<br><strong>Administrator</strong>")) << i;
    }
    // Twenty logins besides: each one's cookie works at once.
    for (int i = 0; i < WEB_SESSIONS; ++i) {
      const std::string c = webtest::admin_login();
      EXPECT_FALSE(webtest::is_login(webtest::get("/config/overview", c))) << i;
    }
  });
}

TEST(WebFront, DocumentsPrefixesAndWhatTheGuestCannotDo) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    Response r = webtest::get("/config/nonsense", admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "Document not found")) << r.raw;
    r = webtest::get("/css/global.css");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/css");
    EXPECT_TRUE(has(r, ".tabhead1 {"));
    EXPECT_TRUE(r.header("Set-Cookie").empty());
    // Redundancy pages are not there on a Brisa: no handler takes them.
    EXPECT_EQ(webtest::get("/red/status").status, 404);
    // The path counts on its first 100 characters.
    r = webtest::get("/device_info/device_info" + std::string(100, 'x'));
    EXPECT_TRUE(has(r, "Document not found"));
    EXPECT_EQ(webtest::get("/contact/contact").status, 200);
    EXPECT_TRUE(has(webtest::get("/contact/contact"), "Technical Support"));

    // The Guest's posts to Administrator pages change nothing.
    const std::string guest = webtest::cookie_of(webtest::get("/device_info/device_info"));
    const DeviceConfig before = deviceConfig;
    r = webtest::post("/config/system", {{"save", "Save Settings"}, {"web_port", "81"}, {"csv_delim", ";"},
                                         {"router_mode", "Smart Switch Mode"}},
                      guest);
    EXPECT_TRUE(webtest::is_login(r));
    r = webtest::post("/reset/reset", {{"reset", "Reset"}}, guest);
    EXPECT_TRUE(webtest::is_login(r));
    r = webtest::post("/config/passwords", {{"account", "Administrator"}, {"password", ""}, {"password2", ""}}, guest);
    EXPECT_TRUE(webtest::is_login(r));
    EXPECT_EQ(std::memcmp(&before, &deviceConfig, sizeof before), 0);
    EXPECT_STREQ(WebConfig.account[WEB_ADMIN].password, web_default_admin_password);
    EXPECT_EQ(WebConfig.csv_delim, ',');
    apptest::sleep_ms(5000);  // no reset came
  });
}

TEST(WebFront, TheRedundantMenuOnlyOnTheBrisaDuo) {
  webtest::on_board(webtest::board(16), [] {
    Response r = webtest::get("/device_info/device_info");
    EXPECT_TRUE(has(r, "<p><a href=\"/red/status\"  class=\"nav1\">Redundant</a></p>")) << r.body;
    // Its pages are served.
    r = webtest::get("/red/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(webtest::is_login(webtest::get("/red/parameters")));
    r = webtest::get("/config/overview", webtest::admin_login());
    EXPECT_TRUE(has(r, "<p><a href=\"/config/overview\" class=\"nav1sel\">Config</a></p><table"));
    EXPECT_TRUE(has(r, "<img src=\"/images/square_white.gif\" width=\"8\" height=\"8\" alt=\"\"></td><td "
                       "width=\"118\"><a href=\"/config/overview\" class=\"nav2sel\">Overview</a>"));
    EXPECT_TRUE(has(r, "<a href=\"/config/system\" class=\"nav2\">System</a>"));
  });
}

// The accounts as stored: name and password fields of 16 bytes, the CSV
// delimiter at 64, zeros to 324.
TEST(WebFront, AccountsAreStoredInTheirArea) {
  apptest::Board b = webtest::board(10, "web-accounts");
  webtest::on_board(b, [] {
    std::vector<uint8_t> f = tavrotest::read_file(WEBCFG_NV_ID);
    ASSERT_EQ(f.size(), 12u + 324u);
    EXPECT_EQ(tavrotest::le32(f, 8), 324u);
    std::vector<uint8_t> want(324, 0);
    std::memcpy(want.data(), "Administrator", 13);
    std::memcpy(want.data() + 16, web_default_admin_password, std::strlen(web_default_admin_password));
    std::memcpy(want.data() + 32, "Guest", 5);
    want[64] = ',';
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 12, f.end()), want);
    EXPECT_EQ(std::strlen(web_default_admin_password), 5u);
    for (char c : std::string(web_default_admin_password)) EXPECT_TRUE(c >= 'a' && c <= 'z');
  });
  // An area of another size keeps what it has and grows to 324 bytes.
  b.write_boot_flash = false;
  apptest::run(b, [] {
    static uint8_t whole[324];
    static uint8_t small[40];
    std::memcpy(small, "Administrator\0\0\0secret", 22);
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(WEBCFG_NV_ID, &size, 0), OSSI_OK);
    ASSERT_EQ(size, 324u);
    ASSERT_EQ(OssiNvMemMap(WEBCFG_NV_ID, whole, sizeof whole, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemRemap(WEBCFG_NV_ID, small, sizeof small), OSSI_OK);
    ASSERT_EQ(OssiNvMemSync(WEBCFG_NV_ID), OSSI_OK);
    ASSERT_EQ(tavrotest::read_file(WEBCFG_NV_ID).size(), 12u + 40u);
  });
  webtest::on_board(b, [] {
    std::vector<uint8_t> f = tavrotest::read_file(WEBCFG_NV_ID);
    ASSERT_EQ(f.size(), 12u + 324u);
    EXPECT_STREQ(WebConfig.account[0].password, "secret");
    EXPECT_EQ(f[12 + 16], 's');
    Response r = webtest::post("/config/overview", {{"username", "Administrator"}, {"password", "secret"}});
    EXPECT_FALSE(webtest::is_login(r));
  });
  std::remove(b.backing_file.c_str());
}

// The console's dialogue for the passwords: it names the accounts, never
// shows a password, and changes one only when both entries agree.
TEST(WebFront, ConsoleChangesAPasswordWhenBothEntriesAgree) {
  webtest::on_board(webtest::board(), [] {
    std::string typed = "3\n1\nnew-admin\nnew-admin\n2\nabc\nabd\n2\n\n\nq\n";
    FILE* in = fmemopen(typed.data(), typed.size(), "r");
    ASSERT_NE(in, nullptr);
    FILE* saved = stdin;
    stdin = in;
    testing::internal::CaptureStdout();
    ConsoleSetWebPwd();
    std::string out = testing::internal::GetCapturedStdout();
    stdin = saved;
    std::fclose(in);
    EXPECT_EQ(out.rfind("Change Webserver Passwords\n==========================\n"
                        "[1]  Change Password for user 'Administrator'\n"
                        "[2]  Change Password for user 'Guest'\n\n[q] Quit\n\nPlease choose: ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("Invalid choice!\n"), std::string::npos);
    EXPECT_NE(out.find("\nPassword for user 'Administrator' successfully changed!\n"), std::string::npos);
    EXPECT_NE(out.find("\nPasswords do not match!\n"), std::string::npos);
    EXPECT_NE(out.find("\nPassword for user 'Guest' successfully changed!\n"), std::string::npos);
    EXPECT_EQ(out.find("new-admin"), std::string::npos);
    EXPECT_STREQ(WebConfig.account[WEB_ADMIN].password, "new-admin");
    EXPECT_STREQ(WebConfig.account[WEB_GUEST].password, "");
    apptest::sleep_ms(1000);  // the area's write-back
    std::vector<uint8_t> f = tavrotest::read_file(WEBCFG_NV_ID);
    ASSERT_EQ(f.size(), 12u + 324u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()) + 12 + 16), "new-admin");
  });
}

TEST(WebFront, NoServerWhenTheWebFlagIsClear) {
  webtest::on_board_without_web(webtest::board(), [] {
    EXPECT_FALSE(webs_model::listen_address(nullptr, nullptr));
    EXPECT_EQ(StartWebserver(), 0);
    EXPECT_FALSE(webs_model::listen_address(nullptr, nullptr));
  });
}

}  // namespace
