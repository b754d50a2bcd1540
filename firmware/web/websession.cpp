#include "firmware/web/websession.h"

#include <initializer_list>

#include "firmware/util/timeh.h"
#include "firmware/web/webtmpl.h"
#include "platform/executive/executive.h"
#include "platform/libc/libc.h"

WebSession sessions[WEB_SESSIONS];

namespace {

// A new session id from the board's cryptographic generator, none of the
// live slots holding it; false when the generator failed.
bool new_session_id(int32_t* id) {
  uint32_t now = web_session_ticks();
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t r = 0;
    if (!libc_random_bytes(&r, sizeof r)) return false;
    int32_t candidate = int32_t(r & 0x7FFFFFFFu);
    if (candidate == 0) continue;
    bool taken = false;
    for (const WebSession& s : sessions) taken = taken || (web_session_live(s, now) && s.id == candidate);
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
    if (!web_session_live(s, now)) return &s;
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

}  // namespace

uint32_t web_session_ticks() { return rtems_clock_ticks_since_boot(); }

bool web_session_live(const WebSession& s, uint32_t now) {
  return s.user != -1 && now - s.last_access <= WEB_SESSION_IDLE_S * time_ticks_per_second();
}

bool web_session_new(int k, const char* name, bool by_login, WebSession* out) {
  const uint32_t now = web_session_ticks();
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

bool web_session_stored(const WebSession& session) {
  if (session.id == 0) return false;
  const uint32_t now = web_session_ticks();
  for (const WebSession& s : sessions) {
    if (s.id == session.id && web_session_live(s, now)) return true;
  }
  return false;
}

void web_sessions_free() {
  for (WebSession& s : sessions) s = WebSession{0, -1, {}, 0, false};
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
