// The stack on the wire: two nodes (chip ports 1 and 2 of the test board)
// on one unpaced channel in fast simulated time.
//
//   BM_ReceivePath          a frame from a tap on the channel until node B's
//                           application has it and confirmed it (chip, KDI
//                           read, receive side, presentation, queue)
//   BM_TransmitPath         TavroSendPacket of an unacknowledged message until
//                           it came back done (presentation, frame building,
//                           KdiWritePacket)
//   BM_AckdTransactions     acknowledged messages from A to B, one at a time:
//                           sent, delivered, confirmed, acknowledged, done
//   BM_OutstandingMemory/N  heap taken by N acknowledged transactions to N
//                           nodes that do not answer, per transaction (beyond
//                           the pools' preallocated buffers; the transaction
//                           records are one table made at the start)
//   BM_BaselineChannel      the channel alone: a frame from one tap to
//                           another, the floor under every path above
//   BM_BaselineMemcpy       copying the frame, the floor of a host copy
//
// Host CPU time per operation is what the benchmark measures
// (MeasureProcessCPUTime); frames/s and the like are rates of host time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "firmware/ossi/ossi.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/libc/libc.h"
#include "platform/media/cea709.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;

// The application waits for its packet a tick at a time.
void* wait_packet() {
  for (;;) {
    if (void* p = TavroReceivePacket()) return p;
    _OssiThreadDelay(1);
  }
}

const Bytes kFrame = hex("00 39 01 94 01 82 4B 10 01 02 03 04 05 06 07 08");  // APDU from 1/20 to B

void BM_ReceivePath(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    uint64_t frames = 0;
    for (auto _ : state) {
      media::cea709::tap_send(&n.tap, kFrame);
      TavroConfirmPacket(wait_packet());
      ++frames;
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_ReceivePath)->MeasureProcessCPUTime();

void BM_TransmitPath(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    uint64_t frames = 0;
    for (auto _ : state) {
      TavroMsgOut* m = send_to(n.a, TAVRO_SVC_UNACKD, {1, 9 << 1, 0, 0, 1}, 0x10, {1, 2, 3, 4, 5, 6, 7, 8});
      void* p = wait_packet();
      if (p != m || m->status != TAVRO_ST_SUCCEEDED) state.SkipWithError("not sent");
      TavroConfirmPacket(p);
      ++frames;
      if (frames % 256 == 0) media::cea709::tap_clear(&n.tap);
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_TransmitPath)->MeasureProcessCPUTime();

void BM_AckdTransactions(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    uint64_t done = 0;
    for (auto _ : state) {
      TavroMsgOut* m = send_msg(n.a, TAVRO_SVC_ACKD, 1, 2, 0x10, {1, 2, 3, 4, 5, 6, 7, 8});
      for (;;) {
        void* p = wait_packet();
        if (p == m) break;
        TavroConfirmPacket(p);  // B's message
      }
      if (m->status != TAVRO_ST_SUCCEEDED) state.SkipWithError("not acknowledged");
      TavroConfirmPacket(m);
      ++done;
      if (done % 256 == 0) media::cea709::tap_clear(&n.tap);
    }
    state.counters["transactions/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_AckdTransactions)->MeasureProcessCPUTime();

size_t heap_used() {
  libc_heap_info h{};
  libc_heap_stats(&h);
  return h.used_bytes;
}

void BM_OutstandingMemory(benchmark::State& state) {
  const int count = int(state.range(0));
  tavrotest::run(tavrotest::ports_board(), [&] {
    Nodes n;
    start_nodes(&n);
    double per = 0;
    for (auto _ : state) {
      size_t before = heap_used();
      std::vector<TavroMsgOut*> sent;
      for (int i = 0; i < count; ++i) {
        sent.push_back(send_to(n.a, TAVRO_SVC_ACKD, {1, uint8_t((10 + i % 100) << 1), 0x00, 0xF0, uint8_t(2 + i / 100)},
                               0x10, {1, 2, 3, 4, 5, 6, 7, 8}));
      }
      _OssiThreadDelay(2);  // every one is on the wire, waiting for its acknowledgement
      per = double(heap_used() - before) / count;
      for (size_t k = 0; k < sent.size(); ++k) TavroConfirmPacket(wait_packet());
      media::cea709::tap_clear(&n.tap);
    }
    state.counters["bytes/transaction"] = per;
    state.counters["descriptor_bytes"] = double(sizeof(TavroMsgOut));
  });
}
BENCHMARK(BM_OutstandingMemory)->Arg(256)->Arg(900)->Iterations(3);

void BM_BaselineChannel(benchmark::State& state) {
  tavrotest::run(tavrotest::ports_board(), [&] {
    media::cea709::Tap from, to;
    media::cea709::tap_attach(&from, "tv", "from");
    media::cea709::tap_attach(&to, "tv", "to");
    uint64_t frames = 0;
    for (auto _ : state) {
      media::cea709::tap_send(&from, kFrame);
      while (media::cea709::tap_frames(&to).empty()) _OssiThreadDelay(1);
      media::cea709::tap_clear(&to);
      ++frames;
    }
    media::cea709::tap_detach(&from);
    media::cea709::tap_detach(&to);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  });
}
BENCHMARK(BM_BaselineChannel)->MeasureProcessCPUTime();

void BM_BaselineMemcpy(benchmark::State& state) {
  uint8_t out[64];
  for (auto _ : state) {
    std::memcpy(out, kFrame.data(), kFrame.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineMemcpy);

}  // namespace
BENCHMARK_MAIN();
