// The parts of a CEA-709 frame as the tests read and build them: its PDU
// format, addressing, source, destination, domain and where its PDU
// starts; and the head of a frame (up to its PDU) from a subnet/node to a
// subnet/node.  Frames without their CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;

struct Parts {
  uint8_t pdu_format;   // 0 TPDU, 1 SPDU, 2 AuthPDU, 3 APDU
  uint8_t addr_format;  // 0 broadcast, 1 group, 2 subnet/node, 3 Neuron ID
  uint8_t src_subnet;
  uint8_t src_node;
  uint8_t dst_subnet;
  uint8_t dst_node;     // subnet/node addressing, else 0
  const uint8_t* nid;   // Neuron ID addressing, else null
  Bytes domain;
  uint8_t domain_code;  // 0-3: 0, 1, 3 or 6 bytes
  size_t pdu;           // the PDU's first byte
};

bool parse(const Bytes& frame, Parts* out);
// pdu_format as above; the domain as the code says.
Bytes head(uint8_t pdu_format, uint8_t src_subnet, uint8_t src_node, uint8_t dst_subnet, uint8_t dst_node,
           const Bytes& domain, uint8_t domain_code);

}  // namespace frames
