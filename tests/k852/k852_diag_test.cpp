// The diagnostics module: the two phases of a test against scripted peers,
// which answers count, the lock and its endpoint, and a shutdown under a
// running test.
#include "firmware/k852/k852_be_diag.h"
#include "platform/bsdnet/socket_model.h"
#include "tests/k852/k852_fixture.h"

namespace k852test {
namespace {

using devtest::sleep_ms;

// A NAT diagnostics packet: head {sub-code, request id} and the body.
Bytes diag_pkt(uint8_t sub, uint16_t id, const k852_diag_nat& body) {
  // Requests and answers have the same size, and head bytes that are not set below stay zero.
  Bytes b(K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE, 0);
  b[0] = sub;
  cnip_wr16(b.data() + 1, id);
  if (sub == K852_DIAG_NAT_RES) {
    k852_diag_nat_res_to_buffer(&body, b.data() + K852_DIAG_HEAD_SIZE, K852_DIAG_NAT_SIZE);
  } else {
    k852_diag_nat_req_to_buffer(&body, b.data() + K852_DIAG_HEAD_SIZE, K852_DIAG_NAT_SIZE);
  }
  return k852_pkt(K852_PKT_NONAUTH_DIAG, b);
}

struct Request {
  uint16_t id;
  k852_diag_nat body;
};
// Uses EXPECT because a fatal assertion can't be used in a function that returns a value. The
// explicit return then keeps a short payload from being read past its end and yields a zeroed
// request.
Request request_of(const Pkt& p) {
  Bytes b = p.payload();
  Request r{};
  EXPECT_EQ(b.size(), size_t(K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE));
  if (b.size() < size_t(K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE)) return r;
  EXPECT_EQ(b[0], K852_DIAG_NAT_REQ);
  r.id = cnip_rd16(b.data() + 1);
  k852_buffer_to_diag_nat_req(b.data() + K852_DIAG_HEAD_SIZE, K852_DIAG_NAT_SIZE, &r.body);
  return r;
}

// The reply-to ports of the requests a peer got.
std::vector<uint16_t> reply_ports(const Peer& p) {
  std::vector<uint16_t> out;
  for (const Pkt& k : p.of(K852_PKT_NONAUTH_DIAG)) out.push_back(request_of(k).body.second.port);
  return out;
}

// Yields one gap fewer than there are packets, and none for zero or one packet. The unsigned
// subtraction stays right if the tick counter wraps between two packets.
std::vector<uint32_t> gaps(const Peer& p) {
  std::vector<uint32_t> out;
  std::vector<Pkt> v = p.of(K852_PKT_NONAUTH_DIAG);
  for (size_t i = 1; i < v.size(); ++i) out.push_back(v[i].tick - v[i - 1].tick);
  return out;
}

// The return code starts at 1, which no test here expects, so a call that never stored its result
// is noticed.
struct Exec {
  int32_t rc = 1;
  k852_diag_result res{};
  uint32_t took = 0;
};
// Blocks until the diagnostic test is over and measures how long that took.
Exec exec(k852_bectx* be, const Peer& p) {
  Exec e;
  const cnip_addr a = p.address();
  const uint32_t t0 = devtest::now();
  e.rc = k852_be_diag_nat_exec(be, &a, &e.res);
  e.took = devtest::now() - t0;
  return e;
}

// Finds the module by its event callback, because the registry keeps the state behind an untyped
// pointer. Returns null without a registry or when the callback is not in it.
k852_diag_module* module_of(k852_bectx* be) {
  cnip_mod_registry* reg = k852_be_module_ctx(be);
  for (uint32_t i = 0; reg != nullptr && i < reg->count; ++i) {
    if (reg->modules[i].cb == k852_be_diag_process_event) return static_cast<k852_diag_module*>(reg->modules[i].user);
  }
  return nullptr;
}

class Diag : public K852Test {
 protected:
  // A failed init is recorded but the back end is still returned, so the null check in the tests
  // covers just the start.
  k852_bectx* diag_be(cnip_ccrtr_inst* h) {
    k852_bectx* be = start_be(h);
    EXPECT_EQ(k852_be_diag_init(be), 0);
    return be;
  }
};

TEST_F(Diag, APeerIsTestedInTwoPhasesOfFourRequestsHalfASecondApart) {
  constexpr uint32_t kPublic = 0xCB007105;  // 203.0.113.5
  struct Case {
    const char* what;
    bool answer1, answer2;  // NAT1 and NAT2 answered
    bool behind_nat;        // the peer sees the router under a public address
    bool states_other;      // the peer states another address of its own
    uint32_t result;
    size_t requests;  // the peer got
  };
  // The request counts follow from the phases. Silence uses up the four tries of phase one and
  // phase two never starts. Two answered phases take 1 + 1 = 2 requests, and an unanswered phase
  // two takes 1 + 4 = 5.
  const Case cases[] = {
      {"a silent peer", false, false, false, false, K852_DIAG_UNREACHABLE, 4},
      {"no NAT on the way", true, true, false, false, K852_DIAG_OK, 2},
      {"a NAT router without forwarding", true, false, true, false, K852_DIAG_LOCAL_NAT, 5},
      {"a NAT router that forwards, a peer with a private address", true, true, true, true, K852_DIAG_OK, 2},
  };
  for (const Case& c : cases) {
    run([&] {
      cnip_ccrtr_inst* h = registered();
      k852_bectx* be = diag_be(h);
      ASSERT_NE(be, nullptr);
      {
        Peer peer(cstest::addr(7), 0);
        // What the peer claims to see: the router's public endpoint behind NAT, otherwise the
        // device's real one.
        const uint32_t seen_ip = c.behind_nat ? kPublic : host_;
        const uint16_t seen_port = c.behind_nat ? 40001 : devtest::kDevPort;
        peer.script = [&](Peer& p, const Pkt& k) {
          if (k.type() != K852_PKT_NONAUTH_DIAG) return true;
          Request r = request_of(k);
          // A reply-to port other than zero marks phase two, and that is how the script tells the
          // phases apart.
          const bool nat2 = r.body.second.port != 0;
          if (nat2 ? !c.answer2 : !c.answer1) return true;
          k852_diag_nat ans{r.body.ticks,
                            {c.states_other ? 0x0A000007u : p.ip(), c.states_other ? uint16_t(1628) : p.port()},
                            {seen_ip, seen_port}};
          // The reply goes to the request's source in both phases. A router that blocks is played
          // by not answering, not by rerouting packets.
          p.send(diag_pkt(K852_DIAG_NAT_RES, r.id, ans), k.from);
          return true;
        };
        Exec e = exec(be, peer);
        ASSERT_EQ(e.rc, 0) << c.what;
        EXPECT_EQ(e.res.result, c.result) << c.what;
        EXPECT_EQ(e.res.peer_ip, peer.ip()) << c.what;
        EXPECT_EQ(e.res.peer_port, peer.port()) << c.what;
        EXPECT_EQ(e.res.own_ip, host_) << c.what;
        EXPECT_EQ(e.res.own_port, devtest::kDevPort) << c.what;
        ASSERT_EQ(peer.count(K852_PKT_NONAUTH_DIAG), c.requests) << c.what;
        std::vector<uint16_t> ports = reply_ports(peer);
        // NAT1 asks for an answer to where it came from, NAT2 at the own port.
        for (size_t i = 0; i < ports.size(); ++i) {
          // The first request has reply-to port 0. Later ones carry the device port just when
          // phase one was answered; with a silent peer they are repeats of phase one and stay at
          // 0.
          EXPECT_EQ(ports[i], (c.answer1 && i > 0) ? devtest::kDevPort : 0) << c.what << " request " << i;
        }
        // One request id for the whole test; the request states the own address.
        for (const Pkt& k : peer.of(K852_PKT_NONAUTH_DIAG)) {
          Request r = request_of(k);
          EXPECT_EQ(r.id, request_of(peer.of(K852_PKT_NONAUTH_DIAG)[0]).id) << c.what;
          EXPECT_EQ(r.body.first.ip, host_) << c.what;
          EXPECT_EQ(r.body.first.port, devtest::kDevPort) << c.what;
          EXPECT_EQ(r.body.second.ip, 0u) << c.what;
        }
        if (!c.answer1) {
          EXPECT_EQ(e.res.rtt, -1) << c.what;
          // Four requests have three gaps between them. The last request is given its 500 as well
          // before the test gives up, so the whole takes 4 * 500 = 2000.
          EXPECT_EQ(gaps(peer), (std::vector<uint32_t>{500, 500, 500})) << c.what;
          EXPECT_EQ(e.took, 2000u) << c.what;
        } else {
          EXPECT_GE(e.res.rtt, 0) << c.what;
          EXPECT_LT(e.res.rtt, 100) << c.what;
        }
        if (c.result == K852_DIAG_LOCAL_NAT) {
          std::vector<uint32_t> g = gaps(peer);
          // The first gap is left out because it separates the answered phase one request from the
          // start of phase two and so depends on how fast the answer came. The three that remain
          // lie between the four tries of phase two.
          EXPECT_EQ(std::vector<uint32_t>(g.begin() + 1, g.end()), (std::vector<uint32_t>{500, 500, 500})) << c.what;
        }
        // The seen endpoint is reported when it differs from the own one, and the stated endpoint
        // when it differs from the address tested. Otherwise both stay zero.
        EXPECT_EQ(e.res.seen_ip, c.behind_nat ? kPublic : 0u) << c.what;
        EXPECT_EQ(e.res.seen_port, c.behind_nat ? 40001u : 0u) << c.what;
        EXPECT_EQ(e.res.stated_ip, c.states_other ? 0x0A000007u : 0u) << c.what;
        EXPECT_EQ(e.res.stated_port, c.states_other ? 1628u : 0u) << c.what;
      }
      stop_be(be);
      stop(h);
    });
  }
}

TEST_F(Diag, OnlyAnAnswerFromThePeerWithTheTestsIdCounts) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = diag_be(h);
    ASSERT_NE(be, nullptr);
    {
      Peer peer(cstest::addr(7), 0);
      Peer forger(cstest::addr(8), 0);
      // The peer answers with another id; a third host answers with the
      // right one, in the name of the peer; an authentication answer with
      // the right id.
      peer.script = [&](Peer& p, const Pkt& k) {
        Request r = request_of(k);
        // Apart from id, type or source this is a good answer: it names the peer's and the
        // device's real endpoints. Counting any of the three packets would therefore end the
        // silence this test expects.
        const k852_diag_nat ans{r.body.ticks, {p.ip(), p.port()}, {host_, devtest::kDevPort}};
        // The cast keeps the changed id within 16 bits, so 0xFFFF becomes 0.
        p.send(diag_pkt(K852_DIAG_NAT_RES, uint16_t(r.id + 1), ans), k.from);
        Bytes auth(16, 0);
        auth[0] = K852_DIAG_AUTH_RES;
        cnip_wr16(auth.data() + 1, r.id);
        // Padded to the length of a NAT answer, so that the size alone does not set this packet
        // apart.
        auth.resize(K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE);
        p.send(k852_pkt(K852_PKT_NONAUTH_DIAG, auth), k.from);
        // The id and body are right and just the sending host differs, which isolates the check of
        // the source.
        forger.send(diag_pkt(K852_DIAG_NAT_RES, r.id, ans), k.from);
        return true;
      };
      Exec e = exec(be, peer);
      ASSERT_EQ(e.rc, 0);
      EXPECT_EQ(e.res.result, K852_DIAG_UNREACHABLE);
      EXPECT_EQ(e.res.rtt, -1);
      EXPECT_EQ(peer.count(K852_PKT_NONAUTH_DIAG), 4u);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(Diag, TheLockKeepsAnEndpointThatPassesOnlyDiagnosticsAnswers) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = diag_be(h);
    ASSERT_NE(be, nullptr);
    // Added behind the diagnostics module to record which packets get through the endpoint and on
    // to other modules.
    TestModule after;
    add_module(be, &after);
    const uint32_t base = bsdnet_sockets_open();
    ASSERT_EQ(k852_be_diag_comm_lock(be), 0);
    EXPECT_EQ(bsdnet_sockets_open(), base + 1);
    // The second lock raises the count to 2 and shares the open socket. The socket closes with the
    // last unlock, not the first.
    ASSERT_EQ(k852_be_diag_comm_lock(be), 0);
    EXPECT_EQ(bsdnet_sockets_open(), base + 1);
    k852_diag_module* mod = module_of(be);
    ASSERT_NE(mod, nullptr);
    ASSERT_NE(mod->demux, nullptr);
    EXPECT_EQ(mod->locks, 2u);
    {
      Peer tool(cstest::addr(3), 0);
      const cnip_addr port{host_, mod->demux->port, 0};
      tool.send(k852_pkt(K852_PKT_DC_REQ, req(0x0E01)), port);
      tool.send(diag_pkt(K852_DIAG_NAT_REQ, 0x0E02, k852_diag_nat{}), port);
      tool.send(devtest::pkt(CNIP_PKT_DC_REQ, req(0x0E03)), port);
      // Of the four packets, this one alone has both the K852 vendor code and the answer sub-code.
      // It gets through even though no test is waiting for its id.
      tool.send(diag_pkt(K852_DIAG_NAT_RES, 0x0E04, k852_diag_nat{}), port);
      sleep_ms(200);
      EXPECT_TRUE(tool.log.empty());
    }
    EXPECT_EQ(after.pkt_types, std::vector<uint8_t>{K852_PKT_NONAUTH_DIAG});
    EXPECT_EQ(k852_be_diag_comm_unlock(be), 0);
    EXPECT_EQ(bsdnet_sockets_open(), base + 1);
    EXPECT_EQ(k852_be_diag_comm_unlock(be), 0);
    EXPECT_EQ(bsdnet_sockets_open(), base);
    EXPECT_EQ(k852_be_diag_comm_unlock(be), 0);  // nothing to give back
    EXPECT_EQ(mod->locks, 0u);
    {
      // A test without a lock takes one of its own for its time.
      Peer peer(cstest::addr(7), 0);
      Exec e = exec(be, peer);
      EXPECT_EQ(e.rc, 0);
      EXPECT_EQ(bsdnet_sockets_open(), base + 1);  // the peer's
      EXPECT_EQ(mod->locks, 0u);
    }
    // Shut down: nobody owns the codes any more.
    EXPECT_EQ(k852_be_diag_shutdown(be), 0);
    EXPECT_EQ(k852_be_diag_comm_lock(be), -1);
    EXPECT_EQ(k852_be_diag_init(nullptr), -22);
    stop_be(be);
    stop(h);
  });
}

// The task's entry is a lambda without captures, as a plain function pointer is needed, so its
// input and result are passed through globals.
k852_bectx* g_diag_be;
Exec g_exec;
cnip_addr g_peer;

TEST_F(Diag, ABackEndShutdownUnderATestLeavesItsCallerToItsTimeOut) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    g_diag_be = diag_be(h);
    ASSERT_NE(g_diag_be, nullptr);
    {
      Peer peer(cstest::addr(7), 0);
      g_peer = peer.address();
      // Resets the return code to 1, so a result left from before can't pass for this run's.
      g_exec = Exec{};
      rtems_id id = 0;
      ASSERT_EQ(rtems_task_create(rtems_build_name('D', 'I', 'A', 'G'), 50, 16384, RTEMS_PREEMPT, 0, &id),
                RTEMS_SUCCESSFUL);
      ASSERT_EQ(rtems_task_start(
                    id,
                    [](rtems_task_argument) {
                      const uint32_t t0 = devtest::now();
                      g_exec.rc = k852_be_diag_nat_exec(g_diag_be, &g_peer, &g_exec.res);
                      g_exec.took = devtest::now() - t0;
                      // An RTEMS task must not return from its entry function, so it deletes
                      // itself after storing the results.
                      rtems_task_delete(RTEMS_SELF);
                    },
                    0),
                RTEMS_SUCCESSFUL);
      // Waiting for the first request makes sure that the shutdown falls into a running test and
      // not before its start.
      ASSERT_TRUE(wait_count(peer, K852_PKT_NONAUTH_DIAG, 1));
      stop_be(g_diag_be);
      // Outlasts the caller's 15000 time-out, so the results are stored before they are checked
      // and the peer still exists while the task runs.
      sleep_ms(16000);
      EXPECT_EQ(g_exec.rc, -62);
      EXPECT_EQ(g_exec.took, 15000u);
      // A silent peer would normally get four requests. Just one here shows that sending ended
      // with the shutdown, while the caller stayed blocked until its own time-out.
      EXPECT_EQ(peer.count(K852_PKT_NONAUTH_DIAG), 1u);
    }
    stop(h);
  });
}

}  // namespace
}  // namespace k852test
