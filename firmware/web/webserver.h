// The web server front end: the start of the platform's server with its
// settings record, the URL prefixes and the access level of each, the
// dispatch of a document path to its page function and the style sheet;
// and the console's dialogue for the account passwords.  Below it, shared
// with the pages: the stored web accounts (webcfg.h), the login sessions
// (websession.h), the page frame with the navigation menu (webpage.h) and
// the login (weblogin.h).
#pragma once

#include <cstdint>

#include "firmware/web/webcfg.h"
#include "firmware/web/weblogin.h"
#include "firmware/web/webpage.h"
#include "firmware/web/websession.h"
#include "platform/webs/webs.h"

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

// ---- the dispatch -------------------------------------------------------------------------
// Runs the page of the path (1), or writes "Document not found" (0); the
// request is finished either way.
int serve_document(webs_t wp, const char* path, const WebSession* session);

extern "C" void web_webserver_register();
