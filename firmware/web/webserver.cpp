#include "firmware/web/webserver.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "firmware/app/boot.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/upper.h"
#include "firmware/board/startup.h"
#include "firmware/storage/kbf.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/timeh.h"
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
#include "platform/executive/executive.h"
#include "platform/libc/libc.h"

WebSession sessions[WEB_SESSIONS];
MenuNode* menue_head = nullptr;

namespace {

webs_server* server_handle = nullptr;

constexpr size_t kMaxDocPath = 100;

// ---- templates of the frame ----

constexpr char java_func[] =
    "<script type=\"text/javascript\">\n"
    "function xDef() {\n"
    "  for (var i = 0; i < arguments.length; ++i) { if (typeof(arguments[i]) == 'undefined') return false; }\n"
    "  return true;\n"
    "}\n"
    "function xGetElementById(e, f, d) {\n"
    "  if (!xDef(d)) d = document;\n"
    "  if (typeof(e) != 'string') return e;\n"
    "  var x = null;\n"
    "  if (d.getElementById) x = d.getElementById(e);\n"
    "  if (!x && d.getElementsByName) { var n = d.getElementsByName(e); if (n.length) x = n[0]; }\n"
    "  var i;\n"
    "  for (i = 0; !x && d.forms && i < d.forms.length; ++i) x = d.forms[i][e];\n"
    "  for (i = 0; !x && d.anchors && i < d.anchors.length; ++i) if (d.anchors[i].name == e) x = d.anchors[i];\n"
    "  for (i = 0; !x && d.layers && i < d.layers.length; ++i) x = xGetElementById(e, f, d.layers[i].document);\n"
    "  for (i = 0; !x && f && f.frames && i < f.frames.length; ++i) x = xGetElementById(e, f.frames[i], f.frames[i].document);\n"
    "  return x;\n"
    "}\n"
    "function xShow(e) {\n"
    "  e = xGetElementById(e);\n"
    "  if (e && e.style && xDef(e.style.visibility)) e.style.visibility = 'inherit';\n"
    "  else if (e && xDef(e.visibility)) e.visibility = 'show';\n"
    "}\n"
    "function xHide(e) {\n"
    "  e = xGetElementById(e);\n"
    "  if (e && e.style && xDef(e.style.visibility)) e.style.visibility = 'hidden';\n"
    "  else if (e && xDef(e.visibility)) e.visibility = 'hide';\n"
    "}\n"
    "function xDisable(e, f) {\n"
    "  e = xGetElementById(e);\n"
    "  if (!e) return;\n"
    "  e.disabled = f;\n"
    "  if (e.style) e.style.backgroundColor = f ? '#DDDDDD' : '#FFFFFF';\n"
    "}\n"
    "</script>\n";

constexpr char frame_head[] =
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"/css/global.css\">\n"
    "</head>\n"
    "<body leftmargin=\"0\" topmargin=\"0\" marginwidth=\"0\" marginheight=\"0\" onLoad=\"%s\">\n"
    "<table width=\"100%%\" height=\"100%%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n"
    "<tr height=\"72\" bgcolor=\"#333366\">\n"
    "<td colspan=\"3\"><img src=\"/images/kodran.gif\" width=\"240\" height=\"72\" alt=\"\"></td>\n"
    "<td class=\"navtitle\">%s</td>\n"
    "</tr>\n"
    "<tr height=\"8\" bgcolor=\"#9191B5\"><td colspan=\"4\"></td></tr>\n"
    "<tr valign=\"top\">\n"
    "<td width=\"15\" bgcolor=\"#333366\"></td>\n"
    "<td width=\"150\" bgcolor=\"#333366\"><br>\n";

constexpr char frame_mid[] =
    "<table width=\"150\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">"
    "<tr><td><img src=\"/images/spacer.gif\" width=\"75\" height=\"1\" alt=\"\"></td>"
    "<td><img src=\"/images/spacer.gif\" width=\"75\" height=\"1\" alt=\"\"></td></tr></table>\n";

constexpr char frame_tail[] =
    "</td>\n"
    "<td width=\"35\"><img src=\"/images/banner.gif\" width=\"35\" height=\"400\" alt=\"\"></td>\n"
    "<td class=\"std\"><img src=\"/images/spacer.gif\" width=\"650\" height=\"1\" alt=\"\"><br>\n";

constexpr char login[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\" class=\"std\">\n"
    "<tr><td>%s</td></tr>\n"
    "</table>\n"
    "<form name=\"login\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\" class=\"std\">\n"
    "<tr><td class=\"tabhead2\">Account:</td><td><select name=\"username\">%s</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Password:</td><td><input type=\"password\" name=\"password\" size=\"20\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"login\" value=\"Login\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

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
  const char* prefix;
  int level;
  bool only16;
};
constexpr Prefix kPrefixes[] = {
    {"/css", -1, false},           {"/device_info", 1, false},   {"/config", 0, false},
    {"/stat", 1, false},           {"/red/status", 1, true},     {"/red/chan_stat", 1, true},
    {"/red/alarmlog", 1, true},    {"/red/nodelist", 0, true},   {"/red/parameters", 0, true},
    {"/reset", 0, false},          {"/contact", -1, false},      {"/logout", -1, false},
};

struct Document {
  const char* path;
  WebPageFn page;                // with the request and the session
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

// ---- the menu ----

struct SubEntry {
  const char* title;
  const char* url;
};
constexpr SubEntry kConfigSubs[] = {
    {"Overview", "/config/overview"},         {"System", "/config/system"},
    {"EIA-709", "/config/eia709"},            {"IP", "/config/ip"},
    {"EIA-852 Device", "/config/eia852dev"},  {"EIA-852 Server", "/config/eia852serv"},
    {"EIA-852 Ch. List", "/config/eia852chlist"}, {"Passwords", "/config/passwords"},
    {"Backup", "/config/backup"},
};
constexpr SubEntry kStatSubs[] = {
    {"Overview", "/stat/overview"}, {"EIA-852 Device", "/stat/eia852"},
    {"IP", "/stat/ip"},             {"Enh. Com. Test", "/stat/enhcomtest"},
};
constexpr SubEntry kRedSubs[] = {
    {"Status", "/red/status"},         {"Channel Statistics", "/red/chan_stat"}, {"Alarm Log", "/red/alarmlog"},
    {"Node List Config", "/red/nodelist"}, {"Parameters", "/red/parameters"},
};
struct TopEntry {
  const char* title;
  const char* url;
  bool only16;
  const SubEntry* subs;
  size_t count;
};
constexpr TopEntry kMenu[] = {
    {"Device Info", "/device_info/device_info", false, nullptr, 0},
    {"Config", "/config/overview", false, kConfigSubs, std::size(kConfigSubs)},
    {"Statistics", "/stat/overview", false, kStatSubs, std::size(kStatSubs)},
    {"Redundant", "/red/status", true, kRedSubs, std::size(kRedSubs)},
    {"Reset", "/reset/reset", false, nullptr, 0},
    {"Contact", "/contact/contact", false, nullptr, 0},
    {"Logout", "/logout/logout", false, nullptr, 0},
};

bool duo() { return GetDeviceId() == 16; }

void release_menu() {
  while (menue_head != nullptr) {
    MenuNode* m = menue_head;
    menue_head = m->next;
    while (m->sub != nullptr) {
      SubMenuNode* s = m->sub;
      m->sub = s->next;
      std::free(s);
    }
    std::free(m);
  }
}

bool build_menu() {
  release_menu();
  MenuNode** tail = &menue_head;
  for (const TopEntry& e : kMenu) {
    if (e.only16 && !duo()) continue;
    auto* m = static_cast<MenuNode*>(std::calloc(1, sizeof(MenuNode)));
    if (m == nullptr) return false;
    m->title = e.title;
    m->url = e.url;
    *tail = m;
    tail = &m->next;
    SubMenuNode** st = &m->sub;
    for (size_t i = 0; i < e.count; ++i) {
      auto* s = static_cast<SubMenuNode*>(std::calloc(1, sizeof(SubMenuNode)));
      if (s == nullptr) return false;
      s->title = e.subs[i].title;
      s->url = e.subs[i].url;
      *st = s;
      st = &s->next;
    }
  }
  return true;
}

bool begins(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The menu for the request's path; -1 when a write failed.
int print_menu(webs_t wp) {
  const char* p = websGetRequestPath(wp);
  for (const MenuNode* m = menue_head; m != nullptr; m = m->next) {
    // The entry's URL cut to 18 characters and then at its second '/'.
    char pattern[19];
    strncpyz(pattern, m->url, sizeof pattern);
    if (char* second = std::strchr(pattern + 1, '/')) *second = '\0';
    if (!begins(p, pattern)) {
      if (websWrite(wp, "<p><a href=\"%s\"  class=\"nav1\">%s</a></p>", m->url, m->title) < 0) return -1;
      continue;
    }
    if (websWrite(wp, "<p><a href=\"%s\" class=\"nav1sel\">%s</a></p>", m->url, m->title) < 0) return -1;
    if (m->sub == nullptr) continue;
    if (websWrite(wp, "<table width=\"139\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">") < 0) return -1;
    for (const SubMenuNode* s = m->sub; s != nullptr; s = s->next) {
      bool sel = begins(p, s->url);
      if (websWrite(wp,
                    "<tr><td width=\"21\" align=\"center\"><img src=\"%s\" width=\"8\" height=\"8\" alt=\"\"></td>"
                    "<td width=\"118\"><a href=\"%s\" class=\"%s\">%s</a></td></tr>\n",
                    sel ? "/images/square_white.gif" : "/images/square_grey.gif", s->url, sel ? "nav2sel" : "nav2",
                    s->title) < 0) {
        return -1;
      }
    }
    if (websWrite(wp, "</table>") < 0) return -1;
  }
  return 0;
}

// ---- sessions ----

uint32_t now_ticks() { return rtems_clock_ticks_since_boot(); }

bool live(const WebSession& s, uint32_t now) {
  return s.user != -1 && now - s.last_access <= WEB_SESSION_IDLE_S * time_ticks_per_second();
}

// The id the cookie text carries: it must begin with "id=" and a number.
bool cookie_id(webs_t wp, int32_t* id) {
  if ((websGetRequestFlags(wp) & WEBS_COOKIE) == 0) return false;
  const char* c = websGetCookie(wp);
  if (std::strncmp(c, "id=", 3) != 0) return false;
  const char* n = c + 3;
  if (*n == '-') ++n;
  if (!std::isdigit(static_cast<unsigned char>(*n))) return false;
  char* end = nullptr;
  long v = std::strtol(c + 3, &end, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *id = int32_t(v);
  return true;
}

// A new session id from the board's cryptographic generator, none of the
// live slots holding it; false when the generator failed.
bool new_session_id(int32_t* id) {
  uint32_t now = now_ticks();
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t r = 0;
    if (!libc_random_bytes(&r, sizeof r)) return false;
    int32_t candidate = int32_t(r & 0x7FFFFFFFu);
    if (candidate == 0) continue;
    bool taken = false;
    for (const WebSession& s : sessions) taken = taken || (live(s, now) && s.id == candidate);
    if (!taken) {
      *id = candidate;
      return true;
    }
  }
  return false;
}

// The slot a new session takes: the first free or expired one; for a
// login, else the least recently used session that no login made, else
// the least recently used one; otherwise none.
WebSession* slot_for(bool by_login, uint32_t now) {
  for (WebSession& s : sessions) {
    if (!live(s, now)) return &s;
  }
  if (!by_login) return nullptr;
  WebSession* lru = nullptr;
  for (bool silent_only : {true, false}) {
    for (WebSession& s : sessions) {
      if (silent_only && s.login) continue;
      if (lru == nullptr || now - s.last_access > now - lru->last_access) lru = &s;
    }
    if (lru != nullptr) return lru;
  }
  return nullptr;
}

// A session for account k, made by a login or not, stored in the slot it
// may take (without one it is not stored: its id is 0).
bool new_session(int k, const char* name, bool by_login, WebSession* out) {
  const uint32_t now = now_ticks();
  WebSession* slot = slot_for(by_login, now);
  out->id = 0;
  if (slot != nullptr && !new_session_id(&out->id)) return false;
  out->user = k;
  strncpyz(out->user_name, name, sizeof out->user_name);
  out->last_access = now;
  out->login = by_login;
  if (slot != nullptr) *slot = *out;
  return true;
}

// The session is stored: its cookie leads to it.
bool stored(const WebSession& session) {
  if (session.id == 0) return false;
  const uint32_t now = now_ticks();
  for (const WebSession& s : sessions) {
    if (s.id == session.id && live(s, now)) return true;
  }
  return false;
}

void free_sessions() {
  for (WebSession& s : sessions) s = WebSession{0, -1, {}, 0, false};
}

// ---- the login page ----

void print_login(webs_t wp, const WebSession* session, int level, const char* message) {
  char options[200];
  options[0] = '\0';
  for (int k = level; k >= 0; --k) {
    const WebAccount& a = WebConfig.account[k];
    if (a.password[0] == '\0') continue;
    WebFree name(webhtmlesc(a.name));
    if (name.p == nullptr) {
      print_error_page(wp, "Error: Not enough memory");
      return;
    }
    char line[200];
    int n = snprintfz(line, sizeof line, "<option value=\"%s\">%s</option>", name.get(), name.get());
    size_t used = std::strlen(options);
    if (n > 0 && used + size_t(n) < sizeof options) std::memcpy(options + used, line, size_t(n) + 1);
  }
  print_page(wp, session, 0, nullptr, 0, "Login", nullptr, WEB_TMPL(login), message, options);
}

}  // namespace

// ---- start and stop ----

void InitWebserver() { WebCfgInit(); }

int StartWebserver() {
  if ((deviceConfig.mode & DEVCFG_MODE_WEB) == 0) return 0;
  if (!build_menu()) {
    release_menu();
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
  if (webs_start(&web_config, &server_handle) != 0) {
    server_handle = nullptr;
    release_menu();
    return -1;
  }
  return 0;
}

int StopWebserver() {
  release_menu();
  return 0;
}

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
    const int k = c - '1';
    char first[16] = {};
    char second[16] = {};
    std::printf("Please enter new password: ");
    if (ui_scan_str(first, sizeof first) != 0) return;
    std::printf("Please retype new password: ");
    if (ui_scan_str(second, sizeof second) != 0) return;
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
  free_sessions();
  for (const Prefix& p : kPrefixes) {
    if (p.only16 && !duo()) continue;
    websUrlHandlerDefine(p.prefix, nullptr, p.level, protected_url_handler, 0);
  }
  return 0;
}

int web_dynpages_hook() { return 0; }

int protected_url_handler(webs_t wp, const char*, const char*, int level, const char*, const char* path,
                          const char*) {
  char doc[kMaxDocPath + 1];
  strncpyz(doc, path, sizeof doc);
  int32_t id = 0;
  const bool has_id = cookie_id(wp, &id);
  WebSession copy{};
  const WebSession* session = nullptr;
  if (has_id) {
    uint32_t now = now_ticks();
    for (const WebSession& s : sessions) {
      if (s.id == id && live(s, now)) {
        copy = s;
        session = &copy;
        break;
      }
    }
  }
  if (level < 0) return serve_document(wp, doc, session);
  WebSession fresh{};
  const WebSession* allowed = web_authorize(wp, session, level, &fresh);
  if (allowed != nullptr) return serve_document(wp, doc, allowed);
  return 1;
}

const WebSession* web_authorize(webs_t wp, const WebSession* session, int level, WebSession* fresh) {
  if (session != nullptr && session->user >= 0 && session->user <= level) return session;
  // An account without a password needs no login.
  for (int k = 0; k <= level && k < WEB_ACCOUNTS; ++k) {
    if (WebConfig.account[k].password[0] != '\0') continue;
    if (!new_session(k, WebConfig.account[k].name, false, fresh)) {
      print_error_page(wp, "Error: Not enough memory");
      return nullptr;
    }
    return fresh;
  }
  // Credentials come only from the body of a post, never from the URL.
  const char* user = websGetFormVar(wp, "username", "");
  const char* password = websGetFormVar(wp, "password", "");
  if (user[0] == '\0') {
    print_login(wp, session, level, "<strong>Enter your username and password</strong>");
    return nullptr;
  }
  for (int k = 0; k < WEB_ACCOUNTS; ++k) {
    const WebAccount& a = WebConfig.account[k];
    if (std::strcmp(a.name, user) != 0 || std::strcmp(a.password, password) != 0) continue;
    if (k > level) break;
    if (!new_session(k, user, true, fresh)) {
      print_error_page(wp, "Error: Not enough memory");
      return nullptr;
    }
    return fresh;
  }
  print_login(wp, session, level, "<strong>The password you entered is not valid.</strong>");
  return nullptr;
}

int serve_document(webs_t wp, const char* path, const WebSession* session) {
  bool served = false;
  if (std::strcmp(path, "/css/global.css") == 0) {
    char* sheet = static_cast<char*>(_kbf_flashdata_load(css_global, sizeof css_global));
    if (sheet == nullptr) {
      print_error_page(wp, "Error: Not enough memory");
    } else {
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
      if (d.only16 && !duo()) continue;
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
  if (session != nullptr) {
    for (WebSession& s : sessions) {
      if (s.id == session->id && s.user != -1) {
        s.last_access = now_ticks();
        break;
      }
    }
  }
  return 1;
}

int delete_session(int32_t id) {
  for (WebSession& s : sessions) {
    if (s.id == id) {
      s.user = -1;
      return 1;
    }
  }
  return 0;
}

// ---- the page frame ----

void print_page(webs_t wp, const WebSession* session, int refresh, const char* onload, size_t onload_size,
                const char* title, WebBodyWriter writer, const char* body, size_t body_size, ...) {
  auto fail = [wp] {
    websWrite(wp, "Error: Not enough memory");
    websFooter(wp);
    websDone(wp, 200);
  };
  auto end = [wp] {
    websFooter(wp);
    websDone(wp, 200);
  };
  websHeader(wp);
  if (websWrite(wp, "<head> <title>%s</title> ", title) < 0) return fail();
  // The session id travels only in the header, where the HttpOnly flag
  // keeps it from the page's scripts.
  if (session != nullptr && stored(*session)) {
    char cookie[80];
    snprintfz(cookie, sizeof cookie, "id=%d; Path=/; HttpOnly; SameSite=Strict", int(session->id));
    websSetCookie(wp, cookie);
  }
  if (refresh > 0 && websWrite(wp, "<meta http-equiv=\"refresh\" content=\"%d;URL=?refreshed=refreshed\">", refresh) < 0) {
    return fail();
  }
  char* onload_text = nullptr;
  if (onload != nullptr) {
    if (webtmplprint(wp, WEB_TMPL(java_func)) < 0) return fail();
    onload_text = static_cast<char*>(_kbf_flashdata_load(onload, uint32_t(onload_size)));
    if (onload_text == nullptr) return fail();
  }
  int r = webtmplprintf(wp, WEB_TMPL(frame_head), onload_text != nullptr ? onload_text : "", title);
  unload_template(&onload_text);
  if (r < 0) return end();
  if (session != nullptr) {
    WebFree name(webhtmlesc(session->user_name));
    if (name.p == nullptr) return fail();
    if (websWrite(wp, "<span class=\"navuser\">Logged in as<br><strong>%s</strong></span><hr>\n", name.get()) < 0) {
      return fail();
    }
  }
  if (webtmplprint(wp, WEB_TMPL(frame_mid)) < 0) return end();
  if (print_menu(wp) < 0) return end();
  if (webtmplprint(wp, WEB_TMPL(frame_tail)) < 0) return end();
  va_list ap;
  va_start(ap, body_size);
  int b = 0;
  if (body != nullptr) {
    b = webvtmplprintf(wp, body, body_size, ap);
  } else if (writer != nullptr) {
    b = writer(wp, ap);
  }
  va_end(ap);
  if (b < 0) return fail();
  if (websWrite(wp, "</td></tr></table></body>\n") < 0) return fail();
  end();
}

// ---- registration ----

namespace {
void web_reset() {
  if (server_handle != nullptr) webs_stop(server_handle);
  server_handle = nullptr;
  release_menu();
  free_sessions();
}
}  // namespace

extern "C" void web_webserver_register() {
  appUpper.InitWebserver = InitWebserver;
  appUpper.StartWebserver = StartWebserver;
  appUpper.WebConfigRecord = &kWebConfigRecord;
  appUpper.WebCfgSetCsvDelim = [](void* copy, char delimiter) {
    static_cast<WebConfigRecord*>(copy)->csv_delim = delimiter;
  };
  appUpper.ConsoleSetWebPwd = ConsoleSetWebPwd;
  appUpper.WebCsvDelim = &WebConfig.csv_delim;
}

namespace {
void web_register_and_reset() {
  web_reset();
  web_webserver_register();
}
}  // namespace

BSP_STARTUP_ENTRY(web_webserver, "webserver", 80, web_webserver_register, web_register_and_reset);
