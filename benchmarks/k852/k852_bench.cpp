// The K852 back-end on a CEA-852 device of one board, answering a tool on
// a board socket of the same board:
//
//   BM_K852Answers/0xE3  DC requests, each waited for (the answer is the
//       57-byte DC); items/s: answers per second, cpu_us/request: the
//       process's CPU time per request (the board's CPU thread runs every
//       task and its socket calls)
//   BM_K852Answers/0xEF  NAT diagnostics requests (32 bytes, answered by
//       32)
//   BM_BaselineUdpPingPong  the same round trips between two bare host
//       sockets, in the same run
//   BM_K852DispatchPerEvent  events nobody handles posted to the back-end's
//       queue in bursts of 16 and drained by its thread: CPU per event
//   BM_K852NicData/N  a chip port's frames (12 bytes with a 6-byte trailer)
//       mirrored to N tools attached over TCP, in bursts of 16: items/s
//       frames per second, cpu_us/frame the process's CPU per frame (every
//       tool gets each one as a 48-byte data message)
//   BM_BaselineTcpFanOut/N  the same 48-byte messages written to N bare
//       host TCP connections and read back, in the same run
//   BM_KdiscoIdleTick  a KDISCO back-end idle (its 3 s tick, the watchdog
//       supervision), host CPU per simulated minute, beside the same
//       board without it
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <vector>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/k852/k852.h"
#include "firmware/k852/k852_be.h"
#include "firmware/k852/k852_be_wendelr.h"
#include "firmware/k852/k852_nic.h"
#include "firmware/k852/kdisco_be.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_wdt.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/cnip/cs_standin.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace {

// Measures what the K852 and KDISCO back-ends cost in CPU time, beside plain host sockets moving
// messages of the same size. with_backend() brings up a board with a configuration server, a
// CEA-852 device and a K852 back-end, hands the back-end to a benchmark body and takes it all down
// again. The bodies either talk to the device through board sockets or call the back-end directly.
// They sum process CPU time around the work and divide it by the number of operations.
// BM_K852Answers leaves its message sizes in g_bytes for the UDP baseline, so it has to run first
// for the two to match.
constexpr uint16_t kDevPort = 1628;
constexpr uint16_t kCsPort = 1629;
constexpr int kRequests = 200;

// CPU time of all threads of the process in seconds, so the board's threads count as well as the
// caller. Readings are useful as differences only.
double cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Empties the watchdog list and clears its state. These are globals that outlive a board run, so
// with_backend() calls this before and after; otherwise a new board would find entries and a
// thread id of the old one.
void forget_supervision() {
  while (hwWatchdogList != nullptr) {
    // Read before the free, as the entry is gone afterwards.
    HwWatchdogEntry* next = hwWatchdogList->next;
    std::free(hwWatchdogList);
    hwWatchdogList = next;
  }
  hwWatchdogThread = 0;
  hwWatchdogHwStarted = 0;
  hwWatchdogBoost = 0;
}

// Runs the body with a registered device and its back-end.
void with_backend(const std::function<void(uint32_t host, k852_bectx* be)>& body, uint32_t extra_flags = 0) {
  bsp_reset_modules();
  uint32_t host = testenv::use_own_network();
  forget_supervision();
  testenv::ExecOptions opt;
  opt.priority = 100;
  testenv::run_in_executive(
      [&] {
        hw::sysctl::attach();
        hw::wdt::attach();
        qn7k_clk_init(4000000);
        arm_dbg_mask = ARM_DBG_DCC;
        ossiRtcCb = nullptr;
        ossiInitialized = 1;
        ++ossiThreadCnt;
        cstest::CsStandin cs;
        cs.reset();
        // Each stage starts only when the one before it succeeded, and the body is not called
        // otherwise. Teardown goes in reverse: the back-end before the device it was built on,
        // then the server.
        if (cs.open(host, kCsPort)) {
          cnip_ccrtr_init_cfg c{};
          c.ip = host;
          c.port = kDevPort;
          // extra_flags lets a benchmark add what its tools need; BM_K852NicData passes
          // CNIP_IF_TCP so that they can connect by stream.
          c.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS | extra_flags;
          c.cs_ip = host;
          c.cs_port = kCsPort;
          cnip_ccrtr_inst* h = nullptr;
          k852_bectx* be = nullptr;
          k852_be_init_cfg b{};
          b.ip = host;
          b.port = kDevPort;
          b.device_id = 10;
          if (cnip_ccrtr_init(0, &c, &h) == 0) {
            // Gives the device simulated time to register with the configuration server before the
            // back-end starts on it.
            rtems_task_wake_after(2000);
            if (k852_be_init(h, &b, &be) == 0) {
              body(host, be);
              k852_be_shutdown(be);
            }
            cnip_ccrtr_shutdown(h);
          }
        }
        cs.close();
        rtems_task_wake_after(100);
      },
      opt);
  // The set-up changed these globals by hand, so they are put back for the next benchmark in this
  // process.
  ossiInitialized = 0;
  ossiThreadCnt = 0;
  ossiExecSyncWait = 0;
  bsdnet_sockets_reset();
  bsp_reset_modules();
  forget_supervision();
  arm_dbg_mask = 0;
}

// Builds a whole request packet, a 20-byte header and a body. A DC request has a 16-byte body with
// the id at offset 5; any other type gets the 32-byte NAT request with the id at offset 1.
std::vector<uint8_t> request(uint8_t type, uint16_t id) {
  std::vector<uint8_t> body;
  if (type == K852_PKT_DC_REQ) {
    body.assign(16, 0);
    cnip_wr16(body.data() + 5, id);
  } else {
    body.assign(32, 0);
    body[0] = K852_DIAG_NAT_REQ;
    cnip_wr16(body.data() + 1, id);
  }
  std::vector<uint8_t> p(20, 0);
  // The length field covers header and body: 36 for a DC request, 52 for a NAT request.
  cnip_wr16(p.data(), uint16_t(20 + body.size()));
  p[2] = 1;
  p[3] = type;
  cnip_wr16(p.data() + 6, k852_vendor_code);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

uint32_t g_bytes[2] = {};  // request and answer sizes of the last run, for the baseline

void BM_K852Answers(benchmark::State& state) {
  const uint8_t type = uint8_t(state.range(0));
  with_backend([&](uint32_t host, k852_bectx*) {
    int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
    // The tool gets an address other than the device's and a port of the system's choosing.
    bsd_sockaddr_in a = bsd_sockaddr_in_of(testenv::host_ip(3), 0);
    bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a);
    bsd_sockaddr_in to = bsd_sockaddr_in_of(host, kDevPort);
    uint8_t in[1024];
    uint16_t id = 1;
    long answer = 0;
    double cpu = 0;
    for (auto _ : state) {
      double c0 = cpu_s();
      for (int i = 0; i < kRequests; ++i) {
        // The id changes with each request, starts at 2 and wraps to 0 after 65535.
        std::vector<uint8_t> p = request(type, ++id);
        bsd_sendto(s, p.data(), p.size(), 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
        // Waits for the answer before the next request, so one is outstanding at a time and the
        // figure is a full round trip.
        answer = bsd_recvfrom(s, in, sizeof in, 0, nullptr, nullptr);
        g_bytes[0] = uint32_t(p.size());
      }
      cpu += cpu_s() - c0;
    }
    // A failed receive is stored as 0, which makes the baseline use its default size.
    g_bytes[1] = uint32_t(answer > 0 ? answer : 0);
    state.SetItemsProcessed(int64_t(state.iterations()) * kRequests);
    // CPU seconds to microseconds per request: 0.01 s over 10 iterations is 10000 us for 2000
    // requests, or 5.
    state.counters["cpu_us/request"] = cpu * 1e6 / double(state.iterations() * kRequests);
    state.counters["answer_bytes"] = double(g_bytes[1]);
    libio_close(s);
  });
}
// The NAT case is registered last, so its sizes are the ones left in g_bytes when both cases run.
BENCHMARK(BM_K852Answers)->Arg(K852_PKT_DC_REQ)->Arg(K852_PKT_NONAUTH_DIAG)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BaselineUdpPingPong(benchmark::State& state) {
  int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{}, sb{};
  sa.sin_family = sb.sin_family = AF_INET;
  sa.sin_addr.s_addr = sb.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
  // The sockets were bound to port 0, so the ports the kernel chose are read back here to serve as
  // destinations. The length is set again for the second call because getsockname() writes to it.
  socklen_t l = sizeof sa;
  ::getsockname(a, reinterpret_cast<sockaddr*>(&sa), &l);
  l = sizeof sb;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&sb), &l);
  // Without an earlier run the sizes are those of a DC round trip: 20 + 16 = 36 bytes out and 20 +
  // 57 = 77 back.
  std::vector<uint8_t> req(g_bytes[0] != 0 ? g_bytes[0] : 36, 0x5A), ans(g_bytes[1] != 0 ? g_bytes[1] : 77, 0xA5),
      in(2048);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_s();
    for (int i = 0; i < kRequests; ++i) {
      ::sendto(a, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
      ::recv(b, in.data(), in.size(), 0);
      ::sendto(b, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::recv(a, in.data(), in.size(), 0);
    }
    cpu += cpu_s() - c0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRequests);
  state.counters["cpu_us/request"] = cpu * 1e6 / double(state.iterations() * kRequests);
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_BaselineUdpPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_K852DispatchPerEvent(benchmark::State& state) {
  with_backend([&](uint32_t, k852_bectx* be) {
    evqueue* q = k852_be_module_evq(be);
    // One iteration posts 16 * 64 = 1024 events, the number the cost is divided by.
    constexpr int kBurst = 16, kBursts = 64;
    double cpu = 0;
    for (auto _ : state) {
      double c0 = cpu_s();
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
          evqueue_event ev{0, K852_EV_DIAG_TMR, 0, nullptr};
          evqueue_add(q, &ev);
        }
        // Sleeping lets the back-end's thread drain the burst before the next one is posted. The
        // CPU spent on this tick is part of the measured cost.
        rtems_task_wake_after(1);
      }
      cpu += cpu_s() - c0;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst * kBursts);
    state.counters["cpu_us/event"] = cpu * 1e6 / double(state.iterations() * kBurst * kBursts);
  });
}
BENCHMARK(BM_K852DispatchPerEvent)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kFrameBurst = 16;  // within what the back-end's queue holds
constexpr size_t kDataMsg = 48;  // header, 12-byte frame, 6-byte trailer, stamp, index, tail length

// A TCP read may return part of a message, so this goes on until n bytes are in. It returns false
// on an error or a closed connection, with p then partly filled.
bool read_exactly(int s, uint8_t* p, size_t n) {
  while (n > 0) {
    long r = bsd_recvfrom(s, p, n, 0, nullptr, nullptr);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Fills the counters slot of the interface table; it reports 0 and writes nothing to the buffer.
int32_t no_counters(k852_bectx*, uint8_t, uint32_t*, uint32_t) { return 0; }

void BM_K852NicData(benchmark::State& state) {
  const int peers = int(state.range(0));
  with_backend(
      [&](uint32_t host, k852_bectx* be) {
        // Static, so the table stays valid after the pointer to it has been handed to the
        // back-end.
        static const k852_nic_il_item items[1] = {{4, 0, "Port 1"}};
        k852_be_nic_ops o{1, 1, items, 0, no_counters, nullptr, nullptr, nullptr, nullptr, nullptr};
        if (k852_be_nic_init(be, &o) != 0) {
          state.SkipWithError("no remote interface server");
          return;
        }
        std::vector<int> tools;
        bool attached = true;
        // Stops at the first tool that fails. Its socket is in the list all the same, so the loop
        // at the end closes it too.
        for (int i = 0; i < peers && attached; ++i) {
          int s = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
          // Each tool has its own address: with four of them, host_ip(10) to host_ip(13).
          bsd_sockaddr_in a = bsd_sockaddr_in_of(testenv::host_ip(10 + uint32_t(i)), 0);
          bsd_sockaddr_in to = bsd_sockaddr_in_of(host, kDevPort);
          attached = bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) == 0 &&
                     bsd_connect(s, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to) == 0;
          tools.push_back(s);
          rtems_task_wake_after(20);
          k852_nic_req rq{0, CNIP_REQ_ALL_SEGS, 0, uint16_t(100 + i), K852_NIC_OP_LOG, 0, 0};
          std::vector<uint8_t> b(K852_NIC_REQ_SIZE);
          k852_nic_req_to_buffer(&rq, b.data(), K852_NIC_REQ_SIZE);
          b.insert(b.end(), {1, 0, 0, 0});
          std::vector<uint8_t> p(20, 0);
          // Computed after the four extra bytes were appended, so that the length field includes
          // them.
          cnip_wr16(p.data(), uint16_t(20 + b.size()));
          p[2] = 1;
          p[3] = K852_PKT_NIC_REQ;
          cnip_wr16(p.data() + 6, k852_vendor_code);
          p.insert(p.end(), b.begin(), b.end());
          uint8_t ack[2 + 64];
          // The acknowledgement begins with its own total length, so 2 bytes are read first and
          // then the rest; a length of 44 leaves 42. It must be consumed in full, or the data
          // messages that follow would be read from the wrong offset.
          attached = attached && bsd_sendto(s, p.data(), p.size(), 0, nullptr, 0) == long(p.size()) &&
                     read_exactly(s, ack, 2) && read_exactly(s, ack + 2, size_t(cnip_rd16(ack)) - 2);
        }
        if (!attached) state.SkipWithError("a tool could not attach");
        const uint8_t frame[12] = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34, 1, 2, 3, 4};
        const uint8_t trailer[6] = {0xAB, 0xCD, 0, 1, 0, 0};
        std::vector<uint8_t> in(kDataMsg * kFrameBurst);
        double cpu = 0;
        for (auto _ : state) {
          if (!attached) break;
          double c0 = cpu_s();
          for (int i = 0; i < kFrameBurst; ++i) k852_be_nic_rcv(be, 0, frame, 12, trailer, 6, nullptr, 0);
          // Every tool receives the full burst, 16 * 48 = 768 bytes. Leaving any unread would
          // count them towards the next iteration.
          for (int s : tools) {
            if (!read_exactly(s, in.data(), in.size())) {
              state.SkipWithError("a data message was lost");
              // The break leaves only the loop over the tools; this flag ends the benchmark loop
              // on its next pass.
              attached = false;
              break;
            }
          }
          cpu += cpu_s() - c0;
        }
        // Counts frames and not copies: with four tools a burst is still 16 items, though 64
        // messages are delivered.
        state.SetItemsProcessed(int64_t(state.iterations()) * kFrameBurst);
        state.counters["cpu_us/frame"] = cpu * 1e6 / double(state.iterations() * kFrameBurst);
        for (int s : tools) libio_close(s);
        k852_be_nic_shutdown(be);
      },
      CNIP_IF_TCP);
}
BENCHMARK(BM_K852NicData)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BaselineTcpFanOut(benchmark::State& state) {
  const int peers = int(state.range(0));
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(l, 8);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> out, in;
  for (int i = 0; i < peers; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // One thread can connect first and accept afterwards, because the kernel completes the
    // connection in the listen backlog. out[i] and in[i] are the two ends of the same connection.
    out.push_back(::accept(l, nullptr, nullptr));
    in.push_back(c);
  }
  std::vector<uint8_t> msg(kDataMsg, 0x5A), buf(kDataMsg * kFrameBurst);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = cpu_s();
    // Sends in the order of a mirror, one message to all connections and then the next. A burst is
    // 768 bytes per connection, little enough to sit in the socket buffers until this same thread
    // reads it.
    for (int i = 0; i < kFrameBurst; ++i) {
      for (int o : out) ::send(o, msg.data(), msg.size(), 0);
    }
    for (int c : in) {
      size_t got = 0;
      // Gathers the burst over as many reads as the stream needs.
      while (got < buf.size()) {
        ssize_t n = ::recv(c, buf.data() + got, buf.size() - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
    }
    cpu += cpu_s() - c0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrameBurst);
  state.counters["cpu_us/frame"] = cpu * 1e6 / double(state.iterations() * kFrameBurst);
  for (int o : out) ::close(o);
  for (int c : in) ::close(c);
  ::close(l);
}
BENCHMARK(BM_BaselineTcpFanOut)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Compares two idle simulated minutes on one board, first with KDISCO and then without. The K852
// back-end runs through both, so the difference between the counters is KDISCO's share.
void BM_KdiscoIdleTick(benchmark::State& state) {
  with_backend([&](uint32_t, k852_bectx*) {
    double with = 0, without = 0;
    for (auto _ : state) {
      kdisco_be_init_cfg c{};
      c.own.device_type = 10;
      kdisco_bectx* kd = nullptr;
      if (kdisco_be_init(&c, &kd) != 0) {
        state.SkipWithError("no KDISCO back-end");
        return;
      }
      double c0 = cpu_s();
      // One simulated minute in ticks, long enough for about 20 of the 3 s ticks.
      rtems_task_wake_after(60000);
      with += cpu_s() - c0;
      // Shut down before the second reading starts, so neither the back-end nor its shutdown
      // counts towards the bare minute.
      kdisco_be_shutdown(kd);
      c0 = cpu_s();
      rtems_task_wake_after(60000);
      without += cpu_s() - c0;
    }
    const double n = double(state.iterations());
    state.counters["cpu_ms/sim_min"] = with * 1000 / n;
    state.counters["bare_cpu_ms/sim_min"] = without * 1000 / n;
  });
}
// A fixed count keeps the library from repeating the case until it has run long enough; three
// iterations are six simulated minutes.
BENCHMARK(BM_KdiscoIdleTick)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
