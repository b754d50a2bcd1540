// The backup download and the restore walk of the backup page, over
// section writers and readers that this test defines (they record what the
// page asks of them): the order of the sections, the members that are
// left out, the download's head, a writer that fails, the structure check
// before anything is applied, the readers' refusals and the Brisa Duo
// warnings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/csstart.h"
#include "firmware/web/page_admin.h"
#include "tests/web/web_fixture.h"

namespace {

std::vector<std::string> g_calls;
int g_fail_writer = 0;   // the section type whose writer fails
int g_reader_result = 0;  // what the readers answer

int section(uint8_t* b, uint32_t size, uint16_t type, const char* body) {
  g_calls.push_back("backup " + std::to_string(type));
  if (g_fail_writer == type) return -1;
  size_t n = std::strlen(body);
  if (size < 4 + n) return -1;
  b[0] = uint8_t(type >> 8);
  b[1] = uint8_t(type);
  b[2] = uint8_t(n >> 8);
  b[3] = uint8_t(n);
  std::memcpy(b + 4, body, n);
  return int(4 + n);
}

int restored(uint16_t type, const uint8_t* data, uint32_t length) {
  g_calls.push_back("restore " + std::to_string(type) + " " + std::string(reinterpret_cast<const char*>(data), length));
  return g_reader_result;
}

}  // namespace

// The application core's and the diagnostic node's section functions, as
// the page calls them.
int BackupSystem(uint8_t* b, uint32_t size) { return section(b, size, 256, "sys"); }
int BackupCnip(uint8_t* b, uint32_t size) { return section(b, size, 512, "ip"); }
int BackupCc(uint8_t* b, uint32_t size) { return section(b, size, 768, "dev"); }
int BackupCs(uint8_t* b, uint32_t size) { return section(b, size, 1024, "cs"); }
int BackupCsMember(uint32_t uid, uint8_t* b, uint32_t size) {
  std::string name = "m";
  name += std::to_string(uid);
  return section(b, size, 1280, name.c_str());
}
int BackupRedMon(uint8_t* b, uint32_t size) { return section(b, size, 1792, "mon"); }
int RedNodeBackup(uint8_t* b, uint32_t size) { return section(b, size, 1536, "node"); }
int RestoreSystem(const uint8_t* d, uint32_t n) { return restored(256, d, n); }
int RestoreCnip(const uint8_t* d, uint32_t n) { return restored(512, d, n); }
int RestoreCc(const uint8_t* d, uint32_t n) { return restored(768, d, n); }
int RestoreCs(const uint8_t* d, uint32_t n) { return restored(1024, d, n); }
int RestoreCsMember(const uint8_t* d, uint32_t n) { return restored(1280, d, n); }
int RestoreRedMon(const uint8_t* d, uint32_t n) { return restored(1792, d, n); }
int RedNodeRestore(const uint8_t* d, uint32_t n) { return restored(1536, d, n); }

namespace {

using webtest::Response;

bool has(const Response& r, const std::string& text) { return r.body.find(text) != std::string::npos; }

std::string file(std::initializer_list<std::pair<uint16_t, std::string>> sections, bool signature = true) {
  std::string f = signature ? std::string("\x11\x22\x33\x44\x55\x66", 6) : "";
  for (const auto& [type, body] : sections) {
    f += char(type >> 8);
    f += char(type & 0xFF);
    f += char(body.size() >> 8);
    f += char(body.size() & 0xFF);
    f += body;
  }
  return f;
}

Response upload(const std::string& admin, const std::string& content) {
  return webtest::post_file("/config/backup", {{"restore", "Restore"}}, "file", "brisaconfig.bak", content, admin);
}

TEST(WebBackup, DownloadHoldsTheSectionsInOrderBehindItsHead) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    // The Backup button leads to the file.
    Response r = webtest::post_file("/config/backup", {{"backup", "Backup"}}, "file", "", "", admin);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/config/brisaconfig.bak");

    g_calls.clear();
    r = webtest::get("/config/brisaconfig.bak", admin);
    ASSERT_EQ(r.status, 200);
    // The head lines as the page writes them.
    for (const char* line : {"\r\nPragma: no-cache\r\n", "\r\nCache-control:  no-cache\r\n",
                             "\r\nContent-Type: application/octet-stream\r\n"}) {
      EXPECT_NE(r.raw.find(line), std::string::npos) << line;
    }
    // Without a configuration server: system, IP, CEA-852 device.
    EXPECT_EQ(r.body, file({{256, "sys"}, {512, "ip"}, {768, "dev"}}));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"backup 256", "backup 512", "backup 768"}));

    // A writer that fails gives an error page, never a file cut short.
    g_fail_writer = 512;
    r = webtest::get("/config/brisaconfig.bak", admin);
    g_fail_writer = 0;
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_TRUE(has(r, "Error: Could not create backup file"));
    EXPECT_EQ(r.body.find("\x11\x22\x33"), std::string::npos);
    // Only the Administrator gets it.
    EXPECT_TRUE(webtest::is_login(webtest::get("/config/brisaconfig.bak")));
  });
}

TEST(WebBackup, DuoDownloadEndsWithTheDiagnosticNodeSections) {
  webtest::on_board(webtest::board(16), [] {
    Response r = webtest::get("/config/brisaconfig.bak", webtest::admin_login());
    EXPECT_EQ(r.body, file({{256, "sys"}, {512, "ip"}, {768, "dev"}, {1536, "node"}, {1792, "mon"}}));
  });
}

TEST(WebBackup, RestoreChecksTheWholeFileBeforeApplyingAnything) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    const std::string good = file({{256, "sys"}, {512, "ip"}, {999, "skip"}, {1024, "cs"}, {1280, "m7"}});
    g_calls.clear();
    Response r = upload(admin, good);
    EXPECT_TRUE(has(r, "<strong>Successfully restored Brisa \nconfiguration</strong><br>\n\nRestored configuration "
                       "will take effect after \n<a href=\"/reset/reset\">reset</a>"))
        << r.body;
    EXPECT_EQ(g_calls, (std::vector<std::string>{"restore 256 sys", "restore 512 ip", "restore 1024 cs",
                                                 "restore 1280 m7"}));
    // The signature alone restores nothing, successfully.
    g_calls.clear();
    EXPECT_TRUE(has(upload(admin, file({})), "Successfully restored Brisa"));
    EXPECT_TRUE(g_calls.empty());

    // Files that are not whole: nothing is applied.
    const std::string past_end = good + std::string("\x02\x00\x00\x09", 4) + "short";
    struct Case {
      const char* what;
      std::string content;
    } bad[] = {
        {"empty", ""},
        {"short signature", std::string("\x11\x22\x33", 3)},
        {"foreign signature", file({{256, "sys"}}, false) + "xxxxxx"},
        {"marker cut", good + std::string("\x01\x00", 2)},
        {"length past the end", past_end},
        {"last byte missing", good.substr(0, good.size() - 1)},
    };
    for (const Case& c : bad) {
      g_calls.clear();
      r = upload(admin, c.content);
      EXPECT_TRUE(has(r, "<strong>Error: Specified invalid file</strong>")) << c.what;
      EXPECT_TRUE(has(r, "<input type=\"file\" name=\"file\">")) << c.what;
      EXPECT_TRUE(g_calls.empty()) << c.what;
    }
    // The readers' own refusals.
    g_reader_result = 1;
    EXPECT_TRUE(has(upload(admin, good), "<strong>Error: Specified invalid file</strong>"));
    g_reader_result = 2;
    EXPECT_TRUE(has(upload(admin, good), "<strong>Error: Could not restore backup due to internal error</strong>"));
    g_reader_result = 0;
    // No file at all.
    r = webtest::post("/config/backup", {{"restore", "Restore"}}, admin);
    EXPECT_TRUE(has(r, "<strong>Error: Specified invalid file</strong>"));
    // A link cannot restore: the button only counts in a posted form.
    g_calls.clear();
    r = webtest::get("/config/backup?restore=Restore", admin);
    EXPECT_TRUE(has(r, "<form name=\"eia852serv_restore\" method=\"post\" enctype=\"multipart/form-data\">"));
    EXPECT_TRUE(g_calls.empty());
  });
}

TEST(WebBackup, DuoSectionsOnABrisaAreIgnoredWithAWarning) {
  const std::string duo_file = file({{256, "sys"}, {512, "ip"}, {768, "dev"}, {1536, "node"}, {1792, "mon"}});
  webtest::on_board(webtest::board(), [&] {
    g_calls.clear();
    Response r = upload(webtest::admin_login(), duo_file);
    EXPECT_TRUE(has(r, "<strong>Warning: Backup file contains information for Brisa Duo! This information was "
                       "ignored!</strong><br>"));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"restore 256 sys", "restore 512 ip", "restore 768 dev"}));
  });
  webtest::on_board(webtest::board(16), [&] {
    const std::string admin = webtest::admin_login();
    g_calls.clear();
    Response r = upload(admin, duo_file);
    EXPECT_TRUE(has(r, "Successfully restored Brisa Duo"));
    EXPECT_FALSE(has(r, "Warning"));
    EXPECT_EQ(g_calls.size(), 5u);
    r = upload(admin, file({{256, "sys"}}));
    EXPECT_TRUE(has(r, "<strong>Warning: Backup file did not contain Brisa Duo specific backup information (node "
                       "list, etc.)!</strong><br>"));
  });
}

}  // namespace
