// Network-management, diagnostic, extended and escape requests from a
// tool on the channel (1/20) to the stack's nodes: node A (1/1 of domain
// 0x4B, configured) by subnet/node or broadcast, node B (unconfigured) by
// unique id.  Every answer must carry the request's command with the
// success or failure bits only, and no request may stop the board (the
// escape command that asks for a board reset is not sent).
//
// Input: requests, each a control byte and the APDU (at most 200 bytes,
// an 8-bit length).  The APDU's first byte is taken modulo 0x30 from 0x50
// (the codes 0x50-0x7F).  Control bits 0-1: 0 to A, 1 to B, 2 a broadcast
// in domain 0x4B, 3 a broadcast in the zero-length domain; bit 2: as an
// acknowledged message instead of a request; bits 3-5: milliseconds to
// wait after it beyond the first 8.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "fuzz/support/tavro_nodes.h"

namespace {

using fuzztavro::Bytes;

constexpr size_t kMaxApdu = 200;

Bytes head_for(unsigned to, bool message) {
  const uint8_t pdu = message ? 0x00 : 0x10;
  switch (to) {
    case 0:
      return {0x01, uint8_t(pdu | 0x09), 0x01, 0x94, 0x01, 0x81, 0x4B};
    case 1: {
      Bytes h = {0x01, uint8_t(pdu | 0x0C), 0x01, 0x94, 0x00};
      h.insert(h.end(), fuzztavro::kUniqueId, fuzztavro::kUniqueId + 6);
      h.back() = uint8_t(h.back() + 1);
      return h;
    }
    case 2:
      return {0x01, uint8_t(pdu | 0x01), 0x01, 0x94, 0x00, 0x4B};
    default:
      return {0x01, uint8_t(pdu | 0x00), 0x01, 0x94, 0x00};
  }
}

// The answer's code is the request's command with bit 5 (success) or
// without it; bits 7-6 are clear.
void check_answers(uint8_t code, uint8_t tid) {
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  for (const Bytes& r : fuzztavro::take_frames()) {
    // The responses to the tool (1/20); a proxy's own traffic between the
    // nodes is not.
    if (r.size() < 6 || ((r[1] >> 4) & 3) != 1 || ((r[1] >> 2) & 3) != 2) continue;
    if (r[4] != 0x01 || (r[5] & 0x7F) != 20) continue;
    uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    if (((r[1] >> 2) & 3) == 2 && r.size() > 3 && !(r[3] & 0x80)) off += 2;  // a group response
    if (r.size() <= off + 1 || (r[off] >> 4 & 7) != 2 || (r[off] & 0x0F) != tid) continue;
    const uint8_t a = r[off + 1];
    if ((a & 0xC0) != 0 || (a & 0x1F) != (code & 0x1F)) {
      std::fprintf(stderr, "fuzz: request 0x%02X answered 0x%02X\n", code, a);
      fuzztavro::fail("an answer that is neither the success nor the failure of its command");
    }
  }
}

bool board_reset(const Bytes& apdu) {
  return apdu.size() == 5 && apdu[0] == 0x7D && apdu[1] == 0x80 && apdu[2] == 10 && apdu[3] == 0;
}

void one_input(const uint8_t* data, size_t size) {
  fuzztavro::start();
  fuzzin::Reader in(data, size);
  uint8_t tid = 0;
  for (int requests = 0; !in.empty() && requests < 16; ++requests) {
    const uint8_t ctl = in.u8();
    auto bytes = in.chunk(kMaxApdu);
    if (bytes.empty()) continue;
    Bytes apdu(bytes.begin(), bytes.end());
    apdu[0] = uint8_t(0x50 + apdu[0] % 0x30);
    if (board_reset(apdu)) continue;
    const bool message = (ctl & 4) != 0;
    tid = uint8_t(tid % 15 + 1);
    Bytes f = head_for(ctl & 3, message);
    f.push_back(tid);  // an ACKD TPDU or a request SPDU
    f.insert(f.end(), apdu.begin(), apdu.end());
    fuzztavro::take_frames();
    fuzztavro::send(f, 8 + ((ctl >> 3) & 7));
    check_answers(apdu[0], tid);
  }
  fuzztavro::serve_application(20);
  fuzztavro::stop();
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, const std::vector<std::pair<uint8_t, Bytes>>& requests) {
    fuzzin::Writer w;
    for (const auto& [ctl, apdu] : requests) {
      Bytes a = apdu;
      a[0] = uint8_t(a[0] - 0x50);  // the target adds it back
      w.u8(ctl).chunk(a, kMaxApdu);
    }
    s.push_back({name, w.out});
  };
  seed("query-id", {{3, {0x61, 0x00}}, {1, {0x61, 0x01, 0x00, 0x00, 0x01, 0x00}}});
  seed("domain", {{1, {0x63, 0x00, 0x4B, 0, 0, 0, 0, 0, 0x01, 0x82, 0x01, 0, 0, 0, 0, 0, 0}}, {0, {0x6A, 0x00}}});
  seed("address", {{0, {0x66, 0x01, 0x83, 0x35, 0xB6, 0x09}}, {0, {0x67, 0x01}}, {0, {0x69, 0x00, 0x83, 0x35}}});
  seed("nv-config", {{0, {0x6B, 0x00, 0x40, 0x77, 0x21}}, {0, {0x68, 0x00}}, {0, {0x68, 0xFF, 0x00, 0x40}}});
  seed("node-mode", {{0, {0x6C, 0x00}}, {0, {0x6C, 0x03, 0x04}}, {4, {0x6C, 0x01}}});
  seed("memory", {{0, {0x6D, 0x00, 0xF0, 0x00, 0x08}}, {0, {0x6D, 0x01, 0x00, 0x0C, 0x04}},
                  {0, {0x6E, 0x01, 0x00, 0x1C, 0x01, 0x00, 0x55}}});
  seed("diagnostics", {{0, {0x51}}, {0, {0x53}}, {0, {0x52, 0x00}}, {0, {0x54}}});
  seed("proxy", {{0, {0x52, 0x01, 0x02, 0x03, 0x0B, 0x01, 0x00, 0x0C, 0x4A, 0x10, 0x20, 0x31}}});
  seed("extended", {{0, {0x70, 0x02, 0x00, 0x05, 0x00, 0x02, 0x02, 0x04, 0x20, 0x05}},
                    {0, {0x70, 0x04, 0x00, 0x00, 0x05}},
                    {0, {0x70, 0x07, 0x00, 0x00, 0x19}},
                    {0, {0x70, 0x26, 0x05, 0x00, 0x00}},
                    {0, {0x70, 0x21, 0x03, 0x00, 0x00, 0x01, 0x82, 0x35, 0xB6, 0x09, 0x00, 0x00}},
                    {0, {0x70, 0x20, 0x01}}});
  seed("snvt", {{0, {0x72, 0x00, 0x00, 0x10}}, {0, {0x73, 0x00}}});
  // Escape requests: the bytes after the code sum to 0 modulo 256.
  seed("escape", {{0, {0x7D, 0x80, 0x01, 0x7F}}, {0, {0x7D, 0x80, 0x02, 0x00, 0x00, 0x00, 0x10, 0x6E}},
                  {0, {0x7D, 0x81, 0x01, 0x7E}}, {0, {0x7D, 0x80, 0x05, 0x7B}}});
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
