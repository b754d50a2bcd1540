// Nodes on the wire: the two chip ports of the test board on one channel
// ("tv"), configured as CEA-709 nodes of one domain, with a tap on the
// channel that records every frame and sends frames of its own.  Tests run
// in fast simulated time, so the transport's timers can be checked exactly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "platform/media/cea709.h"

struct TavroMsgIn;
struct TavroMsgOut;

namespace wiretest {

using Bytes = std::vector<uint8_t>;

struct NodeCfg {
  uint8_t subnet = 1;
  uint8_t node = 1;
  std::array<uint8_t, 6> domain{{0x4B, 0, 0, 0, 0, 0}};
  uint8_t domain_length = 1;
  std::array<uint8_t, 6> key{{0, 0, 0, 0, 0, 0}};
  bool configured = true;
};

// Both ports started as nodes: A (port 1) 1/1 and B (port 2) 1/2 of domain
// 0x4B, unless told otherwise.  The tap is attached.
struct Nodes {
  KdiHandle a = 0;
  KdiHandle b = 0;
  media::cea709::Tap tap;
  ~Nodes();
};
void start_nodes(Nodes* n, const NodeCfg& a = {}, const NodeCfg& b = {1, 2});
// The same with an application that listens: indications are queued for it
// (TavroReceivePacket) instead of being dropped.
void start_listening_nodes(Nodes* n, const NodeCfg& a = {}, const NodeCfg& b = {1, 2});
// Domain 0 (and the configured state) of a node.
void configure(KdiHandle h, const NodeCfg& c);

// The frames the tap saw, without their CRC; and the same emptied.
std::vector<Bytes> frames(Nodes* n);
std::vector<Bytes> take_frames(Nodes* n);
void send(Nodes* n, const Bytes& frame);

// Runs fn on the stack task (through an extension-module call).
void on_stack(const std::function<void()>& fn);
// The next packet for the application (any device), waiting up to ms of
// simulated time; null when none came.
void* next_packet(uint32_t ms = 2000);
// Every packet that arrives within ms.
std::vector<void*> packets(uint32_t ms);
// A message of the application from node h: explicit subnet/node address,
// sent and flushed.
TavroMsgOut* send_msg(KdiHandle h, uint8_t service, uint8_t subnet, uint8_t node, uint8_t code, const Bytes& data,
                      uint8_t retry = 3, uint8_t timer = 5, uint8_t priority = 0, uint8_t auth = 0);
TavroMsgOut* send_req(KdiHandle h, uint8_t subnet, uint8_t node, uint8_t code, const Bytes& data, uint8_t retry = 3,
                      uint8_t timer = 5);
// The same with a whole explicit address (12 bytes, shorter is padded
// with zeros); service 3 sends a request.
TavroMsgOut* send_to(KdiHandle h, uint8_t service, const Bytes& dest, uint8_t code, const Bytes& data,
                     uint8_t priority = 0, uint8_t auth = 0);
// A dynamic NV of `length` bytes bound to the selector (address-table
// index -1: none; service 0-2 for an output): its index, or -1.
struct NvSpec {
  bool output = false;
  uint16_t selector = 0x100;
  uint8_t length = 1;
  bool auth = false;
  int16_t addr_index = -1;
  uint8_t service = 0;
  bool turnaround = false;
  bool sync = false;
};
int32_t make_nv(KdiHandle h, const NvSpec& s);
// Alias `index` of the primary NV with its own selector and binding.
void make_alias(KdiHandle h, int32_t index, int32_t primary, const NvSpec& s);
// Address entry `index` (8 bytes).
void make_address(KdiHandle h, int32_t index, const Bytes& entry);
// A request from the tap: `head` is the frame up to its session header
// (a fresh TID is added), then the APDU.  The APDU of the response that
// comes within ms, or empty when none does.
Bytes ask(Nodes* n, const Bytes& head, const Bytes& apdu, uint32_t ms = 20);
// The same as a message (acknowledged transport); nothing is waited for
// but ms.
void tell(Nodes* n, const Bytes& head, const Bytes& apdu, uint32_t ms = 20);
// Heads of the tap (1/20): to B (1/2) of domain 4B, and by unique id in
// the zero-length domain.
Bytes to_b();
Bytes to_id(const uint8_t* id);
// The data of a received packet.
Bytes data_of(const TavroMsgIn* in);
Bytes hex(const char* text);

}  // namespace wiretest
