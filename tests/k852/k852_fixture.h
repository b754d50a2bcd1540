// The K852 back-end's tests: the CEA-852 device registered with the
// scripted configuration server (the device fixture), the back-end started
// on it, and scripted peers (board sockets with a receive task that logs
// every packet with its tick) that play tools and probers.  A test module
// in the back-end's registry sees what the modules are offered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/k852/k852.h"
#include "firmware/k852/k852_be.h"
#include "tests/cnip/cs_fixture.h"
#include "tests/cnip/device_fixture.h"

namespace k852test {

using cniptest::Bytes;
using cstest::Peer;
using cstest::Pkt;

// A K852 packet of the type with the body.
inline Bytes k852_pkt(uint8_t type, const Bytes& body) { return devtest::pkt(type, body, k852_vendor_code); }
inline Bytes req(uint16_t id, uint8_t flags = 0, uint8_t seg = 0) { return devtest::req_body(id, flags, seg); }

// What a module of the test is offered, and what it answers.
struct TestModule {
  std::vector<evqueue_event> seen;
  std::vector<uint8_t> pkt_types;  // of the received packets offered
  std::function<int(k852_bectx*, evqueue_event*)> on;  // null: 0 (not taken)
  static int cb(void* owner, void* event, void* user) {
    auto* m = static_cast<TestModule*>(user);
    auto* ev = static_cast<evqueue_event*>(event);
    m->seen.push_back(*ev);
    if (ev->type == K852_EV_RCV && ev->ptr != nullptr) {
      m->pkt_types.push_back(k852_msg_type(static_cast<const cnip_msg*>(ev->ptr)));
    }
    return m->on ? m->on(static_cast<k852_bectx*>(owner), ev) : 0;
  }
  int count(uint8_t type) const {
    int n = 0;
    for (const evqueue_event& e : seen) n += e.type == type ? 1 : 0;
    return n;
  }
};

class K852Test : public devtest::DeviceTest {
 protected:
  k852_be_init_cfg init_cfg(uint32_t flags = 0) const {
    k852_be_init_cfg c{};
    c.flags = flags;
    c.ip = host_;
    c.port = devtest::kDevPort;
    c.device_id = 10;
    c.platform_id = 7;
    c.fmw_version[0] = 2;
    c.fmw_version[1] = 1;
    c.serial[8] = 5;
    c.vendor_id = 1;
    c.max_log_peers = 4;
    return c;
  }
  k852_bectx* start_be(cnip_ccrtr_inst* h, uint32_t flags = 0) {
    k852_bectx* be = nullptr;
    k852_be_init_cfg c = init_cfg(flags);
    EXPECT_EQ(k852_be_init(h, &c, &be), 0);
    return be;
  }
  void stop_be(k852_bectx* be) { EXPECT_EQ(k852_be_shutdown(be), 0); }
  // Puts a test module into the registry (the owner thread is idle).
  void add_module(k852_bectx* be, TestModule* m) {
    ASSERT_EQ(cnip_mod_register(k852_be_module_ctx(be), &TestModule::cb, m), 0);
  }
  // Waits (simulated time) until the peer has n packets of the type.
  static bool wait_count(const Peer& p, uint8_t type, size_t n, uint32_t ms = 2000) {
    const uint32_t step = ms > 10000 ? 100 : 5;
    for (uint32_t t = 0; t < ms && p.count(type) < n; t += step) devtest::sleep_ms(step);
    return p.count(type) >= n;
  }
};

}  // namespace k852test
