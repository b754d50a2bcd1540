// Port system tags: the node ids of the ports and sub-ports and the fixed
// transceivers of ports without transceiver identification, read once from
// the board's system tags when the KDI device table is made.
//
// Tags 48-52 (chip ports 1-5), 64 (CN/IP port), 72 (null port): a 6-byte
// node id, or 8 bytes whose byte 6 is the number of consecutive ids that the
// device and its sub-ports use (0 and 255: the device only).  Tags 2048-2052:
// the fixed transceiver of chip port 1-5 {unused, port, type (u32, least
// significant byte first)}.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

struct KdiQnsEntry {
  uint32_t port;
  uint32_t type;  // 0: none fitted, detect
};

extern uint8_t KdiNids[KDI_DEVICE_COUNT][6];
extern KdiQnsEntry KdiQns[KDI_CHIP_PORTS];

constexpr uint32_t KDI_TAG_NODEID_CHIP = 48;
constexpr uint32_t KDI_TAG_NODEID_CNIP = 64;
constexpr uint32_t KDI_TAG_NODEID_NULL = 72;
constexpr uint32_t KDI_TAG_FIXED_XCVR = 2048;

void KdiIOReadNids();
void KdiIOClassReadNids(uint32_t count, uint32_t first_tag, uint32_t first_index, uint32_t subports,
                        uint32_t first_subport);
void KdiIOReadQns();
void KdiIOGetQns(uint32_t port, uint32_t* type, uint32_t* xcvr_port);
// Puts the tag's node id into a type-0 status record.  key is a chip base
// address or a device index.  1 when the record holds a valid id afterwards.
int KdiIOGetFixed(uint32_t key, KdiStatus* status);
