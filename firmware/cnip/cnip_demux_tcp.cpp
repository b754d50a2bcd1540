/*
 * Carries packets over TCP connections, at most four, each with one table entry per peer address
 * and port. A daemon thread accepts connections, cnip_demux_xmt_tcp opens them on demand, and both
 * give each connection a slave thread that reads packets until the stream ends. An entry starts as
 * pending, gets its slave, becomes connected, and is removed by the slave at its end. Once the
 * threads run, the table is used with dispatching disabled, while tcp_lock covers connecting,
 * sending and closing an entry's socket. Start with cnip_demux_tcp_daemon_init;
 * cnip_demux_tcp_shutdown ends the daemon first and then the connections.
 */
#include "firmware/cnip/cnip_demux_tcp.h"

#include <cerrno>
#include <cstdlib>

#include "firmware/cnip/cnip_demux_rcv.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

namespace {

constexpr const char* kSrc = "cnip_demux";

// Lives on the stack of cnip_demux_tcp_slave_init; the slave copies it before releasing start_sem.
struct SlaveRec {
  cnip_demux* di;
  OssiSemId start_sem;
  int sock;
  cnip_addr peer;
};

// The internal operations, in the order of the connection's life.
void cnip_demux_tcp_daemon(uintptr_t arg, uintptr_t);
int cnip_demux_connlist_add(cnip_demux* di, const cnip_addr* peer, int sock, OssiThreadId slave);
void cnip_demux_connlist_set_state(cnip_demux* di, const cnip_addr* peer, uint32_t state);
int cnip_demux_tcp_slave_init(cnip_demux* di, int sock, const cnip_addr* peer);
void cnip_demux_tcp_slave(uintptr_t arg, uintptr_t);
int cnip_demux_tcp_connect(cnip_demux* di, const cnip_addr* peer);
bool cnip_demux_tcp_disconnect(cnip_demux* di, const cnip_addr* peer);

// The caller keeps dispatching disabled for as long as it uses the result, because connlist_remove
// moves entries to other places.
cnip_demux_conn* conn_of(cnip_demux* di, const cnip_addr* peer) {
  for (uint32_t i = 0; di->conns != nullptr && i < di->conn_cnt; ++i) {
    if (di->conns[i].ip == peer->ip && di->conns[i].port == peer->port) return &di->conns[i];
  }
  return nullptr;
}

int cnip_demux_connlist_add(cnip_demux* di, const cnip_addr* peer, int sock, OssiThreadId slave) {
  bool full = false;
  {
    OssiDispatchOff off;
    // A second entry for the same peer is refused like a full table, since every lookup goes by
    // address and port and would find only the first.
    if (di->conns != nullptr && conn_of(di, peer) == nullptr && di->conn_cnt < di->conn_cap) {
      di->conns[di->conn_cnt++] = cnip_demux_conn{peer->ip, peer->port, CNIP_CONN_PENDING, sock, slave};
      return 0;
    }
    full = di->conns != nullptr && di->conn_cnt >= di->conn_cap;
  }
  if (full) CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: conn limit reached (%d).\n", int(CNIP_DEMUX_CONN_MAX));
  return -1;
}

void cnip_demux_connlist_set_state(cnip_demux* di, const cnip_addr* peer, uint32_t state) {
  {
    OssiDispatchOff off;
    cnip_demux_conn* c = conn_of(di, peer);
    // The slave of an accepted connection may have ended and removed the entry before the daemon
    // gets to mark it connected; there is nothing to mark then.
    if (c == nullptr) return;
    c->state = state;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP connection state to 0x%08x:%d is %d\n", unsigned(peer->ip), peer->port,
           int(state));
}

void connlist_set_slave(cnip_demux* di, const cnip_addr* peer, OssiThreadId slave) {
  OssiDispatchOff off;
  cnip_demux_conn* c = conn_of(di, peer);
  if (c != nullptr) c->slave = slave;
}

void connlist_remove(cnip_demux* di, const cnip_addr* peer) {
  OssiDispatchOff off;
  cnip_demux_conn* c = conn_of(di, peer);
  if (c == nullptr) return;
  size_t i = size_t(c - di->conns);
  // Closes the gap so that the used entries stay at the front: removing index 0 of 3 moves 1 to 0
  // and 2 to 1 and leaves a count of 2. The socket is left to the caller.
  for (; i + 1 < di->conn_cnt; ++i) di->conns[i] = di->conns[i + 1];
  --di->conn_cnt;
}

// Ends the entry and closes its socket under the TCP transmit lock, so that
// no send meets the socket as it goes.
void conn_drop(cnip_demux* di, const cnip_addr* peer, int sock) {
  OssiSemLocked lock(di->tcp_lock);
  connlist_remove(di, peer);
  libio_close(sock);
}

// A stream may deliver fewer bytes than asked, so the read repeats until len bytes are there: if 1
// of 2 bytes came, the next read asks for 1 at buf + 1. An end of stream gives -1 even when part
// of the data has arrived.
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
      CNIP_DBG(CNIP_DBG_DEMUX, ": *** TCP recv error: %d: %s\n", e, cnip_demux_err_text(e));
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
  // The size field comes first and tells how much more to read.
  uint32_t size = cnip_rd16(head);
  if (size < uint32_t(CNIP_HDR_SIZE)) {
    // The stream cannot be realigned; the connection ends, counted.
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: packet length invalid.\n");
    ++di->stat.length_errors;
    return -1;
  }
  uint32_t dig = cnip_demux_auth_on(di) ? CNIP_DIGEST_SIZE : 0;
  cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, int(size) - CNIP_HDR_SIZE);
  // The rest of this packet is still in the stream and would be taken for the next header, so the
  // connection has to end.
  if (m == nullptr) return -1;
  m->pkt[0] = head[0];
  m->pkt[1] = head[1];
  // Two bytes have been read already and the digest is not part of the size: size 100 without a
  // digest leaves 98 to read.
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
  uint32_t fail = cnip_demux_check_one(di, m);
  if (fail != 0) {
    cnip_free_msg(m);
    // With authentication on, a peer whose packet fails its digest loses
    // the connection: the four places are not held by strangers.
    return (fail & CNIP_DEMUX_FAIL_AUTH) != 0 ? -1 : 0;
  }
  cnip_demux_deliver_one(di, m);
  return 0;
}

void cnip_demux_tcp_slave(uintptr_t arg, uintptr_t) {
  SlaveRec rec = *reinterpret_cast<SlaveRec*>(arg);
  cnip_demux* di = rec.di;
  cnip_serves_peers();
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP slave START (0x%08x:%d)\n", unsigned(rec.peer.ip), rec.peer.port);
  // Released before anything that takes tcp_lock: cnip_demux_tcp_connect holds that lock while it
  // waits for this semaphore.
  _OssiSemRelease(rec.start_sem);
  while (cnip_demux_tcp_msg_rcv(di, rec.sock, &rec.peer) >= 0) {
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP slave EXIT (0x%08x:%d)\n", unsigned(rec.peer.ip), rec.peer.port);
  // Comes last, because cnip_demux_tcp_disconnect takes the entry's disappearance as the sign that
  // the slave is done with the socket.
  conn_drop(di, &rec.peer, rec.sock);
}

// On failure the socket and the table entry stay with the caller, which removes both; on success
// the slave owns them.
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
  // Entered before the thread starts, so that the slave is known from its first packet on; if a
  // callback disconnects the peer, the slave has to be recognised as the caller.
  connlist_set_slave(di, peer, tid);
  CNIP_CHECK(kSrc, cnip_demux_connlist_get(di, peer, nullptr, nullptr) != CNIP_CONN_NONE);
  if (_OssiThreadStart(tid) != OSSI_OK) {
    connlist_set_slave(di, peer, 0);
    _OssiThreadDelete(tid);
    _OssiSemDelete(rec.start_sem);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": wait for TCP slave start_sem...\n");
  // rec is on this stack, so the function may not return before the slave has copied it.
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
    int c = bsd_accept(di->tcp_listen, cnip_demux_as_sa(&from), &fl);
    // Any accept error ends the daemon, which is also how the shutdown stops it: shutting down the
    // listening socket makes the accept fail.
    if (c < 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: error accepting connection: %d.\n", errno);
      CNIP_DBG(CNIP_DBG_DEMUX, ": daemon: EXIT\n");
      int ls = -1;
      OssiSemId exit_sem = 0;
      {
        // Everything still needed is taken out of the record here, since the record may be freed
        // once the exit semaphore is released.
        OssiDispatchOff off;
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
    // Entered as pending without a slave. When this fails the socket never got into the table, so
    // a plain close is enough.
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

// Shuts the peer's connection down.  A connected peer: waits until its
// slave has ended, unless the caller is that slave (it ends as soon as it
// is back in its loop).  False when the entry is still there then.
bool cnip_demux_tcp_disconnect(cnip_demux* di, const cnip_addr* peer) {
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: disconnect 0x%08x:%d\n", unsigned(peer->ip), peer->port);
  uint32_t state;
  OssiThreadId slave = 0;
  {
    // The lock ends with this block: the slave needs it in conn_drop to remove the entry, so
    // waiting below with the lock held would never finish.
    OssiSemLocked lock(di->tcp_lock);
    int sock = -1;
    state = cnip_demux_connlist_get(di, peer, &sock, &slave);
    if (state == CNIP_CONN_NONE) return true;
    // Makes the slave's blocked receive return, which leads it out of its loop.
    bsd_shutdown(sock, BSD_SHUT_RDWR);
    // With no slave there is nobody to remove the entry later, so it is removed here.
    if (state == CNIP_CONN_PENDING && slave == 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: connection was pending, no thread to shut down\n");
      connlist_remove(di, peer);
      libio_close(sock);
      return true;
    }
  }
  // Reached when a receive callback sends on its own connection and the send fails; waiting for
  // itself would never end.
  if (slave == rtems_task_self()) return false;
  while (cnip_demux_connlist_get(di, peer, nullptr, nullptr) != CNIP_CONN_NONE) _OssiThreadDelay(10);
  return true;
}

// 0 connected, 11 still pending, -1 failed (caller holds no TCP lock).
int cnip_demux_tcp_connect(cnip_demux* di, const cnip_addr* peer) {
  // Held for the whole function, so two senders cannot open the same peer twice.
  OssiSemLocked lock(di->tcp_lock);
  int sock = -1;
  OssiThreadId slave = 0;
  uint32_t state = cnip_demux_connlist_get(di, peer, &sock, &slave);
  if (state == CNIP_CONN_CONNECTED) return 0;
  bsd_sockaddr_in to = cnip_demux_sa_of(peer->ip, peer->port);
  if (state == CNIP_CONN_NONE) {
    sock = bsd_socket(BSD_AF_INET, BSD_SOCK_STREAM, 0);
    if (sock < 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't create TCP connection sock.\n");
      return -1;
    }
    // Non-blocking, so that an unreachable peer does not hold up the caller and everyone waiting
    // for tcp_lock.
    int on = 1;
    if (_OssiSocketIoctl(sock, OSSI_FIONBIO, &on) != 0) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't switch to non-blocking.\n");
      libio_close(sock);
      return -1;
    }
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: issue connect to 0x%08x:%d\n", unsigned(peer->ip), peer->port);
    if (bsd_connect(sock, cnip_demux_as_sa(&to), sizeof to) != 0 && errno != BSD_EAGAIN && errno != BSD_EINPROGRESS &&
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
  // Repeating the connect asks how far it has got. For a new peer the first connect typically
  // gives EINPROGRESS and this one EALREADY, so the result is 11. A later call finds the entry
  // pending without a slave, comes straight here, gets EISCONN and goes on to start the slave.
  if (bsd_connect(sock, cnip_demux_as_sa(&to), sizeof to) != 0 && errno != BSD_EISCONN) {
    int e = errno;
    if (e == BSD_EAGAIN || e == BSD_EINPROGRESS || e == BSD_EALREADY) return 11;
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP: can't connect to peer 0x%08x:%d: %d\n", unsigned(peer->ip), peer->port, e);
    connlist_remove(di, peer);
    libio_close(sock);
    return -1;
  }
  int off = 0;
  // The slave needs a blocking socket: tcp_recv_block retries at once on EAGAIN and would
  // otherwise spin.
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
  int len = cnip_demux_pkt_size(msg) + msg->digest_len;
  long n = -1;
  int e = 0;
  {
    OssiSemLocked lock(di->tcp_lock);
    int sock = -1;
    // Looked up again under the lock, because the slave may have dropped the connection since the
    // caller checked; the socket stays open as long as the lock is held.
    if (cnip_demux_connlist_get(di, dest, &sock, nullptr) != CNIP_CONN_CONNECTED) return -1;
    n = bsd_sendto(sock, msg->pkt, size_t(len), BSD_MSG_DONTWAIT, nullptr, 0);
    e = errno;
  }
  // Example with a packet of 100 bytes and no digest: 100 sent returns 100, while 60 sent tears
  // the connection down and returns -1.
  if (n == len) return int(n);
  if (n < 0 && e == BSD_EAGAIN) return -11;
  if (n >= 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** TCP send error (CONCT): %s (%d)\n", "partial send", int(n));
  } else if (just_connected) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** send error %d: %s\n", e, cnip_demux_err_text(e));
  } else {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** TCP send error (CONCT): %s (%d)\n", cnip_demux_err_text(e), e);
  }
  // Called after the lock is released, since it takes tcp_lock itself.
  cnip_demux_tcp_disconnect(di, dest);
  return -1;
}

}  // namespace

// The state (0 none) and socket (-1 none) of a peer, and its slave.
uint32_t cnip_demux_connlist_get(cnip_demux* di, const cnip_addr* peer, int* sock, OssiThreadId* slave) {
  // The values are a snapshot. Who goes on to use the socket has to hold tcp_lock around the
  // lookup and the use, or the slave may close it in between.
  OssiDispatchOff off;
  cnip_demux_conn* c = conn_of(di, peer);
  if (sock != nullptr) *sock = c != nullptr ? c->sock : -1;
  if (slave != nullptr) *slave = c != nullptr ? c->slave : 0;
  return c != nullptr ? c->state : CNIP_CONN_NONE;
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
  // Takes back the table and the semaphore; the listening socket is closed separately, as it does
  // not exist yet at the first use.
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
  // The daemon reads tcp_listen for its first accept and clears tcp_daemon at its end, so both are
  // set before it starts.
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

// Nothing may be sent over TCP meanwhile, because cnip_demux_xmt_tcp can add new entries.
void cnip_demux_tcp_shutdown(cnip_demux* di) {
  int ls = -1;
  {
    OssiDispatchOff off;
    ls = di->tcp_listen;
  }
  if (ls >= 0) bsd_shutdown(ls, BSD_SHUT_RDWR);
  // A daemon that ended earlier on an error has already released the semaphore, so this returns at
  // once. One that is late is waited for without limit, because it still uses the record.
  if (_OssiSemObtain(di->tcp_exit_sem, 10 * time_ticks_per_second()) != OSSI_OK) {
    CNIP_CHECK(kSrc, _OssiSemObtain(di->tcp_exit_sem, OSSI_WAIT_FOREVER) == OSSI_OK);
  }
  for (;;) {
    cnip_addr first{};
    {
      OssiDispatchOff off;
      if (di->conns == nullptr || di->conn_cnt == 0) break;
      // Always the first entry: each disconnect removes it and the others move down until the
      // count is 0.
      first = cnip_addr{di->conns[0].ip, di->conns[0].port, 0};
    }
    if (!CNIP_CHECK(kSrc, cnip_demux_tcp_disconnect(di, &first))) break;
  }
  _OssiSemDelete(di->tcp_exit_sem);
  di->tcp_exit_sem = 0;
  cnip_demux_conn* table = nullptr;
  {
    OssiDispatchOff off;
    table = di->conns;
    // Taken out of the record before it is freed, so that a lookup finds a null table and reports
    // no connection.
    di->conns = nullptr;
    di->conn_cnt = 0;
    di->conn_cap = 0;
  }
  std::free(table);
}

// Uses only the first destination, so the list must have one, and the message stays with the
// caller. -11 means nothing was sent and the call can be repeated: the socket has no room or the
// connection is still being made, which is the usual first result for a new peer. The caller must
// not hold tcp_lock.
int cnip_demux_xmt_tcp(cnip_demux* di, cnip_msg* msg) {
  const cnip_addr* dest = &msg->dest_list[0];
  uint32_t state = cnip_demux_connlist_get(di, dest, nullptr, nullptr);
  if (state == CNIP_CONN_CONNECTED) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": TCP xmt to 0x%08x:%d state CONCT\n", unsigned(dest->ip), dest->port);
    return send_on_connection(di, dest, msg, false);
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": TCP xmt to 0x%08x:%d state NONE or PEND\n", unsigned(dest->ip), dest->port);
  int c = cnip_demux_tcp_connect(di, dest);
  if (c == 0) return send_on_connection(di, dest, msg, true);
  return c == 11 ? -11 : -1;
}
