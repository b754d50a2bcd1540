// The pages that take a secret (the login, the web accounts' passwords, the
// configuration password the system page stores with its record, the MD5
// secrets of the CEA-852 device and channel, a backup file that holds them
// all) on a Brisa with a distinct secret of each kind stored: a post they
// refuse answers with a page that holds none of them, in any spelling.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/web/webserver.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Fields;
using webtest::Response;

// Three different texts with digits among their letters, so ordinary page text does not match by
// chance and a hit tells which one is shown.
const char kAdminPassword[] = "Adm1n-St0red";
const char kGuestPassword[] = "Gu3st-St0red";
const char kLockPassword[] = "L0ck-St0red";
// Typed as 32 hex digits on the pages.
const uint8_t kDeviceSecret[16] = {0xD1, 0x5E, 0xC7, 0x3B, 0x10, 0x22, 0x34, 0x46,
                                   0x58, 0x6A, 0x7C, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2};
// Already in lower case without separators, the form that reduced() gives a page, so it can be
// searched for directly.
const char kChannelSecretText[] = "c47ec80a33424e087136271feb4c96cf";

// Two lower-case digits for each byte, leading zero kept, to match what reduced() leaves: D1 5E
// becomes "d15e". The third character of the buffer is for the terminating zero.
std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// The page's text reduced to letters and digits, lower case, without "0x"
// prefixes: a secret's bytes written with any separators or case show as
// its hex digits in a row.
std::string reduced(const std::string& page) {
  // For example "0x10 0x22" becomes "0x100x22" in this pass and "1022" in the next. The prefixes
  // go last, when case and separators no longer matter.
  std::string out;
  for (unsigned char c : page) {
    // The loop variable is unsigned because isalnum and tolower are not defined for negative
    // values, which bytes above 127 would give as plain char on many platforms.
    if (std::isalnum(c)) out += char(std::tolower(c));
  }
  std::string no_prefix;
  for (size_t i = 0; i < out.size(); ++i) {
    // A zero is dropped only when an x follows it, so the zeros that belong to a secret stay.
    if (out[i] == '0' && i + 1 < out.size() && out[i + 1] == 'x') {
      ++i;
      continue;
    }
    no_prefix += out[i];
  }
  return no_prefix;
}

// Each stored secret that shows in the page ("" when none does).
std::string secrets_in(const Response& r) {
  // The passwords are looked for exactly as stored, in the body and in the raw reply. The two MD5
  // secrets are looked for in the reduced raw reply, where their spelling does not matter.
  std::string found;
  for (const char* pw : {kAdminPassword, kGuestPassword, kLockPassword}) {
    if (r.body.find(pw) != std::string::npos || r.raw.find(pw) != std::string::npos) found += std::string(pw) + " ";
  }
  const std::string page = reduced(r.raw);
  // Half a secret is too much already.
  for (const std::string& s : {hex(kDeviceSecret, 16), std::string(kChannelSecretText)}) {
    // Sixteen digits are eight of the sixteen bytes; either half is enough for a hit.
    if (page.find(s.substr(0, 16)) != std::string::npos || page.find(s.substr(16)) != std::string::npos) {
      found += s + " ";
    }
  }
  return found;
}

// A complete form that the server page accepts once a secret is filled in, so a refused case fails
// by the one field it changes. The secret is blank here: a stored secret in the reply then cannot
// be an echo of the form.
const Fields kServForm{{"save", "Save Settings"},    {"cs_stat", "enabled"},      {"cs_port", "1629"},
                       {"ch_name", "hall"},          {"pri_sntp_serv_addr", ""}, {"pri_sntp_serv_port", ""},
                       {"sec_sntp_serv_addr", ""},   {"sec_sntp_serv_port", ""}, {"ch_to", ""},
                       {"auto_mem", "off"},          {"roaming_mem", "off"},     {"md5_auth", "on"},
                       {"md5_secret", ""}};
// The device page's form, also with a blank secret. The cases replace one or two fields and leave
// the rest.
const Fields kDevForm{{"save", "Save Settings"}, {"cs_addr", ""},   {"cs_port", "1629"}, {"cc_port", "0"},
                      {"dev_name", "hall7"},     {"escrow_to", ""}, {"agg_to", "16"},    {"md5_auth", "on"},
                      {"md5_secret", ""},        {"location", "Hall 7"}};
// The system page's form. It has no password field, so the stored configuration password has no
// reason to appear in the reply.
const Fields kSystemForm{{"save", "Save Settings"}, {"web_port", "80"},       {"csv_delim", ","},
                         {"router_mode", "Configured Router Mode"},           {"sn_learning", "subnet"},
                         {"g_learning", "enabled"}, {"date", "2030-01-02"},   {"time", "03:04:05"}};

// Works on its own copy, so the constant forms stay as they are. A field already present is
// changed in its place, and one that is missing is added at the end: with(kSystemForm,
// {{"web_port", "65536"}}) differs from the form only in its port.
Fields with(Fields base, std::initializer_list<std::pair<std::string, std::string>> changes) {
  for (const auto& [k, v] : changes) {
    bool found = false;
    for (auto& [name, value] : base) {
      if (name == k) {
        value = v;
        found = true;
      }
    }
    if (!found) base.emplace_back(k, v);
  }
  return base;
}

// One post and the session it is sent with; an empty cookie means no login. The first member only
// labels a failure.
struct Refused {
  const char* what;
  std::string path;
  Fields form;
  std::string cookie;
};

// Each post refused, its page free of every stored secret.
void expect_refused_without_secrets(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    Response r = webtest::post(c.path, c.form, c.cookie);
    // A refusal is a page with status 200, not a redirect. A failed ASSERT leaves this helper
    // only: the remaining cases are skipped, but the test that called it goes on.
    ASSERT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(secrets_in(r), "") << c.what << "\n" << r.body;
    // Without this check a post that was accepted would pass too, as its page shows no secret
    // either.
    EXPECT_EQ(r.body.find("Success"), std::string::npos) << c.what;
  }
}

// A backup file refused whole: one that is no backup, and the board's own
// (which holds every secret) cut short.
void expect_backups_refused_without_secrets(const std::string& admin) {
  // Fetched anew on each call, so the second call in the test gets a backup that holds the channel
  // secret as well.
  const std::string own = webtest::get("/config/brisaconfig.bak", admin).body;
  // Also keeps the subtraction below from wrapping: with fewer than 7 bytes substr would hand back
  // the whole file, uncut.
  ASSERT_GT(own.size(), 100u);
  for (const std::string& file : {std::string("no backup at all"), own.substr(0, own.size() - 7)}) {
    Response r = webtest::post_file("/config/backup", {{"restore", "Restore"}}, "file", "brisaconfig.bak", file, admin);
    ASSERT_EQ(r.status, 200);
    // The status is 200 here as well, so it is the error text that shows the file was refused.
    EXPECT_NE(r.body.find("Error"), std::string::npos) << r.body;
    EXPECT_EQ(secrets_in(r), "") << r.body;
  }
}

TEST(WebSecrets, ARefusedPostShowsNoStoredSecret) {
  webtest::on_board(webtest::board(), [] {
    // The configuration is read first and only the secret and its flag are changed, so the rest of
    // the device's settings go back as they were.
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    std::memcpy(dc.secret, kDeviceSecret, sizeof dc.secret);
    dc.dev_flags |= CNIP_DEV_MD5;
    ASSERT_EQ(cnip_ccrtr_config_set(pCnipCtx, &dc), 0);
    // Written straight into the running configuration, before the first login, so that the logins
    // below already need these passwords.
    std::snprintf(deviceConfig.password, sizeof deviceConfig.password, "%s", kLockPassword);
    std::snprintf(WebConfig.account[WEB_ADMIN].password, sizeof WebConfig.account[0].password, "%s", kAdminPassword);
    std::snprintf(WebConfig.account[WEB_GUEST].password, sizeof WebConfig.account[1].password, "%s", kGuestPassword);
    const std::string admin = webtest::cookie_of(
        webtest::post("/config/overview", {{"username", "Administrator"}, {"password", kAdminPassword}}));
    // An empty cookie would turn the later cases into posts without a session, which are refused
    // for the login and never reach the page under test.
    ASSERT_FALSE(admin.empty());
    const std::string guest = webtest::cookie_of(
        webtest::post("/device_info/device_info", {{"username", "Guest"}, {"password", kGuestPassword}}));
    ASSERT_FALSE(guest.empty());

    // The first three cases have no session, the fourth has the Guest's, the others the
    // Administrator's. The second types the Guest's correct password on a page the Guest may not
    // open, so the login page it gets must not repeat what was typed.
    expect_refused_without_secrets({
        {"login, wrong password", "/config/overview", {{"username", "Administrator"}, {"password", "x"}}, ""},
        {"login, the Guest on an Administrator page", "/config/overview",
         {{"username", "Guest"}, {"password", kGuestPassword}}, ""},
        {"login, the Guest's page", "/device_info/device_info", {{"username", "Guest"}, {"password", "x"}}, ""},
        {"the Guest's post to the passwords", "/config/passwords",
         {{"account", "Administrator"}, {"password", "a"}, {"password2", "a"}}, guest},
        {"passwords that differ, Administrator", "/config/passwords",
         {{"account", "Administrator"}, {"password", "a"}, {"password2", "b"}}, admin},
        {"passwords that differ, Guest", "/config/passwords",
         {{"account", "Guest"}, {"password", "a"}, {"password2", "b"}}, admin},
        {"password too long, Guest", "/config/passwords",
         {{"account", "Guest"}, {"password", std::string(16, 'p')}, {"password2", std::string(16, 'p')}}, admin},
        {"password too long, Administrator", "/config/passwords",
         {{"account", "Administrator"}, {"password", std::string(20, 'p')}, {"password2", std::string(20, 'p')}},
         admin},
        {"no such account", "/config/passwords", {{"account", "Nobody"}, {"password", "a"}, {"password2", "a"}}, admin},
        {"system page, bad port", "/config/system", with(kSystemForm, {{"web_port", "65536"}}), admin},
        {"system page, bad delimiter", "/config/system", with(kSystemForm, {{"csv_delim", "x"}}), admin},
        {"device page, bad secret", "/config/eia852dev", with(kDevForm, {{"md5_secret", "0011"}}), admin},
        {"device page, bad escrow", "/config/eia852dev", with(kDevForm, {{"escrow_to", "256"}}), admin},
        {"device page, secret without MD5", "/config/eia852dev",
         with(kDevForm, {{"md5_auth", "off"}, {"md5_secret", "00112233445566778899aabbccddeeff"}}), admin},
    });
    // Run before the comparisons below, so they also show that neither backup file was restored in
    // part.
    expect_backups_refused_without_secrets(admin);
    // Nothing refused changed a secret.
    EXPECT_STREQ(WebConfig.account[WEB_ADMIN].password, kAdminPassword);
    EXPECT_STREQ(WebConfig.account[WEB_GUEST].password, kGuestPassword);
    EXPECT_STREQ(deviceConfig.password, kLockPassword);
    // Read again into the same record, so the comparison is with what the device holds now and not
    // with the copy filled in at the start.
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    EXPECT_EQ(std::memcmp(dc.secret, kDeviceSecret, sizeof dc.secret), 0);

    // The configuration server with a channel secret (the router's own
    // device takes it).
    webtest::post("/config/eia852serv", {{"save", "Save Settings"}, {"cs_stat", "enabled"}, {"cs_port", ""}}, admin);
    // The first post only enables the server. Its context must exist before the channel secret is
    // given in the next one.
    ASSERT_NE(pCsCtx, nullptr);
    Response r = webtest::post("/config/eia852serv", with(kServForm, {{"md5_secret", kChannelSecretText}}), admin);
    // Had this save failed, no channel secret would be stored and the cases below would pass with
    // nothing to find.
    ASSERT_NE(r.body.find("Successfully saved configuration"), std::string::npos) << r.body;
    // The bad values are a secret that is not hexadecimal, a time-out one above 65535, and a
    // member address with three numbers instead of four.
    expect_refused_without_secrets({
        {"server page, bad secret", "/config/eia852serv", with(kServForm, {{"md5_secret", "zz"}}), admin},
        {"server page, bad time-out", "/config/eia852serv", with(kServForm, {{"ch_to", "65536"}}), admin},
        {"channel list, bad member", "/config/eia852chlist",
         {{"page_type", "dev_edit"}, {"uid_edit", "0"}, {"page_post", "-1"}, {"dev_name", "m"},
          {"ip_addr", "10.1.1"}, {"port", "1628"}, {"save", "Save"}},
         admin},
    });
    // The backup files are tried once more now that the board's own backup is made with a channel
    // secret stored.
    expect_backups_refused_without_secrets(admin);
  });
}

}  // namespace
