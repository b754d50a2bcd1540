// The SNTP client: a client thread that polls, filters, selects and
// corrects, and a receive thread that books the replies.
#include "firmware/cnip/sntp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

// Keeps a correction for the system clock from up to two time servers. The client thread sends
// requests and waits for events; the receive thread checks the replies and puts samples into the
// history of the server polled. From a full history the client picks one sample, selects a server
// and hands the correction to a callback, the system clock or a stored offset, which the time
// functions add to the clock. sntp_init has to come before the servers are set, as it clears them;
// sntp_shutdown waits for the client thread, which stops the receiver first.
uint32_t sntp_poll_count = 0;
sntp_peer sntp_ntpserver[2];

namespace {

constexpr const char* kSrc = "sntp";
constexpr uint32_t kEvReply = 1;
constexpr uint32_t kEvStop = 2;
constexpr uint32_t kEvServer = 4;
constexpr int kPriority = 128;
constexpr uint32_t kStack = 1024;
constexpr uint32_t kShutdownMs = 20000;

uint8_t sntp_flags = 0;
sntp_clock_offset sntp_offset{0, 0};
uint32_t sntp_rtc_updates = 0;
int sntp_polled_server = 0;
int sntp_sock = -1;  // -1: the client is stopped
OssiThreadId sntp_client_tid = 0;
OssiThreadId sntp_rcv_tid = 0;
OssiSemId sntp_shdn_sem = 0;
OssiSemId sntp_rcv_exit_sem = 0;
bool sntp_stopping = false;
sntp_clock_discipline_cb g_sntp_clock_discipline_cb = nullptr;
void* g_sntp_cb_data = nullptr;
sntp_ntp_ts g_last_xmt{0, 0};  // transmit stamp of the last request

uint32_t ms_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

#define SNTP_DBG(...) CNIP_DBG(CNIP_DBG_SNTP, __VA_ARGS__)

// Splits signed microseconds so that usec is 0 to 999999 and the sign is in sec alone: -300000
// becomes sec -1, usec 700000. offset_us turns it back.
void normalise(int64_t us, int32_t* sec, int32_t* usec) {
  int64_t s = us / 1000000;
  int64_t u = us % 1000000;
  if (u < 0) {
    u += 1000000;
    --s;
  }
  *sec = int32_t(s);
  *usec = int32_t(u);
}

int64_t offset_us(const sntp_clock_offset& o) { return int64_t(o.sec) * 1000000 + o.usec; }

// The corrected clock in microseconds since 1970; false when unreadable.
bool corrected_us(int64_t* us) {
  OssiTimeval tv{};
  if (_OssiClockGetTOD(&tv) != OSSI_OK) return false;
  sntp_clock_offset o = sntp_offset;
  *us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec + offset_us(o);
  return true;
}

// 4294 is 2^32 / 1000000 rounded down, so usec 999999 gives 4293995706 and still fits 32 bits. The
// seconds wrap modulo 2^32, as NTP time does in 2036.
sntp_ntp_ts to_ntp(uint32_t sec, uint32_t usec) { return sntp_ntp_ts{sec + SNTP_SECONDS_1900_1970, usec * 4294u}; }

// 4294967 is 2^32 / 1000 rounded down: half a second, 2147483648, gives 500. The topmost fractions
// give 1000, not 999.
uint32_t frac_ms(uint32_t frac) { return frac / 4294967u; }

// A receive time of 0 marks a free slot, so sntp_pkt_process stores 1 when the clock itself reads
// 0.
bool empty(const sntp_sample& s) { return s.rcv_sec == 0; }

// ---------------------------------------------------------------- requests

int sntp_pkt_send(int j) {
  sntp_polled_server = j;
  uint32_t ip;
  uint16_t port;
  {
    OssiDispatchOff off;
    ip = sntp_ntpserver[j].ip;
    port = sntp_ntpserver[j].port;
  }
  if (ip == 0) {
    SNTP_DBG(": TS[%d] not set.\n", j);
    return -1;
  }
  OssiTimeval tv{};
  _OssiClockGetTOD(&tv);
  sntp_pkt p{};
  p.li_vn_mode = 0x1B;
  p.xmt = to_ntp(tv.tv_sec, tv.tv_usec);
  // An all-zero stamp means "not set" in NTP, and sntp_pkt_process refuses a reply that echoes
  // one.
  if (p.xmt.sec == 0 && p.xmt.frac == 0) p.xmt.frac = 1;
  // Kept before the send, because the reply can be processed before bsd_sendto returns.
  g_last_xmt = p.xmt;
  uint8_t buf[SNTP_PKT_SIZE];
  sntp_pkt_encode(&p, buf);
  uint32_t got = 0;
  // Takes a reply event left from an earlier request without waiting; otherwise the next wait
  // could end before the new reply came.
  _OssiEventWait(kEvReply, &got, OSSI_EVENT_ANY, OSSI_NO_WAIT);
  SNTP_DBG(": xmt pkt to srvr %d @ TS: int=0x%08x, frac=%u\n", j, unsigned(p.xmt.sec), unsigned(p.xmt.frac));
  bsd_sockaddr_in to = bsd_sockaddr_in_of(ip, port != 0 ? port : SNTP_PORT);
  if (bsd_sendto(sntp_sock, buf, sizeof buf, 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to) < 0) {
    int e = errno;
    SNTP_DBG(": Can't send: %d\n", e);
    if (e == BSD_ENOBUFS) {
      std::printf("ERR: SNTP: IP stack out of buffers - resetting.\n");
      std::fflush(stdout);
      OssiReset();
    }
    return -1;
  }
  return 0;
}

// Waits up to ms for one of the bits; false when stop came.
bool wait_for(uint32_t bits, uint32_t ms, uint32_t* got) {
  *got = 0;
  int r = _OssiEventWait(bits, got, OSSI_EVENT_ANY, ms_ticks(ms) != 0 ? ms_ticks(ms) : 1);
  (void)r;
  return (*got & kEvStop) == 0;
}

// A pause that only stop ends early; false when stop came.
bool sntp_wait_interruptible(uint32_t ms) {
  uint32_t got = 0;
  if (!wait_for(kEvStop, ms, &got)) {
    SNTP_DBG(": wait interrupted by shutdown\n");
    return false;
  }
  return true;
}

// 0 when polled, 1 when a send failed, -1 when stop came.
int sntp_poll_server(int j) {
  // The filter runs before the limit test, so the reply to the last request still counts. A result
  // of 0 does not promise a sample: with too few replies the filtered sample is left empty, and
  // sntp_select_peer passes over it.
  for (int n = 0;; ++n) {
    if (sntp_data_filter(j)) return 0;
    if (n == SNTP_REQUESTS_MAX) return 0;
    if (sntp_pkt_send(j) != 0) return 1;
    SNTP_DBG(": waiting for reply...\n");
    uint32_t got = 0;
    if (!wait_for(kEvReply | kEvStop, SNTP_REPLY_WAIT_MS, &got)) return -1;
    if (!sntp_wait_interruptible(SNTP_PAUSE_MS)) return -1;
  }
}

// Server 0 is preferred; server 1 is the reserve for when server 0 has no filtered sample. The
// round trips of the two are not compared.
int sntp_select_peer() {
  for (int j = 0; j < 2; ++j) {
    if (j == 1 && sntp_ntpserver[1].ip == 0) break;
    if (!empty(sntp_ntpserver[j].filtered)) {
      SNTP_DBG(": selected source: %d\n", j);
      return j;
    }
  }
  SNTP_DBG(": selected source: %d\n", -1);
  return -1;
}

// Applies the sample through the callback when there is one, else to the system clock when
// SNTP_SET_CLOCK is set. If neither reports success, the correction is kept as the offset, so the
// time functions still follow the server.
void sntp_clock_discipline(int j) {
  if (!CNIP_CHECK(kSrc, j >= 0 && j < 2)) return;
  const sntp_sample& f = sntp_ntpserver[j].filtered;
  sntp_clock_offset off{f.offset_sec, f.offset_usec};
  bool corrected = false;
  if (g_sntp_clock_discipline_cb != nullptr) {
    corrected = g_sntp_clock_discipline_cb(&off, g_sntp_cb_data) != 0;
  } else if (sntp_flags & SNTP_SET_CLOCK) {
    OssiTimeval now{};
    _OssiClockGetTOD(&now);
    int64_t us = int64_t(now.tv_sec) * 1000000 + now.tv_usec + offset_us(off);
    int32_t s = 0, u = 0;
    normalise(us, &s, &u);
    CNIP_CHECK(kSrc, s > 0);
    OssiTimeval set{uint32_t(s), uint32_t(u)};
    int r = _OssiClockSetTOD(&set);
    if (r == OSSI_OK) {
      SNTP_DBG(": system time set to 0x%08lx\n", static_cast<unsigned long>(set.tv_sec));
      corrected = true;
    } else {
      SNTP_DBG(": ERR: OssiClockSetTOD returned %d\n", r);
    }
    // One attempt per start: the mark is set before the result is known, so a failed write is not
    // repeated until sntp_init clears it.
    if (sntp_rtc_updates == 0) {
      sntp_rtc_updates = 1;
      int rr = _OssiClockSetRTC(&set);
      if (rr == OSSI_OK) {
        SNTP_DBG(": set RTC to 0x%08lx\n", static_cast<unsigned long>(set.tv_sec));
      } else {
        SNTP_DBG(": ERR: OssiClockSetRTC returned %d\n", rr);
      }
    }
  }
  if (corrected) {
    // The clock now carries the correction; keeping the offset would add it twice.
    sntp_offset = sntp_clock_offset{0, 0};
  } else {
    // Replaces the old offset rather than adding to it, because samples are taken against the
    // uncorrected clock.
    sntp_offset = off;
    SNTP_DBG(": clock not set, use offset %lds+%ldus.\n", long(off.sec), long(off.usec));
  }
}

// One cycle; false when stop came.
bool sntp_client_synchronize() {
  SNTP_DBG(": start synchronization...\n");
  for (int j = 0; j < 2; ++j) {
    if (j == 1 && sntp_ntpserver[1].ip == 0) break;
    int r = sntp_poll_server(j);
    if (r < 0) return false;
    // A failed send ends the polling, not the cycle: when server 1 fails, the sample of server 0
    // can still be used.
    if (r > 0) break;
  }
  int sel = sntp_select_peer();
  if (sel < 0) {
    {
      OssiDispatchOff off;
      // Works as an in-sync flag: 0 here, 1 after a correction.
      sntp_poll_count = 0;
    }
    SNTP_DBG(": Out-of-sync, resync in %d seconds.\n", int(SNTP_OUT_OF_SYNC_S));
    return sntp_wait_interruptible(SNTP_OUT_OF_SYNC_S * 1000);
  }
  sntp_clock_discipline(sel);
  {
    OssiDispatchOff off;
    sntp_poll_count = 1;
  }
  for (sntp_peer& p : sntp_ntpserver) p.filtered = sntp_sample{};
  SNTP_DBG(": Next sync in %d seconds.\n", int(SNTP_IN_SYNC_S));
  return sntp_wait_interruptible(SNTP_IN_SYNC_S * 1000);
}

void sntp_rcv_thread(uintptr_t, uintptr_t) {
  cnip_serves_peers();
  if (!CNIP_CHECK(kSrc, sntp_sock >= 0)) return;
  int sock = sntp_sock;
  uint8_t buf[SNTP_PKT_SIZE];
  for (;;) {
    bsd_sockaddr_in from{};
    bsd_socklen_t fl = sizeof from;
    long n = bsd_recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<bsd_sockaddr*>(&from), &fl);
    // Tested before the data is looked at, since the datagram that stop_receiver sends is merely a
    // wake-up.
    if (sntp_stopping) break;
    if (n == 0) {
      SNTP_DBG(": socket EOF, exit.\n");
      break;
    }
    if (n < 0) {
      if (errno == BSD_EAGAIN) continue;
      SNTP_DBG(": Can't receive: %d\n, exit.\n", errno);
      break;
    }
    if (sntp_pkt_process(buf, int(n), bsd_ntohl(from.sin_addr.s_addr), bsd_ntohs(from.sin_port))) {
      if (_OssiEventSend(sntp_client_tid, kEvReply) != OSSI_OK) {
        SNTP_DBG(": Can't send event, exit.\n");
        break;
      }
    }
  }
  {
    OssiDispatchOff off;
    sntp_rcv_tid = 0;
  }
  SNTP_DBG(": rcv exit\n");
  if (sntp_rcv_exit_sem != 0) _OssiSemRelease(sntp_rcv_exit_sem);
}

// Ends the receive thread: a datagram to the socket wakes it.
void stop_receiver(int sock) {
  if (sntp_rcv_tid == 0) return;
  sntp_stopping = true;
  bsd_sockaddr_in me{};
  bsd_socklen_t ml = sizeof me;
  bsd_getsockname(sock, reinterpret_cast<bsd_sockaddr*>(&me), &ml);
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  if (s >= 0) {
    bsd_sockaddr_in to = bsd_sockaddr_in_of(BSD_INADDR_LOOPBACK, bsd_ntohs(me.sin_port));
    const uint8_t zero[4] = {0, 0, 0, 0};
    bsd_sendto(s, zero, sizeof zero, 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
    libio_close(s);
  }
  // Waits up to 1000 ms for the receiver to leave, because the caller closes its socket next.
  _OssiSemObtain(sntp_rcv_exit_sem, ms_ticks(1000));
}

void sntp_client_thread(uintptr_t, uintptr_t) {
  bool run = true;
  if (_OssiThreadCreate(&sntp_rcv_tid, kPriority, kStack, sntp_rcv_thread, 0, 0) != OSSI_OK ||
      _OssiThreadStart(sntp_rcv_tid) != OSSI_OK) {
    sntp_rcv_tid = 0;
    run = false;
  }
  while (run) {
    uint32_t ip0;
    {
      OssiDispatchOff off;
      ip0 = sntp_ntpserver[0].ip;
    }
    if (ip0 == 0) {
      uint32_t got = 0;
      // Without server 0 there is nothing to poll. sntp_set_ntpserver ends the wait and the
      // address is read again; setting server 1 alone does not start the polling.
      _OssiEventWait(kEvServer | kEvStop, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
      if (got & kEvStop) break;
      continue;
    }
    run = sntp_client_synchronize();
  }
  int sock = sntp_sock;
  stop_receiver(sock);
  libio_close(sock);
  OssiSemId shdn;
  {
    OssiDispatchOff off;
    // The state is cleared before the semaphore is released, so that the thread waiting in
    // sntp_shutdown finds the client stopped and can start it anew.
    sntp_sock = -1;
    sntp_client_tid = 0;
    shdn = sntp_shdn_sem;
  }
  SNTP_DBG(": EXIT.\n");
  if (shdn != 0) _OssiSemRelease(shdn);
}

// Sets the start values without closing the socket or deleting threads and semaphores, so it must
// not run while a client is active.
void sntp_reset() {
  sntp_flags = 0;
  sntp_offset = sntp_clock_offset{0, 0};
  sntp_poll_count = 0;
  sntp_rtc_updates = 0;
  sntp_polled_server = 0;
  sntp_sock = -1;
  sntp_client_tid = sntp_rcv_tid = 0;
  sntp_shdn_sem = sntp_rcv_exit_sem = 0;
  sntp_stopping = false;
  g_sntp_clock_discipline_cb = nullptr;
  g_sntp_cb_data = nullptr;
  g_last_xmt = sntp_ntp_ts{0, 0};
  std::memset(sntp_ntpserver, 0, sizeof sntp_ntpserver);
}

void put32(uint8_t* p, uint32_t v) { cnip_wr32(p, v); }

}  // namespace

// ---------------------------------------------------------------- wire form

void sntp_pkt_encode(const sntp_pkt* p, uint8_t* b) {
  b[0] = p->li_vn_mode;
  b[1] = p->stratum;
  b[2] = p->poll;
  b[3] = uint8_t(p->precision);
  put32(b + 4, p->root_delay);
  put32(b + 8, p->root_dispersion);
  std::memcpy(b + 12, p->ref_id, 4);
  const sntp_ntp_ts* ts[4] = {&p->ref, &p->orig, &p->rcv, &p->xmt};
  // The four stamps take 8 bytes each from offset 16: ref 16, orig 24, rcv 32, xmt 40, which makes
  // 48 bytes in all.
  for (int i = 0; i < 4; ++i) {
    put32(b + 16 + 8 * i, ts[i]->sec);
    put32(b + 20 + 8 * i, ts[i]->frac);
  }
}

bool sntp_pkt_decode(const uint8_t* b, int len, sntp_pkt* p) {
  if (len < SNTP_PKT_SIZE) return false;
  p->li_vn_mode = b[0];
  p->stratum = b[1];
  p->poll = b[2];
  p->precision = int8_t(b[3]);
  p->root_delay = cnip_rd32(b + 4);
  p->root_dispersion = cnip_rd32(b + 8);
  std::memcpy(p->ref_id, b + 12, 4);
  sntp_ntp_ts* ts[4] = {&p->ref, &p->orig, &p->rcv, &p->xmt};
  for (int i = 0; i < 4; ++i) {
    ts[i]->sec = cnip_rd32(b + 16 + 8 * i);
    ts[i]->frac = cnip_rd32(b + 20 + 8 * i);
  }
  return true;
}

bool sntp_pkt_process(const uint8_t* buf, int len, uint32_t ip, uint16_t port) {
  sntp_pkt p{};
  if (!sntp_pkt_decode(buf, len, &p)) return false;
  int j = sntp_polled_server;
  uint32_t sip;
  uint16_t sport;
  {
    OssiDispatchOff off;
    sip = sntp_ntpserver[j].ip;
    sport = sntp_ntpserver[j].port != 0 ? sntp_ntpserver[j].port : SNTP_PORT;
  }
  if (sip == 0 || ip != sip || port != sport) return false;
  // A server copies the request's transmit stamp into orig, so this ties the reply to the last
  // request and drops late replies to earlier ones.
  if (p.orig.sec != g_last_xmt.sec || p.orig.frac != g_last_xmt.frac) return false;
  OssiTimeval t4{};
  int r = _OssiClockGetTOD(&t4);
  if (r != OSSI_OK) {
    SNTP_DBG(": OssiClockGetTOD error: %d\n", r);
    return false;
  }
  SNTP_DBG(": process NTP pkt w/XMT TS: int=0x%08x, frac=%u\n", unsigned(p.xmt.sec), unsigned(p.xmt.frac));
  int leap = p.li_vn_mode >> 6;
  int mode = p.li_vn_mode & 7;
  // Accepts version 3 server replies with stratum 1 to 15 and a synchronised clock (leap 3 means
  // it is not). A first byte of 0x1C passes: 0x1C & 0x38 = 0x18 and 0x1C & 7 = 4.
  bool valid = (p.li_vn_mode & 0x38) == 0x18 && mode == 4 && leap != 3 && p.stratum >= 1 && p.stratum <= 15 &&
               (p.xmt.sec != 0 || p.xmt.frac != 0) && (p.orig.sec != 0 || p.orig.frac != 0);
  if (!valid) {
    SNTP_DBG(": invalid NTP pkt.\n");
    return false;
  }
  sntp_ntp_ts n4 = to_ntp(t4.tv_sec, t4.tv_usec);
  int64_t rtt = 0;
  if (p.orig.sec != 0) {
    // The round trip is (arrival - orig) - (xmt - rcv), which takes out the time spent in the
    // server: 80 ms in all less 20 ms there leaves 60 ms. The int32_t casts keep the differences
    // right when the NTP seconds wrap.
    int64_t d1 = int64_t(int32_t(n4.sec - p.orig.sec)) * 1000 + int64_t(frac_ms(n4.frac)) - frac_ms(p.orig.frac);
    int64_t d2 = int64_t(int32_t(p.xmt.sec - p.rcv.sec)) * 1000 + int64_t(frac_ms(p.xmt.frac)) - frac_ms(p.rcv.frac);
    rtt = d1 - d2;
  }
  // The server's time at arrival is its transmit time plus half the round trip. rtt is in
  // milliseconds, so rtt * 500 is that half in microseconds: 60 ms gives 30000.
  int64_t server_us = int64_t(uint32_t(p.xmt.sec - SNTP_SECONDS_1900_1970)) * 1000000 + p.xmt.frac / 4294u + rtt * 500;
  int64_t local_us = int64_t(t4.tv_sec) * 1000000 + t4.tv_usec;
  sntp_sample s{t4.tv_sec != 0 ? t4.tv_sec : 1u, t4.tv_usec, int32_t(rtt), 0, 0};
  normalise(server_us - local_us, &s.offset_sec, &s.offset_usec);
  SNTP_DBG(": add sample: rtt=%d, offset= %lds+%ldus.\n", int(s.rtt_ms), long(s.offset_sec), long(s.offset_usec));
  sntp_peer& peer = sntp_ntpserver[j];
  for (int i = SNTP_HISTORY - 1; i > 0; --i) peer.history[i] = peer.history[i - 1];
  peer.history[0] = s;
  return true;
}

// Sets the same state as sntp_pkt_send but sends nothing, so that sntp_pkt_process takes a reply
// from server j that echoes this stamp.
void sntp_expect_reply(int j, const sntp_ntp_ts* xmt) {
  if (j < 0 || j > 1 || xmt == nullptr) return;
  sntp_polled_server = j;
  g_last_xmt = *xmt;
}

// Needs a full history: one empty slot is enough to fail and to clear the filtered sample.
bool sntp_data_filter(int j) {
  sntp_peer& p = sntp_ntpserver[j];
  for (const sntp_sample& s : p.history) {
    if (empty(s)) {
      SNTP_DBG(": peer %d has not enough samples.\n", j);
      p.filtered = sntp_sample{};
      return false;
    }
  }
  int best = 0;
  // A short round trip leaves the least room for error in the halfway estimate. On a tie the lower
  // index, the newer sample, wins: 40, 25, 25 picks index 1.
  for (int i = 1; i < SNTP_HISTORY; ++i) {
    if (p.history[i].rtt_ms < p.history[best].rtt_ms) best = i;
  }
  p.filtered = p.history[best];
  for (sntp_sample& s : p.history) s = sntp_sample{};
  SNTP_DBG(": filtered offset w/RTT %d: %lds+%ldus.\n", int(p.filtered.rtt_ms), long(p.filtered.offset_sec),
           long(p.filtered.offset_usec));
  return true;
}

// ---------------------------------------------------------------- interfaces

int sntp_init(uint8_t flags) {
  // Not enabled or already running counts as success and changes nothing, the flags included.
  if ((flags & SNTP_ENABLE) == 0 || sntp_sock >= 0) return 0;
  sntp_flags = flags;
  sntp_offset = sntp_clock_offset{0, 0};
  sntp_poll_count = 0;
  sntp_rtc_updates = 0;
  std::memset(sntp_ntpserver, 0, sizeof sntp_ntpserver);
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  if (s < 0) {
    SNTP_DBG(": Can't create socket: %d\n", errno);
    return -1;
  }
  bsd_sockaddr_in any = bsd_sockaddr_in_of(BSD_INADDR_ANY, 0);
  if (bsd_bind(s, reinterpret_cast<bsd_sockaddr*>(&any), sizeof any) != 0) {
    SNTP_DBG(": Couldn't bind sock.\n");
    libio_close(s);
    return -1;
  }
  sntp_stopping = false;
  if (sntp_rcv_exit_sem == 0 && _OssiSemCreate(&sntp_rcv_exit_sem, 0) != OSSI_OK) {
    sntp_rcv_exit_sem = 0;
    libio_close(s);
    return -1;
  }
  // Set before the thread exists, because the receive thread takes its socket from here.
  sntp_sock = s;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kPriority, kStack, sntp_client_thread, 0, 0) != OSSI_OK) {
    sntp_sock = -1;
    libio_close(s);
    return -1;
  }
  sntp_client_tid = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    sntp_client_tid = 0;
    sntp_sock = -1;
    libio_close(s);
    return -1;
  }
  return 0;
}

int sntp_set_ntpserver(int index, uint32_t ip, uint16_t port) {
  if (index < 0 || index > 1) return -1;
  OssiThreadId tid;
  {
    OssiDispatchOff off;
    sntp_ntpserver[index].ip = ip;
    sntp_ntpserver[index].port = port != 0 ? port : SNTP_PORT;
    tid = sntp_client_tid;
  }
  SNTP_DBG(": NTP[%d] set to %08x:%d.\n", index, unsigned(ip), port != 0 ? port : SNTP_PORT);
  // Wakes a client that waits for its first server; a pause between two cycles is not cut short.
  if (tid != 0) _OssiEventSend(tid, kEvServer);
  return 0;
}

int sntp_set_clock_discipline_cb(sntp_clock_discipline_cb cb, void* user) {
  if (cb != nullptr && g_sntp_clock_discipline_cb != nullptr) return -1;
  OssiDispatchOff off;
  g_sntp_clock_discipline_cb = cb;
  g_sntp_cb_data = user;
  return 0;
}

void sntp_set_clock_change(int32_t step_ms) {
  SNTP_DBG(": clock jumps by %d msec\n", int(step_ms));
  int32_t s = 0, u = 0;
  // A clock moved forward needs that much less correction: an offset of 500000 us and a step of
  // 2000 ms give -1500000 us, kept as sec -2, usec 500000.
  normalise(offset_us(sntp_offset) - int64_t(step_ms) * 1000, &s, &u);
  sntp_offset = sntp_clock_offset{s, u};
}

int sntp_shutdown() {
  OssiThreadId tid = sntp_client_tid;
  if (sntp_sock < 0 || tid == 0) {
    sntp_poll_count = 0;
    return 0;
  }
  OssiSemId sem = 0;
  if (_OssiSemCreate(&sem, 0) != OSSI_OK) return -1;
  sntp_shdn_sem = sem;
  int r = _OssiEventSend(tid, kEvStop);
  if (r != OSSI_OK) {
    SNTP_DBG(": Error: send shdn event, rc = %d\n", r);
    sntp_shdn_sem = 0;
    _OssiSemDelete(sem);
    return -1;
  }
  r = _OssiSemObtain(sem, ms_ticks(kShutdownMs));
  {
    OssiDispatchOff off;
    sntp_shdn_sem = 0;
  }
  _OssiSemDelete(sem);
  // After a time-out the client may still be running, so the exit semaphore is left in place for
  // it.
  if (r != OSSI_OK) return -62;
  if (sntp_rcv_exit_sem != 0) {
    _OssiSemDelete(sntp_rcv_exit_sem);
    sntp_rcv_exit_sem = 0;
  }
  sntp_poll_count = 0;
  return 0;
}

uint32_t sntp_time() {
  int64_t us = 0;
  if (!corrected_us(&us)) return 0;
  return uint32_t(us / 1000000) + SNTP_SECONDS_1900_1970;
}

int sntp_ntptime(sntp_ntp_ts* ts) {
  int64_t us = 0;
  if (ts == nullptr || !corrected_us(&us)) return -1;
  *ts = to_ntp(uint32_t(us / 1000000), uint32_t(us % 1000000));
  return 0;
}

uint32_t sntp_ms_timestamp() {
  int64_t us = 0;
  if (!corrected_us(&us)) return 0;
  // Keeps the low 32 bits, so the stamp wraps after about 49.7 days.
  return uint32_t(uint64_t(us / 1000));
}

int sntp_gettimeofday(OssiTimeval* tv) {
  int64_t us = 0;
  if (tv == nullptr || !corrected_us(&us)) return -1;
  tv->tv_sec = uint32_t(us / 1000000);
  tv->tv_usec = uint32_t(us % 1000000);
  return 0;
}

sntp_clock_offset sntp_get_offset() { return sntp_offset; }

BSP_STARTUP_ENTRY(sntp, "sntp", 60, nullptr, sntp_reset);
