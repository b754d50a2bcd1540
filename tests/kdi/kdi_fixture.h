// A small board for the KDI tests: the chip identification word, the
// system tags, a 60 MHz chip clock and Quenel port controllers on CEA-709
// channels, set up inside the executive (testenv::run_in_executive).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/kdi/kdi.h"

namespace kditest {

using Tag = std::pair<uint32_t, std::vector<uint8_t>>;

struct BoardSetup {
  uint32_t chip_id = 0x10;          // bits 4-7 = 1: the two on-chip controllers
  unsigned ports = 2;               // on-chip controllers fitted (0..2)
  uint8_t revision = 4;
  uint32_t mem_size = 1024;
  std::string channel = "c1";       // both ports on it; empty: no channel
  uint32_t bit_rate = 0;            // 0: unpaced
  std::vector<Tag> tags;
  uint32_t clock_hz = 60000000;
};

// Everything KDI keeps from start to restart, as a power-on finds it.
void reset_kdi();
// Inside the executive: the board as described.  Model port ids of the
// on-chip controllers are in port_ids().
void power_on(const BoardSetup& setup = BoardSetup{});
// Closes what is still open and takes the models away.
void power_off();
const std::vector<int>& port_ids();

// Runs body on a fresh board inside the executive.
void run_board(const BoardSetup& setup, const std::function<void()>& body);

// The configuration of transceiver id (as KdiSelect makes it) with the
// receive filter word.
KdiConfig config_for(uint32_t id, uint32_t port, uint32_t filter);
// A ready chip port: open, configured for RS-485-78.1 with the filter word.
KdiHandle open_port(const char* name, uint32_t filter);
// A CEA-709 frame: priority 0, protocol 0, PDU format 0 (APDU), the
// addressing given, the domain (length 0, 1, 3 or 6 bytes), then data.
std::vector<uint8_t> frame_broadcast(uint8_t src_subnet, uint8_t src_node, uint8_t dst_subnet,
                                     const std::vector<uint8_t>& domain, size_t data = 2);
std::vector<uint8_t> frame_subnet_node(uint8_t src_subnet, uint8_t src_node, uint8_t dst_subnet, uint8_t dst_node,
                                       const std::vector<uint8_t>& domain, size_t data = 2);
std::vector<uint8_t> frame_unique(uint8_t src_subnet, uint8_t src_node, uint8_t dst_subnet, const uint8_t* id,
                                  const std::vector<uint8_t>& domain, size_t data = 2);
std::vector<uint8_t> frame_group(uint8_t src_subnet, uint8_t src_node, uint8_t group,
                                 const std::vector<uint8_t>& domain, size_t data = 2);
// A 12-byte chip domain entry (in use) with the domain id, subnet and node.
std::vector<uint8_t> domain_entry(const std::vector<uint8_t>& id, uint8_t subnet, uint8_t node);

// Waits (simulated time) until the device has a record, at most ms.
bool wait_record(KdiHandle h, uint32_t ms = 1000);
// Reads one record; empty when none.
std::vector<uint8_t> read_record(KdiHandle h);

}  // namespace kditest
