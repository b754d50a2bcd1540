// The board's web server over libmicrohttpd.
//
// The library parses requests and form bodies; it runs without threads of
// its own, driven by the server task: the task calls MHD_run, which reads,
// calls the access handler below and writes, all in the task, so a handler
// is image code running in an executive task like any other.  The
// library's epoll descriptor and the listen socket are watched by the CPU
// (not as inputs: fast mode still jumps the clock); an event on either
// releases the task's semaphore at the next scheduling point.  One request
// at a time reaches a handler since one task runs them all.
//
// A request is collected first (path, query, cookie, the body parsed by the
// library's post processor into variables and the first uploaded file) and
// handed to the handlers when it is complete; what they write is kept and
// becomes one response at websDone.
//
// The server accepts its connections itself and hands them to the library,
// so the listen socket is watched whatever the library does.  It keeps a
// table of them with the board time of each one's last step (accepted, a
// request begun, a part of its body, its answer queued or sent), for the
// limits of webs.h.  A connection is closed by shutting its socket down:
// the library sees the end and lets it go.
#include "platform/webs/webs.h"
#include "platform/webs/webs_format.h"
#include "platform/webs/webs_model.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/board_note.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/media/landir.h"

struct websRec {
  MHD_Connection* conn = nullptr;
  std::string method;
  std::string path;
  std::string query;  // as sent, for the handlers' query argument
  std::vector<std::pair<std::string, std::string>> query_vars;
  std::vector<std::pair<std::string, std::string>> body_vars;
  bool upload = false;
  std::string upload_field;
  std::string upload_data;
  std::string cookie;
  uint32_t flags = 0;
  MHD_PostProcessor* post = nullptr;
  size_t body_bytes = 0;
  unsigned refused = 0;  // a status the request is refused with before any handler
  std::string out;
  bool out_failed = false;
  std::vector<std::string> set_cookies;
  bool done = false;
  int code = 200;
  std::string redirect;
};

namespace {

constexpr unsigned kConnectionLimit = WEBS_MAX_CONNECTIONS;
constexpr unsigned kHostLimit = WEBS_MAX_HOST_CONNECTIONS;
constexpr uint32_t kIdleMs = WEBS_IDLE_MS;
// The library may hold the connections being closed besides those served.
constexpr unsigned kAcceptsPerPass = 8;
constexpr unsigned kLibraryLimit = 2 * kConnectionLimit + kAcceptsPerPass;

// A connection the server holds.
struct Connection {
  enum class State : uint8_t { Idle, Reading, Answering };
  int fd = -1;  // -1: slot free
  uint32_t peer = 0;   // the client's address, network order
  uint32_t since = 0;  // ticks at its last step
  State state = State::Idle;
  bool closing = false;  // shut down, the library not yet done with it
};

}  // namespace

struct webs_server {
  MHD_Daemon* daemon = nullptr;
  int epoll_fd = -1;
  int listen_fd = -1;
  rtems_id task = 0;
  rtems_id sem = 0;
  std::atomic<bool> stopping{false};
  std::string default_page;
  int (*handler_hook)() = nullptr;
  int (*dynpages_hook)() = nullptr;
  uint32_t host_addr = 0;   // network order
  uint32_t board_addr = 0;  // the address the image gave, network order (0: none)
  uint16_t port = 0;
  bool epoll_watched = false;
  bool listen_watched = false;
  std::atomic<bool> listen_ready{true};  // an edge of the listen socket since the last accept
  std::array<Connection, kLibraryLimit> connections{};
  Connection* adding = nullptr;  // the slot of the connection being handed to the library
};

namespace {

struct Handler {
  std::string prefix;
  std::string dir;
  int arg;
  WebsHandlerFn fn;
};

webs_server* g_server = nullptr;
std::vector<Handler> g_handlers;
std::atomic<uint64_t> g_requests{0};

constexpr uint32_t kLoopbackNet = 0x7F000000;
constexpr size_t kConnectionMemory = WEBS_MAX_HEAD + 16 * 1024;
constexpr size_t kDiscardLimit = 4 * WEBS_MAX_BODY;
constexpr int kPasses = 16;

// ---- waking the server task ----

// The library's epoll descriptor and the listen socket are watched edge
// by edge for as long as the server runs: each new event on either lets
// the task run; what came before it has run is seen then.
bool on_library_ready(void* ctx, int, uint32_t) {
  cpu::release_later(static_cast<webs_server*>(ctx)->sem);
  return false;
}

bool on_listen_ready(void* ctx, int, uint32_t) {
  auto* s = static_cast<webs_server*>(ctx);
  s->listen_ready = true;
  cpu::release_later(s->sem);
  return false;
}

void watch(webs_server* s) {
  cpu::Guard g(cpu::platform_mutex());
  if (!s->epoll_watched && s->epoll_fd >= 0) {
    cpu::watch_fd(s->epoll_fd, EPOLLIN | EPOLLET, on_library_ready, s, false);
    s->epoll_watched = true;
  }
  if (!s->listen_watched && s->listen_fd >= 0) {
    cpu::watch_fd(s->listen_fd, EPOLLIN | EPOLLET, on_listen_ready, s, false);
    s->listen_watched = true;
  }
}

// Waits for the next event (at most ticks; RTEMS_NO_TIMEOUT: without
// limit); the events that came meanwhile count as one.
bool wait_event(webs_server* s, rtems_interval ticks) {
  rtems_status_code st = rtems_semaphore_obtain(s->sem, RTEMS_WAIT, ticks);
  if (st != RTEMS_SUCCESSFUL && st != RTEMS_TIMEOUT) return false;
  while (rtems_semaphore_obtain(s->sem, RTEMS_NO_WAIT, 0) == RTEMS_SUCCESSFUL) {
  }
  return true;
}

// ---- the connections ----

uint32_t now_ticks() { return rtems_clock_ticks_since_boot(); }

uint32_t idle_ticks() {
  uint32_t per_second = 1000;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &per_second);
  return uint32_t(uint64_t(kIdleMs) * per_second / 1000);
}

bool served(const Connection& c) { return c.fd >= 0 && !c.closing; }

// Waits for a request or is still sending one: it may give way.
bool may_give_way(const Connection& c) { return served(c) && c.state != Connection::State::Answering; }

void close_connection(Connection* c) {
  ::shutdown(c->fd, SHUT_RDWR);
  c->closing = true;
}

// The oldest connection that may give way, of that host (0: of any), or null.
Connection* oldest(webs_server* s, uint32_t peer) {
  Connection* found = nullptr;
  const uint32_t now = now_ticks();
  for (Connection& c : s->connections) {
    if (!may_give_way(c) || (peer != 0 && c.peer != peer)) continue;
    if (found == nullptr || now - c.since > now - found->since) found = &c;
  }
  return found;
}

// Room for one more connection from peer: true when there is, after
// closing the oldest connection that gives way if need be.
bool make_room(webs_server* s, uint32_t peer) {
  unsigned all = 0;
  unsigned of_host = 0;
  for (const Connection& c : s->connections) {
    if (!served(c)) continue;
    ++all;
    if (c.peer == peer) ++of_host;
  }
  if (of_host >= kHostLimit) {
    Connection* c = oldest(s, peer);
    if (c == nullptr) return false;
    close_connection(c);
    --all;
  }
  if (all >= kConnectionLimit) {
    Connection* c = oldest(s, 0);
    if (c == nullptr) return false;
    close_connection(c);
  }
  return true;
}

Connection* free_slot(webs_server* s) {
  for (Connection& c : s->connections) {
    if (c.fd < 0) return &c;
  }
  return nullptr;
}

// Takes what waits at the listen socket (a few at a time, so that the
// library lets go of those closed meanwhile); true when more may wait.
bool accept_new(webs_server* s) {
  for (unsigned n = 0; n < kAcceptsPerPass; ++n) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(s->listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno == EINTR || errno == ECONNABORTED;
    Connection* slot = make_room(s, peer.sin_addr.s_addr) ? free_slot(s) : nullptr;
    if (slot == nullptr) {
      ::close(fd);
      continue;
    }
    *slot = Connection{fd, peer.sin_addr.s_addr, now_ticks(), Connection::State::Idle, false};
    s->adding = slot;
    // The library closes the socket when it cannot take it; the slot is
    // its own from the start notice on.
    MHD_add_connection(s->daemon, fd, reinterpret_cast<sockaddr*>(&peer), len);
    if (s->adding == slot) slot->fd = -1;
    s->adding = nullptr;
  }
  return true;
}

// Closes the connections past their time; the ticks until the next one's
// time is up, or RTEMS_NO_TIMEOUT when none is open.
rtems_interval close_idle(webs_server* s) {
  const uint32_t now = now_ticks();
  const uint32_t limit = idle_ticks();
  rtems_interval next = RTEMS_NO_TIMEOUT;
  for (Connection& c : s->connections) {
    if (!served(c)) continue;
    const uint32_t idle = now - c.since;
    if (idle >= limit) {
      close_connection(&c);
      continue;
    }
    const rtems_interval left = limit - idle;
    if (next == RTEMS_NO_TIMEOUT || left < next) next = left;
  }
  return next;
}

Connection* connection_of(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
}

// A step of the connection's request.
void stepped(MHD_Connection* c, Connection::State state) {
  if (Connection* conn = connection_of(c)) {
    conn->since = now_ticks();
    conn->state = state;
  }
}

void on_connection(void*, MHD_Connection*, void** socket_context, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    *socket_context = g_server != nullptr ? g_server->adding : nullptr;
    if (g_server != nullptr) g_server->adding = nullptr;
    return;
  }
  if (auto* conn = static_cast<Connection*>(*socket_context)) *conn = Connection{};
  *socket_context = nullptr;
}

// The request line has come.
void* on_request_line(void*, const char*, MHD_Connection* c) {
  stepped(c, Connection::State::Reading);
  return nullptr;
}

// ---- responses ----

MHD_Response* text_response(const std::string& body, const char* type) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r != nullptr && type != nullptr) MHD_add_response_header(r, "Content-Type", type);
  return r;
}

const char* reason_of(unsigned code) {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

MHD_Result queue_error(MHD_Connection* c, unsigned code) {
  char body[160];
  std::snprintf(body, sizeof body, "<html><head><title>%u %s</title></head><body><h2>%u %s</h2></body></html>\n",
                code, reason_of(code), code, reason_of(code));
  MHD_Response* r = text_response(body, "text/html");
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Connection", "close");
  MHD_Result res = MHD_queue_response(c, code, r);
  MHD_destroy_response(r);
  return res;
}

// A head the handler wrote itself: status line, header lines, empty line.
// Lines end with "\n" or "\r\n".  The rest is the body.  Once the head is
// found whole it is cut up in place (it is not sent as it stands): its
// names and values end with NULs.  False, the text as it was, when it does
// not begin with a complete head.
bool split_head(std::string* out, unsigned* status, std::vector<std::pair<const char*, const char*>>* headers,
                size_t* body_at) {
  if (out->compare(0, 5, "HTTP/") != 0) return false;
  // Where each header line starts, its name ends and the line ends.
  struct Cut {
    size_t line, colon, end;
  };
  static std::vector<Cut> cuts;
  cuts.clear();
  const std::string& text = *out;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    const size_t line = pos;
    pos = nl + 1;
    if (first) {
      const size_t sp = text.find(' ', line);
      if (sp == std::string::npos || sp >= end) return false;
      unsigned code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (i >= end || text[i] < '0' || text[i] > '9') return false;
        code = code * 10 + unsigned(text[i] - '0');
      }
      if (code < 100 || code > 599) return false;
      *status = code;
      first = false;
      continue;
    }
    if (end == line) break;
    const size_t colon = text.find(':', line);
    if (colon == std::string::npos || colon >= end || colon == line) return false;
    cuts.push_back(Cut{line, colon, end});
  }
  *body_at = pos;
  char* p = out->data();
  for (const Cut& c : cuts) {
    p[c.colon] = '\0';
    p[c.end] = '\0';
    // The value as written after the first blank: "Cache-control:  no-cache"
    // keeps its second blank.
    const char* value = p + c.colon + 1;
    if (*value == ' ') ++value;
    headers->emplace_back(p + c.line, value);
  }
  return true;
}

// Texts of answers sent and records of requests ended, kept for the next
// ones (only the server task uses them, and the stop after it).
constexpr size_t kSpares = 8;
constexpr size_t kSpareBytes = 64 * 1024;  // a larger buffer is given back
std::vector<std::string*> g_spare_texts;
std::vector<websRec*> g_spare_records;

void give_back_text(void* p) {
  auto* text = static_cast<std::string*>(p);
  if (g_spare_texts.size() < kSpares && text->capacity() <= kSpareBytes) {
    text->clear();
    g_spare_texts.push_back(text);
    return;
  }
  delete text;
}

void drop_spares() {
  for (std::string* t : g_spare_texts) delete t;
  g_spare_texts.clear();
  for (websRec* wp : g_spare_records) delete wp;
  g_spare_records.clear();
}

MHD_Result queue_written(websRec* wp) {
  if (wp->out_failed) return queue_error(wp->conn, 500);
  MHD_Response* r = nullptr;
  unsigned status = unsigned(wp->code);
  if (!wp->redirect.empty()) {
    r = text_response("<html><body>Moved</body></html>\n", "text/html");
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Location", wp->redirect.c_str());
    status = 302;
  } else {
    // The answer is sent from what the handler wrote: the response takes
    // the text over (the request keeps a spare buffer for the next one).
    std::string* body = nullptr;
    if (!g_spare_texts.empty()) {
      body = g_spare_texts.back();
      g_spare_texts.pop_back();
    } else {
      body = new std::string;
    }
    body->swap(wp->out);
    static std::vector<std::pair<const char*, const char*>> headers;
    headers.clear();
    size_t body_at = 0;
    unsigned head_status = 0;
    if (split_head(body, &head_status, &headers, &body_at)) {
      status = head_status;
    } else {
      body_at = 0;
      headers.clear();
      headers.emplace_back("Content-Type", "text/html");
    }
    r = MHD_create_response_from_buffer_with_free_callback_cls(body->size() - body_at, body->data() + body_at,
                                                               give_back_text, body);
    if (r == nullptr) {
      give_back_text(body);
      return MHD_NO;
    }
    for (const auto& [name, value] : headers) {
      if (MHD_add_response_header(r, name, value) != MHD_YES) {
        MHD_destroy_response(r);
        return queue_error(wp->conn, 500);
      }
    }
  }
  for (const std::string& c : wp->set_cookies) MHD_add_response_header(r, "Set-Cookie", c.c_str());
  MHD_Result res = MHD_queue_response(wp->conn, status, r);
  MHD_destroy_response(r);
  return res;
}

// ---- what the platform serves by itself ----

void default_handler(websRec* wp) {
  const std::string& p = wp->path;
  if (p == "/" && g_server != nullptr) {
    websRedirect(wp, ("/" + g_server->default_page).c_str());
    return;
  }
  for (const websRomPageIndexType* rom = websRomPageIndex; rom->path != nullptr; ++rom) {
    if (p == rom->path) {
      char head[96];
      std::snprintf(head, sizeof head, "HTTP/1.0 200 OK\nContent-Type: %s\n\n", rom->type);
      websWriteBlock(wp, head, int(std::strlen(head)));
      websWriteBlock(wp, reinterpret_cast<const char*>(rom->page), int(rom->size));
      websDone(wp, 200);
      return;
    }
  }
  static const char kNotFound[] =
      "HTTP/1.0 404 Not Found\nContent-Type: text/html\n\n<html><body><h2>404 Not Found</h2></body></html>\n";
  websWriteBlock(wp, kNotFound, int(sizeof kNotFound - 1));
  websDone(wp, 404);
}

void dispatch(websRec* wp) {
  ++g_requests;
  const char* path = wp->path.c_str();
  for (const Handler& h : g_handlers) {
    if (std::strncmp(path, h.prefix.c_str(), h.prefix.size()) != 0) continue;
    // A handler that finished the request has taken it, whatever it says.
    int taken = h.fn(wp, h.prefix.c_str(), h.dir.c_str(), h.arg, path, path, wp->query.c_str());
    if (taken == 1 || wp->done) {
      if (!wp->done) websDone(wp, 200);
      return;
    }
    wp->out.clear();
    wp->set_cookies.clear();
  }
  default_handler(wp);
}

// ---- collecting the request ----

MHD_Result collect_arg(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* wp = static_cast<websRec*>(cls);
  if (wp->query_vars.size() >= WEBS_MAX_VARS) {
    wp->refused = 400;
    return MHD_NO;
  }
  wp->query_vars.emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  if (!wp->query.empty()) wp->query += '&';
  wp->query += key != nullptr ? key : "";
  if (value != nullptr) {
    wp->query += '=';
    wp->query += value;
  }
  return MHD_YES;
}

MHD_Result collect_post(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                        const char* data, uint64_t off, size_t size) {
  auto* wp = static_cast<websRec*>(cls);
  std::string k = key != nullptr ? key : "";
  if (filename != nullptr) {
    // The first file only; the parts of later ones are dropped.
    if (!wp->upload) {
      wp->upload = true;
      wp->upload_field = k;
    } else if (off == 0 || wp->upload_field != k) {
      return MHD_YES;
    }
    if (wp->upload_field == k) wp->upload_data.append(data, size);
    return MHD_YES;
  }
  if (off == 0) {
    if (wp->body_vars.size() >= WEBS_MAX_VARS) {
      wp->refused = 400;
      return MHD_NO;
    }
    wp->body_vars.emplace_back(k, std::string());
  }
  // A value arrives in pieces; they continue the last variable of its name.
  for (auto it = wp->body_vars.rbegin(); it != wp->body_vars.rend(); ++it) {
    if (it->first == k) {
      it->second.append(data, size);
      break;
    }
  }
  return MHD_YES;
}

// The authority of an absolute URL ("http://host:port/path" gives
// "host:port"), or "" when the text is none.
std::string authority_of(const char* url) {
  const char* sep = std::strstr(url, "://");
  if (sep == nullptr) return "";
  const char* a = sep + 3;
  return std::string(a, std::strcspn(a, "/?#"));
}

// The request is sent from a page of another site: the browser says so, or
// its Origin, or without one its Referer, names another host than the one
// it was sent to.  Without either it comes from a tool, not a page.
bool cross_site(MHD_Connection* c) {
  const char* site = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Sec-Fetch-Site");
  if (site != nullptr && std::strcmp(site, "cross-site") == 0) return true;
  const char* from = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
  if (from == nullptr) from = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Referer");
  if (from == nullptr) return false;
  const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
  if (host == nullptr) return true;
  const std::string a = authority_of(from);
  return a.empty() || strcasecmp(a.c_str(), host) != 0;
}

// The Host header names the board: one of its addresses (where the server
// listens, the address it was started on, eth0's) or its host name, alone
// or with the domain, with any port.  A page asked for under another name
// would be read by the site that name belongs to (a name that a hostile
// name server points at the board).  A request without one (HTTP/1.0)
// comes from a tool and is served.
bool host_is_ours(const webs_server* s, const char* host) {
  if (host == nullptr) return true;
  std::string h(host);
  const size_t colon = h.rfind(':');
  if (colon != std::string::npos) {
    const std::string port = h.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    h.erase(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  in_addr literal{};
  if (inet_pton(AF_INET, h.c_str(), &literal) == 1) {
    if (literal.s_addr == s->host_addr || (s->board_addr != 0 && literal.s_addr == s->board_addr)) return true;
    const ifnet* eth0 = ifunit("eth0");
    return eth0 != nullptr && eth0->if_addr != 0 && literal.s_addr == eth0->if_addr;
  }
  char name[256] = "";
  if (bsd_gethostname(name, sizeof name) != 0 || name[0] == '\0') return false;
  if (strcasecmp(h.c_str(), name) == 0) return true;
  if (rtems_bsdnet_domain_name == nullptr || rtems_bsdnet_domain_name[0] == '\0') return false;
  const std::string full = std::string(name) + "." + rtems_bsdnet_domain_name;
  return strcasecmp(h.c_str(), full.c_str()) == 0;
}

websRec* new_record() {
  if (g_spare_records.empty()) return new websRec;
  websRec* wp = g_spare_records.back();
  g_spare_records.pop_back();
  return wp;
}

// A record ended: kept, with the memory of its path and texts, for the
// next request.
void end_record(websRec* wp) {
  if (wp->post != nullptr) MHD_destroy_post_processor(wp->post);
  if (g_spare_records.size() >= kSpares || wp->out.capacity() > kSpareBytes) {
    delete wp;
    return;
  }
  std::string path = std::move(wp->path);
  std::string out = std::move(wp->out);
  *wp = websRec{};
  path.clear();
  out.clear();
  wp->path = std::move(path);
  wp->out = std::move(out);
  g_spare_records.push_back(wp);
}

websRec* begin_request(MHD_Connection* c, const char* url, const char* method) {
  websRec* wp = new_record();
  wp->conn = c;
  wp->method = method;
  wp->path = url != nullptr ? url : "";
  if (wp->method != "GET" && wp->method != "POST" && wp->method != "HEAD") {
    wp->refused = 405;
    return wp;
  }
  if (g_server == nullptr || !host_is_ours(g_server, MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host"))) {
    wp->refused = 421;
    return wp;
  }
  const char* cookie = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Cookie");
  if (cookie != nullptr) {
    wp->cookie = cookie;
    wp->flags |= WEBS_COOKIE;
  }
  if (wp->method == "POST") {
    wp->flags |= WEBS_POST_REQUEST;
    if (cross_site(c)) wp->flags |= WEBS_CROSS_SITE;
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (length != nullptr && std::strtoull(length, nullptr, 10) > WEBS_MAX_BODY) {
      wp->refused = 413;
      return wp;
    }
    const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
    if (type != nullptr) {
      wp->post = MHD_create_post_processor(c, 4096, collect_post, wp);
      // A form the library cannot read (a multipart body without its
      // boundary) is refused rather than taken as empty.
      if (wp->post == nullptr && (strncasecmp(type, "multipart/form-data", 19) == 0 ||
                                  strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0)) {
        wp->refused = 400;
      }
    }
  }
  return wp;
}

MHD_Result on_request(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_size, void** con_cls) {
  auto* wp = static_cast<websRec*>(*con_cls);
  stepped(c, Connection::State::Reading);
  if (wp == nullptr) {
    wp = begin_request(c, url, method);
    *con_cls = wp;
    // A refused request is answered at once; its body is not read.
    if (wp->refused != 0) return queue_error(c, wp->refused);
    return MHD_YES;
  }
  if (*upload_size != 0) {
    // A body that is refused is read on and dropped, so that the answer
    // comes when it has ended; one that goes on far beyond the limit ends
    // the connection.
    wp->body_bytes += *upload_size;
    if (wp->body_bytes > kDiscardLimit) return MHD_NO;
    if (wp->body_bytes > WEBS_MAX_BODY) {
      wp->refused = 413;
    } else if (wp->refused == 0 && wp->post != nullptr &&
               MHD_post_process(wp->post, upload_data, *upload_size) != MHD_YES && wp->refused == 0) {
      wp->refused = 400;
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (wp->refused != 0) return queue_error(c, wp->refused);
  // The request is whole: its answer follows.
  stepped(c, Connection::State::Answering);
  if (wp->post != nullptr) {
    MHD_Result fin = MHD_destroy_post_processor(wp->post);
    wp->post = nullptr;
    if (fin != MHD_YES || wp->refused != 0) return queue_error(c, wp->refused != 0 ? wp->refused : 400);
  }
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_arg, wp);
  if (wp->refused != 0) return queue_error(c, wp->refused);
  // A body sent from another site's page is not taken.
  if ((wp->flags & WEBS_CROSS_SITE) != 0) {
    wp->body_vars.clear();
    wp->upload = false;
    wp->upload_data.clear();
  }
  dispatch(wp);
  return queue_written(wp);
}

void on_completed(void*, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
  stepped(c, Connection::State::Idle);
  auto* wp = static_cast<websRec*>(*con_cls);
  if (wp == nullptr) return;
  end_record(wp);
  *con_cls = nullptr;
}

// ---- the server task ----

void server_task(rtems_task_argument arg) {
  auto* s = reinterpret_cast<webs_server*>(arg);
  if (s->handler_hook != nullptr) s->handler_hook();
  if (s->dynpages_hook != nullptr) s->dynpages_hook();
  watch(s);
  while (!s->stopping.load()) {
    bool more = false;
    if (s->listen_ready.exchange(false)) more = accept_new(s);
    if (more) s->listen_ready = true;
    // The library says when it has more to do at once (a request whose
    // body came in the same read as its head, a connection just added):
    // it runs again before the task waits, and after a few passes it is
    // let run again a tick later.
    bool busy = false;
    for (int pass = 0; pass < kPasses; ++pass) {
      MHD_run(s->daemon);
      MHD_UNSIGNED_LONG_LONG ms = 1;
      busy = MHD_get_timeout(s->daemon, &ms) == MHD_YES && ms == 0;
      if (!busy) break;
    }
    rtems_interval next = close_idle(s);
    if (more) continue;
    if (busy) next = 1;
    if (!wait_event(s, next)) break;
  }
  rtems_task_delete(RTEMS_SELF);
}

uint32_t listen_host_addr(uint32_t board_ip) {
  uint32_t net = htonl(board_ip);
  if ((board_ip & 0xFF000000u) == kLoopbackNet) return net;
  return bsdnet_host_address();
}

// The listen socket on the address and port, or -1 (errno says why).
int open_listen(uint32_t addr_net, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr_net;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void close_server(webs_server* s) {
  // After the executive has gone (a test's next power-on) only the host
  // side is left to close.
  const bool executive = rtems_task_self() != 0;
  {
    cpu::Guard g(cpu::platform_mutex());
    if (s->epoll_watched) cpu::unwatch_fd(s->epoll_fd);
    if (s->listen_watched) cpu::unwatch_fd(s->listen_fd);
    s->epoll_watched = s->listen_watched = false;
  }
  if (s->daemon != nullptr) MHD_stop_daemon(s->daemon);
  s->daemon = nullptr;
  drop_spares();
  if (s->listen_fd >= 0) ::close(s->listen_fd);
  s->listen_fd = -1;
  if (s->sem != 0 && executive) rtems_semaphore_delete(s->sem);
  s->sem = 0;
}

void log_library(void*, const char* fmt, va_list ap) { (void)fmt, (void)ap; }

}  // namespace

// ---- starting ----

int webs_start(const webs_config* config, webs_server** server) {
  if (config == nullptr || server == nullptr || g_server != nullptr) return -1;
  if (config->password != nullptr && config->password[0] != '\0') {
    // The server has no password check of its own; one asked for is not
    // silently left out.
    board_note::line("Webserver: a server password is not supported");
    return -1;
  }
  auto* s = new webs_server;
  s->default_page = config->default_page != nullptr ? config->default_page : "";
  s->handler_hook = config->handler_hook;
  s->dynpages_hook = config->dynpages_hook;
  s->host_addr = listen_host_addr(config->ip_addr);
  s->port = config->port;
  s->board_addr = config->ip_addr != 0 ? htonl(config->ip_addr) : 0;
  s->listen_fd = open_listen(s->host_addr, config->port);
  if (s->listen_fd >= 0) {
    errno = 0;
    s->daemon = MHD_start_daemon(MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                                 on_request, nullptr, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                 MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_CONNECTION_LIMIT, kLibraryLimit,
                                 MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
                                 on_connection, nullptr, MHD_OPTION_URI_LOG_CALLBACK, on_request_line, nullptr,
                                 MHD_OPTION_EXTERNAL_LOGGER, log_library, nullptr, MHD_OPTION_END);
  }
  if (s->daemon == nullptr) {
    int e = errno;
    if (s->listen_fd >= 0) ::close(s->listen_fd);
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &s->host_addr, addr, sizeof addr);
    board_note::line("Webserver: cannot listen on %s port %u: %s", addr, unsigned(config->port),
                     e != 0 ? std::strerror(e) : "refused");
    delete s;
    return -1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  s->epoll_fd = info != nullptr ? info->epoll_fd : -1;
  if (s->port == 0) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) s->port = ntohs(bound.sin_port);
  }
  g_handlers.clear();
  if (s->epoll_fd < 0 ||
      rtems_semaphore_create(rtems_build_name('W', 'E', 'B', 'S'), 0, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0,
                             &s->sem) != RTEMS_SUCCESSFUL ||
      rtems_task_create(rtems_build_name('W', 'E', 'B', 'S'), config->priority, 8192, RTEMS_PREEMPT,
                        RTEMS_DEFAULT_ATTRIBUTES, &s->task) != RTEMS_SUCCESSFUL) {
    close_server(s);
    delete s;
    return -1;
  }
  g_server = s;
  if (rtems_task_start(s->task, server_task, reinterpret_cast<rtems_task_argument>(s)) != RTEMS_SUCCESSFUL) {
    rtems_task_delete(s->task);
    g_server = nullptr;
    close_server(s);
    delete s;
    return -1;
  }
  *server = s;
  return 0;
}

void webs_stop(webs_server* s) {
  // A handle of a server already stopped (by the reset of a test) is let be.
  if (s == nullptr || s != g_server) return;
  s->stopping = true;
  if (s->task != 0 && rtems_task_self() != 0 && rtems_task_self() != s->task) rtems_task_delete(s->task);
  close_server(s);
  if (g_server == s) g_server = nullptr;
  g_handlers.clear();
  delete s;
}

// ---- handlers ----

int websUrlHandlerDefine(const char* prefix, const char* dir, int arg, WebsHandlerFn handler, int) {
  if (prefix == nullptr || handler == nullptr) return -1;
  g_handlers.push_back(Handler{prefix, dir != nullptr ? dir : "", arg, handler});
  return 0;
}

// ---- the request ----

namespace {
const char* find_var(const std::vector<std::pair<std::string, std::string>>& vars, const char* name) {
  for (const auto& [k, v] : vars) {
    if (k == name) return v.c_str();
  }
  return nullptr;
}
}  // namespace

const char* websGetVar(webs_t wp, const char* var, const char* def) {
  if (wp == nullptr || var == nullptr) return def;
  if (const char* v = find_var(wp->body_vars, var)) return v;
  if (const char* v = find_var(wp->query_vars, var)) return v;
  return def;
}

const char* websGetFormVar(webs_t wp, const char* var, const char* def) {
  if (wp == nullptr || var == nullptr || (wp->flags & WEBS_POST_REQUEST) == 0) return def;
  if (const char* v = find_var(wp->body_vars, var)) return v;
  return def;
}

int websGetUpload(webs_t wp, const char** field, const uint8_t** data, size_t* length) {
  if (wp == nullptr || !wp->upload) return -1;
  if (field != nullptr) *field = wp->upload_field.c_str();
  if (data != nullptr) *data = reinterpret_cast<const uint8_t*>(wp->upload_data.data());
  if (length != nullptr) *length = wp->upload_data.size();
  return 0;
}

uint32_t websGetRequestFlags(webs_t wp) { return wp != nullptr ? wp->flags : 0; }
const char* websGetCookie(webs_t wp) { return wp != nullptr ? wp->cookie.c_str() : ""; }
const char* websGetRequestPath(webs_t wp) { return wp != nullptr ? wp->path.c_str() : ""; }

// ---- the response ----

void websHeader(webs_t wp) {
  static const char kHead[] =
      "HTTP/1.0 200 OK\nPragma: no-cache\nCache-Control: no-cache\nContent-Type: text/html\n\n<html>\n";
  websWriteBlock(wp, kHead, int(sizeof kHead - 1));
}

int websWriteBlock(webs_t wp, const char* data, int length) {
  if (wp == nullptr || data == nullptr || length < 0 || wp->done) return -1;
  if (wp->out_failed || wp->out.size() + size_t(length) > WEBS_MAX_RESPONSE) {
    wp->out_failed = true;
    return -1;
  }
  // A page's worth at once rather than growing step by step.
  if (wp->out.capacity() < 8192) wp->out.reserve(8192);
  wp->out.append(data, size_t(length));
  return length;
}

int websWriteVa(webs_t wp, const char* format, va_list ap) {
  if (wp == nullptr || format == nullptr || wp->done) return -1;
  if (wp->out_failed) return -1;
  // Formatted straight onto the end of the response.
  if (wp->out.capacity() < 8192) wp->out.reserve(8192);
  const size_t at = wp->out.size();
  const int n = webs_format_append(&wp->out, format, ap);
  if (n < 0) return -1;
  if (wp->out.size() > WEBS_MAX_RESPONSE) {
    wp->out.resize(at);
    wp->out_failed = true;
    return -1;
  }
  return n;
}

int websWrite(webs_t wp, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = websWriteVa(wp, format, ap);
  va_end(ap);
  return n;
}

void websFooter(webs_t wp) { websWriteBlock(wp, "</html>\n", 8); }

void websSetCookie(webs_t wp, const char* cookie) {
  if (wp == nullptr || cookie == nullptr) return;
  // A header value carries no line end.
  std::string c(cookie);
  if (c.find_first_of("\r\n") != std::string::npos) return;
  wp->set_cookies.push_back(c);
}

void websDone(webs_t wp, int code) {
  if (wp == nullptr || wp->done) return;
  wp->done = true;
  wp->code = code;
}

void websRedirect(webs_t wp, const char* url) {
  if (wp == nullptr || url == nullptr || wp->done) return;
  std::string u(url);
  if (u.find_first_of("\r\n") != std::string::npos || u.empty() || u[0] != '/') u.assign(1, '/');
  wp->redirect = u;
  websDone(wp, 302);
}

// ---- controls ----

namespace webs_model {

bool listen_address(uint32_t* host_addr_net, uint16_t* port) {
  if (g_server == nullptr) return false;
  if (host_addr_net != nullptr) *host_addr_net = g_server->host_addr;
  if (port != nullptr) *port = g_server->port;
  return true;
}

void kick() {
  if (g_server == nullptr || g_server->sem == 0) return;
  g_server->listen_ready = true;
  rtems_semaphore_release(g_server->sem);
}

uint64_t requests() { return g_requests.load(); }

void reset() {
  if (g_server != nullptr) webs_stop(g_server);
  g_handlers.clear();
}

}  // namespace webs_model
