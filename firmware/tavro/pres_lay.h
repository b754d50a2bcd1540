// The presentation and application layer: outgoing messages and NV
// updates are bound to their destinations and handed to the transport
// (row 3); NVs and aliases are found by selector through the device's
// sorted selector index.
//
// Until the transport is in the image, a queued outgoing packet cannot be
// sent: row 3 completes it at once with the status "failed", so that the
// application gets every packet back.
#pragma once

#include <cstdint>

struct TavroUnitCtx;

// Row 3: one packet of the outgoing queue; 1 when the queue is empty.
int32_t ProcessMsgOrNv(uint32_t);
// Puts an NV or alias into the selector index at its selector's place /
// takes it out.  0, or -1 when it was already in (insert) or not found
// (remove).
int InsertNvIndex(TavroUnitCtx* dev, uint32_t item);
int RemoveNvIndex(TavroUnitCtx* dev, uint32_t item);
// The selector index item of a selector, or -1.
int32_t FindNvIndex(const TavroUnitCtx* dev, uint16_t selector);
