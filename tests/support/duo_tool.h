// What the Brisa Duo system tests do on a ring channel shared with board
// processes: stations (nodes at positions along the ring that answer
// Query Status to their subnet/node, each on a wire of its own served by
// a thread of its own, so that a station waiting to send never stops
// another from reading), and the commissioning of the diagnostic nodes
// through the management tool (nm_tool.h), as an installer's tool does
// it: found by their service pin messages, given domain 4B, configured,
// and their twin routers' nvoRedRtr and nviRedRtr bound to each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/cea709.h"
#include "tests/support/nm_tool.h"

namespace duotool {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kDomain = 0x4B;

class Stations {
 public:
  ~Stations();
  // A station at the position with subnet/node; false when its wire
  // cannot be had.
  bool add(const std::string& channel, uint16_t position, uint8_t subnet, uint8_t node);
  void start();
  void stop();

 private:
  struct Station {
    media::cea709::Wire wire;
    uint8_t subnet;
    uint8_t node;
  };
  std::vector<std::unique_ptr<Station>> stations_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// The unique ids of the nodes of a board on the ring, from the service
// pin messages it sends when its status button is pressed (its control
// socket): its diagnostic node (the diagnostic node's program id) and the
// router's node on the redundant port.  Empty when they did not come.
struct RingNodes {
  Bytes diag;
  Bytes router;
};
RingNodes ring_nodes(nmtool::Tool* t, const std::string& state_dir);
// Domain 4B, subnet/node, configured and online; false when it refused.
bool commission(nmtool::Tool* t, const Bytes& unique_id, uint8_t subnet, uint8_t node);
// A commissioned router node forwards as a bridge (in its working state:
// again after each start).
bool bridge(nmtool::Tool* t, uint8_t subnet, uint8_t node);
// The twin routers of the two commissioned nodes bound to each other.
bool bind_twins(nmtool::Tool* t, uint8_t subnet, uint8_t node_a, uint8_t node_b);
// An NV of a commissioned node by NV fetch (empty: no answer).
Bytes fetch(nmtool::Tool* t, uint8_t subnet, uint8_t node, uint8_t nv);

}  // namespace duotool
