// A Brisa Duo for the diagnostic node's tests: the product (device id 16,
// platform 7) started in-process with its two chip ports at the ends of
// the ring channel "duo", in simulated time, its diagnostic node running.
// On the ring the test has a probe (1/20 of domain 4B, unplaced: it hears
// every segment) and stations: nodes at positions along the ring that
// answer Query Status as a device would (or not), served by a task of the
// fixture.  Helpers commission the diagnostic node (1/10), bind its NVs,
// send it NV updates and requests and collect what it sends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "tests/app/app_fixture.h"
#include "platform/media/cea709.h"

namespace duotest {

using Bytes = std::vector<uint8_t>;

constexpr const char* kRing = "duo";
constexpr uint8_t kDomain = 0x4B;
constexpr uint8_t kSubnet = 1;
constexpr uint8_t kDiagNode = 10;
constexpr uint8_t kRouterNode = 11;  // the router's node on the redundant port
constexpr uint8_t kProbeNode = 20;

struct Options {
  bool port2 = true;                // the second chip port fitted
  std::vector<uint8_t> stored_770;  // NV area 770 as stored before the start (empty: none)
  bool wait_running = true;         // wait until the diagnostic node runs
  // For tests of other layers: a change to the board before it boots, and
  // their own start of the product (true: started).
  std::function<void(apptest::Board&)> prepare;
  std::function<bool()> start;
};

// Runs body on the board; the stations and the probe are gone afterwards.
void run(const std::function<void()>& body, const Options& o = {});
// The same in a child process (see apptest::run_child).
int run_child(const std::function<void()>& body, const Options& o, std::string* out = nullptr);
void sleep_ms(uint32_t ms);

// ---- the diagnostic node ---------------------------------------------------------
KdiHandle diag();
// Domain 4B, subnet 1, the node number; then configured and online by a
// Set Node Mode from the probe.  Address entry 0 is the probe
// (unacknowledged), so that bound outputs reach it.
void commission(uint8_t node = kDiagNode);
// The router's node on the redundant port (1/11) and on the CN/IP port
// (subnet 2, node 1), configured.
void commission_router();
// Binds an NV of the diagnostic node to a selector (an output through
// address entry `address`).
void bind(int32_t nv, uint16_t selector, bool output, int16_t address = 0);
// Unbinds it (selector 0x3FFF - index).
void unbind(int32_t nv, bool output);
// Address entry `index` of the diagnostic node: subnet/node, unacknowledged.
void address(int32_t index, uint8_t subnet, uint8_t node);

// ---- the probe -------------------------------------------------------------------
// An NV update to the diagnostic node from the probe (or from subnet/node
// src), unacknowledged.
void update(uint16_t selector, const Bytes& data, uint8_t src_node = kProbeNode, uint32_t ms = 20,
            uint8_t src_subnet = kSubnet);
// A request from the probe; the response's APDU (code first), empty when
// none came within ms.
Bytes ask(const Bytes& apdu, uint32_t ms = 50);
// The value of an NV by NV fetch (empty: no answer).
Bytes fetch(int32_t nv);
// NV updates from the diagnostic node since the last call: (selector, data).
struct Update {
  uint16_t selector;
  Bytes data;
};
std::vector<Update> updates();
// Requests the diagnostic node sent since the last call: (code, destination
// subnet, node or 0 for a Neuron ID address).
struct Request {
  uint8_t code;
  uint8_t subnet;
  uint8_t node;
};
std::vector<Request> requests();
// Every frame the probe heard since the last call (without CRC).
std::vector<Bytes> frames();
// Sends a frame (without CRC) from the probe.
void send(const Bytes& frame);

// ---- stations --------------------------------------------------------------------
struct Station {
  uint16_t position;
  uint8_t subnet;
  uint8_t node;
  std::array<uint8_t, 6> nid;
  uint8_t node_state = 4;   // what Query Status answers
  bool answers = true;      // false: silent
  bool bad_answer = false;  // answers with a failure code
  int queried = 0;          // Query Status requests answered
  // As a twin's stack: its NV n has the selector 0x2000 + n; it answers
  // Query NV configuration (unless it refuses it) and the enumeration of
  // NV configurations (naming the NV enum_offset after the one asked
  // for), acknowledges acknowledged messages and keeps the NV updates.
  bool twin = false;
  bool refuses_query = false;
  int enum_offset = 0;
  struct Got {
    uint16_t selector;
    Bytes value;
  };
  std::vector<Got> got;
};
// A station at a position (0 .. 4095) with subnet/node and Neuron ID
// 00 0C 4A 00 00 <node>.
Station* station(uint16_t position, uint8_t subnet, uint8_t node);
// The probe at a position on the ring instead (a node on one segment).
void place_probe(uint16_t position);

// ---- reading records -----------------------------------------------------------------
Bytes hex(const char* text);
// An NV area as stored (without its 12-byte header); empty when absent.
Bytes stored_area(uint32_t id);
// The codes in the error log, oldest first.
std::vector<uint32_t> error_codes();
// The name of an NV of the diagnostic node.
std::string nv_name(int32_t nv);

}  // namespace duotest
