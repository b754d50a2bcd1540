/*
 * Decides which session a request may act with and, when there is none, answers with a login page
 * itself. web_authorize tries the caller's session, then an account without a password, then the
 * posted name and password, and stops at the first that serves. A null result means that a page
 * has been written and the caller must return at once. A lower account number ranks higher:
 * account 0 passes at both levels, account 1 only at WEB_GUEST.
 */
#include "firmware/web/weblogin.h"

#include <cstring>

#include "firmware/web/webcfg.h"
#include "firmware/web/webtmpl.h"

namespace {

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
    // An option that does not fit is left out whole, never cut. The default names take 52 and 36
    // characters, 88 of the 199 usable. The extra byte copied is the NUL.
    if (n > 0 && used + size_t(n) < sizeof options) std::memcpy(options + used, line, size_t(n) + 1);
  }
  print_page(wp, session, 0, nullptr, 0, "Login", nullptr, WEB_TMPL(login), message, options);
}

}  // namespace

const WebSession* web_authorize(webs_t wp, const WebSession* session, int level, WebSession* fresh) {
  if (session != nullptr && session->user >= 0 && session->user <= level) return session;
  // An account without a password needs no login.
  for (int k = 0; k <= level && k < WEB_ACCOUNTS; ++k) {
    if (WebConfig.account[k].password[0] != '\0') continue;
    if (!web_session_new(k, WebConfig.account[k].name, false, fresh)) {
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
    // The loop also compares accounts below the asked rank, but they end here: the Guest's correct
    // password at WEB_ADMIN, 1 > 0, gets the same answer as a wrong one.
    if (k > level) break;
    if (!web_session_new(k, user, true, fresh)) {
      print_error_page(wp, "Error: Not enough memory");
      return nullptr;
    }
    return fresh;
  }
  print_login(wp, session, level, "<strong>The password you entered is not valid.</strong>");
  return nullptr;
}
