// The web server front end: the stored web accounts (WebConfig), the start
// of the platform's server with its settings record, the URL prefixes and
// the access level of each, the login sessions, the login page, the
// dispatch of a document path to its page function, the page frame every
// page is written into, the navigation menu and the style sheet; and the
// console's dialogue for the account passwords.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "firmware/web/webcfg.h"
#include "platform/webs/webs.h"

// ---- the web accounts --------------------------------------------------------------
// WebConfig and its record: webcfg.h.

// ---- sessions ----------------------------------------------------------------------
struct WebSession {
  int32_t id;              // sent to the browser in the cookie
  int32_t user;            // account index; -1: slot free
  char user_name[16];      // as typed at login
  uint32_t last_access;    // executive ticks at the last page served
  bool login;              // made by a login (not for an account without a password)
};
constexpr int WEB_SESSIONS = 20;
constexpr uint32_t WEB_SESSION_IDLE_S = 600;
extern WebSession sessions[WEB_SESSIONS];

// ---- the menu ------------------------------------------------------------------------
struct SubMenuNode {
  const char* title;
  const char* url;
  SubMenuNode* next;
};
struct MenuNode {
  const char* title;
  const char* url;
  SubMenuNode* sub;
  MenuNode* next;
};
extern MenuNode* menue_head;

// ---- start and stop ------------------------------------------------------------------
// Maps WebConfig (defaults for a new area); failures are reported and the
// start goes on with the RAM copy.
void InitWebserver();
// With the web server enabled in DeviceConfig: builds the menu and starts
// the server on eth0's address at the configured port (0 = 80).  0, or -1
// when the menu or the server could not be made.
int StartWebserver();
// Releases the menu (the server task stays).  0.
int StopWebserver();
// The console dialogue that changes an account's password.
void ConsoleSetWebPwd();

// ---- what the platform calls -----------------------------------------------------------
int web_handler_hook();
int web_dynpages_hook();
int protected_url_handler(webs_t wp, const char* prefix, const char* dir, int level, const char* url,
                          const char* path, const char* query);

// ---- for the pages -----------------------------------------------------------------------
// Runs the page of the path (1), or writes "Document not found" (0); the
// request is finished either way.
int serve_document(webs_t wp, const char* path, const WebSession* session);
// The session a request may act with at an access level (WEB_ADMIN,
// WEB_GUEST): the caller's when its account ranks high enough, else a new
// one for an account of that rank without a password or for the
// credentials posted with the request; otherwise null, and the login page
// (or an error page) is written.  A login's session is always stored: in a
// free or expired slot, else in place of the least recently used session
// that no login made, else of the least recently used one.  A session for
// an account without a password takes only a free or expired slot; without
// one it serves the page unstored, and the page sets no cookie.
const WebSession* web_authorize(webs_t wp, const WebSession* session, int level, WebSession* fresh);
// Frees the first slot with that id: 1, or 0 when none has it.
int delete_session(int32_t id);

// Writes the body of a page; negative on failure.
using WebBodyWriter = int (*)(webs_t wp, va_list args);
// A whole page: the frame with title, menu, the session's "Logged in as"
// and cookie (only for a stored session: a cookie handed out always
// leads to its session), an optional refresh (seconds) and onload script (a
// template), and the body (a template filled with the arguments, or the
// writer given them; neither: empty).
void print_page(webs_t wp, const WebSession* session, int refresh, const char* onload, size_t onload_size,
                const char* title, WebBodyWriter writer, const char* body, size_t body_size, ...);

// A page function: the request and the caller's session (a copy, or null).
using WebPageFn = void (*)(webs_t wp, const WebSession* session);

extern "C" void web_webserver_register();
