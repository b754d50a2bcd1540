// The network stack's sockets as the image sees them: UDP and TCP sockets
// on the board's address, their options and multicast memberships, the
// errno values the stack sets, host names and numeric addresses, the
// stack's routes, gateway and name servers, and its statistics printers.
//
// Every name the host's C library also has carries the prefix bsd_ or BSD_
// and the board stack's number (see netif.h).  A socket is a descriptor of
// the runtime library (libio.h): it is closed with libio_close, and FIONBIO
// through _OssiSocketIoctl (LIBIO_O_NONBLOCK of libio_set_flags) makes its
// calls return BSD_EAGAIN (BSD_EINPROGRESS for connect) instead of waiting.
// A call that waits is an executive wait of the calling task: the others
// run meanwhile.  Results are as on the board: a count or 0, or -1 with
// errno set to one of the BSD_E* values.
//
// Addresses.  The board's own addresses (0.0.0.0, 127.0.0.1 and the
// address configured on its interface) all name the board; sockets bound
// to them receive what is sent to any of them, and multicast groups joined
// on them.  Other addresses in 127/8 are used as they are.  An address
// outside 127/8 reaches a board only when that board has configured it on
// its interface; any other one is unreachable (BSD_EHOSTUNREACH).  A send to
// 255.255.255.255 (with SO_BROADCAST) reaches every board and tool listed in
// the simulated LAN's directory at that port, once each, and nothing else.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/bsdnet/ifnet.h"

// ---- families, types, protocols, options -----------------------------------------
constexpr int BSD_PF_INET = BSD_AF_INET;
constexpr int BSD_SOCK_STREAM = 1;
constexpr int BSD_SOCK_DGRAM = 2;

constexpr int BSD_IPPROTO_IP = 0;
constexpr int BSD_IPPROTO_TCP = 6;
constexpr int BSD_IPPROTO_UDP = 17;

constexpr int BSD_SOL_SOCKET = 0xFFFF;
constexpr int BSD_SO_REUSEADDR = 0x0004;
constexpr int BSD_SO_KEEPALIVE = 0x0008;
constexpr int BSD_SO_BROADCAST = 0x0020;
constexpr int BSD_SO_SNDBUF = 0x1001;
constexpr int BSD_SO_RCVBUF = 0x1002;
constexpr int BSD_SO_ERROR = 0x1007;
constexpr int BSD_SO_TYPE = 0x1008;

constexpr int BSD_IP_MULTICAST_IF = 9;
constexpr int BSD_IP_MULTICAST_TTL = 10;
constexpr int BSD_IP_MULTICAST_LOOP = 11;
constexpr int BSD_IP_ADD_MEMBERSHIP = 12;
constexpr int BSD_IP_DROP_MEMBERSHIP = 13;

constexpr int BSD_TCP_NODELAY = 0x01;

constexpr int BSD_MSG_OOB = 0x1;
constexpr int BSD_MSG_PEEK = 0x2;
constexpr int BSD_MSG_DONTWAIT = 0x80;

constexpr int BSD_SHUT_RD = 0;
constexpr int BSD_SHUT_WR = 1;
constexpr int BSD_SHUT_RDWR = 2;

// Addresses in host order.
constexpr uint32_t BSD_INADDR_ANY = 0x00000000;
constexpr uint32_t BSD_INADDR_LOOPBACK = 0x7F000001;
constexpr uint32_t BSD_INADDR_BROADCAST = 0xFFFFFFFF;

// ---- errno values of the stack ------------------------------------------------------
constexpr int BSD_EPERM = 1;
constexpr int BSD_ESRCH = 3;
constexpr int BSD_EINTR = 4;
constexpr int BSD_EIO = 5;
constexpr int BSD_EBADF = 9;
constexpr int BSD_EAGAIN = 11;
constexpr int BSD_EWOULDBLOCK = BSD_EAGAIN;
constexpr int BSD_ENOMEM = 12;
constexpr int BSD_EACCES = 13;
constexpr int BSD_EFAULT = 14;
constexpr int BSD_EEXIST = 17;
constexpr int BSD_EINVAL = 22;
constexpr int BSD_ENFILE = 23;
constexpr int BSD_EMFILE = 24;
constexpr int BSD_EPIPE = 32;
constexpr int BSD_ETIME = 62;
constexpr int BSD_EOPNOTSUPP = 95;
constexpr int BSD_ECONNRESET = 104;
constexpr int BSD_ENOBUFS = 105;
constexpr int BSD_EAFNOSUPPORT = 106;
constexpr int BSD_EPROTOTYPE = 107;
constexpr int BSD_ENOTSOCK = 108;
constexpr int BSD_ENOPROTOOPT = 109;
constexpr int BSD_ECONNREFUSED = 111;
constexpr int BSD_EADDRINUSE = 112;
constexpr int BSD_ECONNABORTED = 113;
constexpr int BSD_ENETUNREACH = 114;
constexpr int BSD_ENETDOWN = 115;
constexpr int BSD_ETIMEDOUT = 116;
constexpr int BSD_EHOSTUNREACH = 118;
constexpr int BSD_EINPROGRESS = 119;
constexpr int BSD_EALREADY = 120;
constexpr int BSD_EDESTADDRREQ = 121;
constexpr int BSD_EMSGSIZE = 122;
constexpr int BSD_EPROTONOSUPPORT = 123;
constexpr int BSD_EADDRNOTAVAIL = 125;
constexpr int BSD_EISCONN = 127;
constexpr int BSD_ENOTCONN = 128;

// ---- addresses ----------------------------------------------------------------------
using bsd_socklen_t = uint32_t;

struct bsd_in_addr {
  uint32_t s_addr;  // network order
};

// The IPv4 form of bsd_sockaddr (16 bytes): length, family, port and
// address in network order.
struct bsd_sockaddr_in {
  uint8_t sin_len;
  uint8_t sin_family;
  uint16_t sin_port;
  bsd_in_addr sin_addr;
  uint8_t sin_zero[8];
};
static_assert(sizeof(bsd_sockaddr_in) == sizeof(bsd_sockaddr));

// A multicast membership: the group and the interface (by its address, 0
// for the board's own), network order.
struct bsd_ip_mreq {
  bsd_in_addr imr_multiaddr;
  bsd_in_addr imr_interface;
};

constexpr uint16_t bsd_htons(uint16_t v) {
  return std::endian::native == std::endian::little ? uint16_t((v << 8) | (v >> 8)) : v;
}
constexpr uint32_t bsd_htonl(uint32_t v) {
  return std::endian::native == std::endian::little
             ? (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24)
             : v;
}
constexpr uint16_t bsd_ntohs(uint16_t v) { return bsd_htons(v); }
constexpr uint32_t bsd_ntohl(uint32_t v) { return bsd_htonl(v); }

// An IPv4 socket address for ip and port given in host order.
bsd_sockaddr_in bsd_sockaddr_in_of(uint32_t ip, uint16_t port);

// ---- sockets ----------------------------------------------------------------------------
// BSD_AF_INET with BSD_SOCK_DGRAM (UDP) or BSD_SOCK_STREAM (TCP); protocol 0
// or the type's own.
int bsd_socket(int domain, int type, int protocol);
// Port 0 binds a free port (bsd_getsockname tells which).
int bsd_bind(int s, const bsd_sockaddr* name, bsd_socklen_t namelen);
int bsd_getsockname(int s, bsd_sockaddr* name, bsd_socklen_t* namelen);
int bsd_getpeername(int s, bsd_sockaddr* name, bsd_socklen_t* namelen);
// Levels BSD_SOL_SOCKET (SO_*), BSD_IPPROTO_IP (IP_*, the membership
// options take a bsd_ip_mreq) and BSD_IPPROTO_TCP; values are ints unless
// said otherwise.
int bsd_setsockopt(int s, int level, int name, const void* value, bsd_socklen_t len);
int bsd_getsockopt(int s, int level, int name, void* value, bsd_socklen_t* len);
int bsd_listen(int s, int backlog);
// Waits for a connection (BSD_EINVAL once the socket has been shut down).
int bsd_accept(int s, bsd_sockaddr* addr, bsd_socklen_t* addrlen);
int bsd_connect(int s, const bsd_sockaddr* name, bsd_socklen_t namelen);
// Shutting a listening socket down makes a waiting accept fail.
int bsd_shutdown(int s, int how);
// Without an address on a connected socket.  A UDP send reports the bytes
// sent; a waiting TCP send returns when every byte is on its way.
long bsd_sendto(int s, const void* buf, size_t len, int flags, const bsd_sockaddr* to, bsd_socklen_t tolen);
// One datagram (cut to len), or the stream bytes there are (0 at its end).
long bsd_recvfrom(int s, void* buf, size_t len, int flags, bsd_sockaddr* from, bsd_socklen_t* fromlen);

// ---- host names and numeric addresses -------------------------------------------------
// The board's host name (at most 255 characters).
int bsd_gethostname(char* name, size_t len);
int bsd_sethostname(const char* name, size_t len);
// "a.b.c.d" into a network-order address: 1, or 0 for anything else.
int bsd_inet_aton(const char* text, bsd_in_addr* addr);
// Writes "a.b.c.d" of a network-order address; the buffer.
char* bsd_inet_ntoa_r(bsd_in_addr addr, char* buf, size_t size);
// Where a packet to a board address (network order) goes on the host: the
// board itself, an address of the loopback network, or the board that
// registered the address in the LAN's directory; false when no board has
// it (and for multicast).
bool bsdnet_host_of(uint32_t board_net, uint32_t* host_net);
// A numeric address, or the host name of a board on the simulated LAN:
// 0 and the address (network order), or -1.  There is no other resolver.
int bsdnet_resolve(const char* name, bsd_in_addr* addr);

// ---- routes, gateway and name servers -------------------------------------------------
// What the stack keeps (set from the network configuration at start and
// by these calls).  Nothing leaves the simulated LAN, so routes and the
// gateway are kept and shown but route nothing; the board says so on standard
// error when they are set.
extern bsd_in_addr rtems_bsdnet_default_gateway;
constexpr int BSDNET_NAMESERVERS_MAX = 3;
extern bsd_in_addr rtems_bsdnet_nameserver[BSDNET_NAMESERVERS_MAX];
extern int rtems_bsdnet_nameserver_count;
extern char* rtems_bsdnet_domain_name;

constexpr int BSD_RTM_ADD = 0x1;
constexpr int BSD_RTM_DELETE = 0x2;
constexpr int BSD_RTF_UP = 0x1;
constexpr int BSD_RTF_GATEWAY = 0x2;
constexpr int BSD_RTF_HOST = 0x4;
constexpr int BSD_RTF_STATIC = 0x800;
// Adds or deletes a route (destination, gateway and netmask may be null for
// a default route); 0, or -1 with errno BSD_EINVAL (a bad request) or
// BSD_ESRCH (no such route to delete).  ret is not used.
int rtems_bsdnet_rtrequest(int req, const bsd_sockaddr* dst, const bsd_sockaddr* gateway,
                           const bsd_sockaddr* netmask, int flags, void** ret);

// ---- statistics ---------------------------------------------------------------------------
void rtems_bsdnet_show_if_stats();
void rtems_bsdnet_show_mbuf_stats();
void rtems_bsdnet_show_ip_stats();
void rtems_bsdnet_show_inet_routes();
void rtems_bsdnet_show_tcp_stats();
void rtems_bsdnet_show_udp_stats();
void rtems_bsdnet_show_icmp_stats();
// The stack's counters as a management tool reads them: TCP segments
// received and data segments sent (each receive and each send that moved
// bytes on a connection), UDP datagrams received and sent.
struct bsd_proto_counters {
  uint32_t tcp_received_segments;
  uint32_t tcp_sent_data_segments;
  uint32_t udp_received;
  uint32_t udp_sent;
};
void rtems_bsdnet_proto_counters(bsd_proto_counters* out);
// The stack's counters as the statistics page shows them: IP datagrams
// received and generated here (UDP datagrams and TCP segments that moved
// bytes), TCP segments sent (the stack sends data segments only: the data
// segments are the same count) and their bytes, TCP segments received,
// UDP datagrams received and sent.
struct bsd_ip_counters {
  uint32_t ip_received;
  uint32_t ip_sent_local;
  uint32_t tcp_sent;
  uint32_t tcp_sent_data;
  uint32_t tcp_sent_bytes;
  uint32_t tcp_received;
  uint32_t udp_received;
  uint32_t udp_sent;
};
void rtems_bsdnet_ip_counters(bsd_ip_counters* out);
