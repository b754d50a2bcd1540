// Every decoder of remote or stored CEA-852 input, fed random and mutated
// bodies from a fixed seed.  Each input is an exact-size heap copy, so that
// the sanitizer build catches any read past the length given; decoded
// records are walked whole and encoded again.  Remote input must never
// trip a consistency check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_sar.h"
#include "tests/cnip/cnip_testutil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>
#endif

namespace {

// While a target's standard error is captured, the sanitizers still report
// on the original one.
struct SanitizerReports {
  // Must be constructed before stderr_of redirects descriptor 2, as fuzz does, because the
  // duplicate has to refer to the original stream. Without __SANITIZE_ADDRESS__ the constructor
  // does nothing.
  SanitizerReports() {
#if defined(__SANITIZE_ADDRESS__)
    // Being static, the duplicate is made once per process; later targets reuse the same
    // descriptor and set it again.
    static int fd = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(fd)));
#endif
  }
};

using namespace cniptest;

// Also the base of the progress thresholds: kRounds / 20 is 1000, so most targets must get more
// than 1000 inputs through their main path.
constexpr int kRounds = 20000;

// The standard fixes the output sequence of mt19937, so a seed yields the same draws with any
// standard library. Adding, removing or reordering a draw shifts every later input of that run.
struct Rng {
  std::mt19937 g;
  explicit Rng(uint32_t seed) : g(seed) {}
  uint32_t next() { return uint32_t(g()); }
  // Yields 0 to n - 1. For n <= 0 it returns 0 without consuming a draw, which avoids a modulo by
  // zero.
  int below(int n) { return n <= 0 ? 0 : int(next() % uint32_t(n)); }
  uint8_t byte() { return uint8_t(next()); }
};

Bytes random_bytes(Rng& r, int max_len) {
  // The + 1 makes max_len itself reachable; empty bodies occur too.
  Bytes b(size_t(r.below(max_len + 1)));
  for (auto& x : b) x = r.byte();
  return b;
}

// A few edits of a valid body: bit flips, bytes set to edge values, a
// count-sized field rewritten, bytes cut or added.
Bytes mutate(Rng& r, Bytes b) {
  // One to four edits, applied on top of each other. An earlier edit may have emptied or shortened
  // the body, hence every case that indexes it checks the size again.
  int edits = 1 + r.below(4);
  for (int e = 0; e < edits; ++e) {
    switch (r.below(6)) {
      case 0:
        if (!b.empty()) b[size_t(r.below(int(b.size())))] ^= uint8_t(1u << r.below(8));
        break;
      case 1:
        if (!b.empty()) b[size_t(r.below(int(b.size())))] = r.below(2) ? 0xFF : 0x00;
        break;
      case 2:
        if (b.size() >= 2) {
          // The last index is left out so that the two-byte write stays inside: a body of 2 bytes
          // always gives at = 0.
          size_t at = size_t(r.below(int(b.size()) - 1));
          // Half of the values are below 64, near plausible small counts; the other half span the
          // whole 16-bit range.
          uint16_t v = r.below(2) ? uint16_t(r.below(64)) : uint16_t(r.next());
          cnip_wr16(&b[at], v);
        }
        break;
      case 3:
        // The new length runs from 0 to the current size, so this edit may empty the body or leave
        // it unchanged.
        b.resize(size_t(r.below(int(b.size()) + 1)));
        break;
      case 4: {
        int n = 1 + r.below(16);
        for (int i = 0; i < n; ++i) b.push_back(r.byte());
        break;
      }
      default:
        if (!b.empty()) b[size_t(r.below(int(b.size())))] = r.byte();
        break;
    }
  }
  return b;
}

// The next input: random, one of the valid bodies, or a mutation of one.
Bytes input(Rng& r, const std::vector<Bytes>& seeds, int max_len) {
  // With seeds present, about a quarter of the inputs are random, a quarter are untouched seeds
  // and half are mutated. max_len limits only the random ones; a mutated seed can grow by up to 4
  // * 16 = 64 bytes.
  int pick = r.below(4);
  if (seeds.empty() || pick == 0) return random_bytes(r, max_len);
  const Bytes& seed = seeds[size_t(r.below(int(seeds.size())))];
  return pick == 1 ? seed : mutate(r, seed);
}

// Runs one target over kRounds inputs; no consistency line may appear.
template <typename F>
void fuzz(uint32_t seed, const std::vector<Bytes>& seeds, int max_len, F&& target) {
  Rng r(seed);
  SanitizerReports reports;
  // An ASSERT that fails inside a target returns from that lambda alone, so the copy is still
  // freed and the remaining inputs still run.
  std::string err = stderr_of([&] {
    for (int i = 0; i < kRounds; ++i) {
      Bytes in = input(r, seeds, max_len);
      // malloc(0) may return null, so an empty input gets one byte and the target receives a real
      // pointer with length 0.
      auto* copy = static_cast<uint8_t*>(std::malloc(in.empty() ? 1 : in.size()));
      if (!in.empty()) std::memcpy(copy, in.data(), in.size());
      // The target draws from the same generator as the inputs, so changing its draws also changes
      // the inputs that follow.
      target(copy, int(in.size()), r);
      std::free(copy);
    }
  });
  EXPECT_EQ(asserts_in(err), 0) << err.substr(0, 500);
}

// ---------------------------------------------------------------- valid bodies

cnip_cr sample_cr(int nids, int items, int doms, bool mcast) {
  // The returned record carries the arrays built by the cri_ calls; the caller must release them
  // with cri_clear, as cr_bodies does.
  cnip_cr cr{};
  cr.datetime = 0x01020304;
  cr.ucast_ip = 0xC0A80102;
  cr.ucast_port = 1628;
  cr.cnip_flags = mcast ? 0x06 : 0x02;
  cr.mcast_ip = mcast ? 0xEF000001 : 0;
  cr.mcast_port = mcast ? 1630 : 0;
  for (int i = 0; i < nids; ++i) {
    uint8_t id[6] = {uint8_t(i), 1, 2, 3, 4, 5};
    cri_nid_add(&cr.cri, id);
  }
  for (int i = 0; i < doms; ++i) {
    uint8_t id[6] = {uint8_t(i), 7, 7, 7, 7, 7};
    // Lengths alternate between 1 and 6 bytes, and the two fill values cycle through FF/00, 00/FF
    // and 00/00. The first id byte is i, which keeps the domains distinct even at length 1, so
    // that entry i below is the one just added.
    cri_dom_add(&cr.cri, i % 2 ? 6 : 1, id, i % 3 == 0 ? 0xFF : 0x00, i % 3 == 1 ? 0xFF : 0x00);
    cr.cri.doms[i].subnet_mask[i % 32] = 0x5A;
  }
  // Testing doms and nids in the loop condition prevents a modulo by zero for the empty record.
  // With 3 nids and 2 doms, item 4 refers to domain 0 and nid 1.
  for (int i = 0; i < items && doms && nids; ++i) cri_sn_add(&cr.cri, uint8_t(i), uint8_t(i), i % doms, i % nids);
  return cr;
}

Bytes cr_body(const cnip_cr& cr) {
  Bytes b(size_t(cnip_calc_cr_pkt_size(&cr)));
  cnip_cr_to_buffer(&cr, b.data(), int(b.size()));
  return b;
}

std::vector<Bytes> cr_bodies() {
  std::vector<Bytes> v;
  for (auto [n, s, d, m] : {std::tuple{1, 1, 1, false}, {3, 5, 2, true}, {0, 0, 0, false}, {8, 20, 5, true}}) {
    cnip_cr cr = sample_cr(n, s, d, m);
    v.push_back(cr_body(cr));
    // The serialized bytes no longer depend on the record, so its arrays can go.
    cri_clear(&cr.cri);
  }
  return v;
}

std::vector<Bytes> compact_records() {
  std::vector<Bytes> v;
  for (const Bytes& body : cr_bodies()) {
    Bytes out(4096);
    int n = cnip_deflate_cr_buffer(body.data(), int(body.size()), out.data(), int(out.size()));
    EXPECT_GT(n, 0);
    // Trimmed to the returned length, so that a seed holds just the record and no tail of the
    // scratch buffer.
    out.resize(size_t(n));
    v.push_back(out);
  }
  return v;
}

std::vector<Bytes> dc_bodies() {
  std::vector<Bytes> v;
  for (int k = 0; k < 3; ++k) {
    cnip_dc dc{};
    dc.ip = 0xC0A80102;
    // k = 0, 1, 2 gives multicast counts 0, 1, 0 and nid lengths 0, 6, 12, so the optional parts
    // appear both present and absent.
    dc.mcast_cnt = uint8_t(k % 2);
    dc.mcast = {0xEF000001, 1630, 0};
    dc.nid_len = uint16_t(6 * k);
    std::strcpy(dc.name, k == 2 ? "a-longer-name12" : "dev");
    Bytes b(size_t(cnip_calc_dc_pkt_size(&dc)));
    cnip_dc_to_buffer(&dc, b.data(), int(b.size()));
    v.push_back(b);
  }
  return v;
}

// ---------------------------------------------------------------- targets

TEST(CnipDecoderFuzz, DeviceConfiguration) {
  int decoded = 0;
  fuzz(1, dc_bodies(), 200, [&](const uint8_t* d, int n, Rng&) {
    cnip_dc dc{};
    int r = cnip_buffer_to_dc(d, n, &dc);
    decoded += r > 0;
    ASSERT_GE(r, 0);
    ASSERT_LE(r, n);
    // These bounds are checked even when r is 0: a rejected input must not leave an out-of-range
    // length or an unterminated name behind.
    ASSERT_LE(dc.nid_len, CNIP_DC_NID_MAX);
    ASSERT_LE(dc.mcast_cnt, 1);
    ASSERT_LT(strnlen(dc.name, sizeof dc.name), sizeof dc.name);
    if (r > 0) {
      // Whatever was accepted must encode to exactly the calculated size, and decoding that must
      // consume all of it.
      Bytes again(size_t(cnip_calc_dc_pkt_size(&dc)));
      ASSERT_EQ(cnip_dc_to_buffer(&dc, again.data(), int(again.size())), int(again.size()));
      cnip_dc dc2{};
      ASSERT_EQ(cnip_buffer_to_dc(again.data(), int(again.size()), &dc2), int(again.size()));
    }
  });
  EXPECT_GT(decoded, kRounds / 20) << "the mutations must reach the whole decoder";
}

TEST(CnipDecoderFuzz, MembershipAndSendList) {
  cnip_cm cm{};
  cnip_sl sl{};
  Bytes cm_seed = hex("01 02 03 04 05 06 07 08 00 00 00 00 00 02 00 00 c0 a8 01 02 06 5c 00 00 0a 0b 0c 0d "
                      "c0 a8 01 03 06 5d 00 00 00 00 00 00");
  Bytes sl_seed = hex("01 02 03 04 02 00 00 00 ef 00 00 01 06 5e 00 00 ef 00 00 02 06 5e 00 00");
  // The records are kept from one input to the next, so the arrays grow.
  fuzz(2, {cm_seed}, 600, [&](const uint8_t* d, int n, Rng&) {
    int r = cnip_buffer_to_cm(d, n, &cm);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, n);
    ASSERT_LE(cm.count, cm.capacity);
    uint32_t sum = 0;
    // Reading every counted entry lets the sanitizer notice a count that exceeds the allocation.
    for (int i = 0; i < cm.count; ++i) sum += cm.entries[i].ip + cm.entries[i].cr_datetime;
    (void)sum;
  });
  fuzz(3, {sl_seed}, 600, [&](const uint8_t* d, int n, Rng&) {
    int r = cnip_buffer_to_sl(d, n, &sl);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, n);
    ASSERT_LE(sl.count, sl.capacity);
    for (int i = 0; i < sl.count; ++i) ASSERT_EQ(sl.entries[i].spare, 0);
  });
  // The arrays outlive the individual decodes and belong to this test, so they are freed once,
  // after both runs.
  std::free(cm.entries);
  std::free(sl.entries);
}

TEST(CnipDecoderFuzz, ChannelRouting) {
  // Reused for every input, so each decode has to cope with the arrays left by the previous one.
  cnip_cr cr{};
  int decoded = 0;
  fuzz(4, cr_bodies(), 1200, [&](const uint8_t* d, int n, Rng&) {
    int r = cnip_buffer_to_cr(d, n, &cr);
    decoded += r > 0;
    ASSERT_GE(r, 0);
    ASSERT_LE(r, n);
    const cnip_cri& c = cr.cri;
    // A count is zero exactly when its array pointer is null, also after a rejected input.
    ASSERT_EQ(c.nid_cnt == 0, c.nids == nullptr);
    ASSERT_EQ(c.sn_cnt == 0, c.sns == nullptr);
    ASSERT_EQ(c.dom_cnt == 0, c.doms == nullptr);
    for (int i = 0; i < c.sn_cnt; ++i) {
      // The indices must lie within the decoded counts, since they are used to look up doms and
      // nids.
      ASSERT_LT(c.sns[i].dom_idx, c.dom_cnt);
      ASSERT_LT(c.sns[i].nid_idx, c.nid_cnt);
    }
    for (int i = 0; i < c.dom_cnt; ++i) ASSERT_LE(c.doms[i].len, 6);
    if (r > 0) {
      Bytes again = cr_body(cr);
      cnip_cr cr2{};
      ASSERT_EQ(cnip_buffer_to_cr(again.data(), int(again.size()), &cr2), int(again.size()));
      ASSERT_EQ(cr2.cri.sn_cnt, c.sn_cnt);
      cri_clear(&cr2.cri);
    }
    cnip_cr base{};
    ASSERT_LE(cnip_buffer_to_cr_base(d, n, &base), n);
  });
  cri_clear(&cr.cri);
  EXPECT_GT(decoded, kRounds / 20);
}

TEST(CnipDecoderFuzz, FixedBodies) {
  Bytes twenty = hex("01 02 03 04 04 12 34 02 00 00 00 00 c0 a8 01 05 00 00 06 5c");
  fuzz(5, {twenty, Bytes(120, 0x11)}, 160, [](const uint8_t* d, int n, Rng&) {
    cnip_req req{};
    cnip_ack ack{};
    cnip_seg seg{};
    cnip_exthdr_nat nat{};
    uint32_t words[CNIP_STAT_WORDS];
    // The same bytes go to all five decoders. Only the upper bound is asserted, so a negative
    // result passes too.
    ASSERT_LE(cnip_buffer_to_req(d, n, &req), n);
    ASSERT_LE(cnip_buffer_to_ack(d, n, &ack), n);
    ASSERT_LE(cnip_buffer_to_seg(d, n, &seg), n);
    ASSERT_LE(cnip_buffer_to_exthdr_nat(d, n, &nat), n);
    ASSERT_LE(cnip_buffer_to_stat(d, n, words), n);
  });
}

TEST(CnipDecoderFuzz, CompactRecords) {
  int inflated = 0;
  fuzz(6, compact_records(), 800, [&](const uint8_t* d, int n, Rng& r) {
    cnip_addr a{};
    uint32_t dt = 0;
    int full = cnip_inflate_cr_buffer_info(d, n, &a, &dt);
    ASSERT_TRUE(full == -1 || full == -71 || (full >= 0 && full <= 0xFFF));
    int nid_room = r.below(40);
    // The extra byte keeps the vector non-empty when the room is 0; the decoder is still told only
    // nid_room.
    Bytes nid(size_t(nid_room) + 1);
    int got = cnip_inflate_cr_buffer_nid(d, n, nid.data(), nid_room);
    ASSERT_LE(got, nid_room);
    // An output of exactly the stated length, or of a random one.
    int out_size = r.below(2) && full >= 0 ? full : r.below(6000);
    auto* out = static_cast<uint8_t*>(std::malloc(size_t(out_size) + 1));
    int body = cnip_inflate_cr_buffer(out, out_size, d, n);
    // Zero is not an allowed result, so body > 0 below separates success from the two error
    // values.
    ASSERT_TRUE(body == -22 || body == -71 || (body >= 28 && body <= out_size)) << body;
    inflated += body > 0;
    if (body > 0) {
      // What inflates is a CR the decoder takes whole.
      cnip_cr cr{};
      ASSERT_EQ(cnip_buffer_to_cr(out, body, &cr), body);
      Bytes again(4096);
      int c = cnip_deflate_cr_buffer(out, body, again.data(), int(again.size()));
      ASSERT_LE(c, int(again.size()));
      cri_clear(&cr.cri);
    }
    std::free(out);
  });
  EXPECT_GT(inflated, kRounds / 20);
}

TEST(CnipDecoderFuzz, DeflateOfRandomBodies) {
  int deflated = 0;
  fuzz(7, cr_bodies(), 1200, [&](const uint8_t* d, int n, Rng& r) {
    // Half of the runs offer only 0 to 199 bytes, which exercises running out of output space.
    int out_size = r.below(2) ? 4096 : r.below(200);
    auto* out = static_cast<uint8_t*>(std::malloc(size_t(out_size) + 1));
    int c = cnip_deflate_cr_buffer(d, n, out, out_size);
    ASSERT_LE(c, out_size);
    deflated += c > 0;
    if (c > 0) {
      int full = cnip_inflate_cr_buffer_info(out, c, nullptr, nullptr);
      // The length stated in the compact record must equal the size of the body it was made from.
      ASSERT_EQ(full, n);
      // At least 28 bytes, the smallest successful result accepted in CompactRecords, even if the
      // stated length is shorter.
      Bytes body(size_t(std::max(full, 28)));
      ASSERT_LE(cnip_inflate_cr_buffer(body.data(), int(body.size()), out, c), int(body.size()));
    }
    std::free(out);
  });
  EXPECT_GT(deflated, kRounds / 20);
}

class CnipMessageFuzz : public PoolTest {};

// Received messages with random headers: the NAT header, segment info.
TEST_F(CnipMessageFuzz, HeadersOfReceivedMessages) {
  fuzz(8, {}, 120, [](const uint8_t* d, int n, Rng& r) {
    cnip_msg* m = cnip_alloc_msg(uint8_t(r.below(2) ? CNIP_PKT_SEGMENT : r.byte()), n);
    ASSERT_NE(m, nullptr);
    std::memcpy(m->payload, d, size_t(n));
    // Each of bytes 3 to 19 is replaced with a chance of one in three. Bytes 0 and 1, the total
    // size, stay true, while byte 4, the count of 4-byte extension words, may claim more than the
    // message holds.
    for (int i = 3; i < 20; ++i) m->pkt[i] = r.below(3) ? m->pkt[i] : r.byte();
    cnip_exthdr_nat nat{};
    int got = cnip_msg_get_exthdr_nat(&nat, m);
    ASSERT_TRUE(got == 0 || got == -1);
    cnip_seg_info info{};
    ASSERT_GE(cnip_msg_seg_0_info(m, &info), -1);
    cnip_free_msg(m);
  });
}

// Segments of random and mutated pieces, fed to reassembly contexts.
TEST_F(CnipMessageFuzz, SegmentsAndReassembly) {
  const cnip_addr peer{0x0A000001, 1628, 0};
  // Valid segments of a few packets as seeds: payload = head + piece.
  std::vector<Bytes> seeds;
  for (int size : {533, 1200, 1700}) {
    cnip_msg* m = cnip_alloc_msg(CNIP_PKT_CR, size - 20);
    std::memset(m->payload, 0x33, size_t(size - 20));
    cnip_req all{0, CNIP_REQ_ALL_SEGS, 0, 9, 0, 0, 0, 0};
    // Replaces m with the head of a linked list of segments, all stamped with datetime 77.
    cnip_sar_build_segments_datetime(&m, &all, 77);
    for (cnip_msg* s = m; s != nullptr;) {
      seeds.emplace_back(s->payload, s->payload + s->payload_len);
      // The link is read before the segment is freed.
      cnip_msg* next = s->next;
      cnip_free_msg(s);
      s = next;
    }
  }
  cnip_sar_ctx* ctx = cnip_sar_alloc(CNIP_PKT_CR_REQ, 9, &peer, 0, 0, 0, nullptr);
  int rebuilt = 0;
  fuzz(9, seeds, 600, [&](const uint8_t* d, int n, Rng& r) {
    cnip_msg* s = cnip_alloc_msg(r.below(8) ? CNIP_PKT_SEGMENT : CNIP_PKT_DATA, n);
    ASSERT_NE(s, nullptr);
    std::memcpy(s->payload, d, size_t(n));
    // Mostly the one structure (older and newer ones flush or are dropped),
    // and now and then a small segment number, so that pieces meet.
    if (n >= 4 && r.below(4) != 0) cnip_wr32(s->payload, 77);
    if (n >= 8 && r.below(4) == 0) s->payload[7] = uint8_t(r.below(4));
    // On 0 the context has taken the segment; on any other result it still belongs to this test
    // and is freed here.
    if (cnip_sar_add_seg(ctx, s) != 0) cnip_free_msg(s);
    // Tried after every segment. A non-null result belongs to this test, which frees it below.
    cnip_msg* whole = cnip_sar_reassemble_msg(ctx);
    rebuilt += whole != nullptr;
    if (whole != nullptr) {
      int size = cnip_rd16(whole->pkt);
      // The size field must agree with the parts: 2 extension words and a 100-byte payload make 20
      // + 8 + 100 = 128.
      ASSERT_EQ(size, 20 + 4 * whole->pkt[4] + whole->payload_len);
      ASSERT_LE(whole->digest_len, 16);
      ASSERT_EQ(cnip_md5_calc(whole, reinterpret_cast<const uint8_t*>("0123456789abcdef")), 0);
      cnip_msg* c = cnip_clone_msg(whole);
      ASSERT_NE(c, nullptr);
      cnip_free_msg(c);
      cnip_free_msg(whole);
    }
    // Roughly once in 50 inputs, a request is built from whatever state the context has reached,
    // then a fresh context replaces it. ctx is captured by reference, so the final free releases
    // the latest one.
    if (r.below(50) == 0) {
      cnip_msg* req = cnip_sar_build_req_msg(ctx);
      cnip_free_msg(req);
      cnip_sar_free(ctx);
      ctx = cnip_sar_alloc(CNIP_PKT_CR_REQ, 9, &peer, 0, 0, 0, nullptr);
    }
  });
  cnip_sar_free(ctx);
  EXPECT_GT(rebuilt, 50);
}

}  // namespace
