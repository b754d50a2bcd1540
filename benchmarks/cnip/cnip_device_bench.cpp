// The CEA-852 device against the scripted configuration server on one
// board, beside the host work it compares with.
//
//   BM_DeviceToIdle/<members>    a volatile device started in a channel of
//       4, 32 or 128 members (each with its CR) until it is IDLE: the DC,
//       the CM and every other member's CR fetched; then shut down.  sim_ms: the board's simulated time from the start to the
//       opstate callback's "registered".
//   BM_BaselineUdpExchanges/<members>  as many request/answer round trips
//       of the same sizes between two bare host sockets
//   BM_OwnCrRebuild              one CRI of 11 changed and the own CR
//       rebuilt: 11 CRIs of the same 16 domains (different subnet masks)
//       merged, encoded and compared with the CR before
//   BM_BaselineCrCopy            memcpy and memcmp of the encoded CR
//   BM_ConfigGetRoundTrip        cnip_ccrtr_config_get on an idle device:
//       the request to the owner thread and back
//   BM_BaselineDcCopy            copying the DC record
//
// CPU time is the process's: the board's CPU thread runs every task and its
// socket calls.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_wdt.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/cnip/cs_standin.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

// The rebuild of the own CR, as the owner thread calls it.
int cnip_ccrtr_update_cr_pkt(cnip_ccrtr_inst* inst);

namespace {

constexpr uint16_t kDevPort = 1628;
constexpr uint16_t kCsPort = 1629;
constexpr int kDomains = 16;

cnip_addr far_member(int i) { return cnip_addr{0x0A010000u + uint32_t(i), 1628, 0}; }

void forget_supervision() {
  while (hwWatchdogList != nullptr) {
    HwWatchdogEntry* next = hwWatchdogList->next;
    std::free(hwWatchdogList);
    hwWatchdogList = next;
  }
  hwWatchdogThread = 0;
  hwWatchdogHwStarted = 0;
  hwWatchdogBoost = 0;
}

// Runs the body on a board with the stand-in open on port 1629.
void on_board(const std::function<void(uint32_t host, cstest::CsStandin& cs)>& body) {
  bsp_reset_modules();
  uint32_t host = testenv::use_own_network();
  forget_supervision();
  testenv::run_in_executive([&] {
    hw::sysctl::attach();
    hw::wdt::attach();
    qn7k_clk_init(4000000);
    arm_dbg_mask = ARM_DBG_DCC;  // the hardware watchdog stays unarmed
    ossiRtcCb = nullptr;
    ossiInitialized = 1;
    ++ossiThreadCnt;
    cstest::CsStandin cs;
    cs.reset();
    if (cs.open(host, kCsPort)) body(host, cs);
    cs.close();
    rtems_task_wake_after(100);
  });
  ossiInitialized = 0;
  ossiThreadCnt = 0;
  ossiExecSyncWait = 0;
  bsdnet_sockets_reset();
  bsp_reset_modules();
  forget_supervision();
  arm_dbg_mask = 0;
}

cnip_ccrtr_inst* start_device(uint32_t host) {
  cnip_ccrtr_init_cfg c{};
  c.ip = host;
  c.port = kDevPort;
  c.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS | CNIP_IF_NO_SHDN_CR;
  c.cs_ip = host;
  c.cs_port = kCsPort;
  cnip_ccrtr_inst* h = nullptr;
  ossiInitialized = 1;
  return cnip_ccrtr_init(0, &c, &h) == 0 ? h : nullptr;
}

// The simulated time at which the device last became registered.
uint64_t g_registered_ns = 0;
void on_opstate(cnip_ccrtr_inst*, uint32_t v, void*) {
  if (v == CNIP_OPSTATE_REGISTERED) g_registered_ns = cpu::now_ns();
}

bool wait_idle(cnip_ccrtr_inst* h) {
  for (int t = 0; t < 60000 && h->state != CNIP_ST_IDLE; ++t) rtems_task_wake_after(1);
  return h->state == CNIP_ST_IDLE;
}

// A CRI of one node id and the 16 domains, subnet s of slot k routed.
cnip_cri slot_cri(int k) {
  cnip_cri cri{};
  uint8_t nid[6] = {0x80, 1, 2, 3, 4, uint8_t(k)};
  cri_nid_add(&cri, nid);
  for (int d = 0; d < kDomains; ++d) {
    uint8_t id[6] = {uint8_t(d + 1), 0x11, 0x22, 0x33, 0x44, 0x55};
    cri_dom_add(&cri, 6, id, 0, 0);
    cri.doms[d].subnet_mask[k] = 0x01;
    cri_sn_add(&cri, uint8_t(k + 1), uint8_t(d + 1), d, 0);
  }
  return cri;
}

void BM_DeviceToIdle(benchmark::State& state) {
  int members = int(state.range(0));
  on_board([&](uint32_t host, cstest::CsStandin& cs) {
    double sim_ns = 0;
    for (auto _ : state) {
      cs.members.clear();
      for (int i = 1; i < members; ++i) {
        cs.add_member(far_member(i), 0x500, cstest::cr_body(0x500, far_member(i), 2, 1));
      }
      uint64_t t0 = cpu::now_ns();
      g_registered_ns = 0;
      cnip_ccrtr_inst* h = start_device(host);
      if (h != nullptr) cnip_cc_register_opstate_cb(h, on_opstate, nullptr);
      if (h == nullptr || !wait_idle(h) || g_registered_ns == 0) {
        state.SkipWithError("the device did not reach IDLE");
        if (h != nullptr) cnip_ccrtr_shutdown(h);
        break;
      }
      sim_ns += double(g_registered_ns - t0);
      cnip_ccrtr_shutdown(h);
    }
    state.counters["sim_ms"] = benchmark::Counter(sim_ns / 1e6, benchmark::Counter::kAvgIterations);
  });
}
BENCHMARK(BM_DeviceToIdle)->Arg(4)->Arg(32)->Arg(128)->MeasureProcessCPUTime()->UseRealTime();

int host_udp(uint32_t ip) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

sockaddr_in name_of(int s) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  return a;
}

// The device's exchanges: registration and DC, CM request and the CM, one
// CR request and CR per other member.
void BM_BaselineUdpExchanges(benchmark::State& state) {
  int members = int(state.range(0));
  uint32_t ip = testenv::host_ip(2);
  int a = host_udp(ip), b = host_udp(ip);
  sockaddr_in to_b = name_of(b), to_a = name_of(a);
  std::vector<uint8_t> req(36, 0x5A), big(36 + 12 * size_t(members), 0x5A), cr(28 + 6 + 12 + 144 + 20, 0x5A),
      in(2048);
  auto exchange = [&](const std::vector<uint8_t>& q, const std::vector<uint8_t>& r) {
    ::sendto(a, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to_b), sizeof to_b);
    benchmark::DoNotOptimize(::recv(b, in.data(), in.size(), 0));
    ::sendto(b, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a);
    benchmark::DoNotOptimize(::recv(a, in.data(), in.size(), 0));
  };
  for (auto _ : state) {
    exchange(cr, cr);    // registration, DC
    exchange(req, big);  // the CM
    for (int i = 1; i < members; ++i) exchange(req, cr);
  }
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_BaselineUdpExchanges)->Arg(4)->Arg(32)->Arg(128)->MeasureProcessCPUTime()->UseRealTime();

void BM_OwnCrRebuild(benchmark::State& state) {
  on_board([&](uint32_t host, cstest::CsStandin& cs) {
    cs.hook = [](const cstest::Rx&) { return true; };  // the device stays in WAIT_DC
    cnip_ccrtr_inst* h = start_device(host);
    if (h == nullptr) {
      state.SkipWithError("no device");
      return;
    }
    cnip_cc_cri_lock(h);  // the owner thread does not rebuild on its own
    std::vector<cnip_cri> cris;
    int slots[CNIP_CCRTR_CRI_SLOTS];
    for (int k = 0; k < CNIP_CCRTR_CRI_SLOTS; ++k) {
      cris.push_back(slot_cri(k));
      slots[k] = cnip_cc_cri_register(h);
      cnip_cc_cri_set(h, slots[k], &cris[size_t(k)]);
    }
    cnip_ccrtr_update_cr_pkt(h);
    int changed = 0;
    for (auto _ : state) {
      cris[0].doms[0].subnet_mask[31] ^= 0x80;
      cnip_cc_cri_set(h, slots[0], &cris[0]);
      changed += cnip_ccrtr_update_cr_pkt(h) > 0 ? 1 : 0;
    }
    if (changed != int(state.iterations())) state.SkipWithError("a rebuild saw no change");
    state.counters["cr_bytes"] = double(cnip_calc_cr_pkt_size(&h->own_cr));
    state.counters["domains"] = double(h->own_cr.cri.dom_cnt);
    for (cnip_cri& c : cris) cri_clear(&c);
    cnip_cc_cri_unlock(h);
    cnip_ccrtr_shutdown(h);
  });
}
BENCHMARK(BM_OwnCrRebuild);

void BM_BaselineCrCopy(benchmark::State& state) {
  // The merged CR: 11 node ids, 176 items, 16 domains.
  size_t bytes = 28 + 6 * 11 + 6 * 11 * kDomains + 72 * kDomains;
  std::vector<uint8_t> a(bytes, 0x5A), b(bytes, 0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), bytes));
    benchmark::ClobberMemory();
  }
  state.counters["cr_bytes"] = double(bytes);
}
BENCHMARK(BM_BaselineCrCopy);

void BM_ConfigGetRoundTrip(benchmark::State& state) {
  on_board([&](uint32_t host, cstest::CsStandin&) {
    cnip_ccrtr_inst* h = start_device(host);
    if (h == nullptr || !wait_idle(h)) {
      state.SkipWithError("the device did not reach IDLE");
      if (h != nullptr) cnip_ccrtr_shutdown(h);
      return;
    }
    cnip_dc dc{};
    double sim_ns = 0;
    for (auto _ : state) {
      uint64_t t0 = cpu::now_ns();
      if (cnip_ccrtr_config_get(h, &dc) != 0) {
        state.SkipWithError("no answer");
        break;
      }
      sim_ns += double(cpu::now_ns() - t0);
    }
    state.counters["sim_us"] = benchmark::Counter(sim_ns / 1e3, benchmark::Counter::kAvgIterations);
    cnip_ccrtr_shutdown(h);
  });
}
BENCHMARK(BM_ConfigGetRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

void BM_BaselineDcCopy(benchmark::State& state) {
  cnip_dc a{}, b{};
  a.datetime = 1;
  for (auto _ : state) {
    std::memcpy(&b, &a, sizeof a);
    benchmark::DoNotOptimize(b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineDcCopy);

}  // namespace

BENCHMARK_MAIN();
