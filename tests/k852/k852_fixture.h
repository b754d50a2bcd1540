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
#include "platform/bsdnet/socket.h"
#include "platform/executive/libio.h"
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

// ---------------------------------------------------------------- a tool on TCP

// A tool connected to the device's port over TCP: what it sends goes on
// the stream, a receive task logs every packet of the stream.
class TcpTool {
 public:
  TcpTool(uint32_t ip, uint32_t to_ip, uint16_t to_port) {
    sock_ = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, 0);
    EXPECT_EQ(bsd_bind(sock_, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a), 0);
    bsd_sockaddr_in to = bsd_sockaddr_in_of(to_ip, to_port);
    connected_ = bsd_connect(sock_, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to) == 0;
    EXPECT_TRUE(connected_);
    bsd_socklen_t l = sizeof a;
    bsd_getsockname(sock_, reinterpret_cast<bsd_sockaddr*>(&a), &l);
    addr_ = cnip_addr{bsd_ntohl(a.sin_addr.s_addr), bsd_ntohs(a.sin_port), 0};
    EXPECT_EQ(rtems_semaphore_create(rtems_build_name('T', 'C', 'P', 'T'), 0, RTEMS_COUNTING_SEMAPHORE, 0, &done_),
              RTEMS_SUCCESSFUL);
    rtems_id id = 0;
    EXPECT_EQ(rtems_task_create(rtems_build_name('T', 'C', 'P', 'T'), 60, 16384, RTEMS_PREEMPT, 0, &id),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_start(id, &TcpTool::task, reinterpret_cast<rtems_task_argument>(this)), RTEMS_SUCCESSFUL);
    // The device's daemon takes the connection.
    devtest::sleep_ms(50);
  }
  ~TcpTool() { close(); }
  TcpTool(const TcpTool&) = delete;
  TcpTool& operator=(const TcpTool&) = delete;

  void close() {
    if (sock_ < 0) return;
    bsd_shutdown(sock_, 2);
    rtems_semaphore_obtain(done_, RTEMS_WAIT, 5000);
    libio_close(sock_);
    rtems_semaphore_delete(done_);
    sock_ = -1;
  }
  void send(const Bytes& pkt) { EXPECT_EQ(bsd_sendto(sock_, pkt.data(), pkt.size(), 0, nullptr, 0), long(pkt.size())); }
  cnip_addr address() const { return addr_; }
  std::vector<Pkt> of(uint8_t type) const {
    std::vector<Pkt> out;
    for (const Pkt& p : log) {
      if (p.type() == type) out.push_back(p);
    }
    return out;
  }
  size_t count(uint8_t type) const { return of(type).size(); }
  bool wait(uint8_t type, size_t n, uint32_t ms = 2000) const {
    for (uint32_t t = 0; t < ms && count(type) < n; t += 5) devtest::sleep_ms(5);
    return count(type) >= n;
  }
  std::vector<Pkt> log;

 private:
  static void task(rtems_task_argument arg) {
    auto* t = reinterpret_cast<TcpTool*>(arg);
    t->run();
    rtems_semaphore_release(t->done_);
    rtems_task_delete(RTEMS_SELF);
  }
  bool read_all(uint8_t* p, size_t n) {
    while (n > 0) {
      long r = bsd_recvfrom(sock_, p, n, 0, nullptr, nullptr);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  void run() {
    for (;;) {
      uint8_t head[2];
      if (!read_all(head, 2)) return;
      const size_t size = cnip_rd16(head);
      if (size < 20) return;
      Pkt p;
      p.tick = rtems_clock_ticks_since_boot();
      p.bytes.resize(size);
      p.bytes[0] = head[0];
      p.bytes[1] = head[1];
      if (!read_all(p.bytes.data() + 2, size - 2)) return;
      log.push_back(p);
    }
  }
  int sock_ = -1;
  bool connected_ = false;
  cnip_addr addr_{};
  rtems_id done_ = 0;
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
