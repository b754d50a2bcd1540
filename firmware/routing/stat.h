// The statistics module: load and error rates of every CEA-709 port and
// the firmware's memory and CPU use, as an extension module of the stack.
//
// Stand-in: the module itself comes with the routing subsystem; until then
// its start and its ports are accepted and nothing is counted.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

// Callbacks of the application, with the init record's user value:
// error (port index, kind), port status (port index, status flags: bit 0
// overload), activity (port index, kind: 0 received, 1 sent, 2 transmit
// error).
using TavroStatErrorCb = void (*)(int32_t port, uint32_t kind, uintptr_t user);
using TavroStatStatusCb = void (*)(int32_t port, uint32_t flags, uintptr_t user);
using TavroStatActivityCb = void (*)(int32_t port, uint32_t kind, uintptr_t user);

struct TavroStatInitParams {
  int32_t port_count;
  TavroStatErrorCb error_cb;
  TavroStatStatusCb status_cb;
  TavroStatActivityCb activity_cb;
  uintptr_t user;
};

// 0; 2 registration failed; 3 no semaphore, thread or timer; 4 out of
// memory; 5 already initialised.
int TavroStatInit(const TavroStatInitParams* params);
// 0; 1 bad argument; 6 already added; 7 device not opened; 2.
int TavroStatAddPort(KdiHandle handle, int32_t port, uint32_t xcvr_type);
