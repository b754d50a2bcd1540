/*
 * Runs a second datagram socket, bound to any interface, with a thread that feeds what it reads
 * through the same check and delivery as the endpoint's main socket. The start hands the socket
 * and the buffer to the thread, which closes and frees them at its end, whether it was told to end
 * or its socket failed. The record's mcast fields change with dispatching disabled, and a nonzero
 * mcast_thread tells that the socket is in use.
 */
#include "firmware/cnip/cnip_demux_mcast.h"

#include <cerrno>
#include <cstdlib>

#include "firmware/cnip/cnip_demux_rcv.h"
#include "firmware/ossi/ossi_guard.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"

namespace {

constexpr const char* kSrc = "cnip_demux";
// Lives on the stack of cnip_demux_mcast_init, so the thread copies it before it releases
// start_sem; after that the original may be gone.
struct McastRec {
  cnip_demux* di;
  OssiSemId start_sem;
  uint8_t* buf;
  int sock;
};

void cnip_demux_mcast_process(uintptr_t arg, uintptr_t) {
  McastRec rec = *reinterpret_cast<McastRec*>(arg);
  cnip_demux* di = rec.di;
  cnip_serves_peers();
  CNIP_DBG(CNIP_DBG_DEMUX, ": signal mcast start_sem.\n");
  _OssiSemRelease(rec.start_sem);
  for (;;) {
    cnip_msg* list = nullptr;
    int n = cnip_demux_msg_rcv(di, rec.sock, rec.buf, &list);
    // The closing flag can be set after the datagram was split, so the list may hold messages here
    // that have to be freed.
    if (n < 0 || (di->shutdown_flags & CNIP_DEMUX_CLOSING)) {
      cnip_demux_free_list(list);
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
    OssiDispatchOff off;
    di->mcast_thread = 0;
    di->mcast_port = 0;
    di->mcast_sock = -1;
    exit_sem = di->mcast_exit_sem;
  }
  // The slot is 0 when the thread ended by itself and nobody waits.
  if (exit_sem != 0) _OssiSemRelease(exit_sem);
}

}  // namespace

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
    // Set before the thread starts, because the thread clears these fields at its end; set
    // afterwards, they could describe a thread that is already gone.
    OssiDispatchOff off;
    di->mcast_sock = rec.sock;
    di->mcast_port = port;
    di->mcast_thread = tid;
  }
  if (_OssiThreadStart(tid) != OSSI_OK) {
    {
      OssiDispatchOff off;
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

// CNIP_DEMUX_CLOSING must be set before the call: the datagram only wakes the receive, and it is
// the flag that makes the thread leave its loop.
int cnip_demux_mcast_shutdown(cnip_demux* di) {
  uint16_t port = 0;
  int sock = -1;
  {
    OssiDispatchOff off;
    if (di->mcast_thread == 0) return 0;
    port = di->mcast_port;
    sock = di->mcast_sock;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": DEMUX on port %d shutting down mcast port %d\n", di->port, port);
  // A local_ip of 0 means any interface and is no destination, so the wake-up then goes through
  // loopback.
  int r = cnip_demux_sock_shutdown(sock, &di->mcast_exit_sem, di->local_ip != 0 ? di->local_ip : CNIP_DEMUX_LOOPBACK,
                                   port);
  if (r == 0) {
    OssiDispatchOff off;
    di->mcast_port = 0;
    di->mcast_thread = 0;
    di->mcast_sock = -1;
    di->mcast_exit_sem = 0;
  } else {
    CNIP_DBG(CNIP_DBG_DEMUX, ": shutdown mcast port %d failed\n", port);
  }
  return r;
}
