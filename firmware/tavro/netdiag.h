// Network diagnostics: every node answers Query Status, Proxy, Clear
// Status and Query Transceiver Status (codes 0x50-0x5F).
#pragma once

struct TavroMsgIn;

void ProcessNdRequestMessage(TavroMsgIn* r);
void ProcessNdMessage(TavroMsgIn* r);
