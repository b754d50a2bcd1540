// Packets per second and CPU per packet of the CEA-852 transport between
// two endpoints on loopback, beside bare host UDP of the same sizes.
//
//   BM_Endpoints/<payload>/<mode>       two endpoints of one board: batches
//       of 64 data packets from one to the other, each batch waited for
//   BM_EndpointsTwoBoards/<payload>/<mode>  the receiving endpoint on a board
//       of another process, which acknowledges every 64th packet
//   BM_HostUdp/<payload>, BM_HostUdpTwoProcesses/<payload>
//       the same batches as bare datagrams of the packet's size between
//       host sockets (the other process acknowledges every 64th)
//
// Modes: 0 UDP, 1 UDP with digest, 2 UDP aggregated (1 ms; the counter
// packets/datagram says how far), 3 TCP.  Payloads of 16 and 200 bytes
// (packets of 36 and 220 bytes).  CPU time is the CPU's host thread, which
// runs every task of the board and its socket calls.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"
#include "firmware/ossi/ossi.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace {

// Drives batches of packets through one sender and counts what comes back. The endpoint benchmarks
// start a board, open endpoints with count() as their receive callback, and let batch() send and
// then wait on the semaphore in a Sink. On one board the receiver shares that Sink, so it counts
// data packets; with two boards the forked child counts the data and the parent's Sink counts its
// acknowledgements. The child has to report through a pipe that its socket is open before the
// parent sends. The host benchmarks repeat the pattern with plain sockets and no executive.
constexpr int kBatch = 64;
// Two endpoints of one board share the address kIpA, so the ports have to differ.
constexpr uint16_t kPortA = 1628, kPortB = 1629;
const uint8_t kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The values are the second benchmark argument, cast straight from state.range(1), so renumbering
// them changes what each case name measures.
enum Mode { kUdp = 0, kDigest = 1, kAggregated = 2, kTcp = 3 };

// The two boards' host addresses, from the benchmark's own process id (the
// other board is a child process: it takes them as they were).
const uint32_t kIpA = testenv::host_ip(2);
const uint32_t kIpB = testenv::host_ip(3);

struct Sink {
  // Runs on across batches without a reset; batch() is given absolute totals to wait for.
  uint32_t got = 0;
  // Zero means that no batch is waiting, and count() then leaves the semaphore alone.
  uint32_t target = 0;
  OssiSemId done = 0;
  cnip_demux* reply_from = nullptr;  // acknowledges every batch when set
};

// Receive callback of the endpoints. It owns the message and frees it, so the peer and transport
// flags are copied out first for the acknowledgement.
void count(cnip_msg* m, void* user) {
  auto* s = static_cast<Sink*>(user);
  cnip_addr from = m->peer;
  uint32_t xport = m->xport_flags;
  cnip_free_msg(m);
  ++s->got;
  // got has already been incremented, so the acknowledgements go out at 64, 128, 192 and so on. If
  // one packet of a batch is lost, the count stops at 63 and the sender's wait times out.
  if (s->reply_from != nullptr && s->got % kBatch == 0) {
    cnip_msg* ack = cnip_alloc_msg(0x07, 4);
    ack->peer = from;
    // The one-entry destination list points into the message itself, so it lives as long as the
    // message does.
    ack->dest_list = &ack->peer;
    ack->dest_cnt = 1;
    // Answers over the transport the packet came in on, UDP or TCP.
    ack->xport_flags = xport;
    cnip_demux_xmt_msg(s->reply_from, ack);
  }
  if (s->target != 0 && s->got >= s->target) {
    // Cleared before the release, so packets beyond the target do not release the semaphore again.
    s->target = 0;
    _OssiSemRelease(s->done);
  }
}

// Builds a new message per call; batch() calls it again for a retry and does not reuse the one it
// handed over. Digest and aggregation are settings of the endpoint, so only TCP changes the
// message's flags.
cnip_msg* data(int payload, cnip_addr to, Mode mode) {
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, payload);
  std::memset(m->payload, 0x5A, size_t(payload));
  m->peer = to;
  m->dest_list = &m->peer;
  m->dest_cnt = 1;
  m->xport_flags = mode == kTcp ? CNIP_XPORT_TCP : CNIP_XPORT_UDP;
  return m;
}

// Applied to both ends, because a digest needs the same secret on each side. Plain UDP and TCP
// leave the endpoint as it was opened.
void set_mode(cnip_demux* di, Mode mode) {
  if (mode == kDigest) cnip_demux_set_security(di, 1, kSecret, 16);
  if (mode == kAggregated) cnip_demux_set_aggregation(di, CNIP_DEV_AGGREGATION, 1);
}

// Sends one batch and waits until `sink` has seen `until` packets; false
// when that takes more than 5 s.
bool batch(cnip_demux* from, cnip_addr to, int payload, Mode mode, Sink* sink, uint32_t until) {
  // Set before the first send, since count() may run while the batch is still going out.
  sink->target = until;
  for (int i = 0; i < kBatch; ++i) {
    int r = cnip_demux_xmt_msg(from, data(payload, to, mode));
    // Treats -11 as a passing condition: it sleeps one tick and tries again, up to 500 times. A
    // packet still refused after that is left out, and the missing count shows up as a timeout.
    for (int tries = 0; r == -11 && tries < 500; ++tries) {
      rtems_task_wake_after(1);
      r = cnip_demux_xmt_msg(from, data(payload, to, mode));
    }
  }
  if (sink->got >= until) {
    sink->target = 0;
    return true;
  }
  return _OssiSemObtain(sink->done, 5000) == OSSI_OK;
}

void board_start() {
  bsp_reset_modules();
  testenv::use_own_network();
}

void BM_Endpoints(benchmark::State& state) {
  int payload = int(state.range(0));
  Mode mode = Mode(state.range(1));
  board_start();
  testenv::run_in_executive([&] {
    ossiRtcCb = nullptr;
    ossiInitialized = 1;
    // Both endpoints keep the address of this stack object. They are therefore shut down and given
    // 20 ticks before the semaphore is deleted and the lambda returns.
    Sink sink;
    _OssiSemCreate(&sink.done, 0);
    uint8_t flags = mode == kTcp ? CNIP_DEMUX_OPEN_TCP : 0;
    cnip_demux *a = nullptr, *b = nullptr;
    cnip_demux_init(0, kPortA, flags, count, &sink, &a);
    cnip_demux_init(0, kPortB, flags, count, &sink, &b);
    set_mode(a, mode);
    set_mode(b, mode);
    cnip_addr to{kIpA, kPortB, 0};
    uint64_t packets = 0;
    for (auto _ : state) {
      // The total is relative to what has arrived so far: 64 for the first batch, 128 for the
      // second.
      if (!batch(a, to, payload, mode, &sink, sink.got + kBatch)) {
        state.SkipWithError("packets lost");
        break;
      }
      packets += kBatch;
    }
    cnip_demux_stat s{};
    cnip_demux_stat_get(b, &s);
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    // TCP has no datagrams and reports 0. For UDP, 640 packets received in 40 datagrams give 16;
    // the divisor falls back to 1 when nothing arrived.
    state.counters["packets/datagram"] =
        mode == kTcp ? 0.0 : double(s.udp_pkts_rcvd) / double(s.udp_dgrams_rcvd != 0 ? s.udp_dgrams_rcvd : 1);
    state.SetItemsProcessed(int64_t(packets));
    cnip_demux_shutdown(a);
    cnip_demux_shutdown(b);
    rtems_task_wake_after(20);
    _OssiSemDelete(sink.done);
  });
  bsdnet_sockets_reset();
  bsp_reset_modules();
}
BENCHMARK(BM_Endpoints)->ArgsProduct({{16, 200}, {kUdp, kDigest, kAggregated, kTcp}})->UseRealTime();

// The other board: an endpoint on host_ip(3) that acknowledges every batch.
[[noreturn]] void other_board(Mode mode, int ready_fd) {
  bsp_reset_modules();
  bsdnet_set_host_address(testenv::to_net(kIpB));
  testenv::ExecOptions opt;
  // Fast time is off on both boards, because each waits for a process outside its own executive.
  opt.fast = false;
  testenv::run_in_executive(
      [&] {
        ossiRtcCb = nullptr;
        ossiInitialized = 1;
        static Sink sink;
        cnip_demux* b = nullptr;
        cnip_demux_init(0, kPortB, mode == kTcp ? CNIP_DEMUX_OPEN_TCP : 0, count, &sink, &b);
        // The endpoint exists only after init, and the ready byte goes out only after this, so the
        // first data packet finds the reply path set.
        sink.reply_from = b;
        set_mode(b, mode);
        char c = 'r';
        ssize_t w = ::write(ready_fd, &c, 1);
        (void)w;
        // Keeps the board running until stop_other() kills the process.
        for (;;) rtems_task_wake_after(100000);
      },
      opt);
  ::_exit(0);
}

pid_t start_other(Mode mode) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    other_board(mode, p[1]);
  }
  ::close(p[1]);
  char c = 0;
  // The parent has closed its copy of the write end, so a child that dies early gives end of file
  // here and not an endless wait.
  ssize_t r = ::read(p[0], &c, 1);
  ::close(p[0]);
  return r == 1 ? pid : -1;
}

void stop_other(pid_t pid) {
  // kill() takes 0 and -1 as whole groups of processes, so those values must not get through.
  // Waiting for the killed child also frees its port before the next case binds it.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void BM_EndpointsTwoBoards(benchmark::State& state) {
  int payload = int(state.range(0));
  Mode mode = Mode(state.range(1));
  board_start();
  // Forks before this process enters its executive, so the child starts one of its own.
  pid_t other = start_other(mode);
  if (other < 0) {
    state.SkipWithError("no other board");
    return;
  }
  testenv::ExecOptions opt;
  opt.fast = false;
  testenv::run_in_executive(
      [&] {
        ossiRtcCb = nullptr;
        ossiInitialized = 1;
        Sink acks;
        _OssiSemCreate(&acks.done, 0);
        cnip_demux* a = nullptr;
        cnip_demux_init(0, kPortA, mode == kTcp ? CNIP_DEMUX_OPEN_TCP : 0, count, &acks, &a);
        set_mode(a, mode);
        cnip_addr to{kIpB, kPortB, 0};
        uint64_t packets = 0;
        uint32_t sent_batches = 0;
        for (auto _ : state) {
          // Counts acknowledgements, one per batch: after the third batch the target is 3, which
          // stands for 192 packets.
          if (!batch(a, to, payload, mode, &acks, ++sent_batches)) {
            state.SkipWithError("packets lost");
            break;
          }
          packets += kBatch;
        }
        cnip_demux_stat s{};
        cnip_demux_stat_get(a, &s);
        state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
        // Taken from the sender's statistics, as the receiver's are in the other process.
        state.counters["packets/datagram"] =
            mode == kTcp ? 0.0 : double(s.udp_pkts_sent) / double(s.udp_dgrams_sent != 0 ? s.udp_dgrams_sent : 1);
        state.SetItemsProcessed(int64_t(packets));
        cnip_demux_shutdown(a);
        rtems_task_wake_after(20);
        _OssiSemDelete(acks.done);
      },
      opt);
  stop_other(other);
  bsdnet_sockets_reset();
  bsp_reset_modules();
}
BENCHMARK(BM_EndpointsTwoBoards)->ArgsProduct({{16, 200}, {kUdp, kDigest, kAggregated, kTcp}})->UseRealTime();

// ---- bare host UDP ----------------------------------------------------------------------

int host_udp(uint32_t ip, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

sockaddr_in where(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

void BM_HostUdp(benchmark::State& state) {
  // Adds the 20 bytes a packet has beyond its payload, so 16 becomes 36 and 200 becomes 220.
  size_t size = size_t(state.range(0)) + 20;
  int a = host_udp(kIpA, 0), b = host_udp(kIpA, kPortB);
  sockaddr_in to = where(kIpA, kPortB);
  std::vector<uint8_t> buf(size, 0x5A), in(2048);
  for (auto _ : state) {
    // The whole batch is queued at b before the first read, so b's receive buffer must hold 64
    // datagrams.
    for (int i = 0; i < kBatch; ++i) ::sendto(a, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(::recv(b, in.data(), in.size(), 0));
  }
  state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_HostUdp)->Arg(16)->Arg(200)->UseRealTime();

void BM_HostUdpTwoProcesses(benchmark::State& state) {
  size_t size = size_t(state.range(0)) + 20;
  int p[2];
  if (::pipe(p) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int b = host_udp(kIpB, kPortB);
    char c = 'r';
    ssize_t w = ::write(p[1], &c, 1);
    (void)w;
    std::vector<uint8_t> in(2048);
    for (uint32_t n = 1;; ++n) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      if (::recvfrom(b, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0) ::_exit(0);
      // n starts at 1, so replies fall on the same packets as in count(). The 24 bytes are the
      // 20-byte header plus the 4-byte payload of its acknowledgement.
      if (n % kBatch == 0) ::sendto(b, in.data(), 24, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  ::close(p[1]);
  char c = 0;
  ssize_t r = ::read(p[0], &c, 1);
  ::close(p[0]);
  if (r != 1) return;
  int a = host_udp(kIpA, 0);
  sockaddr_in to = where(kIpB, kPortB);
  std::vector<uint8_t> buf(size, 0x5A), in(2048);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) ::sendto(a, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    benchmark::DoNotOptimize(::recv(a, in.data(), in.size(), 0));
  }
  state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
  ::close(a);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_HostUdpTwoProcesses)->Arg(16)->Arg(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
