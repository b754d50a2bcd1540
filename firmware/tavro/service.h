// The service layer as a whole: transaction control, transmit, receive
// and authentication start, end and reset together.
#pragma once

struct TavroUnitCtx;
struct TavroMsgIn;

// Starts the service layer (on the stack task): 0, or -1.
int InitService();
void CleanUpService();
// Resets the service layer of a device, keeping the given receive record.
void ResetServiceLayer(TavroUnitCtx* dev, TavroMsgIn* keep);
