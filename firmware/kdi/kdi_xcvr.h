// Transceiver selection and the board's device list: KdiSelect fills
// KdiConfig and KdiXcvrInfo for a device from its detected or chosen
// transceiver; the list names and tests the devices of the board.  The
// transceiver table and the detection are kdi_xcvr_detect, which this
// header brings in.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"
#include "firmware/kdi/kdi_xcvr_detect.h"

uint32_t KdiSelect(KdiHandle h, KdiSelection* sel, KdiXcvrInfo* info, KdiConfig* cfg, uint8_t* table);
// Describes the named device (none or "" for the start of the list) and
// gives the name of the next present device in next (16 bytes; "" at the
// end).  0, 4 unknown or absent device, 6 self-test failed.
uint32_t KdiGetDeviceInfo(const char* name, char* next, KdiDeviceInfo* info);
// 0 present, 1 not present, 3 lock or open failure, 12 open already.
uint32_t DetectDeviceSimple(const char* name, int test);
// The self-test of a chip port: 0 passed, else the failing step's result.
uint32_t DetectDevice(const char* name);

// The device list's tested and present marks, per device index.
extern uint32_t detected[KDI_DEVICE_COUNT];
extern uint32_t available[KDI_DEVICE_COUNT];
