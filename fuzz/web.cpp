// The web side: raw HTTP requests to the board's web server (request line,
// headers, cookies, URL-encoded and multipart bodies with an upload) as a
// handler sees them, and the structure check of an uploaded backup file.
//
// Input: a selector byte, then the request or the file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/app/backup.h"
#include "firmware/web/page_admin.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/webs/webs.h"
#include "platform/webs/webs_model.h"
#include "tests/support/web_client.h"

namespace {

// The abort is what libFuzzer records as a finding; the message only says which check failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// Reads everything a request may carry, as the pages do.
int handler(webs_t wp, const char*, const char*, int, const char*, const char* path, const char* query) {
  // An empty path is tolerated only when a query came with the request.
  if (std::strlen(path) == 0 && query == nullptr) fail("no path");
  websHeader(wp);
  // The names match the fields in the seeds below, so mutated seeds still reach the lookups with
  // variables that exist.
  for (const char* v : {"username", "password", "restore", "file", "a"}) {
    const char* x = websGetVar(wp, v, nullptr);
    const char* y = websGetFormVar(wp, v, nullptr);
    if (x != nullptr) websWrite(wp, "%s=%zu ", v, std::strlen(x));
    // websGetVar has to find whatever websGetFormVar finds; the reverse is not required, since a
    // variable may come from the query alone.
    if (y != nullptr && x == nullptr) fail("a posted variable that the lookup does not see");
  }
  const uint8_t* data = nullptr;
  size_t length = 0;
  // The data and length are used only after a result of 0.
  if (websGetUpload(wp, nullptr, &data, &length) == 0) {
    if (length > WEBS_MAX_BODY) fail("an upload above the limit");
    // The null report exercises the check without one; backup() covers the call that fills a
    // report.
    websWrite(wp, "file=%d", BackupCheckFile(data, uint32_t(length), nullptr));
  }
  websWrite(wp, "%s", websGetCookie(wp));
  websFooter(wp);
  websDone(wp, 200);
  return 1;
}

int hook() {
  // This is the only handler registered here, while the seeds ask for /config/system,
  // /config/backup and /x.
  websUrlHandlerDefine("/", "", 0, handler, 0);
  return 0;
}

void setup() {
  webs_config c{"/web", "", "index", 0, 0x7F000001, 129, hook, nullptr};
  webs_server* s = nullptr;
  if (webs_start(&c, &s) != 0) fail("the server does not start");
}

void request(fuzzin::Reader& in) {
  auto rest = in.rest();
  std::string req(rest.begin(), rest.end());
  webtest::Response r = webtest::raw(req, 2000);
  // Status 0 is let through, because arbitrary bytes need not earn a parsed answer. Any other
  // value must lie in 100 to 599.
  if (r.status != 0 && (r.status < 100 || r.status > 599)) fail("a status outside HTTP's");
}

void backup(fuzzin::Reader& in) {
  auto rest = in.rest();
  BackupRestoreReport report{};
  int r = BackupCheckFile(rest.data(), uint32_t(rest.size()), &report);
  // A file may be whole and still be refused: by this router (not for
  // its state) or by its server (a member it would not take).
  if (r != BACKUP_APPLIED && r != BACKUP_INVALID && r != BACKUP_NOT_APPLIED && r != BACKUP_NOT_APPLICABLE)
    fail("a check result the restore does not answer");
  // The result is given twice, as the return value and in the report, and callers may rely on
  // either, so the two must agree.
  if (r != report.result) fail("a check result other than the report's");
  if (r == BACKUP_APPLIED && rest.size() < sizeof BACKUP_HEADER) fail("a file taken that cannot be whole");
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, uint8_t sel, const std::string& text) {
    fuzzin::Writer w;
    // Selector 0 marks a request and 1 a backup file, matching the modulo 2 in the target.
    w.u8(sel).bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    s.push_back({name, w.out});
  };
  // The variable a appears twice, so the lookup meets a duplicate name.
  seed("get", 0, "GET /config/system?a=1&a=2 HTTP/1.1\r\nHost: b\r\nCookie: lang=de; id=12\r\nConnection: close\r\n\r\n");
  // The length of 33 is counted by hand: 9 + 13 for the user name, 1 for the ampersand and 9 + 1
  // for the password. Changing the body means changing it too.
  seed("form", 0,
       "POST /config/system HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 33\r\n\r\nusername=Administrator&password=x");
  const std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"restore\"\r\n\r\nRestore\r\n--XX\r\nContent-Disposition: "
      "form-data; name=\"file\"; filename=\"b.bak\"\r\nContent-Type: application/octet-stream\r\n\r\n"
      "\x11\x22\x33\x44\x55\x66\x01\x00\x00\x02hi\r\n--XX--\r\n";
  // The length is computed from the body, so the header and the bytes after it agree.
  seed("multipart", 0,
       "POST /config/backup HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Type: multipart/form-data; "
       "boundary=XX\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  // A single chunk of 3 bytes carries a=1, and the chunk of size 0 ends the body; no
  // Content-Length is given.
  seed("chunked", 0,
       "POST /x HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n");
  seed("backup", 1, std::string("\x11\x22\x33\x44\x55\x66\x01\x00\x00\x03sys\x02\x00\x00\x02ip", 17));
  // The explicit length of 13 (6 + 4 + 3) keeps the zero bytes; built from the bare literal, the
  // string would stop after 7 bytes.
  seed("backup-past-end", 1, std::string("\x11\x22\x33\x44\x55\x66\x06\x00\x00\x09nod", 13));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  // The selector is taken before the run, so the reader captured by the lambda already stands at
  // the request or the file.
  const uint8_t sel = in.u8() % 2;
  fuzzexec::run(setup, [&] {
    if (sel == 0) {
      request(in);
    } else {
      backup(in);
    }
  });
  return 0;
}
