// Two routers on one CEA-852 channel (board processes on loopback, paced to
// the wall clock, their chip channels unpaced): board A is the channel's
// configuration server, B its member, both in switch mode.  Frames go from
// A's chip channel over the IP channel to B's chip channel.
//
//   BM_ChipToChipOverIp      one frame in flight: frames/s, latency_us (A's
//                            channel to B's), cpu_us_per_frame (both boards)
//   BM_StreamChipToChipOverIp/R/A/S
//                            R frames/s for S seconds, the devices'
//                            aggregation A ms (16 as the device starts, 0
//                            off): lost, p50_us, p99_us, max_us; where
//                            they were dropped: udp_drops (the kernel's
//                            count for both boards' UDP sockets, a full
//                            receive buffer) and wire_lost (frames this
//                            process's chip channel gave up on, board A
//                            taking nothing for a second); and what the
//                            boards' CEA-852 devices counted as dropped,
//                            by layer, both boards together (their
//                            control socket's "counters"): ip_queue_fail
//                            (packets from the channel, the device's IP
//                            queue full), cn_queue_fail and cn_alloc_fail
//                            (frames from the port: the frame queue full,
//                            no message), drop_seq, drop_tstamp, drop_dup
//                            (out of sequence, stale, duplicate) and
//                            udp_send_errors (datagrams the socket refused)
//   BM_WindowChipToChipOverIp/W/A
//                            W frames in flight, aggregation A ms as
//                            above: frames/s, lost, the devices' drops
//   BM_IdleRegistered        idle_pct: both boards' share of a core while
//                            registered and quiet
//   BM_PowerOnToFirstFrame   power-on of both (new state) to the first frame
//                            across, in wall ms
//   BM_BareUdpOneWay         the host's baseline: one datagram from one
//                            loopback socket to another
//   BM_BareUdpStream/R/S     the host's baseline of the streams: R
//                            datagrams/s for S seconds between two threads,
//                            p50_us, p99_us, lost
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "platform/media/cea709.h"
#include "tests/support/board_process.h"
#include "tests/system/ip_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kActive = "System has passed self-test and is active ...";
const uint8_t kFrame[] = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34};  // a broadcast

struct Router {
  std::string name, lan, host, dir;
  std::unique_ptr<testenv::BoardProcess> p;
};

std::string channel(const Router& r, int port) {
  return "ipb-" + r.name + std::to_string(port) + "-" + std::to_string(getpid());
}

bool write_state(Router* r, bool server, const std::vector<std::string>& members, int aggregation_ms) {
  r->dir = testenv::fresh_state_dir("ipb-" + r->name);
  r->host = testenv::own_address();
  std::vector<std::string> more;
  if (aggregation_ms >= 0) more.push_back("aggregation " + r->lan + " " + std::to_string(aggregation_ms));
  return systest::write_router_state(r->dir, r->host, r->lan, "bench" + r->name, server, members, "", more).empty();
}

bool start(Router* r, const std::string& mac) {
  r->p = std::make_unique<testenv::BoardProcess>();
  return r->p->start_board({"--state", r->dir, "--control", "--set", "ip=" + r->host, "--set", "dip_switches=3", "--set",
                            "mac=" + mac, "--set", "channel_bit_rate=0", "--set", "port1_channel=" + channel(*r, 1),
                            "--set", "port2_channel=" + channel(*r, 2)}) &&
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

// A frame on A's chip channel that carries a number (after the head of
// kFrame), with its CRC.
std::vector<uint8_t> numbered(uint32_t n) {
  std::vector<uint8_t> f(kFrame, kFrame + sizeof kFrame);
  for (int i = 3; i >= 0; --i) f.push_back(uint8_t(n >> (8 * i)));
  const uint16_t crc = media::cea709::crc16(f.data(), f.size());
  f.push_back(uint8_t(crc >> 8));
  f.push_back(uint8_t(crc));
  return f;
}

// The number a frame carries, or -1 for another frame.
int64_t number_of(const std::vector<uint8_t>& f) {
  if (f.size() != sizeof kFrame + 4 + 2 || !std::equal(kFrame, kFrame + sizeof kFrame, f.begin())) return -1;
  return int64_t(uint32_t(f[8]) << 24 | uint32_t(f[9]) << 16 | uint32_t(f[10]) << 8 | f[11]);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void sleep_until_ns(int64_t t) {
  timespec ts{time_t(t / 1000000000), long(t % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The kernel's count of datagrams dropped at UDP sockets bound to any of
// the addresses (a full receive buffer), from /proc/net/udp.
int64_t udp_drops(const std::vector<std::string>& hosts) {
  std::vector<std::string> want;
  for (const auto& h : hosts) {
    in_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) != 1) continue;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", unsigned(a.s_addr));  // as the kernel prints it
    want.push_back(hex);
  }
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // the heading
  int64_t drops = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, field;
    in >> sl >> local;
    if (std::find(want.begin(), want.end(), local.substr(0, 8)) == want.end()) continue;
    for (int i = 0; i < 10; ++i) in >> field;  // rem_address .. pointer
    int64_t d = 0;
    if (in >> d) drops += d;
  }
  return drops;
}

// The devices' drop counters of both boards, summed by name.
using Drops = std::vector<std::pair<std::string, int64_t>>;
Drops device_drops(const std::vector<const Router*>& boards) {
  Drops sum;
  for (const Router* r : boards) {
    std::istringstream in(testenv::control(r->dir, "counters", 10000));
    for (std::string word; in >> word;) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq);
      const int64_t v = std::atoll(word.c_str() + eq + 1);
      auto it = std::find_if(sum.begin(), sum.end(), [&](const auto& kv) { return kv.first == key; });
      if (it == sum.end()) {
        sum.emplace_back(key, v);
      } else {
        it->second += v;
      }
    }
  }
  return sum;
}

void report_drops(benchmark::State& state, const Drops& before, const Drops& after) {
  for (const auto& [key, v] : after) {
    int64_t was = 0;
    for (const auto& [k, w] : before) {
      if (k == key) was = w;
    }
    state.counters[key] = double(v - was);
  }
}

// Latencies (ns) of the frames that arrived: their p50, p99 and max in us.
void report_latency(benchmark::State& state, std::vector<int64_t> lat) {
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) { return double(lat[std::min(lat.size() - 1, size_t(q * double(lat.size())))]) / 1e3; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = double(lat.back()) / 1e3;
}

struct Pair {
  // The LAN addresses of the pair (pairs that run at once use others), and
  // the aggregation time of both devices (-1: as they start).
  explicit Pair(int n = 2, int aggregation = -1)
      : first(n), aggregation_ms(aggregation), a{named("a", n), lan(n), "", "", nullptr},
        b{named("b", n), lan(n + 1), "", "", nullptr} {}
  static std::string named(const char* prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
  }
  static std::string lan(int n) { return named("192.168.1.", n); }
  int first;
  int aggregation_ms;
  Router a, b;
  media::cea709::Wire in, out;
  bool ok = false;

  bool up() {
    if (!write_state(&a, true, {a.lan, b.lan}, aggregation_ms) || !write_state(&b, false, {}, aggregation_ms)) {
      return say("the state writer failed");
    }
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
    if (a.p) a.p->stop(SIGINT, 10000);
    if (b.p) b.p->stop(SIGINT, 10000);
  }
};

Pair* g_pair = nullptr;
Pair* g_pair_unaggregated = nullptr;

Pair* pair(int aggregation_ms = -1) {
  Pair*& p = aggregation_ms == 0 ? g_pair_unaggregated : g_pair;
  if (p == nullptr) {
    p = aggregation_ms == 0 ? new Pair(4, 0) : new Pair;
    p->ok = p->up() && p->first_frame(60);
  }
  return p;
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

// R frames a second from A's chip channel for S seconds, each sent at its
// time; what comes out on B's, by number.
void BM_StreamChipToChipOverIp(benchmark::State& state) {
  const int64_t rate = state.range(0), seconds = state.range(2);
  Pair* p = pair(int(state.range(1)));
  if (!p->ok) {
    state.SkipWithError("the two routers did not come up and register");
    return;
  }
  for (auto _ : state) {
    const size_t n = size_t(rate * seconds);
    std::vector<int64_t> sent(n, 0), came(n, 0);
    std::vector<uint8_t> f;
    while (media::cea709::wire_recv(&p->in, &f, 0)) {
    }
    std::atomic<bool> sending{true};
    int64_t dups = 0, others = 0;
    std::thread rx([&] {
      std::vector<uint8_t> got;
      int64_t quiet_since = 0;
      for (;;) {
        if (media::cea709::wire_recv(&p->in, &got, 50)) {
          const int64_t t = now_ns(), k = number_of(got);
          if (k < 0 || size_t(k) >= n) {
            ++others;
          } else if (came[size_t(k)] != 0) {
            ++dups;
          } else {
            came[size_t(k)] = t;
          }
          quiet_since = 0;
        } else if (!sending.load()) {
          if (quiet_since == 0) quiet_since = now_ns();
          if (now_ns() - quiet_since > 2000000000) break;  // two seconds without a frame
        }
      }
    });
    const double cpu0 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
    const int64_t udp0 = udp_drops({p->a.host, p->b.host});
    const uint64_t wire0 = media::cea709::frames_lost_between_processes();
    const Drops drops0 = device_drops({&p->a, &p->b});
    const int64_t t0 = now_ns() + 10000000;
    for (size_t i = 0; i < n; ++i) {
      sleep_until_ns(t0 + int64_t(i) * 1000000000 / rate);
      std::vector<uint8_t> frame = numbered(uint32_t(i));
      sent[i] = now_ns();
      media::cea709::wire_send(&p->out, frame.data(), frame.size());
    }
    const double wall = double(now_ns() - t0) / 1e9;
    sending = false;
    rx.join();
    const double cpu1 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
    std::vector<int64_t> lat;
    for (size_t i = 0; i < n; ++i) {
      if (came[i] != 0) lat.push_back(came[i] - sent[i]);
    }
    state.counters["sent"] = double(n);
    state.counters["lost"] = double(n - lat.size());
    state.counters["duplicates"] = double(dups);
    state.counters["udp_drops"] = double(udp_drops({p->a.host, p->b.host}) - udp0);
    state.counters["wire_lost"] = double(media::cea709::frames_lost_between_processes() - wire0);
    state.counters["sent_per_s"] = double(n) / wall;
    state.counters["cpu_pct"] = (cpu1 - cpu0) / wall * 100.0;  // both boards
    report_drops(state, drops0, device_drops({&p->a, &p->b}));
    report_latency(state, lat);
  }
}
BENCHMARK(BM_StreamChipToChipOverIp)
    ->Args({1000, -1, 10})
    ->Args({1000, 0, 10})
    ->Args({10000, -1, 60})
    ->Args({10000, 0, 60})
    ->Args({20000, -1, 10})
    ->Args({20000, 0, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// W frames in flight from A's chip channel to B's: a new one goes out as
// one comes in (or after 200 ms without one, counted as lost).
void BM_WindowChipToChipOverIp(benchmark::State& state) {
  const int64_t window = state.range(0);
  Pair* p = pair(int(state.range(1)));
  if (!p->ok) {
    state.SkipWithError("the two routers did not come up and register");
    return;
  }
  std::vector<uint8_t> f;
  while (media::cea709::wire_recv(&p->in, &f, 0)) {
  }
  const double cpu0 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
  const Drops drops0 = device_drops({&p->a, &p->b});
  uint32_t next = 0;
  int64_t in_flight = 0, received = 0, lost = 0;
  for (auto _ : state) {
    while (in_flight < window) {
      std::vector<uint8_t> frame = numbered(next++);
      media::cea709::wire_send(&p->out, frame.data(), frame.size());
      ++in_flight;
    }
    if (media::cea709::wire_recv(&p->in, &f, 200)) {
      ++received;
    } else {
      ++lost;
    }
    --in_flight;
  }
  while (in_flight > 0 && media::cea709::wire_recv(&p->in, &f, 200)) --in_flight;
  const double cpu1 = cpu_s(p->a.p->pid()) + cpu_s(p->b.p->pid());
  state.counters["frames_per_s"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
  state.counters["lost"] = double(lost);
  state.counters["cpu_us_per_frame"] = (cpu1 - cpu0) * 1e6 / double(std::max<int64_t>(received, 1));
  report_drops(state, drops0, device_drops({&p->a, &p->b}));
}
BENCHMARK(BM_WindowChipToChipOverIp)
    ->Args({8, -1})
    ->Args({8, 0})
    ->Args({64, -1})
    ->Args({64, 0})
    ->Iterations(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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

// R datagrams a second for S seconds from one thread's loopback socket to
// another's, each sent at its time, as the streams above.
void BM_BareUdpStream(benchmark::State& state) {
  const int64_t rate = state.range(0), seconds = state.range(1);
  int tx = socket(AF_INET, SOCK_DGRAM, 0), rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 50000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (auto _ : state) {
    const size_t n = size_t(rate * seconds);
    std::vector<int64_t> sent(n, 0), came(n, 0);
    std::atomic<bool> sending{true};
    std::thread r([&] {
      uint8_t buf[64];
      int64_t quiet_since = 0;
      for (;;) {
        const ssize_t got = recv(rx, buf, sizeof buf, 0);
        if (got == 4) {
          uint32_t k;
          std::memcpy(&k, buf, 4);
          if (k < n && came[k] == 0) came[k] = now_ns();
          quiet_since = 0;
        } else if (!sending.load()) {
          if (quiet_since == 0) quiet_since = now_ns();
          if (now_ns() - quiet_since > 500000000) break;
        }
      }
    });
    const int64_t t0 = now_ns() + 10000000;
    for (uint32_t i = 0; i < n; ++i) {
      sleep_until_ns(t0 + int64_t(i) * 1000000000 / rate);
      sent[i] = now_ns();
      sendto(tx, &i, 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    sending = false;
    r.join();
    std::vector<int64_t> lat;
    for (size_t i = 0; i < n; ++i) {
      if (came[i] != 0) lat.push_back(came[i] - sent[i]);
    }
    state.counters["lost"] = double(n - lat.size());
    report_latency(state, lat);
  }
  close(tx);
  close(rx);
}
BENCHMARK(BM_BareUdpStream)->Args({10000, 10})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_pair != nullptr) g_pair->down();
  if (g_pair_unaggregated != nullptr) g_pair_unaggregated->down();
  benchmark::Shutdown();
  return 0;
}
