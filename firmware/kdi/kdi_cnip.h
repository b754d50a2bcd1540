// The virtual CN/IP port (device 5, "KdiCNIP1"): the CEA-709 side of the
// router's CEA-852 device.  The CEA-852 side is built later; until then no
// CEA-852 device is running, so the port answers as an absent device:
// KdiCnipOpen refuses and "KdiCNIP1" opens only in probing mode.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct KdiCnipDev {
  void* instance;       // the CEA-852 device the port is bound to
  int32_t own_slot;     // routing-information slot of the port, -1 none
  int32_t sub_slot[9];  // slots of the MNI sub-ports, -1 free
};
extern KdiCnipDev KdiCnipDevice;

// 0 when the CEA-852 device of that number runs and a slot was had, else 1.
uint32_t KdiCnipOpen(KdiDevice* dev, uint32_t instance);
// Builds and sets one routing-information slot; 0 or 20.
uint32_t KdiCnipSetCri(uint32_t instance, int32_t slot, uint32_t filter, const uint8_t* table);
// Makes bit 1 of the CEA-852 device's option flags follow bit 1 of flags; 0 or 20.
uint32_t KdiCnipSetDevFlags(uint32_t instance, uint32_t flags);
// The CEA-852 device's receive callback: payload is a frame and its CRC.
uint32_t KdiCnipCallback(const uint8_t* payload, uint32_t length, KdiDevice* dev);
