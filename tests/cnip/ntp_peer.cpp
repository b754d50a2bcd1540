/*
 * Runs a small NTP server as a board task that SNTP tests point the client at. start() binds a UDP
 * socket and launches serve(), which logs each decodable request, waits half the chosen delay,
 * stamps the reply and waits the other half before sending. stop() wakes the blocked task with a
 * datagram and waits on a semaphore before it closes the socket.
 */
#include "tests/cnip/ntp_peer.h"

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

namespace ntptest {

namespace {

sntp_ntp_ts ntp_of(int64_t us) {
  uint32_t sec = uint32_t(us / 1000000) + SNTP_SECONDS_1900_1970;
  // The factor is 2^32 / 1000000 cut to a whole number: 500000 us gives 2147000000, about 113 us
  // short of a half. The largest product, 999999 * 4294, still fits 32 bits.
  return sntp_ntp_ts{sec, uint32_t(us % 1000000) * 4294u};
}

int64_t board_us() {
  OssiTimeval tv{};
  _OssiClockGetTOD(&tv);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

bool NtpPeer::start(uint16_t port) {
  sock_ = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  if (sock_ < 0) return false;
  bsd_sockaddr_in a = bsd_sockaddr_in_of(0, port);
  if (bsd_bind(sock_, reinterpret_cast<bsd_sockaddr*>(&a), sizeof a) != 0) {
    libio_close(sock_);
    sock_ = -1;
    return false;
  }
  port_ = port;
  stopping_ = false;
  // Created before the task starts, because serve() releases it as its last act.
  _OssiSemCreate(&done_, 0);
  if (_OssiThreadCreate(&tid_, 100, 8192, task, reinterpret_cast<uintptr_t>(this), 0) != OSSI_OK ||
      _OssiThreadStart(tid_) != OSSI_OK) {
    return false;
  }
  return true;
}

void NtpPeer::stop() {
  if (sock_ < 0) return;
  // Set before the datagram goes out: serve() tests the flag as soon as its receive returns, so
  // the four bytes are never decoded.
  stopping_ = true;
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  bsd_sockaddr_in to = bsd_sockaddr_in_of(BSD_INADDR_LOOPBACK, port_);
  uint8_t b[4] = {};
  bsd_sendto(s, b, sizeof b, 0, reinterpret_cast<bsd_sockaddr*>(&to), sizeof to);
  libio_close(s);
  _OssiSemObtain(done_, 2000);
  _OssiSemDelete(done_);
  libio_close(sock_);
  sock_ = -1;
}

void NtpPeer::task(uintptr_t self, uintptr_t) { reinterpret_cast<NtpPeer*>(self)->serve(); }

void NtpPeer::serve() {
  for (;;) {
    uint8_t buf[64];
    bsd_sockaddr_in from{};
    bsd_socklen_t fl = sizeof from;
    long n = bsd_recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<bsd_sockaddr*>(&from), &fl);
    if (stopping_ || n < 0) break;
    sntp_pkt req{};
    if (!sntp_pkt_decode(buf, int(n), &req)) continue;
    size_t i = requests.size();
    requests.push_back(req);
    ticks.push_back(rtems_clock_ticks_since_boot());
    if (silent) continue;
    sntp_pkt rsp{};
    rsp.li_vn_mode = 0x1C;  // leap 0, version 3, server
    rsp.stratum = 2;
    rsp.orig = req.xmt;
    // Half the delay on the way there, half on the way back.
    uint32_t d = delays_ms.empty() ? 0 : delays_ms[i < delays_ms.size() ? i : delays_ms.size() - 1];
    // An odd delay keeps its full length: 5 ms becomes 2 and 3. A wait of 0 is skipped, as it
    // would yield the processor.
    if (d / 2 != 0) rtems_task_wake_after(d / 2);
    // Read at the middle of the round trip with receive and transmit equal, so the client's offset
    // formula cancels the delay and leaves offset_us.
    rsp.rcv = ntp_of(board_us() + offset_us);
    rsp.xmt = rsp.rcv;
    if (d - d / 2 != 0) rtems_task_wake_after(d - d / 2);
    rsp.ref = rsp.rcv;
    // Runs after all fields are filled, so it can overrule any of them.
    if (spoil) spoil(rsp);
    uint8_t out[SNTP_PKT_SIZE];
    sntp_pkt_encode(&rsp, out);
    bsd_sendto(sock_, out, size_t(reply_len), 0, reinterpret_cast<bsd_sockaddr*>(&from), fl);
  }
  _OssiSemRelease(done_);
}

}  // namespace ntptest
