// Records that the CEA-852 device shares with the CEA-709 sides that
// announce their traffic to it (the chip interface's CN/IP port, the router):
// the channel routing information of one side, the device's options, and the
// callback through which it hands CEA-709 frames back.  The device itself
// (cnip_ccrtr_inst) is opaque to those sides.
#pragma once

#include <cstdint>

struct cnip_ccrtr_inst;

// ---- channel routing information ---------------------------------------------------

constexpr int CNIP_NID_SIZE = 6;
constexpr int CNIP_MASK_SIZE = 32;
constexpr int CNIP_DOMAIN_ID_MAX = 6;

struct cnip_nid {
  uint8_t id[CNIP_NID_SIZE];
};

// One subnet/node address of a side (8 bytes).
struct cnip_sn {
  uint8_t subnet;
  uint8_t node;
  uint16_t dom_idx;  // into the record's domains
  uint16_t nid_idx;  // into the record's node ids
  uint16_t spare;
};
static_assert(sizeof(cnip_sn) == 8);

// One domain (72 bytes).  Bit s of a mask is bit s % 8 of byte s / 8
// (subnet or group s).
struct cnip_dom {
  uint8_t subnet_mask[CNIP_MASK_SIZE];
  uint8_t group_mask[CNIP_MASK_SIZE];
  uint8_t len;  // 0, 1, 3 or 6
  uint8_t spare;
  uint8_t id[CNIP_DOMAIN_ID_MAX];
};
static_assert(sizeof(cnip_dom) == 72);

// CEA-709 flags of a CRI.
constexpr uint8_t CNIP_CRI_ALL_PACKETS = 0x80;
constexpr uint8_t CNIP_CRI_ALL_BROADCASTS = 0x01;
constexpr uint8_t CNIP_CRI_MD5 = 0x02;
constexpr uint8_t CNIP_ROUTER_REPEATER = 3;

// The routing information of one CEA-709 side.  The device keeps each array
// in heap memory holding exactly its count of elements (null for 0); every
// item's indexes are below the counts.  A side hands its record over in
// memory of its own, which the device copies.
struct cnip_cri {
  uint8_t nid_cnt;
  uint8_t sn_cnt;
  uint8_t dom_cnt;
  uint8_t flags;  // CEA-709 flags
  uint8_t router_type;
  cnip_nid* nids;
  cnip_sn* sns;
  cnip_dom* doms;
};

// ---- the device's options and its CEA-709 side -------------------------------------

// The device's options record.  On a set only the option bits are taken.
struct cnip_ccrtr_options {
  uint32_t flags;
  uint32_t cs_ip;    // fixed configuration server
  uint16_t cs_port;
  uint16_t spare;
  int32_t instance;  // filled by a query
};
constexpr uint32_t CNIP_OPT_AUTO_CRI = 0x02;  // automatic channel routing information

// Called in the device's thread for each CEA-852 data packet delivered to the
// CEA-709 side: the payload is the frame followed by its CRC (high byte
// first); it is freed when the callback returns.
using cnip_cn_cb = int32_t (*)(const uint8_t* payload, uint32_t length, void* user);
