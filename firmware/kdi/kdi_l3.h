// Address tables and the receive address filter.  A CEA-709 node takes only
// the frames addressed to it: the port controller recognises addresses from
// the 92-byte address table in its frame memory and a few filter registers;
// virtual devices, chip ports configured for software filtering and older
// controller revisions need the same recognition in software.
//
// Address table (the same layout in frame memory 0-91 and in the device's
// software copy):
//   0-3    subnets of own address A and B, domain 0 then domain 1
//   4-7    node bytes A and B, domain 0 then domain 1 (bits 0-6 node, bit 7
//          1 ordinary domain, 0 clone domain)
//   8-13   unique node id
//   14     domain 0 control: bit 7 in use, bits 0-1 length code (0, 1, 3, 6)
//   15-20  domain 0 id
//   21-27  domain 1 control and id
//   28-91  group membership, 2 bits per group: byte 28 + g / 4, bit
//          2 (g mod 4) for domain 0 and the next bit for domain 1
//
// Receive filter word: bits 0-7 register 97 (C1), 8-15 register 96 (C0,
// masked with 0x9F), bit 16 register 99 bit 0, bit 29 register 100 bit 5.
// The stack sets 0x20010400 configured, 0x20010403 unconfigured, 0 disabled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

// Filter images as kept by the device: C0, C1, C2, register 99, C4.
struct KdiFilterImages {
  uint8_t c0, c1, c2, r99, c4;
};

// The software filter over a record of L bytes (frame and trailer) starting
// at start in a ring of ring_size bytes.  0 accept (status bytes written into
// the record, the destination byte as well when check is set), 1 not
// addressed to this device, 2 too short or malformed.  status receives the
// images of registers 36-40.
uint32_t KdiL3Receive(uint8_t* ring, uint32_t ring_size, uint32_t start, uint32_t length, const uint8_t* table,
                      const KdiFilterImages& images, uint8_t* status, bool check);
// Sets the domain match bits of status 2 of a record the controller accepted.
void KdiL3AddDmBits(uint8_t* ring, uint32_t ring_size, uint32_t start, uint32_t length, const uint8_t* table,
                    const KdiFilterImages& images);
// The same over a record in the device's receive ring.
uint32_t KdiL3ReceiveDev(KdiDevice* dev, uint32_t start, uint32_t length, bool check);
void KdiL3AddDmBitsDev(KdiDevice* dev, uint32_t start, uint32_t length);

// CRC-16 of a frame as sent on the channel (polynomial 0x1021, initial
// 0xFFFF, most significant bit first, complemented).
extern const std::array<uint16_t, 256> CCITT_CRC;
uint16_t L2CRC(const uint8_t* frame, size_t length);

// Driver operations (section taken inside; a virtual device's
// port_set_filter runs after every change).
uint32_t KdiDrvClearRefData(KdiDevice* dev);
uint32_t KdiDrvSetNodeId(KdiDevice* dev, const uint8_t* id);
uint32_t KdiDrvGetNodeId(KdiDevice* dev, uint8_t* id);
uint32_t KdiDrvSetDomainTE(KdiDevice* dev, uint32_t index, const uint8_t* entry);
uint32_t KdiDrvGetDomainTE(KdiDevice* dev, uint32_t index, uint8_t* entry);
uint32_t KdiDrvSetGroup(KdiDevice* dev, uint32_t domain, uint32_t group, uint32_t member);
uint32_t KdiDrvGetGroup(KdiDevice* dev, uint32_t domain, uint32_t group, uint8_t* member);
uint32_t KdiDrvSetFilter(KdiDevice* dev, uint32_t filter);
uint32_t KdiDrvGetFilter(KdiDevice* dev, uint32_t* filter);
// With the section held.
uint32_t KdiL3ApplyFilter(KdiDevice* dev, uint32_t filter);
void KdiTableWrite(KdiDevice* dev, uint32_t index, uint8_t value);
uint8_t KdiTableRead(const KdiDevice* dev, uint32_t index);
// Frame memory access through registers 136-138.
void KdiFrameMemWrite(const KdiDevice* dev, uint32_t address, uint8_t value);
uint8_t KdiFrameMemRead(const KdiDevice* dev, uint32_t address);
