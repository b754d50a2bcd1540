// The router's forwarding on the simulated board (fast simulated time).
//
//   BM_TwoPortFrame          a frame from a tap on channel "ra" until the tap
//                            on "rb" has it: chip, KDI read, the stack's
//                            receive, RouterRcvHandler, KdiWritePacket, chip
//   BM_BaselineChannel       the channel alone: a frame from one tap to
//                            another on one channel, the floor under the path
//                            above (the router's frame crosses two channels)
//   BM_MultiPortDecision/N   RouterRcvHandler for a subnet frame of an
//                            external port with N instances on the internal
//                            channel, the receiving one last listed: the
//                            member scan and the marks, to a device without a
//                            chip behind it (the write fails at once, counted)
//   BM_BaselineTableRead     one table lookup and a 20-byte memcpy, the floor
//                            of the decision
//
// Host CPU time per frame is what is measured; frames/s per core follows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "firmware/routing/router.h"
#include "firmware/routing/router_fwd.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/media/cea709.h"
#include "tests/routing/router_fixture.h"

namespace {

using namespace rtrtest;

const Bytes kFrame = hex("01 39 01 94 02 85 4B 00 01 02 03 04 05 06 07 08");

void wait_frame(media::cea709::Tap* t) {
  while (media::cea709::tap_frames(t).empty()) tavrotest::sleep_ms(1);
  media::cea709::tap_clear(t);
}

void BM_TwoPortFrame(benchmark::State& state) {
  tavrotest::run(board(), [&] {
    Router r;
    start(&r);
    on_stack([] {
      rtrCtx->instances[0].ram.t[rtr_table(0, 0, 0) + 2] = 1;
      rtrCtx->instances[0].ram.t[rtr_table(1, 0, 0) + 1] = 1;
    });
    uint64_t frames = 0;
    for (auto _ : state) {
      media::cea709::tap_send(&r.ta, kFrame);
      wait_frame(&r.tb);
      ++frames;
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_TwoPortFrame)->MeasureProcessCPUTime();

void BM_BaselineChannel(benchmark::State& state) {
  tavrotest::run(board(), [&] {
    media::cea709::Tap from, to;
    media::cea709::tap_attach(&from, "ra", "from");
    media::cea709::tap_attach(&to, "ra", "to");
    for (auto _ : state) {
      media::cea709::tap_send(&from, kFrame);
      wait_frame(&to);
    }
    media::cea709::tap_detach(&from);
    media::cea709::tap_detach(&to);
  });
}
BENCHMARK(BM_BaselineChannel)->MeasureProcessCPUTime();

// N instances in memory: external side 0, internal side 1 on group 0, all
// configured nodes of domain 4B; instance 0 receives on its external side.
struct MultiPort {
  std::vector<TavroUnitCtx> devs;
  std::vector<TavroDomainEntry> domains;
  std::vector<RtrInstance> inst;
  std::vector<RtrChannelEntry> channel;
  uint32_t flags[64] = {};
  RtrContext ctx{};
  explicit MultiPort(int n) : devs(size_t(2 * n)), domains(size_t(4 * n)), inst(size_t(n)), channel(size_t(n)) {
    for (int i = 0; i < 2 * n; ++i) {
      TavroUnitCtx& d = devs[size_t(i)];
      std::memset(static_cast<void*>(&d), 0, sizeof d);
      d.handle = KDI_HANDLE_BASE + 200 + uint32_t(i);
      d.index = i;
      d.params.w[0] = 2;
      d.node.domains = &domains[size_t(2 * i)];
      domains[size_t(2 * i)] = TavroDomainEntry{0, {0x4B}, uint8_t(i % 2 ? 100 : 1 + i / 2), 3, 1, {}, 0};
      domains[size_t(2 * i + 1)] = TavroDomainEntry{0, {}, 0, 0, 255, {}, 0};
      TavroSetNodeState(&d, TAVRO_NODE_CONFIGURED);
    }
    for (int i = 0; i < n; ++i) {
      RtrInstance& in = inst[size_t(i)];
      in.active = 1;
      for (int s = 0; s < 2; ++s) {
        TavroUnitCtx* d = &devs[size_t(2 * i + s)];
        in.side[s] = RtrSide{d->handle, 2 * i + s, d, s == 1 ? 0 : -1, 1, nullptr, -1, 0};
      }
      in.ram.t[rtr_table(0, 0, 0) + 50] = 1;          // external side forwards subnet 50
      in.ram.t[rtr_table(1, 0, 0) + 1] = 1;           // source subnet 1 listed behind it
      if (i == n - 1) in.ram.t[rtr_table(1, 0, 0) + 50] = 1;  // the last one takes subnet 50
      channel[size_t(i)] = RtrChannelEntry{&in, 1, i};
    }
    ctx.instances = inst.data();
    ctx.channels = channel.data();
    ctx.port_disabled = flags;
    ctx.port_flooded = flags + 32;
    ctx.port_count = 2 * n;
    ctx.instance_count = n;
    ctx.group_count = 1;
  }
};

void BM_MultiPortDecision(benchmark::State& state) {
  const int n = int(state.range(0)) + 1;  // the receiving instance and N others
  MultiPort mp(n);
  RtrContext* saved = rtrCtx;
  rtrCtx = &mp.ctx;
  uint8_t frame[] = {0x01, 0x39, 0x01, 0x94, 50, 0x85, 0x4B, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  TavroMsgIn r{};
  r.dev = &mp.devs[0];
  r.frame = frame;
  r.frame_length = sizeof frame;
  r.status[0] = 6 << 5;
  r.status[1] = 8 << 3;
  r.status[2] = 0x40;
  for (auto _ : state) {
    RouterRcvHandler(&r);
    benchmark::DoNotOptimize(mp.inst[size_t(n - 1)].side[0].forwarded);
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  rtrCtx = saved;
}
BENCHMARK(BM_MultiPortDecision)->DenseRange(1, 8);

void BM_BaselineTableRead(benchmark::State& state) {
  static RtrTables t{};
  uint8_t src[20] = {1, 2, 3}, dst[20];
  uint32_t at = 50;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.t[at]);
    std::memcpy(dst, src, sizeof dst);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_BaselineTableRead);

}  // namespace

BENCHMARK_MAIN();
