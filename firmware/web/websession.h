// The web server's login sessions: a session is an account's right to the
// pages, made by a login or, for an account without a password, by the
// request itself, and kept in one of twenty slots under the id its cookie
// carries until ten minutes pass without a page.
#pragma once

#include <cstdint>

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

// The clock of the sessions: executive ticks.
uint32_t web_session_ticks();
// The slot holds a session that has not lapsed at now.
bool web_session_live(const WebSession& s, uint32_t now);
// A session for account k, made by a login or not, stored in the slot it
// may take (without one it is not stored: its id is 0).  false when no
// session id could be had.
bool web_session_new(int k, const char* name, bool by_login, WebSession* out);
// The session is stored: its cookie leads to it.
bool web_session_stored(const WebSession& session);
// Every slot free.
void web_sessions_free();
// Frees the first slot with that id: 1, or 0 when none has it.
int delete_session(int32_t id);
