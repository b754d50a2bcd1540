// The CEA-852 transport endpoint's record (see cnip_demux.h) and what its
// parts share: the sockets, the digest and the send of one datagram, and
// small helpers over the record and the packets.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/ossi/ossi.h"
#include "platform/bsdnet/socket.h"

// callback(message, user value): the callback owns the message.
using cnip_demux_rcv_cb = void (*)(cnip_msg* msg, void* user);

struct cnip_demux_vendor {
  uint16_t vendor;
  cnip_demux_rcv_cb cb;
  void* user;
};

// The twelve counters, in the order of cnip_demux_stat_get.
struct cnip_demux_stat {
  uint32_t tcp_pkts_sent;      // 1 messages sent over TCP connections
  uint32_t udp_pkts_sent;      // 2 per unicast destination, sent or bunched
  uint32_t udp_dgrams_sent;    // 3 datagrams sent to unicast addresses
  uint32_t mcast_pkts_sent;    // 4 as 2, to 224.0.0.0/4
  uint32_t mcast_dgrams_sent;  // 5 as 3, to 224.0.0.0/4
  uint32_t tcp_pkts_rcvd;      // 6 packets read from connections
  uint32_t udp_pkts_rcvd;      // 7 packets split out of datagrams
  uint32_t udp_dgrams_rcvd;    // 8 datagrams that gave a packet at least
  uint32_t auth_errors;        // 9 digest missing, short or wrong
  uint32_t version_errors;     // 10 version above 1
  uint32_t protocol_errors;    // 11 not a CEA-709 tunnelling packet
  uint32_t length_errors;      // 12 sizes that do not fit
  uint32_t udp_send_errors;    // 13 datagrams the socket refused (dropped)
};

// A destination that data packets were sent to while aggregation was on.
struct cnip_demux_bunch_ctrl {
  cnip_demux_bunch_ctrl* next;
  uint32_t ip;
  uint16_t port;
  uint32_t bunch_start;  // ticks since boot when the pending bunch started
  uint32_t last_send;    // ticks since boot of the latest data packet
  cnip_msg* bunch;       // the pending bunch, or null
  uint32_t bunched;      // bytes collected in the bunch
};

// Connection states.
constexpr uint32_t CNIP_CONN_NONE = 0;
constexpr uint32_t CNIP_CONN_PENDING = 1;
constexpr uint32_t CNIP_CONN_CONNECTED = 2;

struct cnip_demux_conn {
  uint32_t ip;  // peer, host order
  uint16_t port;
  uint32_t state;
  int sock;
  OssiThreadId slave;  // 0 while pending
};

// State flags.
constexpr uint8_t CNIP_DEMUX_AUTH = 0x01;
constexpr uint8_t CNIP_DEMUX_AGGREGATION = 0x04;
// Open flags.
constexpr uint8_t CNIP_DEMUX_OPEN_TCP = 0x02;
constexpr uint8_t CNIP_DEMUX_OPEN_BROADCAST = 0x80;
// Shutdown flags.
constexpr uint8_t CNIP_DEMUX_CLOSING = 0x01;   // receivers stop delivering
constexpr uint8_t CNIP_DEMUX_RCV_EXIT = 0x02;  // the main receive thread must end

constexpr int CNIP_DEMUX_BUF_SIZE = 548;       // one datagram
constexpr int CNIP_DEMUX_PKT_MAX = 547;        // largest size field sent by UDP
constexpr int CNIP_DEMUX_BUNCH_PAYLOAD = 480;  // room of a bunch
constexpr uint32_t CNIP_DEMUX_CONN_MAX = 4;
constexpr int CNIP_DEMUX_PRIORITY = 128;
constexpr int CNIP_DEMUX_BUNCH_PRIORITY = 127;
constexpr uint32_t CNIP_DEMUX_STACK = 1024;

struct cnip_demux {
  OssiThreadId rcv_thread;  // 0 once the thread has ended
  uint32_t local_ip;        // host order; 0 = any interface
  uint16_t port;            // the port bound
  uint8_t state_flags;
  uint8_t open_flags;
  uint32_t ato;  // aggregation time in ticks; 0 = off
  int udp_sock;
  uint8_t* rcv_buf;
  cnip_demux_rcv_cb rcv_cb;
  void* user;
  uint32_t vendor_cnt;
  cnip_demux_vendor vendors[2];
  uint8_t secret[16];
  uint8_t nonauth_type;  // 0 = no exempt packet type
  uint16_t nonauth_vendor;
  cnip_demux_stat stat;
  uint8_t shutdown_flags;
  // Aggregation.
  cnip_demux_bunch_ctrl* bunch_list;
  OssiThreadId bunch_thread;
  evqueue* bunch_queue;
  int bunch_timer;
  OssiSemId udp_lock;
  OssiMutexId bunch_lock;  // the aggregation path and its flush
  OssiSemId rcv_exit_sem;
  OssiSemId bunch_exit_sem;
  OssiSemId tcp_lock;
  // TCP.
  OssiThreadId tcp_daemon;
  OssiSemId tcp_exit_sem;
  int tcp_listen;
  uint32_t conn_cnt;
  uint32_t conn_cap;
  cnip_demux_conn* conns;
  // The second port for multicast groups.
  OssiThreadId mcast_thread;
  int mcast_sock;
  uint16_t mcast_port;
  OssiSemId mcast_exit_sem;
  // Set by a receive thread that ended on an error of its socket: the
  // record stays with the owner until cnip_demux_shutdown, which then
  // does what the thread would have done at its end.
  uint8_t rcv_gone;
};

// ---- what the parts share ----

constexpr uint32_t CNIP_DEMUX_LOOPBACK = 0x7F000001;

// Makes a socket of the kind (stream or datagram) bound to the address
// (port 0: a free one, which is put into the address): 0, or the negated
// errno.
int cnip_demux_sock_create(cnip_addr* addr, int kind, int reuse, int* out);
// Wakes the thread that reads `sock` by a datagram of four zero bytes to
// ip:port and waits up to 10 s for it to release the exit semaphore that
// is put into *slot: 0, -62 when the wait ran out, -1.  Nothing of the
// record is touched after the datagram has left unless the wait ran out,
// in which case the thread still holds the record and the slot is cleared.
int cnip_demux_sock_shutdown(int sock, OssiSemId* slot, uint32_t ip, uint16_t port);
// Adds the digest unless the message has one; 0, or -1.
int cnip_demux_msg_add_auth(cnip_demux* di, cnip_msg* msg);
// Sends one datagram under the UDP lock and counts it: the result of the send.
int cnip_demux_xmt_udp(cnip_demux* di, const uint8_t* buf, int len, const cnip_addr* dest);
// The text of a board errno for the diagnostics.
const char* cnip_demux_err_text(int e);

inline bool cnip_demux_is_mcast(uint32_t ip) { return (ip & 0xF0000000u) == 0xE0000000u; }
inline bsd_sockaddr_in cnip_demux_sa_of(uint32_t ip, uint16_t port) { return bsd_sockaddr_in_of(ip, port); }
inline bsd_sockaddr* cnip_demux_as_sa(bsd_sockaddr_in* in) { return reinterpret_cast<bsd_sockaddr*>(in); }
inline uint16_t cnip_demux_pkt_size(const cnip_msg* m) { return cnip_rd16(m->pkt + CNIP_HDR_SIZE_OFS); }
inline uint16_t cnip_demux_pkt_vendor(const uint8_t* p) { return cnip_rd16(p + CNIP_HDR_VENDOR_OFS); }
// The packet travels without digest (the registered exemption).
inline bool cnip_demux_exempt(const cnip_demux* di, uint8_t type, uint16_t vendor) {
  return di->nonauth_type != 0 && type == di->nonauth_type && vendor == di->nonauth_vendor;
}
inline bool cnip_demux_auth_on(const cnip_demux* di) { return (di->state_flags & CNIP_DEMUX_AUTH) != 0; }
