// The receive path of a virtual device: its producer hands over a frame, or
// a service-pin event, as a chip would deliver it, and the driver's
// interrupt routine takes it into the device's receive ring.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

// Into a virtual device's receive path: injects one frame (without CRC)
// with its 6-byte trailer template, as a chip would receive it.  2 for a frame below 2 bytes, 4 for one too long (253
// bytes, or 8189 with filter bit 16), 8 when the device's section cannot be
// had, else the interrupt routine's result.
uint32_t KdiL2Receive(KdiDevice* dev, const uint8_t* frame, const uint8_t* trailer, uint32_t length);
// A service-pin event on a virtual device.
uint32_t KdiL2NodePin(KdiDevice* dev);
