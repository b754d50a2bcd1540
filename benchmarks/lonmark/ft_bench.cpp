// LonMark file transfer between two board processes (the test board
// program tests/system/lonmark_board.cpp, paced to the wall clock): board
// B's initiator copies board A's "Alarm Log" (8704 bytes: 272 data packets
// of 32 bytes and an empty one, in windows of six) into a file of its own.
//
//   BM_CopyBetweenBoards/<bit rate>  one copy per iteration, on an unpaced
//                          channel (0: frames cross at once) and on one paced
//                          at 78125 bit/s; raw_B/s is that channel's raw rate
//                          (bit rate / 8) for the bytes/s beside it
//   BM_BareWindows         the host's baseline: the same 8704 bytes as
//                          datagrams of a header and 32 bytes from one process
//                          to another over a Unix datagram socket pair, in
//                          windows of six, each window answered
//
// Counters: bytes_per_second (wall), packets per copy, cpu_us/packet of both
// processes together (the boards' CPU from the host's accounting).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kFileBytes = 8704;
constexpr uint32_t kPackets = kFileBytes / 32 + 1;

// A process's CPU time so far, in ns (the scheduler's own account).
uint64_t cpu_ns_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

uint64_t own_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Board {
  testenv::BoardProcess p;
  std::string dir;
};

bool await(Board* b, size_t from, const std::string& text, int ms) {
  for (int waited = 0; b->p.output().find(text, from) == std::string::npos; waited += 10) {
    if (waited >= ms) return false;
    b->p.run_for(10);
  }
  return true;
}

bool run(Board* b, const std::string& line, const std::string& wait = "\nok") {
  const size_t from = b->p.output().size();
  b->p.send(line + "\n");
  return await(b, from, wait, 20000);
}

bool start(Board* b, const std::string& name, const std::string& mac, const std::string& channel, int64_t rate) {
  b->dir = testenv::fresh_state_dir("ftb-" + name);
  return b->p.start(LONMARK_BOARD,
                    {"--state", b->dir, "--set", "mac=" + mac, "--set", "port1_channel=" + channel, "--set",
                     "port2_channel=" + channel + "-" + name, "--set", "channel_bit_rate=" + std::to_string(rate)}) &&
         b->p.expect("Node is up", 60000);
}

void BM_CopyBetweenBoards(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const std::string channel = "ftb-" + std::to_string(getpid()) + "-" + std::to_string(rate);
  Board a, b;
  bool up = start(&a, "a", "00:0c:4a:00:51:00", channel, rate) && start(&b, "b", "00:0c:4a:00:52:00", channel, rate);
  for (const char* line : {"node 1 1 4B", "addr 0 0104300001000000", "clock 1700000000", "log", "object red 100"}) {
    up = up && run(&a, line);
  }
  for (const char* line : {"node 1 2 4B", "addr 0 0128300001000000", "object mem 200", "initiator 1 1 100"}) {
    up = up && run(&b, line);
  }
  if (!up) {
    state.SkipWithError("the boards did not start");
    return;
  }
  uint64_t cpu = 0, copies = 0;
  for (auto _ : state) {
    const size_t from = b.p.output().size();
    const uint64_t cpu0 = cpu_ns_of(a.p.pid()) + cpu_ns_of(b.p.pid());
    const auto t0 = Clock::now();
    b.p.send("copy 4 0\n");
    // The line that ends the copy, whole.
    const bool ended = await(&b, from, "fti done", 120000) && await(&b, b.p.output().find("fti done", from), "\n", 5000);
    if (!ended || b.p.output().find("fti done 0", from) == std::string::npos) {
      std::fprintf(stderr, "ft_bench: %s\n", b.p.output().substr(from).c_str());
      state.SkipWithError("a copy did not end well");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += cpu_ns_of(a.p.pid()) + cpu_ns_of(b.p.pid()) - cpu0;
    ++copies;
  }
  state.SetBytesProcessed(int64_t(copies * kFileBytes));
  state.counters["packets"] = kPackets;
  state.counters["raw_B/s"] = double(rate) / 8;
  state.counters["cpu_us/packet"] = copies ? double(cpu) / 1e3 / double(copies * kPackets) : 0;
}
BENCHMARK(BM_CopyBetweenBoards)->Arg(0)->Arg(78125)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareWindows(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    uint8_t buf[64];
    for (;;) {
      const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0) _exit(0);
      if ((buf[0] & 0x0F) == 5 || n < 33) {
        const uint8_t answer = uint8_t((buf[0] & 0x0F) + 1);
        send(sv[1], &answer, 1, 0);
      }
    }
  }
  close(sv[1]);
  uint64_t cpu = 0, copies = 0;
  uint8_t packet[33] = {};
  for (auto _ : state) {
    const uint64_t cpu0 = own_cpu_ns() + cpu_ns_of(child);
    const auto t0 = Clock::now();
    uint8_t window = 0;
    for (uint32_t k = 0; k < kPackets; ++k) {
      packet[0] = uint8_t(window | k % 6);
      const size_t n = k + 1 == kPackets ? 1 : sizeof packet;
      send(sv[0], packet, n, 0);
      if (k % 6 == 5 || k + 1 == kPackets) {
        uint8_t answer = 0;
        recv(sv[0], &answer, 1, 0);
        window = uint8_t(window + 16);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu += own_cpu_ns() + cpu_ns_of(child) - cpu0;
    ++copies;
  }
  close(sv[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  state.SetBytesProcessed(int64_t(copies * kFileBytes));
  state.counters["packets"] = kPackets;
  state.counters["cpu_us/packet"] = copies ? double(cpu) / 1e3 / double(copies * kPackets) : 0;
}
BENCHMARK(BM_BareWindows)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
