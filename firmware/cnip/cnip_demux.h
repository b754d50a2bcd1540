// The CEA-852 transport endpoint: one CEA-852 address of the router on the
// IP side.  A UDP socket bound to an address and port, a receive thread
// that splits every datagram into packets, checks them (version, protocol,
// digest) and hands each survivor to the owner's receive callback or to the
// handler of its vendor code, and the transmit path: digest, TCP or UDP,
// one datagram per destination, and aggregation of data packets into
// bunches per destination.  Optional parts on the same record: a TCP
// daemon with up to four connections, and a second socket for multicast
// groups on another port.
//
// Packets travel as `cnip_msg` records; a callback owns the message it
// gets.  Counters, vendor handlers, the connection table and the
// aggregation list are touched in short sections with task dispatching
// disabled; no lock is held across a callback.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/evqueue.h"
#include "firmware/ossi/ossi.h"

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

// Opens an endpoint on the address and port (host order; 0 = any, port 0
// = a free one).  0 and the endpoint; the negated errno when the socket
// cannot be made or bound; -1 for another failure; the TCP daemon's result
// when it cannot start.
int cnip_demux_init(uint32_t ip, uint16_t port, uint8_t open_flags, cnip_demux_rcv_cb cb, void* user,
                    cnip_demux** out);
// Closes the endpoint (null: 0).  0; -62 when the aggregation thread did
// not confirm within 1 s (the close stops there) or the receive thread
// within 10 s; -1 when a semaphore or the wake-up socket could not be made.
// The owner must not touch the endpoint afterwards.
int cnip_demux_shutdown(cnip_demux* di);
// To the socket: sends the message to its destinations; the message is
// consumed in every case.  0 when sent (a UDP datagram that failed included); -11 while a
// required TCP connection is being set up, -1 when TCP was required without
// UDP fallback and failed.
int cnip_demux_xmt_msg(cnip_demux* di, cnip_msg* msg);
// Adds (callback) or cancels (null) the handler of a vendor code: 0, or -1
// for a null endpoint, a code that has a handler already or a full table.
int cnip_demux_register_vendor(cnip_demux* di, uint16_t vendor, cnip_demux_rcv_cb cb, void* user);
// The packet type that travels without digest under that vendor code
// (type 0 clears it): 0, or -1 when another exemption is set.
int cnip_demux_register_nonauth_msg(cnip_demux* di, uint16_t vendor, uint8_t type);
// Turns authentication on (flags bit 0, a 16-byte secret) or off: 0, or -1
// for a null secret or another length (nothing changes then).
int cnip_demux_set_security(cnip_demux* di, uint8_t flags, const uint8_t* secret, int secret_len);
// Turns aggregation on (flags bit 2) with the time in ms, or off (what is
// bunched leaves at once): 0, or -1 when the aggregation thread cannot
// start.
int cnip_demux_set_aggregation(cnip_demux* di, uint8_t flags, uint8_t ms);
// Joins a multicast group {IP, port (0: the endpoint's)} (host order).
int cnip_demux_mcast_join(cnip_demux* di, const cnip_addr* group);
int cnip_demux_stat_get(cnip_demux* di, cnip_demux_stat* out);
int cnip_demux_stat_clear(cnip_demux* di);

// The internal steps, for tests and the diagnostics.
int cnip_demux_msg_add_auth(cnip_demux* di, cnip_msg* msg);
int cnip_demux_xmt_udp(cnip_demux* di, const uint8_t* buf, int len, const cnip_addr* dest);
// The connection state of a peer (0 none) and its socket (-1 none).
uint32_t cnip_demux_connlist_get_sock(cnip_demux* di, const cnip_addr* peer, int* sock);
