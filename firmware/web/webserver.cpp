/*
 * Serves the device's web pages: a path arrives from the platform's server, is checked against a
 * login session and is handed to the function that prints the document. StartWebserver passes two
 * hooks to webs_start, and web_handler_hook registers protected_url_handler for each URL prefix
 * the board offers. That handler turns the cookie into a session, lets web_authorize decide where
 * the prefix has a level, and calls serve_document, which looks the path up in kDocuments.
 * Requests share the sessions table, where serve_document renews the idle time. The rest is the
 * console password dialogue and the entries put into appUpper.
 */
#include "firmware/web/webserver.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/app/cnipstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/upper.h"
#include "firmware/board/startup.h"
#include "firmware/storage/kbf.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/ui.h"
#include "firmware/web/page_admin.h"
#include "firmware/web/page_device.h"
#include "firmware/web/page_eia709ip.h"
#include "firmware/web/page_eia852chlist.h"
#include "firmware/web/page_eia852dev.h"
#include "firmware/web/page_eia852serv.h"
#include "firmware/web/page_eia852stats.h"
#include "firmware/web/page_enhcom.h"
#include "firmware/web/page_red.h"
#include "firmware/web/page_redlist.h"
#include "firmware/web/page_redparam.h"
#include "firmware/web/page_stat.h"
#include "firmware/web/webtmpl.h"

namespace {

// Null until webs_start succeeds, and null again after web_reset, which stops a server only when
// there is a handle.
webs_server* server_handle = nullptr;

// A longer path is cut to 100 characters before the lookup. Every path in kDocuments is far
// shorter, so a cut path cannot match one by accident.
constexpr size_t kMaxDocPath = 100;

constexpr char css_global[] =
    ".std { font-family: Arial, Helvetica, sans-serif; font-size: 13px; font-weight: normal; }\n"
    "p { font-family: Arial, Helvetica, sans-serif; font-size: 12px; font-weight: normal; }\n"
    ".nav1 { font-family: Arial, Helvetica, sans-serif; font-size: 18px; color: #CCCCCC; text-decoration: none; }\n"
    ".nav1sel { font-family: Arial, Helvetica, sans-serif; font-size: 18px; font-weight: bold; color: #FFFFFF; "
    "text-decoration: none; }\n"
    ".nav2 { font-family: Arial, Helvetica, sans-serif; font-size: 13px; color: #CCCCCC; text-decoration: none; }\n"
    ".nav2sel { font-family: Arial, Helvetica, sans-serif; font-size: 13px; font-weight: bold; color: #FFFFFF; "
    "text-decoration: none; }\n"
    ".navtitle { font-family: Arial, Helvetica, sans-serif; font-size: 42px; font-weight: bold; color: #9191B5; }\n"
    ".navuser { font-family: Arial, Helvetica, sans-serif; font-size: 13px; color: #FFFFFF; }\n"
    ".head1 { font-family: Arial, Helvetica, sans-serif; font-size: 13px; font-weight: bold; }\n"
    ".tabhead1 { font-family: Arial, Helvetica, sans-serif; font-size: 13px; font-weight: bold; color: #FFFFFF; "
    "background-color: #333366; }\n"
    ".tabhead2 { font-family: Arial, Helvetica, sans-serif; font-size: 13px; font-weight: bold; }\n"
    ".warning { font-family: Arial, Helvetica, sans-serif; font-size: 13px; color: #FF0000; }\n"
    ".warning2 { font-family: Arial, Helvetica, sans-serif; font-size: 13px; color: #FF6600; }\n"
    ".stddis { font-family: Arial, Helvetica, sans-serif; font-size: 13px; color: #999999; }\n"
    ".tabhead2dis { font-family: Arial, Helvetica, sans-serif; font-size: 13px; font-weight: bold; color: #999999; }\n";

// ---- prefixes and documents ----

struct Prefix {
  // A document needs a prefix here that covers its path as well as its row in kDocuments, because
  // the prefix is what brings the request to protected_url_handler.
  const char* prefix;
  // Negative means the document is served without asking web_authorize; 0 and 1 are passed on to
  // it as the level required.
  int level;
  // Left unregistered when web_duo() is false.
  bool only16;
};
constexpr Prefix kPrefixes[] = {
    {"/css", -1, false},           {"/device_info", 1, false},   {"/config", 0, false},
    {"/stat", 1, false},           {"/red/status", 1, true},     {"/red/chan_stat", 1, true},
    {"/red/alarmlog", 1, true},    {"/red/nodelist", 0, true},   {"/red/parameters", 0, true},
    {"/reset", 0, false},          {"/contact", -1, false},      {"/logout", -1, false},
};

// A row sets either page or download, not both. serve_document tests download first and otherwise
// calls page without a null check, so a row with neither would crash.
struct Document {
  const char* path;
  WebPageFn page;                // with the request and the session
  // Gets no session, so a download cannot tell who asked; the level of its prefix has been checked
  // before it runs.
  void (*download)(webs_t wp);  // with the request only
  bool only16;
};
// Every document path and the page module (page_*) that serves it.
constexpr Document kDocuments[] = {
    {"/device_info/device_info", print_device_info, nullptr, false},
    {"/config/overview", print_config_overview, nullptr, false},
    {"/config/system", print_config_system, nullptr, false},
    {"/config/eia709", print_config_eia709, nullptr, false},
    {"/config/ip", print_config_ip, nullptr, false},
    {"/config/eia852dev", print_config_eia852dev, nullptr, false},
    {"/config/eia852serv", print_config_eia852serv, nullptr, false},
    {"/config/eia852chlist", print_config_eia852chlist, nullptr, false},
    {"/config/eia852chlist_stats", print_config_eia852chlist_stats, nullptr, false},
    {"/stat/overview", print_stat_overview, nullptr, false},
    {"/stat/eia852", print_stat_eia852, nullptr, false},
    {"/stat/ip", print_stat_ip, nullptr, false},
    {"/stat/enhcomtest", print_stat_enhcomtest, nullptr, false},
    {"/red/status", print_red_status, nullptr, true},
    {"/red/status/stats", print_red_status_stats, nullptr, true},
    {"/red/chan_stat", print_red_chan_stat, nullptr, true},
    {"/red/parameters", print_red_parameters, nullptr, true},
    {"/red/parameters/copy", print_red_parameters_copy, nullptr, true},
    {"/red/alarmlog", print_red_alarmlog, nullptr, true},
    {"/red/alarmlog/alarmlog.csv", nullptr, print_red_alarmlog_back, true},
    {"/red/nodelist", print_red_nodelist, nullptr, true},
    {"/red/nodelist/copy", print_red_nodelist_copy, nullptr, true},
    {"/red/nodelist/import", print_red_nodelist_import, nullptr, true},
    {"/red/nodelist/nodelist.csv", nullptr, print_red_nodelist_export, true},
    {"/config/backup", print_config_backup, nullptr, false},
    {"/config/brisaconfig.bak", nullptr, print_config_brisa_back, false},
    {"/config/passwords", print_config_passwords, nullptr, false},
    {"/reset/reset", print_reset_reset, nullptr, false},
    {"/contact/contact", print_contact_contact, nullptr, false},
    {"/logout/logout", print_logout_logout, nullptr, false},
};

// ---- the session of a request ----

// The id the cookie text carries: it must begin with "id=" and a number.
bool cookie_id(webs_t wp, int32_t* id) {
  // The cookie text is read only when the request is flagged as having one.
  if ((websGetRequestFlags(wp) & WEBS_COOKIE) == 0) return false;
  const char* c = websGetCookie(wp);
  if (std::strncmp(c, "id=", 3) != 0) return false;
  const char* n = c + 3;
  if (*n == '-') ++n;
  // strtol would skip blanks or return 0 for no digits at all, so a digit is required first: "id="
  // and "id= 5" are refused.
  if (!std::isdigit(static_cast<unsigned char>(*n))) return false;
  char* end = nullptr;
  // Conversion stops at the first character that is not a digit, so "id=42; x=1" gives 42.
  long v = std::strtol(c + 3, &end, 10);
  // Matters where long is wider than 32 bits: without it the cast could turn a large number into
  // some other session's id.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *id = int32_t(v);
  return true;
}

}  // namespace

// ---- start and stop ----

void InitWebserver() { WebCfgInit(); }

// A disabled server also returns 0, so 0 does not prove that one is running.
int StartWebserver() {
  if ((deviceConfig.mode & DEVCFG_MODE_WEB) == 0) return 0;
  if (!web_menu_build()) {
    // A failed build leaves the nodes it had made, and they are released here.
    web_menu_release();
    return -1;
  }
  webs_config web_config{"/web",
                         "",
                         "device_info/device_info",
                         uint16_t(deviceConfig.web_port != 0 ? deviceConfig.web_port : 80),
                         CnipEth0Address(),
                         129,
                         web_handler_hook,
                         web_dynpages_hook};
  // The menu has to be complete by now, since pages can be requested as soon as the server runs.
  if (webs_start(&web_config, &server_handle) != 0) {
    server_handle = nullptr;
    web_menu_release();
    return -1;
  }
  return 0;
}

// server_handle is kept, so that web_reset can still stop the server later.
int StopWebserver() {
  web_menu_release();
  return 0;
}

// Repeats the menu after each change or mistake, until 'q', a negative result from ui_choose or a
// failed password entry ends it.
void ConsoleSetWebPwd() {
  for (;;) {
    std::printf("Change Webserver Passwords\n==========================\n");
    for (int k = 0; k < WEB_ACCOUNTS; ++k) {
      std::printf("[%u]  Change Password for user '%s'\n", unsigned(k + 1), WebConfig.account[k].name);
    }
    std::printf("\n[q] Quit\n\nPlease choose: ");
    int c = ui_choose();
    if (c == 'q' || c < 0) return;
    if (c != '1' && c != '2') {
      std::printf("Invalid choice!\n");
      continue;
    }
    // '1' becomes index 0 and '2' index 1, the reverse of the k + 1 printed in the menu.
    const int k = c - '1';
    char first[16] = {};
    char second[16] = {};
    std::printf("Please enter new password: ");
    if (ui_scan_str(first, sizeof first) != 0) return;
    std::printf("Please retype new password: ");
    if (ui_scan_str(second, sizeof second) != 0) return;
    // The settings are opened for editing only once both entries agree, so a mistyped password
    // changes nothing.
    if (std::strcmp(first, second) == 0) {
      CfgChange change;
      if (WebConfigRecord* w = WebCfgEdit(change)) strncpyz(w->account[k].password, first, sizeof w->account[k].password);
      // A store that fails is reported where it fails.
      if (change.commit() == CFG_OK) {
        std::printf("\nPassword for user '%s' successfully changed!\n", WebConfig.account[k].name);
      }
    } else {
      std::printf("\nPasswords do not match!\n");
    }
    std::memset(first, 0, sizeof first);
    std::memset(second, 0, sizeof second);
  }
}

// ---- the platform's hooks ----

int web_handler_hook() {
  // The table starts out zero-filled, and user 0 counts as an account in web_session_live. Every
  // slot must therefore be set to -1 before requests are matched against it.
  web_sessions_free();
  for (const Prefix& p : kPrefixes) {
    if (p.only16 && !web_duo()) continue;
    websUrlHandlerDefine(p.prefix, nullptr, p.level, protected_url_handler, 0);
  }
  return 0;
}

// Adds nothing: the documents are all reached through protected_url_handler.
int web_dynpages_hook() { return 0; }

int protected_url_handler(webs_t wp, const char*, const char*, int level, const char*, const char* path,
                          const char*) {
  char doc[kMaxDocPath + 1];
  strncpyz(doc, path, sizeof doc);
  int32_t id = 0;
  const bool has_id = cookie_id(wp, &id);
  // The page works on a copy, so what it reads stays the same even if the slot is freed or reused
  // while it runs, as a logout does.
  WebSession copy{};
  const WebSession* session = nullptr;
  if (has_id) {
    uint32_t now = web_session_ticks();
    for (const WebSession& s : sessions) {
      // The id alone is not enough: delete_session only sets user to -1 and leaves the id in the
      // slot, and a lapsed session keeps both.
      if (s.id == id && web_session_live(s, now)) {
        copy = s;
        session = &copy;
        break;
      }
    }
  }
  // The session is passed along if there is one, so these pages must cope with null.
  if (level < 0) return serve_document(wp, doc, session);
  // Declared here so that a session web_authorize places in it lasts until serve_document returns.
  WebSession fresh{};
  const WebSession* allowed = web_authorize(wp, session, level, &fresh);
  if (allowed != nullptr) return serve_document(wp, doc, allowed);
  return 1;
}

// Tries the style sheet, then compares the path exactly with each row, and renews the session
// after the document has been written.
int serve_document(webs_t wp, const char* path, const WebSession* session) {
  bool served = false;
  if (std::strcmp(path, "/css/global.css") == 0) {
    char* sheet = static_cast<char*>(_kbf_flashdata_load(css_global, sizeof css_global));
    // The error page finishes the request, so this case still counts as served and returns 1.
    if (sheet == nullptr) {
      print_error_page(wp, "Error: Not enough memory");
    } else {
      // The header is written by hand to carry the text/css type; the empty line ends it.
      websWrite(wp, "HTTP/1.0 200 OK\n");
      websWrite(wp, "Content-Type: text/css\n");
      websWrite(wp, "\n");
      websWriteBlock(wp, sheet, int(std::strlen(sheet)));
      unload_template(&sheet);
      websDone(wp, 200);
    }
    served = true;
  } else {
    for (const Document& d : kDocuments) {
      // On other boards the path falls through to "Document not found", just like an unknown one.
      if (d.only16 && !web_duo()) continue;
      if (std::strcmp(path, d.path) != 0) continue;
      if (d.download != nullptr) {
        d.download(wp);
      } else {
        d.page(wp, session);
      }
      served = true;
      break;
    }
  }
  if (!served) {
    websHeader(wp);
    websWrite(wp, "Document not found");
    websFooter(wp);
    websDone(wp, 200);
    return 0;
  }
  // An unknown path has returned already and does not prolong a session. The slot is looked up by
  // id because session points to a copy. Testing user keeps a slot that the page has just freed
  // from being touched, and a session that was not stored has id 0, which new_session_id never
  // hands out.
  if (session != nullptr) {
    for (WebSession& s : sessions) {
      if (s.id == session->id && s.user != -1) {
        s.last_access = web_session_ticks();
        break;
      }
    }
  }
  return 1;
}

// ---- registration ----

namespace {
// The server is stopped first, because a request still running could be reading the menu and the
// sessions.
void web_reset() {
  if (server_handle != nullptr) webs_stop(server_handle);
  server_handle = nullptr;
  web_menu_release();
  web_sessions_free();
}
}  // namespace

extern "C" void web_webserver_register() {
  appUpper.InitWebserver = InitWebserver;
  appUpper.StartWebserver = StartWebserver;
  appUpper.WebConfigRecord = &kWebConfigRecord;
  // Changes only the record it is given, not WebConfig; copy must point to a WebConfigRecord.
  appUpper.WebCfgSetCsvDelim = [](void* copy, char delimiter) {
    static_cast<WebConfigRecord*>(copy)->csv_delim = delimiter;
  };
  appUpper.ConsoleSetWebPwd = ConsoleSetWebPwd;
  // Points at the live setting, so a reader sees a changed delimiter without registering again.
  appUpper.WebCsvDelim = &WebConfig.csv_delim;
}

namespace {
// Clears what an earlier run left before the entries are set again.
void web_register_and_reset() {
  web_reset();
  web_webserver_register();
}
}  // namespace

BSP_STARTUP_ENTRY(web_webserver, "webserver", 80, web_webserver_register, web_register_and_reset);
