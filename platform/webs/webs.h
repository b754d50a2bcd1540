// The web server of the board's network library as the image sees it: a
// start routine that takes a settings record and runs the server in a task
// of its own, URL handlers registered by prefix with an argument, the
// request's form variables, uploaded file, cookie, flags and path, and the
// writing of the response.
//
// One request at a time runs, in the server task: a handler runs to its
// end (it writes the whole response and calls websDone) before the next
// request is looked at, so handlers need no lock among themselves.  What a
// handler writes is collected and sent when it calls websDone.  A response
// that begins with a head of its own ("HTTP/1.0 200 OK\n", header lines, an
// empty line) is sent with that status and those headers; websHeader
// writes such a head for an HTML page.
//
// The platform serves by itself the images of its ROM page table under
// "/images/", answers "/" with a redirect to the default page and every
// other path that no handler takes with a 404 page.  Requests that the
// server cannot take (a malformed request line, headers, a body or an
// upload beyond the limits below, a body that does not parse) get an error
// response and reach no handler; so does a request whose Host header names
// neither one of the board's addresses nor its host name (421).
//
// The server always takes new connections: it serves WEBS_MAX_CONNECTIONS
// at once, WEBS_MAX_HOST_CONNECTIONS of them from one host, and closes a
// connection that has made no step for WEBS_IDLE_MS of board time.  When
// it, or the host, is full, a new connection closes the oldest one that
// waits for a request or is still sending one (of that host when the host
// is full).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/webs/webs_rom.h"

struct websRec;
using webs_t = websRec*;

// ---- limits ----------------------------------------------------------------------
constexpr size_t WEBS_MAX_BODY = 256 * 1024;    // a request body, an upload included (413 beyond)
constexpr size_t WEBS_MAX_HEAD = 16 * 1024;     // request line and headers together
constexpr size_t WEBS_MAX_VARS = 64;            // form variables of one request (400 beyond)
constexpr size_t WEBS_MAX_RESPONSE = 1024 * 1024;  // what one handler may write
constexpr unsigned WEBS_MAX_CONNECTIONS = 32;      // served at once
constexpr unsigned WEBS_MAX_HOST_CONNECTIONS = 8;  // of them from one client address
constexpr uint32_t WEBS_IDLE_MS = 30000;           // board time a connection may make no step

// ---- the settings record and the start -------------------------------------------
struct webs_config {
  const char* root_dir;      // the document root (pages come from handlers here)
  const char* password;      // the server's own password check; empty: none
  const char* default_page;  // where "/" leads, relative to the root ("a/b")
  uint16_t port;             // TCP port
  uint32_t ip_addr;          // the interface address to listen on, host order; 0: the board's own
  uint32_t priority;         // the server task's executive priority
  int (*handler_hook)();     // registers the URL handlers (called in the server task at its start)
  int (*dynpages_hook)();    // registers dynamic pages (called after the default handler)
};

struct webs_server;

// Opens the listening socket and starts the server task.  0 and the
// server, or -1 when the address cannot be listened on (the console says
// why) or the task cannot start.  One server per board.
int webs_start(const webs_config* config, webs_server** server);
// Stops the server task and closes every connection.
void webs_stop(webs_server* server);

// ---- URL handlers ----------------------------------------------------------------
// A handler takes a request whose path begins with its prefix (the prefix's
// length is compared, so "/red/status" also takes "/red/status/stats").
// Handlers are tried in the order they were registered; the first that
// returns 1, or that finished the request with websDone, has taken it; 0
// without websDone passes it to the next.
using WebsHandlerFn = int (*)(webs_t wp, const char* prefix, const char* dir, int arg, const char* url,
                              const char* path, const char* query);
int websUrlHandlerDefine(const char* prefix, const char* dir, int arg, WebsHandlerFn handler, int flags);

// ---- the request -----------------------------------------------------------------
// The value of a form variable: from the request body (URL-encoded or
// multipart form data) or the query string; the first one of that name
// counts.  def when there is none.
const char* websGetVar(webs_t wp, const char* var, const char* def);
// The same from the body of a POST request only (never the query string):
// for credentials and for the buttons that change something.
const char* websGetFormVar(webs_t wp, const char* var, const char* def);
// The first uploaded file of a multipart post: its field name, content and
// length.  0, or -1 when the request carries none.
int websGetUpload(webs_t wp, const char** field, const uint8_t** data, size_t* length);

constexpr uint32_t WEBS_COOKIE = 0x01;        // the request carries a cookie
constexpr uint32_t WEBS_POST_REQUEST = 0x02;  // a POST
constexpr uint32_t WEBS_CROSS_SITE = 0x04;    // a POST sent from a page of another site (Sec-Fetch-Site,
                                              // else Origin, else Referer)
uint32_t websGetRequestFlags(webs_t wp);
// The text of the Cookie header ("" without one).
const char* websGetCookie(webs_t wp);
// The request's path, decoded, without the query.
const char* websGetRequestPath(webs_t wp);

// ---- the response ----------------------------------------------------------------
// The head of an HTML page (status 200, no caching) and "<html>".
void websHeader(webs_t wp);
// Formatted text; the bytes written, or -1 (the response is too long or
// memory ran out).
int websWrite(webs_t wp, const char* format, ...) __attribute__((format(printf, 2, 3)));
int websWriteVa(webs_t wp, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
int websWriteBlock(webs_t wp, const char* data, int length);
// "</html>".
void websFooter(webs_t wp);
// A cookie for the browser to keep ("name=value; attributes"), sent as a
// Set-Cookie header with the response.
void websSetCookie(webs_t wp, const char* cookie);
// Sends what was written; the request is finished.
void websDone(webs_t wp, int code);
// Sends a redirect to the url (a path on this server); the request is
// finished.
void websRedirect(webs_t wp, const char* url);
