// An HTTP client for tests inside the board process: it runs in a task of
// the board, talks to the board's web server through a host socket and
// keeps simulated time exact in fast mode: while it waits it makes the
// server look at its connections and sleeps one tick at a time, so the
// answer comes after a few ticks however busy the host is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

struct Response {
  int status = 0;  // 0: no answer within the limit
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  // The first header of that name (case-insensitive), "" without one.
  std::string header(const std::string& name) const;
  // Every header of that name.
  std::vector<std::string> all(const std::string& name) const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The name a browser gives the server in the Host header: its address.
std::string host();
// A request as it goes on the wire (request line, headers, body); the
// answer within limit_ms of simulated time.  From the host address
// from_net (network order) when given.
Response raw(const std::string& request, uint32_t limit_ms = 10000, uint32_t from_net = 0);
// GET of path (with its query), with the cookie header when given.
Response get(const std::string& path, const std::string& cookie = "");
// POST of URL-encoded fields.
Response post(const std::string& path, const Fields& fields, const std::string& cookie = "",
              const std::string& extra_headers = "");
// POST of multipart form data: the fields, then a file.
Response post_file(const std::string& path, const Fields& fields, const std::string& file_field,
                   const std::string& file_name, const std::string& content, const std::string& cookie = "");
// The cookie a response sets ("id=N"), "" without one.
std::string cookie_of(const Response& r);
// URL-encodes a form value.
std::string encode(const std::string& text);

}  // namespace webtest
