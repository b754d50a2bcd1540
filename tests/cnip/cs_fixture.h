// The configuration server's tests: a board with its flash mounted (the
// server's stores) and the board's clock set, the server started on an
// address of the test process, and scripted members: board sockets on
// addresses of their own (127.a.b.x), each with a receive task that logs
// every packet with its tick and can answer like a CEA-852 device (DC
// request -> DC, DC -> ACK, CR request -> CR).  Packets are built with the
// stack's codecs.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <md5.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_cs_nvctx.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/media/landir.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/cnip_testutil.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace cstest {

using cniptest::Bytes;

// 2026-01-01 00:00:00 UTC in seconds since 1970, and as a CEA-852 datetime.
constexpr uint32_t kEpoch1970 = 1767225600u;
constexpr uint32_t kEpoch = kEpoch1970 + 2208988800u;

inline uint32_t ticks() { return rtems_clock_ticks_since_boot(); }
inline void sleep_ms(uint32_t ms) { rtems_task_wake_after(ms); }

// A test address 127.a.b.last (host order).
inline uint32_t addr(uint8_t last) { return testenv::host_ip(last); }

// ---------------------------------------------------------------- packets

struct Pkt {
  uint32_t tick = 0;
  cnip_addr from{};
  Bytes bytes;
  uint8_t type() const { return bytes.size() > 3 ? bytes[3] : 0; }
  int ext() const { return bytes.size() > 4 ? 4 * bytes[4] : 0; }
  Bytes payload() const {
    size_t at = size_t(20 + ext());
    size_t size = bytes.size() >= 2 ? size_t(cnip_rd16(bytes.data())) : 0;
    if (size > bytes.size()) size = bytes.size();
    return at <= size ? Bytes(bytes.begin() + long(at), bytes.begin() + long(size)) : Bytes{};
  }
  uint16_t vendor() const { return bytes.size() > 7 ? cnip_rd16(bytes.data() + 6) : 0; }
  bool has_nat() const { return ext() >= 12; }
};

// The bytes of a message (freed); an extension header is kept.
inline Bytes take(cnip_msg* m) {
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return {};
  Bytes b = cniptest::packet(m);
  cnip_free_msg(m);
  return b;
}

inline Bytes with_nat(cnip_msg* m, uint32_t priv_ip, uint32_t pub_ip, uint16_t priv_port) {
  cnip_exthdr_nat nat{priv_ip, pub_ip, priv_port, 0};
  EXPECT_EQ(cnip_msg_add_exthdr_nat(&nat, m), 0);
  return take(m);
}

inline cnip_dc make_dc(uint32_t ip, uint16_t port, uint32_t datetime, const char* name,
                       std::initializer_list<uint8_t> nid = {}) {
  cnip_dc dc{};
  dc.datetime = datetime;
  dc.ip = ip;
  dc.port = port;
  dc.nid_len = uint16_t(nid.size());
  std::copy(nid.begin(), nid.end(), dc.nid);
  std::snprintf(dc.name, sizeof dc.name, "%s", name);
  return dc;
}

inline Bytes dc_packet(const cnip_dc& dc, uint8_t type) { return take(cnip_alloc_dc_devreg(&dc, type)); }

inline Bytes ack_packet(uint8_t reason, uint16_t req_id = 0) {
  cnip_ack a{0, reason, 0, req_id};
  return take(cnip_alloc_acknowledge(&a));
}

inline Bytes cr_packet(uint32_t datetime, uint32_t ip, uint16_t port, const uint8_t* nid = nullptr) {
  cnip_cr cr{};
  cr.datetime = datetime;
  cr.ucast_ip = ip;
  cr.ucast_port = port;
  if (nid != nullptr) cri_nid_add(&cr.cri, nid);
  Bytes b = take(cnip_alloc_cr_response(&cr));
  cri_clear(&cr.cri);
  return b;
}

inline Bytes request_packet(uint8_t type, uint16_t req_id, uint8_t seg = 0, uint8_t flags = CNIP_REQ_ALL_SEGS,
                            uint32_t ip = 0, uint16_t port = 0, uint32_t datetime = kEpoch) {
  cnip_req r{datetime, flags, seg, req_id, 0, ip, port, 0};
  return take(cnip_alloc_request(&r, type));
}

// ---------------------------------------------------------------- a scripted member

class Peer {
 public:
  // How the member answers, each a switch.
  bool answer_dc_req = false;  // DC request -> DC response with its DC
  bool answer_dc = false;      // DC from the server -> ACK
  uint8_t ack_reason = 0;
  bool answer_cr_req = false;  // CR request -> CR
  bool nat_header = false;     // every packet carries the NAT header
  cnip_dc dc{};                // what it registers with
  uint32_t cr_datetime = kEpoch;
  uint8_t nid[6] = {};
  uint32_t cr_ip = 0;          // the address its CR names (0: its socket's)
  uint32_t priv_ip = 0;        // with a NAT header: its private address and port
  uint16_t priv_port = 0;
  const uint8_t* secret = nullptr;  // every packet carries a digest with it
  std::function<bool(Peer&, const Pkt&)> script;  // first say; true: handled

  Peer(uint32_t ip, uint16_t port) : ip_(ip), port_(port) {
    sock_ = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(ip, port);
    bound_ = bsd_bind(sock_, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) == 0;
    EXPECT_TRUE(bound_) << "bind " << std::hex << ip << ":" << std::dec << port;
    bsd_socklen_t l = sizeof a;
    bsd_getsockname(sock_, reinterpret_cast<bsd_sockaddr*>(&a), &l);
    port_ = bsd_ntohs(a.sin_port);
    dc = make_dc(ip, port_, kEpoch, "");
    EXPECT_EQ(rtems_semaphore_create(rtems_build_name('P', 'E', 'E', 'R'), 0, RTEMS_COUNTING_SEMAPHORE, 0, &done_),
              RTEMS_SUCCESSFUL);
    rtems_id id = 0;
    EXPECT_EQ(rtems_task_create(rtems_build_name('P', 'E', 'E', 'R'), 60, 16384, RTEMS_PREEMPT, 0, &id),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_start(id, &Peer::task, reinterpret_cast<rtems_task_argument>(this)), RTEMS_SUCCESSFUL);
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void stop() {
    if (sock_ < 0) return;
    // Wakes the receive task with a datagram of one byte.
    stopping_ = true;
    int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
    bsd_sockaddr_in a = bsd_sockaddr_in_of(ip_, port_);
    uint8_t b = 0;
    bsd_sendto(s, &b, 1, 0, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a);
    rtems_semaphore_obtain(done_, RTEMS_WAIT, 5000);
    libio_close(s);
    libio_close(sock_);
    rtems_semaphore_delete(done_);
    sock_ = -1;
  }

  uint32_t ip() const { return ip_; }
  uint16_t port() const { return port_; }
  cnip_addr address() const { return {ip_, port_, 0}; }

  void send(Bytes pkt, cnip_addr to) {
    if (nat_header && pkt.size() >= 20 && pkt[4] == 0) {
      // Insert the 12-byte NAT extension header.
      Bytes ext(12, 0);
      cnip_wr32(ext.data(), priv_ip);
      cnip_wr32(ext.data() + 4, ip_);
      cnip_wr16(ext.data() + 8, priv_port);
      pkt.insert(pkt.begin() + 20, ext.begin(), ext.end());
      pkt[4] = 3;
      cnip_wr16(pkt.data(), uint16_t(cnip_rd16(pkt.data()) + 12));
    }
    if (secret != nullptr && pkt.size() >= 20) {
      pkt[5] |= 0x20;
      uint8_t zero[16] = {};
      MD5_CTX ctx;
      MD5Init(&ctx);
      MD5Update(&ctx, pkt.data(), pkt.size());
      MD5Update(&ctx, zero, sizeof zero);
      MD5Update(&ctx, secret, 16);
      uint8_t d[16];
      MD5Final(d, &ctx);
      pkt.insert(pkt.end(), d, d + 16);
    }
    bsd_sockaddr_in a = bsd_sockaddr_in_of(to.ip, to.port);
    EXPECT_EQ(bsd_sendto(sock_, pkt.data(), pkt.size(), 0, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a),
              long(pkt.size()));
  }

  // The packets of a type received so far.
  std::vector<Pkt> of(uint8_t type) const {
    std::vector<Pkt> out;
    for (const Pkt& p : log) {
      if (p.type() == type) out.push_back(p);
    }
    return out;
  }
  size_t count(uint8_t type) const { return of(type).size(); }
  std::vector<uint32_t> times(uint8_t type, uint32_t since = 0) const {
    std::vector<uint32_t> out;
    for (const Pkt& p : log) {
      if (p.type() == type) out.push_back((p.tick - since + 500) / 1000);
    }
    return out;
  }

  // Registration with the server: a DEVREG with its DC.
  void register_at(cnip_addr to) { send(dc_packet(dc, CNIP_PKT_DEVREG), to); }

  std::vector<Pkt> log;
  cnip_addr server{};  // where its answers go (the last packet's sender)

 private:
  static void task(rtems_task_argument arg) {
    auto* p = reinterpret_cast<Peer*>(arg);
    p->run();
    rtems_semaphore_release(p->done_);
    rtems_task_delete(RTEMS_SELF);
  }

  void run() {
    static uint8_t scratch[2048];
    for (;;) {
      bsd_sockaddr_in from{};
      bsd_socklen_t fl = sizeof from;
      long n = bsd_recvfrom(sock_, scratch, sizeof scratch, 0, reinterpret_cast<bsd_sockaddr*>(&from), &fl);
      if (n <= 1 && stopping_) return;
      if (n < 20) continue;
      Pkt p;
      p.tick = ticks();
      p.from = {bsd_ntohl(from.sin_addr.s_addr), bsd_ntohs(from.sin_port), 0};
      p.bytes.assign(scratch, scratch + n);
      log.push_back(p);
      server = p.from;
      if (script && script(*this, p)) continue;
      react(p);
    }
  }

  void react(const Pkt& p) {
    Bytes body = p.payload();
    switch (p.type()) {
      case CNIP_PKT_DC_REQ:
        if (answer_dc_req) send(dc_packet(dc, CNIP_PKT_DC), p.from);
        break;
      case CNIP_PKT_DC:
        if (answer_dc) {
          cnip_dc got{};
          cnip_buffer_to_dc(body.data(), int(body.size()), &got);
          send(ack_packet(ack_reason), p.from);
        }
        break;
      case CNIP_PKT_CR_REQ:
        if (answer_cr_req) {
          send(cr_packet(cr_datetime, cr_ip != 0 ? cr_ip : ip_, port_, nid), p.from);
        }
        break;
      default:
        break;
    }
  }

  uint32_t ip_;
  uint16_t port_;
  int sock_ = -1;
  bool bound_ = false;
  volatile bool stopping_ = false;
  rtems_id done_ = 0;
};

// A member that takes part: answers DC requests, DCs and CR requests.
inline void make_device(Peer& p, const char* name = "", std::initializer_list<uint8_t> nid = {}) {
  p.answer_dc_req = true;
  p.answer_dc = true;
  p.answer_cr_req = true;
  uint8_t id[6] = {0x04, 0x00, 0x00, uint8_t(p.ip() >> 8), uint8_t(p.ip()), uint8_t(p.port())};
  if (nid.size() == 6) std::copy(nid.begin(), nid.end(), id);
  std::memcpy(p.nid, id, 6);
  p.dc = make_dc(p.ip(), p.port(), kEpoch, name, {id[0], id[1], id[2], id[3], id[4], id[5]});
}

// ---------------------------------------------------------------- many scripted members

// Members on host sockets of the test process (the board has 64
// descriptors): one board task polls them every millisecond and answers
// like the devices above.  For tests with more members than descriptors.
class Hub {
 public:
  struct Member {
    int fd = -1;
    uint32_t ip = 0;
    uint16_t port = 0;
    cnip_dc dc{};
    uint8_t nid[6] = {};
    bool answer = true;  // DC requests, DCs and CR requests
    bool fetch_cm = false;  // a new CM datetime in a DC -> a CM request
    uint32_t cm_dt = 0;     // CM datetime of the last whole CM fetched
    uint32_t cm_count = 0;  // its entries
    uint32_t cr_dt = kEpoch;  // the datetime of the CR it answers with
    // A new CM datetime in a DC -> the CM fetched as devices do that name
    // the list they collect: one segment a request, `pace_ms` after the
    // DC or the segment before, the first naming the DC's CM datetime,
    // every later one the datetime of the list the first segment came
    // from; a segment of another list starts again from that list's first
    // segment.  A member that has wanted a list for 5 s without getting it
    // whole starts again, as after power-on: a DEVREG, and a new CR
    // datetime.
    bool collect_cm = false;
    uint32_t pace_ms = 0;
    uint32_t due = 0;  // tick of the next request; 0: none waits
    bool restart = false;       // set by a test: start again now
    uint32_t restarts = 0;      // the times it started again
    uint32_t lists = 0;         // whole lists it got
    uint32_t fetch_dt = 0;      // the datetime its requests name; 0: no fetch
    uint32_t wanted_since = 0;  // tick since which it wants a list
    uint8_t next_seg = 0;
    Bytes pieces;
    cnip_addr server{};
    std::vector<Pkt> log;
    size_t count(uint8_t type) const {
      size_t n = 0;
      for (const Pkt& p : log) n += p.type() == type;
      return n;
    }
  };

  // n members at 127.a.b.first ... (each on port 1628, or another when
  // that is taken).
  Hub(int n, uint8_t first) {
    for (int i = 0; i < n; ++i) {
      Member m;
      m.ip = addr(uint8_t(first + i));
      m.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(m.ip);
      a.sin_port = htons(0);
      EXPECT_EQ(::bind(m.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t l = sizeof a;
      ::getsockname(m.fd, reinterpret_cast<sockaddr*>(&a), &l);
      m.port = ntohs(a.sin_port);
      uint8_t id[6] = {0x05, 0x00, 0x00, uint8_t(i >> 8), uint8_t(i), 0x01};
      std::memcpy(m.nid, id, 6);
      m.dc = make_dc(m.ip, m.port, kEpoch, "", {id[0], id[1], id[2], id[3], id[4], id[5]});
      members.push_back(m);
    }
    EXPECT_EQ(rtems_semaphore_create(rtems_build_name('H', 'U', 'B', ' '), 0, RTEMS_COUNTING_SEMAPHORE, 0, &done_),
              RTEMS_SUCCESSFUL);
    rtems_id id = 0;
    EXPECT_EQ(rtems_task_create(rtems_build_name('H', 'U', 'B', ' '), 60, 16384, RTEMS_PREEMPT, 0, &id),
              RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_start(id, &Hub::task, reinterpret_cast<rtems_task_argument>(this)), RTEMS_SUCCESSFUL);
  }
  ~Hub() {
    stopping_ = true;
    rtems_semaphore_obtain(done_, RTEMS_WAIT, 5000);
    rtems_semaphore_delete(done_);
    for (Member& m : members) ::close(m.fd);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void send(Member& m, const Bytes& pkt, cnip_addr to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.ip);
    a.sin_port = htons(to.port);
    ::sendto(m.fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ++sent;
    bsdnet_socket_look();
  }

  std::vector<Member> members;
  uint32_t sent = 0;
  uint32_t received = 0;

 private:
  static void task(rtems_task_argument arg) {
    auto* h = reinterpret_cast<Hub*>(arg);
    h->run();
    rtems_semaphore_release(h->done_);
    rtems_task_delete(RTEMS_SELF);
  }
  void run() {
    uint8_t buf[2048];
    while (!stopping_) {
      for (Member& m : members) {
        if (m.restart || (m.collect_cm && m.fetch_dt != 0 && ticks() - m.wanted_since >= 5000)) start_again(m);
        if (m.due != 0 && int32_t(ticks() - m.due) >= 0) {
          m.due = 0;
          send(m, request_packet(CNIP_PKT_CM_REQ, uint16_t(&m - members.data()), m.next_seg, 0, 0, 0, m.fetch_dt),
               m.server);
        }
        for (;;) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          long n = ::recvfrom(m.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n < 0) break;
          if (n < 20) continue;
          ++received;
          Pkt p;
          p.tick = ticks();
          p.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), 0};
          p.bytes.assign(buf, buf + n);
          m.log.push_back(p);
          m.server = p.from;
          if (m.answer) react(m, p);
        }
      }
      rtems_task_wake_after(1);
    }
  }
  void react(Member& m, const Pkt& p) {
    Bytes body = p.payload();
    switch (p.type()) {
      case CNIP_PKT_DC_REQ:
        send(m, dc_packet(m.dc, CNIP_PKT_DC), p.from);
        break;
      case CNIP_PKT_DC: {
        send(m, ack_packet(0), p.from);
        cnip_dc got{};
        cnip_buffer_to_dc(body.data(), int(body.size()), &got);
        if (m.fetch_cm && got.cm_datetime != m.cm_dt) {
          send(m, request_packet(CNIP_PKT_CM_REQ, uint16_t(&m - members.data())), p.from);
        }
        if (m.collect_cm && got.cm_datetime != m.cm_dt && got.cm_datetime != m.fetch_dt) {
          if (m.fetch_dt == 0) m.wanted_since = ticks();
          collect(m, got.cm_datetime, 0);
        }
        break;
      }
      case CNIP_PKT_CR_REQ:
        send(m, cr_packet(m.cr_dt, m.ip, m.port, m.nid), p.from);
        break;
      case CNIP_PKT_CM:
        take_cm(m, body);
        if (m.collect_cm) end_fetch(m);
        break;
      case CNIP_PKT_SEGMENT:
        if (m.collect_cm) {
          collect_segment(m, body);
        } else {
          take_segment(m, body);
        }
        break;
      default:
        break;
    }
  }
  void take_cm(Member& m, const Bytes& body) {
    if (body.size() < 16) return;
    m.cm_dt = cnip_rd32(body.data());
    m.cm_count = cnip_rd16(body.data() + 12);
  }
  // Segments of a CM, in order: the whole body once the last is there.
  void take_segment(Member& m, const Bytes& body) {
    if (body.size() < 8) return;
    uint8_t seg = body[7];
    if (seg == 0) m_pieces_[&m - members.data()].clear();
    Bytes& acc = m_pieces_[&m - members.data()];
    acc.insert(acc.end(), body.begin() + 8, body.end());
    if ((body[4] & CNIP_SEG_LAST) && acc.size() > 20 && acc[3] == CNIP_PKT_CM) {
      take_cm(m, Bytes(acc.begin() + 20 + 4 * acc[4], acc.end()));
    }
  }
  // The request for a segment of the list the member collects.
  void collect(Member& m, uint32_t list_dt, uint8_t seg) {
    m.fetch_dt = list_dt;
    m.next_seg = seg;
    if (seg == 0) m.pieces.clear();
    m.due = ticks() + m.pace_ms;
    if (m.due == 0) m.due = 1;
  }
  void collect_segment(Member& m, const Bytes& body) {
    if (body.size() < 8 || m.fetch_dt == 0 || body[7] != m.next_seg) return;
    const uint32_t dt = cnip_rd32(body.data());
    if (m.next_seg == 0) {
      m.fetch_dt = dt;
    } else if (dt != m.fetch_dt) {
      collect(m, dt, 0);  // a piece of another list: that one from its start
      return;
    }
    m.pieces.insert(m.pieces.end(), body.begin() + 8, body.end());
    if ((body[4] & CNIP_SEG_LAST) == 0) {
      collect(m, m.fetch_dt, uint8_t(m.next_seg + 1));
      return;
    }
    if (m.pieces.size() > 20 && m.pieces[3] == CNIP_PKT_CM) {
      take_cm(m, Bytes(m.pieces.begin() + 20 + 4 * m.pieces[4], m.pieces.end()));
      if (m.cm_dt == m.fetch_dt) end_fetch(m);
    }
  }
  void end_fetch(Member& m) {
    m.fetch_dt = 0;
    m.due = 0;
    m.pieces.clear();
    ++m.lists;
  }
  void start_again(Member& m) {
    m.restart = false;
    ++m.restarts;
    m.cr_dt = kEpoch + 1000 + ++serial_;
    m.cm_dt = 0;
    m.fetch_dt = 0;
    m.due = 0;
    m.pieces.clear();
    if (m.server.ip != 0) send(m, dc_packet(m.dc, CNIP_PKT_DEVREG), m.server);
  }
  std::map<long, Bytes> m_pieces_;
  uint32_t serial_ = 0;
  volatile bool stopping_ = false;
  rtems_id done_ = 0;
};

// ---------------------------------------------------------------- the test

class CsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bsp_reset_modules();
    host_ = testenv::use_own_network();
  }
  void TearDown() override {
    bsdnet_sockets_reset();
    bsdnet_stats_clear();
    bsp_reset_modules();
  }

  // Runs the body on a board with mounted flash and the clock set; every
  // message, pool and timer reference and socket must be back at the end.
  void run(const std::function<void()>& body, const tagtest::BoardSetup& setup = {}) {
    OssiRtcCallback saved = ossiRtcCb;
    testenv::run_in_executive([&] {
      ossiRtcCb = nullptr;
      {
        storetest::StoreBoard board(setup);
        OssiTimeval tv{kEpoch1970, 0};
        _OssiClockSetTOD(&tv);
        body();
        storetest::settle();
      }
      EXPECT_EQ(cnip_msg_alloc_cnt, 0u) << "messages left in use";
      EXPECT_EQ(pool_users, 0) << "pool references left";
      EXPECT_EQ(rto_users, 0u) << "timer service references left";
      EXPECT_EQ(bsdnet_sockets_open(), 0u) << "sockets left open";
    });
    ossiRtcCb = saved;
  }

  // A server on the test's first address; 0 on success.
  int start(cnip_cs_init_cfg cfg = {}) {
    if (cfg.ip == 0) cfg.ip = host_;
    return cnip_cs_init(&cfg, &cs_);
  }
  void stop() {
    if (cs_ != nullptr) {
      EXPECT_EQ(cnip_cs_shutdown(cs_), 0);
    }
    cs_ = nullptr;
  }
  cnip_addr server() const { return {cs_->ip, cs_->port, 0}; }

  // Adds a member for a peer to channel 0; its UID.
  uint32_t add(const Peer& p, uint16_t flags = 0, const char* name = "m", uint32_t chnl = 0) {
    cnip_cs_member_info m{};
    m.ip = p.ip();
    m.port = p.port();
    m.flags = flags;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    EXPECT_EQ(cnip_cs_member_add(cs_, chnl, &m), 0);
    return m.uid;
  }
  cnip_cs_member_info member(uint32_t uid) {
    cnip_cs_member_info m{};
    EXPECT_EQ(cnip_cs_member_get(cs_, uid, &m), 0);
    return m;
  }
  cnip_cs_chnl_info chnl(uint32_t index = 0) {
    cnip_cs_chnl_info c{};
    EXPECT_EQ(cnip_cs_chnl_get(cs_, index, &c), 0);
    return c;
  }
  // The member's state in the owner thread's records (a test looks only
  // while the thread waits).
  const cnip_devctx* dev(uint32_t uid) {
    cnip_chnl* c = nullptr;
    return cnip_cs_access_devctx_uid(cs_, uid, &c);
  }
  cnip_chnl* chnl_rec(uint32_t index = 0) { return cnip_cs_access_chnl(cs_, index); }

  uint32_t host_ = 0;
  cnip_cs_ctx* cs_ = nullptr;
};

}  // namespace cstest
