// The login of the web server: the session a request may act with at an
// access level, and the login page that asks for an account's password.
#pragma once

#include "firmware/web/webpage.h"
#include "firmware/web/websession.h"
#include "platform/webs/webs.h"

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
