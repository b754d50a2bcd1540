// KDISCO between board processes (paced to the wall clock) and a tool
// socket of this process listed in the LAN's directory:
//
//   BM_KdiscoQueries         one board answering queries for its IP
//                            configuration, one at a time: queries/s
//   BM_KdiscoFind/<boards>   a find (a broadcast query) until every one of
//                            1, 8 or 32 boards has answered, in wall ms
//   BM_BareBroadcastRound/<hosts>  the same round between bare host
//                            sockets listed in the same directory: one
//                            datagram to each host, each answering by a
//                            datagram back
//
// The 3 s tick's idle cost is measured in k852_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "firmware/cnip/cnip.h"
#include "firmware/k852/k852.h"
#include "firmware/k852/kdisco.h"
#include "platform/media/landir.h"
#include "tests/support/board_process.h"
#include "tests/support/net_env.h"
#include "tests/support/temp_dir.h"
#include "tests/system/ip_state.h"
#include "tools/lan_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kActive = "System has passed self-test and is active ...";
constexpr uint16_t kEchoPort = 40000;

struct Router {
  std::string dir, host, lan;
  std::unique_ptr<testenv::BoardProcess> p;
};

std::vector<std::unique_ptr<Router>> g_routers;

// Loopback addresses of this process: boards 1-99, echo hosts 100-199,
// tool sockets 200 and up.
std::string host(uint8_t last) { return lansock::ip_text(testenv::host_ip(last)); }

// Starts boards until there are n (each with a LAN address and serial of
// its own); false when one does not come up.
bool routers(size_t n) {
  while (g_routers.size() < n) {
    auto r = std::make_unique<Router>();
    const size_t i = g_routers.size();
    r->lan = "192.168.2." + std::to_string(10 + i);
    r->dir = testenv::fresh_state_dir("kdb-" + std::to_string(i));
    r->host = host(uint8_t(1 + i));
    if (!systest::write_router_state(r->dir, r->host, r->lan, "kdb" + std::to_string(i), false, {}).empty()) {
      return false;
    }
    char serial[32], mac[32];
    std::snprintf(serial, sizeof serial, "serial=0B0000-%012zu", i + 1);
    std::snprintf(mac, sizeof mac, "mac=00:0c:4a:01:%02zx:00", i);
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(i);
    r->p = std::make_unique<testenv::BoardProcess>();
    if (!r->p->start_board({"--state", r->dir, "--set", "ip=" + r->host, "--set", serial, "--set", mac, "--set",
                      "port1_channel=kdb1-" + tag, "--set", "port2_channel=kdb2-" + tag}) ||
        !r->p->expect(kActive, 120000)) {
      return false;
    }
    g_routers.push_back(std::move(r));
  }
  return true;
}

lansock::Bytes query(uint16_t tag) {
  kdisco_addr wc{};
  wc.device_type = 0xFFFF;
  std::memset(wc.serial, 0xFF, sizeof wc.serial);
  std::memset(wc.fmw_version, 0xFF, sizeof wc.fmw_version);
  kdisco_cmnhdr h{tag, 0, KDISCO_QUERY, KDISCO_KIND_IP, wc};
  lansock::Bytes p(CNIP_HDR_SIZE + KDISCO_HDR_SIZE, 0);
  cnip_wr16(p.data(), uint16_t(p.size()));
  p[2] = CNIP_VERSION;
  p[3] = KDISCO_PKT_TYPE;
  cnip_wr16(p.data() + 6, K852_VENDOR_CODE_DEFAULT);
  kdisco_cmnhdr_to_buffer(&h, p.data() + CNIP_HDR_SIZE, KDISCO_HDR_SIZE);
  return p;
}

// Answers with the tag, counted by their sender, until n came or the time
// is up.
size_t answers(lansock::Socket& s, uint16_t tag, size_t n, int timeout_ms) {
  std::set<uint32_t> from;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  lansock::Bytes d;
  uint32_t ip = 0;
  uint16_t port = 0;
  while (from.size() < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0 || !s.recv(&d, &ip, &port, left)) break;
    if (d.size() >= size_t(CNIP_HDR_SIZE + KDISCO_HDR_SIZE) && d[3] == KDISCO_PKT_TYPE &&
        cnip_rd16(d.data() + CNIP_HDR_SIZE + 1) == tag) {
      from.insert(ip);
    }
  }
  return from.size();
}

void BM_KdiscoQueries(benchmark::State& state) {
  if (!routers(1)) {
    state.SkipWithError("a board did not start");
    return;
  }
  lansock::Socket s;
  std::string why;
  if (!s.open(host(200), 0, "192.168.2.250", &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  uint32_t ip = 0;
  lansock::parse_ip(g_routers[0]->lan, &ip);
  uint16_t tag = 1;
  int64_t n = 0;
  for (auto _ : state) {
    ++tag;
    s.send(ip, KDISCO_PORT, query(tag));
    if (answers(s, tag, 1, 2000) == 1) ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_KdiscoQueries)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_KdiscoFind(benchmark::State& state) {
  const size_t boards = size_t(state.range(0));
  if (!routers(boards)) {
    state.SkipWithError("a board did not start");
    return;
  }
  lansock::Socket s;
  std::string why;
  if (!s.open(host(201), 0, "192.168.2.251", &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  uint16_t tag = 100;
  double missing = 0;
  for (auto _ : state) {
    ++tag;
    s.broadcast(KDISCO_PORT, query(tag));
    // Every board of the directory, not only the first ones.
    missing += double(std::min(boards, g_routers.size()) - std::min(boards, answers(s, tag, g_routers.size(), 5000)));
  }
  state.counters["boards"] = double(boards);
  state.counters["unanswered"] = missing / double(state.iterations());
}
BENCHMARK(BM_KdiscoFind)->Arg(1)->Arg(8)->Arg(32)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareBroadcastRound(benchmark::State& state) {
  const size_t hosts = size_t(state.range(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> echo;
  std::vector<std::string> lans;
  for (size_t i = 0; i < hosts; ++i) {
    in_addr h{};
    inet_pton(AF_INET, host(uint8_t(100 + i)).c_str(), &h);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = h;
    sa.sin_port = htons(kEchoPort);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const std::string lan = "192.168.3." + std::to_string(10 + i);
    in_addr listed{};
    inet_pton(AF_INET, lan.c_str(), &listed);
    media::landir::add(listed.s_addr, h.s_addr, nullptr);
    lans.push_back(lan);
    echo.emplace_back([fd, &stop] {
      uint8_t b[600];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n > 0) ::sendto(fd, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), l);
      }
      ::close(fd);
    });
  }
  lansock::Socket s;
  std::string why;
  s.open(host(202), 0, "", &why);
  uint16_t tag = 1000;
  for (auto _ : state) {
    ++tag;
    s.broadcast(kEchoPort, query(tag));
    answers(s, tag, hosts, 5000);
  }
  stop = true;
  for (std::thread& t : echo) t.join();
  for (const std::string& lan : lans) {
    in_addr l{};
    inet_pton(AF_INET, lan.c_str(), &l);
    media::landir::remove(l.s_addr);
  }
}
BENCHMARK(BM_BareBroadcastRound)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = testenv::temp_dir("brisa-kdbench");
  setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (auto& r : g_routers) r->p->stop(SIGINT, 10000);
  benchmark::Shutdown();
  return 0;
}
