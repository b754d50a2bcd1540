// An NTP server for tests, as a task of the board it runs on: it answers
// each request with the board's clock plus an offset (exact in fast
// simulated time), after a delay the test chooses per request, and can be
// told to stay silent or to spoil its replies.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "firmware/cnip/sntp.h"

namespace ntptest {

class NtpPeer {
 public:
  // Opens the socket on the port of the board's address and starts the
  // task; false when it cannot.
  bool start(uint16_t port);
  void stop();
  uint16_t port() const { return port_; }

  // What the server's clock is ahead of the board's, in microseconds.
  int64_t offset_us = 0;
  // Round trip of request n (the last one repeats), half each way; empty: 0.
  std::vector<uint32_t> delays_ms;
  bool silent = false;
  // Changes the reply before it is sent (null: a sound reply).
  std::function<void(sntp_pkt&)> spoil;
  // Bytes of the reply sent (48; fewer for a short one).
  int reply_len = SNTP_PKT_SIZE;

  // Ticks of the requests received, and the requests.
  std::vector<uint32_t> ticks;
  std::vector<sntp_pkt> requests;

 private:
  static void task(uintptr_t self, uintptr_t);
  void serve();
  int sock_ = -1;
  uint16_t port_ = 0;
  uint32_t tid_ = 0;
  uint32_t done_ = 0;
  volatile bool stopping_ = false;
};

}  // namespace ntptest
