// The escape-module registry: management modules registered under a
// module id receive the network-management messages with code 0x7D.
#pragma once

struct TavroMsgIn;

// The registry's start and end on the stack task.
void ESCInitModuleList();
void ESCCleanupModuleList();
// Offers a received message / request to the registered handlers: 0 when
// one took it, 1 when none did.
int ESCProcessUserManagementMessage(TavroMsgIn* r);
int ESCProcessUserManagementRequest(TavroMsgIn* r);
