// The backup page over the application's backup file: the download is the
// file the application builds (with the configuration server running: its
// section and one per member added by hand, the router's own member and
// automatic members left out), the restore of a downloaded file puts the
// settings back, a file that is not whole changes nothing, and the
// Brisa Duo warnings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/backup.h"
#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/web/page_admin.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Response;

bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

std::string built_file() {
  BackupFile f{};
  EXPECT_EQ(BackupBuildFile(&f), 0);
  std::string s(reinterpret_cast<const char*>(f.data), f.length);
  BackupFreeFile(&f);
  return s;
}

// The section types of a file, in order (empty when it is not whole).
std::vector<int> types_of(const std::string& f) {
  std::vector<int> out;
  if (f.size() < sizeof BACKUP_HEADER || std::memcmp(f.data(), BACKUP_HEADER, sizeof BACKUP_HEADER) != 0) return {};
  for (size_t at = sizeof BACKUP_HEADER; at < f.size();) {
    if (f.size() - at < 4) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(f.data() + at);
    out.push_back(p[0] << 8 | p[1]);
    at += 4 + size_t(p[2] << 8 | p[3]);
    if (at > f.size()) return {};
  }
  return out;
}

std::string section(uint16_t type, const std::string& body) {
  std::string s;
  s += char(type >> 8);
  s += char(type & 0xFF);
  s += char(body.size() >> 8);
  s += char(body.size() & 0xFF);
  return s + body;
}

Response upload(const std::string& admin, const std::string& content) {
  return webtest::post_file("/config/backup", {{"restore", "Restore"}}, "file", "brisaconfig.bak", content, admin);
}

std::string device_name() {
  cnip_dc dc{};
  EXPECT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
  return dc.name;
}

void set_device_name(const char* name) {
  cnip_dc dc{};
  ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
  std::snprintf(dc.name, sizeof dc.name, "%s", name);
  ASSERT_EQ(cnip_ccrtr_config_set(pCnipCtx, &dc), 0);
}

TEST(WebBackup, DownloadIsTheApplicationsFileAndItRestores) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    // The Backup button leads to the file.
    Response r = webtest::post_file("/config/backup", {{"backup", "Backup"}}, "file", "", "", admin);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/config/brisaconfig.bak");

    set_device_name("before");
    r = webtest::get("/config/brisaconfig.bak", admin);
    ASSERT_EQ(r.status, 200);
    for (const char* line : {"\r\nPragma: no-cache\r\n", "\r\nCache-control:  no-cache\r\n",
                             "\r\nContent-Type: application/octet-stream\r\n"}) {
      EXPECT_NE(r.raw.find(line), std::string::npos) << line;
    }
    // Without a configuration server: system, IP, CEA-852 device.
    EXPECT_EQ(r.body, built_file());
    EXPECT_EQ(types_of(r.body), (std::vector<int>{BACKUP_SYSTEM, BACKUP_IP, BACKUP_CC}));
    const std::string saved = r.body;
    // Only the Administrator gets it.
    EXPECT_TRUE(webtest::is_login(webtest::get("/config/brisaconfig.bak")));

    // The restore puts the device's name back.
    set_device_name("after");
    r = upload(admin, saved);
    EXPECT_TRUE(has(r, "<strong>Successfully restored Brisa \nconfiguration</strong><br>\n\nRestored configuration "
                       "will take effect after \n<a href=\"/reset/reset\">reset</a>"))
        << r.body;
    EXPECT_EQ(device_name(), "before");

    // Files that are not whole, or whose sections do not read: nothing
    // is applied.
    set_device_name("after");
    struct Case {
      const char* what;
      std::string content;
    } bad[] = {
        {"empty", ""},
        {"short signature", std::string("\x11\x22\x33", 3)},
        {"foreign signature", "xxxxxx" + saved.substr(6)},
        {"marker cut", saved + std::string("\x01\x00", 2)},
        {"length past the end", saved + section(BACKUP_CC, "short").substr(0, 7)},
        {"last byte missing", saved.substr(0, saved.size() - 1)},
        {"a section that does not read", saved + section(BACKUP_CC, std::string(3, '\xFF'))},
    };
    for (const Case& c : bad) {
      r = upload(admin, c.content);
      EXPECT_TRUE(has(r, "<strong>Error: Specified invalid file</strong>")) << c.what << r.body;
      EXPECT_TRUE(has(r, "<input type=\"file\" name=\"file\">")) << c.what;
      EXPECT_EQ(device_name(), "after") << c.what;
    }
    // No file at all; a link cannot restore: the button only counts in a
    // posted form.
    EXPECT_TRUE(has(webtest::post("/config/backup", {{"restore", "Restore"}}, admin),
                    "<strong>Error: Specified invalid file</strong>"));
    r = webtest::get("/config/backup?restore=Restore", admin);
    EXPECT_TRUE(has(r, "<form name=\"eia852serv_restore\" method=\"post\" enctype=\"multipart/form-data\">"));
    EXPECT_FALSE(has(r, "Successfully restored"));
  });
}

TEST(WebBackup, WithTheServerRunningItsMembersButOwnAndAutomaticOnes) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", {{"save", "Save Settings"}, {"cs_stat", "enabled"}, {"cs_port", ""}}, admin);
    ASSERT_NE(pCsCtx, nullptr);
    struct {
      uint32_t ip;
      uint16_t flags;
      const char* name;
    } members[] = {{0x0A000101, 0, "hand1"}, {0x0A000102, CNIP_CSDEV_AUTO, "auto"}, {0x0A000103, 0, "hand2"}};
    for (const auto& x : members) {
      cnip_cs_member_info m{};
      m.ip = x.ip;
      m.port = 1628;
      m.flags = x.flags;
      std::snprintf(m.name, sizeof m.name, "%s", x.name);
      ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0) << x.name;
    }
    ASSERT_EQ(GetNumChnlMembers(), 4u);  // with the router's own
    Response r = webtest::get("/config/brisaconfig.bak", admin);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, built_file());
    EXPECT_EQ(types_of(r.body),
              (std::vector<int>{BACKUP_SYSTEM, BACKUP_IP, BACKUP_CS, BACKUP_CS_MEMBER, BACKUP_CS_MEMBER}));
    EXPECT_NE(r.body.find("hand1"), std::string::npos);
    EXPECT_NE(r.body.find("hand2"), std::string::npos);
    EXPECT_EQ(r.body.find("auto"), std::string::npos);
  });
}

// A backup whose second member the server would refuse (the address of
// the first again): the page says which section, and nothing changed.
TEST(WebBackup, ARefusedSectionIsNamedAndNothingChanges) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    webtest::post("/config/eia852serv", {{"save", "Save Settings"}, {"cs_stat", "enabled"}, {"cs_port", ""}}, admin);
    ASSERT_NE(pCsCtx, nullptr);
    cnip_cs_member_info m{};
    m.ip = 0x0A000101;
    m.port = 1628;
    std::snprintf(m.name, sizeof m.name, "hand1");
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0);
    std::string f = built_file();
    const size_t member_at = f.rfind(section(BACKUP_CS_MEMBER, "").substr(0, 2));
    ASSERT_NE(member_at, std::string::npos);
    const std::string again = f.substr(member_at);
    f += again;  // the member once more: the server would not take it
    ASSERT_GE(cnip_cs_member_del(pCsCtx, m.uid), 0);
    Response r = upload(admin, f);
    EXPECT_NE(r.body.find("<strong>Error: Could not restore backup due to internal error</strong><br>\nRefused: "
                          "section 1280 (number 2 of its type, at byte " +
                          std::to_string(member_at + again.size()) + " of the file)"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(GetNumChnlMembers(), 1u);  // the router's own only, as before the upload
  });
}

TEST(WebBackup, BrisaDuoSectionsAndTheirWarnings) {
  // On a Brisa the diagnostic node's sections are skipped, with a warning.
  std::string brisa_file;
  webtest::on_board(webtest::board(), [&] {
    const std::string admin = webtest::admin_login();
    brisa_file = webtest::get("/config/brisaconfig.bak", admin).body;
    Response r = upload(admin, brisa_file + section(BACKUP_RED_NODE, "node") + section(BACKUP_RED_MON, "mon"));
    EXPECT_TRUE(has(r, "Successfully restored Brisa \nconfiguration"));
    EXPECT_TRUE(has(r, "<strong>Warning: Backup file contains information for Brisa Duo! This information was "
                       "ignored!</strong><br>"))
        << r.body;
  });
  // On the Brisa Duo a file without them restores with the other warning.
  ASSERT_FALSE(brisa_file.empty());
  webtest::on_board(webtest::board(16), [&] {
    Response r = upload(webtest::admin_login(), brisa_file);
    EXPECT_TRUE(has(r, "Successfully restored Brisa Duo")) << r.body;
    EXPECT_TRUE(has(r, "<strong>Warning: Backup file did not contain Brisa Duo specific backup information (node "
                       "list, etc.)!</strong><br>"));
  });
}

}  // namespace
