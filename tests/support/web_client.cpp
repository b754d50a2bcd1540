/*
 * Sends HTTP requests from a board task over a non-blocking host socket and turns the bytes that
 * come back into a Response. The GET and POST builders only assemble request text; raw() does the
 * socket work for them and gives up waiting by the board's tick count. Each pass of its loop sends
 * what the socket takes, reads what has arrived and, when nothing has, lets the server run for a
 * tick. Failures are not thrown: they show as status 0.
 */
#include "tests/support/web_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/executive/executive.h"
#include "platform/webs/webs_model.h"

namespace webtest {
namespace {

// Waits one tick after making the server look.
void turn() {
  webs_model::kick();
  rtems_task_wake_after(1);
}

// Fails until the blank line after the head has arrived. It appends to the headers of r, so each
// call needs a fresh Response; complete() uses a scratch one for that reason. From "HTTP/1.1 200
// OK" the space at index 8 leads atoi to 200.
bool parse(const std::string& raw, Response* r) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t line_end = raw.find("\r\n");
  std::string status = raw.substr(0, line_end);
  size_t sp = status.find(' ');
  if (sp == std::string::npos) return false;
  r->status = std::atoi(status.c_str() + sp + 1);
  size_t pos = line_end + 2;
  // The last header's line end is the one found at end, so pos becomes end + 2 and the loop stops;
  // without headers it starts there.
  while (pos < end) {
    size_t nl = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, nl - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r->headers.emplace_back(line.substr(0, colon), v);
    }
    pos = nl + 2;
  }
  r->body = raw.substr(end + 4);
  return true;
}

// The whole answer is there: the server closed, or the body has the
// length the head gives.
bool complete(const std::string& raw, bool closed) {
  if (closed) return true;
  Response r;
  if (!parse(raw, &r)) return false;
  std::string len = r.header("Content-Length");
  // A head without Content-Length is complete only by the close; a length of 0 is met as soon as
  // the head is there.
  return !len.empty() && r.body.size() >= size_t(std::strtoul(len.c_str(), nullptr, 10));
}

}  // namespace

std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

std::vector<std::string> Response::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

std::string host() {
  uint32_t addr = 0;
  if (!webs_model::listen_address(&addr, nullptr)) return "board";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

Response raw(const std::string& request, uint32_t limit_ms, uint32_t from_net) {
  Response r;
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!webs_model::listen_address(&addr, &port)) return r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  if (from_net != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = from_net;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return r;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  const uint32_t start = rtems_clock_ticks_since_boot();
  // Limit and ticks are compared directly, one tick as one ms. The unsigned difference survives a
  // counter wrap: start 0xFFFFFFF0 and now 0x10 give 32.
  auto expired = [&] { return rtems_clock_ticks_since_boot() - start > limit_ms; };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return r;
  }
  size_t sent = 0;
  bool closed = false;
  while (!expired()) {
    if (sent < request.size()) {
      // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
      // and by default end the whole process.
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno != EAGAIN && errno != ENOTCONN) {
        // The server may answer before it has read everything (a refused
        // upload): what it said is read below.
        sent = request.size();
      }
    }
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.raw.append(buf, size_t(n));
      // Reads on without sleeping, so a long answer costs no tick per buffer.
      continue;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      closed = true;
      break;
    }
    if (sent >= request.size() && complete(r.raw, false)) break;
    turn();
  }
  ::close(fd);
  // After a timeout a partial answer gets status 0 and no headers, but raw keeps the bytes
  // received.
  if (!complete(r.raw, closed) || !parse(r.raw, &r)) r.status = 0;
  return r;
}

Response get(const std::string& path, const std::string& cookie) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  return raw(req + "\r\n");
}

std::string encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum needs a non-negative value and the shift must index kHex within 0 to
  // 15: byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Response post(const std::string& path, const Fields& fields, const std::string& cookie,
              const std::string& extra_headers) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += encode(k) + "=" + encode(v);
  }
  // Each line in extra_headers must bring its own CRLF, since the cookie line or the blank line
  // follows directly.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + extra_headers;
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  return raw(req + "\r\n" + body);
}

Response post_file(const std::string& path, const Fields& fields, const std::string& file_field,
                   const std::string& file_name, const std::string& content, const std::string& cookie) {
  const std::string b = "----brisa-test-boundary-7d3a";
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  // The CRLF after the content belongs to the boundary, not to the file. The content goes in
  // verbatim, so it must not contain the boundary line.
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" +
                    "Content-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  return raw(req + "\r\n" + body);
}

std::string cookie_of(const Response& r) {
  for (const std::string& c : r.all("Set-Cookie")) {
    size_t semi = c.find(';');
    // Returns in the first round, so only the first cookie counts: "id=7; Path=/" gives "id=7",
    // and without a semicolon the whole value is taken.
    return c.substr(0, semi);
  }
  return "";
}

}  // namespace webtest
