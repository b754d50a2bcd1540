/*
 * Sends ICMP echo requests over a host socket and waits for the matching replies. A handle from
 * rtems_ping_open serves one send after another until rtems_ping_close; each send builds its
 * packet in the transmit buffer, then receives until a reply matches or a deadline on the board's
 * clock passes. The socket layer beneath keeps a g_dgram entry for each datagram socket it opens,
 * guarded by g_mutex, and uses it to translate identifiers and supply an IP header. Raw sockets
 * have no entry and their packets pass through unchanged.
 */
#include "platform/bsdnet/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/bsdnet/socket.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/cpu_model.h"

const rtems_ping_settings rtems_ping_standard = {1, 0, 56};

namespace {

constexpr uint32_t kRxSize = 65535;
constexpr uint32_t kMinData = 56;

// The datagram sockets: the kernel puts its own identifier (the socket's
// port) into echo requests and gives replies without the IP header.
struct DgramState {
  bool bound = false;
  uint16_t id_sent = 0;   // what the caller wrote
  uint16_t id_wire = 0;   // what the kernel uses
};
// Guards g_dgram and is not held over the sending and receiving host calls, so a waiting receive
// does not block other sockets.
std::mutex g_mutex;
std::map<int, DgramState> g_dgram;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

uint32_t ticks_now() { return rtems_clock_ticks_since_boot(); }
// Falls back to 1000 when the clock gives no rate; callers divide by the result, so it must not be
// zero.
uint32_t ticks_per_second() {
  uint32_t tps = 1000;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &tps);
  return tps != 0 ? tps : 1000;
}

}  // namespace

// Sums big-endian 16-bit words, folds the carries back in and inverts. An odd last byte counts as
// the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402, so the result is 0xFBFD. The
// packet's own checksum field must be zero while a new checksum is computed.
uint16_t bsdnet_in_cksum(const uint8_t* data, uint32_t len) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < len; i += 2) sum += uint32_t(data[i] << 8) | data[i + 1];
  if (len & 1) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

int bsdnet_icmp_socket() {
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s >= 0) return s;
  s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (s < 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The entry's presence is what marks the socket as a datagram one in later calls. The assignment
  // also resets whatever was kept under a reused descriptor number.
  g_dgram[s] = DgramState{};
  return s;
}

long bsdnet_icmp_sendto(int sock, const uint8_t* packet, uint32_t len, uint32_t addr_net) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr_net;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_dgram.find(sock);
    // The identifier is at bytes 4 and 5 of the 8-byte ICMP header, so shorter packets are sent
    // without being looked at.
    if (it != g_dgram.end() && len >= 8) {
      DgramState& st = it->second;
      st.id_sent = get16(packet + 4);
      if (!st.bound) {
        // Ask for the caller's identifier as the socket's port.
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(st.id_sent);
        if (bind(sock, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
          // When the wanted port is refused, port 0 lets the kernel choose one; getsockname then
          // tells which identifier will be on the wire.
          me.sin_port = 0;
          bind(sock, reinterpret_cast<sockaddr*>(&me), sizeof me);
        }
        socklen_t l = sizeof me;
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&me), &l) == 0) st.id_wire = ntohs(me.sin_port);
        st.bound = true;
      }
    }
  }
  return cpu::host_call([&] { return long(sendto(sock, packet, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to)); });
}

int bsdnet_icmp_set_timeout(int sock, uint32_t seconds, uint32_t microseconds) {
  timeval tv{};
  tv.tv_sec = time_t(seconds);
  tv.tv_usec = suseconds_t(microseconds);
  return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

long bsdnet_icmp_recv(int sock, uint8_t* buf, uint32_t size, uint32_t* from) {
  bool dgram;
  DgramState st;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_dgram.find(sock);
    dgram = it != g_dgram.end();
    // Copied out so that the lock can be dropped before the wait.
    if (dgram) st = it->second;
  }
  sockaddr_in src{};
  socklen_t sl = sizeof src;
  // Room for the made-up header is needed, and size - 20 below would wrap round for a smaller
  // buffer.
  if (dgram && size < 20) return -1;
  long n = cpu::host_call([&] {
    if (!dgram) return long(recvfrom(sock, buf, size, 0, reinterpret_cast<sockaddr*>(&src), &sl));
    return long(recvfrom(sock, buf + 20, size - 20, 0, reinterpret_cast<sockaddr*>(&src), &sl));
  });
  if (n < 0) return -1;
  if (dgram) {
    // Put an IPv4 header in front, as a raw socket delivers it.
    std::memset(buf, 0, 20);
    // Version 4 and a header of 5 words, 20 bytes; rtems_ping_send finds the ICMP part from this
    // length. The other fields set are the total length (64 bytes received give 84), a time to
    // live of 64, protocol 1 for ICMP and the source address.
    buf[0] = 0x45;
    put16(buf + 2, uint16_t(n + 20));
    buf[8] = 64;
    buf[9] = 1;
    std::memcpy(buf + 12, &src.sin_addr.s_addr, 4);
    // Byte 24 is the identifier, 4 bytes into the ICMP header after the 20 of IP. The caller gets
    // back the value it wrote, so its own comparison holds.
    if (n >= 8 && get16(buf + 24) == st.id_wire) put16(buf + 24, st.id_sent);
    n += 20;
  }
  if (from != nullptr) *from = src.sin_addr.s_addr;
  return n;
}

int bsdnet_icmp_close(int sock) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Erased before the close: afterwards the number may already belong to a socket another thread
    // has opened, whose entry would be lost.
    g_dgram.erase(sock);
  }
  return close(sock);
}

// ---- ping -------------------------------------------------------------------------------

rtems_ping_handle* rtems_ping_open(uint32_t dest_host_order, const rtems_ping_settings* settings) {
  if (settings == nullptr) settings = &rtems_ping_standard;
  auto* h = static_cast<rtems_ping_handle*>(std::calloc(1, sizeof(rtems_ping_handle)));
  if (h == nullptr) return nullptr;
  // Stays -1 when a buffer could not be allocated, so the one test below covers that case and a
  // failed socket alike.
  h->sock = -1;
  h->seq = uint32_t(std::rand());
  h->dest.sa_len = 0;
  h->dest.sa_family = BSD_AF_INET;
  uint32_t dest_net = htonl(dest_host_order);
  // Skips the two port bytes at the start of sa_data.
  std::memcpy(h->dest.sa_data + 2, &dest_net, 4);
  if (!bsdnet_host_of(dest_net, &h->host_dest)) h->host_dest = 0;
  h->data_length = settings->data_length < kMinData ? kMinData : settings->data_length;
  h->timeout_s = settings->timeout_s;
  h->timeout_us = settings->timeout_us;
  // The ICMP header takes 8 bytes, so the least data of 56 makes a packet of 64.
  h->packet_length = h->data_length + 8;
  h->rx_size = kRxSize;
  h->tx = static_cast<uint8_t*>(std::calloc(1, h->packet_length));
  h->rx = static_cast<uint8_t*>(std::calloc(1, h->rx_size));
  if (h->tx != nullptr && h->rx != nullptr) h->sock = bsdnet_icmp_socket();
  if (h->sock < 0) {
    std::free(h->tx);
    std::free(h->rx);
    std::free(h);
    return nullptr;
  }
  return h;
}

int rtems_ping_send(rtems_ping_handle* h, uint32_t* rtt_ticks) {
  if (h == nullptr) return RTEMS_PING_EINVAL;
  uint32_t before = h->seq++;
  uint8_t* p = h->tx;
  p[0] = 8;
  p[1] = 0;
  put16(p + 2, 0);
  put16(p + 4, uint16_t(reinterpret_cast<uintptr_t>(h)));
  put16(p + 6, uint16_t(h->seq));
  // The pattern shifts with each request, so an earlier request's data does not pass for this
  // one's. With before at 10, the packet has sequence 11 and its data starts 139, 140, 141.
  for (uint32_t i = 0; i < h->data_length; ++i) p[8 + i] = uint8_t(before + 129 + i);
  put16(p + 2, bsdnet_in_cksum(p, h->packet_length));

  uint32_t tps = ticks_per_second();
  uint32_t start = ticks_now();
  // Time-out in ticks, with the product in 64 bits because large microsecond values would overflow
  // 32. At 1000 ticks a second, 1 s and 500000 us give 1000 + 500 ticks.
  uint32_t deadline = start + tps * h->timeout_s + uint32_t(uint64_t(h->timeout_us) * tps / 1000000);
  const uint32_t dest = h->host_dest;
  bsdnet_stats_echo(false);
  if (dest == 0) {
    // Nobody on the LAN has the address: nothing can answer.
    rtems_task_wake_after(deadline - start);
    return RTEMS_PING_TIMEOUT;
  }
  // A failed send shows as no reply.
  (void)bsdnet_icmp_sendto(h->sock, p, h->packet_length, dest);

  // The signed difference stays right when the tick counter wraps: deadline 5 and now 0xFFFFFFFB
  // leave 10 ticks.
  for (uint32_t now = ticks_now(); int32_t(deadline - now) > 0; now = ticks_now()) {
    uint32_t left = deadline - now;
    // Each pass waits only for what is left, so stray packets do not extend the time-out: 1500
    // ticks at 1000 a second become 1 s and 500000 us. A time-out of zero would mean waiting
    // without limit, but left is at least 1 here.
    if (bsdnet_icmp_set_timeout(h->sock, left / tps, uint32_t(uint64_t(left % tps) * 1000000 / tps)) != 0)
      return -1;
    std::memset(h->rx, 0, h->rx_size);
    uint32_t from = 0;
    long n = bsdnet_icmp_recv(h->sock, h->rx, h->rx_size, &from);
    // The socket's wait is the host's: when the board's clock lags behind it,
    // the deadline has not come yet and the wait goes on.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return RTEMS_PING_TIMEOUT;
    uint32_t hl = uint32_t(h->rx[0] & 0x0F) * 4;
    h->icmp = h->rx + hl;
    uint32_t arrived = ticks_now();
    if (uint32_t(n) < hl + 8) continue;
    const uint8_t* icmp = h->icmp;
    // A raw socket also delivers other ICMP traffic of the host. Only an echo reply (type 0) with
    // this request's identifier and sequence, from the address it was sent to, ends the wait.
    if (icmp[0] != 0 || get16(icmp + 4) != get16(p + 4) || get16(icmp + 6) != get16(p + 6) || from != dest)
      continue;
    bsdnet_stats_echo(true);
    if (rtt_ticks != nullptr) *rtt_ticks = arrived - start;
    // The length is tested first, so a shortened reply counts as different and the cleared rest of
    // the buffer is not compared. The round trip is reported in either case.
    bool same = uint32_t(n) >= hl + h->packet_length && std::memcmp(icmp + 8, p + 8, h->data_length) == 0;
    return same ? RTEMS_PING_OK : RTEMS_PING_DATA_DIFFER;
  }
  return RTEMS_PING_TIMEOUT;
}

// Frees the handle and both buffers whatever the socket's close returns, so the handle must not be
// used again even after a non-zero result.
int rtems_ping_close(rtems_ping_handle* h) {
  if (h == nullptr) return 0;
  int result = 0;
  if (h->sock > 2) result = bsdnet_icmp_close(h->sock);
  std::free(h->tx);
  std::free(h->rx);
  std::free(h);
  return result;
}
