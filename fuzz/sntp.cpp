// Replies to the SNTP client: the decoding of a datagram, the checks of
// sender, originate stamp, version, mode, leap indicator and stratum, the
// round trip and offset, and the filter over four samples.
//
// Input: replies, each a flags byte (bit 0: from another port, bit 1: keep
// the input's originate stamp instead of the request's), a wait in ms (u8)
// and the datagram (at most 64 bytes).  A reply that fails a check books
// nothing; a booked sample has its microseconds in 0..999999.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/sntp.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/executive/executive.h"

namespace {

constexpr uint32_t kServer = 0x7F000005;
constexpr uint16_t kPort = 123;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// The clock is set once, not for each input, so it keeps running from input to input. reply()
// builds its server times from the same 1800000000.
void setup() {
  bsp_reset_modules();
  ossiRtcCb = nullptr;
  ossiInitialized = 1;
  OssiTimeval tv{1800000000u, 0};
  _OssiClockSetTOD(&tv);
}

bool same(const sntp_sample& a, const sntp_sample& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void one_input(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  // Clears the history, so that no sample of the previous input reaches the filter.
  std::memset(sntp_ntpserver, 0, sizeof sntp_ntpserver);
  sntp_set_ntpserver(0, kServer, 0);
  for (int n = 0; !in.empty() && n < 16; ++n) {
    uint8_t flags = in.u8();
    uint32_t wait = in.u8();
    auto d = in.chunk(64);
    // The wait comes before the request's stamp is taken, so it spaces the samples but adds
    // nothing to a round trip. Zero is left out, as it would only yield the processor.
    if (wait != 0) rtems_task_wake_after(wait);
    OssiTimeval now{};
    _OssiClockGetTOD(&now);
    // The largest fraction is 999999 * 4294 + 1 = 4293995707, which still fits 32 bits; the + 1
    // keeps it from being zero.
    sntp_ntp_ts xmt{now.tv_sec + SNTP_SECONDS_1900_1970, now.tv_usec * 4294u + 1};
    sntp_expect_reply(0, &xmt);
    uint8_t buf[64] = {};
    std::memcpy(buf, d.data(), d.size());
    // Bytes 24 to 31 hold the originate stamp, high byte first. Without the request's own stamp
    // there, hardly any input would get past that check. A datagram under 32 bytes has no room for
    // it and stays as it is.
    if ((flags & 2) == 0 && d.size() >= 32) {
      buf[24] = uint8_t(xmt.sec >> 24), buf[25] = uint8_t(xmt.sec >> 16), buf[26] = uint8_t(xmt.sec >> 8);
      buf[27] = uint8_t(xmt.sec), buf[28] = uint8_t(xmt.frac >> 24), buf[29] = uint8_t(xmt.frac >> 16);
      buf[30] = uint8_t(xmt.frac >> 8), buf[31] = uint8_t(xmt.frac);
    }
    sntp_pkt p{};
    bool decoded = sntp_pkt_decode(buf, int(d.size()), &p);
    // Must be a copy: it is compared with the same slot after the call.
    sntp_sample before = sntp_ntpserver[0].history[0];
    bool booked = sntp_pkt_process(buf, int(d.size()), kServer, (flags & 1) ? uint16_t(kPort + 1) : kPort);
    const sntp_sample& now_first = sntp_ntpserver[0].history[0];
    if (!booked && !same(before, now_first)) fail("a refused reply changed the history");
    if (booked) {
      // 0x1C is version 3, mode 4 (server). The two leap bits are masked off here and tested
      // apart, since only the value 3 is refused.
      bool sound = decoded && (p.li_vn_mode & 0x3F) == 0x1C && (p.li_vn_mode >> 6) != 3 && p.stratum >= 1 &&
                   p.stratum <= 15 && (flags & 1) == 0;
      if (!sound) fail("a reply that fails its checks was booked");
      // The microseconds may not be negative: an offset of -0.25 s has to be held as -1 s and
      // 750000 us.
      if (now_first.offset_usec < 0 || now_first.offset_usec > 999999) fail("offset not normalised");
      if (now_first.rcv_sec == 0) fail("a booked sample reads as empty");
    }
    // Runs after refused replies too, so the filter also meets a history with fewer than four
    // samples.
    if (sntp_data_filter(0)) {
      const sntp_sample& f = sntp_ntpserver[0].filtered;
      if (f.rcv_sec == 0 || f.offset_usec < 0 || f.offset_usec > 999999) fail("a bad filtered sample");
    }
  }
}

// ---- seeds -------------------------------------------------------------------------------

std::vector<uint8_t> reply(uint8_t b0, uint8_t stratum, int len = SNTP_PKT_SIZE) {
  sntp_pkt p{};
  p.li_vn_mode = b0;
  p.stratum = stratum;
  p.rcv = sntp_ntp_ts{1800000000u + SNTP_SECONDS_1900_1970 + 5, 0x40000000};
  p.xmt = sntp_ntp_ts{1800000000u + SNTP_SECONDS_1900_1970 + 5, 0x40100000};
  uint8_t b[SNTP_PKT_SIZE];
  sntp_pkt_encode(&p, b);
  return std::vector<uint8_t>(b, b + len);
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, std::initializer_list<std::pair<uint8_t, std::vector<uint8_t>>> replies) {
    fuzzin::Writer w;
    for (const auto& r : replies) {
      // Same order and chunk limit as one_input reads; 10 is the wait.
      w.u8(r.first).u8(10);
      w.chunk(r.second, 64);
    }
    s.push_back({name, w.out});
  };
  auto good = reply(0x1C, 2);
  seed("four-good", {{0, good}, {0, good}, {0, good}, {0, good}});
  // One fault each: version 4, mode 3, leap indicator 3, then stratum 0 and 16, just outside 1 to
  // 15.
  seed("bad-fields", {{0, reply(0x24, 2)}, {0, reply(0x1B, 2)}, {0, reply(0xDC, 2)}, {0, reply(0x1C, 0)},
                      {0, reply(0x1C, 16)}});
  // One byte short, then the wrong port, then a zero originate stamp that is kept and cannot match
  // the request.
  seed("short-and-foreign", {{0, reply(0x1C, 2, 47)}, {1, good}, {2, good}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}
