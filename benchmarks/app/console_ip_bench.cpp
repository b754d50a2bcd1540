// The console's IP side on the application's test board (a Brisa that
// serves its channel, fast simulated time).
//
//   BM_ServerMenuList/<members>  the server menu entered, its channel listed
//                                (grouped by NAT router, every fourth
//                                member behind one of eight routers, each
//                                page confirmed) and left: wall_ms and
//                                cpu_us per pass, lines printed.
//   BM_BaselineListFormat/<members>  the same grouping and rows formatted
//                                from a list in memory, without asking the
//                                server for each member.
//   BM_CommTest                  the communications test of 8 members, 4
//                                of them silent: sim_ms (the silent ones'
//                                500 ms each) and wall_ms per test.
//   BM_BaselineUdpRoundTrip      a bare loopback datagram answered by a
//                                host socket: what an answering member
//                                costs underneath.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csmenu.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devstats.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/executive/cpu_model.h"
#include "tests/app/app_fixture.h"

namespace {

using WallClock = std::chrono::steady_clock;
constexpr uint32_t kOwn = 0xC0A801FE;

// Counts the CPU time of the whole process, so a difference of two readings also holds what other
// threads spent meanwhile.
double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double wall_ms() { return std::chrono::duration<double, std::milli>(WallClock::now().time_since_epoch()).count(); }
// Reads the board's simulated clock, which is independent of wall_ms(): a simulated wait may cost
// hardly any wall time.
double sim_ms() { return double(cpu::now_ns()) / 1e6; }

// Console output counted, not kept.
uint64_t g_lines = 0;
// Returns the full size because stdio takes a smaller count as a write error. Text after the last
// newline adds nothing to g_lines.
ssize_t count_lines(void*, const char* buf, size_t size) {
  for (size_t i = 0; i < size; ++i) g_lines += buf[i] == '\n' ? 1 : 0;
  return ssize_t(size);
}

// Swaps the global stdout for a counting stream between on() and off(). The destructor closes the
// stream without putting stdout back, so every on() needs its off() before the Sink goes out of
// scope.
struct Sink {
  FILE* out = nullptr;
  FILE* kept = stdout;
  Sink() {
    cookie_io_functions_t io{};
    io.write = count_lines;
    out = fopencookie(nullptr, "w", io);
  }
  ~Sink() { std::fclose(out); }
  void on() { stdout = out; }
  void off() {
    // The stream is buffered, so the flush has to come before the pass is read off. Otherwise the
    // last lines would be counted, and their cost paid, outside the pass that printed them.
    std::fflush(out);
    stdout = kept;
  }
};

// The state file takes its name from the argument, which keeps the benchmarks apart. It outlives
// the board, and the caller removes it once the run is over.
apptest::Board server_board(const char* name) {
  apptest::Board b;
  b.platform = 7;
  b.backing_file = tavrotest::state_file(name);
  apptest::store_ip_config(b, [](CnipConfigRecord& r) { r.flags |= CNIPCFG_CS; });
  b.write_boot_flash = false;
  return b;
}

// Sets the clock before the product starts. True also means pCsCtx is set, so callers use it
// without a check of their own.
bool start_server() {
  const OssiTimeval t{1798000000, 0};
  _OssiClockSetTOD(&t);
  return apptest::start_product() && pCsCtx != nullptr;
}

uint32_t nat_of(int64_t i) { return i % 4 == 1 ? 0x0A640000u + uint32_t(i % 8) : 0; }

void BM_ServerMenuList(benchmark::State& state) {
  const int64_t members = state.range(0);
  apptest::Board b = server_board("bench-cslist");
  apptest::run(b, [&] {
    if (!start_server()) {
      state.SkipWithError("no server");
      // Leaves only the lambda, so the state file is still removed at the end.
      return;
    }
    for (int64_t i = 1; i < members; ++i) {
      cnip_cs_member_info m{};
      m.ip = 0x0A000000u + uint32_t(i);
      m.port = uint16_t(1628 + i % 4);
      m.nat_ip = nat_of(i);
      std::snprintf(m.name, sizeof m.name, "member-%03d", int(i));
      cnip_cs_member_add(pCsCtx, 0, &m);
    }
    // The list, each of its pages confirmed, and back.
    std::string typed = "l\n";
    // One empty line per 20 members and two more: 256 members give 12 + 2 = 14. All input is
    // queued beforehand because the menu runs on this same thread, which cannot type while it is
    // inside.
    for (int64_t i = 0; i < members / 20 + 2; ++i) typed += "\n";
    typed += "q\n";
    Sink sink;
    double wall = 0, cpu = 0;
    uint64_t passes = 0;
    g_lines = 0;
    for (auto _ : state) {
      apptest::type_on_console(typed);
      // The clocks start after the typing, so wall_ms and cpu_us cover just the menu and the final
      // flush. The library's own time column includes the typing.
      const double w0 = wall_ms(), c0 = cpu_s();
      sink.on();
      UiCSConfigMenu();
      sink.off();
      wall += wall_ms() - w0;
      cpu += cpu_s() - c0;
      ++passes;
    }
    state.counters["wall_ms"] = wall / double(passes);
    state.counters["cpu_us"] = cpu * 1e6 / double(passes);
    state.counters["lines"] = double(g_lines) / double(passes);
  });
  std::remove(b.backing_file.c_str());
}
// With a fixed iteration count the library calls the function once. Left to find a count itself,
// it could repeat the whole board start and member setup for each trial.
BENCHMARK(BM_ServerMenuList)->Arg(256)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BaselineListFormat(benchmark::State& state) {
  const int64_t members = state.range(0);
  std::vector<cnip_cs_member_index_entry> list(static_cast<size_t>(members));
  for (int64_t i = 0; i < members; ++i) {
    list[size_t(i)] = cnip_cs_member_index_entry{0x0A000000u + uint32_t(i), uint16_t(1628 + i % 4), nat_of(i), 0,
                                                 uint32_t(i + 1)};
  }
  // A row comes to 72 characters here (columns of 5, 20, 20 and 18, four gaps of 2, a newline), so
  // 100 per member leaves room. That matters because snprintf returns the untruncated length, and
  // adding it up is right just as long as nothing is cut off.
  std::vector<char> out(static_cast<size_t>(members) * 100);
  for (auto _ : state) {
    // GroupByNatRouter works on the array it is handed, so each pass gets a fresh copy in the
    // original order. The copy is part of the measured time.
    std::vector<cnip_cs_member_index_entry> l = list;
    GroupByNatRouter(l.data(), uint32_t(l.size()));
    size_t at = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      char address[24];
      std::snprintf(address, sizeof address, "%u.%u.%u.%u:%4d", l[i].ip >> 24, (l[i].ip >> 16) & 255,
                    (l[i].ip >> 8) & 255, l[i].ip & 255, int(l[i].port));
      at += size_t(std::snprintf(out.data() + at, out.size() - at, "%-5s  %-20s  %-20s  %-18s  %s\n", "001",
                                 "member", address, "registered", ""));
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BaselineListFormat)->Arg(256);

// A loopback address of this process beside the board's.
uint32_t own_peer(uint32_t second_byte, uint32_t last) {
  // The process id picks the third byte, the same one for 250 ids in a row: 1000 to 1249 give 4,
  // so own_peer(254, 1) is 127.254.4.1.
  const uint32_t key = uint32_t(::getpid());
  return 0x7F000000u | second_byte << 16 | ((key / 250) % 256) << 8 | last;
}

// Runs eight member devices in this process against the board's server, waits until they have
// registered, shuts four down and then times the test. Setup and waiting stay outside the measured
// loop.
void BM_CommTest(benchmark::State& state) {
  apptest::Board b = server_board("bench-comm");
  apptest::run(b, [&] {
    if (!start_server()) {
      state.SkipWithError("no server");
      return;
    }
    std::vector<cnip_ccrtr_inst*> devices;
    for (int i = 0; i < 8; ++i) {
      const uint32_t ip = own_peer(254, uint32_t(1 + i));
      cnip_ccrtr_init_cfg c{};
      c.ip = ip;
      c.port = 1700;
      c.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS;
      c.cs_ip = kOwn;
      c.cs_port = 1629;
      cnip_ccrtr_inst* d = nullptr;
      if (cnip_ccrtr_init(1 + i, &c, &d) != 0) {
        state.SkipWithError("no member device");
        return;
      }
      devices.push_back(d);
      cnip_cs_member_info m{};
      // The server's entry carries the same address and port as the device just created.
      m.ip = ip;
      m.port = 1700;
      std::snprintf(m.name, sizeof m.name, "m%d", i);
      cnip_cs_member_add(pCsCtx, 0, &m);
    }
    cnip_cm cm{};
    // Waits at most 600 times 100 ms, 60 s in all, for a count of 9, one more than the eight
    // devices.
    for (int i = 0; i < 600 && cm.count < 9; ++i) {
      apptest::sleep_ms(100);
      cnip_ccrtr_cm_get(pCnipCtx, &cm);
    }
    // The entries are heap memory that falls to this caller to free. The count lives in cm itself
    // and stays readable afterwards.
    std::free(cm.entries);
    if (cm.count < 9) {
      state.SkipWithError("members did not register");
      return;
    }
    // This has to follow the wait above: a device shut down earlier might never register, and the
    // count would fall short of 9.
    for (int i = 4; i < 8; ++i) cnip_ccrtr_shutdown(devices[size_t(i)]);  // registered, then silent
    Sink sink;
    double sim = 0, wall = 0;
    uint64_t runs = 0;
    for (auto _ : state) {
      const double s0 = sim_ms(), w0 = wall_ms();
      sink.on();
      ConsoleCommTest();
      sink.off();
      sim += sim_ms() - s0;
      wall += wall_ms() - w0;
      ++runs;
    }
    state.counters["sim_ms"] = sim / double(runs);
    state.counters["wall_ms"] = wall / double(runs);
    // Devices 4 to 7 are already shut down, so just the first four are left. It happens inside the
    // lambda, while the board still runs.
    for (int i = 0; i < 4; ++i) cnip_ccrtr_shutdown(devices[size_t(i)]);
  });
  std::remove(b.backing_file.c_str());
}
BENCHMARK(BM_CommTest)->Iterations(3)->Unit(benchmark::kMillisecond);

// One thread plays both ends: a sends 64 bytes, b answers to the sender's address, and a takes the
// answer. No thread switch is needed, which keeps the figure a floor.
void BM_BaselineUdpRoundTrip(benchmark::State& state) {
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Port 0 in the bind lets the kernel choose a free port. Reading the name back puts that port
  // into sa, which the sends below use as their destination.
  socklen_t l = sizeof sa;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&sa), &l);
  char buf[128] = {};
  for (auto _ : state) {
    ::sendto(a, buf, 64, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Socket a is never bound explicitly; its first send gives it a port, and b learns it from
    // here.
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ::sendto(b, buf, 64, 0, reinterpret_cast<sockaddr*>(&from), fl);
    ::recv(a, buf, sizeof buf, 0);
  }
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_BaselineUdpRoundTrip);

}  // namespace

BENCHMARK_MAIN();
