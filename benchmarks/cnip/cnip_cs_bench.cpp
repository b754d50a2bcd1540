// The configuration server with 256 scripted members on loopback (host
// sockets polled by one board task, as tests/cnip/cs_fixture.h's Hub):
//
//   BM_ChannelSetTo256Members  from a CHNL set until every member has
//       acknowledged its new DC and fetched the whole new CM (7 segments);
//       counters: simulated seconds, packets to and from the members, the
//       server's static allocation, host CPU per simulated idle second
//       beside that of the board without the server
//   BM_BaselineHostUdp  the same number of datagrams of the same mean size
//       between two bare host sockets
//
// The server runs as the application starts it: 32 DC buffers, so the
// update goes out in waves of 32 a second.
#include <benchmark/benchmark.h>

#include <ctime>

#include "tests/cnip/cs_fixture.h"

namespace {

using namespace cstest;

constexpr int kMembers = 256;
uint32_t g_packets = 0;  // of the last run, for the baseline
uint32_t g_bytes = 0;

double cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool all_have(const Hub& hub, uint32_t cm_dt) {
  for (const auto& m : hub.members) {
    if (m.cm_dt != cm_dt || m.cm_count != kMembers) return false;
  }
  return true;
}

void BM_ChannelSetTo256Members(benchmark::State& state) {
  testenv::ExecOptions opt;
  opt.priority = 100;
  testenv::run_in_executive(
      [&] {
        bsp_reset_modules();
        uint32_t host = testenv::use_own_network();
        storetest::StoreBoard board;
        OssiTimeval tv{kEpoch1970, 0};
        _OssiClockSetTOD(&tv);
        cnip_cs_init_cfg cfg{};
        cfg.ip = host;
        cfg.max_dcbufs = 32;
        cnip_cs_ctx* cs = nullptr;
        if (cnip_cs_init(&cfg, &cs) != 0 || cnip_cs_chnl_add(cs, "bench") != 0) {
          state.SkipWithError("no server");
          return;
        }
        {
          Hub hub(kMembers, 10);
          for (auto& m : hub.members) {
            m.fetch_cm = true;
            cnip_cs_member_info i{};
            i.ip = m.ip;
            i.port = m.port;
            cnip_cs_member_add(cs, 0, &i);
          }
          cnip_chnl* chnl = cnip_cs_access_chnl(cs, 0);
          for (int s = 0; s < 120 && !all_have(hub, chnl->cm->datetime); ++s) sleep_ms(1000);
          double sim_s = 0, sent = 0, received = 0;
          for (auto _ : state) {
            uint32_t sent0 = hub.sent, recv0 = hub.received;
            uint32_t t0 = ticks();
            cnip_cs_chnl_info c{};
            cnip_cs_chnl_get(cs, 0, &c);
            cnip_cs_chnl_set(cs, 0, &c);
            uint32_t dt = chnl->cm->datetime;
            while (!all_have(hub, dt) && ticks() - t0 < 120000) sleep_ms(10);
            sim_s += double(ticks() - t0) / 1000.0;
            sent += hub.received - recv0;
            received += hub.sent - sent0;
          }
          double n = double(state.iterations());
          state.counters["sim_s"] = sim_s / n;
          state.counters["pkts_to_members"] = sent / n;
          state.counters["pkts_from_members"] = received / n;
          g_packets = uint32_t((sent + received) / n);
          uint64_t bytes = 0, count = 0;
          for (const auto& m : hub.members) {
            for (const Pkt& p : m.log) {
              bytes += p.bytes.size();
              ++count;
            }
          }
          g_bytes = count != 0 ? uint32_t(bytes / count) : 0;
          state.counters["mean_pkt_bytes"] = double(g_bytes);
          cnip_cs_config cc{};
          cnip_cs_config_get(cs, &cc);
          state.counters["static_alloc"] = double(cc.static_alloc);
        }
        // Idle: ten simulated seconds of the configured server alone (the
        // members' poller is gone), beside ten of the board with nothing.
        double c0 = cpu_s();
        sleep_ms(10000);
        state.counters["idle_cpu_ms/sim_s"] = (cpu_s() - c0) * 1000.0 / 10.0;
        cnip_cs_shutdown(cs);
        c0 = cpu_s();
        sleep_ms(10000);
        state.counters["bare_board_cpu_ms/sim_s"] = (cpu_s() - c0) * 1000.0 / 10.0;
        storetest::settle();
        bsdnet_sockets_reset();
      },
      opt);
}
BENCHMARK(BM_ChannelSetTo256Members)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BaselineHostUdp(benchmark::State& state) {
  int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&sa), &l);
  uint32_t n = g_packets != 0 ? g_packets : 3000;
  std::vector<uint8_t> buf(g_bytes != 0 ? g_bytes : 300, 0x5A), in(2048);
  for (auto _ : state) {
    for (uint32_t i = 0; i < n; ++i) {
      ::sendto(a, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::recv(b, in.data(), in.size(), 0);
    }
  }
  state.counters["datagrams"] = double(n);
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_BaselineHostUdp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
