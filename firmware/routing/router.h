// The router: router instances joining pairs of CEA-709 devices, with
// their forwarding tables, as an extension module of the stack.
//
// Stand-in: the router itself comes with the routing subsystem; until then
// its start and its ports are accepted and nothing is forwarded.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

// Callbacks of the application, with the init record's user value: error
// (instance, -1 for the module, code), port status (port index, bits: 0
// flooded, 1 instance disabled), activity (port index, 0 received, 1 sent).
using TavroRtrErrorCb = void (*)(int32_t instance, uint32_t code, uintptr_t user);
using TavroRtrStatusCb = void (*)(int32_t port, uint32_t bits, uintptr_t user);
using TavroRtrActivityCb = void (*)(int32_t port, uint32_t direction, uintptr_t user);

struct TavroRtrInitParams {
  int32_t instances;
  int32_t groups;
  int32_t port_count;
  TavroRtrErrorCb error_cb;
  TavroRtrStatusCb status_cb;
  TavroRtrActivityCb activity_cb;
  uintptr_t user;
};

// Port types of TavroRtrAddPort.
constexpr int32_t TAVRO_RTR_PORT_PLAIN = 0;
constexpr int32_t TAVRO_RTR_PORT_CNIP = 1;
constexpr int32_t TAVRO_RTR_PORT_CHANNEL = 2;  // member of the shared internal channel

// Router algorithms.
constexpr uint32_t TAVRO_RTR_CONFIGURED = 0;
constexpr uint32_t TAVRO_RTR_LEARNING = 1;
constexpr uint32_t TAVRO_RTR_BRIDGE = 2;
constexpr uint32_t TAVRO_RTR_REPEATER = 3;

// 0; 3 bad counts; 4 registration failed; 5 already created; 7 out of
// memory; 8 file open or read error; 9 file write or sync error.
int TavroRtrInit(const TavroRtrInitParams* params);
// 0; 3 bad argument; 4; 6 already in an instance; 11 CN/IP device not
// opened; 12 CRI slot not registered; 13 both sides taken; 14 device not
// in the opened state.
int TavroRtrAddPort(KdiHandle handle, int32_t instance, int32_t port, int32_t type, int32_t type_arg);
// The device handle of the other side of the device's instance, 0 when none.
KdiHandle TavroRtrGetFarSide(KdiHandle handle);
// 0; 3 bad instance or algorithm.
int TavroRtrDisableRtrAlgorithm(int32_t instance, uint32_t algorithm);
