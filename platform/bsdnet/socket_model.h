// Controls of the socket side of the board's network stack for the
// platform and tests: the board's host address, the address its interface
// has on the simulated LAN, injected send errors, the look at sockets that
// tasks wait on, and the counters behind the statistics printers.  The
// image sees socket.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The host address every socket of the board binds (network order): the
// board description's `ip` key, 127.0.0.2 unless set.
void bsdnet_set_host_address(uint32_t addr_net);
uint32_t bsdnet_host_address();

// The address the image configured on its interface changed (network
// order, 0 for none): an address outside 127/8 is registered for the host
// address in the simulated LAN's directory (the board says so on
// standard error when another board holds it already), the one before is given up.
void bsdnet_interface_address(uint32_t addr_net);
// Gives up what the board registered in the directory (power-off).
void bsdnet_lan_leave();

// Puts the board behind a NAT router whose public side has the LAN address
// and the host address given (network order; 0 = no NAT router): the
// board's datagrams to other hosts leave from the public host address and
// a port of the router's own, only answers to such a mapping come back, and
// a forwarding entry joins a public port to a board port both ways.  The
// router's public address goes into the LAN's directory in place of the
// board's own.
struct bsdnet_nat_forward {
  uint16_t public_port;
  uint16_t board_port;
};
void bsdnet_set_nat(uint32_t public_lan_net, uint32_t public_host_net, const bsdnet_nat_forward* forwards,
                    size_t count);
// "PUBLIC:BOARD[,PUBLIC:BOARD...]" or "none" (no entries); false for
// anything else.
bool bsdnet_parse_nat_forwards(const char* text, std::vector<bsdnet_nat_forward>* out);

// The next `count` sends (bsd_sendto, and writes to sockets) fail with the
// board errno given, before anything is sent; count 0 stops.
void bsdnet_inject_send_error(int bsd_errno, uint32_t count);

// Wakes the tasks that wait on a socket that the host has data (or room)
// for.  The stack looks by itself after every send, connect, shutdown and
// close of a task; code that feeds a socket from outside the stack (a host
// socket of a test) calls this to keep simulated time exact in fast mode.
void bsdnet_socket_look();

// Sockets open (board descriptors of the stack).
uint32_t bsdnet_sockets_open();

// Counters of the stack since the start (or bsdnet_stats_clear).
struct bsdnet_stats {
  uint32_t udp_sent;         // datagrams sent
  uint32_t udp_received;     // datagrams received
  uint32_t udp_send_errors;  // sends that failed (injected ones included)
  uint32_t tcp_connects;     // connections set up by connect
  uint32_t tcp_accepts;      // connections accepted
  uint32_t tcp_sent;         // bytes sent on connections
  uint32_t tcp_received;     // bytes received on connections
  uint32_t tcp_resets;       // connections ended by the peer's reset
  uint32_t ip_unreachable;   // sends and connects to an address no board has
  uint32_t ip_multicast_sent;
  uint32_t tcp_received_segments;  // receives that moved bytes on a connection
  uint32_t tcp_sent_segments;      // sends that moved bytes on a connection
  uint32_t icmp_echo_sent;         // echo requests of the stack's ping
  uint32_t icmp_echo_replies;      // their replies
};
const bsdnet_stats& bsdnet_stats_get();
// The ping counts an echo request (answered or not) and a reply.
void bsdnet_stats_echo(bool reply);
void bsdnet_stats_clear();

// Closes every socket left open (tests, between executives).
void bsdnet_sockets_reset();
