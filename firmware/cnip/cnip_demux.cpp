// The CEA-852 transport endpoint: its opening and closing, the receive
// thread of its own socket, the transmit path and the settings.  The
// record, its sockets and the datagram send are cnip_demux_ep, the checks
// and delivery of received packets cnip_demux_rcv, aggregation
// cnip_demux_bunch, TCP cnip_demux_tcp, the multicast socket
// cnip_demux_mcast.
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
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_demux_bunch.h"
#include "firmware/cnip/cnip_demux_mcast.h"
#include "firmware/cnip/cnip_demux_rcv.h"
#include "firmware/cnip/cnip_demux_tcp.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

namespace {

constexpr const char* kSrc = "cnip_demux";

struct StartRec {
  cnip_demux* di;
  OssiSemId start_sem;
  int result;
};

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
    OssiDispatchOff off;
    di->udp_sock = -1;
    di->rcv_buf = nullptr;
    di->rcv_thread = 0;
    exit_sem = di->rcv_exit_sem;
    keep = di->mcast_thread != 0;
  }
  if (keep) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": WARNING: di not freed because mcast thread hangs\n");
  } else {
    cnip_demux_bunch_free(di);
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
      cnip_demux_free_list(list);
      break;
    }
    if (n > 0) {
      cnip_demux_msg_check(di, &list);
      cnip_demux_msg_deliver(di, list);
    }
  }
  {
    OssiDispatchOff off;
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
    OssiDispatchOff off;
    di->shutdown_flags |= CNIP_DEMUX_CLOSING;
  }
  if (di->bunch_thread != 0) {
    int r = cnip_demux_bunch_stop(di);
    if (r != 0) return r;
  }
  // What is still bunched leaves before the sockets close.
  {
    OssiMutexLocked lock(di->bunch_lock);
    cnip_demux_bunch_flush(di, true);
  }
  cnip_demux_bunch_free(di);
  if (di->open_flags & CNIP_DEMUX_OPEN_TCP) cnip_demux_tcp_shutdown(di);
  cnip_demux_mcast_shutdown(di);
  bool gone = false;
  {
    OssiDispatchOff off;
    gone = di->rcv_gone != 0;
    if (!gone) di->shutdown_flags |= CNIP_DEMUX_RCV_EXIT;
  }
  int r = 0;
  if (gone) {
    rcv_cleanup(di);
  } else {
    r = cnip_demux_sock_shutdown(di->udp_sock, &di->rcv_exit_sem,
                                 di->local_ip != 0 ? di->local_ip : CNIP_DEMUX_LOOPBACK, di->port);
  }
  cnip_msg_pool_free();
  return r;
}

int cnip_demux_xmt_msg(cnip_demux* di, cnip_msg* msg) {
  if (!CNIP_CHECK(kSrc, di != nullptr && msg != nullptr)) {
    cnip_free_msg(msg);
    return -1;
  }
  int size = cnip_demux_pkt_size(msg);
  if (!CNIP_CHECK(kSrc, size - CNIP_HDR_SIZE >= msg->payload_len) || !CNIP_CHECK(kSrc, msg->dest_cnt != 0) ||
      !CNIP_CHECK(kSrc, msg->dest_list != nullptr)) {
    cnip_free_msg(msg);
    return -1;
  }
  uint8_t type = msg->pkt[CNIP_HDR_TYPE_OFS];
  if (cnip_demux_auth_on(di) && !cnip_demux_exempt(di, type, cnip_demux_pkt_vendor(msg->pkt))) {
    cnip_demux_msg_add_auth(di, msg);
  }
  if ((msg->xport_flags & (CNIP_XPORT_UDP | CNIP_XPORT_TCP)) == 0) {
    msg->xport_flags |= CNIP_XPORT_UDP;
    uint32_t state = cnip_demux_connlist_get(di, &msg->dest_list[0], nullptr, nullptr);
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
      CNIP_DBG(CNIP_DBG_DEMUX, ": *** UDP xmt error: %s\n", cnip_demux_err_text(errno));
      continue;
    }
    if (cnip_demux_is_mcast(dest->ip)) {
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
    OssiDispatchOff off;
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
  OssiDispatchOff off;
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
    OssiDispatchOff off;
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
    OssiDispatchOff off;
    di->state_flags = uint8_t((di->state_flags & ~CNIP_DEMUX_AGGREGATION) | (on ? CNIP_DEMUX_AGGREGATION : 0));
    di->ato = on ? time_ticks_per_second() * ms / 1000 : 0;
  }
  if (di->ato == 0) {
    // What is bunched goes now, not with a timer that is no longer kept.
    OssiMutexLocked lock(di->bunch_lock);
    cnip_demux_bunch_flush(di, true);
    return 0;
  }
  if (di->bunch_thread != 0) return 0;
  return cnip_demux_bunch_start(di);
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
  OssiDispatchOff off;
  *out = di->stat;
  return 0;
}

int cnip_demux_stat_clear(cnip_demux* di) {
  if (!CNIP_CHECK(kSrc, di != nullptr)) return -1;
  OssiDispatchOff off;
  di->stat = cnip_demux_stat{};
  return 0;
}

uint32_t cnip_demux_connlist_get_sock(cnip_demux* di, const cnip_addr* peer, int* sock) {
  if (!CNIP_CHECK(kSrc, di != nullptr && peer != nullptr)) return CNIP_CONN_NONE;
  return cnip_demux_connlist_get(di, peer, sock, nullptr);
}
