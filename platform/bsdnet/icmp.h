// ICMP echo (ping) for the image: a handle with a raw ICMP socket, one
// echo request per send, and the wait for the matching reply.
//
// On the host the socket is a raw ICMP socket when the board runs with the
// right to open one, otherwise the unprivileged ICMP datagram socket; the
// layer below makes both look like the raw socket (packets received with
// their IP header, the echo identifier as sent).  Blocking calls give the
// simulated CPU back while they wait.
#pragma once

#include <cstdint>

#include "platform/bsdnet/netif.h"

struct rtems_ping_settings {
  uint32_t timeout_s;
  uint32_t timeout_us;
  uint32_t data_length;  // at least 56 is sent
};
extern const rtems_ping_settings rtems_ping_standard;  // {1, 0, 56}

struct rtems_ping_handle {
  int sock;                 // socket descriptor
  uint32_t seq;             // sequence counter
  bsd_sockaddr dest;        // destination (network order address)
  uint32_t data_length;
  uint32_t timeout_s;
  uint32_t timeout_us;
  uint32_t packet_length;   // data length + 8
  uint32_t rx_size;         // 65535
  uint8_t* tx;              // one echo request
  uint8_t* rx;              // the receive buffer
  const uint8_t* icmp;      // the ICMP header of the last packet received
  uint32_t host_dest;       // where the requests go on the host (network order), 0: nowhere
};

// Results of rtems_ping_send.
constexpr int RTEMS_PING_OK = 0;
constexpr int RTEMS_PING_DATA_DIFFER = 5;
constexpr int RTEMS_PING_EINVAL = 22;
constexpr int RTEMS_PING_TIMEOUT = 116;

// Destination in host byte order; settings null for rtems_ping_standard.
// The destination is found as the board's sockets find theirs (the LAN's
// directory): a request to an address no board has is not sent, and its
// send waits out the time-out on the board's clock.
rtems_ping_handle* rtems_ping_open(uint32_t dest_host_order, const rtems_ping_settings* settings);
int rtems_ping_send(rtems_ping_handle* handle, uint32_t* rtt_ticks);
int rtems_ping_close(rtems_ping_handle* handle);

// The Internet checksum (RFC 1071) of a buffer.
uint16_t bsdnet_in_cksum(const uint8_t* data, uint32_t len);

// ---- the ICMP socket underneath -------------------------------------------------
// A socket that sends ICMP packets and receives them with an IPv4 header
// in front, as a raw socket does; -1 when none can be had.
int bsdnet_icmp_socket();
// Sends an ICMP packet to the address (network order); the result of the
// host call (bytes sent, or -1).
long bsdnet_icmp_sendto(int sock, const uint8_t* packet, uint32_t len, uint32_t addr_net);
// Sets the receive time-out; 0 or -1.
int bsdnet_icmp_set_timeout(int sock, uint32_t seconds, uint32_t microseconds);
// Receives one packet (IP header first) into buf; its length, or -1 on a
// time-out or error.  The source address in *from (network order).
long bsdnet_icmp_recv(int sock, uint8_t* buf, uint32_t size, uint32_t* from);
int bsdnet_icmp_close(int sock);
