// Two routers on one CEA-852 channel (board processes on loopback, paced to
// the wall clock): board A is the channel's configuration server, B its
// member, both in switch mode.  Frames go from A's chip channel over the IP
// channel to B's chip channel.
//
//   BM_ChipToChipOverIp      one frame in flight: frames/s, latency_us (A's
//                            channel to B's), cpu_us_per_frame (both boards)
//   BM_IdleRegistered        idle_pct: both boards' share of a core while
//                            registered and quiet
//   BM_PowerOnToFirstFrame   power-on of both (new state) to the first frame
//                            across, in wall ms
//   BM_BareUdpOneWay         the host's baseline: one datagram from one
//                            loopback socket to another
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "platform/media/cea709.h"
#include "tests/system/board_harness.h"
#include "tests/system/ip_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kActive = "System has passed self-test and is active ...";
const uint8_t kFrame[] = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34};  // a broadcast

struct Router {
  std::string name, lan, host, dir;
  std::unique_ptr<systest::BoardProcess> p;
};

std::string channel(const Router& r, int port) {
  return "ipb-" + r.name + std::to_string(port) + "-" + std::to_string(getpid());
}

bool write_state(Router* r, bool server, const std::vector<std::string>& members) {
  r->dir = systest::fresh_state_dir("ipb-" + r->name);
  r->host = systest::own_address();
  return systest::write_router_state(r->dir, r->host, r->lan, "bench" + r->name, server, members).empty();
}

bool start(Router* r, const std::string& mac) {
  r->p = std::make_unique<systest::BoardProcess>();
  return r->p->start({"--state", r->dir, "--set", "ip=" + r->host, "--set", "dip_switches=3", "--set", "mac=" + mac,
                      "--set", "port1_channel=" + channel(*r, 1), "--set", "port2_channel=" + channel(*r, 2)}) &&
         r->p->expect(kActive, 120000);
}

// CPU seconds a process has used (user + system), from /proc.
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

bool say(const std::string& what) {
  std::fprintf(stderr, "ip_bench: %s\n", what.c_str());
  return false;
}

struct Pair {
  // The LAN addresses of the pair (two pairs run at once use others).
  explicit Pair(int n = 2) : first(n), a{named("a", n), lan(n), "", "", nullptr},
                             b{named("b", n), lan(n + 1), "", "", nullptr} {}
  static std::string named(const char* prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
  }
  static std::string lan(int n) { return named("192.168.1.", n); }
  int first;
  Router a, b;
  media::cea709::Wire in, out;
  bool ok = false;

  bool up() {
    if (!write_state(&a, true, {a.lan, b.lan}) || !write_state(&b, false, {})) return say("the state writer failed");
    const std::string mac = "00:0c:4a:00:" + std::to_string(10 + first) + ":";
    if (!start(&a, mac + "00") || !start(&b, mac + "80")) return say("a board did not start");
    std::string err;
    if (!media::cea709::wire_open(&out, channel(a, 1), &err) || !media::cea709::wire_open(&in, channel(b, 1), &err)) {
      return say(err);
    }
    return true;
  }
  // Sends one frame on A's channel; true when it came out on B's in time.
  bool cross(int timeout_ms) {
    std::vector<uint8_t> got;
    while (media::cea709::wire_recv(&in, &got, 0)) {
    }
    uint8_t f[sizeof kFrame + 2];
    std::memcpy(f, kFrame, sizeof kFrame);
    const uint16_t crc = media::cea709::crc16(kFrame, sizeof kFrame);
    f[sizeof kFrame] = uint8_t(crc >> 8);
    f[sizeof kFrame + 1] = uint8_t(crc);
    if (media::cea709::wire_send(&out, f, sizeof f) < 0) return false;
    return media::cea709::wire_recv(&in, &got, timeout_ms);
  }
  bool first_frame(int tries) {
    for (int i = 0; i < tries; ++i) {
      if (cross(1000)) return true;
    }
    return false;
  }
  void down() {
    media::cea709::wire_close(&in);
    media::cea709::wire_close(&out);
    if (a.p) a.p->interrupt_and_wait(SIGINT, 10000);
    if (b.p) b.p->interrupt_and_wait(SIGINT, 10000);
  }
};

Pair* g_pair = nullptr;

Pair* pair() {
  if (g_pair == nullptr) {
    g_pair = new Pair;
    g_pair->ok = g_pair->up() && g_pair->first_frame(60);
  }
  return g_pair;
}

void BM_ChipToChipOverIp(benchmark::State& state) {
  Pair* p = pair();
  if (!p->ok) {
    state.SkipWithError("the two routers did not come up and register");
    return;
  }
  const double cpu0 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
  int64_t lost = 0;
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!p->cross(2000)) ++lost;
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  const double cpu1 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["latency_us"] = total_us / double(state.iterations());
  state.counters["cpu_us_per_frame"] = (cpu1 - cpu0) * 1e6 / double(state.iterations());
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_ChipToChipOverIp)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IdleRegistered(benchmark::State& state) {
  Pair* p = pair();
  if (!p->ok) {
    state.SkipWithError("the two routers did not come up and register");
    return;
  }
  for (auto _ : state) {
    const double cpu0 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
    auto t0 = Clock::now();
    sleep(5);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
    state.counters["idle_pct"] = (cpu1 - cpu0) / wall * 100.0 / 2.0;  // per board
  }
}
BENCHMARK(BM_IdleRegistered)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PowerOnToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    Pair p(12);
    auto t0 = Clock::now();
    bool ok = p.up() && p.first_frame(120);
    state.counters["wall_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    p.down();
    if (!ok) state.SkipWithError("no frame crossed");
  }
}
BENCHMARK(BM_PowerOnToFirstFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareUdpOneWay(benchmark::State& state) {
  int tx = socket(AF_INET, SOCK_DGRAM, 0), rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  uint8_t buf[64];
  for (auto _ : state) {
    sendto(tx, kFrame, sizeof kFrame, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    recv(rx, buf, sizeof buf, 0);
  }
  close(tx);
  close(rx);
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareUdpOneWay)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_pair != nullptr) g_pair->down();
  benchmark::Shutdown();
  return 0;
}
