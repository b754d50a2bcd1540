// Network diagnostics: every node answers Query Status, Proxy, Clear
// Status and Query Transceiver Status (codes 0x50-0x5F), without
// authentication.  A proxy with a target is forwarded to it and its answer
// relayed to the requester.
#pragma once

struct TavroMsgIn;
struct NmWork;

void ProcessNdRequestMessage(TavroMsgIn* r);
void ExecuteNdRequest(TavroMsgIn* r, NmWork* w);
// Clear Status sent as a message acts; every other command is ignored.
void ProcessNdMessage(TavroMsgIn* r);
