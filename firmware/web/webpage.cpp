/*
 * Writes the common frame of the web pages and keeps the menu shown in it. web_menu_build turns
 * the constant tables into a linked list at menue_head, and print_menu walks that list for each
 * page to mark the entry the request's path belongs to. print_page sends everything in order, from
 * the head through the menu to the body, and then finishes the response itself, so a caller writes
 * nothing after it. Its variable arguments belong to the body alone: either the template or the
 * writer consumes them.
 */
#include "firmware/web/webpage.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "firmware/app/ident.h"
#include "firmware/web/webtmpl.h"

// Null until web_menu_build has run; print_menu then writes no entries and still succeeds.
MenuNode* menue_head = nullptr;

namespace {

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

// Printed through the formatter, so its literal percent signs are doubled. It closes the head that
// print_page opened and leaves the cell of the menu column open. The table has four columns: 15,
// 150 for the menu, 35, and the content.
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

// Ends the menu cell and opens the content cell, which print_page closes, together with the table,
// after the body.
constexpr char frame_tail[] =
    "</td>\n"
    "<td width=\"35\"><img src=\"/images/banner.gif\" width=\"35\" height=\"400\" alt=\"\"></td>\n"
    "<td class=\"std\"><img src=\"/images/spacer.gif\" width=\"650\" height=\"1\" alt=\"\"><br>\n";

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
  // Set for an entry that appears only when web_duo() is true.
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

bool begins(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The menu for the request's path; -1 when a write failed.
int print_menu(webs_t wp) {
  const char* p = websGetRequestPath(wp);
  for (const MenuNode* m = menue_head; m != nullptr; m = m->next) {
    // The entry's URL cut to 18 characters and then at its second '/'.
    char pattern[19];
    // For the URL /config/overview the pattern becomes /config, so every path that starts with it
    // opens this entry. The 18 characters must reach the second slash: /device_info/device_info is
    // cut to /device_info/devic and then to /device_info.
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
      // A prefix match again, so /red/parameters/copy marks Parameters. No sub-entry's URL may
      // begin with another's in the same menu, or both would be marked.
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

}  // namespace

bool web_duo() { return GetDeviceId() == 16; }

// Moves each list head on before freeing the node, and also clears a list that web_menu_build left
// incomplete. Titles and URLs are not freed, since they point to the constant tables' texts.
void web_menu_release() {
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

// Starts from an empty list, so repeated calls do not double the menu. When memory runs out it
// returns false and leaves the entries linked so far, which print_menu can still walk and the next
// release frees.
bool web_menu_build() {
  web_menu_release();
  MenuNode** tail = &menue_head;
  for (const TopEntry& e : kMenu) {
    if (e.only16 && !web_duo()) continue;
    // calloc leaves next and sub null, so the list is properly ended after each node added.
    auto* m = static_cast<MenuNode*>(std::calloc(1, sizeof(MenuNode)));
    if (m == nullptr) return false;
    m->title = e.title;
    m->url = e.url;
    *tail = m;
    // tail holds the address of the pointer to fill next, so entries keep the table's order
    // without a special case for the first.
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

// ---- the page frame ----

void print_page(webs_t wp, const WebSession* session, int refresh, const char* onload, size_t onload_size,
                const char* title, WebBodyWriter writer, const char* body, size_t body_size, ...) {
  // Both endings complete the response, so nothing may be written after either. fail first adds an
  // error text to the page already begun.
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
  if (session != nullptr && web_session_stored(*session)) {
    // The longest cookie, with an 11-character id such as -2147483648, has 49 characters, so 80
    // bytes are enough.
    char cookie[80];
    snprintfz(cookie, sizeof cookie, "id=%d; Path=/; HttpOnly; SameSite=Strict", int(session->id));
    websSetCookie(wp, cookie);
  }
  // The relative address keeps the path and replaces the query, so the page reloads itself after
  // refresh seconds; 0 or less turns this off.
  if (refresh > 0 && websWrite(wp, "<meta http-equiv=\"refresh\" content=\"%d;URL=?refreshed=refreshed\">", refresh) < 0) {
    return fail();
  }
  if (onload != nullptr) {
    if (webtmplprint(wp, WEB_TMPL(java_func)) < 0) return fail();
    if (onload_size == 0) return fail();
  }
  if (webtmplprintf(wp, WEB_TMPL(frame_head), onload != nullptr ? onload : "", title) < 0) return end();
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
  // The template wins when both are given, and writer is then not called; with neither, the
  // content stays empty and the page is still closed. Only one of them gets ap, because a variable
  // argument list can be walked just once.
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
