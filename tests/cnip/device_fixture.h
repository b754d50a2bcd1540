// The CEA-852 device's tests: a board with the system controller and the
// watchdog supervision (the hardware watchdog left unarmed, as under a
// debugger), OSSI up, sockets on a host address of the test process, a
// scripted configuration server on port 1629 of the same board and the
// device on 1628, in fast simulated time.  At the end every message, pool
// reference, timer user and socket must be back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_wdt.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/cnip/cs_standin.h"
#include "tests/support/bytes.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace devtest {

using cniptest::Bytes;
using cstest::CsStandin;
using cstest::Rx;

constexpr uint16_t kDevPort = 1628;
constexpr uint16_t kCsPort = 1629;

inline uint32_t now() { return rtems_clock_ticks_since_boot(); }
inline void sleep_ms(uint32_t ms) { rtems_task_wake_after(ms); }

inline void forget_supervision() {
  while (hwWatchdogList != nullptr) {
    HwWatchdogEntry* next = hwWatchdogList->next;
    std::free(hwWatchdogList);
    hwWatchdogList = next;
  }
  hwWatchdogThread = 0;
  hwWatchdogHwStarted = 0;
  hwWatchdogBoost = 0;
}

// What ended the board.
struct StopSeen {
  bool stopped = false;
  cpu::Stop why = cpu::Stop::Shutdown;
  uint32_t code = 0;
};
inline StopSeen g_stop;
inline void on_stop(cpu::Stop why, uint32_t code) {
  if (!g_stop.stopped) g_stop = {true, why, code};
}

// Opstate values the callback got, in order.
inline std::vector<uint32_t> g_opstates;
inline void opstate_cb(cnip_ccrtr_inst*, uint32_t v, void*) { g_opstates.push_back(v); }

// A board socket of the test, bound to a port of the board's address.
inline int udp_socket(uint16_t port = 0) {
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in a = bsd_sockaddr_in_of(0, port);
  EXPECT_EQ(bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0);
  return s;
}

inline void send_bytes(int s, const Bytes& b, uint32_t ip, uint16_t port) {
  bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, port);
  bsd_sendto(s, b.data(), b.size(), 0, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a);
}

inline std::vector<Bytes> drain(int s) {
  std::vector<Bytes> out;
  for (;;) {
    uint8_t buf[2048];
    long n = bsd_recvfrom(s, buf, sizeof buf, BSD_MSG_DONTWAIT, nullptr, nullptr);
    if (n < 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

// A packet: header (size, version 1, type, no extension, vendor) and body.
inline Bytes pkt(uint8_t type, const Bytes& body, uint16_t vendor = 0) {
  Bytes p(20, 0);
  size_t size = 20 + body.size();
  p[0] = uint8_t(size >> 8);
  p[1] = uint8_t(size);
  p[2] = 1;
  p[3] = type;
  p[6] = uint8_t(vendor >> 8);
  p[7] = uint8_t(vendor);
  testbytes::append(p, body);
  return p;
}

inline Bytes req_body(uint16_t id, uint8_t flags = 0, uint8_t seg = 0, uint32_t ip = 0) {
  Bytes b(16, 0);
  b[4] = flags;
  cnip_wr16(b.data() + 5, id);
  b[7] = seg;
  cnip_wr32(b.data() + 12, ip);
  return b;
}

inline Bytes ack_body(uint8_t reason, uint16_t id = 0) {
  Bytes b(8, 0);
  b[4] = reason;
  cnip_wr16(b.data() + 5, id);
  return b;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bsp_reset_modules();
    host_ = testenv::use_own_network();
    forget_supervision();
    g_opstates.clear();
    g_stop = {};
  }
  void TearDown() override {
    bsdnet_sockets_reset();
    bsdnet_stats_clear();
    bsp_reset_modules();
    forget_supervision();
    arm_dbg_mask = 0;
  }
  // Runs the body on the board; the stand-in CS is open on port 1629.
  void run(const std::function<void()>& body) {
    cpu::set_stop_hook(on_stop);
    testenv::run_in_executive([&] {
      hw::sysctl::attach();
      hw::wdt::attach();
      ASSERT_EQ(qn7k_clk_init(4000000), 0);
      arm_dbg_mask = ARM_DBG_DCC;  // the hardware watchdog stays unarmed
      ossiRtcCb = nullptr;
      ossiInitialized = 1;
      ++ossiThreadCnt;  // the test's task
      cs_.reset();
      ASSERT_TRUE(cs_.open(host_, kCsPort));
      body();
      cs_.close();
      sleep_ms(100);
      EXPECT_EQ(cnip_msg_alloc_cnt, 0u) << "messages left in use";
      EXPECT_EQ(pool_users, 0) << "pool references left";
      EXPECT_EQ(rto_users, 0u) << "timer service users left";
      EXPECT_EQ(bsdnet_sockets_open(), 0u) << "sockets left open";
    });
    cpu::set_stop_hook(nullptr);
    ossiInitialized = 0;
    ossiThreadCnt = 0;
    ossiExecSyncWait = 0;
  }
  cnip_ccrtr_init_cfg cfg(uint32_t flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS) const {
    cnip_ccrtr_init_cfg c{};
    c.ip = host_;
    c.port = kDevPort;
    c.flags = flags;
    c.cs_ip = host_;
    c.cs_port = kCsPort;
    return c;
  }
  cnip_ccrtr_inst* start(const cnip_ccrtr_init_cfg& c, int32_t number = 0) {
    cnip_ccrtr_inst* h = nullptr;
    ossiInitialized = 1;
    EXPECT_EQ(cnip_ccrtr_init(number, &c, &h), 0);
    return h;
  }
  cnip_ccrtr_inst* start() { return start(cfg()); }
  void stop(cnip_ccrtr_inst* h) { EXPECT_EQ(cnip_ccrtr_shutdown(h), 0); }
  // Waits (simulated time) until the device is in the state.
  // What was sent or posted is taken in first.
  bool wait_state(cnip_ccrtr_inst* h, uint32_t state, uint32_t ms = 5000) {
    sleep_ms(5);
    for (uint32_t t = 0; t < ms; t += 5) {
      if (h->state == state) return true;
      sleep_ms(5);
    }
    return h->state == state;
  }
  // Starts a device and lets it register with the stand-in.
  cnip_ccrtr_inst* registered(uint32_t flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS) {
    cnip_ccrtr_inst* h = start(cfg(flags));
    EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE)) << cnip_ccrtr_state_name(h->state);
    return h;
  }
  // Points the device at a CS (it registers there).
  void set_cs(cnip_ccrtr_inst* h, uint32_t ip, uint16_t port) {
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    dc.cs_ip = ip;
    dc.cs_port = port;
    ASSERT_EQ(cnip_ccrtr_config_set(h, &dc), 0);
  }
  cnip_addr dev() const { return cnip_addr{host_, kDevPort, 0}; }
  cnip_cm cm_of(cnip_ccrtr_inst* h) {
    cnip_cm cm{};
    EXPECT_EQ(cnip_ccrtr_cm_get(h, &cm), 0);
    return cm;
  }
  cnip_stat stat_of(cnip_ccrtr_inst* h, uint32_t flags = 0) {
    cnip_stat st{};
    EXPECT_EQ(cnip_ccrtr_stat_get(h, &st, flags), 0);
    return st;
  }
  uint32_t host_ = 0;
  CsStandin cs_;
};

// A fake member somewhere on the network (never reached).
inline cnip_addr far_member(int i) { return cnip_addr{0x0A010000u + uint32_t(i), 1628, 0}; }

}  // namespace devtest
