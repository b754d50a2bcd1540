/*
 * Lets tools talk to the simulated LAN by its LAN addresses while the traffic really runs over
 * loopback. The directory in media::landir maps each LAN address to a loopback host: sends and
 * connects look the host up, and received datagrams are mapped back to the sender's LAN address.
 * Addresses are in host byte order at this interface and are swapped for the directory and the
 * system calls. A datagram socket must be opened, and a stream connected, before use; their
 * destructors close them. A stream keeps unread bytes between calls, because TCP does not preserve
 * packet boundaries.
 */
#include "tools/lan_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/media/landir.h"

namespace lansock {
namespace {

sockaddr_in host_sa(uint32_t ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

bool in_loopback(uint32_t ip) { return (ip >> 24) == 127; }

}  // namespace

// Takes a plain dotted address, without host name or port. *ip is written only on success.
bool parse_ip(const std::string& text, uint32_t* ip) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *ip = ntohl(a.s_addr);
  return true;
}

std::string ip_text(uint32_t ip) {
  in_addr a{};
  a.s_addr = htonl(ip);
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

// Base 0 lets the prefix decide: "16" and "0x10" both give 16, and "010" gives 8. *out is written
// only on success.
bool parse_number(const std::string& text, uint32_t max, uint32_t* out) {
  // strtoull accepts a minus sign and wraps the value, so it is refused beforehand.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // v is compared while it is still 64 bits wide; 4294967296 is thus refused and not cut to 0.
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = uint32_t(v);
  return true;
}

// Takes "ADDR" or "ADDR:PORT". Without a colon, substr(0, npos) passes the whole text on as the
// address. An explicit port 0 is refused.
bool parse_addr(const std::string& text, uint16_t default_port, uint32_t* ip, uint16_t* port) {
  size_t colon = text.find(':');
  *port = default_port;
  if (colon != std::string::npos) {
    uint32_t p = 0;
    if (!parse_number(text.substr(colon + 1), 65535, &p) || p == 0) return false;
    *port = uint16_t(p);
  }
  return parse_ip(text.substr(0, colon), ip);
}

Socket::~Socket() {
  // lan_ is nonzero only after a successful add, so a socket never removes an entry it did not
  // make.
  if (lan_ != 0) media::landir::remove(htonl(lan_));
  if (fd_ >= 0) ::close(fd_);
}

// Binds the loopback host first and lists the LAN address last, so the directory never points to a
// host that failed to bind. After a failure the destructor closes what was opened.
bool Socket::open(const std::string& host, uint16_t port, const std::string& lan, std::string* why) {
  if (!parse_ip(host, &host_) || !in_loopback(host_) || host_ == 0x7F000001) {
    *why = "the host address " + host + " is not an address of this machine's loopback (127/8) other than 127.0.0.1";
    return false;
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in sa = host_sa(host_, port);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *why = "cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // With port 0 the system picks the port, so the real one is read back.
  socklen_t l = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
  port_ = ntohs(sa.sin_port);
  // An empty address leaves the socket unlisted: it can send, but broadcasts that go by the
  // directory do not reach it through an entry of its own.
  if (!lan.empty()) {
    uint32_t a = 0;
    if (!parse_ip(lan, &a) || in_loopback(a) || a == 0) {
      *why = "the LAN address " + lan + " is not an address outside 127/8";
      return false;
    }
    uint32_t holder = 0;
    if (!media::landir::add(htonl(a), htonl(host_), &holder)) {
      *why = "the LAN address " + lan + " is held by the board at " + ip_text(ntohl(holder));
      return false;
    }
    // Set only now, so that a refused address is not removed from its holder by the destructor.
    lan_ = a;
  }
  return true;
}

bool Socket::send(uint32_t ip, uint16_t port, const Bytes& data) {
  uint32_t to = ip;
  // Loopback addresses are used as they are; a LAN address that is not in the directory makes the
  // send fail.
  if (!in_loopback(ip)) {
    uint32_t h = 0;
    if (!media::landir::host_of(htonl(ip), &h)) return false;
    to = ntohl(h);
  }
  sockaddr_in sa = host_sa(to, port);
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         ssize_t(data.size());
}

// Sends one copy to each host in the directory, this one included if listed. Returns how many
// sends succeeded; failed ones are passed over.
int Socket::broadcast(uint16_t port, const Bytes& data) {
  std::vector<uint32_t> hosts;
  for (const auto& e : media::landir::entries()) {
    uint32_t h = ntohl(e.second);
    bool seen = false;
    // Several LAN addresses can lead to the same host, which must still get only one copy.
    for (uint32_t x : hosts) seen = seen || x == h;
    if (!seen) hosts.push_back(h);
  }
  int sent = 0;
  for (uint32_t h : hosts) {
    sockaddr_in sa = host_sa(h, port);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) >= 0) ++sent;
  }
  return sent;
}

bool Socket::recv(Bytes* data, uint32_t* ip, uint16_t* port, int timeout_ms, uint32_t* host) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  // A longer datagram is cut to this size, so callers must check a length field against
  // data->size().
  uint8_t buf[2048];
  sockaddr_in sa{};
  socklen_t l = sizeof sa;
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &l);
  if (n < 0) return false;
  data->assign(buf, buf + n);
  uint32_t lan = 0;
  *ip = media::landir::lan_of(sa.sin_addr.s_addr, &lan) ? ntohl(lan) : ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  // The optional host gets the real loopback address, even when *ip was mapped to a LAN address.
  if (host != nullptr) *host = ntohl(sa.sin_addr.s_addr);
  return true;
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

bool Stream::connect(uint32_t host, uint32_t ip, uint16_t port, std::string* why) {
  uint32_t to = ip;
  if (!in_loopback(ip)) {
    uint32_t h = 0;
    if (!media::landir::host_of(htonl(ip), &h)) {
      *why = ip_text(ip) + " is not on the LAN";
      return false;
    }
    to = ntohl(h);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to host before connecting makes the peer see that loopback address as the source; port
  // 0 leaves the port open.
  sockaddr_in me = host_sa(host, 0);
  sockaddr_in sa = host_sa(to, port);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *why = "cannot connect to " + ip_text(ip) + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool Stream::send(const Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error result instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Each packet starts with a big-endian length that counts its own two bytes: 00 0A means 10 bytes
// in all. With trailing 2, the call waits for 12 bytes, returns 10 and drops the other 2.
bool Stream::recv_packet(Bytes* pkt, int timeout_ms, size_t trailing) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (buf_.size() >= 2) {
      const size_t size = size_t(buf_[0]) << 8 | buf_[1];
      if (size < 2) {
        eof_ = true;  // the stream cannot be framed any more
        return false;
      }
      if (buf_.size() >= size + trailing) {
        pkt->assign(buf_.begin(), buf_.begin() + long(size));
        buf_.erase(buf_.begin(), buf_.begin() + long(size + trailing));
        return true;
      }
    }
    // Tested after the buffer, so complete packets that came before the end of the stream are
    // still delivered.
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // On a timeout a partial packet stays in buf_, and the next call continues it.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    uint8_t b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.insert(buf_.end(), b, b + n);
  }
}

}  // namespace lansock
