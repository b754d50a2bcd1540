// ns per operation of the CEA-852 building blocks.
//
//   BM_Encode/<structure>, BM_Decode/<structure>  body codecs; CM and CR
//       with 1, 16 and 64 entries (a CR entry is a subnet/node item with
//       its node id; the CR has one domain per 16 entries, at least one)
//   BM_BaselineMemcpy/<bytes>       copying the same number of bytes
//   BM_DigestSign, BM_DigestCheck   MD5 of a data packet of a 64-byte frame
//   BM_BaselineMd5                  libmd over the same bytes, called directly
//   BM_MsgAllocFree, BM_MsgCloneFree, BM_BaselineMallocFree
//   BM_EvqueueAddGet                one post and one take, on the executive
//   BM_BaselineEventCopy            the same two 16-byte copies
//   BM_CrDeflate, BM_CrInflate      the compact CR form of 1, 16, 64 entries
#include <benchmark/benchmark.h>
#include <md5.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/evqueue.h"
#include "platform/executive/executive.h"
#include "tests/support/exec_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Scoped set-up of the message pool. The constructor resets the modules before it initialises the
// pool, and the destructor resets them again, so one benchmark's messages and counts don't carry
// over into the next. A benchmark that allocates messages declares a Pool first and frees its
// messages before the end of its scope, while the pool still stands.
struct Pool {
  Pool() {
    bsp_reset_modules();
    cnip_msg_pool_init();
  }
  ~Pool() { bsp_reset_modules(); }
};

// Builds the CR that the codec and compact-form benchmarks share. The result comes back by value
// with the lists the cri_ functions added to it, so the caller ends with cri_clear on its cri.
cnip_cr make_cr(int entries) {
  cnip_cr cr{};
  cr.datetime = 0x01020304;
  cr.ucast_ip = 0xC0A80102;
  cr.ucast_port = 1628;
  cr.cnip_flags = 0x02;
  // Integer division with a floor of one: 1 and 16 entries give 1 domain, 64 entries give 4. The
  // floor also keeps i % doms below from dividing by zero.
  int doms = entries / 16 > 0 ? entries / 16 : 1;
  for (int d = 0; d < doms; ++d) {
    uint8_t id[6] = {uint8_t(d), 1, 2, 3, 4, 5};
    cri_dom_add(&cr.cri, 6, id, 0x00, 0xFF);
    cr.cri.doms[d].subnet_mask[0] = 0x01;  // run-length coded
  }
  // Entries go round the domains in turn: with 4 domains, entry 5 lands in domain 1. The first id
  // byte and the subnet number are i cut to 8 bits, so they stay distinct only up to 256 entries;
  // the largest size used here is 64.
  for (int i = 0; i < entries; ++i) {
    uint8_t id[6] = {uint8_t(i), 0, 0, 0, 0, 1};
    cri_nid_add(&cr.cri, id);
    cri_sn_add(&cr.cri, uint8_t(i), uint8_t(i + 1), i % doms, i);
  }
  return cr;
}

// A CM together with the storage of its entries. cm points into e without owning it, so a copied
// Cm would still point at the entries of the one it was copied from; the benchmarks build it in
// place and keep it until they are done. The count is narrowed to 16 bits, which bounds n at
// 65535.
struct Cm {
  std::vector<cnip_cm_entry> e;
  cnip_cm cm{};
  explicit Cm(int n) : e(size_t(n)) {
    // Each entry gets its own address and its own last field, so no two entries are alike: entry 2
    // has address 0xC0A80102 and 0x1002.
    for (int i = 0; i < n; ++i) e[size_t(i)] = {0xC0A80100u + uint32_t(i), 1628, 0, 0x1000u + uint32_t(i)};
    cm = cnip_cm{1, 2, 0, uint16_t(n), 0, e.data(), uint16_t(n), 0};
  }
};

cnip_dc make_dc() {
  cnip_dc dc{};
  dc.ip = 0xC0A80102;
  dc.port = 1628;
  dc.mcast_cnt = 1;
  dc.mcast = {0xEF000001, 1630, 0};
  dc.nid_len = 18;
  // 15 characters, so strcpy writes 16 bytes with the terminator; a longer name has to fit the
  // field.
  std::strcpy(dc.name, "brisa-router-01");
  return dc;
}

// ---------------------------------------------------------------- codecs

void BM_EncodeDc(benchmark::State& state) {
  cnip_dc dc = make_dc();
  // The buffer has exactly the size the calc function gives, which makes buf.size() both the limit
  // passed to the encoder and the byte count for the rate. Sizing stays outside the loop and is
  // not timed.
  Bytes buf(size_t(cnip_calc_dc_pkt_size(&dc)));
  for (auto _ : state) benchmark::DoNotOptimize(cnip_dc_to_buffer(&dc, buf.data(), int(buf.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_EncodeDc);

void BM_DecodeDc(benchmark::State& state) {
  cnip_dc dc = make_dc();
  Bytes buf(size_t(cnip_calc_dc_pkt_size(&dc)));
  // Encoded once before the loop, so the decoder works on a well-formed body and only decoding is
  // timed.
  cnip_dc_to_buffer(&dc, buf.data(), int(buf.size()));
  cnip_dc out{};
  for (auto _ : state) benchmark::DoNotOptimize(cnip_buffer_to_dc(buf.data(), int(buf.size()), &out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_DecodeDc);

void BM_EncodeCm(benchmark::State& state) {
  Cm c(int(state.range(0)));
  Bytes buf(size_t(cnip_calc_cm_pkt_size(&c.cm)));
  for (auto _ : state) benchmark::DoNotOptimize(cnip_cm_to_buffer(&c.cm, buf.data(), int(buf.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_EncodeCm)->Arg(1)->Arg(16)->Arg(64);

void BM_DecodeCm(benchmark::State& state) {
  Cm c(int(state.range(0)));
  Bytes buf(size_t(cnip_calc_cm_pkt_size(&c.cm)));
  cnip_cm_to_buffer(&c.cm, buf.data(), int(buf.size()));
  cnip_cm out{};
  for (auto _ : state) benchmark::DoNotOptimize(cnip_buffer_to_cm(buf.data(), int(buf.size()), &out));
  // The same out goes through every iteration and its entries are freed once, here. The benchmark
  // therefore counts on the decoder to reuse or release the entries out already holds, and on
  // their coming from malloc.
  std::free(out.entries);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_DecodeCm)->Arg(1)->Arg(16)->Arg(64);

void BM_EncodeSl(benchmark::State& state) {
  // Sixteen equal entries. The vector owns them and sl only points at them, so it has to outlive
  // the loop.
  std::vector<cnip_sl_entry> e(16, cnip_sl_entry{0xEF000001, 1630, 0});
  cnip_sl sl{1, 16, {}, e.data(), 16, 0};
  Bytes buf(size_t(cnip_calc_sl_pkt_size(&sl)));
  for (auto _ : state) benchmark::DoNotOptimize(cnip_sl_to_buffer(&sl, buf.data(), int(buf.size())));
}
BENCHMARK(BM_EncodeSl);

void BM_DecodeSl(benchmark::State& state) {
  std::vector<cnip_sl_entry> e(16, cnip_sl_entry{0xEF000001, 1630, 0});
  cnip_sl sl{1, 16, {}, e.data(), 16, 0};
  Bytes buf(size_t(cnip_calc_sl_pkt_size(&sl)));
  cnip_sl_to_buffer(&sl, buf.data(), int(buf.size()));
  cnip_sl out{};
  for (auto _ : state) benchmark::DoNotOptimize(cnip_buffer_to_sl(buf.data(), int(buf.size()), &out));
  std::free(out.entries);
}
BENCHMARK(BM_DecodeSl);

void BM_EncodeCr(benchmark::State& state) {
  cnip_cr cr = make_cr(int(state.range(0)));
  Bytes buf(size_t(cnip_calc_cr_pkt_size(&cr)));
  for (auto _ : state) benchmark::DoNotOptimize(cnip_cr_to_buffer(&cr, buf.data(), int(buf.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
  cri_clear(&cr.cri);
}
BENCHMARK(BM_EncodeCr)->Arg(1)->Arg(16)->Arg(64);

void BM_DecodeCr(benchmark::State& state) {
  cnip_cr cr = make_cr(int(state.range(0)));
  Bytes buf(size_t(cnip_calc_cr_pkt_size(&cr)));
  cnip_cr_to_buffer(&cr, buf.data(), int(buf.size()));
  cnip_cr out{};
  for (auto _ : state) benchmark::DoNotOptimize(cnip_buffer_to_cr(buf.data(), int(buf.size()), &out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
  // The decoded CR and the source CR hold separate lists, so each is cleared, once, after the last
  // iteration.
  cri_clear(&out.cri);
  cri_clear(&cr.cri);
}
BENCHMARK(BM_DecodeCr)->Arg(1)->Arg(16)->Arg(64);

// Decoding writes back into words, so each iteration encodes what the previous one decoded,
// starting from all zeroes.
void BM_StatRoundTrip(benchmark::State& state) {
  uint32_t words[CNIP_STAT_WORDS] = {};
  uint8_t buf[CNIP_STAT_SIZE];
  for (auto _ : state) {
    cnip_stat_to_buffer(words, buf, CNIP_STAT_SIZE);
    benchmark::DoNotOptimize(cnip_buffer_to_stat(buf, CNIP_STAT_SIZE, words));
  }
}
BENCHMARK(BM_StatRoundTrip);

void BM_SmallBodiesRoundTrip(benchmark::State& state) {
  cnip_req req{1, 4, 0, 7, 0, 0xC0A80105, 1628, 0};
  cnip_ack ack{1, 0, 0, 7};
  cnip_seg seg{1, 0xC0, 2, 7};
  cnip_exthdr_nat nat{1, 2, 3, 0};
  // One buffer serves all four bodies and is sized for the largest, the 20-byte request. Each body
  // is decoded before the next one overwrites it. The time reported is the sum of all eight calls,
  // not that of one body.
  uint8_t buf[20];
  for (auto _ : state) {
    cnip_req_to_buffer(&req, buf, 20);
    cnip_buffer_to_req(buf, 20, &req);
    cnip_ack_to_buffer(&ack, buf, 8);
    cnip_buffer_to_ack(buf, 8, &ack);
    cnip_seg_to_buffer(&seg, buf, 8);
    cnip_buffer_to_seg(buf, 8, &seg);
    cnip_exthdr_nat_to_buffer(&nat, buf, 12);
    benchmark::DoNotOptimize(cnip_buffer_to_exthdr_nat(buf, 12, &nat));
  }
}
BENCHMARK(BM_SmallBodiesRoundTrip);

// The sizes are literals, so they need changing by hand when a body's layout or the CR of make_cr
// changes. The CM sizes are 16 + 12 per entry: 28, 208 and 784 for 1, 16 and 64. The CR sizes fit
// 28 + 72 per domain + 12 per entry: 64 entries in 4 domains give 28 + 288 + 768 = 1084.
void BM_BaselineMemcpy(benchmark::State& state) {
  Bytes a(size_t(state.range(0)), 1), b(size_t(state.range(0)));
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    // Makes the compiler assume that memory is read here, so it can't drop the copy into b as
    // unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// The sizes of the DC, the CMs and the CRs above.
BENCHMARK(BM_BaselineMemcpy)->Arg(90)->Arg(28)->Arg(208)->Arg(784)->Arg(112)->Arg(292)->Arg(1084);

// ---------------------------------------------------------------- digest

const uint8_t kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_DigestSign(benchmark::State& state) {
  Pool pool;
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 66);
  std::memset(m->payload, 0x5A, 66);
  // The flag is set before the digest is calculated, as the header is part of the packet.
  m->pkt[CNIP_HDR_FLAGS_OFS] |= CNIP_PF_DIGEST;
  for (auto _ : state) benchmark::DoNotOptimize(cnip_md5_calc(m, kSecret));
  cnip_free_msg(m);
}
BENCHMARK(BM_DigestSign);

void BM_DigestCheck(benchmark::State& state) {
  Pool pool;
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, 66);
  std::memset(m->payload, 0x5A, 66);
  m->pkt[CNIP_HDR_FLAGS_OFS] |= CNIP_PF_DIGEST;
  cnip_md5_calc(m, kSecret);
  uint8_t received[16];
  // The digest is read where it follows the payload: 66 payload bytes and the 20 in front of them
  // make 86. A different payload length moves this offset, here, in the loop and in
  // BM_BaselineMd5.
  std::memcpy(received, m->pkt + 86, 16);
  for (auto _ : state) {
    // Recalculates the digest in place over an unchanged packet, so the comparison finds all 16
    // bytes equal and has to go through the whole length.
    cnip_md5_calc(m, kSecret);
    benchmark::DoNotOptimize(std::memcmp(received, m->pkt + 86, 16));
  }
  cnip_free_msg(m);
}
BENCHMARK(BM_DigestCheck);

void BM_BaselineMd5(benchmark::State& state) {
  // 118 bytes: the 86 before the digest and 32 more, twice the length of the secret. With MD5's
  // padding that fills two 64-byte blocks.
  uint8_t data[86 + 32] = {};
  uint8_t out[16];
  for (auto _ : state) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, data, sizeof data);
    MD5Final(out, &c);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BaselineMd5);

// ---------------------------------------------------------------- messages

void BM_MsgAllocFree(benchmark::State& state) {
  Pool pool;
  for (auto _ : state) {
    // Each message is freed in the iteration that allocated it, so the loop holds at most one at a
    // time, whatever the iteration count.
    cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, int(state.range(0)));
    benchmark::DoNotOptimize(m);
    cnip_free_msg(m);
  }
}
BENCHMARK(BM_MsgAllocFree)->Arg(66)->Arg(500);

void BM_MsgCloneFree(benchmark::State& state) {
  Pool pool;
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, int(state.range(0)));
  // The destination list is the message's own peer, so it needs no storage of its own and stays
  // valid until m is freed after the loop.
  m->dest_list = &m->peer;
  m->dest_cnt = 1;
  for (auto _ : state) {
    cnip_msg* c = cnip_clone_msg(m);
    benchmark::DoNotOptimize(c);
    cnip_free_msg(c);
  }
  cnip_free_msg(m);
}
BENCHMARK(BM_MsgCloneFree)->Arg(66)->Arg(500);

void BM_BaselineMallocFree(benchmark::State& state) {
  for (auto _ : state) {
    // The overhead is added so that malloc is asked for a whole message, not just the payload.
    // DoNotOptimize keeps the compiler from removing the unused pair of calls.
    void* p = std::malloc(size_t(state.range(0)) + CNIP_MSG_OVERHEAD);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_BaselineMallocFree)->Arg(66)->Arg(500);

// ---------------------------------------------------------------- event queues

void BM_EvqueueAddGet(benchmark::State& state) {
  // The queue is tied to the calling task through rtems_task_self, so the whole measurement runs
  // inside the executive. The timed loop is within the lambda, which leaves the executive's start
  // and the queue's allocation out of the result.
  testenv::run_in_executive([&] {
    evqueue* q = evqueue_alloc(4, rtems_task_self(), 0x1);
    evqueue_event e{0, 1, 0, nullptr}, out{};
    for (auto _ : state) {
      // Every post is taken out again at once, so the queue holds at most one event and never
      // fills.
      evqueue_add(q, &e);
      benchmark::DoNotOptimize(evqueue_get(q, &out));
    }
    evqueue_free(q);
  });
}
BENCHMARK(BM_EvqueueAddGet)->UseRealTime();

void BM_BaselineEventCopy(benchmark::State& state) {
  evqueue_event ring[16] = {}, e{0, 1, 0, nullptr}, out{};
  unsigned i = 0;
  for (auto _ : state) {
    // The slot moves on each time, as in a ring. When i overflows it wraps to 0, and since 2^32 is
    // a multiple of 16 the order of the slots is not broken.
    std::memcpy(&ring[i % 16], &e, sizeof e);
    std::memcpy(&out, &ring[i % 16], sizeof out);
    ++i;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineEventCopy);

// ---------------------------------------------------------------- compact CR

void BM_CrDeflate(benchmark::State& state) {
  cnip_cr cr = make_cr(int(state.range(0)));
  Bytes body(size_t(cnip_calc_cr_pkt_size(&cr)));
  cnip_cr_to_buffer(&cr, body.data(), int(body.size()));
  // Ample room for the output: the largest body here is 1084 bytes.
  Bytes out(4096);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cnip_deflate_cr_buffer(body.data(), int(body.size()), out.data(), int(out.size())));
  }
  state.counters["body"] = double(body.size());
  // Computed from the structure rather than taken from the deflater's return value; with the body
  // counter it shows how much the compact form saves.
  state.counters["compact"] = double(cnip_calc_dflt_cr_pkt_size(&cr));
  cri_clear(&cr.cri);
}
BENCHMARK(BM_CrDeflate)->Arg(1)->Arg(16)->Arg(64);

void BM_CrInflate(benchmark::State& state) {
  cnip_cr cr = make_cr(int(state.range(0)));
  Bytes body(size_t(cnip_calc_cr_pkt_size(&cr)));
  cnip_cr_to_buffer(&cr, body.data(), int(body.size()));
  Bytes compact(4096);
  // n is the length of the compact form, and only that much of the 4096-byte buffer goes to the
  // inflater. The output buffer has the size of the original body, which is what inflating has to
  // restore.
  int n = cnip_deflate_cr_buffer(body.data(), int(body.size()), compact.data(), int(compact.size()));
  Bytes out(body.size());
  for (auto _ : state) benchmark::DoNotOptimize(cnip_inflate_cr_buffer(out.data(), int(out.size()), compact.data(), n));
  cri_clear(&cr.cri);
}
BENCHMARK(BM_CrInflate)->Arg(1)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
