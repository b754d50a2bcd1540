/*
 * Creates the endpoint's bound sockets, ends a thread that is blocked receiving on one of them,
 * adds digests and sends single datagrams. No state is kept here: the locks, counters, sockets and
 * secret are in the record the caller passes. Datagrams go out under the record's UDP lock, so
 * threads sharing the socket send one after another. An errno that goes back to the caller is
 * saved right after the failing call, since the debug output and the close that follow may change
 * it.
 */
#include "firmware/cnip/cnip_demux_ep.h"

#include <cerrno>
#include <cstdio>

#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

namespace {

constexpr const char* kSrc = "cnip_demux";

}  // namespace

const char* cnip_demux_err_text(int e) {
  switch (e) {
    case BSD_EINTR: return "Interrupted system call";
    case BSD_EBADF: return "Bad file number";
    case BSD_EAGAIN: return "Resource temporarily unavailable";
    case BSD_ENOMEM: return "Not enough space";
    case BSD_EINVAL: return "Invalid argument";
    case BSD_EPIPE: return "Broken pipe";
    case BSD_ECONNRESET: return "Connection reset by peer";
    case BSD_ENOBUFS: return "No buffer space available";
    case BSD_ECONNREFUSED: return "Connection refused";
    case BSD_ENETUNREACH: return "Network is unreachable";
    case BSD_ETIMEDOUT: return "Connection timed out";
    case BSD_EHOSTUNREACH: return "Host is unreachable";
    case BSD_EINPROGRESS: return "Operation now in progress";
    case BSD_EALREADY: return "Socket already connected";
    case BSD_EMSGSIZE: return "Message too long";
    case BSD_EADDRNOTAVAIL: return "Address not available";
    case BSD_EISCONN: return "Socket is already connected";
    case BSD_ENOTCONN: return "Socket is not connected";
    default: return "Unknown error";
  }
}

int cnip_demux_sock_create(cnip_addr* addr, int kind, int reuse, int* out) {
  if (kind != BSD_SOCK_STREAM && kind != BSD_SOCK_DGRAM) return -BSD_EPROTOTYPE;
  int s = bsd_socket(BSD_AF_INET, kind, 0);
  if (s < 0) {
    int e = errno;
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: cannot create rcv sock.\n");
    return -e;
  }
  // The option has to be set before the bind, which is where it takes effect.
  if (reuse != 0 && bsd_setsockopt(s, BSD_SOL_SOCKET, BSD_SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    int e = errno;
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: error SO_REUSEADDR: %d\n", e);
    libio_close(s);
    return -e;
  }
  bsd_sockaddr_in a = cnip_demux_sa_of(addr->ip, addr->port);
  if (bsd_bind(s, cnip_demux_as_sa(&a), sizeof a) != 0) {
    int e = errno;
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: Couldn't bind sock on port %d: %d.\n", addr->port, e);
    libio_close(s);
    return -e;
  }
  // With port 0 the stack picks the port, so it is read back and stored in host order; a caller
  // that asked for 0 learns it only from addr.
  if (addr->port == 0) {
    bsd_sockaddr_in got{};
    bsd_socklen_t l = sizeof got;
    if (bsd_getsockname(s, cnip_demux_as_sa(&got), &l) != 0) {
      int e = errno;
      CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: Couldn't get socket name: %d.\n", e);
      libio_close(s);
      return -e;
    }
    addr->port = bsd_ntohs(got.sin_port);
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": socket %d created: fd = %d.\n", addr->port, s);
  *out = s;
  return 0;
}

int cnip_demux_sock_shutdown(int sock, OssiSemId* slot, uint32_t ip, uint16_t port) {
  OssiSemId sem = 0;
  if (_OssiSemCreate(&sem, 0) != OSSI_OK) return -1;
  {
    // The slot is filled before the datagram leaves, because the woken thread reads it as it ends.
    // Filled later, it could be read as 0 and the wait would run its full time.
    OssiDispatchOff off;
    *slot = sem;
  }
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  if (s < 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: cannot create shutdown sock.\n");
    {
      OssiDispatchOff off;
      *slot = 0;
    }
    _OssiSemDelete(sem);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": shutting down, close sock=%d\n", sock);
  CNIP_DBG(CNIP_DBG_DEMUX, ": send dummy msg to 0x%08x:%d\n", unsigned(ip), port);
  const uint8_t zero[4] = {0, 0, 0, 0};
  bsd_sockaddr_in to = cnip_demux_sa_of(ip, port);
  bsd_sendto(s, zero, sizeof zero, 0, cnip_demux_as_sa(&to), sizeof to);
  libio_close(s);
  int r = _OssiSemObtain(sem, 10 * time_ticks_per_second());
  bool confirmed = r == OSSI_OK;
  if (!confirmed) {
    OssiDispatchOff off;
    // It may have confirmed just now; otherwise it still holds the record.
    confirmed = _OssiSemObtain(sem, OSSI_NO_WAIT) == OSSI_OK;
    // A thread that reaches its end after this reads 0 and does not release the semaphore deleted
    // below.
    if (!confirmed) *slot = 0;
  }
  _OssiSemDelete(sem);
  return confirmed ? 0 : -62;
}

// The header flag marks a packet as done, so a message that passes here again is not digested
// twice. The digest lies behind the packet and is counted in digest_len, not in the size field.
int cnip_demux_msg_add_auth(cnip_demux* di, cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, di != nullptr && msg != nullptr)) return -1;
  if (msg->pkt[CNIP_HDR_FLAGS_OFS] & CNIP_PF_DIGEST) return 0;  // it has its digest
  msg->pkt[CNIP_HDR_FLAGS_OFS] |= CNIP_PF_DIGEST;
  if (cnip_md5_calc(msg, di->secret) != 0) return -1;
  msg->digest_len = CNIP_DIGEST_SIZE;
  return 0;
}

int cnip_demux_xmt_udp(cnip_demux* di, const uint8_t* buf, int len, const cnip_addr* dest) {
  if (len == 0) return 0;
  long r = 0;
  int e = 0;
  {
    OssiSemLocked lock(di->udp_lock);
    bsd_sockaddr_in to = cnip_demux_sa_of(dest->ip, dest->port);
    r = bsd_sendto(di->udp_sock, buf, size_t(len), 0, cnip_demux_as_sa(&to), sizeof to);
    // Read before the lock is released, since the release may change errno.
    e = errno;
  }
  if (r >= 0) {
    if (cnip_demux_is_mcast(dest->ip)) {
      ++di->stat.mcast_dgrams_sent;
    } else {
      ++di->stat.udp_dgrams_sent;
    }
    cnip_dbg_hexdump(CNIP_DBG_PKT, buf, size_t(len));
  } else {
    ++di->stat.udp_send_errors;
  }
  // This path does not come back to the caller: the message is flushed and given a quarter of a
  // second before the board resets.
  if (r < 0 && e == BSD_ENOBUFS) {
    std::printf("ERR: CNIP: IP stack out of buffers - resetting.\n");
    std::fflush(stdout);
    _OssiThreadDelay(time_ticks_per_second() / 4);
    OssiReset();
  }
  errno = e;
  return int(r);
}
