// The board's web server on the simulated executive: handlers by prefix in
// the order registered, what the platform serves by itself, form variables
// from the query, URL-encoded and multipart bodies, the raw head a handler
// writes, and the requests it refuses before any handler sees them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"
#include "platform/webs/webs.h"
#include "platform/webs/webs_model.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"
#include "tests/support/web_client.h"

namespace {

rtems_id g_handler_task = 0;
rtems_task_priority g_handler_prio = 0;

// Echoes what the request carries, one "name=value" line each.
int echo(webs_t wp, const char*, const char*, int arg, const char*, const char* path, const char*) {
  rtems_task_priority p = 0;
  rtems_task_set_priority(RTEMS_SELF, RTEMS_CURRENT_PRIORITY, &p);
  g_handler_task = rtems_task_self();
  g_handler_prio = p;
  websHeader(wp);
  websWrite(wp, "arg=%d\npath=%s\n", arg, path);
  for (const char* v : {"a", "b", "pw"}) {
    websWrite(wp, "%s=%s form=%s\n", v, websGetVar(wp, v, "(none)"), websGetFormVar(wp, v, "(none)"));
  }
  const char* field = nullptr;
  const uint8_t* data = nullptr;
  size_t len = 0;
  if (websGetUpload(wp, &field, &data, &len) == 0) {
    websWrite(wp, "file %s %zu:", field, len);
    websWriteBlock(wp, reinterpret_cast<const char*>(data), int(len));
    websWrite(wp, "\n");
  }
  websWrite(wp, "flags=%u cookie=%s\n", websGetRequestFlags(wp), websGetCookie(wp));
  websFooter(wp);
  websDone(wp, 200);
  return 1;
}

// A head of its own, and a cookie.
int raw_head(webs_t wp, const char*, const char*, int, const char*, const char*, const char*) {
  websWrite(wp, "HTTP/1.0 200 OK\nPragma: no-cache\nCache-control:  no-cache\nContent-Type: application/octet-stream\n\n");
  websWriteBlock(wp, "\x11\x22\0\x33", 4);
  websSetCookie(wp, "id=7; Path=/; HttpOnly");
  websDone(wp, 200);
  return 1;
}

int pass(webs_t, const char*, const char*, int, const char*, const char*, const char*) { return 0; }

int handlers() {
  websUrlHandlerDefine("/pass", "", 0, pass, 0);
  websUrlHandlerDefine("/echo", "", 5, echo, 0);
  websUrlHandlerDefine("/pass/raw", "", 0, raw_head, 0);
  websUrlHandlerDefine("/", "", 9, pass, 0);
  return 0;
}

webs_config config(uint16_t port) {
  return webs_config{"/web", "", "echo/start", port, testenv::host_ip(2), 129, handlers, nullptr};
}

template <typename F>
void with_server(F&& body) {
  testenv::use_own_network();
  testenv::run_in_executive([&] {
    webs_server* s = nullptr;
    webs_config c = config(0);
    ASSERT_EQ(webs_start(&c, &s), 0);
    body();
    webs_stop(s);
  });
  webs_model::reset();
}

TEST(Webs, HandlersByPrefixInOrderAndWhatThePlatformServes) {
  with_server([] {
    webtest::Response r = webtest::get("/echo/x?a=1");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find("arg=5\npath=/echo/x\n"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.body.rfind("<html>\n", 0), 0u);
    // The handler ran in the server task at its priority.
    EXPECT_EQ(g_handler_prio, 129u);
    EXPECT_NE(g_handler_task, rtems_task_self());
    // A handler that passes hands the request on: "/pass/raw" is taken by
    // the third handler after the first passed.
    r = webtest::get("/pass/raw");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-control"), " no-cache");
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.body, std::string("\x11\x22\0\x33", 4));
    EXPECT_EQ(r.header("Set-Cookie"), "id=7; Path=/; HttpOnly");
    EXPECT_EQ(r.raw.find("\r\n\r\n<html>"), std::string::npos);

    r = webtest::get("/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/echo/start");
    r = webtest::get("/images/kodran.gif");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "image/gif");
    EXPECT_EQ(r.body.substr(0, 6), "GIF89a");
    EXPECT_EQ(r.body.back(), ';');
    r = webtest::get("/nothing/here");
    EXPECT_EQ(r.status, 404);
  });
}

TEST(Webs, EveryRomImageIsAWholeGif) {
  int n = 0;
  for (const websRomPageIndexType* p = websRomPageIndex; p->path != nullptr; ++p, ++n) {
    ASSERT_GT(p->size, 30u) << p->path;
    EXPECT_EQ(std::memcmp(p->page, "GIF89a", 6), 0) << p->path;
    EXPECT_EQ(p->page[p->size - 1], 0x3B) << p->path;
    EXPECT_EQ(p->page[p->size - 2], 0x00) << p->path;
    EXPECT_STREQ(p->type, "image/gif");
    EXPECT_EQ(std::strncmp(p->path, "/images/", 8), 0) << p->path;
  }
  EXPECT_EQ(n, 19);
}

TEST(Webs, FormVariablesFromQueryBodyAndMultipart) {
  with_server([] {
    // The body before the query; the first of repeated names; credentials
    // (websGetFormVar) never from the query.
    webtest::Response r = webtest::post("/echo?a=q&pw=inquery", {{"a", "body1"}, {"a", "body2"}, {"b", "x y&z"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find("a=body1 form=body1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("b=x y&z form=x y&z\n"), std::string::npos);
    EXPECT_NE(r.body.find("pw=inquery form=(none)\n"), std::string::npos);
    r = webtest::get("/echo?pw=secret");
    EXPECT_NE(r.body.find("pw=secret form=(none)\n"), std::string::npos);
    EXPECT_NE(r.body.find("flags=0 cookie=\n"), std::string::npos);

    std::string bytes("\x11\x22\x33\x44\x55\x66\0\x01\r\n--x", 13);
    r = webtest::post_file("/echo", {{"a", "m1"}, {"b", ""}}, "file", "x.bak", bytes, "lang=de; id=12");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.body.find("a=m1 form=m1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("b= form=\n"), std::string::npos);
    EXPECT_NE(r.body.find("file file 13:" + bytes + "\n"), std::string::npos);
    EXPECT_NE(r.body.find("flags=3 cookie=lang=de; id=12\n"), std::string::npos);
  });
}

// Requests refused before any handler: an error status, and no handler
// saw them.
TEST(Webs, BadRequestsAreRefusedBeforeAnyHandler) {
  with_server([] {
    const std::string many = [] {
      std::string b;
      for (int i = 0; i < 70; ++i) {
        b += 'v';
        b += std::to_string(i);
        b += "=1&";
      }
      return b;
    }();
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string host = "Host: " + webtest::host() + "\r\n";
    struct Case {
      const char* what;
      std::string request;
      int status;
    } cases[] = {
        // A line without a blank is not HTTP at all: the connection is
        // closed without an answer.
        {"request line without blanks", "GARBAGE\r\n\r\n", 0},
        {"HTTP version", "GET /x HTTP/9.9\r\n" + host + "\r\n", 505},
        {"HTTP/0.9 request line", "GET /x\r\n\r\n", 400},
        {"request line with more words", "GET /x HTTP/1.1 extra\r\n" + host + "\r\n", 400},
        {"request line without a path", "GET  HTTP/1.1\r\n" + host + "\r\n", 400},
        {"control character in the method", "G\x01T /x HTTP/1.1\r\n" + host + "\r\n", 405},
        {"method", "DELETE /echo HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405},
        {"huge header", "GET /echo HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'x') + "\r\n\r\n", 431},
        {"body too large (declared)",
         "POST /echo HTTP/1.1\r\n" + host + "Connection: close\r\n" + form + "Content-Length: 300000\r\n\r\n", 413},
        {"body too large (chunked)",
         "POST /echo HTTP/1.1\r\n" + host + "Connection: close\r\n" + form + "Transfer-Encoding: chunked\r\n\r\n" +
             [] {
               std::string c;
               for (int i = 0; i < 70; ++i) c += "1000\r\n" + std::string(4096, 'a') + "\r\n";
               return c + "0\r\n\r\n";
             }(),
         413},
        {"too many variables",
         "POST /echo HTTP/1.1\r\n" + host + "Connection: close\r\n" + form + "Content-Length: " +
             std::to_string(many.size()) + "\r\n\r\n" + many,
         400},
        {"multipart without boundary",
         "POST /echo HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Type: multipart/form-data\r\n"
         "Content-Length: 4\r\n\r\nabcd",
         400},
    };
    for (const Case& c : cases) {
      uint64_t before = webs_model::requests();
      webtest::Response r = webtest::raw(c.request);
      EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.raw.substr(0, 300);
      EXPECT_EQ(webs_model::requests(), before) << c.what;
    }
    // A long path is served (the page decides what it makes of it).
    webtest::Response r = webtest::get("/echo/" + std::string(3000, 'p'));
    EXPECT_EQ(r.status, 200);
  });
}

// A post from another site's page is served without its body: the
// browser says so, or its Origin, or without an Origin its Referer, names
// another host.
TEST(Webs, CrossSitePostsLoseTheirBody) {
  with_server([] {
    const std::string self = "http://" + webtest::host();
    struct Case {
      std::string headers;
      bool kept;
    } cases[] = {
        {"Origin: http://elsewhere.example\r\n", false},
        {"Origin: " + self + "\r\n", true},
        {"Origin: null\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\nOrigin: " + self + "\r\n", false},
        {"Referer: http://elsewhere.example/form.html\r\n", false},
        {"Referer: http://elsewhere.example\r\n", false},
        {"Referer: " + self + ".evil.example/x\r\n", false},
        {"Referer: " + self + "/echo?a=1\r\n", true},
        // The Origin counts before the Referer.
        {"Origin: http://elsewhere.example\r\nReferer: " + self + "/echo\r\n", false},
        {"Origin: " + self + "\r\nReferer: http://elsewhere.example/\r\n", true},
        // A tool sends neither.
        {"", true},
    };
    for (const Case& c : cases) {
      webtest::Response r = webtest::post("/echo", {{"a", "sent"}}, "", c.headers);
      ASSERT_EQ(r.status, 200) << c.headers;
      EXPECT_NE(r.body.find(c.kept ? "a=sent form=sent\n" : "a=(none) form=(none)\n"), std::string::npos)
          << c.headers << r.body;
      EXPECT_NE(r.body.find(c.kept ? "flags=2 " : "flags=6 "), std::string::npos) << c.headers;
    }
  });
}

// A page only for the board's own names: a name that some name server
// points at the board (DNS rebinding) gets no page, not even an image.
TEST(Webs, AHostThatIsNotTheBoardsGetsNoPage) {
  with_server([] {
    ASSERT_EQ(bsd_sethostname("brisa7", 6), 0);
    char* domain_before = rtems_bsdnet_domain_name;
    rtems_bsdnet_domain_name = const_cast<char*>("plant.example");
    const std::string self = webtest::host();
    struct Case {
      std::string host;  // the header line ("" without one)
      int status;
    } cases[] = {
        {"Host: " + self + "\r\n", 200},
        {"Host: " + self + ":8080\r\n", 200},
        {"Host: brisa7\r\n", 200},
        {"Host: BRISA7:80\r\n", 200},
        {"Host: brisa7.plant.example\r\n", 200},
        {"Host: brisa7.plant.example.\r\n", 200},
        {"Host: evil.example\r\n", 421},
        {"Host: brisa7.evil.example\r\n", 421},
        {"Host: evil.example:80\r\n", 421},
        {"Host: 127.0.0.1\r\n", 421},
        {"Host: " + self + ":x\r\n", 421},
        {"Host: " + self + "@evil.example\r\n", 421},
    };
    for (const Case& c : cases) {
      for (const char* path : {"/echo", "/images/kodran.gif", "/"}) {
        const uint64_t before = webs_model::requests();
        webtest::Response r =
            webtest::raw(std::string("GET ") + path + " HTTP/1.1\r\n" + c.host + "Connection: close\r\n\r\n");
        EXPECT_EQ(r.status == 302 ? 200 : r.status, c.status) << c.host << path;
        if (c.status != 200) {
          EXPECT_EQ(webs_model::requests(), before) << c.host << path;
        }
      }
    }
    // HTTP/1.0 without a Host comes from a tool.
    EXPECT_EQ(webtest::raw("GET /echo HTTP/1.0\r\n\r\n").status, 200);
    rtems_bsdnet_domain_name = domain_before;
    bsd_sethostname("", 0);
  });
}

// ---- connections ----

// A client connection of the test, from a host address of its own.
struct Held {
  int fd = -1;
  explicit Held(uint8_t host) {
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!webs_model::listen_address(&addr, &port)) return;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = testenv::to_net(testenv::host_ip(host));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      fd = -1;
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& text) const { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // What the server sent so far; whether it has closed its side.
  bool closed(std::string* got = nullptr) const {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (got != nullptr) got->append(buf, size_t(n));
        continue;
      }
      return n == 0 || errno != EAGAIN;
    }
  }
};

// Lets the server look at its connections for n ticks of board time.
void turns(int n) {
  for (int i = 0; i < n; ++i) {
    webs_model::kick();
    rtems_task_wake_after(1);
  }
}

uint32_t from(uint8_t host) { return testenv::to_net(testenv::host_ip(host)); }

// A connection that makes no step for the idle time is closed: one that
// never asked, one that stopped in the middle of its request and one that
// waits after an answer.  The limit is in board time.
TEST(Webs, AConnectionWithoutAStepIsClosedAfterTheIdleTime) {
  with_server([] {
    const std::string host = "Host: " + webtest::host() + "\r\n";
    const std::string whole = "GET /echo HTTP/1.1\r\n" + host + "\r\n";
    for (const std::string& sent : {std::string(), "GET /echo HTTP/1.1\r\n" + host + "X-Half: ", whole}) {
      Held c(3);
      ASSERT_GE(c.fd, 0);
      c.send(sent);
      turns(5);
      std::string got;
      EXPECT_FALSE(c.closed(&got)) << sent;
      if (sent == whole) {
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
      }
      rtems_task_wake_after(WEBS_IDLE_MS - 100);
      EXPECT_FALSE(c.closed()) << sent;
      rtems_task_wake_after(200);
      turns(2);
      EXPECT_TRUE(c.closed()) << sent;
    }
  });
}

// A full server closes the oldest connection that waits for the new one; a
// full host, its own oldest.
TEST(Webs, AFullServerClosesTheOldestWaitingConnection) {
  with_server([] {
    static_assert(WEBS_MAX_CONNECTIONS % WEBS_MAX_HOST_CONNECTIONS == 0);
    constexpr unsigned kHosts = WEBS_MAX_CONNECTIONS / WEBS_MAX_HOST_CONNECTIONS;
    std::vector<std::unique_ptr<Held>> held;
    for (unsigned h = 0; h < kHosts; ++h) {
      for (unsigned i = 0; i < WEBS_MAX_HOST_CONNECTIONS; ++i) {
        held.push_back(std::make_unique<Held>(uint8_t(3 + h)));
        turns(1);
      }
    }
    turns(3);
    for (const auto& c : held) ASSERT_FALSE(c->closed());
    // Another host is served; the first connection gave way.
    const std::string get = "GET /echo HTTP/1.1\r\nHost: " + webtest::host() + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(webtest::raw(get, 1000, from(20)).status, 200);
    turns(3);
    EXPECT_TRUE(held[0]->closed());
    for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed()) << i;
    // The first host fills up again: its next connection closes its
    // oldest, not another host's.
    held.push_back(std::make_unique<Held>(3));
    turns(2);
    held.push_back(std::make_unique<Held>(3));
    turns(3);
    EXPECT_TRUE(held[1]->closed());
    for (size_t i = 2; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed()) << i;
  });
}

// 500 connections of one host held (half of them in the middle of a
// request): another host's pages are served meanwhile, and once they are
// closed the server answers at once.
TEST(Webs, FiveHundredHeldConnectionsDoNotStopTheServer) {
  with_server([] {
    const std::string host = "Host: " + webtest::host() + "\r\n";
    const std::string get = "GET /echo HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < 500; ++i) {
      held.push_back(std::make_unique<Held>(3));
      ASSERT_GE(held.back()->fd, 0) << i;
      if (i % 2 == 1) held.back()->send("GET /echo HTTP/1.1\r\n" + host + "X-Half: ");
      if (i % 50 == 49) turns(1);
    }
    turns(20);
    EXPECT_EQ(webtest::raw(get, 1000, from(4)).status, 200);
    int open = 0;
    for (const auto& c : held) open += c->closed() ? 0 : 1;
    EXPECT_LE(open, int(WEBS_MAX_HOST_CONNECTIONS));
    held.clear();
    EXPECT_EQ(webtest::raw(get, 1000, from(3)).status, 200);
    EXPECT_EQ(webtest::raw(get, 1000, from(4)).status, 200);
  });
}

TEST(Webs, APortInUseIsRefusedAndSaid) {
  testenv::use_own_network();
  testenv::run_in_executive([] {
    webs_server* a = nullptr;
    webs_config c = config(0);
    ASSERT_EQ(webs_start(&c, &a), 0);
    uint16_t port = 0;
    ASSERT_TRUE(webs_model::listen_address(nullptr, &port));
    webs_stop(a);
    // Someone else holds the port now.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = testenv::to_net(testenv::host_ip(2));
    sa.sin_port = htons(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    testing::internal::CaptureStderr();
    webs_server* b = nullptr;
    c = config(port);
    EXPECT_EQ(webs_start(&c, &b), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Webserver: cannot listen on"), std::string::npos) << out;
    EXPECT_NE(out.find("port " + std::to_string(port)), std::string::npos) << out;
    ::close(fd);
    ASSERT_EQ(webs_start(&c, &b), 0);
    webs_stop(b);
  });
  webs_model::reset();
}

}  // namespace
