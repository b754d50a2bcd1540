// Virtual devices and MNI sub-ports.  A virtual device delivers a received
// frame into its own receive path with KdiL2Receive, as if a chip had
// received it.  The MNI sub-port driver, which multiplexes several sub-ports
// onto one channel, is built later: until then a sub-port answers as one
// whose channel cannot be opened (KdiMniOpen refuses, so a sub-port opens
// only in probing mode).
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

constexpr uint32_t KDI_MNI_COUNT = 19;

// One sub-port (device index 7..25).
struct KdiMniDev {
  uint32_t channel;     // the parent: chip port 0..4, 5 CN/IP, 6 null
  uint32_t subport;     // its number on the channel
  uint8_t has_parent;   // 1 for chip and CN/IP channels, 0 for the null channel
  uint32_t baseline[KDI_COUNTER_COUNT];
  uint32_t xcvr_id;
  uint32_t xcvr_port;
};
extern KdiMniDev KdiMniDevs[KDI_MNI_COUNT];
// Fills the record of device index 7..25 (called when the table is made).
void KdiMniInitDev(uint32_t index);

// Injects one frame (without CRC) with its 6-byte trailer template into a
// virtual device.  2 for a frame below 2 bytes, 4 for one too long (253
// bytes, or 8189 with filter bit 16), else the interrupt routine's result.
uint32_t KdiL2Receive(KdiDevice* dev, const uint8_t* frame, const uint8_t* trailer, uint32_t length);
// A service-pin event on a virtual device.
uint32_t KdiL2NodePin(KdiDevice* dev);

uint32_t KdiMniOpen(KdiDevice* dev, const char* parent_name);
uint32_t KdiMniDetectXcvr(KdiDevice* dev, uint32_t* type, uint32_t* value);
uint32_t KdiMniSelectXcvr(KdiDevice* dev, uint32_t* id, uint32_t* port);
uint32_t KdiMniReadRam(KdiDevice* dev, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiMniWriteRam(KdiDevice* dev, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiMniReadRegister(KdiDevice* dev, uint32_t first, uint8_t* buffer, uint32_t count);
uint32_t KdiMniWriteRegister(KdiDevice* dev, uint32_t first, const uint8_t* buffer, uint32_t count);
