// Frames from the channel into the stack's receive side: the addresses
// and the domain, the transport, session and authentication PDUs with
// their headers, M_Lists of reminders, acknowledgements for transactions
// that may not exist, and the APDUs behind them.  Node A (1/1 of domain
// 0x4B, configured) and node B (unconfigured) listen; the application
// takes and confirms every packet.  Any packet it is given must have its
// data inside the frame it came in, and no frame may stop the board.
//
// Input: frames, each a control byte and the frame's bytes (a 16-bit
// length).  Control bits 0-2 choose the head put before the bytes: 0 none
// (the bytes are the whole frame), 1 from 1/20 to A by subnet/node, 2 to B
// by unique id, 3 a broadcast in domain 0x4B, 4 a group (3) in domain 0x4B;
// with a head the first byte given is the frame's first byte and the
// second chooses the PDU format (bits 4-5).  Bits 3-5: milliseconds to wait
// after the frame.
#include <cstdint>
#include <vector>

#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "fuzz/support/tavro_nodes.h"

namespace {

using fuzztavro::Bytes;

constexpr size_t kMaxBytes = 300;

Bytes head_for(unsigned kind, uint8_t first, uint8_t format) {
  const uint8_t pdu = uint8_t(format & 0x30);
  switch (kind) {
    case 1:
      return {first, uint8_t(pdu | 0x09), 0x01, 0x94, 0x01, 0x81, 0x4B};
    case 2: {
      Bytes h = {first, uint8_t(pdu | 0x0C), 0x01, 0x94, 0x00};
      h.insert(h.end(), fuzztavro::kUniqueId, fuzztavro::kUniqueId + 6);
      h.back() = uint8_t(h.back() + 1);
      return h;
    }
    case 3:
      return {first, uint8_t(pdu | 0x01), 0x01, 0x94, 0x00, 0x4B};
    case 4:
      return {first, uint8_t(pdu | 0x05), 0x01, 0x94, 0x03, 0x4B};
    default:
      return {};
  }
}

void one_input(const uint8_t* data, size_t size) {
  fuzztavro::start();
  fuzzin::Reader in(data, size);
  for (int frames = 0; !in.empty() && frames < 24; ++frames) {
    const uint8_t ctl = in.u8();
    auto bytes = in.chunk(kMaxBytes);
    Bytes f;
    const unsigned kind = ctl & 7;
    if (kind >= 1 && kind <= 4 && bytes.size() >= 2) {
      f = head_for(kind, bytes[0], bytes[1]);
      f.insert(f.end(), bytes.begin() + 2, bytes.end());
    } else {
      f.assign(bytes.begin(), bytes.end());
    }
    if (f.empty()) continue;
    fuzztavro::send(f, (ctl >> 3) & 7);
  }
  fuzztavro::serve_application(20);
  fuzztavro::stop();
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, const std::vector<std::pair<uint8_t, Bytes>>& frames) {
    fuzzin::Writer w;
    for (const auto& [ctl, f] : frames) w.u8(ctl).chunk(f, kMaxBytes);
    s.push_back({name, w.out});
  };
  // The first two bytes of a headed frame: byte 0, and the PDU format.
  seed("ackd-message", {{1, {0x01, 0x00, 0x01, 0x40, 0x11, 0x22}}});                    // TPDU ACKD, TID 1
  seed("unackd-rpt", {{1, {0x01, 0x00, 0x22, 0x40, 0x33}}, {1, {0x01, 0x00, 0x22, 0x40, 0x33}}});
  seed("request", {{1, {0x01, 0x10, 0x03, 0x51}}, {9, {0x01, 0x10, 0x03, 0x51}}});        // SPDU request, Query Status
  seed("by-unique-id", {{2, {0x01, 0x10, 0x04, 0x61, 0x00}}});
  seed("broadcast", {{3, {0x01, 0x00, 0x45, 0x40, 0x01}}});
  seed("reminder", {{4, {0x01, 0x00, 0x46, 0x02, 0x01, 0x03}}, {4, {0x01, 0x00, 0x36, 0x40, 0x01}}});
  seed("auth-reply", {{1, {0x01, 0x20, 0x27, 1, 2, 3, 4, 5, 6, 7, 8}}});
  seed("ack", {{1, {0x01, 0x00, 0x25}}, {1, {0x01, 0x10, 0x25, 0x31}}});
  seed("raw", {{0, {0x01, 0x3D, 0x01, 0x94, 0x00}}, {0, {0x01}}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(fuzztavro::setup, [&] { one_input(data, size); });
  return 0;
}
