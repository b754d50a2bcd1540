// The CEA-709 frame as the ports carry it, without its CRC: the layer-2
// header byte, the network header byte, the addresses and the domain id,
// then the PDU; and the status bytes that travel behind a received frame
// in its trailer (KdiFrameTrailer bytes 2-4), written by the port
// controller or by the software address filter.  Every layer that reads
// or builds frames takes these facts from here.
#pragma once

#include <cstdint>

// ---- frame byte 0: the layer-2 header ---------------------------------------------------

constexpr uint8_t CEA709_L2_PRIORITY = 0x80;
constexpr uint8_t CEA709_L2_ALT_PATH = 0x40;
constexpr uint8_t CEA709_L2_BACKLOG = 0x3F;

// ---- frame byte 1: the network header ---------------------------------------------------
// Bits 6-7 protocol version, 4-5 PDU format, 2-3 address format, 0-1
// domain length code.

constexpr uint8_t CEA709_NPDU_DOMAIN_CODE = 0x03;
constexpr uint8_t CEA709_NPDU_ADDR_FORMAT = 0x0C;
constexpr uint8_t CEA709_NPDU_PDU_FORMAT = 0x30;

constexpr uint32_t cea709_version(const uint8_t* f) { return uint32_t(f[1] >> 6); }
constexpr uint32_t cea709_pdu_format(const uint8_t* f) { return uint32_t(f[1] >> 4) & 3u; }
constexpr uint32_t cea709_addr_format(const uint8_t* f) { return uint32_t(f[1] >> 2) & 3u; }
constexpr uint32_t cea709_domain_code(const uint8_t* f) { return uint32_t(f[1]) & 3u; }

// Domain id bytes by domain length code, and address bytes (source and
// destination, from frame byte 2) by address format.
inline constexpr uint8_t pbyDomainLen[4] = {0, 1, 3, 6};
inline constexpr uint8_t pbyAddrLen[4] = {3, 3, 4, 9};

constexpr uint32_t cea709_domain_length(const uint8_t* f) { return pbyDomainLen[cea709_domain_code(f)]; }
// The code of a domain id length (0, 1, 3 or 6); -1 for another length.
constexpr int cea709_domain_code_of(uint32_t length) {
  for (int c = 0; c < 4; ++c) {
    if (pbyDomainLen[c] == length) return c;
  }
  return -1;
}

// ---- frame bytes 2 on: the addresses ----------------------------------------------------

constexpr uint32_t CEA709_SRC_SUBNET = 2;
constexpr uint32_t CEA709_SRC_NODE = 3;  // bits 0-6 the node, bit 7 the selector
constexpr uint32_t CEA709_DST = 4;       // destination subnet or group
constexpr uint8_t CEA709_SRC_SELECTOR = 0x80;
constexpr uint8_t CEA709_NODE_MASK = 0x7F;

// The address class: source selector bit x 4 + address format.
constexpr uint32_t CEA709_CLASS_GROUP_ACK = 2;  // format 2 without the selector
constexpr uint32_t CEA709_CLASS_BROADCAST = 4;
constexpr uint32_t CEA709_CLASS_GROUP = 5;
constexpr uint32_t CEA709_CLASS_SUBNET_NODE = 6;
constexpr uint32_t CEA709_CLASS_UNIQUE_ID = 7;

// ---- the status bytes of a received frame -----------------------------------------------

// Status byte 0.
constexpr uint8_t CEA709_ST0_PRIORITY = 0x01;     // the frame's priority bit
constexpr uint8_t CEA709_ST0_ADDRESSED = 0x02;    // accepted by address: for this node
constexpr uint8_t CEA709_ST0_ZERO_BCAST = 0x04;   // broadcast of source subnet 0, zero-length domain
constexpr uint8_t CEA709_ST0_IN_DOMAIN1 = 0x08;   // addressed in domain 1
constexpr uint8_t CEA709_ST0_IN_DOMAIN0 = 0x10;   // addressed in domain 0
constexpr uint8_t CEA709_ST0_IN_DOMAIN = 0x18;
constexpr unsigned CEA709_ST0_CLASS_SHIFT = 5;    // bits 5-7 the address class
// Status byte 1.
constexpr uint8_t CEA709_ST1_PRODUCER = 0x01;     // kept from the producer
constexpr unsigned CEA709_ST1_PDU_FORMAT_SHIFT = 1;  // bits 1-2
constexpr unsigned CEA709_ST1_PDU_OFFSET_SHIFT = 3;  // bits 3-7: header bytes up to the PDU
constexpr uint8_t CEA709_ST1_KEEP = 0x07;         // all but the PDU offset
// Status byte 2.
constexpr uint8_t CEA709_ST2_VERSION = 0x03;
constexpr unsigned CEA709_ST2_DOMAIN_CODE_SHIFT = 2;  // bits 2-3
constexpr uint8_t CEA709_ST2_PRODUCER = 0x10;     // kept from the producer
constexpr uint8_t CEA709_ST2_DOMAIN1_MATCH = 0x20;
constexpr uint8_t CEA709_ST2_DOMAIN0_MATCH = 0x40;
constexpr uint8_t CEA709_ST2_DOMAIN_MATCH = 0x60;

constexpr uint32_t cea709_st_class(const uint8_t* st) { return uint32_t(st[0] >> CEA709_ST0_CLASS_SHIFT); }
constexpr bool cea709_st_addressed(const uint8_t* st) { return (st[0] & CEA709_ST0_ADDRESSED) != 0; }
constexpr uint32_t cea709_st_pdu_format(const uint8_t* st) {
  return uint32_t(st[1] >> CEA709_ST1_PDU_FORMAT_SHIFT) & 3u;
}
constexpr uint32_t cea709_st_pdu_offset(const uint8_t* st) { return uint32_t(st[1] >> CEA709_ST1_PDU_OFFSET_SHIFT); }
constexpr bool cea709_st_domain_matched(const uint8_t* st) { return (st[2] & CEA709_ST2_DOMAIN_MATCH) != 0; }
// The domain a frame matched: 1 when only domain 1 matched, else 0.
constexpr int32_t cea709_st_domain_index(const uint8_t* st) {
  return (st[2] & CEA709_ST2_DOMAIN1_MATCH) && !(st[2] & CEA709_ST2_DOMAIN0_MATCH) ? 1 : 0;
}
