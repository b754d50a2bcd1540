// The management tool of the system tests: a CEA-709 node on a channel
// shared with board processes (media/cea709.h), speaking as subnet/node
// 1/20 unless told otherwise.  It sends frames, collects what it sees,
// and asks requests, waiting for the response with its TID.  Its waits
// are ms of the simulated time of the board it is opened by (what that
// board sent before its time was up still has half a second of wall time
// to come in), or of wall time without one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/cea709.h"
#include "tests/support/board_process.h"

namespace nmtool {

using Bytes = std::vector<uint8_t>;

class Tool {
 public:
  ~Tool();
  bool open(const std::string& channel, testenv::BoardProcess* by = nullptr);
  // A frame without its CRC (added here).
  bool send(const Bytes& frame);
  // Every frame seen until none comes for ms, without their CRC.
  std::vector<Bytes> frames(int ms);
  // Sends head + a new TID (a request's session header) + apdu and gives
  // the APDU of the response (code first), or empty when none came in ms.
  Bytes ask(const Bytes& head, const Bytes& apdu, int ms = 2000);

 private:
  // A frame within ms (see above).
  bool recv(Bytes* f, int ms);
  media::cea709::Wire wire_;
  testenv::BoardProcess* by_ = nullptr;
  bool open_ = false;
  uint8_t tid_ = 0;
};

// Request heads from the tool (source subnet/node given) in a one-byte
// domain: to subnet/node, by unique id (zero-length domain), and to every
// node of the domain (broadcast).
Bytes to_node(uint8_t src_subnet, uint8_t subnet, uint8_t node, uint8_t domain);
Bytes to_id(uint8_t src_subnet, const Bytes& unique_id);
Bytes to_all(uint8_t src_subnet, uint8_t domain);
// The head of a broadcast request in the zero-length domain (for Query ID).
Bytes query_id_head();
Bytes hex(const std::string& text);
std::string hex(const Bytes& b);

}  // namespace nmtool
