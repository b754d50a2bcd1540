// Network management of the nodes: every stack device answers the
// CEA-709.1 network-management requests and messages (codes 0x60-0x7F)
// that no escape module took, on the node memory, and sends the node's
// service pin message (row 9 + 2i).  Read and Write Memory, the memory
// form of Query ID and Query SNVT are in nmmem, the extended commands of
// code 0x70 in enm.
#pragma once

#include <cstdint>

#include "firmware/tavro/nmshared.h"

struct TavroMsgIn;
struct TavroUnitCtx;

// Row 9 + 2i: sends device i's service pin message; always done.
int32_t NmServicePinMessage(uint32_t device);
void ProcessNmRequestMessage(TavroMsgIn* r);
// 0 taken; otherwise not taken (refused for want of authentication).
int ProcessNmMessage(TavroMsgIn* r);
void ExecuteNmRequest(TavroMsgIn* r, NmWork* w);
void ExecuteNmMessage(TavroMsgIn* r, NmWork* w);
