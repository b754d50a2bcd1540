// Chip management: the glue between a stack device and the KDI device
// that carries its frames.  It opens and closes the KDI devices, arms the
// event callback that wakes the stack task, writes the node's identity,
// groups and domains into the chip, switches the chip's receive filter,
// drives the service LED, handles a chip failure, and converts between the
// chip configuration and the node's CEA-709.1 configuration structure.
//
// Everything runs on the stack task except QnCallBackFunction, which KDI
// calls from the chip interrupt.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

struct TavroUnitCtx;

extern volatile int32_t iQnErrorUnit;

// The device record of a handle, or null.
TavroUnitCtx* GetQnCtxFromHandle(KdiHandle h);
// The index of an opened device, -1 when unknown.
int32_t GetQnIndexFromHandler(KdiHandle h);
// The handle of device index i, 0 when i is not below the device count.
KdiHandle GetHandlerFromQnIndex(int32_t i);

// Arms the KDI event callback of every running device (every 500 ms).
void RegisterAllKdiEvents();
// Closes the KDI device: 0, or -1 when KDI refused.
int CloseQN(TavroUnitCtx* dev);
// Row 6: a chip reported an error.
int32_t QnFailsafeTriggered(uint32_t);
// Sets the given receive filter (0 takes the node out of the network).
void DisableNetwork(TavroUnitCtx* dev, uint32_t filter);
