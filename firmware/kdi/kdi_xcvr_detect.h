// Transceiver detection: the built-in transceiver table with the
// configuration and setup information of each transceiver, and the
// identification of the transceiver of a port (from the port's system tag,
// by probing the transceiver module's identification pins, or from the
// sub-port's channel).
//
// Transceiver types: 1 RS-485, 3 XF, 4 FT-10, 5 FT, 7 fibre, 8 IP,
// 9 virtual backplane, 10 power line.  Id 100 means the transceiver of the
// sub-port's channel, id 0 asks for detection; the list starts at
// 0x80000000 and runs by the next ids to 0.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

constexpr uint32_t KDI_XCVR_DETECT = 0x80000000;
constexpr uint32_t KDI_XCVR_CHANNEL = 100;

// 0 when the transceiver id exists, 4 when it does not (the record then
// holds "<not selected>" with the next id 0x80000000).
uint32_t KdiSelectSetupInfo(uint32_t id, KdiXcvrInfo* info);

// Inside KDI.
uint32_t KdiSelectConfig(uint32_t id, uint32_t port, KdiConfig* cfg);
uint32_t KdiSysSelectConfig(uint32_t index, uint32_t id, uint32_t port, KdiConfig* cfg);
uint32_t KdiSysSelectSetupInfo(uint32_t index, uint32_t id, KdiXcvrInfo* info);
void KdiSelectRefData(uint8_t* table);
// The type (and transceiver port) of device index i; 0, 1 no controller, 4
// the probe configuration failed, 8 no known code.
uint32_t DetectXcvr(uint32_t index, uint32_t* type, uint32_t* port);
// The family of a transceiver id (0 for none).
uint32_t KdiXcvrFamily(uint32_t id);
// The default id of a transceiver type (0 for none).
uint32_t KdiXcvrDefaultId(uint32_t type);
// Clears the detection caches on the first detection.
void kdi_init_detect_xcvr();

// Detection caches, per device index: the transceiver type and port (a
// nonzero type is final until restart).
extern uint32_t XcvrType[KDI_DEVICE_COUNT];
extern uint32_t XcvrPort[KDI_DEVICE_COUNT];
