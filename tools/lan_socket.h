// A UDP socket of a host tool on the simulated LAN: bound to a loopback
// address of this machine (the tool's host address), optionally listed in
// the LAN's directory under a LAN address of its own while it runs, so that
// boards see it under that address and their broadcasts reach it.  Sends to
// LAN addresses go to the host address the directory names; a limited
// broadcast goes to every host address listed there, once each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lansock {

using Bytes = std::vector<uint8_t>;

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // host and lan in dotted form (lan "" for none); port 0 for a free one.
  // False with the reason.
  bool open(const std::string& host, uint16_t port, const std::string& lan, std::string* why);
  // To a LAN or loopback address (host order): false when it cannot be
  // reached.
  bool send(uint32_t ip, uint16_t port, const Bytes& data);
  // To every host of the LAN's directory at the port; how many were sent.
  int broadcast(uint16_t port, const Bytes& data);
  // One datagram within the wall-clock time, with its sender as the board
  // sees it (its LAN address when it has one) and, when host is given, the
  // sender's host address; false on time-out.
  bool recv(Bytes* data, uint32_t* ip, uint16_t* port, int timeout_ms, uint32_t* host = nullptr);
  uint16_t port() const { return port_; }
  uint32_t host() const { return host_; }

 private:
  int fd_ = -1;
  uint32_t host_ = 0;  // host order
  uint16_t port_ = 0;
  uint32_t lan_ = 0;   // host order, 0 = not listed
};

// A TCP connection of a host tool to a board's port, bound to the tool's
// host address: the board sees it under the LAN address that the tool's
// Socket lists (or its host address).  It carries CEA-852 packets, each
// framed by its own length.
class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // To a LAN or loopback address (host order) from the host address:
  // false with the reason.
  bool connect(uint32_t host, uint32_t ip, uint16_t port, std::string* why);
  bool send(const Bytes& data);
  // The next packet (its length, then `trailing` bytes behind what the
  // length counts, a digest) within the wall-clock time: false on time-out
  // or when the board closed the connection (then `closed` says so).
  bool recv_packet(Bytes* pkt, int timeout_ms, size_t trailing = 0);
  bool closed() const { return eof_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  Bytes buf_;
};

// "a.b.c.d" in host order, false for anything else.
bool parse_ip(const std::string& text, uint32_t* ip);
std::string ip_text(uint32_t ip);
// "ADDR[:PORT]" with the port given when there is none.
bool parse_addr(const std::string& text, uint16_t default_port, uint32_t* ip, uint16_t* port);
// "0x..." or decimal, within max.
bool parse_number(const std::string& text, uint32_t max, uint32_t* out);

}  // namespace lansock
