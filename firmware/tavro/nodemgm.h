// Network management of the nodes: the service pin message (row 9 + 2i),
// and the network-management requests and messages (codes 0x60-0x7F).
#pragma once

#include <cstdint>

struct TavroMsgIn;

// Row 9 + 2i: sends device i's service pin message; always done.
int32_t NmServicePinMessage(uint32_t device);
void ProcessNmRequestMessage(TavroMsgIn* r);
// 0 taken; otherwise not taken (refused).
int ProcessNmMessage(TavroMsgIn* r);

extern int32_t iNmInstallUnitIndex;
