// The page frame every page of the web server is written into: the title,
// the navigation menu with the entry of the request's path marked, the
// session's "Logged in as" and cookie, and the page's body.  The menu is
// built when the server starts (the redundancy entries on the Brisa Duo
// only) and released when it stops.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "firmware/web/websession.h"
#include "platform/webs/webs.h"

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

// The board is a Brisa Duo: its redundancy pages are served and listed.
bool web_duo();
// Builds the menu anew: false when memory ran out (what was built stays
// for web_menu_release).
bool web_menu_build();
void web_menu_release();

// ---- the frame ---------------------------------------------------------------------------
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
