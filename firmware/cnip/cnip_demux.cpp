// The CEA-852 transport endpoint: receive thread, checks and delivery,
// transmit and aggregation, TCP daemon and connections, multicast groups.
//
// Ownership.  The owner holds the record from cnip_demux_init until
// cnip_demux_shutdown; the record then belongs to the receive thread, which
// frees it as it ends (a multicast thread that did not end keeps it).  A
// receive thread that ends on an error of its socket leaves the record to
// the owner, and the close does its part.
//
// The aggregation path and the flush of the aggregation thread run under
// the endpoint's bunch lock, so that the list, the bunches and their sends
// stay in step; the list itself changes with task dispatching disabled.
// The TCP transmit lock serialises sends on connections and the end of a
// connection, so that a send never meets a socket that its slave is closing.
#include "firmware/cnip/cnip_demux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/util/timeh.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

namespace {

constexpr const char* kSrc = "cnip_demux";
constexpr uint32_t kEvBunch = 0x1;      // an event in the aggregation queue
constexpr uint32_t kEvBunchExit = 0x2;  // the aggregation thread must end
constexpr uint8_t kEvAto = 1;           // the aggregation timer's event type
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kBunchIdle = 0x7FFFFFFF;  // the timer's interval without a bunch

// Check failures of one message.
constexpr uint32_t kFailVersion = 0x1;
constexpr uint32_t kFailProtocol = 0x2;
constexpr uint32_t kFailAuth = 0x4;

uint32_t now_ticks() { return rtems_clock_ticks_since_boot(); }

struct DispatchOff {
  DispatchOff() { _Thread_Disable_dispatch(); }
  ~DispatchOff() { _Thread_Enable_dispatch(); }
  DispatchOff(const DispatchOff&) = delete;
  DispatchOff& operator=(const DispatchOff&) = delete;
};

struct Locked {
  OssiSemId id;
  explicit Locked(OssiSemId s) : id(s) { _OssiSemObtain(id, OSSI_WAIT_FOREVER); }
  ~Locked() { _OssiSemRelease(id); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

struct MutexLocked {
  OssiMutexId id;
  explicit MutexLocked(OssiMutexId m) : id(m) { _OssiMutexObtain(id, OSSI_WAIT_FOREVER); }
  ~MutexLocked() { _OssiMutexRelease(id); }
  MutexLocked(const MutexLocked&) = delete;
  MutexLocked& operator=(const MutexLocked&) = delete;
};

bool is_mcast(uint32_t ip) { return (ip & 0xF0000000u) == 0xE0000000u; }

// The text of a board errno for the diagnostics.
const char* err_text(int e) {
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

bsd_sockaddr_in sa_of(uint32_t ip, uint16_t port) { return bsd_sockaddr_in_of(ip, port); }
bsd_sockaddr* as_sa(bsd_sockaddr_in* in) { return reinterpret_cast<bsd_sockaddr*>(in); }

uint16_t pkt_size(const cnip_msg* m) { return cnip_rd16(m->pkt + CNIP_HDR_SIZE_OFS); }
uint16_t pkt_vendor(const uint8_t* p) { return cnip_rd16(p + CNIP_HDR_VENDOR_OFS); }

bool exempt(const cnip_demux* di, uint8_t type, uint16_t vendor) {
  return di->nonauth_type != 0 && type == di->nonauth_type && vendor == di->nonauth_vendor;
}
bool auth_on(const cnip_demux* di) { return (di->state_flags & CNIP_DEMUX_AUTH) != 0; }

struct StartRec {
  cnip_demux* di;
  OssiSemId start_sem;
  int result;
};

struct SlaveRec {
  cnip_demux* di;
  OssiSemId start_sem;
  int sock;
  cnip_addr peer;
};

struct McastRec {
  cnip_demux* di;
  OssiSemId start_sem;
  uint8_t* buf;
  int sock;
};

// ---- forward declarations: the internal operations ----
int cnip_demux_sock_create(cnip_addr* addr, int kind, int reuse, int* out);
int cnip_demux_sock_shutdown(int sock, OssiSemId* slot, uint32_t ip, uint16_t port);
void cnip_demux_process(uintptr_t start, uintptr_t);
int cnip_demux_msg_rcv(cnip_demux* di, int sock, uint8_t* buf, cnip_msg** out);
void cnip_demux_msg_check(cnip_demux* di, cnip_msg** list);
void cnip_demux_msg_deliver(cnip_demux* di, cnip_msg* list);
int cnip_demux_bunch_msg(cnip_demux* di, cnip_msg* msg, const cnip_addr* dest);
void cnip_demux_bunch_process(uintptr_t start, uintptr_t);
int cnip_demux_tcp_daemon_init(cnip_demux* di);
void cnip_demux_tcp_daemon(uintptr_t arg, uintptr_t);
int cnip_demux_connlist_add(cnip_demux* di, const cnip_addr* peer, int sock, OssiThreadId slave);
void cnip_demux_connlist_set_state(cnip_demux* di, const cnip_addr* peer, uint32_t state);
int cnip_demux_tcp_slave_init(cnip_demux* di, int sock, const cnip_addr* peer);
void cnip_demux_tcp_slave(uintptr_t arg, uintptr_t);
int cnip_demux_xmt_tcp(cnip_demux* di, cnip_msg* msg);
int cnip_demux_tcp_connect(cnip_demux* di, const cnip_addr* peer);
bool cnip_demux_tcp_disconnect(cnip_demux* di, const cnip_addr* peer);
void cnip_demux_tcp_shutdown(cnip_demux* di);
int cnip_demux_mcast_init(cnip_demux* di, uint16_t port);
void cnip_demux_mcast_process(uintptr_t arg, uintptr_t);
int cnip_demux_mcast_shutdown(cnip_demux* di);

// ---- sockets ----

int cnip_demux_sock_create(cnip_addr* addr, int kind, int reuse, int* out) {
  if (kind != BSD_SOCK_STREAM && kind != BSD_SOCK_DGRAM) return -BSD_EPROTOTYPE;
  int s = bsd_socket(BSD_AF_INET, kind, 0);
  if (s < 0) {
    int e = errno;
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: cannot create rcv sock.\n");
    return -e;
  }
  if (reuse != 0 && bsd_setsockopt(s, BSD_SOL_SOCKET, BSD_SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    int e = errno;
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: error SO_REUSEADDR: %d\n", e);
    libio_close(s);
    return -e;
  }
  bsd_sockaddr_in a = sa_of(addr->ip, addr->port);
  if (bsd_bind(s, as_sa(&a), sizeof a) != 0) {
    int e = errno;
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: Couldn't bind sock on port %d: %d.\n", addr->port, e);
    libio_close(s);
    return -e;
  }
  if (addr->port == 0) {
    bsd_sockaddr_in got{};
    bsd_socklen_t l = sizeof got;
    if (bsd_getsockname(s, as_sa(&got), &l) != 0) {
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

// Wakes the thread that reads `sock` by a datagram of four zero bytes to
// ip:port and waits up to 10 s for it to release the exit semaphore that
// is put into *slot.  Nothing of the record is touched after the datagram
// has left unless the wait ran out, in which case the thread still holds
// the record and the slot is cleared.
int cnip_demux_sock_shutdown(int sock, OssiSemId* slot, uint32_t ip, uint16_t port) {
  OssiSemId sem = 0;
  if (_OssiSemCreate(&sem, 0) != OSSI_OK) return -1;
  {
    DispatchOff off;
    *slot = sem;
  }
  int s = bsd_socket(BSD_AF_INET, BSD_SOCK_DGRAM, 0);
  if (s < 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: cannot create shutdown sock.\n");
    {
      DispatchOff off;
      *slot = 0;
    }
    _OssiSemDelete(sem);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": shutting down, close sock=%d\n", sock);
  CNIP_DBG(CNIP_DBG_DEMUX, ": send dummy msg to 0x%08x:%d\n", unsigned(ip), port);
  const uint8_t zero[4] = {0, 0, 0, 0};
  bsd_sockaddr_in to = sa_of(ip, port);
  bsd_sendto(s, zero, sizeof zero, 0, as_sa(&to), sizeof to);
  libio_close(s);
  int r = _OssiSemObtain(sem, 10 * time_ticks_per_second());
  bool confirmed = r == OSSI_OK;
  if (!confirmed) {
    DispatchOff off;
    // It may have confirmed just now; otherwise it still holds the record.
    confirmed = _OssiSemObtain(sem, OSSI_NO_WAIT) == OSSI_OK;
    if (!confirmed) *slot = 0;
  }
  _OssiSemDelete(sem);
  return confirmed ? 0 : -62;
}

// ---- the receive side ----

void free_list(cnip_msg* m) {
  while (m != nullptr) {
    cnip_msg* next = m->next;
    cnip_free_msg(m);
    m = next;
  }
}

int cnip_demux_msg_rcv(cnip_demux* di, int sock, uint8_t* buf, cnip_msg** out) {
  *out = nullptr;
  CNIP_DBG(CNIP_DBG_DEMUX, ": waiting for packet on fd %d...\n", sock);
  bsd_sockaddr_in from{};
  bsd_socklen_t fl = sizeof from;
  long n = bsd_recvfrom(sock, buf, CNIP_DEMUX_BUF_SIZE, 0, as_sa(&from), &fl);
  if (n < 0) {
    int e = errno;
    if (e != BSD_EINTR && e != BSD_EAGAIN && e != BSD_ECONNRESET) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: error in recvfrom: %d.\n", e);
      return -1;
    }
    n = 0;
  }
  if (di->shutdown_flags & CNIP_DEMUX_CLOSING) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": SHDN was flagged, bail out\n");
    return 0;
  }
  cnip_addr peer{bsd_ntohl(from.sin_addr.s_addr), bsd_ntohs(from.sin_port), 0};
  cnip_msg* head = nullptr;
  cnip_msg** tail = &head;
  int count = 0;
  long at = 0;
  while (at < n) {
    const uint8_t* p = buf + at;
    long left = n - at;
    uint32_t size = left >= 2 ? cnip_rd16(p) : 0;
    if (size < uint32_t(CNIP_HDR_SIZE)) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: packet length invalid.\n");
      ++di->stat.length_errors;
      break;
    }
    // The exempt pair is told by the type (byte 3) and the vendor code
    // (bytes 6-7); a rest too short to show them expects the digest.
    bool digest = auth_on(di) && !(left >= 8 && exempt(di, p[CNIP_HDR_TYPE_OFS], pkt_vendor(p)));
    uint32_t dig = digest ? CNIP_DIGEST_SIZE : 0;
    uint32_t whole = size + dig;
    if (uint32_t(left) < whole) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: short packet or missing auth.\n");
      if (digest) {
        ++di->stat.auth_errors;
      } else {
        ++di->stat.length_errors;
      }
      break;
    }
    // An extension header longer than the packet leaves no payload, one
    // longer than the header allows (3 words) no sound record: the packet
    // is dropped, the ones behind it are still framed.
    uint32_t ext = 4u * p[CNIP_HDR_EXT_OFS];
    if (ext > uint32_t(CNIP_EXTHDR_MAX) || CNIP_HDR_SIZE + ext > size) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: packet length invalid.\n");
      ++di->stat.length_errors;
      at += long(whole);
      continue;
    }
    cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, int(size) - CNIP_HDR_SIZE);
    if (m == nullptr) break;  // the pool is empty: the rest is lost
    std::memcpy(m->pkt, p, whole);
    m->peer = peer;
    m->payload = m->pkt + CNIP_HDR_SIZE + ext;
    m->payload_len = uint16_t(size - CNIP_HDR_SIZE - ext);
    m->digest_len = uint16_t(dig);
    m->xport_flags = CNIP_XPORT_UDP;
    CNIP_DBG(CNIP_DBG_DEMUX, ": rcv msg 0x%02x, payloadsz=%d, authsz=%d from %x:%d\n", m->pkt[CNIP_HDR_TYPE_OFS],
             m->payload_len, m->digest_len, unsigned(peer.ip), peer.port);
    cnip_dbg_hexdump(CNIP_DBG_PKT, m->pkt, size);
    *tail = m;
    tail = &m->next;
    ++count;
    at += long(whole);
  }
  if (count > 0) {
    di->stat.udp_pkts_rcvd += uint32_t(count);
    ++di->stat.udp_dgrams_rcvd;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": num msgs de-bunched = %d\n", count);
  *out = head;
  return count;
}

int cnip_demux_msg_authenticate(cnip_demux* di, cnip_msg* m) {
  if (m->digest_len != CNIP_DIGEST_SIZE) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: missing authentication code.\n");
    ++di->stat.auth_errors;
    return -1;
  }
  uint8_t* digest = m->pkt + pkt_size(m);
  uint8_t actual[CNIP_DIGEST_SIZE];
  std::memcpy(actual, digest, sizeof actual);
  if (cnip_md5_calc(m, di->secret) != 0 || std::memcmp(actual, digest, sizeof actual) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** authentication failed:\n");
    if (cnip_dbg_mask & CNIP_DBG_DEMUX) {
      char a[3 * CNIP_DIGEST_SIZE + 1] = {}, e[3 * CNIP_DIGEST_SIZE + 1] = {};
      for (int i = 0; i < CNIP_DIGEST_SIZE; ++i) {
        std::snprintf(a + 3 * i, 4, "%02x ", actual[i]);
        std::snprintf(e + 3 * i, 4, "%02x ", digest[i]);
      }
      cnip_dbg_printf(CNIP_DBG_DEMUX, __func__, "%s: %s\n", "    actual    ", a);
      cnip_dbg_printf(CNIP_DBG_DEMUX, __func__, "%s: %s\n", "    expected  ", e);
    }
    ++di->stat.auth_errors;
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": message authenticated.\n");
  return 0;
}

// Every check of one message, each counted on its own.
uint32_t check_one(cnip_demux* di, cnip_msg* m) {
  uint32_t fail = 0;
  if ((m->pkt[CNIP_HDR_VERSION_OFS] & 0x1F) > CNIP_VERSION) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: version invalid.\n");
    ++di->stat.version_errors;
    fail |= kFailVersion;
  }
  if ((m->pkt[CNIP_HDR_FLAGS_OFS] & CNIP_PF_PROTOCOL_MASK) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: not an EIA-709 protocol.\n");
    ++di->stat.protocol_errors;
    fail |= kFailProtocol;
  }
  if (auth_on(di) && !exempt(di, m->pkt[CNIP_HDR_TYPE_OFS], pkt_vendor(m->pkt)) &&
      cnip_demux_msg_authenticate(di, m) != 0) {
    fail |= kFailAuth;
  }
  return fail;
}

void cnip_demux_msg_check(cnip_demux* di, cnip_msg** list) {
  for (cnip_msg** link = list; *link != nullptr;) {
    cnip_msg* m = *link;
    if (check_one(di, m) != 0) {
      *link = m->next;
      cnip_free_msg(m);
    } else {
      link = &m->next;
    }
  }
}

void deliver_one(cnip_demux* di, cnip_msg* m) {
  m->next = nullptr;
  uint16_t vendor = pkt_vendor(m->pkt);
  uint8_t type = m->pkt[CNIP_HDR_TYPE_OFS];
  if (vendor == 0 || (vendor == 1 && type < 0x80)) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": callback for msg=%p\n", static_cast<void*>(m));
    di->rcv_cb(m, di->user);
    return;
  }
  cnip_demux_rcv_cb cb = nullptr;
  void* user = nullptr;
  {
    DispatchOff off;
    for (uint32_t i = 0; i < di->vendor_cnt; ++i) {
      if (di->vendors[i].vendor == vendor) {
        cb = di->vendors[i].cb;
        user = di->vendors[i].user;
        break;
      }
    }
  }
  if (cb == nullptr) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: non registered vendor %d.\n", vendor);
    cnip_free_msg(m);
    return;
  }
  cb(m, user);
}

void cnip_demux_msg_deliver(cnip_demux* di, cnip_msg* list) {
  while (list != nullptr) {
    cnip_msg* m = list;
    list = m->next;
    deliver_one(di, m);
  }
}

void free_bunches(cnip_demux* di) {
  cnip_demux_bunch_ctrl* c = nullptr;
  {
    DispatchOff off;
    c = di->bunch_list;
    di->bunch_list = nullptr;
  }
  while (c != nullptr) {
    cnip_demux_bunch_ctrl* next = c->next;
    cnip_free_msg(c->bunch);
    std::free(c);
    c = next;
  }
}

// What the receive thread does at its end: the record's sockets, locks and
// buffer go, and the record too unless a multicast thread still uses it.
void rcv_cleanup(cnip_demux* di) {
  _OssiSemDelete(di->udp_lock);
  _OssiSemDelete(di->tcp_lock);
  _OssiMutexDelete(di->bunch_lock);
  if (di->udp_sock >= 0) libio_close(di->udp_sock);
  std::free(di->rcv_buf);
  OssiSemId exit_sem = 0;
  bool keep = false;
  {
    DispatchOff off;
    di->udp_sock = -1;
    di->rcv_buf = nullptr;
    di->rcv_thread = 0;
    exit_sem = di->rcv_exit_sem;
    keep = di->mcast_thread != 0;
  }
  if (keep) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": WARNING: di not freed because mcast thread hangs\n");
  } else {
    free_bunches(di);
  }
  if (exit_sem != 0) _OssiSemRelease(exit_sem);
  if (!keep) std::free(di);
}

void cnip_demux_process(uintptr_t start, uintptr_t) {
  auto* rec = reinterpret_cast<StartRec*>(start);
  cnip_demux* di = rec->di;
  cnip_serves_peers();
  CNIP_CHECK(kSrc, di->port != 0);
  CNIP_CHECK(kSrc, di->rcv_cb != nullptr);
  CNIP_CHECK(kSrc, di->udp_sock >= 0);
  int result = 0;
  if (di->open_flags & CNIP_DEMUX_OPEN_TCP) result = cnip_demux_tcp_daemon_init(di);
  rec->result = result;
  CNIP_DBG(CNIP_DBG_DEMUX, ": signal start_sem.\n");
  _OssiSemRelease(rec->start_sem);  // the start record is the opener's from here on
  if (result != 0) {
    rcv_cleanup(di);
    return;
  }
  bool closing = false;
  for (;;) {
    cnip_msg* list = nullptr;
    int n = cnip_demux_msg_rcv(di, di->udp_sock, di->rcv_buf, &list);
    if (n < 0 || (di->shutdown_flags & CNIP_DEMUX_RCV_EXIT)) {
      free_list(list);
      break;
    }
    if (n > 0) {
      cnip_demux_msg_check(di, &list);
      cnip_demux_msg_deliver(di, list);
    }
  }
  {
    DispatchOff off;
    closing = (di->shutdown_flags & CNIP_DEMUX_RCV_EXIT) != 0;
    if (!closing) {
      // An error of the socket: the owner still holds the record.
      di->rcv_gone = 1;
      di->rcv_thread = 0;
    }
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": EXIT\n");
  if (closing) rcv_cleanup(di);
}

// ---- aggregation ----

// Arms the aggregation timer for the bunch due first (bunch lock held).
void cnip_demux_bunch_schedule_ato(cnip_demux* di, uint32_t now) {
  int64_t best = kBunchIdle;
  {
    DispatchOff off;
    for (cnip_demux_bunch_ctrl* c = di->bunch_list; c != nullptr; c = c->next) {
      if (c->bunch == nullptr) continue;
      int64_t left = int64_t(int32_t(c->bunch_start + di->ato - now));
      if (left < best) best = left;
    }
  }
  if (best < 0) best = 0;
  if (di->bunch_timer > 0) cnip_rto_after(di->bunch_timer, uint32_t(best));
}

// Sends every bunch that is due (all: every pending bunch) and frees it
// (bunch lock held).
void flush_bunches(cnip_demux* di, bool all) {
  uint32_t now = now_ticks();
  uint32_t half = di->ato / 2;
  for (;;) {
    cnip_msg* b = nullptr;
    uint32_t bytes = 0;
    cnip_addr dest{};
    {
      DispatchOff off;
      for (cnip_demux_bunch_ctrl* c = di->bunch_list; c != nullptr; c = c->next) {
        if (c->bunch == nullptr) continue;
        if (!all && int32_t(c->bunch_start + di->ato - now) >= int32_t(half)) continue;
        b = c->bunch;
        bytes = c->bunched;
        dest = cnip_addr{c->ip, c->port, 0};
        c->bunch = nullptr;
        c->bunched = 0;
        break;
      }
    }
    if (b == nullptr) break;
    CNIP_DBG(CNIP_DBG_DEMUX, ": send bunched message to 0x%08x:%d.\n", unsigned(dest.ip), dest.port);
    cnip_demux_xmt_udp(di, b->pkt, int(bytes), &dest);
    cnip_free_msg(b);
  }
}

void cnip_demux_bunch_ato(cnip_demux* di) {
  MutexLocked lock(di->bunch_lock);
  flush_bunches(di, false);
  cnip_demux_bunch_schedule_ato(di, now_ticks());
}

// The result of the send when the packet went out at once, else its
// length (collected).
int cnip_demux_bunch_msg(cnip_demux* di, cnip_msg* msg, const cnip_addr* dest) {
  int size = pkt_size(msg);
  int len = size + msg->digest_len;
  // Only data packets are bunched, and only those a bunch has room for.
  if (msg->pkt[CNIP_HDR_TYPE_OFS] != CNIP_PKT_DATA ||
      msg->payload_len + msg->digest_len > CNIP_DEMUX_BUNCH_PAYLOAD) {
    return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
  }
  MutexLocked lock(di->bunch_lock);
  uint32_t now = now_ticks();
  uint32_t period = di->ato;
  cnip_demux_bunch_ctrl* ctrl = nullptr;
  {
    DispatchOff off;
    for (cnip_demux_bunch_ctrl* c = di->bunch_list; c != nullptr; c = c->next) {
      if (c->ip == dest->ip && c->port == dest->port) {
        ctrl = c;
        break;
      }
    }
  }
  if (ctrl == nullptr) {
    auto* c = static_cast<cnip_demux_bunch_ctrl*>(std::calloc(1, sizeof(cnip_demux_bunch_ctrl)));
    if (c != nullptr) {
      c->ip = dest->ip;
      c->port = dest->port;
      c->last_send = now;
      {
        DispatchOff off;
        c->next = di->bunch_list;
        di->bunch_list = c;
      }
      CNIP_DBG(CNIP_DBG_DEMUX, ": add bunch control for 0x%08x:%d.\n", unsigned(dest->ip), dest->port);
    }
    return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
  }
  uint32_t previous = ctrl->last_send;
  ctrl->last_send = now;
  bool started = false;
  if (ctrl->bunch == nullptr) {
    if (now - previous >= period) return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
    cnip_msg* b = cnip_alloc_msg(CNIP_PKT_DATA, CNIP_DEMUX_BUNCH_PAYLOAD);
    if (b == nullptr) return cnip_demux_xmt_udp(di, msg->pkt, len, dest);
    b->peer = cnip_addr{dest->ip, dest->port, 0};
    b->dest_list = &b->peer;
    b->dest_cnt = 1;
    DispatchOff off;
    ctrl->bunch = b;
    ctrl->bunched = 0;
    ctrl->bunch_start = now;
    started = true;
  }
  if (int(CNIP_DEMUX_BUNCH_PAYLOAD) - int(ctrl->bunched) - msg->payload_len - msg->digest_len < 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": send bunched message to 0x%08x:%d.\n", unsigned(dest->ip), dest->port);
    cnip_demux_xmt_udp(di, ctrl->bunch->pkt, int(ctrl->bunched), dest);
    DispatchOff off;
    ctrl->bunched = 0;
    ctrl->bunch_start = now;
    started = true;
  }
  std::memcpy(ctrl->bunch->pkt + ctrl->bunched, msg->pkt, size_t(len));
  ctrl->bunched += uint32_t(len);
  if (started) cnip_demux_bunch_schedule_ato(di, now);
  CNIP_DBG(CNIP_DBG_DEMUX, ": bunched message for 0x%08x:%d, %d bytes bunched.\n", unsigned(dest->ip), dest->port,
           int(ctrl->bunched));
  return len;
}

struct BunchStart {
  cnip_demux* di;
  OssiSemId start_sem;
  int result;
};

void cnip_demux_bunch_process(uintptr_t start, uintptr_t) {
  auto* rec = reinterpret_cast<BunchStart*>(start);
  cnip_demux* di = rec->di;
  evqueue* q = evqueue_alloc(2, rtems_task_self(), kEvBunch);
  int timer = -1;
  bool rto = false;
  if (q == nullptr) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": ERROR: can't create event queue.\n");
  } else {
    rto = cnip_rto_init() == 0;
    if (rto) timer = cnip_rto_add_context(di, q, kEvAto);
    if (timer <= 0) CNIP_DBG(CNIP_DBG_DEMUX, ": ERROR: can't create ATO timer.\n");
  }
  if (q == nullptr || timer <= 0) {
    if (rto) cnip_rto_shutdown();
    evqueue_free(q);
    {
      DispatchOff off;
      di->bunch_thread = 0;
    }
    rec->result = -1;
    _OssiSemRelease(rec->start_sem);
    return;
  }
  {
    DispatchOff off;
    di->bunch_queue = q;
    di->bunch_timer = timer;
  }
  rec->result = 0;
  _OssiSemRelease(rec->start_sem);
  for (;;) {
    if (di->ato == 0) break;
    uint32_t got = 0;
    int r = _OssiEventWait(kEvBunch | kEvBunchExit, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    if (r == OSSI_EBUSY) continue;  // the longest wait ran out
    if (r != OSSI_OK) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": ERROR: OssiEventWait failed: %d\n", r);
      break;
    }
    if (got & kEvBunchExit) break;
    evqueue_event e{};
    while (evqueue_get(q, &e) > 0) {
      if (CNIP_CHECK(kSrc, e.type == kEvAto)) cnip_demux_bunch_ato(di);
    }
  }
  cnip_rto_del(timer);
  cnip_rto_shutdown();
  OssiSemId exit_sem = 0;
  {
    DispatchOff off;
    di->bunch_thread = 0;
    di->bunch_queue = nullptr;
    di->bunch_timer = 0;
    exit_sem = di->bunch_exit_sem;
  }
  evqueue_free(q);
  CNIP_DBG(CNIP_DBG_DEMUX, ": bunch thread EXIT\n");
  if (exit_sem != 0) _OssiSemRelease(exit_sem);
}

// ---- TCP connections ----

cnip_demux_conn* conn_of(cnip_demux* di, const cnip_addr* peer) {
  for (uint32_t i = 0; di->conns != nullptr && i < di->conn_cnt; ++i) {
    if (di->conns[i].ip == peer->ip && di->conns[i].port == peer->port) return &di->conns[i];
  }
  return nullptr;
}

int cnip_demux_connlist_add(cnip_demux* di, const cnip_addr* peer, int sock, OssiThreadId slave) {
  bool full = false;
  {
    DispatchOff off;
    if (di->conns != nullptr && conn_of(di, peer) == nullptr && di->conn_cnt < di->conn_cap) {
      di->conns[di->conn_cnt++] = cnip_demux_conn{peer->ip, peer->port, CNIP_CONN_PENDING, sock, slave};
      return 0;
    }
    full = di->conns != nullptr && di->conn_cnt >= di->conn_cap;
  }
  if (full) CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: conn limit reached (%d).\n", int(CNIP_DEMUX_CONN_MAX));
  return -1;
}

// The state (0 none) and socket (-1 none) of a peer, and its slave.
uint32_t connlist_get(cnip_demux* di, const cnip_addr* peer, int* sock, OssiThreadId* slave) {
  DispatchOff off;
  cnip_demux_conn* c = conn_of(di, peer);
  if (sock != nullptr) *sock = c != nullptr ? c->sock : -1;
  if (slave != nullptr) *slave = c != nullptr ? c->slave : 0;
  return c != nullptr ? c->state : CNIP_CONN_NONE;
}

void cnip_demux_connlist_set_state(cnip_demux* di, const cnip_addr* peer, uint32_t state) {
  {
    DispatchOff off;
    cnip_demux_conn* c = conn_of(di, peer);
    if (c == nullptr) return;
    c->state = state;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP connection state to 0x%08x:%d is %d\n", unsigned(peer->ip), peer->port,
           int(state));
}

void connlist_set_slave(cnip_demux* di, const cnip_addr* peer, OssiThreadId slave) {
  DispatchOff off;
  cnip_demux_conn* c = conn_of(di, peer);
  if (c != nullptr) c->slave = slave;
}

void connlist_remove(cnip_demux* di, const cnip_addr* peer) {
  DispatchOff off;
  cnip_demux_conn* c = conn_of(di, peer);
  if (c == nullptr) return;
  size_t i = size_t(c - di->conns);
  for (; i + 1 < di->conn_cnt; ++i) di->conns[i] = di->conns[i + 1];
  --di->conn_cnt;
}

// Ends the entry and closes its socket under the TCP transmit lock, so that
// no send meets the socket as it goes.
void conn_drop(cnip_demux* di, const cnip_addr* peer, int sock) {
  Locked lock(di->tcp_lock);
  connlist_remove(di, peer);
  libio_close(sock);
}

int tcp_recv_block(int sock, uint8_t* buf, int len, int flags) {
  int got = 0;
  while (got < len) {
    long n = bsd_recvfrom(sock, buf + got, size_t(len - got), flags, nullptr, nullptr);
    if (n == 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": *** EOF\n");
      return -1;
    }
    if (n < 0) {
      int e = errno;
      if (e == BSD_EINTR || e == BSD_EAGAIN) continue;
      if (e == BSD_ECONNRESET) {
        CNIP_DBG(CNIP_DBG_DEMUX, ": \n\n*** TCP: ECONNRESET\n\n");
        return -1;
      }
      CNIP_DBG(CNIP_DBG_DEMUX, ": *** TCP recv error: %d: %s\n", e, err_text(e));
      return -1;
    }
    got += int(n);
  }
  return len;
}

// Reads one packet from the stream and hands it on: 0, or -1 when the
// connection must end (the stream, a framing error, a failed digest).
int cnip_demux_tcp_msg_rcv(cnip_demux* di, int sock, const cnip_addr* peer) {
  uint8_t head[2];
  if (tcp_recv_block(sock, head, 2, 0) < 0) return -1;
  uint32_t size = cnip_rd16(head);
  if (size < uint32_t(CNIP_HDR_SIZE)) {
    // The stream cannot be realigned; the connection ends, counted.
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: packet length invalid.\n");
    ++di->stat.length_errors;
    return -1;
  }
  uint32_t dig = auth_on(di) ? CNIP_DIGEST_SIZE : 0;
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, int(size) - CNIP_HDR_SIZE);
  if (m == nullptr) return -1;
  m->pkt[0] = head[0];
  m->pkt[1] = head[1];
  if (tcp_recv_block(sock, m->pkt + 2, int(size + dig - 2), 0) < 0) {
    cnip_free_msg(m);
    return -1;
  }
  uint32_t ext = 4u * m->pkt[CNIP_HDR_EXT_OFS];
  if (ext > uint32_t(CNIP_EXTHDR_MAX) || CNIP_HDR_SIZE + ext > size) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: packet length invalid.\n");
    ++di->stat.length_errors;
    cnip_free_msg(m);
    return 0;  // still framed: the next packet follows
  }
  m->peer = *peer;
  m->payload = m->pkt + CNIP_HDR_SIZE + ext;
  m->payload_len = uint16_t(size - CNIP_HDR_SIZE - ext);
  m->digest_len = uint16_t(dig);
  m->xport_flags = CNIP_XPORT_TCP;
  ++di->stat.tcp_pkts_rcvd;
  CNIP_DBG(CNIP_DBG_DEMUX, ": rcv tcp msg 0x%02x, payloadsz=%d, authsz=%d from %x:%d\n", m->pkt[CNIP_HDR_TYPE_OFS],
           m->payload_len, m->digest_len, unsigned(peer->ip), peer->port);
  cnip_dbg_hexdump(CNIP_DBG_PKT, m->pkt, size);
  uint32_t fail = check_one(di, m);
  if (fail != 0) {
    cnip_free_msg(m);
    // With authentication on, a peer whose packet fails its digest loses
    // the connection: the four places are not held by strangers.
    return (fail & kFailAuth) != 0 ? -1 : 0;
  }
  deliver_one(di, m);
  return 0;
}

void cnip_demux_tcp_slave(uintptr_t arg, uintptr_t) {
  SlaveRec rec = *reinterpret_cast<SlaveRec*>(arg);
  cnip_demux* di = rec.di;
  cnip_serves_peers();
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP slave START (0x%08x:%d)\n", unsigned(rec.peer.ip), rec.peer.port);
  _OssiSemRelease(rec.start_sem);
  while (cnip_demux_tcp_msg_rcv(di, rec.sock, &rec.peer) >= 0) {
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP slave EXIT (0x%08x:%d)\n", unsigned(rec.peer.ip), rec.peer.port);
  conn_drop(di, &rec.peer, rec.sock);
}

int cnip_demux_tcp_slave_init(cnip_demux* di, int sock, const cnip_addr* peer) {
  int sndbuf = 4096;
  if (bsd_setsockopt(sock, BSD_SOL_SOCKET, BSD_SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": error setting TCP socket send buffer\n");
    return -1;
  }
  SlaveRec rec{di, 0, sock, *peer};
  if (_OssiSemCreate(&rec.start_sem, 0) != OSSI_OK) return -1;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_DEMUX_PRIORITY, CNIP_DEMUX_STACK, cnip_demux_tcp_slave,
                        reinterpret_cast<uintptr_t>(&rec), 0) != OSSI_OK) {
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  connlist_set_slave(di, peer, tid);
  CNIP_CHECK(kSrc, connlist_get(di, peer, nullptr, nullptr) != CNIP_CONN_NONE);
  if (_OssiThreadStart(tid) != OSSI_OK) {
    connlist_set_slave(di, peer, 0);
    _OssiThreadDelete(tid);
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": wait for TCP slave start_sem...\n");
  _OssiSemObtain(rec.start_sem, OSSI_WAIT_FOREVER);
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP slave thread ready.\n");
  _OssiSemDelete(rec.start_sem);
  return 0;
}

void cnip_demux_tcp_daemon(uintptr_t arg, uintptr_t) {
  auto* di = reinterpret_cast<cnip_demux*>(arg);
  cnip_serves_peers();
  for (;;) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: wait for connection...\n");
    bsd_sockaddr_in from{};
    bsd_socklen_t fl = sizeof from;
    int c = bsd_accept(di->tcp_listen, as_sa(&from), &fl);
    if (c < 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: error accepting connection: %d.\n", errno);
      CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: EXIT\n");
      int ls = -1;
      OssiSemId exit_sem = 0;
      {
        DispatchOff off;
        ls = di->tcp_listen;
        di->tcp_listen = -1;
        di->tcp_daemon = 0;
        exit_sem = di->tcp_exit_sem;
      }
      if (ls >= 0) libio_close(ls);
      _OssiSemRelease(exit_sem);
      return;
    }
    cnip_addr peer{bsd_ntohl(from.sin_addr.s_addr), bsd_ntohs(from.sin_port), 0};
    if (cnip_demux_connlist_add(di, &peer, c, 0) != 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: conn limit reached (%d), reject.\n", int(CNIP_DEMUX_CONN_MAX));
      libio_close(c);
      continue;
    }
    CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: connection accepted from 0x%08x:%d\n", unsigned(peer.ip), peer.port);
    if (cnip_demux_tcp_slave_init(di, c, &peer) != 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: can't start TCP slave thread.\n");
      conn_drop(di, &peer, c);
      continue;
    }
    cnip_demux_connlist_set_state(di, &peer, CNIP_CONN_CONNECTED);
  }
}

int cnip_demux_tcp_daemon_init(cnip_demux* di) {
  int r = _OssiSemCreate(&di->tcp_exit_sem, 0);
  if (r != OSSI_OK) return -r;
  di->conns = static_cast<cnip_demux_conn*>(std::calloc(CNIP_DEMUX_CONN_MAX, sizeof(cnip_demux_conn)));
  if (di->conns == nullptr) {
    _OssiSemDelete(di->tcp_exit_sem);
    di->tcp_exit_sem = 0;
    return -12;
  }
  di->conn_cap = CNIP_DEMUX_CONN_MAX;
  di->conn_cnt = 0;
  auto undo = [di] {
    std::free(di->conns);
    di->conns = nullptr;
    di->conn_cap = 0;
    _OssiSemDelete(di->tcp_exit_sem);
    di->tcp_exit_sem = 0;
  };
  CNIP_DBG(CNIP_DBG_DEMUX, ": daemon starting up on port %d ...\n", di->port);
  cnip_addr a{di->local_ip, di->port, 0};
  int ls = -1;
  r = cnip_demux_sock_create(&a, BSD_SOCK_STREAM, 0, &ls);
  if (r != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: cannot create TCP daemon sock.\n");
    undo();
    return r;
  }
  if (bsd_listen(ls, int(CNIP_DEMUX_CONN_MAX)) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: error in listen: %d.\n", errno);
    libio_close(ls);
    undo();
    return -1;
  }
  di->tcp_listen = ls;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_DEMUX_PRIORITY, CNIP_DEMUX_STACK, cnip_demux_tcp_daemon,
                        reinterpret_cast<uintptr_t>(di), 0) != OSSI_OK) {
    libio_close(ls);
    di->tcp_listen = -1;
    undo();
    return -1;
  }
  di->tcp_daemon = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    di->tcp_daemon = 0;
    libio_close(ls);
    di->tcp_listen = -1;
    undo();
    return -1;
  }
  return 0;
}

// Shuts the peer's connection down.  A connected peer: waits until its
// slave has ended, unless the caller is that slave (it ends as soon as it
// is back in its loop).  False when the entry is still there then.
bool cnip_demux_tcp_disconnect(cnip_demux* di, const cnip_addr* peer) {
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: disconnect 0x%08x:%d\n", unsigned(peer->ip), peer->port);
  uint32_t state;
  OssiThreadId slave = 0;
  {
    Locked lock(di->tcp_lock);
    int sock = -1;
    state = connlist_get(di, peer, &sock, &slave);
    if (state == CNIP_CONN_NONE) return true;
    bsd_shutdown(sock, BSD_SHUT_RDWR);
    if (state == CNIP_CONN_PENDING && slave == 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: connection was pending, no thread to shut down\n");
      connlist_remove(di, peer);
      libio_close(sock);
      return true;
    }
  }
  if (slave == rtems_task_self()) return false;
  while (connlist_get(di, peer, nullptr, nullptr) != CNIP_CONN_NONE) _OssiThreadDelay(10);
  return true;
}

void cnip_demux_tcp_shutdown(cnip_demux* di) {
  int ls = -1;
  {
    DispatchOff off;
    ls = di->tcp_listen;
  }
  if (ls >= 0) bsd_shutdown(ls, BSD_SHUT_RDWR);
  if (_OssiSemObtain(di->tcp_exit_sem, 10 * time_ticks_per_second()) != OSSI_OK) {
    CNIP_CHECK(kSrc, _OssiSemObtain(di->tcp_exit_sem, OSSI_WAIT_FOREVER) == OSSI_OK);
  }
  for (;;) {
    cnip_addr first{};
    {
      DispatchOff off;
      if (di->conns == nullptr || di->conn_cnt == 0) break;
      first = cnip_addr{di->conns[0].ip, di->conns[0].port, 0};
    }
    if (!CNIP_CHECK(kSrc, cnip_demux_tcp_disconnect(di, &first))) break;
  }
  _OssiSemDelete(di->tcp_exit_sem);
  di->tcp_exit_sem = 0;
  cnip_demux_conn* table = nullptr;
  {
    DispatchOff off;
    table = di->conns;
    di->conns = nullptr;
    di->conn_cnt = 0;
    di->conn_cap = 0;
  }
  std::free(table);
}

// 0 connected, 11 still pending, -1 failed (caller holds no TCP lock).
int cnip_demux_tcp_connect(cnip_demux* di, const cnip_addr* peer) {
  Locked lock(di->tcp_lock);
  int sock = -1;
  OssiThreadId slave = 0;
  uint32_t state = connlist_get(di, peer, &sock, &slave);
  if (state == CNIP_CONN_CONNECTED) return 0;
  bsd_sockaddr_in to = sa_of(peer->ip, peer->port);
  if (state == CNIP_CONN_NONE) {
    sock = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    if (sock < 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't create TCP connection sock.\n");
      return -1;
    }
    int on = 1;
    if (_OssiSocketIoctl(sock, OSSI_FIONBIO, &on) != 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't switch to non-blocking.\n");
      libio_close(sock);
      return -1;
    }
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: issue connect to 0x%08x:%d\n", unsigned(peer->ip), peer->port);
    if (bsd_connect(sock, as_sa(&to), sizeof to) != 0 && errno != BSD_EAGAIN && errno != BSD_EINPROGRESS &&
        errno != BSD_EALREADY) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't connect to peer 0x%08x:%d: %d\n", unsigned(peer->ip), peer->port,
               errno);
      libio_close(sock);
      return -1;
    }
    if (cnip_demux_connlist_add(di, peer, sock, 0) != 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't add connection record.\n");
      libio_close(sock);
      return -1;
    }
  } else if (slave != 0) {
    return 11;  // an accepted connection whose slave is starting
  }
  if (bsd_connect(sock, as_sa(&to), sizeof to) != 0 && errno != BSD_EISCONN) {
    int e = errno;
    if (e == BSD_EAGAIN || e == BSD_EINPROGRESS || e == BSD_EALREADY) return 11;
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't connect to peer 0x%08x:%d: %d\n", unsigned(peer->ip), peer->port, e);
    connlist_remove(di, peer);
    libio_close(sock);
    return -1;
  }
  int off = 0;
  if (_OssiSocketIoctl(sock, OSSI_FIONBIO, &off) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't disable non-blocking.\n");
    connlist_remove(di, peer);
    libio_close(sock);
    return -1;
  }
  if (cnip_demux_tcp_slave_init(di, sock, peer) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't create TCP slave.\n");
    connlist_remove(di, peer);
    libio_close(sock);
    return -1;
  }
  cnip_demux_connlist_set_state(di, peer, CNIP_CONN_CONNECTED);
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: sock %d connected.\n", sock);
  return 0;
}

// One non-blocking send of the whole packet on the peer's connection: the
// bytes sent, -11 when the socket has no room, -1 (the connection torn
// down) on an error or when only part of the packet went: the rest could
// not follow without breaking the stream's framing.
int send_on_connection(cnip_demux* di, const cnip_addr* dest, const cnip_msg* msg, bool just_connected) {
  int len = pkt_size(msg) + msg->digest_len;
  long n = -1;
  int e = 0;
  {
    Locked lock(di->tcp_lock);
    int sock = -1;
    if (connlist_get(di, dest, &sock, nullptr) != CNIP_CONN_CONNECTED) return -1;
    n = bsd_sendto(sock, msg->pkt, size_t(len), BSD_MSG_DONTWAIT, nullptr, 0);
    e = errno;
  }
  if (n == len) return int(n);
  if (n < 0 && e == BSD_EAGAIN) return -11;
  if (n >= 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** TCP send error (CONCT): %s (%d)\n", "partial send", int(n));
  } else if (just_connected) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** send error %d: %s\n", e, err_text(e));
  } else {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** TCP send error (CONCT): %s (%d)\n", err_text(e), e);
  }
  cnip_demux_tcp_disconnect(di, dest);
  return -1;
}

int cnip_demux_xmt_tcp(cnip_demux* di, cnip_msg* msg) {
  const cnip_addr* dest = &msg->dest_list[0];
  uint32_t state = connlist_get(di, dest, nullptr, nullptr);
  if (state == CNIP_CONN_CONNECTED) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP xmt to 0x%08x:%d state CONCT\n", unsigned(dest->ip), dest->port);
    return send_on_connection(di, dest, msg, false);
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP xmt to 0x%08x:%d state NONE or PEND\n", unsigned(dest->ip), dest->port);
  int c = cnip_demux_tcp_connect(di, dest);
  if (c == 0) return send_on_connection(di, dest, msg, true);
  return c == 11 ? -11 : -1;
}

// ---- multicast ----

int cnip_demux_sock_mcast_join(int sock, uint32_t group, uint32_t iface) {
  bsd_ip_mreq mr{{bsd_htonl(group)}, {bsd_htonl(iface)}};
  if (bsd_setsockopt(sock, BSD_IPPROTO_IP, BSD_IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    int e = errno;
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: join failed on 0x%08x: %d\n", unsigned(group), e);
    return -e;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": sock fd %d joined group 0x%08x\n", sock, unsigned(group));
  return 0;
}

void cnip_demux_mcast_process(uintptr_t arg, uintptr_t) {
  McastRec rec = *reinterpret_cast<McastRec*>(arg);
  cnip_demux* di = rec.di;
  cnip_serves_peers();
  CNIP_DBG(CNIP_DBG_DEMUX, ": signal mcast start_sem.\n");
  _OssiSemRelease(rec.start_sem);
  for (;;) {
    cnip_msg* list = nullptr;
    int n = cnip_demux_msg_rcv(di, rec.sock, rec.buf, &list);
    if (n < 0 || (di->shutdown_flags & CNIP_DEMUX_CLOSING)) {
      free_list(list);
      break;
    }
    if (n > 0) {
      cnip_demux_msg_check(di, &list);
      cnip_demux_msg_deliver(di, list);
    }
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": mcast EXIT\n");
  libio_close(rec.sock);
  std::free(rec.buf);
  OssiSemId exit_sem = 0;
  {
    DispatchOff off;
    di->mcast_thread = 0;
    di->mcast_port = 0;
    di->mcast_sock = -1;
    exit_sem = di->mcast_exit_sem;
  }
  if (exit_sem != 0) _OssiSemRelease(exit_sem);
}

int cnip_demux_mcast_init(cnip_demux* di, uint16_t port) {
  if (!CNIP_CHECK(kSrc, port != 0)) return -1;
  McastRec rec{di, 0, nullptr, -1};
  if (_OssiSemCreate(&rec.start_sem, 0) != OSSI_OK) return -10000;
  cnip_addr a{0, port, 0};
  int r = cnip_demux_sock_create(&a, BSD_SOCK_DGRAM, 1, &rec.sock);
  if (r != 0) {
    _OssiSemDelete(rec.start_sem);
    return r;
  }
  rec.buf = static_cast<uint8_t*>(std::malloc(CNIP_DEMUX_BUF_SIZE));
  if (rec.buf == nullptr) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: Couldn't alloc mcast receive buffer.\n");
    libio_close(rec.sock);
    _OssiSemDelete(rec.start_sem);
    return -12;
  }
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_DEMUX_PRIORITY, CNIP_DEMUX_STACK, cnip_demux_mcast_process,
                        reinterpret_cast<uintptr_t>(&rec), 0) != OSSI_OK) {
    std::free(rec.buf);
    libio_close(rec.sock);
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  {
    DispatchOff off;
    di->mcast_sock = rec.sock;
    di->mcast_port = port;
    di->mcast_thread = tid;
  }
  if (_OssiThreadStart(tid) != OSSI_OK) {
    {
      DispatchOff off;
      di->mcast_sock = -1;
      di->mcast_port = 0;
      di->mcast_thread = 0;
    }
    _OssiThreadDelete(tid);
    std::free(rec.buf);
    libio_close(rec.sock);
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": wait for mcast start_sem...\n");
  _OssiSemObtain(rec.start_sem, OSSI_WAIT_FOREVER);
  CNIP_DBG(CNIP_DBG_DEMUX, ": DEMUX mcast thread ready.\n");
  _OssiSemDelete(rec.start_sem);
  return 0;
}

int cnip_demux_mcast_shutdown(cnip_demux* di) {
  uint16_t port = 0;
  int sock = -1;
  {
    DispatchOff off;
    if (di->mcast_thread == 0) return 0;
    port = di->mcast_port;
    sock = di->mcast_sock;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": DEMUX on port %d shutting down mcast port %d\n", di->port, port);
  int r = cnip_demux_sock_shutdown(sock, &di->mcast_exit_sem, di->local_ip != 0 ? di->local_ip : kLoopback, port);
  if (r == 0) {
    DispatchOff off;
    di->mcast_port = 0;
    di->mcast_thread = 0;
    di->mcast_sock = -1;
    di->mcast_exit_sem = 0;
  } else {
    CNIP_DBG(CNIP_DBG_DEMUX, ": shutdown mcast port %d failed\n", port);
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the interface

int cnip_demux_init(uint32_t ip, uint16_t port, uint8_t open_flags, cnip_demux_rcv_cb cb, void* user,
                    cnip_demux** out) {
  if (!CNIP_CHECK(kSrc, out != nullptr)) return -1;
  *out = nullptr;
  if (!CNIP_CHECK(kSrc, cb != nullptr)) return -1;
  StartRec rec{nullptr, 0, 0};
  if (_OssiSemCreate(&rec.start_sem, 0) != OSSI_OK) return -1;
  if (cnip_msg_pool_init() != 0) {
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  auto undo = [&](int result) {
    _OssiSemDelete(rec.start_sem);
    cnip_msg_pool_free();
    return result;
  };
  cnip_addr a{ip, port, 0};
  int sock = -1;
  int r = cnip_demux_sock_create(&a, BSD_SOCK_DGRAM, 1, &sock);
  if (r != 0) return undo(r);
  if (open_flags & CNIP_DEMUX_OPEN_BROADCAST) {
    int one = 1;
    if (bsd_setsockopt(sock, BSD_SOL_SOCKET, BSD_SO_BROADCAST, &one, sizeof one) != 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": Couldn't set SO_BROADCAST.\n");
      libio_close(sock);
      return undo(-1);
    }
  }
  auto* di = static_cast<cnip_demux*>(std::calloc(1, sizeof(cnip_demux)));
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(CNIP_DEMUX_BUF_SIZE));
  if (di == nullptr || buf == nullptr) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: Couldn't alloc UDP receive buffer.\n");
    std::free(di);
    std::free(buf);
    libio_close(sock);
    return undo(-1);
  }
  di->local_ip = ip;
  di->port = a.port;
  di->open_flags = open_flags;
  di->udp_sock = sock;
  di->rcv_buf = buf;
  di->rcv_cb = cb;
  di->user = user;
  di->tcp_listen = -1;
  di->mcast_sock = -1;
  bool locks = _OssiSemCreate(&di->udp_lock, 1) == OSSI_OK;
  locks = locks && _OssiSemCreate(&di->tcp_lock, 1) == OSSI_OK;
  locks = locks && _OssiMutexCreate(&di->bunch_lock, 1) == OSSI_OK;
  OssiThreadId tid = 0;
  if (!locks || _OssiThreadCreate(&tid, CNIP_DEMUX_PRIORITY, CNIP_DEMUX_STACK, cnip_demux_process,
                                  reinterpret_cast<uintptr_t>(&rec), 0) != OSSI_OK) {
    if (di->udp_lock != 0) _OssiSemDelete(di->udp_lock);
    if (di->tcp_lock != 0) _OssiSemDelete(di->tcp_lock);
    if (di->bunch_lock != 0) _OssiMutexDelete(di->bunch_lock);
    std::free(buf);
    std::free(di);
    libio_close(sock);
    return undo(-1);
  }
  rec.di = di;
  di->rcv_thread = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    _OssiSemDelete(di->udp_lock);
    _OssiSemDelete(di->tcp_lock);
    _OssiMutexDelete(di->bunch_lock);
    std::free(buf);
    std::free(di);
    libio_close(sock);
    return undo(-1);
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": wait for start_sem...\n");
  _OssiSemObtain(rec.start_sem, OSSI_WAIT_FOREVER);
  CNIP_DBG(CNIP_DBG_DEMUX, ": DEMUX thread ready.\n");
  _OssiSemDelete(rec.start_sem);
  if (rec.result != 0) {
    // The receive thread has given back the record.
    cnip_msg_pool_free();
    return rec.result;
  }
  *out = di;
  return 0;
}

int cnip_demux_shutdown(cnip_demux* di) {
  if (di == nullptr) return 0;
  {
    DispatchOff off;
    di->shutdown_flags |= CNIP_DEMUX_CLOSING;
  }
  if (di->bunch_thread != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": shutting down bunch thread\n");
    OssiSemId sem = 0;
    if (_OssiSemCreate(&sem, 0) != OSSI_OK) return -1;
    {
      DispatchOff off;
      di->bunch_exit_sem = sem;
    }
    _OssiEventSend(di->bunch_thread, kEvBunchExit);
    bool confirmed = _OssiSemObtain(sem, time_ticks_per_second()) == OSSI_OK;
    {
      DispatchOff off;
      if (!confirmed) confirmed = _OssiSemObtain(sem, OSSI_NO_WAIT) == OSSI_OK;
      di->bunch_exit_sem = 0;
    }
    _OssiSemDelete(sem);
    if (!confirmed) return -62;
  }
  // What is still bunched leaves before the sockets close.
  {
    MutexLocked lock(di->bunch_lock);
    flush_bunches(di, true);
  }
  free_bunches(di);
  if (di->open_flags & CNIP_DEMUX_OPEN_TCP) cnip_demux_tcp_shutdown(di);
  cnip_demux_mcast_shutdown(di);
  bool gone = false;
  {
    DispatchOff off;
    gone = di->rcv_gone != 0;
    if (!gone) di->shutdown_flags |= CNIP_DEMUX_RCV_EXIT;
  }
  int r = 0;
  if (gone) {
    rcv_cleanup(di);
  } else {
    r = cnip_demux_sock_shutdown(di->udp_sock, &di->rcv_exit_sem, di->local_ip != 0 ? di->local_ip : kLoopback,
                                 di->port);
  }
  cnip_msg_pool_free();
  return r;
}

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
    Locked lock(di->udp_lock);
    bsd_sockaddr_in to = sa_of(dest->ip, dest->port);
    r = bsd_sendto(di->udp_sock, buf, size_t(len), 0, as_sa(&to), sizeof to);
    e = errno;
  }
  if (r >= 0) {
    if (is_mcast(dest->ip)) {
      ++di->stat.mcast_dgrams_sent;
    } else {
      ++di->stat.udp_dgrams_sent;
    }
    cnip_dbg_hexdump(CNIP_DBG_PKT, buf, size_t(len));
  } else {
    ++di->stat.udp_send_errors;
  }
  if (r < 0 && e == BSD_ENOBUFS) {
    std::printf("ERR: CNIP: IP stack out of buffers - resetting.\n");
    std::fflush(stdout);
    _OssiThreadDelay(time_ticks_per_second() / 4);
    OssiReset();
  }
  errno = e;
  return int(r);
}

int cnip_demux_xmt_msg(cnip_demux* di, cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, di != nullptr && msg != nullptr)) {
    cnip_free_msg(msg);
    return -1;
  }
  int size = pkt_size(msg);
  if (!CNIP_CHECK(kSrc, size - CNIP_HDR_SIZE >= msg->payload_len) || !CNIP_CHECK(kSrc, msg->dest_cnt != 0) ||
      !CNIP_CHECK(kSrc, msg->dest_list != nullptr)) {
    cnip_free_msg(msg);
    return -1;
  }
  uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
  if (auth_on(di) && !exempt(di, type, pkt_vendor(msg->pkt))) cnip_demux_msg_add_auth(di, msg);
  if ((msg->xport_flags & (CNIP_XPORT_UDP | CNIP_XPORT_TCP)) == 0) {
    msg->xport_flags |= CNIP_XPORT_UDP;
    uint32_t state = connlist_get(di, &msg->dest_list[0], nullptr, nullptr);
    if (state == CNIP_CONN_PENDING || state == CNIP_CONN_CONNECTED) msg->xport_flags |= CNIP_XPORT_TCP;
  }
  if (msg->xport_flags & CNIP_XPORT_TCP) {
    int r = msg->dest_cnt == 1 && (di->open_flags & CNIP_DEMUX_OPEN_TCP) ? cnip_demux_xmt_tcp(di, msg) : -1;
    if (r >= 0) {
      ++di->stat.tcp_pkts_sent;
      cnip_free_msg(msg);
      return 0;
    }
    if ((msg->xport_flags & CNIP_XPORT_UDP) == 0) {
      cnip_free_msg(msg);
      return r;
    }
  }
  if (!CNIP_CHECK(kSrc, size <= CNIP_DEMUX_PKT_MAX)) {
    cnip_free_msg(msg);
    return -1;
  }
  bool bunching = (di->state_flags & CNIP_DEMUX_AGGREGATION) != 0 && di->ato != 0;
  int len = size + msg->digest_len;
  for (uint16_t i = 0; i < msg->dest_cnt; ++i) {
    const cnip_addr* dest = &msg->dest_list[i];
    if (!CNIP_CHECK(kSrc, dest->ip != 0 && dest->port != 0)) continue;
    int r = bunching ? cnip_demux_bunch_msg(di, msg, dest) : cnip_demux_xmt_udp(di, msg->pkt, len, dest);
    if (r < 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": *** UDP xmt error: %s\n", err_text(errno));
      continue;
    }
    if (is_mcast(dest->ip)) {
      ++di->stat.mcast_pkts_sent;
    } else {
      ++di->stat.udp_pkts_sent;
    }
  }
  cnip_free_msg(msg);
  return 0;
}

int cnip_demux_register_vendor(cnip_demux* di, uint16_t vendor, cnip_demux_rcv_cb cb, void* user) {
  if (!CNIP_CHECK(kSrc, di != nullptr)) return -1;
  int result = -1;
  uint32_t count = 0;
  {
    DispatchOff off;
    uint32_t i = 0;
    while (i < di->vendor_cnt && di->vendors[i].vendor != vendor) ++i;
    if (cb != nullptr) {
      if (i == di->vendor_cnt && di->vendor_cnt < 2) {
        di->vendors[di->vendor_cnt++] = cnip_demux_vendor{vendor, cb, user};
        result = 0;
      }
    } else {
      if (i < di->vendor_cnt) {
        for (; i + 1 < di->vendor_cnt; ++i) di->vendors[i] = di->vendors[i + 1];
        --di->vendor_cnt;
      }
      result = 0;
    }
    count = di->vendor_cnt;
  }
  if (result == 0 && cb != nullptr) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": cb for vndr 0x%04x added (%d vndr handlers)\n", vendor, int(count));
  } else if (result == 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": cb for vndr 0x%04x canceled (%d vndr handlers)\n", vendor, int(count));
  }
  return result;
}

int cnip_demux_register_nonauth_msg(cnip_demux* di, uint16_t vendor, uint8_t type) {
  if (!CNIP_CHECK(kSrc, di != nullptr)) return -1;
  DispatchOff off;
  if (type == 0) {
    di->nonauth_type = 0;
    di->nonauth_vendor = 0;
    return 0;
  }
  if (di->nonauth_type != 0) return -1;
  di->nonauth_vendor = vendor;
  di->nonauth_type = type;
  return 0;
}

int cnip_demux_set_security(cnip_demux* di, uint8_t flags, const uint8_t* secret, int secret_len) {
  if (!CNIP_CHECK(kSrc, di != nullptr)) return -1;
  // A refused secret changes nothing: authentication stays as it was.
  bool on = (flags & CNIP_DEMUX_AUTH) != 0;
  if (on && (secret == nullptr || secret_len != CNIP_DIGEST_SIZE)) return -1;
  {
    DispatchOff off;
    di->state_flags &= uint8_t(~CNIP_DEMUX_AUTH);
    if (on) {
      std::memcpy(di->secret, secret, CNIP_DIGEST_SIZE);
      di->state_flags |= CNIP_DEMUX_AUTH;
    } else {
      std::memset(di->secret, 0, sizeof di->secret);
    }
  }
  if (!on) CNIP_DBG(CNIP_DBG_DEMUX, ": security disabled.\n");
  return 0;
}

int cnip_demux_set_aggregation(cnip_demux* di, uint8_t flags, uint8_t ms) {
  if (!CNIP_CHECK(kSrc, di != nullptr)) return -1;
  bool on = (flags & CNIP_DEMUX_AGGREGATION) != 0;
  {
    DispatchOff off;
    di->state_flags = uint8_t((di->state_flags & ~CNIP_DEMUX_AGGREGATION) | (on ? CNIP_DEMUX_AGGREGATION : 0));
    di->ato = on ? time_ticks_per_second() * ms / 1000 : 0;
  }
  if (di->ato == 0) {
    // What is bunched goes now, not with a timer that is no longer kept.
    MutexLocked lock(di->bunch_lock);
    flush_bunches(di, true);
    return 0;
  }
  if (di->bunch_thread != 0) return 0;
  BunchStart rec{di, 0, -1};
  if (_OssiSemCreate(&rec.start_sem, 0) != OSSI_OK) return -1;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_DEMUX_BUNCH_PRIORITY, CNIP_DEMUX_STACK, cnip_demux_bunch_process,
                        reinterpret_cast<uintptr_t>(&rec), 0) != OSSI_OK) {
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  di->bunch_thread = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    di->bunch_thread = 0;
    _OssiThreadDelete(tid);
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": wait for bunch thread...\n");
  _OssiSemObtain(rec.start_sem, OSSI_WAIT_FOREVER);
  CNIP_DBG(CNIP_DBG_DEMUX, ": bunch thread is ready.\n");
  _OssiSemDelete(rec.start_sem);
  return rec.result == 0 ? 0 : -1;
}

int cnip_demux_mcast_join(cnip_demux* di, const cnip_addr* group) {
  if (!CNIP_CHECK(kSrc, di != nullptr && group != nullptr)) return -1;
  uint16_t port = group->port != 0 ? group->port : di->port;
  if (port == di->port) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": add standard DEMUX socket %d to group\n", di->port);
    return cnip_demux_sock_mcast_join(di->udp_sock, group->ip, di->local_ip);
  }
  if (di->mcast_port != 0) return -22;
  int r = cnip_demux_mcast_init(di, port);
  if (r != 0) return r;
  return cnip_demux_sock_mcast_join(di->mcast_sock, group->ip, di->local_ip);
}

int cnip_demux_stat_get(cnip_demux* di, cnip_demux_stat* out) {
  if (!CNIP_CHECK(kSrc, di != nullptr && out != nullptr)) return -1;
  DispatchOff off;
  *out = di->stat;
  return 0;
}

int cnip_demux_stat_clear(cnip_demux* di) {
  if (!CNIP_CHECK(kSrc, di != nullptr)) return -1;
  DispatchOff off;
  di->stat = cnip_demux_stat{};
  return 0;
}

uint32_t cnip_demux_connlist_get_sock(cnip_demux* di, const cnip_addr* peer, int* sock) {
  if (!CNIP_CHECK(kSrc, di != nullptr && peer != nullptr)) return CNIP_CONN_NONE;
  return connlist_get(di, peer, sock, nullptr);
}
