// The board's web server: a Brisa board process (paced to the wall clock, as
// the product runs) serving its pages to keep-alive clients on loopback,
// beside a bare libmicrohttpd server in this process serving a page of the
// same size.
//
//   BM_BoardPage/<page>/<clients>   page 0 "/device_info/device_info", 1
//                                   "/css/global.css", 2 the first page of
//                                   the channel list of 256 members (the
//                                   router's own and 255 more, written into
//                                   the board's flash before it starts, the
//                                   Administrator logged in); 1 or 8
//                                   clients, each on one keep-alive
//                                   connection
//     counters: requests/s, p50_us and p99_us (request to whole answer),
//     cpu_us_per_req (the board process), page_bytes
//   BM_BarePage/<page>/<clients>    the host's baseline: the same counters
//                                   for a libmicrohttpd page of the board
//                                   page's size; with one client also
//                                   board_build_us, the board's p50 less
//                                   the bare p50 (the time the board takes
//                                   to make the page)
//   BM_IdleWithServer               idle_pct: the board's share of a core
//                                   while its server is on and nobody asks,
//                                   over 10 s, from the scheduler's ns
//                                   accounts of its threads; bare_idle_pct
//                                   in the same window: this process with a
//                                   bare libmicrohttpd server listening
//   BM_DuoNodeListImport            a Brisa Duo board process: import_ms,
//                                   the import of a node list of 128
//                                   devices through its page (upload,
//                                   check, store)
//   BM_DuoPage/<page>               page 0 "/red/status" (the diagnostic
//                                   node not commissioned: its tables
//                                   without the device rows), 1 the node
//                                   list's CSV export of 128 entries; one
//                                   client; the counters of BM_BoardPage
//   BM_BareDuoPage/<page>           the bare page of the same size, with
//                                   board_build_us
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/system/ip_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kActive = "System has passed self-test and is active ...";
const char* const kPages[] = {"/device_info/device_info", "/css/global.css", "/config/eia852chlist?page_get=0"};

double cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << f.rdbuf();
  const std::string s = text.str();
  size_t at = s.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream in(s.substr(at + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;
  double ut = 0, st = 0;
  in >> ut >> st;
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// CPU time (s) of all of a process's threads, in the scheduler's ns.
double sched_cpu_s(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double ns = 0;
      if (in >> ns) total += ns * 1e-9;
    }
    ::closedir(d);
  }
  return total;
}

// A keep-alive client: one connection, one request at a time.
struct Client {
  int fd = -1;
  std::string cookie;
  std::string host;  // the server's address, as a browser names it
  bool open(uint32_t addr_net, uint16_t port) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr_net, text, sizeof text);
    host = text;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_net;
    sa.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // The body's length, or -1.
  long get(const char* path) { return ask("GET", path, ""); }
  // A URL-encoded form; the body's length, or -1.
  long post(const char* path, const std::string& form) { return ask("POST", path, form); }
  long ask(const char* method, const char* path, const std::string& form) {
    std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (!form.empty()) {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
             "\r\n";
    }
    req += "\r\n" + form;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return -1;
    std::string in;
    char buf[16384];
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, size_t(n));
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        size_t cl = in.find("Content-Length: ");
        if (cl == std::string::npos || cl > head_end) return -1;
        length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        size_t sc = in.find("Set-Cookie: ");
        if (sc != std::string::npos && sc < head_end) cookie = in.substr(sc + 12, in.find(';', sc) - sc - 12);
      }
      if (in.size() >= head_end + 4 + length) return long(length);
    }
  }
};

struct Figures {
  double seconds = 0;
  long requests = 0;
  long bytes = 0;
  std::vector<double> us;
};

// clients threads, each one connection, for about the given time.
bool load(uint32_t addr, uint16_t port, const char* path, int clients, double seconds, Figures* f,
          const std::string& cookie = "") {
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < clients; ++i) {
    cs.push_back(std::make_unique<Client>());
    cs.back()->cookie = cookie;
    if (!cs.back()->open(addr, port) || cs.back()->get(path) < 0) return false;  // the session's cookie first
  }
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::vector<long> bytes(static_cast<size_t>(clients), 0);
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      while (Clock::now() < end) {
        auto a = Clock::now();
        long n = cs[size_t(i)]->get(path);
        if (n < 0) {
          failed = true;
          return;
        }
        times[size_t(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        bytes[size_t(i)] = n;
      }
    });
  }
  for (auto& t : ts) t.join();
  f->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < clients; ++i) {
    f->us.insert(f->us.end(), times[size_t(i)].begin(), times[size_t(i)].end());
    f->bytes = std::max(f->bytes, bytes[size_t(i)]);
  }
  f->requests = long(f->us.size());
  std::sort(f->us.begin(), f->us.end());
  return !failed && f->requests > 0;
}

double pct(const std::vector<double>& v, double p) { return v.empty() ? 0 : v[size_t(double(v.size() - 1) * p)]; }

void report(benchmark::State& state, const Figures& f) {
  state.counters["requests_per_s"] = double(f.requests) / f.seconds;
  state.counters["p50_us"] = pct(f.us, 0.5);
  state.counters["p99_us"] = pct(f.us, 0.99);
  state.counters["page_bytes"] = double(f.bytes);
}

// ---- the board ----

struct Board {
  std::unique_ptr<testenv::BoardProcess> p;
  std::string host;
  uint32_t addr = 0;
  bool ok = false;
  std::string admin;  // the Administrator's session cookie, once logged in
};

// The board's stored state before it first starts, written by the state
// writer: its clock set, its IP configuration at the address and with the
// host name a new Brisa takes, the configuration server on, and its channel
// "default" listing the router's own member and 255 more as one copy of
// the server's settings (one save, not one per member as the page makes
// it); "" when written, else what the writer said.
std::string write_channel(const std::string& dir, const std::string& host) {
  std::vector<std::string> members;
  for (int i = 0; i < 255; ++i) {
    members.push_back("member 10.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200) + " 1628 member" +
                      std::to_string(i) + " 0");
  }
  return systest::write_router_state(dir, host, "192.168.1.254", "newbrisa", true, {}, "", members);
}

// Logs in as the Administrator for the channel list page.
bool log_in(Board* b) {
  Client c;
  if (!c.open(b->addr, 80) || c.post("/config/overview", "username=Administrator&password=admin") < 0 ||
      c.cookie.empty()) {
    return false;
  }
  b->admin = c.cookie;
  return true;
}

Board* board() {
  static Board* b = [] {
    auto* x = new Board;
    x->host = testenv::own_address();
    inet_pton(AF_INET, x->host.c_str(), &x->addr);
    x->p = std::make_unique<testenv::BoardProcess>();
    const std::string dir = testenv::fresh_state_dir("web-bench");
    const std::string ch = "webb-" + std::to_string(getpid());
    if (const std::string why = write_channel(dir, x->host); !why.empty()) {
      std::fprintf(stderr, "web_bench: the channel list was not written\n%s\n", why.c_str());
      return x;
    }
    x->ok = x->p->start_board({"--state", dir, "--set", "ip=" + x->host, "--set", "port1_channel=" + ch + "1",
                               "--set", "port2_channel=" + ch + "2"}) &&
            x->p->expect(kActive, 120000);
    if (!x->ok) std::fprintf(stderr, "web_bench: the board did not start\n%s\n", x->p->output().c_str());
    return x;
  }();
  return b;
}

double g_board_p50_one[3] = {0, 0, 0};
size_t g_page_bytes[3] = {0, 0, 0};

void BM_BoardPage(benchmark::State& state) {
  Board* b = board();
  if (!b->ok) return state.SkipWithError("no board");
  const int page = int(state.range(0));
  const int clients = int(state.range(1));
  if (page == 2 && b->admin.empty() && !log_in(b)) return state.SkipWithError("no login");
  Figures f;
  double cpu0 = 0, cpu1 = 0;
  for (auto _ : state) {
    cpu0 = cpu_s(b->p->pid());
    if (!load(b->addr, 80, kPages[page], clients, 2.0, &f, page == 2 ? b->admin : "")) {
      return state.SkipWithError("a request failed");
    }
    cpu1 = cpu_s(b->p->pid());
  }
  report(state, f);
  g_page_bytes[page] = size_t(f.bytes);
  state.counters["cpu_us_per_req"] = (cpu1 - cpu0) * 1e6 / double(f.requests);
  if (clients == 1) g_board_p50_one[page] = pct(f.us, 0.5);
}

// ---- the baseline ----

std::string g_bare_body;

MHD_Result bare_page(void*, MHD_Connection* c, const char*, const char*, const char*, const char*, size_t*,
                     void** con_cls) {
  // Answered once the request is whole, as the board's server does (an
  // answer queued earlier ends the connection).
  static int seen;
  if (*con_cls == nullptr) {
    *con_cls = &seen;
    return MHD_YES;
  }
  MHD_Response* r =
      MHD_create_response_from_buffer(g_bare_body.size(), const_cast<char*>(g_bare_body.data()), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, "Content-Type", "text/html");
  MHD_Result res = MHD_queue_response(c, 200, r);
  MHD_destroy_response(r);
  return res;
}

void BM_BarePage(benchmark::State& state) {
  const int page = int(state.range(0));
  const int clients = int(state.range(1));
  // The size of the board's page (a typical one before the board ran).
  g_bare_body.assign(g_page_bytes[page] != 0 ? g_page_bytes[page] : (page == 1 ? 1600 : 6000), 'x');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, bare_page,
                                   nullptr, MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_END);
  if (d == nullptr) return state.SkipWithError("no bare server");
  const uint16_t port = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT)->port;
  Figures f;
  for (auto _ : state) {
    if (!load(sa.sin_addr.s_addr, port, "/", clients, 2.0, &f)) {
      MHD_stop_daemon(d);
      return state.SkipWithError("a request failed");
    }
  }
  MHD_stop_daemon(d);
  report(state, f);
  if (clients == 1 && g_board_p50_one[page] > 0) state.counters["board_build_us"] = g_board_p50_one[page] - pct(f.us, 0.5);
}

void BM_IdleWithServer(benchmark::State& state) {
  Board* b = board();
  if (!b->ok) return state.SkipWithError("no board");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, bare_page,
                                   nullptr, MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_END);
  if (d == nullptr) return state.SkipWithError("no bare server");
  for (auto _ : state) {
    // What the last page's clients left to do (closing, timers) is over.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double c0 = sched_cpu_s(b->p->pid()), h0 = sched_cpu_s(getpid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["idle_pct"] = (sched_cpu_s(b->p->pid()) - c0) / wall * 100.0;
    state.counters["bare_idle_pct"] = (sched_cpu_s(getpid()) - h0) / wall * 100.0;
  }
  MHD_stop_daemon(d);
}

// ---- the Brisa Duo's redundancy pages ----

const char* const kDuoPages[] = {"/red/status", "/red/nodelist/nodelist.csv"};

Board* duo() {
  static Board* b = [] {
    auto* x = new Board;
    x->host = testenv::own_address();
    inet_pton(AF_INET, x->host.c_str(), &x->addr);
    x->p = std::make_unique<testenv::BoardProcess>();
    const std::string dir = testenv::fresh_state_dir("web-bench-duo");
    const std::string ch = "webd-" + std::to_string(getpid());
    x->ok = x->p->start_board({"--state", dir, "--set", "ip=" + x->host, "--set", "device_id=16", "--set",
                               "port_ring=1", "--set", "port1_channel=" + ch}) &&
            x->p->expect(kActive, 120000);
    if (!x->ok) std::fprintf(stderr, "web_bench: the Brisa Duo did not start\n%s\n", x->p->output().c_str());
    return x;
  }();
  return b;
}

// A multipart upload of the file to the import page; the body's length, or -1.
long upload(Client* c, const std::string& file) {
  const std::string boundary = "benchboundary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"import\"\r\n\r\nImport\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"nodelist.csv\"\r\n"
                     "Content-Type: text/csv\r\n\r\n" +
                     file + "\r\n--" + boundary + "--\r\n";
  std::string req = "POST /red/nodelist/import HTTP/1.1\r\nHost: " + c->host + "\r\nCookie: " + c->cookie +
                    "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(c->fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return -1;
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    in.append(buf, size_t(n));
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const size_t cl = in.find("Content-Length: ");
    const size_t length = cl != std::string::npos && cl < head_end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
    if (in.size() >= head_end + 4 + length) return in.size() > 12 && in.compare(9, 3, "302") == 0 ? long(length) : -1;
  }
}

double g_duo_p50[2] = {0, 0};
size_t g_duo_bytes[2] = {0, 0};

void BM_DuoNodeListImport(benchmark::State& state) {
  Board* b = duo();
  if (!b->ok) return state.SkipWithError("no board");
  std::string file = "No,Subnet,Node/NID,Description\n";
  for (int i = 0; i < 128; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%d,%d,%d,Device %d\n", i + 1, 1 + i / 127, 1 + i % 127, i);
    file += line;
  }
  Client c;
  if (!c.open(b->addr, 80) || c.post("/config/overview", "username=Administrator&password=admin") < 0 ||
      c.cookie.empty()) {
    return state.SkipWithError("no login");
  }
  double ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (upload(&c, file) < 0) return state.SkipWithError("the import failed");
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  b->admin = c.cookie;
  state.counters["import_ms"] = ms;
  state.counters["file_bytes"] = double(file.size());
}

void BM_DuoPage(benchmark::State& state) {
  Board* b = duo();
  if (!b->ok || b->admin.empty()) return state.SkipWithError("no board with its node list");
  const int page = int(state.range(0));
  Figures f;
  for (auto _ : state) {
    if (!load(b->addr, 80, kDuoPages[page], 1, 2.0, &f, b->admin)) return state.SkipWithError("a request failed");
  }
  report(state, f);
  g_duo_p50[page] = pct(f.us, 0.5);
  g_duo_bytes[page] = size_t(f.bytes);
}

void BM_BareDuoPage(benchmark::State& state) {
  const int page = int(state.range(0));
  g_bare_body.assign(g_duo_bytes[page] != 0 ? g_duo_bytes[page] : 4000, 'x');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, bare_page,
                                   nullptr, MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_END);
  if (d == nullptr) return state.SkipWithError("no bare server");
  const uint16_t port = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT)->port;
  Figures f;
  for (auto _ : state) {
    if (!load(sa.sin_addr.s_addr, port, "/", 1, 2.0, &f)) {
      MHD_stop_daemon(d);
      return state.SkipWithError("a request failed");
    }
  }
  MHD_stop_daemon(d);
  report(state, f);
  if (g_duo_p50[page] > 0) state.counters["board_build_us"] = g_duo_p50[page] - pct(f.us, 0.5);
}

}  // namespace

BENCHMARK(BM_BoardPage)->ArgsProduct({{0, 1, 2}, {1, 8}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePage)->ArgsProduct({{0, 1, 2}, {1, 8}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleWithServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DuoNodeListImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DuoPage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDuoPage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (Board* b = board(); b->p) b->p->stop(SIGINT, 10000);
  benchmark::Shutdown();
  return 0;
}
