// The device against a hostile configuration server: seeded random and
// mutated DC, CM, SL, CR, segments, ACKs, requests, unknown and data
// packets from the server's own address and from strangers, with time
// passing in between.  The device never crashes (the sanitizer build
// watches every access), stays up and registered with its fixed server,
// and gives every message back.
#include <random>

#include "tests/cnip/device_fixture.h"
#include "tests/support/bytes.h"

namespace devtest {
namespace {

struct Fuzzer {
  std::mt19937 rng;
  std::vector<Bytes> corpus;  // whole packets
  explicit Fuzzer(uint32_t seed) : rng(seed) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(rng() % n); }

  Bytes mutate(Bytes p) {
    switch (below(10)) {
      case 0:
      case 1:
        for (uint32_t i = 0, n = 1 + below(4); i < n && !p.empty(); ++i) p[below(uint32_t(p.size()))] = uint8_t(rng());
        break;
      case 2:  // truncated, the size field kept
        p.resize(below(uint32_t(p.size())) + 1);
        break;
      case 3: {  // truncated, the size field following
        p.resize(std::max<size_t>(20, below(uint32_t(p.size()))));
        cnip_wr16(p.data(), uint16_t(p.size()));
        break;
      }
      case 4:  // grown
        for (uint32_t i = 0, n = below(64); i < n; ++i) p.push_back(uint8_t(rng()));
        if (below(2)) cnip_wr16(p.data(), uint16_t(p.size()));
        break;
      case 5:  // a body field: counts, lengths, addresses
        if (p.size() > 24) {
          size_t at = 20 + below(uint32_t(std::min<size_t>(p.size() - 21, 48)));
          p[at] = below(2) ? 0xFF : uint8_t(rng());
        }
        break;
      case 6:  // another type, vendor code or extension
        if (p.size() >= 20) {
          p[3] = below(2) ? uint8_t(rng()) : p[3];
          p[4] = uint8_t(below(4));
          cnip_wr16(p.data() + 6, uint16_t(below(3) == 0 ? rng() : below(2)));
        }
        break;
      default:
        break;  // as it is: a replay
    }
    return p;
  }
};

TEST_F(DeviceTest, AHostileServerNeitherCrashesNorUnregistersTheDevice) {
  run([&] {
    for (int i = 1; i <= 60; ++i) {
      cs_.add_member(far_member(i), 0x500 + uint32_t(i),
                     cstest::cr_body(0x500 + uint32_t(i), far_member(i), 1 + i % 8));
    }
    cs_.sl_datetime = 0x700;
    for (int i = 1; i <= 5; ++i) cs_.sl.push_back(far_member(i));
    cnip_ccrtr_inst* h = registered();
    ASSERT_TRUE(wait_state(h, CNIP_ST_IDLE));
    int slot = cnip_cc_cri_register(h);
    cnip_cri cri{};
    uint8_t nid[6] = {3, 3, 3, 3, 3, 3};
    cri_nid_add(&cri, nid);
    cnip_cc_cri_set(h, slot, &cri);
    cri_clear(&cri);

    Fuzzer f(0x852);
    cstest::Member me = *cs_.find(host_, kDevPort);
    f.corpus.push_back(cs_.dc_pkt(me));
    f.corpus.push_back(pkt(CNIP_PKT_CM, cs_.cm_body()));
    f.corpus.push_back(pkt(CNIP_PKT_SL, cs_.sl_body()));
    for (int i = 0; i < 8; ++i) f.corpus.push_back(pkt(CNIP_PKT_CR, cs_.members[size_t(i)].cr));
    {
      // The segments of the CM (60 members: 756 bytes).
      Bytes cm = pkt(CNIP_PKT_CM, cs_.cm_body());
      for (size_t at = 0, n = 0; at < cm.size(); at += 504, ++n) {
        size_t len = std::min<size_t>(504, cm.size() - at);
        Bytes body(8, 0);
        cnip_wr32(body.data(), cs_.cm_datetime);
        body[4] = uint8_t(CNIP_SEG_FLAG | (at + len >= cm.size() ? CNIP_SEG_LAST : 0));
        cnip_wr16(body.data() + 5, uint16_t(f.below(8)));
        body[7] = uint8_t(n);
        testbytes::append(body, cm.begin() + long(at), cm.begin() + long(at + len));
        f.corpus.push_back(pkt(CNIP_PKT_SEGMENT, body));
      }
    }
    for (uint8_t reason = 0; reason < 8; ++reason) f.corpus.push_back(pkt(CNIP_PKT_ACK, ack_body(reason)));
    for (uint8_t type : {CNIP_PKT_STAT_REQ, CNIP_PKT_DC_REQ, CNIP_PKT_CM_REQ, CNIP_PKT_SL_REQ, CNIP_PKT_CR_REQ}) {
      f.corpus.push_back(pkt(type, req_body(9, CNIP_REQ_ALL_SEGS | CNIP_REQ_CLEAR_STAT, 0, far_member(2).ip)));
    }
    f.corpus.push_back(pkt(0xF7, Bytes(12, 0)));
    f.corpus.push_back(pkt(0xFB, Bytes(16, 0), 1));
    f.corpus.push_back(pkt(CNIP_PKT_DATA, Bytes(14, 0x5A)));
    Bytes dc = cs_.dc_pkt(me);
    f.corpus.push_back(pkt(CNIP_PKT_DEVREG, Bytes(dc.begin() + 20, dc.end())));

    static int answers;
    answers = 0;
    cs_.hook = [](const Rx&) {
      ++answers;
      return true;  // answers go nowhere
    };
    int stranger = udp_socket(1710);
    for (int i = 0; i < 20000; ++i) {
      Bytes p = f.mutate(f.corpus[f.below(uint32_t(f.corpus.size()))]);
      if (f.below(8) == 0) {
        send_bytes(stranger, p, host_, kDevPort);
      } else {
        cnip_addr to = dev();
        cnip_demux_xmt_udp(cs_.endpoint(), p.data(), int(p.size()), &to);
      }
      if (i % 4 == 0) sleep_ms(1);
      if (i % 500 == 0) {
        sleep_ms(f.below(3000));
        cs_.clear_log();
      }
      ASSERT_EQ(h->tag, CNIP_CCRTR_TAG);
      ASSERT_LE(h->state, CNIP_ST_OFFNET) << i;
    }
    sleep_ms(1000);
    libio_close(stranger);
    EXPECT_GT(answers, 1000);  // it kept answering throughout

    // Still the server's member: a fresh DC brings it back to the channel.
    cs_.hook = nullptr;
    cs_.clear_log();
    cstest::Member* m = cs_.find(host_, kDevPort);
    m->dc_datetime = std::max(h->dc.datetime, m->dc_datetime);
    cs_.touch_cm();
    cs_.push();
    EXPECT_TRUE(wait_state(h, CNIP_ST_IDLE, 70000)) << cnip_ccrtr_state_name(h->state);
    EXPECT_EQ(h->dc.cs_ip, host_);
    EXPECT_EQ(h->dc.cs_port, kCsPort);
    EXPECT_EQ(h->dc.ip, host_);
    EXPECT_EQ(h->dc.port, kDevPort);
    cnip_cm cm = cm_of(h);
    EXPECT_EQ(cm.count, 61);
    std::free(cm.entries);
    stop(h);
  });
}

}  // namespace
}  // namespace devtest
