// A switch over four stack devices, for the switch's in-process tests: the
// stack runs with four device records that stand for opened ports, the
// test hands frames to the switch as the stack does (device event 3) and
// the switch's writes are recorded instead of reaching a chip.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/routing/switch.h"

namespace swtest {

using Bytes = std::vector<uint8_t>;

constexpr KdiHandle kBase = 0x7000;
inline KdiHandle handle(int port) { return kBase + KdiHandle(port); }

// The stack with device records (opened, nodes configured).
void start_devices(int count = 4);
// Creates the switch (its writes recorded) and adds ports 0..n-1 (side 0).
int start_switch(int ports, TavroSwInitParams* p = nullptr);
// Device starts and stops as the stack announces them.
void start_port(int port);
void stop_port(int port);
// Shuts the switch down and the stack with it.
void end();

// A received frame: bytes and the trailer's status bytes.
struct Frame {
  Bytes bytes;
  uint8_t status[3];
};
// Address classes.
constexpr uint32_t kGroupAck = 2, kBroadcast = 4, kGroup = 5, kSubnetNode = 6, kUniqueId = 7;
// A frame of the class with the address bytes behind the source, the
// domain and the PDU (of the PDU format); alt: the alternate path bit.
Frame make(uint32_t cls, uint8_t src_subnet, uint8_t src_node, const Bytes& addr, const Bytes& domain,
           uint8_t pdu_format, const Bytes& pdu, bool alt = false);
// Acknowledged unicast in domain 4B.
Frame unicast(uint8_t ss, uint8_t sn, uint8_t ds, uint8_t dn, const Bytes& domain = {0x4B});
// The ports the frame went out on (the records are cleared first).
std::set<int> receive(int port, const Frame& f);
SwStatistics statistics();

}  // namespace swtest
