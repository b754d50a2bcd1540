// The transaction control sublayer and the start of the service layer.
//
// Until the transport is in the image, the service layer's start makes
// only the pool of receive records and indications.
#pragma once

#include <cstdint>

struct TavroUnitCtx;
struct TavroMsgIn;

// Starts the service layer (on the stack task): 0, or -1 when memory is short.
int InitService();
void CleanUpService();
// Resets the service layer of a device, keeping the given receive record.
void ResetServiceLayer(TavroUnitCtx* dev, TavroMsgIn* keep);
