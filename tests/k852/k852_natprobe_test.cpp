// The NAT probe module: where probes go, the back-off, what an answer sets,
// which answers count, the poll schedule.
#include "firmware/k852/k852_be_natprobe.h"

#include <algorithm>

#include "tests/k852/k852_fixture.h"

namespace k852test {
namespace {

using devtest::sleep_ms;

// A NAT probe answer body: the probe's id, the address it was seen from,
// the prober's own NAT address.
Bytes answer_body(uint16_t id, uint32_t ip, uint16_t port, uint32_t nat = 0) {
  // The second member stays zero. The 24 bytes are the whole answer, the same length the parser
  // returns for one further down.
  k852_nat_probe_res r{id, 0, ip, port, nat};
  Bytes b(24);
  k852_nat_probe_res_to_buffer(&r, b.data(), 24);
  return b;
}

// The id is the 16-bit value at bytes 5 and 6 of the payload, so pass only probe packets with at
// least seven payload bytes.
uint16_t probe_id(const Pkt& p) { return cnip_rd16(p.payload().data() + 5); }

// A failed read is reported but does not end the test, and the caller then sees the zeroed value,
// which looks the same as no NAT address.
cnip_ccrtr_nat nat_of(cnip_ccrtr_inst* h) {
  cnip_ccrtr_nat n{};
  EXPECT_EQ(cnip_ccrtr_nat_get(h, &n), 0);
  return n;
}

// Filled by natupd and shared by the whole module. It outlives a test, so a test that checks it
// has to clear it first.
std::vector<std::pair<uint32_t, uint16_t>> g_updates;
void natupd(k852_bectx*, const cnip_ccrtr_nat* n, void*) { g_updates.emplace_back(n->ip, n->port); }

class NatProbe : public K852Test {
 protected:
  // The back-end with the probe module pointed at a prober; probing on.
  k852_bectx* probing(cnip_ccrtr_inst* h, const Peer& prober, uint32_t flags = 0) {
    // Probing is switched on in the start flags, so the module's init, given a prober address, is
    // enough to get the first probe sent.
    k852_bectx* be = start_be(h, K852_BEF_PROBING | flags);
    k852_probe_dest d{prober.ip(), prober.port(), 0};
    EXPECT_EQ(k852_be_probe_init(be, &d), 0);
    EXPECT_EQ(k852_be_register_natupd_cb(be, natupd, nullptr), 0);
    return be;
  }
};

TEST_F(NatProbe, AnAnswerSetsThePublicAddressAndTheNextPollFollowsIt) {
  // One row is a full device run: what the prober claims to have seen, then what the device and
  // the callback must show for it.
  struct Case {
    const char* what;
    bool own;  // seen from the device's own address
    uint32_t seen_ip;
    uint16_t seen_port;
    uint32_t prober_nat;
    uint32_t flags;
    cnip_ccrtr_nat want;  // as the device then has it
    bool update;          // the callback is told (the module's address)
    uint16_t update_port;
    uint32_t min_s, max_s;  // of the next poll
  };
  // The device's address and the one told to the callback can differ: with the address-only flag
  // the device ends with port 1628 while the callback gets port 0. Without a NAT router there is
  // no callback, and the next poll is 300 to 360 s away instead of 32.
  const Case cases[] = {
      {"behind a NAT router", false, 0x0B000005, 4444, 0, 0, {0x0B000005, 4444, 0}, true, 4444, 32, 32},
      // Port 0: the device takes its own.
      {"the public address only", false, 0x0B000005, 4444, 0, K852_BEF_NAT_IP_ONLY, {0x0B000005, 1628, 0}, true, 0,
       32, 32},
      {"no NAT router", true, 0, 1628, 0, 0, {0, 0, 0}, false, 0, 300, 360},
      {"behind the prober's NAT router", true, 0, 1628, 0x0C000001, 0, {0x0C000001, 1628, 0}, true, 1628, 32, 32},
  };
  // Each row gets its own run with a newly registered device, so an address found in one row
  // cannot satisfy the next.
  for (const Case& c : cases) {
    run([&] {
      g_updates.clear();
      cnip_ccrtr_inst* h = registered();
      {
        Peer prober(cstest::addr(5), 0);
        const uint32_t seen = c.own ? host_ : c.seen_ip;
        // The answer carries the id read from the probe itself, since an answer with another id
        // would be ignored.
        prober.script = [&](Peer& p, const Pkt& pk) {
          if (pk.type() == K852_PKT_NATPROBE) {
            p.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(probe_id(pk), seen, c.seen_port, c.prober_nat)),
                   pk.from);
          }
          return true;
        };
        k852_bectx* be = probing(h, prober, c.flags);
        ASSERT_TRUE(wait_count(prober, K852_PKT_NATPROBE, 1)) << c.what;
        // The probe has only just been logged here; the pause lets the answer travel back and be
        // handled before the address is read.
        sleep_ms(100);
        cnip_ccrtr_nat n = nat_of(h);
        EXPECT_EQ(n.ip, c.want.ip) << c.what;
        EXPECT_EQ(n.port, c.want.port) << c.what;
        EXPECT_EQ(g_updates.size(), c.update ? 1u : 0u) << c.what;
        if (c.update && !g_updates.empty()) {
          EXPECT_EQ(g_updates[0], std::make_pair(c.want.ip, c.update_port)) << c.what;
        }
        // The limit is one second more than the longest poll in the table, 360 s.
        ASSERT_TRUE(wait_count(prober, K852_PKT_NATPROBE, 2, 361000)) << c.what;
        std::vector<Pkt> probes = prober.of(K852_PKT_NATPROBE);
        // The gap comes from the arrival ticks, one per millisecond, not from the waiting loop,
        // whose steps are 100 ms for a wait this long. For 32 s it must lie between 32000 and
        // 32010.
        uint32_t gap = probes[1].tick - probes[0].tick;
        EXPECT_GE(gap, c.min_s * 1000) << c.what;
        EXPECT_LE(gap, c.max_s * 1000 + 10) << c.what;
        stop_be(be);
      }
      stop(h);
    });
  }
}

TEST_F(NatProbe, WithoutAnswerProbesBackOffAndAlternateTheServersPorts) {
  run([&] {
    // The configured server never answers: no membership list, so the
    // probes go to its address, at 1628 first and its own port then.
    Peer at1628(cstest::addr(6), 1628), at1629(cstest::addr(6), 1629);
    cnip_ccrtr_init_cfg c = cfg();
    c.cs_ip = cstest::addr(6);
    cnip_ccrtr_inst* h = start(c);
    ASSERT_NE(h, nullptr);
    k852_bectx* be = start_be(h, K852_BEF_PROBING);
    // An all-zero destination names no prober, which leaves the choice of address to the module.
    k852_probe_dest none{};
    ASSERT_EQ(k852_be_probe_init(be, &none), 0);
    // Long enough for the probe at 127 s and too short for another 32 s later, at 159 s.
    sleep_ms(130000);
    std::vector<std::pair<uint32_t, uint16_t>> seen;
    // Time zero is the earliest probe on either port, so the expected list does not depend on when
    // the module started.
    uint32_t t0 = ~0u;
    for (const Peer* p : {&at1628, &at1629}) {
      for (const Pkt& k : p->of(K852_PKT_NATPROBE)) t0 = std::min(t0, k.tick);
    }
    for (const Peer* p : {&at1628, &at1629}) {
      // Adding 500 rounds to the nearest second: a probe 3004 ticks after the first gives 3504 /
      // 1000 = 3.
      for (const Pkt& k : p->of(K852_PKT_NATPROBE)) seen.emplace_back((k.tick - t0 + 500) / 1000, p->port());
    }
    // The entries were collected port by port; sorting puts them in order of time, so that the
    // alternation shows.
    std::sort(seen.begin(), seen.end());
    // The pauses double from 1 s to 32 s and then stay there: 1, 2, 4, 8, 16, 32, 32, 32.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint16_t>>{
                        {0, 1628}, {1, 1629}, {3, 1628}, {7, 1629}, {15, 1628}, {31, 1629}, {63, 1628}, {95, 1629},
                        {127, 1628}}));
    stop_be(be);

    // Fast polling: every second, and after six retries the device leaves
    // its channel.
    at1628.log.clear();
    at1629.log.clear();
    be = start_be(h, K852_BEF_PROBING | K852_BEF_FAST_PROBE);
    ASSERT_EQ(k852_be_probe_init(be, &none), 0);
    sleep_ms(20000);
    // Both ports are added up because the probes alternate. At one a second, 20 s would bring far
    // more than eight, so the count also shows that probing ended.
    EXPECT_EQ(at1628.count(K852_PKT_NATPROBE) + at1629.count(K852_PKT_NATPROBE), 8u);
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(h, &dc), 0);
    EXPECT_EQ(dc.cs_ip, 0u);
    stop_be(be);
    stop(h);
  });
}

TEST_F(NatProbe, OnlyTheFirstAnswerFromTheProbedAddressWithTheOutstandingIdCounts) {
  run([&] {
    g_updates.clear();
    cnip_ccrtr_inst* h = registered();
    {
      // The stranger beside the prober has its address but another port.
      Peer prober(cstest::addr(5), 0), stranger(cstest::addr(7), 0), beside(cstest::addr(5), 0),
          tool(cstest::addr(3), 0);
      // The prober stays silent so that the test can send each answer by hand while the probe's id
      // is still outstanding.
      prober.script = [](Peer&, const Pkt&) { return true; };
      ASSERT_NE(beside.port(), prober.port());
      k852_bectx* be = probing(h, prober);
      ASSERT_TRUE(wait_count(prober, K852_PKT_NATPROBE, 1));
      const uint16_t id = probe_id(prober.of(K852_PKT_NATPROBE)[0]);
      // Zero is sent below as a wrong id, which only works if the real one differs.
      ASSERT_NE(id, 0);
      const cnip_addr to = dev();
      // Each of these four answers is wrong in one respect: the address, the port, the id, or an
      // id of zero. All claim 0x0B000001, so accepting any of them would show in the device's
      // address.
      stranger.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(id, 0x0B000001, 1)), to);
      beside.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(id, 0x0B000001, 1)), to);
      prober.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(uint16_t(id + 1), 0x0B000001, 1)), to);
      prober.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(0, 0x0B000001, 1)), to);
      sleep_ms(100);
      EXPECT_EQ(nat_of(h).ip, 0u);
      prober.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(id, 0x0B000002, 2222)), to);
      // Same sender and same id as the answer before it, but a different address: the first answer
      // has used up the id, so this one must change nothing.
      prober.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(id, 0x0B000003, 3333)), to);
      sleep_ms(100);
      cnip_ccrtr_nat n = nat_of(h);
      EXPECT_EQ(n.ip, 0x0B000002u);
      EXPECT_EQ(n.port, 2222);
      EXPECT_EQ(g_updates, (std::vector<std::pair<uint32_t, uint16_t>>{{0x0B000002, 2222}}));
      // Probes of others are answered with the address just found.
      tool.send(k852_pkt(K852_PKT_NATPROBE, req(9)), to);
      ASSERT_TRUE(wait_count(tool, K852_PKT_NATPROBE_RES, 1));
      Bytes a = tool.of(K852_PKT_NATPROBE_RES)[0].payload();
      k852_nat_probe_res r{};
      ASSERT_EQ(k852_buffer_to_nat_probe_res(a.data(), int(a.size()), &r), 24);
      EXPECT_EQ(r.nat_ip, 0x0B000002u);
      stop_be(be);
    }
    stop(h);
  });
}

// Each start of the back-end counts its request ids on from a random
// value: the first probe's id is not one to guess.
TEST_F(NatProbe, TheFirstProbeOfEachStartHasAnIdOfItsOwn) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    {
      Peer prober(cstest::addr(5), 0);
      prober.script = [](Peer&, const Pkt&) { return true; };
      std::vector<uint16_t> firsts;
      for (size_t i = 0; i < 4; ++i) {
        k852_bectx* be = probing(h, prober);
        // The prober's log runs on across the starts, so round i waits for i + 1 probes and takes
        // the last.
        ASSERT_TRUE(wait_count(prober, K852_PKT_NATPROBE, i + 1));
        firsts.push_back(probe_id(prober.of(K852_PKT_NATPROBE).back()));
        stop_be(be);
      }
      std::sort(firsts.begin(), firsts.end());
      // After sorting, first and last are equal only if all four ids are. The check therefore
      // tolerates a chance repeat among them.
      EXPECT_NE(firsts.front(), firsts.back()) << firsts.front();
      for (uint16_t id : firsts) EXPECT_NE(id, 0);
    }
    stop(h);
  });
}

TEST_F(NatProbe, OptionsStartAndStopItAndChannelDataSkipsARound) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    {
      Peer prober(cstest::addr(5), 0), sender(cstest::addr(8), 0);
      prober.script = [&](Peer& p, const Pkt& pk) {
        if (pk.type() == K852_PKT_NATPROBE) {
          p.send(k852_pkt(K852_PKT_NATPROBE_RES, answer_body(probe_id(pk), host_, 1628)), pk.from);
        }
        return true;
      };
      k852_bectx* be = start_be(h, K852_BEF_FAST_PROBE);
      k852_probe_dest none{};
      ASSERT_EQ(k852_be_probe_init(be, &none), 0);
      // Without the probing flag the module is set up but must stay quiet, even with fast polling
      // requested.
      sleep_ms(3000);
      EXPECT_EQ(prober.count(K852_PKT_NATPROBE), 0u);
      // The options bring both the flag and the prober's address, which the init above left empty.
      k852_be_options o{K852_BEF_PROBING, {prober.ip(), prober.port()}};
      ASSERT_EQ(k852_be_options_set(be, &o), 0);
      k852_be_options got{};
      ASSERT_EQ(k852_be_options_get(be, &got), 0);
      EXPECT_EQ(got.flags & K852_BEF_PROBING, K852_BEF_PROBING);
      ASSERT_TRUE(wait_count(prober, K852_PKT_NATPROBE, 1));
      // A data packet from the channel before the next poll: that round
      // is skipped.
      sleep_ms(10000);
      sender.send(devtest::pkt(CNIP_PKT_DATA, cniptest::hex("00 00 00 00 01 02 03 04 05 06")), dev());
      ASSERT_TRUE(wait_count(prober, K852_PKT_NATPROBE, 2, 70000));
      std::vector<Pkt> probes = prober.of(K852_PKT_NATPROBE);
      uint32_t gap = probes[1].tick - probes[0].tick;
      // Two rounds of 32 s: the data packet came about 10 s after the first probe, so the round at
      // 32 s sent nothing and the one at 64 s did.
      EXPECT_GE(gap, 64000u);
      EXPECT_LE(gap, 64020u);
      o.flags = 0;
      ASSERT_EQ(k852_be_options_set(be, &o), 0);
      ASSERT_EQ(k852_be_options_get(be, &got), 0);
      EXPECT_EQ(got.flags & K852_BEF_PROBING, 0u);
      // Longer than the 64 s gap just measured, so a poll left scheduled would show up as a third
      // probe.
      sleep_ms(70000);
      EXPECT_EQ(prober.count(K852_PKT_NATPROBE), 2u);
      EXPECT_EQ(k852_be_probe_shutdown(be), 0);
      stop_be(be);
    }
    stop(h);
  });
}

TEST_F(NatProbe, ProbesGoToTheServersEntryOfTheMembershipList) {
  run([&] {
    Peer entry(host_, 1777);
    entry.script = [](Peer&, const Pkt&) { return true; };
    // The member has to be added before the device registers, and the pause after that gives the
    // list time to arrive. Port 1777 is neither of the two ports probed without a list, so a probe
    // arriving there must come from the entry.
    cs_.add_member(cnip_addr{host_, 1777, 0});
    cnip_ccrtr_inst* h = registered();
    sleep_ms(500);
    k852_bectx* be = start_be(h, K852_BEF_PROBING);
    k852_probe_dest none{};
    ASSERT_EQ(k852_be_probe_init(be, &none), 0);
    EXPECT_TRUE(wait_count(entry, K852_PKT_NATPROBE, 1));
    stop_be(be);
    stop(h);
  });
}

}  // namespace
}  // namespace k852test
